#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "design/SectionChains.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/FusedArithmetic.h"

namespace {

constexpr double kChainRate = 48000.0;

// One float section as the lanes step it, run on its own.
struct SerialSection {
    float b0, b1, b2, a1, a2, s1 = 0.0f, s2 = 0.0f;
    explicit SerialSection(const qm::BiquadCoeffs& c)
        : b0(float(c.b0)), b1(float(c.b1)), b2(float(c.b2)), a1(float(c.a1)), a2(float(c.a2)) {}
    float step(float x) {
        const float y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

std::vector<float> chainSignal(int n) {
    std::vector<float> x(static_cast<std::size_t>(n));
    unsigned state = 12345u;
    for (int i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = static_cast<float>(state >> 8) * (1.0f / 16777216.0f) - 0.5f;
        x[static_cast<std::size_t>(i)] = 0.4f * std::sin(0.07f * float(i)) + 0.3f * noise;
    }
    if (n > 40) x[40] = 0.95f;  // a click
    return x;
}

qm::BiquadCoeffs chainSection(int kind, double hz) {
    static constexpr int kTypes[] = {qm::kBiquadHighPass, qm::kBiquadLowPass, qm::kBiquadBandPass};
    return qm::designCookbookBiquad(kTypes[kind], kChainRate, hz, 0.7071, 0.0);
}

// Each lane arrangement gives, lane for lane, the frames of its chain through its sections one step
// per section later: a chain of four (the voice band), two chains of two on one input (two bands) and
// on an input each (the parts below and above a split), and a lane that only passes its input on.
TEST(SectionChains, EachLaneGivesItsChainsFramesAsSerialSectionsDo) {
    const std::vector<float> x = chainSignal(400);
    const qm::BiquadCoeffs high = chainSection(0, 200.0), low = chainSection(1, 5000.0);
    const qm::BiquadCoeffs band1 = chainSection(2, 3000.0), band2 = chainSection(2, 7000.0);
    struct Case {
        const char* name;
        qm::ChainShape shape;
        bool ownInputs;  // Pairs: lane 2 fed the second input
    };
    for (const Case& c : {Case{"quad", qm::ChainShape::Quad, false}, Case{"pairs", qm::ChainShape::Pairs, false},
                          Case{"split pairs", qm::ChainShape::Pairs, true}}) {
        SCOPED_TRACE(c.name);
        qm::SectionChains lanes;
        std::vector<SerialSection> chainA, chainB;
        if (c.shape == qm::ChainShape::Quad) {
            lanes.pass(0);
            lanes.set(1, high);
            lanes.set(2, low);
            lanes.set(3, low);
            chainA = {SerialSection(high), SerialSection(low), SerialSection(low)};
        } else {
            lanes.set(0, band1);
            lanes.set(1, band1);
            lanes.set(2, band2);
            lanes.set(3, high);
            chainA = {SerialSection(band1), SerialSection(band1)};
            chainB = {SerialSection(band2), SerialSection(high)};
        }
        const int depth = c.shape == qm::ChainShape::Quad ? 3 : 1;
        for (int t = 0; t < static_cast<int>(x.size()) + depth; ++t) {
            const float in = t < static_cast<int>(x.size()) ? x[static_cast<std::size_t>(t)] : 0.0f;
            const float second = c.ownInputs ? 0.5f - in : in;
            if (c.shape == qm::ChainShape::Quad) lanes.step<qm::ChainShape::Quad>(in);
            else if (c.ownInputs) lanes.stepPairs(in, second);
            else lanes.step<qm::ChainShape::Pairs>(in);
            const int f = t - depth;  // the frame leaving the chains' last lanes
            if (f < 0) continue;
            const float xf = x[static_cast<std::size_t>(f)];
            float a = xf;
            for (SerialSection& s : chainA) a = s.step(a);
            if (c.shape == qm::ChainShape::Quad) {
                ASSERT_TRUE(test::sameOrFusedClose(lanes.y[3], a, 1e-4f)) << "frame " << f;
                continue;
            }
            float b = c.ownInputs ? 0.5f - xf : xf;
            for (SerialSection& s : chainB) b = s.step(b);
            ASSERT_TRUE(test::sameOrFusedClose(lanes.y[1], a, 1e-4f)) << "frame " << f;
            ASSERT_TRUE(test::sameOrFusedClose(lanes.y[3], b, 1e-4f)) << "frame " << f;
        }
    }
}

// A masked step moves only the active lanes: a chain of four filled and drained lane by lane over a
// short run ends with every lane's states where the run of its own frames leaves them, and a lane
// never active keeps its states untouched.
TEST(SectionChains, MaskedStepsMoveOnlyTheActiveLanes) {
    const std::vector<float> x = chainSignal(13);
    const int n = static_cast<int>(x.size());
    const qm::BiquadCoeffs high = chainSection(0, 200.0), low = chainSection(1, 5000.0);
    qm::SectionChains masked;
    masked.set(0, high);
    masked.set(1, high);
    masked.set(2, low);
    masked.set(3, low);
    const qm::ChainDepths depth = {0, 1, 2, 3};
    for (int t = 0; t < n + 3; ++t) masked.step<qm::ChainShape::Quad>(t < n ? x[static_cast<std::size_t>(t)] : 0.0f,
                                                                      qm::chainActive(depth, t, n));
    // The serial sections fed exactly their frames are where the masked lanes must stand.
    SerialSection serial[] = {SerialSection(high), SerialSection(high), SerialSection(low), SerialSection(low)};
    for (int f = 0; f < n; ++f) {
        float v = x[static_cast<std::size_t>(f)];
        for (SerialSection& s : serial) v = s.step(v);
    }
    for (int lane = 0; lane < 4; ++lane) {
        EXPECT_TRUE(test::sameOrFusedClose(masked.s1[lane], serial[lane].s1, 1e-4f)) << "lane " << lane;
        EXPECT_TRUE(test::sameOrFusedClose(masked.s2[lane], serial[lane].s2, 1e-4f)) << "lane " << lane;
    }
    // No lane active: nothing moves.
    const qm::SectionChains before = masked;
    masked.step<qm::ChainShape::Quad>(0.3f, qm::chainActive(depth, 100, n));
    for (int lane = 0; lane < 4; ++lane) {
        EXPECT_EQ(masked.s1[lane], before.s1[lane]);
        EXPECT_EQ(masked.y[lane], before.y[lane]);
    }
}

}  // namespace
