// The plosive guard, band dynamics, tone hold and saturation stages: what they set from the take's
// level statistics and what they render into the working take.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <numeric>
#include <vector>

#include "analysis/Loudness.h"
#include "analysis/TakeAnalyser.h"
#include "design/BlockRender.h"
#include "design/DesignPass.h"
#include "design/StaticStages.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/Saturator.h"
#include "support/ClassedTake.h"
#include "support/Signals.h"
#include "support/StaticEqs.h"
#include "support/DefaultSettings.h"
#include "support/SungTake.h"

namespace {

namespace cs = qm::cs;
using test::kRate;

using test::uniformAnalysis;

using test::defaults;

// A steady vowel: 150 Hz fundamental, harmonics up to 3 kHz falling 3 dB each.
std::vector<float> vowel(std::size_t n, double amplitude = 0.1) {
    std::vector<float> x(n, 0.0f);
    for (int h = 1; h * 150 <= 3000; ++h) {
        const double a = amplitude * std::pow(10.0, -3.0 * (h - 1) / 20.0);
        for (std::size_t i = 0; i < n; ++i)
            x[i] += static_cast<float>(a * std::sin(2.0 * std::numbers::pi * 150.0 * h * i / kRate));
    }
    return x;
}

double lowBandDb(const std::vector<float>& x, std::size_t from, std::size_t length) {
    qm::BiquadCoeffs lp = qm::designCookbookBiquad(qm::kBiquadLowPass, kRate, 120.0, 0.7071, 0.0);
    qm::BiquadState s;
    double energy = 0.0;
    for (std::size_t i = 0; i < from + length && i < x.size(); ++i) {
        const double y = s.step(lp, x[i]);
        if (i >= from) energy += y * y;
    }
    return 10.0 * std::log10(energy / static_cast<double>(length) + 1e-30);
}

struct StaticPass {
    qm::TakeAnalysis analysis;
    qm::DesignContext context;
    qm::PassState pass;

    StaticPass(qm::TakeAnalysis a, const std::vector<float>& take, int style = 0)
        : analysis(std::move(a)),
          pass(analysis, take.data(), static_cast<std::int64_t>(take.size()), style, nullptr, kRate, 100.0, 0.0f,
               context) {
        pass.work = take;
        pass.blockSize = 480;
        pass.blockMask = qm::voicedBlockMask(analysis, static_cast<std::int64_t>(take.size()), pass.blockSize);
    }
};

// ---- plosive guard ----

TEST(PlosiveStage, SplitDetectorAndTooFewVowels) {
    EXPECT_EQ(qm::plosiveBlockLength(kRate), 240);
    EXPECT_EQ(qm::plosiveBurstGap(kRate), 12);
    EXPECT_EQ(qm::plosiveBlockLength(2000.0), 16);
    struct Case { float low, split, detector; } cases[] = {{150, 250, 120}, {400, 300, 140}, {50, 250, 80}};
    for (const Case& c : cases) {
        // 49 voiced blocks of 5 ms: the guard stays off, the burst floats are left alone.
        const std::vector<float> take = vowel(49 * 240 + 100);
        qm::ChainSettings block = defaults();
        block[cs::kPlosiveBursts] = 7.0f;
        block[cs::kPlosiveDepthDb] = 5.0f;
        qm::designPlosiveGuard(uniformAnalysis(take.size()), take, {}, block, kRate, c.low);
        EXPECT_EQ(block[cs::kPlosiveSplitHz], c.split) << c.low;
        EXPECT_EQ(block[cs::kPlosiveDetectorHz], c.detector) << c.low;
        EXPECT_EQ(block[cs::kPlosiveThresholdDb], 40.0f);
        EXPECT_EQ(block[cs::kPlosiveRangeDb], 0.0f);
        EXPECT_EQ(block[cs::kPlosiveBursts], 7.0f);
        EXPECT_EQ(block[cs::kPlosiveDepthDb], 5.0f);
    }
}

TEST(PlosiveStage, BurstsCountOncePerGap) {
    auto list = [](std::vector<int> above) {
        std::vector<float> blocks(60, -10.0f);
        for (int i : above) blocks[static_cast<std::size_t>(i)] = 3.0f;
        return blocks;
    };
    struct Case { std::vector<int> above; int bursts; } cases[] = {
        {{}, 0}, {{5}, 1}, {{5, 13}, 1}, {{5, 17}, 1}, {{5, 18}, 2}, {{0, 1, 2, 3}, 1}, {{5, 17, 29}, 1}};
    for (const Case& c : cases) EXPECT_EQ(qm::countPlosiveBursts(list(c.above), 0.0f, 12), c.bursts);
}

TEST(PlosiveStage, ThumpsFoundAndPulledDownWhileVowelsStay) {
    // Ten 30 ms thumps at 40 Hz, 1.9 s apart, well above the vowels' low band. The frames are all vowels,
    // so the thumps are part of the list whose 93rd percentile sets the threshold: they must stay a small
    // share of it (here 1.5 %), as in a sung take, or the threshold lands on their own rising edges.
    std::vector<float> take = vowel(static_cast<std::size_t>(20 * kRate));
    std::vector<std::size_t> starts;
    for (int k = 0; k < 10; ++k) {
        const std::size_t at = static_cast<std::size_t>((0.5 + 1.9 * k) * kRate);
        starts.push_back(at);
        for (std::size_t i = 0; i < 1440; ++i)
            take[at + i] += static_cast<float>(0.5 * std::sin(std::numbers::pi * i / 1440.0) *
                                               std::sin(2.0 * std::numbers::pi * 40.0 * i / kRate));
    }
    StaticPass p(uniformAnalysis(take.size()), take);
    p.pass.lowNote = 150.0f;
    p.pass.plosiveKey = take;
    qm::ChainSettings block = defaults();
    qm::designPlosiveStage(p.pass, block);
    EXPECT_GE(block[cs::kPlosiveBursts], 10.0f);
    EXPECT_EQ(block[cs::kPlosiveRangeDb], 28.0f);
    EXPECT_EQ(block[cs::kPlosiveDepthDb], 12.0f);
    EXPECT_GE(block[cs::kPlosiveThresholdDb], -24.0f);
    EXPECT_LE(block[cs::kPlosiveThresholdDb], 6.0f);
    EXPECT_TRUE(p.pass.plosiveKey.empty());
    EXPECT_EQ(p.pass.plosiveKey.capacity(), 0u);
    for (std::size_t at : starts) {
        EXPECT_LE(lowBandDb(p.pass.work, at + 360, 720), lowBandDb(take, at + 360, 720) - 6.0) << at;
        const std::size_t between = at + static_cast<std::size_t>(kRate);
        EXPECT_NEAR(lowBandDb(p.pass.work, between, 4800), lowBandDb(take, between, 4800), 1.0) << between;
    }
}

TEST(PlosiveStage, NoRangeRendersNothingAndStillReleasesTheKey) {
    const std::vector<float> take = vowel(4800);
    StaticPass p(uniformAnalysis(take.size(), qm::FrameClass::Silent), take);
    p.pass.plosiveKey = take;
    qm::ChainSettings block = defaults();
    qm::designPlosiveStage(p.pass, block);
    EXPECT_EQ(block[cs::kPlosiveRangeDb], 0.0f);
    EXPECT_EQ(p.pass.work, take);
    EXPECT_EQ(p.pass.plosiveKey.capacity(), 0u);
}

// ---- band dynamics ----

std::vector<float> spreadLevels(float p50, float p75, float p95) {
    // 200 values with the wanted order statistics at indices 99, 149 and 189.
    std::vector<float> v(200);
    for (int i = 0; i < 200; ++i) v[static_cast<std::size_t>(i)] = i <= 99 ? p50 : i <= 149 ? p75 : p95;
    return v;
}

TEST(DynamicBands, DecisionsFromTheLevelList) {
    constexpr float kScale = 0.5f;
    {   // Low: exactly 5 dB from median to p95 stays static.
        qm::ChainSettings block = defaults();
        block[cs::kBandLow] = 0.0f;
        std::vector<float> levels = spreadLevels(-20.0f, -18.0f, -15.0f);
        qm::setDynamicBand(levels, qm::kDynamicLow, block, kScale);
        EXPECT_EQ(block[cs::kBandLow + 6], 0.0f);
        EXPECT_EQ(block[cs::kBandLow], 0.0f);
    }
    {   // Low: above 5 dB the depth is S x clamp(0.8 (p95 - p75), 2, 6) at threshold p75.
        qm::ChainSettings block = defaults();
        block[cs::kBandLow] = 0.0f;
        std::vector<float> levels = spreadLevels(-20.0f, -18.0f, -10.0f);
        qm::setDynamicBand(levels, qm::kDynamicLow, block, kScale);
        EXPECT_FLOAT_EQ(block[cs::kBandLow + 6], kScale * 6.0f);
        EXPECT_EQ(block[cs::kBandLow + 7], -18.0f);
        EXPECT_EQ(block[cs::kBandLow], 1.0f);
    }
    {   // Too few blocks: static whatever the spread.
        qm::ChainSettings block = defaults();
        block[cs::kBandMud + 6] = 3.0f;
        std::vector<float> levels(99, -20.0f);
        levels[98] = 10.0f;
        qm::setDynamicBand(levels, qm::kDynamicMud, block, kScale);
        EXPECT_EQ(block[cs::kBandMud + 6], 0.0f);
    }
    {   // Mud: a flat body and no mud cut scale the depth by 0.6.
        qm::ChainSettings block = defaults();
        block[cs::kToneFitResults] = 0.3f;
        block[cs::kToneFitResults + 1] = 0.0f;
        std::vector<float> levels = spreadLevels(-20.0f, -18.0f, -15.0f);
        qm::setDynamicBand(levels, qm::kDynamicMud, block, kScale);
        EXPECT_FLOAT_EQ(block[cs::kBandMud + 6], kScale * 0.6f * 3.0f);  // p95 - p65 = 3
    }
    struct Presence { float gain, depth; float on; } presence[] = {
        {3.5f, 0.0f, 0.0f}, {2.0f, 0.4f * kScale * 4.0f, 1.0f}, {0.0f, kScale * 4.0f, 1.0f}};
    for (const Presence& c : presence) {
        qm::ChainSettings block = defaults();
        block[cs::kBandPresence] = 0.0f;
        block[cs::kBandPresence + 3] = c.gain;
        std::vector<float> levels(200);
        std::iota(levels.begin(), levels.end(), -30.0f);  // p80 at index 159, p98 at 195: spread 36
        qm::setDynamicBand(levels, qm::kDynamicPresence, block, kScale);
        EXPECT_FLOAT_EQ(block[cs::kBandPresence + 6], c.depth) << c.gain;
        EXPECT_EQ(block[cs::kBandPresence], c.on) << c.gain;
        EXPECT_EQ(block[cs::kBandPresence + 7], 129.0f) << c.gain;
        EXPECT_EQ(block[cs::kDesignerWorking], 36.0f) << c.gain;
    }
}

TEST(DynamicBands, LowSwellsSwitchTheBandOnAndASteadyTakeStaysStatic) {
    const std::size_t n = static_cast<std::size_t>(8 * kRate);
    const std::vector<float> body = vowel(n);
    for (bool swells : {true, false}) {
        std::vector<float> take = body;
        if (swells) {
            // A quarter of the take, in 100 ms swells, gets an 80 Hz lift over the vowel's low band.
            const std::vector<float> low = test::sine(80.0, kRate, n, 0.25);
            for (std::size_t b = 0; b + 10 <= n / 480; b += 40)
                for (std::size_t i = b * 480; i < (b + 10) * 480; ++i) take[i] += low[i];
        }
        const qm::TakeAnalysis a = uniformAnalysis(n);
        qm::ChainSettings block = defaults();
        block[cs::kBandLow] = 0.0f;
        block[cs::kBandLow + 1] = 1.0f;  // low shelf
        block[cs::kBandLow + 2] = 120.0f;
        const auto mask = qm::voicedBlockMask(a, static_cast<std::int64_t>(n), 480);
        // Low and Mud in one pass set the block as the two calls one after the other.
        qm::ChainSettings paired = block;
        qm::calibrateDynamicPair(a, take.data(), static_cast<std::int64_t>(n), 480, mask, qm::kDynamicLow,
                                 qm::kDynamicMud, paired, kRate, 0.8f);
        qm::calibrateDynamic(a, take.data(), static_cast<std::int64_t>(n), 480, mask, qm::kDynamicLow, block, kRate,
                             0.8f);
        qm::ChainSettings alone = block;
        qm::calibrateDynamic(a, take.data(), static_cast<std::int64_t>(n), 480, mask, qm::kDynamicMud, alone, kRate,
                             0.8f);
        for (int i = 0; i < qm::ChainSettings::kCount; ++i)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(paired[i]), std::bit_cast<std::uint32_t>(alone[i])) << i;
        if (swells) {
            EXPECT_GE(block[cs::kBandLow + 6], 0.8f * 2.0f);
            EXPECT_LE(block[cs::kBandLow + 6], 0.8f * 6.0f);
            EXPECT_EQ(block[cs::kBandLow], 1.0f);
        } else {
            EXPECT_EQ(block[cs::kBandLow + 6], 0.0f);
            EXPECT_EQ(block[cs::kBandLow], 0.0f);
        }

        // A Presence band already lifted 3.5 dB gets no depth and keeps its on flag, but its threshold
        // and the spread are still measured from the take.
        block[cs::kBandPresence] = 0.0f;
        block[cs::kBandPresence + 2] = 3500.0f;
        block[cs::kBandPresence + 3] = 3.5f;
        block[cs::kBandPresence + 6] = 2.0f;
        block[cs::kBandPresence + 7] = 1234.0f;
        block[cs::kDesignerWorking] = 1234.0f;
        qm::calibrateDynamic(a, take.data(), static_cast<std::int64_t>(n), 480, mask, qm::kDynamicPresence, block,
                             kRate, 0.8f);
        EXPECT_EQ(block[cs::kBandPresence + 6], 0.0f);
        EXPECT_EQ(block[cs::kBandPresence], 0.0f);
        EXPECT_LT(block[cs::kBandPresence + 7], 0.0f);
        EXPECT_GE(block[cs::kDesignerWorking], 0.0f);
        EXPECT_LT(block[cs::kDesignerWorking], 100.0f);
    }
}

// ---- tone hold ----

TEST(ToneHold, ReachOverrideReadsLocaleFree) {
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // where installed; the reading must not care
    struct Case { const char* text; float reach; } cases[] = {
        {"9", 6.0f}, {"-1", 0.0f}, {"nan", 0.0f}, {"inf", 0.0f}, {"1e999", 0.0f}, {"abc", 0.0f}, {"1.5", 1.5f},
        {"", 0.0f}};
    for (const Case& c : cases) EXPECT_EQ(qm::holdReachOverride(c.text), c.reach) << c.text;
    std::setlocale(LC_NUMERIC, "C");
}

// Vowels whose body-versus-mids balance switches by +-3 dB every 2.5 s (or stays put).
std::vector<float> balanceTake(double seconds, bool switching) {
    const std::size_t n = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> x(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const bool up = switching && static_cast<int>(i / (2.5 * kRate)) % 2 == 0;
        const double bodyGain = up ? 1.41 : 0.71;
        const double t = static_cast<double>(i) / kRate;
        x[i] = static_cast<float>(0.1 * bodyGain * std::sin(2.0 * std::numbers::pi * 200.0 * t) +
                                  0.1 * std::sin(2.0 * std::numbers::pi * 1000.0 * t));
    }
    return x;
}

// Per-frame energies of the body (100-400 Hz) and mids (500-2000 Hz) bands, second-order Butterworth
// edges, as the balance is defined.
qm::HoldFrames holdFrames(const std::vector<float>& x, const qm::TakeAnalysis& a) {
    qm::HoldFrames f;
    const std::size_t count = std::min(x.size() / static_cast<std::size_t>(a.hopSize), a.frameClasses.size());
    f.body.assign(count, 0.0);
    f.mids.assign(count, 0.0);
    f.classes = &a.frameClasses;
    f.hop = a.hopSize;
    f.rate = kRate;
    const double q = 1.0 / std::numbers::sqrt2;
    const qm::BiquadCoeffs k[4] = {qm::designCookbookBiquad(qm::kBiquadHighPass, kRate, 100.0, q, 0.0),
                                   qm::designCookbookBiquad(qm::kBiquadLowPass, kRate, 400.0, q, 0.0),
                                   qm::designCookbookBiquad(qm::kBiquadHighPass, kRate, 500.0, q, 0.0),
                                   qm::designCookbookBiquad(qm::kBiquadLowPass, kRate, 2000.0, q, 0.0)};
    qm::BiquadState s[4];
    for (std::size_t i = 0; i < count * static_cast<std::size_t>(a.hopSize); ++i) {
        const double body = s[1].step(k[1], s[0].step(k[0], x[i]));
        const double mids = s[3].step(k[3], s[2].step(k[2], x[i]));
        f.body[i / static_cast<std::size_t>(a.hopSize)] += body * body;
        f.mids[i / static_cast<std::size_t>(a.hopSize)] += mids * mids;
    }
    return f;
}

TEST(ToneHold, UnevenBalanceSetsReachAndCentre) {
    unsetenv("QM_HOLD_REACH");
    {
        const std::vector<float> take = balanceTake(15.0, true);
        StaticPass p(uniformAnalysis(take.size()), take);
        qm::ChainSettings block = defaults();
        block[cs::kRiderGateDb] = -52.0f;
        qm::designToneHoldStage(p.pass, block);
        EXPECT_GE(block[cs::kBalanceUnevennessDb], 1.5f);
        // The reach comes from the unevenness over 1.25 s windows, the centre and the reported
        // unevenness from 2.5 s windows.
        const qm::HoldFrames frames = holdFrames(take, p.analysis);
        const qm::HoldStats narrow = qm::holdWindowStats(frames, 1.25), wide = qm::holdWindowStats(frames, 2.5);
        EXPECT_NEAR(block[cs::kToneHoldReachDb], std::clamp(narrow.unevennessDb - 2.2, 0.0, 2.5), 1e-4);
        EXPECT_NEAR(block[cs::kBalanceUnevennessDb], wide.unevennessDb, 1e-4);
        EXPECT_NEAR(block[cs::kToneHoldTargetDb], wide.medianDb, 1e-4);
        EXPECT_GT(block[cs::kToneHoldReachDb], 0.0f);
        EXPECT_LE(block[cs::kToneHoldReachDb], 2.5f);
        EXPECT_EQ(block[cs::kToneHoldGateDb], -52.0f);
        EXPECT_NE(p.pass.work, take);  // rendered
    }
    {
        const std::vector<float> take = balanceTake(15.0, false);
        StaticPass p(uniformAnalysis(take.size()), take);
        qm::ChainSettings block = defaults();
        qm::designToneHoldStage(p.pass, block);
        EXPECT_EQ(block[cs::kToneHoldReachDb], 0.0f);
        EXPECT_NEAR(block[cs::kToneHoldTargetDb], -3.0f, 0.5f);
        EXPECT_EQ(p.pass.work, take);
    }
    {
        const std::vector<float> take = balanceTake(2.9, true);
        StaticPass p(uniformAnalysis(take.size()), take);
        qm::ChainSettings block = defaults();
        qm::designToneHoldStage(p.pass, block);
        EXPECT_EQ(block[cs::kBalanceUnevennessDb], -99.0f);
        EXPECT_EQ(block[cs::kToneHoldReachDb], 0.0f);
        EXPECT_EQ(p.pass.work, take);
    }
}

TEST(ToneHold, WindowStatsNeedFourWindowsAndUseTheUpperMiddle) {
    qm::HoldFrames frames;
    const std::vector<qm::FrameClass> classes(40, qm::FrameClass::Voiced);
    frames.classes = &classes;
    frames.hop = 4800;  // 0.1 s frames: 1 s windows of 10 frames, step 5
    frames.rate = kRate;
    frames.mids.assign(40, 1.0);
    frames.body.assign(40, 1.0);
    for (std::size_t f = 0; f < 40; ++f) frames.body[f] = f < 20 ? 1.0 : 10.0;  // 0 dB, then +10 dB
    const qm::HoldStats s = qm::holdWindowStats(frames, 1.0);
    ASSERT_EQ(s.windows, 7);  // starts 0, 5, ..., 30: 0, 0, 0, 7.4, 10, 10, 10 dB
    EXPECT_NEAR(s.medianDb, 10.0 * std::log10(5.5), 1e-9);  // the window straddling the change
    EXPECT_GT(s.unevennessDb, 4.0);
    const qm::HoldStats few = qm::holdWindowStats(frames, 2.0);  // starts 0, 10, 20
    EXPECT_EQ(few.windows, 3);
    EXPECT_EQ(few.unevennessDb, -99.0);
}

// ---- saturation ----

TEST(SaturationStage, SettingsAndRenderMatchADirectSaturator) {
    const std::vector<float> take = vowel(static_cast<std::size_t>(kRate));
    struct Case { float sibilance, top, corner; bool air; } cases[] = {
        {4000.0f, 8999.0f, 2800.0f, false}, {10000.0f, 9000.0f, 4500.0f, true}, {6000.0f, 12000.0f, 3300.0f, true}};
    for (const Case& c : cases) {
        qm::TakeAnalysis a = uniformAnalysis(take.size());
        a.sibilanceFrequency = c.sibilance;
        a.topFrequency = c.top;
        StaticPass p(a, take, 1);
        qm::ChainSettings block = defaults();
        qm::designSaturation(p.pass, block);
        const float* g = p.pass.row.g;
        EXPECT_EQ(block[cs::kSaturation], 0.0f);
        EXPECT_EQ(block[cs::kSaturation + 1], g[49]);
        EXPECT_EQ(block[cs::kSaturation + 2], g[50]);
        EXPECT_EQ(block[cs::kSaturation + 3], c.air ? g[70] : 0.0f) << c.top;
        EXPECT_FLOAT_EQ(block[cs::kSaturation + 4], c.corner) << c.sibilance;
        double sum = 0.0;
        for (int i = 0; i < cs::kLevelHistogramBins; ++i) sum += block[cs::kLevelHistogram + i];
        EXPECT_NEAR(sum, 1.0, 1e-5);

        qm::Saturator direct;
        direct.prepare(1, false, kRate);
        direct.setType(0);
        direct.setDrive(g[49]);
        direct.setTone(block[cs::kSaturation + 4]);
        direct.mixTarget = direct.mixCurrent = g[50];
        direct.airTarget = direct.airCurrent = block[cs::kSaturation + 3];
        std::vector<float> expected = take;
        qm::forBlocks(expected, 480, [&](qm::StereoBlock b, int frames) { direct.process(b, frames); });
        EXPECT_EQ(p.pass.work, expected);
    }
    const qm::GenreProfile& pop = qm::styleProfile(1);
    EXPECT_FLOAT_EQ(pop.g[70], 0.08f);
}

// ---- the stages together ----

TEST(StaticStagesInThePass, TheEqReferenceHearsOnlyTheTwoStaticEqs) {
    // The stages from the front end to the top band on a short sung take with thumps and swells: the
    // expander, rider, plosive guard, tone hold, compressors and saturation all render into the working
    // take, the reference stream must be the front end's copy through the two EQs alone.
    test::SungTakeSpec spec;
    spec.seconds = 3.0;
    spec.plosives = 2;
    spec.plosiveDb = 6.0;
    const std::vector<float> take = test::sungTake(spec).samples;
    const std::int64_t n = static_cast<std::int64_t>(take.size());
    const qm::TakeAnalysis a = qm::analyze(take.data(), n, nullptr, kRate);
    ASSERT_TRUE(a.valid);
    qm::DesignContext context;
    qm::PassState pass(a, take.data(), n, 0, nullptr, kRate, 100.0, 0.0f, context);
    pass.work = take;
    qm::ChainSettings block = defaults();
    qm::designStart(pass, block);
    qm::designNotches(pass, block);
    qm::designDeClip(pass, block);
    block[cs::kInputLufs] = qm::activeLoudness(a, pass.work, kRate);
    qm::designSpectralStage(pass, block);
    qm::designToneFitStage(pass, block);
    pass.blockMask = qm::voicedBlockMask(a, static_cast<std::int64_t>(pass.work.size()), pass.blockSize);
    qm::designFrontEnd(pass, block);
    const std::vector<float> frontEnd = pass.eqReference;
    ASSERT_FALSE(frontEnd.empty());
    // The corrective EQ renders its bands as they stand then (comp 2 may later make the Presence band
    // dynamic for the chain); the tone EQ as the design leaves it.
    qm::ChainSettings heard = block;
    for (auto stage : {qm::designPlosiveStage, qm::designCorrectiveEq, qm::designToneHoldStage, qm::designComp1Stage,
                       qm::designComp2Stage, qm::designToneEq, qm::designDeEsserStage, qm::designSibilanceStage,
                       qm::designSaturation, qm::designTopBand}) {
        stage(pass, block);
        if (stage == qm::designCorrectiveEq) heard = block;
    }
    std::copy_n(&block[cs::kToneBands], cs::kToneBandCount * cs::kEqBandStride, &heard[cs::kToneBands]);

    const std::vector<float> want = test::StaticEqs(heard, kRate).render(frontEnd);
    ASSERT_EQ(pass.eqReference.size(), want.size());
    // The design's float sections, within their precision of the chain's double ones.
    EXPECT_LT(test::eqRenderDifferenceDb(pass.eqReference, want), -70.0);
    EXPECT_NE(pass.work, pass.eqReference);
}

}  // namespace
