// The room reverb at its default settings, on and settled, in 256-frame stereo blocks of noise at
// 48 kHz (ns_per_sample counts channel samples), and its reset at 192 kHz: a clear of about 2.6 MB
// of rings that runs inside the engine's block.
#include <benchmark/benchmark.h>

#include "BenchCounters.h"
#include "BlockBench.h"
#include "platform/FloatMode.h"
#include "rack/RoomReverb.h"

namespace {

using qm::suite::RoomReverb;

void startRoom(RoomReverb& room, double rate) {
    room.prepare(rate);
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    s[RoomReverb::kRowOn] = 1.0f;
    room.applySettings(s, true);
    room.ramp.current = 1.0f;
}

void BM_RoomReverb(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    RoomReverb room;
    startRoom(room, 48000.0);
    const auto sendL = bench::noise(256, 0.3f, 3), sendR = bench::noise(256, 0.3f, 4);
    auto send = sendL, sendRight = sendR;
    auto l = sendL, r = sendR;
    for (auto _ : state) {
        l = sendL;
        r = sendR;
        room.process({send.data(), sendRight.data()}, {l.data(), r.data()}, 256);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(state.iterations() * 256);
    bench::setPerSampleCounters(state, double(state.iterations()) * 256.0 * 2.0);
}
BENCHMARK(BM_RoomReverb);

void BM_RoomReverbReset192k(benchmark::State& state) {
    RoomReverb room;
    startRoom(room, 192000.0);
    for (auto _ : state) {
        room.reset();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RoomReverbReset192k);

}  // namespace
