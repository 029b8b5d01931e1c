// Cost of the rack's model compressor per stereo frame (items/s = frames/s; real time at 48 kHz is
// 48000 frames/s): on with the peak detector, on with the RMS detector, off (side chain and histogram
// only); and one make-up estimate over a full histogram (items = calls).
#include <benchmark/benchmark.h>

#include "BlockBench.h"
#include "platform/FloatMode.h"
#include "rack/ModelCompressor.h"

namespace {

using qm::suite::ModelCompressor;

qm::SuiteSettings settings(float detector) {
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    s[ModelCompressor::kRowDetector] = detector;  // 1 peak, 2 RMS
    return s;
}

// Arg 0: 0 off, 1 on with the peak detector, 2 on with the RMS detector. 256-frame blocks of noise
// peaking at -6 dBFS (about 10 dB of reduction at the defaults), colour at its default 30 %.
void BM_ModelCompressor(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const int mode = static_cast<int>(state.range(0));
    ModelCompressor c;
    c.prepare(48000.0);
    c.applySettings(settings(mode == 2 ? 2.0f : 1.0f), mode != 0);
    c.ramp.current = mode != 0 ? 1.0f : 0.0f;
    bench::processNoiseBlocks(state, c, 0.5f);
}
BENCHMARK(BM_ModelCompressor)->Arg(1)->Arg(2)->Arg(0);

void BM_ModelCompressorEstimateMakeup(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    ModelCompressor c;
    c.prepare(48000.0);
    for (int b = 0; b < ModelCompressor::kBins; ++b) c.histogram[b] = 0.1f + 0.01f * static_cast<float>(b);
    c.histogramTotal = 59.5f;
    c.applySettings(settings(0.0f), true);
    for (auto _ : state) {
        c.estimateMakeup();
        benchmark::DoNotOptimize(c.autoMakeupDb());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModelCompressorEstimateMakeup);

}  // namespace
