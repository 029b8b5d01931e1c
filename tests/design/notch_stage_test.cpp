// The notch stage of a design pass on spoken takes with pauses: the hum fundamental, the count and the
// eight notch slots it writes, and what the chain's notch bank, set from those slots, does to the take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/AnalysisFft.h"
#include "analysis/Loudness.h"
#include "analysis/RingNotches.h"
#include "analysis/TakeAnalyser.h"
#include "design/DesignPass.h"
#include "engine/NotchBank.h"
#include "support/Signals.h"

namespace {

namespace cs = qm::cs;

constexpr int kRateHz = 48000;

// Three spoken lines in espeak-ng's default voice with 1.5 s pauses between them and around them; empty
// without espeak-ng.
std::vector<float> speechWithPauses() {
    const char* lines[] = {"We hold the note and let it ring before the chorus comes back around.",
                           "Sing it again, a little softer this time.", "The quick brown fox jumps over the lazy dog."};
    std::vector<float> take(static_cast<std::size_t>(1.5 * kRateHz), 0.0f);
    for (const char* line : lines) {
        const std::vector<float> x = test::speech(line, kRateHz);
        if (x.empty()) return {};
        take.insert(take.end(), x.begin(), x.end());
        take.resize(take.size() + static_cast<std::size_t>(1.5 * kRateHz), 0.0f);
    }
    return take;
}

// A mains series whose harmonic k sits at a peak level from -50 dBFS (k = 1) down to -65 dBFS (k = 8).
std::vector<float> mainsSeries(double mainsHz, std::size_t frames) {
    std::vector<float> x(frames, 0.0f);
    for (int k = 1; k <= 8; ++k) {
        const double amplitude = std::pow(10.0, (-50.0 - 15.0 * (k - 1) / 7.0) / 20.0);
        const double w = 2.0 * M_PI * mainsHz * k / kRateHz;
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += static_cast<float>(amplitude * std::sin(w * double(i) + 0.3 * k));
    }
    return x;
}

// The speech over the pink floor of a home take at -70 dBFS, with a mains series when mainsHz > 0.
std::vector<float> homeTake(const std::vector<float>& speech, double mainsHz) {
    std::vector<float> x = speech;
    const std::vector<float> floor = test::pinkNoise(x.size(), std::pow(10.0, -70.0 / 20.0), 21);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += floor[i];
    if (mainsHz > 0.0) {
        const std::vector<float> hum = mainsSeries(mainsHz, x.size());
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += hum[i];
    }
    return x;
}

struct Staged {
    qm::TakeAnalysis analysis;
    qm::ChainSettings block;
};

Staged runStage(const std::vector<float>& x) {
    Staged s;
    s.analysis = qm::analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, kRateHz);
    qm::ChainSettings::setDefaults(s.block);
    qm::DesignContext context;
    qm::PassState pass(s.analysis, x.data(), static_cast<std::int64_t>(x.size()), 0, nullptr, kRateHz, 120.0, 0.0f,
                       context);
    qm::designNotches(pass, s.block);
    return s;
}

// The slots as the settings application reads them at amount 1: count rounded to 0..8, frequencies
// 10 Hz..0.45 x rate, depths 0..60 dB, Q 0.05..20000.
qm::NotchBank bankFrom(const qm::ChainSettings& block) {
    qm::NotchSpec notches[8];
    const int n = std::clamp(static_cast<int>(std::lround(block[cs::kNotchCount])), 0, 8);
    for (int i = 0; i < n; ++i)
        notches[i] = {std::clamp(block[cs::kNotchFrequencies + i], 10.0f, 0.45f * kRateHz),
                      std::clamp(block[cs::kNotchGains + i], 0.0f, 60.0f), std::clamp(block[cs::kNotchQs + i], 0.05f, 20000.0f)};
    qm::NotchBank bank;
    bank.prepare(1, kRateHz);
    bank.setBands(notches, n, true, 1.0f);
    return bank;
}

// Mean power spectrum of the whole take: 16384-point Hann frames every 4096 samples.
std::vector<double> wholeSpectrum(const std::vector<float>& x) {
    qm::AnalysisFft fft;
    fft.plan(16384);
    std::vector<double> frame(16384), power(8193), sum(8193, 0.0);
    for (std::size_t s = 0; s + 16384 <= x.size(); s += 4096) {
        for (std::size_t k = 0; k < 16384; ++k) frame[k] = x[s + k] * (0.5 - 0.5 * std::cos(2.0 * M_PI * double(k) / 16384.0));
        fft.powerSpectrum(frame.data(), power.data());
        for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += power[k];
    }
    return sum;
}

// The largest bin within one bin of hz, in dB.
double lineDb(const std::vector<double>& spectrum, double hz) {
    const std::size_t b = static_cast<std::size_t>(std::lround(hz / (kRateHz / 16384.0)));
    return 10.0 * std::log10(std::max({spectrum[b - 1], spectrum[b], spectrum[b + 1]}));
}

TEST(NotchStage, NotchesEveryProminentMainsHarmonicFirst) {
    const std::vector<float> speech = speechWithPauses();
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    for (const double mains : {50.0, 60.0}) {
        const std::vector<float> x = homeTake(speech, mains);
        const Staged s = runStage(x);
        const qm::ChainSettings& b = s.block;
        EXPECT_EQ(b[cs::kNotchSearch], static_cast<float>(mains));

        // The harmonics that stand more than 9 dB over the pause spectrum, by the finder's own measure.
        std::int32_t size = 0;
        std::vector<double> spectrum;
        ASSERT_GT(qm::longTermSpectrum(x.data(), static_cast<std::int64_t>(x.size()), s.analysis.frameClasses,
                                       s.analysis.hopSize, size, spectrum, kRateHz),
                  2);
        const qm::ProminenceContext context{spectrum.data(), static_cast<std::int32_t>(spectrum.size()),
                                            kRateHz / double(size)};
        int slot = 0;
        for (int k = 1; k <= 16 && k * mains <= 1200.0 && slot < 8; ++k) {
            double refined = 0.0;
            bool narrow = false;
            if (qm::peakProminence(context, k * mains, refined, narrow) <= 9.0) continue;
            EXPECT_NEAR(b[cs::kNotchFrequencies + slot], k * mains, 0.005 * k * mains) << mains << " Hz, k " << k;
            EXPECT_GT(b[cs::kNotchGains + slot], 12.0f) << mains << " Hz, k " << k;
            ++slot;
        }
        EXPECT_GE(slot, 8) << mains << " Hz: every harmonic of the series stands out in the pauses";
        EXPECT_GE(b[cs::kNotchCount], static_cast<float>(slot));
    }
}

TEST(NotchStage, CleanTakesLeaveEverySlotEmpty) {
    const std::vector<float> speech = speechWithPauses();
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const std::vector<float> plain = test::speech("We hold the note and let it ring before the chorus comes back around.",
                                                  kRateHz);
    for (const std::vector<float>* x : {&plain, &speech}) {
        const std::vector<float> take = x == &speech ? homeTake(speech, 0.0) : *x;
        const qm::ChainSettings b = runStage(take).block;
        EXPECT_EQ(b[cs::kNotchSearch], 0.0f);
        EXPECT_EQ(b[cs::kNotchCount], 0.0f);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(b[cs::kNotchFrequencies + i], 0.0f) << i;
            EXPECT_EQ(b[cs::kNotchGains + i], 0.0f) << i;
            EXPECT_EQ(b[cs::kNotchQs + i], 30.0f) << i;
        }
    }
}

// The chain's notch bank set from the slots cuts the hum where the finder put the notches, and leaves
// the voice's loudness alone. In the mix the voice's own energy at those bins (its pitch sits near
// 100 Hz, so its harmonics sweep across the mains grid) hides most of the line, so the depth is read
// on the hum itself run through the same bank, which is linear and fixed at amount 1; the mix must
// still fall at every notch.
TEST(NotchStage, TheBankSetFromTheSlotsCutsTheHumNotTheVoice) {
    const std::vector<float> speech = speechWithPauses();
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    for (const double mains : {50.0, 60.0}) {
        const std::vector<float> x = homeTake(speech, mains);
        const Staged s = runStage(x);
        const int n = static_cast<int>(s.block[cs::kNotchCount]);
        ASSERT_GE(n, 8) << mains;

        const std::vector<float> hum = mainsSeries(mains, x.size());
        std::vector<float> y = x, humOut = hum;
        for (std::vector<float>* signal : {&y, &humOut}) {
            qm::NotchBank bank = bankFrom(s.block);
            for (std::size_t at = 0; at < signal->size(); at += 480) {
                const int frames = static_cast<int>(std::min<std::size_t>(480, signal->size() - at));
                bank.process({signal->data() + at, signal->data() + at}, frames);
            }
        }

        const std::vector<double> mixIn = wholeSpectrum(x), mixOut = wholeSpectrum(y);
        const std::vector<double> humIn = wholeSpectrum(hum), humOutSpectrum = wholeSpectrum(humOut);
        for (int i = 0; i < n; ++i) {
            const double hz = s.block[cs::kNotchFrequencies + i];
            EXPECT_LE(lineDb(humOutSpectrum, hz) - lineDb(humIn, hz), -0.5 * s.block[cs::kNotchGains + i])
                << mains << " Hz series, notch at " << hz << " Hz";
            EXPECT_LE(lineDb(mixOut, hz) - lineDb(mixIn, hz), -1.0) << mains << " Hz series, notch at " << hz << " Hz";
        }
        EXPECT_LT(std::fabs(qm::activeLoudness(s.analysis, y, kRateHz) - qm::activeLoudness(s.analysis, x, kRateHz)), 0.3f)
            << mains;
    }
}

}  // namespace
