// The input detectors as the rack drives them: what a profile restore gives the analyser, the gate and
// the hiss reducer, what a prepare keeps, and the hiss reducer's curves against the engine's delay.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "data/ParameterDescriptors.h"
#include "rack/LearnedProfile.h"
#include "rack/Rack.h"
#include "support/Signals.h"

namespace {

using qm::LearnedProfile;
using P = qm::LearnedProfile;
using qm::suite::Rack;

using test::kRate;

std::unique_ptr<Rack> preparedDetectorsRack(int chainLatency = 120) {
    auto rack = std::make_unique<Rack>();
    rack->prepare(chainLatency, 48, kRate);
    rack->applySettings(qm::SuiteSettings::defaults());
    return rack;
}

LearnedProfile learned() {
    LearnedProfile p = LearnedProfile::empty();
    const float stats[10] = {60.0f, -24.0f, -20.3f, -68.0f, 1.0f, 0.0f, -2.0f, -9.0f, -15.0f, -22.0f};
    for (int i = 0; i < 10; ++i) p[i] = stats[i];
    p[P::kGateFloor] = -75.0f;
    p[P::kGateReference] = -22.0f;
    for (int b = 0; b < 8; ++b) p[P::kHissFloors + b] = -95.0f + b;
    return p;
}

LearnedProfile captured(const Rack& rack) {
    LearnedProfile out;
    rack.captureProfile(out);
    return out;
}

TEST(RackInputDetectors, RestoreAppliesEachDetectorsOwnRules) {
    auto rack = preparedDetectorsRack();
    LearnedProfile p = learned();
    p[P::kGateFloor] = -119.0f;     // passes the record's check (-130..30), not the gate's (-119..0)
    p[P::kGateReference] = 5.9f;    // under 6: a reference
    p[P::kHissFloors + 0] = -60.0f;
    p[P::kHissFloors + 1] = 0.0f;   // the record allows -119..0, the bands only the open range
    p[P::kHissFloors + 2] = -119.0f;
    rack->restoreProfile(p);
    const LearnedProfile out = captured(*rack);
    EXPECT_EQ(out[P::kGateFloor], -120.0f);
    EXPECT_EQ(out[P::kGateReference], 5.9f);
    EXPECT_EQ(rack->gate().heldLevelDb(), 5.9f);
    EXPECT_EQ(out[P::kHissFloors + 0], -60.0f);
    EXPECT_EQ(rack->hissReducer().floorTracker(0).heldDb(), -40.0f);
    EXPECT_EQ(out[P::kHissFloors + 1], -120.0f);
    EXPECT_EQ(out[P::kHissFloors + 2], -120.0f);
    EXPECT_EQ(out[P::kHissFloors + 3], -92.0f);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], p[i]) << "input statistic " << i;

    // No active seconds: the analyser stays empty whatever the other nine floats say.
    p[0] = 0.0f;
    rack->restoreProfile(p);
    const LearnedProfile empty = LearnedProfile::empty();
    const LearnedProfile again = captured(*rack);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(again[i], empty[i]) << "input statistic " << i;
}

TEST(RackInputDetectors, RestoredPeakPercentileWaitsForTheNextActiveBlock) {
    auto rack = preparedDetectorsRack();
    rack->restoreProfile(learned());
    const auto feed = [&](const std::vector<float>& x) {
        for (std::size_t pos = 0; pos < x.size(); pos += 240) rack->analyzeInput(x.data() + pos, x.data() + pos, 240);
    };
    feed(test::sine(1000.0, kRate, 960, 1e-5));  // -100 dBFS: not active
    EXPECT_EQ(captured(*rack)[2], -20.3f);
    feed(test::sine(1000.0, kRate, 960, std::pow(10.0, -19.5 / 20.0)));  // peaks above -20 dB, active
    EXPECT_NEAR(captured(*rack)[2], -20.031f, 1e-4f);
}

TEST(RackInputDetectors, PrepareForgetsOnlyTheHissFloors) {
    auto rack = preparedDetectorsRack();
    const LearnedProfile p = learned();
    rack->restoreProfile(p);
    rack->prepare(240, 48, 44100.0);
    const LearnedProfile out = captured(*rack);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], p[i]) << "float " << i << ": the analyser and the gate keep theirs";
    for (int b = 0; b < 8; ++b) EXPECT_EQ(out[P::kHissFloors + b], -120.0f) << "hiss band " << b;
}

TEST(RackInputDetectors, ChainLatencyMovesBothCurvesWithinThePreparedHeadroom) {
    Rack rack;
    rack.prepare(480, 48, kRate, 1200);
    rack.applySettings(qm::SuiteSettings::defaults());
    EXPECT_EQ(rack.gate().chainLatency(), 480);
    EXPECT_EQ(rack.hissReducer().chainLatency(), 480);
    rack.setChainLatency(1680);
    EXPECT_EQ(rack.gate().chainLatency(), 1680);
    EXPECT_EQ(rack.hissReducer().chainLatency(), 1680);
    EXPECT_EQ(rack.gate().readDelay(), 1680 - 96);
    rack.setChainLatency(0);
    EXPECT_EQ(rack.gate().readDelay(), 0);
    EXPECT_EQ(rack.hissReducer().chainLatency(), 0);
}

}  // namespace
