// How long a design runs between two looks at its stop flag: the analysis and the five designs of a
// take (the chosen style with three tone passes, the others with two, full design mode), each poll of
// the cancel points timed in the thread's CPU time. Reports the largest gap; after each case a table
// names the largest gaps with the code that ended them (the cancel point's callers, as offsets in this
// binary: resolve them with `addr2line -f -C -e feno_bench 0x...`). Speech and the sung take with
// its esses and breaths, 30 s at 48 kHz.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/SpectralStats.h"
#include "design/DesignJob.h"
#include "platform/CancelPoint.h"
#include "support/DesignTakes.h"

namespace {

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

constexpr int kFrames = 7;

struct Site {
    std::uintptr_t frames[kFrames] = {};
    bool operator==(const Site&) const = default;
};

struct Gap {
    double seconds = 0.0;
    Site from, to;
};

// The poll: never stops, times the work since the last poll and keeps the largest gap between each
// pair of cancel points seen.
struct GapRecorder {
    double last = 0.0;
    Site lastSite;
    std::vector<Gap> pairs;
    std::uint64_t polls = 0;

    __attribute__((noinline)) static Site here() {
        void* raw[kFrames + 3];
        const int n = backtrace(raw, kFrames + 3);
        Site s;
        // Skip this function, the poll and cancelPoint itself.
        for (int i = 3, k = 0; i < n && k < kFrames; ++i, ++k) {
            Dl_info info{};
            const auto a = reinterpret_cast<std::uintptr_t>(raw[i]);
            s.frames[k] = dladdr(raw[i], &info) && info.dli_fbase
                              ? a - reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1
                              : a;
        }
        return s;
    }

    void restart() {
        last = threadSeconds();
        lastSite = Site{};
    }

    static bool poll(const void* token) {
        auto* r = static_cast<GapRecorder*>(const_cast<void*>(token));
        const double gap = threadSeconds() - r->last;
        ++r->polls;
        const Site site = here();
        auto same = [&](const Gap& g) { return g.from == r->lastSite && g.to == site; };
        auto it = std::find_if(r->pairs.begin(), r->pairs.end(), same);
        if (it == r->pairs.end()) r->pairs.push_back(Gap{gap, r->lastSite, site});
        else it->seconds = std::max(it->seconds, gap);
        r->lastSite = site;
        r->last = threadSeconds();  // the recording itself is not the design's
        return false;
    }
};

void printSite(const char* what, const Site& s) {
    std::printf("      %s", what);
    for (std::uintptr_t f : s.frames)
        if (f) std::printf(" 0x%zx", static_cast<std::size_t>(f));
    std::printf("\n");
}

// Args: seconds, rate (Hz), take kind (0 speech, 1 sung).
void BM_CancelGaps(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const double rate = static_cast<double>(state.range(1));
    const auto kind = static_cast<test::DesignTakeKind>(state.range(2));
    const std::vector<float> recorded = test::designTakeSamples(kind, seconds, rate);
    if (recorded.empty()) {
        state.SkipWithError("espeak-ng missing");
        return;
    }
    qm::spectralSwitch().store(1);
    qm::ProbeRequest probe;
    probe.design.outputDb = 0.0f;
    probe.design.eqOn = 1;
    probe.design.fxOn = 1;
    probe.design.designFactor = 0.5f;
    GapRecorder recorder;
    for (auto _ : state) {
        // Registered first, so the design's own registration below it is ignored and this one asks.
        const oxl::CancelPointScope points(&GapRecorder::poll, &recorder);
        qm::Take take;
        take.samples = recorded;
        take.sampleRate = rate;
        recorder.restart();
        qm::TakeAnalysis a =
            qm::analyze(take.samples.data(), static_cast<std::int64_t>(take.samples.size()), nullptr, rate);
        take.analysis.moveAssign(a);
        for (int slot = 0; slot < 5; ++slot) {
            recorder.restart();  // the work between the designs is the job's, which asks on its own
            qm::ChainSettings s = qm::designTakeSlot(take, slot, slot == 0, nullptr, 100.0, probe);
            benchmark::DoNotOptimize(&s);
        }
    }
    std::sort(recorder.pairs.begin(), recorder.pairs.end(),
              [](const Gap& a, const Gap& b) { return a.seconds > b.seconds; });
    state.counters["max_gap_ms"] = recorder.pairs.empty() ? 0.0 : 1e3 * recorder.pairs.front().seconds;
    state.counters["polls"] = static_cast<double>(recorder.polls);
    std::printf("%g s %s at %g Hz: largest gaps between polls, one per pair of cancel points\n", seconds,
                test::designTakeName(kind), rate);
    for (std::size_t i = 0; i < std::min<std::size_t>(recorder.pairs.size(), 25); ++i) {
        const Gap& g = recorder.pairs[i];
        std::printf("  %8.2f ms\n", 1e3 * g.seconds);
        printSite("after", g.from);
        printSite("until", g.to);
    }
}

BENCHMARK(BM_CancelGaps)
    ->Name("CancelGaps")
    ->Args({30, 48000, 0})
    ->Args({30, 48000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
