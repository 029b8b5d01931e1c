// One tone loop (the default three passes at most, each a design pass and a re-analysis of its render)
// over a sung-like take at 48 kHz, 15 s and 35 s, with the real-chain probe the design job installs;
// and that probe's render alone, with the design caches on (the chain runs the mono take once) and off
// (on both channels). The take's analysis is made once outside the loop. Items are seconds of take.
#include <benchmark/benchmark.h>

#include <vector>

#include "SungLikeTake.h"
#include "analysis/TakeAnalyser.h"
#include "design/DesignCache.h"
#include "design/ToneLoop.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;

void BM_ToneLoop(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const std::vector<float> take = bench::sungLikeTake(static_cast<double>(state.range(0)), kRate);
    const std::int64_t n = static_cast<std::int64_t>(take.size());
    const qm::TakeAnalysis analysis = qm::analyze(take.data(), n, nullptr, kRate);
    const qm::ProbeRequest probe{};
    float passes = 0.0f;
    for (auto _ : state) {
        qm::DesignContext context;
        context.probe = {&qm::probeDryPeak, &probe};
        const qm::ChainSettings block = qm::runToneLoop(analysis, take.data(), n, 0, 0, nullptr, kRate, 100.0, context);
        passes = block[qm::cs::kTonePasses];
        benchmark::DoNotOptimize(&block);
    }
    state.counters["passes"] = passes;
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel(analysis.valid ? "voiced take" : "take not analysed as voice");
}
BENCHMARK(BM_ToneLoop)->Arg(15)->Arg(35)->Unit(benchmark::kMillisecond);

void BM_RenderDryPeak(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const std::vector<float> take = bench::sungLikeTake(static_cast<double>(state.range(0)), kRate);
    const std::int64_t n = static_cast<std::int64_t>(take.size());
    qm::ChainSettings chain;
    qm::ChainSettings::setDefaults(chain);
    chain[qm::cs::kValid] = 1.0f;
    const bool wasOn = qm::designCachesOn();
    qm::setDesignCaches(state.range(1) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(qm::renderDryPeak(chain, take.data(), n, nullptr, nullptr, kRate));
    qm::setDesignCaches(wasOn);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenderDryPeak)->ArgsProduct({{15, 35}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
