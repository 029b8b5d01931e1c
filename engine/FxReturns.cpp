#include "engine/FxReturns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "engine/GainSpan.h"
#include "engine/LogLanes.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/FloatRange.h"
#include "rack/dsp/VectorLanes.h"
#include "rack/dsp/WideClones.h"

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
    sendFilters_ = designSendFilters(rateHz_, lowCutHz, highCutHz, grids_);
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

// Chunks whose effects are on alike gather into runs of up to kRun samples (their sends and return
// gains are per chunk, in order); the effects then run over the whole run, so they work on long blocks.
// Each chunk reads its input before any return is added, and a return lands on its own sample only, so
// deferring the returns to the run's end changes nothing.
void FxReturns::process(StereoBlock block, int channels, int frames) noexcept {
    run({block.left, block.right, block, {{nullptr, nullptr}, {nullptr, nullptr}}}, channels, frames);
}

void FxReturns::processApart(const float* in, StereoBlock reverbOut, StereoBlock delayOut, int frames) noexcept {
    run({in, in, {nullptr, nullptr}, {reverbOut, delayOut}}, 2, frames);
}

void FxReturns::run(Outputs out, int channels, int frames) noexcept {
    int runStart = 0, runCount = 0;
    unsigned runEffects = 0;
    for (int start = 0; start < frames; start += kChunk) {
        const int count = std::min(kChunk, frames - start);
        glideReturn(reverbReturnCurrent, reverbReturnTarget, returnGlide_);
        glideReturn(delayReturnCurrent, delayReturnTarget, returnGlide_);
        glideReturn(voicesReturnCurrent, voicesReturnTarget, returnGlide_);
        const float sendFrom = sendCurrent_;
        sendCurrent_ += (sendTarget - sendCurrent_) * sendGlide_;
        const unsigned effects = (reverbReturnCurrent > 0.0f ? kReverb : 0u) | (delayReturnCurrent > 0.0f ? kDelay : 0u) |
                                 (voicesReturnCurrent > 0.0f ? kVoices : 0u);
        if (runCount > 0 && (effects != runEffects || runCount + count > kRun)) {
            addReturns(out, channels, runStart, runCount, runEffects);
            runCount = 0;
        }
        if (runCount == 0) {
            runStart = start;
            runEffects = effects;
        }
        sendChunk(out.left + start, out.right + start, channels, count, sendFrom, sendCurrent_, effects, runCount);
        runCount += count;
    }
    if (runCount > 0) addReturns(out, channels, runStart, runCount, runEffects);
}

QM_WIDE_CLONES void FxReturns::sendChunk(const float* left, const float* right, int channels, int count, float sendFrom,
                          float sendTo, unsigned effects, int at) noexcept {
    const bool stereo = channels >= 2;
    const float sendStep = (sendTo - sendFrom) / static_cast<float>(count);
    const float gateFloor = referenceDb - 40.0f;
    const float duckFloor = referenceDb - 30.0f;

    // The envelope is the only recurrence of the send's level: it runs first, then the level's
    // per-sample work as passes of their own, so they need not wait on it. With every effect off only
    // the envelope moves on, so that it is current when one comes on; it stays in a register (the
    // inputs may alias the member).
    float voice[kChunk], envelope[kChunk];
    const float rise = envelopeRise_, fall = envelopeFall_, riseRest = 1.0f - rise, fallRest = 1.0f - fall;
    float e = envelope_;
    const auto follow = [&](auto keep) __attribute__((always_inline)) {
        for (int i = 0; i < count; ++i) {
            float v = stereo ? (left[i] + right[i]) * 0.5f : left[i];
            if (!std::isfinite(v)) v = 0.0f;  // a non-finite sample sends nothing and leaves no trace
            const float magnitude = std::fabs(v);
            const bool rising = magnitude > e;
            e = (rising ? rise : fall) * e + (rising ? riseRest : fallRest) * magnitude;
            if constexpr (decltype(keep)::value) {
                voice[i] = v;
                envelope[i] = e;
            }
        }
        envelope_ = e;
    };
    if (effects == 0) {
#if defined(QM_VECTOR_LANES)
        // The magnitudes as a vector pass (a finite one is at most FLT_MAX: the mask zeroes NaN and
        // inf as the test above does), so that the serial loop is the follower's step alone.
        typedef std::int32_t Int4 __attribute__((vector_size(16)));
        float magnitude[kChunk];
        int i = 0;
        const Float4 half = splat4(0.5f), most = splat4(std::numeric_limits<float>::max());
        const Int4 noSign = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
        for (; i + 4 <= count; i += 4) {
            const Float4 l = loadLanes<Float4>(left + i);
            const Float4 v = stereo ? (l + loadLanes<Float4>(right + i)) * half : l;
            const Float4 a = (Float4)((Int4)v & noSign);
            storeLanes(magnitude + i, (Float4)((Int4)a & (a <= most)));
        }
        for (; i < count; ++i) {
            float v = stereo ? (left[i] + right[i]) * 0.5f : left[i];
            if (!std::isfinite(v)) v = 0.0f;
            magnitude[i] = std::fabs(v);
        }
        for (i = 0; i < count; ++i) {
            const float m = magnitude[i];
            const bool rising = m > e;
            e = (rising ? rise : fall) * e + (rising ? riseRest : fallRest) * m;
        }
        envelope_ = e;
#else
        follow(std::false_type{});
#endif
        return;
    }
    follow(std::true_type{});

    // Sends, and the ducked returns' gains as exponents first, then turned into gains.
    float* send = send_ + at;
    float reverbGain[kChunk], delayGain[kChunk];
#if defined(QM_LOG2_LANES) && !defined(__aarch64__)
    // armv7: the levels as a pass of their own, four a vector in NEON (the scalar bits); elsewhere the
    // compiler vectorises the loop below with them.
    float level[kChunk];
    const int done = scaledLog2Lanes(envelope, level, count, 1e-15f, 6.0206f);
    for (int i = done; i < count; ++i) level[i] = 6.0206f * fastLog2(envelope[i] + 1e-15f);
#endif
    for (int i = 0; i < count; ++i) {
#if defined(QM_LOG2_LANES) && !defined(__aarch64__)
        const float levelDb = level[i];
#else
        const float levelDb = 6.0206f * fastLog2(envelope[i] + 1e-15f);
#endif
        const float gate = std::clamp((levelDb - gateFloor) * 0.1f, 0.0f, 1.0f);
        const float sendGain = sendFrom + sendStep * static_cast<float>(i + 1);
        send[i] = sendGain * voice[i] * gate;
        const float duck = std::clamp((levelDb - duckFloor) / 14.0f, 0.0f, 1.0f);
        reverbGain[i] = -duck * reverbDuckDb * 0.1660964f;
        delayGain[i] = -duck * delayDuckDb * 0.1660964f;
    }
    if (effects & kReverb) {
        exp2Gains(reverbGain, static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) returnGain_[0][at + i] = reverbReturnCurrent * static_cast<double>(reverbGain[i]);
    }
    if (effects & kDelay) {
        exp2Gains(delayGain, static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) returnGain_[1][at + i] = delayReturnCurrent * static_cast<double>(delayGain[i]);
    }
    if (effects & kVoices) std::fill_n(returnGain_[2] + at, count, static_cast<double>(voicesReturnCurrent));
}

// The effects, each over the run; their returns add up per sample in the order reverb, delay, voices.
// Apart, each effect's return alone is added to the input into its own output.
QM_WIDE_CLONES void FxReturns::addReturns(const Outputs& out, int channels, int start, int count, unsigned effects) noexcept {
    if (effects == 0 && out.sum.left) return;
    double outL[kRun], outR[kRun];
    std::fill_n(outL, count, 0.0);
    std::fill_n(outR, count, 0.0);
    float l[kRun], r[kRun];
    const auto add = [&](const double* gain) {
        for (int i = 0; i < count; ++i) {
            outL[i] += gain[i] * l[i];
            outR[i] += gain[i] * r[i];
        }
    };
    const auto store = [&](float* left, float* right) {
        const float* inL = out.left + start;
        const float* inR = out.right + start;
        for (int i = 0; i < count; ++i) {
            if (channels >= 2) {
                left[i] = toStorableFloat(inL[i] + outL[i]);
                right[i] = toStorableFloat(inR[i] + outR[i]);
            } else {
                left[i] = toStorableFloat(inL[i] + 0.5 * (outL[i] + outR[i]));
            }
        }
    };
    // An effect that did not run leaves its output the input, as it leaves a block.
    const auto apart = [&](int effect, bool ran) {
        const StereoBlock& to = out.apart[effect];
        if (!to.left) return;
        if (!ran) {
            std::copy_n(out.left + start, count, to.left + start);
            std::copy_n(out.right + start, count, to.right + start);
            return;
        }
        store(to.left + start, to.right + start);
        std::fill_n(outL, count, 0.0);
        std::fill_n(outR, count, 0.0);
    };
    if (effects & kReverb) {
        float x[kRun] = {};  // (a zeroed run: GCC on arm64 cannot see the loop fill it)
        BiquadState states[3] = {sendStates_[0], sendStates_[1], sendStates_[2]};  // kept in registers
        for (int i = 0; i < count; ++i) {
            const float y = states[0].processBounded(sendFilters_.highPass, send_[i]);
            x[i] = states[2].processBounded(sendFilters_.shelf, states[1].processBounded(sendFilters_.lowPass, y));
        }
        std::copy_n(states, 3, sendStates_);
        plate_.process(x, l, r, count);
        add(returnGain_[0]);
    }
    apart(0, effects & kReverb);
    if (effects & kDelay) {
        delay.process(send_, l, r, count);
        add(returnGain_[1]);
    }
    apart(1, effects & kDelay);
    if (!out.sum.left) return;  // apart: the voices are not heard
    if (effects & kVoices) {
        voices.process(send_, l, r, count);
        add(returnGain_[2]);
    }
    store(out.sum.left + start, out.sum.right + start);
}

}  // namespace qm
