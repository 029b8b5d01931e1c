#pragma once
// Placeholder for the peak limiter (module 11, "lim_*"): limits nothing yet, but keeps the timing the
// rack's limiter pairing relies on: the signal is delayed by the look-ahead the rack prepares it
// with (the engine safety limiter's), and after a reset warmupFrames counts the L + 1 frames during
// which the delay line still holds the silence of the reset. 20 ms fade, which the rack advances.
#include "engine/PeakHold.h"
#include "rack/PlaceholderModule.h"
#include "rack/dsp/DelayRing.h"

namespace qm::suite {

class PeakLimiter {
public:
    ActivityRamp ramp;
    int warmupFrames = 0;
    PeakHold grMaxDb;
    float baselineDb = -100.0f;
    bool baselineValid = false;
    bool learningHold = false;

    // Lifecycle: allocates the look-ahead lines; ends in a reset.
    void prepare(int lookAheadFrames, double sampleRateHz) {
        lookAhead_ = lookAheadFrames > 0 ? lookAheadFrames : 0;
        for (DelayRing& r : lines_) r.resize(lookAhead_ + 1);
        ramp.setFadeSeconds(0.02, sampleRateHz);
        ramp.current = 0.0f;
        ramp.target = 0.0f;
        reset();
    }
    void reset() noexcept {
        for (DelayRing& r : lines_) r.clear();
        warmupFrames = lookAhead_ + 1;
    }

    // Switching on from fully off starts from a reset.
    void applySettings(const SuiteSettings&, bool enabled) noexcept {
        const bool wasLive = ramp.live();
        ramp.target = enabled ? 1.0f : 0.0f;
        if (enabled && !wasLive) reset();
    }

    // In place, delayed by the look-ahead; the ramp is the rack's to advance. Aliased blocks are one
    // channel.
    void process(StereoBlock block, int frames) noexcept {
        delayInPlace(lines_, block, 2, frames, lookAhead_);
        if (frames > 0) warmupFrames = warmupFrames > frames ? warmupFrames - frames : 0;
    }
    int latency() const noexcept { return lookAhead_; }

    // baseline: profile float 12; -100 marks none.
    void restoreBaseline(float baseline) noexcept {
        baselineValid = baseline > -100.0f;
        baselineDb = baselineValid ? baseline : -100.0f;
    }

private:
    int lookAhead_ = 0;
    DelayRing lines_[2];
};

}  // namespace qm::suite
