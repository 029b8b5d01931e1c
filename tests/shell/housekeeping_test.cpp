// The housekeeping thread: status read-out and "heard", the engine choice and the rebuild it asks
// for, the latency report. Most cases stop the loop and run its passes on a fake clock (offsets from
// the real monotonic clock, because parameter writes stamp with it); a few run the live thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "FenoAccess.h"
#include "data/ParameterDescriptors.h"
#include "data/StatusTexts.h"
#include "design/LevelEstimates.h"
#include "platform/Edition.h"
#include "support/Signals.h"

namespace {

namespace vst = oxl::vst;
using Access = oxl::FenoForOxlTestAccess;
using testhost::OpenPlugin;
using testhost::scaledMs;
using testhost::within;

constexpr std::int32_t kStyle = oxl::kStyleHost;
constexpr std::int32_t kStatus = oxl::kStatusHost;
constexpr std::int32_t kHeard = oxl::kHeardHost;

// The engine choice that differs from the default engine of this edition ("Auto"): "Light" in the
// 64-bit edition, "Full" in the 32-bit one.
constexpr float kOtherEngine = oxl::kEdition32 ? 1.0f : 2.0f;

struct HousekeepingPass : ::testing::Test {
    OpenPlugin p;
    oxl::FenoForOxl& fx = *p.fx;
    void SetUp() override { Access::stopHousekeeping(fx); }
};

TEST_F(HousekeepingPass, StatusCodeFollowsRecorderAnalysisAndDesignState) {
    qm::AnalysisWorkerState& w = fx.worker();
    qm::DesignSlots& d = fx.designs();
    const std::int64_t now = 1000000;
    struct Case {
        const char* name;
        int style;
        bool capturing, analysing, takeHeld;
        int slotInDesign;
        std::uint32_t ready, failed;
        std::int64_t failureAgeMs;  // -1: no failure
        const char* text;
    };
    const Case cases[] = {
        {"fresh", 0, false, false, false, -1, 0, 0, -1, "PRESS LISTEN"},
        {"recording", 0, true, false, false, -1, 0, 0, -1, "HEARING"},
        {"analysing wins", 0, true, true, false, -1, 0, 0, -1, "ANALYZING"},
        {"chosen style designed", 3, false, false, true, 3, 0, 0, -1, "MIXING"},
        {"other style designed", 3, false, false, false, 1, 0b00010, 0, -1, "LISTEN AGAIN"},
        {"ready", 2, false, false, true, -1, 0b00100, 0, -1, "MIXED: ROCK"},
        {"held take, style not ready", 4, false, false, true, -1, 0b00100, 0, -1, "MIXING"},
        {"held take, its slot failed", 4, false, false, true, -1, 0b00100, 0b10000, -1, "LISTEN AGAIN"},
        {"held take, nothing ready, failed", 4, false, false, true, -1, 0, 0b10000, -1, "PRESS LISTEN"},
        {"fresh failure hides ready", 1, false, false, true, -1, 0b00010, 0b00001, 7999, "NO VOCAL FOUND"},
        {"old failure, ready", 1, false, false, true, -1, 0b00010, 0b00001, 8000, "MIXED: POP / R&B"},
        {"old failure, not ready", 0, false, false, true, -1, 0b00010, 0b00001, 60000, "NO VOCAL FOUND"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p.setPlain(kStyle, static_cast<float>(c.style));
        w.capturing.store(c.capturing);
        w.analysing.store(c.analysing);
        w.takeReady.store(c.takeHeld);
        w.slotInDesign.store(c.slotInDesign);
        d.readyMask.store(c.ready);
        d.failedMask.store(c.failed);
        d.failureMs.store(c.failureAgeMs < 0 ? 0 : now - c.failureAgeMs);
        const std::int32_t code = fx.statusCode(now);
        ASSERT_GE(code, 0);
        ASSERT_LT(code, 11);
        EXPECT_STREQ(qm::statusTexts[static_cast<std::size_t>(code)], c.text);
        fx.publishStatus(now);
        EXPECT_EQ(p.display(kStatus), c.text);
    }
}

TEST_F(HousekeepingPass, HeardShowsWholeSecondsOfTheTakeAndTellsTheHostOnce) {
    fx.worker().capturing.store(1);
    struct Case {
        float heardSeconds;
        const char* text;
    };
    for (const Case c : {Case{0.4f, "0 s"}, Case{0.6f, "1 s"}, Case{15.0f, "15 s"}, Case{15.3f, "15 s"},
                         Case{29.6f, "30 s"}, Case{45.0f, "30 s"}}) {
        SCOPED_TRACE(c.heardSeconds);
        fx.recorder().heardSeconds.store(c.heardSeconds);
        fx.publishStatus(0);
        EXPECT_EQ(p.display(kHeard), c.text);
    }
    // 0 -> 0.5 -> unchanged: one message for the move, none for the repeat.
    fx.recorder().heardSeconds.store(0.0f);
    fx.publishStatus(0);
    p.host.clear();
    fx.recorder().heardSeconds.store(15.0f);
    fx.publishStatus(0);
    fx.publishStatus(0);
    EXPECT_EQ(p.automations(kHeard), 1u);
    EXPECT_FLOAT_EQ(fx.plainValue(kHeard), 0.5f);
    // Done capturing with a design ready: full; nothing: empty.
    fx.worker().capturing.store(0);
    fx.designs().readyMask.store(1);
    fx.publishStatus(0);
    EXPECT_EQ(p.display(kHeard), "30 s");
    fx.designs().readyMask.store(0);
    fx.publishStatus(0);
    EXPECT_EQ(p.display(kHeard), "0 s");
}

TEST_F(HousekeepingPass, EngineChoiceSettlesForAQuarterSecondThenRebuildsOnce) {
    const std::int32_t engine = fx.engineIndex();
    const std::int32_t engineNow = fx.engineNowIndex();
    ASSERT_GE(engine, 0);
    ASSERT_GE(engineNow, 0);
    const bool startLight = oxl::kEdition32;
    std::int64_t t = oxl::monotonicMs();
    Access::pass(fx, t);  // engine_now follows the engine built at construction
    EXPECT_EQ(p.display(engineNow), startLight ? "LIGHT ENGINE" : "FULL ENGINE");
    p.host.clear();

    // There and back within 150 ms: nothing.
    p.setPlain(engine, kOtherEngine);
    Access::pass(fx, t);
    p.setPlain(engine, 0.0f);
    Access::pass(fx, t + 150);
    Access::pass(fx, t + 600);
    EXPECT_FALSE(fx.rebuildWanted());

    // Held: wanted after 250 ms, not before; a choice that moves on restarts the wait.
    t += 1000;
    p.setPlain(engine, kOtherEngine);
    Access::pass(fx, t);
    Access::pass(fx, t + 249);
    EXPECT_FALSE(fx.rebuildWanted());
    Access::pass(fx, t + 250);
    EXPECT_TRUE(fx.rebuildWanted());

    // The audio thread turns the flag into a request (state 1); one pass serves it.
    Access::restoreRequested(fx).store(0);
    Access::profilePending(fx).store(0);
    Access::rebuildState(fx).store(1);
    Access::pass(fx, t + 290);
    EXPECT_EQ(Access::rebuildState(fx).load(), 3);
    EXPECT_FALSE(fx.rebuildWanted());
    EXPECT_EQ(Access::lightEngineInUse(fx), !startLight);
    EXPECT_EQ(Access::engine(fx).lightMono, !startLight);
    EXPECT_EQ(Access::engine(fx).spectralAllowed, startLight);
    EXPECT_EQ(Access::restoreRequested(fx).load(), 1);  // learned profile handed back
    EXPECT_EQ(Access::profilePending(fx).load(), 1);
    Access::pass(fx, t + 330);
    EXPECT_EQ(p.display(engineNow), startLight ? "FULL ENGINE" : "LIGHT ENGINE");
    Access::pass(fx, t + 1000);
    EXPECT_EQ(p.automations(engineNow), 1u);
    EXPECT_FALSE(fx.rebuildWanted());  // the choice now matches the engine in use
}

TEST_F(HousekeepingPass, RebuildAfterAFaultKeepsTheProfileAndAWithdrawnRequestIsIgnored) {
    const std::int64_t t = oxl::monotonicMs();
    Access::rebuildState(fx).store(1);  // a fault, no engine choice behind it
    Access::pass(fx, t);
    EXPECT_EQ(Access::rebuildState(fx).load(), 3);
    EXPECT_EQ(Access::restoreRequested(fx).load(), 0);
    EXPECT_EQ(Access::profilePending(fx).load(), 0);
    Access::rebuildState(fx).store(4);  // probation: nothing to serve
    Access::pass(fx, t + 40);
    EXPECT_EQ(Access::rebuildState(fx).load(), 4);
}

TEST_F(HousekeepingPass, ARebuildReusesTheReturnResponsesRenderedAtConstruction) {
    // The rebuild's default design asks for the same two responses the constructor's prepare rendered.
    const std::int64_t renders = qm::responseRenderStats().renders.load();
    Access::rebuildState(fx).store(1);
    Access::pass(fx, oxl::monotonicMs());
    ASSERT_EQ(Access::rebuildState(fx).load(), 3);
    EXPECT_EQ(qm::responseRenderStats().renders.load(), renders);
}

TEST_F(HousekeepingPass, LatencyChangeIsToldToTheHostOnce) {
    const std::int32_t before = p.effect->initialDelay;
    Access::latencyWord(fx).store(before + 39);
    Access::pass(fx, 0);
    EXPECT_EQ(fx.initialDelay(), before + 39);
    EXPECT_EQ(p.effect->initialDelay, before + 39);
    Access::pass(fx, 40);
    EXPECT_EQ(p.host.count(vst::kHostIoChanged), 1u);
    Access::latencyWord(fx).store(before);
    Access::pass(fx, 80);
    EXPECT_EQ(p.effect->initialDelay, before);
    EXPECT_EQ(p.host.count(vst::kHostIoChanged), 2u);
}

// ---- the live thread ----

TEST(Housekeeping, AfterCreationShowsPressListenAndTheEngineInUse) {
    OpenPlugin p;
    EXPECT_EQ(p.display(kStatus), "PRESS LISTEN");
    EXPECT_EQ(p.display(kHeard), "0 s");
    const std::int32_t engineNow = p.fx->engineNowIndex();
    if (oxl::kEdition32) {
        // "Auto" is the light engine here: built so at construction, shown within a pass or two.
        EXPECT_TRUE(within(5000, [&] { return p.display(engineNow) == "LIGHT ENGINE"; }));
        // At most one notice: the pass that sets the value tells the host only when it runs after the
        // host was bound (a loaded machine can run it first; the host then reads the value itself).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_LE(p.automations(engineNow), 1u);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(p.display(engineNow), "FULL ENGINE");
        EXPECT_EQ(p.automations(engineNow), 0u);
    }
    EXPECT_EQ(p.host.count(vst::kHostAutomate), p.automations(engineNow));
}

// An audio thread: blocks of a -20 dBFS sine through processReplacing, about twice real time, with
// each block's output peak kept in order.
struct AudioThread {
    OpenPlugin& p;
    std::atomic<bool> stop{false};
    std::vector<float> peaks;
    std::atomic<std::size_t> blocks{0};  // blocks run so far, for waits by count
    std::thread::id id;
    std::thread thread;

    explicit AudioThread(OpenPlugin& plugin) : p(plugin) {
        peaks.reserve(20000);
        thread = std::thread([this] {
            id = std::this_thread::get_id();
            constexpr std::int32_t kFrames = 480;  // 10 ms at 48 kHz
            std::vector<float> x = test::sine(440.0, 48000.0, kFrames * 100, 0.1);
            std::vector<float> ol(kFrames), orr(kFrames);
            for (std::size_t b = 0; !stop.load(); b = (b + 1) % 100) {
                float* in[2] = {x.data() + b * kFrames, x.data() + b * kFrames};
                float* out[2] = {ol.data(), orr.data()};
                p.effect->processReplacing(p.effect, in, out, kFrames);
                if (peaks.size() < peaks.capacity())
                    peaks.push_back(static_cast<float>(std::max(test::peakAbs(ol.data(), kFrames), test::peakAbs(orr.data(), kFrames))));
                blocks.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // Waits until n more blocks have run (however slowly a loaded machine runs them).
    bool runMore(std::size_t n) {
        const std::size_t target = blocks.load() + n;
        return within(5000, [&] { return blocks.load() >= target; });
    }
    std::vector<float> finish() {
        stop.store(true);
        thread.join();
        return peaks;
    }
};

TEST(Housekeeping, EngineSwitchWhileBlocksRunRebuildsOnceBetweenSilentBlocks) {
    OpenPlugin p;
    oxl::FenoForOxl& fx = *p.fx;
    const std::int32_t engineNow = fx.engineNowIndex();
    p.setRate(48000.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the 32-bit edition's first notice
    p.host.clear();
    AudioThread audio(p);
    ASSERT_TRUE(audio.runMore(30));  // past the chain's latency

    // There and back within 150 ms: no rebuild.
    const auto there = std::chrono::steady_clock::now();
    p.setPlain(fx.engineIndex(), kOtherEngine);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.setPlain(fx.engineIndex(), 0.0f);
    if (std::chrono::steady_clock::now() - there >= std::chrono::milliseconds(240)) {
        audio.finish();
        GTEST_SKIP() << "this thread was held past the 250 ms settle before it could switch back";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(Access::lightEngineInUse(fx), oxl::kEdition32);
    EXPECT_EQ(p.automations(engineNow), 0u);

    const auto start = std::chrono::steady_clock::now();
    p.setPlain(fx.engineIndex(), kOtherEngine);
    // Shown after the 250 ms settle and a rebuild: waited for, never before the settle.
    EXPECT_TRUE(within(5000, [&] { return p.display(engineNow) == (oxl::kEdition32 ? "FULL ENGINE" : "LIGHT ENGINE"); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    ASSERT_TRUE(audio.runMore(40));  // the rebuild's silence and the sound after it
    const std::thread::id audioId = audio.id;
    const std::vector<float> peaks = audio.finish();

    // Sound, one run of silent blocks (the rebuild), sound again; nothing silent before the switch.
    ASSERT_GT(peaks.size(), 50u);
    std::size_t silentRuns = 0;
    bool inSilence = false, soundAfter = false;
    for (std::size_t i = 10; i < peaks.size(); ++i) {
        const bool silent = peaks[i] == 0.0f;
        if (silent && !inSilence) ++silentRuns;
        if (!silent && silentRuns > 0) soundAfter = true;
        inSilence = silent;
    }
    EXPECT_EQ(silentRuns, 1u);
    EXPECT_TRUE(soundAfter);
    EXPECT_GT(peaks.back(), 0.05f);

    // One notice for "engine_now", from the housekeeping thread (neither the host's nor the audio thread).
    EXPECT_EQ(p.automations(engineNow), 1u);
    for (const testhost::Call& c : p.host.snapshot()) {
        if (c.opcode == vst::kHostAutomate && c.index == engineNow) {
            EXPECT_NE(c.thread, std::this_thread::get_id());
            EXPECT_NE(c.thread, audioId);
        }
    }
}

TEST(Housekeeping, SaturateSwitchedOnWhileBlocksRunIsToldOnceFromTheHousekeepingThread) {
    OpenPlugin p;
    oxl::FenoForOxl& fx = *p.fx;
    const std::int32_t satOn = fx.descriptorToHost()[static_cast<std::size_t>(qm::findDescriptor("sat_on"))];
    p.setRate(48000.0f);
    const std::int32_t before = fx.initialDelay();
    AudioThread audio(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.host.clear();
    p.setPlain(satOn, 1.0f);
    EXPECT_TRUE(within(5000, [&] { return fx.initialDelay() == before + 39; }));
    EXPECT_TRUE(within(5000, [&] { return p.host.count(vst::kHostIoChanged) >= 1u; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few more passes: still one notice
    const std::thread::id audioId = audio.id;
    audio.finish();
    EXPECT_EQ(std::atomic_ref<std::int32_t>(p.effect->initialDelay).load(), before + 39);
    std::size_t told = 0;
    for (const testhost::Call& c : p.host.snapshot()) {
        if (c.opcode != vst::kHostIoChanged) continue;
        ++told;
        EXPECT_NE(c.thread, std::this_thread::get_id());
        EXPECT_NE(c.thread, audioId);
    }
    EXPECT_EQ(told, 1u);
}

TEST(Housekeeping, CloseDuringARebuildReturnsPromptly) {
    // The fastest of a few cycles is printed (on a free machine well under 200 ms), not asserted: a
    // loaded machine can hold every close up. The limit only catches a close that hangs.
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int cycle = 0; cycle < 5; ++cycle) {
        OpenPlugin p;
        Access::rebuildState(*p.fx).store(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(41));  // the next pass is rebuilding
        const auto start = std::chrono::steady_clock::now();
        p.close();
        fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
    }
    std::printf("fastest close during a rebuild: %.1f ms\n", std::chrono::duration<double, std::milli>(fastest).count());
    EXPECT_LT(fastest, scaledMs(10000));
}

}  // namespace
