// Cost per frame (items = frames; real time at 48 kHz is 48000 frames/s) of the rack's input side:
// the input analyser, the gate (detect + apply), the hiss reducer (analyze + process) and the rack's
// always-on pass with every module off (analyzeInput + observe), on 256-frame engine pieces of noise
// with quiet stretches, so the gate and the hiss bands move.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "data/ParameterDescriptors.h"
#include "platform/FloatMode.h"
#include "rack/HissReducer.h"
#include "rack/InputBandAnalyzer.h"
#include "rack/NoiseGate.h"
#include "rack/Rack.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kPiece = 256;
constexpr int kPieces = 64;

// 64 pieces of noise, every other 8 pieces 40 dB down.
std::vector<float> material(unsigned seed) {
    std::vector<float> x(kPiece * kPieces);
    for (std::size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float quiet = (i / (8 * kPiece)) % 2 ? 0.01f : 1.0f;
        x[i] = quiet * 0.3f * float(int(seed >> 9) - (1 << 22)) / float(1 << 23);
    }
    return x;
}

qm::SuiteSettings moduleOn(int switchIndex) {
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    s[qm::suite_index::kSuiteOn] = 1.0f;
    s[switchIndex] = 1.0f;
    return s;
}

// Runs `piece(left, right, frames)` over the material, one engine piece per iteration.
template <class Piece>
void runPieces(benchmark::State& state, Piece&& piece) {
    oxl::ScopedFlushToZero ftz;
    const auto l0 = material(1), r0 = material(2);
    std::vector<float> l(kPiece), r(kPiece);
    int k = 0;
    for (auto _ : state) {
        std::copy(l0.begin() + k * kPiece, l0.begin() + (k + 1) * kPiece, l.begin());
        std::copy(r0.begin() + k * kPiece, r0.begin() + (k + 1) * kPiece, r.begin());
        piece(l.data(), r.data(), kPiece);
        benchmark::DoNotOptimize(l.data());
        k = (k + 1) % kPieces;
    }
    state.SetItemsProcessed(state.iterations() * kPiece);
}

void BM_InputBandAnalyzer(benchmark::State& state) {
    auto a = std::make_unique<qm::suite::InputBandAnalyzer>();
    a->prepare(kRate);
    runPieces(state, [&](float* l, float* r, int n) { a->process(l, r, n); });
}
BENCHMARK(BM_InputBandAnalyzer);

void BM_NoiseGate(benchmark::State& state) {
    auto g = std::make_unique<qm::suite::NoiseGate>();
    g->prepare(480, kRate);
    g->applySettings(moduleOn(qm::suite_index::kGateOn), true);
    g->ramp.current = 1.0f;
    runPieces(state, [&](float* l, float* r, int n) {
        g->detect(l, r, n);
        g->applyGain({l, r}, n);
    });
}
BENCHMARK(BM_NoiseGate);

void BM_HissReducer(benchmark::State& state) {
    auto h = std::make_unique<qm::suite::HissReducer>();
    h->prepare(480, kRate);
    qm::SuiteSettings s = moduleOn(qm::suite_index::kHissOn);
    s[qm::findDescriptor("hiss_auto")] = 0.0f;  // manual floor: the bands reduce from the start
    s[qm::findDescriptor("hiss_floor")] = -50.0f;
    h->applySettings(s, true);
    h->ramp.current = 1.0f;
    runPieces(state, [&](float* l, float* r, int n) {
        h->analyze(l, r, n);
        h->process({l, r}, n);
    });
}
BENCHMARK(BM_HissReducer);

void BM_RackAlwaysOnPass(benchmark::State& state) {
    auto rack = std::make_unique<qm::suite::Rack>();
    rack->prepare(480, 48, kRate);
    rack->applySettings(qm::SuiteSettings::defaults());  // every module off
    runPieces(state, [&](float* l, float* r, int n) {
        rack->analyzeInput(l, r, n);
        rack->observe(l, r, n);
    });
}
BENCHMARK(BM_RackAlwaysOnPass);

}  // namespace
