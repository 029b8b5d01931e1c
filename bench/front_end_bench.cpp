// The chain's front end per sample (stereo, 48 kHz, pieces of 256): expander, rider with and without
// look-ahead, plosive guard acting, tone hold acting.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/Expander.h"
#include "engine/PlosiveGuard.h"
#include "engine/Rider.h"
#include "engine/ToneHold.h"
#include "platform/FloatMode.h"

namespace {

std::vector<float> material() {
    std::vector<float> x(48000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(0.25 * std::sin(0.05 * static_cast<double>(i)) * std::sin(0.0007 * static_cast<double>(i)) +
                                  0.05 * std::sin(0.006 * static_cast<double>(i)));
    return x;
}

template <class Process>
void run(benchmark::State& state, Process process) {
    oxl::ScopedFlushToZero ftz;
    const auto x = material();
    std::vector<float> l(256), r(256);
    std::size_t pos = 0;
    for (auto _ : state) {
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(pos), 256, l.begin());
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(pos), 256, r.begin());
        process(qm::StereoBlock{l.data(), r.data()}, 256);
        benchmark::DoNotOptimize(l.data());
        pos = (pos + 256) % (x.size() - 256);
    }
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 256, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Expander(benchmark::State& state) {
    qm::Expander e;
    e.prepare(2, 48000.0, 1.5f);
    e.thresholdDb = -20.0f;
    e.rangeDb = 12.0f;
    run(state, [&](qm::StereoBlock b, int n) { e.process(b, n); });
}
BENCHMARK(BM_Expander);

void BM_Rider(benchmark::State& state) {
    qm::Rider r;
    r.prepare(2, 48000.0);
    r.setLookAhead(static_cast<int>(state.range(0)));
    r.targetDb = -18.0f;
    r.rangeDb = 12.0f;
    run(state, [&](qm::StereoBlock b, int n) { r.process(b, n); });
}
BENCHMARK(BM_Rider)->ArgName("look_ahead")->Arg(0)->Arg(1200);

void BM_PlosiveGuard(benchmark::State& state) {
    qm::PlosiveGuard p;
    p.prepare(2, 48000.0);
    p.set(150.0f, 80.0f, -10.0f, 10.0f);
    run(state, [&](qm::StereoBlock b, int n) { p.process(b, n, nullptr); });
}
BENCHMARK(BM_PlosiveGuard);

void BM_ToneHold(benchmark::State& state) {
    qm::ToneHold t;
    t.prepare(2, 48000.0);
    t.reachDb = 6.0f;
    t.targetDb = 3.0f;
    run(state, [&](qm::StereoBlock b, int n) { t.process(b, n); });
}
BENCHMARK(BM_ToneHold);

}  // namespace
