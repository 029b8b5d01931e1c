/*
 * Thickens a stereo block by adding two delayed, oppositely detuned copies of its band-limited
 * mono sum on top of the dry signal, one leaning to each side. Settings calls only set targets;
 * the audio path moves toward them once per stretch of up to 32 frames, then interpolates delay
 * and mono blend per frame. Preparation comes first, since it sizes the shifters and derives the
 * glide coefficients from the sample rate. Filter states, shifter contents and the last read
 * delays carry over between stretches, so blocks join without a jump.
 */
#include "rack/Widener.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/Constants.h"

namespace qm::suite {
namespace {

using constants::kCentToRatio;


// Moves from toward want by at most maxMove.
float limitedMove(float from, float want, float maxMove) noexcept {
    return from + std::clamp(want - from, -maxMove, maxMove);
}

}  // namespace

void Widener::prepare(double sampleRateHz) {
    sampleRate_ = sampleRateHz;
    ramp.setFadeSeconds(0.02, sampleRateHz);
    ramp.current = ramp.target = 0.0f;
    const float span = static_cast<float>(0.01 * sampleRateHz);
    // At 48 kHz the span is 480 frames and the capacity 3360 + 480 + 16 = 3856, which bounds how
    // long a delay plus offset can be read back.
    for (DelayPitchShifter& s : shifter_) s.prepare(span, static_cast<int>(0.07 * sampleRateHz + span) + 16);
    band_.prepare(sampleRateHz);
    effectsCoeff_ = onePoleControlCoeff(0.002, sampleRateHz);
    settingsCoeff_ = onePoleControlCoeff(0.03, sampleRateHz);
    // Blend change per stretch: at 48 kHz 32 / 480, about 0.067, so a full mono-safe switch takes
    // 15 stretches, or 10 ms.
    blendStep_ = static_cast<float>(std::min(32.0 / (0.01 * sampleRateHz), 1.0));
    mix_ = {0.0f, 0.0f};
    width_ = {1.0f, 1.0f};
    detune_ = {9.0f, 9.0f};
    delay_ = {12.0f, 12.0f};
    offset_ = {6.0f, 6.0f};
    effectsCurrent_ = effectsTarget_ = 1.0f;
    applySettings(SuiteSettings::defaults(), false);
    reset();
}

void Widener::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    // Taken before the ramp target changes, so it still describes the state the call found.
    const bool wasOff = off();
    ramp.target = enabled ? 1.0f : 0.0f;
    detune_.target = s[kRowDetune];
    delay_.target = s[kRowDelay];
    offset_.target = s[kRowOffset];
    width_.target = s[kRowWidth] * 0.01f;
    mix_.target = s[kRowMix] * 0.01f;
    monoSafe_ = s.on(kRowMono);
    band_.setTargets(s[kRowLowCut], s[kRowHighCut]);
    // With nothing sounding, the blend and band filters jump straight to their targets; while
    // running they are left to glide.
    if (!enabled || wasOff) {
        blend_ = monoSafe_ ? 1.0f : 0.0f;
        band_.snap();
    }
    // A start from silence begins at the new settings with empty history, so neither an old glide
    // nor old audio is heard.
    if (enabled && wasOff) {
        for (GlidedValue* p : {&mix_, &width_, &detune_, &delay_, &offset_}) p->current = p->target;
        reset();
    }
}

void Widener::reset() noexcept {
    for (DelayPitchShifter& s : shifter_) s.reset();
    highPassState_.reset();
    lowPassState_.reset();
    effectsCurrent_ = effectsTarget_ = 1.0f;
    // Negative marks "no previous delay": real ones are at least 2 samples, so the next stretch
    // starts at its wanted delay instead of sliding there.
    previousLeft_ = previousRight_ = -1.0f;
}

void Widener::process(StereoBlock block, int frames) noexcept {
    if (off() || frames <= 0) return;
    // The ramp advances once for the whole block, so its weights are indexed by block frame, not
    // by position in the stretch.
    const ActivityRamp::Span fade = ramp.advance(frames);
    for (int start = 0; start < frames; start += 32) processStretch(block, start, std::min(32, frames - start), fade);
}

void Widener::processStretch(StereoBlock block, int start, int n, const ActivityRamp::Span& fade) noexcept {
    const float c30 = settingsCoeff_;
    for (GlidedValue* p : {&detune_, &delay_, &offset_}) p->glide(c30, 0.001f);
    for (GlidedValue* p : {&width_, &mix_}) p->glide(c30, 0.0001f);
    band_.glide();

    const float blendFrom = blend_;
    blend_ = monoSafe_ ? std::min(1.0f, blend_ + blendStep_) : std::max(0.0f, blend_ - blendStep_);
    const float blendStep = (blend_ - blendFrom) / static_cast<float>(n);

    // The shifter's taps add half a span (5 ms) on average, which comes off the mean delay. Each read
    // moves by at most half a sample per frame, so a delay jump glides.
    const float msToSamples = static_cast<float>(sampleRate_ / 1000.0);
    // At 48 kHz, a 12 ms delay with 6 ms offset gives 7 * 48 = 336 samples left and 13 * 48 = 624
    // right. Delays near or below 5 ms stop at 2 samples.
    const float wantLeft = std::max(2.0f, (delay_.current - 5.0f) * msToSamples);
    const float wantRight = std::max(2.0f, (delay_.current + offset_.current - 5.0f) * msToSamples);
    const bool unset = previousLeft_ < 0.0f;
    const float leftFrom = unset ? wantLeft : previousLeft_;
    const float rightFrom = unset ? wantRight : previousRight_;
    const float maxMove = 0.5f * static_cast<float>(n);
    previousLeft_ = limitedMove(leftFrom, wantLeft, maxMove);
    previousRight_ = limitedMove(rightFrom, wantRight, maxMove);
    const float leftStep = (previousLeft_ - leftFrom) / static_cast<float>(n);
    const float rightStep = (previousRight_ - rightFrom) / static_cast<float>(n);

    effectsCurrent_ += (effectsTarget_ - effectsCurrent_) * effectsCoeff_;
    const float wet = effectsCurrent_ * mix_.current;
    const float leftRatio = 1.0f - kCentToRatio * detune_.current;
    const float rightRatio = 1.0f + kCentToRatio * detune_.current;
    // Width 1 gives a = 1, b = 0, one voice per side; width 0 gives 0.5 each, the same signal on
    // both sides.
    const float a = (width_.current + 1.0f) * 0.5f;
    const float b = (1.0f - width_.current) * 0.5f;

    float* left = block.channel(0);
    float* right = block.channel(1);
    const bool aliased = block.aliased();
    // The band-limited mono of the stretch, then each shifter over it (taps read in float: the ring holds
    // floats, and the double read buys nothing audible).
    // (Zeroed: the compiler cannot see that the loop fills what the runs read.)
    float mono[32] = {}, leftBase[32] = {}, rightBase[32] = {}, shiftedLeft[32], shiftedRight[32];
    {
        BiquadState highPass = highPassState_, lowPass = lowPassState_;
        for (int k = 0; k < n; ++k) {
            const float l = detectorSample(left[start + k]);
            const float r = aliased ? l : detectorSample(right[start + k]);
            mono[k] = band_.process(highPass, lowPass, 0.5f * l + 0.5f * r);
            // Counting from k + 1 makes the last frame land on the stored delay, from which the
            // next stretch continues.
            leftBase[k] = leftFrom + leftStep * static_cast<float>(k + 1);
            rightBase[k] = rightFrom + rightStep * static_cast<float>(k + 1);
        }
        highPassState_ = highPass;
        lowPassState_ = lowPass;
    }
    shifter_[0].processFloatTapsRun(mono, leftBase, n, leftRatio, shiftedLeft);
    shifter_[1].processFloatTapsRun(mono, rightBase, n, rightRatio, shiftedRight);
    for (int k = 0; k < n; ++k) {
        const int i = start + k;
        const float u = shiftedLeft[k];
        const float v = shiftedRight[k];
        float wl = a * u + b * v;
        float wr = b * u + a * v;
        const float beta = blendFrom + blendStep * static_cast<float>(k + 1);
        const float side = wl - wr;
        // At full blend the sides get equal and opposite signals, so the added part cancels when
        // left and right are summed to mono.
        if (beta >= 1.0f) {
            wl = side;
            wr = -side;
        } else if (beta > 0.0f) {
            wl += (side - wl) * beta;
            wr += (-side - wr) * beta;
        }
        const float scale = wet * fade.weight(i);
        left[i] = toStorableFloat(double(left[i]) + double(wl * scale));
        // An aliased block has one channel to write, so only the left result is kept.
        if (!aliased) right[i] = toStorableFloat(double(right[i]) + double(wr * scale));
    }
}

}  // namespace qm::suite
