#pragma once
// The chain's output safety limiter: true-peak look-ahead limiting to a ceiling (-1 dB in the
// engine), with a cheaper light path. For now it passes audio through, delayed by its look-ahead so
// the chain's latency holds; it limits nothing.
#include "rack/dsp/DelayRing.h"
#include "engine/PeakHold.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

class SafetyLimiter {
public:
    // Lifecycle: look-ahead = max(8, nearest(rate / 1000)) frames (1 ms).
    void prepare(int channels, bool light, double rateHz, float ceilingDb);
    void clear() noexcept;  // look-ahead buffers emptied, gain back to 1

    // Processing: in place, delayed by lookAhead(); goes to the light path when prepared light.
    void process(StereoBlock block, int frames) noexcept;
    void processLight(StereoBlock block, int frames) noexcept;
    int lookAhead() const noexcept { return lookAhead_; }
    float takePeakReductionDb() noexcept { return peakReductionDb_.take(); }

private:
    int channels_ = 2;
    bool light_ = false;
    double rateHz_ = 48000.0;
    float ceilingDb_ = -1.0f;
    int lookAhead_ = 8;
    DelayRing rings_[2];
    PeakHold peakReductionDb_;
};

}  // namespace qm
