// Cost of the low-end control per channel sample (stereo, 48 kHz, pieces of 256): switched on with
// warmth while it learns the voice-like source (the harmonics and the analysis run on every sample),
// with the boom frequency gliding all the time (the tangents, the low cut and the analysis bank are
// designed on every 16-frame tick), and the analysis step alone as the rack's detector pass runs it.
// rt_percent is the share of the real-time budget at 48 kHz stereo.
#include <benchmark/benchmark.h>

#include "BlockSource.h"
#include "rack/BottomControl.h"

namespace {

namespace idx = qm::suite_index;

qm::SuiteSettings bottomOn(float boomHz) {
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    s[idx::kSuiteOn] = 1.0f;
    s[idx::kBotOn] = 1.0f;
    s[idx::kBotAuto] = 0.0f;
    s[idx::kBotWarmth] = 60.0f;
    s[idx::kBotBoomHz] = boomHz;
    return s;
}

// Arg 0: settled; arg 1: a new boom frequency every 0.1 s, before the 120 ms glide settles.
void BM_BottomControl(benchmark::State& state) {
    const bool gliding = state.range(0) != 0;
    qm::suite::BottomControl m;
    m.prepare(48000.0);
    m.applySettings(bottomOn(120.0f), true);
    m.ramp.current = 1.0f;
    long block = 0;
    bench::runStereoBlocks(state, [&](qm::StereoBlock b) {
        if (gliding && block++ % 19 == 0) m.applySettings(bottomOn((block / 19) % 2 ? 90.0f : 220.0f), true);
        m.process(b, bench::kBlockFrames);
    });
}
BENCHMARK(BM_BottomControl)->ArgName("gliding")->Arg(0)->Arg(1);

void BM_BottomObserve(benchmark::State& state) {
    qm::suite::BottomControl m;
    m.prepare(48000.0);
    m.applySettings(bottomOn(120.0f), false);
    bench::runStereoBlocks(state, [&](qm::StereoBlock b) {
        for (int i = 0; i < bench::kBlockFrames; ++i) m.analysisStep(b.left[i], b.right[i]);
    });
}
BENCHMARK(BM_BottomObserve);

}  // namespace
