// The input analyser: long-term level, band balance and peak percentile of the active input checked
// against values computed here from the signal and the band filters' own formula; activity and floor;
// the restore rules; hostile samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "rack/InputBandAnalyzer.h"
#include "support/Signals.h"

namespace {

using qm::suite::InputBandAnalyzer;

using test::kRate;
using test::kPi;

void analyse(InputBandAnalyzer& a, const std::vector<float>& x) {
    for (std::size_t pos = 0; pos < x.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, x.size() - pos));
        a.process(x.data() + pos, x.data() + pos, n);
    }
}

// Mean over 0..pi of |H|^4 for one band (two identical sections of k bp / (s^2 + k s + 1) on the
// bilinear frequency axis s = j tan(w / 2) / tan(pi f / fs)): the band's share of white noise.
double bandShareDb(double centreHz, double q) {
    const double g = std::tan(kPi * std::min(centreHz, 0.42 * kRate) / kRate);
    const double k = 1.0 / q;
    const int points = 200000;
    double sum = 0.0;
    for (int i = 0; i < points; ++i) {
        const double w = (i + 0.5) * kPi / points;
        const std::complex<double> s(0.0, std::tan(w / 2.0) / g);
        const double h2 = std::norm(k * s / (s * s + k * s + 1.0));
        sum += h2 * h2;
    }
    return 10.0 * std::log10(sum / points);
}

TEST(InputBandAnalyzer, WhiteNoiseStatisticsMatchTheSignalAndTheBandFilters) {
    const std::size_t frames = 5 * 48000;
    const double amplitude = std::pow(10.0, -30.0 / 20.0) * std::sqrt(3.0);  // uniform: rms = peak / sqrt 3
    const auto x = test::whiteNoise(frames, amplitude, 2024);
    InputBandAnalyzer a;
    a.prepare(kRate);
    analyse(a, x);
    const qm::InputStats& s = a.stats();

    EXPECT_NEAR(s.meanLevelDb, test::rmsDb(x.data(), x.size()), 0.01) << "the exact mean over all 250 blocks";
    EXPECT_NEAR(s.meanLevelDb, -30.0, 0.3);
    EXPECT_NEAR(s.activeSeconds, 5.0, 0.05);
    EXPECT_EQ(a.activeBlocks(), 250);

    const double centres[6] = {126.0, 316.0, 1000.0, 3162.0, 6708.0, 12000.0};
    const double qs[6] = {1.05, 1.05, 0.67, 1.05, 1.68, 1.71};
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(s.bandLevelDb[j], bandShareDb(centres[j], qs[j]), 0.5) << centres[j] << " Hz";

    // 95th percentile of the 20 ms block peaks, brute force.
    std::vector<double> peaks;
    for (std::size_t b = 0; b + 960 <= frames; b += 960)
        peaks.push_back(20.0 * std::log10(test::peakAbs(x.data() + b, 960)));
    std::sort(peaks.begin(), peaks.end());
    const double p95 = peaks[static_cast<std::size_t>(std::ceil(0.95 * peaks.size())) - 1];
    EXPECT_NEAR(s.peakLevelDb, p95, 1.0);
}

TEST(InputBandAnalyzer, CountsOnlyVoiceAboveTheFloorAsActive) {
    // Alternating seconds of a -20 dBFS tone and a -70 dBFS one: the quiet seconds are pauses, and the
    // first of them gives the floor (sine power 3 dB under the peak, plus 1 dB).
    InputBandAnalyzer a;
    a.prepare(kRate);
    for (int second = 0; second < 6; ++second)
        analyse(a, test::sine(440.0, kRate, 48000, std::pow(10.0, (second % 2 ? -70.0 : -20.0) / 20.0)));
    EXPECT_TRUE(a.floorValid());
    EXPECT_NEAR(a.stats().floorDb, -72.0, 0.1);
    EXPECT_NEAR(a.stats().activeSeconds, 3.0, 0.06);  // a transition block more or less per tone
    EXPECT_NEAR(a.stats().meanLevelDb, -23.0, 0.1);

    // What was learned survives prepare and reset; only the running block starts again.
    const qm::InputStats before = a.stats();
    a.prepare(44100.0);
    a.reset();
    EXPECT_EQ(a.stats().floorDb, before.floorDb);
    EXPECT_EQ(a.stats().activeSeconds, before.activeSeconds);
    EXPECT_TRUE(a.floorValid());
    EXPECT_EQ(a.blockLength(), 882);
}

TEST(InputBandAnalyzer, RestoreReplacesWhatWasLearned) {
    const float stored[10] = {100.0f, -25.0f, -20.3f, -70.0f, 1.0f, 2.0f, -3.0f, -4.0f, -5.0f, -6.0f};
    InputBandAnalyzer a;
    a.prepare(kRate);
    analyse(a, test::whiteNoise(48000, 0.1, 3));
    a.restore(stored);
    const qm::InputStats& s = a.stats();
    EXPECT_EQ(s.activeSeconds, 100.0f);
    EXPECT_EQ(s.meanLevelDb, -25.0f);
    EXPECT_EQ(s.floorDb, -70.0f);
    EXPECT_EQ(s.bandLevelDb[5], -6.0f);
    EXPECT_EQ(a.activeBlocks(), 5000);
    EXPECT_EQ(a.heldLevelDb(), -25.0f);
    EXPECT_TRUE(a.floorValid());

    // The stored percentile stays until the next active block: a silent block is none.
    analyse(a, test::silence(960));
    EXPECT_EQ(s.peakLevelDb, -20.3f);
    // One active block peaking at -19 dB joins the 50 counts seeded in the -21 dB bin:
    // -21 + (0.95 x 51) / 50.
    analyse(a, test::sine(1000.0, kRate, 960, std::pow(10.0, -19.0 / 20.0)));
    EXPECT_EQ(a.activeBlocks(), 5001);
    EXPECT_NEAR(s.peakLevelDb, -20.031f, 1e-4f);
    EXPECT_NEAR(s.meanLevelDb, -25.0f, 0.01f) << "one block in 1500 moves the mean a little";

    // activeSeconds of 0 (or not a number) empties the analyser whatever the other values hold.
    for (float seconds : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        float empty[10];
        std::copy(stored, stored + 10, empty);
        empty[0] = seconds;
        a.restore(empty);
        EXPECT_EQ(s.activeSeconds, 0.0f);
        EXPECT_EQ(s.meanLevelDb, -100.0f);
        EXPECT_EQ(s.peakLevelDb, -100.0f);
        EXPECT_EQ(s.floorDb, -120.0f);
        EXPECT_EQ(s.bandLevelDb[0], 0.0f);
        EXPECT_FALSE(a.floorValid());
        EXPECT_EQ(a.activeBlocks(), 0);
        EXPECT_EQ(a.heldLevelDb(), -200.0f);
    }

    // A floor of -119 dB or less comes back as a value, not as a valid floor; seconds are capped.
    float odd[10];
    std::copy(stored, stored + 10, odd);
    odd[0] = 1e6f;
    odd[3] = -119.0f;
    a.restore(odd);
    EXPECT_EQ(s.activeSeconds, 100000.0f);
    EXPECT_EQ(s.floorDb, -119.0f);
    EXPECT_FALSE(a.floorValid());
}

TEST(InputBandAnalyzer, HostileSamplesCountAsSilenceAndPoisonNothing) {
    const double amplitude = std::pow(10.0, -30.0 / 20.0) * std::sqrt(3.0);
    auto x = test::whiteNoise(5 * 48000, amplitude, 9);
    const float hostile[3] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
    double power = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (i % 7 == 3) x[i] = hostile[(i / 7) % 3];
        else power += double(x[i]) * x[i];
    }
    InputBandAnalyzer a;
    a.prepare(kRate);
    analyse(a, x);
    const qm::InputStats& s = a.stats();
    EXPECT_NEAR(s.meanLevelDb, 10.0 * std::log10(power / x.size()), 0.01) << "hostile samples count as 0";
    EXPECT_NEAR(s.activeSeconds, 5.0, 0.05);

    // Huge finite samples, then ordinary input: every statistic stays finite.
    analyse(a, std::vector<float>(48000, 3e38f));
    analyse(a, test::whiteNoise(48000, amplitude, 10));
    const float* values = &s.activeSeconds;
    for (int k = 0; k < 10; ++k) EXPECT_TRUE(std::isfinite(values[k])) << "statistic " << k;
}

// The bands run in runs that end on a block's end, their top bands a step behind the rest: calls of
// any length (one frame, odd lengths, longer than a block) learn the same statistics.
TEST(InputBandAnalyzer, CallLengthsLearnTheSameStatistics) {
    const auto voice = test::speech("the quick brown fox jumps over the lazy dog", 48000);
    ASSERT_FALSE(voice.empty());
    auto x = test::whiteNoise(voice.size(), 0.002, 5);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += voice[i];
    std::vector<float> right(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) right[i] = 0.7f * x[i];
    qm::InputStats reference{};
    for (int piece : {256, 1, 7, 1500}) {
        InputBandAnalyzer a;
        a.prepare(kRate);
        for (std::size_t pos = 0; pos < x.size(); pos += static_cast<std::size_t>(piece)) {
            const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(piece), x.size() - pos));
            a.process(x.data() + pos, right.data() + pos, n);
        }
        const qm::InputStats& s = a.stats();
        if (piece == 256) {
            reference = s;
            ASSERT_GT(s.activeSeconds, 0.5f);
            continue;
        }
        EXPECT_EQ(s.activeSeconds, reference.activeSeconds) << piece;
        EXPECT_NEAR(s.meanLevelDb, reference.meanLevelDb, 1e-4) << piece;
        EXPECT_NEAR(s.peakLevelDb, reference.peakLevelDb, 1e-4) << piece;
        EXPECT_NEAR(s.floorDb, reference.floorDb, 1e-4) << piece;
        for (int j = 0; j < InputBandAnalyzer::kBands; ++j)
            EXPECT_NEAR(s.bandLevelDb[j], reference.bandLevelDb[j], 1e-4) << piece << " band " << j;
    }
}

}  // namespace
