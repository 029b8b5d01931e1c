// Every odd take in every style with the full tone loop, at 5 s, and a 90 s take: each design fails or
// gives a sound block. Minutes natively: run with ctest -L slow (or the binary directly).
#include <gtest/gtest.h>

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

}  // namespace
