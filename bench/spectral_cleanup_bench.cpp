// Spectral cleanup at 48 kHz with every reduction at work (noise, room, breath, resonance, de-click),
// one and two channels. The stage does all its work of a hop (512 frames: forward and inverse
// transforms per channel, the envelopes, the click detector and the per-bin gains) in the block that
// completes the hop, so besides the average cost per sample the worst 64-frame block is reported
// (its real-time budget is 1.33 ms). The two detectors are also timed per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "BenchCounters.h"
#include "engine/SpectralCleanup.h"
#include "engine/SpectralKernels.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kFrames = 48000;

void prepareStage(qm::SpectralCleanup& st, int channels) {
    namespace cs = qm::cs;
    qm::ChainSettings::setDefaults(st.settings);
    st.settings[cs::kValid] = 1.0f;
    st.settings[cs::kSpectralOn] = 1.0f;
    st.settings[cs::kNoiseDepthDb] = 12.0f;
    st.settings[cs::kQuietLevelDb] = -55.0f;
    st.settings[cs::kRoomDepthDb] = 10.0f;
    st.settings[cs::kRoomRatio] = 0.3f;
    st.settings[cs::kBreathDepthDb] = 10.0f;
    st.settings[cs::kSpectralPitchHz] = 180.0f;
    st.settings[cs::kResonanceDepthDb] = 6.0f;
    st.settings[cs::kSpectralStyleValue] = 2.0f;
    st.settings[cs::kResonanceMapOn] = 1.0f;
    st.settings[cs::kResonanceThresholdDb] = 3.0f;
    for (int i = 0; i < cs::kCurvePoints; ++i) {
        st.settings[cs::kResonanceMap + i] = 10.0f;
        st.settings[cs::kResonanceMakeup + i] = 1.0f;
    }
    st.settings[cs::kDeClickDepthDb] = 18.0f;
    st.enabled = 1;
    st.onSwitch = 1;
    st.noiseAmount = st.roomAmount = st.breathAmount = st.resonanceAmount = 1.0f;
    st.prepare(channels, kRate);
}

// A voiced tone in 0.3 s phrases with quiet noisy pauses and a click every 0.1 s in them, so every
// frame decision is taken.
std::vector<float> material() {
    std::vector<float> x(kFrames);
    unsigned seed = 1u;
    for (int i = 0; i < kFrames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = (seed >> 8) * (2.0 / 16777216.0) - 1.0;
        const bool phrase = (i / 14400) % 2 == 0;
        const double click = !phrase && i % 4800 < 4 ? (i % 2 ? -0.2 : 0.2) : 0.0;
        x[static_cast<std::size_t>(i)] =
            static_cast<float>((phrase ? 0.2 * std::sin(2.0 * 3.14159265358979 * 180.0 * i / kRate) : 0.0) + 0.002 * noise + click);
    }
    return x;
}

// Feeds the next block of the material to both channels and runs the stage on it.
struct Feed {
    qm::SpectralCleanup stage;
    std::vector<float> source = material();
    std::vector<float> left, right;
    int pos = 0;
    Feed(int channels, int block) : left(static_cast<std::size_t>(block)), right(static_cast<std::size_t>(block)) {
        prepareStage(stage, channels);
    }
    void next() noexcept {
        const int n = static_cast<int>(left.size());
        std::copy_n(source.begin() + pos, n, left.begin());
        std::copy_n(source.begin() + pos, n, right.begin());
        float* ch[2] = {left.data(), right.data()};
        stage.process(ch, n);
        benchmark::DoNotOptimize(left.data());
        pos = (pos + n) % (kFrames - n);
    }
};

void BM_SpectralCleanup(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const int channels = static_cast<int>(state.range(0));
    constexpr int kBlock = 256;
    Feed feed(channels, kBlock);
    for (auto _ : state) feed.next();
    bench::setPerSampleCounters(state, static_cast<double>(state.iterations()) * kBlock * channels);
}
BENCHMARK(BM_SpectralCleanup)->ArgName("channels")->Arg(1)->Arg(2);

// One iteration is one hop in eight 64-frame blocks, each timed: the largest is the block that ran
// the frame.
void BM_SpectralCleanupWorstBlock(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const int channels = static_cast<int>(state.range(0));
    constexpr int kBlock = 64;
    Feed feed(channels, kBlock);
    const int hop = feed.stage.hop();
    double worstNs = 0.0, frameBlockNsSum = 0.0;
    for (auto _ : state) {
        double hopWorstNs = 0.0;
        for (int b = 0; b < hop / kBlock; ++b) {
            const auto t0 = std::chrono::steady_clock::now();
            feed.next();  // the copy in is timed too: 128 floats, noise beside the frame's work
            const auto t1 = std::chrono::steady_clock::now();
            hopWorstNs = std::max(hopWorstNs, std::chrono::duration<double, std::nano>(t1 - t0).count());
        }
        worstNs = std::max(worstNs, hopWorstNs);
        frameBlockNsSum += hopWorstNs;
    }
    bench::setPerSampleCounters(state, static_cast<double>(state.iterations()) * hop * channels);
    // The block that runs the frame, on average, and the single worst block seen (which on a busy
    // machine also holds the times the thread was preempted).
    const double frameBlockNs = frameBlockNsSum / std::max<double>(1.0, static_cast<double>(state.iterations()));
    state.counters["frame_block_us"] = frameBlockNs * 1e-3;
    state.counters["frame_block_rt_percent"] = frameBlockNs * 1e-9 / (kBlock / kRate) * 100.0;
    state.counters["worst_block_us"] = worstNs * 1e-3;
}
BENCHMARK(BM_SpectralCleanupWorstBlock)->ArgName("channels")->Arg(1)->Arg(2);

}  // namespace

namespace {

// The envelopes of one 2048-point power spectrum (1025 bins) of a harmonic voice at F0 = 180 Hz.
void BM_BinPeakDb(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::SpectralCleanup st;
    st.prepare(1, kRate);
    st.setPitchWidths(180.0);
    std::vector<float> power(static_cast<std::size_t>(st.bins())), peak(power.size()), smooth(power.size());
    for (std::size_t k = 0; k < power.size(); ++k) {
        const double harmonic = std::fmod(static_cast<double>(k) * st.binWidthHz(), 180.0) < st.binWidthHz() ? 1.0 : 1e-4;
        power[k] = static_cast<float>(harmonic / (1.0 + k * 0.01));
    }
    for (auto _ : state) {
        qm::binPeakDb(st, power.data(), peak.data(), smooth.data());
        benchmark::DoNotOptimize(smooth.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BinPeakDb);

// One hop of the de-click: 10 context slices with a click, 20 continuation slices.
void BM_ClickGainMask(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    std::vector<float> energy(10, 1e-7f), peak(10, 5e-4f), next(20, 1e-7f), nextPeak(20, 5e-4f), gains(10);
    energy[4] = 1e-4f;
    peak[4] = 0.05f;
    int clickState = 0;
    float confidence = 1.0f;
    for (auto _ : state) {
        clickState = 0;
        const int n = qm::clickGainMask(energy.data(), peak.data(), 10, next.data(), nextPeak.data(), 20, gains.data(),
                                        &clickState, 1e-7f, -70.0f, -70.0f, -49.0f, 18.0f, &confidence, nullptr);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(gains.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClickGainMask);

}  // namespace
