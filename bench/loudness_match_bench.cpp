// One loudness match over a 6 s excerpt (the longest there is) at 48 kHz: with the design's reference
// render (a new slot or slot epoch) and with the reference cached (a preset change on the same slot),
// each ending in the level offsets. The blocks are a designed-looking chain and the same chain 4 dB
// louder. Items are seconds of excerpt.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "SungLikeTake.h"
#include "design/LoudnessMatch.h"
#include "platform/FloatMode.h"
#include "support/DesignedTake.h"

namespace {

constexpr double kRate = 48000.0;

void BM_LoudnessMatch(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    auto take = std::make_shared<qm::Take>();
    take->samples = bench::sungLikeTake(6.0, kRate);
    take->sampleRate = kRate;
    take->excerptLength = static_cast<std::int64_t>(take->samples.size());
    qm::LoudnessMatchJob job;
    job.take = take;
    job.slot = fixture::busyBlock();
    job.live = job.slot;
    job.live[qm::cs::kOutputGainDb] += 4.0f;
    qm::ToneProfile::setDefaults(job.tone);
    job.hostRateHz = kRate;
    const bool recompute = state.range(0) != 0;
    oxl::Life life;
    std::unique_lock<std::mutex> lock(life.mutex);
    qm::matchLoudness(life, lock, job);  // a first reference for the cached case
    const qm::ChainSettings live = job.live;
    for (auto _ : state) {
        job.live = live;
        job.recompute = recompute;
        benchmark::DoNotOptimize(qm::matchLoudness(life, lock, job));
        benchmark::DoNotOptimize(job.live.v[qm::cs::kOutputGainDb]);
    }
    state.SetItemsProcessed(state.iterations() * 6);
    state.SetLabel(recompute ? "reference rendered" : "reference cached");
}
BENCHMARK(BM_LoudnessMatch)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
