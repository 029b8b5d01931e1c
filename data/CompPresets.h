#pragma once
// The compressor presets: 300 recipes for the rack's compressor, in the order of compPresetNames
// (row k - 1 is choice k of "comp_preset"). Rows come in groups of three, "Light", "Mid" and
// "Heavy", that share everything but ratio, release, range, colour and target reduction. The rows
// are constant data, made once when the library loads from one recipe per group.
#include <array>
#include <cstdint>

#include "data/PresetNames.h"

namespace qm {

struct CompPreset {
    const char* name;         // compPresetNames of the row
    const char* description;  // for the user only; nothing reads it
    std::int32_t category;    // compCategory of the row, see compCategoryLabels
    std::int32_t model;       // compressorModels index, "comp_model"
    float ratio;              // "comp_ratio"
    float attackMs;           // "comp_att"
    float releaseMs;          // "comp_rel"
    float kneeDb;             // "comp_knee"
    float autoReleasePct;     // "comp_autorel"
    float mixPct;             // "comp_mix"
    std::int32_t detector;    // "comp_det": 0 "Model", 1 "Peak", 2 "RMS"
    float keyLowCutHz;        // "comp_schp"
    float keyPresenceDb;      // "comp_scemph"
    float rangeDb;            // "comp_range"
    float colourPct;          // "comp_color"
    float targetReductionDb;  // reduction aimed at on loud passages; the threshold is fitted to it
};

inline constexpr int kCompPresetVariants = 3;  // Light, Mid, Heavy
inline constexpr int kCompPresetBases = kPresetCount / kCompPresetVariants;
static_assert(kCompPresetBases * kCompPresetVariants == kPresetCount);

extern const std::array<CompPreset, kPresetCount> compPresets;

// Row k = 1..300, or nullptr for anything else.
const CompPreset* compPresetRow(int row) noexcept;

}  // namespace qm
