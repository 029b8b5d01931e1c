// Both channels of a section side by side in one pair of lanes must give each channel the bits of its
// own scalar steps: the section's output and state, with hostile samples in either channel.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/BoundedPair.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/Signals.h"

namespace {

TEST(BoundedPair, EachLaneIsItsChannelsScalarSectionBitForBit) {
#if !defined(QM_BOUNDED_PAIR)
    GTEST_SKIP() << "the pair runs on arm64 only";
#else
    const std::size_t n = 6000;
    std::vector<float> left = test::pinkNoise(n, 0.4, 3), right = test::sine(180.0, test::kRate, n, 0.7);
    const float inf = std::numeric_limits<float>::infinity();
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 3e38f, -2e15f, 1e-40f, -0.0f};
    for (std::size_t i = 0; i < std::size(hostile); ++i) {
        left[1000 + 50 * i] = hostile[i];
        right[3000 + 70 * i] = hostile[i];
    }
    // A boosting shelf (its overshoot on the huge samples goes past the float range) and a low-pass.
    for (const qm::BiquadCoeffs& c : {qm::designCookbookBiquad(qm::kBiquadLowShelf, test::kRate, 300.0, 0.7071, 12.0),
                                      qm::designCookbookBiquad(qm::kBiquadLowPass, test::kRate, 150.0, 0.7071, 0.0)}) {
        qm::BiquadState sl, sr, pl, pr;
        qm::BoundedPair pair(c, pl, pr);
        for (std::size_t i = 0; i < n; ++i) {
            const float32x2_t y = pair.step(float32x2_t{left[i], right[i]});
            const float wl = sl.processBounded(c, qm::boundedSample(left[i]));
            const float wr = sr.processBounded(c, qm::boundedSample(right[i]));
            ASSERT_EQ(std::bit_cast<std::uint32_t>(vget_lane_f32(y, 0)), std::bit_cast<std::uint32_t>(wl)) << "left " << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(vget_lane_f32(y, 1)), std::bit_cast<std::uint32_t>(wr)) << "right " << i;
        }
        pair.store(pl, pr);
        EXPECT_EQ(pl.s1, sl.s1);
        EXPECT_EQ(pl.s2, sl.s2);
        EXPECT_EQ(pr.s1, sr.s1);
        EXPECT_EQ(pr.s2, sr.s2);
    }
#endif
}

}  // namespace
