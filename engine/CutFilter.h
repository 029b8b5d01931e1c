#pragma once
// Low or high cut of the chain: a Butterworth high-pass (the low cut, first in the chain) or low-pass
// (the high cut, last) of 12, 24, 36 or 48 dB/oct, made of 1..4 second-order sections of the
// Butterworth filter of order 2S. The corner glides geometrically (as log2 Hz, 60 ms at control rate)
// and the filter fades in and out (15 ms at control rate) instead of switching; once faded out it
// stops and keeps its state, so switching on again resumes from where it stood.
//
// Glides advance once per 32-frame piece counted from each call's start, so while a glide runs the
// output depends on the block split; settled (or set with snap) it does not.
#include "rack/dsp/Biquad.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

class CutFilter {
public:
    static constexpr int kMaxSections = 4;

    // Settings. on: the cut acts (off fades it out); frequencyHz: corner, held to 20 Hz .. 0.45 rate;
    // slopeDbPerOct: below 18 one section, below 30 two, below 42 three, else four. snap jumps corner
    // and fade at once; otherwise they glide, and a changed slope redesigns at the current corner
    // with the states kept.
    void set(bool on, bool snap, float frequencyHz, float slopeDbPerOct) noexcept;

    // Lifecycle. prepare: corner 80 Hz (low cut) or 18 kHz (high cut), two sections, faded out,
    // states 0. clear: filter states to rest, settings and glides kept.
    void prepare(int channels, bool lowCut, double rateHz) noexcept;
    void clear() noexcept;

    // Processing: in place on the prepared channels (an aliased block counts once). No latency.
    void process(StereoBlock block, int frames) noexcept;
    // a.process(blockA, frames) and b.process(blockB, frames), bit for bit: two one-channel cuts settled
    // at full strength with as many sections run as the two lanes of one cascade, so that their chains
    // overlap; otherwise one after the other. The blocks must not overlap.
    static void processPair(CutFilter& a, StereoBlock blockA, CutFilter& b, StereoBlock blockB, int frames) noexcept;

    // Response in dB at frequencyHz of the filter as it stands: the sum of its sections' responses,
    // blended with the dry signal by the current fade (0 dB when faded out).
    double magnitudeDb(double frequencyHz) const noexcept;

    int sectionCount() const noexcept { return sections_; }
    double cornerHz() const noexcept;  // current corner
    float fade() const noexcept { return gainCurrent_; }

private:
    void design(double cornerLog2) noexcept;
    bool settledFull() const noexcept {
        return cornerCurrent_ == cornerTarget_ && gainCurrent_ == 1.0f && gainTarget_ == 1.0f;
    }

    int channels_ = 2;
    bool lowCut_ = true;
    double rateHz_ = 48000.0;
    float cornerCoeff_ = 0.0f;  // 60 ms at control rate
    float gainCoeff_ = 0.0f;    // 15 ms at control rate
    int sections_ = 2;
    double cornerCurrent_ = 0.0, cornerTarget_ = 0.0;  // log2 Hz
    float gainCurrent_ = 0.0f, gainTarget_ = 0.0f;     // share of the filtered signal, 0..1
    BiquadCoeffs coeffs_[kMaxSections];
    BiquadState state_[kMaxSections][2];
};

}  // namespace qm
