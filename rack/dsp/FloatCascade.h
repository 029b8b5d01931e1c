#pragma once
// Sections in series over one channel, in place, in float arithmetic: for a designer's renders, whose
// measures read levels to a small fraction of a decibel, where the chain's own double sections buy
// nothing. Four sections run as the four lanes of a vector, each one sample behind the one before it,
// so a step of up to eight sections costs about what one section costs in double. The sections'
// states are read from and written back to their BiquadStates (held in double between calls).
// Not for the audio thread's renders: the chain keeps its double sections.
#include "rack/dsp/Biquad.h"

namespace qm {

// Sections coeffs[0..count) in series over x[0..n), states[j][0] holding section j's state.
void processFloatCascade(int count, const BiquadCoeffs* const* coeffs, BiquadState* const* states, float* x,
                         int n) noexcept;

}  // namespace qm
