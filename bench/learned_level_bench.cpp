// Cost of the rack's learned-level modules per sample (stereo, 48 kHz, pieces of 256, switched on
// with their fades done): the de-esser in split and wide band, the leveler, and the saturate module
// at 8x oversampling; each also off, where only its detector runs. ns_per_sample counts channel
// samples; rt_percent is the share of the real-time budget at 48 kHz stereo.
#include <benchmark/benchmark.h>

#include "BlockSource.h"
#include "rack/DeEsser.h"
#include "rack/Leveler.h"
#include "rack/SaturateModule.h"

namespace {

namespace idx = qm::suite_index;

qm::SuiteSettings suite(std::initializer_list<std::pair<int, float>> rows) {
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    s[idx::kSuiteOn] = 1.0f;
    for (const auto& [row, value] : rows) s[row] = value;
    return s;
}

// Arg: 0 off (detector and tracker only), 1 on.
template <class Module>
void runModule(benchmark::State& state, Module& m, const qm::SuiteSettings& s) {
    m.prepare(48000.0);
    const bool on = state.range(0) != 0;
    m.applySettings(s, on);
    m.ramp.current = on ? 1.0f : 0.0f;
    bench::runStereoBlocks(state, [&](qm::StereoBlock b) { m.process(b, bench::kBlockFrames); });
}

// Threshold far down, so the reduction works all the time; arg 2: wide band.
void BM_DeEsser(benchmark::State& state) {
    qm::suite::DeEsser d;
    runModule(state, d,
              suite({{idx::kDeOn, 1.0f}, {idx::kDeAuto, 0.0f}, {idx::kDeThr, -30.0f},
                     {idx::kDeMode, state.range(0) == 2 ? 1.0f : 0.0f}}));
}
BENCHMARK(BM_DeEsser)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);

void BM_Leveler(benchmark::State& state) {
    qm::suite::Leveler l;
    runModule(state, l, suite({{idx::kLevOn, 1.0f}}));
}
BENCHMARK(BM_Leveler)->ArgName("on")->Arg(0)->Arg(1);

// Mix and air both on: the shaper and the exciter on every oversampled sample.
void BM_SaturateModule(benchmark::State& state) {
    qm::suite::SaturateModule m;
    runModule(state, m, suite({{idx::kSatOn, 1.0f}, {idx::kSatMix, 100.0f}, {idx::kSatAir, 50.0f}}));
}
BENCHMARK(BM_SaturateModule)->ArgName("on")->Arg(0)->Arg(1);

}  // namespace
