// Cost of the chain's dynamics modules per sample (stereo, 48 kHz, blocks of 256): the compressor
// in both detector modes, its gain computer alone (per call), the split-band stage active and idle,
// and the dynamic EQ bank with its eight bands all cutting. ns_per_sample counts channel samples;
// rt_percent is the share of the real-time budget at 48 kHz stereo.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "BenchCounters.h"
#include "engine/ChainCompressor.h"
#include "engine/DynamicEqBank.h"
#include "platform/FloatMode.h"
#include "rack/dsp/SplitBandDynamics.h"

namespace {

constexpr int kBlock = 256;
constexpr double kRate = 48000.0;

// A voice-like block source: a vowel partial with bursts of bright noise.
std::vector<float> source(int frames) {
    std::vector<float> x(static_cast<std::size_t>(frames));
    unsigned s = 12345;
    for (int i = 0; i < frames; ++i) {
        s = s * 1664525u + 1013904223u;
        const float noise = float(int(s >> 9) - (1 << 22)) / float(1 << 23);
        x[static_cast<std::size_t>(i)] =
            0.3f * std::sin(0.03f * float(i)) + ((i / 4800) % 2 ? 0.3f * noise : 0.0f);
    }
    return x;
}

// Runs `process(l, r)` over the source in blocks of 256 and reports per channel sample.
template <class Process>
void runBlocks(benchmark::State& state, Process process) {
    oxl::ScopedFlushToZero ftz;
    constexpr int kFrames = 48000;
    const auto x = source(kFrames);
    std::vector<float> l(kBlock), r(kBlock);
    int pos = 0;
    for (auto _ : state) {
        std::copy_n(x.begin() + pos, kBlock, l.begin());
        std::copy_n(x.begin() + pos, kBlock, r.begin());
        process(qm::StereoBlock{l.data(), r.data()});
        benchmark::DoNotOptimize(l.data());
        pos = (pos + kBlock) % (kFrames - kBlock);
    }
    bench::setPerSampleCounters(state, static_cast<double>(state.iterations()) * kBlock * 2);
}

// Arg: detector mode (0 peak, 1 power with two release paths).
void BM_ChainCompressor(benchmark::State& state) {
    qm::ChainCompressor c;
    c.prepare(2, kRate, int(state.range(0)));
    c.configure(-30.0f, 4.0f, 6.0f, 1.0f, 70.0f, 900.0f, 3.0f, 0.8f, true);
    runBlocks(state, [&](qm::StereoBlock b) { c.process(b, kBlock); });
}
BENCHMARK(BM_ChainCompressor)->ArgName("mode")->Arg(0)->Arg(1);

// The gain computer alone, as the designer calls it; items = calls.
void BM_ChainCompressorComputeGain(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::ChainCompressor c;
    c.prepare(1, kRate, int(state.range(0)));
    c.configure(-30.0f, 4.0f, 6.0f, 1.0f, 70.0f, 900.0f, 0.0f, 1.0f, true);
    const auto x = source(4096);
    std::size_t i = 0;
    for (auto _ : state) {
        const float v = x[i];
        benchmark::DoNotOptimize(c.computeGain(std::fabs(v), v * v));
        i = (i + 1) & 4095;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChainCompressorComputeGain)->ArgName("mode")->Arg(0)->Arg(1);

// Arg 1: on (the de-esser, 0.8 ms look-ahead); 0: switched off, the idle path (detector and delay).
void BM_SplitBandDynamics(benchmark::State& state) {
    qm::SplitBandDynamics d;
    d.prepare(2, kRate, 0.8f);
    d.configure(6500.0f, 4500.0f, -25.0f, 5.0f, 10.0f, state.range(0) != 0);
    runBlocks(state, [&](qm::StereoBlock b) { d.process(b, kBlock); });
}
BENCHMARK(BM_SplitBandDynamics)->ArgName("on")->Arg(0)->Arg(1);

// The 8-band sibilance bank with every band cutting (thresholds far below the levels), and the
// 6-band high bank likewise.
void BM_DynamicEqBank(benchmark::State& state) {
    const bool sibilance = state.range(0) == 8;
    qm::DynamicEqBank bank;
    bank.prepare(2, sibilance ? qm::kSibilanceBankDetector : qm::kHighBankDetector, kRate);
    qm::BankBandSpec bands[qm::DynamicEqBank::kMaxBands];
    for (int j = 0; j < qm::DynamicEqBank::kMaxBands; ++j)
        bands[j] = {(sibilance ? 2500.0f : 180.0f) * std::pow(1.26f, float(j)), 3.0f, -80.0f, 3.0f, 0.6f,
                    -80.0f, 8.0f, 0.8f};
    bank.setBands(bands, int(state.range(0)), 1.0f, 1.0f, 0.0f);
    runBlocks(state, [&](qm::StereoBlock b) { bank.process(b, kBlock); });
}
BENCHMARK(BM_DynamicEqBank)->ArgName("bands")->Arg(6)->Arg(8);

}  // namespace
