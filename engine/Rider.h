#pragma once
// Vocal rider: measures the voice's short-term loudness with the BS.1770 K-weighting and moves a gain
// toward a target loudness within +-range, only while the unweighted voice is above a gate; the gain
// holds through gaps of up to 0.2 s and then returns to 0 dB (700 ms). With look-ahead, a phrase that
// starts after 0.2 s below the gate seeds its loudness from the gate envelope and rides its first
// 0.2 s with faster coefficients (80 ms detector, 60 ms gain).
#include "rack/dsp/DelayRing.h"
#include "rack/dsp/KWeighting.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

class Rider {
public:
    // Settings, written directly by the settings application.
    float targetDb = -20.0f;
    float rangeDb = 6.0f;    // kept at 0 or more
    float gateDb = -45.0f;
    // speed in ms: detector and falling gain at half of it, rising gain at 0.9 of it; 0 or less: no
    // smoothing.
    void setSpeed(float speedMs) noexcept;

    // Look-ahead in samples, written by the engine: 0 (no delay) .. nearest(0.03 * rate).
    void setLookAhead(int samples) noexcept;
    int lookAhead() const noexcept { return lookAhead_; }
    int maxLookAhead() const noexcept { return maxLookAhead_; }

    // Lifecycle. prepare sizes the rings for the largest look-ahead and puts the rider in its start
    // state with look-ahead 0; clear returns to the start state (envelopes 1e-6, gains 0, counters
    // expired, K-weighting and rings cleared) and keeps the look-ahead.
    void prepare(int channels, double rateHz);
    void clear() noexcept;

    // Processing: in place, delayed by lookAhead() samples; an aliased block is one channel.
    void process(StereoBlock block, int frames) noexcept;
    float gainDb() const noexcept { return gainDb_; }
    // Largest |gain| in dB at the end of a call since last taken.
    float takePeakGainDb() noexcept {
        const float v = peakGainDb_;
        peakGainDb_ = 0.0f;
        return v;
    }

private:
    static constexpr int kChunk = 64;  // samples per pass of the processing loop

    int channels_ = 2;
    double rateHz_ = 48000.0;
    int lookAhead_ = 0;
    int maxLookAhead_ = 0;
    DelayRing rings_[2];
    KWeighting weighting_;
    float gateCoeff_ = 0.0f;        // 20 ms
    // Gate envelopes at least gateOnAtLeast_ are above the gate, at most gateOffAtMost_ not (for the
    // gate boundsGateDb_); others take the logarithm.
    float boundsGateDb_ = 0.0f, gateOnAtLeast_ = 0.0f, gateOffAtMost_ = 0.0f;
    float detectorCoeff_ = 0.0f;    // half the speed
    float risingCoeff_ = 0.0f;      // 0.9 x the speed
    float fallingCoeff_ = 0.0f;     // half the speed
    float returnCoeff_ = 0.0f;      // 700 ms
    float startDetectorCoeff_ = 0.0f;  // 80 ms
    float startGainCoeff_ = 0.0f;      // 60 ms
    int holdLength_ = 0;            // trunc(0.2 rate)
    int absence_ = 0;
    int phrase_ = 0;
    float gateEnvelope_ = 0.0f;
    float loudness1_ = 1e-6f;
    float loudness2_ = 1e-6f;
    float gainDb_ = 0.0f;
    float wantedDb_ = 0.0f;
    float peakGainDb_ = 0.0f;
};

}  // namespace qm
