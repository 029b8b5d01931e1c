// Mic EQ settled and gliding (16-frame pieces, the worst case for its 32-frame control blocks), the
// voice pitch tracker, and the rack's settings application with the mic stage on. Items are samples
// (or calls for the application).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "platform/FloatMode.h"
#include "rack/MicEq.h"
#include "rack/Rack.h"
#include "rack/VoicePitchTracker.h"

namespace {

qm::SuiteSettings micOn(float gainDb) {
    using namespace qm::suite_index;
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    s[kSuiteOn] = 1.0f;
    s[kMicOn] = 1.0f;
    s[kCompOn] = 1.0f;
    s[kMicGain] = gainDb;
    s[kMicHpf] = 90.0f;
    s[kMicProx] = -3.0f;
    s[kMicMud] = -2.0f;
    s[kMicPres] = 3.0f;
    s[kMicAir] = 4.0f;
    return s;
}

void BM_MicEqSettled(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::suite::MicEq eq;
    eq.prepare(48000.0);
    eq.applySettings(micOn(0.0f), true);
    std::vector<float> l(256, 0.1f), r(256, -0.1f);
    for (int i = 0; i < 10; ++i) eq.process({l.data(), r.data()}, 256);
    for (auto _ : state) {
        eq.process({l.data(), r.data()}, 256);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_MicEqSettled);

// Every band and the corner move all the time: a redesign every 32 frames, in 16-frame pieces.
void BM_MicEqGliding(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::suite::MicEq eq;
    eq.prepare(48000.0);
    eq.applySettings(micOn(0.0f), true);
    std::vector<float> l(16, 0.1f), r(16, -0.1f);
    int n = 0;
    for (auto _ : state) {
        if ((n++ & 63) == 0) {
            const float g = (n & 64) ? 6.0f : -6.0f;
            qm::SuiteSettings s = micOn(g);
            s[qm::suite_index::kMicPres] = g;
            s[qm::suite_index::kMicHpf] = g > 0 ? 200.0f : 60.0f;
            eq.applySettings(s, true);
        }
        eq.process({l.data(), r.data()}, 16);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_MicEqGliding);

void BM_VoicePitchTracker(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    qm::suite::VoicePitchTracker t;
    t.prepare(48000.0);
    std::vector<float> x(48000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.4 * (2.0 * std::fmod(150.0 * i / 48000.0, 1.0) - 1.0));
    std::size_t pos = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.process(x.data() + pos, x.data() + pos, 256));
        pos = (pos + 256) % (x.size() - 256);
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_VoicePitchTracker);

void BM_RackApplySettingsMicOn(benchmark::State& state) {
    auto rack = std::make_unique<qm::suite::Rack>();
    rack->prepare(120, 48, 48000.0);
    qm::SuiteSettings s = micOn(3.0f);
    int n = 0;
    for (auto _ : state) {
        s[qm::suite_index::kMicGain] = static_cast<float>(n++ & 7);  // a host edit of the mic stage
        rack->applySettings(s);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RackApplySettingsMicOn);

}  // namespace
