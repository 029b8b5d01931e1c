#include "rack/NoiseGate.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathLanes.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/LearnerLanes.h"
#include "rack/dsp/Log2Lanes.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/SampleBoundsSpan.h"

namespace qm::suite {

namespace {

// Settings rows after "gate_on".
constexpr int kGateAuto = suite_index::kGateOn + 1;
constexpr int kThreshold = kGateAuto + 1;
constexpr int kMargin = kGateAuto + 2;
constexpr int kRange = kGateAuto + 3;
constexpr int kRatio = kGateAuto + 4;
constexpr int kAttack = kGateAuto + 5;
constexpr int kHold = kGateAuto + 6;
constexpr int kGateRelease = kGateAuto + 7;
constexpr int kHysteresis = kGateAuto + 8;
constexpr int kLookAhead = kGateAuto + 9;
constexpr int kKeyLowCut = kGateAuto + 10;
constexpr int kKeyHighCut = kGateAuto + 11;

constexpr double kKeyQ = 0.7071;  // Butterworth: alpha = sin(w) / 1.4142

// Frames of a time in ms, truncated; clamped in double before the conversion.
int framesForMs(double ms, double sampleRateHz) noexcept {
    const double frames = sampleRateHz * ms / 1000.0;
    if (!(frames > 0.0)) return 0;
    return static_cast<int>(std::min(frames, 1e8));
}

}  // namespace

NoiseGate::NoiseGate() { prepare(0, 48000.0); }

void NoiseGate::prepare(int chainLatency, double sampleRateHz, int latencyHeadroom) {
    sampleRateHz_ = sampleRateHz;
    latency_ = std::max(0, chainLatency);
    ring_.resize(latency_ + std::max(0, latencyHeadroom) + kRingMargin);
    maxLatency_ = ring_.length() - kRingMargin;
    blockLength_ = std::max(32, framesForMs(20.0, sampleRateHz));
    ramp.setFadeSeconds(0.015, sampleRateHz);
    ramp.current = ramp.target = 0.0f;
    peakDecay_ = onePolePole(0.010, sampleRateHz);      // 10 ms peak release
    envelopeStep_ = onePoleCoeff(0.002, sampleRateHz);  // 2 ms smoothing
    tracker_.emptySlots();
    keyLowCutHz_ = keyHighCutHz_ = -1.0f;  // the key filters are designed for the new rate
    applySettings(SuiteSettings::defaults(), false);
    reset();
}

void NoiseGate::setChainLatency(int frames) noexcept {
    latency_ = std::clamp(frames, 0, maxLatency_);
    readDelay_ = latency_ - std::min(latency_, lookAhead_);
}

void NoiseGate::reset() noexcept {
    ring_.clear();
    keyHighPassState_.reset();
    keyLowPassState_.reset();
    peak_ = envelope_ = 0.0f;
    envelopeSum_ = 0.0;
    framesInBlock_ = 0;
    reductionDb_ = 0.0f;
    holdCounter_ = 0;
    open_ = true;
    curveRunning_ = false;
    std::fill(std::begin(gainCurve), std::end(gainCurve), 1.0f);
}

void NoiseGate::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    ramp.target = enabled ? 1.0f : 0.0f;
    manualThresholdDb_ = s[kThreshold];
    auto_ = s.on(kGateAuto);
    marginDb_ = s[kMargin];
    rangeDb_ = s[kRange];
    ratio_ = std::max(1.0f, s[kRatio] < 19.95f ? s[kRatio] : 100.0f);
    hysteresisDb_ = s[kHysteresis];
    attackStep_ = onePoleCoeffMs(s[kAttack] / 3.0, sampleRateHz_);
    releaseStep_ = onePoleCoeffMs(s[kGateRelease], sampleRateHz_);
    holdLength_ = framesForMs(s[kHold], sampleRateHz_);
    lookAhead_ = std::max(0, nearestInt(sampleRateHz_ * s[kLookAhead] / 1000.0));
    readDelay_ = latency_ - std::min(latency_, lookAhead_);

    if (s[kKeyLowCut] != keyLowCutHz_ || s[kKeyHighCut] != keyHighCutHz_) {
        keyLowCutHz_ = s[kKeyLowCut];
        keyHighCutHz_ = s[kKeyHighCut];
        keyHighPass_ = designCookbookBiquad(kBiquadHighPass, sampleRateHz_,
                                            std::min(double(keyLowCutHz_), 0.4995 * sampleRateHz_), kKeyQ, 0.0);
        keyLowPass_ = designCookbookBiquad(kBiquadLowPass, sampleRateHz_,
                                           std::min(double(keyHighCutHz_), 0.45 * sampleRateHz_), kKeyQ, 0.0);
    }
    thresholdInUseDb_ = computeThresholdDb();
}

float NoiseGate::computeThresholdDb() const noexcept {
    if (!auto_) return manualThresholdDb_;
    if (!tracker_.floorValid()) return kUnlearnedThresholdDb;
    float t = tracker_.floorDb() + marginDb_;
    if (referenceValid_ && referenceDb_ - 10.0f < t) t = referenceDb_ - 10.0f;  // keep 10 dB under the voice
    return std::clamp(t, -90.0f, -6.0f);
}

void NoiseGate::detect(const float* left, const float* right, int frames, const float* mids) noexcept {
    frames = std::clamp(frames, 0, kMaxFrames);
    const float threshold = thresholdInUseDb_;
    const float hysteresis = hysteresisDb_;
    float largest = 0.0f;
    // The gain curve is read only while the gate is live: switched off, the detector keeps its
    // reduction current but forms no gains. Coming back on starts from an empty delay, under the fade.
    const bool live = ramp.live();
    if (live && !curveRunning_) ring_.clear();
    curveRunning_ = live;
    if (!live) {
        learnRuns(left, right, frames, mids);
        if (frames > 0) followWhileOff(frames, threshold, hysteresis);
        return;
    }
    // The key filters first, for the whole call: nothing the frames' detection does reaches them.
    float key[kMaxFrames];
    keyRun(left, right, frames, key);
    // Then the envelope: the frames' decisions reach neither it nor the floor (the threshold in use
    // was read above), so its levels form four at a time and the decisions run on them after.
    float level[kMaxFrames];
    {
        const float decay = peakDecay_, envelopeStep = envelopeStep_;
        for (int from = 0; from < frames;) {
            const int n = std::max(1, std::min(frames - from, blockLength_ - framesInBlock_));
            float peak = peak_, envelope = envelope_;
            double sum = envelopeSum_;
            for (int i = from; i < from + n; ++i) {
                const float e = std::fabs(key[i]);
                peak = e > peak ? e : peak * decay;
                envelope += (peak - envelope) * envelopeStep;
                sum += envelope;
                level[i] = envelope;
            }
            peak_ = peak;
            envelope_ = envelope;
            envelopeSum_ = sum;
            framesInBlock_ += n;
            from += n;
            if (framesInBlock_ >= blockLength_) updateFloor();
        }
    }
    int f = 0;
#if defined(QM_VECTOR_LANES)
    for (; f + 4 <= frames; f += 4) storeLanes(level + f, 6.0206f * fastLog2Lanes(loadLanes<Float4>(level + f) + 1e-15f));
#elif defined(__ARM_NEON)
    for (; f + 4 <= frames; f += 4)
        vst1q_f32(level + f, vmulq_n_f32(fastLog2Lanes(vaddq_f32(vld1q_f32(level + f), vdupq_n_f32(1e-15f))), 6.0206f));
#endif
    for (; f < frames; ++f) level[f] = 6.0206f * fastLog2(level[f] + 1e-15f);

    float reduction[kMaxFrames];
    // Every level at or above the threshold with the reduction at rest (under the snap): each frame
    // opens, restarts the hold and leaves the reduction at 0, so the block's decisions are known.
    bool openThroughout = frames > 0 && reductionDb_ >= 0.0f && reductionDb_ < 0.0001f;
    for (int i = 0; i < frames && openThroughout; ++i) openThroughout = level[i] >= threshold;
    if (openThroughout) {
        open_ = true;
        holdCounter_ = holdLength_;
        reductionDb_ = 0.0f;
        std::fill_n(reduction, frames, 0.0f);
    }
    for (int i = 0; i < frames && !openThroughout; ++i) {
        float target = 0.0f;
        if (level[i] >= threshold) {
            open_ = true;
            holdCounter_ = holdLength_;
        } else if (!open_) {
            target = std::min((threshold - level[i]) * (ratio_ - 1.0f), rangeDb_);
        } else if (level[i] >= threshold - hysteresis) {
            holdCounter_ = holdLength_;  // open within the hysteresis
        } else if (holdCounter_ > 0) {
            --holdCounter_;
        } else {
            open_ = false;
            target = std::min((threshold - level[i]) * (ratio_ - 1.0f), rangeDb_);
        }

        // Opening (less reduction) at the attack speed, closing at the release speed.
        reductionDb_ += (target - reductionDb_) * (target < reductionDb_ ? attackStep_ : releaseStep_);
        if (reductionDb_ < 0.0001f && target <= 0.0f) reductionDb_ = 0.0f;
        reduction[i] = reductionDb_;
        largest = std::max(largest, reductionDb_);
    }
    // Gain - 1 per frame (0 where nothing is reduced), through the ring as one run.
    float delta[kMaxFrames];
    if (largest > 0.0f) {
        std::copy_n(reduction, frames, delta);
        cutDbToGainInPlace(delta, static_cast<std::size_t>(frames));
        for (int i = 0; i < frames; ++i) delta[i] = reduction[i] > 0.0f ? delta[i] - 1.0f : 0.0f;
    } else {
        std::fill_n(delta, frames, 0.0f);
    }
    ring_.delayRun(delta, frames, readDelay_);
    for (int i = 0; i < frames; ++i) gainCurve[i] = 1.0f + delta[i];
    reductionMaxDb.note(largest);
}

// The key of n frames (the low-pass output, before its magnitude is taken), the states moved on.
void NoiseGate::keyRun(const float* left, const float* right, int n, float* key) noexcept {
    if (n <= 0) return;
#if defined(QM_VECTOR_LANES)
    // The two sections in series as one pair: the high-pass takes frame i while the low-pass takes
    // frame i - 1's high-pass output, each lane its section's steps in order (bit for bit).
    float highPassed = keyHighPassState_.process(keyHighPass_, detectorMid(left[0], right[0]));
    BiquadPair pair(keyHighPass_, keyLowPass_, keyHighPassState_, keyLowPassState_);
    for (int i = 1; i < n; ++i) {
        const Double2 y = pair.process(Double2{detectorMid(left[i], right[i]), highPassed});
        highPassed = static_cast<float>(y[0]);
        key[i - 1] = static_cast<float>(y[1]);
    }
    pair.store(keyHighPassState_, keyLowPassState_);
    key[n - 1] = keyLowPassState_.process(keyLowPass_, highPassed);
#else
    // The mids in lanes first (detectorMids), then the two sections with their states in locals.
    detectorMids(left, right, key, static_cast<std::size_t>(n));
    BiquadState highPass = keyHighPassState_, lowPass = keyLowPassState_;
    for (int i = 0; i < n; ++i) key[i] = lowPass.process(keyLowPass_, highPass.process(keyHighPass_, key[i]));
    keyHighPassState_ = highPass;
    keyLowPassState_ = lowPass;
#endif
}

// Switched off: the key filters and envelopes in runs that end on a block's end, their states in
// locals; the same steps as the live loop's.
void NoiseGate::learnRuns(const float* left, const float* right, int frames, const float* shared) noexcept {
    const float decay = peakDecay_, envelopeStep = envelopeStep_;
    for (int from = 0; from < frames;) {
        // Pieces of at most kPiece frames, their mids formed first in lanes (detectorMids): the
        // per-frame branches cost more than the key's sections.
        constexpr int kPiece = 64;
        const int n = std::max(1, std::min({frames - from, blockLength_ - framesInBlock_, kPiece}));
        float own[kPiece];
        const float* mids = shared != nullptr ? shared + from : own;
        if (shared == nullptr) detectorMids(left + from, right + from, own, static_cast<std::size_t>(n));
        BiquadState highPass = keyHighPassState_, lowPass = keyLowPassState_;
        float peak = peak_, envelope = envelope_;
        double sum = envelopeSum_;
        const auto follow = [&](float keyed) {
            const float e = std::fabs(keyed);
            peak = e > peak ? e : peak * decay;
            envelope = learnMulAdd(envelope, peak - envelope, envelopeStep);
            sum += envelope;
        };
#if defined(QM_VECTOR_LANES)
        // The two key sections in series as one pair: the high-pass takes frame i while the low-pass
        // takes frame i - 1's high-pass output, each lane its section's steps in order (bit for bit).
        float highPassed = highPass.process(keyHighPass_, mids[0]);
        BiquadPair key(keyHighPass_, keyLowPass_, highPass, lowPass);
        for (int i = from + 1; i < from + n; ++i) {
            const Double2 y = roundToFloat(biquadStepLearn(key.c, key.s1, key.s2, Double2{mids[i - from], highPassed}));
            highPassed = static_cast<float>(y[0]);
            follow(static_cast<float>(y[1]));
        }
        key.store(highPass, lowPass);
        follow(lowPass.process(keyLowPass_, highPassed));
#else
        for (int i = from; i < from + n; ++i)
            follow(lowPass.process(keyLowPass_, highPass.process(keyHighPass_, mids[i - from])));
#endif
        keyHighPassState_ = highPass;
        keyLowPassState_ = lowPass;
        peak_ = peak;
        envelope_ = envelope;
        envelopeSum_ = sum;
        framesInBlock_ += n;
        from += n;
        if (framesInBlock_ >= blockLength_) updateFloor();
    }
}

// Off, the open state and the reduction follow once per call from the envelope at its end (the
// smoothing's steps over the call taken at once, the hold counted down by the call's frames), so
// that switching on starts near where the per-frame reduction would stand.
void NoiseGate::followWhileOff(int frames, float threshold, float hysteresis) noexcept {
    const float level = 6.0206f * fastLog2(envelope_ + 1e-15f);
    float target = 0.0f;
    if (level >= threshold) {
        open_ = true;
        holdCounter_ = holdLength_;
    } else if (!open_) {
        target = std::min((threshold - level) * (ratio_ - 1.0f), rangeDb_);
    } else if (level >= threshold - hysteresis) {
        holdCounter_ = holdLength_;
    } else if (holdCounter_ >= frames) {
        holdCounter_ -= frames;
    } else {
        holdCounter_ = 0;
        open_ = false;
        target = std::min((threshold - level) * (ratio_ - 1.0f), rangeDb_);
    }
    const float attack = 1.0f - std::pow(1.0f - attackStep_, static_cast<float>(frames));
    const float release = 1.0f - std::pow(1.0f - releaseStep_, static_cast<float>(frames));
    reductionDb_ += (target - reductionDb_) * (target < reductionDb_ ? attack : release);
    if (reductionDb_ < 0.0001f && target <= 0.0f) reductionDb_ = 0.0f;
}

void NoiseGate::applyGain(StereoBlock block, int frames) noexcept {
    frames = std::clamp(frames, 0, kMaxFrames);
    const ActivityRamp::Span span = ramp.advance(frames);
    const bool aliased = block.aliased();
    for (int i = 0; i < frames; ++i) {
        const float g = 1.0f + (gainCurve[i] - 1.0f) * span.weight(i);
        block.left[i] *= g;
        if (!aliased) block.right[i] *= g;
    }
}

void NoiseGate::updateFloor() noexcept {
    const float x = static_cast<float>(20.0 * std::log10(std::max(envelopeSum_ / framesInBlock_, 1e-15)));
    envelopeSum_ = 0.0;
    framesInBlock_ = 0;
    // The floor may rise only while it stays well below the voice's reference level.
    const float riseBelowDb = referenceValid_ ? referenceDb_ - 15.0f : FloorTracker::kNoLimit;
    if (!tracker_.update(x, riseBelowDb)) return;
    if (!tracker_.floorValid()) {
        thresholdInUseDb_ = auto_ ? kUnlearnedThresholdDb : manualThresholdDb_;
        return;
    }
    if (x > tracker_.floorDb() + 15.0f) {
        referenceDb_ = referenceValid_ ? referenceDb_ + (x - referenceDb_) * 0.02f : x;
        referenceValid_ = true;
    }
    thresholdInUseDb_ = computeThresholdDb();
}

void NoiseGate::restoreLearned(float floorDb, float referenceDb) noexcept {
    tracker_.clear();
    referenceValid_ = false;
    referenceDb_ = -100.0f;
    if (floorDb > -119.0f && floorDb < 0.0f) tracker_.setFloor(floorDb, true);
    if (referenceDb > -99.0f && referenceDb < 6.0f) {
        referenceDb_ = referenceDb;
        referenceValid_ = true;
        tracker_.setHeldDb(referenceDb);
    }
    thresholdInUseDb_ = computeThresholdDb();
}

}  // namespace qm::suite
