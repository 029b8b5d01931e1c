#include "engine/ModulatedVoices.h"

#include <algorithm>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/FractionalRead.h"

namespace qm {

void ModulatedVoices::prepare(double rateHz) {
    rateHz_ = rateHz;
    const int need = static_cast<int>(static_cast<unsigned>(0.04 * rateHz)) + 12;
    // 0.31 Hz and 0.43 Hz as radians per sample: 2 pi f.
    constexpr double kIncrement[2] = {1.9477874452256718, 2.701769682087222};
    constexpr double kBase[2] = {0.0125, 0.0185};
    constexpr double kDepth[2] = {2.8e-4, 3.4e-4};
    constexpr double kStartPhase[2] = {0.0, 1.7};
    for (int v = 0; v < 2; ++v) {
        Voice& voice = voices_[v];
        voice.ring.resize(need);
        voice.baseSamples = kBase[v] * rateHz;
        voice.depthSamples = kDepth[v] * rateHz;
        voice.startPhase = kStartPhase[v];
        voice.lfo.setIncrement(kIncrement[v] / rateHz);
    }
    highPass_ = designCookbookBiquad(kBiquadHighPass, rateHz, std::min(220.0, 0.4995 * rateHz), 0.7071, 0.0);
    lowPass_ = designCookbookBiquad(kBiquadLowPass, rateHz, std::min(9000.0, 0.45 * rateHz), 0.7071, 0.0);
    clear();
}

void ModulatedVoices::clear() noexcept {
    for (Voice& v : voices_) {
        v.ring.clear();
        v.hp.reset();
        v.lp.reset();
        v.lfo.setPhase(v.startPhase);
    }
}

void ModulatedVoices::process(float& left, float& right, float x) noexcept {
    float out[2];
    for (int i = 0; i < 2; ++i) {
        Voice& v = voices_[i];
        v.lfo.step();
        v.ring.write(x);
        const ReturnRing& ring = v.ring;
        // Read after write: a delay of 0 is the current input.
        const float d = readFractional(v.baseSamples + v.depthSamples * v.lfo.sin(), 0.0, 1.0,
                                       [&ring](int n) { return ring.back(n); });
        out[i] = v.lp.processBounded(lowPass_, v.hp.processBounded(highPass_, d));
    }
    const float c = width;
    left = (0.5f + 0.5f * c) * out[0] + (0.5f - 0.5f * c) * out[1];
    right = (0.5f - 0.5f * c) * out[0] + (0.5f + 0.5f * c) * out[1];
}

}  // namespace qm
