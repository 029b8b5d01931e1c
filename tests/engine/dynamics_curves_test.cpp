// The static gain curves of the chain's dynamics, one soft knee with each user's own width and
// slope: where the knee starts and ends, the hard knee, ratios at or below 1, and the time limits of
// the compressor. Also: an empty call leaves every mean at 0.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/ChainCompressor.h"
#include "engine/DynamicEqBank.h"
#include "rack/dsp/SplitBandDynamics.h"
#include "support/Signals.h"

namespace {

using test::kRate;

// The compressor's reduction for a steady peak level, once its smoothing has settled (attack at its
// 0.05 ms minimum). Peak detector: the level is 20 log10(peak) to within the fast log's 6e-4 dB.
float settledCompressorDb(float thresholdDb, float ratio, float kneeDb, float levelDb) {
    qm::ChainCompressor c;
    c.prepare(1, kRate, 0);
    c.configure(thresholdDb, ratio, kneeDb, 0.0f, 70.0f, 70.0f, 0.0f, 1.0f, true);
    const float peak = static_cast<float>(std::pow(10.0, levelDb / 20.0));
    float gr = 0.0f;
    for (int i = 0; i < 2000; ++i) gr = c.computeGain(peak, peak * peak);
    return gr;
}

// Split-band stage: weight 1, far below its maximum.
float splitBandDb(float thresholdDb, float ratio, float levelDb) {
    qm::SplitBandDynamics s;
    s.prepare(1, kRate, 0.0f);
    s.configure(6500.0f, 4500.0f, thresholdDb, ratio, 60.0f, true);
    return s.wantedReductionDb(levelDb, 1.0f);
}

struct User {
    std::string name;
    float kneeDb;
    // Reduction at levelDb for a threshold of -20 dB and a ratio (slope 1 - 1/ratio).
    float (*reduction)(float levelDb, float ratio, float kneeDb);
    float toleranceDb;
    bool takesRatio = true;  // the bank takes its slope directly
};

std::vector<User> users() {
    return {
        {"compressor, 6 dB knee", 6.0f,
         [](float l, float r, float k) { return settledCompressorDb(-20.0f, r, k, l); }, 1e-3f},
        {"compressor, 10 dB knee", 10.0f,
         [](float l, float r, float k) { return settledCompressorDb(-20.0f, r, k, l); }, 1e-3f},
        {"split band, 4 dB knee", 4.0f, [](float l, float r, float) { return splitBandDb(-20.0f, r, l); }, 1e-5f},
        {"bank set, 6 dB knee", 6.0f,
         [](float l, float r, float k) { return qm::DynamicEqBank::setCutDb(l, -20.0f, 60.0f, 1.0f - 1.0f / r, k); },
         1e-5f, false},
    };
}

TEST(StaticCurves, KneeMeetsZeroBelowAndTheLineAbove) {
    for (const User& u : users()) {
        SCOPED_TRACE(u.name);
        const float w = u.kneeDb, ratio = 4.0f, slope = 0.75f;
        EXPECT_NEAR(u.reduction(-20.0f - w / 2, ratio, w), 0.0f, u.toleranceDb) << "W/2 below";
        EXPECT_EQ(u.reduction(-20.0f - w / 2 - 1.0f, ratio, w), 0.0f) << "below the knee";
        EXPECT_NEAR(u.reduction(-20.0f, ratio, w), slope * w / 8, u.toleranceDb) << "at the threshold";
        EXPECT_NEAR(u.reduction(-20.0f + w / 2, ratio, w), slope * w / 2, u.toleranceDb) << "W/2 above";
        EXPECT_NEAR(u.reduction(-20.0f + w / 2 + 5.0f, ratio, w), slope * (w / 2 + 5.0f), u.toleranceDb)
            << "on the line";
        if (!u.takesRatio) continue;
        for (const float atOrBelowOne : {1.0f, 0.5f})
            EXPECT_EQ(u.reduction(0.0f, atOrBelowOne, w), 0.0f) << "ratio " << atOrBelowOne;
    }
}

TEST(StaticCurves, KneeZeroIsAHardKnee) {
    for (const float ratio : {2.0f, 4.0f, 20.0f}) {
        const float slope = 1.0f - 1.0f / ratio;
        EXPECT_EQ(settledCompressorDb(-20.0f, ratio, 0.0f, -20.5f), 0.0f);
        EXPECT_NEAR(settledCompressorDb(-20.0f, ratio, 0.0f, -19.0f), slope, 1e-3f);
        EXPECT_NEAR(settledCompressorDb(-20.0f, ratio, 0.0f, -10.0f), 10.0f * slope, 1e-3f);
        EXPECT_EQ(qm::DynamicEqBank::setCutDb(-20.5f, -20.0f, 60.0f, slope, 0.0f), 0.0f);
        EXPECT_NEAR(qm::DynamicEqBank::setCutDb(-19.0f, -20.0f, 60.0f, slope, 0.0f), slope, 1e-6f);
    }
    // A negative knee counts as none.
    EXPECT_EQ(settledCompressorDb(-20.0f, 4.0f, -6.0f, -20.5f), 0.0f);
}

// The caps stay with the callers: the bank's depth, the split band's maximum and its weight.
TEST(StaticCurves, EachUserCapsItsOwnCurve) {
    EXPECT_EQ(qm::DynamicEqBank::setCutDb(0.0f, -20.0f, 6.0f, 1.0f, 6.0f), 6.0f);
    EXPECT_EQ(qm::DynamicEqBank::setCutDb(0.0f, -20.0f, 0.0f, 1.0f, 6.0f), 0.0f) << "depth 0: no cut";
    EXPECT_EQ(qm::DynamicEqBank::setCutDb(0.0f, -20.0f, -3.0f, 1.0f, 6.0f), 0.0f);
    qm::SplitBandDynamics s;
    s.prepare(1, kRate, 0.0f);
    s.configure(6500.0f, 4500.0f, -20.0f, 5.0f, 10.0f, true);
    EXPECT_EQ(s.wantedReductionDb(0.0f, 1.0f), 10.0f);
    EXPECT_NEAR(s.wantedReductionDb(-10.0f, 0.5f), 0.5f * 8.0f, 1e-5f);
    EXPECT_EQ(s.wantedReductionDb(0.0f, 0.0f), 0.0f) << "weight 0: a dull sound";
    s.configure(6500.0f, 4500.0f, -20.0f, 5.0f, 10.0f, false);
    EXPECT_EQ(s.wantedReductionDb(0.0f, 1.0f), 0.0f) << "switched off";
}

// Attack times below 0.05 ms act as 0.05 ms and release times below 1 ms as 1 ms: the reduction
// sequences are identical, while 0.1 ms / 2 ms give other ones.
TEST(StaticCurves, CompressorTimesHaveTheirMinimums) {
    auto trace = [](float attackMs, float releaseMs) {
        qm::ChainCompressor c;
        c.prepare(1, kRate, 1);
        c.configure(-30.0f, 4.0f, 6.0f, attackMs, releaseMs, releaseMs, 0.0f, 1.0f, true);
        std::vector<float> gr;
        for (int i = 0; i < 600; ++i) {
            const float x = i < 300 ? 0.5f * std::sin(0.07f * float(i)) : 0.0f;
            gr.push_back(c.computeGain(std::fabs(x), x * x));
        }
        return gr;
    };
    const auto floor = trace(0.05f, 1.0f);
    EXPECT_EQ(trace(0.0f, 1.0f), floor);
    EXPECT_EQ(trace(0.01f, 1.0f), floor);
    EXPECT_EQ(trace(0.05f, 0.2f), floor);
    EXPECT_EQ(trace(-1.0f, -5.0f), floor);
    EXPECT_NE(trace(0.1f, 1.0f), floor);
    EXPECT_NE(trace(0.05f, 2.0f), floor);
}

// An empty call on any of the three reports a mean of 0 (no 0/0), whatever came before.
TEST(StaticCurves, EmptyCallsLeaveEveryMeanAtZero) {
    std::vector<float> l(256, 0.5f), r(256, -0.5f);
    for (int i = 0; i < 256; i += 3) l[static_cast<std::size_t>(i)] = r[static_cast<std::size_t>(i)] = 0.0f;
    const qm::StereoBlock block{l.data(), r.data()};

    qm::ChainCompressor c;
    c.prepare(2, kRate, 1);
    c.configure(-40.0f, 4.0f, 0.0f, 1.0f, 70.0f, 900.0f, 0.0f, 1.0f, true);
    EXPECT_GT(c.processWithMean(block, 256), 0.0f);
    EXPECT_EQ(c.processWithMean(block, 0), 0.0f);

    qm::SplitBandDynamics s;
    s.prepare(2, kRate, 0.8f);
    s.configure(6500.0f, 4500.0f, -60.0f, 4.0f, 10.0f, true);
    s.process(block, 256);
    EXPECT_GT(s.meanReductionDb(), 0.0f);
    s.process(block, 0);
    EXPECT_EQ(s.meanReductionDb(), 0.0f);

    qm::DynamicEqBank b;
    b.prepare(2, qm::kHighBankDetector, kRate);
    qm::BankBandSpec band;
    band.frequencyHz = 1000.0f;
    band.threshold1Db = -80.0f;
    band.depth1Db = 6.0f;
    b.setBands(&band, 1, 1.0f, 1.0f, 0.0f);
    b.process(block, 256);
    EXPECT_GT(b.meanReductionDb(), 0.0f);
    b.process(block, 0);
    EXPECT_EQ(b.meanReductionDb(), 0.0f);
}

}  // namespace
