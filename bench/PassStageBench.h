#pragma once
// One design stage run on a fresh pass over a 35 s sung-like take at 48 kHz: the take, its analysis and
// its voiced-block mask are made once for every stage benchmark of the binary.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "SungLikeTake.h"
#include "analysis/TakeAnalyser.h"
#include "design/BlockRender.h"
#include "design/DesignPass.h"
#include "platform/FloatMode.h"

namespace bench {

constexpr double kStageRate = 48000.0;

struct StageTake {
    std::vector<float> samples = sungLikeTake(35.0, kStageRate);
    qm::TakeAnalysis analysis =
        qm::analyze(samples.data(), static_cast<std::int64_t>(samples.size()), nullptr, kStageRate);
    std::vector<std::uint8_t> mask = qm::voicedBlockMask(analysis, static_cast<std::int64_t>(samples.size()), 480);
};

inline const StageTake& stageTake() {
    static const StageTake t;
    return t;
}

// `prepare` fills what the stage reads beyond the working take (it runs inside the timed loop, as the
// pass does before the stage); `stage` is the stage itself.
template <class Prepare, class Stage>
void runPassStage(benchmark::State& state, Prepare prepare, Stage stage) {
    oxl::ScopedFlushToZero ftz;
    const StageTake& t = stageTake();
    qm::DesignContext context;
    for (auto _ : state) {
        qm::PassState pass(t.analysis, t.samples.data(), static_cast<std::int64_t>(t.samples.size()), 1, nullptr,
                           kStageRate, 100.0, 0.0f, context);
        pass.work = t.samples;
        pass.blockMask = t.mask;
        prepare(pass, t);
        qm::ChainSettings block;
        qm::ChainSettings::setDefaults(block);
        stage(pass, block);
        benchmark::DoNotOptimize(pass.work.data());
    }
}

}  // namespace bench
