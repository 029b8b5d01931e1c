#include "design/BlockRenders.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace qm {

namespace {

constexpr int kBins = cs::kLevelHistogramBins;

// The bin of a sample magnitude a: floor((20 log10(max(a + 1e-9, 1e-15)) + 94) / 2.5) in double,
// negative (not counted) below -94 dBFS or for NaN.
double levelBin(float a) noexcept {
    const double level = 20.0 * std::log10(std::max(static_cast<double>(a) + 1e-9, 1e-15));
    return std::floor((level + 94.0) / 2.5);
}

// The smallest magnitudes that reach bins 0 .. kBins - 1. levelBin never falls as a grows (each
// step rounds monotonically; from -94 dBFS up, one float step moves the log by ~1e-8, far above the
// logarithm's rounding), so a bisection over the float bit patterns finds the exact edges and a
// sample's bin is the count of edges at or below it: the same bin without a logarithm per sample.
struct LevelEdges {
    float at[kBins];
    LevelEdges() noexcept {
        for (int b = 0; b < kBins; ++b) {
            std::uint32_t lo = 0, hi = 0x7F800000u;  // 0 .. infinity; levelBin(inf) reaches every bin
            while (lo < hi) {
                const std::uint32_t mid = lo + (hi - lo) / 2;
                if (levelBin(std::bit_cast<float>(mid)) >= b) hi = mid;
                else lo = mid + 1;
            }
            at[b] = std::bit_cast<float>(lo);
        }
    }
};

}  // namespace

void levelHistogram(const TakeAnalysis& analysis, const std::vector<float>& take, ChainSettings& block) noexcept {
    float* bins = &block[cs::kLevelHistogram];
    for (int b = 0; b < kBins; ++b) bins[b] = 0.0f;
    if (analysis.frameClasses.empty() || analysis.hopSize <= 0) return;
    static const LevelEdges edges;

    // Counts in double: a 90 s take holds millions of samples, beyond a float's exact integers.
    double counts[kBins] = {};
    double counted = 0.0;
    const auto n = static_cast<std::int64_t>(take.size());
    const std::int64_t hop = analysis.hopSize;
    const std::int64_t last = static_cast<std::int64_t>(analysis.frameClasses.size()) - 1;
    // Every second sample, a run of samples in one frame at a time (frameOf never falls as the sample
    // rises): one class look-up a run, not a 64-bit quotient a sample.
    for (std::int64_t s = 0; s < n;) {
        const std::int64_t f = frameOf(analysis, s);
        // The first sample of frame f + 1: frameOf(end) = f + 1, frameOf(end - 1) = f.
        const std::int64_t end = f >= last ? n : std::min(n, (f + 1) * hop - hop / 2 + analysis.fftSize / 2);
        const FrameClass c = analysis.frameClasses[static_cast<std::size_t>(f)];
        if (c == FrameClass::Silent || c == FrameClass::Breath) {
            s = end + (end & 1);
            continue;
        }
        for (; s < end; s += 2) {
            // Bins cover -94 + 2.5 b .. -94 + 2.5 (b + 1) dBFS; levels above the top bin go to it.
            const float a = std::fabs(take[static_cast<std::size_t>(s)]);
            if (!(a >= edges.at[0])) continue;  // below the first bin, or not a number
#if defined(__ARM_NEON) && !defined(__aarch64__)
            // The count of edges at or below a (they never fall), by bisection: armv7 compares one
            // float at a time.
            const int bin = static_cast<int>(std::upper_bound(edges.at + 1, edges.at + kBins, a) - (edges.at + 1));
#else
            // The count of edges at or below a: a loop the compiler runs in vector lanes.
            int bin = 0;
            for (int b = 1; b < kBins; ++b) bin += a >= edges.at[b] ? 1 : 0;
#endif
            counts[bin] += 1.0;
            counted += 1.0;
        }
    }
    if (counted > 0.0)
        for (int b = 0; b < kBins; ++b) bins[b] = static_cast<float>(counts[b] / counted);
}

}  // namespace qm
