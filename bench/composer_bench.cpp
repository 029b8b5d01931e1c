// The live settings composer: what a pass with an unchanged key costs (hashing the front panel and the
// user EQ), and a new-key composition with an EQ and an FX preset over a style default, re-levelled
// (the two responses remembered after the first call, as they are for a preset the user stays on).
#include <benchmark/benchmark.h>

#include "data/PresetRecipes.h"
#include "design/StyleDesign.h"
#include "engine/ChainRequests.h"
#include "platform/FloatMode.h"
#include "shell/LiveSettingsComposer.h"

namespace {

void BM_ComposerSameKeyHash(benchmark::State& state) {
    qm::DesignRequest request;
    qm::EqRequest eq;
    for (auto _ : state) {
        request.outputDb += 1e-3f;
        benchmark::DoNotOptimize(qm::fnv1a(&eq, sizeof eq) + qm::fnv1a(&request, sizeof request) * 520106189u);
    }
}
BENCHMARK(BM_ComposerSameKeyHash);

void BM_ComposerNewKeyBothPresets(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::ChainSettings base;
    qm::defaultDesign(0, 0, 120.0, 1.0f, base);
    qm::ToneProfile tone;
    qm::defaultToneTarget(0, 1.0f, tone);
    const qm::DesignRequest request;
    const qm::EqRequest eq;
    for (auto _ : state) {
        qm::ChainSettings live = qm::composeChainSettings(base, &qm::eqPresets[0], 1, &qm::fxPresets[200], 201, tone, 48000.0);
        live.estimateLevelOffsets(request, eq, tone, 48000.0);
        benchmark::DoNotOptimize(live.v[0]);
    }
}
BENCHMARK(BM_ComposerNewKeyBothPresets)->Unit(benchmark::kMicrosecond);

}  // namespace
