#pragma once
// A take handed to the analyser or the designer can hold non-finite samples (a host's damaged block
// recorded as it came). One NaN stays in every filter state it passes and turns whole measurements
// and designs to NaN; both work on the take with such samples silenced. A finite but huge sample (a
// host's broken gain, 1e38) does the same one step later: the design's renders boost it past float's
// range, and inf - inf in a running sum is NaN. Such samples are held at +120 dBFS, a level no voice
// reaches, where the chain's boosts (+24 dB a stage at most) and squared sums stay far inside float.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qm {

inline constexpr float kLargestTakeSample = 1e6f;  // +120 dBFS

// `samples` itself when every sample is finite and within +-kLargestTakeSample (no copy), else a copy
// in `storage` with each non-finite sample set to 0 and each larger one held at the bound.
inline const float* finiteTake(const float* samples, std::int64_t count, std::vector<float>& storage) {
    const auto usable = [](float x) { return std::fabs(x) <= kLargestTakeSample; };  // false for NaN too
    if (!samples || count <= 0 || std::all_of(samples, samples + count, usable)) return samples;
    storage.assign(samples, samples + count);
    for (float& x : storage)
        x = std::isfinite(x) ? std::clamp(x, -kLargestTakeSample, kLargestTakeSample) : 0.0f;
    return storage.data();
}

}  // namespace qm
