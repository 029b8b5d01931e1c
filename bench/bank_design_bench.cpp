// The sibilance bank's design on a 35 s take at 48 kHz: one trace of the take with the detector's
// levels, the whole design (searches and up to three renders), and the peak heap of the stage for a
// 90 s take.
#include <benchmark/benchmark.h>

#include <vector>

#include "EssTake.h"
#include "design/BankDesign.h"
#include "design/GenreProfile.h"
#include "platform/FloatMode.h"
#include "support/AllocCounter.h"

namespace {

constexpr double kRate = bench::kEssTakeRate;

const bench::EssTake& essTake() {
    static const bench::EssTake take(35.0);
    return take;
}

std::vector<qm::BankBandSpec> sibilanceBands() {
    qm::ChainSettings s;
    qm::ChainSettings::setDefaults(s);
    qm::ChainSettings::resetBanks(s, kRate);
    std::vector<qm::BankBandSpec> bands(qm::cs::kSibilanceBankBands);
    for (int j = 0; j < qm::cs::kSibilanceBankBands; ++j)
        bands[j] = s.bankBand(qm::cs::kSibilanceBank + qm::cs::kBankBandStride * j);
    return bands;
}

struct StageRun {
    int renders = 0;
    std::size_t peakBytes = 0;
};

// The stage as the pass runs it: windows from the take, then the design over a copy.
StageRun runStage(const bench::EssTake& t) {
    StageRun r;
    std::vector<qm::BankBandSpec> bands = sibilanceBands();
    std::vector<float> take = t.samples;
    test::AllocCounter counter;
    const qm::BankWindows windows =
        qm::traceVoiceBand(t.analysis, t.samples.data(), static_cast<std::int64_t>(t.samples.size()), kRate);
    float vowelCut = 0.0f, essCut = 0.0f;
    qm::BankDesignStats stats;
    qm::designBank(t.analysis, take, 480, bands.data(), qm::cs::kSibilanceBankBands, qm::kSibilanceBankDetector,
                   qm::bankTargetsRow(1), kRate, vowelCut, essCut, windows, &stats);
    r.renders = stats.renders;
    r.peakBytes = counter.peakBytes();
    return r;
}

void BM_BankTrace(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::EssTake& t = essTake();
    const std::vector<qm::BankBandSpec> bands = sibilanceBands();
    for (auto _ : state) {
        const qm::BankTrace tr = qm::bankTrace(t.samples.data(), static_cast<std::int64_t>(t.samples.size()),
                                               bands.data(), qm::cs::kSibilanceBankBands, qm::kSibilanceBankDetector,
                                               false, kRate);
        benchmark::DoNotOptimize(tr.levels.data());
    }
}
BENCHMARK(BM_BankTrace)->Unit(benchmark::kMillisecond);

// The traces after the correction renders: levels off, four bands' energies, into a trace filled
// again in place (the renders' traces reuse their buffers), so no fresh pages in the loop. And the
// searches' trace the same way (eight bands, levels on).
void BM_BankTraceAgain(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::EssTake& t = essTake();
    const std::vector<qm::BankBandSpec> bands = sibilanceBands();
    const bool levelsOff = state.range(0) == 0;
    const std::uint32_t traced = levelsOff ? 0x3Cu : ~0u;
    qm::BankTrace tr;
    const auto trace = [&] {
        qm::bankTrace(tr, t.samples.data(), static_cast<std::int64_t>(t.samples.size()), bands.data(),
                      qm::cs::kSibilanceBankBands, qm::kSibilanceBankDetector, levelsOff, kRate, traced);
    };
    trace();
    for (auto _ : state) {
        trace();
        benchmark::DoNotOptimize(tr.bandEnergy.data());
    }
}
BENCHMARK(BM_BankTraceAgain)->ArgName("levels")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The trace's detector alone: eight bands' levels after every fourth sample, with the reference and
// the blend, over the take in trace pieces (no fresh pages in the loop).
void BM_BankTraceDetector(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::EssTake& t = essTake();
    std::vector<qm::BankBandSpec> bands = sibilanceBands();
    constexpr int kPiece = 128;
    const int bandCount = static_cast<int>(bands.size());
    std::vector<float> levels(static_cast<std::size_t>(bandCount) * kPiece / 4), blend(kPiece);
    for (auto _ : state) {
        qm::DynamicEqBank bank;
        bank.prepare(1, qm::kSibilanceBankDetector, kRate);
        bank.setBands(bands.data(), bandCount, 0.0f, 0.0f, 0.0f);
        for (std::size_t k = 0; k + kPiece <= t.samples.size(); k += kPiece)
            bank.detectFrames(t.samples.data() + k, kPiece, levels.data(), kPiece / 4, blend.data(), 4);
        benchmark::DoNotOptimize(levels.data());
    }
}
BENCHMARK(BM_BankTraceDetector)->Unit(benchmark::kMillisecond);

// One band's level per analysis frame from the trace, with a cut's gain applied (the tonal spread
// search's objective reads these on every probe).
void BM_FrameBandLevels(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::EssTake& t = essTake();
    const std::vector<qm::BankBandSpec> bands = sibilanceBands();
    const qm::BankTrace tr = qm::bankTrace(t.samples.data(), static_cast<std::int64_t>(t.samples.size()), bands.data(),
                                           qm::cs::kSibilanceBankBands, qm::kSibilanceBankDetector, false, kRate);
    std::vector<float> gain(static_cast<std::size_t>(tr.count));
    for (std::size_t k = 0; k < gain.size(); ++k) gain[k] = 0.5f + 0.5f * static_cast<float>(k % 97) / 97.0f;
    for (auto _ : state) {
        const std::vector<float> levels = qm::frameBandLevels(t.analysis, tr, 2, &gain);
        benchmark::DoNotOptimize(levels.data());
    }
}
BENCHMARK(BM_FrameBandLevels)->Unit(benchmark::kMicrosecond);

// One sweep of the tonal cut search: a band's cut states for `thresholds` thresholds side by side over
// the trace, each one's median cut on the voiced positions checked against the limit.
void BM_TonalCutSweep(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::EssTake& t = essTake();
    std::vector<qm::BankBandSpec> bands = sibilanceBands();
    const qm::BankTrace tr = qm::bankTrace(t.samples.data(), static_cast<std::int64_t>(t.samples.size()), bands.data(),
                                           qm::cs::kSibilanceBankBands, qm::kSibilanceBankDetector, false, kRate);
    const std::vector<std::uint32_t> voiced = qm::voicedTracePositions(t.analysis, tr);
    qm::BankBandSpec band = bands[2];
    band.depth1Db = 6.0f;
    band.depth2Db = 6.0f;
    band.threshold2Db = -20.0f;
    qm::TonalSearch search{t.analysis, tr, 2, band, qm::kSibilanceBankDetector, voiced};
    const int n = static_cast<int>(state.range(0));
    float thresholds[qm::TonalSearch::kSideBySide];
    for (int i = 0; i < n; ++i) thresholds[i] = -30.0f + 3.0f * static_cast<float>(i);
    bool over[qm::TonalSearch::kSideBySide];
    for (auto _ : state) {
        search.vowelCutsOver(thresholds, n, 0.15f, over);
        benchmark::DoNotOptimize(over);
    }
}
BENCHMARK(BM_TonalCutSweep)->ArgName("thresholds")->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_DesignBank(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const bench::EssTake& t = essTake();
    StageRun r;
    for (auto _ : state) r = runStage(t);
    state.counters["renders"] = r.renders;
    state.counters["peak_MB"] = static_cast<double>(r.peakBytes) / 1e6;
}
BENCHMARK(BM_DesignBank)->Unit(benchmark::kMillisecond);

// One run: the heap the stage holds at its peak over a 90 s take.
void BM_BankStagePeakHeap90s(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    static const bench::EssTake take(90.0);
    StageRun r;
    for (auto _ : state) r = runStage(take);
    state.counters["peak_MB"] = static_cast<double>(r.peakBytes) / 1e6;
    state.counters["renders"] = r.renders;
}
BENCHMARK(BM_BankStagePeakHeap90s)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
