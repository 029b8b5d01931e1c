#pragma once
// The heap one design of a take holds at its peak, as the counting allocator sees it on the calling
// thread, and what it still holds afterwards; with the bound a design job must keep: 32.1 MB for a 30 s
// take and 96.3 MB for a 90 s one at 48 kHz, in proportion to the length. (Measured: 5.29 MB for 5 s,
// 31.7 MB for 30 s, 95.0 MB for 90 s. The peak lies in the sibilance bank's stage of a later tone
// pass: the working take, the take as the de-esser met it, the loop's kept render and its prefix,
// beside the bank's traces at a quarter of the rate. The de-esser's search holds the working take, the
// kept render, the prefix and the detector's levels and weights: 84.7 MB for 90 s.)
#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/TakeAnalyser.h"
#include "design/DesignJob.h"
#include "design/ToneLoop.h"
#include "support/AllocCounter.h"

namespace test {

inline double designHeapBoundBytes(double seconds) { return 1.07 * seconds * 1048576.0; }

struct DesignHeap {
    std::size_t peakBytes = 0;
    long long leftBytes = 0;  // held after the design and its context are gone
    bool valid = false;
};

// One full design of `take` in `style` (three tone passes, spectral stage on), counted from the analysis on.
inline DesignHeap measureDesignHeap(const std::vector<float>& take, double rateHz, int style) {
    DesignHeap h;
    qm::spectralSwitch().store(1);
    AllocCounter counter;
    {
        const auto n = static_cast<std::int64_t>(take.size());
        const qm::TakeAnalysis a = qm::analyze(take.data(), n, nullptr, rateHz);
        if (a.valid) {
            qm::DesignContext context;
            h.valid = qm::runToneLoop(a, take.data(), n, style, 0, nullptr, rateHz, 120.0, context).valid();
        }
    }
    h.peakBytes = counter.peakBytes();
    h.leftBytes = counter.liveBytes();
    return h;
}

}  // namespace test
