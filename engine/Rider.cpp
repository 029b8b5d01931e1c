#include "engine/Rider.h"

#include <algorithm>
#include <cstdint>
#include <cmath>

#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/FloatRangeSpan.h"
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
    const float gate = gateDb, target = targetDb;
    const bool lookingAhead = lookAhead_ > 0;
    // Chunk by chunk in passes: the work each sample does on its own (mono sum, levels in dB, wanted
    // gain, gain) runs over whole buffers; the envelopes, the weighting and the gain stay serial.
    float mono[kChunk];    // the mono input, then the weighted signal
    float gateEnv[kChunk]; // the gate envelope
    float level[kChunk];   // the loudness, then the wanted gain in dB
    float gains[kChunk];   // gain in dB, then the gain
    std::uint8_t step[kChunk];
    enum : std::uint8_t { kHold, kReturn, kRide, kStart };
    for (int start = 0; start < frames; start += kChunk) {
        const int n = std::min(kChunk, frames - start);
        const float* left = block.left + start;
        if (stereo) {
            const float* right = block.right + start;
            for (int k = 0; k < n; ++k) mono[k] = boundedSample((left[k] + right[k]) * 0.5f);
        } else {
            for (int k = 0; k < n; ++k) mono[k] = boundedSample(left[k]);
        }
        float gateEnvelope = gateEnvelope_;
        for (int k = 0; k < n; ++k) {
            const float x = mono[k];
            gateEnvelope += (x * x - gateEnvelope) * gateCoeff_;
            gateEnv[k] = gateEnvelope;
            mono[k] = weighting_.process(x);
        }
        gateEnvelope_ = gateEnvelope;
        for (int k = 0; k < n; ++k) step[k] = 3.0103f * fastLog2(gateEnv[k] + 1e-30f) > gate ? kRide : kHold;
        float loudness1 = loudness1_, loudness2 = loudness2_;
        int absence = absence_, phrase = phrase_;
        for (int k = 0; k < n; ++k) {
            if (step[k] == kRide) {
                if (absence >= holdLength_) {  // the voice returns after at least 0.2 s below the gate
                    phrase = 0;
                    loudness1 = loudness2 = 1.4f * gateEnv[k];
                }
                absence = 0;
                const bool starting = lookingAhead && phrase < holdLength_;
                const float c = starting ? startDetectorCoeff_ : detectorCoeff_;
                const float y = mono[k];
                loudness1 += (y * y - loudness1) * c;
                loudness2 += (loudness1 - loudness2) * c;
                level[k] = loudness2;
                if (phrase < holdLength_) ++phrase;
                if (starting) step[k] = kStart;
            } else if (absence < holdLength_) {
                ++absence;
                level[k] = loudness2;
            } else {
                step[k] = kReturn;
                level[k] = loudness2;
            }
        }
        absence_ = absence;
        phrase_ = phrase;
        loudness1_ = loudness1;
        loudness2_ = loudness2;
        for (int k = 0; k < n; ++k) {
            const float loudnessDb = 3.0103f * fastLog2(level[k] + 1e-30f) - 0.691f;
            level[k] = std::clamp(target - loudnessDb, -range, range);
        }
        float gainDb = gainDb_, wanted = wantedDb_;
        for (int k = 0; k < n; ++k) {
            switch (step[k]) {
                case kStart:
                    wanted = level[k];
                    gainDb += (wanted - gainDb) * startGainCoeff_;
                    break;
                case kRide:
                    wanted = level[k];
                    gainDb += (wanted - gainDb) * (wanted > gainDb ? risingCoeff_ : fallingCoeff_);
                    break;
                case kReturn:
                    gainDb -= gainDb * returnCoeff_;
                    break;
                default:
                    break;
            }
            gains[k] = gainDb;
        }
        gainDb_ = gainDb;
        wantedDb_ = wanted;
        for (int k = 0; k < n; ++k) gains[k] *= 0.1660964f;
        fastExp2InPlace(gains, static_cast<std::size_t>(n));
        for (int c = 0; c < outChannels; ++c) {
            float* ch = block.channel(c) + start;
            if (lookAhead_ >= 1) {
                DelayRing& ring = rings_[c];
                for (int k = 0; k < n; ++k) ch[k] = ring.push(ch[k], lookAhead_);
            }
            storableProductInPlace(ch, gains, static_cast<std::size_t>(n));
        }
    }
    peakGainDb_ = std::max(peakGainDb_, std::fabs(gainDb_));
}

}  // namespace qm
