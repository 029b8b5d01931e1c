#pragma once
// Softener (module 5, "soft_*"): a one-pole split at the focus frequency; the part above it is
// turned down when it gets loud against the whole signal (harshness, up to 8 dB x amount) or jumps
// above its own slow envelope (transients, up to 7.2 dB x attacks), plus a fixed 1.5 dB x amount.
// The reduction falls in 0.5 ms and recovers in 40 ms. Warmth adds soft low-band harmonics (their
// slow average removed) and a low shelf of up to +2 dB at 220 Hz; air is a high shelf of +-6 dB.
// Settings glide once per 32-frame control block (40 ms), and the shelves and the split follow
// them. 15 ms on/off fade.
#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/StereoBlock.h"

namespace qm::suite_index {
inline constexpr int kSoftAmount = 49;  // %
inline constexpr int kSoftFocus = 50;   // Hz
inline constexpr int kSoftTrans = 51;   // % attacks
inline constexpr int kSoftWarm = 52;    // %
inline constexpr int kSoftAir = 53;     // dB
inline constexpr int kSoftMix = 54;     // %
}  // namespace qm::suite_index

namespace qm::suite {

class Softener {
public:
    static constexpr int kControlFrames = 32;

    ActivityRamp ramp;

    // --- settings -------------------------------------------------------------------------------
    // Reads "soft_amount" (%), "soft_focus" (Hz, glides in log2), "soft_trans" (%), "soft_warm" (%),
    // "soft_air" (dB) and "soft_mix" (%); enabled = "suite_on" and "soft_on". Switching on from fully
    // off takes every value at once and clears the state.
    void applySettings(const SuiteSettings& s, bool enabled) noexcept;

    // --- lifecycle ------------------------------------------------------------------------------
    // Steps for the rate; focus 3500 Hz, mix 1, air 0 dB, warmth low-pass at
    // min(0.2 fs, 1200 Hz), warmth shelf for the warmth in use; every state cleared. The ramp, amount,
    // attacks and warmth keep their values.
    void prepare(double sampleRateHz) noexcept;
    // Split, envelope, filter, settling and reduction states to 0; values and coefficients kept.
    void reset() noexcept;

    // --- processing -----------------------------------------------------------------------------
    // In place, any frame count, in control blocks of 32 frames that restart at each call; an
    // aliased block is one channel.
    void process(StereoBlock block, int frames) noexcept;
    int latency() const noexcept { return 0; }

    // Read-outs.
    float reductionDb() const noexcept { return reductionDb_; }  // smoothed, of the part above the focus
    float focusLog2() const noexcept { return focusCurrent_; }
    const BiquadCoeffs& warmthShelf() const noexcept { return warmthShelf_; }
    const BiquadCoeffs& airShelf() const noexcept { return airShelf_; }
    bool airActive() const noexcept { return airActive_; }

private:
    void glide() noexcept;
    void redesign() noexcept;

    double sampleRateHz_ = 48000.0;
    FitGridCache grids_;

    float focusCoefficient_ = 0.0f;
    float low_[2] = {};
    float fastRise_ = 0.0f, fastFall_ = 0.0f, fastHigh_ = 0.0f;  // 0.3 ms up, 8 ms down
    float slowRise_ = 0.0f, slowFall_ = 0.0f, slowHigh_ = 0.0f;  // 15 ms up, 60 ms down
    float fullRise_ = 0.0f, fullFall_ = 0.0f, full_ = 0.0f;      // 15 ms up, 80 ms down

    BiquadCoeffs warmthLowPass_;
    BiquadState warmthLowPassState_[2];
    BiquadCoeffs warmthShelf_;
    BiquadState warmthShelfState_[2];
    BiquadCoeffs airShelf_;
    BiquadState airShelfState_[2];

    float amountCurrent_ = 0.0f, amountTarget_ = 0.0f;    // 0..1
    float attacksCurrent_ = 0.0f, attacksTarget_ = 0.0f;  // 0..1
    float warmthCurrent_ = 0.0f, warmthTarget_ = 0.0f;    // 0..1
    float mixCurrent_ = 1.0f, mixTarget_ = 1.0f;          // 0..1
    float airCurrentDb_ = 0.0f, airTargetDb_ = 0.0f;
    float focusCurrent_ = 0.0f, focusTarget_ = 0.0f;      // log2 of Hz
    bool airActive_ = false;

    float reductionDb_ = 0.0f;
    float reductionRise_ = 0.0f, reductionFall_ = 0.0f;  // 0.5 ms, 40 ms
    float settleStep_ = 0.0f;                            // 8 ms
    float glideStep_ = 0.0f;                             // per control block, 40 ms
    float settle_[2] = {};
};

}  // namespace qm::suite
