#include "rack/dsp/BrightnessDetector.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/EnvelopeLanes.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/Log2Lanes.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/OnePole.h"

namespace qm {

#if defined(__ARM_NEON) && !defined(__aarch64__)
namespace {
// 32-bit ARM: weightOf of four samples a pass, envs holding (high, low) per sample, each value the
// scalar one's bits (the floors keep every logarithm's input normal). Returns how many samples it did.
inline int brightWeightLanes(const float* envs, float* out, int n) noexcept {
    const float32x4_t floor = vdupq_n_f32(1e-8f), tiny = vdupq_n_f32(1e-15f), perLog2 = vdupq_n_f32(6.0206f);
    const float32x4_t nine = vdupq_n_f32(9.0f), ninth = vdupq_n_f32(0.11111111f);
    const float32x4_t zero = vdupq_n_f32(0.0f), one = vdupq_n_f32(1.0f);
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const float32x4x2_t e = vld2q_f32(envs + 2 * k);
        const float32x4_t high = fastLog2Lanes(vaddq_f32(vaddq_f32(e.val[0], floor), tiny));
        const float32x4_t low = fastLog2Lanes(vaddq_f32(vaddq_f32(e.val[1], floor), tiny));
        const float32x4_t w = vmulq_f32(vaddq_f32(vmulq_f32(perLog2, vsubq_f32(high, low)), nine), ninth);
        vst1q_f32(out + k, vbslq_f32(neonGreater(zero, w), zero, vbslq_f32(neonGreater(w, one), one, w)));
    }
    return k;
}
}  // namespace
#endif

void BrightnessDetector::prepare(double rateHz) noexcept {
    constexpr double kButterworthQ = 0.7071;
    high_ = designCookbookBiquad(kBiquadHighPass, rateHz, std::min(0.4 * rateHz, 4200.0), kButterworthQ, 0.0);
    low_ = designCookbookBiquad(kBiquadLowPass, rateHz, 2500.0, kButterworthQ, 0.0);
    poles_ = {onePolePole(0.0003, rateHz), onePolePole(0.012, rateHz)};
    clear();
}

void BrightnessDetector::clear() noexcept {
    state_ = State{};
}

void BrightnessDetector::weights(const float* x, float* out, int n) noexcept {
    constexpr int kRun = 64;
    alignas(16) float envs[2 * kRun];  // (high, low) per sample
#if defined(QM_VECTOR_LANES)
    // The two sections as one pair and the two envelopes as the lanes of one vector (the upper two
    // idle at 0): each lane meets its scalar step's operations in order.
    BiquadPair pair(high_, low_, state_.high, state_.low);
    const float a = poles_.attack, r = poles_.release;
    EnvelopeLanes env(Float4{a, a, a, a}, Float4{r, r, r, r}, Float4{state_.highEnv, state_.lowEnv, 0.0f, 0.0f});
#elif defined(__ARM_NEON)
    // 32-bit ARM: the sections in VFP doubles, the two envelopes in NEON lanes (VFP would test each
    // comparison through the status register), each lane the scalar step's operations.
    const float32x2_t attack = vdup_n_f32(poles_.attack), release = vdup_n_f32(poles_.release);
    const float32x2_t attackRest = vdup_n_f32(1.0f - poles_.attack), releaseRest = vdup_n_f32(1.0f - poles_.release);
    float32x2_t env = {state_.highEnv, state_.lowEnv};
#endif
    for (int from = 0; from < n; from += kRun) {
        const int m = std::min(kRun, n - from);
        for (int k = 0; k < m; ++k) {
#if defined(QM_VECTOR_LANES)
            const float s = x[from + k];
            const Double2 y = pair.process(Double2{s, s});
            const Float4 e = env.follow(Float4{static_cast<float>(y[0]), static_cast<float>(y[1]), 0.0f, 0.0f});
            envs[2 * k] = e[0];
            envs[2 * k + 1] = e[1];
#elif defined(__ARM_NEON)
            const float s = x[from + k];
            float32x2_t v = vdup_n_f32(state_.high.process(high_, s));
            v = vabs_f32(vset_lane_f32(state_.low.process(low_, s), v, 1));
            const uint32x2_t rising = neonGreater(v, env);
            env = vadd_f32(vmul_f32(vbsl_f32(rising, attack, release), env), vmul_f32(vbsl_f32(rising, attackRest, releaseRest), v));
            vst1_f32(envs + 2 * k, env);
#else
            step(x[from + k]);
            envs[2 * k] = state_.highEnv;
            envs[2 * k + 1] = state_.lowEnv;
#endif
        }
        int k = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
        k = brightWeightLanes(envs, out + from, m);
#endif
        for (; k < m; ++k) out[from + k] = weightOf(envs[2 * k], envs[2 * k + 1]);
    }
#if defined(QM_VECTOR_LANES)
    pair.store(state_.high, state_.low);
    state_.highEnv = env.envelope()[0];
    state_.lowEnv = env.envelope()[1];
#elif defined(__ARM_NEON)
    state_.highEnv = vget_lane_f32(env, 0);
    state_.lowEnv = vget_lane_f32(env, 1);
#endif
}

}  // namespace qm
