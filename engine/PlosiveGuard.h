#pragma once
// Plosive guard: ducks the low band under a split frequency when a plosive burst stands out, keyed
// by the mono input or by an external key. For now it passes audio through unchanged.
#include "engine/PeakHold.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

class PlosiveGuard {
public:
    // Settings: split clamped 60..400 Hz, detector 40..400 Hz, range kept at 0 or more.
    void set(float splitHz, float detectorHz, float thresholdDb, float rangeDb) noexcept;
    float extraReductionDb = 0.0f;  // written directly, 0..24

    // Lifecycle.
    void prepare(int channels, double rateHz) noexcept;
    void clear() noexcept;

    // Processing: in place; key (frames samples) replaces the mono input as the detector source.
    void process(StereoBlock block, int frames, const float* key) noexcept;
    float takePeakReductionDb() noexcept { return peakReductionDb_.take(); }

private:
    int channels_ = 2;
    double rateHz_ = 48000.0;
    float splitHz_ = 150.0f;
    float detectorHz_ = 80.0f;
    float thresholdDb_ = 40.0f;
    float rangeDb_ = 0.0f;
    PeakHold peakReductionDb_;
};

}  // namespace qm
