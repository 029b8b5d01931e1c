#pragma once
// Level histograms of 1 dB bins, as the rack's learning modules keep them: bin b counts levels in
// [b + lowestDb, b + lowestDb + 1) dB, the ends catching everything beyond. A percentile is read by
// walking up to the bin where the running sum reaches the wanted part and interpolating inside it.
#include <cmath>

namespace qm {

// Bin of a level: floor(level - lowestDb) within 0 .. bins - 1, clamped as a float before the
// conversion (NaN lands in bin 0).
inline int levelBin(float levelDb, float lowestDb, int bins) noexcept {
    const float b = std::floor(levelDb - lowestDb);
    const float top = static_cast<float>(bins - 1);
    return static_cast<int>(b >= 0.0f ? (b <= top ? b : top) : 0.0f);
}

// The level below which `wanted` of the counts lie: at the first bin b whose running sum reaches
// it, b + lowestDb + (wanted - sum before b) / its count (the middle of an empty bin); `noneDb` when
// no bin does (rounding in the total).
inline float levelPercentileDb(const float* bins, int count, float wanted, float lowestDb, float noneDb) noexcept {
    float sum = 0.0f;
    for (int b = 0; b < count; ++b) {
        const float c = bins[b];
        if (sum + c >= wanted) return static_cast<float>(b) + lowestDb + (c > 0.0f ? (wanted - sum) / c : 0.5f);
        sum += c;
    }
    return noneDb;
}

}  // namespace qm
