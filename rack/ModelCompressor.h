#pragma once
// Placeholder for the model compressor (module 3, "comp_*"): detects and compresses nothing, passes
// audio through; 15 ms fade. Holds the learned level histogram, the make-up factor, the detector
// offset and the reduction maximum that the rack frame reads and writes.
#include "engine/PeakHold.h"
#include "rack/PlaceholderModule.h"

namespace qm::suite {

class ModelCompressor : public PlaceholderModule<15000> {
public:
    static constexpr int kBins = 100;  // one-decibel level bins
    float histogram[kBins] = {};
    float histogramTotal = 0.0f;
    float makeupFactor = 0.0f;
    float makeupBase = 0.0f;
    float detectorOffsetDb = 0.0f;
    bool learningHold = false;
    PeakHold reductionMaxDb;

    void detect(const float* /*left*/, const float* /*right*/, int /*frames*/) noexcept {}
    void estimateMakeup() noexcept {}

    // Empties the level statistics; the make-up factor stays.
    void clearLevelStatistics() noexcept {
        for (float& b : histogram) b = 0.0f;
        histogramTotal = 0.0f;
    }
    // bins: profile floats 16..115. Bins strictly inside (0, 1e9) are taken, the total is their sum;
    // the make-up factor only within 0.8..2, else 0.
    void restoreLearned(const float* bins, float makeup) noexcept {
        double sum = 0.0;
        for (int i = 0; i < kBins; ++i) {
            histogram[i] = bins[i] > 0.0f && bins[i] < 1e9f ? bins[i] : 0.0f;
            sum += histogram[i];
        }
        histogramTotal = static_cast<float>(sum);
        makeupFactor = makeup >= 0.8f && makeup <= 2.0f ? makeup : 0.0f;
        makeupBase = makeupFactor;
    }
};

}  // namespace qm::suite
