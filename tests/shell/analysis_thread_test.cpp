// The analysis thread on a live plug-in: a LISTEN take is taken over, analysed, resumed or published,
// and the five style slots are designed one per cycle; the intent redesign, the loudness-match glue,
// state loads and allocation failures. The seams hold or break the analysis and the design job;
// everything else runs on the plug-in's own threads and is awaited with generous limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "FenoAccess.h"
#include "platform/Edition.h"
#include "analysis/AnalysisThread.h"
#include "analysis/KeyDetection.h"
#include "data/ParameterDescriptors.h"
#include "data/StatusTexts.h"
#include "design/DesignJob.h"
#include "design/LoudnessMatch.h"
#include "support/ReferencePitch.h"
#include "support/Signals.h"
#include "support/SungTake.h"
#include "ThreadCount.h"

namespace {

using Access = oxl::FenoForOxlTestAccess;
using oxl::TakeRecorder;
using testhost::OpenPlugin;
using testhost::within;

using test::kRate;
constexpr std::size_t kBlock = 4800;
using oxl::kDesignWaitMs;
// Anything else the live threads are awaited for: the idle-policy analysis thread can go minutes without a
// core next to a loaded machine's other work, and a request waits behind the loudness match of the last
// take's designs (whole-take renders), so every wait is as long as a design's: only a hang fails it.
constexpr int kThreadWaitMs = kDesignWaitMs;

// ---- rules of a cycle, as tables ----

qm::TakeAnalysis classes(const std::vector<qm::FrameClass>& c, std::int32_t hop) {
    qm::TakeAnalysis a;
    a.hopSize = hop;
    a.fftSize = 2 * hop;
    a.frameClasses = c;
    return a;
}

TEST(AnalysisRules, ExcerptIsTheWindowWithTheMostVoice) {
    using FC = qm::FrameClass;
    const std::int32_t hop = 2048;
    const std::int64_t six = static_cast<std::int64_t>(kRate * 6.0);
    // 10 s of silence, then 20 s of voice frames (voiced, sibilant, other in turn).
    const std::int64_t silentFrames = static_cast<std::int64_t>(10.0 * kRate) / hop;
    const std::int64_t frames = static_cast<std::int64_t>(30.0 * kRate) / hop;
    std::vector<FC> silentThenVoice(static_cast<std::size_t>(frames), FC::Silent);
    const FC voice[3] = {FC::Voiced, FC::Sibilant, FC::Other};
    for (std::int64_t f = silentFrames; f < frames; ++f) silentThenVoice[static_cast<std::size_t>(f)] = voice[f % 3];
    // The first start, on the 4-hop grid, whose window holds only voice frames.
    const std::int64_t firstVoiceStart = ((silentFrames + 3) / 4) * 4 * hop;

    // Two voice stretches of equal length, the second one later: the earlier one wins.
    // A 6 s window spans 140 frames, so the first window holding frames 200..239 starts at frame 100.
    std::vector<FC> twoEqual(static_cast<std::size_t>(frames), FC::Breath);
    for (std::int64_t f = 0; f < 40; ++f) {
        twoEqual[static_cast<std::size_t>(200 + f)] = FC::Voiced;
        twoEqual[static_cast<std::size_t>(400 + f)] = FC::Voiced;
    }

    struct Case {
        const char* what;
        qm::TakeAnalysis analysis;
        std::int64_t count;
        std::int64_t start;
        std::int64_t length;
    } cases[] = {
        {"5 s take is its own excerpt", classes(silentThenVoice, hop), static_cast<std::int64_t>(5 * kRate), 0,
         static_cast<std::int64_t>(5 * kRate)},
        // All silence at the start: a search would move the start, so 0 means none ran.
        {"exactly 6 s: no search", classes(silentThenVoice, hop), six, 0, six},
        {"no classes: from 0", classes({}, hop), static_cast<std::int64_t>(30 * kRate), 0, six},
        {"silence then voice", classes(silentThenVoice, hop), static_cast<std::int64_t>(30 * kRate), firstVoiceStart, six},
        {"equal counts keep the earlier window", classes(twoEqual, hop), static_cast<std::int64_t>(30 * kRate), 100 * hop,
         six},
    };
    for (const Case& c : cases) {
        const qm::Excerpt e = qm::chooseExcerpt(c.analysis, c.count, kRate);
        EXPECT_EQ(e.start, c.start) << c.what;
        EXPECT_EQ(e.length, c.length) << c.what;
    }
}

TEST(AnalysisRules, ShortTakeAtTheHeardLimitKeepsRecordingWhileRoomIsLeft) {
    const std::int64_t room10 = qm::longerTakeRoom(kRate);
    EXPECT_EQ(room10, 480000);
    struct Case {
        const char* what;
        std::int32_t reason;
        float activeSeconds;
        std::int64_t room;
        bool cancel;
        bool resumes;
    } cases[] = {
        {"11.9 s active, 12 s room", TakeRecorder::kHeardLimit, 11.9f, 12 * 48000, false, true},
        {"room of exactly 10 s", TakeRecorder::kHeardLimit, 11.9f, room10, false, true},
        {"room one sample short", TakeRecorder::kHeardLimit, 11.9f, room10 - 1, false, false},
        {"12.0 s active", TakeRecorder::kHeardLimit, 12.0f, 12 * 48000, false, false},
        {"9.9 s room", TakeRecorder::kHeardLimit, 5.0f, static_cast<std::int64_t>(9.9 * 48000), false, false},
        {"cancel set", TakeRecorder::kHeardLimit, 5.0f, 12 * 48000, true, false},
        {"buffer full", TakeRecorder::kBufferFull, 5.0f, 12 * 48000, false, false},
        {"released", TakeRecorder::kReleased, 5.0f, 12 * 48000, false, false},
    };
    for (const Case& c : cases) {
        TakeRecorder r;
        r.arm(kRate);
        const std::int64_t written = r.capacity() - c.room;
        r.writeIndex.store(written);
        r.heardSeconds.store(20.0f);
        r.silentRun = 777;
        r.stopReason = c.reason;
        r.cancelRequested.store(c.cancel ? 1 : 0);
        r.state.store(TakeRecorder::kCaptured);
        ASSERT_TRUE(r.take());
        const bool resumed =
            qm::wantsLongerTake(c.reason, c.activeSeconds) && r.resumeWithRoom(qm::longerTakeRoom(kRate));
        EXPECT_EQ(resumed, c.resumes) << c.what;
        if (resumed) {
            EXPECT_EQ(r.currentState(), TakeRecorder::kRecording) << c.what;
            EXPECT_FLOAT_EQ(r.heardLimit, 50.0f) << c.what;
            EXPECT_EQ(r.silentRun, 0) << c.what;
            EXPECT_EQ(r.stopReason, TakeRecorder::kNoStop) << c.what;
            EXPECT_EQ(r.sampleCount(), written) << c.what;  // resumes at the write position
        } else {
            EXPECT_EQ(r.currentState(), TakeRecorder::kTaken) << c.what;
            EXPECT_EQ(r.stopReason, c.reason) << c.what;
        }
        EXPECT_EQ(r.spinFlag.load(), 0) << c.what;
    }
}

TEST(AnalysisRules, IntentsKeyMovesWithEveryHundredth) {
    const std::int32_t rest = qm::intentsKey({0.0f, 0.0f, 0.0f});
    EXPECT_EQ(rest, 4060301);
    EXPECT_EQ(qm::intentsKey({0.0f, 0.02f, 0.0f}), rest + 400);
    EXPECT_EQ(qm::intentsKey({0.0f, 0.0f, -0.01f}), rest - 1);
    EXPECT_EQ(qm::intentsKey({1.0f, 0.0f, 0.0f}), rest + 40000 * 100);
    EXPECT_EQ(qm::intentsKey({0.0f, 0.125f, 0.0f}), rest + 200 * 13);  // 12.5: half away from zero
    EXPECT_EQ(qm::intentsKey({0.0f, -0.125f, 0.0f}), rest - 200 * 13);
}

// ---- the seams, shared by the live cases below ----

struct Seams {
    static inline std::atomic<int> holdAnalysis{0};
    static inline std::atomic<int> throwInAnalysis{0};
    static inline std::atomic<int> analyses{0};
    static inline std::atomic<oxl::FenoForOxl*> watched{nullptr};
    static inline std::mutex mutex;
    static inline std::vector<int> designed;          // slots in design order
    static inline std::vector<int> slotInDesignSeen;  // the worker's slot in progress during each
    static inline std::vector<std::uint8_t> spectralSeen;
    static inline std::vector<int> intentsGiven;       // 1 when the design got intents
    static inline std::vector<qm::DesignIntents> intentsSeen;
    static inline qm::ProbeRequest probe{};
    static inline std::atomic<std::uint32_t> invalidSlots{0};
    static inline std::atomic<std::uint32_t> throwSlots{0};
    static inline std::atomic<int> designDelayMs{0};
    static inline std::atomic<int> matches{0};
    static inline std::atomic<int> lastRecompute{-1};

    static void analysisSeam() {
        analyses.fetch_add(1);
        if (throwInAnalysis.load()) throw std::bad_alloc();
        while (holdAnalysis.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static void designSeam(qm::DesignSeamContext& c) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            designed.push_back(c.slot);
            oxl::FenoForOxl* fx = watched.load();
            slotInDesignSeen.push_back(fx ? fx->worker().slotInDesign.load() : -9);
            spectralSeen.push_back(c.spectral);
            intentsGiven.push_back(c.intents ? 1 : 0);
            intentsSeen.push_back(c.intents ? *c.intents : qm::DesignIntents{});
            probe = *c.probe;
        }
        if (const int ms = designDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (throwSlots.load() & (1u << c.slot)) throw std::bad_alloc();
        if (invalidSlots.load() & (1u << c.slot)) (*c.out)[qm::cs::kValid] = 0.0f;
    }
    static void matchSeam(const qm::LoudnessMatchJob& job) {
        matches.fetch_add(1);
        lastRecompute.store(job.recompute ? 1 : 0);
    }
    static void install(oxl::FenoForOxl* fx) {
        reset();
        watched.store(fx);
        qm::setAnalysisSeam(&analysisSeam);
        qm::setDesignTestSeam(&designSeam);
        qm::setLoudnessMatchSeam(&matchSeam);
    }
    static void reset() {
        holdAnalysis = 0;
        throwInAnalysis = 0;
        analyses = 0;
        invalidSlots = 0;
        throwSlots = 0;
        designDelayMs = 0;
        matches = 0;
        lastRecompute = -1;
        std::lock_guard<std::mutex> lock(mutex);
        designed.clear();
        slotInDesignSeen.clear();
        spectralSeen.clear();
        intentsGiven.clear();
        intentsSeen.clear();
    }
    static void remove() {
        qm::setAnalysisSeam(nullptr);
        qm::setDesignTestSeam(nullptr);
        qm::setLoudnessMatchSeam(nullptr);
        watched.store(nullptr);
        reset();
    }
    static std::vector<int> designOrder() {
        std::lock_guard<std::mutex> lock(mutex);
        return designed;
    }
};

// 9 s of espeak-ng speech (looped) over a -70 dBFS pink floor: over 6 s heard, and short enough to design
// five times over in every stage of the test run.
const std::vector<float>& speechTake() {
    static const std::vector<float> take = [] {
        const std::vector<float> s = test::speech(
            "Sing it again, a little softer this time. The quick brown fox jumps over the lazy dog. "
            "We hold the note and let it ring before the chorus comes back around.",
            static_cast<int>(kRate), "en-us");
        std::vector<float> x;
        if (s.empty()) return x;
        const std::size_t n = static_cast<std::size_t>(9.0 * kRate);
        x.resize(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = s[i % s.size()];
        const std::vector<float> floor = test::pinkNoise(n, std::pow(10.0, -70.0 / 20.0), 17);
        for (std::size_t i = 0; i < n; ++i) x[i] += floor[i];
        return x;
    }();
    return take;
}

struct TakeFlow : ::testing::Test {
    OpenPlugin p;
    oxl::FenoForOxl& fx = *p.fx;
    qm::DesignSlots& slots = fx.designs();

    void SetUp() override {
        p.setRate(static_cast<float>(kRate));
        Seams::install(&fx);
    }
    void TearDown() override {
        p.close();
        Seams::remove();
    }
    std::string status() { return p.display(oxl::kStatusHost); }
    // A take through LISTEN on the live housekeeping thread: press, sing, release. Without the release
    // the take ends as a release ends it (the test is the audio thread) and LISTEN stays pressed
    // until the plug-in pops it up.
    void listen(const std::vector<float>& x, bool release = true) {
        p.setPlain(oxl::kListenHost, 1.0f);
        ASSERT_TRUE(within(kThreadWaitMs, [&] { return fx.recorder().currentState() == TakeRecorder::kRecording; }));
        p.run(x, kBlock);
        if (release) p.setPlain(oxl::kListenHost, 0.0f);
        else ASSERT_TRUE(fx.recorder().finish());
    }
    bool allReady(int limitMs = kDesignWaitMs) {
        return within(limitMs, [&] { return slots.readyMask.load() == 31u; });
    }
    // A valid take published and all five slots designed.
    void designedTake() {
        const std::vector<float>& x = speechTake();
        if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
        listen(x);
        ASSERT_TRUE(allReady());
        ASSERT_TRUE(within(kThreadWaitMs, [&] { return fx.worker().slotInDesign.load() == -1; }));
    }
    // Read with Life's mutex held: the analysis thread writes the pointer only under it.
    std::shared_ptr<qm::Take> heldTake() {
        std::unique_lock<std::mutex> paused = Access::pauseAnalysis(fx);
        return fx.worker().take;
    }
    std::int32_t hostOf(const char* id) { return fx.descriptorToHost()[static_cast<std::size_t>(qm::findDescriptor(id))]; }
};

TEST_F(TakeFlow, SpeechTakeIsAnalysedPublishedAndEveryStyleDesigned) {
    const std::vector<float>& x = speechTake();
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    Seams::holdAnalysis = 1;
    listen(x, false);
    ASSERT_TRUE(within(kThreadWaitMs, [&] { return status() == "ANALYZING"; }));
    EXPECT_EQ(slots.readyMask.load(), 0u);
    p.host.clear();
    Seams::holdAnalysis = 0;
    ASSERT_TRUE(allReady());
    EXPECT_TRUE(within(kThreadWaitMs, [&] { return status() == "MIXED: HIP-HOP"; })) << status();

    // LISTEN popped up once, told by one of the plug-in's own threads.
    EXPECT_LT(fx.plainValue(oxl::kListenHost), 0.5f);
    EXPECT_EQ(p.automations(oxl::kListenHost), 1u);
    for (const testhost::Call& c : p.host.snapshot()) {
        if (c.opcode == oxl::vst::kHostAutomate && c.index == oxl::kListenHost) {
            EXPECT_NE(c.thread, std::this_thread::get_id());
        }
    }
    EXPECT_EQ(fx.recorder().currentState(), TakeRecorder::kIdle);
    EXPECT_EQ(fx.worker().capturing.load(), 0);

    // The tone profile is the take's: its pitch median agrees with an independent tracker.
    float pitch = 0.0f;
    {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        ASSERT_GT(fx.toneProfile()[qm::ToneProfile::kValid], 0.5f);
        pitch = fx.toneProfile()[qm::ToneProfile::kPitchMedianHz];
    }
    if (test::haveAubio()) {
        std::vector<double> track = test::aubioYinTrack(x, kRate);
        track.erase(std::remove_if(track.begin(), track.end(), [](double hz) { return hz < 60.0 || hz > 500.0; }),
                    track.end());
        ASSERT_GT(track.size(), 100u);
        std::nth_element(track.begin(), track.begin() + static_cast<std::ptrdiff_t>(track.size() / 2), track.end());
        const double reference = track[track.size() / 2];
        EXPECT_NEAR(pitch, reference, 0.05 * reference);
    }
    // The held take carries its excerpt.
    const std::shared_ptr<qm::Take> take = heldTake();
    ASSERT_TRUE(take);
    EXPECT_EQ(take->samples.size(), static_cast<std::size_t>(fx.recorder().sampleCount()));
    EXPECT_EQ(take->excerptLength, static_cast<std::int64_t>(6 * kRate));
    EXPECT_LE(take->excerptStart + take->excerptLength, static_cast<std::int64_t>(take->samples.size()));
}

TEST_F(TakeFlow, ChosenStyleIsDesignedFirstThenTheRestLowestFirst) {
    const std::vector<float>& x = speechTake();
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    p.setPlain(oxl::kStyleHost, 3.0f);
    p.setPlain(oxl::kLowLatencyHost, 0.0f);
    // A panel far from neutral: the probe record ignores it.
    qm::DesignRequest panel = fx.readDesignRequest();
    (void)panel;
    Seams::invalidSlots = 1u << 1;
    listen(x);
    ASSERT_TRUE(within(kDesignWaitMs, [&] { return (slots.readyMask.load() | slots.failedMask.load()) == 31u; }));
    EXPECT_EQ(Seams::designOrder(), (std::vector<int>{3, 0, 1, 2, 4}));
    {
        std::lock_guard<std::mutex> lock(Seams::mutex);
        EXPECT_EQ(Seams::slotInDesignSeen, (std::vector<int>{3, -1, -1, -1, -1}));
        for (std::uint8_t s : Seams::spectralSeen) EXPECT_EQ(s, oxl::kEdition32 ? 0 : 1);
        EXPECT_FLOAT_EQ(Seams::probe.design.outputDb, 0.0f);
        EXPECT_EQ(Seams::probe.design.eqOn, 1);
        EXPECT_EQ(Seams::probe.design.fxOn, 1);
        EXPECT_FLOAT_EQ(Seams::probe.design.designFactor, 0.5f);
    }
    // The slot forced invalid failed, with the failure time, and is not tried again.
    EXPECT_EQ(slots.readyMask.load(), 31u & ~(1u << 1));
    EXPECT_EQ(slots.failedMask.load(), 1u << 1);
    EXPECT_NE(slots.failureMs.load(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Seams::designOrder().size(), 5u);
    EXPECT_EQ(fx.worker().slotInDesign.load(), -1);

    // Each design is made from the take for its own style, with the composer's redesign mark clear.
    {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        for (int s : {0, 2, 3, 4}) {
            EXPECT_GT(slots.slots[s][qm::cs::kValid], 0.5f) << s;
            EXPECT_FLOAT_EQ(slots.slots[s][qm::cs::kStyleDefault], 0.0f) << s;
            EXPECT_FLOAT_EQ(slots.slots[s][qm::cs::kStyleIndex], static_cast<float>(s)) << s;
            EXPECT_FLOAT_EQ(slots.slots[s][qm::cs::kComposerIntents], 0.0f) << s;
        }
    }
}

TEST_F(TakeFlow, LowLatencyClearsTheDesignsAndRedesignsWithoutTheSpectralStage) {
    if (oxl::kEdition32) GTEST_SKIP() << "the 32-bit edition never changes its design mode";
    p.setPlain(oxl::kLowLatencyHost, 0.0f);  // on by default
    designedTake();
    const std::int32_t generation = slots.generation.load();
    Seams::reset();
    p.setPlain(oxl::kLowLatencyHost, 1.0f);
    // 1.5 s of settling, then the slots go and come back.
    ASSERT_TRUE(within(kThreadWaitMs, [&] { return slots.generation.load() != generation; }));
    ASSERT_TRUE(allReady());
    std::lock_guard<std::mutex> lock(Seams::mutex);
    ASSERT_EQ(Seams::designed.size(), 5u);
    for (std::uint8_t s : Seams::spectralSeen) EXPECT_EQ(s, 0);
}

TEST_F(TakeFlow, NoiseTakeFailsAndAnEarlierTakeKeepsItsDesigns) {
    designedTake();
    qm::ChainSettings before;
    {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        before = slots.slots[0];
    }
    const std::int32_t generation = slots.generation.load();
    std::vector<float> noise = test::whiteNoise(static_cast<std::size_t>(10 * kRate), std::pow(10.0, -40.0 / 20.0), 5);
    // Released after 6 s heard.
    noise.resize(static_cast<std::size_t>(6.5 * kRate));
    listen(noise);
    ASSERT_TRUE(within(kThreadWaitMs, [&] { return slots.failureMs.load() != 0; }));
    EXPECT_TRUE(within(kThreadWaitMs, [&] { return status() == "NO VOCAL FOUND"; })) << status();
    EXPECT_TRUE(within(kThreadWaitMs, [&] { return fx.plainValue(oxl::kListenHost) < 0.5f; }));
    EXPECT_EQ(slots.generation.load(), generation);
    EXPECT_EQ(slots.readyMask.load(), 31u);
    {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        EXPECT_EQ(std::memcmp(before.v, slots.slots[0].v, sizeof before.v), 0);
    }
    // 8 s after the failure the mixed status returns.
    EXPECT_TRUE(within(kThreadWaitMs, [&] { return status() == "MIXED: HIP-HOP"; })) << status();
}

TEST_F(TakeFlow, AllocationFailuresFailTheTakeOrTheSlotAndTheHostLivesOn) {
    const std::vector<float>& x = speechTake();
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    Seams::throwInAnalysis = 1;
    listen(x);
    ASSERT_TRUE(within(kThreadWaitMs, [&] { return slots.failureMs.load() != 0; }));
    EXPECT_TRUE(within(kThreadWaitMs, [&] { return status() == "NO VOCAL FOUND"; })) << status();
    EXPECT_TRUE(within(kThreadWaitMs, [&] { return fx.plainValue(oxl::kListenHost) < 0.5f; }));
    EXPECT_EQ(fx.recorder().currentState(), TakeRecorder::kIdle);
    EXPECT_EQ(fx.worker().analysing.load(), 0);

    // A design that throws fails its slot only.
    Seams::throwInAnalysis = 0;
    Seams::throwSlots = 1u << 2;
    listen(x);
    ASSERT_TRUE(within(kDesignWaitMs, [&] { return (slots.readyMask.load() | slots.failedMask.load()) == 31u; }));
    EXPECT_EQ(slots.failedMask.load(), 1u << 2);
    EXPECT_EQ(slots.readyMask.load(), 31u & ~(1u << 2));
}

TEST_F(TakeFlow, ShortTakeStoppedAtTheHeardLimitKeepsRecording) {
    const std::vector<float>& x = speechTake();
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    TakeRecorder& rec = fx.recorder();
    p.setPlain(oxl::kListenHost, 1.0f);
    ASSERT_TRUE(within(kThreadWaitMs, [&] { return rec.currentState() == TakeRecorder::kRecording; }));
    // The test is the audio thread: a lower limit stops the take early, with far under 12 s of sound.
    rec.heardLimit = 6.0f;
    p.run(x, kBlock);
    ASSERT_TRUE(within(kThreadWaitMs, [&] { return Seams::analyses.load() == 1 && fx.worker().analysing.load() == 0; }));
    EXPECT_EQ(rec.currentState(), TakeRecorder::kRecording);
    // 30 s more room from the heard time at the resume: the rest of the take may still have been fed
    // after it, so the limit lies between the stop's 6 s + 30 and what is heard now + 30.
    EXPECT_GE(rec.heardLimit, 36.0f - 1e-3f);
    EXPECT_LE(rec.heardLimit, rec.heardSeconds.load() + 30.0f + 1e-3f);
    EXPECT_EQ(rec.stopReason, TakeRecorder::kNoStop);
    EXPECT_EQ(fx.worker().capturing.load(), 1);
    EXPECT_EQ(fx.worker().takeReady.load(), 0);
    EXPECT_EQ(slots.readyMask.load(), 0u);
    EXPECT_GE(fx.plainValue(oxl::kListenHost), 0.5f);
    EXPECT_TRUE(within(kThreadWaitMs, [&] { return status() == "HEARING"; })) << status();
}

TEST_F(TakeFlow, StateLoadDuringTheAnalysisPublishesNothing) {
    designedTake();
    // A second take whose analysis is held while a state is loaded.
    Seams::holdAnalysis = 1;
    const int analysesBefore = Seams::analyses.load();
    listen(speechTake());
    ASSERT_TRUE(within(kThreadWaitMs, [&] { return Seams::analyses.load() > analysesBefore; }));
    std::vector<std::uint8_t> chunk;
    fx.getExtraState(chunk);
    fx.setExtraState(chunk.data(), chunk.size());
    struct Published {
        std::uint32_t ready;
        std::int32_t epoch;
        std::int32_t generation;
        std::uint8_t takeReady;
        qm::ToneProfile tone;
    };
    auto published = [&] {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        return Published{slots.readyMask.load(), slots.slotEpoch, slots.generation.load(), fx.worker().takeReady.load(),
                         fx.toneProfile()};
    };
    const Published afterLoad = published();
    Seams::holdAnalysis = 0;
    ASSERT_TRUE(within(kThreadWaitMs, [&] { return fx.worker().analysing.load() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Published now = published();
    EXPECT_EQ(now.ready, afterLoad.ready);
    EXPECT_EQ(now.epoch, afterLoad.epoch);
    EXPECT_EQ(now.generation, afterLoad.generation);
    EXPECT_EQ(now.takeReady, 0);
    EXPECT_EQ(std::memcmp(&now.tone, &afterLoad.tone, sizeof now.tone), 0);
    EXPECT_EQ(heldTake(), nullptr);  // the load dropped the held take; the new one was discarded
    EXPECT_EQ(fx.recorder().currentState(), TakeRecorder::kIdle);
    EXPECT_LT(fx.plainValue(oxl::kListenHost), 0.5f);
}

TEST_F(TakeFlow, CaptureFromBeforeAStateLoadIsDroppedUnanalysed) {
    const std::vector<float>& x = speechTake();
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    std::unique_lock<std::mutex> paused = Access::pauseAnalysis(fx);
    listen(x, false);
    // The take waits, captured; then the state-load counter moves (as a load during the take would).
    ASSERT_TRUE(within(kThreadWaitMs, [&] { return fx.recorder().currentState() == TakeRecorder::kCaptured; }));
    fx.captureCounter().fetch_add(1);
    p.host.clear();
    paused.unlock();
    ASSERT_TRUE(within(kThreadWaitMs, [&] { return fx.recorder().currentState() == TakeRecorder::kIdle; }));
    EXPECT_TRUE(within(kThreadWaitMs, [&] { return fx.plainValue(oxl::kListenHost) < 0.5f; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Seams::analyses.load(), 0);
    EXPECT_EQ(fx.worker().takeReady.load(), 0);
    EXPECT_EQ(fx.worker().capturing.load(), 0);
    EXPECT_EQ(p.automations(oxl::kListenHost), 1u);
}

TEST_F(TakeFlow, IntentsThatRestAwayFromTheDesignRedesignTheChosenSlotOnce) {
    designedTake();
    const std::int32_t dens = hostOf("intent_dens");
    ASSERT_GE(dens, 0);
    auto epochNow = [&] {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        return slots.slotEpoch;
    };
    // Moved by 0.01 (plain 1): within the tolerance, no redesign.
    Seams::reset();
    p.setPlain(dens, 1.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_TRUE(Seams::designOrder().empty());

    // Moved by 0.02 (plain 2): one redesign of the chosen slot once rested.
    const std::int32_t epoch = epochNow();
    p.setPlain(dens, 2.0f);
    ASSERT_TRUE(within(kDesignWaitMs, [&] { return !Seams::designOrder().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Seams::designOrder(), std::vector<int>{0});
    EXPECT_EQ(epochNow(), epoch + 1);
    {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        EXPECT_NEAR(slots.slots[0][qm::cs::kIntents + 1], 0.02f, 1e-6f);
        EXPECT_FLOAT_EQ(slots.slots[0][qm::cs::kComposerIntents], 0.0f);
    }

    // The composer's mark asks for a redesign too.
    Seams::reset();
    {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        slots.slots[0][qm::cs::kComposerIntents] = 1.0f;
    }
    ASSERT_TRUE(within(kDesignWaitMs, [&] { return Seams::designOrder().size() == 1u; }));

    // A redesign forced invalid keeps the old design, marks nothing and is not retried.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Seams::reset();
    Seams::invalidSlots = 1u;
    const std::int32_t epochBefore = epochNow();
    p.setPlain(dens, 10.0f);
    ASSERT_TRUE(within(kDesignWaitMs, [&] { return Seams::designOrder().size() == 1u; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(Seams::designOrder().size(), 1u);
    EXPECT_EQ(epochNow(), epochBefore);
    EXPECT_EQ(slots.failedMask.load(), 0u);
    EXPECT_EQ(slots.readyMask.load(), 31u);
    std::lock_guard<std::mutex> lock(fx.settingsMutex());
    EXPECT_NEAR(slots.slots[0][qm::cs::kIntents + 1], 0.02f, 1e-6f);
}

TEST_F(TakeFlow, SmallIntentsReachThePreferredDesignAsNone) {
    const std::vector<float>& x = speechTake();
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    struct Case {
        float tone, dens, dist;
        bool given;
    } cases[] = {{0.4f, 0.0f, -0.5f, false}, {0.0f, 0.6f, 0.0f, true}};
    for (const Case& c : cases) {
        Seams::reset();
        p.setPlain(hostOf("intent_tone"), c.tone);
        p.setPlain(hostOf("intent_dens"), c.dens);
        p.setPlain(hostOf("intent_dist"), c.dist);
        const std::int32_t generation = slots.generation.load();
        listen(x);
        ASSERT_TRUE(within(kDesignWaitMs, [&] { return slots.generation.load() != generation && slots.readyMask.load() == 31u; }));
        std::lock_guard<std::mutex> lock(Seams::mutex);
        ASSERT_FALSE(Seams::intentsGiven.empty());
        EXPECT_EQ(Seams::intentsGiven[0], c.given ? 1 : 0) << c.dens;
        for (std::size_t i = 1; i < Seams::intentsGiven.size(); ++i) EXPECT_EQ(Seams::intentsGiven[i], 0);
        if (c.given) {
            EXPECT_NEAR(Seams::intentsSeen[0].dens, 0.006f, 1e-6f);
        }
    }
}

TEST_F(TakeFlow, LoudnessMatchRunsOnlyOnAComposedDesignedLiveBlock) {
    designedTake();
    // The test composes the live block itself: the housekeeping composer must not rewrite it.
    Access::stopHousekeeping(fx);
    // The match needs a designed (not default) slot: slot 0 is made from the take, and marked so.
    std::int32_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        slots.slots[0][qm::cs::kStyleDefault] = 0.0f;
        epoch = slots.slotEpoch;
    }
    struct Case {
        const char* what;
        std::int32_t style, eq, fx;
        bool epochCurrent, liveValid, slotDesigned;
        bool runs;
    } cases[] = {
        {"composed, EQ preset", 0, 3, 0, true, true, true, true},
        {"composed, FX preset", 0, 0, 2, true, true, true, true},
        {"composed, no preset (the level offsets are measured)", 0, 0, 0, true, true, true, true},
        {"not composed", -1, 3, 0, true, true, true, false},
        {"stale epoch", 0, 3, 0, false, true, true, false},
        {"live invalid", 0, 3, 0, true, false, true, false},
        {"default design in the slot", 0, 3, 0, true, true, false, false},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(fx.settingsMutex());
            oxl::LiveBlock& live = Access::live(fx);
            qm::ChainSettings::setDefaults(live.block);
            live.block[qm::cs::kValid] = c.liveValid ? 1.0f : 0.0f;
            live.styleSlot = c.style;
            live.eqPreset = c.eq;
            live.fxPreset = c.fx;
            live.takeGeneration = c.epochCurrent ? epoch : epoch - 1;
            slots.slots[0][qm::cs::kStyleDefault] = c.slotDesigned ? 0.0f : 1.0f;
        }
        const int before = Seams::matches.load();
        fx.worker().matchRequest.store(1);
        ASSERT_TRUE(within(kThreadWaitMs, [&] { return fx.worker().matchRequest.load() == 0; })) << c.what;
        // A match that runs is waited for (a loaded machine can hold the job); one that does not is
        // looked for a few polls later.
        if (c.runs) {
            EXPECT_TRUE(within(kThreadWaitMs, [&] { return Seams::matches.load() != before; })) << c.what;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(Seams::matches.load() - before, c.runs ? 1 : 0) << c.what;
    }
    // The reference is measured again only when slot or epoch change.
    {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        Access::live(fx).eqPreset = 3;
        Access::live(fx).block[qm::cs::kValid] = 1.0f;
        slots.slots[0][qm::cs::kStyleDefault] = 0.0f;
    }
    fx.worker().matchRequest.store(1);
    ASSERT_TRUE(within(kThreadWaitMs, [&] { return fx.worker().matchRequest.load() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(Seams::lastRecompute.load(), 0);
}

// ---- "find_key" ----

// The key detection as the analysis thread runs it: counted, held or failing at the test's wish.
struct KeySeam {
    static inline std::atomic<int> entered{0};
    static inline std::atomic<int> left{0};
    static inline std::atomic<int> hold{0};
    static inline std::atomic<int> fail{0};
    static void seam() {
        entered.fetch_add(1);
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left.fetch_add(1);
        if (fail.load()) throw std::bad_alloc();
    }
    static void install() {
        entered = 0;
        left = 0;
        hold = 0;
        fail = 0;
        qm::setKeyDetectionSeam(&seam);
    }
    static void remove() {
        hold = 0;
        qm::setKeyDetectionSeam(nullptr);
    }
};

struct FindKey : TakeFlow {
    std::int32_t keyHost = -1, scaleHost = -1;
    void SetUp() override {
        TakeFlow::SetUp();
        KeySeam::install();
        keyHost = hostOf("tune_key");
        scaleHost = hostOf("tune_scale");
        ASSERT_GE(keyHost, 0);
        ASSERT_GE(scaleHost, 0);
        // A key that the detection must visibly change: F minor.
        p.setPlain(keyHost, 5.0f);
        p.setPlain(scaleHost, 2.0f);
    }
    void TearDown() override {
        KeySeam::remove();
        TakeFlow::TearDown();
    }
    // A sung take at the host's rate through LISTEN, published.
    void sungTake(const test::SungTakeSpec& spec) {
        const test::SungTake t = test::sungTake(spec);
        const std::int32_t generation = slots.generation.load();
        listen(t.samples);
        // The analysis and five designs, at idle priority: a design wait, not a thread wait.
        ASSERT_TRUE(within(kDesignWaitMs, [&] { return slots.generation.load() != generation && fx.worker().takeReady.load() == 1; }));
        ASSERT_TRUE(allReady());
    }
    void press() {
        p.host.clear();
        p.setPlain(oxl::kFindKeyHost, 1.0f);
    }
    bool released() const { return fx.plainValue(oxl::kFindKeyHost) < 0.5f; }
    // Automate messages for a parameter, each from a thread other than the test's.
    std::size_t workerAutomations(std::int32_t index) {
        std::size_t n = 0;
        for (const testhost::Call& c : p.host.snapshot())
            if (c.opcode == oxl::vst::kHostAutomate && c.index == index) {
                EXPECT_NE(c.thread, std::this_thread::get_id());
                ++n;
            }
        return n;
    }
};

test::SungTakeSpec dMajor(double seconds) {
    test::SungTakeSpec spec;
    spec.rateHz = 96000.0;
    spec.seconds = seconds;
    spec.tonic = 2;
    spec.minor = false;
    spec.homeNotes = true;
    spec.seed = 7;
    return spec;
}

TEST_F(FindKey, APressSetsTheKeyAndScaleOfTheHeldTake) {
    // A 96 kHz host records its takes at 48 kHz, where the detector's hop is 256.
    p.setRate(96000.0f);
    sungTake(dMajor(12.0));
    const std::shared_ptr<qm::Take> take = heldTake();
    ASSERT_NE(take, nullptr);
    EXPECT_EQ(take->sampleRate, 48000.0);

    press();
    // Well within 2 s on a free machine; the limit is generous for a loaded one (idle priority).
    EXPECT_TRUE(within(kThreadWaitMs, [&] { return fx.plainValue(keyHost) == 2.0f && fx.plainValue(scaleHost) == 1.0f; }))
        << p.display(keyHost) << " " << p.display(scaleHost);
    EXPECT_EQ(p.display(keyHost), "D");
    EXPECT_EQ(p.display(scaleHost), "Major");
    EXPECT_TRUE(within(kThreadWaitMs, [&] { return released(); }));
    // The host hears of the release just after its value is stored: waited for, then never a second.
    EXPECT_TRUE(within(kThreadWaitMs, [&] { return workerAutomations(oxl::kFindKeyHost) >= 1u; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(workerAutomations(keyHost), 1u);
    EXPECT_EQ(workerAutomations(scaleHost), 1u);
    EXPECT_EQ(workerAutomations(oxl::kFindKeyHost), 1u);
    EXPECT_EQ(KeySeam::entered.load(), 1);
}

TEST_F(FindKey, NoKeyOrTooLittlePitchLeavesTheTuningAndReleases) {
    // Four short notes (under 2 s of pitch), then noise that is heard but has no pitch.
    test::SungTakeSpec spec = dMajor(1.5);  // one phrase
    spec.rateHz = kRate;
    spec.notesPerPhrase = 4;
    spec.noteSeconds = 0.35;
    spec.homeNotes = false;
    test::SungTake t = test::sungTake(spec);
    const std::vector<float> noise = test::whiteNoise(static_cast<std::size_t>(6 * kRate), std::pow(10.0, -45.0 / 20.0), 9);
    t.samples.insert(t.samples.end(), noise.begin(), noise.end());
    const std::int32_t generation = slots.generation.load();
    listen(t.samples);
    ASSERT_TRUE(within(kDesignWaitMs, [&] { return slots.generation.load() != generation && fx.worker().takeReady.load() == 1; }))
        << "the short take was not published: " << status();
    ASSERT_TRUE(allReady());
    const std::shared_ptr<qm::Take> take = heldTake();
    const qm::KeyResult direct = qm::detectKey(take->samples.data(), static_cast<std::int64_t>(take->samples.size()), take->sampleRate);
    EXPECT_GT(direct.pitchedSeconds, 0.5f);
    EXPECT_LT(direct.pitchedSeconds, qm::kKeyMinPitchedSeconds);
    EXPECT_TRUE(direct.found) << "a found key, held back only by the 2 s rule";

    struct Case {
        const char* name;
        int fail;
    } cases[] = {{"under 2 s pitched", 0}, {"allocation failure: no key", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeySeam::fail = c.fail;
        const int entered = KeySeam::entered.load();
        press();
        ASSERT_TRUE(within(kThreadWaitMs, [&] { return released(); }));
        EXPECT_EQ(KeySeam::entered.load(), entered + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(fx.plainValue(keyHost), 5.0f);
        EXPECT_EQ(fx.plainValue(scaleHost), 2.0f);
        EXPECT_EQ(workerAutomations(keyHost), 0u);
        EXPECT_EQ(workerAutomations(scaleHost), 0u);
        EXPECT_EQ(workerAutomations(oxl::kFindKeyHost), 1u);
    }
}

TEST_F(FindKey, APressRestoredByAStateLoadIsReleasedWithoutDetection) {
    sungTake(dMajor(8.0));
    {
        // As a load does: the press arrives with the parameters, then the baseline takes the counter.
        std::unique_lock<std::mutex> paused = Access::pauseAnalysis(fx);
        press();
        qm::AnalysisWorkerState& w = fx.worker();
        w.editBaselines[qm::kEditFindKey].store(w.editCounters[qm::kEditFindKey].load());
    }
    ASSERT_TRUE(within(kThreadWaitMs, [&] { return released(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(KeySeam::entered.load(), 0);
    EXPECT_EQ(fx.plainValue(keyHost), 5.0f);
    EXPECT_EQ(workerAutomations(keyHost), 0u);
}

TEST_F(FindKey, ClosingDuringADetectionLeavesTheLoopWithoutTheObject) {
    sungTake(dMajor(8.0));
    KeySeam::hold = 1;
    press();
    ASSERT_TRUE(within(kThreadWaitMs, [&] { return KeySeam::entered.load() == 1; }));
    const std::shared_ptr<oxl::Life> life = Access::life(fx);
    // Detached after the close's short wait (the code stays mapped in this process).
    const int pin = oxl::FenoForOxl::pinDecision();
    oxl::FenoForOxl::setPinDecisionForTest(oxl::FenoForOxl::kPinnable);
    p.close();
    oxl::FenoForOxl::setPinDecisionForTest(pin);
    EXPECT_EQ(KeySeam::left.load(), 0) << "the close waited for the detection";
    // The detection ends after the object is gone; the thread relocks, sees it closed and leaves
    // (the address sanitizer would catch any touch of the freed object).
    KeySeam::hold = 0;
    // Generous: the thread runs at idle priority, only when a core is free.
    EXPECT_TRUE(within(kThreadWaitMs, [&] {
        std::lock_guard<std::mutex> lock(life->mutex);
        return life->finished != 0;
    }));
    EXPECT_EQ(KeySeam::left.load(), 1);
}

TEST(TakeFlowShared, TwoObjectsNeverDesignAtOnce) {
    static std::atomic<int> inside{0};
    static std::atomic<int> overlap{0};
    static std::atomic<int> done{0};
    struct Slow {
        static void seam(qm::DesignSeamContext&) {
            if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            inside.fetch_sub(1);
            done.fetch_add(1);
        }
    };
    const std::vector<float>& x = speechTake();
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    qm::setDesignTestSeam(&Slow::seam);
    {
        OpenPlugin a;
        OpenPlugin b;
        for (OpenPlugin* o : {&a, &b}) {
            o->setRate(static_cast<float>(kRate));
            o->setPlain(oxl::kListenHost, 1.0f);
        }
        for (OpenPlugin* o : {&a, &b})
            ASSERT_TRUE(within(kThreadWaitMs, [&] { return o->fx->recorder().currentState() == TakeRecorder::kRecording; }));
        for (OpenPlugin* o : {&a, &b}) o->run(x, kBlock);
        for (OpenPlugin* o : {&a, &b}) o->setPlain(oxl::kListenHost, 0.0f);
        for (OpenPlugin* o : {&a, &b}) EXPECT_TRUE(within(kDesignWaitMs, [&] { return o->fx->designs().readyMask.load() == 31u; }));
    }
    qm::setDesignTestSeam(nullptr);
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(done.load(), 10);
}

}  // namespace
