// The two compressor stages on a 35 s sung-like take at 48 kHz (searches, trial drops, renders and the
// dynamic bands), and one spread evaluation of comp 2's threshold search, of which a pass makes about
// twenty.
#include <benchmark/benchmark.h>

#include <vector>

#include "SungLikeTake.h"
#include "analysis/Loudness.h"
#include "analysis/TakeAnalyser.h"
#include "design/BlockRender.h"
#include "design/CompDesign.h"
#include "design/CompStages.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;

struct Take {
    std::vector<float> samples = bench::sungLikeTake(35.0, kRate);
    qm::TakeAnalysis analysis = qm::analyze(samples.data(), static_cast<std::int64_t>(samples.size()), nullptr, kRate);
    std::vector<std::uint8_t> mask = qm::voicedBlockMask(analysis, static_cast<std::int64_t>(samples.size()), 480);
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
        pass.blockMask = t.mask;
        qm::ChainSettings block;
        qm::ChainSettings::setDefaults(block);
        stage(pass, block);
        benchmark::DoNotOptimize(pass.work.data());
    }
}

void BM_Comp1Stage(benchmark::State& state) { runStage(state, qm::designComp1Stage); }
BENCHMARK(BM_Comp1Stage)->Unit(benchmark::kMillisecond);

void BM_Comp2Stage(benchmark::State& state) { runStage(state, qm::designComp2Stage); }
BENCHMARK(BM_Comp2Stage)->Unit(benchmark::kMillisecond);

void BM_SpreadAtThreshold(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const Take& t = take();
    const std::vector<float> k = qm::kWeightTake(t.samples, kRate);
    qm::CompEnvelopes e;
    qm::decimateEnvelopes(e, t.samples, &k, kRate);
    qm::ChainSettings block;
    qm::ChainSettings::setDefaults(block);
    const qm::SpreadSearch search{&t.analysis, &e, &block, 480, &t.mask, kRate};
    float reduction = 0.0f, spread = 0.0f;
    for (auto _ : state) {
        qm::spreadAtThreshold(search, reduction, spread, -30.0f);
        benchmark::DoNotOptimize(spread);
    }
}
BENCHMARK(BM_SpreadAtThreshold)->Unit(benchmark::kMillisecond);

}  // namespace
