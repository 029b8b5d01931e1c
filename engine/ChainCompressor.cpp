#include "engine/ChainCompressor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rack/dsp/FastMath.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/SoftKnee.h"
#include "rack/dsp/Constants.h"

namespace qm {

namespace {

using constants::kFloatMax;
constexpr float kMinAttackMs = 0.05f;
constexpr float kMinReleaseMs = 1.0f;
constexpr float kMixAudible = 0.001f;  // below this the compressor is not heard: no meter reading
constexpr float kMixSnap = 1e-4f;

float poleForMs(float ms, double rateHz) noexcept { return onePolePole(ms * 0.001, rateHz); }
}  // namespace

void ChainCompressor::prepare(int channels, double rateHz, int mode) noexcept {
    channels_ = std::clamp(channels, 0, 2);
    rateHz_ = rateHz;
    mode_ = mode;
    powerCoeff_ = onePoleCoeff(0.005, rateHz);
    mixGlide_ = onePoleControlCoeff(0.030, rateHz, kMixChunk);
    attackPole_ = poleForMs(1.0f, rateHz);
    release1Pole_ = poleForMs(70.0f, rateHz);
    release2Pole_ = poleForMs(900.0f, rateHz);
    mixCurrent_ = mixTarget_ = 1.0f;
    clear();
}

void ChainCompressor::configure(float thresholdDb, float ratio, float kneeDb, float attackMs, float release1Ms,
                                float release2Ms, float makeupDb, float mix, bool snap) noexcept {
    thresholdDb_ = thresholdDb;
    slope_ = 1.0f - 1.0f / std::max(ratio, 1.0f);
    kneeDb_ = std::max(kneeDb, 0.0f);
    attackPole_ = poleForMs(std::max(attackMs, kMinAttackMs), rateHz_);
    release1Pole_ = poleForMs(std::max(release1Ms, kMinReleaseMs), rateHz_);
    release2Pole_ = poleForMs(std::max(release2Ms, kMinReleaseMs), rateHz_);
    makeupDb_ = makeupDb;
    mixTarget_ = std::clamp(mix, 0.0f, 1.0f);
    if (snap) mixCurrent_ = mixTarget_;
}

void ChainCompressor::clear() noexcept {
    powerEnv_ = 0.0f;
    path1Rise_ = path1Smooth_ = path2Rise_ = path2Smooth_ = 0.0f;
    lastReductionDb_ = 0.0f;
    peakReductionDb_.value = 0.0f;
}

template <int Mode, bool Stereo>
double ChainCompressor::processFrames(StereoBlock block, int frames, int channels) noexcept {
    double sum = 0.0;
    for (int start = 0; start < frames; start += kMixChunk) {
        if (std::fabs(mixTarget_ - mixCurrent_) <= kMixSnap)
            mixCurrent_ = mixTarget_;
        else
            mixCurrent_ += (mixTarget_ - mixCurrent_) * mixGlide_;
        const float mix = mixCurrent_;
        const int end = std::min(start + kMixChunk, frames);
        for (int i = start; i < end; ++i) {
            const float l = block.left[i];
            float peak = std::fabs(l), power = l * l;
            if constexpr (Stereo) {
                const float r = block.right[i];
                peak = std::max(peak, std::fabs(r));
                power = std::max(power, r * r);
            }
            const float gr = gainStep<Mode>(peak, power);
            // Make-up and reduction act on the mixed-in part only; mix 0 is a gain of exactly 1.
            const float gain = mix * fastPow2((makeupDb_ - gr) * 0.1660964f) + (1.0f - mix);
            for (int c = 0; c < channels; ++c) {
                float& x = block.channel(c)[i];
                x = std::clamp(x * gain, -kFloatMax, kFloatMax);  // make-up must not push huge input to inf
            }
            if (mix > kMixAudible) peakReductionDb_.note(gr);
            sum += gr;
        }
    }
    return sum;
}

float ChainCompressor::process(StereoBlock block, int frames) noexcept {
    const int channels = block.aliased() ? std::min(channels_, 1) : channels_;
    const bool stereo = channels_ >= 2;
    double sum;
    if (mode_ == 0)
        sum = stereo ? processFrames<0, true>(block, frames, channels) : processFrames<0, false>(block, frames, channels);
    else if (mode_ == 1)
        sum = stereo ? processFrames<1, true>(block, frames, channels) : processFrames<1, false>(block, frames, channels);
    else
        sum = stereo ? processFrames<kOtherMode, true>(block, frames, channels)
                     : processFrames<kOtherMode, false>(block, frames, channels);
    return frames > 0 ? static_cast<float>(sum / frames) : 0.0f;
}

}  // namespace qm
