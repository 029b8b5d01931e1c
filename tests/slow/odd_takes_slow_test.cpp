// Every odd take in every style with the full tone loop, at 5 s, and a 90 s take: each design fails or
// gives a sound block. Minutes natively: run with ctest -L slow (or the binary directly). The light-mode
// design of the 15 s sung fixture is the one to run on the 32-bit ARM build under the emulator.
#include <gtest/gtest.h>

#include "support/DesignTakes.h"
#include "support/OddTakes.h"

namespace {

TEST(OddTakesSlow, EveryOddTakeInEveryStyle) {
    for (const test::OddTake& t : test::oddTakes(5.0)) {
        for (int style = 0; style < 5; ++style) {
            qm::ChainSettings block;
            if (test::designOddTake(t, style, 0, block)) test::expectSoundBlock(block, t.name + ", style " + std::to_string(style));
        }
    }
}

TEST(OddTakesSlow, NinetySecondTakes) {
    for (const test::OddTake& t : test::oddTakes(90.0)) {
        if (t.name == "silence with one click") continue;
        qm::ChainSettings block;
        if (test::designOddTake(t, 4, 0, block)) test::expectSoundBlock(block, t.name + ", 90 s");
    }
}

TEST(OddTakesSlow, FifteenSecondSungTakeInLightModeDesignsEveryStyle) {
    const qm::Take take = test::designTake(test::DesignTakeKind::kSung, 15.0, 48000.0);
    const std::vector<qm::ChainSettings> blocks = test::designStyles(take, {0, 1, 2, 3, 4}, false);
    for (std::size_t style = 0; style < blocks.size(); ++style) {
        EXPECT_TRUE(blocks[style].valid()) << "style " << style;
        test::expectSoundBlock(blocks[style], "15 s sung, light, style " + std::to_string(style));
    }
}

}  // namespace
