#pragma once
// Resonance smoother (module 4, "smooth_*"): up to 26 band-passes a quarter octave apart
// (200 Hz x 2^(i/4), Q 4.6, unity at the centre) per channel. Every 16 frames the band energies of
// both channels give each band's level; a band that rises above the weighted mean level of its
// neighbours (3 dB soft knee, gated below -78 dB) gets a subtraction coefficient c = 1 - 10^(-R/20),
// and c x band is taken off the signal. Coefficients move linearly over the 16 frames to the next
// analysis. Delta crossfades (10 ms) to the removed part; mix glides with 40 ms at the control rate.
// 15 ms on/off fade.
#include <cstdint>

#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/StereoBlock.h"
#include "rack/dsp/VectorLanes.h"

namespace qm::suite_index {
inline constexpr int kSmoothDepth = 40;  // %
inline constexpr int kSmoothFocus = 41;  // % sharpness
inline constexpr int kSmoothSpeed = 42;  // %
inline constexpr int kSmoothLo = 43;     // Hz
inline constexpr int kSmoothHi = 44;     // Hz
inline constexpr int kSmoothTilt = 45;   // %
inline constexpr int kSmoothMix = 46;    // %
inline constexpr int kSmoothDelta = 47;  // switch
}  // namespace qm::suite_index

namespace qm::suite {

class Smoother {
public:
    static constexpr int kBands = 26;
    static constexpr int kControlFrames = 16;

    ActivityRamp ramp;

    // --- settings -------------------------------------------------------------------------------
    // Reads "smooth_depth" (%: threshold offset 5 - 6d dB, slope 0.6 + 0.4d, at most 3 + 13d dB),
    // "smooth_focus" (%: 8 .. 2 neighbouring bands), "smooth_speed" (%: attack 30 .. 1 ms, release
    // 300 .. 20 ms), "smooth_lo" / "smooth_hi" (Hz: half-octave fades; hi at least 1.2 x lo),
    // "smooth_tilt" (%: weights up to +-tilt three octaves from 1500 Hz), "smooth_mix" (%),
    // "smooth_delta"; enabled = "suite_on" and "smooth_on". Switching on from fully off snaps the
    // mix and the delta crossfade and clears the state.
    void applySettings(const SuiteSettings& s, bool enabled) noexcept;

    // --- lifecycle ------------------------------------------------------------------------------
    // Counts the bands below 0.45 fs, designs the filters, descriptor defaults, switched off, reset.
    void prepare(double sampleRateHz) noexcept;
    // Filter states, energies, smoothed powers, coefficients and the control counter to 0.
    void reset() noexcept;

    // --- processing -----------------------------------------------------------------------------
    // In place, any frame count; an aliased block is one channel that the detector hears twice.
    void process(StereoBlock block, int frames) noexcept;
    int latency() const noexcept { return 0; }

    // Read-outs.
    int activeBands() const noexcept { return bands_; }
    float bandWeight(int band) const noexcept { return weight_[band]; }
    float coefficient(int band) const noexcept { return coefficient_[band / 4][band % 4]; }
    float mixCurrent() const noexcept { return mixCurrent_; }

private:
    // Removed part e = sum c_b y_b of one channel sample; adds the band energies `hearings` times.
    float removedPart(int channel, float x, int hearings) noexcept;
    // The same for both channels over n <= kControlFrames frames (no analysis among them), the
    // coefficients stepped after each frame.
    void removedParts(const float* x0, const float* x1, float* e0, float* e1, int n) noexcept;
    void analyze() noexcept;

    double sampleRateHz_ = 48000.0;
    int bands_ = kBands;
    std::int32_t frameCounter_ = 0;

    float mixCurrent_ = 1.0f, mixTarget_ = 1.0f;
    bool delta_ = false;
    float deltaPosition_ = 0.0f;  // 0 processed .. 1 removed part
    float deltaStep_ = 0.0f;      // per frame, 10 ms

    float thresholdOffsetDb_ = 2.6f;
    float slope_ = 0.76f;
    float maxReductionDb_ = 8.2f;
    float neighbourhoodBands_ = 5.0f;
    float attackStep_ = 0.0f, releaseStep_ = 0.0f;  // per analysis
    float mixGlideStep_ = 0.0f;                     // per analysis, 40 ms

    // The bands run four to a vector (band b in lane b % 4 of group b / 4); the lanes past the last
    // active band have k = 0 and a zero coefficient, so they add nothing.
    static constexpr int kGroups = (kBands + 3) / 4;

    float weight_[4 * kGroups] = {};  // lanes past the last band 0
    // Per band, how many neighbours on each side its level is compared with, their weights (by
    // distance, from 1) and the weights' total over both sides.
    int neighbours_[kBands] = {};
    float neighbourWeight_[kBands][kBands / 2 + 1] = {};
    float neighbourTotal_[kBands] = {};
    // The same weights four bands a vector (0 past a band's neighbours and past the last band), and
    // per group the most neighbours any of its bands compares with.
    static constexpr int kMostNeighbours = kBands / 2 - 1;  // no band lies further from an end
    Float4 neighbourLanes_[kGroups][kMostNeighbours + 1] = {};
    int groupNeighbours_[kGroups] = {};
    float power_[4 * kGroups] = {};  // smoothed band power (whole groups for the lanes)
    float levelDb_[4 * kGroups] = {};
    Float4 energy_[kGroups] = {};       // of the current 16 frames, both channels
    Float4 coefficient_[kGroups] = {};  // 0..1 of the band taken off
    Float4 increment_[kGroups] = {};    // per frame
    // k x band-pass state-variable sections (unity at the centre), per band; states per channel.
    Float4 a1_[kGroups] = {}, a2_[kGroups] = {}, a3_[kGroups] = {}, k_[kGroups] = {};
    Float4 ic1_[2][kGroups] = {}, ic2_[2][kGroups] = {};
};

}  // namespace qm::suite
