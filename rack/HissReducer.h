#pragma once
// Placeholder for the hiss reducer (module 1, "hiss_*"): analyses nothing, passes audio through;
// 20 ms fade. Holds the eight learned band floors.
#include "rack/PlaceholderModule.h"

namespace qm::suite {

class HissReducer : public PlaceholderModule<20000> {
public:
    static constexpr int kBands = 8;
    float floorDb[kBands] = {-120.0f, -120.0f, -120.0f, -120.0f, -120.0f, -120.0f, -120.0f, -120.0f};
    bool floorValid[kBands] = {};

    void prepare(int /*chainLatency*/, double sampleRateHz) noexcept {
        PlaceholderModule::prepare(sampleRateHz);
        for (int b = 0; b < kBands; ++b) {  // prepare forgets the floors
            floorDb[b] = -120.0f;
            floorValid[b] = false;
        }
    }
    void analyze(const float* /*left*/, const float* /*right*/, int /*frames*/) noexcept {}

    // floors: profile floats 116..123; -120 marks a band without a floor.
    void restoreLearned(const float* floors) noexcept {
        for (int b = 0; b < kBands; ++b) {
            floorValid[b] = floors[b] > -120.0f;
            floorDb[b] = floorValid[b] ? floors[b] : -120.0f;
        }
    }
};

}  // namespace qm::suite
