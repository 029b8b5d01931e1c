// The chain's EQ modules inside the engine: the transfer function on white noise against the aligned
// dry signal is the sum of the modules' own responses, and the band meters read and clear per block.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "EngineDriver.h"
#include "Response.h"
#include "support/Signals.h"

namespace {

namespace cs = qm::cs;
using test::kRate;

// The transparent block with a low cut at 120 Hz / 24 dB, two ring notches and "Presence" +6 dB.
qm::ChainSettings eqBlock() {
    qm::ChainSettings s = test::transparentBlock();
    s.setEqBand(cs::kBandLowCut, {1, 3, 120, 0, 0.7f, 24, 0, 0});
    s.setEqBand(cs::kBandLowCut + 5 * cs::kEqBandStride, {1, 0, 4000, 6, 1, 24, 0, 0});
    s[cs::kNotchCount] = 2.0f;
    const float hz[2] = {180.0f, 2500.0f}, depth[2] = {9.0f, 6.0f}, q[2] = {4.0f, 3.0f};
    for (int i = 0; i < 2; ++i) {
        s[cs::kNotchFrequencies + i] = hz[i];
        s[cs::kNotchGains + i] = depth[i];
        s[cs::kNotchQs + i] = q[i];
    }
    return s;
}

TEST(ChainEq, TransferOnNoiseIsTheSumOfTheModulesResponses) {
    qm::ChainEngine e;
    test::prepareEnabled(e, kRate, eqBlock());
    const int latency = e.chainAndLimiterLatency();

    // The modules' own responses, set up from what the engine resolved.
    const qm::EqBandSpec* resolved = e.resolvedEqBands();
    qm::CutFilter lowCut;
    lowCut.prepare(1, true, kRate);
    lowCut.set(true, true, resolved[0].frequencyHz, resolved[0].slopeDbPerOct);
    qm::NotchBank notches;
    notches.prepare(1, kRate);
    const qm::NotchSpec specs[2] = {{180.0f, 9.0f, 4.0f}, {2500.0f, 6.0f, 3.0f}};
    notches.setBands(specs, 2, true, 1.0f);
    qm::CorrectiveEq corrective;
    corrective.prepare(1, kRate);
    for (int k = 0; k < 6; ++k) corrective.setBand(k, resolved[k + 1], true);
    std::vector<float> warm(32, 0.0f);
    corrective.process({warm.data(), warm.data()}, 32);

    // White noise at -30 dBFS rms (the limiter stays out of it), 10 s.
    const std::size_t frames = 480000;
    const std::vector<float> x = test::whiteNoise(frames, 0.03 * std::sqrt(3.0), 51);
    const test::Stereo out = test::render(e, test::stereoOf(x));

    // H1 = sum Y X* / sum |X|^2 over Hann-windowed segments of 16384, the output read `latency` later.
    const std::size_t seg = 16384;
    const std::vector<double> freqs = test::logFrequencies(50.0, 16000.0, 41);
    std::vector<std::complex<double>> sxy(freqs.size()), sxx(freqs.size());
    std::vector<std::vector<std::complex<double>>> kernel(freqs.size(), std::vector<std::complex<double>>(seg));
    for (std::size_t k = 0; k < freqs.size(); ++k) {
        const double w = 2.0 * std::numbers::pi * freqs[k] / kRate;
        for (std::size_t n = 0; n < seg; ++n)
            kernel[k][n] = std::polar(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / seg),
                                      -w * static_cast<double>(n));
    }
    for (std::size_t start = 0; start + seg + static_cast<std::size_t>(latency) <= frames; start += seg / 2) {
        for (std::size_t k = 0; k < freqs.size(); ++k) {
            std::complex<double> X = 0.0, Y = 0.0;
            for (std::size_t n = 0; n < seg; ++n) {
                const std::complex<double> z = kernel[k][n];
                X += static_cast<double>(x[start + n]) * z;
                Y += static_cast<double>(out.left[start + n + static_cast<std::size_t>(latency)]) * z;
            }
            sxy[k] += Y * std::conj(X);
            sxx[k] += X * std::conj(X);
        }
    }
    for (std::size_t k = 0; k < freqs.size(); ++k) {
        const double f = freqs[k];
        const double measured = 20.0 * std::log10(std::abs(sxy[k] / sxx[k]));
        const double want = lowCut.magnitudeDb(f) + notches.magnitudeDb(f) + corrective.magnitudeDb(f);
        EXPECT_NEAR(measured, want, 0.2) << f << " Hz";
    }
    EXPECT_EQ(out.left, out.right);
}

// A designed ring notch is deep and narrow: 30 dB at 3.1 kHz with Q 1453 (a 12 Hz wide cut). The
// chain keeps its Q, so the line goes and a tone 40 Hz beside it passes.
TEST(ChainEq, DeepRingNotchKeepsItsDesignedQ) {
    qm::ChainSettings s = test::transparentBlock();
    s[cs::kNotchCount] = 1.0f;
    s[cs::kNotchFrequencies] = 3100.0f;
    s[cs::kNotchGains] = 30.0f;
    s[cs::kNotchQs] = 1453.0f;
    qm::ChainEngine e;
    test::prepareEnabled(e, kRate, s);
    const int latency = e.chainAndLimiterLatency();
    const std::size_t frames = 96000, skip = 48000;  // half a second to settle
    auto levelDb = [&](double hz) {
        const std::vector<float> x = test::sine(hz, kRate, frames, 0.05);
        const test::Stereo out = test::render(e, test::stereoOf(x));
        e.reset();
        return test::rmsDb(out.left.data() + skip + latency, frames - skip - latency) - test::rmsDb(x.data() + skip, frames - skip - latency);
    };
    EXPECT_LT(levelDb(3100.0), -25.0);
    EXPECT_GT(levelDb(3060.0), -0.5);
}

// Band meters: corrective bands 1..3, tone bands 1..3 and the two dynamic bands each report their own
// peak reduction; reading clears the module's peak, so a later block reports only what it saw.
TEST(ChainEq, BandMetersReadTheirOwnBandAndClearPerBlock) {
    qm::ChainSettings s = test::transparentBlock();
    s.setEqBand(cs::kBandLowCut + 3 * cs::kEqBandStride, {1, 0, 1000, 0, 2, 24, 12, -6});  // "Mud", dynamics only
    s.setEqBand(cs::kToneBands + cs::kEqBandStride, {1, 0, 1000, -2, 2, 24, 10, -6});    // tone band 2
    s[cs::kDynBand2] = 1000.0f;
    s[cs::kDynBand2 + 1] = 2.0f;
    s[cs::kDynBand2 + 2] = -6.0f;
    s[cs::kDynBand2 + 3] = 8.0f;
    qm::ChainEngine e;
    test::prepareEnabled(e, kRate, s);

    qm::ChainMeters m;
    auto block = [&](const std::vector<float>& x) {
        std::vector<float> l = x, r = x;
        m = qm::ChainMeters{};
        e.frameCounter += 256;
        if (e.snap) {
            e.wetCurrent = e.wetTarget;
            e.snap = false;
        }
        e.process({l.data(), r.data()}, 256, m);
    };
    const std::vector<float> tone = test::sine(1000.0, kRate, 256, 0.1);
    for (int i = 0; i < 60; ++i) block(tone);  // 320 ms
    EXPECT_GT(m.correctiveBand3Db, 1.0f);
    EXPECT_GT(m.toneBand2Db, 1.0f);
    EXPECT_GT(m.dynamicBand2Db, 1.0f);
    EXPECT_EQ(m.correctiveBand1Db, 0.0f);
    EXPECT_EQ(m.correctiveBand2Db, 0.0f);
    EXPECT_EQ(m.toneBand1Db, 0.0f);
    EXPECT_EQ(m.toneBand3Db, 0.0f);
    EXPECT_EQ(m.dynamicBand1Db, 0.0f);

    // A soft tone elsewhere: the band levels drop far below the broadband level and the reductions
    // release (110 ms); each block reports its own peak, not the largest since the start.
    const std::vector<float> other = test::sine(150.0, kRate, 256, 0.1);
    for (int i = 0; i < 150; ++i) block(other);  // 800 ms
    EXPECT_LT(m.correctiveBand3Db, 0.01f);
    EXPECT_LT(m.toneBand2Db, 0.01f);
    EXPECT_LT(m.dynamicBand2Db, 0.01f);
}

}  // namespace
