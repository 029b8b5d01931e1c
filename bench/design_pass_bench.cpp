// One design pass over a voice-like take at 48 kHz (15 s and 35 s), the analysis made once outside the
// loop and no real-chain probe: the cost of the stages as they stand. Items are seconds of take.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "analysis/TakeAnalyser.h"
#include "design/DesignPass.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;

// Phrases of 2 s with 0.5 s gaps: a harmonic tone whose pitch walks 150..220 Hz with a slow swell, over
// a -70 dBFS noise floor.
std::vector<float> voiceTake(double seconds) {
    const std::size_t n = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> x(n);
    std::uint32_t s = 987654321u;
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double inPhrase = std::fmod(t, 2.5);
        const int phrase = static_cast<int>(t / 2.5);
        const double f0 = 150.0 + 10.0 * (phrase % 8) + 5.0 * std::sin(2.0 * M_PI * 5.5 * t);
        phase += 2.0 * M_PI * f0 / kRate;
        double v = 0.0;
        if (inPhrase < 2.0) {
            for (int h = 1; h <= 20; ++h) v += std::sin(h * phase) / (h * h);
            v *= 0.2 * std::sin(M_PI * inPhrase / 2.0);
        }
        s = s * 1664525u + 1013904223u;
        x[i] = static_cast<float>(v + 3.0e-4 * (static_cast<double>(s >> 8) / 16777216.0 - 0.5));
    }
    return x;
}

void BM_DesignPass(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const double seconds = static_cast<double>(state.range(0));
    const std::vector<float> take = voiceTake(seconds);
    const std::int64_t n = static_cast<std::int64_t>(take.size());
    const qm::TakeAnalysis analysis = qm::analyze(take.data(), n, nullptr, kRate);
    std::vector<float> out;
    for (auto _ : state) {
        qm::DesignContext context;
        const qm::ChainSettings block =
            qm::designPass(analysis, take.data(), n, 1, nullptr, out, nullptr, kRate, 100.0, 0.0f, context);
        benchmark::DoNotOptimize(&block);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel(analysis.valid ? "voiced take" : "take not analysed as voice");
}
BENCHMARK(BM_DesignPass)->Arg(15)->Arg(35)->Unit(benchmark::kMillisecond);

}  // namespace
