// One forward plus one inverse transform, as the spectral cleanup runs per hop and channel.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/RealFft.h"
#include "platform/FloatMode.h"

namespace {

void BM_RealFftPair(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const int n = static_cast<int>(state.range(0));
    qm::RealFft fft;
    fft.setup(n);
    std::vector<float> x(static_cast<std::size_t>(n)), y(static_cast<std::size_t>(n));
    // The spectrum of n real samples is conjugate-symmetric, so n / 2 + 1 bins hold all of it:
    // 1025 for n = 2048.
    std::vector<float> re(static_cast<std::size_t>(n / 2 + 1)), im(static_cast<std::size_t>(n / 2 + 1));
    // At 0.37 rad per sample the sine falls between bins (about 120.6 for n = 2048), so its energy
    // spreads over many bins.
    for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(0.37 * i) * 0.5);
    for (auto _ : state) {
        fft.forward(x.data(), re.data(), im.data());
        fft.inverse(re.data(), im.data(), y.data());
        benchmark::DoNotOptimize(y.data());
        // Makes the stores into y count as observed, so the compiler cannot drop them.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());  // transform pairs
}
BENCHMARK(BM_RealFftPair)->Arg(2048)->Arg(4096)->Arg(8192);

}  // namespace
