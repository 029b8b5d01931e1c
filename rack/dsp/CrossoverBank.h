#pragma once
// Stereo band splitter for 2..16 bands: fourth-order Linkwitz-Riley crossovers (two cascaded
// second-order Butterworth sections per side) at log-spaced splits. With compensation every band also
// passes the all-passes of the splits above its own, so the bands add up to the input through the
// all-passes of all splits (LP4 + HP4 of one split = the second-order all-pass with the Butterworth
// poles). Fixed arrays for 16 bands; nothing allocates.
#include "rack/dsp/Biquad.h"
#include "rack/dsp/VectorLanes.h"

namespace qm {

class CrossoverBank {
public:
    static constexpr int kMaxBands = 16;
    static constexpr int kMaxSplits = kMaxBands - 1;

    CrossoverBank() noexcept;

    // --- settings -------------------------------------------------------------------------------
    void setSampleRate(double sampleRate) noexcept { sampleRate_ = sampleRate; }
    // bands < 3 gives 2 (one split at sqrt(low x high)); otherwise min(bands, 16) with splits from
    // low to high. low is raised to 40 Hz and limited to 0.3 fs; high lies in 1.2 low .. 0.42 fs.
    // Filter states are kept.
    void design(int bands, float lowHz, float highHz) noexcept;

    // --- lifecycle ------------------------------------------------------------------------------
    void clearStates() noexcept;

    // --- processing -----------------------------------------------------------------------------
    // One stereo frame in, bandCount() pairs out, band 0 the lowest. Runs float state-variable
    // sections (the same bilinear Butterworth responses) with both channels and both sides of a
    // split side by side in vector lanes; its states are its own (see continueMonoFromStereo).
    void split(float out[][2], bool compensate, float left, float right) noexcept;
    // split() over n <= kSplitRunFrames frames, bit for bit: frame f's bands at out[f]. Split by
    // split over the run, so each split's coefficients and states stay in registers.
    static constexpr int kSplitRunFrames = 32;
    void splitRun(float (*out)[kMaxBands][2], bool compensate, const float* left, const float* right, int n) noexcept;
    // The mono path's sections continue from where split() left the left channel: a switch from the
    // stereo split to the level analysis without a restart of its filters.
    void continueMonoFromStereo() noexcept;
    // One channel through the left channel's sections, uncompensated: level analysis of a mid signal
    // at half the cost (the split is linear, so the bands of the mid are the mids of the bands).
    void splitMono(float out[], float x) noexcept;
    // splitMono over n samples, bit for bit; frame f's bands at out[f * kMaxBands ...].
    void splitMonoRun(const float* x, float* out, int n) noexcept;

#if defined(QM_FLOAT4_LANES)
    // splitMonoRun's bands for four bands (three splits) from float state-variable sections side by
    // side in vector lanes: the same responses (bilinear Butterworth pairs), rounded in float rather
    // than in double sections, for level analysis. At most kLanesRun frames. The sections' states
    // pass into this form and back at each call, so either form continues where the other stopped.
    // False, and nothing done, for other band counts.
    static constexpr int kLanesRun = 128;
    bool splitMonoLanes(const float* x, float* out, int n) noexcept;
#endif
    int bandCount() const noexcept { return bands_; }
    float splitHz(int i) const noexcept { return splitHz_[i]; }
    double sampleRate() const noexcept { return sampleRate_; }

private:
    struct Section {
        BiquadCoeffs coeffs;
        BiquadState state[2];  // left, right
        void run(float x[2]) noexcept {
            x[0] = state[0].process(coeffs, x[0]);
            x[1] = state[1].process(coeffs, x[1]);
        }
        float runLeft(float x) noexcept { return state[0].process(coeffs, x); }
    };

    // splitMonoRun for the common split counts with sections as design() makes them; false when it
    // does not apply.
    bool splitMonoShared(const float* x, float* out, int n) noexcept;
    void setStereoSvf(int split) noexcept;
    void clearStereoStates() noexcept;

    double sampleRate_ = 48000.0;
    int bands_ = 4;
    float splitHz_[kMaxSplits] = {};
    Section lowA_[kMaxSplits], lowB_[kMaxSplits];
    Section highA_[kMaxSplits], highB_[kMaxSplits];
    Section allPass_[kMaxSplits][kMaxBands];  // per split, one copy per band
    // Per split, tan(w / 2) for the float lanes' state-variable form.
    double tangent_[kMaxSplits] = {};

    // split()'s sections: per split a1..a3 of the state-variable form in every lane, the first
    // section's states (ic1, ic2 of {L, R, L, R}), then the second sections' ({low L, low R, high L,
    // high R}).
    Float4 stereoCoeffs_[kMaxSplits][3] = {};
    Float4 stereoSplit_[kMaxSplits][4] = {};
    // Per split i, its all-pass on bands 0..i-1, two bands a vector ({2g L, 2g R, 2g+1 L, 2g+1 R}):
    // ic1 and ic2.
    Float4 stereoAllPass_[kMaxSplits][2][kMaxBands / 2] = {};
};

}  // namespace qm
