#pragma once
// Order statistics of the analysis and the designer. Several position rules are in use on purpose and
// each caller names its own; none of them interpolates. Values are found by selection
// (std::nth_element, O(n)), never by a full sort. NaN orders above +inf, so a corrupted list still has a
// strict weak ordering and selection stays inside the list.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/CancelPoint.h"

namespace qm::pct {

// Ascending with NaN last.
inline bool ascendingNanLast(float a, float b) noexcept {
    return a < b || (std::isnan(b) && !std::isnan(a));
}

// Position rules: 0-based indices into n ascending values, n >= 1.

// Quantile p in 0..1: floor(min(n - 1, p (n - 1))); negative p gives 0. The take analyser's rule
// (its median is p = 0.5, the lower middle of an even count).
inline std::size_t quantileIndex(std::size_t n, double p) noexcept {
    const double last = static_cast<double>(n - 1);
    const double pos = std::floor(std::min(last, p * last));
    return pos > 0.0 ? static_cast<std::size_t>(pos) : 0;
}

// Percent p: p / 100 x (n - 1), clamped to 0..n - 1 and truncated (vectorPercentile).
inline std::size_t percentIndex(std::size_t n, float pPercent) noexcept {
    const double last = static_cast<double>(n - 1);
    const double pos = std::clamp(static_cast<double>(pPercent) / 100.0 * last, 0.0, last);
    return pos > 0.0 ? static_cast<std::size_t>(pos) : 0;  // NaN p gives 0
}

// Lower middle: trunc((n - 1) / 2).
inline std::size_t lowerMiddleIndex(std::size_t n) noexcept { return (n - 1) / 2; }

// Upper middle: n / 2 (the element after the middle of an even count).
inline std::size_t upperMiddleIndex(std::size_t n) noexcept { return n / 2; }

// 95th percentile by trunc(0.95 (n - 1)).
inline std::size_t p95Index(std::size_t n) noexcept {
    return static_cast<std::size_t>(0.95 * static_cast<double>(n - 1));
}

// The element a full ascending sort would put at index (index < values.size()); reorders values.
inline float selectInPlace(std::vector<float>& values, std::size_t index) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end(),
                     ascendingNanLast);
    return values[index];
}

// What selectInPlace gives, for values whose sign bits are all clear (magnitudes), without reordering
// them: their bit patterns order as the values do (NaN above +inf), so two counting passes over the top
// and the bottom 16 bits find the element. Each pass is a cancel point every few thousand values, where
// one selection over a long take would be a single long step.
inline float selectMagnitude(const std::vector<float>& values, std::size_t index) {
    constexpr std::size_t kBuckets = std::size_t{1} << 16;
    std::vector<std::uint32_t> counts(kBuckets, 0);
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & 4095) == 0) oxl::cancelPoint();
        ++counts[std::bit_cast<std::uint32_t>(values[i]) >> 16];
    }
    std::size_t rest = index;
    std::uint32_t high = 0;
    while (high + 1 < kBuckets && counts[high] <= rest) rest -= counts[high++];
    std::fill(counts.begin(), counts.end(), 0u);
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & 4095) == 0) oxl::cancelPoint();
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
        if ((bits >> 16) == high) ++counts[bits & 0xffffu];
    }
    std::uint32_t low = 0;
    while (low + 1 < kBuckets && counts[low] <= rest) rest -= counts[low++];
    return std::bit_cast<float>((high << 16) | low);
}

// Quantile (quantileIndex) of a copy of values; fallback for an empty list.
inline float quantile(const std::vector<float>& values, double p, float fallback = 0.0f) {
    if (values.empty()) return fallback;
    std::vector<float> copy(values);
    return selectInPlace(copy, quantileIndex(copy.size(), p));
}

}  // namespace qm::pct

namespace qm {

// Percentile p (percent) of list by percentIndex, selecting in place: the caller's list is reordered.
// An empty list gives 0.
inline float vectorPercentile(std::vector<float>& list, float pPercent) {
    if (list.empty()) return 0.0f;
    return pct::selectInPlace(list, pct::percentIndex(list.size(), pPercent));
}

}  // namespace qm
