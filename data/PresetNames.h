#pragma once
// Names of the EQ, FX and compressor presets, in table order (row k of a table is choice k of its host
// parameter; choice 0 is "None"). The choice text of a row is its group label, ": " and its name.
#include <array>

namespace qm {

inline constexpr int kPresetCount = 300;

extern const std::array<const char*, kPresetCount> eqPresetNames;
extern const std::array<const char*, kPresetCount> fxPresetNames;
extern const std::array<const char*, kPresetCount> compPresetNames;

// Group labels: EQ by voice type (100 rows each), FX by category (50 rows each), compressor presets
// by category (30 rows each).
inline constexpr std::array<const char*, 3> eqVoiceTypeLabels = {"Male", "Female", "Industry"};
inline constexpr std::array<const char*, 6> fxCategoryLabels = {"VORN", "Lead", "Hook", "Dynamics", "Space", "Color"};
inline constexpr std::array<const char*, 10> compCategoryLabels = {"LEAD", "STACK", "SUNG", "FET", "OPTO",
                                                                   "VCA",  "MU",    "DIST", "PAR", "FIX"};

// Group of a 0-based row; rows of a group are consecutive.
constexpr int eqVoiceType(int row) noexcept {
    return row / 100;
}
constexpr int fxCategory(int row) noexcept {
    return row / 50;
}
constexpr int compCategory(int row) noexcept {
    return row / 30;
}

}  // namespace qm
