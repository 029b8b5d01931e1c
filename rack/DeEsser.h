#pragma once
// Placeholder for the de-esser (module 14, "de_*", "de_afreq"): detects and reduces nothing, passes
// audio through; 10 ms fade. Holds the learned sibilance and the reduction maximum.
#include "engine/PeakHold.h"
#include "rack/PlaceholderModule.h"

namespace qm::suite {

class DeEsser : public PlaceholderModule<10000> {
public:
    float sibilanceFrequencyHz = 0.0f;
    float sibilanceLevelDb = -200.0f;
    bool learningHold = false;
    PeakHold reductionMaxDb;

    // Side-chain detection and frequency tracking of one mid sample.
    void detectFrame(float /*mid*/) noexcept {}
    void restoreLearned(float frequencyHz, float levelDb) noexcept {
        sibilanceFrequencyHz = frequencyHz;
        sibilanceLevelDb = levelDb;
    }
};

}  // namespace qm::suite
