#include "engine/Rider.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "rack/dsp/FastMath.h"
#include "rack/dsp/FloatRange.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBounds.h"

namespace qm {

namespace {

float coefficientFor(double seconds, double rateHz) noexcept {
    return seconds > 0.0 ? onePoleCoeff(seconds, rateHz) : 1.0f;
}

}  // namespace

void Rider::prepare(int channels, double rateHz) {
    channels_ = channels;
    rateHz_ = rateHz;
    maxLookAhead_ = nearestInt(0.03 * rateHz);
    for (DelayRing& r : rings_) r.resize(maxLookAhead_ + 12);
    weighting_.prepare(rateHz);
    gateCoeff_ = onePoleCoeff(0.02, rateHz);
    detectorCoeff_ = onePoleCoeff(0.15, rateHz);
    risingCoeff_ = onePoleCoeff(0.27, rateHz);
    fallingCoeff_ = onePoleCoeff(0.15, rateHz);
    returnCoeff_ = onePoleCoeff(0.7, rateHz);
    startDetectorCoeff_ = onePoleCoeff(0.08, rateHz);
    startGainCoeff_ = onePoleCoeff(0.06, rateHz);
    holdLength_ = static_cast<int>(0.2 * rateHz);
    lookAhead_ = 0;
    clear();
}

void Rider::setSpeed(float speedMs) noexcept {
    const double s = 0.5 * static_cast<double>(speedMs) * 0.001;
    detectorCoeff_ = fallingCoeff_ = coefficientFor(s, rateHz_);
    risingCoeff_ = coefficientFor(0.9 * static_cast<double>(speedMs) * 0.001, rateHz_);
    startDetectorCoeff_ = onePoleCoeff(0.08, rateHz_);
}

void Rider::setLookAhead(int samples) noexcept {
    lookAhead_ = samples < 0 ? 0 : (samples > maxLookAhead_ ? maxLookAhead_ : samples);
}

void Rider::clear() noexcept {
    for (DelayRing& r : rings_) r.clear();
    weighting_.reset();
    gateEnvelope_ = 0.0f;
    loudness1_ = loudness2_ = 1e-6f;
    gainDb_ = wantedDb_ = 0.0f;
    absence_ = holdLength_;
    phrase_ = holdLength_;  // the phrase-start length equals the hold length
    peakGainDb_ = 0.0f;
}

void Rider::process(StereoBlock block, int frames) noexcept {
    const bool stereo = channels_ >= 2;
    const int outChannels = block.aliased() ? std::min(channels_, 1) : channels_;
    const float range = std::max(rangeDb, 0.0f);
    for (int i = 0; i < frames; ++i) {
        const float x = boundedSample(stereo ? (block.left[i] + block.right[i]) * 0.5f : block.left[i]);
        gateEnvelope_ += (x * x - gateEnvelope_) * gateCoeff_;
        const float y = weighting_.process(x);
        const float gateLevelDb = 3.0103f * fastLog2(gateEnvelope_ + 1e-30f);
        if (gateLevelDb > gateDb) {
            if (absence_ >= holdLength_) {  // the voice returns after at least 0.2 s below the gate
                phrase_ = 0;
                loudness1_ = loudness2_ = 1.4f * gateEnvelope_;
            }
            absence_ = 0;
            const bool start = lookAhead_ > 0 && phrase_ < holdLength_;
            const float k = start ? startDetectorCoeff_ : detectorCoeff_;
            loudness1_ += (y * y - loudness1_) * k;
            loudness2_ += (loudness1_ - loudness2_) * k;
            const float loudnessDb = 3.0103f * fastLog2(loudness2_ + 1e-30f) - 0.691f;
            wantedDb_ = std::clamp(targetDb - loudnessDb, -range, range);
            if (phrase_ < holdLength_) ++phrase_;
            const float kg = start ? startGainCoeff_ : (wantedDb_ > gainDb_ ? risingCoeff_ : fallingCoeff_);
            gainDb_ += (wantedDb_ - gainDb_) * kg;
        } else if (absence_ < holdLength_) {
            ++absence_;
        } else {
            gainDb_ -= gainDb_ * returnCoeff_;
        }
        // The gain is only worked out again when it moved (it rests at 0 dB in long gaps).
        if (std::bit_cast<std::uint32_t>(gainDb_) != gainFor_) {
            gainFor_ = std::bit_cast<std::uint32_t>(gainDb_);
            gain_ = fastPow2(gainDb_ * 0.1660964f);
        }
        const float g = gain_;
        for (int c = 0; c < outChannels; ++c) {
            float* ch = block.channel(c);
            const float in = lookAhead_ >= 1 ? rings_[c].push(ch[i], lookAhead_) : ch[i];
            ch[i] = toStorableFloat(static_cast<double>(g) * in);
        }
    }
    peakGainDb_ = std::max(peakGainDb_, std::fabs(gainDb_));
}

}  // namespace qm
