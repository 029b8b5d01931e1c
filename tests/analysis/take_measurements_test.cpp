// Flat-top detection on small generated takes: a quiet carrier with pairs (or runs) of samples placed at
// the peak, so the number, shape and share of the tops are known exactly.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "analysis/TakeMeasurements.h"
#include "support/Signals.h"

namespace {

constexpr double kRate = 48000.0;
constexpr float kPeak = 0.8f;

struct Tops {
    int pairs = 40;        // two-sample tops at the peak, alternating in sign
    int singles = 0;       // lone samples at the peak
    int spreadRuns = 0;    // two-sample runs whose magnitudes differ by 0.7 % of the peak
    double seconds = 1.0;
    float scale = 1.0f;
};

std::vector<float> take(const Tops& t) {
    std::vector<float> x = test::sine(220.0, kRate, static_cast<std::size_t>(t.seconds * kRate), 0.3);
    std::size_t at = 100;
    auto place = [&](float a, float b) {
        const float sign = (at / 100) % 2 ? -1.0f : 1.0f;
        x[at] = sign * a;
        x[at + 1] = sign * b;
        at += 100;
    };
    for (int i = 0; i < t.pairs; ++i) place(kPeak, kPeak);
    for (int i = 0; i < t.singles; ++i) place(kPeak, 0.0f);
    for (int i = 0; i < t.spreadRuns; ++i) place(kPeak, kPeak * (1.0f - 0.007f));
    for (float& v : x) v *= t.scale;
    return x;
}

TEST(FindFlatTops, CountsTwoSampleTopsAndNeedsFortyAtThreeHundredthsOfAPercent) {
    struct Case {
        const char* what;
        Tops tops;
        float activeSeconds;
        bool clipped;
    } cases[] = {
        {"40 pairs", {}, 1.0f, true},
        {"39 pairs and a lone peak sample", {39, 1}, 1.0f, false},
        {"39 pairs and a spread run", {39, 0, 1}, 1.0f, false},
        {"39 pairs, a large share", {39}, 0.01f, false},
        // 80 clipped samples: 0.0303 % of 5.5 s, 0.0298 % of 5.6 s.
        {"40 pairs at 0.0303 %", {}, 5.5f, true},
        {"40 pairs at 0.0298 %", {}, 5.6f, false},
        {"under one second", {40, 0, 0, 0.99}, 1.0f, false},
        {"peak below 0.05", {40, 0, 0, 1.0, 0.06f}, 1.0f, false},
    };
    for (const Case& c : cases) {
        const std::vector<float> x = take(c.tops);
        qm::TakeAnalysis a;
        a.activeSeconds = c.activeSeconds;
        float level = -1.0f, percent = -1.0f;
        std::int32_t count = -1;
        const bool clipped =
            qm::findFlatTops(a, x.data(), static_cast<std::int64_t>(x.size()), level, percent, &count, kRate);
        EXPECT_EQ(clipped, c.clipped) << c.what;
        if (clipped) {
            EXPECT_FLOAT_EQ(level, 0.995f * kPeak * c.tops.scale) << c.what;
            EXPECT_NEAR(percent, 100.0 * 80.0 / (kRate * c.activeSeconds), 1e-4) << c.what;
            EXPECT_EQ(count, 40) << c.what;
        } else {
            EXPECT_EQ(level, 0.0f) << c.what;
            EXPECT_EQ(percent, 0.0f) << c.what;
            EXPECT_EQ(count, -1) << c.what;
        }
    }
}

TEST(FindFlatTops, HardClippedSineIsClippedAtItsLevel) {
    // A -6 dB clip of a full-scale sine: every half cycle is one flat top at 0.5.
    std::vector<float> x = test::hardClip(test::sine(220.0, kRate, static_cast<std::size_t>(2 * kRate), 1.0), 0.5f);
    qm::TakeAnalysis a;
    a.activeSeconds = 2.0f;
    float level = 0.0f, percent = 0.0f;
    ASSERT_TRUE(qm::findFlatTops(a, x.data(), static_cast<std::int64_t>(x.size()), level, percent, nullptr, kRate));
    EXPECT_FLOAT_EQ(level, 0.995f * 0.5f);
    // Two thirds of each cycle lie above half the amplitude; a top whose edge sample lands just under
    // the clip (within 1.5 % but more than 0.6 % below it) is not flat and does not count.
    EXPECT_LE(percent, 100.0f * 2.0f / 3.0f + 0.1f);
    EXPECT_GE(percent, 40.0f);
    // Non-finite samples do not count as peaks.
    x[10] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(qm::findFlatTops(a, x.data(), static_cast<std::int64_t>(x.size()), level, percent, nullptr, kRate));
}

}  // namespace

namespace {

TEST(FrameOf, MapsSamplesToTheNearestFrameAndAnEmptyGridToNone) {
    qm::TakeAnalysis a;
    a.fftSize = 4096;
    a.hopSize = 2048;
    a.frameClasses.assign(10, qm::FrameClass::Voiced);
    struct Case {
        std::int64_t sample;
        std::int64_t frame;
    } cases[] = {{0, 0}, {-5000, 0}, {3071, 0}, {3072, 1}, {4095, 1}, {1 << 30, 9}};
    for (const Case& c : cases) EXPECT_EQ(qm::frameOf(a, c.sample), c.frame) << c.sample;
    a.frameClasses.clear();
    for (const Case& c : cases) EXPECT_EQ(qm::frameOf(a, c.sample), qm::kNoFrame) << c.sample;
    a.frameClasses.assign(10, qm::FrameClass::Voiced);
    a.hopSize = 0;
    EXPECT_EQ(qm::frameOf(a, 100), qm::kNoFrame);
}

}  // namespace
