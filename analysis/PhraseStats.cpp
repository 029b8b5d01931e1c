/*
 * Gathers consecutive voiced or sibilant frames into runs, then sorts their durations to give an
 * upper-quartile length, a rate and a count.
 */
#include <algorithm>
#include <vector>

#include "analysis/TakeAnalysis.h"

namespace qm {

PhraseStats TakeAnalysis::phraseStats() const {
    const double hopSeconds = static_cast<double>(hopSize) / std::max(sampleRate, 1.0);
    std::vector<float> lengths;
    std::int64_t run = 0;
    auto close = [&] {
        // A lone frame is dropped here, so it counts in no statistic.
        if (run >= 2) lengths.push_back(static_cast<float>(static_cast<double>(run) * hopSeconds));
        run = 0;
    };
    for (const FrameClass c : frameClasses) {
        if (c == FrameClass::Voiced || c == FrameClass::Sibilant) ++run;
        else close();
    }
    close();  // a take that ends voiced closes its last run

    PhraseStats stats;
    const std::size_t n = lengths.size();
    if (n == 0) return stats;
    std::sort(lengths.begin(), lengths.end());
    // Four runs pick index 3, the longest; eight pick index 6, the second longest.
    stats.sustainSeconds = lengths[std::min(n - 1, static_cast<std::size_t>(0.75 * static_cast<double>(n)))];
    stats.runsPerSecond = activeSeconds > 1.0f ? static_cast<float>(static_cast<double>(n) / activeSeconds) : 0.0f;
    stats.runs = static_cast<std::int32_t>(n);
    return stats;
}

}  // namespace qm
