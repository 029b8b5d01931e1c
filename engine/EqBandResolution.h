#pragma once
// The designed EQ of a chain block combined with the front panel's requests: the eleven EqBandSpec
// entries the chain's EQ modules receive (0 low cut, 1..6 "Low" .. "Air", 7 high cut, 8..10 the tone
// bands). Used by the engine's settings application, the shell's level estimate and the designer.
#include "engine/ChainRequests.h"
#include "engine/ChainSettings.h"
#include "rack/dsp/BiquadDesign.h"

namespace qm {

constexpr int kResolvedEqBands = 11;
constexpr int kResolvedLowCut = 0;
constexpr int kResolvedHighCut = 7;
constexpr int kResolvedToneFirst = 8;

// The ranges the engine renders a designed band with (resolved entries 0..7 and designBandBiquad): the
// frequency from 20 Hz to min(0.45 rate, 20 kHz), gain +-24 dB, Q 0.1..18, cut slopes 12..48 dB/oct.
constexpr float kEqBandLowestHz = 20.0f;
constexpr float kEqBandTopHz = 20000.0f;
constexpr float kEqBandMaxGainDb = 24.0f;
constexpr float kEqBandMinQ = 0.1f, kEqBandMaxQ = 18.0f;
constexpr float kEqCutMinSlope = 12.0f, kEqCutMaxSlope = 48.0f;
constexpr int kEqNarrowCut = 5;  // type code of the -30 dB narrow cut

// A stored band type held to the codes' range in floating point (-1..16; NaN reads as 0, a bell), and
// its integer code (truncated, as a stored 2.7 is a high shelf). Every reader of a band's type uses these,
// so a stored 1e12 or NaN never reaches a float-to-int conversion.
float clampedEqType(float type) noexcept;
int eqTypeCode(float type) noexcept;

// Pure function of its inputs; writes all eleven entries. Besides the documented clamps of entries
// 0..7 (frequency 20..min(0.45 rate, 20 kHz), gain +-24 dB, Q 0.1..18, slope 12..48), every dB and Q
// field that a stored block could carry to an absurd value is held to a usable range (depth 0..40 dB,
// threshold +-100 dB, tone-band gain +-24 dB and Q 0.1..18), and the request's octave offsets to the
// host ranges (+-4 octaves of frequency, +-3 of Q), so no entry can overflow a coefficient.
void resolveEqBands(const ChainSettings& block, const DesignRequest& request, const EqRequest& eq, double rateHz,
                    EqBandSpec out[kResolvedEqBands]) noexcept;

// The biquad of a peak or shelf band as designBiquad builds it (type 1 low shelf, 2 high shelf, anything
// else a peak), with frequency, Q and gain first held to the ranges of the resolved entries 0..7.
// False (out untouched) when the band contributes nothing: off (on < 0.5) or flat (|gain| < 0.001 dB).
bool designBandBiquad(const EqBandSpec& band, double rateHz, FitGridCache& grids, BiquadCoeffs& out) noexcept;

}  // namespace qm
