#include "rack/dsp/Saturator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/VectorLanes.h"

namespace qm {

namespace {
struct CurveRow {
    float bias;
    float driveMultiplier;
};
constexpr CurveRow kCurves[3] = {{0.12f, 1.0f}, {0.0f, 0.85f}, {0.05f, 1.7f}};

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
    const T r = q > 4.97f ? high : (q < -4.97f ? low : tanhPadeOf(q) * 0.16666667f - kAirOffset);
    return r - kAirSlope * p;
}

#if defined(__ARM_NEON) && !defined(__aarch64__)
// armv7: four lanes in NEON, each quotient in VFP (NEON has no divide there), so every lane gives the
// scalar expression's bits.
inline Float4 quotientLanes(Float4 n, Float4 d) noexcept {
    return Float4{n[0] / d[0], n[1] / d[1], n[2] / d[2], n[3] / d[3]};
}
// x > bound ? high : (x < -bound ? low : r), lane by lane (NaN gives r).
inline Float4 clampedLanes(Float4 x, float bound, float high, float low, Float4 r) noexcept {
    const uint32x4_t over = neonGreater(x.v, vdupq_n_f32(bound));
    const uint32x4_t under = neonGreater(vdupq_n_f32(-bound), x.v);
    return vbslq_f32(over, vdupq_n_f32(high), vbslq_f32(under, vdupq_n_f32(low), r.v));
}
inline Float4 tanhPadeLanes(Float4 v) noexcept {
    const Float4 v2 = v * v;
    const Float4 n = v * (splat4(135135.0f) + v2 * (splat4(17325.0f) + v2 * (splat4(378.0f) + v2)));
    const Float4 d = splat4(135135.0f) + v2 * (splat4(62370.0f) + v2 * (splat4(3150.0f) + 28.0f * v2));
    return clampedLanes(v, 4.97f, 1.0f, -1.0f, quotientLanes(n, d));
}
inline Float4 airHarmonicsLanes(Float4 p) noexcept {
    const Float4 q = 6.0f * (p + splat4(0.04f));
    const Float4 r = tanhPadeLanes(q) * 0.16666667f - splat4(kAirOffset);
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
    // Cookbook high pass with Q 0.7071: alpha = sin w / (2 x 0.7071), second-order Butterworth.
    airBand_ = designCookbookBiquad(kBiquadHighPass, oversampledRate, tone, 0.7071, 0.0);
    airHarmonic_ = designCookbookBiquad(kBiquadHighPass, oversampledRate, upper, 0.7071, 0.0);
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
        airBandState_[c].reset();
        airHarmonicState_[c].reset();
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

template <bool Mix, bool Air, bool Curve2>
void Saturator::wetFramesWith(int ch, const float* u, int count, float* w) noexcept {
    // Both paths add to 0.0f, as a sum of whichever are on: a -0 path alone still gives +0.
    const float drive = effectiveDrive, curveBias = bias, curveOffset = offset, curveNorm = norm;
    const float mix = mixCurrent, air = airCurrent;
    // The air path first, its output h in place of the band's: the sums below add it.
    float h[8 * kChunkFrames];
    if constexpr (Air) {
        BiquadState band = airBandState_[ch], harmonic = airHarmonicState_[ch];
        int banded = 0, done = 0;  // frames through the band filter, through the second filter
#if defined(QM_VECTOR_LANES)
        // The two filters as the lanes of one double vector, four frames apart: lane 0 takes frame
        // k through the band filter while lane 1 takes frame k - 4 through the second one, whose
        // input (the harmonics, four frames a vector) the group before formed. Each lane steps as
        // its scalar section does.
        const int groups = count / 4;
        if (groups >= 2) {
            for (; banded < 4; ++banded) h[banded] = band.process(airBand_, u[banded]);
            storeLanes(h, airHarmonics(loadLanes<Float4>(h)));
            const BiquadLanes<Double2> lanes{{airBand_.b0, airHarmonic_.b0},
                                             {airBand_.b1, airHarmonic_.b1},
                                             {airBand_.b2, airHarmonic_.b2},
                                             {airBand_.a1, airHarmonic_.a1},
                                             {airBand_.a2, airHarmonic_.a2}};
            Double2 s1 = {band.s1, harmonic.s1}, s2 = {band.s2, harmonic.s2};
            for (int g = 1; g < groups; ++g) {
                for (int f = 0; f < 4; ++f, ++banded, ++done) {
                    const Float2 x = {u[banded], h[done]};
                    const Float2 y = __builtin_convertvector(biquadStep(lanes, s1, s2, widen(x)), Float2);
                    h[banded] = y[0];
                    h[done] = y[1];
                }
                storeLanes(h + 4 * g, airHarmonics(loadLanes<Float4>(h + 4 * g)));
            }
            band.s1 = s1[0];
            band.s2 = s2[0];
            harmonic.s1 = s1[1];
            harmonic.s2 = s2[1];
        }
#elif defined(__ARM_NEON)
        for (; banded < count; ++banded) h[banded] = band.process(airBand_, u[banded]);
        int shaped = 0;
        for (; shaped + 4 <= count; shaped += 4) storeLanes(h + shaped, airHarmonicsLanes(loadLanes<Float4>(h + shaped)));
        for (; shaped < count; ++shaped) h[shaped] = airHarmonics(h[shaped]);
#endif
        for (int j = banded; j < count; ++j) h[j] = airHarmonics(band.process(airBand_, u[j]));
        for (; done < count; ++done) h[done] = harmonic.process(airHarmonic_, h[done]);
        airBandState_[ch] = band;
        airHarmonicState_[ch] = harmonic;
    }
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

void Saturator::wetFrames(int ch, const float* u, int count, float* w) noexcept {
    const bool mix = mixCurrent > 0.0f, air = airCurrent > 0.0f, curve2 = type_ == 2;
    if (mix && air)
        curve2 ? wetFramesWith<true, true, true>(ch, u, count, w) : wetFramesWith<true, true, false>(ch, u, count, w);
    else if (mix)
        curve2 ? wetFramesWith<true, false, true>(ch, u, count, w) : wetFramesWith<true, false, false>(ch, u, count, w);
    else if (air)
        wetFramesWith<false, true, false>(ch, u, count, w);
    else
        wetFramesWith<false, false, false>(ch, u, count, w);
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

void Saturator::wetChunk(int ch, const float* x, int n, bool isQuiet, float* d) noexcept {
    float in[kChunkFrames], u[8 * kChunkFrames], w[8 * kChunkFrames];
    for (int i = 0; i < n; ++i) in[i] = wetInput(x[i]);
    int fed = n;  // frames given to the decimator
    if (!isQuiet) {
        light_ ? up2_[ch].process(in, n, u) : up_[ch].process(in, n, u);
        wetFrames(ch, u, factor_ * n, w);
        silentFrames_[ch] = 0;
    } else {
        // The interpolator's histories must be current when the wet path wakes. The decimator takes
        // silence until it is drained, then is skipped: it would return 0 without its products.
        light_ ? up2_[ch].advance(in, n) : up_[ch].advance(in, n);
        fed = std::clamp(kDrainFrames - silentFrames_[ch], 0, n);
        silentFrames_[ch] += fed;
        std::fill(w, w + factor_ * fed, 0.0f);
    }
    light_ ? down2_[ch].process(w, fed, d) : down_[ch].process(w, fed, d);
    std::fill(d + fed, d + n, 0.0f);
    if (light_) {
        // 31 frames through the 2x pair plus 8 here make the same 39 as the 8x path.
        TrimLine& t = trim_[ch];
        for (int i = 0; i < n; ++i) {
            t.ring[t.index] = d[i];
            t.index = (t.index + 1) & 15;
            d[i] = t.ring[(t.index - 9) & 15];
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
        for (int ch = 0; ch < channels; ++ch) {
            float* x = block.channel(ch) + start;
            if (isQuiet && atRest(ch)) {
                passDry(ch, x, n);
                continue;
            }
            if (historyBehind_[ch]) catchUp(ch);
            float d[kChunkFrames];
            wetChunk(ch, x, n, isQuiet, d);
            for (int i = 0; i < n; ++i) x[i] = finish(ch, x[i], d[i]);
        }
    }
}

}  // namespace qm
