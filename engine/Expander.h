#pragma once
// Downward expander with look-ahead and hold for the noise and room between phrases. For now it
// passes audio through, delayed by its look-ahead so the chain's latency holds; it reduces nothing.
#include "rack/dsp/DelayRing.h"
#include "engine/PeakHold.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

class Expander {
public:
    // Settings, written directly by the settings application.
    float thresholdDb = -60.0f;
    float ratio = 2.0f;      // at least 1
    float rangeDb = 6.0f;    // at least 0

    // Lifecycle: look-ahead N = nearest(rate * lookAheadMs * 0.001) samples.
    void prepare(int channels, double rateHz, float lookAheadMs);
    void clear() noexcept;   // rings, envelope, hold and reduction to rest

    // Processing: in place, delayed by lookAhead() samples.
    void process(StereoBlock block, int frames) noexcept;
    int lookAhead() const noexcept { return lookAhead_; }

    // Read-outs: the current reduction (dB, feeds the return send) and the peak since last taken.
    float currentReductionDb() const noexcept { return reductionDb_; }
    float takePeakReductionDb() noexcept { return peakReductionDb_.take(); }

private:
    int channels_ = 2;
    double rateHz_ = 48000.0;
    int lookAhead_ = 0;
    DelayRing rings_[2];
    float reductionDb_ = 0.0f;
    PeakHold peakReductionDb_;
};

}  // namespace qm
