// The tone loop's rules with stand-in passes (offsets, corrections, the keep rule, the pass limits, the
// take check and pass cache of the context), the residual's two measures on hand-made analyses, and the
// real-chain peak probe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "design/StyleDesign.h"
#include "design/TakeCheck.h"
#include "design/ToneLoop.h"
#include "engine/EngineDriver.h"
#include "support/Signals.h"

namespace {

namespace cs = qm::cs;
constexpr int kLoopBands = qm::kToneBandsPerCurve;
using test::kRate;

// ---- a scripted tone loop ----

struct PassSeen {
    // Kept apart from the values because a null pointer and a curve of zeros are different
    // answers: density alone passes zeros, no intent passes null.
    bool offsetsGiven = false;
    std::vector<float> offsets;
    float carry = 0.0f;
    qm::PassCache cache;
    qm::TakeCheck check;
};

struct ResidualSeen {
    bool offsetsGiven = false;
    std::vector<float> offsets;
};

// What the stand-ins answer, per pass (index 0 = pass 1), and what they were given.
struct Script {
    // Needs at least one miss for each pass the loop will run: scriptedResidual reads them with
    // at(), so a pass too many throws instead of reading past the end.
    explicit Script(std::vector<float> m) : misses(std::move(m)) {}
    std::vector<float> misses;                   // the residual of each pass
    std::vector<std::vector<float>> bandMisses;  // per pass; empty: zeros
    float finishedAfterFirst = -1.0f;            // >= 0: the first pass sets the take check's finished
    std::vector<PassSeen> passes;
    std::vector<ResidualSeen> residuals;
};
Script* script = nullptr;

qm::ChainSettings scriptedPass(const qm::TakeAnalysis&, const float*, std::int64_t, int, const float* offsets,
                               std::vector<float>& rendered, const qm::DesignIntents*, double, double, float carry,
                               qm::DesignContext& context) {
    // The passes recorded so far give the zero-based index of this one, so it has to be read
    // before the push_back below.
    const int k = static_cast<int>(script->passes.size());
    PassSeen seen{offsets != nullptr, offsets ? std::vector<float>(offsets, offsets + kLoopBands) : std::vector<float>{},
                  carry, context.cache, context.takeCheck};
    script->passes.push_back(seen);
    // The landing asks the real chain once per loop: later passes find the cache filled.
    if (!context.cache.asked) context.cache = {true, 1.5f};
    // Set in the context during the pass, after the snapshot: the loop has to look at the check
    // once pass 1 is done for this to stop it.
    if (k == 0 && script->finishedAfterFirst >= 0.0f) context.takeCheck.finished = script->finishedAfterFirst;
    qm::ChainSettings d;
    qm::ChainSettings::setDefaults(d);
    d[cs::kValid] = 1.0f;
    d[cs::kComp1 + 5] = static_cast<float>(k + 1);         // make-up gains that tell the passes apart
    d[cs::kComp2 + 6] = 10.0f * static_cast<float>(k + 1);
    // The render carries its pass number as the sample value. scriptedResidual reads it back, and
    // the dump test recognises the kept render by it.
    rendered.assign(8, static_cast<float>(k + 1));
    return d;
}

float scriptedResidual(const qm::TakeAnalysis&, const std::vector<float>& rendered, int, qm::ChainSettings&,
                       float* bandMisses, const float* offsets, double) {
    // The pass is told from the render itself, not from a count of calls, so a residual taken on
    // the wrong render would return the wrong miss. A render of 2.0 gives k = 1, the second entry.
    const std::size_t k = static_cast<std::size_t>(rendered.at(0)) - 1;
    script->residuals.push_back(
        {offsets != nullptr, offsets ? std::vector<float>(offsets, offsets + kLoopBands) : std::vector<float>{}});
    // The whole array is written on each call. Passes without scripted band misses get zeros,
    // which leave the loop's corrections as they were.
    for (int b = 0; b < kLoopBands; ++b)
        bandMisses[b] = k < script->bandMisses.size() ? script->bandMisses[k][static_cast<std::size_t>(b)] : 0.0f;
    return script->misses.at(k);
}

qm::ChainSettings runScripted(Script& s, int passLimit, const qm::DesignIntents* intents,
                              qm::DesignContext& context) {
    script = &s;
    const qm::TakeAnalysis analysis;
    const std::vector<float> take(8, 0.25f);
    const qm::ChainSettings d = qm::runToneLoopWith({&scriptedPass, &scriptedResidual}, analysis, take.data(), 8, 1,
                                                    passLimit, intents, kRate, 100.0, context);
    script = nullptr;
    return d;
}

// The expected tilt for tone 1 is 1 dB per octave around 1 kHz, held within 4 dB: band 17 (5 kHz)
// gets log2(5) = 2.3219, band 0 (100 Hz) gets log2(0.1) = -3.3219, and band 23 stops at 4. The
// three intent values are tone, density and distance, in that order.
TEST(ToneLoop, IntentsBecomeToneOffsetsOnlyAboveTheThreshold) {
    struct Case {
        const char* what;
        qm::DesignIntents intents;
        bool given;
        std::vector<std::pair<int, float>> bands;  // band index, offset dB (others 0 unless listed)
    } cases[] = {
        {"dist 1", {0.0f, 0.0f, 1.0f}, true,
         {{13, -2.0f}, {15, -2.0f}, {17, -2.0f}, {18, -1.0f}, {19, -1.0f}, {20, -1.5f}, {23, -1.5f}, {12, 0.0f}, {0, 0.0f}}},
        {"tone 1", {1.0f, 0.0f, 0.0f}, true,
         {{17, 2.3219f}, {0, -3.3219f}, {10, 0.0f}, {13, 1.0f}, {22, 4.0f}, {23, 4.0f}}},
        {"tone -2 is clamped to -1", {-2.0f, 0.0f, 0.0f}, true, {{17, -2.3219f}, {23, -4.0f}}},
        {"dens alone passes zeros", {0.0f, 0.2f, 0.0f}, true, {{0, 0.0f}, {13, 0.0f}, {23, 0.0f}}},
        {"0.004 is none", {0.0f, 0.0f, 0.004f}, false, {}},
        {"NaN is none", {NAN, 0.0f, 0.0f}, false, {}},
    };
    for (const Case& c : cases) {
        // A miss of 0 ends the loop after its first pass, so there is one set of offsets to look
        // at.
        Script s{{0.0f}};
        qm::DesignContext context;
        runScripted(s, 0, &c.intents, context);
        ASSERT_EQ(s.passes.size(), 1u) << c.what;
        EXPECT_EQ(s.passes[0].offsetsGiven, c.given) << c.what;
        EXPECT_EQ(s.residuals[0].offsetsGiven, c.given) << c.what;
        // Cases without offsets list no bands, so at() is not called on their empty vector.
        for (const auto& [band, db] : c.bands)
            EXPECT_NEAR(s.passes[0].offsets.at(static_cast<std::size_t>(band)), db, 1e-4f) << c.what << " band " << band;
    }
    Script none{{0.0f}};
    qm::DesignContext context;
    runScripted(none, 0, nullptr, context);
    EXPECT_FALSE(none.passes[0].offsetsGiven);
}

// A pass is compared with the one kept before it. In the first case 2.04 is 0.04 above 2.0 and is
// kept, then 3.0 is 0.96 above 2.04 and is dropped: three passes run and the second is returned. A
// dropped pass also ends the loop: the second case scripts two misses, so a third pass would
// throw.
TEST(ToneLoop, PassesAreKeptWhileTheyMissNoMoreThanFiveHundredthsWorse) {
    struct Case {
        const char* what;
        std::vector<float> misses;
        int passLimit;
        float finished;  // < 0: the take check as checkTake gives it
        // Counts dropped passes too, while keptPass is the one-based number of the pass whose
        // design is returned.
        std::size_t passesRun;
        float keptPass;
        float keptMiss;
    } cases[] = {
        {"0.04 dB worse is kept", {2.0f, 2.04f, 3.0f}, 0, -1.0f, 3, 2.0f, 2.04f},
        {"0.06 dB worse is dropped", {2.0f, 2.06f}, 0, -1.0f, 2, 1.0f, 2.0f},
        {"three passes by default", {2.0f, 1.0f, 0.5f}, 0, -1.0f, 3, 3.0f, 0.5f},
        {"two for another style", {2.0f, 1.0f, 0.5f}, 2, -1.0f, 2, 2.0f, 1.0f},
        {"a limit of one", {2.0f, 1.0f}, 1, -1.0f, 1, 1.0f, 2.0f},
        {"a first miss of 0 ends it", {0.0f, 1.0f}, 0, -1.0f, 1, 1.0f, 0.0f},
        {"a kept miss of 0 ends it", {2.0f, 0.0f, 1.0f}, 0, -1.0f, 2, 2.0f, 0.0f},
        {"a finished take gets one pass", {2.0f, 1.0f}, 0, 0.5f, 1, 1.0f, 2.0f},
        {"an unfinished one goes on", {2.0f, 1.0f, 0.5f}, 0, 0.49f, 3, 3.0f, 0.5f},
    };
    for (const Case& c : cases) {
        Script s{c.misses};
        s.finishedAfterFirst = c.finished;
        qm::DesignContext context;
        const qm::ChainSettings d = runScripted(s, c.passLimit, nullptr, context);
        EXPECT_EQ(s.passes.size(), c.passesRun) << c.what;
        EXPECT_FLOAT_EQ(d[cs::kTonePasses], c.keptPass) << c.what;
        EXPECT_FLOAT_EQ(d[cs::kToneResidualDb], c.keptMiss) << c.what;
        // The pass number and the miss could be right on the wrong design, so the marker
        // scriptedPass wrote into the block is checked as well.
        EXPECT_FLOAT_EQ(d[cs::kComp1 + 5], c.keptPass) << c.what << ": the kept pass's own block";
    }
}

// Band misses add up from pass to pass, the sum is held within 9 dB, and the intent offset is
// added after that. Band 5 shows the order: -5 - 5 = -10 is clamped to -9, and its tilt of about
// -1.67 dB then takes the offset to about -10.67, beyond the clamp.
TEST(ToneLoop, MissesAccumulateIntoClampedCorrectionsOverTheIntentOffsets) {
    // Falling misses keep all three passes, so both sets of band misses reach the offsets of a
    // later pass.
    Script s{{3.0f, 2.0f, 1.0f}};
    std::vector<float> first(kLoopBands, 0.0f), second(kLoopBands, 0.0f);
    first[0] = 6.0f;   // 6, then 12 clamped to 9
    first[5] = -5.0f;  // -5, then -10 clamped to -9
    first[9] = 2.0f;   // 2, then 2 - 3 = -1
    second[0] = 6.0f;
    second[5] = -5.0f;
    second[9] = -3.0f;
    s.bandMisses = {first, second};
    const qm::DesignIntents intents{1.0f, 0.0f, 0.0f};
    float tilt[kLoopBands];
    // The tilt comes from the same function the loop's offsets are checked against, so this test
    // covers how they are added. Their values are checked in the threshold test above.
    ASSERT_TRUE(qm::intentToneOffsets(&intents, tilt));
    qm::DesignContext context;
    runScripted(s, 0, &intents, context);
    ASSERT_EQ(s.passes.size(), 3u);

    const struct {
        int band;
        float pass2, pass3;
    } expected[] = {{0, 6.0f, 9.0f}, {5, -5.0f, -9.0f}, {9, 2.0f, -1.0f}, {17, 0.0f, 0.0f}};
    for (const auto& e : expected) {
        const std::size_t b = static_cast<std::size_t>(e.band);
        EXPECT_NEAR(s.passes[1].offsets[b], e.pass2 + tilt[b], 1e-5f) << e.band;
        EXPECT_NEAR(s.passes[2].offsets[b], e.pass3 + tilt[b], 1e-5f) << e.band;
    }
    // Every pass is measured against the intents' offsets alone.
    for (const ResidualSeen& r : s.residuals) {
        ASSERT_TRUE(r.offsetsGiven);
        for (int b = 0; b < kLoopBands; ++b) EXPECT_FLOAT_EQ(r.offsets[static_cast<std::size_t>(b)], tilt[b]);
    }
    // The make-up carry comes from the design kept before: none, then 1 + 10, then 2 + 20.
    EXPECT_FLOAT_EQ(s.passes[0].carry, 0.0f);
    EXPECT_FLOAT_EQ(s.passes[1].carry, 11.0f);
    EXPECT_FLOAT_EQ(s.passes[2].carry, 22.0f);
}

// The loop borrows the context: it starts with an empty cache and its own take check, shares both
// between its passes, and puts the caller's values back at the end. Without that, a loop run
// inside another would leave its cache and check to the outer one.
TEST(ToneLoop, TheContextHoldsTheLoopsCheckAndCacheOnlyWhileItRuns) {
    qm::DesignContext context;
    context.cache = {true, -7.0f};
    context.takeCheck.finished = 0.9f;  // an outer loop's check: must not stop this one early
    context.takeCheck.mixed = 0.3f;
    Script s{{2.0f, 1.0f, 0.5f}};
    const qm::TakeAnalysis analysis;
    const std::vector<float> take(8, 0.25f);
    // Has to use the same analysis, samples, style and rate as runScripted, or the comparison with
    // the passes' checks means nothing.
    const qm::TakeCheck expected = qm::checkTake(analysis, take.data(), 8, 1, kRate);
    runScripted(s, 0, nullptr, context);
    ASSERT_EQ(s.passes.size(), 3u);
    EXPECT_FALSE(s.passes[0].cache.asked);
    EXPECT_FLOAT_EQ(s.passes[0].cache.correctionDb, 0.0f);
    for (std::size_t k = 1; k < 3; ++k) {
        EXPECT_TRUE(s.passes[k].cache.asked) << k;
        EXPECT_FLOAT_EQ(s.passes[k].cache.correctionDb, 1.5f) << k;
    }
    for (const PassSeen& p : s.passes) {
        EXPECT_FLOAT_EQ(p.check.finished, expected.finished);
        EXPECT_FLOAT_EQ(p.check.essesVsVoice, expected.essesVsVoice);
    }
    // The values set before the run, not the 1.5 dB of the loop's own cache.
    EXPECT_TRUE(context.cache.asked);
    EXPECT_FLOAT_EQ(context.cache.correctionDb, -7.0f);
    EXPECT_FLOAT_EQ(context.takeCheck.finished, 0.9f);
    EXPECT_FLOAT_EQ(context.takeCheck.mixed, 0.3f);
}

TEST(ToneLoop, DumpHoldsTheKeptRenderAndAnUnwritablePathIsIgnored) {
    const std::string path = ::testing::TempDir() + "tone_loop_dump.raw";
    // A file left by an earlier run could otherwise pass for this run's dump.
    std::remove(path.c_str());
    ::setenv("QM_DUMP_MODEL", path.c_str(), 1);
    Script kept{{2.0f, 1.0f, 5.0f}};  // pass 3 is dropped: pass 2's render is the one
    qm::DesignContext context;
    runScripted(kept, 0, nullptr, context);
    // Twice the eight samples of a render, so a dump with more than one render in it would show in
    // the count read.
    std::vector<float> dump(16, -1.0f);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    const std::size_t n = std::fread(dump.data(), sizeof(float), dump.size(), f);
    std::fclose(f);
    EXPECT_EQ(n, 8u);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(dump[i], 2.0f);

    ::setenv("QM_DUMP_MODEL", "/nonexistent-dir/x/y.raw", 1);
    // The path cannot be opened, and the design still has to come back as usual.
    Script other{{0.0f}};
    const qm::ChainSettings d = runScripted(other, 0, nullptr, context);
    EXPECT_FLOAT_EQ(d[cs::kTonePasses], 1.0f);
    ::unsetenv("QM_DUMP_MODEL");
    std::remove(path.c_str());
}

// ---- the residual's measures on hand-made analyses ----

// A rendered take's analysis on the analyser's twelfth-octave grid: flat at `shift` dB, with `bump`
// on the points that band `band` averages.
qm::TakeAnalysis renderedFlat(float shift, int band, float bump) {
    qm::TakeAnalysis a;
    a.valid = true;
    a.topFrequency = 16000.0f;
    const float f = qm::kCurveCentresHz[static_cast<std::size_t>(band)];
    // Ends by the break: the points run from 50 Hz to the last one not above 20 kHz, k = 103 at
    // about 19.2 kHz.
    for (int k = 0;; ++k) {
        const float c = static_cast<float>(50.0 * std::pow(2.0, k / 12.0));
        if (c > 20000.0f) break;
        a.bandCentres.push_back(c);
        // A factor of 1.122 is about a sixth of an octave to either side. For band 16 (4 kHz) that
        // is 3565 to 4488 Hz, which takes in four points, from 3592 to 4271 Hz.
        a.toneSpectrum.push_back(shift + (c >= f / 1.122f && c <= f * 1.122f ? bump : 0.0f));
    }
    return a;
}

// Offsets that cancel the style's curve (both are read with the same interpolation), so the target is
// 0 dB everywhere, plus `extra` at one band.
std::vector<float> flatTarget(int style, int band, float extra) {
    // With the curve cancelled, a band's miss is simply extra minus the bump, whatever the style's
    // curve looks like.
    const float* curve = qm::styleProfile(style).curve();
    std::vector<float> o(curve, curve + kLoopBands);
    for (float& v : o) v = -v;
    o[static_cast<std::size_t>(band)] += extra;
    return o;
}

// A miss is target minus render, so loud is negative. The dead band is taken off for the rms but
// not from the band miss: 4 dB loud at 4 kHz reports -4 and counts 4 - 0.75 = 3.25, giving
// sqrt(3.25 x 3.25 / 17) = 0.79. The clamp comes first: 9 dB becomes 6, then counts 5.25. Short
// bands there have a dead band of 1.25 dB, so 4 counts 2.75.
TEST(ToneMiss, BandMissesBeyondTheirDeadBandsMakeTheWeightedRms) {
    // F0 200 Hz, P10 150 Hz: bands from 160 Hz (0.85 x 150 = 127.5); the tone fit's top sets the
    // upper edge. From 160 Hz to 8 kHz that is sixteen bands of weight 1 and two of 0.5 (17); to 16 kHz
    // five of 0.5 (18.5).
    qm::TakeAnalysis take;
    take.pitchMedian = 200.0f;
    take.pitchP10 = 150.0f;
    take.topFrequency = 12000.0f;
    const double to8k = 17.0, to16k = 18.5;
    struct Case {
        const char* what;
        int style;
        int band;
        float bump;       // dB the rendered take lies above the target there
        float shift;      // dB everywhere (the level match takes it out)
        float toneTopHz;  // float 169
        float asked;      // dB the offsets ask for at the band
        float bandMiss;
        double miss;
    } cases[] = {
        {"4 dB loud at 4 kHz", 1, 16, 4.0f, 0.0f, 8000.0f, 0.0f, -4.0f, std::sqrt(3.25 * 3.25 / to8k)},
        {"the same under a 5 dB level shift", 1, 16, 4.0f, 5.0f, 8000.0f, 0.0f, -4.0f, std::sqrt(3.25 * 3.25 / to8k)},
        {"the first style's wider dead band", 0, 16, 4.0f, 0.0f, 8000.0f, 0.0f, -4.0f, std::sqrt(2.5 * 2.5 / to8k)},
        {"4 dB short at 4 kHz", 1, 16, -4.0f, 0.0f, 8000.0f, 0.0f, 4.0f, std::sqrt(2.75 * 2.75 / to8k)},
        {"an offset of 4 dB asks for more", 1, 16, 0.0f, 0.0f, 8000.0f, 4.0f, 4.0f, std::sqrt(2.75 * 2.75 / to8k)},
        {"clamped at 6 dB", 1, 16, 9.0f, 0.0f, 8000.0f, 0.0f, -6.0f, std::sqrt(5.25 * 5.25 / to8k)},
        {"loud at 10 kHz weighs half", 1, 20, 4.0f, 0.0f, 16000.0f, 0.0f, -4.0f,
         std::sqrt(0.5 * 3.25 * 3.25 / to16k)},
        {"short at 10 kHz is not chased", 1, 20, -4.0f, 0.0f, 16000.0f, 0.0f, 0.0f, 0.0},
        {"above the tone fit's top: not measured", 1, 20, 4.0f, 0.0f, 8000.0f, 0.0f, 0.0f, 0.0},
        {"short under 1.15 x F0 is not chased", 1, 2, -4.0f, 0.0f, 8000.0f, 0.0f, 0.0f, 0.0},
        {"loud under 1.25 x F0: dead band 1.5", 1, 3, 4.0f, 0.0f, 8000.0f, 0.0f, -4.0f, std::sqrt(2.5 * 2.5 / to8k)},
        {"loud at 315 Hz: dead band 0.6", 1, 5, 4.0f, 0.0f, 8000.0f, 0.0f, -4.0f, std::sqrt(3.4 * 3.4 / to8k)},
        {"below the low edge: not measured", 1, 1, 4.0f, 0.0f, 8000.0f, 0.0f, 0.0f, 0.0},
        {"within the dead band", 1, 16, 0.7f, 0.0f, 8000.0f, 0.0f, -0.7f, 0.0},
        {"an rms of 0.18 counts as none", 1, 16, 1.5f, 0.0f, 8000.0f, 0.0f, -1.5f, 0.0},
    };
    for (const Case& c : cases) {
        const qm::TakeAnalysis rendered = renderedFlat(c.shift, c.band, c.bump);
        qm::ChainSettings design;
        qm::ChainSettings::setDefaults(design);
        // The upper edge is read from the design, which is why the same 10 kHz bump counts with
        // 16000 here and is ignored with 8000.
        design[cs::kToneFitTopHz] = c.toneTopHz;
        const std::vector<float> offsets = flatTarget(c.style, c.band, c.asked);
        float misses[kLoopBands];
        const float miss = qm::toneMiss(take, rendered, c.style, design, misses, offsets.data());
        EXPECT_NEAR(miss, c.miss, 1e-4) << c.what;
        // All the bands are checked: a bump must not leak into its neighbours, nor a level shift
        // into the whole curve.
        for (int b = 0; b < kLoopBands; ++b)
            EXPECT_NEAR(misses[b], b == c.band ? c.bandMiss : 0.0f, 1e-4f) << c.what << " band " << b;
    }
}

TEST(ToneMiss, WithoutAPitchTheVoiceIsTakenAt150Hz) {
    // F0 150: the low edge is 0.85 x 0.82 x 150 = 104.6 Hz, so 125 Hz is measured; loud there and
    // under 1.25 x 150 Hz its dead band is 1.5 dB.
    const qm::TakeAnalysis take;
    const qm::TakeAnalysis rendered = renderedFlat(0.0f, 1, 4.0f);
    qm::ChainSettings design;
    qm::ChainSettings::setDefaults(design);
    design[cs::kToneFitTopHz] = 8000.0f;
    const std::vector<float> offsets = flatTarget(1, 1, 0.0f);
    float misses[kLoopBands];
    const float miss = qm::toneMiss(take, rendered, 1, design, misses, offsets.data());
    EXPECT_NEAR(misses[1], -4.0f, 1e-4f);
    // 100 Hz lies under the low edge, so its miss is written as exactly 0.
    EXPECT_EQ(misses[0], 0.0f);
    EXPECT_NEAR(miss, std::sqrt(2.5 * 2.5 / 18.0), 1e-4);  // 125 Hz .. 8 kHz: 17 + 2 x 0.5
}

// Records are eight floats wide: field 0 is the on switch, 2 the frequency, 3 the gain and 4 the
// Q. All are switched off first, so that those listed are the only ones on. Pass at most
// kToneBandCount records, as the loop has no bound of its own.
qm::ChainSettings ringsSet(std::initializer_list<std::pair<float, float>> records) {  // {Hz, gain dB}
    qm::ChainSettings d;
    qm::ChainSettings::setDefaults(d);
    for (int k = 0; k < cs::kToneBandCount; ++k) d[cs::kToneBands + 8 * k] = 0.0f;
    d[cs::kRingNotchCount] = 0.0f;
    int k = 0;
    for (const auto& [hz, gain] : records) {
        float* r = &d[cs::kToneBands + 8 * k++];
        r[0] = 1.0f;
        r[2] = hz;
        r[3] = gain;
        r[4] = 4.0f;
    }
    d[cs::kRingNotchCount] = static_cast<float>(records.size());
    return d;
}

// A new ring takes the first free record and raises the count. With all records on it can only
// replace the shallowest cut, and the count stays: 7 dB displaces the -2 dB record, 6 dB does not.
// A ring or record at 1100 or 1110 Hz counts as the same place as 1000 Hz, one at 1260 Hz does
// not. Cuts stop at 4 dB: 5 dB gets 3, while 7 and 8 dB both get 4.
TEST(ToneMiss, RingsOfTheRenderGetRecordsWhereNoneSitsAlready) {
    struct Case {
        const char* what;
        std::vector<qm::ResonancePeak> takeRings;
        qm::ResonancePeak ring;
        qm::ChainSettings design;
        int record;  // -1: nothing written
        float gainDb;
        float count;
    } cases[] = {
        {"1 kHz, 8 dB, all off", {}, {1000.0f, 5.0f, 2.0f, 8.0f}, ringsSet({}), 0, -4.0f, 1.0f},
        {"3 kHz is too high", {}, {3000.0f, 5.0f, 4.0f, 8.0f}, ringsSet({}), -1, 0.0f, 0.0f},
        {"4.4 dB is too little", {}, {1000.0f, 5.0f, 4.0f, 4.4f}, ringsSet({}), -1, 0.0f, 0.0f},
        {"5 dB: a 3 dB cut", {}, {1000.0f, 5.0f, 4.0f, 5.0f}, ringsSet({}), 0, -3.0f, 1.0f},
        {"the take rang there already", {{1100.0f, 5.0f, 4.0f, 4.0f}}, {1000.0f, 5.0f, 4.0f, 8.0f}, ringsSet({}), -1,
         0.0f, 0.0f},
        {"the take's ring was weak", {{1100.0f, 5.0f, 4.0f, 3.9f}}, {1000.0f, 5.0f, 4.0f, 8.0f}, ringsSet({}), 0, -4.0f,
         1.0f},
        {"the take's ring a third away", {{1260.0f, 5.0f, 4.0f, 8.0f}}, {1000.0f, 5.0f, 4.0f, 8.0f}, ringsSet({}), 0,
         -4.0f, 1.0f},
        {"a record sits on it", {}, {1000.0f, 5.0f, 4.0f, 8.0f}, ringsSet({{1110.0f, -2.0f}}), -1, 0.0f, 1.0f},
        {"the next free record", {}, {1000.0f, 5.0f, 4.0f, 8.0f}, ringsSet({{400.0f, -2.0f}}), 1, -4.0f, 2.0f},
        {"all on: 6 dB cannot displace -2", {}, {1000.0f, 5.0f, 4.0f, 6.0f},
         ringsSet({{300.0f, -4.0f}, {500.0f, -2.0f}, {2000.0f, -3.0f}}), -1, 0.0f, 3.0f},
        {"all on: 7 dB replaces record 1", {}, {1000.0f, 5.0f, 4.0f, 7.0f},
         ringsSet({{300.0f, -4.0f}, {500.0f, -2.0f}, {2000.0f, -3.0f}}), 1, -4.0f, 3.0f},
        {"all on, a tie: the lower index", {}, {1000.0f, 5.0f, 4.0f, 8.0f},
         ringsSet({{300.0f, -4.0f}, {500.0f, -2.0f}, {2000.0f, -2.0f}}), 1, -4.0f, 3.0f},
    };
    for (const Case& c : cases) {
        qm::TakeAnalysis take;
        take.resonances = c.takeRings;
        qm::TakeAnalysis rendered;
        rendered.resonances = {c.ring};
        qm::ChainSettings d = c.design;
        const qm::ChainSettings before = d;
        qm::addRingRecords(take, rendered, d);
        EXPECT_FLOAT_EQ(d[cs::kRingNotchCount], c.count) << c.what;
        for (int k = 0; k < cs::kToneBandCount; ++k) {
            const float* r = &d[cs::kToneBands + 8 * k];
            const float* was = before.v + cs::kToneBands + 8 * k;
            // For record -1 this holds for all k, so the whole set has to be unchanged.
            if (k != c.record) {
                for (int i = 0; i < 8; ++i) EXPECT_EQ(r[i], was[i]) << c.what << " record " << k;
                continue;
            }
            // A written record is complete, with nothing left of the one it replaces. Its Q is the
            // ring's own but at least 3.
            const float expected[8] = {1.0f, 0.0f, c.ring.hz, c.gainDb, std::max(c.ring.q, 3.0f), 24.0f, 0.0f, 0.0f};
            for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(r[i], expected[i]) << c.what << " field " << i;
        }
    }
}

TEST(ToneMiss, ARenderShorterThanFourSecondsIsNotMeasured) {
    const std::vector<float> x = test::sine(220.0, kRate, static_cast<std::size_t>(3.9 * kRate), 0.3);
    const qm::TakeAnalysis take = qm::TakeAnalysis{};
    qm::ChainSettings d = ringsSet({});
    const qm::ChainSettings before = d;
    float misses[kLoopBands];
    // Filled with a value that is not 0, so the zeros below must have been written by the call.
    std::fill(std::begin(misses), std::end(misses), 5.0f);
    EXPECT_EQ(qm::toneResidual(take, x, 1, d, misses, nullptr, kRate), 0.0f);
    for (const float m : misses) EXPECT_EQ(m, 0.0f);
    // The design is untouched as well: no ring records are added from a render too short to
    // measure.
    EXPECT_EQ(std::memcmp(d.v, before.v, sizeof d.v), 0);
}

// ---- the real-chain peak ----

TEST(RenderDryPeak, IsThePeakTheChainWouldReachWithoutItsSafetyLimiter) {
    // Amplitudes of about 0.50 and 2.0, the second well over full scale so that the limiter has to
    // work.
    const std::vector<float> quiet = test::sine(440.0, kRate, 24000, std::pow(10.0, -6.0 / 20.0));
    const std::vector<float> loud = test::sine(440.0, kRate, 24000, std::pow(10.0, 6.0 / 20.0));
    const qm::ChainSettings chain = test::transparentBlock();
    qm::DesignRequest lower;
    lower.outputDb = -6.0f;
    struct Case {
        const char* what;
        const std::vector<float>* x;
        const qm::DesignRequest* request;
        double expectedDb;
        double toleranceDb;
    } cases[] = {
        {"-6 dBFS", &quiet, nullptr, -6.0, 0.05},
        {"output -6 dB on the panel", &quiet, &lower, -12.0, 0.1},
        // +6 dBFS is held under the ceiling; its reduction is added back. The limiter's release lets
        // a little more through on later cycles, so the sum reads a little under the true peak.
        {"+6 dBFS through the limiter", &loud, nullptr, 6.0, 0.5},
    };
    for (const Case& c : cases) {
        const float db = qm::renderDryPeak(chain, c.x->data(), static_cast<std::int64_t>(c.x->size()), c.request,
                                           nullptr, kRate);
        EXPECT_NEAR(db, c.expectedDb, c.toleranceDb) << c.what;
    }
    const std::vector<float> silence(24000, 0.0f);
    // -180 dB is the floor for silence and also the answer for a null pointer or a length of 0. It
    // is compared exactly, since no measuring is involved in the last two.
    EXPECT_EQ(qm::renderDryPeak(chain, silence.data(), 24000, nullptr, nullptr, kRate), -180.0f);
    EXPECT_EQ(qm::renderDryPeak(chain, nullptr, 24000, nullptr, nullptr, kRate), -180.0f);
    EXPECT_EQ(qm::renderDryPeak(chain, quiet.data(), 0, nullptr, nullptr, kRate), -180.0f);
}

TEST(RenderDryPeak, HearsNoEffectReturns) {
    // A short burst with loud returns: the chain's dry path alone decides the peak.
    std::vector<float> x(48000, 0.0f);
    // A tenth of the buffer sounds and the rest is silent, which leaves room for echoes or a
    // reverb tail to stand alone if they were heard.
    for (std::size_t i = 0; i < 4800; ++i) x[i] = 0.25f * std::sin(2.0 * 3.14159265358979 * 440.0 * i / kRate);
    qm::ChainSettings chain = test::transparentBlock();
    const float dry = qm::renderDryPeak(chain, x.data(), 48000, nullptr, nullptr, kRate);
    chain[cs::kReverbReturnDb] = 12.0f;
    chain[cs::kDelayReturnDb] = 12.0f;
    chain[cs::kVoicesReturnDb] = 12.0f;
    // Exactly equal, not merely near: returns at +12 dB, about four times the amplitude, must not
    // change a single bit of the peak.
    EXPECT_EQ(qm::renderDryPeak(chain, x.data(), 48000, nullptr, nullptr, kRate), dry);
}

}  // namespace
