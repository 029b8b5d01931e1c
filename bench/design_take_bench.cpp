// From the end of a take to its stored designs, on the analysis thread's path without the host: the
// analysis, the tone profile and the excerpt, then the chosen style's design (three tone passes) and
// the four others (two), each as the design job runs it, in full design mode. 15 and 30 s takes of
// speech and a sung take at 44.1 and 48 kHz, with the take's design caches on and off; the 90 s takes
// run only when FENO_BENCH_LONG=1 is set (then select them with --benchmark_filter=DesignTake90s). Times are the thread's CPU seconds, so a
// shared machine does not inflate them: run it pinned to one core (taskset -c N). After each case a
// table gives each stage's seconds over the five designs.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/AnalysisThread.h"
#include "analysis/SpectralStats.h"
#include "design/DesignCache.h"
#include "design/DesignJob.h"
#include "support/AllocCounter.h"
#include "support/DesignTakes.h"

namespace {

constexpr int kChosenStyle = 0;
constexpr double kTempoBpm = 100.0;

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void printStageTable(const std::string& name, const qm::DesignClock& clock, int runs) {
    std::printf("%s: seconds per run, five designs\n", name.c_str());
    double total = 0.0;
    for (int i = 0; i < qm::kClockSlots; ++i) {
        std::printf("  %-16s %8.3f\n", qm::kDesignClockNames[i], clock.seconds[i] / runs);
        total += clock.seconds[i] / runs;
    }
    std::printf("  %-16s %8.3f\n", "total", total);
}

// Args: seconds, rate (Hz), take kind (0 speech, 1 sung), caches (0 off, 1 on).
void BM_DesignTake(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const double rate = static_cast<double>(state.range(1));
    const auto kind = static_cast<test::DesignTakeKind>(state.range(2));
    const bool caches = state.range(3) != 0;
    const std::vector<float> recorded = test::designTakeSamples(kind, seconds, rate);
    if (recorded.empty()) {
        state.SkipWithError("espeak-ng missing");
        return;
    }
    const bool wasOn = qm::designCachesOn();
    qm::setDesignCaches(caches);
    qm::spectralSwitch().store(1);
    const qm::ProbeRequest record = test::recordingProbe();
    qm::DesignClock clock;
    clock.now = &threadSeconds;
    double analysisS = 0.0, chosenS = 0.0, allS = 0.0, peakMb = 0.0;
    int runs = 0;
    for (auto _ : state) {
        test::AllocCounter heap;
        const double start = threadSeconds();
        qm::Take take;
        take.samples = recorded;
        take.sampleRate = rate;
        const std::int64_t count = static_cast<std::int64_t>(take.samples.size());
        qm::TakeAnalysis a = qm::analyze(take.samples.data(), count, nullptr, rate);
        take.analysis.moveAssign(a);
        const qm::ToneProfile tone = qm::toneProfile(take.analysis);
        const qm::Excerpt e = qm::chooseExcerpt(take.analysis, count, rate);
        benchmark::DoNotOptimize(&tone);
        benchmark::DoNotOptimize(&e);
        const double analysed = threadSeconds();
        qm::ChainSettings chosen =
            qm::designTakeSlot(take, kChosenStyle, true, nullptr, kTempoBpm, record, &clock);
        benchmark::DoNotOptimize(&chosen);
        const double chosenEnd = threadSeconds();
        for (int slot = 0; slot < 5; ++slot) {
            if (slot == kChosenStyle) continue;
            qm::ChainSettings other = qm::designTakeSlot(take, slot, false, nullptr, kTempoBpm, record, &clock);
            benchmark::DoNotOptimize(&other);
        }
        const double end = threadSeconds();
        analysisS += analysed - start;
        chosenS += chosenEnd - start;
        allS += end - start;
        peakMb += static_cast<double>(heap.peakBytes()) / 1048576.0;
        ++runs;
    }
    qm::setDesignCaches(wasOn);
    state.counters["analysis_s"] = analysisS / runs;
    state.counters["chosen_s"] = chosenS / runs;
    state.counters["all_five_s"] = allS / runs;
    state.counters["peak_heap_mb"] = peakMb / runs;
    state.SetLabel(std::string(test::designTakeName(kind)) + (caches ? ", caches on" : ", caches off"));
    char name[96];
    std::snprintf(name, sizeof name, "%g s %s at %g Hz, caches %s", seconds, test::designTakeName(kind), rate,
                  caches ? "on" : "off");
    printStageTable(name, clock, runs);
}

void takeCases(benchmark::internal::Benchmark* b, std::initializer_list<long> lengths) {
    for (long seconds : lengths)
        for (long rate : {44100L, 48000L})
            for (long kind : {0L, 1L})
                for (long caches : {0L, 1L}) b->Args({seconds, rate, kind, caches});
}

BENCHMARK(BM_DesignTake)
    ->Name("DesignTake")
    ->Apply([](benchmark::internal::Benchmark* b) { takeCases(b, {15, 30}); })
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
// Minutes per case: only on request.
const bool longCases = [] {
    const char* v = std::getenv("FENO_BENCH_LONG");
    if (v && *v == '1')
        benchmark::RegisterBenchmark("DesignTake90s", BM_DesignTake)
            ->Apply([](benchmark::internal::Benchmark* b) { takeCases(b, {90}); })
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    return true;
}();

}  // namespace
