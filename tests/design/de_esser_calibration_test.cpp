// The de-esser fitted to classed takes with esses set by hand and to the generated sung take: its
// frequencies, its range on loud esses, which threshold path it takes, what the take check changes, the
// search's model of the render, and the rendered take itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <vector>

#include "analysis/SpectralStats.h"
#include "analysis/TakeAnalyser.h"
#include "analysis/TakeMeasurements.h"
#include "design/DeEsserCalibration.h"
#include "design/DesignPass.h"
#include "design/GenreProfile.h"
#include "engine/EngineDriver.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/ClassedTake.h"
#include "rack/dsp/SplitBandDynamics.h"
#include "support/SungTake.h"
#include "support/Signals.h"

namespace {

using qm::FrameClass;
namespace cs = qm::cs;
using test::kRate;

struct Calibrated {
    qm::ChainSettings block;
    std::vector<float> take;
    int searches = -1;
};

Calibrated calibrate(const qm::TakeAnalysis& a, const std::vector<float>& take, int style, double rate,
                     float rangeDb = 6.0f, qm::TakeCheck check = {}, std::vector<float>* metTake = nullptr) {
    Calibrated c{};  // floats the calibration leaves alone read 0
    c.block[cs::kStyleIndex] = static_cast<float>(style);
    c.take = take;
    const std::int64_t blockSize = std::max<std::int64_t>(64, static_cast<std::int64_t>(0.01 * rate));
    qm::calibrateDeEsser(a, c.take, blockSize, c.block, rate, qm::styleProfile(style).g[47], rangeDb, check,
                         &c.searches, metTake);
    return c;
}

float essLimit(int style) { return qm::trebleRow(style).t[qm::GenreTreble::kEssVsVoiceDb]; }

// The generated sung take's spec at a rate, a length and a number of esses at a level.
test::SungTakeSpec sungSpec(double rate, double seconds, int sibilants, double sibilantDb) {
    test::SungTakeSpec spec;
    spec.rateHz = rate;
    spec.seconds = seconds;
    spec.sibilants = sibilants;
    spec.sibilantDb = sibilantDb;
    return spec;
}

// 30 vowels and six esses essDb against them at the sibilance frequency (at least 5 kHz, where the
// first style's detector listens at the lowest), at 48 kHz.
test::ClassedTake vowelsAndEsses(double essDb, double sibilanceHz = 6500.0) {
    test::ClassedTake t = test::classedTake(
        test::vowelsAndEsses(30, std::vector<double>(6, essDb), 0, 0.25, std::max(sibilanceHz, 5000.0)), kRate);
    t.analysis.sibilanceFrequency = static_cast<float>(sibilanceHz);
    return t;
}

TEST(CalibrateDeEsser, DetectorFollowsTheSibilanceAndTheSplitSitsAFifthBelowWithinItsBounds) {
    struct Case {
        int style;
        float sibilanceHz, detectorHz, splitHz;
    } cases[] = {
        {0, 4000.0f, 5000.0f, 4500.0f},  // the first style's floors
        {0, 9000.0f, 9000.0f, 6000.0f},
        {1, 3500.0f, 3500.0f, 3000.0f},
        {1, 10000.0f, 10000.0f, 6666.667f},
        {3, 13000.0f, 13000.0f, 8000.0f},  // the split's ceiling
        {-1, 6000.0f, 6000.0f, 4500.0f},   // below the first style: its row and its split floor
    };
    for (const Case& c : cases) {
        const test::ClassedTake t = vowelsAndEsses(-20.0, c.sibilanceHz);
        const Calibrated r = calibrate(t.analysis, t.samples, c.style, kRate);
        EXPECT_EQ(r.block[cs::kDeEsser], c.detectorHz) << c.style << " " << c.sibilanceHz;
        EXPECT_NEAR(r.block[cs::kDeEsser + 1], c.splitHz, 0.01f) << c.style << " " << c.sibilanceHz;
        EXPECT_EQ(r.block[cs::kDeEsser + 3], 5.0f);
    }
}

TEST(CalibrateDeEsser, LoudEssesWidenTheRangeUpToTwentyDbAndNeverMoveASplitAtItsFloor) {
    struct Case {
        int style;
        double overLimitDb;  // esses against the voice band, over the style's limit
        float sibilanceHz;
        float rangeDb;
    } cases[] = {{1, 0.0, 6500.0f, 6.0f}, {1, 10.0, 6500.0f, 15.0f}, {1, 20.0, 6500.0f, 20.0f},
                 {0, 20.0, 4000.0f, 20.0f}};
    for (const Case& c : cases) {
        const test::ClassedTake t = vowelsAndEsses(essLimit(c.style) + c.overLimitDb, c.sibilanceHz);
        const Calibrated r = calibrate(t.analysis, t.samples, c.style, kRate);
        const float before = r.block[cs::kDeEsserReferenceDb];
        EXPECT_NEAR(before, essLimit(c.style) + c.overLimitDb, 0.2) << c.overLimitDb;
        EXPECT_NEAR(r.block[cs::kDeEsser + 4], c.rangeDb, 0.2f) << c.overLimitDb;
        if (c.overLimitDb > 0.0) {
            EXPECT_GT(r.searches, 0) << c.overLimitDb;
            // Thresholds rendered: the floor's sweep of four, four split moves, the vowel guard's first
            // try, and three for each two levels of the bisection (ten) and of the vowel guard (eight).
            EXPECT_LE(r.searches, 4 + 4 + 15 + 13) << c.overLimitDb;
            // Loud esses come down to the limit, or as far as the widest range takes them.
            const float after = r.block[cs::kEssAfterMeasureDb];
            EXPECT_TRUE(after <= std::max(essLimit(c.style) + 1.5f, before - 6.0f) ||
                        r.block[cs::kDeEsser + 4] == 20.0f)
                << c.overLimitDb << ": " << before << " -> " << after;
            // (Just above a split held at its floor, only part of an ess lies above the split.)
            EXPECT_LT(after, before - 3.0f) << c.overLimitDb;
        }
        if (c.style == 0) {
            EXPECT_EQ(r.block[cs::kDeEsser + 1], 4500.0f);
        }
    }
}

TEST(CalibrateDeEsser, AHintFromThePassBeforeEndsOnTheSameThresholdWithFewerRenders) {
    // Esses 5 dB over the limit at two levels of the vowels: the second calibration of a pair takes the
    // first's hint, as the loop's next tone pass does.
    const test::ClassedTake t = vowelsAndEsses(essLimit(1) + 5.0);
    const Calibrated cold = calibrate(t.analysis, t.samples, 1, kRate);
    ASSERT_GT(cold.searches, 0);
    const float threshold = cold.block[cs::kDeEsser + 2];
    qm::DeEsserHint made;
    {
        Calibrated c{};
        c.block[cs::kStyleIndex] = 1.0f;
        c.take = t.samples;
        qm::calibrateDeEsser(t.analysis, c.take, 480, c.block, kRate, qm::styleProfile(1).g[47], 6.0f, {}, nullptr,
                             nullptr, &made);
        ASSERT_TRUE(made.held);
        // The threshold is the lower end of the cell, the grid point the search probed last below the goal.
        EXPECT_EQ(-30.0f + static_cast<float>(made.cell) * (40.0f / 1024.0f), threshold);
    }
    struct Case {
        int cellOffset;      // from the cell the first search ended in
        float splitScale;    // of the hint's split
        bool fewer;          // fewer thresholds rendered than without a hint
    } cases[] = {{0, 1.0f, true},    {-3, 1.0f, true},  {3, 1.0f, true},    {-40, 1.0f, false},
                 {40, 1.0f, false},  {-1000, 1.0f, false}, {0, 0.85f, false}};
    for (const Case& c : cases) {
        qm::DeEsserHint hint = made;
        hint.cell += c.cellOffset;
        hint.splitHz *= c.splitScale;
        Calibrated warm{};
        warm.block[cs::kStyleIndex] = 1.0f;
        warm.take = t.samples;
        qm::calibrateDeEsser(t.analysis, warm.take, 480, warm.block, kRate, qm::styleProfile(1).g[47], 6.0f, {},
                             &warm.searches, nullptr, &hint);
        // The same block and take, and the hint now holds the cell the search ended in.
        for (int i = 0; i < qm::ChainSettings::kCount; ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(warm.block[i]), std::bit_cast<std::uint32_t>(cold.block[i]))
                << c.cellOffset << " " << i;
        EXPECT_EQ(warm.take, cold.take) << c.cellOffset;
        EXPECT_EQ(hint.cell, made.cell) << c.cellOffset;
        if (c.fewer) {
            EXPECT_LT(warm.searches, cold.searches - 4) << c.cellOffset;
        }
        // Even a hint far off renders at most a sweep more than the bisection alone.
        EXPECT_LE(warm.searches, cold.searches + 3) << c.cellOffset;
    }
}

TEST(CalibrateDeEsser, TakesTheDirectThresholdWithFewEssesOrAGapWithinTheTarget) {
    // Two sibilant frames or fewer: no search and no split move, however loud the esses.
    test::ClassedTake loud = vowelsAndEsses(essLimit(1) + 15.0);
    loud.analysis.sibilantFrames = 2;
    const Calibrated few = calibrate(loud.analysis, loud.samples, 1, kRate);
    EXPECT_EQ(few.searches, 0);
    EXPECT_NEAR(few.block[cs::kDeEsser + 1], 6500.0f / 1.5f, 0.01f);
    // Just above nearly every bright ess moment: the de-esser barely acts.
    EXPECT_GT(few.block[cs::kDeEsser + 2], -10.0f);
    EXPECT_LT(few.block[cs::kDeEsserMedianGrDb], 1.0f);

    // Ess frames without brightness give too few moments for a threshold: 0.
    std::vector<test::ClassedFrame> frames = test::vowelsAndEsses(30, {});
    for (int i = 0; i < 6; ++i) frames.insert(frames.end(), {{FrameClass::Sibilant, 1000.0, 0.1}, {}});
    const test::ClassedTake dull = test::classedTake(frames, kRate);
    const Calibrated none = calibrate(dull.analysis, dull.samples, 1, kRate);
    EXPECT_EQ(none.searches, 0);
    EXPECT_EQ(none.block[cs::kDeEsser + 2], 0.0f);
}

TEST(CalibrateDeEsser, ATameTakeCheckEasesTheTargetTowardTheTakesOwnGap) {
    // Esses under the limit against the voice band but far above the vowels in the ess band (the
    // vowels are a 1 kHz tone): the gap exceeds the style's target, so the de-esser would search.
    struct Case {
        float tame;
        double essDb;
        bool searched;
    } cases[] = {{0.0f, -12.0, true}, {0.5f, -12.0, true}, {1.0f, -12.0, false}, {1.0f, essLimit(1) + 10.0, true}};
    const float target = qm::styleProfile(1).g[47];
    for (const Case& c : cases) {
        const test::ClassedTake t = vowelsAndEsses(c.essDb);
        qm::TakeCheck check;
        check.tame = c.tame;
        const Calibrated r = calibrate(t.analysis, t.samples, 1, kRate, 6.0f, check);
        const float gap = r.block[cs::kEssBeforeDb];
        ASSERT_GT(gap, target + 1.0f);
        const bool loud = r.block[cs::kDeEsserReferenceDb] > essLimit(1) + 0.5f;
        EXPECT_EQ(loud, c.essDb > essLimit(1));
        const float expected = loud ? target : target + c.tame * (gap - target);
        EXPECT_NEAR(r.block[cs::kSibilanceTargetDb], expected, 1e-4f) << c.tame << " " << c.essDb;
        EXPECT_EQ(r.searches > 0, c.searched) << c.tame << " " << c.essDb;
    }
}

TEST(DeEsserStage, DesignsFromThePassStyleAndItsTakeCheckThenTheTopBandFollows) {
    // Quiet esses far above the 1 kHz vowels in the ess band: the style's target decides, or the take
    // check's tame esses move it to the take's own gap.
    const test::ClassedTake t = vowelsAndEsses(-12.0);
    for (int style : {1, 3}) {
        for (float tame : {0.0f, 1.0f}) {
            qm::DesignContext context;
            context.takeCheck.tame = tame;
            qm::PassState pass(t.analysis, t.samples.data(), static_cast<std::int64_t>(t.samples.size()), style,
                               nullptr, kRate, 120.0, 0.0f, context);
            pass.work = t.samples;
            qm::ChainSettings block;
            qm::ChainSettings::setDefaults(block);
            block[cs::kStyleIndex] = static_cast<float>(style);
            qm::designDeEsserStage(pass, block);
            const float target = qm::styleProfile(style).g[47];
            EXPECT_EQ(block[cs::kDeEsser + 4], qm::styleProfile(style).g[48]);
            EXPECT_NEAR(block[cs::kSibilanceTargetDb], tame > 0.0f ? block[cs::kEssBeforeDb] : target, 1e-4f);
            EXPECT_NE(pass.work, t.samples);  // rendered
            ASSERT_EQ(pass.work.size(), t.samples.size());

            qm::designTopBand(pass, block);
            EXPECT_FLOAT_EQ(block[cs::kTopBand], 1.45f * 6500.0f);
        }
    }
}

TEST(SearchDeEsser, ModelsTheEssBandUnderTheGainLaw) {
    // With the threshold far above every ess the gain stays 1 and the two split parts add up to the ess
    // band itself: the excess is the take's own gap. Lower thresholds take more off.
    test::ClassedTake t = vowelsAndEsses(0.0);
    qm::TakeAnalysis& a = t.analysis;
    const auto n = static_cast<std::int64_t>(t.samples.size());
    qm::ChainSettings block;
    block[cs::kDeEsser] = 6500.0f;
    block[cs::kDeEsser + 1] = 4333.0f;
    block[cs::kDeEsser + 3] = 5.0f;
    block[cs::kDeEsser + 4] = 12.0f;
    std::vector<float> level(t.samples.size()), weight(t.samples.size()), gain(t.samples.size());
    qm::SplitBandDynamics detector;
    detector.prepare(1, kRate, 0.8f);
    detector.configure(6500.0f, 4333.0f, 0.0f, 5.0f, 12.0f, false);
    for (std::size_t i = 0; i < t.samples.size(); ++i) detector.detect(level[i], weight[i], t.samples[i]);
    std::vector<float> below, above;
    qm::splitEssBand(t.samples, kRate, 6500.0f, 4333.0f, below, above);
    const float voice = qm::voiceFrameDb(a, t.samples.data(), n, kRate);
    qm::DeEsserSearch search{kRate, block, t.samples, level, weight, 38, gain, a, below, above, voice, true};

    const float gap = qm::essVoiceGap(a.frameClasses, qm::sibBand(a, t.samples.data(), n, kRate, 6500.0f));
    EXPECT_NEAR(qm::searchDeEsser(search, 40.0f), gap, 0.01f);
    EXPECT_EQ(search.vowelP90Db, 0.0f);
    EXPECT_NEAR(search.essAfterDb, 0.0f, 0.2f);
    for (std::int64_t i = n - 38; i < n; ++i) EXPECT_EQ(gain[static_cast<std::size_t>(i)], 1.0f);

    const float mild = qm::searchDeEsser(search, -10.0f);
    const float mildAfter = search.essAfterDb;
    const float hard = qm::searchDeEsser(search, -30.0f);
    EXPECT_LT(mild, gap - 1.0f);
    EXPECT_LT(hard, mild);
    EXPECT_LT(search.essAfterDb, mildAfter);
    // A 1 kHz vowel lies far below the ess band: the law leaves it alone.
    EXPECT_EQ(search.vowelP90Db, 0.0f);
    EXPECT_EQ(search.calls, 3);
}

TEST(SearchDeEsser, TheSweepGivesEachThresholdWhatTheSearchGives) {
    // A sung take with loud esses at both rates (look-aheads of 35 and 38 samples): thresholds from none
    // reduced to the vowels pulled down, the sweep's figures bit for bit the plain search's; and the
    // detector that feeds both run over pieces.
    auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    for (double rate : {44100.0, 48000.0}) {
        const test::SungTake sung = test::sungTake(sungSpec(rate, 6.0, 6, -6.0));
        const auto n = static_cast<std::int64_t>(sung.samples.size());
        const qm::TakeAnalysis a = qm::analyze(sung.samples.data(), n, nullptr, rate);
        ASSERT_EQ(a.fftSize, 2 * a.hopSize);
        // Hops neither voiced nor sibilant too: the sweep passes over those without summing them.
        EXPECT_TRUE(std::any_of(a.frameClasses.begin(), a.frameClasses.end(), [](qm::FrameClass c) {
            return c != qm::FrameClass::Voiced && c != qm::FrameClass::Sibilant;
        }));
        qm::ChainSettings block;
        block[cs::kDeEsser] = std::max(a.sibilanceFrequency, 5000.0f);
        block[cs::kDeEsser + 1] = block[cs::kDeEsser] / 1.5f;
        block[cs::kDeEsser + 3] = 5.0f;
        block[cs::kDeEsser + 4] = 20.0f;
        std::vector<float> level(sung.samples.size()), weight(sung.samples.size()), gain(sung.samples.size());
        qm::SplitBandDynamics detector;
        detector.prepare(1, rate, 0.8f);
        detector.configure(block[cs::kDeEsser], block[cs::kDeEsser + 1], 0.0f, 5.0f, 20.0f, false);
        for (std::size_t i = 0; i < sung.samples.size(); ++i) detector.detect(level[i], weight[i], sung.samples[i]);
        {
            // The detector over runs (of a length its pieces do not divide) gives the same levels.
            qm::SplitBandDynamics runs;
            runs.prepare(1, rate, 0.8f);
            runs.configure(block[cs::kDeEsser], block[cs::kDeEsser + 1], 0.0f, 5.0f, 20.0f, false);
            std::vector<float> runLevel(sung.samples.size()), runWeight(sung.samples.size());
            for (std::int64_t i = 0; i < n; i += 100) {
                const auto k = static_cast<std::size_t>(i);
                runs.detect(sung.samples.data() + k, runLevel.data() + k, runWeight.data() + k,
                            static_cast<int>(std::min<std::int64_t>(100, n - i)));
            }
            EXPECT_TRUE(std::equal(level.begin(), level.end(), runLevel.begin(),
                                   [&](float x, float y) { return bits(x) == bits(y); }));
            EXPECT_TRUE(std::equal(weight.begin(), weight.end(), runWeight.begin(),
                                   [&](float x, float y) { return bits(x) == bits(y); }));
        }
        std::vector<float> below, above;
        qm::splitEssBand(sung.samples, rate, block[cs::kDeEsser], block[cs::kDeEsser + 1], below, above);
        const float voice = qm::voiceFrameDb(a, sung.samples.data(), n, rate);
        const std::int64_t lookAhead = std::lround(0.0008 * rate);
        qm::DeEsserSearch search{rate, block, sung.samples, level, weight, lookAhead, gain, a, below, above, voice, true};

        const std::vector<float> thresholds = {-30.0f, 10.0f, -17.5f, -45.0f, -5.3125f, -60.0f, 0.0f, -24.0f};
        std::vector<qm::DeEsserProbe> plain;
        bool vowelsLose = false;
        for (float t : thresholds) {
            qm::searchDeEsser(search, t);
            plain.push_back({t, search.excessDb, search.vowelP90Db, search.essAfterDb});
            vowelsLose = vowelsLose || search.vowelP90Db > 0.0f;
        }
        EXPECT_TRUE(vowelsLose) << rate;  // every figure is put to the test
        EXPECT_NE(plain[0].excessDb, plain[1].excessDb) << rate;

        for (const qm::DeEsserProbe& want : plain) {
            const int callsBefore = search.calls;
            const qm::DeEsserProbe got = qm::sweepDeEsser(search, want.thresholdDb);
            EXPECT_EQ(search.calls - callsBefore, 1);
            EXPECT_EQ(bits(got.excessDb), bits(want.excessDb)) << rate << " at " << want.thresholdDb;
            EXPECT_EQ(bits(got.vowelP90Db), bits(want.vowelP90Db)) << rate << " at " << want.thresholdDb;
            EXPECT_EQ(bits(got.essAfterDb), bits(want.essAfterDb)) << rate << " at " << want.thresholdDb;
        }
        // Thresholds in one sweep, as many as it takes or fewer: each lane gives its threshold's figures;
        // also where the sweep makes the split parts from the band's marks as it goes.
        qm::EssBandMarks marks;
        qm::markEssBand(sung.samples, a, rate, block[cs::kDeEsser], block[cs::kDeEsser + 1], marks);
        EXPECT_GT(marks.marks.size(), 1u) << rate;
        const std::vector<float> none;
        qm::DeEsserSearch marked{rate, block, sung.samples, level, weight, lookAhead, gain, a, none, none, voice,
                                 true, &marks};
        for (int group = 1; group <= 2 * (qm::kSweepLanes + 1); ++group) {
            const bool fromMarks = group > qm::kSweepLanes + 1;
            const int lanes = fromMarks ? group - qm::kSweepLanes - 1 : group;
            if (lanes == 1 && !fromMarks) continue;  // sweepDeEsser above
            std::vector<qm::DeEsserProbe> together(thresholds.size());
            for (std::size_t i = 0; i < thresholds.size(); i += lanes) {
                const int count = static_cast<int>(std::min<std::size_t>(lanes, thresholds.size() - i));
                qm::sweepDeEsserTogether(fromMarks ? marked : search, thresholds.data() + i, count,
                                         together.data() + i);
            }
            for (std::size_t i = 0; i < thresholds.size(); ++i) {
                SCOPED_TRACE(testing::Message() << rate << " at " << thresholds[i] << ", " << lanes << " at once"
                                                << (fromMarks ? " from marks" : ""));
                EXPECT_EQ(bits(together[i].thresholdDb), bits(thresholds[i]));
                EXPECT_EQ(bits(together[i].excessDb), bits(plain[i].excessDb));
                EXPECT_EQ(bits(together[i].vowelP90Db), bits(plain[i].vowelP90Db));
                EXPECT_EQ(bits(together[i].essAfterDb), bits(plain[i].essAfterDb));
            }
        }
    }
}

TEST(SearchDeEsser, TheTracedSweepStaysCloseToTheSearch) {
    // The sweeps the calibration runs weigh the split parts' run terms by a gain per run: a sung take
    // with loud esses at both rates, thresholds from none reduced to the vowels pulled down, against the
    // plain search's sample-wise figures. The trace holds the runs' sums of the parts splitEssBand gives,
    // only where a sweep sums.
    for (double rate : {44100.0, 48000.0}) {
        const test::SungTake sung = test::sungTake(sungSpec(rate, 6.0, 6, -6.0));
        const auto n = static_cast<std::int64_t>(sung.samples.size());
        const qm::TakeAnalysis a = qm::analyze(sung.samples.data(), n, nullptr, rate);
        ASSERT_EQ(a.fftSize, 2 * a.hopSize);
        qm::ChainSettings block;
        block[cs::kDeEsser] = std::max(a.sibilanceFrequency, 5000.0f);
        block[cs::kDeEsser + 1] = block[cs::kDeEsser] / 1.5f;
        block[cs::kDeEsser + 3] = 5.0f;
        block[cs::kDeEsser + 4] = 20.0f;
        std::vector<float> level(sung.samples.size()), weight(sung.samples.size()), gain(sung.samples.size());
        qm::SplitBandDynamics detector;
        detector.prepare(1, rate, 0.8f);
        detector.configure(block[cs::kDeEsser], block[cs::kDeEsser + 1], 0.0f, 5.0f, 20.0f, false);
        detector.detect(sung.samples.data(), level.data(), weight.data(), static_cast<int>(n));
        std::vector<float> below, above;
        qm::splitEssBand(sung.samples, rate, block[cs::kDeEsser], block[cs::kDeEsser + 1], below, above);
        qm::EssBandTrace trace;
        qm::traceEssBand(sung.samples, a, rate, block[cs::kDeEsser], block[cs::kDeEsser + 1], trace);
        ASSERT_EQ(trace.hopSize, a.hopSize);

        constexpr int kRun = qm::EssBandTrace::kRun;
        std::size_t runs = 0, zeros = 0;
        for (std::size_t q = 0; 3 * (q + 1) * static_cast<std::size_t>(trace.runsPerHalf) <= trace.terms.size(); ++q) {
            const bool read = [&] {
                auto counts = [&](std::size_t p) {
                    return p < a.frameClasses.size() && (a.frameClasses[p] == FrameClass::Voiced ||
                                                         a.frameClasses[p] == FrameClass::Sibilant);
                };
                return counts(q) || (q >= 1 && counts(q - 1));
            }();
            for (std::int64_t r = 0; r < trace.runsPerHalf; ++r) {
                const float* term = trace.terms.data() + 3 * (q * static_cast<std::size_t>(trace.runsPerHalf) + r);
                const std::int64_t from = static_cast<std::int64_t>(q) * a.hopSize + r * kRun;
                const std::int64_t to = std::min({from + kRun, static_cast<std::int64_t>(q + 1) * a.hopSize, n});
                double bb = 0.0, ba = 0.0, aa = 0.0;
                for (std::int64_t i = from; read && i < to; ++i) {
                    const auto k = static_cast<std::size_t>(i);
                    bb += static_cast<double>(below[k]) * below[k];
                    ba += static_cast<double>(below[k]) * above[k];
                    aa += static_cast<double>(above[k]) * above[k];
                }
                ++runs;
                zeros += !read;
                // The trace's band-passes run in float: the part below the split, small in the ess band
                // beside the low-passed signal, carries their rounding most.
                EXPECT_NEAR(term[0], bb, 5e-4 * bb + 1e-30) << rate << " run " << r << " of half " << q;
                EXPECT_NEAR(term[1], ba, 5e-4 * std::sqrt(bb * aa) + 1e-30) << rate;
                EXPECT_NEAR(term[2], aa, 1e-4 * aa + 1e-30) << rate;
            }
        }
        EXPECT_GT(zeros, 0u) << rate;
        EXPECT_GT(runs, zeros + 100) << rate;

        const float voice = qm::voiceFrameDb(a, sung.samples.data(), n, rate);
        const std::int64_t lookAhead = std::lround(0.0008 * rate);
        qm::DeEsserSearch plain{rate, block, sung.samples, level, weight, lookAhead, gain,
                                a,    below, above,        voice, true};
        const std::vector<float> none;
        qm::DeEsserSearch traced{rate, block, sung.samples, level, weight, lookAhead, gain, a, none, none, voice, true};
        traced.trace = &trace;
        const std::vector<float> thresholds = {-30.0f, 10.0f, -17.5f, -45.0f, -5.3125f, -60.0f, 0.0f, -24.0f};
        std::vector<qm::DeEsserProbe> got(thresholds.size());
        for (std::size_t i = 0; i < thresholds.size(); i += 3)
            qm::sweepDeEsserTogether(traced, thresholds.data() + i,
                                     static_cast<int>(std::min<std::size_t>(3, thresholds.size() - i)), got.data() + i);
        EXPECT_EQ(traced.calls, static_cast<int>(thresholds.size()));
        // Skipping the curves where no threshold's knee reaches changes nothing.
        const std::vector<float> loudest = qm::loudestLevels(level, weight);
        qm::DeEsserSearch skipping = traced;
        skipping.loudestDb = &loudest;
        for (std::size_t i = 0; i < thresholds.size(); i += 2) {
            const int count = static_cast<int>(std::min<std::size_t>(2, thresholds.size() - i));
            qm::DeEsserProbe skipped[2];
            qm::sweepDeEsserTogether(skipping, thresholds.data() + i, count, skipped);
            for (int k = 0; k < count; ++k) {
                EXPECT_EQ(std::bit_cast<std::uint32_t>(skipped[k].excessDb),
                          std::bit_cast<std::uint32_t>(got[i + k].excessDb)) << rate << " at " << thresholds[i + k];
                EXPECT_EQ(std::bit_cast<std::uint32_t>(skipped[k].vowelP90Db),
                          std::bit_cast<std::uint32_t>(got[i + k].vowelP90Db)) << rate << " at " << thresholds[i + k];
            }
        }
        bool vowelsLose = false;
        for (std::size_t i = 0; i < thresholds.size(); ++i) {
            SCOPED_TRACE(testing::Message() << rate << " at " << thresholds[i]);
            qm::searchDeEsser(plain, thresholds[i]);
            vowelsLose = vowelsLose || plain.vowelP90Db > 0.0f;
            EXPECT_EQ(got[i].thresholdDb, thresholds[i]);
            EXPECT_NEAR(got[i].excessDb, plain.excessDb, 0.05f);
            EXPECT_NEAR(got[i].vowelP90Db, plain.vowelP90Db, 0.01f);
            EXPECT_NEAR(got[i].essAfterDb, plain.essAfterDb, 0.05f);
        }
        EXPECT_TRUE(vowelsLose) << rate;
    }
}

TEST(SearchDeEsser, LoudestLevelsSkipUnweightedSamplesAndNeverSkipWhatIsNotANumber) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float level, weight, want;  // one odd sample among quiet weighted ones (-40 dB)
    };
    for (const Case c : {Case{-3.0f, 0.0f, -40.0f}, Case{-3.0f, 0.5f, -3.0f}, Case{nan, 0.5f, inf},
                         Case{-3.0f, nan, inf}, Case{inf, 0.0f, inf}}) {
        std::vector<float> level(2 * qm::kLoudBlock + 5, -40.0f), weight(level.size(), 1.0f);
        level[qm::kLoudBlock + 7] = c.level;
        weight[qm::kLoudBlock + 7] = c.weight;
        const std::vector<float> loudest = qm::loudestLevels(level, weight);
        ASSERT_EQ(loudest.size(), 3u);
        EXPECT_EQ(loudest[0], -40.0f);
        EXPECT_EQ(loudest[1], c.want) << c.level << " weighted " << c.weight;
        EXPECT_EQ(loudest[2], -40.0f);
    }
}

TEST(SplitEssBand, GivesWhatTheSectionsGiveOneAfterAnother) {
    // The band split over a sung take, the part above the split and the part below it each through the
    // ess band's two sections, bit for bit as BiquadState runs them; also with the split held to 0.45
    // of the rate.
    auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    struct Case {
        double rate;
        float detectorHz, splitHz;
    };
    for (const Case c : {Case{44100.0, 7000.0f, 4667.0f}, Case{48000.0, 5200.0f, 3000.0f},
                         Case{32000.0, 9000.0f, 15000.0f}}) {
        const test::SungTake sung = test::sungTake(sungSpec(c.rate, 3.0, 3, -6.0));
        std::vector<float> below, above;
        qm::splitEssBand(sung.samples, c.rate, c.detectorHz, c.splitHz, below, above);
        ASSERT_EQ(below.size(), sung.samples.size());
        ASSERT_EQ(above.size(), sung.samples.size());
        const qm::BiquadCoeffs lowPass = qm::designCookbookBiquad(
            qm::kBiquadLowPass, c.rate, std::min(0.45 * c.rate, double(c.splitHz)), 0.7071, 0.0);
        const qm::BiquadCoeffs band = qm::essBandSection(c.rate, c.detectorHz);
        qm::BiquadState split, low[2], high[2];
        std::size_t differ = 0;
        for (std::size_t i = 0; i < sung.samples.size(); ++i) {
            const float l = split.process(lowPass, sung.samples[i]);
            const float h = sung.samples[i] - l;
            const float wantBelow = low[1].process(band, low[0].process(band, l));
            const float wantAbove = high[1].process(band, high[0].process(band, h));
            differ += bits(below[i]) != bits(wantBelow) || bits(above[i]) != bits(wantAbove);
        }
        EXPECT_EQ(differ, 0u) << c.rate;
    }
}

TEST(ClassBlockMedian, ReadsTheBlocksCentredInFramesOfTheClass) {
    // Frames of 512 (window 1024): block j of 256 is centred at 256 j + 128, in frame (256 j - 128) / 512.
    qm::TakeAnalysis a;
    a.hopSize = 512;
    a.fftSize = 1024;
    a.frameClasses = {FrameClass::Voiced, FrameClass::Sibilant, FrameClass::Sibilant, FrameClass::Voiced};
    const std::vector<float> values = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(qm::classBlockMedian(a, values, 256, FrameClass::Sibilant), 4.0f);  // blocks 3-6, lower middle
    EXPECT_EQ(qm::classBlockMedian(a, values, 256, FrameClass::Breath), 0.0f);
    a.frameClasses.clear();
    EXPECT_EQ(qm::classBlockMedian(a, values, 256, FrameClass::Silent), 0.0f);
}

// Energy in dB of each analysis window of x starting `shift` samples later.
std::vector<float> windowLevels(const qm::TakeAnalysis& a, const std::vector<float>& x, std::int64_t shift) {
    std::vector<float> shifted(x.begin() + shift, x.end());
    std::vector<float> e = qm::hopEnergies(a, shifted.data(), static_cast<std::int64_t>(shifted.size()));
    for (float& v : e) v = 10.0f * std::log10(v + 1e-20f);
    return e;
}

// The lag (0..200) at which y best matches x, over one second from a quarter into the take.
std::int64_t bestLag(const std::vector<float>& x, const std::vector<float>& y, double rate) {
    const std::size_t from = x.size() / 4, to = std::min(x.size() - 200, from + static_cast<std::size_t>(rate));
    std::int64_t best = -1;
    double bestSum = -1e300;
    for (std::size_t lag = 0; lag <= 200; ++lag) {
        double sum = 0.0;
        for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * y[i + lag];
        if (sum > bestSum) bestSum = sum, best = static_cast<std::int64_t>(lag);
    }
    return best;
}

TEST(CalibrateDeEsser, SungTakeWithLoudEssesComesDownWithoutDullingTheVowels) {
    for (double rate : {44100.0, 48000.0}) {
        // Esses 10 dB over the limit: the first take tells how far to move them.
        test::SungTakeSpec spec = sungSpec(rate, 16.0, 8, -12.0);
        auto measure = [&](const test::SungTake& s, qm::TakeAnalysis& a) {
            a = qm::analyze(s.samples.data(), static_cast<std::int64_t>(s.samples.size()), nullptr, rate);
            return qm::essVsVoice(a, s.samples.data(), static_cast<std::int64_t>(s.samples.size()), rate,
                                  a.sibilanceFrequency);
        };
        qm::TakeAnalysis a;
        const float first = measure(test::sungTake(spec), a);
        ASSERT_GT(first, -90.0f) << rate;
        spec.sibilantDb += essLimit(1) + 10.0 - first;
        const test::SungTake sung = test::sungTake(spec);
        measure(sung, a);
        const Calibrated r = calibrate(a, sung.samples, 1, rate);
        // A buffer handed in for the take as met, left from a longer take and then holding the take,
        // changes nothing and receives the take as it came.
        std::vector<float> met(sung.samples.size() + 333, 7.0f);
        for (int round = 0; round < 2; ++round) {
            const Calibrated again = calibrate(a, sung.samples, 1, rate, 6.0f, {}, &met);
            EXPECT_TRUE(met == sung.samples);
            EXPECT_EQ(again.take, r.take);
            for (int i = 0; i < qm::ChainSettings::kCount; ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(again.block[i]), std::bit_cast<std::uint32_t>(r.block[i])) << i;
        }

        const std::int64_t lookAhead = std::lround(0.0008 * rate);
        ASSERT_EQ(r.take.size(), sung.samples.size());

        const float before = r.block[cs::kDeEsserReferenceDb], after = r.block[cs::kEssAfterMeasureDb];
        EXPECT_NEAR(before, essLimit(1) + 10.0f, 1.0f) << rate;
        EXPECT_TRUE(after <= std::max(essLimit(1) + 1.5f, before - 6.0f) || r.block[cs::kDeEsser + 4] == 20.0f)
            << rate << ": " << before << " -> " << after;
        EXPECT_GT(r.searches, 0);
        EXPECT_LE(r.searches, 24);

        // The figures after are measured on the rendered take (with the bands in float).
        const auto n = static_cast<std::int64_t>(r.take.size());
        const float detector = r.block[cs::kDeEsser];
        EXPECT_NEAR(after, qm::essVsVoice(a, r.take.data(), n, rate, detector), 0.002f);
        EXPECT_NEAR(r.block[cs::kEssAfterDb],
                    qm::essVoiceGap(a.frameClasses, qm::sibBand(a, r.take.data(), n, rate, detector)), 0.002f);
        EXPECT_GT(r.block[cs::kDeEsserMedianGrDb], 1.0f);
        EXPECT_EQ(r.block[cs::kDeEsserMedianGrDb], r.block[cs::kDeEsser + 5]);

        // The engine's de-esser at full amount (de-ess 1, design factor 1) in an otherwise transparent
        // chain keeps the esses where the design measured them, within 1.5 dB.
        qm::ChainEngine engine;
        qm::ChainSettings chain = test::transparentBlock();
        for (int i = cs::kDeEsser; i <= cs::kDeEsser + 5; ++i) chain[i] = r.block[i];
        engine.designRequest.deessAmount = 1.0f;
        engine.designRequest.designFactor = 1.0f;
        test::prepareEnabled(engine, rate, chain);
        const test::Stereo out = test::render(engine, test::stereoOf(sung.samples));
        const std::vector<float> aligned(out.left.begin() + engine.latency(), out.left.end());
        EXPECT_LE(qm::essVsVoice(a, aligned.data(), static_cast<std::int64_t>(aligned.size()), rate, detector),
                  after + 1.5f)
            << rate;

        // Vowel frames (full band, aligned by the look-ahead) lose at most 2 dB at their 90th percentile.
        const std::vector<float> dry = windowLevels(a, sung.samples, 0);
        const std::vector<float> wet = windowLevels(a, r.take, lookAhead);
        std::vector<float> loss;
        for (std::size_t p = 0; p < a.frameClasses.size(); ++p)
            if (a.frameClasses[p] == FrameClass::Voiced) loss.push_back(dry[p] - wet[p]);
        ASSERT_GT(loss.size(), 50u);
        std::sort(loss.begin(), loss.end());
        EXPECT_LE(loss[static_cast<std::size_t>(0.9 * double(loss.size() - 1))], 2.0f) << rate;
    }
}

TEST(CalibrateDeEsser, PureVowelsTakeTheDirectThresholdAndLeaveDelayedByTheLookAhead) {
    for (double rate : {44100.0, 48000.0}) {
        test::SungTakeSpec spec;
        spec.rateHz = rate;
        spec.seconds = 12.0;
        const test::SungTake sung = test::sungTake(spec);
        const qm::TakeAnalysis a =
            qm::analyze(sung.samples.data(), static_cast<std::int64_t>(sung.samples.size()), nullptr, rate);
        const Calibrated r = calibrate(a, sung.samples, 1, rate);
        EXPECT_EQ(r.searches, 0) << rate;
        EXPECT_LE(r.block[cs::kDeEsserMedianGrDb], 0.5f) << rate;
        // The de-esser all but transparent: the take comes out whole, 0.8 ms late.
        ASSERT_EQ(r.take.size(), sung.samples.size());
        EXPECT_EQ(bestLag(sung.samples, r.take, rate), rate == 48000.0 ? 38 : 35) << rate;
        // The take as met comes back from the direct threshold's render too, and whole where nothing
        // renders (a block size below 1).
        for (const std::int64_t blockSize : {std::int64_t{480}, std::int64_t{0}}) {
            std::vector<float> met, take = sung.samples;
            qm::ChainSettings block;
            block[cs::kStyleIndex] = 1.0f;
            qm::calibrateDeEsser(a, take, blockSize, block, rate, qm::styleProfile(1).g[47], 6.0f, {}, nullptr, &met);
            EXPECT_TRUE(met == sung.samples) << rate << ", blocks of " << blockSize;
        }
    }
}

}  // namespace
