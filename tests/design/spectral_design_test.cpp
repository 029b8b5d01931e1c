// The spectral cleanup design: the depth decisions on measured records, the make-up curve, the
// time-aligned cleanup render, and the spectral stage of the design pass with the spectral switch on
// and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "analysis/TakeAnalyser.h"
#include "design/DesignCache.h"
#include "design/DesignJob.h"
#include "design/DesignPass.h"
#include "design/GenreProfile.h"
#include "design/SpectralDesign.h"
#include "engine/ChainEngine.h"
#include "engine/EngineDriver.h"
#include "engine/SpectralCleanup.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/Signals.h"
#include "support/SungTake.h"
#include "support/DefaultSettings.h"

namespace {

namespace cs = qm::cs;
using test::kRate;

using test::defaults;

// SpectralMeasured records where nothing calls for cleanup: no map, no pauses, no room, no clicks.
struct SpectralMeasured {
    qm::LearnStats stats;
    qm::RoomFit room;
    qm::TakeAnalysis analysis;
    qm::ChainSettings block = defaults();

    qm::ChainSettings decide(int style) {
        qm::ChainSettings out = block;
        qm::spectralDepths(stats, room, analysis, style, out);
        return out;
    }
};

TEST(SpectralDepths, NoiseDepthGrowsAsTheFloorNearsTheVoice) {
    struct Case {
        float gapDb;
        float quietDb;
        float profileValid;
        int style;
        float depthDb;
    };
    const Case cases[] = {
        {40.0f, -60.0f, 1.0f, 4, 2.25f},  // (45 - 40) x 0.45
        {41.0f, -61.0f, 1.0f, 4, 0.0f},   // 1.8 dB is not worth it
        {30.0f, -50.0f, 1.0f, 4, 6.75f},
        {30.0f, -50.0f, 1.0f, 0, 6.0f},   // the style's limit
        {10.0f, -30.0f, 1.0f, 4, 10.0f},
        {45.0f, -65.0f, 1.0f, 4, 0.0f},
        {30.0f, -96.0f, 1.0f, 4, 0.0f},   // a quiet level this low is no floor to reduce
        {30.0f, -50.0f, 0.0f, 4, 0.0f},   // no valid noise profile
    };
    for (const Case& c : cases) {
        SpectralMeasured m;
        m.stats.quietLevel = c.quietDb;
        m.stats.voicedMedianLevel = c.quietDb + c.gapDb;
        m.block[cs::kNoiseCurveOn] = c.profileValid;
        const qm::ChainSettings out = m.decide(c.style);
        SCOPED_TRACE(::testing::Message() << "gap " << c.gapDb << " quiet " << c.quietDb << " style " << c.style);
        EXPECT_NEAR(out[cs::kNoiseDepthDb], c.depthDb, 1e-5f);
        EXPECT_NEAR(out[cs::kSnrDb], c.gapDb, 1e-5f);
        // A take whose only finding is noise still switches the stage on.
        EXPECT_EQ(out[cs::kSpectralOn], c.depthDb > 0.0f ? 1.0f : 0.0f);
        EXPECT_EQ(out[cs::kQuietLevelDb], std::min(m.stats.voicedMedianLevel - 25.0f, c.quietDb + 6.0f));
    }
    // Levels at -100 dB or below are not measured: gap 99, no reduction.
    SpectralMeasured m;
    m.stats.quietLevel = -120.0f;
    m.stats.voicedMedianLevel = -30.0f;
    m.block[cs::kNoiseCurveOn] = 1.0f;
    EXPECT_EQ(m.decide(1)[cs::kSnrDb], 99.0f);
    EXPECT_EQ(m.decide(1)[cs::kNoiseDepthDb], 0.0f);
}

TEST(SpectralDepths, RoomIsReducedOnlyForAClearConsistentTail) {
    struct Case {
        qm::RoomFit room;
        int style;
        float depthDb, weight, decayS;
    };
    const Case cases[] = {
        {{0.8f, -10.0f, 5.0f, 0.3f}, 4, 8.0f, 0.3f, 0.8f},       // 13 dB, held to the style's 8
        {{0.8f, -10.0f, 5.0f, 0.3f}, 0, 6.0f, 0.3f, 0.8f},       // and to style 0's 6
        {{0.8f, -22.0f, 4.0f, 0.8f}, 1, 7.0f, 0.0224437f, 0.8f}, // (-22 + 20) / 2 + 8
        {{0.8f, -16.0f, 4.0f, 0.3f}, 4, 8.0f, 0.0893498f, 0.8f}, // 10 dB, weight 10^-1.6 x e^(ln2/0.8) x 1.5
        {{3.5f, -16.0f, 4.0f, 0.3f}, 1, 8.0f, 0.0474342f, 3.0f}, // the decay is held to 3 s
        {{0.44f, -10.0f, 5.0f, 0.3f}, 4, 0.0f, 0.0f, 0.5f},      // too short a decay
        {{0.8f, -10.0f, 3.0f, 0.3f}, 4, 0.0f, 0.0f, 0.5f},       // too few offsets
        {{0.8f, -10.0f, 5.0f, 0.81f}, 4, 0.0f, 0.0f, 0.5f},      // fits too spread
        {{0.8f, -5.9f, 5.0f, 0.3f}, 4, 0.0f, 0.0f, 0.5f},        // a tail as loud as the voice
        {{0.8f, -24.0f, 5.0f, 0.3f}, 4, 0.0f, 0.0f, 0.5f},       // a tail too far down to matter
        {{0.0f, -99.0f, 0.0f, 99.0f}, 4, 0.0f, 0.0f, 0.5f},      // nothing fitted
    };
    for (const Case& c : cases) {
        SpectralMeasured m;
        m.room = c.room;
        const qm::ChainSettings out = m.decide(c.style);
        SCOPED_TRACE(::testing::Message() << "t60 " << c.room.t60 << " tail " << c.room.tailLevel << " offsets "
                                          << c.room.offsets << " spread " << c.room.spread << " style " << c.style);
        EXPECT_NEAR(out[cs::kRoomDepthDb], c.depthDb, 1e-5f);
        EXPECT_NEAR(out[cs::kRoomRatio], c.weight, 1e-6f);
        EXPECT_NEAR(out[cs::kRoomDecayS], c.decayS, 1e-6f);
        EXPECT_EQ(out[cs::kSpectralOn], c.depthDb > 0.0f ? 1.0f : 0.0f);
        EXPECT_EQ(out[cs::kRoomDecayFitS], c.room.t60);
        EXPECT_EQ(out[cs::kRoomTailDb], c.room.tailLevel);
    }
}

TEST(SpectralDepths, ResonanceDepthScalesTheMapMaximumOverItsThreshold) {
    struct Case {
        float mapValid, mapThresholdDb, mapMaxDb;
        int style;
        float depthDb, thresholdDb;
    };
    const Case cases[] = {
        {1.0f, 2.0f, 4.0f, 1, 5.0f, 3.5f},     // twice the threshold: the style's full depth
        {1.0f, 2.0f, 3.0f, 0, 2.0f, 4.0f},     // half of it
        {1.0f, 2.0f, 2.1f, 1, 0.0f, 3.5f},     // 5 % above: 0.25 dB is below 1 dB
        {1.0f, 2.0f, 2.0f, 1, 0.0f, 3.5f},
        {0.0f, 2.0f, 4.0f, 1, 0.0f, 3.5f},     // no valid map
        {1.0f, 2.0f, 4.0f, -1, 4.0f, 4.0f},    // below the styles: row 0
        {1.0f, 2.0f, 4.0f, 7, 5.0f, 3.0f},     // above them: row 4
    };
    for (const Case& c : cases) {
        SpectralMeasured m;
        m.block[cs::kResonanceMapOn] = c.mapValid;
        m.block[cs::kResonanceThresholdDb] = c.mapThresholdDb;
        m.stats.mapMax = c.mapMaxDb;
        const qm::ChainSettings out = m.decide(c.style);
        SCOPED_TRACE(::testing::Message() << "map max " << c.mapMaxDb << " style " << c.style);
        EXPECT_NEAR(out[cs::kResonanceDepthDb], c.depthDb, 1e-6f);
        EXPECT_EQ(out[cs::kSpectralStyleValue], c.thresholdDb);
        EXPECT_EQ(out[cs::kSpectralOn], c.depthDb > 0.0f ? 1.0f : 0.0f);
    }
}

TEST(SpectralDepths, ClicksAndTheFixedFloats) {
    for (const int clicks : {0, 2, 3, 40}) {
        SpectralMeasured m;
        m.stats.clicks = clicks;
        m.analysis.voiceLevel = -23.0f;
        m.analysis.breathEvents = 5;
        const qm::ChainSettings out = m.decide(2);
        SCOPED_TRACE(clicks);
        EXPECT_EQ(out[cs::kDeClickDepthDb], clicks >= 3 ? 18.0f : 0.0f);
        EXPECT_EQ(out[cs::kSpectralOn], clicks >= 3 ? 1.0f : 0.0f);
        EXPECT_EQ(out[cs::kClickLevelDb], -32.0f);
        EXPECT_EQ(out[cs::kBreathDepthDb], 0.0f);
        EXPECT_EQ(out[cs::kSpectralLowEdgeHz], 150.0f);
        EXPECT_EQ(out[cs::kSpectralHighEdgeHz], 8000.0f);
        EXPECT_EQ(out[cs::kBreathEvents], 5.0f);
    }
}

TEST(ResonanceMakeup, MediansOfSevenPointsHeldBetweenItsLimits) {
    float sums[qm::SpectralCleanup::kPoints], out[qm::SpectralCleanup::kPoints];
    // A ramp of mean reductions 0.5 + 0.1 i dB over 4 frames.
    for (int i = 0; i < qm::SpectralCleanup::kPoints; ++i) sums[i] = 4.0f * (0.5f + 0.1f * static_cast<float>(i));
    qm::resonanceMakeup(sums, 4, out);
    EXPECT_NEAR(out[0], 0.7f, 1e-5f);   // points 0..3: the upper of the two middle values
    EXPECT_NEAR(out[2], 0.8f, 1e-5f);   // points 0..5
    EXPECT_NEAR(out[10], 1.5f, 1e-5f);  // points 7..13
    EXPECT_EQ(out[51], 3.0f);           // capped

    // One narrow spike is no region: its neighbours' median is 0.
    std::fill(std::begin(sums), std::end(sums), 0.0f);
    sums[20] = 40.0f;
    qm::resonanceMakeup(sums, 4, out);
    EXPECT_EQ(*std::max_element(std::begin(out), std::end(out)), 0.0f);

    struct Case {
        float meanDb;
        int frames;
        float expected;
    };
    for (const Case c : {Case{0.29f, 10, 0.0f}, Case{0.31f, 10, 0.31f}, Case{2.0f, 10, 2.0f}, Case{9.0f, 10, 3.0f},
                         Case{2.0f, 0, 0.0f}, Case{2.0f, -3, 0.0f}}) {
        std::fill(std::begin(sums), std::end(sums), c.meanDb * static_cast<float>(std::max(c.frames, 1)));
        qm::resonanceMakeup(sums, c.frames, out);
        for (int i = 0; i < qm::SpectralCleanup::kPoints; ++i)
            ASSERT_NEAR(out[i], c.expected, 1e-6f) << "mean " << c.meanDb << " frames " << c.frames << " point " << i;
    }
}

TEST(RenderSpectral, WithoutReductionsTheTakeComesBackAligned) {
    qm::ChainSettings block = defaults();
    block[cs::kValid] = 1.0f;
    block[cs::kSpectralOn] = 1.0f;
    for (const int i : {cs::kResonanceDepthDb, cs::kNoiseDepthDb, cs::kRoomDepthDb, cs::kBreathDepthDb,
                        cs::kDeClickDepthDb})
        block[i] = 0.0f;
    // Longer than N, exactly N, shorter than N, a single sample.
    for (const std::size_t n : {std::size_t{3 * 2048 + 300}, std::size_t{2048}, std::size_t{700}, std::size_t{1}}) {
        const std::vector<float> take = test::whiteNoise(n, 0.5, 7);
        std::vector<float> out = take;
        auto cleanup = qm::designerCleanup(block, kRate);
        ASSERT_FALSE(cleanup->active());
        qm::renderSpectral(*cleanup, out);
        ASSERT_EQ(out.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(out[i], take[i], 1e-6f) << "length " << n << " sample " << i;
    }
}

TEST(RenderSpectral, AReductionIsAlignedWithTheTake) {
    // A loud tone over a noise floor: the noise reduction leaves the tone where it was.
    qm::ChainSettings block = defaults();
    block[cs::kValid] = 1.0f;
    block[cs::kSpectralOn] = 1.0f;
    block[cs::kNoiseDepthDb] = 12.0f;
    block[cs::kQuietLevelDb] = -50.0f;
    std::vector<float> take = test::whiteNoise(48000, 0.003, 3);
    const std::vector<float> tone = test::sine(1000.0, kRate, 24000, 0.5);
    for (std::size_t i = 0; i < tone.size(); ++i) take[24000 + i] += tone[i];
    std::vector<float> out = take;
    auto cleanup = qm::designerCleanup(block, kRate);
    qm::renderSpectral(*cleanup, out);
    // The tone's phase: the same sample-for-sample correlation at lag 0 as the input's.
    double dot = 0.0, energy = 0.0;
    for (std::size_t i = 30000; i < 46000; ++i) {
        dot += double(out[i]) * take[i];
        energy += double(take[i]) * take[i];
    }
    EXPECT_NEAR(dot / energy, 1.0, 0.02);
    // The noise before the tone is reduced.
    EXPECT_LT(test::rmsDb(out.data() + 8000, 12000), test::rmsDb(take.data() + 8000, 12000) - 6.0);
}

// A spectral stage run on a pass state of its own, with the switch as given.
struct SpectralStageRun {
    qm::ChainSettings block = defaults();
    std::vector<float> work, breath;
    bool changed = false;
};

SpectralStageRun runStage(const qm::TakeAnalysis& a, const std::vector<float>& take, int style, bool switchOn,
                          qm::TakeDesignCache* kept = nullptr) {
    std::atomic<std::uint8_t>& sw = qm::spectralSwitch();
    const std::uint8_t was = sw.load();
    sw.store(switchOn ? 1 : 0);
    qm::DesignContext context;
    context.takeCache = kept;
    qm::PassState pass(a, take.data(), static_cast<std::int64_t>(take.size()), style, nullptr, kRate, 120.0, 0.0f,
                       context);
    pass.work = take;
    SpectralStageRun run;
    run.block[cs::kValid] = 1.0f;
    qm::designSpectralStage(pass, run.block);
    sw.store(was);
    run.work = pass.work;
    run.breath = pass.breath;
    run.changed = pass.spectralChanged;
    return run;
}

// A sung take with a floor of white noise under it, and its analysis.
struct Fixture {
    std::vector<float> take;
    qm::TakeAnalysis analysis;
};

// A 10 s sung take over a floor (dBFS, -200 for none), changed in place by `change`, and its analysis.
template <typename Change>
Fixture sungFixture(double floorDb, Change change) {
    test::SungTakeSpec spec;
    spec.seconds = 10.0;
    spec.floorDb = floorDb;
    Fixture out;
    out.take = test::sungTake(spec).samples;
    change(out.take);
    out.analysis = qm::analyze(out.take.data(), static_cast<std::int64_t>(out.take.size()), nullptr, kRate);
    return out;
}

// White noise at -60 dB RMS under the voice.
const Fixture& noisyTake() {
    static const Fixture f = sungFixture(-200.0, [](std::vector<float>& x) {
        const std::vector<float> noise = test::whiteNoise(x.size(), 1e-3 * std::sqrt(3.0), 5);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += noise[i];
    });
    return f;
}

// A fixed resonance at 5 kHz beside the take's own near 2.6 kHz: the cut works on a region wide
// enough for a make-up.
const Fixture& resonantTake() {
    static const Fixture f = sungFixture(-90.0, [](std::vector<float>& x) {
        const qm::BiquadCoeffs peak = qm::designBiquad(0, kRate, 5000.0, 8.0, 10.0);
        qm::BiquadState state;
        for (float& v : x) v = state.process(peak, v);
    });
    return f;
}

TEST(SpectralStage, SwitchedOffItDesignsAndRendersNothing) {
    const Fixture& f = noisyTake();
    const SpectralStageRun run = runStage(f.analysis, f.take, 1, false);
    const qm::ChainSettings expected = [] {
        qm::ChainSettings s = defaults();
        s[cs::kValid] = 1.0f;
        return s;
    }();
    EXPECT_EQ(std::memcmp(run.block.v, expected.v, sizeof(float) * qm::ChainSettings::kCount), 0);
    EXPECT_TRUE(run.breath.empty());
    EXPECT_FALSE(run.changed);
    EXPECT_EQ(run.work, f.take);
}

TEST(SpectralStage, ANoisyTakeIsCleanedAndHandedToTheBreathTrials) {
    const Fixture& f = noisyTake();
    const SpectralStageRun run = runStage(f.analysis, f.take, 4, true);
    EXPECT_EQ(run.block[cs::kSpectralOn], 1.0f);
    EXPECT_GT(run.block[cs::kNoiseDepthDb], 0.0f);
    EXPECT_TRUE(run.changed);
    EXPECT_EQ(run.breath, run.work);
    EXPECT_NE(run.work, f.take);
    // The read-outs are the render's: a noise cut of at least the design's depth shows.
    EXPECT_GT(run.block[cs::kSpectralRenderStats + 1], 0.3f);
    // What the stage leaves is one render of the final block over the take it was given.
    std::vector<float> again = f.take;
    auto cleanup = qm::designerCleanup(run.block, kRate);
    qm::renderSpectral(*cleanup, again);
    EXPECT_EQ(again, run.work);
}

TEST(SpectralStage, AResonanceCutIsRenderedAgainWithItsMakeup) {
    const Fixture& f = resonantTake();
    const SpectralStageRun run = runStage(f.analysis, f.take, 1, true);
    ASSERT_GT(run.block[cs::kResonanceDepthDb], 0.0f);
    const float* makeup = run.block.v + cs::kResonanceMakeup;
    const float largest = *std::max_element(makeup, makeup + qm::SpectralCleanup::kPoints);
    EXPECT_GT(largest, 0.0f);
    EXPECT_LE(largest, 3.0f);
    // The second render starts again from the take before the cleanup, with the make-up in its copy,
    // and its read-outs are the ones kept.
    std::vector<float> again = f.take;
    auto cleanup = qm::designerCleanup(run.block, kRate);
    qm::renderSpectral(*cleanup, again);
    EXPECT_EQ(again, run.work);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run.block[cs::kSpectralRenderStats + i], cleanup->readouts[i]) << i;
    EXPECT_EQ(run.breath, run.work);
}

// With the take's cache the stage logs its gains once and renders a make-up from the log: the same
// block and the same samples as its two renders without it, whether its first render logged while
// rendering (then the take is read back for the make-up) or only analysed, as the last style's
// outcome (none yet, no make-up, a make-up) chooses.
TEST(SpectralStage, WithTheTakeCacheItGivesWhatItsRendersGive) {
    for (const Fixture* f : {&resonantTake(), &noisyTake()}) {
        const SpectralStageRun plain = runStage(f->analysis, f->take, 1, true);
        for (const int lastMadeUp : {-1, 0, 1}) {
            SCOPED_TRACE(lastMadeUp);
            qm::TakeDesignCache kept;
            kept.spectralMadeUp = lastMadeUp;
            const SpectralStageRun cached = runStage(f->analysis, f->take, 1, true, &kept);
            EXPECT_EQ(std::memcmp(plain.block.v, cached.block.v, sizeof(float) * qm::ChainSettings::kCount), 0);
            EXPECT_TRUE(plain.work == cached.work);
            EXPECT_EQ(plain.changed, cached.changed);
            if (f == &resonantTake()) {
                // The render from the log with a make-up, not only the first render's zeros.
                const float* makeup = plain.block.v + cs::kResonanceMakeup;
                EXPECT_GT(*std::max_element(makeup, makeup + qm::SpectralCleanup::kPoints), 0.0f);
                EXPECT_EQ(kept.spectralMadeUp, 1);
            }
        }
    }
}

TEST(SpectralStage, NothingToCleanLeavesTheTakeButStillGivesTheBreathStream) {
    // A take too short to learn from: no finding, the stage stays off and renders nothing.
    const std::vector<float> take = test::sine(220.0, kRate, 5000, 0.3);
    qm::TakeAnalysis a;
    a.frameClasses.assign(4, qm::FrameClass::Voiced);
    const SpectralStageRun run = runStage(a, take, 0, true);
    EXPECT_EQ(run.block[cs::kSpectralOn], 0.0f);
    EXPECT_EQ(run.work, take);
    EXPECT_EQ(run.breath, take);
    EXPECT_FALSE(run.changed);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run.block[cs::kSpectralRenderStats + i], 0.0f);
}

// ---- the whole pass and the chain ----

qm::ChainSettings designed(const Fixture& f, int style, bool switchOn) {
    std::atomic<std::uint8_t>& sw = qm::spectralSwitch();
    const std::uint8_t was = sw.load();
    sw.store(switchOn ? 1 : 0);
    qm::DesignContext context;
    std::vector<float> out;
    const qm::ChainSettings block = qm::designPass(f.analysis, f.take.data(), static_cast<std::int64_t>(f.take.size()),
                                                   style, nullptr, out, nullptr, kRate, 120.0, 0.0f, context);
    sw.store(was);
    return block;
}

TEST(SpectralStage, ThePassDesignsItOnlyWhileTheSwitchIsOn) {
    const Fixture& f = noisyTake();
    const qm::ChainSettings d = defaults();
    const qm::ChainSettings off = designed(f, 2, false);
    EXPECT_EQ(off[cs::kSpectralOn], d[cs::kSpectralOn]);
    EXPECT_EQ(off[cs::kBreathDepthDb], d[cs::kBreathDepthDb]);
    for (int i = cs::kSpectralOn; i <= cs::kResonanceMap + qm::SpectralCleanup::kPoints - 1; ++i)
        EXPECT_EQ(off[i], d[i]) << "float " << i;
    const qm::ChainSettings on = designed(f, 2, true);
    EXPECT_EQ(on[cs::kSpectralOn], 1.0f);
    EXPECT_GT(on[cs::kNoiseDepthDb], 0.0f);
}

// Level (dB) of the take's silent analysis frames in a signal aligned with it.
double silentLevelDb(const qm::TakeAnalysis& a, const std::vector<float>& x, std::size_t delay) {
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t f = 1; f + 1 < a.frameClasses.size(); ++f) {
        if (a.frameClasses[f] != qm::FrameClass::Silent || a.frameClasses[f - 1] != qm::FrameClass::Silent ||
            a.frameClasses[f + 1] != qm::FrameClass::Silent)
            continue;
        const std::size_t first = f * static_cast<std::size_t>(a.hopSize) + delay;
        for (std::size_t i = first; i < first + static_cast<std::size_t>(a.fftSize) && i < x.size(); ++i, ++n)
            sum += double(x[i]) * x[i];
    }
    return 10.0 * std::log10(sum / std::max<std::size_t>(n, 1) + 1e-30);
}

test::Stereo throughChain(const qm::ChainSettings& block, const std::vector<float>& take, int& latency) {
    return test::renderWithFullSpectral(block, take, kRate, latency);
}

TEST(SpectralStage, InTheChainTheNoiseDepthLowersTheSilences) {
    const Fixture& f = noisyTake();
    for (int style = 0; style < 5; ++style) {
        const qm::ChainSettings block = designed(f, style, true);
        ASSERT_GT(block[cs::kNoiseDepthDb], 0.0f) << style;
        qm::ChainSettings without = block;
        without[cs::kSpectralOn] = 0.0f;
        int withLatency = 0, withoutLatency = 0;
        const test::Stereo cleaned = throughChain(block, f.take, withLatency);
        const test::Stereo plain = throughChain(without, f.take, withoutLatency);
        EXPECT_EQ(withLatency, withoutLatency + 2048) << style;
        const double a = silentLevelDb(f.analysis, cleaned.left, static_cast<std::size_t>(withLatency));
        const double b = silentLevelDb(f.analysis, plain.left, static_cast<std::size_t>(withoutLatency));
        EXPECT_LE(a, b - 0.5 * block[cs::kNoiseDepthDb]) << "style " << style << " depth " << block[cs::kNoiseDepthDb];
    }
}

}  // namespace
