#pragma once
// Level and response estimates that the composer, the state upgrade and the default design use.
//
// Placeholders until the designer's estimates land: each returns 0 dB (no level change, a flat
// return response), which leaves every caller's calibration at its neutral value.
#include <cstdint>

#include "analysis/ToneProfile.h"
#include "engine/ChainSettings.h"

namespace qm {

// Level change in dB over a tone profile or target when the masked bands go from `from` to `to`
// (arrays of `bandCount` bands), K-weighted when asked, over the points up to 0.45 * rate.
float curveLevelChange(const ToneProfile& curve, const EqBandSpec* from, const EqBandSpec* to, int bandCount,
                       std::uint32_t bandMask, bool kWeighted, double sampleRateHz) noexcept;
// Level change in dB of the saturation stage over the block's level histogram; 0 when mix <= 0.
float saturationLevelChange(const ChainSettings& block, int type, float drive, float mix) noexcept;
// Energy in dB of the reverb return's impulse response at 48 kHz.
float reverbResponse(float size, float decayS, float preDelayMs, float lowCutHz, float highCutHz,
                     float damping) noexcept;
// Energy in dB of the delay return's impulse response at 48 kHz (fixed 0.25 s delay).
float delayResponse(float feedback, float crossFeedback, float lowCutHz, float highCutHz) noexcept;

}  // namespace qm
