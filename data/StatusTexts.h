#pragma once
// Texts of the "status" parameter, indexed by the status code the housekeeping thread publishes.
#include <array>

namespace qm {

inline constexpr std::array<const char*, 11> statusTexts = {
    "PRESS LISTEN",   "HEARING",          "ANALYZING",   "MIXING",          "NO VOCAL FOUND", "LISTEN AGAIN",
    "MIXED: HIP-HOP", "MIXED: POP / R&B", "MIXED: ROCK", "MIXED: ACOUSTIC", "MIXED: SPOKEN",
};

}  // namespace qm
