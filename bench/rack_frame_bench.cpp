// The rack frame's own cost per 256-frame engine piece with every switch on (modules not yet built
// pass audio through, so this measures the frame: dispatch, room send, limiter pairing), and the
// learned profile's capture and restore. Items are samples.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/SafetyLimiter.h"
#include "platform/FloatMode.h"
#include "rack/Rack.h"

namespace {

qm::SuiteSettings everythingOn() {
    using namespace qm::suite_index;
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    for (int i : {kSuiteOn, kGateOn, kHissOn, kMicOn, kCompOn, kSmoothOn, kSoftOn, kDblOn, kChoOn, kWidOn, kRoomOn,
                  kVfxOn, kLimOn, kTuneOn, kMbOn, kDeOn, kLevOn, kSatOn, kBalOn, kBotOn})
        s[i] = 1.0f;
    return s;
}

void BM_RackPiece(benchmark::State& state) {
    oxl::ScopedFlushToZero ftz;
    auto rack = std::make_unique<qm::suite::Rack>();
    qm::SafetyLimiter safety;
    safety.prepare(2, false, 48000.0, -1.0f);
    rack->prepare(120, safety.lookAhead(), 48000.0);
    rack->applySettings(everythingOn());
    std::vector<float> l(256, 0.1f), r(256, -0.1f);
    for (auto _ : state) {
        const qm::StereoBlock block{l.data(), r.data()};
        rack->analyzeInput(l.data(), r.data(), 256);
        rack->setEffectsLevel(0.8f);
        rack->processBeforeRoom(block, 256);
        rack->processFromRoom(block, 256);
        if (!rack->processLimiter(block, 256, safety)) safety.process(block, 256);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_RackPiece);

void BM_RackProfileCaptureRestore(benchmark::State& state) {
    auto rack = std::make_unique<qm::suite::Rack>();
    rack->prepare(120, 48, 48000.0);
    qm::LearnedProfile p = qm::LearnedProfile::empty();
    for (auto _ : state) {
        rack->captureProfile(p);
        rack->restoreProfile(p);
        benchmark::DoNotOptimize(p.values.data());
    }
}
BENCHMARK(BM_RackProfileCaptureRestore);

}  // namespace
