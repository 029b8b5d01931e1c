// The two compressor stages on a 35 s sung-like take at 48 kHz (searches, trial drops, renders and the
// dynamic bands), and one spread evaluation of comp 2's threshold search, of which a pass makes about
// twenty (levels 1: with the detector levels made beforehand, as the stage does).
#include <benchmark/benchmark.h>

#include <vector>

#include "PassStageBench.h"
#include "analysis/Loudness.h"
#include "design/CompDesign.h"
#include "design/CompStages.h"
#include "platform/FloatMode.h"

namespace {

using bench::kStageRate;

void noPrepare(qm::PassState&, const bench::StageTake&) {}

void BM_Comp1Stage(benchmark::State& state) { bench::runPassStage(state, noPrepare, qm::designComp1Stage); }
BENCHMARK(BM_Comp1Stage)->Unit(benchmark::kMillisecond);

void BM_Comp2Stage(benchmark::State& state) { bench::runPassStage(state, noPrepare, qm::designComp2Stage); }
BENCHMARK(BM_Comp2Stage)->Unit(benchmark::kMillisecond);

void BM_SpreadAtThreshold(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::StageTake& t = bench::stageTake();
    const std::vector<float> k = qm::kWeightTake(t.samples, kStageRate);
    qm::CompEnvelopes e;
    qm::decimateEnvelopes(e, t.samples, &k, kStageRate);
    if (state.range(0) != 0) qm::addDetectorLevels(e, 1);  // as comp 2 makes them for its probes
    qm::ChainSettings block;
    qm::ChainSettings::setDefaults(block);
    const qm::SpreadSearch search{&t.analysis, &e, &block, 480, &t.mask, kStageRate};
    float reduction = 0.0f, spread = 0.0f;
    for (auto _ : state) {
        qm::spreadAtThreshold(search, reduction, spread, -30.0f);
        benchmark::DoNotOptimize(spread);
    }
}
BENCHMARK(BM_SpreadAtThreshold)->ArgName("levels")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
