// The spectral cleanup design on a 35 s take at 48 kHz: the learning pass, the room fit, one and two
// cleanup renders as the design's spectral stage runs them without its caches, and the analysis into a
// gain log with the render from it that it runs with them. Items are seconds of take.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "SungLikeTake.h"
#include "analysis/LearningPass.h"
#include "analysis/TakeAnalyser.h"
#include "design/SpectralDesign.h"
#include "engine/SpectralCleanup.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;
constexpr double kSeconds = 35.0;

// The shared sung-like take, its analysis, and its designed block with resonance and noise depths
// held to at least 3 and 6 dB, so that a render does the work of both reductions.
struct BenchTake {
    std::vector<float> samples;
    qm::TakeAnalysis analysis;
    qm::ChainSettings block;

    BenchTake() {
        samples = bench::sungLikeTake(kSeconds, kRate);
        const std::size_t n = samples.size();
        analysis = qm::analyze(samples.data(), static_cast<std::int64_t>(n), nullptr, kRate);
        qm::ChainSettings::setDefaults(block);
        block[qm::cs::kValid] = 1.0f;
        qm::designSpectral(analysis, samples.data(), static_cast<std::int64_t>(n), 1, block, kRate);
        block[qm::cs::kSpectralOn] = 1.0f;
        block[qm::cs::kResonanceDepthDb] = std::max(block[qm::cs::kResonanceDepthDb], 3.0f);
        block[qm::cs::kNoiseDepthDb] = std::max(block[qm::cs::kNoiseDepthDb], 6.0f);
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

// The stage's path with the caches on: the analysis into a gain log, then the render from the log.
void BM_CleanupLoggedRender(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const BenchTake& t = take();
    for (auto _ : state) {
        std::vector<float> work = t.samples;
        qm::SpectralCleanup::GainLog log;
        qm::analyseSpectral(*qm::designerCleanup(t.block, kRate), work, log);
        const std::unique_ptr<qm::SpectralCleanup> render = qm::designerCleanup(t.block, kRate);
        render->replayFrom(&log);
        qm::renderSpectral(*render, work);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSeconds));
}
BENCHMARK(BM_CleanupLoggedRender)->Unit(benchmark::kMillisecond);

}  // namespace
