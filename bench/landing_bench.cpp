// The landing stage on a 35 s sung-like take at 48 kHz: arg 0 its own measures only (the take's and the
// landed take's loudness, the limiter profiles, the level matches; no chain to ask, so the peak stays
// estimated), arg 1 with the real-chain probe the design job installs (asked once, as in a tone loop's
// first pass). The EQ reference is the take a little quieter, the trimmed profile the take's own.
#include <benchmark/benchmark.h>

#include "PassStageBench.h"
#include "design/LimProfile.h"
#include "design/ToneLoop.h"

namespace {

void BM_LandingStage(benchmark::State& state) {
    const bool probed = state.range(0) != 0;
    const qm::ProbeRequest record{};
    const qm::LimProfile trimmed = qm::limProfile(bench::stageTake().samples, bench::kStageRate);
    bench::runPassStage(
        state,
        [&](qm::PassState& pass, const bench::StageTake& t) {
            pass.eqReference = t.samples;
            for (float& x : pass.eqReference) x *= 0.8f;
            pass.trimmedProfile = trimmed;
            pass.context.cache = qm::PassCache{};
            pass.context.probe = probed ? qm::ChainProbe{&qm::probeDryPeak, &record} : qm::ChainProbe{};
        },
        [](qm::PassState& pass, qm::ChainSettings& block) {
            block[qm::cs::kValid] = 1.0f;
            qm::landOutput(pass, block);
        });
    state.SetLabel(probed ? "with the chain probe" : "measures only");
}
BENCHMARK(BM_LandingStage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
