#pragma once
// Placeholder for the input analyser: measures nothing yet and keeps the empty statistics, which a
// profile restore can replace. Never changes the samples.
#include "rack/InputStats.h"

namespace qm::suite {

class InputBandAnalyzer {
public:
    void prepare(double /*sampleRateHz*/) noexcept {}
    void reset() noexcept {}  // detector state only; the statistics stay
    void process(const float* /*left*/, const float* /*right*/, int /*frames*/) noexcept {}

    const InputStats& stats() const noexcept { return stats_; }
    // values: profile floats 0..9, already sanitised.
    void restore(const float* values) noexcept {
        stats_.activeSeconds = values[0];
        stats_.meanLevelDb = values[1];
        stats_.peakLevelDb = values[2];
        stats_.floorDb = values[3];
        for (int b = 0; b < 6; ++b) stats_.bandLevelDb[b] = values[4 + b];
    }

private:
    InputStats stats_;
};

}  // namespace qm::suite
