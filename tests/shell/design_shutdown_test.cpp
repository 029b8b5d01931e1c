// Real designs abandoned on the plug-in's own threads: a close during a design, or while a design of
// another object holds the process-wide design mutex, returns promptly whether the analysis thread is
// detached or joined, and a state load during a design stores nothing from it.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FenoAccess.h"
#include "design/DesignJob.h"
#include "support/Signals.h"

namespace {

using Access = oxl::FenoForOxlTestAccess;
using Clock = std::chrono::steady_clock;
using oxl::TakeRecorder;
using testhost::OpenPlugin;
using testhost::scaledMs;
using testhost::within;

using test::kRate;
constexpr std::size_t kShutdownBlock = 4800;

// 15 s of looped speech over a -70 dBFS floor: a design of it runs for seconds.
const std::vector<float>& shutdownSpeech() {
    static const std::vector<float> take = test::speechOverFloor(
        "Sing it again, a little softer this time. The quick brown fox jumps over the lazy dog.", 15.0,
        static_cast<int>(kRate), std::pow(10.0, -70.0 / 20.0), 5);
    return take;
}

// Designs that got through their whole tone loop; a held one waits in the seam while `hold` is set.
struct Designs {
    static inline std::atomic<int> finished{0};
    static inline std::atomic<int> hold{0};
    static void seam(qm::DesignSeamContext&) {
        finished.fetch_add(1);
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

struct DesignShutdown : ::testing::Test {
    int pinBefore = 0;
    void SetUp() override {
        if (shutdownSpeech().empty()) GTEST_SKIP() << "espeak-ng or sox missing";
        pinBefore = oxl::FenoForOxl::pinDecision();
        Designs::finished = 0;
        Designs::hold = 0;
        qm::setDesignTestSeam(&Designs::seam);
    }
    void TearDown() override {
        Designs::hold = 0;
        qm::setDesignTestSeam(nullptr);
        oxl::FenoForOxl::setPinDecisionForTest(pinBefore);
    }
    static void listen(OpenPlugin& p) {
        p.setRate(static_cast<float>(kRate));
        p.setPlain(oxl::kListenHost, 1.0f);
        ASSERT_TRUE(within(3000, [&] { return p.fx->recorder().currentState() == TakeRecorder::kRecording; }));
        p.run(shutdownSpeech(), kShutdownBlock);
        p.setPlain(oxl::kListenHost, 0.0f);
    }
    // The chosen style's slot is in design (its job may still wait for the design mutex).
    static bool designing(OpenPlugin& p) { return p.fx->worker().slotInDesign.load() >= 0; }
    static double closeMs(OpenPlugin& p) {
        const auto t0 = Clock::now();
        p.close();
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
};

// A close on a free machine returns within about 100 ms (150 with the not-pinnable join): its own
// steps (the housekeeping join of up to one 40 ms period and a pass, the 60 ms wait for the analysis
// thread) plus one cancellation step or one 20 ms step of the wait for the design mutex
// (feno_bench --benchmark_filter=CancelGaps measures the steps). That figure is printed, not asserted:
// on a loaded machine the idle-policy thread waits for a core for longer than that. What the tests
// assert cannot be stretched by load: a close returns while another object's design still holds the
// mutex, and an abandoned design never reaches its end; the limit only catches a hang.
double closeLimitMs() { return static_cast<double>(scaledMs(10000).count()); }

double reportedClose(OpenPlugin& p, const char* what) {
    const double ms = DesignShutdown::closeMs(p);
    std::printf("%s: close returned in %.1f ms\n", what, ms);
    return ms;
}

TEST_F(DesignShutdown, JoinedCloseLeavesAWaitingAndARunningDesignPromptly) {
    oxl::FenoForOxl::setPinDecisionForTest(2);  // not pinnable: every close joins the analysis thread
    OpenPlugin a;
    OpenPlugin b;
    // a's first design holds the design mutex in the seam; b's first design waits for it.
    Designs::hold = 1;
    listen(a);
    ASSERT_TRUE(within(oxl::kDesignWaitMs, [] { return Designs::finished.load() == 1; }));
    listen(b);
    ASSERT_TRUE(within(oxl::kDesignWaitMs, [&] { return designing(b); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the timed wait (any moment would do)
    // a is still held in the seam with the mutex: returning at all means b did not wait behind it.
    EXPECT_LT(reportedClose(b, "waiting for the design mutex"), closeLimitMs()) << "waited behind another object's design";
    EXPECT_EQ(Designs::finished.load(), 1);

    // a stores its first design and goes on with a real design of the next slot.
    Designs::hold = 0;
    ASSERT_TRUE(within(oxl::kDesignWaitMs, [&] { return a.fx->designs().readyMask.load() != 0u; }));
    const std::uint32_t stored = a.fx->designs().readyMask.load();
    const int finished = Designs::finished.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(Designs::finished.load(), finished) << "the next design ended before the close";
    EXPECT_LT(reportedClose(a, "joined during a design"), closeLimitMs());
    // Joined: the thread has ended, and the abandoned design never reached its end.
    EXPECT_EQ(Designs::finished.load(), finished) << "joined after a whole design";
    EXPECT_EQ(std::popcount(stored), 1);
}

TEST_F(DesignShutdown, DetachedCloseDuringARealDesignReturnsAndTheThreadEndsWithoutTheObject) {
    oxl::FenoForOxl::setPinDecisionForTest(1);  // pinnable: a busy analysis thread is detached
    OpenPlugin a;
    listen(a);
    ASSERT_TRUE(within(oxl::kDesignWaitMs, [&] { return designing(a); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(Designs::finished.load(), 0) << "the design ended before the close";
    const std::shared_ptr<oxl::Life> life = Access::life(*a.fx);
    EXPECT_LT(reportedClose(a, "detached during a design"), closeLimitMs());
    auto ended = [&] {
        std::lock_guard<std::mutex> lock(life->mutex);
        return life->finished != 0;
    };
    // Only a hang runs into this wait; a design that ran on to its end is caught below.
    EXPECT_TRUE(within(oxl::kDesignWaitMs, ended)) << "the abandoned design ran on";
    EXPECT_EQ(Designs::finished.load(), 0);
}

TEST_F(DesignShutdown, StateLoadDuringADesignAbandonsItAndStoresNothing) {
    OpenPlugin a;
    listen(a);
    ASSERT_TRUE(within(oxl::kDesignWaitMs, [&] { return designing(a); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(Designs::finished.load(), 0) << "the design ended before the load";
    qm::DesignSlots& slots = a.fx->designs();
    std::vector<std::uint8_t> chunk;
    a.fx->getExtraState(chunk);
    a.fx->setExtraState(chunk.data(), chunk.size());
    // The job ends at its next check instead of finishing the design (one that ran on to its end would
    // count as finished below; the wait is long because the idle-policy thread may wait for a core).
    EXPECT_TRUE(within(oxl::kDesignWaitMs, [&] { return !designing(a); }));
    EXPECT_EQ(Designs::finished.load(), 0);
    EXPECT_EQ(slots.readyMask.load(), 0u);
    EXPECT_EQ(slots.failedMask.load(), 0u);
    // The load dropped the take: nothing is designed afterwards either.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Designs::finished.load(), 0);
    EXPECT_EQ(slots.readyMask.load(), 0u);
}

}  // namespace
