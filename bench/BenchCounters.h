#pragma once
// The per-sample counters of the audio benchmarks: ns per channel sample, and the share of the
// real-time budget at 48 kHz stereo (96000 channel samples per second).
#include <benchmark/benchmark.h>

namespace bench {

inline void setPerSampleCounters(benchmark::State& state, double channelSamples) {
    state.counters["ns_per_sample"] =
        benchmark::Counter(channelSamples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rt_percent"] =
        benchmark::Counter(channelSamples / 9.6e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace bench
