// Spectral cleanup at 48 kHz with noise, room and breath reduction at work, one and two channels.
// The stage does all its work of a hop (512 frames: forward and inverse transforms per channel and
// the per-bin gains) in the block that completes the hop, so besides the average cost per sample
// the worst 64-frame block is reported (its real-time budget is 1.33 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "BenchCounters.h"
#include "engine/SpectralCleanup.h"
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
    st.enabled = 1;
    st.onSwitch = 1;
    st.noiseAmount = st.roomAmount = st.breathAmount = 1.0f;
    st.prepare(channels, kRate);
}

// A voiced tone in 0.3 s phrases with quiet noisy pauses, so every frame decision is taken.
std::vector<float> material() {
    std::vector<float> x(kFrames);
    unsigned seed = 1u;
    for (int i = 0; i < kFrames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = (seed >> 8) * (2.0 / 16777216.0) - 1.0;
        const bool phrase = (i / 14400) % 2 == 0;
        x[static_cast<std::size_t>(i)] =
            static_cast<float>((phrase ? 0.2 * std::sin(2.0 * 3.14159265358979 * 180.0 * i / kRate) : 0.0) + 0.002 * noise);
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
