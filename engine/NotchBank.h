#pragma once
// Up to eight peaking cuts at the hum harmonics and rings the designer found. One amount (0..1)
// scales every depth and glides with 40 ms at control rate; as the depth shrinks each notch widens,
// Q' = max(Q 10^(-d/40) / max(10^(g/40), 0.001), 0.5) for depth d and gain g = -d * amount, so at
// amount 1 Q' = Q and at amount b Q' = Q 10^(-d (1 - b) / 40).
//
// A changed set (count or any field) or a snap redesigns and clears every notch state; an amount
// glide redesigns without clearing. Glides advance once per 32-frame piece counted from each call's
// start, so while the amount glides the output depends on the block split.
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

// One notch: frequency Hz, depth dB (positive for a cut), Q.
struct NotchSpec {
    float frequencyHz = 0.0f;
    float depthDb = 0.0f;
    float q = 0.0f;
};

class NotchBank {
public:
    static constexpr int kMaxNotches = 8;

    // Settings: the first clamp(count, 0, 8) notches are read (never more); amount 0..1 scales every
    // depth; snap makes the amount current at once.
    void setBands(const NotchSpec* notches, int count, bool snap, float amount) noexcept;

    // Lifecycle. prepare: no notches, amount 0, states 0. clear: states to rest, settings kept.
    void prepare(int channels, double rateHz) noexcept;
    void clear() noexcept;

    // Processing: in place on the prepared channels (an aliased block counts once). No latency.
    void process(StereoBlock block, int frames) noexcept;

    // Response in dB at frequencyHz of the sections as they stand (0 dB while nothing runs).
    double magnitudeDb(double frequencyHz) const noexcept;

    int count() const noexcept { return count_; }
    float amount() const noexcept { return amountCurrent_; }

private:
    void design(float amount) noexcept;

    int channels_ = 2;
    double rateHz_ = 48000.0;
    float glideCoeff_ = 0.0f;  // 40 ms at control rate
    float designAmount_ = 0.0f, amountCurrent_ = 0.0f, amountTarget_ = 0.0f;
    NotchSpec notches_[kMaxNotches];
    int count_ = 0;
    BiquadCoeffs coeffs_[kMaxNotches];
    BiquadState state_[kMaxNotches][2];
    FitGridCache grids_;
};

}  // namespace qm
