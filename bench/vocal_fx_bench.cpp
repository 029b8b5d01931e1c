// The vocal effects with the auto high-pass ("Random" per sixteenth), the auto low-pass ("Envelope"),
// the auto pan ("Sine" per half beat) and the auto fade ("Tremolo" per sixteenth) on, settled, in
// 256-frame stereo blocks of noise at 120 BPM. ns_per_sample counts channel samples.
#include <benchmark/benchmark.h>

#include "BenchCounters.h"
#include "BlockBench.h"
#include "platform/FloatMode.h"
#include "rack/VocalFx.h"

namespace {

using qm::suite::VocalFx;

void BM_VocalFxFilterPanFade(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    VocalFx m;
    m.prepare(48000.0);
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
    m.settings = s;
    m.ramp.target = m.ramp.current = 1.0f;
    bench::processNoiseBlocks(state, m, 0.3f);
    bench::setPerSampleCounters(state, double(state.iterations()) * 256.0 * 2.0);
}
BENCHMARK(BM_VocalFxFilterPanFade);

}  // namespace
