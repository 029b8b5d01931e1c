#include "engine/Expander.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBoundsSpan.h"
#include "rack/dsp/WideClones.h"

namespace qm {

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

QM_WIDE_CLONES void Expander::process(StereoBlock block, int frames) noexcept {
    if (frames < 1) return;
    const bool stereo = channels_ >= 2;
    const int outChannels = block.aliased() ? std::min(channels_, 1) : channels_;
    const bool reduces = rangeDb > 0.0f;
    const float threshold = thresholdDb, slope = ratio - 1.0f, range = rangeDb;
    // Chunk by chunk in passes, so that the work each sample does on its own (power, level, target,
    // gain) runs over whole buffers. The two serial recurrences, the envelope and the reduction, run
    // skewed by a chunk in one loop (the envelope of the next chunk beside the reduction of this one),
    // so that their chains of dependent steps overlap instead of adding up.
    float power[kChunk];       // power of the next chunk, then its envelope
    float targets[kChunk];     // target reduction of this chunk
    float reduction[kChunk];   // reduction in dB of this chunk, then its gain
    float envelope = envelope_;
    const auto powerOf = [&](int start, int n) {
        const float* left = block.left + start;
        // Bounding and squaring in loops of their own: together they do not vectorise.
        boundedSamples(left, power, static_cast<std::size_t>(n));
        if (stereo) {
            const float* right = block.right + start;
            boundedSamples(right, reduction, static_cast<std::size_t>(n));
            for (int k = 0; k < n; ++k) power[k] = std::max(power[k] * power[k], reduction[k] * reduction[k]);
        } else {
            for (int k = 0; k < n; ++k) power[k] = power[k] * power[k];
        }
    };
    const auto envelopeStep = [&](int k) {
        envelope += (power[k] - envelope) * detector_;
        power[k] = envelope;
    };
    const auto targetsOf = [&](int n) {
        if (reduces) {
            for (int k = 0; k < n; ++k) {
                const float levelDb = 3.0103f * fastLog2(power[k] + 1e-30f);
                // Worked out for every sample, so that the loop has no branch and vectorises.
                const float cut = std::min((threshold - levelDb) * slope, range);
                targets[k] = levelDb < threshold ? cut : 0.0f;
            }
        } else {
            std::fill(targets, targets + n, 0.0f);
        }
    };
    float reductionDb = reductionDb_;
    int hold = hold_;
    float peak = peakReductionDb_.value;
    const auto reductionStep = [&](int k) {
        const float target = targets[k];
        // Opening (and reloading the hold) also while nothing is wanted: otherwise a reduction that is
        // exactly 0 never reloads the hold, and the hold after a voice falls would be lost.
        if (target < reductionDb || target <= 0.0f) {
            reductionDb += (target - reductionDb) * opening_;
            hold = holdLength_;
        } else if (hold > 0) {
            --hold;
        } else {
            reductionDb += (target - reductionDb) * closing_;
        }
        reduction[k] = reductionDb;
        if (reductionDb > peak) peak = reductionDb;
    };

    int n = std::min(kChunk, frames);
    powerOf(0, n);
    for (int k = 0; k < n; ++k) envelopeStep(k);
    targetsOf(n);
    for (int start = 0; start < frames; start += kChunk) {
        const int next = std::min(kChunk, frames - start - n);  // the next chunk's length, or 0 or less
        const float before = reductionDb;
        if (next > 0) {
            powerOf(start + n, next);
            for (int k = 0; k < next; ++k) {  // next <= n: only the last chunk is shorter
                envelopeStep(k);
                reductionStep(k);
            }
        }
        for (int k = std::max(next, 0); k < n; ++k) reductionStep(k);
        // Whether the reduction moved in the chunk: a value whose bits differ from those of the one before.
        // A pass of its own, so that the serial steps carry no test of their own.
        std::uint32_t changed = std::bit_cast<std::uint32_t>(reduction[0]) ^ std::bit_cast<std::uint32_t>(before);
        for (int k = 1; k < n; ++k)
            changed |= std::bit_cast<std::uint32_t>(reduction[k]) ^ std::bit_cast<std::uint32_t>(reduction[k - 1]);
        const bool moved = changed != 0;
        if (channels_ >= 1) applyGains(block, outChannels, start, n, reduction, moved, reductionDb);
        if (next > 0) targetsOf(next);
        n = next;
    }
    envelope_ = envelope;
    reductionDb_ = reductionDb;
    hold_ = hold;
    peakReductionDb_.value = peak;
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
        cutDbToGainInPlace(reduction, static_cast<std::size_t>(n));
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
