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
    // reads n - 1 - f further back), then the taps' cubics are formed four frames a vector.
    void processFloatTapsRun(const float* x, const float* baseDelay, int n, float ratio, float* out) noexcept {
        ring_.writeRun(x, n);
        const float* buffer = ring_.data();
        const int mask = ring_.mask();
        const int newest = ring_.writeIndex() - 1;
        alignas(16) float weight[kMaxRun], ua[kMaxRun], ub[kMaxRun];
        alignas(16) float ta[4][kMaxRun], tb[4][kMaxRun];
        const float step = (1.0f - ratio) / span_;
        float phase = phase_;
        // The four samples floor(d) - 1 .. floor(d) + 2 back at frame f, as readCubicFloat takes them.
        const auto gather = [&](float delay, int f, float& u, float (*t)[kMaxRun]) {
            if (!(delay >= 1.0f)) delay = 1.0f;
            const int k = static_cast<int>(delay);
            u = delay - static_cast<float>(k);
            const int at = newest - (n - 1 - f) - k;
            t[0][f] = buffer[(at + 1) & mask];
            t[1][f] = buffer[at & mask];
            t[2][f] = buffer[(at - 1) & mask];
            t[3][f] = buffer[(at - 2) & mask];
        };
        for (int f = 0; f < n; ++f) {
            phase = wrapTurns(phase + step);
            weight[f] = 0.5f - 0.5f * cosTurns(phase);
            const float other = phase < 0.5f ? phase + 0.5f : phase - 0.5f;
            gather(phase * span_ + baseDelay[f], f, ua[f], ta);
            gather(other * span_ + baseDelay[f], f, ub[f], tb);
        }
        phase_ = phase;
        int f = 0;
        for (; f + 4 <= n; f += 4) {
            const Float4 a = storableLanes(cubicFloat(loadLanes<Float4>(ta[0] + f), loadLanes<Float4>(ta[1] + f),
                                                      loadLanes<Float4>(ta[2] + f), loadLanes<Float4>(ta[3] + f),
                                                      loadLanes<Float4>(ua + f)));
            const Float4 b = storableLanes(cubicFloat(loadLanes<Float4>(tb[0] + f), loadLanes<Float4>(tb[1] + f),
                                                      loadLanes<Float4>(tb[2] + f), loadLanes<Float4>(tb[3] + f),
                                                      loadLanes<Float4>(ub + f)));
            const Float4 w = loadLanes<Float4>(weight + f);
            storeLanes(out + f, w * a + (splat4(1.0f) - w) * b);
        }
        for (; f < n; ++f) {
            const float a = storableFloat(cubicFloat(ta[0][f], ta[1][f], ta[2][f], ta[3][f], ua[f]));
            const float b = storableFloat(cubicFloat(tb[0][f], tb[1][f], tb[2][f], tb[3][f], ub[f]));
            out[f] = weight[f] * a + (1.0f - weight[f]) * b;
        }
    }

private:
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
