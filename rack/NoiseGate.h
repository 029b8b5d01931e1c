#pragma once
// Placeholder for the noise gate: detects nothing, keeps its gain at 1; 15 ms fade. Holds the
// learned floor and reference level and the reduction maximum the meters read.
#include "engine/PeakHold.h"
#include "rack/PlaceholderModule.h"

namespace qm::suite {

class NoiseGate : public PlaceholderModule<15000> {
public:
    float floorDb = -120.0f;
    bool floorValid = false;
    float referenceDb = -100.0f;
    bool referenceValid = false;
    PeakHold reductionMaxDb;

    // chainLatency: frames between the detector (before the engine's chain) and the gain (after it).
    void prepare(int /*chainLatency*/, double sampleRateHz) noexcept { PlaceholderModule::prepare(sampleRateHz); }
    void detect(const float* /*left*/, const float* /*right*/, int /*frames*/) noexcept {}
    // Multiplies each frame by 1 + (gain - 1) x weight; the gain curve is 1 here.
    void applyGain(StereoBlock block, int frames) noexcept { PlaceholderModule::process(block, frames); }

    // The floor counts only within (-119, 0) dB, the reference only within (-99, 6) dB.
    void restoreLearned(float floor, float reference) noexcept {
        floorValid = floor > -119.0f && floor < 0.0f;
        floorDb = floorValid ? floor : -120.0f;
        referenceValid = reference > -99.0f && reference < 6.0f;
        referenceDb = referenceValid ? reference : -100.0f;
    }
};

}  // namespace qm::suite
