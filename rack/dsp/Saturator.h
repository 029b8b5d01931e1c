#pragma once
// Oversampled waveshaper with bias (three curves) plus an "air" exciter. Only the wet difference
// (processed minus unprocessed) goes through the oversampled path; it is added back to the dry signal
// delayed by the same 39 frames as the oversampling filters, so the stage has a fixed latency of 39
// frames and is bit-transparent when both amounts are 0. 8x oversampling, or 2x in light mode.
#include <cstdint>

#include "rack/dsp/Oversampling.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

// 7/6 Pade approximant of tanh in single precision, clamped to +-1 beyond +-4.97 (where it meets 1
// within 1e-4). T is float or a vector of floats (each lane the float result): the quotient is formed
// for every v and the clamp chosen after it, with no branch.
// padeQuotientOf is the quotient alone, for callers that clamp at the same bounds themselves.
template <class T>
constexpr T padeQuotientOf(T v) noexcept {
    const T v2 = v * v;
    return v * (135135.0f + v2 * (17325.0f + v2 * (378.0f + v2))) /
           (135135.0f + v2 * (62370.0f + v2 * (3150.0f + 28.0f * v2)));
}

template <class T>
constexpr T tanhPadeOf(T v) noexcept {
    const T r = padeQuotientOf(v);
    const T one = T{} + 1.0f;
    return v > 4.97f ? one : (v < -4.97f ? -one : r);
}

constexpr float tanhPade(float v) noexcept { return tanhPadeOf(v); }

class Saturator {
public:
    static constexpr int kLatencyFrames = 39;
    static constexpr int kChunkFrames = 32;  // glide period

    // Curve of type 0 and 1: tanhPade; type 2: v / (1 + v^4)^(1/4).
    static float shape(int type, float v) noexcept;

    // --- settings -------------------------------------------------------------------------------
    // Drive (x, clamped after the type's multiplier to 0.2..6) sets rawDrive, bias, effectiveDrive,
    // offset (the curve's output for silence) and norm (1 / the curve's slope at the bias).
    void setDrive(float drive) noexcept;
    // Clamps to 0..2; on a change re-derives the drive values from rawDrive.
    void setType(int type) noexcept;
    // Air corner in Hz (clamped 1500 .. 0.35 fs): a Butterworth high pass there and one at
    // min(0.45 fs, 1.7 hz), designed at the oversampled rate. Filter states are kept.
    void setTone(float hz) noexcept;

    // --- lifecycle ------------------------------------------------------------------------------
    // channels 1 or 2; light: 2x instead of 8x. Clears every state, type 0, amounts 0, drive 1,
    // tone 3200 Hz.
    void prepare(int channels, bool light, double sampleRate) noexcept;
    // Clears rings, filter states and the DC blocker; keeps settings and amounts.
    void clearState() noexcept;

    // --- processing -----------------------------------------------------------------------------
    // In place over channels 0 .. channels - 1 (an aliased block counts as one channel); output
    // delayed by kLatencyFrames.
    void process(StereoBlock& block, int frames) noexcept;
    int latency() const noexcept { return kLatencyFrames; }

    int type() const noexcept { return type_; }
    int channels() const noexcept { return channels_; }
    int oversampling() const noexcept { return factor_; }
    float toneHz() const noexcept { return toneHz_; }                // air band corner after the clamps
    float airHarmonicHz() const noexcept { return airHarmonicHz_; }  // second air high pass

    // Read by level estimates that evaluate the same curve.
    float effectiveDrive = 0.2f;
    float rawDrive = 1.0f;
    float bias = 0.0f;
    float offset = 0.0f;
    float norm = 1.0f;
    // Path amounts 0..1: callers write the targets (and the currents for an immediate change);
    // process glides the currents toward the targets once per 32-frame chunk (50 ms time constant).
    float mixCurrent = 0.0f, mixTarget = 0.0f;
    float airCurrent = 0.0f, airTarget = 0.0f;

private:
    struct DryLine {
        float ring[64] = {};
        std::int32_t index = 0;  // mask 63
    };
    struct TrimLine {
        float ring[16] = {};
        std::int32_t index = 0;  // mask 15
    };

    void glide() noexcept;
    bool quiet() const noexcept { return !(2.5f * airCurrent > 0.0f) && !(mixCurrent > 0.0f); }
    // The wet difference (processed minus unprocessed) of `count` oversampled frames, with the paths
    // and the curve fixed: the curve as one pass over the buffer, the air filters as another.
    // h: the air path's output of the same frames (airRun), read only with the air path on.
    void wetFrames(const float* u, const float* h, int count, float* w) const noexcept;
    template <bool Mix, bool Air, bool Curve2>
    void wetFramesWith(const float* u, const float* h, int count, float* w) const noexcept;
    // The air path of two channels' oversampled frames (u0 of channel ch0, u1 of ch1; the same
    // channel twice for one): both filters of both channels as the four lanes of one float vector,
    // the second filter four frames behind the first (its input, the harmonics, formed four frames
    // a vector). h0, h1 get the path's output.
    void airRun(const float* u0, const float* u1, int count, float* h0, float* h1, int ch0, int ch1) noexcept;
    // One chunk (n <= kChunkFrames) of channels ch0 .. ch0 + channels - 1 (one or two), x[c] each
    // one's input: each frame's wet difference back at the base rate in d[c], delayed like the dry
    // path before finish.
    void wetChunk(int ch0, int channels, float* const* x, int n, bool isQuiet, float (*d)[kChunkFrames]) noexcept;
    float finish(int ch, float x, float d) noexcept;  // DC blocker on the wet difference plus delayed dry
    // Quiet, with the decimator drained and the DC blocker and trim line at rest: every wet difference
    // is 0 and finish would return 0 plus the delayed dry sample. passDry gives that without the wet
    // path's per-sample work, and leaves the interpolator's history behind: the dry line holds the
    // last 64 inputs, more than the history reads, so catchUp rebuilds it exactly when the path wakes.
    bool atRest(int ch) const noexcept;
    void passDry(int ch, float* x, int n) noexcept;
    void catchUp(int ch) noexcept;

    double sampleRate_ = 48000.0;
    int channels_ = 2;
    int type_ = 0;
    bool light_ = false;
    int factor_ = 8;
    Upsampler8x up_[2];
    Downsampler8x down_[2];
    Upsampler2xFloat up2_[2];
    Downsampler2xFloat down2_[2];
    DryLine dry_[2];
    TrimLine trim_[2];
    // The air filters: Butterworth high passes as trapezoidal state-variable sections (g = tan(w/2),
    // k = sqrt 2, the bilinear image of the same analogue pair as the cookbook's), coefficients in
    // lanes {band, band, harmonic, harmonic}; their states per channel.
    float airA1_[4] = {1.0f, 1.0f, 1.0f, 1.0f}, airA2_[4] = {}, airA3_[4] = {};
    float bandIc1_[2] = {}, bandIc2_[2] = {}, harmonicIc1_[2] = {}, harmonicIc2_[2] = {};
    float dcPrevOut_[2] = {}, dcPrevIn_[2] = {};
    // Frames of silence fed to the decimators since the last wet one. After kDrainFrames every entry
    // of their histories is 0 and so is every output: they are skipped until the wet path wakes.
    static constexpr int kDrainFrames = 64;
    int silentFrames_[2] = {};
    bool historyBehind_[2] = {};  // the interpolator has not seen the inputs the dry line holds
    float dcPole_ = 0.999f;
    float glideCoeff_ = 0.0f;
    float toneHz_ = 3200.0f, airHarmonicHz_ = 5440.0f;
};

}  // namespace qm
