#pragma once
// The composer's pure step: a design with the chosen presets laid over it.
#include <cstddef>
#include <cstdint>

#include "analysis/ToneProfile.h"
#include "data/PresetRecipes.h"
#include "engine/ChainSettings.h"

namespace qm {

// base with the EQ preset applied (when given) and the FX preset's recipe (when given, else the EQ
// preset's own recipe) rebuilt over it; floats 174 and 236 carry the preset numbers (0 for none).
ChainSettings composeChainSettings(const ChainSettings& base, const EqPreset* eqPreset, int eqNumber,
                                   const FxPreset* fxPreset, int fxNumber, const ToneProfile& tone,
                                   double sampleRateHz) noexcept;

// 32-bit FNV-1a over a byte range (offset basis 2166136261, prime 16777619).
std::uint32_t fnv1a(const void* data, std::size_t size) noexcept;

// The intents' key: round(dens x 100) x 200 + round(tone x 100) x 40000 + round(dist x 100) + 4060301.
std::int32_t intentCode(float tone, float dens, float dist) noexcept;

}  // namespace qm
