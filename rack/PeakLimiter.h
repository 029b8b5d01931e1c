#pragma once
// The rack's peak limiter (module 11, "lim_*"): a stereo-linked look-ahead limiter with a soft knee,
// an optional true-peak detector, an automatic threshold that follows a learned level baseline, an
// automatic (program-dependent) release, make-up gain and a hard ceiling. The rack runs it last, on
// its own limiter path, paired sample for sample with the engine's safety limiter (same look-ahead).
//
// Per frame: detector peak p of the input 12 frames back (true peak or sample peak) -> soft-knee gain
// g0 -> running minimum over W2 = L - 9 frames -> moving average over W1 = L - 13 frames -> release in
// dB -> gain on the input delayed L frames -> clamp to the ceiling. The full reduction for a frame
// covers the moment it leaves the delay, from two frames before to two frames after.
#include <cstdint>
#include <vector>

#include "rack/dsp/PeakHold.h"
#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/DelayRing.h"
#include "rack/dsp/SlidingExtremum.h"
#include "rack/dsp/StereoBlock.h"
#include "rack/dsp/TruePeakTable.h"

namespace qm::suite {

class PeakLimiter {
public:
    // Settings rows of the rack's table ("lim_on" is row 99, read by the rack).
    static constexpr int kRowAuto = 100;      // "lim_auto": automatic threshold
    static constexpr int kRowAmount = 101;    // "lim_amount": dB under the learned baseline
    static constexpr int kRowThreshold = 102; // "lim_thr": manual threshold, dB
    static constexpr int kRowCeiling = 103;   // "lim_ceil": dB
    static constexpr int kRowRelease = 104;   // "lim_rel": manual release, ms
    static constexpr int kRowAutoRelease = 105;
    static constexpr int kRowMakeup = 106;    // "lim_makeup": % of the threshold's distance to the ceiling
    static constexpr int kRowKnee = 107;      // "lim_knee": dB
    static constexpr int kRowTruePeak = 108;  // "lim_tp"
    static constexpr int kLevelRingSize = 48;

    // Read and cleared by the rack's meters: largest gain reduction in dB since the last collection.
    PeakHold grMaxDb;
    ActivityRamp ramp;          // 20 ms; advanced by the rack's limiter path, not by process
    int warmupFrames = 0;       // frames until the delay line holds no silence from a reset
    bool learningHold = false;  // freezes the automatic threshold's learning
    // The learned level baseline (dB) behind the automatic threshold; survives prepare and reset and
    // changes only by learning or restoreBaseline. -100 while not valid.
    float baselineDb = -100.0f;
    bool baselineValid = false;

    // --- settings -------------------------------------------------------------------------------
    struct Settings {
        bool autoThreshold = true;
        float amountDb = 3.0f;
        float thresholdDb = -6.0f;
        float ceilingDb = -1.0f;
        float releaseMs = 80.0f;
        bool autoRelease = true;
        float makeupPercent = 0.0f;
        float kneeDb = 1.5f;
        bool truePeak = true;
    };
    // Rows 100..108 of the rack's settings; enabled = "suite_on" and "lim_on". Switching on from fully
    // off resets the module.
    void applySettings(const SuiteSettings& suite, bool enabled) noexcept { configure(settingsFrom(suite), enabled); }
    static Settings settingsFrom(const SuiteSettings& suite) noexcept;
    void configure(const Settings& settings, bool enabled) noexcept;
    // The descriptor defaults of rows 100..108.
    static Settings defaultSettings() noexcept;

    // --- lifecycle ------------------------------------------------------------------------------
    // Look-ahead L = max(15, lookAheadFrames): the rack passes the safety limiter's look-ahead so the
    // two limiter paths stay aligned. Sizes and clears everything, default settings, module off.
    void prepare(int lookAheadFrames, double sampleRateHz);
    // Clears the audio state and starts the warm-up; keeps the baseline, its ring and grMaxDb.
    void reset() noexcept;
    // Profile restore: a level strictly inside -90..12 dB becomes the baseline (and fills the ring,
    // counted as 24 blocks); anything else leaves no baseline.
    void restoreBaseline(float levelDb) noexcept;

    // --- processing -----------------------------------------------------------------------------
    // In place, delayed by latency() frames; aliased one-channel blocks allowed.
    void process(StereoBlock block, int frames) noexcept;
    int latency() const noexcept { return lookAhead_; }

    // --- read-outs ------------------------------------------------------------------------------
    // What the learned profile stores: the baseline, or -100 when there is none.
    float capturedBaselineDb() const noexcept { return baselineValid ? baselineDb : -100.0f; }
    float thresholdDb() const noexcept { return thresholdDb_; }  // smoothed threshold state
    float makeupDb() const noexcept { return makeupDb_; }
    int averageFrames() const noexcept { return w1_; }
    int holdFrames() const noexcept { return w2_; }

private:
    float thresholdTarget() const noexcept;
    void updateAutoThreshold() noexcept;
    float kneeGain(float peak) const noexcept;
    void processChunk(float* left, float* right, int n, float& blockGrDb) noexcept;

    static constexpr int kChunkFrames = 64;  // frames the detector runs over at once

    double sampleRate_ = 48000.0;
    int lookAhead_ = kMinLimiterLookAhead;
    int w1_ = 2, w2_ = 6;

    DelayRing delayLeft_, delayRight_;  // power-of-two rings, >= L + 8

    RunningMinimum minimum_;  // of g0 over W2 frames
    std::vector<float> average_;  // the last W1 minima
    int averageIndex_ = 0;
    double averageSum_ = 0.0;
    int resumCounter_ = 0;
    int averageOnes_ = 0;  // the newest slots of the average that hold 1, up to W1

    TruePeakState truePeak_;
    float earlyExitBound_ = 0.0f;  // linear, 2 % under the start of the knee
    float sampleLeft_[32] = {}, sampleRight_[32] = {};
    int sampleIndex_ = 0;

    Settings settings_;
    float ceilingAmp_ = 0.891251f;  // linear
    float makeupFraction_ = 0.0f;
    float releaseCoeff_ = 0.0f, fastCoeff_ = 0.0f, slowRise_ = 0.0f, slowFall_ = 0.0f, glideStep_ = 0.0f;
    float releaseDb_ = 0.0f;  // manual release state, also the fast auto-release state
    float slowDb_ = 0.0f;

    float thresholdDb_ = 0.0f, makeupDb_ = 0.0f;
    float effectiveDb_ = 1000.0f;  // 1000: not yet computed
    float effectiveAmp_ = 1.0f;    // linear
    float kneeStartAmp_ = 1.0f;    // linear: no reduction at or below

    int blockLength_ = 19200;  // automatic-threshold block, frames
    int blockFrames_ = 0;
    float blockPeak_ = 0.0f;  // linear
    int levelFill_ = 0, levelWrite_ = 0;
    float levelRing_[kLevelRingSize] = {};
};

}  // namespace qm::suite
