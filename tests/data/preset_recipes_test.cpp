// The EQ and FX preset tables: the given rows exactly, every value inside its range, names and groups
// from the one name table, and the authoring rule applied the same way to every base.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "data/PresetNames.h"
#include "data/PresetRecipes.h"

namespace {

using qm::eqPresets;
using qm::fxPresets;

TEST(PresetRecipes, GivenRowsAreKeptExactly) {
    // Indexes 0 to 12 are the tone part; from index 13, the ratio of 8, the processing recipe
    // follows in a shortened form of 28 floats. Literals without an f are doubles, which braces
    // accept here because they are constants within float range.
    const float eqRow1[qm::kEqPresetFloats] = {-1, 0.5, -2.5, -1.5, 2.5, 3, 0, 0, 1.15, 0, 0, 24, 1, 8, 5, 60, 7, 1, 3,
                                               3, 1, -1, 0.15, 0, 1.2, 0.25, 1, 1, 20, -22, 0.35, 250, 4, 0, 0.25, -24,
                                               0.3, 8000, 0, -100, 0};
    // eqPresetRecipe widens the 28 stored floats to the 37 of a full recipe and fills the gaps
    // with fixed values: after the first eight floats come 1 and 1, after the -1 come three zeros,
    // and the delay low cut is set to 350.
    const float eqRow1Recipe[qm::kFxRecipeFloats] = {8, 5, 60, 7, 1, 3, 3, 1, 1, 1, -1, 0, 0, 0, 0.15, 0, 1.2, 0.25, 1,
                                                     1, 20, -22, 0.35, 250, 0, 4, 0, 0.25, -24, 0.3, 350, 8000, 0,
                                                     -100, 1, 0, 0};
    const float fxRow1[qm::kFxRecipeFloats] = {4, 3, 60, 5, 1, 3, 2, 1, 1, 1, -2.25, 4.5, 1.5, 4, 0, 0, 1, 0.18, 1,
                                               1.1, 25, -23, 0.35, 400, 6500, 4, 0, 0.22, -26, 0.3, 400, 4500, 0, -100,
                                               1, 0, 0};
    const float fxRow201[qm::kFxRecipeFloats] = {4, 3, 60, 5, 1, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0.06, 0, 1, 0.2, 1, 1.75,
                                                 87, -22, 0.35, 180, 0, 4, 0, 0.2, -100, 0.3, 0, 5000, 0, -100, 1, 0,
                                                 0};
    const qm::FxRecipe recipe = qm::eqPresetRecipe(eqPresets[0]);
    for (int i = 0; i < qm::kEqPresetFloats; ++i) EXPECT_EQ(eqPresets[0].floats[i], eqRow1[i]) << "EQ float " << i;
    for (int i = 0; i < qm::kFxRecipeFloats; ++i) {
        EXPECT_EQ(recipe[i], eqRow1Recipe[i]) << "EQ row 1 recipe float " << i;
        EXPECT_EQ(fxPresets[0].recipe[i], fxRow1[i]) << "FX row 1 float " << i;
        EXPECT_EQ(fxPresets[200].recipe[i], fxRow201[i]) << "FX row 201 float " << i;
    }
    EXPECT_STREQ(fxPresets[0].name, "Hard S - Light");
    EXPECT_STREQ(fxPresets[200].name, "Vintage Plate - Short");
    EXPECT_EQ(qm::presetDescription(eqPresets[0]),
              "Aggressive modern trap lead: tight low end, forward 3-4 kHz, 8:1 fast peak control, short plate, 1/4 "
              "echo. Clean: the recipe as designed.");
}

// Ranges written down here, apart from the builder's own table: a processing recipe, and the tone part of
// an EQ row.
struct Range {
    float lo, hi;
};
// Entries follow the field order of FxRecipe, so a field added or moved there has to move here
// too. The first is the ratio, 3 to 30; the last, {0, 0}, accepts nothing but zero.
const Range kRecipeRange[qm::kFxRecipeFloats] = {
    {3, 30},     {0.2, 20},     {30, 200},     {1.2, 16},  {0.35, 1},     {2, 4},     {1.2, 8},     {0.8, 1.5},
    {1, 1.4},    {1, 1.6},      {-8, 0},       {0, 14},    {0, 9.6},      {0, 12},    {0, 0.35},    {0, 2},
    {0.9, 3},    {0.075, 0.75}, {0.6, 1.35},   {0.42, 6},  {5, 97},       {-100, -11}, {0.35, 0.55}, {180, 600},
    {0, 10000},  {1, 6},        {0, 110},      {0.05, 0.53}, {-100, -14}, {0, 0.9},   {0, 500},     {2900, 6000},
    {0, 14},     {-100, -10},   {0.8, 1},      {-1, 0},    {0, 0},
};

bool inRange(float v, Range r) {
    return std::isfinite(v) && v >= r.lo && v <= r.hi;
}

// For fields where 0 is allowed beside a band that does not reach it: f[6] may be 0 or 2000 to
// 6000, while 500 fails.
bool zeroOr(float v, float lo, float hi) {
    return v == 0.0f || (v >= lo && v <= hi);
}

bool isSlope(float v) {
    return v == 0 || v == 12 || v == 24 || v == 36 || v == 48;
}

TEST(PresetRecipes, EveryValueLiesInsideItsRange) {
    for (int row = 0; row < qm::kPresetCount; ++row) {
        SCOPED_TRACE(std::string("EQ ") + eqPresets[row].name);
        const auto& f = eqPresets[row].floats;
        for (int i = 0; i < 6; ++i) EXPECT_TRUE(inRange(f[i], {-6, 6})) << "gain " << i;
        EXPECT_TRUE(zeroOr(f[6], 2000, 6000));
        EXPECT_TRUE(zeroOr(f[7], 8000, 16000));
        EXPECT_TRUE(inRange(f[8], {0.6, 5}));
        EXPECT_TRUE(isSlope(f[9]));
        EXPECT_TRUE(zeroOr(f[10], 3000, 20000));
        EXPECT_TRUE(isSlope(f[11]));
        EXPECT_TRUE(inRange(f[12], {0, 2}));
        // Checking the widened recipe also covers the values eqPresetRecipe fills in, not just the
        // floats stored in the row.
        const qm::FxRecipe r = qm::eqPresetRecipe(eqPresets[row]);
        for (int i = 0; i < qm::kFxRecipeFloats; ++i) {
            // EQ rows may set the delay high cut up to 10 kHz (row 1 sets 8 kHz).
            const Range range = i == qm::fxr::kDelayHighCutHz ? Range{2900, 10000} : kRecipeRange[i];
            EXPECT_TRUE(inRange(r[i], range)) << "recipe float " << i << " = " << r[i];
        }
    }
    // FX rows store the full recipe and get no exception, so here the delay high cut ends at 6000
    // Hz.
    for (int row = 0; row < qm::kPresetCount; ++row) {
        for (int i = 0; i < qm::kFxRecipeFloats; ++i) {
            EXPECT_TRUE(inRange(fxPresets[row].recipe[i], kRecipeRange[i]))
                << fxPresets[row].name << " float " << i << " = " << fxPresets[row].recipe[i];
        }
    }
}

TEST(PresetRecipes, NamesGroupsAndDescriptionsComeFromTheAuthoringTables) {
    for (int row = 0; row < qm::kPresetCount; ++row) {
        const auto& eq = eqPresets[row];
        EXPECT_EQ(eq.name, qm::eqPresetNames[row]);  // the same string, not a copy
        EXPECT_EQ(eq.voiceType, qm::eqVoiceType(row));
        // Division gives the base and the remainder gives the variant. With four EQ variants to a
        // base, index 200 is base 50, variant 0, whose parts join to "FET into Opto - Light"; with
        // five in FX, index 200 is base 40, variant 0, "Vintage Plate - Short".
        const std::string eqName = std::string(qm::eqBaseName(row / qm::kEqVariants)) + " - " +
                                   qm::eqVariantInfo(eq.voiceType, row % qm::kEqVariants).name;
        EXPECT_EQ(eqName, eq.name) << "EQ row " << row + 1;
        EXPECT_GT(std::string(eq.baseSentence).size(), 10u);
        EXPECT_EQ(qm::presetDescription(eq), std::string(eq.baseSentence) + " " + eq.variantSentence);

        const auto& fx = fxPresets[row];
        EXPECT_EQ(fx.name, qm::fxPresetNames[row]);
        EXPECT_EQ(fx.category, qm::fxCategory(row));
        const std::string fxName = std::string(qm::fxBaseName(row / qm::kFxVariants)) + " - " +
                                   qm::fxVariantInfo(fx.category, row % qm::kFxVariants).name;
        EXPECT_EQ(fxName, fx.name) << "FX row " << row + 1;
        EXPECT_GT(std::string(fx.baseSentence).size(), 10u);
    }
}

// Each non-anchor variant moves at least one of its group's characteristic fields and nothing else,
// for every base; the anchor is the base itself.
TEST(PresetRecipes, VariantsMoveOnlyTheirGroupsFields) {
    for (int base = 0; base < qm::kEqBaseCount; ++base) {
        // Base times variants is the base's first row, and integer division by 100 turns that into
        // the voice type: base 25 starts at row 100 and is in group 1. The product must come
        // first, since base / 100 would be 0 for all 75 bases.
        const int group = base * qm::kEqVariants / 100;
        int anchor = -1;
        for (int v = 0; v < qm::kEqVariants; ++v) {
            if (qm::eqVariantInfo(group, v).anchor) anchor = base * qm::kEqVariants + v;
        }
        ASSERT_GE(anchor, 0);
        for (int v = 0; v < qm::kEqVariants; ++v) {
            const int row = base * qm::kEqVariants + v;
            if (row == anchor) continue;
            int moved = 0;
            for (int i = 0; i < qm::kEqPresetFloats; ++i) {
                // Fields are compared exactly, so an untouched value has to be the same float as
                // in the anchor; even a rounding difference counts as moved.
                if (eqPresets[row].floats[i] == eqPresets[anchor].floats[i]) continue;
                ++moved;
                EXPECT_TRUE(qm::eqGroupMovesField(group, i)) << eqPresets[row].name << " moved float " << i;
            }
            // A variant identical to its anchor would pass the field check above, because nothing
            // moved, so the count is tested separately.
            EXPECT_GT(moved, 0) << eqPresets[row].name << " equals its anchor";
        }
    }
    for (int base = 0; base < qm::kFxBaseCount; ++base) {
        // FX groups span 50 rows: base 10 starts at row 50 and falls in group 1.
        const int group = base * qm::kFxVariants / 50;
        int anchor = -1;
        for (int v = 0; v < qm::kFxVariants; ++v) {
            if (qm::fxVariantInfo(group, v).anchor) anchor = base * qm::kFxVariants + v;
        }
        ASSERT_GE(anchor, 0);
        for (int v = 0; v < qm::kFxVariants; ++v) {
            const int row = base * qm::kFxVariants + v;
            if (row == anchor) continue;
            int moved = 0;
            for (int i = 0; i < qm::kFxRecipeFloats; ++i) {
                if (fxPresets[row].recipe[i] == fxPresets[anchor].recipe[i]) continue;
                ++moved;
                EXPECT_TRUE(qm::fxGroupMovesField(group, i)) << fxPresets[row].name << " moved float " << i;
            }
            EXPECT_GT(moved, 0) << fxPresets[row].name << " equals its anchor";
        }
    }
}

// What the variant names promise, across every base of their group.
TEST(PresetRecipes, VariantNamesMeanTheSameOnEveryBase) {
    // The reverb level is 16 floats into the shortened EQ recipe but at index 21 of the full one,
    // because eqPresetRecipe fills in five fields ahead of it. Adding kReverbLevelDb to
    // kRecipeStart would therefore read another field.
    const int revEq = qm::eqf::kRecipeStart + 16;  // EQ float of the reverb level
    // Rows come in fours with the first as the yardstick: +1 must have no less body, +2 no less
    // air, and +3 no less reverb.
    for (int row = 0; row < 100; row += 4) {
        EXPECT_GE(eqPresets[row + 3].floats[revEq], eqPresets[row].floats[revEq]) << "Spacey " << row;
        EXPECT_GT(eqPresets[row + 3].floats[revEq], qm::kReturnOffDb) << "Spacey has a reverb";
        EXPECT_GE(eqPresets[row + 1].floats[qm::eqf::kBodyDb], eqPresets[row].floats[qm::eqf::kBodyDb]);
        EXPECT_GE(eqPresets[row + 2].floats[qm::eqf::kAirDb], eqPresets[row].floats[qm::eqf::kAirDb]);
    }
    // Here the yardstick is the second row of the four; Light at +0 and Heavy at +2 are held
    // against it, and equal ratios pass.
    for (int row = 200; row < 300; row += 4) {
        const int ratio = qm::eqf::kRecipeStart;  // comp 1 ratio
        EXPECT_LE(eqPresets[row].floats[ratio], eqPresets[row + 1].floats[ratio]) << "Light " << row;
        EXPECT_GE(eqPresets[row + 2].floats[ratio], eqPresets[row + 1].floats[ratio]) << "Heavy " << row;
    }
    // A lower offset means more de-essing. s starts at 1 because a step is compared with the one
    // before it, and the added 1e-6 lets equal steps pass the strict comparison.
    for (int row = 0; row < 50; row += 5) {
        for (int s = 1; s < 5; ++s) {
            EXPECT_LT(fxPresets[row + s].recipe[qm::fxr::kSibilanceOffsetDb],
                      fxPresets[row + s - 1].recipe[qm::fxr::kSibilanceOffsetDb] + 1e-6f)
                << fxPresets[row + s].name << " de-esses at least as much as the step before";
        }
    }
    // Within these groups of five, Short at +0 is the yardstick, Ducked is +3 and Drenched +4; the
    // row at +2 may not have a shorter reverb decay than Short.
    for (int row = 200; row < 250; row += 5) {
        const auto& shortRow = fxPresets[row].recipe;
        const auto& drenched = fxPresets[row + 4].recipe;
        EXPECT_GT(drenched[qm::fxr::kReverbLevelDb], shortRow[qm::fxr::kReverbLevelDb]);
        EXPECT_GT(drenched[qm::fxr::kDelayLevelDb], qm::kReturnOffDb) << "Drenched asks for an echo";
        EXPECT_GE(fxPresets[row + 2].recipe[qm::fxr::kReverbDecayS], shortRow[qm::fxr::kReverbDecayS]);
        // "Ducked" is not a space name: a delay that is off in the base stays off.
        if (shortRow[qm::fxr::kDelayLevelDb] <= qm::kReturnOffDb) {
            EXPECT_EQ(fxPresets[row + 3].recipe[qm::fxr::kDelayLevelDb], shortRow[qm::fxr::kDelayLevelDb]);
        }
    }
}

TEST(PresetRecipes, RowAccessorAndTheRecipeOfAnEqRow) {
    struct Case {
        int row;
        bool found;
    };
    // The probes are both ends of the valid numbers, 1 and 300, the first number past each end,
    // and a negative one.
    for (const Case c : {Case{1, true}, Case{300, true}, Case{0, false}, Case{-1, false}, Case{301, false}}) {
        EXPECT_EQ(qm::eqPresetRow(c.row) != nullptr, c.found) << c.row;
        EXPECT_EQ(qm::fxPresetRow(c.row) != nullptr, c.found) << c.row;
    }
    // Comparing addresses shows that the accessor returns a pointer into the table rather than to
    // a copy, with row n at index n - 1.
    EXPECT_EQ(qm::eqPresetRow(1), &eqPresets[0]);
    EXPECT_EQ(qm::fxPresetRow(300), &fxPresets[299]);
    EXPECT_STREQ(qm::eqPresetRow(300)->name, "Full Chain Max - Wet");

    const qm::EqPreset* fetIntoOpto = qm::eqPresetRow(201);
    ASSERT_NE(fetIntoOpto, nullptr);
    EXPECT_STREQ(fetIntoOpto->name, "FET into Opto - Light");
    // This row is from another group than row 1, yet gets the same filled-in values: factors of 1,
    // depths of 0 and a delay low cut of 350. They come from eqPresetRecipe, not from the preset.
    const qm::FxRecipe r = qm::eqPresetRecipe(*fetIntoOpto);
    EXPECT_EQ(r[qm::fxr::kExpanderFactor], 1.0f);
    EXPECT_EQ(r[qm::fxr::kPlosiveFactor], 1.0f);
    EXPECT_EQ(r[qm::fxr::kTopBandDepthDb], 0.0f);
    EXPECT_EQ(r[qm::fxr::kDynamic1DepthDb], 0.0f);
    EXPECT_EQ(r[qm::fxr::kDynamic2DepthDb], 0.0f);
    EXPECT_EQ(r[qm::fxr::kReverbHighCutHz], 0.0f);
    EXPECT_EQ(r[qm::fxr::kDelayLowCutHz], 350.0f);
}

}  // namespace
