// The input detectors as the rack drives them: what a profile restore gives the analyser, the gate and
// the hiss reducer, what a prepare keeps, and the hiss reducer's curves against the engine's delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "data/ParameterDescriptors.h"
#include "rack/HissReducer.h"
#include "rack/InputBandAnalyzer.h"
#include "rack/LearnedProfile.h"
#include "rack/NoiseGate.h"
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

// The input analyser hands each frame's sanitised mid to the gate's and the hiss reducer's learning:
// each learns from it what it learns forming the mid itself, bit for bit (every block level after
// every call), over calls of one frame to the engine's whole piece, on a tone in bursts over a noise
// floor with samples that are not finite or whose mid overflows.
TEST(RackInputDetectors, SharedMidsLearnWhatEachDetectorsOwnMidsLearn) {
    const std::size_t frames = 5 * 48000;
    std::vector<float> left = test::whiteNoise(frames, 3e-3, 7), right = test::whiteNoise(frames, 3e-3, 8);
    const std::vector<float> tone = test::sine(180.0, kRate, frames, 0.3);
    for (std::size_t i = 0; i < frames; ++i)
        if ((i / 12000) % 2 == 0) left[i] += tone[i], right[i] += 0.8f * tone[i];
    left[1000] = std::numeric_limits<float>::quiet_NaN();
    right[1001] = -std::numeric_limits<float>::infinity();
    left[70000] = 3e38f, right[70000] = 3e38f;
    for (const std::size_t length : {std::size_t{1}, std::size_t{37}, std::size_t{256}}) {
        SCOPED_TRACE(length);
        qm::suite::InputBandAnalyzer analyser, ownAnalyser;
        qm::suite::NoiseGate gate, ownGate;
        qm::suite::HissReducer hiss, ownHiss;
        for (std::size_t from = 0; from < frames; from += length) {
            const int n = static_cast<int>(std::min(length, frames - from));
            float mids[qm::suite::HissReducer::kMaxFrames];
            analyser.process(&left[from], &right[from], n, mids);
            ownAnalyser.process(&left[from], &right[from], n);
            gate.detect(&left[from], &right[from], n, mids);
            ownGate.detect(&left[from], &right[from], n);
            hiss.analyze(&left[from], &right[from], n, mids);
            ownHiss.analyze(&left[from], &right[from], n);
            ASSERT_EQ(gate.lastBlockLevelDb(), ownGate.lastBlockLevelDb()) << from;
            for (int b = 0; b < qm::suite::HissReducer::kBands; ++b)
                ASSERT_EQ(hiss.floorTracker(b).lastBlockDb(), ownHiss.floorTracker(b).lastBlockDb()) << from;
        }
        EXPECT_EQ(0, std::memcmp(&analyser.stats(), &ownAnalyser.stats(), sizeof(qm::InputStats)));
        EXPECT_EQ(gate.profileFloorDb(), ownGate.profileFloorDb());
        EXPECT_EQ(gate.profileReferenceDb(), ownGate.profileReferenceDb());
        EXPECT_TRUE(gate.floorValid());
        for (int b = 0; b < qm::suite::HissReducer::kBands; ++b) EXPECT_EQ(hiss.profileFloorDb(b), ownHiss.profileFloorDb(b));
    }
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
