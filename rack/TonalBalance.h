#pragma once
// Placeholder for the tonal balance (module 17, "bal_*"): analyses and equalises nothing, passes
// audio through; 20 ms fade. Holds the style target the shell writes and the long-term levels.
#include <cstdint>

#include "rack/PlaceholderModule.h"

namespace qm::suite {

class TonalBalance : public PlaceholderModule<20000> {
public:
    static constexpr int kBands = 16;
    float styleTargetDb[kBands] = {};  // written by the shell; prepare, reset and restore keep it
    bool referenceFlag = false;
    float longTermDb[kBands] = {};     // relative to the mean of all bands
    std::int64_t acceptedBlocks = 0;
    bool learningHold = false;

    void analyze(const float* /*left*/, const float* /*right*/, int /*frames*/) noexcept {}
    void restoreGains(const float* levelsDb, float count) noexcept {
        for (int b = 0; b < kBands; ++b) longTermDb[b] = levelsDb[b];
        acceptedBlocks = static_cast<std::int64_t>(count);
    }
};

}  // namespace qm::suite
