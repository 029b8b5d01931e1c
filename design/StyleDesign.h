#pragma once
// A style's chain without a take, and the readings of style curves that the shell needs.
#include "engine/ChainSettings.h"

namespace qm {

// The curve's value in dB at a frequency: linear over log2 f between the third-octave centres,
// held flat below 100 Hz and above 20 kHz.
float curveAt(const float* curve24, float frequencyHz) noexcept;

// A complete valid block (floats 0 and 1 set) for a style without a take. Voice type 0, 1, 2 picks
// a voice corner of 125, 215, 160 Hz (other values: 160). The designed flag below 0.5 takes the
// default record for style 0 and the default curve for the voice target.
void defaultDesign(int style, int voiceType, double tempoBpm, float designedFlag, ChainSettings& out) noexcept;

}  // namespace qm
