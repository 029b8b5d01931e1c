// Cost of recording a block into a running take: level, heard/silence rules and the half-band
// decimator (none at 48 kHz, one 32-tap stage at 96 kHz, two at 192 kHz), per input sample.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/FloatMode.h"
#include "shell/TakeRecorder.h"

namespace {

void BM_TakeRecorderRecord(benchmark::State& state) {
    oxl::enableFlushToZero();
    const double rate = static_cast<double>(state.range(0));
    constexpr std::int32_t kFrames = 512;
    std::vector<float> l(kFrames), r(kFrames);
    for (std::int32_t i = 0; i < kFrames; ++i) {
        l[static_cast<std::size_t>(i)] = 0.1f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * i / rate));
        r[static_cast<std::size_t>(i)] = l[static_cast<std::size_t>(i)];
    }
    oxl::TakeRecorder recorder;
    recorder.arm(rate);
    for (auto _ : state) {
        // Re-arm outside the timing before the take would end (30 s heard).
        if (recorder.heardSeconds.load(std::memory_order_relaxed) > 25.0f) {
            state.PauseTiming();
            recorder.state.store(oxl::TakeRecorder::kIdle);
            recorder.arm(rate);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(recorder.recordIfRunning(l.data(), r.data(), kFrames));
    }
    // ns per input sample; at 48 kHz the real-time budget is 20833 ns per sample.
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_TakeRecorderRecord)->Arg(48000)->Arg(96000)->Arg(192000);

}  // namespace
