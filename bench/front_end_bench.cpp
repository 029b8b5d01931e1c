// The chain's front end per sample (stereo, 48 kHz, pieces of 256): expander, rider with and without
// look-ahead, plosive guard acting, tone hold acting. Then the trial renders' shape: one channel in
// pieces of 4800, one stream alone (arg 0) or two side by side (arg 1); ns per sample of one stream.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/CutFilter.h"
#include "engine/Expander.h"
#include "engine/PlosiveGuard.h"
#include "engine/Rider.h"
#include "engine/ToneHold.h"
#include "platform/FloatMode.h"

namespace {

// One second at 48 kHz: a 382 Hz tone (0.05 rad per sample) that swells and dips almost eleven
// times a second, over a steady 46 Hz tone. Peaks stay within 0.30 (about -10.5 dB) and the dips
// leave only the 0.05 tone (-26 dB), so the peak level passes both sides of the expander's -20 dB
// threshold.
std::vector<float> material() {
    std::vector<float> x(48000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(0.25 * std::sin(0.05 * static_cast<double>(i)) * std::sin(0.0007 * static_cast<double>(i)) +
                                  0.05 * std::sin(0.006 * static_cast<double>(i)));
    return x;
}

// The module lives in the caller and the lambda refers to it, so its state carries over from block
// to block.
template <class Process>
void run(benchmark::State& state, Process process) {
    oxl::ScopedFlushToZero ftz;
    const auto x = material();
    std::vector<float> l(256), r(256);
    std::size_t pos = 0;
    for (auto _ : state) {
        // Both buffers are refilled every pass, or a module working in place would be fed its own
        // output. The copies are inside the timed loop and count in the result.
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(pos), 256, l.begin());
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(pos), 256, r.begin());
        process(qm::StereoBlock{l.data(), r.data()}, 256);
        benchmark::DoNotOptimize(l.data());
        // Keeps pos + 256 inside the buffer: the modulus is 47744, so 47616 is followed by 47872 %
        // 47744 = 128, and the next round ends on 47744 and returns to 0.
        pos = (pos + 256) % (x.size() - 256);
    }
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 256, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Expander(benchmark::State& state) {
    qm::Expander e;
    e.prepare(2, 48000.0, 1.5f);
    e.thresholdDb = -20.0f;
    e.rangeDb = 12.0f;
    run(state, [&](qm::StereoBlock b, int n) { e.process(b, n); });
}
BENCHMARK(BM_Expander);

void BM_Rider(benchmark::State& state) {
    qm::Rider r;
    r.prepare(2, 48000.0);
    r.setLookAhead(static_cast<int>(state.range(0)));
    r.targetDb = -18.0f;
    r.rangeDb = 12.0f;
    run(state, [&](qm::StereoBlock b, int n) { r.process(b, n); });
}
BENCHMARK(BM_Rider)->ArgName("look_ahead")->Arg(0)->Arg(1200);

// Two mono streams of 4800-sample pieces (the second a little quieter), through process twice or
// processPair once.
template <class M, class SetUp>
void runMonoStreams(benchmark::State& state, SetUp setUp) {
    oxl::ScopedFlushToZero ftz;
    constexpr int kPiece = 4800;
    const auto x = material();
    M a, b;
    setUp(a);
    setUp(b);
    const bool paired = state.range(0) != 0;
    std::vector<float> l(kPiece), m(kPiece);
    std::size_t pos = 0;
    for (auto _ : state) {
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(pos), kPiece, l.begin());
        for (int k = 0; k < kPiece; ++k) m[static_cast<std::size_t>(k)] = 0.7f * l[static_cast<std::size_t>(k)];
        // Both channel pointers name one buffer, so setUp has to prepare M for a single channel;
        // with two, the same samples would be processed twice.
        const qm::StereoBlock bl{l.data(), l.data()}, bm{m.data(), m.data()};
        if (paired) {
            M::processPair(a, bl, b, bm, kPiece);
        } else {
            a.process(bl, kPiece);
            b.process(bm, kPiece);
        }
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(m.data());
        // The modulus, 43200, is exactly nine pieces: pos runs from 0 to 38400 and starts over,
        // and the last 4800 samples go unused.
        pos = (pos + kPiece) % (x.size() - kPiece);
    }
    // An iteration counts 9600 samples whether paired or not, so the two arguments compare
    // directly.
    state.counters["ns_per_sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2 * kPiece,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ExpanderStreams(benchmark::State& state) {
    runMonoStreams<qm::Expander>(state, [](qm::Expander& e) {
        e.prepare(1, 48000.0, 1.5f);
        e.thresholdDb = -20.0f;
        e.rangeDb = 12.0f;
    });
}
BENCHMARK(BM_ExpanderStreams)->ArgName("paired")->Arg(0)->Arg(1);

// The corner is set once before the timed loop and not moved again.
void BM_LowCutStreams(benchmark::State& state) {
    runMonoStreams<qm::CutFilter>(state, [](qm::CutFilter& f) {
        f.prepare(1, true, 48000.0);
        f.set(true, true, 100.0f, 24.0f);
    });
}
BENCHMARK(BM_LowCutStreams)->ArgName("paired")->Arg(0)->Arg(1);

void BM_PlosiveGuard(benchmark::State& state) {
    qm::PlosiveGuard p;
    p.prepare(2, 48000.0);
    p.set(150.0f, 80.0f, -10.0f, 10.0f);
    run(state, [&](qm::StereoBlock b, int n) { p.process(b, n, nullptr); });
}
BENCHMARK(BM_PlosiveGuard);

void BM_ToneHold(benchmark::State& state) {
    qm::ToneHold t;
    t.prepare(2, 48000.0);
    t.reachDb = 6.0f;
    t.targetDb = 3.0f;
    run(state, [&](qm::StereoBlock b, int n) { t.process(b, n); });
}
BENCHMARK(BM_ToneHold);

}  // namespace
