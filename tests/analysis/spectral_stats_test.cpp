// Spectral statistics as pure functions on small synthetic spectra and frame lists with known answers:
// band levels, the harmonic envelope and its levelling, fractional-octave smoothing, resonances, the ess
// gap, the crest and the tone profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "analysis/Percentile.h"
#include "analysis/SpectralStats.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/Signals.h"

namespace {

constexpr double kSixth = 1.1224620483093730;  // 2^(1/6)
constexpr double kStatsPerBand = 0.23156333016903374;  // 2^(1/6) - 2^(-1/6): harmonics per third octave x f0 / c

using qm::FrameClass;

// The analyser's twelfth-octave centres up to limitHz.
std::vector<float> twelfthOctaves(double limitHz) {
    std::vector<float> c;
    for (double f = 50.0; f <= limitHz; f *= 1.0594630943592953) c.push_back(static_cast<float>(f));
    return c;
}

TEST(BandLevelAt, Table) {
    const std::vector<float> two{500.0f, 2000.0f};
    const std::vector<float> twoLevels{0.0f, 6.0f};
    const std::vector<float> three{100.0f, 1000.0f, 10000.0f};
    const std::vector<float> threeLevels{0.0f, 10.0f, -10.0f};
    struct Case {
        const std::vector<float>* centres;
        const std::vector<float>* levels;
        float hz;
        float expected;
    };
    const std::vector<float> none;
    const std::vector<float> one{700.0f};
    const std::vector<float> oneLevel{-4.0f};
    const Case cases[] = {
        {&two, &twoLevels, 1000.0f, 3.0f},     // halfway on a log axis
        {&two, &twoLevels, 500.0f, 0.0f},      // at the first centre
        {&two, &twoLevels, 20.0f, 0.0f},       // below it: held
        {&two, &twoLevels, 2000.0f, 6.0f},
        {&two, &twoLevels, 15000.0f, 6.0f},    // above the last: held
        {&three, &threeLevels, 316.22777f, 5.0f},
        {&three, &threeLevels, 3162.2777f, 0.0f},
        {&three, &threeLevels, 1000.0f, 10.0f},
        {&one, &oneLevel, 10.0f, -4.0f},
        {&one, &oneLevel, 9000.0f, -4.0f},
        {&none, &none, 1000.0f, 0.0f},         // empty curve
    };
    for (const Case& c : cases)
        EXPECT_NEAR(qm::bandLevelAt(*c.centres, *c.levels, c.hz), c.expected, 1e-4f) << c.hz << " Hz";
}

TEST(BandEnergies, FlatSpectrumReadsTheBandWidthInBins) {
    for (const double rate : {44100.0, 48000.0, 16000.0}) {
        const int n = rate > 30000.0 ? 4096 : 2048;
        const double w = rate / n;
        const std::vector<double> flat(static_cast<std::size_t>(n / 2 + 1), 1.0);
        const std::vector<float> centres = twelfthOctaves(std::min(0.46 * rate, 20000.0));
        const std::vector<float> levels = qm::bandEnergies(flat, centres, w);
        ASSERT_EQ(levels.size(), centres.size());
        for (std::size_t i = 0; i < centres.size(); ++i) {
            const double c = centres[i];
            if (std::lround(c * kSixth / w) > n / 2) continue;  // reaches past Nyquist: see below
            EXPECT_NEAR(levels[i], 10.0 * std::log10((c * kSixth - c / kSixth) / w), 1e-4) << c << " Hz at " << rate;
        }
    }
    EXPECT_TRUE(qm::bandEnergies(std::vector<double>(100, 1.0), {}, 10.0).empty());
}

TEST(BandEnergies, BinsPastTheEndAndEmptyBands) {
    // Ten bins 100 Hz apart. The band around 900 Hz spans bins 8..10 of which 8 and 9 exist; the band
    // around 5 kHz has none.
    const std::vector<double> flat(10, 1.0);
    const std::vector<float> levels = qm::bandEnergies(flat, {900.0f, 5000.0f}, 100.0);
    const double width = (900.0 * kSixth - 900.0 / kSixth) / 100.0;
    EXPECT_NEAR(levels[0], 10.0 * std::log10(width * 2.0 / 3.0), 1e-4);
    EXPECT_EQ(levels[1], -300.0f);

    // One bin of power: only the bands that reach it read it.
    std::vector<double> tone(2049, 0.0);
    tone[85] = 1e6;  // 996 Hz at 48 kHz
    const std::vector<float> centres = twelfthOctaves(20000.0);
    const std::vector<float> bands = qm::bandEnergies(tone, centres, 48000.0 / 4096);
    for (std::size_t i = 0; i < centres.size(); ++i) {
        const double w = 48000.0 / 4096;
        const bool reaches = std::lround(centres[i] / kSixth / w) <= 85 && std::lround(centres[i] * kSixth / w) >= 85;
        if (reaches) {
            EXPECT_GT(bands[i], 40.0f) << centres[i];
        } else {
            EXPECT_EQ(bands[i], -300.0f) << centres[i];
        }
    }
}

// ---- Tone profile ----

// A valid analysis on the twelfth-octave grid up to limitHz. Its tone spectrum rises 3 dB per octave and
// its voice spectrum falls 2 dB per octave through 0 dB at 1 kHz: straight lines on the log axis, which
// every point between two centres reads exactly.
qm::TakeAnalysis lineAnalysis(double limitHz) {
    qm::TakeAnalysis a;
    a.valid = true;
    a.bandCentres = twelfthOctaves(limitHz);
    for (const float c : a.bandCentres) {
        a.toneSpectrum.push_back(3.0f * std::log2(c / 1000.0f));
        a.voiceSpectrum.push_back(-2.0f * std::log2(c / 1000.0f));
    }
    a.pitchMedian = 180.0f;
    a.pitchP5 = 120.0f;
    a.pitchP10 = 130.0f;
    a.pitchP90 = 300.0f;
    a.sibilanceFrequency = 7100.0f;
    a.topFrequency = 9000.0f;
    a.activeSeconds = 17.5f;
    a.voicedSeconds = 11.0f;
    return a;
}

TEST(ToneProfile, InvalidAnalysisGivesTheDefaults) {
    qm::TakeAnalysis a = lineAnalysis(20000.0);
    a.valid = false;
    const qm::ToneProfile p = qm::toneProfile(a);
    const float header[] = {0.0f, 150.0f, 100.0f, 110.0f, 220.0f, 6500.0f, 12000.0f};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(p[i], header[i]) << "index " << i;
    for (int i = 7; i < qm::ToneProfile::kCount; ++i) EXPECT_EQ(p[i], 0.0f) << "index " << i;
}

TEST(ToneProfile, ValidAnalysisCopiesTheHeaderAndReadsItsCurve) {
    qm::TakeAnalysis a = lineAnalysis(20000.0);
    const qm::ToneProfile p = qm::toneProfile(a);
    const float header[] = {1.0f, 180.0f, 120.0f, 130.0f, 300.0f, 7100.0f, 9000.0f, 17.5f};  // active, not voiced
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], header[i]) << "index " << i;
    for (int i = 0; i < qm::ToneProfile::kPoints; ++i) {
        const double f = 50.0 * std::exp2(i / 6.0);
        EXPECT_NEAR(p[qm::ToneProfile::kLevels + i], 3.0 * std::log2(f / 1000.0), 2e-3) << f << " Hz";
    }
    // Without a tone spectrum the voice spectrum is read.
    a.toneSpectrum.clear();
    const qm::ToneProfile v = qm::toneProfile(a);
    for (int i = 0; i < qm::ToneProfile::kPoints; ++i) {
        const double f = 50.0 * std::exp2(i / 6.0);
        EXPECT_NEAR(v[qm::ToneProfile::kLevels + i], -2.0 * std::log2(f / 1000.0), 2e-3) << f << " Hz";
    }
}

TEST(ToneProfile, MarksTable) {
    struct Case {
        float p10Hz;
        float topHz;
        double limitHz;  // the analyser's band limit, 0.46 x rate
        int first;       // first and last marked point
        int last;
    };
    const Case cases[] = {
        {100.0f, 8000.0f, 20000.0, 5, 44},  // 80 Hz..8400 Hz: 89 Hz to 8.06 kHz
        {100.0f, 8000.0f, 6900.0, 5, 42},   // last centre 6.78 kHz: 7.18 kHz unmarked although below 8.4 kHz
        {200.0f, 12000.0f, 20000.0, 11, 47},
    };
    for (const Case& c : cases) {
        qm::TakeAnalysis a = lineAnalysis(c.limitHz);
        a.pitchP10 = c.p10Hz;
        a.topFrequency = c.topHz;
        const qm::ToneProfile p = qm::toneProfile(a);
        for (int i = 0; i < qm::ToneProfile::kPoints; ++i)
            EXPECT_EQ(p[qm::ToneProfile::kMarks + i], (i >= c.first && i <= c.last) ? 1.0f : 0.0f)
                << "point " << i << " with P10 " << c.p10Hz << ", top " << c.topHz << ", limit " << c.limitHz;
    }
}

// ---- Harmonic envelope ----

// Lines at the harmonics of 200 Hz on bins 10 Hz apart with power (h f0)^-2, -6 dB per octave: a straight
// line on a log-frequency axis, so the envelope between two harmonics is exact.
TEST(HarmonicLevels, EnvelopeOfALineSpectrum) {
    const double w = 10.0;
    const double f0 = 200.0;
    std::vector<double> spectrum(1025, 0.0);
    for (int h = 1; h * 20 < 1025; ++h) spectrum[static_cast<std::size_t>(h * 20)] = 1.0 / (h * f0 * h * f0);
    spectrum[67] = 1e3;  // 0.35 f0 above the third harmonic: outside its search window
    const std::vector<float> centres = twelfthOctaves(20000.0);
    std::vector<double> levels, sums(centres.size(), 0.0);
    std::vector<std::int32_t> counts(centres.size(), 0);
    for (int frame = 0; frame < 2; ++frame)
        qm::harmonicLevels(spectrum.data(), spectrum.size(), centres, levels, sums, counts, w, f0, 3000.0);
    ASSERT_EQ(levels.size(), 16u);  // 15 harmonics up to 3 kHz, and index 0
    for (std::size_t i = 0; i < centres.size(); ++i) {
        const double c = centres[i];
        if (c < f0 || c >= 3000.0) {
            EXPECT_EQ(counts[i], 0) << c << " Hz";
            EXPECT_EQ(sums[i], 0.0) << c << " Hz";
            continue;
        }
        EXPECT_EQ(counts[i], 2) << c << " Hz";
        const double perFrame = 1.0 / (c * c) * c * kStatsPerBand / f0;
        EXPECT_NEAR(10.0 * std::log10(sums[i] / 2.0), 10.0 * std::log10(perFrame), 1e-9) << c << " Hz";
    }
}

TEST(HarmonicLevels, FramesWithoutUsablePitchAddNothing) {
    const std::vector<double> flat(2049, 1.0);
    const std::vector<float> centres = twelfthOctaves(20000.0);
    struct Case {
        double f0Hz;
        double upperHz;
    };
    const Case cases[] = {{55.0, 4500.0}, {1100.0, 4500.0}, {600.0, 1100.0} /* one harmonic */,
                          {std::nan(""), 4500.0}, {200.0, std::nan("")}};
    for (const Case& c : cases) {
        std::vector<double> levels, sums(centres.size(), 0.0);
        std::vector<std::int32_t> counts(centres.size(), 0);
        qm::harmonicLevels(flat.data(), flat.size(), centres, levels, sums, counts, 48000.0 / 4096, c.f0Hz, c.upperHz);
        for (std::size_t i = 0; i < centres.size(); ++i) {
            EXPECT_EQ(counts[i], 0) << c.f0Hz << " Hz";
            EXPECT_EQ(sums[i], 0.0) << c.f0Hz << " Hz";
        }
    }
}

// F0 swept in 0.01 Hz steps round c / H for every band centre c and harmonic count H, plus the few values
// just above c / H where H x f0 lands just above c yet c / f0 rounds to H. On a flat spectrum every
// harmonic reads 0 dB, so each band adds exactly c x kStatsPerBand / f0; a read past the harmonic levels
// shows as another value (and under ASan as an overflow).
TEST(HarmonicLevels, PitchSweepReadsOnlyInsideTheHarmonicLevels) {
    const std::vector<double> flat(2049, 1.0);
    const double w = 48000.0 / 4096;
    const std::vector<float> centres = twelfthOctaves(20000.0);
    int roundingCases = 0;
    int calls = 0;
    for (const float c : centres) {
        for (int h = 2; h <= 40; ++h) {
            std::vector<double> f0s;
            for (int step = -3; step <= 3; ++step) f0s.push_back(c / h + 0.01 * step);
            double up = static_cast<double>(c) / h;
            double down = up;
            for (int ulp = 0; ulp < 4; ++ulp) {
                f0s.push_back(up = std::nextafter(up, 1e9));
                f0s.push_back(down = std::nextafter(down, 0.0));
            }
            for (const double f0 : f0s) {
                if (!(f0 > 55.0 && f0 < 1100.0)) continue;
                const double upper = (h + 0.5) * f0;  // h harmonics
                roundingCases += (c < h * f0 && static_cast<int>(c / f0) >= h) ? 1 : 0;
                // Once with a fresh work vector, which ASan bounds exactly; once with one that held huge
                // values past its new size, which an overread would bring into the sums.
                for (const bool fresh : {true, false}) {
                    std::vector<double> levels, sums(centres.size(), 0.0);
                    if (!fresh) levels.assign(64, 1e30);
                    std::vector<std::int32_t> counts(centres.size(), 0);
                    qm::harmonicLevels(flat.data(), flat.size(), centres, levels, sums, counts, w, f0, upper);
                    ++calls;
                    for (std::size_t i = 0; i < centres.size(); ++i) {
                        if (counts[i] == 0) continue;
                        ASSERT_NEAR(sums[i], centres[i] * kStatsPerBand / f0, 1e-12 * centres[i] * kStatsPerBand / f0)
                            << "f0 " << f0 << ", " << h << " harmonics, band " << centres[i];
                    }
                }
            }
        }
    }
    EXPECT_GT(roundingCases, 0) << "the sweep never met the rounding case";
    EXPECT_GT(calls, 1000);
}

// ---- Levelling the envelope with the voice, and the tone spectrum ----

// Bands on the twelfth-octave grid with a flat voice spectrum and the raw harmonic envelope voice - diff
// (diff: Hz -> dB) in the bands where valid(Hz), from `frames` frames each.
struct OffsetCase {
    qm::TakeAnalysis a;
    std::vector<double> sums;
    std::vector<std::int32_t> counts;
};
template <typename Diff, typename Valid>
OffsetCase offsetCase(float pitchHz, Diff diff, Valid valid, std::int32_t frames = 12) {
    OffsetCase o;
    o.a.pitchMedian = pitchHz;
    o.a.bandCentres = twelfthOctaves(20000.0);
    o.a.voiceSpectrum.assign(o.a.bandCentres.size(), 0.0f);
    for (const float c : o.a.bandCentres) {
        const bool on = valid(c);
        o.counts.push_back(on ? frames : 0);
        o.sums.push_back(on ? frames * std::pow(10.0, -diff(c) / 10.0) : 0.0);
    }
    return o;
}

TEST(HarmonicOffset, LevellingRangeTable) {
    struct Case {
        float pitchHz;
        float loHz;
        float hiHz;
    };
    const Case cases[] = {{200.0f, 1000.0f, 1800.0f}, {60.0f, 450.0f, 720.0f}, {40.0f, 750.0f, 1800.0f}};
    for (const Case& k : cases) {
        // A difference that grows (or falls) with frequency: one band too many or too few at either end
        // moves the median.
        for (const double sign : {1.0, -1.0}) {
            auto diff = [&](float c) { return sign * c / 1000.0; };
            OffsetCase o = offsetCase(k.pitchHz, diff, [](float) { return true; });
            std::vector<float> inRange;
            for (const float c : o.a.bandCentres)
                if (c >= k.loHz && c <= k.hiHz) inRange.push_back(static_cast<float>(diff(c)));
            const float offset = qm::pct::quantile(inRange, 0.5);
            qm::harmonicOffset(o.a, o.sums, o.counts, 30);
            ASSERT_EQ(o.a.harmonicSpectrum.size(), o.a.bandCentres.size());
            for (std::size_t b = 0; b < o.a.bandCentres.size(); ++b)
                EXPECT_NEAR(o.a.harmonicSpectrum[b], -diff(o.a.bandCentres[b]) + offset, 1e-3)
                    << "pitch " << k.pitchHz << ", sign " << sign << ", band " << o.a.bandCentres[b];
        }
    }
}

TEST(HarmonicOffset, FewDifferencesInRangeBorrowFrom300HzTo3kHz) {
    // Pitch 200 (1000..1800 Hz) with two valid bands in range (differences 1 and 2); in 300..3000 Hz three
    // more (10, 11, 12); outside it two at -50. The list 1, 2 | 10, 11, 1, 2, 12 has the median 2.
    auto near = [](float c, double hz) { return std::fabs(std::log2(c / hz)) < 1.0 / 24.0; };
    auto diff = [&](float c) {
        if (near(c, 1059.0)) return 1.0;
        if (near(c, 1498.0)) return 2.0;
        if (near(c, 400.0)) return 10.0;
        if (near(c, 600.0)) return 11.0;
        if (near(c, 2500.0)) return 12.0;
        return -50.0;
    };
    auto valid = [&](float c) {
        for (const double hz : {1059.0, 1498.0, 400.0, 600.0, 2500.0, 200.0, 5000.0})
            if (near(c, hz)) return true;
        return false;
    };
    OffsetCase o = offsetCase(200.0f, diff, valid);
    qm::harmonicOffset(o.a, o.sums, o.counts, 30);
    for (std::size_t b = 0; b < o.a.bandCentres.size(); ++b) {
        const float c = o.a.bandCentres[b];
        EXPECT_NEAR(o.a.harmonicSpectrum[b], valid(c) ? -diff(c) + 2.0 : -200.0, 1e-3) << c << " Hz";
    }

    // No difference anywhere: offset 0.
    OffsetCase none = offsetCase(200.0f, [](float) { return 7.0; }, [&](float c) { return near(c, 5000.0); });
    qm::harmonicOffset(none.a, none.sums, none.counts, 30);
    for (std::size_t b = 0; b < none.a.bandCentres.size(); ++b)
        if (near(none.a.bandCentres[b], 5000.0)) {
            EXPECT_NEAR(none.a.harmonicSpectrum[b], -7.0, 1e-3);
        }
}

TEST(HarmonicOffset, MinimumFramesPerBandTable) {
    struct Case {
        std::int32_t voiced;
        std::int32_t frames;
        bool kept;
    };
    const Case cases[] = {{30, 9, false}, {30, 10, true}, {100, 19, false}, {100, 20, true}, {0, 10, true}};
    for (const Case& k : cases) {
        OffsetCase o = offsetCase(200.0f, [](float) { return 0.0; }, [](float) { return true; }, k.frames);
        qm::harmonicOffset(o.a, o.sums, o.counts, k.voiced);
        EXPECT_EQ(o.a.harmonicSpectrum[40], k.kept ? 0.0f : -200.0f) << k.frames << " of " << k.voiced;
    }
}

TEST(HarmonicOffset, ToneFollowsTheEnvelopeLowAndTheVoiceHigh) {
    // Pitch 360: levelling range 1800..2700 Hz, corner 1000 Hz (5 x 360 clamped), blend up to 1600 Hz.
    // The raw envelope is 5 dB over a falling voice below 1800 Hz and 2 dB under it in the range, so it
    // is lifted by 2 and stands 7 dB over the voice below 1800 Hz. One low band has too few frames.
    auto voiceOf = [](float c) { return -3.0f * std::log2(c / 1000.0f); };
    OffsetCase o = offsetCase(360.0f, [](float c) { return c < 1800.0f ? -5.0 : 2.0; },
                              [](float c) { return std::fabs(c - 300.0f) > 10.0f; });
    for (std::size_t b = 0; b < o.a.bandCentres.size(); ++b) {
        const float v = voiceOf(o.a.bandCentres[b]);
        o.a.voiceSpectrum[b] = v;
        o.sums[b] *= std::pow(10.0, v / 10.0);
    }
    qm::harmonicOffset(o.a, o.sums, o.counts, 30);
    ASSERT_EQ(o.a.toneSpectrum.size(), o.a.bandCentres.size());
    for (std::size_t b = 0; b < o.a.bandCentres.size(); ++b) {
        const float c = o.a.bandCentres[b];
        const float v = voiceOf(c);
        float expected = v;  // unknown envelope, or from 1.6 x the corner up
        if (std::fabs(c - 300.0f) > 10.0f && c < 1600.0f) {
            const double u = c <= 1000.0f ? 0.0 : std::log(c / 1000.0) / std::log(1.6);
            expected = static_cast<float>(v + 7.0 * (1.0 - u));
        }
        EXPECT_NEAR(o.a.toneSpectrum[b], expected, 1e-3) << c << " Hz";
    }
}

// ---- Fractional-octave smoothing ----

TEST(SmoothFractionalOctave, FlatStaysFlatAndARaisedBinReachesExactlyItsWindows) {
    for (const double fraction : {1.0 / 24.0, 0.5}) {
        for (const std::size_t n : {std::size_t{2}, std::size_t{64}, std::size_t{2049}}) {
            std::vector<double> out;
            qm::smoothFractionalOctave(std::vector<double>(n, 3.0), out, 10.0, fraction);
            ASSERT_EQ(out.size(), n);
            for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(out[i], 3.0, 1e-9) << "bin " << i << " of " << n;
        }
        // Powers of 1 and one of 100 sum exactly: a bin outside the raised one's windows reads 0 dB exactly.
        const std::size_t n = 400;
        const double r = std::exp2(fraction / 2.0);
        for (const std::size_t k : {std::size_t{1}, std::size_t{37}, std::size_t{250}, std::size_t{399}}) {
            std::vector<double> db(n, 0.0), out;
            db[k] = 20.0;
            qm::smoothFractionalOctave(db, out, 10.0, fraction);
            for (std::size_t i = 1; i < n; ++i) {
                const std::size_t lo = std::max<std::size_t>(static_cast<std::size_t>(std::floor(i / r)), 1);
                const std::size_t hi = std::max(lo, std::min<std::size_t>(static_cast<std::size_t>(std::ceil(i * r)), n - 1));
                const double m = static_cast<double>(hi - lo + 1);
                const double expected = (lo <= k && k <= hi) ? 10.0 * std::log10((m - 1.0 + 100.0) / m) : 0.0;
                EXPECT_NEAR(out[i], expected, 1e-9) << "bin " << i << ", raised " << k << ", fraction " << fraction;
            }
            EXPECT_EQ(out[0], out[1]);
        }
    }
    std::vector<double> out{1.0};
    qm::smoothFractionalOctave({}, out, 10.0, 0.5);
    EXPECT_TRUE(out.empty());
}

// ---- Resonances ----

using test::kRate;
constexpr double kBin = kRate / 4096;

struct Bell {
    double hz;
    double q;
    double gainDb;
};

// Linear power per bin (2049 bins at 48 kHz): a smooth fall of 3 dB per octave through 0 dB at 1 kHz
// with the responses of peaking filters on top.
std::vector<double> smoothSpectrum(std::initializer_list<Bell> bells) {
    std::vector<qm::BiquadCoeffs> filters;
    for (const Bell& b : bells) filters.push_back(qm::designBiquad(0, kRate, b.hz, b.q, b.gainDb));
    std::vector<double> p(2049);
    for (std::size_t k = 0; k < p.size(); ++k) {
        const double f = std::max(k * kBin, kBin);
        double db = -3.0 * std::log2(f / 1000.0);
        for (const qm::BiquadCoeffs& c : filters) db += c.magnitudeDb(kRate, f);
        p[k] = std::pow(10.0, db / 10.0);
    }
    return p;
}

TEST(ResonancePeaks, AFixedPeakIsFoundWhereItIs) {
    const std::vector<double> s = smoothSpectrum({{2500.0, 8.0, 10.0}});
    std::vector<qm::ResonancePeak> out{{1.0f, 1.0f, 1.0f, 1.0f}};  // replaced
    qm::resonancePeaks(s, s, s, 40, 40, out, kBin, 9000.0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].hz, 2500.0f, 0.03f * 2500.0f);
    EXPECT_GE(out[0].excess, 4.0f);
    EXPECT_LE(out[0].excess, 10.0f);
    EXPECT_EQ(out[0].depth, qm::resonanceDepth(out[0].excess));
    EXPECT_GE(out[0].q, 3.0f);
    EXPECT_LE(out[0].q, 10.0f);

    // Above the highest frequency scanned, or on a smooth spectrum, there is none.
    qm::resonancePeaks(s, s, s, 40, 40, out, kBin, 2000.0);
    EXPECT_TRUE(out.empty());
    const std::vector<double> smooth = smoothSpectrum({});
    qm::resonancePeaks(smooth, smooth, smooth, 40, 40, out, kBin, 9000.0);
    EXPECT_TRUE(out.empty());
}

TEST(ResonancePeaks, AtMostThreeAndNoneWithinAThirdOfAnOctave) {
    // 820 Hz lies within a third of an octave of the larger 700 Hz peak.
    const std::vector<double> s = smoothSpectrum(
        {{700.0, 8.0, 14.0}, {820.0, 8.0, 10.0}, {1500.0, 8.0, 12.0}, {3000.0, 8.0, 8.0}, {5000.0, 8.0, 11.0}});
    std::vector<qm::ResonancePeak> out;
    qm::resonancePeaks(s, s, s, 40, 40, out, kBin, 9000.0);
    ASSERT_EQ(out.size(), 3u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].depth, qm::resonanceDepth(out[i].excess));
        EXPECT_GT(std::fabs(out[i].hz / 820.0f - 1.0f), 0.03f) << out[i].hz;
        if (i > 0) {
            EXPECT_GE(out[i - 1].excess, out[i].excess);
        }
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_GE(std::fabs(std::log2(out[i].hz / out[j].hz)), 1.0f / 3.0f) << out[i].hz << " and " << out[j].hz;
    }
}

TEST(ResonancePeaks, PitchHalvesMustBothShowItWhenBothHaveFramesEnough) {
    const std::vector<double> peak = smoothSpectrum({{2500.0, 8.0, 10.0}});
    const std::vector<double> smooth = smoothSpectrum({});
    struct Case {
        std::int32_t lowCount;
        std::int32_t highCount;
        bool inHighHalf;
        bool found;
    };
    const Case cases[] = {
        {20, 20, true, true},   {20, 20, false, false}, {15, 15, false, false},
        {14, 20, false, true},  {20, 14, false, true},  {0, 0, false, true},
    };
    for (const Case& c : cases) {
        std::vector<qm::ResonancePeak> out;
        qm::resonancePeaks(peak, peak, c.inHighHalf ? peak : smooth, c.lowCount, c.highCount, out, kBin, 9000.0);
        EXPECT_EQ(out.size(), c.found ? 1u : 0u)
            << "counts " << c.lowCount << "/" << c.highCount << (c.inHighHalf ? ", in both halves" : ", low half only");
    }
}

TEST(ResonanceDepth, Table) {
    const float cases[][2] = {{7.0f, 5.95f}, {6.9f, 4.14f}, {12.0f, 8.0f}, {4.0f, 2.4f}, {9.0f, 7.65f}, {9.5f, 8.0f}};
    for (const auto& c : cases) EXPECT_NEAR(qm::resonanceDepth(c[0]), c[1], 1e-5f) << c[0] << " dB";
}

// ---- Ess gap ----

TEST(EssVoiceGap, Table) {
    struct Case {
        std::string classes;  // digits, one frame each
        std::vector<float> energies;
        float gap;
    };
    const std::vector<float> tenVoiced(10, 1e-4f);  // -40 dB
    auto join = [](std::vector<float> a, const std::vector<float>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        // Medians by the lower middle: sibilant -60, -30, -20, -10 reads -30; breaths and others ignored.
        {"2222" "1111111111" "334", join({1e-6f, 1e-1f, 1e-3f, 1e-2f}, join(tenVoiced, {1.0f, 1.0f, 1.0f})), 10.0f},
        {"22" "1111111111", join({1e-2f, 1e-2f}, tenVoiced), 0.0f},                    // 2 sibilant frames
        {"222" "111111111", join({1e-2f, 1e-2f, 1e-2f}, std::vector<float>(9, 1e-4f)), 0.0f},  // 9 voiced
        {"22" "1111111111" "2", join({1e-2f, 1e-2f}, tenVoiced), 0.0f},  // third sibilant has no energy
    };
    for (const Case& c : cases) {
        std::vector<FrameClass> classes;
        for (const char d : c.classes) classes.push_back(static_cast<FrameClass>(d - '0'));
        EXPECT_NEAR(qm::essVoiceGap(classes, c.energies), c.gap, 1e-4f) << c.classes;
    }
}

// ---- Crest ----

// Analysis record with the given frame grid and classes.
qm::TakeAnalysis grid(std::int32_t fftSize, std::vector<FrameClass> classes) {
    qm::TakeAnalysis a;
    a.fftSize = fftSize;
    a.hopSize = fftSize / 2;
    a.frameClasses = std::move(classes);
    return a;
}

TEST(MedianCrest, SineTakeReadsThreeDecibels) {
    const std::vector<float> x = test::sine(440.0, kRate, 3 * 48000, 0.5);
    const std::size_t frames = (x.size() - 4096) / 2048 + 1;
    const float crest = qm::medianCrest(x.data(), static_cast<std::int64_t>(x.size()),
                                        grid(4096, std::vector<FrameClass>(frames, FrameClass::Voiced)), kRate);
    EXPECT_NEAR(crest, 3.0103f, 0.05f);
}

// Seven 100 ms blocks at 48 kHz on frames of 1024 samples (hop 512): blocks 0..3 are a sine on voice
// frames 0..37; block 4 is silence; block 5 (frames 46..55) is a click in quiet noise, its crest about
// 30 dB, with `voice` of its ten frames in voice classes 1, 2 and 4 and the rest breath. With block 5
// counting there are five crests and the median is the sine's; without, four and the fallback 10.
TEST(MedianCrest, CountingBlocksTable) {
    constexpr std::int64_t kBlock = 4800;
    std::vector<float> x(7 * kBlock, 0.0f);
    const std::vector<float> tone = test::sine(1000.0, kRate, 4 * kBlock, 0.5);
    std::copy(tone.begin(), tone.end(), x.begin());
    const std::vector<float> hiss = test::whiteNoise(kBlock, 0.01, 7);
    std::copy(hiss.begin(), hiss.end(), x.begin() + 5 * kBlock);
    x[5 * kBlock + 2000] = 0.9f;
    auto classesWith = [](int voice) {
        std::vector<FrameClass> c(64, FrameClass::Silent);
        for (int m = 0; m <= 37; ++m) c[m] = FrameClass::Voiced;
        const FrameClass kinds[] = {FrameClass::Voiced, FrameClass::Sibilant, FrameClass::Other};
        for (int m = 46; m <= 55; ++m) c[m] = m - 46 < voice ? kinds[m % 3] : FrameClass::Breath;
        return c;
    };
    struct Case {
        const char* name;
        int voice;
        double rate;
        std::int64_t count;
        bool classes;
        float crest;
    };
    const Case cases[] = {
        {"7 of 10 voice frames count", 7, kRate, 7 * kBlock, true, 3.0103f},
        {"6 of 10 do not: exactly four blocks", 6, kRate, 7 * kBlock, true, 10.0f},
        {"no classes", 7, kRate, 7 * kBlock, false, 10.0f},
        {"shorter than a block", 7, kRate, kBlock - 1, true, 10.0f},
        {"block below one sample", 7, 5.0, 7 * kBlock, true, 10.0f},
    };
    for (const Case& c : cases) {
        const qm::TakeAnalysis a = grid(1024, c.classes ? classesWith(c.voice) : std::vector<FrameClass>{});
        EXPECT_NEAR(qm::medianCrest(x.data(), c.count, a, c.rate), c.crest, 0.05f) << c.name;
    }
}

}  // namespace
