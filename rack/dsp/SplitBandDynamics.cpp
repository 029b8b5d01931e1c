#include "rack/dsp/SplitBandDynamics.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/EnvelopeLanes.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/Log2Lanes.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/SoftKnee.h"
#include "rack/dsp/Constants.h"
#include "rack/dsp/WideClones.h"

namespace qm {

namespace {

using constants::kButterworthQ;
constexpr double kBandQ = 1.1;
constexpr float kDbPerLog2 = 6.0206f;  // 20 log10(2)
// Envelope floors: silence reads as a band level of -20 dB (1e-8 against 1e-7).
constexpr float kBandFloor = 1e-8f, kFullFloor = 1e-7f, kTiny = 1e-15f;
}  // namespace

void SplitBandDynamics::prepare(int channels, double rateHz, float lookAheadMs) {
    channels_ = std::clamp(channels, 0, 2);
    rateHz_ = rateHz;
    lookAhead_ = nearestInt(rateHz * std::max(static_cast<double>(lookAheadMs), 0.0) * 0.001);
    for (DelayRing& r : rings_) r.resize(lookAhead_ + 8);

    bandPoles_ = {onePolePole(0.0001, rateHz), onePolePole(0.012, rateHz)};
    fullPoles_ = {onePolePole(0.002, rateHz), onePolePole(0.150, rateHz)};
    reductionAttack_ = onePoleCoeff(0.0004, rateHz);
    reductionRelease_ = onePoleCoeff(0.045, rateHz);

    designDetectorBand(6500.0f);
    brightness_.prepare(rateHz);
    designSplit(4500.0f);
    clear();
}

void SplitBandDynamics::designDetectorBand(float hz) noexcept {
    band_ = designCookbookBiquad(kBiquadBandPass, rateHz_, std::min(0.45 * rateHz_, double(hz)), kBandQ, 0.0);
}

void SplitBandDynamics::designSplit(float hz) noexcept {
    split_ = designCookbookBiquad(kBiquadLowPass, rateHz_, std::min(0.45 * rateHz_, double(hz)), kButterworthQ, 0.0);
}

void SplitBandDynamics::configure(float detectorHz, float splitHz, float thresholdDb, float ratio,
                                  float maxReductionDb, bool on) noexcept {
    designDetectorBand(detectorHz);
    designSplit(splitHz);
    thresholdDb_ = thresholdDb;
    slope_ = 1.0f - 1.0f / std::max(ratio, 1.0f);
    maxReductionDb_ = maxReductionDb;
    on_ = on;
}

void SplitBandDynamics::clear() noexcept {
    for (DelayRing& r : rings_) r.clear();
    bandState_.reset();
    brightness_.clear();
    for (BiquadState& s : splitState_) s.reset();
    bandEnv_ = fullEnv_ = 0.0f;
    reductionDb_ = 0.0f;
    clearSplit_ = false;
    peakReductionDb_.value = 0.0f;
    meanReductionDb_ = 0.0f;
}

namespace {
// The band's level against the whole from their envelopes.
inline float bandLevelDb(float bandEnv, float fullEnv) noexcept {
    return kDbPerLog2 * (fastLog2(bandEnv + kBandFloor + kTiny) - fastLog2(fullEnv + kFullFloor + kTiny));
}
#if defined(__ARM_NEON) && !defined(__aarch64__)
// 32-bit ARM: bandLevelDb and BrightnessDetector::weightOf of four frames a pass, envs holding (band,
// full, high, low) per frame, each value the scalar one's bits (the floors keep every logarithm's input
// normal); its compiler leaves the scalar loop unvectorised (no divide in NEON). Returns how many
// frames it did.
inline int splitLevelLanes(const float* envs, float* levelDb, float* weight, int n) noexcept {
    const float32x4_t tiny = vdupq_n_f32(kTiny), bandFloor = vdupq_n_f32(kBandFloor);
    const float32x4_t fullFloor = vdupq_n_f32(kFullFloor), brightFloor = vdupq_n_f32(1e-8f);
    const float32x4_t perLog2 = vdupq_n_f32(kDbPerLog2), nine = vdupq_n_f32(9.0f), ninth = vdupq_n_f32(0.11111111f);
    const float32x4_t zero = vdupq_n_f32(0.0f), one = vdupq_n_f32(1.0f);
    const auto log2Of = [&](float32x4_t e, float32x4_t floor) __attribute__((always_inline)) {
        return fastLog2Lanes(vaddq_f32(vaddq_f32(e, floor), tiny));
    };
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const float32x4x4_t e = vld4q_f32(envs + 4 * k);
        vst1q_f32(levelDb + k, vmulq_f32(perLog2, vsubq_f32(log2Of(e.val[0], bandFloor), log2Of(e.val[1], fullFloor))));
        const float32x4_t brightDb = vmulq_f32(perLog2, vsubq_f32(log2Of(e.val[2], brightFloor), log2Of(e.val[3], brightFloor)));
        const float32x4_t w = vmulq_f32(vaddq_f32(brightDb, nine), ninth);
        vst1q_f32(weight + k, vbslq_f32(neonGreater(zero, w), zero, vbslq_f32(neonGreater(w, one), one, w)));
    }
    return k;
}
#endif
}  // namespace

void SplitBandDynamics::detect(float& levelDb, float& weight, float x) noexcept {
    const float s = boundedSample(x);
    followEnvelope(bandEnv_, std::fabs(bandState_.process(band_, s)), bandPoles_);
    followEnvelope(fullEnv_, std::fabs(s), fullPoles_);
    levelDb = bandLevelDb(bandEnv_, fullEnv_);
    weight = brightness_.weight(s);
}

template <bool kEveryFrame>
inline void SplitBandDynamics::detectFrames(const float* x, float* levelDb, float* weight, int n) noexcept {
    // A piece at a time: the filters and the four envelopes (band, full, high, low; serial), then the
    // levels and weights from the envelopes (in vectors), every frame's or only the last one's.
    BrightnessDetector::State& bright = brightness_.state();
    const AttackReleasePoles brightPoles = brightness_.poles();
    BiquadState band = bandState_;
    alignas(16) float envs[4 * kPiece];
#if defined(QM_VECTOR_LANES)
    // The envelopes as the lanes of one vector and the brightness sections as one pair: each lane meets
    // its scalar step's operations in order.
    BiquadPair highLow(brightness_.highPass(), brightness_.lowPass(), bright.high, bright.low);
    EnvelopeLanes env(Float4{bandPoles_.attack, fullPoles_.attack, brightPoles.attack, brightPoles.attack},
                      Float4{bandPoles_.release, fullPoles_.release, brightPoles.release, brightPoles.release},
                      Float4{bandEnv_, fullEnv_, bright.highEnv, bright.lowEnv});
#elif defined(__ARM_NEON)
    const float32x4_t attackLanes = {bandPoles_.attack, fullPoles_.attack, brightPoles.attack, brightPoles.attack};
    const float32x4_t releaseLanes = {bandPoles_.release, fullPoles_.release, brightPoles.release, brightPoles.release};
    const float32x4_t attackRestLanes = vsubq_f32(vdupq_n_f32(1.0f), attackLanes);
    const float32x4_t releaseRestLanes = vsubq_f32(vdupq_n_f32(1.0f), releaseLanes);
    float32x4_t envLanes = {bandEnv_, fullEnv_, bright.highEnv, bright.lowEnv};
#endif
    for (int from = 0; from < n; from += kPiece) {
        const int m = std::min(kPiece, n - from);
        for (int k = 0; k < m; ++k) {
            const float s = boundedSample(x[from + k]);
            const float b = band.process(band_, s);
#if defined(QM_VECTOR_LANES)
            const Double2 hl = highLow.process(Double2{s, s});
            const Float4 e = env.follow(Float4{b, s, static_cast<float>(hl[0]), static_cast<float>(hl[1])});
            if constexpr (kEveryFrame) storeLanes(envs + 4 * k, e);
#elif defined(__ARM_NEON)
            // 32-bit ARM: the sections in VFP doubles, the four envelopes in NEON lanes (VFP would test
            // each comparison through the status register), each lane the scalar step's operations.
            float32x4_t v = vdupq_n_f32(b);
            v = vsetq_lane_f32(s, v, 1);
            v = vsetq_lane_f32(bright.high.process(brightness_.highPass(), s), v, 2);
            v = vsetq_lane_f32(bright.low.process(brightness_.lowPass(), s), v, 3);
            v = vabsq_f32(v);
            const uint32x4_t rising = neonGreater(v, envLanes);
            envLanes = vaddq_f32(vmulq_f32(vbslq_f32(rising, attackLanes, releaseLanes), envLanes),
                                 vmulq_f32(vbslq_f32(rising, attackRestLanes, releaseRestLanes), v));
            vst1q_f32(envs + 4 * k, envLanes);
#else
            envs[4 * k] = followEnvelope(bandEnv_, std::fabs(b), bandPoles_);
            envs[4 * k + 1] = followEnvelope(fullEnv_, std::fabs(s), fullPoles_);
            envs[4 * k + 2] = followEnvelope(bright.highEnv, std::fabs(bright.high.process(brightness_.highPass(), s)),
                                             brightPoles);
            envs[4 * k + 3] = followEnvelope(bright.lowEnv, std::fabs(bright.low.process(brightness_.lowPass(), s)),
                                             brightPoles);
#endif
        }
        if constexpr (!kEveryFrame) continue;
        if (levelDb == nullptr) continue;  // tracking only: the levels' logarithms are most of the work
        int k = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
        k = splitLevelLanes(envs, levelDb + from, weight + from, m);
#endif
        for (; k < m; ++k) {
            levelDb[from + k] = bandLevelDb(envs[4 * k], envs[4 * k + 1]);
            weight[from + k] = BrightnessDetector::weightOf(envs[4 * k + 2], envs[4 * k + 3]);
        }
    }
    bandState_ = band;
#if defined(QM_VECTOR_LANES)
    highLow.store(bright.high, bright.low);
    bandEnv_ = env.envelope()[0];
    fullEnv_ = env.envelope()[1];
    bright.highEnv = env.envelope()[2];
    bright.lowEnv = env.envelope()[3];
#elif defined(__ARM_NEON)
    bandEnv_ = vgetq_lane_f32(envLanes, 0);
    fullEnv_ = vgetq_lane_f32(envLanes, 1);
    bright.highEnv = vgetq_lane_f32(envLanes, 2);
    bright.lowEnv = vgetq_lane_f32(envLanes, 3);
#endif
    if constexpr (!kEveryFrame) {
        *levelDb = bandLevelDb(bandEnv_, fullEnv_);
        *weight = BrightnessDetector::weightOf(bright.highEnv, bright.lowEnv);
    }
}

void SplitBandDynamics::detect(const float* x, float* levelDb, float* weight, int n) noexcept {
    detectSteps(x, levelDb, weight, n);
}

QM_WIDE_CLONES void SplitBandDynamics::detectSteps(const float* x, float* levelDb, float* weight, int n) noexcept {
    detectFrames<true>(x, levelDb, weight, n);
}

QM_WIDE_CLONES void SplitBandDynamics::detectLast(const float* x, int n, float& levelDb, float& weight) noexcept {
    detectFrames<false>(x, &levelDb, &weight, n);
}

void SplitBandDynamics::process(StereoBlock block, int frames) noexcept {
    processWith(block, frames, [&](int from, int count, float* levelDb, float* weight) -> Detected {
        float mono[kPiece];
        const float* x = block.left + from;
        if (channels_ >= 2) {
            for (int k = 0; k < count; ++k) mono[k] = (block.left[from + k] + block.right[from + k]) * 0.5f;
            x = mono;
        }
        detectSteps(x, levelDb, weight, count);
        return {levelDb, weight};
    });
}

void SplitBandDynamics::processDetected(StereoBlock block, int frames, const float* levelDbs,
                                        const float* weights) noexcept {
    processWith(block, frames,
                [&](int from, int, float*, float*) -> Detected { return {levelDbs + from, weights + from}; });
}

template <class Detector>
void SplitBandDynamics::processWith(StereoBlock block, int frames, Detector&& detectRun) noexcept {
    const int channels = block.aliased() ? std::min(channels_, 1) : channels_;
    float levelDb[kPiece], weight[kPiece];
    meanReductionDb_ = 0.0f;

    // Idle: the detector stays current and the timing holds, so switching on needs no warm-up.
    if (!on_ && reductionDb_ < 1e-4f) {
        reductionDb_ = 0.0f;
        clearSplit_ = true;
        for (int from = 0; from < frames; from += kPiece)
            detectRun(from, std::min(kPiece, frames - from), nullptr, nullptr);  // nobody reads the levels
        if (lookAhead_ > 0) delayInPlace(rings_, block, channels, frames, lookAhead_);
        return;
    }

    if (clearSplit_) {
        clearSplit_ = false;
        for (BiquadState& s : splitState_) s.reset();
    }
    // A piece at a time: the detector (serial), the static curve (in vectors), each channel's delay
    // (block copies), the follower with the first channel's split filter beside it (two serial chains
    // that overlap), the other channel's split, then the gains and the mix (in vectors).
    double sum = 0.0;
    float reduction[kPiece], gain[kPiece];
    float delayed[2][kPiece], low[2][kPiece];
    for (int from = 0; from < frames; from += kPiece) {
        const int count = std::min(kPiece, frames - from);
        const Detected d = detectRun(from, count, levelDb, weight);
        wantedReductionsDb(d.levelDb, d.weight, reduction, count);
        for (int c = 0; c < channels; ++c) {
            std::copy(block.channel(c) + from, block.channel(c) + from + count, delayed[c]);
            rings_[c].delayRun(delayed[c], count, lookAhead_);
        }
        int split = 0;  // channels whose split ran beside the follower
#if defined(QM_VECTOR_LANES)
        if (channels == 2) {
            // Both channels' splits as the lanes of one pair.
            BiquadPair pair(split_, split_, splitState_[0], splitState_[1]);
            followReductionsDb(reduction, count, [&](int k) {
                const Double2 y = pair.process(Double2{boundedSample(delayed[0][k]), boundedSample(delayed[1][k])});
                low[0][k] = static_cast<float>(y[0]);
                low[1][k] = static_cast<float>(y[1]);
            });
            pair.store(splitState_[0], splitState_[1]);
            split = 2;
        }
#endif
        if (split == 0 && channels > 0) {
            BiquadState state = splitState_[0];
            followReductionsDb(reduction, count,
                               [&](int k) { low[0][k] = state.process(split_, boundedSample(delayed[0][k])); });
            splitState_[0] = state;
            split = 1;
        } else if (split == 0) {
            followReductionsDb(reduction, count);
        }
        for (int c = split; c < channels; ++c) {
            BiquadState split = splitState_[c];
            for (int k = 0; k < count; ++k) low[c][k] = split.process(split_, boundedSample(delayed[c][k]));
            splitState_[c] = split;
        }
        for (int k = 0; k < count; ++k) gain[k] = reduction[k];
        cutDbToGainInPlace(gain, static_cast<std::size_t>(count));
        for (int c = 0; c < channels; ++c) {
            float* samples = block.channel(c) + from;
            const float* x = delayed[c];
            const float* lp = low[c];
            // Only the part above the split loses gain.
            for (int k = 0; k < count; ++k) samples[k] = lp[k] + gain[k] * (x[k] - lp[k]);
        }
        for (int k = 0; k < count; ++k) {
            peakReductionDb_.note(reduction[k]);
            sum += reduction[k];
        }
    }
    if (frames > 0) meanReductionDb_ = static_cast<float>(sum / frames);
}

}  // namespace qm
