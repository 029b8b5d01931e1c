// The vocal effects, settled, in 256-frame stereo blocks of noise at 120 BPM (the clock runs on, so the
// patterns come and go): the filter, pan and fade lanes alone - auto high-pass ("Random" per
// sixteenth), auto low-pass ("Envelope"), auto pan ("Sine" per half beat), auto fade ("Tremolo" per
// sixteenth) - and all seven lanes, with stutter, tape and bend on patterns that start and stop them.
// ns_per_sample counts channel samples.
#include <benchmark/benchmark.h>

#include "BenchCounters.h"
#include "BlockBench.h"
#include "platform/FloatMode.h"
#include "rack/VocalFx.h"

namespace {

using qm::suite::VocalFx;

qm::SuiteSettings filterPanFade() {
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    s[VocalFx::kRowOn] = 1.0f;
    s[VocalFx::kRowHighPassOn] = 1.0f;
    s[VocalFx::kRowHighPassShape] = float(VocalFx::kRandom);
    s[VocalFx::kRowHighPassRate] = 7.0f;
    s[VocalFx::kRowLowPassOn] = 1.0f;
    s[VocalFx::kRowLowPassShape] = float(VocalFx::kEnvelope);
    s[VocalFx::kRowPanOn] = 1.0f;
    s[VocalFx::kRowPanRate] = 5.0f;
    s[VocalFx::kRowFadeOn] = 1.0f;
    s[VocalFx::kRowFadeShape] = float(VocalFx::kTremolo);
    s[VocalFx::kRowFadeRate] = 7.0f;
    return s;
}

void runVocalFx(benchmark::State& state, const qm::SuiteSettings& s) {
    oxl::ScopedFlushToZero ftz;
    VocalFx m;
    m.prepare(48000.0);
    m.settings = s;
    m.ramp.target = m.ramp.current = 1.0f;
    bench::processNoiseBlocks(state, m, 0.3f);
    bench::setPerSampleCounters(state, double(state.iterations()) * 256.0 * 2.0);
}

void BM_VocalFxFilterPanFade(benchmark::State& state) { runVocalFx(state, filterPanFade()); }
BENCHMARK(BM_VocalFxFilterPanFade);

void BM_VocalFxAllLanes(benchmark::State& state) {
    qm::SuiteSettings s = filterPanFade();
    s[VocalFx::kRowStutterOn] = 1.0f;
    s[VocalFx::kRowStutterSteps] = float(0x0F0F);
    s[VocalFx::kRowTapeOn] = 1.0f;
    s[VocalFx::kRowTapeTime] = 1.0f;   // half a beat
    s[VocalFx::kRowTapeStart] = 2.0f;  // half a beat
    s[VocalFx::kRowTapeSteps] = float(0x00F0);
    s[VocalFx::kRowBendOn] = 1.0f;
    s[VocalFx::kRowBendShape] = float(VocalFx::kWobble);
    s[VocalFx::kRowBendTime] = 3.0f;
    s[VocalFx::kRowBendSteps] = float(0xFF00);
    runVocalFx(state, s);
}
BENCHMARK(BM_VocalFxAllLanes);

}  // namespace
