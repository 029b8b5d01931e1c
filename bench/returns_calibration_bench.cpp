// The effect-return calibration of a design pass: the reverb and the delay return rendered alone over a
// 25 s excerpt at 48 kHz, and the whole stage (space design, both renders, both responses). Items are
// renders or stages.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "design/GenreProfile.h"
#include "design/ReturnsStage.h"
#include "engine/ChainSettings.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;

// 25 s of phrases: 1.5 s of a ten-harmonic voice, 0.5 s of near silence.
std::vector<float> excerpt() {
    std::vector<float> x(static_cast<std::size_t>(25.0 * kRate));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0.0;
        if (std::fmod(t, 2.0) < 1.5)
            for (int h = 1; h <= 10; ++h) v += 0.1 / h * std::sin(2.0 * 3.14159265358979323846 * 180.0 * h * t);
        x[i] = static_cast<float>(v);
    }
    return x;
}

qm::ChainSettings popBlock() {
    qm::ChainSettings b;
    qm::ChainSettings::setDefaults(b);
    const float* g = qm::styleProfile(1).g;
    for (int i = 0; i < 6; ++i) b[qm::cs::kReverb + i] = g[i == 0 ? 71 : 50 + i];
    for (int i = 0; i < 8; ++i) b[qm::cs::kReverbDuckDb + i] = g[57 + i];
    return b;
}

void BM_RenderWet(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const std::vector<float> x = excerpt();
    const qm::ChainSettings b = popBlock();
    const bool reverb = state.range(0) != 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(b.renderWet(x.data(), static_cast<std::int64_t>(x.size()), reverb, kRate, 120.0));
    state.SetLabel(reverb ? "reverb" : "delay");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderWet)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The stage as a pass runs it, on an analysis of the excerpt's phrases (2 s runs).
void BM_CalibrateReturns(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const std::vector<float> x = excerpt();
    qm::TakeAnalysis a;
    a.sampleRate = kRate;
    a.hopSize = 2048;
    a.activeSeconds = 19.0f;
    a.pitchMedian = 180.0f;
    for (std::size_t f = 0; f < x.size() / 2048; ++f)
        a.frameClasses.push_back(std::fmod(double(f) * 2048.0 / kRate, 2.0) < 1.5 ? qm::FrameClass::Voiced
                                                                                  : qm::FrameClass::Silent);
    for (auto _ : state) {
        qm::ChainSettings b;
        qm::ChainSettings::setDefaults(b);
        qm::calibrateReturns(a, qm::styleProfile(1), b, x.data(), static_cast<std::int64_t>(x.size()), 0.0f, kRate,
                             120.0);
        benchmark::DoNotOptimize(b.v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CalibrateReturns)->Unit(benchmark::kMillisecond);

}  // namespace
