#pragma once
// Vocal rider: K-weighted short-term loudness held toward a target within a range, with optional
// look-ahead. For now it passes audio through, delayed by its look-ahead so the chain's latency
// holds; its gain stays at 0 dB.
#include "rack/dsp/DelayRing.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

class Rider {
public:
    // Settings, written directly by the settings application.
    float targetDb = -20.0f;
    float rangeDb = 6.0f;    // kept at 0 or more
    float gateDb = -45.0f;
    void setSpeed(float speedMs) noexcept;

    // Look-ahead in samples, written by the engine: 0 (no delay) .. nearest(0.03 * rate).
    void setLookAhead(int samples) noexcept;
    int lookAhead() const noexcept { return lookAhead_; }
    int maxLookAhead() const noexcept { return maxLookAhead_; }

    // Lifecycle. prepare sizes the rings for the largest look-ahead and puts the rider in its start
    // state with look-ahead 0; clear returns to the start state and keeps the look-ahead.
    void prepare(int channels, double rateHz);
    void clear() noexcept;

    // Processing: in place, delayed by lookAhead() samples.
    void process(StereoBlock block, int frames) noexcept;
    float gainDb() const noexcept { return gainDb_; }

private:
    int channels_ = 2;
    double rateHz_ = 48000.0;
    float speedMs_ = 300.0f;
    int lookAhead_ = 0;
    int maxLookAhead_ = 0;
    DelayRing rings_[2];
    float gainDb_ = 0.0f;
};

}  // namespace qm
