// The rack's multiband dynamics on generated signals: the compensated band sum at zero mix, the
// per-band static curve and range limit, automatic thresholds before anything is learned, band times,
// learning against a brute-force percentile, the band-count hand-over and edge glides without clicks,
// switching without clicks, profile restore, and the shared structural checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "data/CompressorModels.h"
#include "rack/LearnedProfile.h"
#include "rack/MultibandDynamics.h"
#include "rack/Rack.h"
#include "rack/dsp/CrossoverBank.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"
#include "support/SungTake.h"

namespace {

using qm::SuiteSettings;
using qm::suite::MultibandDynamics;
using M = MultibandDynamics;

using test::kRate;

SuiteSettings bandsSettings(std::initializer_list<std::pair<int, float>> changes = {}) {
    SuiteSettings s = SuiteSettings::defaults();
    s[qm::suite_index::kSuiteOn] = 1.0f;
    s[qm::suite_index::kMbOn] = 1.0f;
    for (const auto& [row, value] : changes) s[row] = value;
    return s;
}

// Prepared, enabled and past its fade.
std::unique_ptr<M> module(const SuiteSettings& s) {
    auto m = std::make_unique<M>();
    m->prepare(kRate);
    m->applySettings(s, true);
    m->ramp.current = 1.0f;
    return m;
}

void run(M& m, std::vector<float>& l, std::vector<float>& r, int block = 256) {
    for (std::size_t pos = 0; pos < l.size(); pos += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), l.size() - pos));
        m.process({l.data() + pos, r.data() + pos}, n);
    }
}

// What the rack does with an apply: a band-count change while the module sounds waits for the module.
void rackApply(M& m, const SuiteSettings& s) {
    if (m.ramp.live() && M::bandsForChoice(s[qm::suite_index::kMbBands]) != m.bandCount()) {
        m.pendingSettings = s;
        m.pending = true;
    } else {
        m.pending = false;
        m.applySettings(s, true);
    }
}

double largestStep(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double step = 0.0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < to; ++i)
        step = std::max(step, std::fabs(double(x[i]) - x[i - 1]));
    return step;
}

// ---------------------------------------------------------------------------------------------
// Processing

TEST(MultibandDynamics, ZeroMixOutputsTheCompensatedBandSum) {
    auto m = module(bandsSettings({{M::kRowMix, 0.0f}, {M::kRowAmount, 24.0f}}));
    std::vector<float> l = test::pinkNoise(24000, 0.3, 1), r = test::pinkNoise(24000, 0.3, 2);
    const std::vector<float> l0 = l, r0 = r;
    run(*m, l, r);

    qm::CrossoverBank bank;
    bank.setSampleRate(kRate);
    bank.design(4, 150.0f, 8000.0f);
    float band[16][2];
    double err = 0.0, ref = 0.0;
    for (std::size_t i = 0; i < l0.size(); ++i) {
        bank.split(band, true, l0[i], r0[i]);
        float sl = 0.0f, sr = 0.0f;
        for (int k = 0; k < 4; ++k) sl += band[k][0], sr += band[k][1];
        err += (double(l[i]) - sl) * (double(l[i]) - sl) + (double(r[i]) - sr) * (double(r[i]) - sr);
        ref += double(sl) * sl + double(sr) * sr;
    }
    EXPECT_LT(10.0 * std::log10(err / ref), -120.0);
}

// The module's runs against the per-frame chain written out: each band's detector (peak or RMS),
// static curve, envelope and gain over the split, summed in band order. Every model (peak and RMS
// detectors, soft and exponential curves, level offsets), hard and soft knees, with and without the
// range limit, band counts that fill the vectors and that do not; manual thresholds, so the output
// depends on nothing learned. Bit for bit.
TEST(MultibandDynamics, RunsGiveThePerFrameChainBitForBit) {
    struct Case {
        float model, bandsChoice, kneeDb, rangeDb;
    };
    const Case cases[] = {{0, 3, 6, 12}, {1, 0, 0, 40}, {2, 2, 6, 40}, {3, 4, 12, 12}, {4, 3, 0, 12},
                          {5, 1, 6, 12}, {6, 3, 6, 40}, {7, 2, 3, 20}};
    std::vector<float> l0 = test::pinkNoise(48000, 0.3, 11), r0 = test::pinkNoise(48000, 0.2, 12);
    const std::vector<float> tone = test::sine(220.0, kRate, 48000, 0.4);
    for (std::size_t i = 0; i < l0.size(); ++i) {
        const float pulse = (i / 1200) % 5 == 4 ? 0.05f : 1.0f;  // long loud stretches and drops for the envelopes
        l0[i] = pulse * (l0[i] + tone[i]);
        r0[i] = pulse * r0[i];
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "model " << c.model << " bands " << c.bandsChoice << " knee " << c.kneeDb
                                        << " range " << c.rangeDb);
        SuiteSettings s = bandsSettings({{M::kRowAuto, 0.0f}, {M::kRowModel, c.model}, {M::kRowBands, c.bandsChoice},
                                         {M::kRowKnee, c.kneeDb}, {M::kRowRange, c.rangeDb}, {M::kRowRatio, 6.0f},
                                         {M::kRowMix, 100.0f}, {M::kRowMakeup, 0.0f}});
        for (int k = 0; k < M::kMaxBands; ++k) s[M::kRowThreshold + k] = -34.0f + 1.5f * static_cast<float>(k);
        auto m = module(s);
        const int bands = m->bandCount();
        qm::CrossoverBank bank = m->crossover();
        const qm::CompressorModel& row = qm::compressorModel(static_cast<int>(c.model));
        const float rmsStep = row.rmsMs > 0.0f ? qm::onePoleCoeff(row.rmsMs * 0.001, kRate) : 1.0f;
        qm::GainEnvelope envelope[M::kMaxBands];
        float rms[M::kMaxBands] = {};
        std::vector<float> wantL(l0.size()), wantR(l0.size());
        float band[M::kMaxBands][2];
        for (std::size_t i = 0; i < l0.size(); ++i) {
            bank.split(band, true, l0[i], r0[i]);
            float dryL = 0.0f, dryR = 0.0f, wetL = 0.0f, wetR = 0.0f;
            for (int k = 0; k < bands; ++k) {
                const float bl = band[k][0], br = band[k][1];
                const float mid = qm::boundedSample(0.5f * bl + 0.5f * br);
                float levelDb = 6.0206f * qm::fastLog2(std::fabs(mid) + 1e-15f);
                if (row.rmsDetector) {
                    rms[k] += (mid * mid - rms[k]) * rmsStep;
                    levelDb = 3.0103f * qm::fastLog2(rms[k] + 1e-30f) + 3.0103f;
                }
                const float reduction = envelope[k].next(m->curve().reductionDb(levelDb, m->thresholdDb(k)), m->bandTimes(k));
                const float g = reduction > 0.0f ? qm::fastExp2(-reduction * 0.1660964f) : 1.0f;
                dryL += bl, dryR += br;
                wetL += bl * g, wetR += br * g;
            }
            wantL[i] = l0[i] + (dryL + (wetL * 1.0f - dryL) * 1.0f - l0[i]) * 1.0f;
            wantR[i] = r0[i] + (dryR + (wetR * 1.0f - dryR) * 1.0f - r0[i]) * 1.0f;
        }
        std::vector<float> l = l0, r = r0;
        run(*m, l, r, 37);
        EXPECT_EQ(l, wantL);
        EXPECT_EQ(r, wantR);
        EXPECT_NE(l, l0);
    }
}

// 3 bands at 60 / 12000 Hz, a 1 kHz tone in the middle band at -10 dBFS against a 0 / -30 / 0
// threshold, 4:1 hard knee: 20 dB over gives 15 dB, softened by a 12 dB range to 11.4 dB.
TEST(MultibandDynamics, MiddleBandFollowsTheStaticCurveAndRange) {
    struct Case {
        float rangeDb, fallDb;
    };
    for (const Case c : {Case{40.0f, 15.0f}, Case{12.0f, 11.4f}}) {
        SCOPED_TRACE(c.rangeDb);
        SuiteSettings s = bandsSettings({{M::kRowAuto, 0.0f}, {M::kRowBands, 0.0f}, {M::kRowLow, 60.0f},
                                    {M::kRowHigh, 12000.0f}, {M::kRowModel, 0.0f}, {M::kRowKnee, 0.0f},
                                    {M::kRowRatio, 4.0f}, {M::kRowRange, c.rangeDb}});
        s[M::kRowThreshold] = 0.0f;
        s[M::kRowThreshold + 1] = -30.0f;
        s[M::kRowThreshold + 2] = 0.0f;
        auto m = module(s);
        ASSERT_EQ(m->bandCount(), 3);
        std::vector<float> l = test::sine(1000.0, kRate, 48000, 0.31622777), r = l;
        run(*m, l, r);
        const std::size_t n = 12000;  // the last 0.25 s, whole cycles
        const double out = std::abs(test::dftAt(l.data() + l.size() - n, n, 1000.0, kRate));
        EXPECT_NEAR(20.0 * std::log10(0.31622777 / out), c.fallDb, 1.0);
    }
}

TEST(MultibandDynamics, AutoWithNothingLearnedUsesTheDefaultBandLevels) {
    // Centres 93.75, ~405, ~2960 and 12800 Hz; default levels -17, -15, -15, -15 - 6 log2(12800 / 3000),
    // plus the Clean VCA crest of 3.5 dB, minus the 6 dB amount.
    const float want[4] = {-19.5f, -17.5f, -17.5f, static_cast<float>(-11.0 - 4.0 - 6.0 * std::log2(12800.0 / 3000.0) + 3.5 - 6.0)};
    auto automatic = module(bandsSettings());
    ASSERT_EQ(automatic->bandCount(), 4);
    EXPECT_NEAR(automatic->bandCentreHz(0), 93.75f, 0.01f);
    EXPECT_NEAR(automatic->bandCentreHz(1), 405.0f, 1.0f);
    EXPECT_NEAR(automatic->bandCentreHz(2), 2960.0f, 5.0f);
    EXPECT_NEAR(automatic->bandCentreHz(3), 12800.0f, 0.5f);
    EXPECT_NEAR(want[3], -30.06f, 0.01f);

    // Manual mode with those thresholds, and trims that manual mode must ignore.
    SuiteSettings manualSettings = bandsSettings({{M::kRowAuto, 0.0f}});
    for (int k = 0; k < 4; ++k) {
        manualSettings[M::kRowThreshold + k] = want[k];
        manualSettings[M::kRowTrim + k] = 7.0f;
    }
    auto manual = module(manualSettings);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(automatic->thresholdDb(k), want[k], 1e-4f) << "band " << k;
        EXPECT_EQ(manual->thresholdDb(k), want[k]) << "band " << k;
    }

    std::vector<float> l = test::pinkNoise(48000, 0.3, 3), r = test::pinkNoise(48000, 0.3, 4);
    std::vector<float> l2 = l, r2 = r;
    run(*automatic, l, r);
    run(*manual, l2, r2);
    EXPECT_GT(automatic->finalReductionDb(1), 1.0f);  // it does compress
    double err = 0.0, ref = 0.0;
    for (std::size_t i = 0; i < l.size(); ++i) {
        err += (double(l[i]) - l2[i]) * (double(l[i]) - l2[i]);
        ref += double(l2[i]) * l2[i];
    }
    EXPECT_LT(10.0 * std::log10(err / ref + 1e-300), -100.0);

    // Trims count in auto mode.
    SuiteSettings trimmed = bandsSettings();
    trimmed[M::kRowTrim + 2] = -3.0f;
    automatic->applySettings(trimmed, true);
    EXPECT_NEAR(automatic->thresholdDb(2), want[2] - 3.0f, 1e-4f);
}

TEST(MultibandDynamics, BandTimesScaleWithTheBandCentre) {
    // 3 bands at 100 / 2500 Hz: band 0 centred at 62.5 Hz, band 1 at 500 Hz.
    auto m = module(bandsSettings({{M::kRowBands, 0.0f}, {M::kRowLow, 100.0f}, {M::kRowHigh, 2500.0f},
                              {M::kRowAttack, 10.0f}, {M::kRowRelease, 100.0f}}));
    ASSERT_NEAR(m->bandCentreHz(0), 62.5f, 0.01f);
    ASSERT_NEAR(m->bandCentreHz(1), 500.0f, 0.05f);
    const auto ms = [](float pole) { return -1000.0 / (kRate * std::log(double(pole))); };
    EXPECT_NEAR(ms(m->bandTimes(1).attack), 10.0, 0.01);
    EXPECT_NEAR(ms(m->bandTimes(1).release), 100.0, 0.1);
    EXPECT_NEAR(ms(m->bandTimes(0).attack) / 10.0, 2.07, 0.005);
    EXPECT_NEAR(ms(m->bandTimes(0).release) / 100.0, 2.07, 0.005);
    // The top band's factor is held at its floor of 0.4 (centre 4 kHz would give 0.48).
    EXPECT_LT(ms(m->bandTimes(2).attack), 10.0);
}

TEST(MultibandDynamics, AliasedBlockIsTheLeftChannelOfAStereoPair) {
    const SuiteSettings s = bandsSettings({{M::kRowAmount, 18.0f}, {M::kRowMakeup, 3.0f}});
    auto stereo = module(s), mono = module(s);
    std::vector<float> l = test::pinkNoise(24064, 0.3, 5), r = l, x = l;  // whole blocks
    run(*stereo, l, r);
    for (std::size_t pos = 0; pos < x.size(); pos += 256) mono->process({x.data() + pos, x.data() + pos}, 256);
    EXPECT_EQ(x, l);
}

// ---------------------------------------------------------------------------------------------
// Learning

// Levels of the 4 default bands of a stereo signal every 16 frames, as the module measures them.
std::vector<std::vector<float>> bruteForceLevels(const std::vector<float>& l, const std::vector<float>& r) {
    qm::CrossoverBank bank;
    bank.setSampleRate(kRate);
    bank.design(4, 150.0f, 8000.0f);
    const float step = static_cast<float>(1.0 - std::exp(-1.0 / (0.01 * kRate)));
    float ms[4] = {}, band[16][2];
    std::vector<std::vector<float>> levels(4);
    for (std::size_t i = 0; i < l.size(); ++i) {
        bank.split(band, false, l[i], r[i]);
        for (int k = 0; k < 4; ++k) {
            const float b = 0.5f * band[k][0] + 0.5f * band[k][1];
            ms[k] += (b * b - ms[k]) * step;
            if ((i + 1) % 16 == 0) levels[k].push_back(10.0f * std::log10(ms[k] + 1e-30f) + 3.0103f);
        }
    }
    return levels;
}

TEST(MultibandDynamics, LearnsEachBandsNinetiethPercentileWhileOff) {
    std::vector<float> l = test::pinkNoise(480000, 0.2, 7), r = test::pinkNoise(480000, 0.2, 8);
    M m;
    m.prepare(kRate);
    m.applySettings(bandsSettings(), false);
    auto feed = [&](std::size_t from, std::size_t to) {
        std::vector<float> a(l.begin() + from, l.begin() + to), b(r.begin() + from, r.begin() + to);
        run(m, a, b);
        EXPECT_TRUE(std::equal(a.begin(), a.end(), l.begin() + from)) << "audio touched while off";
    };
    feed(0, 120000);  // 2.5 s: two counted seconds, a total under 2
    EXPECT_FALSE(m.hasLearned);
    feed(120000, 168000);  // 3.5 s: the third counted second
    EXPECT_TRUE(m.hasLearned);
    feed(168000, l.size());

    const auto levels = bruteForceLevels(l, r);
    for (int k = 0; k < 4; ++k) {
        std::vector<float> v(levels[k].begin() + 10, levels[k].end());
        std::sort(v.begin(), v.end());
        const float p90 = v[static_cast<std::size_t>(0.9 * double(v.size()))];
        EXPECT_NEAR(m.learnedLevelDb[k], p90, 1.0f) << "band " << k;
    }
    // The thresholds follow: learned level + crest - amount.
    EXPECT_NEAR(m.thresholdDb(1), m.learnedLevelDb[1] + 3.5f - 6.0f, 1e-4f);
}

// Off, the lower two splits run at half the rate on the top split's low side; what the bands learn
// from real takes (espeak speech in two voices, a sung take with sibilants and breaths, each over a
// -60 dB floor, in calls of odd lengths, with the module switched on and off again half-way) stays
// well within a 1 dB bin of what the full-rate bank learns: the learned levels, the 50 to 95 %
// points of each histogram and the counted seconds. Where the top split sits above a sixth of the
// rate (or another band count) the full-rate bank runs as before.
TEST(MultibandDynamics, HalfRateAnalysisLearnsWhatTheFullRateBankLearns) {
    const char* text = "Seven silver swans swam south, and nobody knew why the river ran so slowly that year. "
                       "She sells sea shells; my mother always said a warm evening was worth more than a letter.";
    const std::vector<test::NamedTake> takes = test::speechAndSungTakes(text);
    const auto point = [](const M& m, int k, float share) {
        float sum = 0.0f;
        for (int b = 0; b < M::kBins; ++b) {
            sum += m.histogram[k][b];
            if (sum >= share * m.histogramTotal[k]) return float(b);
        }
        return float(M::kBins);
    };
    for (const test::NamedTake& take : takes) {
        if (take.samples.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
        SCOPED_TRACE(take.what);
        std::vector<float> l = take.samples;
        const std::vector<float> floor = test::whiteNoise(l.size(), 1e-3, 5);
        for (std::size_t i = 0; i < l.size(); ++i) l[i] += floor[i];
        std::vector<float> r = l;
        for (std::size_t i = 0; i < r.size(); ++i) r[i] *= 0.8f;
        M half, full;
        full.halfRateAnalysis = false;
        for (M* m : {&half, &full}) {
            m->prepare(kRate);
            m->applySettings(bandsSettings(), false);
        }
        for (int pass = 0; pass < 2; ++pass) {  // twice over, so that the histograms also forget
            std::size_t from = 0;
            for (int call = 0; from < l.size(); ++call) {
                const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(37 + (call * 101) % 300), l.size() - from);
                if (pass == 1 && from < l.size() / 2 && from + n >= l.size() / 2) {
                    // On for a moment and off again: the analysis continues after the stereo split.
                    for (M* m : {&half, &full}) {
                        m->applySettings(bandsSettings(), true);
                        std::vector<float> a(l.begin() + from, l.begin() + from + n), b(r.begin() + from, r.begin() + from + n);
                        m->process({a.data(), b.data()}, static_cast<int>(n));
                        m->applySettings(bandsSettings(), false);
                        m->ramp.current = 0.0f;
                    }
                    from += n;
                    continue;
                }
                for (M* m : {&half, &full}) {
                    std::vector<float> a(l.begin() + from, l.begin() + from + n), b(r.begin() + from, r.begin() + from + n);
                    m->process({a.data(), b.data()}, static_cast<int>(n));
                }
                from += n;
            }
        }
        ASSERT_TRUE(full.hasLearned);
        ASSERT_TRUE(half.hasLearned);
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            EXPECT_NEAR(half.learnedLevelDb[k], full.learnedLevelDb[k], 0.1f);
            EXPECT_NEAR(half.histogramTotal[k], full.histogramTotal[k], 0.01f * full.histogramTotal[k]);
            for (const float share : {0.5f, 0.75f, 0.9f, 0.95f}) EXPECT_NEAR(point(half, k, share), point(full, k, share), 1.0f);
        }
    }
    // A top split above a sixth of the rate: the full-rate bank, bit for bit.
    std::vector<float> l = test::pinkNoise(96000, 0.2, 3), r = test::pinkNoise(96000, 0.2, 4);
    M high, reference;
    reference.halfRateAnalysis = false;
    for (M* m : {&high, &reference}) {
        m->prepare(kRate);
        m->applySettings(bandsSettings({{M::kRowHigh, 12000.0f}}), false);
        std::vector<float> a = l, b = r;
        run(*m, a, b, 200);
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(high.learnedLevelDb[k], reference.learnedLevelDb[k]);
}

TEST(MultibandDynamics, LearnsNothingUnderTheHoldOrFromSilentBands) {
    {
        M m;
        m.prepare(kRate);
        m.learningHold = true;
        std::vector<float> l = test::pinkNoise(240000, 0.2, 9), r = l;
        run(m, l, r);
        EXPECT_FALSE(m.hasLearned);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(m.histogramTotal[k], 0.0f);
    }
    {
        // A quiet 400 Hz tone, faded in so that its onset clicks nowhere, leaves the top band (above
        // 8 kHz) below -90 dB.
        M m;
        m.prepare(kRate);
        std::vector<float> l = test::sine(400.0, kRate, 240000, 0.03);
        for (std::size_t i = 0; i < 4800; ++i) l[i] *= static_cast<float>(0.5 - 0.5 * std::cos(3.14159265 * double(i) / 4800.0));
        std::vector<float> r = l;
        run(m, l, r);
        EXPECT_TRUE(m.hasLearned);
        EXPECT_EQ(m.histogramTotal[3], 0.0f);
        EXPECT_GT(m.histogramTotal[0], 2.0f);  // 34 dB down, still counted
        EXPECT_GT(m.histogramTotal[1], 2.0f);
        EXPECT_NEAR(m.learnedLevelDb[1], -30.5f, 1.0f);  // the tone's peak level
    }
}

TEST(MultibandDynamics, RestoreSeedsTheHistogramsAndChecksEachLevel) {
    M m;
    m.prepare(kRate);
    float levels[16];
    std::fill(levels, levels + 16, -20.0f);
    m.restoreProfile(levels);
    EXPECT_TRUE(m.hasLearned);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(m.learnedLevelDb[k], -20.0f);
        EXPECT_EQ(m.histogram[k][70], 2.0f);  // [-24, -23) dB
        EXPECT_EQ(m.histogram[k][74], 1.0f);  // [-20, -19) dB
        EXPECT_EQ(m.histogramTotal[k], 3.0f);
    }

    levels[3] = 20.0f;
    levels[5] = -150.0f;
    m.restoreProfile(levels);
    EXPECT_TRUE(m.hasLearned);
    EXPECT_EQ(m.learnedLevelDb[3], -17.0f);
    EXPECT_EQ(m.learnedLevelDb[5], -17.0f);
    EXPECT_EQ(m.histogram[3][73], 2.0f);  // seeded around -17 dB
    EXPECT_EQ(m.histogram[3][77], 1.0f);
    EXPECT_EQ(m.learnedLevelDb[4], -20.0f);

    std::fill(levels, levels + 16, -200.0f);
    m.restoreProfile(levels);
    EXPECT_FALSE(m.hasLearned);
    EXPECT_EQ(m.histogramTotal[0], 0.0f);
}

TEST(MultibandDynamics, RackProfileCarriesTheBandLevels) {
    using P = qm::LearnedProfile;
    for (const float level : {-20.0f, -200.0f}) {
        SCOPED_TRACE(level);
        qm::suite::Rack rack;
        rack.prepare(0, 0, kRate);
        P in;
        rack.captureProfile(in);
        for (int k = 0; k < 16; ++k) in[P::kMultiband + k] = level;
        rack.restoreProfile(in);
        P out;
        rack.captureProfile(out);
        for (int k = 0; k < 16; ++k) EXPECT_EQ(out[P::kMultiband + k], level) << "band " << k;
    }
}

// ---------------------------------------------------------------------------------------------
// Changes while running

TEST(MultibandDynamics, BandCountChangeFadesThroughTheInput) {
    // Two tones whose sample steps are small: a jump would stand out.
    std::vector<float> l = test::sine(200.0, kRate, 48000, 0.4), r = test::sine(3000.0, kRate, 48000, 0.1);
    for (std::size_t i = 0; i < l.size(); ++i) l[i] += r[i], r[i] = l[i] * 0.8f;
    const std::vector<float> l0 = l, r0 = r;
    const SuiteSettings four = bandsSettings({{M::kRowAmount, 18.0f}});
    SuiteSettings sixteen = four;
    sixteen[qm::suite_index::kMbBands] = 4.0f;

    auto m = module(four);
    const std::size_t change = 9600;
    m->process({l.data(), r.data()}, static_cast<int>(change));
    rackApply(*m, sixteen);
    ASSERT_TRUE(m->pending);
    for (std::size_t i = change; i < l.size(); ++i) {
        m->process({l.data() + i, r.data() + i}, 1);
        const std::size_t after = i + 1 - change;
        if (after == 480) {  // 10 ms: the input alone, then the switch
            EXPECT_EQ(l[i], l0[i]);
            EXPECT_EQ(m->bandCount(), 16);
            EXPECT_FALSE(m->pending);
        }
        if (after == 479) {
            EXPECT_EQ(m->bandCount(), 4);
        }
        if (after == 960) {
            EXPECT_EQ(m->crossfadePosition(), 1.0f);  // back after another 10 ms
        }
    }
    EXPECT_LE(largestStep(l, change - 480, change + 1440), 1.5 * largestStep(l0, change - 480, change + 1440));
    EXPECT_LE(largestStep(r, change - 480, change + 1440), 1.5 * largestStep(r0, change - 480, change + 1440));
}

TEST(MultibandDynamics, BandCountChangeAppliesAtOnceWhileOffAndIsDroppedByADirectApply) {
    SuiteSettings sixteen = bandsSettings();
    sixteen[qm::suite_index::kMbBands] = 4.0f;
    {
        M m;
        m.prepare(kRate);
        rackApply(m, sixteen);
        EXPECT_FALSE(m.pending);
        EXPECT_EQ(m.bandCount(), 16);
    }
    {
        auto m = module(bandsSettings());
        rackApply(*m, sixteen);
        std::vector<float> l = test::pinkNoise(240, 0.2, 3), r = l;
        run(*m, l, r);  // half way out
        EXPECT_NEAR(m->crossfadePosition(), 0.5f, 1e-3f);
        SuiteSettings fourAgain = bandsSettings({{M::kRowAmount, 9.0f}});
        rackApply(*m, fourAgain);  // any other apply: the pending change is gone
        l = test::pinkNoise(4800, 0.2, 4), r = l;
        run(*m, l, r);
        EXPECT_EQ(m->bandCount(), 4);
        EXPECT_EQ(m->crossfadePosition(), 1.0f);
    }
}

TEST(MultibandDynamics, EdgesGlideWhileRunningAndJumpWhileOff) {
    const SuiteSettings moved = bandsSettings({{M::kRowLow, 300.0f}, {M::kRowHigh, 4000.0f}});
    {
        M m;
        m.prepare(kRate);
        m.applySettings(moved, false);
        EXPECT_EQ(m.lowEdgeHz(), 300.0f);
        EXPECT_EQ(m.crossover().splitHz(0), 300.0f);
    }
    auto m = module(bandsSettings());
    m->applySettings(moved, true);
    EXPECT_EQ(m->lowEdgeHz(), 150.0f);
    std::vector<float> l(16, 0.0f), r(16, 0.0f);
    run(*m, l, r);
    // One tick: 5 % of the octave plus 0.002 octave.
    EXPECT_NEAR(std::log2(m->lowEdgeHz() / 150.0), 0.052, 1e-4);
    EXPECT_NEAR(std::log2(m->highEdgeHz() / 8000.0), -0.052, 1e-4);
    EXPECT_EQ(m->crossover().splitHz(0), m->lowEdgeHz());
    l.assign(48000, 0.0f), r.assign(48000, 0.0f);
    run(*m, l, r);
    EXPECT_EQ(m->lowEdgeHz(), 300.0f);
    EXPECT_EQ(m->highEdgeHz(), 4000.0f);
    EXPECT_NEAR(m->bandCentreHz(0), 300.0f / 1.6f, 0.01f);
}

TEST(MultibandDynamics, SwitchingDuringSpeechDoesNotClick) {
    std::vector<float> voice = test::speech("The quick brown fox jumps over the lazy dog", 48000);
    if (voice.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const float peak = static_cast<float>(test::peakAbs(voice.data(), voice.size()));
    for (float& v : voice) v *= 0.5f / peak;
    std::vector<float> l = voice, r = voice;
    const SuiteSettings on = bandsSettings(), off = bandsSettings({{qm::suite_index::kMbOn, 0.0f}});
    // Switch on at the loudest block of the first half and off at the loudest of the second half,
    // where the all-passed band sum differs most from the input.
    const std::size_t blocks = voice.size() / 256;
    auto loudest = [&](std::size_t from, std::size_t to) {
        std::size_t best = from;
        for (std::size_t b = from; b < to; ++b)
            if (test::rms(voice.data() + b * 256, 256) > test::rms(voice.data() + best * 256, 256)) best = b;
        return best;
    };
    const std::size_t onBlock = loudest(4, blocks / 2), offBlock = loudest(blocks / 2 + 4, blocks - 4);
    M m;
    m.prepare(kRate);
    m.applySettings(off, false);
    for (std::size_t b = 0; b < blocks; ++b) {
        if (b == onBlock) m.applySettings(on, true);
        if (b == offBlock) m.applySettings(off, false);
        m.process({l.data() + b * 256, r.data() + b * 256}, 256);
    }
    // The fade ends 15 ms (three blocks) after the switch.
    for (const std::size_t at : {onBlock * 256, offBlock * 256, offBlock * 256 + 768}) {
        SCOPED_TRACE(at);
        EXPECT_LE(largestStep(l, at - 256, at + 256), 1.5 * largestStep(voice, at - 256, at + 256));
    }
}

// ---------------------------------------------------------------------------------------------
// Structure

TEST(MultibandDynamics, PassesTheSharedModuleChecks) {
    struct Case {
        const char* what;
        std::initializer_list<std::pair<int, float>> changes;
    };
    // Auto off: the learned levels survive a reset by design.
    const Case cases[] = {
        {"defaults, 4 bands", {{M::kRowAuto, 0.0f}}},
        {"16 bands, Vari-Mu, half mix, make-up", {{M::kRowAuto, 0.0f}, {M::kRowBands, 4.0f}, {M::kRowModel, 6.0f},
                                                  {M::kRowMix, 50.0f}, {M::kRowMakeup, 6.0f}}},
        {"3 bands, FET 76 at the limit, range 6", {{M::kRowAuto, 0.0f}, {M::kRowBands, 0.0f}, {M::kRowModel, 1.0f},
                                                   {M::kRowRatio, 20.0f}, {M::kRowRange, 6.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SuiteSettings s = bandsSettings(c.changes);
        for (int k = 0; k < 16; ++k) s[M::kRowThreshold + k] = -30.0f;
        test::ModuleHooks<M> hooks;
        hooks.prepare = [s](M& m) {
            m.prepare(kRate);
            m.applySettings(s, true);
            m.ramp.current = 1.0f;
        };
        hooks.process = [](M& m, float* const* ch, int n) { m.process({ch[0], ch[1]}, n); };
        hooks.clear = [](M& m) { m.reset(); };
        hooks.switchOff = [s](M& m) {
            m.applySettings(s, false);
            m.ramp.current = 0.0f;
        };
        hooks.maxBlock = 256;
        test::runModuleChecks(hooks, test::moduleInput(2, kRate, 31, 24000));
        hooks.process = [](M& m, float* const* ch, int n) { m.process({ch[0], ch[0]}, n); };  // aliased
        test::runModuleChecks(hooks, test::moduleInput(1, kRate, 32, 24000));
    }
}

}  // namespace
