// Cost of the multiband dynamics per stereo frame (items/s = frames/s; real time at 48 kHz is 48000
// frames/s): on at 4 and 16 bands with the peak and the RMS detector, and the statistics alone
// (analyze, as while the module is off).
#include <benchmark/benchmark.h>

#include "BlockBench.h"
#include "platform/FloatMode.h"
#include "rack/MultibandDynamics.h"

namespace {

using qm::suite::MultibandDynamics;

qm::SuiteSettings settings(int bandChoice, int model) {
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    s[qm::suite_index::kMbBands] = static_cast<float>(bandChoice);
    s[MultibandDynamics::kRowModel] = static_cast<float>(model);
    s[MultibandDynamics::kRowAmount] = 12.0f;  // every band reducing
    return s;
}

// Arg 0: band choice (1: 4 bands, 4: 16 bands); arg 1: model (0 peak detector, 2 RMS detector).
void BM_MultibandDynamics(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    MultibandDynamics m;
    m.prepare(48000.0);
    m.applySettings(settings(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))), true);
    m.ramp.current = 1.0f;
    bench::processNoiseBlocks(state, m, 0.5f);
}
BENCHMARK(BM_MultibandDynamics)->Args({1, 0})->Args({4, 0})->Args({1, 2})->Args({4, 2});

// Arg: band choice.
void BM_MultibandDynamicsAnalyze(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    MultibandDynamics m;
    m.prepare(48000.0);
    m.applySettings(settings(static_cast<int>(state.range(0)), 0), false);
    const auto l = bench::noise(256, 0.5f, 3), r = bench::noise(256, 0.5f, 4);
    for (auto _ : state) {
        m.analyze(l.data(), r.data(), 256);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_MultibandDynamicsAnalyze)->Arg(1)->Arg(4);

}  // namespace
