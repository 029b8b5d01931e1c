// The spectral cleanup design on a 35 s take at 48 kHz: the learning pass, the room fit, and one and
// two cleanup renders as the design's spectral stage runs them. Items are seconds of take.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "analysis/LearningPass.h"
#include "analysis/TakeAnalyser.h"
#include "design/SpectralDesign.h"
#include "engine/SpectralCleanup.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;
constexpr double kSeconds = 35.0;

// Notes of 0.6 s (a pulse-rich tone with vibrato) and pauses of 0.4 s over a -60 dB noise floor.
struct BenchTake {
    std::vector<float> samples;
    qm::TakeAnalysis analysis;
    qm::ChainSettings block;

    BenchTake() {
        const std::size_t n = static_cast<std::size_t>(kSeconds * kRate);
        samples.assign(n, 0.0f);
        std::uint32_t seed = 12345u;
        double phase = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 2e-3;
            const double t = static_cast<double>(i) / kRate;
            const double inNote = std::fmod(t, 1.0);
            double v = 0.0;
            if (inNote < 0.6) {
                phase += 160.0 * (1.0 + 0.01 * std::sin(2.0 * M_PI * 5.5 * t)) / kRate;
                for (int k = 1; k < 40; ++k) v += std::sin(2.0 * M_PI * k * phase) / k;
            }
            samples[i] = static_cast<float>(0.05 * v + noise);
        }
        analysis = qm::analyze(samples.data(), static_cast<std::int64_t>(n), nullptr, kRate);
        qm::ChainSettings::setDefaults(block);
        block[qm::cs::kValid] = 1.0f;
        qm::designSpectral(analysis, samples.data(), static_cast<std::int64_t>(n), 1, block, kRate);
        block[qm::cs::kSpectralOn] = 1.0f;
    }
};

const BenchTake& take() {
    static const BenchTake t;
    return t;
}

void BM_Learn(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const BenchTake& t = take();
    for (auto _ : state) {
        qm::ChainSettings s = t.block;
        const qm::LearnStats st = qm::learn(t.samples.data(), static_cast<std::int64_t>(t.samples.size()), t.analysis, s, kRate);
        benchmark::DoNotOptimize(st);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSeconds));
}
BENCHMARK(BM_Learn)->Unit(benchmark::kMillisecond);

void BM_FitRoom(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const BenchTake& t = take();
    for (auto _ : state) {
        const qm::RoomFit f = qm::fitRoom(t.samples.data(), static_cast<std::int64_t>(t.samples.size()), t.analysis, kRate);
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSeconds));
}
BENCHMARK(BM_FitRoom)->Unit(benchmark::kMillisecond);

// Arg: the number of renders (1, or 2 when a make-up is rendered again).
void BM_CleanupRenders(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const BenchTake& t = take();
    for (auto _ : state) {
        for (int r = 0; r < state.range(0); ++r) {
            std::vector<float> work = t.samples;
            qm::renderSpectral(*qm::designerCleanup(t.block, kRate), work);
            benchmark::DoNotOptimize(work.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSeconds));
}
BENCHMARK(BM_CleanupRenders)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
