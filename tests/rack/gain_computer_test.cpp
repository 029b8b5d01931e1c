// The shared gain computer: each model's static curve for the user's ratio, knee and range, worked
// out by hand from the curve's equations, and the envelopes' time constants.
#include <gtest/gtest.h>

#include <cmath>

#include "rack/ModelCompressor.h"
#include "rack/dsp/GainComputer.h"

namespace {

using qm::suite::modelGainCurve;

TEST(ModelGainCurve, ReductionOfEachModelAtItsSpecialSettings) {
    struct Case {
        const char* what;
        int model;
        float ratio, kneeDb, rangeDb, levelDb, expectedDb;
    };
    // Threshold -20 throughout.
    const Case cases[] = {
        // 10 dB over at 4:1.
        {"Clean VCA", 0, 4.0f, 6.0f, 40.0f, -10.0f, 7.5f},
        // Knee 6 + 10 = 16: 10 dB over is past its upper edge at 8 dB.
        {"Opto 2A", 2, 4.0f, 6.0f, 40.0f, -10.0f, 7.5f},
        // Inside the wide knee: 0.75 (2 + 8)^2 / 32.
        {"Opto 2A in its knee", 2, 4.0f, 6.0f, 40.0f, -18.0f, 2.34375f},
        // u = 8 + 6 / 2 = 11: 0.75 (10 - 11 (1 - e^(-10/11))).
        {"Vari-Mu", 6, 4.0f, 6.0f, 40.0f, -10.0f, 2.5741f},
        {"Vari-Mu below the threshold", 6, 4.0f, 6.0f, 40.0f, -21.0f, 0.0f},
        // Knee 6 + 24 / 4^0.7 = 15.094; 5 dB over: 0.75 (5 + 7.547)^2 / 30.19.
        {"Distress", 7, 4.0f, 6.0f, 40.0f, -15.0f, 3.9106f},
        // The limit setting: 14:1, knee 3 + 6 + 8 = 17, detector 3 dB hotter: 13 dB over.
        {"FET 76 at the limit", 1, 20.0f, 6.0f, 40.0f, -10.0f, 12.0714f},
        // FET 76 below the limit keeps its own ratio and knee 9.
        {"FET 76 at 4:1", 1, 4.0f, 6.0f, 40.0f, -10.0f, 7.5f},
        // The limit setting is 100:1 for every other model.
        {"Clean VCA at the limit", 0, 20.0f, 6.0f, 40.0f, -10.0f, 9.9f},
        {"Clean VCA just under", 0, 19.9f, 6.0f, 40.0f, -10.0f, 10.0f * (1.0f - 1.0f / 19.9f)},
        // A ratio under 1 counts as 1: no reduction.
        {"ratio 0.5", 0, 0.5f, 6.0f, 40.0f, 0.0f, 0.0f},
        // Range 10: 7.5 is past 0.7 x 10, so 7 + 3 (1 - e^(-0.5/3)).
        {"range 10", 0, 4.0f, 6.0f, 10.0f, -10.0f, 7.4616f},
        // 7 dB passes a range of 10 unchanged.
        {"range 10, 7 dB", 0, 4.0f, 0.0f, 10.0f, -20.0f + 28.0f / 3.0f, 7.0f},
        // Range 39.5 and up sets no limit.
        {"range 39.5", 0, 20.0f, 0.0f, 39.5f, 20.0f, 39.6f},
    };
    for (const Case& c : cases) {
        const qm::GainCurve curve = modelGainCurve(c.model, c.ratio, c.kneeDb, c.rangeDb);
        EXPECT_NEAR(curve.reductionDb(c.levelDb, -20.0f), c.expectedDb, 2e-3) << c.what;
    }
}

TEST(ModelGainCurve, OutOfRangeModelsAreClampedAndNegativeKneesAreZero) {
    const auto same = [](const qm::GainCurve& a, const qm::GainCurve& b) {
        return a.slope == b.slope && a.kneeDb == b.kneeDb && a.levelOffsetDb == b.levelOffsetDb &&
               a.exponential == b.exponential && a.exponentialWidthDb == b.exponentialWidthDb;
    };
    EXPECT_TRUE(same(modelGainCurve(-3, 4.0f, 6.0f, 40.0f), modelGainCurve(0, 4.0f, 6.0f, 40.0f)));
    EXPECT_TRUE(same(modelGainCurve(12, 4.0f, 6.0f, 40.0f), modelGainCurve(7, 4.0f, 6.0f, 40.0f)));
    EXPECT_EQ(modelGainCurve(2, 4.0f, -5.0f, 40.0f).kneeDb, 10.0f) << "only the model's own knee";
    EXPECT_EQ(modelGainCurve(6, 4.0f, -5.0f, 40.0f).exponentialWidthDb, 8.0f);
}

TEST(RangeLimit, ApproachesTheRangeSmoothlyAndNeverPassesIt) {
    const float rangeDb = 12.0f;
    float previous = 0.0f;
    for (float g = 0.0f; g <= 200.0f; g += 0.25f) {
        const float limited = qm::rangeLimitedReductionDb(g, rangeDb);
        ASSERT_LE(limited, rangeDb) << g;
        ASSERT_GE(limited, previous) << "monotonic at " << g;
        // Slope 1 at the bend (0.7 R), so no corner: the step never exceeds the input's step.
        ASSERT_LE(limited - previous, 0.25f + 1e-4f) << g;
        previous = limited;
    }
    EXPECT_NEAR(qm::rangeLimitedReductionDb(200.0f, rangeDb), rangeDb, 1e-3);
    EXPECT_EQ(qm::rangeLimitedReductionDb(8.4f, rangeDb), 8.4f) << "up to 0.7 R untouched";
}

// Attack 5 ms: A reaches 1 - 1/e of a step after 5 ms; release 120 ms: C falls to 1/e after 120 ms;
// with no slow share the final reduction is A.
TEST(GainEnvelope, AttackAndReleaseTimeConstants) {
    const double fs = 48000.0;
    qm::GainEnvelopeCoeffs c;
    c.attack = static_cast<float>(std::exp(-1.0 / (0.005 * fs)));
    c.release = static_cast<float>(std::exp(-1.0 / (0.120 * fs)));
    qm::GainEnvelope e;
    for (int i = 0; i < 240; ++i) e.next(10.0f, c);
    EXPECT_NEAR(e.finalDb, 10.0 * (1.0 - std::exp(-1.0)), 0.01);
    EXPECT_EQ(e.peakDb, 10.0f) << "the peak hold takes the step at once";
    for (int i = 0; i < 48000; ++i) e.next(10.0f, c);
    for (int i = 0; i < 5760; ++i) e.next(0.0f, c);
    EXPECT_NEAR(e.peakDb, 10.0 * std::exp(-1.0), 0.01);
    e.reset();
    EXPECT_EQ(e.next(0.0f, c), 0.0f);
}

}  // namespace
