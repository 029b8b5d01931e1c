// The scorecard of one side of a design over a sung-like take at 48 kHz, 35 s: the take itself (its
// analysis is copied, not made again) and its render through one design pass (analysed on the take's
// classes). The take's analysis and the render are made once outside the loop. Items are seconds of
// take.
#include <benchmark/benchmark.h>

#include <vector>

#include "SungLikeTake.h"
#include "analysis/Loudness.h"
#include "analysis/TakeAnalyser.h"
#include "design/DesignPass.h"
#include "design/Scorecard.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;
constexpr double kSeconds = 35.0;

struct ScoredTake {
    std::vector<float> take, render;
    qm::TakeAnalysis analysis;
};

const ScoredTake& scoredTake() {
    static const ScoredTake t = [] {
        oxl::ScopedFlushToZero ftz;
        ScoredTake s;
        s.take = bench::sungLikeTake(kSeconds, kRate);
        const std::int64_t n = static_cast<std::int64_t>(s.take.size());
        s.analysis = qm::analyze(s.take.data(), n, nullptr, kRate);
        qm::DesignContext context;
        qm::designPass(s.analysis, s.take.data(), n, 0, nullptr, s.render, nullptr, kRate, 100.0, 0.0f, context);
        return s;
    }();
    return t;
}

void BM_Score(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const ScoredTake& t = scoredTake();
    const bool input = state.range(0) != 0;
    const std::vector<float>& x = input ? t.take : t.render;
    for (auto _ : state) {
        const qm::ScoreCard card =
            qm::score(t.analysis, x.data(), static_cast<std::int64_t>(x.size()), 0, input, kRate);
        benchmark::DoNotOptimize(&card);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSeconds));
    state.SetLabel(input ? "the take" : "its render");
}
BENCHMARK(BM_Score)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The take's active loudness alone (the design's input loudness), K-weighted on the way.
void BM_ActiveLoudness(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const ScoredTake& t = scoredTake();
    for (auto _ : state) benchmark::DoNotOptimize(qm::activeLoudness(t.analysis, t.take, kRate));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSeconds));
}
BENCHMARK(BM_ActiveLoudness)->Unit(benchmark::kMillisecond);

}  // namespace
