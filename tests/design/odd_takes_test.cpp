// Designs of takes no singer would hand in stay sound, on 5 s takes with one tone pass: a click in
// silence finds no voice, and whatever reads as a voice designs to a block with every float finite
// and in range. The whole matrix (every style, full tone loops, 90 s takes) runs in the slow set.
#include <gtest/gtest.h>

#include "support/OddTakes.h"

namespace {

TEST(OddTakes, EachEitherFindsNoVoiceOrDesignsASoundBlock) {
    int designedCount = 0;
    for (const test::OddTake& t : test::oddTakes(5.0)) {
        qm::ChainSettings block;
        const bool designed = test::designOddTake(t, 2, 1, block);
        if (t.name == "silence with one click") {
            EXPECT_FALSE(designed) << "a click is no voice";
        }
        if (!designed) continue;
        ++designedCount;
        test::expectSoundBlock(block, t.name);
    }
    if (designedCount == 0) GTEST_SKIP() << "espeak-ng or sox missing: no odd take held a voice";
}

}  // namespace
