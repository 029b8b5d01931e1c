// The breath design's measures on a 35 s sung-like take at 48 kHz: breathStats over the frame grid, and
// one trial render (breath cut, trim, low cut, expander, rider, both compressors, then breathStats).
// The pauses between syllables are classed as breaths. Items are seconds of take.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "SungLikeTake.h"
#include "design/BreathDesign.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;
constexpr double kSeconds = 35.0;

struct Material {
    std::vector<float> take;
    qm::TakeAnalysis analysis;
    std::vector<std::uint8_t> marks;
};

const Material& material() {
    static const Material m = [] {
        Material out;
        out.take = bench::sungLikeTake(kSeconds, kRate);
        qm::TakeAnalysis& a = out.analysis;
        a.fftSize = 4096;
        a.hopSize = 2048;
        const std::int64_t frames = (static_cast<std::int64_t>(out.take.size()) - a.fftSize) / a.hopSize + 1;
        for (std::int64_t f = 0; f < frames; ++f) {
            const double centre = static_cast<double>(f * a.hopSize + a.fftSize / 2) / kRate;
            const double cycle = centre - 0.55 * static_cast<double>(static_cast<std::int64_t>(centre / 0.55));
            a.frameClasses.push_back(cycle < 0.4 ? qm::FrameClass::Voiced : qm::FrameClass::Breath);
        }
        qm::BreathLevels levels;
        qm::breathStats(a, out.take.data(), static_cast<std::int64_t>(out.take.size()), levels, out.marks);
        return out;
    }();
    return m;
}

void BM_BreathStats(benchmark::State& state) {
    const Material& m = material();
    for (auto _ : state) {
        std::vector<std::uint8_t> marks;
        qm::BreathLevels levels;
        benchmark::DoNotOptimize(
            qm::breathStats(m.analysis, m.take.data(), static_cast<std::int64_t>(m.take.size()), levels, marks));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSeconds));
}
BENCHMARK(BM_BreathStats)->Unit(benchmark::kMillisecond);

// A trial of the material through the default block's chain.
qm::BreathTrial defaultTrial(const Material& m) {
    static const qm::ChainSettings s = [] {
        qm::ChainSettings defaults;
        qm::ChainSettings::setDefaults(defaults);
        return defaults;
    }();
    qm::BreathTrial trial;
    trial.stream = m.take.data();
    trial.count = static_cast<std::int64_t>(m.take.size());
    trial.analysis = &m.analysis;
    trial.settings = &s;
    trial.marks = &m.marks;
    trial.rate = kRate;
    trial.blockSize = 480;
    trial.expanderRangeDb = 10.0f;
    return trial;
}

void BM_BreathTrialRender(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const qm::BreathTrial trial = defaultTrial(material());
    for (auto _ : state) benchmark::DoNotOptimize(trial.render(7.0f));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSeconds));
}
BENCHMARK(BM_BreathTrialRender)->Unit(benchmark::kMillisecond);

// The nine trials of one bisection through one runner, as the breath stage asks for them (the first
// breath 0.4 s in, so the shared part is short and the figure is mostly the renders themselves).
// Arg 0: every probe rendered whole; 1: a probe stops once its answer is known; 2: besides, the probe
// likely next renders beside the one asked, as the stage does.
void BM_BreathTrialBisection(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const qm::BreathTrial trial = defaultTrial(material());
    const bool stopping = state.range(0) != 0, ahead = state.range(0) == 2;
    int renders = 0;
    for (auto _ : state) {
        qm::BreathTrialRunner runner(trial);
        const auto render = [&](float cut) {
            ++renders;
            return runner.render(cut);
        };
        const auto tooLoud = [&](float cut, const qm::BreathLimit& limit, float next) {
            ++renders;
            if (ahead) return runner.tooLoud(cut, limit, next);
            return stopping ? runner.tooLoud(cut, limit) : limit.tooLoud(runner.render(cut));
        };
        benchmark::DoNotOptimize(qm::searchBreathCut(-2.0f, 5.0f, render, tooLoud));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSeconds));
    state.counters["renders"] = static_cast<double>(renders) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BreathTrialBisection)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
