// Filling a take-long buffer of fresh pages: as the vector fills itself (a page fault per 4 KiB page)
// and through oxl::assignInPieces (huge pages asked for, the pages faulted in by the range first).
// 40 MB, more than the C library's allocator ever keeps on its heap, so each iteration gets fresh
// pages from the kernel. The times include the kernel's: the process CPU time counts system time.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/CancelPoint.h"

namespace {

constexpr std::size_t kFreshFloats = std::size_t{10} << 20;

void BM_FreshBufferFill(benchmark::State& state) {
    const bool faultedIn = state.range(0) != 0;
    for (auto _ : state) {
        std::vector<float> v;
        if (faultedIn) oxl::assignInPieces(v, kFreshFloats, 0.5f);
        else v.assign(kFreshFloats, 0.5f);
        benchmark::DoNotOptimize(v.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFreshFloats * sizeof(float)));
    state.SetLabel(faultedIn ? "faulted in by the range" : "a fault per page");
}
BENCHMARK(BM_FreshBufferFill)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
