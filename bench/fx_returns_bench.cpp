// The effect returns per sample: each effect alone (in blocks of 256 where it takes blocks), the returns with every return on and with every
// return at 0 (the effects skipped), and the engine's clearModules at 192 kHz (the returns' rings clear
// in O(1)). ns_per_sample counts output frames.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/ChainEngine.h"
#include "engine/FxReturns.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;

std::vector<float> material() {
    std::vector<float> x(48000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(0.25 * std::sin(0.05 * static_cast<double>(i)) * std::sin(0.0007 * static_cast<double>(i)));
    return x;
}

// Takes the frames of the whole run, not of one iteration, so call it after the loop. The inverted
// rate is seconds per frame: 1,000,000 frames in 10 ms give 1e-8, or 10 ns.
void perSample(benchmark::State& state, std::int64_t frames) {
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class Effect>
void runEffect(benchmark::State& state, Effect& e) {
    oxl::ScopedFlushToZero ftz;
    const auto x = material();
    std::size_t pos = 0;
    float l[256], r[256];
    for (auto _ : state) {
        const float* in = x.data() + pos;
        // Picks the block overload when the effect has one, else goes sample by sample. The input
        // comes first in the block call but last in the other, and an effect whose block signature
        // changes can drop to the slower path without a compile error.
        if constexpr (requires { e.process(in, l, r, 256); }) {
            e.process(in, l, r, 256);
        } else {
            for (int i = 0; i < 256; ++i) e.process(l[i], r[i], in[i]);
        }
        benchmark::DoNotOptimize(l);
        pos = (pos + 256) % (x.size() - 256);
    }
    perSample(state, state.iterations() * 256);
}

void BM_PlateReverb(benchmark::State& state) {
    auto p = std::make_unique<qm::PlateReverb>();
    p->prepare(kRate);
    p->setDecay(2.0f);
    p->setDamping(0.4f);
    runEffect(state, *p);
}
BENCHMARK(BM_PlateReverb);

void BM_TempoDelay(benchmark::State& state) {
    auto d = std::make_unique<qm::TempoDelay>();
    d->prepare(kRate, 3.0);
    d->setFilters(300.0f, 5000.0f);
    // Current starts equal to target, so there is no glide to time: 24000 samples is 0.5 s on the
    // left, 18000 is 0.375 s on the right.
    d->targetLeftSamples = d->currentLeftSamples = 24000.0f;
    d->targetRightSamples = d->currentRightSamples = 18000.0f;
    d->feedback = 0.4f;
    runEffect(state, *d);
}
BENCHMARK(BM_TempoDelay);

void BM_ModulatedVoices(benchmark::State& state) {
    auto v = std::make_unique<qm::ModulatedVoices>();
    v->prepare(kRate);
    runEffect(state, *v);
}
BENCHMARK(BM_ModulatedVoices);

void BM_FxReturns(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bool on = state.range(0) != 0;
    auto f = std::make_unique<qm::FxReturns>();
    f->prepare(kRate);
    f->referenceDb = -30.0f;
    // Goes into target and current alike, so the returns start settled at 0.5 or at 0 instead of
    // fading there during the measurement.
    const float g = on ? 0.5f : 0.0f;
    f->reverbReturnTarget = f->reverbReturnCurrent = g;
    f->delayReturnTarget = f->delayReturnCurrent = g;
    f->voicesReturnTarget = f->voicesReturnCurrent = g;
    // Decay, damping, filters and feedback are not set here as they are in the single benchmarks,
    // so those times need not add up to this one.
    f->delay.targetLeftSamples = f->delay.currentLeftSamples = 24000.0f;
    f->delay.targetRightSamples = f->delay.currentRightSamples = 24000.0f;
    const auto x = material();
    std::vector<float> l(256), r(256);
    std::size_t pos = 0;
    for (auto _ : state) {
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(pos), 256, l.begin());
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(pos), 256, r.begin());
        f->process({l.data(), r.data()}, 2, 256);
        benchmark::DoNotOptimize(l.data());
        pos = (pos + 256) % (x.size() - 256);
    }
    perSample(state, state.iterations() * 256);
}
BENCHMARK(BM_FxReturns)->ArgName("returns_on")->Arg(0)->Arg(1);

// Times one call, with prepare outside the loop. A ring of a given duration holds four times as
// many samples as at 48 kHz, so a clear that walked the rings would stand out. No audio runs
// between calls.
void BM_ClearModules192k(benchmark::State& state) {
    auto e = std::make_unique<qm::ChainEngine>();
    e->prepare(192000.0);
    for (auto _ : state) e->clearModules();
}
BENCHMARK(BM_ClearModules192k);

}  // namespace
