#pragma once
// Placeholder for the saturate module (module 16, "sat_*"): saturates nothing and passes audio
// through undelayed; 15 ms fade. Holds the learned level and its peak histogram.
#include <algorithm>
#include <cmath>

#include "rack/PlaceholderModule.h"

namespace qm::suite {

class SaturateModule : public PlaceholderModule<15000> {
public:
    static constexpr int kBins = 100;
    float learnedLevelDb = -200.0f;
    float runningMaxDb = -200.0f;
    float peakHistogram[kBins] = {};
    float histogramTotal = 0.0f;
    float driveTarget = 1.0f;
    bool learningHold = false;

    // 20 ms peak tracking of one frame and the automatic drive.
    void trackFrame(float /*left*/, float /*right*/) noexcept {}

    // driveTarget from the learned level (automatic drive) or the manual drive.
    void refreshDriveTarget() noexcept {}

    // Only a level strictly inside (-90, 10) dB is taken, as three counts in its bin.
    void restoreLearned(float levelDb) noexcept {
        learnedLevelDb = -200.0f;
        runningMaxDb = -200.0f;
        for (float& b : peakHistogram) b = 0.0f;
        histogramTotal = 0.0f;
        if (levelDb > -90.0f && levelDb < 10.0f) {
            learnedLevelDb = levelDb;
            runningMaxDb = levelDb;
            const int bin = std::clamp(static_cast<int>(std::floor(levelDb + 94.0f)), 0, kBins - 1);
            peakHistogram[bin] = 3.0f;
            histogramTotal = 3.0f;
        }
    }
};

}  // namespace qm::suite
