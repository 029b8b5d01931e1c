#pragma once
// Drives a ChainEngine the way the shell does, with a transparent settings block, for the engine tests.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "engine/ChainEngine.h"
#include "support/DesignedTake.h"
#include "support/Signals.h"

namespace test {

namespace cs = qm::cs;

using fixture::transparentBlock;

inline Stereo stereoOf(const std::vector<float>& mono) { return {mono, mono}; }

// Drives the engine the way the shell does: frame counter first, snap consumed once, pieces of at
// most 256 frames. Block sizes cycle through `sizes`.
inline Stereo render(qm::ChainEngine& e, Stereo in, const std::vector<int>& sizes = {256}) {
    qm::ChainMeters meters;
    std::size_t pos = 0, k = 0;
    const std::size_t total = in.left.size();
    while (pos < total) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(sizes[k++ % sizes.size()]), total - pos));
        e.frameCounter += n;
        if (e.snap) {
            e.wetCurrent = e.wetTarget;
            e.snap = false;
        }
        e.process({in.left.data() + pos, in.right.data() + pos}, n, meters);
        pos += static_cast<std::size_t>(n);
    }
    return in;
}

inline void prepareEnabled(qm::ChainEngine& e, double rate, const qm::ChainSettings& block) {
    e.prepare(rate);
    e.setSettings(block, true);
    e.wetTarget = 1.0f;
}

// A take through a chain engine playing `block` with its spectral stage's four reductions at full
// amount, padded by the engine's latency so the whole take comes out; `latency` receives that latency.
inline Stereo renderWithFullSpectral(const qm::ChainSettings& block, const std::vector<float>& take, double rate,
                                     int& latency) {
    auto e = std::make_unique<qm::ChainEngine>();
    prepareEnabled(*e, rate, block);
    e->spectral().onSwitch = 1;
    e->spectral().resonanceAmount = e->spectral().noiseAmount = e->spectral().roomAmount = e->spectral().breathAmount = 1.0f;
    e->spectral().update();
    e->updateLatency();
    latency = e->latency();
    std::vector<float> padded = take;
    padded.resize(take.size() + static_cast<std::size_t>(latency), 0.0f);
    return render(*e, stereoOf(padded));
}

inline int firstNonZero(const std::vector<float>& x) {
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] != 0.0f) return static_cast<int>(i);
    return -1;
}

// The first sample above `level` in magnitude: where an impulse arrives through the spectral stage,
// whose transform leaves rounding residue (about 1e-7 of the impulse) around it.
inline int firstAbove(const std::vector<float>& x, float level) {
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > level) return static_cast<int>(i);
    return -1;
}

inline std::vector<float> impulse(std::size_t frames, std::size_t at = 0) {
    std::vector<float> x(frames, 0.0f);
    x[at] = 0.5f;
    return x;
}

}  // namespace test
