// De-clip cost per sample (stereo, 48 kHz, blocks of 256): clean input only tracks runs; heavily
// clipped input (a 1 kHz sine clipped at 0.3 plus noise) repairs about 2000 runs per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "BenchCounters.h"
#include "engine/DeClip.h"
#include "platform/FloatMode.h"

namespace {

void BM_DeClip(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bool clipped = state.range(0) != 0;
    constexpr int kFrames = 48000, kBlock = 256;
    std::vector<float> source(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        const double s = std::sin(2.0 * 3.14159265358979 * 1000.0 * i / 48000.0) +
                         0.05 * std::sin(0.7 * i) * std::sin(0.013 * i);
        source[static_cast<std::size_t>(i)] =
            static_cast<float>(clipped ? std::clamp(s, -0.3, 0.3) : 0.25 * s);
    }
    qm::DeClip d;
    d.prepare(2, 48000.0);
    d.clipLevel = 0.3f;
    std::vector<float> l(kBlock), r(kBlock);
    float* ch[2] = {l.data(), r.data()};
    int pos = 0;
    for (auto _ : state) {
        std::copy_n(source.begin() + pos, kBlock, l.begin());
        std::copy_n(source.begin() + pos, kBlock, r.begin());
        d.process(ch, kBlock);
        benchmark::DoNotOptimize(l.data());
        pos = (pos + kBlock) % (kFrames - kBlock);
    }
    benchmark::DoNotOptimize(d.takeRepairCount());
    bench::setPerSampleCounters(state, static_cast<double>(state.iterations()) * kBlock * 2);
}
BENCHMARK(BM_DeClip)->ArgName("clipped")->Arg(0)->Arg(1);

}  // namespace
