#include "rack/Softener.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rack/dsp/BandLimit.h"
#include "rack/dsp/FastMath.h"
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

float boundedInput(float x) noexcept {
    if (x >= -kInputBound) return x <= kInputBound ? x : kInputBound;
    return x < 0.0f ? -kInputBound : 0.0f;
}

constexpr float kQuietFullBandDb = -65.0f;   // below, only the fixed part of the reduction acts
constexpr double kWarmthShelfHz = 220.0;
constexpr double kShelfQ = 0.7;

float follow(float& envelope, float v, float rise, float fall) noexcept {
    envelope += (v - envelope) * (v > envelope ? rise : fall);
    return envelope;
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
    const bool wasOff = !ramp.live();
    ramp.target = enabled ? 1.0f : 0.0f;
    amountTarget_ = s[kSoftAmount] / 100.0f;
    attacksTarget_ = s[kSoftTrans] / 100.0f;
    warmthTarget_ = s[kSoftWarm] / 100.0f;
    airTargetDb_ = s[kSoftAir];
    mixTarget_ = s[kSoftMix] / 100.0f;
    focusTarget_ = static_cast<float>(std::log2(double(s[kSoftFocus])));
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
    const double f = std::clamp(std::exp2(double(focusCurrent_)), 0.01, 0.49 * sampleRateHz_);
    focusCoefficient_ = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * f / sampleRateHz_));
    warmthShelf_ = designBiquad(kBiquadLowShelf, sampleRateHz_, kWarmthShelfHz, kShelfQ, 2.0 * warmthCurrent_, grids_);
    airShelf_ = designBiquad(kBiquadHighShelf, sampleRateHz_, std::min(0.42 * sampleRateHz_, 12000.0), kShelfQ,
                             airCurrentDb_, grids_);
    airActive_ = std::fabs(airCurrentDb_) > 0.01f;
}

void Softener::glide() noexcept {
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

void Softener::process(StereoBlock block, int frames) noexcept {
    if (!ramp.live()) return;
    const ActivityRamp::Span span = ramp.advance(frames);
    const int channels = block.channelCount();
    for (int start = 0; start < frames; start += kControlFrames) {
        glide();
        const int end = std::min(frames, start + kControlFrames);
        const float amount = amountCurrent_, attacks = attacksCurrent_;
        const bool warm = warmthCurrent_ > 0.0005f;
        const float wet = mixCurrent_;
        for (int i = start; i < end; ++i) {
            // An aliased block is the left channel of two identical ones.
            float x[2], high[2];
            x[0] = boundedInput(block.left[i]);
            low_[0] += (x[0] - low_[0]) * focusCoefficient_;
            high[0] = x[0] - low_[0];
            if (channels == 2) {
                x[1] = boundedInput(block.right[i]);
                low_[1] += (x[1] - low_[1]) * focusCoefficient_;
                high[1] = x[1] - low_[1];
            } else {
                x[1] = x[0];
                high[1] = high[0];
            }
            const float h = std::fabs(0.5f * (high[0] + high[1]));
            const float a = std::fabs(0.5f * (x[0] + x[1]));
            follow(full_, a, fullRise_, fullFall_);
            follow(fastHigh_, h, fastRise_, fastFall_);
            follow(slowHigh_, h, slowRise_, slowFall_);

            float targetDb = 1.5f * amount;
            const float fullDb = ampToDb(full_ + 1e-15f);
            if (fullDb > kQuietFullBandDb) {
                const float slowDb = ampToDb(slowHigh_ + 1e-15f);
                const float fastDb = ampToDb(fastHigh_ + 1e-15f);
                const float harshness = std::clamp(0.6f * (slowDb - fullDb + 8.0f + 8.0f * amount), 0.0f, 8.0f);
                const float transient = 0.6f * std::clamp(fastDb - slowDb - 2.0f, 0.0f, 12.0f);
                targetDb += harshness * amount + transient * attacks;
            }
            follow(reductionDb_, targetDb, reductionRise_, reductionFall_);
            const float g = fastExp2(-reductionDb_ * kDbToLog2);
            const float r = span.weight(i) * wet;

            for (int c = 0; c < channels; ++c) {
                float y = low_[c] + high[c] * g;
                if (warm) {
                    const float v = warmthLowPassState_[c].process(warmthLowPass_, y);
                    const float p = 0.25f * v * v - 0.1f * v * v * v;
                    settle_[c] += (p - settle_[c]) * settleStep_;
                    y = warmthShelfState_[c].process(warmthShelf_, y + (p - settle_[c]) * 2.0f * warmthCurrent_);
                }
                if (airActive_) y = airShelfState_[c].process(airShelf_, y);
                float* out = block.channel(c);
                const float in = out[i];
                out[i] = in + (y - in) * r;
            }
        }
    }
}

}  // namespace qm::suite
