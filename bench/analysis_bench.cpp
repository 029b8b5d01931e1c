// Analysis numerics on the worker thread: FFT per frame, YIN per frame, loudness per second of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "analysis/AnalysisFft.h"
#include "analysis/Loudness.h"
#include "analysis/TakeAnalyser.h"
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

// A take-like signal: 0.5 s notes of a ten-harmonic tone stepping over 110..330 Hz, every fourth note
// a pause, in a low noise floor.
std::vector<float> takeLike(double seconds, double rate) {
    const std::vector<float> floor = noise(static_cast<std::size_t>(seconds * rate));
    std::vector<float> x(floor.size());
    double phase = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const std::size_t note = static_cast<std::size_t>(static_cast<double>(i) / (0.5 * rate));
        const double f0 = 110.0 * (1.0 + static_cast<double>(note * 7 % 10) / 5.0);
        phase += 2.0 * 3.14159265358979323846 * f0 / rate;
        double v = 0.0;
        if (note % 4 != 3)
            for (int h = 1; h <= 10; ++h) v += std::sin(phase * h) / (h * h);
        x[i] = static_cast<float>(0.2 * v + 0.0005 * floor[i]);
    }
    return x;
}

// The whole take analysis; items are seconds of audio at 48 kHz.
void BM_AnalyzeTake(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const double seconds = static_cast<double>(state.range(0));
    const std::vector<float> x = takeLike(seconds, 48000.0);
    bool valid = false;
    for (auto _ : state) {
        const qm::TakeAnalysis a = qm::analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, 48000.0);
        benchmark::DoNotOptimize(a.voiceLevel);
        valid = a.valid;
    }
    state.counters["valid"] = valid ? 1.0 : 0.0;  // the full path ran
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnalyzeTake)->Arg(15)->Arg(35)->Unit(benchmark::kMillisecond);

}  // namespace
