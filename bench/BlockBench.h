#pragma once
// Shared pieces of the module benchmarks: reproducible noise, and 256-frame stereo blocks run through
// a module's in-place process (items = frames; real time at 48 kHz is 48000 frames/s).
#include <benchmark/benchmark.h>

#include <vector>

namespace bench {

// Uniform noise in [-amplitude, amplitude) from a linear congruential generator.
inline std::vector<float> noise(std::size_t n, float amplitude, unsigned seed) {
    std::vector<float> x(n);
    for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = amplitude * float(int(seed >> 9) - (1 << 22)) / float(1 << 23);
    }
    return x;
}

// The same block of noise (seeds 3 and 4) processed again and again, fresh each time.
template <class Module>
void processNoiseBlocks(benchmark::State& state, Module& module, float amplitude) {
    auto l = noise(256, amplitude, 3), r = noise(256, amplitude, 4);
    const auto l0 = l, r0 = r;
    for (auto _ : state) {
        l = l0;
        r = r0;
        module.process({l.data(), r.data()}, 256);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(state.iterations() * 256);
}

}  // namespace bench
