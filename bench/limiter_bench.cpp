// Cost of the limiters per stereo frame (items/s = frames/s; real time at 48 kHz is 48000 frames/s),
// on quiet material (-20 dBFS, where the true-peak estimate takes its early exits) and on loud
// material (+6 dBFS, full estimate and constant limiting).
#include <benchmark/benchmark.h>

#include <vector>

#include "BlockBench.h"
#include "engine/SafetyLimiter.h"
#include "platform/FloatMode.h"
#include "rack/PeakLimiter.h"
#include "rack/dsp/TruePeakTable.h"

namespace {

float level(const benchmark::State& state) { return state.range(0) ? 4.0f : 0.2f; }  // +6 / -20 dBFS peaks

void BM_TruePeak8x(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const auto l = bench::noise(4096, level(state), 1), r = bench::noise(4096, level(state), 2);
    qm::TruePeakState s;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::truePeak8x(s, l[i], r[i], 0.98f * 0.891f));
        i = (i + 1) & 4095;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TruePeak8x)->Arg(0)->Arg(1);

// The same estimate over a block of 256 frames at once (items/s = frames/s).
void BM_TruePeak8xRun(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const auto l = bench::noise(4096, level(state), 1), r = bench::noise(4096, level(state), 2);
    qm::TruePeakState s;
    float out[256];
    std::size_t i = 0;
    for (auto _ : state) {
        qm::truePeak8xRun(s, l.data() + i, r.data() + i, 256, out, 0.98f * 0.891f);
        benchmark::DoNotOptimize(out);
        i = (i + 256) & 4095;
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_TruePeak8xRun)->Arg(0)->Arg(1);

void BM_PeakLimiter(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::suite::PeakLimiter lim;
    lim.prepare(48, 48000.0);
    auto settings = qm::suite::PeakLimiter::defaultSettings();
    settings.autoThreshold = false;  // a learned baseline would follow the quiet material down
    lim.configure(settings, true);
    bench::processNoiseBlocks(state, lim, level(state));
}
BENCHMARK(BM_PeakLimiter)->Arg(0)->Arg(1);

// Arg 0: level (quiet, loud); arg 1: light path.
void BM_SafetyLimiter(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::SafetyLimiter lim;
    lim.prepare(2, state.range(1) != 0, 48000.0, -1.0f);
    bench::processNoiseBlocks(state, lim, level(state));
}
BENCHMARK(BM_SafetyLimiter)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

}  // namespace
