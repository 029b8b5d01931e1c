#pragma once
// Up to eight narrow cuts at the rings the designer found; depths glide with a 40 ms control-rate
// one-pole. For now it passes audio through unchanged; the settings are kept.
#include "rack/dsp/StereoBlock.h"

namespace qm {

// One notch: frequency Hz, depth dB (positive for a cut), Q.
struct NotchSpec {
    float frequencyHz = 0.0f;
    float depthDb = 0.0f;
    float q = 0.0f;
};

class NotchBank {
public:
    static constexpr int kMaxNotches = 8;

    // Settings: count clamped to 0..8; amount 0..1 scales every depth.
    void setBands(const NotchSpec* notches, int count, bool snap, float amount) noexcept;

    // Lifecycle.
    void prepare(int channels, double rateHz) noexcept;
    void clear() noexcept;

    // Processing: in place.
    void process(StereoBlock block, int frames) noexcept;

private:
    int channels_ = 2;
    double rateHz_ = 48000.0;
    NotchSpec notches_[kMaxNotches];
    int count_ = 0;
    float amountTarget_ = 0.0f;
};

}  // namespace qm
