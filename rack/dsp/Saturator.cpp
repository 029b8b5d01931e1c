#include "rack/dsp/Saturator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/NeonDivide.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/VectorLanes.h"
#include "rack/dsp/WideClones.h"

namespace qm {

namespace {
struct CurveRow {
    float bias;
    float driveMultiplier;
};
constexpr CurveRow kCurves[3] = {{0.12f, 1.0f}, {0.0f, 0.85f}, {0.05f, 1.7f}};

constexpr float kButterworthK = 1.0f / 0.7071f;  // 1 / Q of the air filters

// Air curve: r = (tanh(q) - tanh(0.24)) / 6 with q = 6 (p + 0.04), zero at p = 0; its slope at p = 0
// is 1 - tanh^2(0.24) = 0.944541, removed so only harmonics remain.
// tanh(0.24) / 6 = 0.0392493, taken from the same float expression as the run-time r so that r is
// exactly 0 for p = 0 (silence in, silence out).
constexpr float kAirOffset = tanhPade(6.0f * (0.0f + 0.04f)) * 0.16666667f;
static_assert(kAirOffset > 0.0392492f && kAirOffset < 0.0392494f);
constexpr float kAirHigh = 0.12741737f;        // (1 - tanh(0.24)) / 6
constexpr float kAirLow = -0.20591597f;        // (-1 - tanh(0.24)) / 6
constexpr float kAirSlope = 0.944541f;

// The air band's harmonics for its output p: r - slope x p. T is float or a vector of floats.
template <class T>
inline T airHarmonics(T p) noexcept {
    const T q = 6.0f * (p + 0.04f);
    const T high = T{} + kAirHigh, low = T{} + kAirLow;
    // Beyond the bounds the clamp here decides, so the curve's own clamp (at the same bounds) is left out.
    const T r = q > 4.97f ? high : (q < -4.97f ? low : padeQuotientOf(q) * 0.16666667f - kAirOffset);
    return r - kAirSlope * p;
}

#if defined(__ARM_NEON) && !defined(__aarch64__)
// armv7: four lanes in NEON, the quotients by neonDivide (correctly rounded: the denominators are at
// least 135135 and a result under the normal range is flushed on the audio thread, as VFP does
// there), so every lane gives the scalar expression's bits.
inline Float4 quotientLanes(Float4 n, Float4 d) noexcept { return neonDivide(n.v, d.v); }
// x > bound ? high : (x < -bound ? low : r), lane by lane (NaN gives r).
inline Float4 clampedLanes(Float4 x, float bound, float high, float low, Float4 r) noexcept {
    const uint32x4_t over = neonGreater(x.v, vdupq_n_f32(bound));
    const uint32x4_t under = neonGreater(vdupq_n_f32(-bound), x.v);
    return vbslq_f32(over, vdupq_n_f32(high), vbslq_f32(under, vdupq_n_f32(low), r.v));
}
inline Float4 padeQuotientLanes(Float4 v) noexcept {
    const Float4 v2 = v * v;
    const Float4 n = v * (splat4(135135.0f) + v2 * (splat4(17325.0f) + v2 * (splat4(378.0f) + v2)));
    const Float4 d = splat4(135135.0f) + v2 * (splat4(62370.0f) + v2 * (splat4(3150.0f) + 28.0f * v2));
    return quotientLanes(n, d);
}
inline Float4 tanhPadeLanes(Float4 v) noexcept { return clampedLanes(v, 4.97f, 1.0f, -1.0f, padeQuotientLanes(v)); }
inline Float4 airHarmonicsLanes(Float4 p) noexcept {
    const Float4 q = 6.0f * (p + splat4(0.04f));
    const Float4 r = padeQuotientLanes(q) * 0.16666667f - splat4(kAirOffset);
    return clampedLanes(q, 4.97f, kAirHigh, kAirLow, r) - kAirSlope * p;
}
#endif

// Input of the oversampled (wet) path only. Near the float limit the interpolators' overshoot
// (2 x the taps' sum at each stage) overflows to inf, and inf - inf in the decimator leaves NaN in the
// DC blocker for good; +600 dB is far above any real signal and keeps every stage finite. NaN enters
// as 0, so one bad sample cannot stay in the DC blocker or the air filters either. The dry path
// takes the sample as it is.
float wetInput(float x) noexcept { return wetPathSample(x); }

// The curve of type 2 or of the other two. Beyond |v| = 1e4 type 2 equals sign(v) to float precision;
// the guard keeps v^4 from overflowing to inf (which would return 0) on hostile input.
template <bool Curve2>
inline float shapeOf(float v) noexcept {
    if constexpr (!Curve2) {
        return tanhPade(v);
    } else {
        if (v > 1e4f) return 1.0f;
        if (v < -1e4f) return -1.0f;
        const float v2 = v * v;
        return v / std::sqrt(std::sqrt(1.0f + v2 * v2));
    }
}
}  // namespace

float Saturator::shape(int type, float v) noexcept { return type != 2 ? shapeOf<false>(v) : shapeOf<true>(v); }

void Saturator::setDrive(float drive) noexcept {
    const CurveRow& row = kCurves[type_];
    rawDrive = drive;
    bias = row.bias;
    effectiveDrive = std::clamp(drive * row.driveMultiplier, 0.2f, 6.0f);
    offset = shape(type_, bias * effectiveDrive);
    // d/dbias of shape(bias x drive): the shaper's gain for u is drive x 2.5 x shape', and norm x 0.4
    // cancels both, giving unit small-signal gain.
    const float slope = (shape(type_, (bias + 0.001f) * effectiveDrive) -
                         shape(type_, (bias - 0.001f) * effectiveDrive)) / 0.002f;
    norm = 1.0f / std::max(slope, 0.001f);
}

void Saturator::setType(int type) noexcept {
    const int t = std::clamp(type, 0, 2);
    if (t == type_) return;
    type_ = t;
    setDrive(rawDrive);
}

void Saturator::setTone(float hz) noexcept {
    const double oversampledRate = sampleRate_ * factor_;
    // Max then min: below about 4.3 kHz sample rate the bounds cross (0.35 fs < 1500 Hz) and the
    // upper one wins, where std::clamp would be undefined.
    const double tone = std::min(std::max(double(hz), 1500.0), 0.35 * sampleRate_);
    const double upper = std::min(0.45 * sampleRate_, 1.7 * tone);
    toneHz_ = static_cast<float>(tone);
    airHarmonicHz_ = static_cast<float>(upper);
    // Second-order Butterworth high passes (Q 0.7071) at the oversampled rate.
    const auto design = [&](double hz, int lane) {
        const double g = std::tan(std::numbers::pi * hz / oversampledRate);
        const double a1 = 1.0 / (1.0 + g * (g + double(kButterworthK)));
        for (int j = lane; j < lane + 2; ++j) {
            airA1_[j] = static_cast<float>(a1);
            airA2_[j] = static_cast<float>(g * a1);
            airA3_[j] = static_cast<float>(g * (g * a1));
        }
    };
    design(tone, 0);
    design(upper, 2);
}

void Saturator::prepare(int channels, bool light, double sampleRate) noexcept {
    sampleRate_ = sampleRate;
    channels_ = std::clamp(channels, 1, 2);
    light_ = light;
    factor_ = light ? 2 : 8;
    clearState();
    dcPole_ = static_cast<float>(std::exp(-2.0 * std::numbers::pi * 8.0 / sampleRate));  // 8 Hz high pass
    glideCoeff_ = onePoleControlCoeff(0.05, sampleRate, kChunkFrames);
    type_ = 0;
    mixCurrent = mixTarget = airCurrent = airTarget = 0.0f;
    setDrive(1.0f);
    setTone(3200.0f);
}

void Saturator::clearState() noexcept {
    for (int c = 0; c < 2; ++c) {
        up_[c].clear();
        down_[c].clear();
        up2_[c].clear();
        down2_[c].clear();
        dry_[c] = DryLine{};
        trim_[c] = TrimLine{};
        bandIc1_[c] = bandIc2_[c] = harmonicIc1_[c] = harmonicIc2_[c] = 0.0f;
        dcPrevOut_[c] = dcPrevIn_[c] = 0.0f;
        silentFrames_[c] = 0;
        historyBehind_[c] = false;
    }
}

void Saturator::glide() noexcept {
    auto step = [this](float& current, float target) {
        if (current == target) return;
        if (std::fabs(target - current) <= 0.0001f) current = target;
        else current += (target - current) * glideCoeff_;
    };
    step(mixCurrent, mixTarget);
    step(airCurrent, airTarget);
}

namespace {
// The air harmonics of four frames (each lane the scalar airHarmonics' bits).
inline Float4 airHarmonics4(Float4 p) noexcept {
#if defined(__ARM_NEON) && !defined(__aarch64__)
    return airHarmonicsLanes(p);
#else
    return airHarmonics(p);
#endif
}
}  // namespace

#if defined(__ARM_NEON) && !defined(__aarch64__)
namespace {
// One air filter of two channels over a run (x0 of the first, x1 of the second; y may be x): the two
// channels as the lanes of a NEON pair, four frames a pass zipped into four steps and back. Each lane
// is the step of airRun's lanes bit for bit.
void airPairRun(const float* x0, const float* x1, int count, float* y0, float* y1, float a1, float a2, float a3,
                float* ic1First, float* ic1Second, float* ic2First, float* ic2Second) noexcept {
    const float32x2_t c1 = vdup_n_f32(a1), c2 = vdup_n_f32(a2), c3 = vdup_n_f32(a3);
    const float32x2_t k = vdup_n_f32(kButterworthK), two = vdup_n_f32(2.0f);
    float32x2_t ic1 = {*ic1First, *ic1Second}, ic2 = {*ic2First, *ic2Second};
    // NEON's multiply-accumulate rounds the product before the sum (it does not fuse): the same bits
    // as the product and the sum apart, in one instruction.
    const auto step = [&](float32x2_t x) noexcept {
        const float32x2_t d = vsub_f32(x, ic2);
        const float32x2_t bp = vmla_f32(vmul_f32(c1, ic1), c2, d);
        const float32x2_t lp = vmla_f32(vmla_f32(ic2, c2, ic1), c3, d);
        ic1 = vsub_f32(vmul_f32(two, bp), ic1);
        ic2 = vsub_f32(vmul_f32(two, lp), ic2);
        return vsub_f32(vmls_f32(x, k, bp), lp);
    };
    int t = 0;
    for (; t + 4 <= count; t += 4) {
        const float32x4x2_t z = vzipq_f32(vld1q_f32(x0 + t), vld1q_f32(x1 + t));
        const float32x2_t r0 = step(vget_low_f32(z.val[0])), r1 = step(vget_high_f32(z.val[0]));
        const float32x2_t r2 = step(vget_low_f32(z.val[1])), r3 = step(vget_high_f32(z.val[1]));
        const float32x4x2_t o = vuzpq_f32(vcombine_f32(r0, r1), vcombine_f32(r2, r3));
        vst1q_f32(y0 + t, o.val[0]);
        vst1q_f32(y1 + t, o.val[1]);
    }
    for (; t < count; ++t) {
        const float32x2_t x = {x0[t], x1[t]};
        const float32x2_t r = step(x);
        y0[t] = vget_lane_f32(r, 0);
        y1[t] = vget_lane_f32(r, 1);
    }
    *ic1Second = vget_lane_f32(ic1, 1), *ic2Second = vget_lane_f32(ic2, 1);
    *ic1First = vget_lane_f32(ic1, 0), *ic2First = vget_lane_f32(ic2, 0);
}
}  // namespace

void Saturator::airRun(const float* u0, const float* u1, int count, float* h0, float* h1, int ch0, int ch1) noexcept {
    // armv7: the four lanes' constants and steps exceed its sixteen vector registers, so the band
    // filter, the harmonics and the harmonic filter run as three passes over the run (each frame's
    // values as the lanes below give them).
    airPairRun(u0, u1, count, h0, h1, airA1_[0], airA2_[0], airA3_[0], &bandIc1_[ch0], &bandIc1_[ch1], &bandIc2_[ch0],
               &bandIc2_[ch1]);
    int t = 0;
    for (; t + 4 <= count; t += 4) {
        storeLanes(h0 + t, airHarmonics4(loadLanes<Float4>(h0 + t)));
        storeLanes(h1 + t, airHarmonics4(loadLanes<Float4>(h1 + t)));
    }
    for (; t < count; ++t) h0[t] = airHarmonics(h0[t]), h1[t] = airHarmonics(h1[t]);
    airPairRun(h0, h1, count, h0, h1, airA1_[2], airA2_[2], airA3_[2], &harmonicIc1_[ch0], &harmonicIc1_[ch1],
               &harmonicIc2_[ch0], &harmonicIc2_[ch1]);
}
#else
QM_WIDE_CLONES
void Saturator::airRun(const float* u0, const float* u1, int count, float* h0, float* h1, int ch0, int ch1) noexcept {
    // Lanes {band ch0, band ch1, harmonic ch0, harmonic ch1}: at step t the band lanes take frame t
    // and the harmonic lanes frame t - 4, whose input the band lanes gave a group before.
    const Float4 a1 = loadLanes<Float4>(airA1_), a2 = loadLanes<Float4>(airA2_), a3 = loadLanes<Float4>(airA3_);
    const float k = kButterworthK;
    Float4 ic1 = {bandIc1_[ch0], bandIc1_[ch1], harmonicIc1_[ch0], harmonicIc1_[ch1]};
    Float4 ic2 = {bandIc2_[ch0], bandIc2_[ch1], harmonicIc2_[ch0], harmonicIc2_[ch1]};
    const auto step = [&](Float4 x) noexcept {
        const Float4 d = x - ic2;
        const Float4 bp = a1 * ic1 + a2 * d;
        const Float4 lp = ic2 + a2 * ic1 + a3 * d;
        ic1 = 2.0f * bp - ic1;
        ic2 = 2.0f * lp - ic2;
        return x - k * bp - lp;
    };
    // A step where only some lanes have a frame (band: frame t, harmonic: frame t - 4); the others
    // keep their states.
    const auto partialStep = [&](int t) noexcept {
        const bool band = t < count, harmonic = t >= 4;
        const Float4 x = {band ? u0[t] : 0.0f, band ? u1[t] : 0.0f, harmonic ? h0[t - 4] : 0.0f,
                          harmonic ? h1[t - 4] : 0.0f};
        const Float4 keep1 = ic1, keep2 = ic2;
        const Float4 y = step(x);
        for (int lane = 0; lane < 4; ++lane) {
            if (lane < 2 ? band : harmonic) continue;
            ic1[lane] = keep1[lane];
            ic2[lane] = keep2[lane];
        }
        if (band) h0[t] = y[0], h1[t] = y[1];
        if (harmonic) h0[t - 4] = y[2], h1[t - 4] = y[3];
    };
    const int groups = count / 4;
    int t = 0;
    for (; t < std::min(count, 4); ++t) partialStep(t);
    if (count >= 4) storeLanes(h0, airHarmonics4(loadLanes<Float4>(h0))), storeLanes(h1, airHarmonics4(loadLanes<Float4>(h1)));
    // Whole groups: four frames of the four lanes transposed into four steps and back.
    for (int g = 1; g < groups; ++g, t += 4) {
        Float4 x0 = loadLanes<Float4>(u0 + t), x1 = loadLanes<Float4>(u1 + t);
        Float4 x2 = loadLanes<Float4>(h0 + t - 4), x3 = loadLanes<Float4>(h1 + t - 4);
        transpose4(x0, x1, x2, x3);
        Float4 y0 = step(x0), y1 = step(x1), y2 = step(x2), y3 = step(x3);
        transpose4(y0, y1, y2, y3);
        storeLanes(h0 + t - 4, y2);
        storeLanes(h1 + t - 4, y3);
        storeLanes(h0 + t, airHarmonics4(y0));
        storeLanes(h1 + t, airHarmonics4(y1));
    }
    // The last part group, then the harmonic lanes' last four frames.
    const int tail = t;
    for (; t < count; ++t) partialStep(t);
    if (count >= 4)
        for (int j = tail; j < count; ++j) h0[j] = airHarmonics(h0[j]), h1[j] = airHarmonics(h1[j]);
    else
        for (int j = 0; j < count; ++j) h0[j] = airHarmonics(h0[j]), h1[j] = airHarmonics(h1[j]);
    for (; t < count + 4; ++t) partialStep(t);
    bandIc1_[ch1] = ic1[1], bandIc2_[ch1] = ic2[1], harmonicIc1_[ch1] = ic1[3], harmonicIc2_[ch1] = ic2[3];
    bandIc1_[ch0] = ic1[0], bandIc2_[ch0] = ic2[0], harmonicIc1_[ch0] = ic1[2], harmonicIc2_[ch0] = ic2[2];
}
#endif

template <bool Mix, bool Air, bool Curve2>
QM_WIDE_CLONES void Saturator::wetFramesWith(const float* u, const float* h, int count, float* w) const noexcept {
    // Both paths add to 0.0f, as a sum of whichever are on: a -0 path alone still gives +0.
    const float drive = effectiveDrive, curveBias = bias, curveOffset = offset, curveNorm = norm;
    const float mix = mixCurrent, air = airCurrent;
    const float gain = 2.5f * air;
    const auto curve = [&](int k) {
        float y = 0.0f;
        if constexpr (Mix) {
            const float v = drive * (2.5f * u[k] + curveBias);
            y = 0.0f + mix * ((shapeOf<Curve2>(v) - curveOffset) * curveNorm * 0.4f - u[k]);
        }
        if constexpr (Air) y += gain * h[k];
        w[k] = y;
    };
    int k = 0;
#if defined(QM_VECTOR_LANES)
    // Four frames at a time.
    if constexpr (Mix && !Curve2) {
        for (; k + 4 <= count; k += 4) {
            const Float4 uk = loadLanes<Float4>(u + k);
            const Float4 v = drive * (2.5f * uk + curveBias);
            Float4 y = 0.0f + mix * ((tanhPadeOf(v) - curveOffset) * curveNorm * 0.4f - uk);
            if constexpr (Air) y += gain * loadLanes<Float4>(h + k);
            storeLanes(w + k, y);
        }
    }
#elif defined(__ARM_NEON)
    if constexpr (Mix && !Curve2) {
        for (; k + 4 <= count; k += 4) {
            const Float4 uk = loadLanes<Float4>(u + k);
            const Float4 v = drive * (2.5f * uk + splat4(curveBias));
            Float4 y = splat4(0.0f) + mix * ((tanhPadeLanes(v) - splat4(curveOffset)) * curveNorm * 0.4f - uk);
            if constexpr (Air) y += gain * loadLanes<Float4>(h + k);
            storeLanes(w + k, y);
        }
    }
#endif
    for (; k < count; ++k) curve(k);
}

void Saturator::wetFrames(const float* u, const float* h, int count, float* w) const noexcept {
    const bool mix = mixCurrent > 0.0f, air = airCurrent > 0.0f, curve2 = type_ == 2;
    if (mix && air)
        curve2 ? wetFramesWith<true, true, true>(u, h, count, w) : wetFramesWith<true, true, false>(u, h, count, w);
    else if (mix)
        curve2 ? wetFramesWith<true, false, true>(u, h, count, w) : wetFramesWith<true, false, false>(u, h, count, w);
    else if (air)
        wetFramesWith<false, true, false>(u, h, count, w);
    else
        wetFramesWith<false, false, false>(u, h, count, w);
}

float Saturator::finish(int ch, float x, float d) noexcept {
    const float y = dcPole_ * dcPrevOut_[ch] + d - dcPrevIn_[ch];
    dcPrevIn_[ch] = d;
    dcPrevOut_[ch] = y;
    DryLine& dl = dry_[ch];
    dl.ring[dl.index] = x;
    dl.index = (dl.index + 1) & 63;
    return y + dl.ring[(dl.index - (kLatencyFrames + 1)) & 63];
}

void Saturator::wetChunk(int ch0, int channels, float* const* x, int n, bool isQuiet, float (*d)[kChunkFrames]) noexcept {
    float in[2][kChunkFrames], u[2][8 * kChunkFrames], w[8 * kChunkFrames];
    const int count = factor_ * n;
    for (int c = 0; c < channels; ++c) {
        const int ch = ch0 + c;
        for (int i = 0; i < n; ++i) in[c][i] = wetInput(x[c][i]);
        if (!isQuiet) {
            light_ ? up2_[ch].process(in[c], n, u[c]) : up_[ch].process(in[c], n, u[c]);
        } else {
            // The interpolator's histories must be current when the wet path wakes.
            light_ ? up2_[ch].advance(in[c], n) : up_[ch].advance(in[c], n);
        }
    }
    float h[2][8 * kChunkFrames];
    if (!isQuiet && airCurrent > 0.0f) {
        if (channels == 2) airRun(u[0], u[1], count, h[0], h[1], ch0, ch0 + 1);
        else airRun(u[0], u[0], count, h[0], h[1], ch0, ch0);
    }
    for (int c = 0; c < channels; ++c) {
        const int ch = ch0 + c;
        int fed = n;  // frames given to the decimator
        if (!isQuiet) {
            wetFrames(u[c], h[c], count, w);
            silentFrames_[ch] = 0;
        } else {
            // The decimator takes silence until it is drained, then is skipped: it would return 0
            // without its products.
            fed = std::clamp(kDrainFrames - silentFrames_[ch], 0, n);
            silentFrames_[ch] += fed;
            std::fill(w, w + factor_ * fed, 0.0f);
        }
        light_ ? down2_[ch].process(w, fed, d[c]) : down_[ch].process(w, fed, d[c]);
        std::fill(d[c] + fed, d[c] + n, 0.0f);
        if (light_) {
            // 31 frames through the 2x pair plus 8 here make the same 39 as the 8x path.
            TrimLine& t = trim_[ch];
            for (int i = 0; i < n; ++i) {
                t.ring[t.index] = d[c][i];
                t.index = (t.index + 1) & 15;
                d[c][i] = t.ring[(t.index - 9) & 15];
            }
        }
    }
}

bool Saturator::atRest(int ch) const noexcept {
    if (silentFrames_[ch] < kDrainFrames || dcPrevOut_[ch] != 0.0f || dcPrevIn_[ch] != 0.0f) return false;
    if (light_)
        for (const float v : trim_[ch].ring)
            if (v != 0.0f) return false;  // zeros in a ring of zeros: where its index stands does not matter
    return true;
}

void Saturator::catchUp(int ch) noexcept {
    // The interpolators read at most 31 + 8 frames back (Upsampler8x::advance): 64 rebuild them.
    const DryLine& dl = dry_[ch];
    float in[64];
    for (int k = 0; k < 64; ++k) in[k] = wetInput(dl.ring[(dl.index + k) & 63]);  // oldest first
    light_ ? up2_[ch].advance(in, 64) : up_[ch].advance(in, 64);
    historyBehind_[ch] = false;
}

void Saturator::passDry(int ch, float* x, int n) noexcept {
    historyBehind_[ch] = true;
    // A chunk is shorter than the delay, so every sample it reads was written before it: the ring's two
    // runs are copied out, then the chunk's input is copied in, as finish's steps would leave them.
    static_assert(kChunkFrames <= kLatencyFrames && kLatencyFrames < 64);
    DryLine& dl = dry_[ch];
    const auto ringRuns = [](int at, int count, auto&& copy) {
        const int first = std::min(count, 64 - at);
        copy(at, 0, first);
        copy(0, first, count - first);
    };
    float delayed[kChunkFrames];
    ringRuns((dl.index - kLatencyFrames) & 63, n, [&](int r, int k, int m) { std::copy_n(dl.ring + r, m, delayed + k); });
    ringRuns(dl.index, n, [&](int r, int k, int m) { std::copy_n(x + k, m, dl.ring + r); });
    dl.index = (dl.index + n) & 63;
    for (int i = 0; i < n; ++i) x[i] = 0.0f + delayed[i];  // + 0 as finish adds it: -0 gives +0
    dcPrevOut_[ch] = dcPrevIn_[ch] = 0.0f;
}

void Saturator::process(StereoBlock& block, int frames) noexcept {
    // One channel passed twice is one channel: processing it twice would saturate it twice.
    const int channels = block.aliased() ? 1 : channels_;
    for (int start = 0; start < frames; start += kChunkFrames) {
        const int n = std::min(kChunkFrames, frames - start);
        glide();
        const bool isQuiet = quiet();
        // Both channels' wet paths at once where both run (their air filters share a vector).
        const bool together = channels == 2 && !isQuiet;
        for (int ch = 0; ch < channels; ch += together ? 2 : 1) {
            const int count = together ? 2 : 1;
            float* x[2] = {block.channel(ch) + start, together ? block.channel(1) + start : nullptr};
            if (!together && isQuiet && atRest(ch)) {
                passDry(ch, x[0], n);
                continue;
            }
            for (int c = ch; c < ch + count; ++c)
                if (historyBehind_[c]) catchUp(c);
            float d[2][kChunkFrames];
            wetChunk(ch, count, x, n, isQuiet, d);
            for (int c = 0; c < count; ++c)
                for (int i = 0; i < n; ++i) x[c][i] = finish(ch + c, x[c][i], d[c][i]);
        }
    }
}

}  // namespace qm
