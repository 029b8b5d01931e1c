#pragma once
// The chain's compressor: peak (mode 0) or power (mode 1) detection, soft knee, program-dependent
// second release, parallel mix. For now it passes audio through unchanged and reduces nothing.
#include "engine/PeakHold.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

class ChainCompressor {
public:
    // Settings. snap makes the mix target current at once.
    void configure(float thresholdDb, float ratio, float kneeDb, float attackMs, float release1Ms,
                   float release2Ms, float makeupDb, float mix, bool snap) noexcept;

    // Lifecycle: mode 0 peak detector, 1 power detector; mix 1; default times 1 / 70 / 900 ms.
    void prepare(int channels, double rateHz, int mode) noexcept;
    void clear() noexcept;

    // Processing: in place; returns the mean gain reduction of the call in dB.
    float process(StereoBlock block, int frames) noexcept;
    float takePeakReductionDb() noexcept { return peakReductionDb_.take(); }

private:
    int channels_ = 2;
    double rateHz_ = 48000.0;
    int mode_ = 0;
    float thresholdDb_ = 0.0f;
    float slope_ = 0.0f;
    float kneeDb_ = 0.0f;
    float makeupDb_ = 0.0f;
    float mixCurrent_ = 1.0f;
    float mixTarget_ = 1.0f;
    PeakHold peakReductionDb_;
};

}  // namespace qm
