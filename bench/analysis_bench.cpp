// Analysis numerics on the worker thread: FFT per frame, YIN per frame, loudness per second of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "analysis/AnalysisFft.h"
#include "analysis/KeyDetection.h"
#include "analysis/Loudness.h"
#include "analysis/SpectralStats.h"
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

// Key detection of a whole take: one pitch analysis per 256-sample hop; items are seconds of audio.
void BM_DetectKey(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const std::vector<float> x = takeLike(35.0, 48000.0);
    float pitched = 0.0f;
    for (auto _ : state) {
        const qm::KeyResult k = qm::detectKey(x.data(), static_cast<std::int64_t>(x.size()), 48000.0);
        benchmark::DoNotOptimize(k.tonic);
        pitched = k.pitchedSeconds;
    }
    state.counters["pitched_s"] = pitched;  // the whole track was built
    state.SetItemsProcessed(state.iterations() * 35);
}
BENCHMARK(BM_DetectKey)->Unit(benchmark::kMillisecond);

// Mean power spectra (2049 bins at 48 kHz) of a take's frames: all, first half and second half.
struct TakeSpectra {
    std::vector<double> all, low, high;
};
TakeSpectra takeSpectra(const std::vector<float>& x) {
    TakeSpectra s{std::vector<double>(2049, 0.0), std::vector<double>(2049, 0.0), std::vector<double>(2049, 0.0)};
    qm::AnalysisFft fft;
    fft.plan(4096);
    std::vector<double> frame(4096), power(2049);
    const std::size_t frames = (x.size() - 4096) / 2048 + 1;
    for (std::size_t m = 0; m < frames; ++m) {
        for (std::size_t i = 0; i < 4096; ++i)
            frame[i] = x[m * 2048 + i] * (0.5 - 0.5 * std::cos(2.0 * 3.14159265358979323846 * double(i) / 4096.0));
        fft.powerSpectrum(frame.data(), power.data());
        std::vector<double>& half = 2 * m < frames ? s.low : s.high;
        for (std::size_t k = 0; k < power.size(); ++k) {
            half[k] += power[k] / double(frames);
            s.all[k] += power[k] / double(frames);
        }
    }
    return s;
}

// The resonance search on the class spectra of a 35 s take at 48 kHz (three 2049-bin means, each smoothed
// twice); items are searches.
void BM_ResonancePeaks(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const TakeSpectra s = takeSpectra(takeLike(35.0, 48000.0));
    std::vector<qm::ResonancePeak> out;
    for (auto _ : state) {
        qm::resonancePeaks(s.all, s.low, s.high, 300, 300, out, 48000.0 / 4096, 9000.0);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResonancePeaks)->Unit(benchmark::kMicrosecond);

// The harmonic envelope of one voiced frame (4096-point spectrum at 48 kHz, 220 Hz, harmonics up to
// 4.5 kHz) into the twelfth-octave bands; items are frames.
void BM_HarmonicLevelsPerFrame(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const TakeSpectra s = takeSpectra(takeLike(2.0, 48000.0));
    std::vector<float> centres;
    for (double f = 50.0; f <= 20000.0; f *= 1.0594630943592953) centres.push_back(static_cast<float>(f));
    std::vector<double> levels, sums(centres.size(), 0.0);
    std::vector<std::int32_t> counts(centres.size(), 0);
    for (auto _ : state) {
        qm::harmonicLevels(s.all.data(), s.all.size(), centres, levels, sums, counts, 48000.0 / 4096, 220.0, 4500.0);
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HarmonicLevelsPerFrame);

}  // namespace
