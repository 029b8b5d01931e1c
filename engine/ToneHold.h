#pragma once
// Tone hold: keeps the body-against-mids balance near its designed target with slow shelves. For
// now it passes audio through unchanged; its gain stays at 0 dB.
#include "rack/dsp/StereoBlock.h"

namespace qm {

class ToneHold {
public:
    // Settings, written directly by the settings application.
    float targetDb = 0.0f;
    float reachDb = 0.0f;   // 0..6, 0 = off
    float gateDb = -45.0f;

    // Lifecycle. clear: shelves identity, hold counter expired.
    void prepare(int channels, double rateHz) noexcept;
    void clear() noexcept;

    // Processing: in place.
    void process(StereoBlock block, int frames) noexcept;
    float gainDb() const noexcept { return gainDb_; }

private:
    int channels_ = 2;
    double rateHz_ = 48000.0;
    float gainDb_ = 0.0f;
};

}  // namespace qm
