#include "design/BlockRenders.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qm {

void levelHistogram(const TakeAnalysis& analysis, const std::vector<float>& take, ChainSettings& block) noexcept {
    constexpr int kBins = cs::kLevelHistogramBins;
    float* bins = &block[cs::kLevelHistogram];
    for (int b = 0; b < kBins; ++b) bins[b] = 0.0f;
    if (analysis.frameClasses.empty() || analysis.hopSize <= 0) return;

    // Counts in double: a 90 s take holds millions of samples, beyond a float's exact integers.
    double counts[kBins] = {};
    double counted = 0.0;
    const auto n = static_cast<std::int64_t>(take.size());
    for (std::int64_t s = 0; s < n; s += 2) {
        const FrameClass c = analysis.frameClasses[static_cast<std::size_t>(frameOf(analysis, s))];
        if (c == FrameClass::Silent || c == FrameClass::Breath) continue;
        const float x = take[static_cast<std::size_t>(s)];
        const double level = 20.0 * std::log10(std::max(std::fabs(static_cast<double>(x)) + 1e-9, 1e-15));
        // Bins cover -94 + 2.5 b .. -94 + 2.5 (b + 1) dBFS; the float is held to the bins before the cast.
        const double bin = std::floor((level + 94.0) / 2.5);
        if (!(bin >= 0.0)) continue;  // below the first bin, or not a number
        counts[bin < kBins - 1 ? static_cast<int>(bin) : kBins - 1] += 1.0;
        counted += 1.0;
    }
    if (counted > 0.0)
        for (int b = 0; b < kBins; ++b) bins[b] = static_cast<float>(counts[b] / counted);
}

}  // namespace qm
