#include "engine/Expander.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "rack/dsp/FastMath.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBounds.h"

namespace qm {

void Expander::prepare(int channels, double rateHz, float lookAheadMs) {
    channels_ = channels;
    rateHz_ = rateHz;
    lookAhead_ = nearestInt(rateHz * static_cast<double>(lookAheadMs) * 0.001);
    if (lookAhead_ < 0) lookAhead_ = 0;
    for (DelayRing& r : rings_) r.resize(lookAhead_ + 8);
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

void Expander::process(StereoBlock block, int frames) noexcept {
    const bool stereo = channels_ >= 2;
    const int outChannels = block.aliased() ? std::min(channels_, 1) : channels_;
    for (int i = 0; i < frames; ++i) {
        const float l = boundedSample(block.left[i]);
        float p = l * l;
        if (stereo) {
            const float r = boundedSample(block.right[i]);
            p = std::max(p, r * r);
        }
        envelope_ += (p - envelope_) * detector_;
        float target = 0.0f;
        if (rangeDb > 0.0f) {
            const float levelDb = 3.0103f * fastLog2(envelope_ + 1e-30f);
            if (levelDb < thresholdDb) target = std::min((thresholdDb - levelDb) * (ratio - 1.0f), rangeDb);
        }
        // Opening (and reloading the hold) also while nothing is wanted: otherwise a reduction that is
        // exactly 0 never reloads the hold, and the hold after a voice falls would be lost.
        if (target < reductionDb_ || target <= 0.0f) {
            reductionDb_ += (target - reductionDb_) * opening_;
            hold_ = holdLength_;
        } else if (hold_ > 0) {
            --hold_;
        } else {
            reductionDb_ += (target - reductionDb_) * closing_;
        }
        if (channels_ >= 1) {
            // Most samples keep the reduction of the one before (0 dB through the voice): the gain
            // is only worked out again when the reduction moved.
            if (std::bit_cast<std::uint32_t>(reductionDb_) != gainFor_) {
                gainFor_ = std::bit_cast<std::uint32_t>(reductionDb_);
                gain_ = fastPow2(-reductionDb_ * 0.1660964f);
            }
            const float g = gain_;
            for (int c = 0; c < outChannels; ++c) {
                float* x = block.channel(c);
                x[i] = g * rings_[c].push(x[i], lookAhead_);
            }
        }
        peakReductionDb_.note(reductionDb_);
    }
}

}  // namespace qm
