// The ess work of one design on a 35 s take at 48 kHz: the take check, the whole de-esser calibration
// (detector pass, band split, up to 36 candidate thresholds, render and measures), one candidate
// threshold of its search, plain and as the calibration sweeps it (alone and side by side); the detector
// pass, its brightness weights, its voice and ess measures (apart and in one pass) and the band split alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "EssTake.h"
#include "analysis/TakeAnalyser.h"
#include "analysis/TakeMeasurements.h"
#include "design/DeEsserCalibration.h"
#include "design/GenreProfile.h"
#include "design/TakeCheck.h"
#include "platform/FloatMode.h"
#include "rack/dsp/BrightnessDetector.h"
#include "rack/dsp/SplitBandDynamics.h"

namespace {

constexpr double kRate = bench::kEssTakeRate;

const bench::EssTake& essTake() {
    static const bench::EssTake take(35.0);
    return take;
}

void BM_CheckTake(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::EssTake& t = essTake();
    for (auto _ : state) {
        const qm::TakeCheck check = qm::checkTake(t.analysis, t.samples.data(),
                                                  static_cast<std::int64_t>(t.samples.size()), 1, kRate);
        benchmark::DoNotOptimize(check.finished);
    }
}
BENCHMARK(BM_CheckTake)->Unit(benchmark::kMillisecond);

void BM_CalibrateDeEsser(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::EssTake& t = essTake();
    int searches = 0;
    for (auto _ : state) {
        std::vector<float> take = t.samples;
        qm::ChainSettings block;
        block[qm::cs::kStyleIndex] = 1.0f;
        qm::calibrateDeEsser(t.analysis, take, 480, block, kRate, qm::styleProfile(1).g[47],
                             qm::styleProfile(1).g[48], qm::TakeCheck{}, &searches);
        benchmark::DoNotOptimize(take.data());
    }
    state.counters["searches"] = searches;
}
BENCHMARK(BM_CalibrateDeEsser)->Unit(benchmark::kMillisecond);

// The calibration's detector pass: levels and brightness weights of every sample, 256 at a time.
void BM_DetectDeEsser(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::EssTake& t = essTake();
    std::vector<float> level(t.samples.size()), weight(t.samples.size());
    for (auto _ : state) {
        qm::SplitBandDynamics detector;
        detector.prepare(1, kRate, 0.8f);
        detector.configure(t.analysis.sibilanceFrequency, t.analysis.sibilanceFrequency / 1.5f, 0.0f, 5.0f, 10.0f,
                           false);
        for (std::size_t i = 0; i < t.samples.size(); i += 256) {
            const int m = static_cast<int>(std::min<std::size_t>(256, t.samples.size() - i));
            detector.detect(t.samples.data() + i, level.data() + i, weight.data() + i, m);
        }
        benchmark::DoNotOptimize(level.data());
        benchmark::DoNotOptimize(weight.data());
    }
}
BENCHMARK(BM_DetectDeEsser)->Unit(benchmark::kMillisecond);

// The brightness weights alone over the take, 256 samples at a time (the sibilance bank's blend).
void BM_BrightnessWeights(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::EssTake& t = essTake();
    std::vector<float> weight(t.samples.size());
    for (auto _ : state) {
        qm::BrightnessDetector brightness;
        brightness.prepare(kRate);
        for (std::size_t i = 0; i < t.samples.size(); i += 256) {
            const int m = static_cast<int>(std::min<std::size_t>(256, t.samples.size() - i));
            brightness.weights(t.samples.data() + i, weight.data() + i, m);
        }
        benchmark::DoNotOptimize(weight.data());
    }
}
BENCHMARK(BM_BrightnessWeights)->Unit(benchmark::kMillisecond);

// The calibration's two measures of a take: its voice band's level and its ess-band energies per hop.
void BM_VoiceFrameDb(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::EssTake& t = essTake();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            qm::voiceFrameDb(t.analysis, t.samples.data(), static_cast<std::int64_t>(t.samples.size()), kRate));
}
BENCHMARK(BM_VoiceFrameDb)->Unit(benchmark::kMillisecond);

void BM_SibBand(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::EssTake& t = essTake();
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::sibBand(t.analysis, t.samples.data(), static_cast<std::int64_t>(t.samples.size()),
                                             kRate, t.analysis.sibilanceFrequency));
}
BENCHMARK(BM_SibBand)->Unit(benchmark::kMillisecond);

// Both from one pass, as the calibration and the take check take them.
void BM_VoiceAndEss(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::EssTake& t = essTake();
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::voiceAndEss(t.analysis, t.samples.data(),
                                                 static_cast<std::int64_t>(t.samples.size()), kRate,
                                                 t.analysis.sibilanceFrequency));
}
BENCHMARK(BM_VoiceAndEss)->Unit(benchmark::kMillisecond);

// The take through the ess band, split below and above the split frequency.
void BM_SplitEssBand(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::EssTake& t = essTake();
    std::vector<float> below, above;
    for (auto _ : state) {
        qm::splitEssBand(t.samples, kRate, t.analysis.sibilanceFrequency, t.analysis.sibilanceFrequency / 1.5f, below,
                         above);
        benchmark::DoNotOptimize(below.data());
        benchmark::DoNotOptimize(above.data());
    }
}
BENCHMARK(BM_SplitEssBand)->Unit(benchmark::kMillisecond);

// The sections' states where the sweeps' runs begin, what the calibration makes instead of the parts.
void BM_MarkEssBand(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::EssTake& t = essTake();
    qm::EssBandMarks marks;
    for (auto _ : state) {
        qm::markEssBand(t.samples, t.analysis, kRate, t.analysis.sibilanceFrequency,
                        t.analysis.sibilanceFrequency / 1.5f, marks);
        benchmark::DoNotOptimize(marks.marks.data());
    }
}
BENCHMARK(BM_MarkEssBand)->Unit(benchmark::kMillisecond);

// The search over the bench take: its detector levels and split parts (and their marks), made once.
struct SearchSetup {
    qm::ChainSettings block;
    std::vector<float> level, weight, gain, below, above, loudest;
    qm::EssBandMarks marks;
    qm::EssBandTrace trace;
    float voiceDb = 0.0f;

    SearchSetup() {
        const bench::EssTake& t = essTake();
        block[qm::cs::kDeEsser] = t.analysis.sibilanceFrequency;
        block[qm::cs::kDeEsser + 1] = t.analysis.sibilanceFrequency / 1.5f;
        block[qm::cs::kDeEsser + 3] = 5.0f;
        block[qm::cs::kDeEsser + 4] = 10.0f;
        level.resize(t.samples.size());
        weight.resize(t.samples.size());
        gain.resize(t.samples.size());
        qm::SplitBandDynamics detector;
        detector.prepare(1, kRate, 0.8f);
        detector.configure(block[qm::cs::kDeEsser], block[qm::cs::kDeEsser + 1], 0.0f, 5.0f, 10.0f, false);
        for (std::size_t i = 0; i < t.samples.size(); ++i) detector.detect(level[i], weight[i], t.samples[i]);
        qm::splitEssBand(t.samples, kRate, block[qm::cs::kDeEsser], block[qm::cs::kDeEsser + 1], below, above);
        qm::markEssBand(t.samples, t.analysis, kRate, block[qm::cs::kDeEsser], block[qm::cs::kDeEsser + 1], marks);
        qm::traceEssBand(t.samples, t.analysis, kRate, block[qm::cs::kDeEsser], block[qm::cs::kDeEsser + 1], trace);
        loudest = qm::loudestLevels(level, weight);
        voiceDb = qm::voiceFrameDb(t.analysis, t.samples.data(), static_cast<std::int64_t>(t.samples.size()), kRate);
    }
    // way 0: the sweeps read the split parts; 1: they make them from the marks as they go; 2: they weigh
    // the trace's runs, as the calibration's do.
    qm::DeEsserSearch search(int way = 0) {
        const bench::EssTake& t = essTake();
        qm::DeEsserSearch s{kRate, block, t.samples, level, weight, 38, gain, t.analysis, below, above,
                            voiceDb, true, way == 1 ? &marks : nullptr};
        if (way == 2) {
            s.trace = &trace;
            s.loudestDb = &loudest;
        }
        return s;
    }
};

void BM_SearchDeEsser(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    SearchSetup setup;
    qm::DeEsserSearch search = setup.search();
    float threshold = -20.0f;
    for (auto _ : state) {
        threshold = threshold > 0.0f ? -20.0f : threshold + 0.5f;
        benchmark::DoNotOptimize(qm::searchDeEsser(search, threshold));
    }
}
BENCHMARK(BM_SearchDeEsser)->Unit(benchmark::kMillisecond);

// The same thresholds as the calibration's search runs them: one sweep over the take a piece at a time,
// reading the split parts (range(0) 0), making them from the marks (1) or weighing the trace's runs (2).
void BM_SweepDeEsser(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    SearchSetup setup;
    qm::DeEsserSearch search = setup.search(static_cast<int>(state.range(0)));
    float threshold = -20.0f;
    for (auto _ : state) {
        threshold = threshold > 0.0f ? -20.0f : threshold + 0.5f;
        benchmark::DoNotOptimize(qm::sweepDeEsser(search, threshold));
    }
}
BENCHMARK(BM_SweepDeEsser)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Thresholds side by side in one sweep, as the calibration's bisection tries them (range(0) lanes), on
// the trace's runs.
void BM_SweepDeEsserLanes(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    SearchSetup setup;
    qm::DeEsserSearch search = setup.search(2);
    const int lanes = static_cast<int>(state.range(0));
    float thresholds[qm::kSweepLanes];
    qm::DeEsserProbe probes[qm::kSweepLanes];
    float threshold = -20.0f;
    for (auto _ : state) {
        threshold = threshold > 0.0f ? -20.0f : threshold + 0.5f;
        for (int l = 0; l < lanes; ++l) thresholds[l] = threshold + 2.5f * static_cast<float>(l);
        qm::sweepDeEsserTogether(search, thresholds, lanes, probes);
        benchmark::DoNotOptimize(probes[0].excessDb);
    }
}
BENCHMARK(BM_SweepDeEsserLanes)->DenseRange(1, qm::kSweepLanes)->Unit(benchmark::kMillisecond);

}  // namespace
