// Cost of pitch detection and correction. BM_PitchDetectorAnalyzeFrame: one frame analysis at
// N = 2048 (44.1 kHz), per call; it runs every 256 samples, 172 times a second. BM_PitchCorrector:
// the corrector switched on, analyze + process on 256-frame stereo blocks of a sung-like tone, per
// frame (items/s = frames/s); real time at 48 kHz is 48000 frames/s. Arg: 0 no shift, 1 a
// transposition of +5 semitones with a formant shift of -3 (the stretched-read path).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/FloatMode.h"
#include "rack/PitchCorrector.h"
#include "rack/SuiteSettings.h"
#include "rack/dsp/PitchDetector.h"

namespace {

// A 196 Hz tone with harmonics and a slow vibrato, at about -12 dBFS.
std::vector<float> voiceLike(std::size_t n, double rate) {
    std::vector<float> x(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double f = 196.0 * std::exp2(0.3 / 12.0 * std::sin(2.0 * std::numbers::pi * 5.0 * double(i) / rate));
        phase += 2.0 * std::numbers::pi * f / rate;
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
        x[i] = static_cast<float>(0.15 * v);
    }
    return x;
}

void BM_PitchDetectorAnalyzeFrame(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::PitchDetector d;
    d.prepare(44100.0);
    for (float v : voiceLike(2048, 44100.0)) d.push(v);
    for (auto _ : state) {
        d.analyzeFrame();
        benchmark::DoNotOptimize(d.pitchHz());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PitchDetectorAnalyzeFrame);

void BM_PitchCorrector(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const double rate = 48000.0;
    qm::suite::PitchCorrector pc;
    pc.prepare(rate);
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    if (state.range(0)) {
        s[qm::suite::PitchCorrector::kRowShift] = 5.0f;
        s[qm::suite::PitchCorrector::kRowFormant] = -3.0f;
    }
    pc.applySettings(s, true);
    pc.ramp.current = 1.0f;
    const std::size_t total = 48000;
    const auto source = voiceLike(total, rate);
    std::vector<float> l(256), r(256);
    std::size_t pos = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < 256; ++i) l[i] = r[i] = source[(pos + i) % total];
        pos = (pos + 256) % total;
        pc.analyze(l.data(), r.data(), 256);
        pc.process({l.data(), r.data()}, 256);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_PitchCorrector)->Arg(0)->Arg(1);

}  // namespace
