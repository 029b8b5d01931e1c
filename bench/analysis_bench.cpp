// Analysis numerics on the worker thread: FFT per frame, YIN per frame, loudness per second of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "analysis/AnalysisFft.h"
#include "analysis/Loudness.h"
#include "analysis/YinPitch.h"
#include "platform/FloatMode.h"

namespace {

std::vector<float> noise(std::size_t n) {
    std::vector<float> x(n);
    std::uint32_t s = 12345u;
    for (auto& v : x) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    }
    return x;
}

void BM_PowerSpectrum(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const int n = static_cast<int>(state.range(0));
    qm::AnalysisFft fft;
    fft.plan(n);
    const std::vector<float> x = noise(static_cast<std::size_t>(n));
    const std::vector<double> frame(x.begin(), x.end());
    std::vector<double> out(static_cast<std::size_t>(n / 2 + 1));
    for (auto _ : state) {
        fft.powerSpectrum(frame.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PowerSpectrum)->Arg(4096)->Arg(16384);

// One analyser frame at 48 kHz: pitch rate 12 kHz, lags 10..218, window 420.
void BM_YinPitchFrame(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    std::vector<float> x(4000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(2.0 * 3.14159265 * 180.0 * double(i) / 12000.0));
    std::vector<float> lags(220);
    for (auto _ : state) {
        float f0 = 0.0f, ap = 0.0f;
        qm::yinPitch(x, 100, 420, 10, 218, lags, f0, ap, 12000.0);
        benchmark::DoNotOptimize(f0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_YinPitchFrame);

// Items are seconds of mono audio at 48 kHz.
void BM_IntegratedLoudnessPerSecond(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const std::vector<float> x = noise(48000 * 10);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::integratedLoudness(x.data(), nullptr, static_cast<std::int64_t>(x.size()), 48000.0));
    }
    state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_IntegratedLoudnessPerSecond);

}  // namespace
