// The pass's smaller dynamic stages on a 35 s sung-like take at 48 kHz: the plosive guard (measure and
// render), the Low band's dynamics, the tone hold (measure and render) and the saturation (histogram
// and render).
#include <benchmark/benchmark.h>

#include <vector>

#include "SungLikeTake.h"
#include "analysis/TakeAnalyser.h"
#include "design/BlockRender.h"
#include "design/DesignPass.h"
#include "design/StaticStages.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;

struct Take {
    std::vector<float> samples = bench::sungLikeTake(35.0, kRate);
    qm::TakeAnalysis analysis = qm::analyze(samples.data(), static_cast<std::int64_t>(samples.size()), nullptr, kRate);
};

const Take& take() {
    static const Take t;
    return t;
}

template <class Stage>
void runStage(benchmark::State& state, Stage stage) {
    oxl::ScopedFlushToZero ftz;
    const Take& t = take();
    qm::DesignContext context;
    for (auto _ : state) {
        qm::PassState pass(t.analysis, t.samples.data(), static_cast<std::int64_t>(t.samples.size()), 1, nullptr,
                           kRate, 100.0, 0.0f, context);
        pass.work = t.samples;
        pass.plosiveKey = t.samples;
        pass.lowNote = 160.0f;
        pass.blockMask = qm::voicedBlockMask(t.analysis, static_cast<std::int64_t>(t.samples.size()), pass.blockSize);
        qm::ChainSettings block;
        qm::ChainSettings::setDefaults(block);
        stage(pass, block);
        benchmark::DoNotOptimize(pass.work.data());
    }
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

}  // namespace
