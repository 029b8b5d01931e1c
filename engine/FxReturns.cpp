#include "engine/FxReturns.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/FloatRange.h"

namespace qm {

namespace {

constexpr int kChunk = 32;

float glideCoefficient(double seconds, double rateHz) noexcept {
    return static_cast<float>(1.0 - std::exp(-1.0 / (seconds * rateHz / kChunk)));
}

void glideReturn(float& current, float target, float coefficient) noexcept {
    if (current == target) return;
    if (std::fabs(target - current) <= 1e-6f) current = target;
    else current += (target - current) * coefficient;
}

}  // namespace

void FxReturns::prepare(double rateHz) {
    rateHz_ = rateHz;
    plate_.prepare(rateHz);
    delay.prepare(rateHz, kDelayMaxSeconds);
    voices.prepare(rateHz);
    sendGlide_ = glideCoefficient(0.002, rateHz);
    returnGlide_ = glideCoefficient(0.06, rateHz);
    envelopeRise_ = static_cast<float>(std::exp(-1.0 / (0.005 * rateHz)));
    envelopeFall_ = static_cast<float>(std::exp(-1.0 / (0.3 * rateHz)));
    reverbReturnTarget = delayReturnTarget = voicesReturnTarget = 0.0f;
    reverbReturnCurrent = delayReturnCurrent = voicesReturnCurrent = 0.0f;
    setReverb(1.0f, 1.5f, 25.0f, 300.0f, 8000.0f, 0.35f);
    setDelayFilters(300.0f, static_cast<float>(std::min(0.45 * rateHz, 5000.0)));
    clear();
}

void FxReturns::setReverb(float size, float decayS, float preDelayMs, float lowCutHz, float highCutHz,
                          float damping) noexcept {
    plate_.setSize(size);
    plate_.setDecay(decayS);
    const double preDelay = std::clamp(static_cast<double>(preDelayMs) * 0.001 * rateHz_, 0.0, 0.19 * rateHz_);
    plate_.setPreDelaySamples(static_cast<int>(static_cast<unsigned>(preDelay)));
    plate_.setDamping(damping);
    send_ = designSendFilters(rateHz_, lowCutHz, highCutHz, grids_);
}

FxReturns::SendFilters FxReturns::designSendFilters(double rateHz, float lowCutHz, float highCutHz,
                                                    FitGridCache& grids) noexcept {
    SendFilters f;
    f.highPass = designCookbookBiquad(kBiquadHighPass, rateHz, lowCutHz, 0.7071, 0.0);
    f.lowPass = designCookbookBiquad(kBiquadLowPass, rateHz, std::min(0.45 * rateHz, static_cast<double>(highCutHz)),
                                     0.7071, 0.0);
    f.shelf = designBiquad(kBiquadHighShelf, rateHz, std::min(0.4 * rateHz, 5000.0), 0.7, -4.0, grids);
    return f;
}

void FxReturns::clear() noexcept {
    plate_.clear();
    delay.clear();
    voices.clear();
    for (BiquadState& s : sendStates_) s.reset();
    envelope_ = 0.0f;
    sendCurrent_ = sendTarget = 1.0f;
}

void FxReturns::process(StereoBlock block, int channels, int frames) noexcept {
    for (int start = 0; start < frames; start += kChunk) {
        const int count = std::min(kChunk, frames - start);
        glideReturn(reverbReturnCurrent, reverbReturnTarget, returnGlide_);
        glideReturn(delayReturnCurrent, delayReturnTarget, returnGlide_);
        glideReturn(voicesReturnCurrent, voicesReturnTarget, returnGlide_);
        const float sendFrom = sendCurrent_;
        sendCurrent_ += (sendTarget - sendCurrent_) * sendGlide_;
        processChunk(block, channels, start, count, sendFrom, sendCurrent_);
    }
}

void FxReturns::processChunk(StereoBlock block, int channels, int start, int count, float sendFrom,
                             float sendTo) noexcept {
    float* left = block.left + start;
    float* right = block.right + start;
    const bool stereo = channels >= 2;
    const float sendStep = (sendTo - sendFrom) / static_cast<float>(count);
    const bool reverbOn = reverbReturnCurrent > 0.0f;
    const bool delayOn = delayReturnCurrent > 0.0f;
    const bool voicesOn = voicesReturnCurrent > 0.0f;
    const float gateFloor = referenceDb - 40.0f;
    const float duckFloor = referenceDb - 30.0f;

    // The envelope is the only recurrence of the send's level: it runs first, then the level's
    // per-sample work as passes of their own, so they need not wait on it.
    float voice[kChunk], envelope[kChunk];
    for (int i = 0; i < count; ++i) {
        float v = stereo ? (left[i] + right[i]) * 0.5f : left[i];
        if (!std::isfinite(v)) v = 0.0f;  // a non-finite sample sends nothing and leaves no trace
        const float magnitude = std::fabs(v);
        const float pole = magnitude > envelope_ ? envelopeRise_ : envelopeFall_;
        envelope_ = pole * envelope_ + (1.0f - pole) * magnitude;
        voice[i] = v;
        envelope[i] = envelope_;
    }
    if (!(reverbOn || delayOn || voicesOn)) return;

    // Sends, and the ducked returns' gains as exponents first, then turned into gains.
    float send[kChunk], reverbGain[kChunk], delayGain[kChunk];
    for (int i = 0; i < count; ++i) {
        const float levelDb = 6.0206f * fastLog2(envelope[i] + 1e-15f);
        const float gate = std::clamp((levelDb - gateFloor) * 0.1f, 0.0f, 1.0f);
        const float sendGain = sendFrom + sendStep * static_cast<float>(i + 1);
        send[i] = sendGain * voice[i] * gate;
        const float duck = std::clamp((levelDb - duckFloor) / 14.0f, 0.0f, 1.0f);
        reverbGain[i] = -duck * reverbDuckDb * 0.1660964f;
        delayGain[i] = -duck * delayDuckDb * 0.1660964f;
    }
    if (reverbOn) fastExp2InPlace(reverbGain, static_cast<std::size_t>(count));
    if (delayOn) fastExp2InPlace(delayGain, static_cast<std::size_t>(count));

    // The effects, each over the chunk; their returns add up per sample in the order reverb, delay, voices.
    double outL[kChunk], outR[kChunk];
    std::fill_n(outL, count, 0.0);
    std::fill_n(outR, count, 0.0);
    float l[kChunk], r[kChunk];
    if (reverbOn) {
        float x[kChunk];
        BiquadState states[3] = {sendStates_[0], sendStates_[1], sendStates_[2]};  // kept in registers
        for (int i = 0; i < count; ++i) {
            const float y = states[0].processBounded(send_.highPass, send[i]);
            x[i] = states[2].processBounded(send_.shelf, states[1].processBounded(send_.lowPass, y));
        }
        std::copy_n(states, 3, sendStates_);
        plate_.process(x, l, r, count);
        for (int i = 0; i < count; ++i) {
            const double g = reverbReturnCurrent * static_cast<double>(reverbGain[i]);
            outL[i] += g * l[i];
            outR[i] += g * r[i];
        }
    }
    if (delayOn) {
        delay.process(send, l, r, count);
        for (int i = 0; i < count; ++i) {
            const double g = delayReturnCurrent * static_cast<double>(delayGain[i]);
            outL[i] += g * l[i];
            outR[i] += g * r[i];
        }
    }
    if (voicesOn) {
        for (int i = 0; i < count; ++i) voices.process(l[i], r[i], send[i]);
        for (int i = 0; i < count; ++i) {
            outL[i] += static_cast<double>(voicesReturnCurrent) * l[i];
            outR[i] += static_cast<double>(voicesReturnCurrent) * r[i];
        }
    }
    for (int i = 0; i < count; ++i) {
        if (stereo) {
            left[i] = toStorableFloat(left[i] + outL[i]);
            right[i] = toStorableFloat(right[i] + outR[i]);
        } else {
            left[i] = toStorableFloat(left[i] + 0.5 * (outL[i] + outR[i]));
        }
    }
}

}  // namespace qm
