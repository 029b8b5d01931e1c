// The compressor preset table: the given rows exactly, every row inside the table's ranges, names and
// categories from the one name table, and Light and Heavy following from Mid by the same rule in
// every group.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "data/CompPresets.h"
#include "data/PresetNames.h"

namespace {

using qm::CompPreset;
using qm::compPresets;

// A row as the recipe lists it: model, ratio, attack, release, knee, auto release, mix, detector,
// key low cut, key presence, range, colour, target.
struct Recipe {
    int row;  // 1-based
    const char* name;
    int model;
    float ratio, attackMs, releaseMs, kneeDb, autoReleasePct, mixPct;
    int detector;
    float keyLowCutHz, keyPresenceDb, rangeDb, colourPct, targetDb;
    const char* description;
};

// The first three rows form one whole group and show the rule that LightAndHeavyFollowFromMid
// checks. From the Mid ratio of 8, Light gets 1 + 7 * 0.85 = 6.95 and Heavy 1 + 7 * 1.3 = 10.1;
// the release of 80 becomes 88 and 72, and the target of 7 becomes 4.2 and 10.5.
const Recipe kGivenRows[] = {
    {1, "Trap Lead Tight - Light", 1, 6.95f, 0.2f, 88, 3, 0, 100, 0, 100, 0, 40, 30, 4.2f,
     "Fast FET that catches every peak: the modern trap lead that never moves. Light: about 4.2 dB on loud "
     "passages."},
    {2, "Trap Lead Tight - Mid", 1, 8, 0.2f, 80, 3, 0, 100, 0, 100, 0, 40, 30, 7,
     "Fast FET that catches every peak: the modern trap lead that never moves. Mid: about 7 dB on loud passages - "
     "the setting as described."},
    {3, "Trap Lead Tight - Heavy", 1, 10.1f, 0.2f, 72, 3, 0, 100, 0, 100, 0, 40, 30, 10.5f,
     "Fast FET that catches every peak: the modern trap lead that never moves. Heavy: about 10.5 dB on loud "
     "passages."},
    {104, "76 All Buttons Mix - Mid", 1, 20, 0.2f, 60, 0, 0, 50, 0, 80, 0, 40, 60, 12,
     "All buttons, blended half and half with the dry voice. Mid: about 12 dB on loud passages - the setting as "
     "described."},
    {243, "NY Crush 30 - Heavy", 1, 20, 0.1f, 90, 0, 0, 30, 0, 80, 0, 40, 60, 22.5f,
     "New York compression: a crushed copy mixed in at 30 % under the untouched voice. Heavy: about 22.5 dB on "
     "loud passages."},
    {299, "SM7B Even Out - Mid", 2, 4, 12, 220, 8, 50, 100, 0, 110, 0, 40, 25, 6,
     "For a close-talked dynamic microphone: the key ignores the proximity low end, the opto evens the level. "
     "Mid: about 6 dB on loud passages - the setting as described."},
};

// Numbers are compared without a tolerance: a decimal written the same way in both places rounds
// to the same float, so a difference means the table was edited. Text goes through EXPECT_STREQ
// because the literals here are separate strings from the table's.
TEST(CompPresets, GivenRowsAreKeptExactly) {
    for (const Recipe& r : kGivenRows) {
        SCOPED_TRACE(r.row);
        // The result is dereferenced at once, so kGivenRows may list only numbers from 1 to 300;
        // outside them the accessor returns null, as the end of this test checks.
        const CompPreset& p = *qm::compPresetRow(r.row);
        EXPECT_STREQ(p.name, r.name);
        EXPECT_STREQ(p.description, r.description);
        EXPECT_EQ(p.model, r.model);
        EXPECT_EQ(p.ratio, r.ratio);
        EXPECT_EQ(p.attackMs, r.attackMs);
        EXPECT_EQ(p.releaseMs, r.releaseMs);
        EXPECT_EQ(p.kneeDb, r.kneeDb);
        EXPECT_EQ(p.autoReleasePct, r.autoReleasePct);
        EXPECT_EQ(p.mixPct, r.mixPct);
        EXPECT_EQ(p.detector, r.detector);
        EXPECT_EQ(p.keyLowCutHz, r.keyLowCutHz);
        EXPECT_EQ(p.keyPresenceDb, r.keyPresenceDb);
        EXPECT_EQ(p.rangeDb, r.rangeDb);
        EXPECT_EQ(p.colourPct, r.colourPct);
        EXPECT_EQ(p.targetReductionDb, r.targetDb);
    }
    EXPECT_EQ(qm::compPresetRow(0), nullptr);
    EXPECT_EQ(qm::compPresetRow(301), nullptr);
}

TEST(CompPresets, EveryRowLiesInsideTheTableRanges) {
    std::array<int, 3> detectors{};
    std::array<int, 8> models{};
    for (int i = 0; i < qm::kPresetCount; ++i) {
        const CompPreset& p = compPresets[i];
        SCOPED_TRACE(p.name);
        EXPECT_EQ(p.name, qm::compPresetNames[i]);  // the same string, not a second list
        EXPECT_EQ(p.category, qm::compCategory(i));
        // These four checks are ASSERT rather than EXPECT because model and detector index the
        // counting arrays below; a value outside them has to end the test before it can write past
        // an array.
        ASSERT_GE(p.model, 0);
        ASSERT_LE(p.model, 7);
        ASSERT_GE(p.detector, 0);
        ASSERT_LE(p.detector, 2);
        ++models[p.model];
        ++detectors[p.detector];
        EXPECT_TRUE(p.ratio >= 1 && p.ratio <= 20) << p.ratio;
        EXPECT_TRUE(p.attackMs >= 0.02f && p.attackMs <= 100) << p.attackMs;
        // The limits follow from those set on Mid further down: a release of 40 to 2727 ms times
        // 0.9 or 1.1 stays between 36 and 2999.7, and a target of at most 18 dB times 1.5 gives
        // the 27 dB allowed below.
        EXPECT_TRUE(p.releaseMs >= 36 && p.releaseMs <= 3000) << p.releaseMs;
        EXPECT_TRUE(p.kneeDb >= 0 && p.kneeDb <= 14) << p.kneeDb;
        EXPECT_TRUE(p.autoReleasePct >= 0 && p.autoReleasePct <= 100) << p.autoReleasePct;
        EXPECT_TRUE(p.mixPct >= 20 && p.mixPct <= 100) << p.mixPct;
        EXPECT_TRUE(p.keyLowCutHz >= 40 && p.keyLowCutHz <= 400) << p.keyLowCutHz;
        EXPECT_TRUE(p.keyPresenceDb >= 0 && p.keyPresenceDb <= 9) << p.keyPresenceDb;
        EXPECT_TRUE(p.rangeDb >= 8 && p.rangeDb <= 40) << p.rangeDb;
        EXPECT_TRUE(p.colourPct >= 0 && p.colourPct <= 100) << p.colourPct;
        EXPECT_TRUE(p.targetReductionDb >= 0 && p.targetReductionDb <= 27) << p.targetReductionDb;
    }
    // The counts add up to 300, one per row, so moving a preset to another detector changes two of
    // them. The extra parentheses keep the macro from splitting its argument at the commas inside
    // the braces.
    EXPECT_EQ(detectors, (std::array<int, 3>{273, 9, 18}));
    for (int m = 0; m < 8; ++m) EXPECT_GT(models[m], 0) << "model " << m;
}

// What the names promise.
TEST(CompPresets, NamesAreBackedByTheirRecipes) {
    // The return type is spelled out so that the lambda hands back a reference into the table;
    // plain deduction would return a copy. An unknown base records a failure and yields the first
    // Mid row, so the caller still has a valid preset to read.
    auto mid = [](const char* base) -> const CompPreset& {
        for (const CompPreset& p : compPresets)
            if (std::string(p.name) == std::string(base) + " - Mid") return p;
        ADD_FAILURE() << base;
        return compPresets[1];
    };
    EXPECT_LE(mid("76 Fastest Catch").attackMs, 0.05f);
    EXPECT_EQ(mid("EL 1:1 Color").ratio, 1.0f);
    EXPECT_EQ(mid("76 Peak Stop 12").ratio, 12.0f);
    // Indexes here are 0-based: 240 to 269 is ten groups of three and includes NY Crush 30 - Heavy
    // at 242, whose mix is 30.
    for (int row = 240; row < 270; ++row) EXPECT_LT(compPresets[row].mixPct, 100.0f) << compPresets[row].name;
    for (int row = 90; row < 120; ++row) EXPECT_EQ(compPresets[row].model, 1) << compPresets[row].name;  // FET 76
    for (int row = 180; row < 210; ++row) EXPECT_EQ(compPresets[row].model, 6) << compPresets[row].name;  // Vari-Mu
}

// Light and Heavy from Mid, checked against the rule with its grids as tolerances (half a step).
TEST(CompPresets, LightAndHeavyFollowFromMid) {
    for (int g = 0; g < qm::kCompPresetBases; ++g) {
        const CompPreset& light = compPresets[3 * g];
        const CompPreset& m = compPresets[3 * g + 1];
        const CompPreset& heavy = compPresets[3 * g + 2];
        SCOPED_TRACE(m.name);
        // The suffix " - Mid" is six characters long; cutting it leaves the stem shared by the
        // group, such as "Trap Lead Tight".
        const std::string stem = std::string(m.name).substr(0, std::strlen(m.name) - 6);
        EXPECT_EQ(std::string(light.name), stem + " - Light");
        EXPECT_EQ(std::string(heavy.name), stem + " - Heavy");
        EXPECT_TRUE(m.releaseMs >= 40 && m.releaseMs <= 2727) << m.releaseMs;
        EXPECT_LE(m.targetReductionDb, 18.0f);
        for (const CompPreset* v : {&light, &heavy}) {
            EXPECT_EQ(v->model, m.model);
            EXPECT_EQ(v->attackMs, m.attackMs);
            EXPECT_EQ(v->kneeDb, m.kneeDb);
            EXPECT_EQ(v->autoReleasePct, m.autoReleasePct);
            EXPECT_EQ(v->mixPct, m.mixPct);
            EXPECT_EQ(v->detector, m.detector);
            EXPECT_EQ(v->keyLowCutHz, m.keyLowCutHz);
            EXPECT_EQ(v->keyPresenceDb, m.keyPresenceDb);
        }
        const double r = m.ratio;
        // Only the part of the ratio above 1 is scaled, so a 1:1 preset stays at 1:1 in all three
        // strengths. The cap on Heavy matters for steep ratios: a Mid of 20 would give 1 + 19 *
        // 1.3 = 25.7 and is held at 20.
        EXPECT_NEAR(light.ratio, 1 + (r - 1) * 0.85, 0.0051);
        EXPECT_NEAR(heavy.ratio, std::min(20.0, 1 + (r - 1) * 1.3), 0.0051);
        EXPECT_NEAR(light.releaseMs, m.releaseMs * 1.1, 0.051);
        EXPECT_NEAR(heavy.releaseMs, m.releaseMs * 0.9, 0.051);
        EXPECT_NEAR(light.targetReductionDb, m.targetReductionDb * 0.6, 0.051);
        EXPECT_NEAR(heavy.targetReductionDb, m.targetReductionDb * 1.5, 0.051);
        if (m.rangeDb == 40.0f) {
            EXPECT_EQ(light.rangeDb, 40.0f);
            EXPECT_EQ(heavy.rangeDb, 40.0f);
        } else {
            // The upper clamp of 39 keeps a scaled range from landing on 40, the value handled
            // separately above: a Mid of 36 gives 45 for Heavy and ends at 39. At the low end, a
            // Mid of 10 gives 7.5 for Light and is raised to 8.
            EXPECT_NEAR(light.rangeDb, std::clamp(m.rangeDb * 0.75, 8.0, 39.0), 0.051);
            EXPECT_NEAR(heavy.rangeDb, std::clamp(m.rangeDb * 1.25, 8.0, 39.0), 0.051);
        }
        // Outside these two categories the colour must match Mid's, as in rows 1 to 3, where it is
        // 30 throughout. Inside them Heavy can hit the ceiling: 90 * 1.25 = 112.5 becomes 100.
        const bool colourMoves = m.category == 6 || m.category == 7;  // MU, DIST
        EXPECT_NEAR(light.colourPct, colourMoves ? std::clamp(m.colourPct * 0.75, 0.0, 100.0) : m.colourPct, 0.051);
        EXPECT_NEAR(heavy.colourPct, colourMoves ? std::clamp(m.colourPct * 1.25, 0.0, 100.0) : m.colourPct, 0.051);
    }
}

}  // namespace
