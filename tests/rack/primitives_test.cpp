#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <complex>
#include <numbers>
#include <vector>

#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/SvfSection.h"
#include "support/Signals.h"

namespace {

using test::kPi;

TEST(ActivityRamp, AdvancesTowardTargetWithoutPassingIt) {
    qm::ActivityRamp ramp;
    ramp.setFadeSeconds(0.02, 48000.0);  // 960 frames
    EXPECT_FALSE(ramp.live());
    ramp.target = 1.0f;
    EXPECT_TRUE(ramp.live());
    auto span = ramp.advance(480);
    EXPECT_FLOAT_EQ(ramp.current, 0.5f);
    EXPECT_FLOAT_EQ(span.weight(0), 0.5f / 480);
    EXPECT_FLOAT_EQ(span.weight(479), 0.5f);  // the last frame reaches the new value
    span = ramp.advance(1000);
    EXPECT_EQ(ramp.current, 1.0f);  // limited at the target
    EXPECT_FLOAT_EQ(span.weight(999), 1.0f);
    const float before = ramp.current;
    ramp.advance(0);
    EXPECT_EQ(ramp.current, before);
    ramp.target = 0.0f;
    ramp.advance(960);
    EXPECT_EQ(ramp.current, 0.0f);
    EXPECT_FALSE(ramp.live());
    EXPECT_FLOAT_EQ(qm::ActivityRamp::mix(1.0f, 3.0f, 0.25f), 1.5f);
}

// Trapezoidal SVF outputs against the bilinear transform of the analog prototypes
// LP 1/(s^2 + k s + 1), BP s/(...), HP s^2/(...), s = j tan(pi f / fs) / g.
TEST(SvfSection, OutputsFollowBilinearPrototypes) {
    const double rate = 48000.0, fc = 1000.0;
    const float k = 1.0f / 0.707f;
    for (double f : {100.0, 700.0, 1000.0, 3000.0, 12000.0}) {
        qm::SvfSection svf;
        svf.design(fc, rate, k);
        const auto x = test::sine(f, rate, 24000, 0.5);
        std::vector<float> lp(x.size()), bp(x.size()), hp(x.size());
        for (std::size_t n = 0; n < x.size(); ++n) {
            const auto o = svf.process(x[n]);
            lp[n] = o.lp, bp[n] = o.bp, hp[n] = o.hp;
        }
        const std::complex<double> s(0.0, std::tan(kPi * f / rate) / svf.g);
        const std::complex<double> d = s * s + double(k) * s + 1.0;
        const double in = test::rmsDb(x.data() + 12000, 12000);
        EXPECT_NEAR(test::rmsDb(lp.data() + 12000, 12000) - in, 20 * std::log10(std::abs(1.0 / d)), 0.01) << f;
        EXPECT_NEAR(test::rmsDb(bp.data() + 12000, 12000) - in, 20 * std::log10(std::abs(s / d)), 0.01) << f;
        EXPECT_NEAR(test::rmsDb(hp.data() + 12000, 12000) - in, 20 * std::log10(std::abs(s * s / d)), 0.01) << f;
    }
}

TEST(SvfSection, TangentRuleClampsFrequency) {
    EXPECT_EQ(qm::svfTangent(1.0, 48000.0), qm::svfTangent(5.0, 48000.0));
    EXPECT_EQ(qm::svfTangent(30000.0, 48000.0), qm::svfTangent(0.49 * 48000.0, 48000.0));
    EXPECT_FLOAT_EQ(qm::svfTangent(1000.0, 48000.0), float(std::tan(kPi * 1000.0 / 48000.0)));
}

}  // namespace

#include "rack/dsp/SoftKnee.h"

namespace {

// The knee meets the straight lines at both edges in value, and a hard knee is a plain clamp at 0.
TEST(SoftKnee, QuadraticInsideTheKneeAndContinuousAtItsEdges) {
    struct Case { float over, knee, slope, expected; };
    const Case cases[] = {
        {-3.0f, 6.0f, 0.75f, 0.0f},           // lower edge
        {0.0f, 6.0f, 0.75f, 0.5625f},         // 0.75 * 3^2 / 12
        {3.0f, 6.0f, 0.75f, 2.25f},           // upper edge: slope * over
        {10.0f, 6.0f, 0.75f, 7.5f},
        {-1.0f, 4.0f, 0.5f, 0.0625f},         // (1)^2 * 0.5 / 8
        {-5.0f, 0.0f, 0.5f, 0.0f},            // hard knee below
        {5.0f, 0.0f, 0.5f, 2.5f},             // hard knee above
        {5.0f, -2.0f, 0.5f, 2.5f},            // a negative width is a hard knee
        {std::nanf(""), 6.0f, 0.75f, 0.0f},   // NaN counts as no excess
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(qm::softKneeReductionDb(c.over, c.knee, c.slope), c.expected)
            << "over " << c.over << " knee " << c.knee;
    }
}

// The run form is the scalar curve bit for bit, whichever lanes of a vector lie below, inside or above
// the knee (and when none lies inside), for a hard knee, NaN, infinities, and a tail of odd length.
TEST(SoftKnee, RunFormGivesTheScalarCurveBitForBit) {
    std::vector<float> levels;
    for (int i = 0; i < 401; ++i) levels.push_back(-50.0f + 0.173f * static_cast<float>(i));
    for (int i = 0; i < 40; ++i) levels.push_back(-60.0f);  // whole vectors far under the knee
    // Densely through the knees below, where the bend's quotient is formed (without a divide on armv7).
    for (int i = 0; i < 4000; ++i) levels.push_back(-31.0f + 0.0037f * static_cast<float>(i));
    levels.insert(levels.end(), {std::nanf(""), INFINITY, -INFINITY, -24.0f, -21.0f, -27.0f, -0.0f});
    struct Setting { float threshold, knee, slope; };
    const Setting settings[] = {{-24.0f, 6.0f, 0.75f}, {-10.0f, 0.0f, 0.5f}, {-30.0f, -2.0f, 0.9f}, {-20.0f, 12.0f, 1.0f}, {-25.0f, 7.3f, 0.6f}};
    for (const Setting& s : settings) {
        for (const int count : {static_cast<int>(levels.size()), 3}) {
            std::vector<float> run(levels.begin(), levels.begin() + count);
            qm::softKneeReductionDbInPlace(run.data(), count, s.threshold, s.knee, s.slope);
            for (int k = 0; k < count; ++k) {
                const float expected = qm::softKneeReductionDb(levels[k] - s.threshold, s.knee, s.slope);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(run[k]), std::bit_cast<std::uint32_t>(expected))
                    << "level " << levels[k] << " knee " << s.knee;
            }
        }
    }
}

}  // namespace
