// Cost of the limiters per stereo frame (items/s = frames/s; real time at 48 kHz is 48000 frames/s),
// on quiet material (-20 dBFS, where the true-peak estimate takes its early exits) and on loud
// material (+6 dBFS, full estimate and constant limiting).
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/SafetyLimiter.h"
#include "platform/FloatMode.h"
#include "rack/PeakLimiter.h"
#include "rack/dsp/TruePeakTable.h"

namespace {

std::vector<float> noise(std::size_t n, float amplitude, unsigned seed) {
    std::vector<float> x(n);
    for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = amplitude * float(int(seed >> 9) - (1 << 22)) / float(1 << 23);
    }
    return x;
}

float level(const benchmark::State& state) { return state.range(0) ? 4.0f : 0.2f; }  // +6 / -20 dBFS peaks

void BM_TruePeak8x(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const auto l = noise(4096, level(state), 1), r = noise(4096, level(state), 2);
    qm::TruePeakState s;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::truePeak8x(s, l[i], r[i], 0.98f * 0.891f));
        i = (i + 1) & 4095;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TruePeak8x)->Arg(0)->Arg(1);

// 256-frame blocks of fresh noise through a prepared limiter; items = frames.
template <class Limiter>
void runBlocks(benchmark::State& state, Limiter& lim) {
    auto l = noise(256, level(state), 3), r = noise(256, level(state), 4);
    const auto l0 = l, r0 = r;
    for (auto _ : state) {
        l = l0;
        r = r0;
        lim.process({l.data(), r.data()}, 256);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(state.iterations() * 256);
}

void BM_PeakLimiter(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::suite::PeakLimiter lim;
    lim.prepare(48, 48000.0);
    auto settings = qm::suite::PeakLimiter::defaultSettings();
    settings.autoThreshold = false;  // a learned baseline would follow the quiet material down
    lim.configure(settings, true);
    runBlocks(state, lim);
}
BENCHMARK(BM_PeakLimiter)->Arg(0)->Arg(1);

// Arg 0: level (quiet, loud); arg 1: light path.
void BM_SafetyLimiter(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::SafetyLimiter lim;
    lim.prepare(2, state.range(1) != 0, 48000.0, -1.0f);
    runBlocks(state, lim);
}
BENCHMARK(BM_SafetyLimiter)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

}  // namespace
