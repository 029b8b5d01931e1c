// Cost of the engine's frame per sample (stereo, 48 kHz, pieces of 256): dry alignment, the chain's
// modules as they stand, the wet/dry output loop. "enabled" runs the chain on a valid block with
// every stage neutral; "disabled" is the dry path and output loop alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "BenchCounters.h"
#include "engine/ChainEngine.h"
#include "platform/FloatMode.h"

namespace {

void BM_ChainEngine(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bool enabled = state.range(0) != 0;
    constexpr int kFrames = 48000, kBlock = 256;
    std::vector<float> source(kFrames);
    for (int i = 0; i < kFrames; ++i)
        source[static_cast<std::size_t>(i)] = static_cast<float>(0.25 * std::sin(0.05 * i) * std::sin(0.0007 * i));

    qm::ChainEngine e;
    e.prepare(48000.0);
    qm::ChainSettings s;
    qm::ChainSettings::setDefaults(s);
    s[qm::cs::kValid] = enabled ? 1.0f : 0.0f;
    e.setSettings(s, true);
    e.wetTarget = e.wetCurrent = 1.0f;
    e.snap = false;

    std::vector<float> l(kBlock), r(kBlock);
    qm::ChainMeters meters;
    int pos = 0;
    for (auto _ : state) {
        std::copy_n(source.begin() + pos, kBlock, l.begin());
        std::copy_n(source.begin() + pos, kBlock, r.begin());
        e.frameCounter += kBlock;
        e.process({l.data(), r.data()}, kBlock, meters);
        benchmark::DoNotOptimize(l.data());
        pos = (pos + kBlock) % (kFrames - kBlock);
    }
    bench::setPerSampleCounters(state, static_cast<double>(state.iterations()) * kBlock * 2);
}
BENCHMARK(BM_ChainEngine)->ArgName("enabled")->Arg(0)->Arg(1);

}  // namespace
