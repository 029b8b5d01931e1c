// The designer's estimates: a style's default design (responses remembered), each return response
// rendered (every iteration a new argument, so the table never answers), the K-weighted level change of
// eight bands over a tone curve, and the saturation level change over a level histogram.
#include <benchmark/benchmark.h>

#include "design/LevelEstimates.h"
#include "design/StyleDesign.h"
#include "platform/FloatMode.h"

namespace {

void BM_DefaultDesign(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::ChainSettings block;
    qm::defaultDesign(1, 0, 120.0, 1.0f, block);  // the responses are rendered once, here
    for (auto _ : state) {
        qm::defaultDesign(1, 0, 120.0, 1.0f, block);
        benchmark::DoNotOptimize(block.v[0]);
    }
}
BENCHMARK(BM_DefaultDesign);

void BM_ReverbResponseRender(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    float decay = 1.5f;
    for (auto _ : state) {
        decay += 1e-4f;  // a new key: a render of 1.3 x 1.5 + 0.325 s
        benchmark::DoNotOptimize(qm::reverbResponse(1.0f, decay, 25.0f, 300.0f, 8000.0f, 0.35f));
    }
}
BENCHMARK(BM_ReverbResponseRender)->Unit(benchmark::kMillisecond);

void BM_DelayResponseRender(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    float feedback = 0.2f;
    for (auto _ : state) {
        feedback += 1e-5f;  // a new key: a render of 4 s
        benchmark::DoNotOptimize(qm::delayResponse(feedback, 0.0f, 300.0f, 5000.0f));
    }
}
BENCHMARK(BM_DelayResponseRender)->Unit(benchmark::kMillisecond);

void BM_ResponseRemembered(benchmark::State& state) {
    qm::reverbResponse(1.0f, 1.5f, 25.0f, 300.0f, 8000.0f, 0.35f);
    for (auto _ : state) benchmark::DoNotOptimize(qm::reverbResponse(1.0f, 1.5f, 25.0f, 300.0f, 8000.0f, 0.35f));
}
BENCHMARK(BM_ResponseRemembered);

void BM_CurveLevelChange(benchmark::State& state) {
    qm::ChainSettings block;
    qm::defaultDesign(1, 0, 120.0, 1.0f, block);
    qm::ToneProfile target;
    qm::defaultToneTarget(0, 1.0f, target);
    qm::EqBandSpec from[8], to[8];
    for (int k = 0; k < 8; ++k) {
        from[k] = block.eqBand(qm::cs::kBandLowCut + k * qm::cs::kEqBandStride);
        to[k] = from[k];
        to[k].on = 1.0f;
        to[k].gainDb = k % 2 ? 3.0f : -2.0f;  // every band on: the cuts and six peaks and shelves
    }
    for (auto _ : state) benchmark::DoNotOptimize(qm::curveLevelChange(target, from, to, 8, 0xFFu, true, 48000.0));
}
BENCHMARK(BM_CurveLevelChange)->Unit(benchmark::kMicrosecond);

void BM_SaturationLevelChange(benchmark::State& state) {
    qm::ChainSettings block;
    qm::defaultDesign(1, 0, 120.0, 1.0f, block);
    for (auto _ : state) benchmark::DoNotOptimize(qm::saturationLevelChange(block, 0, 2.0f, 0.5f));
}
BENCHMARK(BM_SaturationLevelChange)->Unit(benchmark::kMicrosecond);

}  // namespace
