#pragma once
// Builds that fuse multiply-adds (arm64: FENO_FUSED_MULTIPLY_ADD, set by the build) round a product
// and a sum once where the plain builds round twice, and the compiler fuses where it finds the
// pattern: two routes to one value (vector lanes and a scalar loop, a pair and a solo module) that
// the plain builds keep bit for bit may part in the last bits there, and a feedback path carries
// that on. The checks below ask for the same bits where nothing fuses and for a residual far under
// anything audible where it does.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rack/dsp/LearnerLanes.h"

namespace test {

#if defined(FENO_FUSED_MULTIPLY_ADD)
inline constexpr bool kFusedMultiplyAdd = true;
#else
inline constexpr bool kFusedMultiplyAdd = false;
#endif

// One value: the same bits, or (fused builds) within `relative` of the larger magnitude (NaN only
// against NaN).
inline testing::AssertionResult sameOrFusedClose(float got, float want, float relative = 1e-5f) {
    if (std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want)) return testing::AssertionSuccess();
    const bool close = kFusedMultiplyAdd && !std::isnan(got) && !std::isnan(want) &&
                       std::fabs(got - want) <= relative * std::max(std::fabs(got), std::fabs(want));
    if (close) return testing::AssertionSuccess();
    return testing::AssertionFailure() << got << " against " << want
                                       << (kFusedMultiplyAdd ? " (beyond the fused tolerance)" : " (bits differ)");
}

inline testing::AssertionResult sameOrFusedClose(double got, double want, double relative = 1e-5) {
    if (std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want)) return testing::AssertionSuccess();
    const bool close = kFusedMultiplyAdd && !std::isnan(got) && !std::isnan(want) &&
                       std::fabs(got - want) <= relative * std::max(std::fabs(got), std::fabs(want));
    if (close) return testing::AssertionSuccess();
    return testing::AssertionFailure() << got << " against " << want
                                       << (kFusedMultiplyAdd ? " (beyond the fused tolerance)" : " (bits differ)");
}

// One value: the same bits, or (fused builds) within `absolute` of it, for values that cross 0 (levels
// in dB, weights) where a relative tolerance means nothing.
inline testing::AssertionResult sameOrFusedWithin(float got, float want, float absolute) {
    if (std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want)) return testing::AssertionSuccess();
    if (kFusedMultiplyAdd && std::fabs(got - want) <= absolute) return testing::AssertionSuccess();
    return testing::AssertionFailure() << got << " against " << want
                                       << (kFusedMultiplyAdd ? " (beyond the fused tolerance)" : " (bits differ)");
}

// Two renders of n values: the same bits, or (fused builds) the same non-finite values and a
// residual (RMS of the difference over RMS of `want`) below residualDb.
inline testing::AssertionResult sameOrFusedClose(const float* got, const float* want, std::size_t n,
                                                 double residualDb = -120.0) {
    double diff = 0.0, ref = 0.0;
    std::size_t firstApart = n;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::bit_cast<std::uint32_t>(got[i]) == std::bit_cast<std::uint32_t>(want[i])) continue;
        if (firstApart == n) firstApart = i;
        if (!std::isfinite(got[i]) || !std::isfinite(want[i]))
            return testing::AssertionFailure() << "value " << i << ": " << got[i] << " against " << want[i];
    }
    if (firstApart == n) return testing::AssertionSuccess();
    if (!kFusedMultiplyAdd)
        return testing::AssertionFailure() << "value " << firstApart << ": " << got[firstApart] << " against "
                                           << want[firstApart] << " (bits differ)";
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(want[i])) continue;
        const double d = double(got[i]) - double(want[i]);
        diff += d * d;
        ref += double(want[i]) * double(want[i]);
    }
    const double db = diff == 0.0 ? -400.0 : 10.0 * std::log10(diff / std::max(ref, 1e-300));
    if (db < residualDb) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "residual " << db << " dB from value " << firstApart << " on (over "
                                       << residualDb << " dB)";
}

// The rack's learners take fused multiply-adds wherever the target has them in one instruction
// (rack/dsp/LearnerLanes.h, AArch64 whatever the build's contraction): there a learner's run form and
// its per-frame steps part in the last bits of what they learn. The same bits elsewhere, or there
// within `absolute` (levels in dB, seconds).
#if defined(QM_FUSED_LEARNERS) || defined(FENO_FUSED_MULTIPLY_ADD)
inline constexpr bool kFusedLearners = true;
#else
inline constexpr bool kFusedLearners = false;
#endif

inline testing::AssertionResult sameOrLearnerWithin(float got, float want, float absolute) {
    if (std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want)) return testing::AssertionSuccess();
    if (kFusedLearners && std::fabs(got - want) <= absolute) return testing::AssertionSuccess();
    return testing::AssertionFailure() << got << " against " << want
                                       << (kFusedLearners ? " (beyond the fused learners' tolerance)" : " (bits differ)");
}

inline testing::AssertionResult sameOrFusedClose(const std::vector<float>& got, const std::vector<float>& want,
                                                 double residualDb = -120.0) {
    if (got.size() != want.size())
        return testing::AssertionFailure() << got.size() << " values against " << want.size();
    return sameOrFusedClose(got.data(), want.data(), got.size(), residualDb);
}

}  // namespace test
