// The rack's model compressor measured on generated signals: the static reduction of every model
// (tone amplitude by DFT), attack and the slow program-dependent release, the make-up estimate and its
// learning, the level histogram, colour, meters, hostile input and the shared structural checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "data/CompressorModels.h"
#include "data/ParameterDescriptors.h"
#include "rack/ModelCompressor.h"
#include "rack/Rack.h"
#include "support/KeepSubnormals.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

using qm::SuiteSettings;
using qm::suite::ModelCompressor;
using C = ModelCompressor;

using test::kRate;
using test::kPi;

// The conditions the measurements are stated under: colour 0, auto make-up off, make-up 0; the rest
// at the descriptor defaults (Clean VCA, threshold -20, 4:1, knee 6, attack 5, release 120).
SuiteSettings compSettings(std::initializer_list<std::pair<int, float>> changes = {}) {
    SuiteSettings s = SuiteSettings::defaults();
    s[qm::suite_index::kSuiteOn] = 1.0f;
    s[qm::suite_index::kCompOn] = 1.0f;
    s[C::kRowColour] = 0.0f;
    s[C::kRowAutoMakeup] = 0.0f;
    s[C::kRowMakeup] = 0.0f;
    for (const auto& [row, value] : changes) s[row] = value;
    return s;
}

// Prepared, enabled and past its fade.
std::unique_ptr<ModelCompressor> compressor(const SuiteSettings& s) {
    auto c = std::make_unique<ModelCompressor>();
    c->prepare(kRate);
    c->applySettings(s, true);
    c->ramp.current = 1.0f;
    return c;
}

void run(ModelCompressor& c, std::vector<float>& l, std::vector<float>& r, int block = 256) {
    for (std::size_t pos = 0; pos < l.size(); pos += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), l.size() - pos));
        c.process({l.data() + pos, r.data() + pos}, n);
    }
}

// Amplitude of the component at freqHz over n samples (a whole number of periods), by a plain DFT.
double toneAmplitude(const float* x, std::size_t n, double freqHz) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double phase = 2.0 * kPi * freqHz * static_cast<double>(i) / kRate;
        re += x[i] * std::cos(phase);
        im -= x[i] * std::sin(phase);
    }
    return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(n);
}

double db(double ratio) { return 20.0 * std::log10(ratio); }
float amplitude(double dbfs) { return static_cast<float>(std::pow(10.0, dbfs / 20.0)); }

// Reduction of a steady tone (1 kHz unless stated) after a second, from the last 100 ms of input and
// output.
double steadyReductionDb(const SuiteSettings& s, double levelDbfs, double freqHz = 1000.0) {
    auto c = compressor(s);
    auto l = test::sine(freqHz, kRate, 48000, amplitude(levelDbfs));
    const auto in = l;
    auto r = l;
    run(*c, l, r);
    const std::size_t tail = 4800;
    const std::size_t from = in.size() - tail;
    return db(toneAmplitude(in.data() + from, tail, freqHz) / toneAmplitude(l.data() + from, tail, freqHz));
}

// A tone at half the sample rate, +a, -a, ...: every sample is a peak, so the peak detector sees the
// level at once and the gain of each frame is output / input.
std::vector<float> nyquistTone(std::initializer_list<std::pair<double, std::size_t>> levelsAndFrames) {
    std::vector<float> x;
    for (const auto& [dbfs, frames] : levelsAndFrames)
        for (std::size_t i = 0; i < frames; ++i) x.push_back(x.size() % 2 ? -amplitude(dbfs) : amplitude(dbfs));
    return x;
}

std::vector<double> reductionPerFrameDb(const std::vector<float>& in, const std::vector<float>& out) {
    std::vector<double> g(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) g[i] = -db(double(out[i]) / double(in[i]));
    return g;
}

// ---------------------------------------------------------------------------------------------
// The model table

TEST(CompressorModels, NamesAreTheModelChoicesOfTheCompressorAndTheMultiband) {
    for (const int row : {C::kRowModel, 182}) {
        const auto& d = qm::parameterDescriptors[static_cast<std::size_t>(row)];
        ASSERT_EQ(d.choices.size(), qm::compressorModels.size()) << d.id;
        for (std::size_t i = 0; i < qm::compressorModels.size(); ++i)
            EXPECT_STREQ(qm::compressorModels[i].name, d.choices[i]) << d.id << " choice " << i;
    }
    EXPECT_EQ(&qm::compressorModel(-1), &qm::compressorModels[0]);
    EXPECT_EQ(&qm::compressorModel(8), &qm::compressorModels[7]);
}

// ---------------------------------------------------------------------------------------------
// Static curve on a steady tone

TEST(ModelCompressor, SteadyToneReductionFollowsEachModelsCurve) {
    struct Case {
        const char* what;
        std::initializer_list<std::pair<int, float>> changes;
        double levelDbfs, expectedDb, toleranceDb;
    };
    const Case cases[] = {
        {"Clean VCA", {}, -10.0, 7.50, 0.1},
        {"Clean VCA, peak detector", {{C::kRowDetector, 1.0f}}, -10.0, 7.50, 0.1},
        {"Clean VCA, RMS detector", {{C::kRowDetector, 2.0f}}, -10.0, 7.50, 0.1},
        {"Opto 2A (RMS, knee 6 + 10)", {{C::kRowModel, 2.0f}}, -10.0, 7.50, 0.15},
        {"Vari-Mu (u = 11)", {{C::kRowModel, 6.0f}}, -10.0, 2.57, 0.1},
        {"Distress (knee 6 + 24 / 4^0.7)", {{C::kRowModel, 7.0f}}, -15.0, 3.91, 0.1},
        {"FET 76 at the limit setting (14:1, knee + 8, +3 dB)", {{C::kRowModel, 1.0f}, {C::kRowRatio, 20.0f}}, -10.0, 12.07, 0.15},
        {"Clean VCA, range 10", {{C::kRowRange, 10.0f}}, -10.0, 7.46, 0.1},
        {"Clean VCA, ratio 20 (100:1)", {{C::kRowRatio, 20.0f}}, -10.0, 9.90, 0.1},
        {"below the knee", {}, -30.0, 0.0, 1e-6},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(steadyReductionDb(compSettings(c.changes), c.levelDbfs), c.expectedDb, c.toleranceDb) << c.what;
}

TEST(ModelCompressor, SideChainKeyFiltersChangeWhatTheDetectorHears) {
    // A 100 Hz tone 10 dB over the threshold; the key low cut at 500 Hz takes it about 28 dB down.
    EXPECT_NEAR(steadyReductionDb(compSettings({{C::kRowKeyLowCut, 20.0f}}), -10.0, 100.0), 7.5, 0.15);
    EXPECT_LT(steadyReductionDb(compSettings({{C::kRowKeyLowCut, 500.0f}}), -10.0, 100.0), 0.01);

    // The presence bell at 4 kHz lifts a 4 kHz tone 2 dB under the threshold by 12 dB in the key.
    EXPECT_NEAR(steadyReductionDb(compSettings({{C::kRowKeyPresence, 0.0f}}), -22.0, 4000.0), 0.0625, 0.05)
        << "2 dB under: 0.75 x 1^2 / 12 in the knee";
    EXPECT_NEAR(steadyReductionDb(compSettings({{C::kRowKeyPresence, 12.0f}}), -22.0, 4000.0), 7.5, 0.2);
}

// ---------------------------------------------------------------------------------------------
// Timing

TEST(ModelCompressor, AttackReachesSixtyThreePercentAfterTheAttackTime) {
    // -40 dBFS for 100 ms (no reduction), then -10 dBFS: 7.5 dB final reduction.
    auto c = compressor(compSettings());
    auto l = nyquistTone({{-40.0, 4800}, {-10.0, 24000}});
    const auto in = l;
    auto r = l;
    run(*c, l, r);
    const auto g = reductionPerFrameDb(in, l);
    EXPECT_NEAR(g[4799], 0.0, 1e-6);
    EXPECT_NEAR(g.back(), 7.5, 0.02);
    std::size_t i = 4800;
    while (g[i] < 0.632 * g.back()) ++i;
    const double ms = 1000.0 * static_cast<double>(i - 4800 + 1) / kRate;
    EXPECT_NEAR(ms, 5.0, 1.0);

    // "Opto 2A" raises an attack of 0.02 ms to its own 1 ms floor: the same audio as 1 ms.
    const auto opto = [&](float attackMs) {
        auto o = compressor(compSettings({{C::kRowModel, 2.0f}, {C::kRowDetector, 1.0f}, {C::kRowAttack, attackMs}}));
        auto x = in, y = in;
        run(*o, x, y);
        return x;
    };
    const auto fastest = opto(0.02f);
    EXPECT_TRUE(fastest == opto(1.0f));
    EXPECT_FALSE(fastest == opto(2.0f));
    const auto go = reductionPerFrameDb(in, fastest);
    i = 4800;
    while (go[i] < 0.632 * go.back()) ++i;
    EXPECT_NEAR(1000.0 * static_cast<double>(i - 4800 + 1) / kRate, 1.0, 0.2);
}

// "Bus Glue" after a 2 s burst: with auto release 100 % the reduction cannot fall below 0.8 of the
// slow envelope B, which rose over 300 ms and falls over max(1200 ms, 8 x release), more slowly the
// larger it is. Reference: the envelopes run here in double from the model's stated times.
TEST(ModelCompressor, BusGlueSlowShareHoldsTheReductionAfterABurst) {
    struct Case {
        float releaseMs;
        double slowFallMs;
    };
    for (const Case& k : {Case{120.0f, 1200.0}, Case{300.0f, 2400.0}}) {
        SCOPED_TRACE(testing::Message() << "release " << k.releaseMs);
        const auto measure = [&](float autoRelease) {
            auto c = compressor(compSettings({{C::kRowModel, 5.0f}, {C::kRowAutoRelease, autoRelease},
                                          {C::kRowRelease, k.releaseMs}}));
            auto l = nyquistTone({{-10.0, 96000}, {-40.0, 144000}});
            const auto in = l;
            auto r = l;
            run(*c, l, r);
            return reductionPerFrameDb(in, l);
        };
        const auto held = measure(100.0f);

        // Knee 4 + 6 = 10; the burst is 10 dB over (7.5 dB), the rest 20 dB under (0 dB).
        const double attack = std::exp(-1.0 / (0.005 * kRate)), release = std::exp(-1.0 / (k.releaseMs * 1e-3 * kRate));
        const double rise = 1.0 - std::exp(-1.0 / (0.3 * kRate)), fall = 1.0 - std::exp(-1.0 / (k.slowFallMs * 1e-3 * kRate));
        // The reference at a slow share of 0.8 (auto release 100 %) and of 0 (auto release 0).
        const auto reference = [&](double share) {
            std::vector<double> e(held.size());
            double cc = 0.0, a = 0.0, b = 0.0;
            for (std::size_t i = 0; i < held.size(); ++i) {
                const double g = i < 96000 ? 7.5 : 0.0;
                cc = std::max(g, release * cc + (1.0 - release) * g);
                a = attack * a + (1.0 - attack) * cc;
                b += a > b ? (a - b) * rise : (a - b) * fall / (0.6 + 0.08 * b);
                e[i] = std::max(a, share * b);
            }
            return e;
        };
        const auto worstAfterBurst = [](const std::vector<double>& got, const std::vector<double>& want) {
            double worst = 0.0;
            for (std::size_t i = 96000; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
            return worst;
        };
        EXPECT_LT(worstAfterBurst(held, reference(0.8)), 0.2);
        const auto free = measure(0.0f);
        EXPECT_LT(worstAfterBurst(free, reference(0.0)), 0.2);
        // The share is what holds the reduction up: 1 dB more than without it for over a second.
        int heldUp = 0;
        for (std::size_t i = 96000; i < held.size(); ++i) heldUp += held[i] > free[i] + 1.0;
        EXPECT_GT(heldUp, 48000);
    }
}

// ---------------------------------------------------------------------------------------------
// Make-up

// A sine at -10.5 dBFS peak (mid-bin, so the detector's ripple stays in one bin): histogram level
// -10.5; peak detector allowance 3.5 + 1 + 0.9 q + 0.3 + 1.3 q with q = log2(120 / 60) / log2(1000 / 60);
// raw = 0.75 x (-10.5 + allowance + 20).
TEST(ModelCompressor, AutoMakeupEstimatesThenLearnsFromTheLoudnessItTakes) {
    auto c = compressor(compSettings({{C::kRowAutoMakeup, 1.0f}}));
    EXPECT_EQ(c->autoMakeupDb(), 0.0f) << "an empty histogram gives no make-up";
    EXPECT_EQ(c->makeupDb(), 0.0f);

    const auto tone = test::sine(1000.0, kRate, 48000, amplitude(-10.5));
    auto seconds = [&](int count) {
        for (int s = 0; s < count; ++s) {
            auto l = tone, r = tone;
            run(*c, l, r);
        }
    };
    seconds(3);
    // The first counted second leaves a total of 0.985 after its decay; the next ones estimate.
    const double q = std::log2(2.0) / std::log2(1000.0 / 60.0);
    const double raw = 0.75 * (-10.5 + 3.5 + 1.0 + 0.9 * q + 0.3 + 1.3 * q + 20.0);
    EXPECT_NEAR(c->rawMakeupDb(), raw, 0.02);
    EXPECT_FLOAT_EQ(c->autoMakeupDb(), c->rawMakeupDb() * 1.14f) << "peak detector's default factor";
    EXPECT_EQ(c->makeupFactor, 0.0f);

    seconds(2);  // 5 s: the learning has not started
    EXPECT_EQ(c->makeupFactor, 0.0f);
    EXPECT_GT(c->learningCount(), 0);
    seconds(2);  // 7 s: started, from 1.14, toward the measured 7.1 / 11.1 = 0.64, clamped to 0.8
    EXPECT_GT(c->makeupFactor, 1.0f);
    EXPECT_LT(c->makeupFactor, 1.14f);
    seconds(23);  // 30 s
    EXPECT_NEAR(c->makeupFactor, 0.8f, 0.02f);
    EXPECT_FLOAT_EQ(c->autoMakeupDb(), c->rawMakeupDb() * c->makeupFactor);
    EXPECT_NEAR(c->makeupDb(), c->autoMakeupDb(), 0.01) << "the make-up in use follows";

    // A setting that moves the fingerprint restarts the learning from the factor reached; the
    // histogram stays.
    float bins[C::kBins];
    std::memcpy(bins, c->histogram, sizeof bins);
    const float factor = c->makeupFactor;
    c->applySettings(compSettings({{C::kRowAutoMakeup, 1.0f}, {C::kRowThreshold, -24.0f}}), true);
    EXPECT_EQ(c->learningCount(), 0);
    EXPECT_EQ(c->learnedInputEnergy(), 0.0);
    EXPECT_EQ(c->makeupBase, factor);
    EXPECT_EQ(c->makeupFactor, factor);
    EXPECT_EQ(std::memcmp(bins, c->histogram, sizeof bins), 0);
    EXPECT_GT(c->rawMakeupDb(), raw + 2.0) << "re-estimated for the lower threshold";
    // A setting outside the fingerprint (the mix) does not.
    seconds(1);
    const std::int64_t count = c->learningCount();
    c->applySettings(compSettings({{C::kRowAutoMakeup, 1.0f}, {C::kRowThreshold, -24.0f}, {C::kRowMix, 50.0f}}), true);
    EXPECT_EQ(c->learningCount(), count);
}

// ---------------------------------------------------------------------------------------------
// Histogram

TEST(ModelCompressor, HistogramLearnsWhileOffButNotUnderTheLearningHold) {
    auto c = std::make_unique<ModelCompressor>();
    c->prepare(kRate);
    c->applySettings(compSettings(), false);
    auto l = test::whiteNoise(96000, 0.1 * std::sqrt(3.0), 3), r = test::whiteNoise(96000, 0.1 * std::sqrt(3.0), 4);
    const auto l0 = l, r0 = r;
    run(*c, l, r, 100);
    EXPECT_TRUE(l == l0 && r == r0) << "off: the audio is untouched";
    EXPECT_NEAR(c->histogramTotal, 1.0f + 0.985f, 0.05f) << "two counted seconds, one decay";
    // Two independent channels of -20 dBFS RMS: their mean at -23, plus 3.01 dB.
    EXPECT_NEAR(c->sideChainLevelDb(), -20.0f, 1.5f);
    int peakBin = 0;
    for (int b = 0; b < C::kBins; ++b)
        if (c->histogram[b] > c->histogram[peakBin]) peakBin = b;
    EXPECT_NEAR(peakBin - 94, c->sideChainLevelDb(), 3.0) << "bins hold levels b - 94 dB";

    // The detector offset refers the bins to the input level.
    auto shifted = std::make_unique<ModelCompressor>();
    shifted->prepare(kRate);
    shifted->detectorOffsetDb = 6.0f;
    shifted->detect(l0.data(), r0.data(), 96000);
    int shiftedPeak = 0;
    for (int b = 0; b < C::kBins; ++b)
        if (shifted->histogram[b] > shifted->histogram[shiftedPeak]) shiftedPeak = b;
    EXPECT_EQ(shiftedPeak, peakBin - 6);

    float bins[C::kBins];
    std::memcpy(bins, c->histogram, sizeof bins);
    const float held = c->heldLevelDb();
    c->learningHold = true;
    auto louder = test::pinkNoise(48000, 0.5, 5);
    c->detect(louder.data(), louder.data(), 48000);
    EXPECT_EQ(std::memcmp(bins, c->histogram, sizeof bins), 0);
    EXPECT_EQ(c->heldLevelDb(), held);
    EXPECT_GT(c->sideChainLevelDb(), -10.0f) << "the level is still measured";
}

TEST(ModelCompressor, ChainStateChangeEmptiesEveryLevelStatisticButTheFactor) {
    qm::suite::Rack rack;
    rack.prepare(0, 48, kRate);
    rack.applySettings(compSettings({{C::kRowAutoMakeup, 1.0f}}));
    ModelCompressor& c = rack.compressor();
    c.ramp.current = 1.0f;
    const auto tone = test::sine(1000.0, kRate, 48000, amplitude(-10.5));
    for (int s = 0; s < 8; ++s) {
        auto l = tone, r = tone;
        for (int pos = 0; pos < 48000; pos += 256)
            rack.runModule(qm::suite::kCompressorId, {l.data() + pos, r.data() + pos}, std::min(256, 48000 - pos));
    }
    ASSERT_GT(c.makeupFactor, 0.0f);
    ASSERT_GT(c.learningCount(), 0);
    ASSERT_GT(c.autoMakeupDb(), 0.0f);
    const float factor = c.makeupFactor;

    rack.noteChainState(true);
    EXPECT_GT(c.histogramTotal, 0.0f) << "the first report only records the state";
    rack.noteChainState(false);
    for (float b : c.histogram) ASSERT_EQ(b, 0.0f);
    EXPECT_EQ(c.histogramTotal, 0.0f);
    EXPECT_EQ(c.histogramClockSeconds(), 0.0f);
    EXPECT_EQ(c.heldLevelDb(), -200.0f);
    EXPECT_EQ(c.autoMakeupDb(), 0.0f);
    EXPECT_EQ(c.rawMakeupDb(), 0.0f);
    EXPECT_EQ(c.learnedInputEnergy(), 0.0);
    EXPECT_EQ(c.learnedOutputEnergy(), 0.0);
    EXPECT_EQ(c.learningCount(), 0);
    EXPECT_EQ(c.makeupFactor, factor);
}

TEST(ModelCompressor, PrepareKeepsWhatWasLearnedAndStartsOff) {
    // A threshold other than the default's, so that the defaults prepare applies differ.
    const SuiteSettings own = compSettings({{C::kRowAutoMakeup, 1.0f}, {C::kRowThreshold, -24.0f}});
    auto c = compressor(own);
    const auto tone = test::sine(1000.0, kRate, 48000, amplitude(-10.5));
    for (int s = 0; s < 8; ++s) {
        auto l = tone, r = tone;
        run(*c, l, r);
    }
    float bins[C::kBins];
    std::memcpy(bins, c->histogram, sizeof bins);
    const float factor = c->makeupFactor, total = c->histogramTotal, held = c->heldLevelDb();
    const std::int64_t count = c->learningCount();
    const double energy = c->learnedInputEnergy();
    ASSERT_GT(factor, 0.0f);
    c->prepare(44100.0);
    EXPECT_FALSE(c->ramp.live()) << "off until the rack applies its compSettings";
    EXPECT_EQ(c->learningCount(), count);
    EXPECT_EQ(c->learnedInputEnergy(), energy);
    c->applySettings(own, true);
    EXPECT_EQ(c->learningCount(), count) << "the same compSettings re-applied: the learning goes on";
    EXPECT_EQ(std::memcmp(bins, c->histogram, sizeof bins), 0);
    EXPECT_EQ(c->histogramTotal, total);
    EXPECT_EQ(c->makeupFactor, factor);
    EXPECT_EQ(c->heldLevelDb(), held);
    EXPECT_GT(c->rawMakeupDb(), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Hostile input

TEST(ModelCompressor, NonFiniteAndHugeInputNeitherPoisonTheLearningNorTheCompressor) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<const char*, std::vector<float>> fixtures[] = {
        {"+-3e38", {3e38f, -3e38f}}, {"+inf", {inf}}, {"-inf", {-inf}}, {"NaN", {nan}},
        {"mixed", {3e38f, nan, -inf, 1.0f}},
    };
    const auto tone = test::sine(1000.0, kRate, 48000, amplitude(-10.0));
    // 7 s of a tone (the make-up learning under way), 0.1 s of the fixture, 2 s of the tone again,
    // with no reset in between.
    const auto play = [&](ModelCompressor& c, const std::vector<float>* pattern) {
        std::vector<float> l, r;
        for (int s = 0; s < 9; ++s) {
            if (s == 7 && pattern != nullptr) {
                std::vector<float> bad(4800);
                for (std::size_t i = 0; i < bad.size(); ++i) bad[i] = (*pattern)[i % pattern->size()];
                l = bad;
                r = bad;
                run(c, l, r);
            }
            l = tone;
            r = tone;
            run(c, l, r);
        }
        return l;
    };
    const auto learnedFinite = [](const ModelCompressor& c) {
        bool ok = std::isfinite(c.makeupFactor) && std::isfinite(c.histogramTotal) && std::isfinite(c.autoMakeupDb()) &&
                  std::isfinite(c.rawMakeupDb()) && std::isfinite(c.learnedInputEnergy()) &&
                  std::isfinite(c.learnedOutputEnergy()) && std::isfinite(c.heldLevelDb());
        for (float b : c.histogram) ok = ok && std::isfinite(b);
        return ok;
    };
    const SuiteSettings fixedMakeup = compSettings({{C::kRowColour, 100.0f}});
    auto clean = compressor(fixedMakeup);
    const auto reference = play(*clean, nullptr);

    for (const auto& [what, pattern] : fixtures) {
        SCOPED_TRACE(what);
        auto learning = compressor(compSettings({{C::kRowAutoMakeup, 1.0f}, {C::kRowColour, 100.0f}}));
        auto out = play(*learning, &pattern);
        EXPECT_TRUE(learnedFinite(*learning));
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
        learning->prepare(kRate);
        learning->applySettings(compSettings({{C::kRowAutoMakeup, 1.0f}}), true);
        EXPECT_TRUE(learnedFinite(*learning)) << "after a prepare";

        // With the make-up fixed, the tone comes out as it does without the fixture once the
        // release has let go of the huge reduction.
        auto c = compressor(fixedMakeup);
        out = play(*c, &pattern);
        EXPECT_NEAR(db(toneAmplitude(out.data() + 43200, 4800, 1000.0) /
                       toneAmplitude(reference.data() + 43200, 4800, 1000.0)),
                    0.0, 0.01);
    }
}

// ---------------------------------------------------------------------------------------------
// Colour

TEST(ModelCompressor, ColourZeroUnderTheThresholdLeavesTheSignalBitIdentical) {
    // Threshold 0, peaks at -12 dBFS: under every model's knee, so the gain is exactly 1.
    const auto x = test::sine(220.0, kRate, 24000, amplitude(-12.0));
    for (int model = 0; model < qm::kCompressorModelCount; ++model) {
        auto c = compressor(compSettings({{C::kRowModel, float(model)}, {C::kRowThreshold, 0.0f}}));
        auto l = x, r = x;
        run(*c, l, r, 100);
        EXPECT_TRUE(l == x && r == x) << qm::compressorModels[static_cast<std::size_t>(model)].name;
    }
}

// A 200 Hz tone at -6 dBFS with the threshold at 0: the polynomial even y^2 + odd y^3 on y = 0.5 sin
// gives H2 = even / 8 and H3 = odd / 32 in amplitude. "Opto 2A" (even 0.28): H2 at 0.07 of the
// fundamental, -23 dBc. "FET 76" (even 0.06, odd -0.7): H3 about 9 dB over H2.
TEST(ModelCompressor, ColourAddsEachModelsHarmonics) {
    struct Harmonics {
        double h2Dbc, h3Dbc;
    };
    const auto measure = [](std::initializer_list<std::pair<int, float>> changes, double levelDbfs) {
        auto c = compressor(compSettings(changes));
        auto l = test::sine(200.0, kRate, 48000, amplitude(levelDbfs));
        auto r = l;
        run(*c, l, r);
        const float* tail = l.data() + 24000;
        const double h1 = toneAmplitude(tail, 24000, 200.0);
        return Harmonics{db(toneAmplitude(tail, 24000, 400.0) / h1), db(toneAmplitude(tail, 24000, 600.0) / h1)};
    };
    const Harmonics opto = measure({{C::kRowModel, 2.0f}, {C::kRowThreshold, 0.0f}, {C::kRowColour, 100.0f}}, -6.0);
    EXPECT_NEAR(opto.h2Dbc, -23.0, 2.0);
    const Harmonics fet = measure({{C::kRowModel, 1.0f}, {C::kRowThreshold, 0.0f}, {C::kRowColour, 100.0f}}, -6.0);
    EXPECT_GT(fet.h3Dbc, fet.h2Dbc + 6.0);
    // H3 = 0.7 / 32 against the fundamental 0.5 - 0.7 x 3/32 that the cube also lowers.
    EXPECT_NEAR(fet.h3Dbc, db((0.7 / 32.0) / (0.5 - 0.7 * 3.0 / 32.0)), 1.0);

    // "FET 76" at the limit setting colours 1.6 times as much, and the polynomial has no bound. A
    // full-scale tone, whose peaks the 14:1 curve first takes down 3.5 dB, comes out with about 20 %
    // distortion, H3 at -14 dBc (finite; louder tones distort more, and the shell clamps the output).
    const Harmonics loud = measure({{C::kRowModel, 1.0f}, {C::kRowThreshold, 0.0f}, {C::kRowRatio, 20.0f},
                                    {C::kRowColour, 100.0f}}, 0.0);
    EXPECT_NEAR(loud.h3Dbc, -14.1, 1.0);
}

// ---------------------------------------------------------------------------------------------
// Switching, aliasing, meters

TEST(ModelCompressor, SwitchingOnFromFullyOffTakesTheGlidedValuesAtOnce) {
    auto c = std::make_unique<ModelCompressor>();
    c->prepare(kRate);
    c->applySettings(compSettings({{C::kRowMakeup, 6.0f}, {C::kRowMix, 50.0f}}), true);
    EXPECT_EQ(c->makeupDb(), 6.0f) << "from off: at once";
    EXPECT_EQ(c->ramp.current, 0.0f) << "the fade still runs";

    // While on, a change glides at the control rate (60 ms).
    c->applySettings(compSettings({{C::kRowMakeup, 0.0f}}), true);
    std::vector<float> l(16), r(16);
    run(*c, l, r);
    EXPECT_GT(c->makeupDb(), 5.0f);
    EXPECT_LT(c->makeupDb(), 6.0f);

    // Off, faded out, then on again: at once.
    c->applySettings(compSettings({{C::kRowMakeup, 0.0f}}), false);
    l.assign(960, 0.0f);
    r.assign(960, 0.0f);
    run(*c, l, r);
    ASSERT_FALSE(c->ramp.live());
    c->applySettings(compSettings({{C::kRowMakeup, -3.0f}}), true);
    EXPECT_EQ(c->makeupDb(), -3.0f);
}

TEST(ModelCompressor, AliasedBlockIsOneChannel) {
    const auto x = test::speech("The quick brown fox jumps over the lazy dog.", 48000);
    const auto material = x.empty() ? test::pinkNoise(48000, 0.3, 9) : x;
    const SuiteSettings s = compSettings({{C::kRowColour, 60.0f}, {C::kRowModel, 6.0f}, {C::kRowKeyPresence, 6.0f}});
    auto stereo = compressor(s), mono = compressor(s);
    auto l = material, r = material, m = material;
    run(*stereo, l, r, 256);
    for (std::size_t pos = 0; pos < m.size(); pos += 256)
        mono->process({m.data() + pos, m.data() + pos}, static_cast<int>(std::min<std::size_t>(256, m.size() - pos)));
    EXPECT_TRUE(m == l);
    EXPECT_TRUE(m == r);
}

// The control tick falls every 16 frames whatever the host's blocks: any division of the same input
// gives the same bits, with every per-tick glide moving (make-up and mix changed half-way, learned
// make-up on) and the RMS detector, Vari-Mu's reduction-driven colour and the peak detector.
TEST(ModelCompressor, AnyBlockSizesGiveTheSameBits) {
    const auto x = test::speech("Pack my box with five dozen liquor jugs.", 48000);
    const auto material = x.empty() ? test::pinkNoise(48000, 0.3, 5) : x;
    const std::pair<int, float> cases[][3] = {
        {{C::kRowModel, 0.0f}, {C::kRowDetector, 2.0f}, {C::kRowColour, 0.0f}},
        {{C::kRowModel, float(qm::kModelVariMu)}, {C::kRowDetector, 0.0f}, {C::kRowColour, 70.0f}},
        {{C::kRowModel, 3.0f}, {C::kRowDetector, 1.0f}, {C::kRowColour, 40.0f}},
        {{C::kRowModel, 5.0f}, {C::kRowDetector, 0.0f}, {C::kRowColour, 20.0f}},  // the slow share
    };
    for (const auto& rows : cases) {
        const SuiteSettings s =
            compSettings({rows[0], rows[1], rows[2], {C::kRowThreshold, -32.0f}, {C::kRowAutoMakeup, 1.0f}});
        // Subnormals kept: 32-bit ARM's curve and envelope passes give way to the per-frame steps.
        const auto render = [&](bool pieces, bool keepSubnormals) {
            std::optional<test::KeepSubnormals> mode;
            if (keepSubnormals) mode.emplace();
            auto c = compressor(s);
            auto l = material, r = material;
            for (float& v : r) v *= -0.6f;
            const std::size_t change = 94 * 256;  // a whole block's start
            std::size_t pos = 0;
            for (int k = 0; pos < l.size(); ++k) {
                if (pos == change) {
                    SuiteSettings later = s;
                    later[C::kRowMakeup] = 4.0f;
                    later[C::kRowMix] = 60.0f;
                    c->applySettings(later, true);
                }
                const std::size_t end = pos < change ? change : l.size();
                const int n = static_cast<int>(std::min<std::size_t>(pieces ? 1 + k % 23 : 256, end - pos));
                c->process({l.data() + pos, r.data() + pos}, n);
                pos += static_cast<std::size_t>(n);
            }
            return std::make_pair(l, r);
        };
        const auto whole = render(false, false);
        for (const bool keepSubnormals : {false, true}) {
            const auto pieces = render(true, keepSubnormals);
            ASSERT_TRUE(whole.first == pieces.first) << "model " << rows[0].second << ", subnormals kept " << keepSubnormals;
            ASSERT_TRUE(whole.second == pieces.second) << "model " << rows[0].second << ", subnormals kept " << keepSubnormals;
        }
    }
}

TEST(ModelCompressor, MeterHoldsTheLargestFinalReductionUntilTheRackCollectsIt) {
    qm::suite::Rack rack;
    rack.prepare(0, 48, kRate);
    rack.applySettings(compSettings());
    rack.compressor().ramp.current = 1.0f;
    auto twin = compressor(compSettings());

    // A loud block, then a quiet one: the meter keeps the loud block's largest reduction, which a
    // frame-by-frame twin finds as the largest final reduction of its frames.
    auto x = nyquistTone({{-10.0, 256}, {-40.0, 256}});
    float largest = 0.0f;
    for (float& v : x) {
        float a = v, b = v;
        twin->process({&a, &b}, 1);
        largest = std::max(largest, twin->finalReductionDb());
    }
    auto y = nyquistTone({{-10.0, 256}, {-40.0, 256}});
    auto z = y;
    rack.runModule(qm::suite::kCompressorId, {y.data(), z.data()}, 256);
    rack.runModule(qm::suite::kCompressorId, {y.data() + 256, z.data() + 256}, 256);
    qm::RackMeters meters;
    rack.collectMeters(meters);
    EXPECT_GT(largest, 3.0f);
    EXPECT_EQ(meters.compressorDb, largest);
    rack.collectMeters(meters);
    EXPECT_EQ(meters.compressorDb, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Structure

TEST(ModelCompressor, PassesTheSharedModuleChecks) {
    struct Case {
        const char* what;
        std::initializer_list<std::pair<int, float>> changes;
    };
    // Auto make-up off: the histogram survives a reset by design. Gains at most 0 dB: huge input
    // amplified is infinite by right.
    const Case cases[] = {
        {"defaults (Clean VCA, colour 30)", {{C::kRowColour, 30.0f}}},
        {"Vari-Mu, RMS, key presence, colour 100, range 10, half mix",
         {{C::kRowModel, 6.0f}, {C::kRowDetector, 2.0f}, {C::kRowKeyPresence, 8.0f}, {C::kRowColour, 100.0f},
          {C::kRowRange, 10.0f}, {C::kRowMix, 50.0f}, {C::kRowAutoRelease, 100.0f}}},
        {"FET 76 at the limit", {{C::kRowModel, 1.0f}, {C::kRowRatio, 20.0f}, {C::kRowColour, 100.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SuiteSettings s = compSettings(c.changes);
        test::ModuleHooks<ModelCompressor> hooks;
        hooks.prepare = [s](ModelCompressor& m) {
            m.prepare(kRate);
            m.applySettings(s, true);
            m.ramp.current = 1.0f;
        };
        hooks.process = [](ModelCompressor& m, float* const* ch, int n) { m.process({ch[0], ch[1]}, n); };
        hooks.clear = [](ModelCompressor& m) { m.reset(); };
        hooks.switchOff = [s](ModelCompressor& m) {
            m.applySettings(s, false);
            m.ramp.current = 0.0f;
        };
        hooks.maxBlock = 256;
        test::runModuleChecks(hooks, test::moduleInput(2, kRate, 21, 24000));
    }
}

}  // namespace
