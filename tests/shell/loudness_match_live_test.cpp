// The loudness match as the analysis thread runs it on a live plug-in: the request, the job's
// conditions, the reference cached per slot and slot epoch, the write-back under unchanged keys with
// one move of the live counter, and a close during a match. The take and the designs are planted
// (a short steady excerpt and blocks whose renders differ only by their output gain), so no design
// runs; the plug-in's own analysis thread serves every request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FenoAccess.h"
#include "analysis/AnalysisThread.h"
#include "design/LoudnessMatch.h"
#include "design/StyleDesign.h"
#include "support/DesignedTake.h"
#include "support/Signals.h"

namespace {

using Access = oxl::FenoForOxlTestAccess;
using testhost::OpenPlugin;
using testhost::within;
namespace cs = qm::cs;

using test::kRate;
constexpr float kSentinel = 99.0f;  // level offsets that say they were never refreshed

// Every cycle of every analysis thread, and the match's seam: it may hold the job or act in it.
struct MatchSeams {
    static inline std::atomic<int> cycles{0};
    static inline std::atomic<int> entered{0};
    static inline std::atomic<int> hold{0};
    static inline std::atomic<oxl::FenoForOxl*> actOn{nullptr};
    static inline void (*action)(oxl::FenoForOxl&) = nullptr;  // set before the request, read in the job

    static void cycle() { cycles.fetch_add(1); }
    static void match(const qm::LoudnessMatchJob&) {
        entered.fetch_add(1);
        if (oxl::FenoForOxl* fx = actOn.load()) action(*fx);
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static void install() {
        entered = 0;
        hold = 0;
        actOn = nullptr;
        qm::setAnalysisTestJob(&cycle);
        qm::setLoudnessMatchRenderedSeam(&match);
    }
    static void remove() {
        hold = 0;
        qm::setAnalysisTestJob(nullptr);
        qm::setLoudnessMatchRenderedSeam(nullptr);
        actOn = nullptr;
    }
};

// The designed slot: a block every stage of which leaves the voice alone, at an output gain.
qm::ChainSettings slotAt(float outputDb) {
    qm::ChainSettings s = fixture::transparentBlock();
    s[cs::kStyleDefault] = 0.0f;
    s[cs::kOutputGainDb] = outputDb;
    return s;
}

struct PlantedMatch {
    OpenPlugin p;
    oxl::FenoForOxl& fx = *p.fx;
    qm::DesignSlots& slots = fx.designs();

    PlantedMatch() {
        p.setRate(static_cast<float>(kRate));
        // The test composes the live block itself: the housekeeping composer must not rewrite it.
        Access::stopHousekeeping(fx);
    }
    ~PlantedMatch() { p.close(); }

    // A 2 s take of a steady 1 kHz tone at -30 dBFS rms with a 1 s excerpt, five designed slots at
    // 0 dB and no measured tone profile, as after a take was analysed and designed.
    void plant() {
        auto take = std::make_shared<qm::Take>();
        take->samples = test::sine(1000.0, kRate, static_cast<std::size_t>(2 * kRate), std::sqrt(2.0) * 0.0316);
        take->sampleRate = kRate;
        take->excerptStart = static_cast<std::int64_t>(0.5 * kRate);
        take->excerptLength = static_cast<std::int64_t>(kRate);
        std::unique_lock<std::mutex> paused = Access::pauseAnalysis(fx);
        qm::AnalysisWorkerState& w = fx.worker();
        {
            std::lock_guard<std::mutex> lock(fx.settingsMutex());
            for (qm::ChainSettings& s : slots.slots) s = slotAt(0.0f);
            qm::ToneProfile::setDefaults(fx.toneProfileBlock());
            ++slots.slotEpoch;
            slots.failedMask.store(0);
            fx.publishReadySlots();
            w.takeReady.store(1);
        }
        w.take = std::move(take);
        w.matchKey = -1;
        w.fullDesign = fx.designModeWanted() ? 1 : 0;
    }
    // The live block as composed from `style` with an EQ preset: the slot at an output gain.
    void compose(int style, float outputDb, std::int32_t eqPreset = 3, std::int32_t fxPreset = 0) {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        oxl::LiveBlock& live = Access::live(fx);
        live.block = slots.slots[style];
        live.block[cs::kOutputGainDb] = outputDb;
        for (int i = cs::kOffsetEqOffDb; i <= cs::kOffsetBothOffDb; ++i) live.block[i] = kSentinel;
        live.styleSlot = style;
        live.eqPreset = eqPreset;
        live.fxPreset = fxPreset;
        live.intentCode = 4060301;
        live.takeGeneration = slots.slotEpoch;
    }
    qm::ChainSettings liveBlock() {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        return Access::live(fx).block;
    }
    // Raises the request and waits until the cycle that consumed it has ended (the idle-policy analysis
    // thread can wait seconds for a core on a loaded machine: the limits only catch a hang).
    void match() {
        fx.worker().matchRequest.store(1);
        ASSERT_TRUE(within(oxl::kDesignWaitMs, [&] { return fx.worker().matchRequest.load() == 0; }));
        const int cycle = MatchSeams::cycles.load();
        ASSERT_TRUE(within(oxl::kDesignWaitMs, [&] { return MatchSeams::cycles.load() >= cycle + 2; }));
    }
};

struct LoudnessMatchLive : ::testing::Test, PlantedMatch {
    void SetUp() override { MatchSeams::install(); }
    void TearDown() override {
        p.close();
        MatchSeams::remove();
    }
};

TEST_F(LoudnessMatchLive, OneMatchWritesTheMovedGainAndFreshOffsetsBackWithOneLiveCounterMove) {
    plant();
    compose(0, -7.0f);
    const std::uint32_t counter = Access::liveCounter(fx);
    match();
    const qm::ChainSettings live = liveBlock();
    EXPECT_NEAR(live[cs::kOutputGainDb], -1.0f, 1e-3f);  // 7 dB short: one step of 6
    EXPECT_NEAR(live[cs::kLoudnessMatchSumDb], 6.0f, 1e-3f);
    EXPECT_EQ(Access::liveCounter(fx), counter + 1);

    // The offsets were written with the block (heard on the excerpt), and the plug-in's own
    // (unmeasured) tone profile stays as it was.
    for (int i = cs::kOffsetEqOffDb; i <= cs::kOffsetBothOffDb; ++i) {
        EXPECT_NE(live[i], kSentinel) << "float " << i;
        EXPECT_LE(std::fabs(live[i]), 12.0f) << "float " << i;
    }
    {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        qm::ToneProfile unmeasured;
        qm::ToneProfile::setDefaults(unmeasured);
        EXPECT_EQ(std::memcmp(fx.toneProfile().v, unmeasured.v, sizeof unmeasured.v), 0);
    }
    // The reference is cached for the slot and its epoch.
    std::int32_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        epoch = slots.slotEpoch;
    }
    std::unique_lock<std::mutex> paused = Access::pauseAnalysis(fx);
    EXPECT_EQ(fx.worker().matchKey, 0 | (epoch << 4));
    // -30 dBFS rms at 1 kHz: the K-weighting's +0.7 dB there and the -0.691 offset cancel.
    EXPECT_NEAR(fx.worker().matchReferenceLufs, -30.0f, 0.1f);
}

TEST_F(LoudnessMatchLive, TheReferenceIsRenderedOncePerSlotAndSlotEpoch) {
    plant();
    struct Step {
        const char* what;
        void (*change)(PlantedMatch&);
        std::uint64_t renders;  // 2: the reference and the live block; 1: the live block alone; then
                                // the level offsets: 4 (both on, each off), 1 when both on is silent
        float gainDb;           // 2 dB short: closed; a design under the loudness gate: left
    } steps[] = {
        {"first match", [](PlantedMatch&) {}, 2 + 4, 0.0f},
        {"another preset on the same slot", [](PlantedMatch& t) { t.compose(0, -2.0f, 7, 0); }, 1 + 4, 0.0f},
        {"another style", [](PlantedMatch& t) { t.compose(1, -2.0f); }, 2 + 4, 0.0f},
        {"an FX preset on that style", [](PlantedMatch& t) { t.compose(1, -2.0f, 0, 4); }, 1 + 4, 0.0f},
        {"a new slot epoch (a redesign)",
         [](PlantedMatch& t) {
             {
                 std::lock_guard<std::mutex> lock(t.fx.settingsMutex());
                 ++t.slots.slotEpoch;
             }
             t.compose(1, -2.0f, 0, 4);
         },
         2 + 4, 0.0f},
        // A design under the loudness gate is cached like any other: it renders the same every time.
        {"a silent design",
         [](PlantedMatch& t) {
             {
                 std::lock_guard<std::mutex> lock(t.fx.settingsMutex());
                 t.slots.slots[2] = slotAt(-90.0f);
             }
             t.compose(2, -2.0f);
         },
         2 + 4, -2.0f},
        {"again on the silent design", [](PlantedMatch& t) { t.compose(2, -2.0f, 9, 0); }, 1 + 4, -2.0f},
    };
    compose(0, -2.0f);
    for (const Step& s : steps) {
        s.change(*this);
        const std::uint32_t counter = Access::liveCounter(fx);
        const std::uint64_t before = qm::dryLoudnessRenders();
        match();
        EXPECT_EQ(qm::dryLoudnessRenders() - before, s.renders) << s.what;
        EXPECT_EQ(Access::liveCounter(fx), counter + 1) << s.what;
        const qm::ChainSettings live = liveBlock();
        EXPECT_NEAR(live[cs::kOutputGainDb], s.gainDb, 1e-3f) << s.what;
        EXPECT_NE(live[cs::kOffsetEqOffDb], kSentinel) << s.what;
    }
}

TEST_F(LoudnessMatchLive, NoJobRunsUnlessAComposedBlockOfTheCurrentEpochHasADesignFromATake) {
    struct Case {
        const char* what;
        void (*change)(PlantedMatch&);
    } cases[] = {
        {"a default design in the slot",
         [](PlantedMatch& t) {
             std::lock_guard<std::mutex> lock(t.fx.settingsMutex());
             t.slots.slots[0][cs::kStyleDefault] = 1.0f;
         }},
        {"a live block not yet composed",
         [](PlantedMatch& t) {
             std::lock_guard<std::mutex> lock(t.fx.settingsMutex());
             Access::live(t.fx).styleSlot = -1;
         }},
        {"a live block of an older slot epoch",
         [](PlantedMatch& t) {
             std::lock_guard<std::mutex> lock(t.fx.settingsMutex());
             ++t.slots.slotEpoch;
         }},
        {"an excerpt reaching past the take",
         [](PlantedMatch& t) {
             std::unique_lock<std::mutex> paused = Access::pauseAnalysis(t.fx);
             auto shorter = std::make_shared<qm::Take>(*t.fx.worker().take);
             shorter->excerptStart = static_cast<std::int64_t>(shorter->samples.size()) - shorter->excerptLength + 1;
             t.fx.worker().take = std::move(shorter);
         }},
        {"no take ready",
         [](PlantedMatch& t) {
             std::unique_lock<std::mutex> paused = Access::pauseAnalysis(t.fx);
             t.fx.worker().takeReady.store(0);
         }},
    };
    for (const Case& c : cases) {
        plant();
        compose(0, -7.0f);
        c.change(*this);
        const std::uint32_t counter = Access::liveCounter(fx);
        const std::uint64_t renders = qm::dryLoudnessRenders();
        const int entered = MatchSeams::entered.load();
        match();  // the request is consumed in every case
        EXPECT_EQ(MatchSeams::entered.load(), entered) << c.what;
        EXPECT_EQ(qm::dryLoudnessRenders(), renders) << c.what;
        EXPECT_EQ(Access::liveCounter(fx), counter) << c.what;
        EXPECT_EQ(liveBlock()[cs::kOutputGainDb], -7.0f) << c.what;
    }
}

TEST_F(LoudnessMatchLive, InputsThatMoveDuringTheJobKeepItsResultOut) {
    struct Case {
        const char* what;
        void (*change)(oxl::FenoForOxl&);
    } cases[] = {
        {"EQ preset", [](oxl::FenoForOxl& f) { Access::live(f).eqPreset = 8; }},
        {"FX preset", [](oxl::FenoForOxl& f) { Access::live(f).fxPreset = 8; }},
        {"intents", [](oxl::FenoForOxl& f) { Access::live(f).intentCode += 1; }},
        {"style", [](oxl::FenoForOxl& f) { Access::live(f).styleSlot = 1; }},
        {"the block's slot epoch", [](oxl::FenoForOxl& f) { Access::live(f).takeGeneration += 1; }},
        {"the slot epoch", [](oxl::FenoForOxl& f) { f.designs().slotEpoch += 1; }},
    };
    static void (*change)(oxl::FenoForOxl&) = nullptr;
    MatchSeams::action = [](oxl::FenoForOxl& f) {
        std::lock_guard<std::mutex> lock(f.settingsMutex());
        change(f);
    };
    for (const Case& c : cases) {
        plant();
        compose(0, -7.0f);
        change = c.change;
        MatchSeams::actOn = &fx;
        const std::uint32_t counter = Access::liveCounter(fx);
        const int entered = MatchSeams::entered.load();
        match();
        MatchSeams::actOn = nullptr;
        EXPECT_EQ(MatchSeams::entered.load(), entered + 1) << c.what;
        EXPECT_EQ(Access::liveCounter(fx), counter) << c.what;
        const qm::ChainSettings live = liveBlock();
        EXPECT_EQ(live[cs::kOutputGainDb], -7.0f) << c.what;
        EXPECT_EQ(live[cs::kOffsetEqOffDb], kSentinel) << c.what;
    }
}

TEST_F(LoudnessMatchLive, ClosingDuringAMatchReturnsPromptlyAndTheJobEndsWithoutTheObject) {
    plant();
    compose(0, -7.0f);
    MatchSeams::hold = 1;
    fx.worker().matchRequest.store(1);
    ASSERT_TRUE(within(oxl::kDesignWaitMs, [&] { return MatchSeams::entered.load() == 1; }));
    const std::shared_ptr<oxl::Life> life = Access::life(fx);
    // Detached after the close's short wait (the code stays mapped in this process).
    const int pin = oxl::FenoForOxl::pinDecision();
    oxl::FenoForOxl::setPinDecisionForTest(oxl::FenoForOxl::kPinnable);
    const auto start = std::chrono::steady_clock::now();
    p.close();
    const double closeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    oxl::FenoForOxl::setPinDecisionForTest(pin);
    // The close waits 60 ms for the analysis thread and joins the housekeeping thread (already stopped
    // here): printed, since load stretches it. The job is held, so a close that waited for it would
    // never return: the limit only catches that.
    std::printf("close during a match: %.1f ms\n", closeMs);
    EXPECT_LT(closeMs, 10000.0 * testhost::kTimeScale);
    // The job ends after the object is gone; the thread relocks, sees it closed and leaves without
    // writing back (the address sanitizer would catch any touch of the freed object).
    MatchSeams::hold = 0;
    EXPECT_TRUE(within(oxl::kDesignWaitMs, [&] {
        std::lock_guard<std::mutex> lock(life->mutex);
        return life->finished != 0;
    }));
}

// Two plug-ins matching at the same time: each writes its own block (the thread sanitizer watches).
TEST(LoudnessMatchLiveShared, TwoObjectsMatchAtOnce) {
    MatchSeams::install();
    {
        PlantedMatch a;
        PlantedMatch b;
        for (PlantedMatch* t : {&a, &b}) {
            t->plant();
            t->compose(0, t == &a ? -7.0f : 4.0f);
        }
        const std::uint32_t ca = Access::liveCounter(a.fx), cb = Access::liveCounter(b.fx);
        a.fx.worker().matchRequest.store(1);
        b.fx.worker().matchRequest.store(1);
        EXPECT_TRUE(within(oxl::kDesignWaitMs, [&] { return Access::liveCounter(a.fx) != ca && Access::liveCounter(b.fx) != cb; }));
        EXPECT_NEAR(a.liveBlock()[cs::kOutputGainDb], -1.0f, 1e-3f);
        EXPECT_NEAR(b.liveBlock()[cs::kOutputGainDb], 0.0f, 1e-3f);
    }
    MatchSeams::remove();
}

}  // namespace
