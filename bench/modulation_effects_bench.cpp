// The doubler at four voices, the chorus in "Ensemble" and the widener, each on and settled, in
// 256-frame stereo blocks of noise. ns_per_sample counts channel samples.
#include <benchmark/benchmark.h>

#include "BenchCounters.h"
#include "BlockBench.h"
#include "platform/FloatMode.h"
#include "rack/Chorus.h"
#include "rack/Doubler.h"
#include "rack/Widener.h"

namespace {

template <class Module>
void runModule(benchmark::State& state, int onRow, int row, float value) {
    oxl::ScopedFlushToZero ftz;
    Module m;
    m.prepare(48000.0);
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    s[onRow] = 1.0f;
    s[row] = value;
    m.applySettings(s, true);
    m.ramp.current = 1.0f;
    bench::processNoiseBlocks(state, m, 0.3f);
    bench::setPerSampleCounters(state, double(state.iterations()) * 256.0 * 2.0);
}

void BM_DoublerFourVoices(benchmark::State& state) {
    runModule<qm::suite::Doubler>(state, qm::suite::Doubler::kRowOn, qm::suite::Doubler::kRowVoices, 4.0f);
}
BENCHMARK(BM_DoublerFourVoices);

void BM_ChorusEnsemble(benchmark::State& state) {
    runModule<qm::suite::Chorus>(state, qm::suite::Chorus::kRowOn, qm::suite::Chorus::kRowMode,
                                 float(qm::suite::Chorus::kEnsemble));
}
BENCHMARK(BM_ChorusEnsemble);

void BM_Widener(benchmark::State& state) {
    runModule<qm::suite::Widener>(state, qm::suite::Widener::kRowOn, qm::suite::Widener::kRowMix, 30.0f);
}
BENCHMARK(BM_Widener);

}  // namespace
