#pragma once
// Small delay-line pitch shifter: two taps sweep a span of delay at the rate that gives the pitch
// factor, half a sweep apart, crossfaded with a raised-cosine weight that is 0 on each tap where its
// delay jumps back. A ratio of 1 holds the sweep still, a plain delay of base + phase x span.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "rack/dsp/CosineTable.h"
#include "rack/dsp/DelayRing.h"
#include "rack/dsp/FloatCubicRead.h"
#include "rack/dsp/FractionalRead.h"
#include "rack/dsp/VectorLanes.h"

namespace qm {

class DelayPitchShifter {
public:
    // Longest run of processFloatTapsRun.
    static constexpr int kMaxRun = 32;

    // Lifecycle (allocates): a ring of at least max(32, ringNeed) samples (and room for a run written
    // ahead of its reads); the sweep span in samples.
    void prepare(float spanSamples, int ringNeed) {
        span_ = spanSamples;
        ring_.resize(std::max(32, ringNeed + kMaxRun));
        phase_ = 0.5f;
    }
    void reset() noexcept {
        ring_.clear();
        phase_ = 0.5f;
    }

    // Puts both taps back to the middle of the sweep; the ring keeps its contents.
    void centreSweep() noexcept { phase_ = 0.5f; }
    // Only writes x (index advanced), so that the ring stays current while the output is not used.
    void feed(float x) noexcept { ring_.write(x); }

    float phase() const noexcept { return phase_; }
    float span() const noexcept { return span_; }

    // One frame: writes x, returns the shifted output for the pitch factor and the base delay (samples,
    // at least 1; base + span + 2 must stay below the ring length).
    float process(float x, float ratio, float baseDelay) noexcept {
        ring_.write(x);
        phase_ = wrapTurns(phase_ + (1.0f - ratio) / span_);
        const float w = 0.5f - 0.5f * cosTurns(phase_);
        const float other = phase_ < 0.5f ? phase_ + 0.5f : phase_ - 0.5f;
        const float a = readHermite(ring_, double(phase_ * span_ + baseDelay));
        const float b = readHermite(ring_, double(other * span_ + baseDelay));
        return w * a + (1.0f - w) * b;
    }

    // process with the taps read in float arithmetic (the ring holds floats; the double read buys
    // nothing audible).
    float processFloatTaps(float x, float ratio, float baseDelay) noexcept {
        ring_.write(x);
        phase_ = wrapTurns(phase_ + (1.0f - ratio) / span_);
        const float w = 0.5f - 0.5f * cosTurns(phase_);
        const float other = phase_ < 0.5f ? phase_ + 0.5f : phase_ - 0.5f;
        const float a = readCubicFloat(ring_, phase_ * span_ + baseDelay);
        const float b = readCubicFloat(ring_, other * span_ + baseDelay);
        return w * a + (1.0f - w) * b;
    }

    // n (at most kMaxRun) frames of processFloatTaps: out[f] for x[f] and baseDelay[f], the same bits.
    // The run is written first (nothing reads the ring's newest samples before they are due: frame f
    // reads n - 1 - f further back), then the taps are read four frames a vector.
    void processFloatTapsRun(const float* x, const float* baseDelay, int n, float ratio, float* out) noexcept {
        ring_.writeRun(x, n);
        // (Zeroed: the compiler cannot see that the loop fills what the reads take.)
        alignas(16) float phases[kMaxRun] = {};
        const float step = (1.0f - ratio) / span_;
        float phase = phase_;
        for (int f = 0; f < n; ++f) {
            phase = wrapTurns(phase + step);
            phases[f] = phase;
        }
        phase_ = phase;
        tapsOfRun(phases, baseDelay, n, out);
    }

    // n (at most kMaxRun) frames of processFloatTaps with a pitch factor per frame (ratio[f]) and one
    // base delay: the same bits, the run written first as in processFloatTapsRun.
    void processFloatTapsGlide(const float* x, const float* ratio, float baseDelay, int n, float* out) noexcept {
        ring_.writeRun(x, n);
        alignas(16) float phases[kMaxRun] = {}, base[kMaxRun] = {};
        float phase = phase_;
        for (int f = 0; f < n; ++f) {
            phase = wrapTurns(phase + (1.0f - ratio[f]) / span_);
            phases[f] = phase;
            base[f] = baseDelay;
        }
        phase_ = phase;
        tapsOfRun(phases, base, n, out);
    }

    // feed of x[0..n) in turn.
    void feedRun(const float* x, int n) noexcept { ring_.writeRun(x, n); }

private:
    // The taps of a run just written, frame f at phases[f]: cubics and windows four frames a vector.
    void tapsOfRun(const float* phases, const float* baseDelay, int n, float* out) const noexcept {
        const float* buffer = ring_.data();
        const int mask = ring_.mask();
        const int newest = ring_.writeIndex() - 1;
        int f = 0;
        for (; f + 4 <= n; f += 4) {
            const Float4 p = loadLanes<Float4>(phases + f);
            const Float4 base = loadLanes<Float4>(baseDelay + f);
            const Float4 other = otherTap(p);
            const int first = newest - (n - 1 - f);
            const Float4 a = readCubicLanes(buffer, mask, first, p * span_ + base);
            const Float4 b = readCubicLanes(buffer, mask, first, other * span_ + base);
            const Float4 w = windowLanes(p);
            storeLanes(out + f, w * a + (splat4(1.0f) - w) * b);
        }
        for (; f < n; ++f) {
            const float p = phases[f];
            const float w = 0.5f - 0.5f * cosTurns(p);
            const float other = p < 0.5f ? p + 0.5f : p - 0.5f;
            const int first = newest - (n - 1 - f);
            const float a = readCubicAt(buffer, mask, first, p * span_ + baseDelay[f]);
            const float b = readCubicAt(buffer, mask, first, other * span_ + baseDelay[f]);
            out[f] = w * a + (1.0f - w) * b;
        }
    }

    // readCubicFloat of a frame whose newest sample sits at index first (before masking).
    static float readCubicAt(const float* buffer, int mask, int first, float delay) noexcept {
        if (!(delay >= 1.0f)) delay = 1.0f;
        const int k = static_cast<int>(delay);
        const float u = delay - static_cast<float>(k);
        const int at = first - k;
        return storableFloat(cubicFloat(buffer[(at + 1) & mask], buffer[at & mask], buffer[(at - 1) & mask],
                                        buffer[(at - 2) & mask], u));
    }
    // Tap A's weight 0.5 - 0.5 cosTurns(p) in each lane, the scalar operations' bits.
    static Float4 windowLanes(Float4 p) noexcept {
        const float* table = detail::kCosTable.data();
        constexpr int kLast = detail::kCosTableSize - 1;
#if defined(__ARM_NEON)
        float32x4_t v = neonLanes(p);
        // Below 0 and NaN count as 0 (-0 kept: it reads the same entry with the same bits), above 1 as 1.
#if defined(__aarch64__)
        v = vbslq_f32(vcgeq_f32(v, vdupq_n_f32(0.0f)), v, vdupq_n_f32(0.0f));
#else
        const uint32x4_t bits = vreinterpretq_u32_f32(v);
        v = vbslq_f32(vorrq_u32(vcleq_u32(bits, vdupq_n_u32(0x7F800000u)), vceqq_u32(bits, vdupq_n_u32(0x80000000u))), v,
                      vdupq_n_f32(0.0f));
#endif
        v = vminq_f32(v, vdupq_n_f32(1.0f));
        const float32x4_t x = vmulq_n_f32(v, float(detail::kCosTableSize));
        const int32x4_t k = vminq_s32(vcvtq_s32_f32(x), vdupq_n_s32(kLast));
        const Float4 u = vsubq_f32(x, vcvtq_f32_s32(k));
        // Each lane's two neighbours as a pair, then the pairs split into the lower and upper values.
        const float32x4_t low = vcombine_f32(vld1_f32(table + vgetq_lane_s32(k, 0)), vld1_f32(table + vgetq_lane_s32(k, 1)));
        const float32x4_t high = vcombine_f32(vld1_f32(table + vgetq_lane_s32(k, 2)), vld1_f32(table + vgetq_lane_s32(k, 3)));
        const float32x4x2_t split = vuzpq_f32(low, high);
        const Float4 a = split.val[0], b = split.val[1];
#else
        typedef std::int32_t Int4 __attribute__((vector_size(16)));
        Float4 v = p >= 0.0f ? p : Float4{};  // NaN fails the comparison
        v = v <= 1.0f ? v : Float4{} + 1.0f;
        const Float4 x = v * float(detail::kCosTableSize);
        Int4 k = __builtin_convertvector(x, Int4);
        k = k > kLast ? Int4{} + kLast : k;
        const Float4 u = x - __builtin_convertvector(k, Float4);
        const Float4 a = {table[k[0]], table[k[1]], table[k[2]], table[k[3]]};
        const Float4 b = {table[k[0] + 1], table[k[1] + 1], table[k[2] + 1], table[k[3] + 1]};
#endif
        return splat4(0.5f) - 0.5f * (a + (b - a) * u);
    }
    // Tap B's phase, half a sweep from tap A's, in each lane.
    static Float4 otherTap(Float4 p) noexcept {
#if defined(__ARM_NEON)
        const float32x4_t v = neonLanes(p);
#if defined(__aarch64__)
        const uint32x4_t low = vcltq_f32(v, vdupq_n_f32(0.5f));
#else
        // As integers (armv7 runs float comparisons lane by lane): every float below 0.5 has bits below
        // 0x3F000000 or a sign bit; a NaN that lands either way stays NaN.
        const uint32x4_t low = vcltq_s32(vreinterpretq_s32_f32(v), vdupq_n_s32(0x3F000000));
#endif
        return vbslq_f32(low, vaddq_f32(v, vdupq_n_f32(0.5f)), vsubq_f32(v, vdupq_n_f32(0.5f)));
#else
        return p < 0.5f ? p + 0.5f : p - 0.5f;
#endif
    }

    DelayRing ring_;
    float span_ = 1.0f;
    float phase_ = 0.5f;
};

// xorshift32 step with shifts 13, 17, 5.
inline std::uint32_t xorshift32(std::uint32_t x) noexcept {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// A slowly wandering random value in [-1, 1): a held random target, redrawn after a random number of
// control ticks, through two one-pole stages. Advanced once per 32-frame tick.
class DriftModulator {
public:
    void prepare(std::uint32_t seed, double rateHz, double sampleRateHz) noexcept {
        const double tickRate = sampleRateHz / 32.0;
        coeff_ = float(1.0 - std::exp(-6.283185307179586 * rateHz / tickRate));
        const double f = std::max(rateHz, 0.05);
        shortest_ = std::max(16, int(0.35 * tickRate / f));
        longest_ = std::max(shortest_ + 1, int(1.4 * tickRate / f));
        seed_ = xorshift32(seed);
        held_ = unit(seed_) * 2.0f - 1.0f;
        first_ = second_ = 0.0f;
        countdown_ = 0;
    }

    float next() noexcept {
        if (countdown_ >= 2) {
            --countdown_;
        } else {
            std::uint32_t x = xorshift32(seed_);
            held_ = unit(x) * 2.0f - 1.0f;
            x = xorshift32(x);
            seed_ = x;
            countdown_ = shortest_ + int(unit(x) * float(longest_ - shortest_));
        }
        first_ += (held_ - first_) * coeff_;
        second_ += (first_ - second_) * coeff_;
        return second_;
    }

private:
    // Top 24 bits as a fraction in [0, 1).
    static float unit(std::uint32_t x) noexcept { return float(x >> 8) / 16777216.0f; }

    std::uint32_t seed_ = 1;
    float held_ = 0.0f, first_ = 0.0f, second_ = 0.0f, coeff_ = 0.0f;
    int countdown_ = 0, shortest_ = 16, longest_ = 17;
};

}  // namespace qm
