#pragma once
// Split-band dynamics (the chain's de-esser and its second stage after the saturation): a side-chain
// band against the whole signal drives a cut of the band above a split, with look-ahead. For now it
// passes audio through, delayed by its look-ahead so the chain's latency holds; it reduces nothing.
#include "rack/dsp/DelayRing.h"
#include "engine/PeakHold.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

class SplitBandDynamics {
public:
    // Settings: filter states kept; slope = 1 - 1 / max(ratio, 1).
    void configure(float detectorHz, float splitHz, float thresholdDb, float ratio, float maxReductionDb,
                   bool on) noexcept;

    // Lifecycle: look-ahead = nearest(rate * max(lookAheadMs, 0) * 0.001) frames. The parameters
    // (threshold, slope, maximum reduction, switch) keep their values.
    void prepare(int channels, double rateHz, float lookAheadMs);
    void clear() noexcept;

    // Processing: in place, delayed by lookAhead() frames.
    void process(StereoBlock block, int frames) noexcept;
    int lookAhead() const noexcept { return lookAhead_; }
    float takePeakReductionDb() noexcept { return peakReductionDb_.take(); }

private:
    int channels_ = 2;
    double rateHz_ = 48000.0;
    int lookAhead_ = 0;
    DelayRing rings_[2];
    float detectorHz_ = 6500.0f;
    float splitHz_ = 4500.0f;
    float thresholdDb_ = 0.0f;
    float slope_ = 0.0f;
    float maxReductionDb_ = 0.0f;
    bool on_ = false;
    PeakHold peakReductionDb_;
};

}  // namespace qm
