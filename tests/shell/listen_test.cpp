// LISTEN through the plug-in: the housekeeping thread arms, finishes and cancels the take recorder
// as the switch settles, the audio path feeds it, and the switch pops back up when a take has ended.
// Audio runs through processReplacing in big blocks (faster than real time); the housekeeping passes
// run on a fake clock except in the live-thread cases.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <thread>

#include "FenoAccess.h"
#include "design/StyleDesign.h"
#include "support/AllocCounter.h"
#include "support/Signals.h"

namespace {

using Access = oxl::FenoForOxlTestAccess;
using oxl::TakeRecorder;
using testhost::OpenPlugin;

constexpr std::int32_t kListen = oxl::kListenHost;
constexpr std::int32_t kListenStatus = oxl::kStatusHost;
constexpr std::int32_t kListenHeard = oxl::kHeardHost;
using test::kRate;
constexpr std::size_t kListenBlock = 4800;

std::vector<float> tone(double seconds, double dbfs) {
    return test::sine(220.0, kRate, static_cast<std::size_t>(seconds * kRate), std::pow(10.0, dbfs / 20.0));
}

struct Listen : ::testing::Test {
    OpenPlugin p;
    oxl::FenoForOxl& fx = *p.fx;
    TakeRecorder& rec = fx.recorder();
    std::int64_t t = 0;  // fake clock, ms
    // The test stands in for the analysis thread too.
    std::unique_lock<std::mutex> analysisPaused = Access::pauseAnalysis(fx);

    void SetUp() override {
        Access::stopHousekeeping(fx);
        p.setRate(static_cast<float>(kRate));
    }
    // The user moves LISTEN; the change settles 150 ms later.
    void user(bool on) {
        p.setPlain(kListen, on ? 1.0f : 0.0f);
        t = oxl::monotonicMs();
        Access::pass(fx, t + 149);
        Access::pass(fx, t + 150);
    }
    void pass() { Access::pass(fx, t += 40); }
    // What the analysis thread does when it is done with a captured take.
    void analysisReturnsTake() {
        ASSERT_TRUE(rec.take());
        rec.release();
    }
};

TEST_F(Listen, PressArmsOnceSettledAndShowsHearing) {
    fx.designs().failureMs.store(12345);  // an old "NO VOCAL FOUND" gives way
    const std::int64_t pressed = oxl::monotonicMs();
    p.setPlain(kListen, 1.0f);
    t = oxl::monotonicMs();
    Access::pass(fx, t + 149);
    // The live housekeeping thread arms on real time: a machine that held this thread for the whole
    // settle leaves nothing to check before it.
    if (rec.currentState() != TakeRecorder::kIdle && oxl::monotonicMs() - pressed >= 150)
        GTEST_SKIP() << "this thread was held past the 150 ms settle before it could look";
    EXPECT_EQ(rec.currentState(), TakeRecorder::kIdle);
    Access::pass(fx, t + 150);
    EXPECT_EQ(rec.currentState(), TakeRecorder::kRecording);
    EXPECT_EQ(rec.captureRate, kRate);
    EXPECT_EQ(fx.worker().capturing.load(), 1);
    EXPECT_EQ(fx.designs().failureMs.load(), 0);
    EXPECT_EQ(p.display(kListenStatus), "HEARING");
    EXPECT_EQ(p.display(kListenHeard), "0 s");
    EXPECT_EQ(fx.captureCounterCopy(), fx.captureCounter().load());
}

TEST_F(Listen, HeardFollowsLoudInputOnly) {
    user(true);
    p.run(tone(5.0, -70.0), kListenBlock);
    pass();
    EXPECT_EQ(p.display(kListenHeard), "0 s");
    p.run(tone(15.0, -20.0), kListenBlock);
    pass();
    EXPECT_EQ(p.display(kListenHeard), "15 s");
    EXPECT_EQ(p.display(kListenStatus), "HEARING");
}

TEST_F(Listen, ReleaseBeforeFiveSecondsDropsTheTake) {
    user(true);
    p.run(tone(3.0, -20.0), kListenBlock);
    p.host.clear();
    user(false);
    EXPECT_EQ(rec.currentState(), TakeRecorder::kIdle);
    EXPECT_EQ(fx.worker().capturing.load(), 0);
    EXPECT_EQ(p.display(kListenStatus), "PRESS LISTEN");
    EXPECT_EQ(p.display(kListenHeard), "0 s");
    pass();
    EXPECT_EQ(p.automations(kListen), 0u);  // already off: nothing to pop up
}

TEST_F(Listen, ReleaseAfterFiveSecondsSendsTheTakeOn) {
    user(true);
    p.run(tone(6.0, -20.0), kListenBlock);
    user(false);
    EXPECT_EQ(rec.currentState(), TakeRecorder::kCaptured);
    EXPECT_EQ(rec.stopReason, TakeRecorder::kReleased);
    EXPECT_EQ(rec.sampleCount(), static_cast<std::int64_t>(6.0 * kRate));
    EXPECT_EQ(p.display(kListenStatus), "HEARING");  // until the analysis returns it
    analysisReturnsTake();
    pass();
    EXPECT_EQ(fx.worker().capturing.load(), 0);
    EXPECT_EQ(p.display(kListenStatus), "PRESS LISTEN");
}

TEST_F(Listen, ThirtySecondsHeardCapturesAndWaitsWithListenOn) {
    user(true);
    p.run(tone(31.0, -20.0), kListenBlock);
    pass();
    EXPECT_EQ(rec.currentState(), TakeRecorder::kCaptured);
    EXPECT_EQ(rec.stopReason, TakeRecorder::kHeardLimit);
    EXPECT_EQ(p.display(kListenHeard), "30 s");
    EXPECT_EQ(p.display(kListenStatus), "HEARING");
    EXPECT_GE(fx.plainValue(kListen), 0.5f);

    // Pressing again while the take waits starts nothing.
    user(false);
    user(true);
    EXPECT_EQ(rec.currentState(), TakeRecorder::kCaptured);
    EXPECT_EQ(Access::armPending(fx).load(), 0);

    // The analysis thread returns the recorder: LISTEN pops up, told to the host once.
    p.host.clear();
    analysisReturnsTake();
    pass();
    pass();
    EXPECT_LT(fx.plainValue(kListen), 0.5f);
    EXPECT_EQ(p.automations(kListen), 1u);
    EXPECT_EQ(rec.currentState(), TakeRecorder::kIdle);
    EXPECT_EQ(p.display(kListenStatus), "PRESS LISTEN");
}

TEST_F(Listen, PressWhileTheRecorderIsBusyArmsWhenItReturns) {
    // The analysis thread holds a take (state 3) but the shell is no longer capturing.
    rec.state.store(TakeRecorder::kTaken);
    user(true);
    EXPECT_EQ(Access::armPending(fx).load(), 1);
    EXPECT_EQ(rec.currentState(), TakeRecorder::kTaken);
    rec.release();
    pass();
    EXPECT_EQ(rec.currentState(), TakeRecorder::kRecording);
    EXPECT_EQ(Access::armPending(fx).load(), 0);
    EXPECT_EQ(p.display(kListenStatus), "HEARING");
}

TEST_F(Listen, ListenRestoredOnByAStateLoadIsSwitchedOff) {
    p.setPlain(kListen, 1.0f);
    // A state load sets the baseline to the counter: the value is the load's, not the user's.
    auto& w = fx.worker();
    w.editBaselines[qm::kEditListen].store(w.editCounters[qm::kEditListen].load());
    t = oxl::monotonicMs();
    p.host.clear();
    Access::pass(fx, t + 150);
    EXPECT_EQ(rec.currentState(), TakeRecorder::kIdle);
    EXPECT_LT(fx.plainValue(kListen), 0.5f);
    EXPECT_EQ(p.automations(kListen), 1u);
    Access::pass(fx, t + 400);  // its own release is not taken for the user's change
    EXPECT_EQ(rec.currentState(), TakeRecorder::kIdle);
}

TEST_F(Listen, RateChangeWhileRecordingCancelsAndReleasesListen) {
    user(true);
    p.run(tone(2.0, -20.0), kListenBlock);
    p.setRate(static_cast<float>(kRate));  // same rate: the take goes on
    EXPECT_EQ(rec.currentState(), TakeRecorder::kRecording);
    p.host.clear();
    p.setRate(96000.0f);
    EXPECT_EQ(rec.currentState(), TakeRecorder::kIdle);
    pass();
    pass();
    EXPECT_LT(fx.plainValue(kListen), 0.5f);
    EXPECT_EQ(p.automations(kListen), 1u);
    EXPECT_EQ(p.display(kListenStatus), "PRESS LISTEN");

    // The next take records at the new rate, decimated to 48 kHz.
    user(true);
    EXPECT_EQ(rec.decimation, 2);
    EXPECT_EQ(rec.captureRate, 48000.0);
}

TEST_F(Listen, ProcessAllocatesNothingWhileRecordingWithTheChainOnNorAfterAStateLoad) {
    qm::ChainSettings design;
    qm::defaultDesign(1, 0, 90.0, 1.0f, design);
    Access::publishLive(fx, design);
    user(true);
    const std::vector<float> x = tone(1.0, -20.0);  // each half spans two profile captures
    std::vector<float> ol(x.size()), orr(x.size());
    // Blocks of 512 from `from`; the allocations of this thread while they run.
    const auto blocks = [&](std::size_t from, std::size_t to) {
        test::AllocCounter counter;
        for (std::size_t i = from; i + 512 <= to; i += 512) {
            float* ins[2] = {const_cast<float*>(x.data()) + i, const_cast<float*>(x.data()) + i};
            float* outs[2] = {ol.data() + i, orr.data() + i};
            p.effect->processReplacing(p.effect, ins, outs, 512);
        }
        return counter.count();
    };
    blocks(0, 512);  // the base's lazy work, if any, first
    ASSERT_TRUE(Access::engine(fx).enabled) << "the chain runs";
    EXPECT_EQ(blocks(512, x.size() / 2), 0u);
    EXPECT_EQ(rec.currentState(), TakeRecorder::kRecording);
    EXPECT_GT(rec.sampleCount(), 0);

    // A state load (host thread): the next blocks reset the engine, apply the restored live block with
    // force and give the rack its learned profile back, all on the audio thread.
    const std::vector<std::uint8_t> chunk = fx.getChunk();
    ASSERT_EQ(fx.setChunk(chunk.data(), chunk.size()), 1);
    ASSERT_NE(Access::restoreRequested(fx).load(), 0);
    EXPECT_EQ(blocks(x.size() / 2, x.size()), 0u);
    EXPECT_EQ(Access::restoreRequested(fx).load(), 0) << "the profile went into the rack";
    EXPECT_TRUE(Access::engine(fx).enabled);
    EXPECT_EQ(fx.faultCount(), 0);
}

TEST(ListenLive, PressShowsHearingAndHeardFollowsTheVoice) {
    OpenPlugin p;
    p.setRate(static_cast<float>(kRate));
    // The first take of an instance allocates and zero-fills its 90 s buffer (17 MB at 48 kHz) on
    // the housekeeping thread. Page faults are slow in some sandboxes (tens of microseconds each),
    // so a short take first, and the timing is that of the housekeeping loop: settle + one pass.
    p.setPlain(kListen, 1.0f);
    ASSERT_TRUE(testhost::within(2000, [&] { return p.display(kListenStatus) == "HEARING"; }));
    p.setPlain(kListen, 0.0f);
    ASSERT_TRUE(testhost::within(2000, [&] { return p.display(kListenStatus) == "PRESS LISTEN"; }));

    const auto start = std::chrono::steady_clock::now();
    p.setPlain(kListen, 1.0f);
    ASSERT_TRUE(testhost::within(300, [&] { return p.display(kListenStatus) == "HEARING"; }));
    // A settle and one pass, about 200 ms on a free machine: printed, since load stretches it.
    std::printf("HEARING shown after %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    p.run(tone(15.0, -20.0), kListenBlock);
    EXPECT_TRUE(testhost::within(200, [&] { return p.display(kListenHeard) == "15 s"; }));
    for (const testhost::Call& c : p.host.snapshot()) {
        if (c.opcode == oxl::vst::kHostAutomate) {
            EXPECT_NE(c.thread, std::this_thread::get_id());
        }
    }
}

}  // namespace
