// The smoother, the tonal balance with its gains moving (a design every 1.33 ms) and the softener,
// each on 256-frame stereo noise blocks with the module on. Items are frames.
#include <benchmark/benchmark.h>

#include "BlockBench.h"
#include "platform/FloatMode.h"
#include "rack/Smoother.h"
#include "rack/Softener.h"
#include "rack/TonalBalance.h"

namespace {

template <class Module>
void startModule(Module& m, qm::SuiteSettings s, int onRow) {
    s[qm::suite_index::kSuiteOn] = 1.0f;
    s[onRow] = 1.0f;
    m.prepare(48000.0);
    m.applySettings(s, true);
    m.ramp.current = 1.0f;
}

void BM_Smoother(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::suite::Smoother m;
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    s[qm::suite_index::kSmoothDepth] = 80.0f;
    startModule(m, s, qm::suite_index::kSmoothOn);
    bench::processNoiseBlocks(state, m, 0.3f);
}
BENCHMARK(BM_Smoother);

// Offsets swing between +-6 dB every 12 blocks (64 ms): a 12 dB move takes 48 design intervals (about
// 64 ms), so the sections are redesigned all the time.
void BM_TonalBalanceGainsMoving(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::suite::TonalBalance m;
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    startModule(m, s, qm::suite_index::kBalOn);
    auto l = bench::noise(256, 0.3f, 3), r = bench::noise(256, 0.3f, 4);
    const auto l0 = l, r0 = r;
    int n = 0;
    for (auto _ : state) {
        if (n++ % 12 == 0) {
            const float g = (n / 12) % 2 ? 6.0f : -6.0f;
            for (int k = 0; k < qm::suite::TonalBalance::kBands; ++k) s[qm::suite_index::kBalOff1 + k] = k % 2 ? g : -g;
            m.applySettings(s, true);
        }
        l = l0;
        r = r0;
        m.process({l.data(), r.data()}, 256);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_TonalBalanceGainsMoving);

void BM_Softener(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::suite::Softener m;
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    s[qm::suite_index::kSoftAir] = 3.0f;  // every path runs: reduction, warmth and air
    startModule(m, s, qm::suite_index::kSoftOn);
    bench::processNoiseBlocks(state, m, 0.3f);
}
BENCHMARK(BM_Softener);

}  // namespace
