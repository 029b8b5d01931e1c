#pragma once
// The chain's own effect returns (plate reverb, tempo-synced stereo delay, modulated voices), fed
// from one mono send of the processed voice and added to the block. For now the returns add nothing
// (audio passes through unchanged); the settings are kept.
#include "rack/dsp/StereoBlock.h"

namespace qm {

class FxReturns {
public:
    // Settings written by the settings application and the engine.
    float sendTarget = 1.0f;          // linear 0..1, from the expander's reduction, every piece
    float referenceDb = -18.0f;       // the send opens while the voice is well above this
    float reverbDuckDb = 4.0f;
    float delayDuckDb = 6.0f;
    float reverbReturnTarget = 0.0f;  // linear
    float delayReturnTarget = 0.0f;   // linear
    float voicesReturnTarget = 0.0f;  // linear
    // Current return gains (linear, 0 after prepare); the settings application sets them with snap.
    float reverbReturnCurrent = 0.0f;
    float delayReturnCurrent = 0.0f;
    float voicesReturnCurrent = 0.0f;
    float voicesWidth = 1.0f;         // -1..1
    // Tempo delay: line times in samples, feedback 0..0.9, cross-feed 0..1, input balance 0..1.
    float delayTargetLeftSamples = 0.0f;
    float delayTargetRightSamples = 0.0f;
    float delayCurrentLeftSamples = 0.0f;   // glide toward the targets; set with snap
    float delayCurrentRightSamples = 0.0f;
    float delayFeedback = 0.2f;
    float delayCrossFeed = 0.0f;
    float delayBalance = 0.5f;

    // size 0.5..1.5, decay 0.2..8 s, pre-delay ms, send filter corners Hz, damping 0..0.95.
    void setReverb(float size, float decayS, float preDelayMs, float lowCutHz, float highCutHz,
                   float damping) noexcept;
    // The delay's feedback-path filters (both channels).
    void setDelayFilters(float lowCutHz, float highCutHz) noexcept;
    // Longest delay-line time in samples: (unsigned)(rate * 3 s) + 4.
    int delayMaxSamples() const noexcept { return delayMaxSamples_; }

    // Lifecycle. clear: every ring and state of the three effects, send gain back to 1.
    void prepare(double rateHz) noexcept;
    void clear() noexcept;

    // Processing: adds the returns to the first `channels` channels of the block in place.
    void process(StereoBlock block, int channels, int frames) noexcept;

private:
    static constexpr double kDelayMaxSeconds = 3.0;
    double rateHz_ = 48000.0;
    int delayMaxSamples_ = 144004;
    float sendCurrent_ = 1.0f;
    float reverbSize_ = 1.0f;
    float reverbDecayS_ = 1.5f;
    float reverbPreDelayMs_ = 25.0f;
    float reverbLowCutHz_ = 300.0f;
    float reverbHighCutHz_ = 8000.0f;
    float reverbDamping_ = 0.35f;
    float delayLowCutHz_ = 300.0f;
    float delayHighCutHz_ = 5000.0f;
};

}  // namespace qm
