// The minimum-statistics floor tracker shared by the input analyser, the gate and the hiss bands:
// when a floor is first set, how it falls and rises, and what digital silence changes.
#include <gtest/gtest.h>

#include <cmath>

#include "rack/dsp/FloorTracker.h"

namespace {

using qm::FloorTracker;
using qm::FloorTrackerVariant;

void feed(FloorTracker& t, float levelDb, int blocks, float riseBelowDb = FloorTracker::kNoLimit) {
    for (int b = 0; b < blocks; ++b) t.update(levelDb, riseBelowDb);
}

// One loud block, then a quiet level: the first quiet block is a jump, the rest are stable. Returns
// the number of quiet blocks after which the floor became valid (0: never within `limit`).
int quietBlocksToFloor(const FloorTrackerVariant& v, float loudDb, float quietDb, int limit) {
    FloorTracker t(v);
    t.update(loudDb, FloorTracker::kNoLimit);
    for (int b = 1; b <= limit; ++b) {
        t.update(quietDb, FloorTracker::kNoLimit);
        if (t.floorValid()) {
            EXPECT_EQ(t.floorDb(), quietDb + 1.0f) << "the candidate: 1 dB above the quietest stable block";
            return b;
        }
    }
    return 0;
}

TEST(FloorTracker, FirstFloorNeedsAGapOrALongStableStretch) {
    struct Case {
        const char* what;
        FloorTrackerVariant variant;
        float loudDb, quietDb;
        int quietBlocks;  // until the floor is set: one jump block plus the stable count needed
    };
    const Case cases[] = {
        {"voice, 50 dB gap: 25 stable blocks", qm::kVoiceFloorVariant, -20.0f, -70.0f, 26},
        {"voice, 21.9 dB gap: 400 stable blocks", qm::kVoiceFloorVariant, -47.1f, -70.0f, 401},
        {"voice, no gap", qm::kVoiceFloorVariant, -50.0f, -50.0f, 400},  // the loud block is stable already
        {"hiss, 13 dB gap: 5 stable blocks", qm::kHissFloorVariant, -56.0f, -70.0f, 6},
        {"hiss, 11 dB gap: 80 stable blocks", qm::kHissFloorVariant, -58.0f, -70.0f, 81},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(quietBlocksToFloor(c.variant, c.loudDb, c.quietDb, 1000), c.quietBlocks);
    }
}

TEST(FloorTracker, SilentBlockMovesOnlyTheLastLevel) {
    FloorTracker t;
    t.update(-20.0f, FloorTracker::kNoLimit);
    feed(t, -70.0f, 40);
    ASSERT_TRUE(t.floorValid());
    const float floor = t.floorDb(), held = t.heldDb(), candidate = t.candidateDb();
    const int stable = t.stableCount();

    EXPECT_FALSE(t.update(-110.5f, FloorTracker::kNoLimit));
    EXPECT_EQ(t.lastBlockDb(), -110.5f);
    EXPECT_EQ(t.floorDb(), floor);
    EXPECT_EQ(t.heldDb(), held);
    EXPECT_EQ(t.candidateDb(), candidate);
    EXPECT_EQ(t.stableCount(), stable);
    // The next block is judged against the silent one: a jump, not a stable block.
    EXPECT_TRUE(t.update(-70.0f, FloorTracker::kNoLimit));
    EXPECT_EQ(t.stableCount(), stable);
    EXPECT_TRUE(t.update(-110.0f, FloorTracker::kNoLimit)) << "-110 dB itself counts";

    EXPECT_FALSE(t.update(NAN, FloorTracker::kNoLimit));
    EXPECT_EQ(t.lastBlockDb(), -110.0f) << "a level that is not a number is no block";
}

TEST(FloorTracker, FallsHalfWayAtOnceAndRisesSlowlyWhereAllowed) {
    FloorTracker t;
    t.update(-20.0f, FloorTracker::kNoLimit);
    feed(t, -60.0f, 30);
    ASSERT_EQ(t.floorDb(), -59.0f);
    t.update(-80.0f, FloorTracker::kNoLimit);  // a jump: not counted
    EXPECT_EQ(t.floorDb(), -59.0f);
    t.update(-80.0f, FloorTracker::kNoLimit);
    EXPECT_EQ(t.floorDb(), -69.0f) << "half way to the new candidate -79";
    t.update(-80.0f, FloorTracker::kNoLimit);
    EXPECT_EQ(t.floorDb(), -74.0f);
    feed(t, -80.0f, 30);
    EXPECT_NEAR(t.floorDb(), -79.0f, 1e-4f);

    // Back at -60 dB: the -80 dB minima stay in the slots for ten slots (500 stable blocks), then the
    // candidate is -59 dB and the floor rises 0.06 dB per block, but only while the candidate is
    // below the given limit.
    FloorTracker limited = t;
    feed(t, -60.0f, 560);
    feed(limited, -60.0f, 560, -70.0f);
    EXPECT_EQ(t.candidateDb(), -59.0f);
    EXPECT_NEAR(limited.floorDb(), -79.0f, 1e-4f);
    const float before = t.floorDb();
    EXPECT_GT(before, -79.0f);
    t.update(-60.0f, FloorTracker::kNoLimit);
    EXPECT_NEAR(t.floorDb() - before, 0.06f, 1e-5f);
    feed(t, -60.0f, 400);
    EXPECT_EQ(t.floorDb(), -59.0f) << "never above the candidate";
}

TEST(FloorTracker, ClearForgetsAndEmptySlotsKeepsTheFloor) {
    FloorTracker t;
    t.update(-20.0f, FloorTracker::kNoLimit);
    feed(t, -70.0f, 40);
    ASSERT_TRUE(t.floorValid());
    t.emptySlots();
    EXPECT_TRUE(t.floorValid());
    EXPECT_EQ(t.floorDb(), -69.0f);
    EXPECT_EQ(t.stableCount(), 0);
    EXPECT_EQ(t.candidateDb(), FloorTracker::kNoLimit);
    t.clear();
    EXPECT_FALSE(t.floorValid());
    EXPECT_EQ(t.floorDb(), -120.0f);
    EXPECT_EQ(t.heldDb(), -200.0f);
    EXPECT_EQ(t.lastBlockDb(), -200.0f);
}

}  // namespace
