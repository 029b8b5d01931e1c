// Level and response estimates: cut and K-weighting curves against their textbook values, band responses,
// the tone-curve and saturation level changes against renders of a sung take, the level histogram, and the
// impulse-response energies of the returns with their table of remembered results.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "analysis/Loudness.h"
#include "analysis/SpectralStats.h"
#include "analysis/TakeAnalyser.h"
#include "design/BlockRenders.h"
#include "design/LevelEstimates.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/KWeighting.h"
#include "rack/dsp/Saturator.h"
#include "support/SungTake.h"
#include "support/Signals.h"

namespace {

using namespace qm;

using test::kRate;

// |H(e^jw)|^2 of a biquad by complex arithmetic, in dB.
double complexDb(const BiquadCoeffs& c, double rate, double f) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> h = (c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2);
    return 10.0 * std::log10(std::norm(h));
}

EqBandSpec band(float type, float hz, float gainDb, float q, float slope = 24.0f) {
    return EqBandSpec{1.0f, type, hz, gainDb, q, slope, 0.0f, 0.0f};
}

// The sung take at 48 kHz with its analysis and tone profile, built once.
struct SungFixture {
    std::vector<float> samples;
    TakeAnalysis analysis;
    ToneProfile profile;
};
const SungFixture& sung() {
    static const SungFixture f = [] {
        test::SungTakeSpec spec;
        spec.seconds = 20.0;
        spec.sibilants = 4;
        spec.breaths = 4;
        SungFixture s;
        s.samples = test::sungTake(spec).samples;
        s.analysis = analyze(s.samples.data(), static_cast<std::int64_t>(s.samples.size()), nullptr, kRate);
        s.profile = toneProfile(s.analysis);
        return s;
    }();
    return f;
}

TEST(CutResponse, ButterworthCascadesOfOneToFourSections) {
    struct Case {
        float slope;
        double octaveBelowDb;  // the n-section Butterworth magnitude at half the corner
    };
    for (const Case c : {Case{12, -12.30}, Case{24, -24.10}, Case{36, -36.12}, Case{48, -48.16}}) {
        EXPECT_NEAR(cutResponseDb(true, kRate, 100.0, c.slope, 100.0), -3.01, 0.02) << c.slope;
        EXPECT_NEAR(cutResponseDb(false, kRate, 100.0, c.slope, 100.0), -3.01, 0.02) << c.slope;
        EXPECT_NEAR(cutResponseDb(true, kRate, 100.0, c.slope, 50.0), c.octaveBelowDb, 0.1) << c.slope;
        EXPECT_NEAR(cutResponseDb(false, kRate, 100.0, c.slope, 200.0), c.octaveBelowDb, 0.1) << c.slope;
    }
    // 17 dB/oct is still one section, 18 already two.
    EXPECT_EQ(cutResponseDb(true, kRate, 100.0, 17.0, 50.0), cutResponseDb(true, kRate, 100.0, 12.0, 50.0));
    EXPECT_EQ(cutResponseDb(true, kRate, 100.0, 18.0, 50.0), cutResponseDb(true, kRate, 100.0, 24.0, 50.0));

    // Each value is the sum of the designed sections' magnitudes, evaluated here by complex arithmetic.
    const double qs[4][4] = {{0.70710678}, {0.5411961, 1.30656296}, {0.51763809, 0.70710678, 1.93185165},
                             {0.50979558, 0.60134489, 0.89997622, 2.56291545}};
    for (int n = 1; n <= 4; ++n) {
        for (const bool low : {true, false}) {
            for (const double f : {40.0, 100.0, 700.0, 5000.0, 19000.0}) {
                double expected = 0.0;
                for (int k = 0; k < n; ++k)
                    expected += complexDb(designCookbookBiquad(low ? kBiquadHighPass : kBiquadLowPass, kRate, 1000.0,
                                                               qs[n - 1][k], 0.0),
                                          kRate, f);
                EXPECT_NEAR(cutResponseDb(low, kRate, 1000.0, 12.0 * n, f), expected, 1e-9) << n << " " << f;
            }
        }
    }
}

TEST(KWeightCurve, PublishedValuesAndTheRunTimeDesign) {
    EXPECT_NEAR(kWeightDb(997.0), 0.691, 0.005);
    EXPECT_NEAR(kWeightDb(100.0), -1.133, 0.005);
    EXPECT_NEAR(kWeightDb(10000.0), 4.042, 0.005);
    // The filter the renders run, designed at 48 kHz, follows the same curve.
    KWeighting k;
    k.prepare(kRate);
    for (const double f : {30.0, 200.0, 1500.0, 6000.0, 16000.0}) EXPECT_NEAR(k.magnitudeDb(f), kWeightDb(f), 1e-6) << f;
}

TEST(BandResponse, OffFlatNarrowAndHeldToTheEnginesRanges) {
    EqBandSpec off = band(0, 1000, 6, 1);
    off.on = 0.0f;
    EXPECT_EQ(off.responseDb(kRate, 1000.0), 0.0);
    EXPECT_EQ(band(0, 1000, 0.0049f, 1).responseDb(kRate, 1000.0), 0.0);
    EXPECT_EQ(band(2, 1000, -0.0049f, 1).responseDb(kRate, 5000.0), 0.0);
    EXPECT_NEAR(band(0, 1000, 6, 1).responseDb(kRate, 1000.0), 6.0, 0.01);
    // A narrow cut is -30 dB at its centre whatever its gain, and no wider than Q 2.
    const EqBandSpec narrow = band(5, 1000, 6, 0.7f);
    EXPECT_NEAR(narrow.responseDb(kRate, 1000.0), -30.0, 0.01);
    EXPECT_EQ(narrow.responseDb(kRate, 700.0), band(5, 1000, -3, 2).responseDb(kRate, 700.0));
    // Cuts take their slope from the band; out-of-range fields are held as the engine holds them.
    EXPECT_EQ(band(3, 200, 0, 1, 36).responseDb(kRate, 100.0), cutResponseDb(true, kRate, 200.0, 36.0, 100.0));
    EXPECT_EQ(band(4, 1e12f, 0, 1, 1e12f).responseDb(kRate, 1000.0), cutResponseDb(false, kRate, 20000.0, 48.0, 1000.0));
    EXPECT_EQ(band(0, 1000, 1e12f, 1e12f).responseDb(kRate, 1000.0), band(0, 1000, 24, 18).responseDb(kRate, 1000.0));
}

TEST(CurveLevelChange, SameBandsMaskAndThePointsRead) {
    const ToneProfile& p = sung().profile;
    EqBandSpec a[8], b[8];
    for (int k = 0; k < 8; ++k) a[k] = b[k] = band(static_cast<float>(k % 3), 300.0f * (k + 1), 3.0f - k, 1.0f);
    EXPECT_LT(std::fabs(curveLevelChange(p, a, b, 8, 0xFFu, true, kRate)), 1e-6f);
    b[0].gainDb = 12.0f;  // the 300 Hz bell, in the voice's loudest octave
    EXPECT_EQ(curveLevelChange(p, a, b, 8, 0u, true, kRate), 0.0f);
    EXPECT_EQ(curveLevelChange(p, a, b, 8, 0xFEu, true, kRate), 0.0f);
    EXPECT_GT(curveLevelChange(p, a, b, 8, 1u, true, kRate), 3.0f);

    // Designing a band once per call gives what a point-by-point sum of responses gives, bit for bit.
    {
        double sumFrom = 0.0, sumTo = 0.0;
        for (int i = 0; i < ToneProfile::kPoints; ++i) {
            const float f = ToneProfile::pointHz(i);
            if (p[ToneProfile::kMarks + i] < 0.5f && f < 2000.0f) continue;
            double from = 0.0, to = 0.0;
            for (int k = 0; k < 8; ++k) {
                from += a[k].responseDb(kRate, f);
                to += b[k].responseDb(kRate, f);
            }
            const double power = std::pow(10.0, (p[ToneProfile::kLevels + i] + kWeightDb(f)) * 0.1);
            sumFrom += power * std::pow(10.0, from * 0.1);
            sumTo += power * std::pow(10.0, to * 0.1);
        }
        EXPECT_EQ(curveLevelChange(p, a, b, 8, 0xFFu, true, kRate),
                  static_cast<float>(10.0 * std::log10((sumTo + 1e-30) / (sumFrom + 1e-30))));
    }

    // Points beyond 0.45 x rate are never read, and unmarked points count only from 2 kHz: a loud level
    // there changes nothing, and unmarking a point below 2 kHz is the same as silencing it.
    EqBandSpec flat[1] = {band(0, 1000, 0, 1)}, shelf[1] = {band(2, 3000, 9, 0.7f)};
    for (const double rate : {44100.0, 32000.0, 22050.0}) {
        ToneProfile quiet, loud;
        for (int i = 0; i < ToneProfile::kPoints; ++i) {
            const bool above = ToneProfile::pointHz(i) > 0.45 * rate;
            quiet[ToneProfile::kLevels + i] = above ? -300.0f : 0.0f;
            loud[ToneProfile::kLevels + i] = above ? 300.0f : 0.0f;
            quiet[ToneProfile::kMarks + i] = loud[ToneProfile::kMarks + i] = 1.0f;
        }
        EXPECT_EQ(curveLevelChange(loud, flat, shelf, 1, 1u, true, rate), curveLevelChange(quiet, flat, shelf, 1, 1u, true, rate))
            << rate;
    }
    ToneProfile unmarked = p, silenced = p;
    for (int i = 0; i < ToneProfile::kPoints; ++i) {
        if (ToneProfile::pointHz(i) < 2000.0f) {
            unmarked[ToneProfile::kMarks + i] = 0.0f;
            silenced[ToneProfile::kLevels + i] = -300.0f;
        } else {
            unmarked[ToneProfile::kMarks + i] = silenced[ToneProfile::kMarks + i] = 0.0f;  // still counted
        }
    }
    EXPECT_NEAR(curveLevelChange(unmarked, flat, shelf, 1, 1u, false, kRate),
                curveLevelChange(silenced, flat, shelf, 1, 1u, false, kRate), 1e-6);
    EXPECT_GT(curveLevelChange(unmarked, flat, shelf, 1, 1u, false, kRate), 3.0f);
}

TEST(CurveLevelChange, PredictsTheActiveLoudnessOfTheFilteredTake) {
    const SungFixture& s = sung();
    const float before = activeLoudness(s.analysis, s.samples, kRate);
    EqBandSpec none[1] = {band(0, 1000, 0, 1)};
    for (const EqBandSpec b : {band(0, 250, 6, 1), band(0, 250, -6, 1), band(0, 3000, 6, 1), band(0, 3000, -6, 1),
                               band(2, 8000, 6, 0.7f)}) {
        std::vector<float> x = s.samples;
        BiquadState state;
        processBiquad(designBiquad(static_cast<int>(b.type), kRate, b.frequencyHz, b.q, b.gainDb), state, x.data(),
                      static_cast<int>(x.size()));
        const float rendered = activeLoudness(s.analysis, x, kRate) - before;
        const EqBandSpec to[1] = {b};
        EXPECT_NEAR(curveLevelChange(s.profile, none, to, 1, 1u, true, kRate), rendered, 1.0)
            << "type " << b.type << " at " << b.frequencyHz << " Hz, " << b.gainDb << " dB";
    }
}

TEST(LevelHistogram, SharesOfTheCountedVoiceSamples) {
    // Four frames of a 4-sample hop: voiced, breath, silent, other. The frame of sample s is
    // (s + 2 - 4) / 4, so frame 0 holds samples 0..5, frame 1 6..9, frame 2 10..13, frame 3 the rest.
    TakeAnalysis a;
    a.fftSize = 8;
    a.hopSize = 4;
    a.frameClasses = {FrameClass::Voiced, FrameClass::Breath, FrameClass::Silent, FrameClass::Other};
    const float minus20 = 0.1f, minus6 = 0.5f;
    std::vector<float> take = {minus20, 9, 0.0f, 9, minus6, 9,       // frame 0: -20 dB, exactly 0, -6 dB
                               minus6, 9, minus6, 9,                 // breath: not counted
                               minus6, 9, minus6, 9,                 // silent: not counted
                               2.0f, 9, std::nanf(""), 9, minus20};  // above the top bin, NaN, -20 dB
    ChainSettings block;
    ChainSettings::setDefaults(block);
    levelHistogram(a, take, block);
    auto binOf = [](float x) { return static_cast<int>(std::floor((20.0 * std::log10(x) + 94.0) / 2.5)); };
    EXPECT_FLOAT_EQ(block[cs::kLevelHistogram + binOf(minus20)], 0.5f);
    EXPECT_FLOAT_EQ(block[cs::kLevelHistogram + binOf(minus6)], 0.25f);
    EXPECT_FLOAT_EQ(block[cs::kLevelHistogram + 39], 0.25f);

    // The sung take: shares sum to 1. Without voice, or without classes, every bin stays 0.
    const SungFixture& s = sung();
    levelHistogram(s.analysis, s.samples, block);
    double sum = 0.0;
    for (int b = 0; b < cs::kLevelHistogramBins; ++b) sum += block[cs::kLevelHistogram + b];
    EXPECT_NEAR(sum, 1.0, 1e-5);
    a.frameClasses = {FrameClass::Silent, FrameClass::Breath, FrameClass::Silent, FrameClass::Silent};
    levelHistogram(a, take, block);
    for (int b = 0; b < cs::kLevelHistogramBins; ++b) EXPECT_EQ(block[cs::kLevelHistogram + b], 0.0f) << b;
    a.frameClasses.clear();
    levelHistogram(a, take, block);
    for (int b = 0; b < cs::kLevelHistogramBins; ++b) EXPECT_EQ(block[cs::kLevelHistogram + b], 0.0f) << b;
}

// Each sample's bin against the logarithm it stands for, floor((20 log10(|x| + 1e-9) + 94) / 2.5) in
// double, on the floats next to every bin edge and on the odd values: one counted sample per take,
// so the histogram holds 1 in its bin.
TEST(LevelHistogram, EverySampleLandsInTheBinItsLevelNames) {
    TakeAnalysis a;
    a.fftSize = 8;
    a.hopSize = 4;
    a.frameClasses = {FrameClass::Voiced};
    std::vector<float> values = {0.0f, 1e-45f, 1e-9f, 1e-6f, 1.0f, 2.0f, 1e30f, std::numeric_limits<float>::infinity(),
                                 std::nanf("")};
    for (int edge = 0; edge <= cs::kLevelHistogramBins; ++edge) {
        float x = static_cast<float>(std::pow(10.0, (-94.0 + 2.5 * edge) / 20.0));
        for (int i = 0; i < 4; ++i) x = std::nextafter(x, 0.0f);
        for (int i = 0; i < 9; ++i, x = std::nextafter(x, 2.0f)) values.push_back(x);
    }
    ChainSettings block;
    ChainSettings::setDefaults(block);
    for (const float v : values) {
        for (const float x : {v, -v}) {
            levelHistogram(a, std::vector<float>{x}, block);
            const double level = 20.0 * std::log10(std::max(std::fabs(static_cast<double>(x)) + 1e-9, 1e-15));
            const double bin = std::floor((level + 94.0) / 2.5);
            for (int b = 0; b < cs::kLevelHistogramBins; ++b) {
                const bool counted = bin >= 0.0 && (b == cs::kLevelHistogramBins - 1 ? bin >= b : bin == b);
                ASSERT_EQ(block[cs::kLevelHistogram + b], counted ? 1.0f : 0.0f) << "sample " << x << " bin " << b;
            }
        }
    }
}

TEST(LevelHistogram, FramesOfAnyLengthCountEverySecondSampleOfTheirVoice) {
    // Classes that change every frame, hops and frame lengths odd and even (runs of odd lengths, a first
    // frame longer than the hop): the shares are those of every second sample counted by its own frame.
    const std::vector<float> noise = test::whiteNoise(997, 0.3, 5);
    const FrameClass kinds[] = {FrameClass::Voiced, FrameClass::Silent, FrameClass::Other, FrameClass::Breath,
                                FrameClass::Sibilant, FrameClass::Voiced};
    for (const auto& [hop, fft] : {std::pair{4, 8}, std::pair{5, 8}, std::pair{7, 11}, std::pair{1024, 2048}}) {
        SCOPED_TRACE(testing::Message() << "hop " << hop << ", frame " << fft);
        TakeAnalysis a;
        a.fftSize = fft;
        a.hopSize = hop;
        const std::size_t frames = hop > 100 ? 1 : noise.size() / static_cast<std::size_t>(hop) - 3;
        for (std::size_t m = 0; m < frames; ++m) a.frameClasses.push_back(kinds[(m * 5 + m / 3) % 6]);
        double counts[cs::kLevelHistogramBins] = {}, counted = 0.0;
        for (std::size_t i = 0; i < noise.size(); i += 2) {
            const FrameClass c = classAt(a, static_cast<std::int64_t>(i));
            if (c == FrameClass::Silent || c == FrameClass::Breath) continue;
            const double level = 20.0 * std::log10(std::fabs(static_cast<double>(noise[i])) + 1e-9);
            const double bin = std::floor((level + 94.0) / 2.5);
            if (bin < 0.0) continue;
            counts[std::min(static_cast<int>(bin), cs::kLevelHistogramBins - 1)] += 1.0;
            counted += 1.0;
        }
        ChainSettings block;
        ChainSettings::setDefaults(block);
        levelHistogram(a, noise, block);
        for (int b = 0; b < cs::kLevelHistogramBins; ++b)
            EXPECT_EQ(block[cs::kLevelHistogram + b], static_cast<float>(counts[b] / counted)) << "bin " << b;
    }
}

TEST(SaturationLevelChange, EmptyCasesAndTheRenderedStage) {
    ChainSettings block;
    ChainSettings::setDefaults(block);
    for (int b = 0; b < cs::kLevelHistogramBins; ++b) block[cs::kLevelHistogram + b] = 0.0f;
    EXPECT_EQ(saturationLevelChange(block, 0, 2.0f, 0.0f), 0.0f);
    EXPECT_FLOAT_EQ(saturationLevelChange(block, 0, 2.0f, 0.5f), -0.6f * 2.0f * 0.5f);

    // The sung take trimmed to -20 LUFS through the stage (full quality, 48 kHz, latency removed).
    const SungFixture& s = sung();
    const float trim = std::pow(10.0f, (-20.0f - activeLoudness(s.analysis, s.samples, kRate)) / 20.0f);
    std::vector<float> take = s.samples;
    for (float& x : take) x *= trim;
    const float before = activeLoudness(s.analysis, take, kRate);
    levelHistogram(s.analysis, take, block);
    for (const float drive : {0.5f, 1.0f, 2.0f, 3.0f}) {
        for (const float mix : {0.35f, 1.0f}) {
            Saturator sat;
            sat.prepare(1, false, kRate);
            sat.setDrive(drive);
            sat.mixCurrent = sat.mixTarget = mix;
            std::vector<float> y = take;
            y.resize(y.size() + Saturator::kLatencyFrames, 0.0f);
            StereoBlock io{y.data(), y.data()};
            sat.process(io, static_cast<int>(y.size()));
            y.erase(y.begin(), y.begin() + Saturator::kLatencyFrames);
            const float rendered = activeLoudness(s.analysis, y, kRate) - before;
            EXPECT_NEAR(saturationLevelChange(block, 0, drive, mix), rendered, 1.5) << "drive " << drive << " mix " << mix;
        }
    }
}

TEST(ReturnResponses, EnergiesOfTheRenderedImpulseResponses) {
    // Without feedback the delay's response is one unfiltered echo: the K-weighting's own energy.
    KWeighting k;
    k.prepare(kRate);
    double energy = 0.0;
    for (int n = 0; n < 4 * 48000; ++n) {
        const double y = k.process(n == 0 ? 1.0f : 0.0f);
        energy += y * y;
    }
    EXPECT_NEAR(delayResponse(0.0f, 0.0f, 300.0f, 5000.0f), 10.0 * std::log10(energy), 0.01);
    EXPECT_LT(delayResponse(0.2f, 0.0f, 300.0f, 5000.0f), delayResponse(0.5f, 0.0f, 300.0f, 5000.0f));
    EXPECT_LT(delayResponse(0.5f, 0.0f, 300.0f, 5000.0f), delayResponse(0.9f, 0.5f, 300.0f, 5000.0f));
    EXPECT_LT(reverbResponse(1.0f, 0.8f, 25.0f, 300.0f, 8000.0f, 0.35f),
              reverbResponse(1.0f, 2.5f, 25.0f, 300.0f, 8000.0f, 0.35f));

    // A decay beyond the plate's 8 s renders 7 s at most.
    const ResponseRenderStats& stats = responseRenderStats();
    const std::int64_t renders = stats.renders.load();
    reverbResponse(1.0f, 10.0f, 25.0f, 300.0f, 8000.0f, 0.35f);
    ASSERT_EQ(stats.renders.load(), renders + 1);
    EXPECT_EQ(stats.lastReverbSamples.load(), 7 * 48000);
    reverbResponse(1.0f, 0.5f, 100.0f, 300.0f, 8000.0f, 0.35f);
    EXPECT_EQ(stats.lastReverbSamples.load(), static_cast<std::int64_t>((0.1 + 1.3 * 0.5f + 0.3) * 48000.0));
}

TEST(ReturnResponses, RememberedResultsAreTheRenderedOnes) {
    const ResponseRenderStats& stats = responseRenderStats();
    // Arguments no other test uses, so the first call of each renders.
    const std::int64_t renders = stats.renders.load();
    const float reverb = reverbResponse(1.123f, 1.1f, 31.0f, 250.0f, 7000.0f, 0.2f);
    const float delay = delayResponse(0.31f, 0.1f, 280.0f, 4500.0f);
    ASSERT_EQ(stats.renders.load(), renders + 2);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(reverbResponse(1.123f, 1.1f, 31.0f, 250.0f, 7000.0f, 0.2f)),
              std::bit_cast<std::uint32_t>(reverb));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(delayResponse(0.31f, 0.1f, 280.0f, 4500.0f)), std::bit_cast<std::uint32_t>(delay));
    EXPECT_EQ(stats.renders.load(), renders + 2);
    // A non-finite argument reads as the default, and shares the default's entry.
    EXPECT_EQ(reverbResponse(NAN, INFINITY, NAN, -INFINITY, NAN, NAN), reverbResponse(1.0f, 1.5f, 25.0f, 300.0f, 8000.0f, 0.35f));
    EXPECT_EQ(delayResponse(NAN, NAN, INFINITY, NAN), delayResponse(0.2f, 0.0f, 300.0f, 5000.0f));
}

TEST(Estimates, FiniteForAnyStoredValue) {
    constexpr float kHuge[] = {1e12f, -1e12f};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const ToneProfile& p = sung().profile;
    for (const float v : kHuge) {
        SCOPED_TRACE(v);
        // Every band field, for every type.
        for (int field = 0; field < 8; ++field) {
            for (int type = 0; type <= 5; ++type) {
                float fields[8] = {1.0f, static_cast<float>(type), 1000.0f, 6.0f, 1.0f, 24.0f, 0.0f, 0.0f};
                fields[field] = v;
                EqBandSpec b;
                std::memcpy(&b, fields, sizeof b);
                EqBandSpec from[1] = {band(0, 1000, 0, 1)}, to[1] = {b};
                EXPECT_TRUE(std::isfinite(b.responseDb(kRate, 1000.0))) << field << " " << type;
                EXPECT_TRUE(std::isfinite(curveLevelChange(p, from, to, 1, 1u, true, kRate))) << field << " " << type;
            }
        }
        // Every profile level.
        ToneProfile q = p;
        for (int i = 0; i < ToneProfile::kPoints; ++i) q[ToneProfile::kLevels + i] = (i % 2 ? v : -v);
        EqBandSpec from[1] = {band(0, 1000, 0, 1)}, to[1] = {band(0, 1000, 24, 1)};
        EXPECT_TRUE(std::isfinite(curveLevelChange(q, from, to, 1, 1u, true, kRate)));
        // Every histogram bin, and the drive and mix.
        ChainSettings block;
        ChainSettings::setDefaults(block);
        for (int b = 0; b < cs::kLevelHistogramBins; ++b) block[cs::kLevelHistogram + b] = (b % 3 ? v : 0.01f);
        for (const float drive : {v, 2.0f})
            for (const float mix : {v, 0.5f}) EXPECT_TRUE(std::isfinite(saturationLevelChange(block, 0, drive, mix)));
    }
    // Every response argument, huge or not a number.
    for (const float v : {1e12f, -1e12f, nan}) {
        for (int i = 0; i < 6; ++i) {
            float a[6] = {1.0f, 1.5f, 25.0f, 300.0f, 8000.0f, 0.35f};
            a[i] = v;
            EXPECT_TRUE(std::isfinite(reverbResponse(a[0], a[1], a[2], a[3], a[4], a[5]))) << i << " " << v;
        }
        for (int i = 0; i < 4; ++i) {
            float a[4] = {0.2f, 0.0f, 300.0f, 5000.0f};
            a[i] = v;
            EXPECT_TRUE(std::isfinite(delayResponse(a[0], a[1], a[2], a[3]))) << i << " " << v;
        }
    }
}

}  // namespace
