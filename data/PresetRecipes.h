#pragma once
// The EQ and FX preset tables: 300 tone recipes (each with a processing recipe of its own, used when no
// FX preset is chosen) and 300 processing recipes. Row k (1..300) is choice k of "eq_preset" /
// "fx_preset"; 0 means no preset. The rows are constant data, made once when the library loads.
#include <array>
#include <string>

#include "data/PresetNames.h"

namespace qm {

inline constexpr int kEqPresetFloats = 41;
inline constexpr int kFxRecipeFloats = 37;

using FxRecipe = std::array<float, kFxRecipeFloats>;

// Fields of an EQ preset (0-based; the tone part is 0..12, its own processing recipe 13..40).
namespace eqf {
enum : int {
    kLowDb = 0, kBodyDb, kMudDb, kBoxDb, kPresenceDb, kAirDb,  // gain offsets of the six bands, dB
    kPresenceHz,    // 0 = keep the designed frequency
    kAirHz,         // 0 = keep
    kLowCutFactor,  // designed low cut x factor
    kLowCutSlope,   // dB/oct, 0 = keep
    kHighCutHz,     // 0 = no high cut
    kHighCutSlope,  // dB/oct, 0 means 24
    kDynamicsFactor,
    kRecipeStart,   // floats 13..40 map into the processing recipe, see eqPresetRecipe
};
}  // namespace eqf

// Fields of a processing recipe.
namespace fxr {
enum : int {
    kComp1Ratio = 0, kComp1AttackMs, kComp1ReleaseMs, kComp1ReductionDb, kComp1Mix,
    kComp2Ratio, kComp2ReductionDb,
    kRiderFactor, kExpanderFactor, kPlosiveFactor,
    kSibilanceOffsetDb,  // negative = more de-essing
    kTopBandDepthDb, kDynamic2DepthDb, kDynamic1DepthDb,
    kSatAir, kSatType, kSatDrive, kSatMix,
    kReverbSize, kReverbDecayS, kReverbPreDelayMs, kReverbLevelDb, kReverbDamping, kReverbLowCutHz,
    kReverbHighCutHz,  // 0 = chosen by size
    kDelayNote,        // 1 slap, 2 1/8, 3 1/8 dotted, 4 1/4, 5 1/4 dotted, 6 1/2
    kSlapMs,           // 0 means 100
    kDelayFeedback, kDelayLevelDb, kDelayCrossFeed,
    kDelayLowCutHz,    // 0 means 350
    kDelayHighCutHz,
    kDuckingDb,        // 0 = keep the design's
    kVoicesLevelDb, kVoicesWidth, kOutputOffsetDb,
    kUnused,
};
static_assert(kUnused == kFxRecipeFloats - 1);
}  // namespace fxr

// A return level at or below this is off.
inline constexpr float kReturnOffDb = -99.0f;

struct EqPreset {
    const char* name;
    // The description is these two sentences joined by a space (see presetDescription); nothing in the
    // program reads it, so it is kept in two parts rather than built on the heap at load.
    const char* baseSentence;
    const char* variantSentence;
    int voiceType;  // 0 "Male", 1 "Female", 2 "Industry"
    std::array<float, kEqPresetFloats> floats;
};

struct FxPreset {
    const char* name;
    const char* baseSentence;
    const char* variantSentence;
    int category;  // 0..5, see fxCategoryLabels
    FxRecipe recipe;
};

extern const std::array<EqPreset, kPresetCount> eqPresets;
extern const std::array<FxPreset, kPresetCount> fxPresets;

// Row k = 1..300, or nullptr for anything else.
const EqPreset* eqPresetRow(int row) noexcept;
const FxPreset* fxPresetRow(int row) noexcept;

// The processing recipe an EQ preset carries, in the layout of an FX recipe.
FxRecipe eqPresetRecipe(const EqPreset& preset) noexcept;

std::string presetDescription(const EqPreset& preset);
std::string presetDescription(const FxPreset& preset);

// The authoring tables the rows are made from, for the tests that check the rule: base names with
// their sentences, the variants of each group in table order, and the fields each group's variants
// may move.
struct PresetVariantInfo {
    const char* name;
    const char* sentence;
    bool anchor;  // the base recipe as written
};
inline constexpr int kEqBaseCount = 75;
inline constexpr int kFxBaseCount = 60;
inline constexpr int kEqVariants = 4;
inline constexpr int kFxVariants = 5;
const char* eqBaseName(int base) noexcept;
const char* fxBaseName(int base) noexcept;
// Group: EQ voice type 0..2, FX category 0..5.
const PresetVariantInfo& eqVariantInfo(int voiceType, int variant) noexcept;
const PresetVariantInfo& fxVariantInfo(int category, int variant) noexcept;
// True when variants of the group may move this field (EQ: 0..40, FX: 0..36).
bool eqGroupMovesField(int voiceType, int field) noexcept;
bool fxGroupMovesField(int category, int field) noexcept;

}  // namespace qm
