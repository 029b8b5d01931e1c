/*
 * Turns down the part of the signal above a split frequency when it is loud or jumpy, then adds
 * optional warmth and air and crossfades the result with the input in place. Settings pass only
 * through targets: applySettings stores them, and process has glide move the current values
 * towards them at the start of each control block, with redesign refreshing the filters when a
 * value they use has moved. Both channels share one detector and one reduction, while the split,
 * filter and settling states are per channel. prepare has to run first, since the envelope and
 * glide steps are zero until then.
 */
#include "rack/Softener.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rack/dsp/BandLimit.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/Log2Lanes.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/Constants.h"

namespace qm::suite {

using namespace suite_index;

namespace {

using constants::kButterworthQ;

using constants::kDbToLog2;

// What enters the module is held to +-1e10 (200 dB above full scale, NaN as 0): the warmth's cube of
// the low band then stays inside the float range. Real audio never comes near.
constexpr float kInputBound = 1e10f;

// NaN fails both comparisons and so ends as 0, while an infinity ends at the bound of its sign.
float boundedInput(float x) noexcept {
    if (x >= -kInputBound) return x <= kInputBound ? x : kInputBound;
    return x < 0.0f ? -kInputBound : 0.0f;
}

constexpr float kQuietFullBandDb = -65.0f;   // below, only the fixed part of the reduction acts
constexpr double kWarmthShelfHz = 220.0;
constexpr double kShelfQ = 0.7;

// Updates the envelope in place and also returns it. With steps between 0 and 1 it moves towards v
// without passing it.
float follow(float& envelope, float v, float rise, float fall) noexcept {
    envelope += (v - envelope) * (v > envelope ? rise : fall);
    return envelope;
}

// v[k] = ampToDb(v[k] + 1e-15f): four values a vector where NEON has the lanes (the scalar bits); the
// compiler vectorises the plain loop elsewhere.
void levelsDb(float* v, int n) noexcept {
    // Both loops share k, so the scalar one finishes the last n % 4 values. The added 1e-15 keeps
    // the logarithm finite on silence, at about -300 dB.
    int k = 0;
#if defined(__ARM_NEON)
    for (; k + 4 <= n; k += 4)
        vst1q_f32(v + k, vmulq_f32(vdupq_n_f32(6.0206f), fastLog2Lanes(vaddq_f32(vld1q_f32(v + k), vdupq_n_f32(1e-15f)))));
#endif
    for (; k < n; ++k) v[k] = ampToDb(v[k] + 1e-15f);
}

}  // namespace

void Softener::prepare(double sampleRateHz) noexcept {
    sampleRateHz_ = sampleRateHz;
    ramp.setFadeSeconds(0.015, sampleRateHz);
    fastRise_ = onePoleCoeff(0.0003, sampleRateHz);
    fastFall_ = onePoleCoeff(0.008, sampleRateHz);
    slowRise_ = onePoleCoeff(0.015, sampleRateHz);
    slowFall_ = onePoleCoeff(0.060, sampleRateHz);
    fullRise_ = onePoleCoeff(0.015, sampleRateHz);
    fullFall_ = onePoleCoeff(0.080, sampleRateHz);
    reductionRise_ = onePoleCoeff(0.0005, sampleRateHz);
    reductionFall_ = onePoleCoeff(0.04, sampleRateHz);
    settleStep_ = onePoleCoeff(0.008, sampleRateHz);
    glideStep_ = onePoleControlCoeff(0.04, sampleRateHz, kControlFrames);

    warmthLowPass_ = designCookbookBiquad(kBiquadLowPass, sampleRateHz, std::min(0.2 * sampleRateHz, 1200.0),
                                          kButterworthQ, 0.0);
    // Current and target are set together, so nothing glides after a prepare. Focus, mix and air
    // stay at these values until the next applySettings.
    focusCurrent_ = focusTarget_ = static_cast<float>(std::log2(3500.0));
    mixCurrent_ = mixTarget_ = 1.0f;
    airCurrentDb_ = airTargetDb_ = 0.0f;
    // The warmth shelf follows the warmth it keeps (flat on a fresh module), so that a prepare while
    // the module sounds does not lose the shelf until the next settings change.
    redesign();
    reset();
}

void Softener::reset() noexcept {
    low_[0] = low_[1] = 0.0f;
    fastHigh_ = slowHigh_ = full_ = 0.0f;
    for (int c = 0; c < 2; ++c) {
        warmthLowPassState_[c].reset();
        warmthShelfState_[c].reset();
        airShelfState_[c].reset();
        settle_[c] = 0.0f;
    }
    reductionDb_ = 0.0f;
}

void Softener::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    // Read before the target changes, so that it tells the state the module was in before this
    // call.
    const bool wasOff = !ramp.live();
    ramp.target = enabled ? 1.0f : 0.0f;
    amountTarget_ = s[kSoftAmount] / 100.0f;
    attacksTarget_ = s[kSoftTrans] / 100.0f;
    warmthTarget_ = s[kSoftWarm] / 100.0f;
    airTargetDb_ = s[kSoftAir];
    mixTarget_ = s[kSoftMix] / 100.0f;
    // Needs a frequency above zero. Gliding the logarithm gives equal ratios: halfway from 1000 to
    // 4000 Hz is 2000 Hz.
    focusTarget_ = static_cast<float>(std::log2(double(s[kSoftFocus])));
    // A module switched on again during its fade-out is still live, so it keeps its states and
    // glides instead of jumping.
    if (enabled && wasOff) {
        amountCurrent_ = amountTarget_;
        attacksCurrent_ = attacksTarget_;
        warmthCurrent_ = warmthTarget_;
        airCurrentDb_ = airTargetDb_;
        mixCurrent_ = mixTarget_;
        focusCurrent_ = focusTarget_;
        redesign();
        reset();
    }
}

void Softener::redesign() noexcept {
    // The clamp keeps the split coefficient strictly between 0 and 1. For 3500 Hz at 48 kHz it is
    // 1 - exp(-0.458), about 0.37.
    const double f = std::clamp(std::exp2(double(focusCurrent_)), 0.01, 0.49 * sampleRateHz_);
    focusCoefficient_ = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * f / sampleRateHz_));
    warmthShelf_ = designBiquad(kBiquadLowShelf, sampleRateHz_, kWarmthShelfHz, kShelfQ, 2.0 * warmthCurrent_, grids_);
    // Below a rate of about 28.6 kHz the first bound wins and keeps the corner under half the
    // rate: 22050 Hz gives 9261 Hz.
    airShelf_ = designBiquad(kBiquadHighShelf, sampleRateHz_, std::min(0.42 * sampleRateHz_, 12000.0), kShelfQ,
                             airCurrentDb_, grids_);
    airActive_ = std::fabs(airCurrentDb_) > 0.01f;
}

void Softener::glide() noexcept {
    // Compared before the glides. On the step that lands on the target the two are equal
    // afterwards, and the final shelf design would be skipped.
    const bool shelvesMoving = warmthCurrent_ != warmthTarget_ || airCurrentDb_ != airTargetDb_;
    const float focusBefore = focusCurrent_;
    amountCurrent_ = glideSnap(amountCurrent_, amountTarget_, glideStep_, 0.0001f);
    attacksCurrent_ = glideSnap(attacksCurrent_, attacksTarget_, glideStep_, 0.0001f);
    mixCurrent_ = glideSnap(mixCurrent_, mixTarget_, glideStep_, 0.0001f);
    warmthCurrent_ = glideSnap(warmthCurrent_, warmthTarget_, glideStep_, 0.0001f);
    airCurrentDb_ = glideSnap(airCurrentDb_, airTargetDb_, glideStep_, 0.001f);
    focusCurrent_ = glideSnap(focusCurrent_, focusTarget_, glideStep_, 0.0001f);
    if (focusCurrent_ != focusBefore || shelvesMoving) redesign();
}

// In passes over each control block: the split and the envelopes frame by frame (recurrences), their
// levels four frames a vector, the reduction's follower frame by frame, its gains four a vector, then
// each channel's filters with their states held in registers. Every value is the frame-by-frame form's.
void Softener::process(StereoBlock block, int frames) noexcept {
    if (!ramp.live()) return;
    // Advanced once for the whole call, so the weights below are indexed by start + f and not by f
    // alone.
    const ActivityRamp::Span span = ramp.advance(frames);
    const int channels = block.channelCount();
    for (int start = 0; start < frames; start += kControlFrames) {
        glide();
        // 70 frames run as blocks of 32, 32 and 6, and each takes one glide step whatever its
        // length.
        const int n = std::min(frames, start + kControlFrames) - start;
        const float amount = amountCurrent_, attacks = attacksCurrent_;
        const bool warm = warmthCurrent_ > 0.0005f;
        const float wet = mixCurrent_;
        alignas(16) float low[2][kControlFrames], high[2][kControlFrames];
        alignas(16) float fullDb[kControlFrames], slowDb[kControlFrames], fastDb[kControlFrames];
        alignas(16) float gain[kControlFrames];
        {
            float l0 = low_[0], l1 = low_[1], full = full_, fast = fastHigh_, slow = slowHigh_;
            const float k = focusCoefficient_;
            for (int f = 0; f < n; ++f) {
                // An aliased block is the left channel of two identical ones.
                const float x0 = boundedInput(block.left[start + f]);
                l0 += (x0 - l0) * k;
                // The high part is the remainder, so low plus high gives the input back when the
                // gain is 1.
                const float h0 = x0 - l0;
                float x1 = x0, h1 = h0;
                if (channels == 2) {
                    x1 = boundedInput(block.right[start + f]);
                    l1 += (x1 - l1) * k;
                    h1 = x1 - l1;
                }
                low[0][f] = l0;
                low[1][f] = l1;
                high[0][f] = h0;
                high[1][f] = h1;
                // The detector hears the mean of both channels, so a single gain serves both and
                // their balance holds. Opposite signals cancel here: 0.4 and -0.4 give 0.
                const float h = std::fabs(0.5f * (h0 + h1));
                const float a = std::fabs(0.5f * (x0 + x1));
                fullDb[f] = follow(full, a, fullRise_, fullFall_);
                fastDb[f] = follow(fast, h, fastRise_, fastFall_);
                slowDb[f] = follow(slow, h, slowRise_, slowFall_);
            }
            low_[0] = l0;
            low_[1] = l1;
            full_ = full;
            fastHigh_ = fast;
            slowHigh_ = slow;
        }
        levelsDb(fullDb, n);
        levelsDb(slowDb, n);
        levelsDb(fastDb, n);
        float reduction = reductionDb_;
        for (int f = 0; f < n; ++f) {
            float targetDb = 1.5f * amount;
            if (fullDb[f] > kQuietFullBandDb) {
                // Harshness starts once the slow high level exceeds the full level minus 8 + 8 x
                // amount dB. With amount 0.5, full -20 and slow -30 dB, it is 0.6 x 2 = 1.2 dB.
                const float harshness = std::clamp(0.6f * (slowDb[f] - fullDb[f] + 8.0f + 8.0f * amount), 0.0f, 8.0f);
                // With fast at -18 and slow at -30 dB this is 0.6 x 10 = 6 dB. With amount and
                // attacks both 0.5 the target becomes 0.75 + 0.6 + 3 = 4.35 dB.
                const float transient = 0.6f * std::clamp(fastDb[f] - slowDb[f] - 2.0f, 0.0f, 12.0f);
                targetDb += harshness * amount + transient * attacks;
            }
            follow(reduction, targetDb, reductionRise_, reductionFall_);
            // The reduction is positive dB, so the sign flips here. The gain stays a base-2
            // exponent until the exp2 pass: 6.02 dB gives -1, then 0.5.
            gain[f] = -reduction * kDbToLog2;
        }
        reductionDb_ = reduction;
        fastExp2InPlace(gain, static_cast<std::size_t>(n));

        // Output is written only now, after the detector has read the block's input from the same
        // buffer.
        for (int c = 0; c < channels; ++c) {
            float* out = block.channel(c) + start;
            const float* lo = low[c];
            const float* hi = high[c];
            BiquadState lowPass = warmthLowPassState_[c], shelf = warmthShelfState_[c], air = airShelfState_[c];
            float settle = settle_[c];
            const float warmth = warmthCurrent_;
            for (int f = 0; f < n; ++f) {
                float y = lo[f] + hi[f] * gain[f];
                if (warm) {
                    const float v = lowPass.process(warmthLowPass_, y);
                    // The square adds even harmonics and an offset, the cube odd ones: v = 0.5
                    // gives 0.05, v = -0.5 gives 0.075. The settling average follows that offset,
                    // which is subtracted before the shelf.
                    const float p = 0.25f * v * v - 0.1f * v * v * v;
                    settle += (p - settle) * settleStep_;
                    y = shelf.process(warmthShelf_, y + (p - settle) * 2.0f * warmth);
                }
                if (airActive_) y = air.process(airShelf_, y);
                // Fade and mix multiply into one wet share, so at 0 the input sample passes
                // unchanged.
                const float r = span.weight(start + f) * wet;
                const float in = out[f];
                out[f] = in + (y - in) * r;
            }
            warmthLowPassState_[c] = lowPass;
            warmthShelfState_[c] = shelf;
            airShelfState_[c] = air;
            settle_[c] = settle;
        }
    }
}

}  // namespace qm::suite
