// The analysis thread's take-over of a captured take: the copy out of the recorder's buffer, the
// analysis, the tone profile and the excerpt search, on a 35 s take at 48 kHz (the longest a take
// runs before the heard-time limit, plus pauses). Items are seconds of take.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/AnalysisThread.h"
#include "analysis/AnalysisWorkerState.h"
#include "analysis/SpectralStats.h"
#include "analysis/TakeAnalyser.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;
constexpr double kSeconds = 35.0;

// A sung-like take: syllables of 400 ms (a 160..240 Hz voice with ten harmonics and a 5 Hz vibrato)
// separated by 150 ms pauses over a -70 dBFS noise floor.
std::vector<float> sungLikeTake() {
    const std::size_t n = static_cast<std::size_t>(kSeconds * kRate);
    std::vector<float> x(n);
    std::uint32_t s = 777u;
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double cycle = std::fmod(t, 0.55);
        const int syllable = static_cast<int>(t / 0.55);
        const double f0 = 160.0 + 20.0 * (syllable % 5) + 3.0 * std::sin(2.0 * M_PI * 5.0 * t);
        phase += 2.0 * M_PI * f0 / kRate;
        double v = 0.0;
        if (cycle < 0.4) {
            const double env = std::sin(M_PI * cycle / 0.4);
            for (int h = 1; h <= 10; ++h) v += std::sin(h * phase) / h;
            v *= 0.2 * env;
        }
        s = s * 1664525u + 1013904223u;
        v += 3.0e-4 * (static_cast<double>(s >> 8) / 16777216.0 - 0.5);
        x[i] = static_cast<float>(v);
    }
    return x;
}

void BM_TakeOver35s(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const std::vector<float> recorder = sungLikeTake();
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
