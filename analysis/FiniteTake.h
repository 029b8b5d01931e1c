#pragma once
// A take handed to the analyser or the designer can hold non-finite samples (a host's damaged block
// recorded as it came). One NaN stays in every filter state it passes and turns whole measurements
// and designs to NaN; both work on the take with such samples silenced.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qm {

// `samples` itself when every sample is finite (no copy), else a copy in `storage` with each
// non-finite sample set to 0.
inline const float* finiteTake(const float* samples, std::int64_t count, std::vector<float>& storage) {
    if (!samples || count <= 0 || std::all_of(samples, samples + count, [](float x) { return std::isfinite(x); }))
        return samples;
    storage.assign(samples, samples + count);
    for (float& x : storage) x = std::isfinite(x) ? x : 0.0f;
    return storage.data();
}

}  // namespace qm
