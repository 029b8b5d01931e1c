// Cost of the chain's dynamics modules per sample (stereo, 48 kHz, blocks of 256): the compressor
// in both detector modes, its gain computer alone (per call and over runs), the split-band stage
// active and idle, and the dynamic EQ bank with its eight bands all cutting, also as the designer
// renders it (mono, blocks of 480). ns_per_sample counts channel samples; rt_percent is the share of
// the real-time budget at 48 kHz stereo.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "BlockSource.h"
#include "engine/ChainCompressor.h"
#include "engine/DynamicEqBank.h"
#include "platform/FloatMode.h"
#include "rack/dsp/SplitBandDynamics.h"

namespace {

constexpr int kBlock = bench::kBlockFrames;
constexpr double kRate = 48000.0;

// Arg: detector mode (0 peak, 1 power with two release paths).
void BM_ChainCompressor(benchmark::State& state) {
    qm::ChainCompressor c;
    c.prepare(2, kRate, int(state.range(0)));
    c.configure(-30.0f, 4.0f, 6.0f, 1.0f, 70.0f, 900.0f, 3.0f, 0.8f, true);
    bench::runStereoBlocks(state, [&](qm::StereoBlock b) { c.process(b, kBlock); });
}
BENCHMARK(BM_ChainCompressor)->ArgName("mode")->Arg(0)->Arg(1);

// A mono gain computer in the given mode, mix 1 and no make-up, as the designer sets one up.
qm::ChainCompressor gainComputer(int mode) {
    qm::ChainCompressor c;
    c.prepare(1, kRate, mode);
    c.configure(-30.0f, 4.0f, 6.0f, 1.0f, 70.0f, 900.0f, 0.0f, 1.0f, true);
    return c;
}

// The gain computer alone, as the designer calls it; items = calls.
void BM_ChainCompressorComputeGain(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::ChainCompressor c = gainComputer(int(state.range(0)));
    const auto x = bench::voiceLikeSource(4096);
    std::size_t i = 0;
    for (auto _ : state) {
        const float v = x[i];
        benchmark::DoNotOptimize(c.computeGain(std::fabs(v), v * v));
        i = (i + 1) & 4095;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChainCompressorComputeGain)->ArgName("mode")->Arg(0)->Arg(1);

// Its run form over 256 values at a time, as the designer's walks call it; items = values.
void BM_ChainCompressorComputeGains(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::ChainCompressor c = gainComputer(int(state.range(0)));
    const auto x = bench::voiceLikeSource(4096);
    std::vector<float> peak(x.size()), power(x.size()), out(256);
    for (std::size_t i = 0; i < x.size(); ++i) {
        peak[i] = std::fabs(x[i]);
        power[i] = x[i] * x[i];
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.computeGains(peak.data() + i, power.data() + i, out.data(), 256, 0.0));
        i = (i + 256) & 4095;
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_ChainCompressorComputeGains)->ArgName("mode")->Arg(0)->Arg(1);

// A mono compressor over a second of voice in blocks of 480, as the designer's trial renders run it
// (mix 1, no make-up); arg: detector mode.
void BM_ChainCompressorRender(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    constexpr int kFrames = 48000;
    qm::ChainCompressor c = gainComputer(int(state.range(0)));
    const auto x = bench::voiceLikeSource(kFrames);
    std::vector<float> y(kFrames);
    for (auto _ : state) {
        c.clear();
        std::copy(x.begin(), x.end(), y.begin());
        for (int pos = 0; pos < kFrames; pos += 480) c.process({y.data() + pos, y.data() + pos}, 480);
        benchmark::DoNotOptimize(y.data());
    }
    bench::setPerSampleCounters(state, static_cast<double>(state.iterations()) * kFrames);
}
BENCHMARK(BM_ChainCompressorRender)->ArgName("mode")->Arg(0)->Arg(1);

// Arg 1: on (the de-esser, 0.8 ms look-ahead); 0: switched off, the idle path (detector and delay).
void BM_SplitBandDynamics(benchmark::State& state) {
    qm::SplitBandDynamics d;
    d.prepare(2, kRate, 0.8f);
    d.configure(6500.0f, 4500.0f, -25.0f, 5.0f, 10.0f, state.range(0) != 0);
    bench::runStereoBlocks(state, [&](qm::StereoBlock b) { d.process(b, kBlock); });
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
    bench::runStereoBlocks(state, [&](qm::StereoBlock b) { bank.process(b, kBlock); });
}
BENCHMARK(BM_DynamicEqBank)->ArgName("bands")->Arg(6)->Arg(8);

// The sibilance bank as the designer's correction renders run it: one channel, fixed bands, the
// reference level and blend replayed from a first render (arg 1) or detected (arg 0).
void BM_DynamicEqBankRender(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    constexpr int kFrames = 48000;
    std::vector<float> referenceDb(kFrames), blend(kFrames);
    qm::BankBandSpec bands[qm::DynamicEqBank::kMaxBands];
    for (int j = 0; j < qm::DynamicEqBank::kMaxBands; ++j)
        bands[j] = {2500.0f * std::pow(1.26f, float(j)), 3.0f, -80.0f, 3.0f, 0.6f, -80.0f, 8.0f, 0.8f};
    qm::DynamicEqBank bank;
    const auto start = [&](bool replay) {
        bank.prepare(1, qm::kSibilanceBankDetector, kRate);
        bank.setBands(bands, qm::DynamicEqBank::kMaxBands, 1.0f, 1.0f, 0.0f);
        bank.setFixedBands(true);
        bank.shareDetector(referenceDb.data(), blend.data(), kFrames, replay);
    };
    const auto x = bench::voiceLikeSource(kFrames);
    std::vector<float> y(kFrames);
    const bool replay = state.range(0) != 0;
    start(false);
    std::copy(x.begin(), x.end(), y.begin());
    bank.process({y.data(), y.data()}, kFrames);  // records what the replaying renders read
    for (auto _ : state) {
        start(replay);
        std::copy(x.begin(), x.end(), y.begin());
        for (int pos = 0; pos < kFrames; pos += 480) bank.process({y.data() + pos, y.data() + pos}, 480);
        benchmark::DoNotOptimize(y.data());
    }
    bench::setPerSampleCounters(state, static_cast<double>(state.iterations()) * kFrames);
}
BENCHMARK(BM_DynamicEqBankRender)->ArgName("replay")->Arg(0)->Arg(1);

}  // namespace
