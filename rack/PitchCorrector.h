#pragma once
// Placeholder for the pitch corrector (module 12, "tune_*", "tracking"): corrects nothing, passes
// audio through without look-ahead; 20 ms fade.
#include "rack/PlaceholderModule.h"

namespace qm::suite {

class PitchCorrector : public PlaceholderModule<20000> {
public:
    void analyze(const float* /*left*/, const float* /*right*/, int /*frames*/) noexcept {}
    // Frames the corrector delays the signal by (the rack's latency while tune is on).
    int lookAhead() const noexcept { return 0; }
};

}  // namespace qm::suite
