// Allocation failures injected into the jobs of the live analysis thread: failing the n-th allocation of
// a take's analysis, or of a design, for n sampled over the whole job, ends in "NO VOCAL FOUND" or a
// failed slot, and the plug-in goes on (a failure outside the jobs' catch would end the process).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <thread>
#include <vector>

#include "FenoAccess.h"
#include "analysis/AnalysisThread.h"
#include "design/DesignJob.h"
#include "support/AllocCounter.h"
#include "support/Signals.h"

namespace {

using oxl::TakeRecorder;
using testhost::OpenPlugin;
using testhost::within;

using test::kRate;
constexpr std::size_t kFaultBlock = 4800;
constexpr std::size_t kCountOnly = std::numeric_limits<std::size_t>::max();

// 6 s of speech over a -70 dBFS floor: a take the analysis accepts.
const std::vector<float>& faultSpeech() {
    static const std::vector<float> take = test::speechOverFloor(
        "Sing it again, a little softer this time. The quick brown fox jumps over the lazy dog.", 6.0,
        static_cast<int>(kRate), std::pow(10.0, -70.0 / 20.0), 9);
    return take;
}

// Arms the failure on the analysis thread at the start of the next analysis or design, and reads it
// back when the job is over. Every hook runs on that thread.
struct Injection {
    static inline std::atomic<oxl::FenoForOxl*> plugin{nullptr};
    static inline std::atomic<std::size_t> analysisNth{0};  // 0: leave the next analysis alone
    static inline std::atomic<std::size_t> designNth{0};    // 0: leave the next design alone
    static inline std::atomic<int> armed{0};
    static inline std::atomic<int> jobsOver{0};
    static inline std::atomic<std::size_t> seen{0};
    static inline std::atomic<int> fired{0};

    static void arm(std::atomic<std::size_t>& nth) {
        const std::size_t n = nth.exchange(0);
        if (n == 0) return;
        test::armAllocationFailure(n);
        armed = 1;
    }
    static void over() {
        if (!armed.exchange(0)) return;
        seen = test::disarmAllocationFailure();
        fired = test::allocationFailureFired() ? 1 : 0;
        jobsOver.fetch_add(1);
    }
    // Right before the analysis of a captured take.
    static void analysisStarts() { arm(analysisNth); }
    // Once per cycle after the captured take was served: the analysis is over, and a design runs next
    // when the held take has a free slot.
    static void cycle() {
        over();
        oxl::FenoForOxl* fx = plugin.load();
        if (!fx) return;
        const qm::AnalysisWorkerState& w = fx->worker();
        const qm::DesignSlots& d = fx->designs();
        if (w.take && w.takeReady.load() != 0 && w.capturing.load() == 0 && (d.readyMask.load() | d.failedMask.load()) != 31u)
            arm(designNth);
    }
    // After a design that came through (a failed one ends at the next cycle).
    static void designEnds(qm::DesignSeamContext&) { over(); }
};

struct FaultInjection : ::testing::Test {
    OpenPlugin p;
    oxl::FenoForOxl& fx = *p.fx;
    qm::DesignSlots& slots = fx.designs();

    void SetUp() override {
        if (faultSpeech().empty()) GTEST_SKIP() << "espeak-ng or sox missing";
        p.setRate(static_cast<float>(kRate));
        Injection::plugin = &fx;
        qm::setAnalysisSeam(&Injection::analysisStarts);
        qm::setAnalysisTestJob(&Injection::cycle);
        qm::setDesignTestSeam(&Injection::designEnds);
    }
    void TearDown() override {
        p.close();
        qm::setAnalysisSeam(nullptr);
        qm::setAnalysisTestJob(nullptr);
        qm::setDesignTestSeam(nullptr);
        Injection::plugin = nullptr;
        Injection::analysisNth = 0;
        Injection::designNth = 0;
    }
    void listen() {
        p.setPlain(oxl::kListenHost, 1.0f);
        ASSERT_TRUE(within(3000, [&] { return fx.recorder().currentState() == TakeRecorder::kRecording; }));
        p.run(faultSpeech(), kFaultBlock);
        p.setPlain(oxl::kListenHost, 0.0f);
    }
    // Runs one take with the n-th allocation of its analysis or of its first design failing; waits until
    // that job is over and its outcome shows. Returns the allocations the job saw.
    std::size_t injectedTake(std::atomic<std::size_t>& nth, std::size_t n, bool& fired) {
        const int over = Injection::jobsOver.load();
        const std::int64_t failuresBefore = slots.failureMs.load();
        nth = n;
        listen();
        EXPECT_TRUE(within(oxl::kDesignWaitMs, [&] { return Injection::jobsOver.load() > over; })) << "n " << n;
        fired = Injection::fired.load() != 0;
        if (&nth == &Injection::analysisNth) {
            if (fired) {
                EXPECT_TRUE(within(5000, [&] { return slots.failureMs.load() != failuresBefore; })) << "n " << n;
                EXPECT_TRUE(within(2000, [&] { return p.display(oxl::kStatusHost) == "NO VOCAL FOUND"; }))
                    << "n " << n << ": " << p.display(oxl::kStatusHost);
            } else {
                EXPECT_TRUE(within(5000, [&] { return fx.worker().takeReady.load() != 0; })) << "n " << n;
            }
        } else {
            const std::uint32_t chosen = 1u;  // the default style's slot is designed first
            EXPECT_TRUE(within(5000, [&] { return ((slots.readyMask.load() | slots.failedMask.load()) & chosen) != 0; }))
                << "n " << n;
            EXPECT_EQ((slots.failedMask.load() & chosen) != 0, fired) << "n " << n;
            EXPECT_EQ((slots.readyMask.load() & chosen) != 0, !fired) << "n " << n;
        }
        // A state load drops the take and abandons whatever design runs: the next take starts afresh.
        std::vector<std::uint8_t> chunk;
        fx.getExtraState(chunk);
        fx.setExtraState(chunk.data(), chunk.size());
        EXPECT_TRUE(within(oxl::kDesignWaitMs, [&] { return fx.worker().slotInDesign.load() < 0 && fx.worker().analysing.load() == 0; }));
        return Injection::seen.load();
    }
};

// n over the whole job: the first allocation, evenly between, and one near the end (not the counted last:
// the first design of the process also fills process-wide memos, which later designs find filled).
std::vector<std::size_t> sampled(std::size_t total, int between) {
    std::vector<std::size_t> n{1};
    for (int k = 1; k <= between; ++k) n.push_back(std::max<std::size_t>(1, total * static_cast<std::size_t>(k) / static_cast<std::size_t>(between + 1)));
    n.push_back(std::max<std::size_t>(1, total - total / 100));
    return n;
}

TEST_F(FaultInjection, AFailedAllocationInTheAnalysisGivesNoVocalFound) {
    bool fired = true;
    const std::size_t total = injectedTake(Injection::analysisNth, kCountOnly, fired);
    ASSERT_FALSE(fired);
    ASSERT_GT(total, 10u);
    for (const std::size_t n : sampled(total, 4)) {
        injectedTake(Injection::analysisNth, n, fired);
        EXPECT_TRUE(fired) << "n " << n << " of " << total;
    }
    // Afterwards an untouched take is analysed and designed as usual.
    listen();
    EXPECT_TRUE(within(oxl::kDesignWaitMs, [&] { return (slots.readyMask.load() & 1u) != 0; }));
}

TEST_F(FaultInjection, AFailedAllocationInADesignFailsItsSlotOnly) {
    bool fired = true;
    const std::size_t total = injectedTake(Injection::designNth, kCountOnly, fired);
    ASSERT_FALSE(fired);
    ASSERT_GT(total, 10u);
    for (const std::size_t n : sampled(total, 3)) {
        injectedTake(Injection::designNth, n, fired);
        EXPECT_TRUE(fired) << "n " << n << " of " << total;
    }
}

}  // namespace
