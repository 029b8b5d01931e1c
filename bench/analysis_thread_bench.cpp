// The analysis thread's take-over of a captured take: the copy out of the recorder's buffer, the
// analysis, the tone profile and the excerpt search, on a 35 s take at 48 kHz (the longest a take
// runs before the heard-time limit, plus pauses). Items are seconds of take.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "SungLikeTake.h"
#include "analysis/AnalysisThread.h"
#include "analysis/AnalysisWorkerState.h"
#include "analysis/SpectralStats.h"
#include "analysis/TakeAnalyser.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;
constexpr double kSeconds = 35.0;

void BM_TakeOver35s(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const std::vector<float> recorder = bench::sungLikeTake(kSeconds, kRate);
    for (auto _ : state) {
        qm::Take take;
        take.samples.assign(recorder.begin(), recorder.end());
        take.sampleRate = kRate;
        const std::int64_t count = static_cast<std::int64_t>(take.samples.size());
        qm::TakeAnalysis a = qm::analyze(take.samples.data(), count, nullptr, kRate);
        take.analysis.moveAssign(a);
        qm::ToneProfile tone = qm::toneProfile(take.analysis);
        const qm::Excerpt e = qm::chooseExcerpt(take.analysis, count, kRate);
        benchmark::DoNotOptimize(tone);
        benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSeconds));
}
BENCHMARK(BM_TakeOver35s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
