// The compressor stages' measures: decimated envelopes, block gain reduction (decimated against full
// rate), trial drops, the spread under comp 2, the band detector and the bank defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

#include "analysis/Loudness.h"
#include "analysis/Percentile.h"
#include "design/BlockRender.h"
#include "design/CompDesign.h"
#include "design/StaticStages.h"
#include "rack/dsp/Envelope.h"
#include "rack/dsp/FastMath.h"
#include "support/ClassedTake.h"
#include "support/Signals.h"

namespace {

namespace cs = qm::cs;
using test::kRate;

using test::uniformAnalysis;

// A 200 Hz tone whose level swings 30 dB (-35..-5 dBFS peak) at 0.4 Hz: a take that moves a lot.
std::vector<float> swingingTone(double seconds, double rate = kRate) {
    const std::size_t n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double db = -20.0 + 15.0 * std::sin(2.0 * std::numbers::pi * 0.4 * t);
        x[i] = static_cast<float>(std::pow(10.0, db / 20.0) * std::sin(2.0 * std::numbers::pi * 200.0 * t));
    }
    return x;
}

qm::ChainSettings compLayout() {
    qm::ChainSettings s;
    qm::ChainSettings::setDefaults(s);
    const float comp1[5] = {-20.0f, 4.0f, 3.0f, 2.0f, 80.0f};
    const float comp2[6] = {-30.0f, 3.0f, 6.0f, 10.0f, 100.0f, 800.0f};
    for (int i = 0; i < 5; ++i) s[cs::kComp1 + i] = comp1[i];
    for (int i = 0; i < 6; ++i) s[cs::kComp2 + i] = comp2[i];
    s[cs::kComp1HighGrDb] = 12.0f;
    s[cs::kComp2HighGrDb] = 10.0f;
    return s;
}

TEST(CompEnvelopes, GroupsByRateAndDropsThePartialGroup) {
    struct Case {
        double rate;
        int factor;
        std::int64_t group;
    };
    for (const Case c : {Case{48000.0, 4, 1200}, Case{44100.0, 4, 1102}, Case{32000.0, 4, 800},
                         Case{22050.0, 2, 1102}, Case{16000.0, 2, 800}}) {
        const std::vector<float> x = {0.5f, -1.0f, 0.25f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 3.0f};
        const std::vector<float> key = {1.0f, 1.0f, 2.0f};  // shorter than the take: zeros after
        qm::CompEnvelopes e;
        qm::decimateEnvelopes(e, x, &key, c.rate);
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(e.factor, c.factor);
        EXPECT_DOUBLE_EQ(e.rate, c.rate / c.factor);
        EXPECT_EQ(qm::spreadGroupLength(e, c.rate), c.group);
        ASSERT_EQ(e.peak.size(), x.size() / static_cast<std::size_t>(c.factor));
        ASSERT_EQ(e.meanSquare.size(), e.peak.size());
        ASSERT_EQ(e.keyEnergy.size(), e.peak.size());
        if (c.factor == 4) {
            EXPECT_FLOAT_EQ(e.peak[0], 1.0f);
            EXPECT_FLOAT_EQ(e.meanSquare[0], (0.25f + 1.0f + 0.0625f) / 4.0f);
            EXPECT_FLOAT_EQ(e.keyEnergy[0], 6.0f);
            EXPECT_FLOAT_EQ(e.peak[1], 2.0f);
            EXPECT_FLOAT_EQ(e.keyEnergy[1], 0.0f);
        } else {
            EXPECT_FLOAT_EQ(e.peak[1], 0.25f);
            EXPECT_FLOAT_EQ(e.meanSquare[1], 0.0625f / 2.0f);
            EXPECT_FLOAT_EQ(e.keyEnergy[1], 4.0f);
        }
    }
}

TEST(BlockGainReduction, DecimatedModelFollowsTheFullRateCompressor) {
    const std::vector<float> x = swingingTone(5.0);
    const qm::TakeAnalysis a = uniformAnalysis(x.size());
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    const std::vector<std::uint8_t> mask = qm::voicedBlockMask(a, n, 480);
    qm::CompEnvelopes e;
    qm::decimateEnvelopes(e, x, nullptr, kRate);
    for (const int mode : {0, 1}) {
        for (const float threshold : {-40.0f, -25.0f, -12.0f}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " threshold " << threshold);
            qm::ChainCompressor decimated, full;
            decimated.prepare(1, e.rate, mode);
            full.prepare(1, kRate, mode);
            for (qm::ChainCompressor* c : {&decimated, &full})
                c->configure(threshold, 4.0f, 3.0f, mode == 0 ? 1.0f : 10.0f, 80.0f, 600.0f, 0.0f, 1.0f, true);
            float p95 = 0, mean = 0, p95Full = 0, meanFull = 0;
            qm::blockGainReduction(e, 480, mask, decimated, p95, mean);
            qm::blockGainReductionFullRate(x.data(), n, 480, mask, full, p95Full, meanFull);
            EXPECT_GT(p95Full, 0.5f);
            EXPECT_GT(p95Full, meanFull);
            EXPECT_NEAR(p95, p95Full, 0.5f);
            EXPECT_NEAR(mean, meanFull, 0.5f);
        }
    }
    // No block masked in: nothing kept.
    qm::ChainCompressor c;
    c.prepare(1, e.rate, 0);
    c.configure(-40.0f, 4.0f, 0.0f, 1.0f, 80.0f, 80.0f, 0.0f, 1.0f, true);
    float p95 = 1, mean = 1;
    qm::blockGainReduction(e, 480, std::vector<std::uint8_t>(mask.size(), 0), c, p95, mean);
    EXPECT_EQ(p95, 0.0f);
    EXPECT_EQ(mean, 0.0f);
}

// The early-stopping test answers as the full p95 does, at targets just either side of it (where the
// walk must run longest), far off it (where it stops soonest), with levels made or not, on masks that
// keep every block, every fifth, the swing's loud half or none.
TEST(BlockGainReduction, P95AboveATargetAsTheFullWalkSaysIt) {
    std::vector<float> x = swingingTone(6.0);
    const std::vector<float> hiss = test::whiteNoise(x.size(), 0.01, 9);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += hiss[i];
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    const qm::TakeAnalysis a = uniformAnalysis(x.size());
    const std::vector<std::uint8_t> voiced = qm::voicedBlockMask(a, n, 480);
    std::vector<std::uint8_t> fifth(voiced.size()), loud(voiced.size()), none(voiced.size(), 0);
    for (std::size_t b = 0; b < voiced.size(); ++b) {
        fifth[b] = b % 5 == 0;
        loud[b] = std::sin(2.0 * std::numbers::pi * 0.4 * static_cast<double>(b) * 480.0 / kRate) > 0.0;
    }
    qm::CompEnvelopes plain, made;
    qm::decimateEnvelopes(plain, x, nullptr, kRate);
    qm::decimateDetectorLevels(made, x, nullptr, kRate, 0);
    const std::vector<std::uint8_t>* const masks[] = {&voiced, &fifth, &loud, &none};
    for (int m = 0; m < 4; ++m) {
        const std::vector<std::uint8_t>* mask = masks[m];
        for (const float threshold : {-45.0f, -25.0f, -10.0f}) {
            for (const qm::CompEnvelopes* e : {&plain, &made}) {
                const auto trial = [&] {
                    qm::ChainCompressor c;
                    c.prepare(1, e->rate, 0);
                    c.configure(threshold, 4.0f, 3.0f, 1.0f, 80.0f, 80.0f, 0.0f, 1.0f, true);
                    return c;
                };
                qm::ChainCompressor full = trial();
                float p95 = 0.0f, mean = 0.0f;
                qm::blockGainReduction(*e, 480, *mask, full, p95, mean);
                for (const float target : {p95, std::nextafter(p95, -1e9f), std::nextafter(p95, 1e9f), p95 - 6.0f,
                                           p95 + 6.0f, -1.0f}) {
                    SCOPED_TRACE(testing::Message() << "mask " << m << ", threshold " << threshold
                                                    << ", p95 " << p95 << ", target " << target);
                    qm::ChainCompressor early = trial();
                    EXPECT_EQ(qm::blockP95Above(*e, 480, *mask, early, target), p95 > target);
                }
            }
        }
    }
}

TEST(CompTrialDrop, LighterTakesLessThanHeavierAndTheDropIsHeldToItsRange) {
    const std::vector<float> x = swingingTone(4.0);
    const qm::TakeAnalysis a = uniformAnalysis(x.size());
    const float before = qm::activeLoudness(a, x, kRate);
    const qm::ChainSettings s = compLayout();
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "comp 1" : "comp 2");
        qm::CompTrial trial{first ? qm::CompTrialKind::Comp1Lighter : qm::CompTrialKind::Comp2Lighter, &s, 4.0f,
                            0.75f, -30.0f};
        const float lighter = qm::compTrialDrop(a, x, 480, trial, kRate, before);
        trial.kind = first ? qm::CompTrialKind::Comp1Heavier : qm::CompTrialKind::Comp2Heavier;
        const float heavier = qm::compTrialDrop(a, x, 480, trial, kRate, before);
        EXPECT_GT(lighter, 0.2f);
        EXPECT_GT(heavier, lighter + 1.0f);
        // The same trial against an input 50 dB louder or 50 dB quieter than the take.
        EXPECT_EQ(qm::compTrialDrop(a, x, 480, trial, kRate, before + 50.0f), 30.0f);
        EXPECT_EQ(qm::compTrialDrop(a, x, 480, trial, kRate, before - 50.0f), 0.0f);
    }
}

// The stage's walk gives what the trials, the render and the measures give one by one, bit for bit:
// both trial drops, the rendered take, its loudness, the take's own loudness when it is not given, and
// the full-rate block reductions; the take's loudness with the K-weighted key's group energies made a
// piece at a time, as the whole weighted take gives them (a length that ends inside a group).
// Block sizes that do not divide the take.
TEST(CompTrialDrop, RenderWithTrialsMatchesTheTrialsAndTheRenderOneByOne) {
    const std::vector<float> x = swingingTone(3.3);
    const qm::TakeAnalysis a = uniformAnalysis(x.size());
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    const qm::ChainSettings s = compLayout();
    const float before = qm::activeLoudness(a, x, kRate);
    {
        const std::vector<float> odd(x.begin(), x.end() - 1);
        std::vector<float> keyEnergy(7, 1.0f);
        ASSERT_EQ(qm::activeLoudnessAndKeyEnergy(a, odd, keyEnergy, kRate), qm::activeLoudness(a, odd, kRate));
        const std::vector<float> weighted = qm::kWeightTake(odd, kRate);
        qm::CompEnvelopes whole;
        qm::decimateEnvelopes(whole, odd, &weighted, kRate);
        ASSERT_EQ(keyEnergy, whole.keyEnergy);
    }
    for (const std::int64_t blockLength : {480, 441}) {
        const std::vector<std::uint8_t> mask = qm::voicedBlockMask(a, n, blockLength);
        for (const bool first : {true, false}) for (const bool warmed : {false, true}) {
            // Comp 1 has its walk measure the take's loudness, comp 2 gives it. A render that has heard
            // audio before (warmed) cannot share its detector with the fresh trials.
            SCOPED_TRACE(testing::Message() << (first ? "comp 1" : "comp 2") << (warmed ? ", warmed" : "")
                                            << ", blocks of " << blockLength);
            const qm::CompTrial trial{first ? qm::CompTrialKind::Comp1Lighter : qm::CompTrialKind::Comp2Lighter, &s,
                                      4.0f, 0.75f, -30.0f};
            qm::CompTrial heavier = trial;
            heavier.kind = first ? qm::CompTrialKind::Comp1Heavier : qm::CompTrialKind::Comp2Heavier;
            // Comp 1's render is the layout's compressor, as its stage sets it.
            const auto setUp = [&](qm::ChainCompressor& c) {
                c.prepare(1, kRate, first ? 0 : 1);
                if (first)
                    c.configure(s[cs::kComp1], s[cs::kComp1 + 1], s[cs::kComp1 + 2], s[cs::kComp1 + 3],
                                s[cs::kComp1 + 4], s[cs::kComp1 + 4], 0.0f, 1.0f, true);
                else
                    c.configure(-24.0f, 3.0f, 4.0f, 2.0f, 80.0f, 700.0f, 0.0f, 1.0f, true);
                if (!warmed) return;
                std::vector<float> early(x.begin(), x.begin() + 2400);
                c.process(qm::StereoBlock{early.data(), early.data()}, 2400);
            };
            qm::ChainCompressor render, plain, full;
            setUp(render);
            setUp(plain);
            setUp(full);
            std::vector<float> take = x, plainTake = x, means;
            const qm::StageTrials got =
                qm::renderWithTrials(a, take, blockLength, trial, render, &means, kRate, first ? nullptr : &before);
            EXPECT_EQ(got.inputLoudness, before);
            EXPECT_EQ(got.lighterDrop, qm::compTrialDrop(a, x, blockLength, trial, kRate, before));
            EXPECT_EQ(got.heavierDrop, qm::compTrialDrop(a, x, blockLength, heavier, kRate, before));
            EXPECT_GT(got.heavierDrop, got.lighterDrop + 1.0f);
            qm::forBlocks(plainTake, blockLength, [&](qm::StereoBlock b, int frames) { plain.process(b, frames); });
            ASSERT_EQ(take, plainTake);
            EXPECT_EQ(got.renderedLoudness, qm::activeLoudness(a, plainTake, kRate));
            float p95 = 0, mean = 0, p95Full = 0, meanFull = 0;
            qm::maskedBlockStats(means, mask, p95, mean);
            qm::blockGainReductionFullRate(x.data(), n, blockLength, mask, full, p95Full, meanFull);
            EXPECT_GT(p95, 0.5f);
            EXPECT_EQ(p95, p95Full);
            EXPECT_EQ(mean, meanFull);

            // Trials stepping on the search's detector levels: the render, its loudness and block means
            // as before, bit for bit; the drops within a few hundredths of a dB of the full-rate trials'.
            qm::CompEnvelopes levels;
            qm::decimateDetectorLevels(levels, x, nullptr, kRate, first ? 0 : 1);
            qm::ChainCompressor leveled;
            setUp(leveled);
            std::vector<float> leveledTake = x, leveledMeans;
            const qm::StageTrials stepped = qm::renderWithTrials(a, leveledTake, blockLength, trial, leveled,
                                                                 &leveledMeans, kRate, first ? nullptr : &before,
                                                                 nullptr, &levels);
            EXPECT_EQ(stepped.inputLoudness, before);
            EXPECT_EQ(stepped.renderedLoudness, got.renderedLoudness);
            EXPECT_EQ(leveledTake, take);
            EXPECT_EQ(leveledMeans, means);
            EXPECT_NEAR(stepped.lighterDrop, got.lighterDrop, 0.03f);
            EXPECT_NEAR(stepped.heavierDrop, got.heavierDrop, 0.03f);
        }
    }
}

TEST(CompTrialDrop, TrialThresholdsSitAroundTheStagesSetting) {
    const qm::ChainSettings s = compLayout();
    // slope 0.5: the lighter trials 0.5 x 4 / 0.5 = 4 dB above, the heavier (H - 4) / 0.5 below.
    struct Case {
        qm::CompTrialKind kind;
        float threshold;  // where a 0 dBFS-peak hard-knee level meets it: reduction = slope x (0 - t)
    };
    const Case cases[] = {{qm::CompTrialKind::Comp1Lighter, -20.0f + 4.0f},
                          {qm::CompTrialKind::Comp1Heavier, -20.0f - 16.0f},
                          {qm::CompTrialKind::Comp2Lighter, -30.0f + 4.0f},
                          {qm::CompTrialKind::Comp2Heavier, -30.0f - 12.0f}};
    for (const Case& c : cases) {
        qm::ChainSettings hard = s;
        hard[cs::kComp1 + 1] = hard[cs::kComp2 + 1] = 2.0f;
        hard[cs::kComp1 + 2] = hard[cs::kComp2 + 2] = 0.0f;
        const qm::CompTrial trial{c.kind, &hard, 4.0f, 0.5f, -30.0f};
        qm::ChainCompressor comp;
        qm::setupCompTrial(trial, comp, kRate);
        float gr = 0.0f;
        // A steady full-scale level: peak 1 for the peak detector, a sine's power for the power one.
        for (int i = 0; i < 48000; ++i) gr = comp.computeGain(1.0f, 0.5f);
        EXPECT_NEAR(gr, 0.5f * (0.0f - c.threshold), 0.05f) << static_cast<int>(c.kind);
    }
}

TEST(SpreadUnderComp, NoCompressionGivesTheTakesOwnMomentarySpread) {
    const std::vector<float> x = swingingTone(6.0);
    const qm::TakeAnalysis a = uniformAnalysis(x.size());
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    const std::vector<float> k = qm::kWeightTake(x, kRate);
    qm::ActiveWindows windows(a, n, kRate);
    windows.add(x.data(), n);
    const std::vector<float>& momentary = windows.loose();
    ASSERT_GT(momentary.size(), 8u);
    const float expected = qm::pct::quantile(momentary, 0.9) - qm::pct::quantile(momentary, 0.1);

    const qm::ChainSettings s = compLayout();
    const std::vector<std::uint8_t> mask = qm::voicedBlockMask(a, n, 480);
    qm::CompEnvelopes e;
    qm::decimateEnvelopes(e, x, &k, kRate);
    const qm::SpreadSearch search{&a, &e, &s, 480, &mask, kRate};
    float reduction = -1.0f, spread = 0.0f;
    qm::spreadAtThreshold(search, reduction, spread, 100.0f);
    EXPECT_EQ(reduction, 0.0f);
    EXPECT_GT(expected, 15.0f);
    EXPECT_NEAR(spread, expected, 0.05f);

    // Lower thresholds even the take more, at a growing reduction.
    float lastSpread = spread, lastReduction = reduction;
    for (const float t : {-15.0f, -25.0f, -35.0f}) {
        qm::spreadAtThreshold(search, reduction, spread, t);
        EXPECT_LT(spread, lastSpread - 1.0f) << t;
        EXPECT_GT(reduction, lastReduction + 1.0f) << t;
        lastSpread = spread;
        lastReduction = reduction;
    }
}

TEST(SpreadUnderComp, DetectorLevelsMadeOnceGiveTheSearchesTheirOwnAnswers) {
    // The searches' measures with the detector levels made beforehand, bit for bit as they give them
    // with their own detector pass: comp 1's block reductions, comp 2's spread and mean reduction.
    std::vector<float> x = swingingTone(6.0);
    const std::vector<float> hiss = test::whiteNoise(x.size(), 0.02, 5);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += hiss[i];
    const qm::TakeAnalysis a = uniformAnalysis(x.size());
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    const std::vector<float> k = qm::kWeightTake(x, kRate);
    const qm::ChainSettings s = compLayout();
    const std::vector<std::uint8_t> mask = qm::voicedBlockMask(a, n, 480);
    qm::CompEnvelopes own, made, leanPeak, leanPower;
    qm::decimateEnvelopes(own, x, &k, kRate);
    qm::decimateEnvelopes(made, x, &k, kRate);
    qm::addDetectorLevels(made, 0);
    qm::addDetectorLevels(made, 1);
    // The levels alone, made as the take is decimated (runs that do not divide the groups), as the stages
    // make them.
    qm::decimateDetectorLevels(leanPeak, x, nullptr, kRate, 0);
    qm::decimateDetectorLevels(leanPower, x, &k, kRate, 1);
    ASSERT_NE(own.groups % 1024, 0u);
    const qm::CompEnvelopes* peakSets[3] = {&own, &made, &leanPeak};
    const qm::CompEnvelopes* powerSets[3] = {&own, &made, &leanPower};
    for (const float t : {-45.0f, -30.0f, -18.0f}) {
        SCOPED_TRACE(testing::Message() << "threshold " << t);
        float p95[3], mean[3];
        for (int i = 0; i < 3; ++i) {
            qm::ChainCompressor c;
            c.prepare(1, own.rate, 0);
            c.configure(t, 4.0f, 3.0f, 1.0f, 80.0f, 80.0f, 0.0f, 1.0f, true);
            qm::blockGainReduction(*peakSets[i], 480, mask, c, p95[i], mean[i]);
        }
        EXPECT_GT(p95[0], 0.5f);
        float reduction[3], spread[3];
        for (int i = 0; i < 3; ++i)
            qm::spreadAtThreshold({&a, powerSets[i], &s, 480, &mask, kRate}, reduction[i], spread[i], t);
        EXPECT_GT(reduction[0], 0.5f);
        for (int i = 1; i < 3; ++i) {
            SCOPED_TRACE(i == 1 ? "levels added" : "levels alone");
            EXPECT_EQ(std::bit_cast<std::uint32_t>(p95[i]), std::bit_cast<std::uint32_t>(p95[0]));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(mean[i]), std::bit_cast<std::uint32_t>(mean[0]));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(reduction[i]), std::bit_cast<std::uint32_t>(reduction[0]));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(spread[i]), std::bit_cast<std::uint32_t>(spread[0]));
        }
    }
}

TEST(SpreadUnderComp, TooLittleMaterialGivesTheFixedAnswers) {
    const qm::ChainSettings s = compLayout();
    struct Case {
        const char* name;
        std::size_t samples;
        bool classes;
        bool masked;
        bool fixedSpread;  // 6 LU
    };
    // Three groups give no window, four only one; a take without classes counts no window.
    const Case cases[] = {{"three groups", 3 * 4800 + 4799, true, true, true},
                          {"four groups", 4 * 4800, true, true, true},
                          {"no classes", 6 * 48000, false, true, true},
                          {"nothing masked", 6 * 48000, true, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x = swingingTone(static_cast<double>(c.samples) / kRate);
        const std::int64_t n = static_cast<std::int64_t>(x.size());
        qm::TakeAnalysis a = uniformAnalysis(x.size());
        std::vector<std::uint8_t> mask = qm::voicedBlockMask(a, n, 480);
        if (!c.classes) a.frameClasses.clear();
        if (!c.masked) std::fill(mask.begin(), mask.end(), std::uint8_t{0});
        const std::vector<float> k = qm::kWeightTake(x, kRate);
        qm::CompEnvelopes e;
        qm::decimateEnvelopes(e, x, &k, kRate);
        float reduction = -1.0f, spread = 0.0f;
        qm::spreadAtThreshold({&a, &e, &s, 480, &mask, kRate}, reduction, spread, -45.0f);
        if (c.masked) {
            EXPECT_GT(reduction, 0.5f);
        } else {
            EXPECT_EQ(reduction, 0.0f);
        }
        if (c.fixedSpread) {
            EXPECT_EQ(spread, 6.0f);
        } else {
            EXPECT_NE(spread, 6.0f);
        }
    }
}

TEST(BandDetector, BinsAroundTheLevel) {
    struct Case {
        float value;
        int bin;
    };
    for (const Case c : {Case{-12.5f, 0}, Case{-12.0f, 0}, Case{-11.5f, 0}, Case{-0.5f, 11}, Case{0.0f, 12},
                         Case{10.9f, 22}, Case{11.0f, 23}, Case{30.0f, 23}, Case{NAN, 0}})
        EXPECT_EQ(qm::detectorBin(-20.0f + c.value, -20.0f), c.bin) << c.value;
}

TEST(BandDetector, TooFewVoicedBlocksGiveTheFallbackAndABell) {
    // 99 whole voiced blocks of 480 samples.
    const std::vector<float> x = test::sine(3000.0, kRate, 99 * 480 + 100, 0.3);
    const qm::TakeAnalysis a = uniformAnalysis(x.size());
    const std::vector<std::uint8_t> mask = qm::voicedBlockMask(a, static_cast<std::int64_t>(x.size()), 480);
    struct Case {
        float percentile;
        float fallback;
        int peak;
    };
    for (const Case c : {Case{80.0f, -16.5f, 9}, Case{60.0f, -5.0f, 11}, Case{70.0f, -1.0f, 9}}) {
        float h[qm::kDetectorBins];
        const float level = qm::bandDetectorLevel(a, x.data(), static_cast<std::int64_t>(x.size()), 480, mask, h, kRate,
                                                  3000.0, 1.4, c.percentile, c.fallback);
        EXPECT_EQ(level, c.fallback);
        EXPECT_EQ(std::max_element(h, h + qm::kDetectorBins) - h, c.peak) << c.percentile;
        EXPECT_NEAR(std::accumulate(h, h + qm::kDetectorBins, 0.0), 1.0, 1e-5);
    }
}

TEST(BandDetector, MeasuresTheBandAgainstTheWholeSignal) {
    // 2 s of a 3 kHz tone, then 2 s of a 300 Hz tone: the 3 kHz band reads ~0 dB on the first half and
    // far below on the second; percentile 80 picks the first, 20 the second.
    std::vector<float> x = test::sine(3000.0, kRate, 96000, 0.3);
    const std::vector<float> low = test::sine(300.0, kRate, 96000, 0.3);
    x.insert(x.end(), low.begin(), low.end());
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    const qm::TakeAnalysis a = uniformAnalysis(x.size());
    const std::vector<std::uint8_t> mask = qm::voicedBlockMask(a, n, 480);
    float h[qm::kDetectorBins];
    const float high = qm::bandDetectorLevel(a, x.data(), n, 480, mask, h, kRate, 3000.0, 1.4, 80.0f, -16.5f);
    EXPECT_NEAR(high, 0.0f, 1.0f);
    EXPECT_GT(h[12] + h[11], 0.45f) << "the tone's half sits at the level";
    EXPECT_GT(h[0], 0.4f) << "the other half lies far under it";
    const float under = qm::bandDetectorLevel(a, x.data(), n, 480, mask, h, kRate, 3000.0, 1.4, 20.0f, -16.5f);
    EXPECT_LT(under, -15.0f);
    EXPECT_GT(h[23], 0.45f) << "the tone's half lies far above it";
    // Unvoiced blocks are not measured.
    const qm::TakeAnalysis silent = uniformAnalysis(x.size(), qm::FrameClass::Silent);
    EXPECT_EQ(qm::bandDetectorLevel(silent, x.data(), n, 480, mask, h, kRate, 3000.0, 1.4, 80.0f, -16.5f), -16.5f);
}

TEST(BandDetector, TwoDetectorsInOnePassGiveWhatEachGivesAlone) {
    // A moving tone under noise, blocks of 441 (not a multiple of the detector's pieces), a partial block
    // at the end: a band-pass and a high-pass run side by side, each level bit for bit its own pass's,
    // whether they share the whole signal's envelope (same times) or not (the high-pass slower).
    std::vector<float> x = swingingTone(3.0);
    const std::vector<float> hiss = test::whiteNoise(x.size(), 0.05, 7);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += hiss[i];
    const auto n = static_cast<std::int64_t>(x.size() - 100);
    const qm::TakeAnalysis a = uniformAnalysis(x.size());
    const std::vector<std::uint8_t> mask = qm::voicedBlockMask(a, n, 441);
    auto bits = [](const std::vector<float>& v) {
        std::vector<std::uint32_t> b;
        for (const float f : v) b.push_back(std::bit_cast<std::uint32_t>(f));
        return b;
    };
    for (const bool sameTimes : {true, false}) {
        SCOPED_TRACE(sameTimes ? "same times" : "own times");
        auto setup = [&](qm::DynamicDetector& d, int type) {
            qm::setupDetector(d, type, kRate, 2500.0, 1.4);
            if (!sameTimes && type == 2) d.release = 0.9995f;
        };
        qm::DynamicDetector band, high, bandAlone, highAlone;
        setup(band, 0);
        setup(high, 2);
        setup(bandAlone, 0);
        setup(highAlone, 2);
        std::vector<float> bandLevels, highLevels;
        qm::detectorLevels(a, x.data(), n, 441, mask, band, high, bandLevels, highLevels);
        const std::vector<float> bandWant = qm::detectorLevels(a, x.data(), n, 441, mask, bandAlone);
        const std::vector<float> highWant = qm::detectorLevels(a, x.data(), n, 441, mask, highAlone);
        ASSERT_GT(bandWant.size(), 250u);
        EXPECT_EQ(bits(bandLevels), bits(bandWant));
        EXPECT_EQ(bits(highLevels), bits(highWant));
        EXPECT_NE(bits(bandLevels), bits(highLevels));
    }
}

TEST(BandDetector, LevelsFollowTheScalarDefinitionOnEveryTarget) {
    // Each block's level is the mean over its samples of the band envelope's dB less the whole signal's
    // (each envelope with the detector's times), written out here sample by sample. Every target's pass
    // (lanes, or envelopes in NEON beside scalar filters on armv7) keeps those operations in their order:
    // bit for bit, for one detector and for two with shared or own times.
    std::vector<float> x = swingingTone(2.0);
    const std::vector<float> hiss = test::whiteNoise(x.size(), 0.05, 11);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += hiss[i];
    const auto n = static_cast<std::int64_t>(x.size() - 37);
    const std::int64_t block = 441;
    const qm::TakeAnalysis a = uniformAnalysis(x.size());
    const std::vector<std::uint8_t> mask = qm::voicedBlockMask(a, n, block);
    const auto reference = [&](qm::DynamicDetector d) {
        std::vector<float> out;
        float band = 0.0f, whole = 0.0f;
        for (std::int64_t b = 0; b < n / block; ++b) {
            double sum = 0.0;
            for (std::int64_t i = b * block; i < (b + 1) * block; ++i) {
                const double y = d.state.step(d.filter, x[static_cast<std::size_t>(i)]);
                band = qm::envelopeStep(band, static_cast<float>(std::fabs(y)), d.attack, d.release);
                whole = qm::envelopeStep(whole, std::fabs(x[static_cast<std::size_t>(i)]), d.attack, d.release);
                sum += static_cast<double>(qm::ampToDb(band + 1e-7f + 1e-15f)) - qm::ampToDb(whole + 1e-7f + 1e-15f);
            }
            if (mask[static_cast<std::size_t>(b)] != 0) out.push_back(static_cast<float>(sum / static_cast<double>(block)));
        }
        return out;
    };
    auto bits = [](const std::vector<float>& v) {
        std::vector<std::uint32_t> b;
        for (const float f : v) b.push_back(std::bit_cast<std::uint32_t>(f));
        return b;
    };
    for (const bool sameTimes : {true, false}) {
        SCOPED_TRACE(sameTimes ? "same times" : "own times");
        qm::DynamicDetector low, high;
        qm::setupDetector(low, 1, kRate, 400.0, 1.4);
        qm::setupDetector(high, 2, kRate, 3000.0, 1.4);
        if (!sameTimes) high.release = 0.9995f;
        const std::vector<float> lowWant = reference(low), highWant = reference(high);
        ASSERT_GT(lowWant.size(), 150u);
        std::vector<float> lowLevels, highLevels;
        qm::detectorLevels(a, x.data(), n, block, mask, low, high, lowLevels, highLevels);
        EXPECT_EQ(bits(lowLevels), bits(lowWant));
        EXPECT_EQ(bits(highLevels), bits(highWant));
        qm::setupDetector(high, 2, kRate, 3000.0, 1.4);
        if (!sameTimes) high.release = 0.9995f;
        EXPECT_EQ(bits(qm::detectorLevels(a, x.data(), n, block, mask, high)), bits(highWant));
    }
}

TEST(ResetBanks, HighBankAndSibilanceBankByRate) {
    const float high[6] = {180, 250, 355, 500, 710, 1000};
    const float nominal[8] = {2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500};
    for (const double rate : {44100.0, 22050.0}) {
        qm::ChainSettings s;
        qm::ChainSettings::setDefaults(s);
        for (int i = cs::kHighBank; i < cs::kBankWorking; ++i) s[i] = -7.0f;
        qm::ChainSettings::resetBanks(s, rate);
        for (int j = 0; j < 6; ++j) {
            const qm::BankBandSpec b = s.bankBand(cs::kHighBank + 8 * j);
            EXPECT_EQ(b.frequencyHz, high[j]);
            EXPECT_EQ(b.q, 1.5f);
            EXPECT_EQ(b.threshold1Db, 40.0f);
            EXPECT_EQ(b.depth1Db, 0.0f);
            EXPECT_EQ(b.slope1, 0.6f);
            EXPECT_EQ(b.threshold2Db, 40.0f);
            EXPECT_EQ(b.depth2Db, 0.0f);
            EXPECT_EQ(b.slope2, 0.8f);
        }
        for (int j = 0; j < 8; ++j) {
            const qm::BankBandSpec b = s.bankBand(cs::kSibilanceBank + 8 * j);
            const float expected = rate > 40000.0 ? nominal[j] : std::min(nominal[j], 9261.0f);
            EXPECT_EQ(b.frequencyHz, expected) << rate << " band " << j;
            EXPECT_EQ(b.q, j < 7 ? 3.0f : 1.4f);
            EXPECT_EQ(b.depth1Db + b.depth2Db, 0.0f);
            EXPECT_EQ(b.threshold1Db + b.threshold2Db, 80.0f);
        }
    }
}

}  // namespace
