// How long a design runs between two looks at its stop flag: the analysis and the five designs of a
// take (the chosen style with three tone passes, the others with two, full design mode), each poll of
// the cancel points timed in the thread's CPU time. Reports the largest gap; after each case a table
// names the largest gaps with the code that ended them (the cancel point's callers, as offsets in this
// binary: resolve them with `addr2line -f -C -e feno_bench 0x...`). Speech and the sung take with
// its esses and breaths, 30 s at 48 kHz; speech 90 s long with FENO_BENCH_LONG=1
// (--benchmark_filter=CancelGaps90s).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// What runs inside a long gap: a profiling timer samples the design thread's stack whenever the work
// since its last poll has run past kLongGap, so the table can name the code that needs a cancel point.
constexpr double kLongGap = 0.005;
constexpr int kMaxSamples = 1 << 14;
struct LongGapSamples {
    Site sites[kMaxSamples];
    std::atomic<int> count{0};
    std::atomic<const GapRecorder*> recorder{nullptr};
    std::atomic<pthread_t> thread{};
};
LongGapSamples longGaps;

void onProfileTick(int) {
    const GapRecorder* r = longGaps.recorder.load();
    if (!r || !pthread_equal(pthread_self(), longGaps.thread.load())) return;
    if (threadSeconds() - r->last < kLongGap) return;
    const int k = longGaps.count.fetch_add(1);
    if (k >= kMaxSamples) return;
    void* raw[kFrames + 2];
    const int n = backtrace(raw, kFrames + 2);
    for (int i = 2, j = 0; i < n && j < kFrames; ++i, ++j) {  // skip the handler and the signal frame
        Dl_info info{};
        const auto a = reinterpret_cast<std::uintptr_t>(raw[i]);
        longGaps.sites[k].frames[j] =
            dladdr(raw[i], &info) && info.dli_fbase ? a - reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1 : a;
    }
}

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
    const qm::ProbeRequest probe = test::recordingProbe();
    GapRecorder recorder;
    {
        void* warm[4];
        backtrace(warm, 4);  // loads the unwinder before the signal handler needs it
    }
    longGaps.count = 0;
    longGaps.thread = pthread_self();
    longGaps.recorder = &recorder;
    struct sigaction action{};
    action.sa_handler = &onProfileTick;
    sigaction(SIGPROF, &action, nullptr);
    itimerval tick{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_PROF, &tick, nullptr);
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
    itimerval off{};
    setitimer(ITIMER_PROF, &off, nullptr);
    longGaps.recorder = nullptr;
    std::map<std::vector<std::uintptr_t>, int> where;
    for (int i = 0; i < std::min(longGaps.count.load(), kMaxSamples); ++i)
        ++where[std::vector<std::uintptr_t>(longGaps.sites[i].frames, longGaps.sites[i].frames + 4)];
    std::vector<std::pair<int, std::vector<std::uintptr_t>>> ranked;
    for (const auto& [stack, n] : where) ranked.emplace_back(n, stack);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::printf("samples (1 ms of CPU) taken more than %g ms after the last poll\n", 1e3 * kLongGap);
    for (std::size_t i = 0; i < std::min<std::size_t>(ranked.size(), 45); ++i) {
        std::printf("  %6d", ranked[i].first);
        Site s;
        std::copy(ranked[i].second.begin(), ranked[i].second.end(), s.frames);
        printSite("in", s);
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
// The 90 s take, where a close must wait no longer than on a short one: only on request (FENO_BENCH_LONG=1).
const bool longGapCases = [] {
    const char* v = std::getenv("FENO_BENCH_LONG");
    if (v && *v == '1')
        benchmark::RegisterBenchmark("CancelGaps90s", BM_CancelGaps)->Args({90, 48000, 0})->Iterations(1)->Unit(benchmark::kSecond);
    return true;
}();

}  // namespace
