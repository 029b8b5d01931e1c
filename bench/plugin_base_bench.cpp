// Cost of the base's per-block work (flush-to-zero switch, transport request, MIDI sort, output
// clearing) around a pass-through process, through the real effect callbacks.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "platform/FloatMode.h"
#include "shell/VstEntry.h"

namespace {

class PassThrough final : public oxl::Plugin {
public:
    void process(const oxl::ProcessContext&) override {}
};

oxl::vst::TimeInfo gTime{};
std::intptr_t host(oxl::vst::AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
    return opcode == oxl::vst::kHostGetTime ? reinterpret_cast<std::intptr_t>(&gTime) : 1;
}

void BM_ProcessBlockOverhead(benchmark::State& state) {
    oxl::enableFlushToZero();
    const auto frames = static_cast<std::int32_t>(state.range(0));
    gTime.flags = oxl::vst::kTimeTempoValid | oxl::vst::kTimePpqValid;
    gTime.tempo = 120.0;
    oxl::vst::AEffect* e = oxl::bindEffect(std::make_unique<PassThrough>(), host);
    std::vector<float> l(static_cast<std::size_t>(frames), 0.1f), r(l), ol(l), orr(l);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    for (auto _ : state) {
        e->processReplacing(e, in, out, frames);
        benchmark::DoNotOptimize(ol.data());
    }
    // ns per sample; at 48 kHz the real-time budget is 20833 ns per sample.
    state.SetItemsProcessed(state.iterations() * frames);
    e->dispatcher(e, oxl::vst::kEffClose, 0, 0, nullptr, 0.0f);
}
BENCHMARK(BM_ProcessBlockOverhead)->Arg(32)->Arg(512);

}  // namespace
