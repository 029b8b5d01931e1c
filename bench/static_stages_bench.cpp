// The pass's smaller dynamic stages on a 35 s sung-like take at 48 kHz: the plosive guard (measure and
// render), the Low band's dynamics, the tone hold (measure and render) and the saturation (histogram
// and render), the histogram also alone, and the top band's measure.
#include <benchmark/benchmark.h>

#include <vector>

#include "PassStageBench.h"
#include "design/BlockRenders.h"
#include "design/StaticStages.h"

namespace {

// The plosive guard keys on the working take; the tone hold reads the lowest sung note.
void prepareStatic(qm::PassState& pass, const bench::StageTake& t) {
    pass.plosiveKey = t.samples;
    pass.lowNote = 160.0f;
}

template <class Stage>
void runStage(benchmark::State& state, Stage stage) {
    bench::runPassStage(state, prepareStatic, stage);
}

void BM_PlosiveStage(benchmark::State& state) { runStage(state, qm::designPlosiveStage); }
BENCHMARK(BM_PlosiveStage)->Unit(benchmark::kMillisecond);

void BM_LowBandDynamics(benchmark::State& state) {
    runStage(state, [](qm::PassState& pass, qm::ChainSettings& block) {
        qm::calibrateDynamic(pass.analysis, pass.work.data(), static_cast<std::int64_t>(pass.work.size()),
                             pass.blockSize, pass.blockMask, qm::kDynamicLow, block, pass.rate, pass.row.g[69]);
    });
}
BENCHMARK(BM_LowBandDynamics)->Unit(benchmark::kMillisecond);

void BM_ToneHoldStage(benchmark::State& state) { runStage(state, qm::designToneHoldStage); }
BENCHMARK(BM_ToneHoldStage)->Unit(benchmark::kMillisecond);

void BM_SaturationStage(benchmark::State& state) { runStage(state, qm::designSaturation); }
BENCHMARK(BM_SaturationStage)->Unit(benchmark::kMillisecond);

// The saturation stage's level histogram alone.
void BM_LevelHistogram(benchmark::State& state) {
    runStage(state, [](qm::PassState& pass, qm::ChainSettings& block) {
        qm::levelHistogram(pass.analysis, pass.work, block);
    });
}
BENCHMARK(BM_LevelHistogram)->Unit(benchmark::kMillisecond);

void BM_TopBandStage(benchmark::State& state) { runStage(state, qm::designTopBand); }
BENCHMARK(BM_TopBandStage)->Unit(benchmark::kMillisecond);

}  // namespace
