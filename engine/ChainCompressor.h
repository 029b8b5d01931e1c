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
#include "rack/dsp/PeakHold.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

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
    // as the last reduction. process calls it once per sample; the designer calls it to calibrate.
    float computeGain(float peak, float power) noexcept;

    // In place; returns the mean gain reduction of the call in dB (0 for no frames).
    float process(StereoBlock block, int frames) noexcept;

    // Read-outs: the largest reduction met while the mix was above 0.001, since last taken; the
    // last reduction; the current mix.
    float takePeakReductionDb() noexcept { return peakReductionDb_.take(); }
    float lastReductionDb() const noexcept { return lastReductionDb_; }
    float mix() const noexcept { return mixCurrent_; }

private:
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
    float path1Rise_ = 0.0f, path1Smooth_ = 0.0f;  // dB
    float path2Rise_ = 0.0f, path2Smooth_ = 0.0f;  // dB
    float lastReductionDb_ = 0.0f;
    PeakHold peakReductionDb_;
};

}  // namespace qm
