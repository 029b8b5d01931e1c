// Block walks, the smoothed gain and the voice mask of the designer's trial renders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "design/BlockRender.h"

namespace {

TEST(ForBlocks, WalksTheTakeInOrderWithAShorterLastBlock) {
    struct Case {
        std::size_t samples;
        std::int64_t block;
        std::vector<int> lengths;
    } cases[] = {{0, 512, {}}, {1000, 512, {512, 488}}, {1024, 512, {512, 512}}, {10, 0, {}}};
    for (const Case& c : cases) {
        std::vector<float> take(c.samples, 1.0f);
        std::vector<int> lengths;
        std::vector<std::ptrdiff_t> starts;
        qm::forBlocks(take, c.block, [&](qm::StereoBlock b, int n) {
            EXPECT_TRUE(b.aliased());
            starts.push_back(b.left - take.data());
            lengths.push_back(n);
        });
        EXPECT_EQ(lengths, c.lengths) << c.samples << " / " << c.block;
        for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i], static_cast<std::ptrdiff_t>(i) * c.block);
    }
}

TEST(GainRamp, GlidesOncePerChunkAndStepsLinearlyInside) {
    // Settled: exactly the gain.
    qm::GainRamp held;
    held.setGainLinear(0.5f);
    std::vector<float> x(100, 1.0f);
    qm::forBlocks(x, 64, [&](qm::StereoBlock b, int n) { held.process(b, n); });
    for (float v : x) ASSERT_EQ(v, 0.5f);

    // A glide: against a brute-force replay of the rule, block edges restarting the chunk count.
    qm::GainRamp ramp;
    ramp.setGainLinear(1.0f);
    ramp.setCoefficient(0.25f);
    ramp.setTargetLinear(0.0f);
    std::vector<float> y(100, 1.0f);
    qm::forBlocks(y, 40, [&](qm::StereoBlock b, int n) { ramp.process(b, n); });
    std::vector<float> expected;
    float g = 1.0f;
    for (int blockStart = 0; blockStart < 100; blockStart += 40) {
        const int blockLength = std::min(40, 100 - blockStart);
        for (int c = 0; c < blockLength; c += 32) {
            const int length = std::min(32, blockLength - c);
            const float old = g;
            g += (0.0f - g) * 0.25f;
            for (int k = 1; k <= length; ++k) expected.push_back(old + static_cast<float>(k) * (g - old) / length);
        }
    }
    ASSERT_EQ(expected.size(), y.size());
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_FLOAT_EQ(y[i], expected[i]) << i;

    // A target within 1e-6 snaps at the next chunk.
    qm::GainRamp near;
    near.setGainLinear(1.0f);
    near.setCoefficient(0.01f);
    near.setTargetLinear(1.0f + 5e-7f);
    std::vector<float> z(32, 1.0f);
    qm::forBlocks(z, 32, [&](qm::StereoBlock b, int n) { near.process(b, n); });
    EXPECT_EQ(near.gainLinear(), 1.0f + 5e-7f);
}

TEST(VoicedBlockMask, ReadsTheClassAtEachBlockCentre) {
    using FC = qm::FrameClass;
    qm::TakeAnalysis a;
    a.fftSize = 4096;
    a.hopSize = 2048;
    a.frameClasses = {FC::Silent, FC::Voiced, FC::Breath, FC::Sibilant, FC::Other, FC::Silent};
    // Blocks of 2048: centres 1024, 3072, ... map to frames 0, 1, 2, ...; the partial block's centre
    // lies past the last frame and takes it.
    const std::vector<std::uint8_t> mask = qm::voicedBlockMask(a, 6 * 2048 + 100, 2048);
    EXPECT_EQ(mask, (std::vector<std::uint8_t>{0, 1, 0, 1, 1, 0, 0}));
    EXPECT_EQ(qm::voicedBlockMask(a, 5000, 0).size(), 1u);
    a.frameClasses.clear();
    EXPECT_EQ(qm::voicedBlockMask(a, 5000, 1000), std::vector<std::uint8_t>(6, 0));
}

}  // namespace
