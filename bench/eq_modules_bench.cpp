// Cost per channel sample of the chain's filter modules (stereo, 48 kHz, blocks of 256), settled and
// gliding. A gliding band above 764 Hz (w > 0.1) redesigns a matched biquad every 32 samples; the
// last entry glides eleven such bands at once (six corrective, three tone, two dynamic), the most the
// chain can have moving together.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/CorrectiveEq.h"
#include "engine/CutFilter.h"
#include "engine/DynamicEqBand.h"
#include "engine/NotchBank.h"
#include "engine/ToneEq.h"
#include "platform/FloatMode.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

struct Source {
    std::vector<float> l, r;
    Source() : l(kBlock * 64), r(kBlock * 64) {
        std::uint32_t s = 1;
        for (std::size_t i = 0; i < l.size(); ++i) {
            s = s * 1664525u + 1013904223u;
            l[i] = static_cast<float>(static_cast<int>(s >> 9) - (1 << 22)) * 5e-8f;
            r[i] = 0.8f * l[i] + 0.1f * std::sin(0.01f * static_cast<float>(i));
        }
    }
};

// Runs `process` on copies of the source; `change(k)` is called before every block (k counts blocks).
template <class Process, class Change>
void loop(benchmark::State& state, Process&& process, Change&& change) {
    oxl::ScopedFlushToZero ftz;
    static const Source src;
    std::vector<float> l(kBlock), r(kBlock);
    std::size_t pos = 0;
    long k = 0;
    for (auto _ : state) {
        change(k++);
        std::copy_n(src.l.begin() + static_cast<long>(pos), kBlock, l.begin());
        std::copy_n(src.r.begin() + static_cast<long>(pos), kBlock, r.begin());
        process(qm::StereoBlock{l.data(), r.data()}, kBlock);
        benchmark::DoNotOptimize(l.data());
        pos = (pos + kBlock) % (src.l.size() - kBlock);
    }
    // Per channel sample; the real-time budget at 48 kHz stereo is 10417 ns per channel sample.
    const double samples = static_cast<double>(state.iterations()) * kBlock * 2;
    state.counters["ns_per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rt_percent"] =
        benchmark::Counter(samples / 9.6e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CutFilter(benchmark::State& state) {
    const bool gliding = state.range(0) != 0;
    qm::CutFilter f;
    f.prepare(2, true, kRate);
    f.set(true, true, 100.0f, 48.0f);
    // Gliding: a new corner every 200 ms, so the 60 ms glide never settles.
    loop(state, [&](qm::StereoBlock b, int n) { f.process(b, n); },
         [&](long k) {
             if (gliding && k % 37 == 0) f.set(true, false, (k / 37) % 2 ? 60.0f : 180.0f, 48.0f);
         });
}
BENCHMARK(BM_CutFilter)->ArgName("gliding")->Arg(0)->Arg(1);

void BM_NotchBank(benchmark::State& state) {
    const bool gliding = state.range(0) != 0;
    qm::NotchBank b;
    b.prepare(2, kRate);
    qm::NotchSpec notches[8];
    for (int i = 0; i < 8; ++i) notches[i] = {60.0f * (i + 1) + (i > 3 ? 2000.0f : 0.0f), 12.0f, 8.0f};
    b.setBands(notches, 8, true, 1.0f);
    loop(state, [&](qm::StereoBlock blk, int n) { b.process(blk, n); },
         [&](long k) {
             if (gliding && k % 37 == 0) b.setBands(notches, 8, false, (k / 37) % 2 ? 0.3f : 1.0f);
         });
}
BENCHMARK(BM_NotchBank)->ArgName("gliding")->Arg(0)->Arg(1);

qm::EqBandSpec bell(float hz, float db, float depth = 0.0f) { return {1.0f, 0.0f, hz, db, 1.5f, 24.0f, depth, -6.0f}; }

// Settled bands, or every band gliding between two frequencies above 764 Hz.
template <class Eq>
void bandedEq(benchmark::State& state, const std::vector<qm::EqBandSpec>& bands) {
    const bool gliding = state.range(0) != 0;
    Eq eq;
    eq.prepare(2, kRate);
    for (std::size_t i = 0; i < bands.size(); ++i) eq.setBand(static_cast<int>(i), bands[i], true);
    loop(state, [&](qm::StereoBlock b, int n) { eq.process(b, n); },
         [&](long k) {
             if (!gliding || k % 37 != 0) return;
             for (std::size_t i = 0; i < bands.size(); ++i) {
                 qm::EqBandSpec s = bands[i];
                 s.frequencyHz *= (k / 37) % 2 ? 1.5f : 1.0f;
                 eq.setBand(static_cast<int>(i), s, false);
             }
         });
}

void BM_CorrectiveEq(benchmark::State& state) {
    bandedEq<qm::CorrectiveEq>(state, {bell(900, 2), bell(1200, -3, 4), bell(1800, 0, 3), bell(2500, -2),
                                       bell(5000, 3), bell(9000, 2)});
}
BENCHMARK(BM_CorrectiveEq)->ArgName("gliding")->Arg(0)->Arg(1);

void BM_ToneEq(benchmark::State& state) { bandedEq<qm::ToneEq>(state, {bell(1800, -6), bell(3100, -4), bell(7000, 2)}); }
BENCHMARK(BM_ToneEq)->ArgName("gliding")->Arg(0)->Arg(1);

void BM_DynamicEqBand(benchmark::State& state) { bandedEq<qm::DynamicEqBand>(state, {bell(3000, 0, 6)}); }
BENCHMARK(BM_DynamicEqBand)->ArgName("gliding")->Arg(0)->Arg(1);

// Eleven bands gliding at once: the per-sample cost of all of them together.
void BM_ElevenBandsGliding(benchmark::State& state) {
    qm::CorrectiveEq corrective;
    qm::ToneEq tone;
    qm::DynamicEqBand dyn1, dyn2;
    corrective.prepare(2, kRate);
    tone.prepare(2, kRate);
    dyn1.prepare(2, kRate);
    dyn2.prepare(2, kRate);
    auto setAll = [&](float scale, bool snap) {
        const float hz[6] = {900, 1200, 1800, 2500, 5000, 9000};
        for (int i = 0; i < 6; ++i) corrective.setBand(i, bell(hz[i] * scale, i % 2 ? 3.0f : -3.0f, 3.0f), snap);
        for (int i = 0; i < 3; ++i) tone.setBand(i, bell((1500.0f + 1500.0f * i) * scale, -4.0f), snap);
        dyn1.setBand(0, bell(3000.0f * scale, 0.0f, 6.0f), snap);
        dyn2.setBand(0, bell(6000.0f * scale, 0.0f, 6.0f), snap);
    };
    setAll(1.0f, true);
    loop(state,
         [&](qm::StereoBlock b, int n) {
             corrective.process(b, n);
             dyn1.process(b, n);
             dyn2.process(b, n);
             tone.process(b, n);
         },
         [&](long k) {
             if (k % 37 == 0) setAll((k / 37) % 2 ? 1.5f : 1.0f, false);
         });
}
BENCHMARK(BM_ElevenBandsGliding);

}  // namespace
