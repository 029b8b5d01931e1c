// Cost of the engine's frame per sample (stereo, 48 kHz, pieces of 256): dry alignment, the chain's
// modules as they stand, the wet/dry output loop. "enabled" runs the chain on a valid block with
// every stage neutral; "disabled" is the dry path and output loop alone.
//
// The whole engine as a user runs it: a designed-looking block with every stage in use (the spectral
// stage with all its reductions, de-clip, saturation, both banks, the three returns) on speech-like
// material, in the three modes; silence after speech (denormal stalls would show here); the worst
// 64-frame block (the one that runs a spectral hop) against the average one; and applySettings with
// every macro moving each block (resolved bands, sibilance correction, spectral update, reverb
// design, saturator tone).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "BenchCounters.h"
#include "engine/ChainEngine.h"
#include "support/DesignedTake.h"

namespace {

constexpr double kRate = 48000.0;

void BM_ChainEngine(benchmark::State& state) {
    const bool enabled = state.range(0) != 0;
    constexpr int kFrames = 48000, kBlock = 256;
    std::vector<float> source(kFrames);
    for (int i = 0; i < kFrames; ++i)
        source[static_cast<std::size_t>(i)] = static_cast<float>(0.25 * std::sin(0.05 * i) * std::sin(0.0007 * i));

    qm::ChainEngine e;
    e.prepare(kRate);
    qm::ChainSettings s;
    qm::ChainSettings::setDefaults(s);
    s[qm::cs::kValid] = enabled ? 1.0f : 0.0f;
    e.setSettings(s, true);
    e.wetTarget = e.wetCurrent = 1.0f;
    e.snap = false;

    std::vector<float> l(kBlock), r(kBlock);
    qm::ChainMeters meters;
    int pos = 0;
    for (auto _ : state) {
        std::copy_n(source.begin() + pos, kBlock, l.begin());
        std::copy_n(source.begin() + pos, kBlock, r.begin());
        e.frameCounter += kBlock;
        e.process({l.data(), r.data()}, kBlock, meters);
        benchmark::DoNotOptimize(l.data());
        pos = (pos + kBlock) % (kFrames - kBlock);
    }
    bench::setPerSampleCounters(state, static_cast<double>(state.iterations()) * kBlock * 2);
}
BENCHMARK(BM_ChainEngine)->ArgName("enabled")->Arg(0)->Arg(1);

constexpr fixture::EngineMode kModes[] = {fixture::EngineMode::Full, fixture::EngineMode::Light,
                                          fixture::EngineMode::LowLatency};

std::unique_ptr<qm::ChainEngine> busyEngine(int mode = 0, const qm::ChainSettings& block = fixture::everyStageBlock()) {
    return fixture::runningEngine(block, kModes[mode]);
}

// Feeds the speech-like take in pieces of `frames`, round and round.
struct SpeechFeed {
    fixture::Take take = fixture::speechLike();
    std::vector<float> l, r;
    std::size_t pos = 0;
    qm::ChainMeters meters;
    explicit SpeechFeed(int frames) : l(static_cast<std::size_t>(frames)), r(static_cast<std::size_t>(frames)) {}
    void next(qm::ChainEngine& e, bool silent = false) {
        const std::size_t n = l.size();
        if (silent) {
            std::fill(l.begin(), l.end(), 0.0f);
            std::fill(r.begin(), r.end(), 0.0f);
        } else {
            if (pos + n > take.left.size()) pos = 0;
            std::copy_n(take.left.begin() + static_cast<std::ptrdiff_t>(pos), n, l.begin());
            std::copy_n(take.right.begin() + static_cast<std::ptrdiff_t>(pos), n, r.begin());
            pos += n;
        }
        e.frameCounter += static_cast<std::int64_t>(n);
        e.process({l.data(), r.data()}, static_cast<int>(n), meters);
        benchmark::DoNotOptimize(l.data());
        meters = qm::ChainMeters{};
    }
};

// The whole engine in full, light and low-latency mode, every stage in use, speech-like input.
void BM_ChainEngineEveryStage(benchmark::State& state) {
    auto e = busyEngine(static_cast<int>(state.range(0)));
    SpeechFeed feed(256);
    for (auto _ : state) feed.next(*e);
    bench::setPerSampleCounters(state, static_cast<double>(state.iterations()) * 256 * 2);
}
BENCHMARK(BM_ChainEngineEveryStage)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);  // full, light, low latency

// Each stage of the chain alone (the engine with only that stage's floats in use; "none" is the
// transparent block, "all" every stage), full mode, speech-like input: a stage's own cost is its
// figure minus the "none" one. bench/insn_counts.sh counts the same runs on arm64 and armhf.
void BM_ChainEngineStage(benchmark::State& state) {
    const int stage = static_cast<int>(state.range(0));
    state.SetLabel(fixture::kStages[stage].name);
    auto e = busyEngine(0, fixture::stageBlock(stage));
    SpeechFeed feed(256);
    for (auto _ : state) feed.next(*e);
    bench::setPerSampleCounters(state, static_cast<double>(state.iterations()) * 256 * 2);
}
BENCHMARK(BM_ChainEngineStage)->ArgName("stage")->DenseRange(0, fixture::kStageCount - 1);

// Digital silence after 3 s of speech, for 60 s and on: every filter, envelope and reverb tail decays
// towards the denormal range. Compared with the full-mode speech figure above.
void BM_ChainEngineSilenceAfterSpeech(benchmark::State& state) {
    auto e = busyEngine();
    SpeechFeed feed(256);
    for (int i = 0; i < 144000 / 256; ++i) feed.next(*e);
    for (int i = 0; i < 60 * 48000 / 256; ++i) feed.next(*e, true);
    for (auto _ : state) feed.next(*e, true);
    bench::setPerSampleCounters(state, static_cast<double>(state.iterations()) * 256 * 2);
}
BENCHMARK(BM_ChainEngineSilenceAfterSpeech);

// The whole engine in 64-frame pieces, full mode. One iteration is one spectral hop's worth of
// blocks, each timed: "average" reports the mean block, "worst" the block that ran the hop (the
// largest of the hop's blocks, averaged over the hops). Real-time budget of a block: 1.33 ms.
void BM_ChainEngine64FrameBlocks(benchmark::State& state) {
    const bool worst = state.range(0) != 0;
    constexpr int kBlock = 64;
    auto e = busyEngine();
    SpeechFeed feed(kBlock);
    const int blocksPerHop = std::max(1, e->spectral().hop() / kBlock);
    double sumNs = 0.0, worstSumNs = 0.0;
    for (auto _ : state) {
        double hopWorstNs = 0.0, hopNs = 0.0;
        for (int b = 0; b < blocksPerHop; ++b) {
            const auto t0 = std::chrono::steady_clock::now();
            feed.next(*e);
            const auto t1 = std::chrono::steady_clock::now();
            const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
            hopWorstNs = std::max(hopWorstNs, ns);
            hopNs += ns;
        }
        sumNs += hopNs;
        worstSumNs += hopWorstNs;
        state.SetIterationTime(worst ? hopWorstNs * 1e-9 : hopNs * 1e-9 / blocksPerHop);
    }
    const double hops = std::max(1.0, static_cast<double>(state.iterations()));
    const double averageNs = sumNs / (hops * blocksPerHop), worstNs = worstSumNs / hops;
    state.counters["block_us"] = (worst ? worstNs : averageNs) * 1e-3;
    state.counters["block_rt_percent"] = (worst ? worstNs : averageNs) * 1e-9 / (kBlock / kRate) * 100.0;
    state.counters["worst_over_average"] = worstNs / std::max(1.0, averageNs);
}
BENCHMARK(BM_ChainEngine64FrameBlocks)->ArgName("worst")->Arg(0)->Arg(1)->UseManualTime();

// applySettings on the audio thread with every macro and every user EQ band moving each call: the
// resolved bands, the sibilance correction, the spectral update, the reverb design and the saturator
// tone all run again. Budget to compare with: a quarter of a 64-frame block at 48 kHz, 333 us.
void BM_ApplySettingsEveryMacroMoving(benchmark::State& state) {
    auto e = busyEngine();
    long k = 0;
    for (auto _ : state) {
        fixture::moveEveryMacro(*e, static_cast<float>(k++ % 64) / 64.0f);  // a new value every call
        e->applySettings(false);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ApplySettingsEveryMacroMoving);

}  // namespace
