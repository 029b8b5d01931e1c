// The hum and ring finder on 35 s takes: the pause spectrum (at most 40 windows per attempt) and the
// notch choice. Items are takes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/RingNotches.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Take {
    std::vector<float> x;
    std::vector<qm::FrameClass> classes;
    std::int32_t hop = 0;
};

// 2 s of a ten-harmonic voice, then 1 s of pause, repeated; a 50 Hz series and a 3.1 kHz ring under it
// all, in a low noise floor. The class list marks the voice (frames of half the analysis size).
Take takeAt(double rate) {
    const std::size_t n = static_cast<std::size_t>(35.0 * rate);
    Take t;
    t.hop = rate > 50000.0 ? 4096 : 2048;
    t.x.resize(n);
    std::uint32_t s = 12345u;
    for (std::size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        const double time = static_cast<double>(i) / rate;
        double v = 0.0003 * (static_cast<double>(s >> 8) / 16777216.0 - 0.5);
        for (int k = 1; k <= 8; ++k) v += 0.003 / k * std::sin(2.0 * kPi * 50.0 * k * time);
        v += 0.003 * std::sin(2.0 * kPi * 3100.0 * time);
        if (std::fmod(time, 3.0) < 2.0)
            for (int h = 1; h <= 10; ++h) v += 0.1 / h * std::sin(2.0 * kPi * 160.0 * h * time);
        t.x[i] = static_cast<float>(v);
    }
    t.classes.resize(n / static_cast<std::size_t>(t.hop));
    for (std::size_t f = 0; f < t.classes.size(); ++f) {
        const double time = static_cast<double>(f * static_cast<std::size_t>(t.hop)) / rate;
        t.classes[f] = std::fmod(time, 3.0) < 2.1 ? qm::FrameClass::Voiced : qm::FrameClass::Silent;
    }
    return t;
}

void BM_FindRingNotches(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const double rate = static_cast<double>(state.range(0));
    const Take t = takeAt(rate);
    qm::NotchSpec out[8];
    int found = 0;
    for (auto _ : state) {
        float hum = 0.0f;
        found = qm::findRingNotches(t.x.data(), static_cast<std::int64_t>(t.x.size()), t.classes, t.hop, out, 8, hum,
                                    rate);
        benchmark::DoNotOptimize(out);
    }
    state.counters["notches"] = found;  // hum found (the rings then find no room)
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindRingNotches)->Arg(44100)->Arg(48000)->Arg(96000)->Unit(benchmark::kMillisecond);

}  // namespace
