#pragma once
// A style's chain without a take, and the readings of style curves that the shell needs.
#include "analysis/ToneProfile.h"
#include "engine/ChainSettings.h"

namespace qm {

// Comp 1 is the chain's peak stage: a style's slower attack lets the first glottal pulse of a syllable
// pass whole and the make-up lands on it, so the voice would come out peakier than it went in. Its
// attack is held at most this fast (ms), in the default design and in the compressor design: the
// compressor's fastest. At 0.1 ms the pulse's tip still passed with about 1 dB of a 3.6 dB reduction,
// and comp 2's make-up lifts it again, so the landing trimmed a peaky voice up to 1.3 dB under -18 LUFS.
inline constexpr float kComp1PeakAttackMs = 0.05f;

// Comp 2 hears a 5 ms power level: with a style's slower attack it carries little reduction into a
// syllable's onset, and its make-up lands there in full. Its attack is held at most this fast (ms).
inline constexpr float kComp2OnsetAttackMs = 1.0f;

// Comp 2's make-up lands in full on a syllable's first pulses, which its 5 ms power level hardly
// reduces: a take's design holds its first release at least this long (ms), so the reduction of a word
// carries through the gaps between words instead of resetting in each, and gives comp 2 this share of
// the style's (and the take's wildness') largest reduction.
inline constexpr float kComp2PauseReleaseMs = 300.0f;
inline constexpr float kComp2ReductionShare = 0.5f;

// The curve's value in dB at a frequency: linear over log2 f between the third-octave centres,
// held flat below 100 Hz and above 20 kHz.
float curveAt(const float* curve24, float frequencyHz) noexcept;

// Voice corner of a voice type: 125, 215 or 160 Hz for 0, 1, 2 (other values: 160); its sibilance
// frequency: 7800 Hz for type 1, else 6300 Hz.
float voiceCornerHz(int voiceType) noexcept;
float voiceSibilanceHz(int voiceType) noexcept;

// The tone target that stands in for a measured profile (invalid, float 0 = 0): the style curve of
// "Hip-Hop / Rap" (the alternate record while the designed flag is below 0.5) with a 12 dB/oct
// roll-off below the voice corner, valid from 0.8 x the corner to 14 kHz.
void defaultToneTarget(int voiceType, float designedFlag, ToneProfile& out) noexcept;

// The top band's detector frequency (float 229: 1.45 x the de-esser's detector, within min(7 kHz, top)
// .. top, top = min(0.42 x max(rate, 44.1 kHz), 11.5 kHz)) and its split (float 230: 0.75 x that,
// within 5..9 kHz).
void topBandFrequencies(ChainSettings& block, double rateHz) noexcept;
// The top band's fixed level weighting (floats 288-311): exp(-((i - 11.5) / 4)^2 / 2), summing to 1.
void defaultTopBandWeighting(ChainSettings& block) noexcept;

// A level distribution of 24 one-decibel steps shaped as a bell: w_i = exp(-x_i^2 / 2) with
// x_i = (i - 11.5 + offset) x scale, normalised to sum 1. What a band detector stores when the take
// is too short to measure one.
void bellWeighting(float* out24, float offset, float scale) noexcept;

// A complete valid block (floats 0 and 1 set) for a style without a take. Voice type 0, 1, 2 picks
// a voice corner of 125, 215, 160 Hz (other values: 160). The designed flag below 0.5 takes the
// default record for style 0 and the default curve for the voice target.
void defaultDesign(int style, int voiceType, double tempoBpm, float designedFlag, ChainSettings& out) noexcept;

}  // namespace qm
