#include "engine/Expander.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/GainSpan.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBoundsSpan.h"
#include "rack/dsp/WideClones.h"

namespace qm {

namespace {

// The least power at whose level (3.0103 fastLog2(power)) nothing is under the threshold:
// 2^(threshold / 3.0103 + 1e-3), the 1e-3 over fastLog2's error (under 2e-4 on every normal float)
// and the level's roundings; at least 1e-30, under which no level reaches a threshold that low. NaN
// (no power is at or over it) where it is no float.
float openPowerFor(float thresholdDb) noexcept {
    const double power = std::exp2(double(thresholdDb) / 3.0103 + 1e-3);
    if (!(power <= 1e38)) return std::numeric_limits<float>::quiet_NaN();
    return std::max(static_cast<float>(power), 1e-30f);
}

// Whether power[k] + 1e-30 >= open for every k (false for NaN).
bool allOpen(const float* power, int n, float open) noexcept {
    int k = 0;
#if defined(__ARM_NEON)
    // The compares in NEON: GCC leaves float loops scalar on 32-bit ARM and this one on AArch64. Every
    // sum is normal and so is the bound, so NEON's flushing of subnormals changes no answer.
    uint32x4_t all = vdupq_n_u32(~0u);
    const float32x4_t tiny = vdupq_n_f32(1e-30f), bound = vdupq_n_f32(open);
    for (; k + 4 <= n; k += 4) all = vandq_u32(all, neonGreaterOrEqual(vaddq_f32(vld1q_f32(power + k), tiny), bound));
    const uint32x2_t half = vand_u32(vget_low_u32(all), vget_high_u32(all));
    if (vget_lane_u32(vpmin_u32(half, half), 0) == 0) return false;
#endif
    bool over = true;
    for (; k < n; ++k) over &= power[k] + 1e-30f >= open;
    return over;
}

}  // namespace

void Expander::prepare(int channels, double rateHz, float lookAheadMs) {
    channels_ = channels;
    rateHz_ = rateHz;
    lookAhead_ = nearestInt(rateHz * static_cast<double>(lookAheadMs) * 0.001);
    if (lookAhead_ < 0) lookAhead_ = 0;
    // Room for a whole chunk past the look-ahead: each chunk then goes through the ring in one piece.
    for (DelayRing& r : rings_) r.resize(lookAhead_ + kChunk);
    detector_ = onePoleCoeff(0.003, rateHz);
    opening_ = onePoleCoeff(0.0004, rateHz);
    closing_ = onePoleCoeff(0.045, rateHz);
    holdLength_ = static_cast<int>(0.01 * rateHz);
    clear();
}

void Expander::clear() noexcept {
    for (DelayRing& r : rings_) r.clear();
    hold_ = 0;
    envelope_ = 0.0f;
    reductionDb_ = 0.0f;
    peakReductionDb_.value = 0.0f;
}

// One or more expanders, each over its own block, chunk by chunk in passes, so that the work each
// sample does on its own (power, level, target, gain) runs over whole buffers. The two serial
// recurrences, the envelope and the reduction, run skewed by a chunk in one loop (the envelope of the
// next chunk beside the reduction of this one), so that their chains of dependent steps overlap
// instead of adding up. With two expanders their steps of a sample sit side by side in that loop, so
// the two streams' chains overlap too; each keeps its own steps in the order it alone takes them.
template <int N>
__attribute__((always_inline)) inline void Expander::run(Expander* const* expanders, const StereoBlock* blocks,
                                                         int frames) noexcept {
    if (frames < 1) return;
    // Settings copied in: the two expanders' members could alias for all the compiler knows.
    struct Lane {
        Expander* self;
        bool stereo, reduces;
        int outChannels, holdLength;
        float threshold, slope, range, detector, opening, closing;
        float envelope, reductionDb, peak;
        int hold;
    };
    float power[N][kChunk];       // power of the next chunk, then its envelope
    float targets[N][kChunk];     // target reduction of this chunk
    float reduction[N][kChunk];   // reduction in dB of this chunk, then its gain
    Lane lanes[N];
    for (int s = 0; s < N; ++s) {
        Expander& me = *expanders[s];
        lanes[s] = {&me,
                    me.channels_ >= 2,
                    me.rangeDb > 0.0f,
                    blocks[s].aliased() ? std::min(me.channels_, 1) : me.channels_,
                    me.holdLength_,
                    me.thresholdDb,
                    me.ratio - 1.0f,
                    me.rangeDb,
                    me.detector_,
                    me.opening_,
                    me.closing_,
                    me.envelope_,
                    me.reductionDb_,
                    me.peakReductionDb_.value,
                    me.hold_};
    }
    const auto powerOf = [&](int s, int start, int n) {
        const float* left = blocks[s].left + start;
        float* p = power[s];
        // Bounding and squaring in loops of their own: together they do not vectorise.
        boundedSamples(left, p, static_cast<std::size_t>(n));
        if (lanes[s].stereo) {
            float* q = reduction[s];
            boundedSamples(blocks[s].right + start, q, static_cast<std::size_t>(n));
            for (int k = 0; k < n; ++k) p[k] = std::max(p[k] * p[k], q[k] * q[k]);
        } else {
            for (int k = 0; k < n; ++k) p[k] = p[k] * p[k];
        }
    };
    const auto envelopeStep = [&](int s, int k) __attribute__((always_inline)) {
        Lane& L = lanes[s];
        L.envelope += (power[s][k] - L.envelope) * L.detector;
        power[s][k] = L.envelope;
    };
    const auto targetsOf = [&](int s, int n) {
        const Lane& L = lanes[s];
        Expander& me = *L.self;
        if (L.reduces && std::bit_cast<std::uint32_t>(L.threshold) != me.openFor_) {
            me.openFor_ = std::bit_cast<std::uint32_t>(L.threshold);
            me.openPower_ = openPowerFor(L.threshold);
        }
        // A chunk whose every level lies at or over the threshold (the voice) wants no reduction: its
        // logarithms need not be formed.
        if (L.reduces && !allOpen(power[s], n, me.openPower_)) {
            for (int k = 0; k < n; ++k) {
                const float levelDb = 3.0103f * fastLog2(power[s][k] + 1e-30f);
                // Worked out for every sample, so that the loop has no branch and vectorises.
                const float cut = std::min((L.threshold - levelDb) * L.slope, L.range);
                targets[s][k] = levelDb < L.threshold ? cut : 0.0f;
            }
        } else {
            std::fill(targets[s], targets[s] + n, 0.0f);
        }
    };
    const auto reductionStep = [&](int s, int k) __attribute__((always_inline)) {
        Lane& L = lanes[s];
        const float target = targets[s][k];
        // Opening (and reloading the hold) also while nothing is wanted: otherwise a reduction that is
        // exactly 0 never reloads the hold, and the hold after a voice falls would be lost.
        if (target < L.reductionDb || target <= 0.0f) {
            L.reductionDb += (target - L.reductionDb) * L.opening;
            L.hold = L.holdLength;
        } else if (L.hold > 0) {
            --L.hold;
        } else {
            L.reductionDb += (target - L.reductionDb) * L.closing;
        }
        reduction[s][k] = L.reductionDb;
        if (L.reductionDb > L.peak) L.peak = L.reductionDb;
    };

    int n = std::min(kChunk, frames);
    for (int s = 0; s < N; ++s) {
        powerOf(s, 0, n);
        for (int k = 0; k < n; ++k) envelopeStep(s, k);
        targetsOf(s, n);
    }
    for (int start = 0; start < frames; start += kChunk) {
        const int next = std::min(kChunk, frames - start - n);  // the next chunk's length, or 0 or less
        float before[N];
        for (int s = 0; s < N; ++s) before[s] = lanes[s].reductionDb;
        if (next > 0) {
            for (int s = 0; s < N; ++s) powerOf(s, start + n, next);
            for (int k = 0; k < next; ++k) {  // next <= n: only the last chunk is shorter
                for (int s = 0; s < N; ++s) envelopeStep(s, k);
                for (int s = 0; s < N; ++s) reductionStep(s, k);
            }
        }
        for (int k = std::max(next, 0); k < n; ++k)
            for (int s = 0; s < N; ++s) reductionStep(s, k);
        for (int s = 0; s < N; ++s) {
            const float* red = reduction[s];
            // Whether the reduction moved in the chunk: a value whose bits differ from those of the one
            // before. A pass of its own, so that the serial steps carry no test of their own.
            std::uint32_t changed = std::bit_cast<std::uint32_t>(red[0]) ^ std::bit_cast<std::uint32_t>(before[s]);
            for (int k = 1; k < n; ++k)
                changed |= std::bit_cast<std::uint32_t>(red[k]) ^ std::bit_cast<std::uint32_t>(red[k - 1]);
            const bool moved = changed != 0;
            Expander& me = *lanes[s].self;
            if (me.channels_ >= 1)
                me.applyGains(blocks[s], lanes[s].outChannels, start, n, reduction[s], moved, lanes[s].reductionDb);
            if (next > 0) targetsOf(s, next);
        }
        n = next;
    }
    for (int s = 0; s < N; ++s) {
        const Lane& L = lanes[s];
        Expander& me = *L.self;
        me.envelope_ = L.envelope;
        me.reductionDb_ = L.reductionDb;
        me.hold_ = L.hold;
        me.peakReductionDb_.value = L.peak;
    }
}

QM_WIDE_CLONES void Expander::process(StereoBlock block, int frames) noexcept {
    Expander* const self[1] = {this};
    run<1>(self, &block, frames);
}

QM_WIDE_CLONES void Expander::processPair(Expander& a, StereoBlock blockA, Expander& b, StereoBlock blockB,
                                          int frames) noexcept {
    Expander* const expanders[2] = {&a, &b};
    const StereoBlock blocks[2] = {blockA, blockB};
    run<2>(expanders, blocks, frames);
}

QM_WIDE_CLONES void Expander::applyGains(StereoBlock block, int outChannels, int start, int n, float* reduction,
                                         bool moved, float last) noexcept {
    // Most chunks keep one reduction throughout (0 dB through the voice): the gain is only worked out
    // again when the reduction moved.
    const std::uint32_t first = std::bit_cast<std::uint32_t>(reduction[0]);
    float constantGain = 0.0f;
    const bool constant = !moved || n == 1;
    if (constant && first == gainFor_) {
        constantGain = gain_;
    } else if (constant) {
        gainFor_ = first;
        gain_ = constantGain = fastPow2(-reduction[0] * 0.1660964f);
    } else {
        cutDbToGains(reduction, static_cast<std::size_t>(n));
        gainFor_ = std::bit_cast<std::uint32_t>(last);
        gain_ = reduction[n - 1];
    }
    for (int c = 0; c < outChannels; ++c) {
        float* x = block.channel(c) + start;
        rings_[c].delayRun(x, n, lookAhead_);
        if (constant) {
            for (int k = 0; k < n; ++k) x[k] = constantGain * x[k];
        } else {
            for (int k = 0; k < n; ++k) x[k] = reduction[k] * x[k];
        }
    }
}

}  // namespace qm
