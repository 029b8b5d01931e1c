// Cost of the shared DSP primitives: ns per sample (items/s = samples/s; at 48 kHz stereo one second
// of audio is 96000 samples) and ns per design.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "platform/FloatMode.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/BiquadCascade.h"
#include "rack/dsp/CrossoverBank.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/KWeighting.h"
#include "rack/dsp/Saturator.h"

namespace {

std::vector<float> noise(std::size_t n) {
    std::vector<float> x(n);
    unsigned s = 12345;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        v = float(int(s >> 9) - (1 << 22)) / float(1 << 23);
    }
    return x;
}

void BM_BiquadRunner(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const auto c = qm::designBiquad(0, 48000.0, 3000.0, 1.0, 6.0);
    qm::BiquadState st;
    auto x = noise(256);
    for (auto _ : state) {
        qm::processBiquad(c, st, x.data(), 256);
        benchmark::DoNotOptimize(x.data());
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_BiquadRunner);

// The exponent over runs of 64 levels, as the modules' gain passes call it (eight lanes where the
// processor has 256-bit vectors); items = values.
void BM_FastExp2InPlace(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const auto levels = noise(64);
    std::vector<float> x(64);
    for (auto _ : state) {
        for (std::size_t k = 0; k < x.size(); ++k) x[k] = 20.0f * levels[k];
        qm::fastExp2InPlace(x.data(), x.size());
        benchmark::DoNotOptimize(x.data());
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_FastExp2InPlace);

// Bounded cascades of 1, 2, 4 and 6 sections (the cut filter's and the EQs' main sections) over
// one or two channels in pieces of 32 samples, as the modules run them; items = channel samples.
void BM_BiquadCascade(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    const int count = int(state.range(0)), channels = int(state.range(1));
    qm::BiquadCoeffs c[6];
    qm::BiquadState st[6][2];
    const qm::BiquadCoeffs* coeffs[6];
    qm::BiquadState* states[6];
    for (int j = 0; j < 6; ++j) {
        c[j] = qm::designBiquad(j % 3, 48000.0, 200.0 * (j + 1), 1.0, j % 2 ? -4.0 : 5.0);
        coeffs[j] = &c[j];
        states[j] = st[j];
    }
    // Fresh input every pass: filtered in place over and over, the boosts would carry it to the float
    // limit, where the bounded rounding's clamps (not speech) set the pace.
    const auto l0 = noise(256), r0 = noise(256);
    auto l = l0, r = r0;
    for (auto _ : state) {
        std::copy(l0.begin(), l0.end(), l.begin());
        std::copy(r0.begin(), r0.end(), r.begin());
        for (int i = 0; i < 256; i += 32) {
            float* x[2] = {l.data() + i, r.data() + i};
            qm::processBoundedCascade(count, coeffs, states, x, channels, 32);
        }
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(r.data());
    }
    state.SetItemsProcessed(state.iterations() * 256 * channels);
}
BENCHMARK(BM_BiquadCascade)->ArgNames({"sections", "channels"})->ArgsProduct({{1, 2, 4, 6}, {1, 2}});

// The loudness weighting over a mono buffer in place, as the take's measures run it.
void BM_KWeighting(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::KWeighting k;
    k.prepare(48000.0);
    auto x = noise(4096);
    for (auto _ : state) {
        k.process(x.data(), x.data(), x.size());
        benchmark::DoNotOptimize(x.data());
    }
    state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_KWeighting);

// Designs swept over 5..15 kHz (above 0.1 rad, so the matched path runs); items = designs.
// Arg 0: matched with an owned grid cache, 1: matched with a grid built per call, 2: cookbook only.
void BM_DesignBiquad(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;  // as on the audio thread, where filters are redesigned
    qm::FitGridCache cache;
    const int mode = int(state.range(0));
    double hz = 5000.0;
    for (auto _ : state) {
        hz = hz > 15000.0 ? 5000.0 : hz * 1.001;
        if (mode == 0) benchmark::DoNotOptimize(qm::designBiquad(2, 48000.0, hz, 0.7, 6.0, cache));
        else if (mode == 1) benchmark::DoNotOptimize(qm::designBiquad(2, 48000.0, hz, 0.7, 6.0));
        else benchmark::DoNotOptimize(qm::designCookbookBiquad(2, 48000.0, hz, 0.7, 6.0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DesignBiquad)->Arg(0)->Arg(1)->Arg(2);

// Arg 0: 8x, 1: light 2x. Stereo, mix and air on; items = stereo frames.
void BM_Saturator(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::Saturator s;
    s.prepare(2, state.range(0) != 0, 48000.0);
    s.setDrive(3.0f);
    s.mixCurrent = s.mixTarget = 1.0f;
    s.airCurrent = s.airTarget = 0.5f;
    auto l = noise(256), r = noise(256);
    qm::StereoBlock block{l.data(), r.data()};
    for (auto _ : state) {
        s.process(block, 256);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_Saturator)->Arg(0)->Arg(1);

// Arg: band count; compensated split, items = stereo frames.
void BM_CrossoverBank(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::CrossoverBank bank;
    bank.setSampleRate(48000.0);
    bank.design(int(state.range(0)), 150.0f, 8000.0f);
    const auto x = noise(256);
    float out[16][2];
    for (auto _ : state) {
        for (int n = 0; n < 256; ++n) bank.split(out, true, x[n], x[255 - n]);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_CrossoverBank)->Arg(4)->Arg(16);

}  // namespace
