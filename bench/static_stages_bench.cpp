// The pass's smaller dynamic stages on a 35 s sung-like take at 48 kHz: the plosive guard (measure and
// render), the Low band's dynamics (alone and beside the Mud band's), the tone hold (measure and
// render) and the saturation (histogram and render), the corrective EQ (measure and renders), the
// histogram also alone, the top band's measure and the active loudness the landing measures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "PassStageBench.h"
#include "analysis/Loudness.h"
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

// The Low and Mud bands' detectors in one pass over the take, as the corrective EQ measures them.
void BM_LowMudDynamics(benchmark::State& state) {
    runStage(state, [](qm::PassState& pass, qm::ChainSettings& block) {
        qm::calibrateDynamicPair(pass.analysis, pass.work.data(), static_cast<std::int64_t>(pass.work.size()),
                                 pass.blockSize, pass.blockMask, qm::kDynamicLow, qm::kDynamicMud, block, pass.rate,
                                 pass.row.g[69]);
    });
}
BENCHMARK(BM_LowMudDynamics)->Unit(benchmark::kMillisecond);

// The corrective EQ with the six bands on as a fit leaves them, the Low and Mud bands calibrated
// dynamic: their measure, then the working take and the EQ reference rendered.
void BM_CorrectiveEqStage(benchmark::State& state) {
    bench::runPassStage(
        state, [](qm::PassState& pass, const bench::StageTake& t) { pass.eqReference = t.samples; },
        [](qm::PassState& pass, qm::ChainSettings& block) {
            const int records[6] = {qm::cs::kBandLow, qm::cs::kBandBody, qm::cs::kBandMud,
                                    qm::cs::kBandBox, qm::cs::kBandPresence, qm::cs::kBandAir};
            const qm::EqBandSpec bands[6] = {{1.0f, 1.0f, 110.0f, 2.0f, 0.7f}, {1.0f, 0.0f, 220.0f, 1.5f, 1.0f},
                                             {1.0f, 0.0f, 380.0f, -3.0f, 1.2f}, {1.0f, 0.0f, 700.0f, -2.0f, 1.5f},
                                             {1.0f, 0.0f, 3500.0f, 2.5f, 0.9f}, {1.0f, 2.0f, 10000.0f, 3.0f, 0.7f}};
            for (int i = 0; i < 6; ++i) block.setEqBand(records[i], bands[i]);
            qm::designCorrectiveEq(pass, block);
        });
}
BENCHMARK(BM_CorrectiveEqStage)->Unit(benchmark::kMillisecond);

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

// The take's active loudness: arg 0 K-weights the take into a take-long buffer, then measures its
// windows; arg 1 does both in one pass; arg 2 in one pass through a ring (no take-long buffer); arg 3
// the same fed in blocks of 480, as a trial render feeds it.
void BM_WeighedActiveLoudness(benchmark::State& state) {
    const bench::StageTake& t = bench::stageTake();
    std::vector<float> weighted(t.samples.size());
    const auto count = static_cast<std::int64_t>(t.samples.size());
    for (auto _ : state) {
        qm::ActiveWindows windows(t.analysis, count, bench::kStageRate, state.range(0) < 2 ? weighted.data() : nullptr);
        if (state.range(0) == 0) {
            qm::kWeightInto(t.samples.data(), weighted.data(), t.samples.size(), bench::kStageRate);
            windows.addWeighted(count);
        } else if (state.range(0) < 3) {
            windows.add(t.samples.data(), count);
        } else {
            for (std::int64_t i = 0; i < count; i += 480) windows.add(t.samples.data() + i, std::min<std::int64_t>(480, count - i));
        }
        benchmark::DoNotOptimize(windows.loudness());
    }
}
BENCHMARK(BM_WeighedActiveLoudness)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Arg takes' active loudness through their rings in one walk, fed in blocks of 480 as the comp stages'
// trial renders feed them (one: alone; two: the pair; three and four: side by side).
void BM_SideBySideLoudness(benchmark::State& state) {
    const bench::StageTake& t = bench::stageTake();
    const auto count = static_cast<std::int64_t>(t.samples.size());
    const int streams = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<qm::ActiveWindows> windows(4, qm::ActiveWindows(t.analysis, count, bench::kStageRate));
        qm::ActiveWindows* const all[4] = {&windows[0], &windows[1], &windows[2], &windows[3]};
        for (std::int64_t i = 0; i < count; i += 480) {
            const float* const x = t.samples.data() + i;
            const float* const from[4] = {x, x, x, x};
            qm::ActiveWindows::addSideBySide(all, from, streams, std::min<std::int64_t>(480, count - i));
        }
        benchmark::DoNotOptimize(windows[streams - 1].loudness());
    }
}
BENCHMARK(BM_SideBySideLoudness)->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

}  // namespace
