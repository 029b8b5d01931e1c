#pragma once
// Voice-like material for the per-sample audio benchmarks, run in the engine's 256-frame pieces: a
// vowel partial with bursts of bright noise every 0.1 s, so detectors and gain stages do real work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "BenchCounters.h"
#include "platform/FloatMode.h"
#include "rack/dsp/StereoBlock.h"

namespace bench {

inline constexpr int kBlockFrames = 256;

inline std::vector<float> voiceLikeSource(int frames) {
    std::vector<float> x(static_cast<std::size_t>(frames));
    unsigned s = 12345;
    for (int i = 0; i < frames; ++i) {
        s = s * 1664525u + 1013904223u;
        const float noise = float(int(s >> 9) - (1 << 22)) / float(1 << 23);
        x[static_cast<std::size_t>(i)] =
            0.3f * std::sin(0.03f * float(i)) + ((i / 4800) % 2 ? 0.3f * noise : 0.0f);
    }
    return x;
}

// Runs `process(block)` over one second of the source in stereo pieces of 256 frames and reports
// per channel sample.
template <class Process>
void runStereoBlocks(benchmark::State& state, Process process) {
    oxl::ScopedFlushToZero ftz;
    constexpr int kFrames = 48000;
    const auto x = voiceLikeSource(kFrames);
    std::vector<float> l(kBlockFrames), r(kBlockFrames);
    int pos = 0;
    for (auto _ : state) {
        std::copy_n(x.begin() + pos, kBlockFrames, l.begin());
        std::copy_n(x.begin() + pos, kBlockFrames, r.begin());
        process(qm::StereoBlock{l.data(), r.data()});
        benchmark::DoNotOptimize(l.data());
        pos = (pos + kBlockFrames) % (kFrames - kBlockFrames);
    }
    setPerSampleCounters(state, static_cast<double>(state.iterations()) * kBlockFrames * 2);
}

}  // namespace bench
