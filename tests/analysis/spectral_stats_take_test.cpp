// Spectral statistics end to end through the take analyser: the harmonic envelope of a voice with a
// known spectrum, the tone profile's response to a known filter, and the ess gap on the sung take.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "analysis/SpectralStats.h"
#include "analysis/TakeAnalyser.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/SungTake.h"
#include "support/Signals.h"

namespace {

using test::kPi;
constexpr double kPerBand = 0.23156333016903374;  // 2^(1/6) - 2^(-1/6): harmonics per third octave x f0 / c

qm::TakeAnalysis run(const std::vector<float>& x, double rate, const std::vector<qm::FrameClass>* given = nullptr) {
    return qm::analyze(x.data(), static_cast<std::int64_t>(x.size()), given, rate);
}

void filter(std::vector<float>& x, const qm::BiquadCoeffs& c) {
    qm::BiquadState s;
    qm::processBiquad(c, s, x.data(), static_cast<int>(x.size()));
}

// The analyser's fixture: an A-minor melody over 110..440 Hz with six "s" bursts at 6.5 kHz (sibilantDb re
// the voice), eight breaths, three plosives and a -70 dBFS pink floor, at 48 kHz.
const test::SungTake& sungFixture(double sibilantDb) {
    static std::map<double, test::SungTake> cache;
    auto it = cache.find(sibilantDb);
    if (it == cache.end()) {
        test::SungTakeSpec spec;
        spec.seconds = 25.0;
        spec.sibilants = 6;
        spec.sibilantHz = 6500.0;
        spec.sibilantDb = sibilantDb;
        spec.breaths = 8;
        spec.plosives = 3;
        it = cache.emplace(sibilantDb, test::sungTake(spec)).first;
    }
    return it->second;
}

// A sung 150 Hz glottal source (harmonics at 1/h^2, -12 dB per octave, up to 0.45 x rate; 5.5 Hz vibrato
// of +-30 cents) through a +9 dB formant at 500 Hz (Q 1.2) and a -6 dB high shelf at 2 kHz, 4 s between
// 1 s silences, at 48 kHz.
struct GlottalTake {
    static constexpr double kRate = 48000.0;
    static constexpr double kF0 = 150.0;
    std::vector<float> samples;
    qm::BiquadCoeffs formant = qm::designBiquad(0, kRate, 500.0, 1.2, 9.0);
    qm::BiquadCoeffs shelf = qm::designBiquad(2, kRate, 2000.0, 0.7, -6.0);
};
const GlottalTake& glottalTake() {
    static const GlottalTake take = [] {
        GlottalTake g;
        const std::size_t pad = 48000;
        g.samples.assign(pad + 4 * 48000 + pad, 0.0f);
        double phase = 0.0;
        for (std::size_t i = pad; i < g.samples.size() - pad; ++i) {
            const double t = static_cast<double>(i - pad) / g.kRate;
            const double f = g.kF0 * std::exp2(30.0 / 1200.0 * std::sin(2.0 * kPi * 5.5 * t));
            double v = 0.0;
            for (int h = 1; h * f < 0.45 * g.kRate; ++h) v += std::cos(h * phase) / (h * h);
            phase += 2.0 * kPi * f / g.kRate;
            g.samples[i] = static_cast<float>(0.1 * v);
        }
        filter(g.samples, g.formant);
        filter(g.samples, g.shelf);
        return g;
    }();
    return take;
}

// Below 5 x F0 the tone spectrum is the harmonic envelope: it must follow the source spectrum times the
// filter response as third-octave power (each harmonic's power times the harmonics per band), relative to
// 1 kHz. (A steady pitch reads up to 2 dB low between harmonics: the largest bin of a harmonic loses up to
// 1.4 dB to the Hann window's scalloping, which the vibrato averages out.)
TEST(HarmonicEnvelope, FollowsAKnownVoiceBelowFiveTimesItsPitch) {
    const GlottalTake& g = glottalTake();
    const double rate = g.kRate;
    const double f0 = g.kF0;
    auto envelopeDb = [&](double f) {
        return -40.0 * std::log10(f / f0) + g.formant.magnitudeDb(rate, f) + g.shelf.magnitudeDb(rate, f) +
               10.0 * std::log10(f * kPerBand / f0);
    };
    const qm::TakeAnalysis a = run(g.samples, rate);
    ASSERT_TRUE(a.valid);
    ASSERT_NEAR(a.pitchMedian, f0, 0.5);
    int checked = 0;
    for (std::size_t b = 0; b < a.bandCentres.size(); ++b) {
        const double c = a.bandCentres[b];
        if (c < f0 || c >= 5.0 * f0) continue;
        EXPECT_NEAR(a.toneSpectrum[b], envelopeDb(c) - envelopeDb(1000.0), 2.0) << c << " Hz";
        ++checked;
    }
    EXPECT_GE(checked, 25);
}

// A take through a +6 dB high shelf at 4 kHz, measured on the same frames: every marked point of the
// profile from 200 Hz to 8 kHz moves by the shelf's response relative to 1 kHz. The sung take's voice
// sinks under its floor above about 4 kHz, so its marks end there; the glottal take reaches 8 kHz.
TEST(ToneProfile, MovesWithAFilterByItsResponse) {
    struct Case {
        const char* name;
        const std::vector<float>* samples;
        double rate;
        double markedToHz;  // the marks reach at least this far
    };
    const test::SungTake& sung = sungFixture(-12.0);
    const Case cases[] = {{"sung take", &sung.samples, sung.rateHz, 3000.0},
                          {"glottal take", &glottalTake().samples, GlottalTake::kRate, 7000.0}};
    for (const Case& c : cases) {
        std::vector<float> shelved = *c.samples;
        const qm::BiquadCoeffs shelf = qm::designBiquad(2, c.rate, 4000.0, 0.7, 6.0);
        filter(shelved, shelf);
        const qm::TakeAnalysis dry = run(*c.samples, c.rate);
        ASSERT_TRUE(dry.valid) << c.name;
        const qm::TakeAnalysis wet = run(shelved, c.rate, &dry.frameClasses);
        ASSERT_TRUE(wet.valid) << c.name;
        const qm::ToneProfile before = qm::toneProfile(dry);
        const qm::ToneProfile after = qm::toneProfile(wet);
        double highest = 0.0;
        for (int i = 0; i < qm::ToneProfile::kPoints; ++i) {
            const double f = qm::ToneProfile::pointHz(i);
            if (f < 200.0 || f > 8000.0 || before[qm::ToneProfile::kMarks + i] < 0.5f) continue;
            const double moved = after[qm::ToneProfile::kLevels + i] - before[qm::ToneProfile::kLevels + i];
            EXPECT_NEAR(moved, shelf.magnitudeDb(c.rate, f) - shelf.magnitudeDb(c.rate, 1000.0), 1.0)
                << c.name << " at " << f << " Hz";
            highest = f;
        }
        EXPECT_GE(highest, c.markedToHz) << c.name;
    }
}

TEST(EssVoiceGap, EssesSixDecibelsLouderWidenTheGapBySix) {
    const test::SungTake& soft = sungFixture(-12.0);
    const test::SungTake& loud = sungFixture(-6.0);
    const qm::TakeAnalysis a = run(soft.samples, soft.rateHz);
    const qm::TakeAnalysis b = run(loud.samples, loud.rateHz);
    ASSERT_TRUE(a.valid && b.valid);
    EXPECT_GT(a.essGap, 0.0f);
    EXPECT_NEAR(b.essGap - a.essGap, 6.0f, 1.0f) << "gaps " << a.essGap << " and " << b.essGap;
}

}  // namespace
