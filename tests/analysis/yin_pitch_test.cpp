// yinPitch on sines, glottal pulse trains through the analyser's decimator, silence, noise and the
// range edges. The analyser's settings at 48 kHz: D = 4, pitch rate 12 kHz, lags 10..218, window 420.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/Signals.h"
#include "analysis/SincDecimate.h"
#include "analysis/YinPitch.h"

namespace {

constexpr double kPitchRate = 12000.0;
constexpr int kMinLag = 10;
constexpr int kMaxLag = 218;
constexpr int kWindow = 420;

struct Pitch {
    float f0 = -1.0f;
    float aperiodicity = -1.0f;
};

Pitch yinRun(const std::vector<float>& x, std::int64_t start, int minLag = kMinLag, int maxLag = kMaxLag,
          std::vector<float>* lags = nullptr) {
    std::vector<float> local(static_cast<std::size_t>(maxLag + 2), -5.0f);
    std::vector<float>& buffer = lags ? *lags : local;
    buffer.assign(static_cast<std::size_t>(maxLag + 2), -5.0f);
    Pitch p;
    qm::yinPitch(x, start, kWindow, minLag, maxLag, buffer, p.f0, p.aperiodicity, kPitchRate);
    return p;
}

// Rosenberg glottal flow pulse train: 40 % opening, 16 % closing, closed for the rest of the period.
std::vector<float> glottalPulses(double f0Hz, double rateHz, std::size_t frames) {
    constexpr double kPi = 3.14159265358979323846;
    std::vector<float> out(frames);
    double phase = 0.0;
    for (auto& v : out) {
        double g = 0.0;
        if (phase < 0.4) g = 0.5 * (1.0 - std::cos(kPi * phase / 0.4));
        else if (phase < 0.56) g = std::cos(kPi * (phase - 0.4) / (2.0 * 0.16));
        v = static_cast<float>(0.5 * g);
        phase += f0Hz / rateHz;
        if (phase >= 1.0) phase -= 1.0;
    }
    return out;
}

TEST(YinPitch, SineAt200Hz) {
    const std::vector<float> s = test::sine(200.0, kPitchRate, 6000, 0.5, 0.1);
    for (std::int64_t start : {0, 777, 3000}) {
        const Pitch p = yinRun(s, start);
        EXPECT_NEAR(p.f0, 200.0f, 0.5f) << "start " << start;
        EXPECT_LT(p.aperiodicity, 0.05f) << "start " << start;
    }
}

TEST(YinPitch, GlottalPulseTrainsThroughTheDecimator) {
    for (const double f0 : {110.0, 220.0, 440.0}) {
        const std::vector<float> pulses = glottalPulses(f0, 48000.0, 48000);
        std::vector<float> pitchSignal;
        qm::sincDecimate(pulses.data(), 48000, 4, pitchSignal);
        for (std::int64_t start : {1000, 4321, 9000}) {
            const Pitch p = yinRun(pitchSignal, start);
            EXPECT_NEAR(p.f0, f0, 0.005 * f0) << "F0 " << f0 << " start " << start;
            EXPECT_LT(p.aperiodicity, 0.15f) << "F0 " << f0 << " start " << start;
        }
    }
}

TEST(YinPitch, UnmeasuredGivesZeroAndOne) {
    const std::vector<float> quiet = test::silence(6000);
    const std::vector<float> s = test::sine(200.0, kPitchRate, 1000, 0.5);
    struct Case {
        const char* name;
        const std::vector<float>* x;
        std::int64_t start;
        int minLag, maxLag;
    };
    const Case cases[] = {
        {"digital silence", &quiet, 100, kMinLag, kMaxLag},
        {"window reaches the end", &s, 1000 - kWindow - kMaxLag - 1, kMinLag, kMaxLag},
        {"negative start", &s, -1, kMinLag, kMaxLag},
        {"empty lag range", &s, 0, 50, 50},
    };
    for (const Case& c : cases) {
        const Pitch p = yinRun(*c.x, c.start, c.minLag, c.maxLag);
        EXPECT_EQ(p.f0, 0.0f) << c.name;
        EXPECT_EQ(p.aperiodicity, 1.0f) << c.name;
    }
    // One sample earlier the window fits.
    EXPECT_GT(yinRun(s, 1000 - kWindow - kMaxLag - 2).f0, 0.0f);
}

TEST(YinPitch, NoiseTakesTheSmallestLagOnlyInsideTheRange) {
    int inside = 0;
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        const std::vector<float> noise = test::whiteNoise(4000, 0.5, seed);
        std::vector<float> lags;
        const Pitch p = yinRun(noise, 500, kMinLag, kMaxLag, &lags);
        int best = kMinLag;
        for (int t = kMinLag; t < kMaxLag; ++t) {
            ASSERT_GE(lags[static_cast<std::size_t>(t)], 0.15f) << "seed " << seed << " lag " << t;
            if (lags[static_cast<std::size_t>(t)] < lags[static_cast<std::size_t>(best)]) best = t;
        }
        EXPECT_EQ(p.aperiodicity, lags[static_cast<std::size_t>(best)]) << "seed " << seed;
        if (best > kMinLag && best < kMaxLag - 1) {
            ++inside;
            // The parabolic shift stays within one lag.
            EXPECT_NEAR(p.f0, kPitchRate / best, kPitchRate / (best * (best - 1.0))) << "seed " << seed;
        } else {
            EXPECT_EQ(p.f0, 0.0f) << "seed " << seed;
        }
    }
    EXPECT_GT(inside, 0);

    // A 200 Hz sine (period 60) seen over lags 40..49 only: d' falls to the top edge, which is no pitch.
    const std::vector<float> s = test::sine(200.0, kPitchRate, 2000, 0.5);
    std::vector<float> lags;
    const Pitch edge = yinRun(s, 0, 40, 50, &lags);
    EXPECT_EQ(edge.f0, 0.0f);
    EXPECT_EQ(edge.aperiodicity, lags[49]);
}

// d' written out plainly, one lag at a time: the detector's buffer must hold these very bits, whichever
// lags its side-by-side sums take (lag counts that fill whole groups of eight, and ones that do not).
TEST(YinPitch, LagBufferIsBitForBitThePlainSums) {
    const std::vector<float> x = glottalPulses(173.0, kPitchRate, 2000);
    std::vector<float> noisy = test::whiteNoise(2000, 0.05, 7u);
    for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] += x[i];
    for (const int maxLag : {7, 8, 9, 17, 216, 218}) {
        std::vector<float> lags;
        yinRun(noisy, 300, 2, maxLag, &lags);
        const float* w = noisy.data() + 300;
        double cumulative = 0.0;
        for (int t = 1; t <= maxLag; ++t) {
            double d = 0.0;
            for (int i = 0; i < kWindow; ++i) {
                const double diff = double(w[i]) - w[i + t];
                d += diff * diff;
            }
            cumulative += d;
            const float want = static_cast<float>(d * t / std::max(cumulative, 1e-20));
            ASSERT_EQ(std::bit_cast<std::uint32_t>(lags[static_cast<std::size_t>(t)]), std::bit_cast<std::uint32_t>(want))
                << "max lag " << maxLag << ", lag " << t;
        }
    }
}

}  // namespace
