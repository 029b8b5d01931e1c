// The tone fit on the analysis of a 35 s take at 48 kHz: one solve of the six bands, and the whole fit
// (about 230 solves over two sweeps of candidate positions).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "analysis/TakeAnalyser.h"
#include "design/GenreProfile.h"
#include "design/ToneFit.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;

// A sung-like take: phrases of a gliding pulse-rich tone (harmonics falling 9 dB per octave up to
// 0.45 x rate, a formant bump near 700 Hz and a presence bump near 3 kHz) with light noise, and short
// pauses between them. Unlike bench::sungLikeTake (ten harmonics) its top reaches past 10.5 kHz, so the
// fit runs with all six bands, its costliest case.
std::vector<float> voiceTake(double seconds) {
    const std::size_t n = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> x(n);
    std::uint32_t s = 2024u;
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        const double inPhrase = std::fmod(t, 3.5);
        s = s * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(s >> 8) / 16777216.0 - 0.5) * 0.004;
        if (inPhrase > 3.0) {
            x[i] = static_cast<float>(noise * 0.1);
            continue;
        }
        const double f0 = 160.0 * std::pow(2.0, (std::floor(t / 0.7) * 3.0 - 12.0 * std::floor(t / 4.2)) / 12.0) *
                          (1.0 + 0.01 * std::sin(2.0 * std::numbers::pi * 5.5 * t));
        phase += 2.0 * std::numbers::pi * f0 / kRate;
        double v = 0.0;
        for (int h = 1; h * f0 < 0.45 * kRate && h < 60; ++h) {
            const double f = h * f0;
            const double formant = 1.0 + 2.0 * std::exp(-std::pow(std::log2(f / 700.0) / 0.3, 2.0)) +
                                   std::exp(-std::pow(std::log2(f / 3000.0) / 0.4, 2.0));
            v += formant * std::pow(double(h), -1.5) * std::sin(h * phase);
        }
        x[i] = static_cast<float>(0.1 * v + noise);
    }
    return x;
}

const qm::TakeAnalysis& analysis() {
    static const qm::TakeAnalysis a = [] {
        const std::vector<float> x = voiceTake(35.0);
        return qm::analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, kRate);
    }();
    return a;
}

qm::ChainSettings startBlock() {
    qm::ChainSettings s;
    qm::ChainSettings::setDefaults(s);
    s[qm::cs::kStyleIndex] = 1.0f;
    s[qm::cs::kBandLowCut + 2] = 80.0f;
    return s;
}

void BM_SolveGains(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const qm::ChainSettings block = startBlock();
    qm::ToneFitPlan plan = qm::planToneFit(analysis(), qm::styleProfile(1), nullptr, block, nullptr);
    qm::FitGridCache grids;
    for (auto _ : state) {
        qm::solveGains(plan.bands, plan.data, plan.sampleRate, grids);
        benchmark::DoNotOptimize(plan.bands.data());
    }
    state.counters["bands"] = static_cast<double>(plan.bands.size());
}
BENCHMARK(BM_SolveGains)->Unit(benchmark::kMicrosecond);

void BM_FitTone(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const qm::TakeAnalysis& a = analysis();
    qm::FitGridCache grids;
    for (auto _ : state) {
        qm::ChainSettings block = startBlock();
        qm::fitTone(a, qm::styleProfile(1), nullptr, block, nullptr, grids);
        benchmark::DoNotOptimize(block.v);
    }
}
BENCHMARK(BM_FitTone)->Unit(benchmark::kMillisecond);

}  // namespace
