#pragma once
// The chain's compressor with a parallel mix. Comp 1 is a fast peak compressor (mode 0); comp 2
// detects power over 5 ms (mode 1, +3.0103 dB so a sine reads its peak) and blends two release
// paths 0.6 / 0.4.
//
// Per sample: level in dB -> static curve (soft knee of `kneeDb`, slope 1 - 1/ratio) -> gr; each
// path rises with gr at once, releases with its own time (r1 or r2), then is smoothed by the attack
// time: s1 = max(gr, r1 s1 + (1 - r1) gr), s2 = a s2 + (1 - a) s1. The gain
// mix x 10^((makeup - gr) / 20) + (1 - mix) leaves the dry part untouched. The mix glides (30 ms)
// once per 32-sample chunk, the chunks counted from the start of each call.
#include <algorithm>

#include "rack/dsp/FastMath.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/PeakHold.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/SoftKnee.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

// The stages of one detector step, shared by the per-value and the run forms.
namespace chain_comp {
// Levels as the detectors take them: boundedLevel(peak, kPeakBound), boundedLevel(power, kPowerBound).
inline constexpr float kPeakBound = kSampleBound, kPowerBound = kSampleBound * kSampleBound;
inline float peakLevelDb(float boundedPeak) noexcept { return 6.0206f * fastLog2(boundedPeak + 1e-15f); }
inline float powerEnvelopeStep(float env, float boundedPower, float coeff) noexcept {
    return env + (boundedPower - env) * coeff;
}
// +3 dB: a sine reads its peak.
inline float powerLevelDb(float env) noexcept { return 3.0103f * fastLog2(env + 1e-30f) + 3.0103f; }
// The release paths in dB: each rises with the reduction gr at once, releases with its own pole, then
// the attack smooths it. The power detector (mode 1) blends two, 0.6 / 0.4; the others use the first.
struct ReleasePaths {
    float rise1 = 0.0f, smooth1 = 0.0f, rise2 = 0.0f, smooth2 = 0.0f;

    // Always inlined: the serial loops around it wait on little else.
    template <int Mode>
    __attribute__((always_inline)) float step(float gr, float release1, float release2, float attack) noexcept {
        rise1 = std::max(gr, release1 * rise1 + (1.0f - release1) * gr);
        smooth1 = attack * smooth1 + (1.0f - attack) * rise1;
        if constexpr (Mode != 1) {
            (void)release2;
            return smooth1;
        } else {
            rise2 = std::max(gr, release2 * rise2 + (1.0f - release2) * gr);
            smooth2 = attack * smooth2 + (1.0f - attack) * rise2;
            return 0.6f * smooth1 + 0.4f * smooth2;
        }
    }
};

#if defined(__ARM_NEON)
#define QM_PAIRED_RELEASE_PATHS 1
// The power detector's two release paths (ReleasePaths::step<1>) side by side in two NEON lanes: each
// lane takes its path's operations in their order, and the blend adds the two weighted lanes as the
// scalar sum does (0.6 s1 + 0.4 s2), so the results and the paths' states are bit for bit the same
// (32-bit NEON flushes subnormal values, as the audio thread does anyway).
struct PairedReleasePaths {
    float32x2_t rise, smooth, release, releaseRest, weights;
    float attack, attackRest;

    PairedReleasePaths(const ReleasePaths& p, float release1, float release2, float attackPole) noexcept
        : rise{p.rise1, p.rise2}, smooth{p.smooth1, p.smooth2}, release{release1, release2},
          releaseRest{1.0f - release1, 1.0f - release2}, weights{0.6f, 0.4f}, attack(attackPole),
          attackRest(1.0f - attackPole) {}

    __attribute__((always_inline)) float step(float gr) noexcept {
        const float32x2_t g = vdup_n_f32(gr);
        const float32x2_t released = vadd_f32(vmul_f32(release, rise), vmul_f32(releaseRest, g));
        rise = vbsl_f32(neonGreater(released, g), released, g);  // std::max(gr, released)
        smooth = vadd_f32(vmul_n_f32(smooth, attack), vmul_n_f32(rise, attackRest));
        const float32x2_t weighted = vmul_f32(weights, smooth);
        return vget_lane_f32(vpadd_f32(weighted, weighted), 0);
    }

    void store(ReleasePaths& p) const noexcept {
        p.rise1 = vget_lane_f32(rise, 0);
        p.rise2 = vget_lane_f32(rise, 1);
        p.smooth1 = vget_lane_f32(smooth, 0);
        p.smooth2 = vget_lane_f32(smooth, 1);
    }
};
#endif
}  // namespace chain_comp

class ChainCompressor {
public:
    static constexpr int kMixChunk = 32;

    // --- settings -------------------------------------------------------------------------------
    // slope = 1 - 1/max(ratio, 1); attack held to at least 0.05 ms, releases to at least 1 ms; knee at
    // least 0 (0 is a hard knee); mix 0..1; snap makes the mix target current at once.
    void configure(float thresholdDb, float ratio, float kneeDb, float attackMs, float release1Ms,
                   float release2Ms, float makeupDb, float mix, bool snap) noexcept;

    // --- lifecycle ------------------------------------------------------------------------------
    // mode 0 peak detector, 1 power detector with two release paths; mix 1; times 1 / 70 / 900 ms
    // until configured. Settings otherwise kept; state cleared.
    void prepare(int channels, double rateHz, int mode) noexcept;
    // Detector and smoothing state and read-outs to rest; settings and mix kept.
    void clear() noexcept;

    // --- processing -----------------------------------------------------------------------------
    // One detector step (peak and power of one sample, linear): the gain reduction in dB, also kept
    // as the last reduction. process runs these steps; the designer calls it to calibrate.
    float computeGain(float peak, float power) noexcept {
        if (mode_ == 0) return gainStep<0>(peak, power);
        return mode_ == 1 ? gainStep<1>(peak, power) : gainStep<kOtherMode>(peak, power);
    }
    // computeGain over a run, in order: out[k] = computeGain(peak[k], power[k]), bit for bit; returns
    // sum + out[0] + out[1] + ..., added in that order in double. The peak detector (mode 0) reads only
    // `peak`, the power detector only `power`; the other may be null.
    double computeGains(const float* peak, const float* power, float* out, int count, double sum) noexcept;
    // The same without the sum.
    void computeGains(const float* peak, const float* power, float* out, int count) noexcept;
    // The detector's level in dB of each value of a run, as computeGains forms it before the static
    // curve: the peak detector's from peak; the power detector's from the 5 ms envelope of power, which
    // carries on from this compressor's state and advances it.
    void detectLevels(const float* peak, const float* power, float* levelDb, int count) noexcept;
    // computeGains from the levels detectLevels gave for the run (made by a compressor of this mode, rate
    // and detector state): the same values and sum, bit for bit. Several settings can share one pass of
    // the detector; this compressor's own detector state is left as it is.
    double computeGainsFromLevels(const float* levelDb, float* out, int count, double sum) noexcept;
    void computeGainsFromLevels(const float* levelDb, float* out, int count) noexcept;

    // In place.
    void process(StereoBlock block, int frames) noexcept;
    // process, returning the mean gain reduction of the call in dB (0 for no frames).
    float processWithMean(StereoBlock block, int frames) noexcept;
    // The detector's level of each frame of a block (read only) as process hears it (the largest
    // magnitude and square across the channels), advancing the power envelope as process would.
    void detectBlockLevels(const float* left, const float* right, int frames, float* levelDb) noexcept;
    // process with the block's levels given (detectBlockLevels of a compressor of this mode and rate, its
    // detector in the state this one's is in): the same output and read-outs bit for bit, without a
    // detector pass of its own, so that several settings can share one. Its own detector stays as it is.
    void process(StereoBlock block, int frames, const float* levelDb) noexcept;
    float processWithMean(StereoBlock block, int frames, const float* levelDb) noexcept;
    // process(StereoBlock{samples[j], samples[j]}, frames, levelDb) of compressors[j], j < count, all fed the
    // same levels: the same output and read-outs bit for bit, with the release paths of up to three
    // compressors of one mode stepping side by side (each alone waits on its own latency). means, when
    // given, receives each one's processWithMean result.
    static void processTogether(ChainCompressor* const* compressors, float* const* samples, int count, int frames,
                                const float* levelDb, float* means) noexcept;

    // Read-outs: the largest reduction met while the mix was above 0.001, since last taken; the
    // last reduction; the current mix.
    float takePeakReductionDb() noexcept { return peakReductionDb_.take(); }
    float lastReductionDb() const noexcept { return lastReductionDb_; }
    float mix() const noexcept { return mixCurrent_; }
    int mode() const noexcept { return mode_; }
    double rateHz() const noexcept { return rateHz_; }
    // True while the detector has heard nothing since prepare (its only state is the power envelope).
    bool detectorAtRest() const noexcept { return powerEnv_ == 0.0f; }

private:
    // computeGain for a known mode, so the per-sample loops carry no mode test. A mode other than 0 and
    // 1 detects power with the first release path alone.
    static constexpr int kOtherMode = 2;
    template <int Mode>
    float gainStep(float peak, float power) noexcept;
    // computeGains for a known mode, in passes: levels in dB and the static curve are independent per
    // value (they vectorise); the power envelope and the release and attack paths are serial recurrences
    // that wait on each step's latency. So the run goes in pieces and each piece's paths share their
    // time with the next piece's work: the power detector steps the next envelope in the same loop, the
    // peak detector has the next reductions formed just before (the processor overlaps them).
    // `finished(done)` is called after each piece's paths with the count of values final so far, so that
    // process can apply the gains of finished values while the next piece's paths wait on their latency.
    static constexpr int kPathPiece = 32;
    static constexpr int kDetectRun = 256;  // frames per detector pass of process (stack buffers)
    // Summed: the reductions are added to `sum` (a double add per value; only the designer reads it).
    // Given: `peak` holds the detector's levels (detectLevels) and the detector does not run.
    template <int Mode, bool Summed, bool Given, class Finished>
    double gainRun(const float* peak, const float* power, float* out, int count, double sum,
                   Finished&& finished) noexcept;
    template <bool Summed, bool Given>
    double gainsOfMode(const float* peak, const float* power, float* out, int count, double sum) noexcept;
    template <int Mode, bool Stereo, bool Summed, bool Given>
    double processFrames(StereoBlock block, int frames, int channels, const float* levelDb) noexcept;
    template <bool Summed>
    double processOfMode(StereoBlock block, int frames, const float* levelDb) noexcept;
    // One mix chunk from frame `at` on: the mix's step, the gains of its n (<= kMixChunk) reductions gr
    // applied to the first `channels` channels of block, and the reductions noted.
    void applyChunk(StereoBlock block, int channels, int at, const float* gr, int n) noexcept;
    // processTogether for K compressors of the mode.
    template <int Mode, int K>
    static void processLanes(ChainCompressor* const* compressors, float* const* samples, int frames,
                             const float* levelDb, double* sums) noexcept;

    int channels_ = 2;
    double rateHz_ = 48000.0;
    int mode_ = 0;

    float powerCoeff_ = 0.0f;       // 5 ms one-pole step of the power detector
    float attackPole_ = 0.0f;       // exp(-1 / (T rate))
    float release1Pole_ = 0.0f;
    float release2Pole_ = 0.0f;
    float mixGlide_ = 0.0f;         // 30 ms step, once per chunk

    float thresholdDb_ = 0.0f;
    float slope_ = 0.0f;
    float kneeDb_ = 0.0f;
    float makeupDb_ = 0.0f;
    float mixCurrent_ = 1.0f;
    float mixTarget_ = 1.0f;

    float powerEnv_ = 0.0f;         // linear power
    chain_comp::ReleasePaths paths_;
    float lastReductionDb_ = 0.0f;
    PeakHold peakReductionDb_;
};


template <int Mode>
inline float ChainCompressor::gainStep(float peak, float power) noexcept {
    using namespace chain_comp;
    float levelDb;
    if constexpr (Mode == 0) {
        (void)power;
        levelDb = peakLevelDb(boundedLevel(peak, kPeakBound));
    } else {
        (void)peak;
        powerEnv_ = powerEnvelopeStep(powerEnv_, boundedLevel(power, kPowerBound), powerCoeff_);
        levelDb = powerLevelDb(powerEnv_);
    }
    const float gr = softKneeReductionDb(levelDb - thresholdDb_, kneeDb_, slope_);
    const float result = paths_.step<Mode>(gr, release1Pole_, release2Pole_, attackPole_);
    lastReductionDb_ = result;
    return result;
}

}  // namespace qm
