#pragma once
// Low or high cut of the chain: up to four Butterworth sections whose corner glides geometrically.
// For now it passes audio through unchanged; the settings are kept.
#include "rack/dsp/StereoBlock.h"

namespace qm {

class CutFilter {
public:
    // Settings. on: the cut acts; frequencyHz: corner; slopeDbPerOct: 12, 24, 36 or 48.
    void set(bool on, bool snap, float frequencyHz, float slopeDbPerOct) noexcept;

    // Lifecycle.
    void prepare(int channels, bool lowCut, double rateHz) noexcept;
    void clear() noexcept;  // filter states to rest, settings kept

    // Processing: in place on the prepared channels (an aliased block counts once).
    void process(StereoBlock block, int frames) noexcept;

private:
    int channels_ = 2;
    bool lowCut_ = true;
    double rateHz_ = 48000.0;
    bool on_ = false;
    float frequencyHz_ = 80.0f;
    float slopeDbPerOct_ = 12.0f;
};

}  // namespace qm
