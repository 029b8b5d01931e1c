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
