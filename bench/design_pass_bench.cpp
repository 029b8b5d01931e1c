// One design pass over a sung-like take at 48 kHz (15 s and 35 s), the analysis made once outside the
// loop and no real-chain probe: the cost of the stages as they stand. Items are seconds of take.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "SungLikeTake.h"
#include "analysis/TakeAnalyser.h"
#include "design/DesignPass.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;

void BM_DesignPass(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const double seconds = static_cast<double>(state.range(0));
    const std::vector<float> take = bench::sungLikeTake(seconds, kRate);
    const std::int64_t n = static_cast<std::int64_t>(take.size());
    const qm::TakeAnalysis analysis = qm::analyze(take.data(), n, nullptr, kRate);
    std::vector<float> out;
    for (auto _ : state) {
        qm::DesignContext context;
        const qm::ChainSettings block =
            qm::designPass(analysis, take.data(), n, 1, nullptr, out, nullptr, kRate, 100.0, 0.0f, context);
        benchmark::DoNotOptimize(&block);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel(analysis.valid ? "voiced take" : "take not analysed as voice");
}
BENCHMARK(BM_DesignPass)->Arg(15)->Arg(35)->Unit(benchmark::kMillisecond);

}  // namespace
