#include "engine/ModulatedVoices.h"

#include <algorithm>
#include <limits>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/FloatBiquadPair.h"
#include "rack/dsp/VectorLanes.h"
#include "rack/dsp/WideClones.h"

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
    // A chunk's reads come after its writes: the farthest cubic point, floor(base + depth) + 2 back,
    // plus the chunk must stay inside the ring.
    chunk_ = kStorableRunMax;
    for (const Voice& v : voices_)
        chunk_ = std::min(chunk_, v.ring.length() - static_cast<int>(v.baseSamples + v.depthSamples) - 3);
    chunk_ = std::max(chunk_, 1);
    highPass_ = designCookbookBiquad(kBiquadHighPass, rateHz, std::min(220.0, 0.4995 * rateHz), 0.7071, 0.0);
    lowPass_ = designCookbookBiquad(kBiquadLowPass, rateHz, std::min(9000.0, 0.45 * rateHz), 0.7071, 0.0);
#if defined(QM_FLOAT_BAND_PAIR)
    band_.followHighPass(std::min(220.0, 0.4995 * rateHz), rateHz, 0.7071);
#endif
    clear();
}

void ModulatedVoices::clear() noexcept {
    for (Voice& v : voices_) {
        v.ring.clear();
        v.hp.reset();
        v.lp.reset();
        v.lfo.setPhase(v.startPhase);
    }
#if defined(QM_FLOAT_BAND_PAIR)
    band_.reset();
#endif
}

void ModulatedVoices::process(float& left, float& right, float x) noexcept { processChunk(&x, &left, &right, 1); }

void ModulatedVoices::process(const float* in, float* left, float* right, int n) noexcept {
    for (int at = 0; at < n; at += chunk_) processChunk(in + at, left + at, right + at, std::min(chunk_, n - at));
}

// Read after write: a delay of 0 is the current input. The chunk is written first, then each sample
// reads from its own write, m - 1 - j before the chunk's last; the filters follow per sample.
QM_WIDE_CLONES void ModulatedVoices::processChunk(const float* in, float* left, float* right, int m) noexcept {
    if (m < 1) return;  // lets the compiler see that the loop below fills every delay read
    float out[2][kStorableRunMax];
    float d[2][kStorableRunMax];
    for (int i = 0; i < 2; ++i) {
        Voice& v = voices_[i];
        double delay[kStorableRunMax];
        for (int j = 0; j < m; ++j) {
            v.lfo.step();
            delay[j] = v.baseSamples + v.depthSamples * v.lfo.sin();
        }
        v.ring.write(in, m);
        v.ring.readFractionalRun(delay, 0.0, 1.0, m - 1, m, d[i]);
    }
#if defined(QM_VECTOR_LANES)
    // Both voices' filters in the two lanes of a double vector (the same coefficients, each lane its
    // voice's scalar steps and roundings).
    {
        const BiquadCoeffs& h = highPass_;
        const BiquadCoeffs& p = lowPass_;
        Voice& a = voices_[0];
        Voice& b = voices_[1];
        Double2 h1 = {a.hp.s1, b.hp.s1}, h2 = {a.hp.s2, b.hp.s2}, p1 = {a.lp.s1, b.lp.s1}, p2 = {a.lp.s2, b.lp.s2};
        for (int j = 0; j < m; ++j) {
            const Double2 x = {double(d[0][j]), double(d[1][j])};
            const Float2 o = highThenLowPassLanes(h, p, x, h1, h2, p1, p2);
            out[0][j] = o[0];
            out[1][j] = o[1];
        }
        for (int i = 0; i < 2; ++i) {
            voices_[i].hp = {h1[i], h2[i]};
            voices_[i].lp = {p1[i], p2[i]};
        }
    }
#elif defined(QM_FLOAT_BAND_PAIR)
    // 32-bit ARM: both voices' filters as one float pass over the chunk.
    std::copy_n(d[0], m, out[0]);
    std::copy_n(d[1], m, out[1]);
    band_.run(out[0], out[1], m, lowPass_, voices_[0].lp, voices_[1].lp);
#else
    for (int i = 0; i < 2; ++i) {
        Voice& v = voices_[i];
        for (int j = 0; j < m; ++j) out[i][j] = v.lp.processBounded(lowPass_, v.hp.processBounded(highPass_, d[i][j]));
    }
#endif
    const float c = width;
    for (int j = 0; j < m; ++j) {
        left[j] = (0.5f + 0.5f * c) * out[0][j] + (0.5f - 0.5f * c) * out[1][j];
        right[j] = (0.5f - 0.5f * c) * out[0][j] + (0.5f + 0.5f * c) * out[1][j];
    }
}

}  // namespace qm
