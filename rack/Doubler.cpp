/*
 * Mixes delayed, pitch-shifted copies of the block's mono sum back into it in place, leaving the
 * dry signal at full level. Settings only move targets; updateVoices glides the current values
 * towards them at the start of a 32-frame tick and leaves gains, ratios and delay ramps that
 * process uses until the next tick. prepare must run first, since it sizes the shifters and sets
 * the glide coefficients. Switching on from fully off skips the glides and clears the audio state,
 * leaving the ramp to fade the voices in.
 */
#include "rack/Doubler.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/FloatCubicRead.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/Constants.h"

namespace qm::suite {
namespace {

using constants::kCentToRatio;

// Voices pair up in opposite directions, so two or four voices leave the mean pitch unshifted: a
// detune of 9 gives -9, +9, -5.58 and +5.58 cents.
constexpr float kDetuneSign[Doubler::kVoices] = {-1.0f, 1.0f, -0.62f, 0.62f};
constexpr float kPan[Doubler::kVoices] = {-1.0f, 1.0f, -0.45f, 0.45f};
constexpr float kSpanSeconds = 0.02f;

}  // namespace

void Doubler::prepare(double sampleRateHz) {
    sampleRate_ = sampleRateHz;
    ramp.setFadeSeconds(0.02, sampleRateHz);
    ramp.current = ramp.target = 0.0f;
    const float span = static_cast<float>(kSpanSeconds * sampleRateHz);
    for (int v = 0; v < kVoices; ++v) {
        // At 48 kHz the span is 960 samples and the size 6240 + 960 + 16 = 7216. updateVoices caps
        // the mean delay at 115 ms, so the 130 ms part leaves room for the delay drift; raise them
        // together.
        shifter_[v].prepare(span, static_cast<int>(0.13 * sampleRateHz + span) + 16);
        pitchDrift_[v].prepare(4660u + 977u * unsigned(v), 0.7 + 0.13 * v, sampleRateHz);
        delayDrift_[v].prepare(33153u + 131u * unsigned(v), 0.4 + 0.07 * v, sampleRateHz);
        levelDrift_[v].prepare(16962u + 37u * unsigned(v), 0.5 + 0.05 * v, sampleRateHz);
        gain_[v] = gainTarget_[v] = 0.0f;
    }
    // Both coefficients are applied once per tick in updateVoices, not once per frame.
    settingsCoeff_ = onePoleControlCoeff(0.03, sampleRateHz);
    effectsCoeff_ = onePoleControlCoeff(0.002, sampleRateHz);
    band_.prepare(sampleRateHz);
    mix_ = {0.0f, 0.0f};
    width_ = {1.0f, 1.0f};
    detune_ = {9.0f, 9.0f};
    delay_ = {22.0f, 22.0f};
    variation_ = {0.35f, 0.35f};
    effectsCurrent_ = effectsTarget_ = 1.0f;
    applySettings(SuiteSettings::defaults(), false);
    reset();
}

void Doubler::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    // Read before the ramp target changes; afterwards an enabling call could no longer tell that
    // the module had been off.
    const bool wasOff = off();
    ramp.target = enabled ? 1.0f : 0.0f;
    // Rounded half away from zero, clamped before the conversion.
    const float rounded = std::clamp(std::round(s[kRowVoices]), 1.0f, 4.0f);
    // clamp lets a NaN through and converting one to int is undefined, so NaN selects one voice
    // without reaching the cast.
    voiceCount_ = std::isnan(s[kRowVoices]) ? 1 : static_cast<int>(rounded);
    // Keeps the summed power of uncorrelated voices steady as their number changes: 1.15 for one
    // voice, 0.575 each for four.
    const float g = 1.15f / std::sqrt(static_cast<float>(voiceCount_));
    for (int v = 0; v < kVoices; ++v) gainTarget_[v] = v < voiceCount_ ? g : 0.0f;
    detune_.target = s[kRowDetune];
    delay_.target = s[kRowDelay];
    variation_.target = s[kRowVariation] * 0.01f;
    width_.target = s[kRowWidth] * 0.01f;
    mix_.target = s[kRowMix] * 0.01f;
    band_.setTargets(s[kRowLowCut], s[kRowHighCut]);
    if (!enabled || wasOff) band_.snap();
    if (enabled && wasOff) {
        for (int v = 0; v < kVoices; ++v) gain_[v] = gainTarget_[v];
        for (GlidedValue* p : {&mix_, &width_, &detune_, &delay_, &variation_}) p->current = p->target;
        reset();
    }
}

void Doubler::reset() noexcept {
    for (DelayPitchShifter& s : shifter_) s.reset();
    // Phase 0 makes the next process call run updateVoices before it renders any voice.
    controlPhase_ = 0;
    // Zero marks "no earlier delay"; real targets are at least 2 samples, so the two cannot be
    // confused.
    for (float& d : previousDelay_) d = 0.0f;
    highPassState_.reset();
    lowPassState_.reset();
    // This also drops the level given to setEffectsLevel, so a caller has to set it again after a
    // reset or a switch from off to on.
    effectsCurrent_ = effectsTarget_ = 1.0f;
}

void Doubler::updateVoices() noexcept {
    const float c = settingsCoeff_;
    detune_.glide(c, 0.001f);
    delay_.glide(c, 0.001f);
    for (GlidedValue* p : {&variation_, &width_, &mix_}) p->glide(c, 0.0001f);
    band_.glide();
    effectsCurrent_ += (effectsTarget_ - effectsCurrent_) * effectsCoeff_;
    wetLevel_ = effectsCurrent_ * mix_.current;

    const float variation = variation_.current;
    const float msToSamples = static_cast<float>(sampleRate_ / 1000.0);
    for (int v = 0; v < kVoices; ++v) {
        const float before = gain_[v];
        gain_[v] = glideSnap(gain_[v], gainTarget_[v], c, 0.0001f);
        // A voice dropped from the count stays active until its gain has glided down to 0, so it
        // fades out instead of being cut.
        active_[v] = gain_[v] > 0.0f || gainTarget_[v] > 0.0f;
        if (!active_[v]) continue;
        // A voice that starts reads a cleared ring, so it fades in from silence, not from old audio.
        if (before <= 0.0f) shifter_[v].reset();
        const float pan = voiceCount_ == 1 ? 0.0f : kPan[v] * width_.current;
        // Equal-power pan: -1..1 maps to 0..pi/2, so the centre gives cos = sin = 0.707 and the
        // squared gains add up to the squared level at every position.
        const float theta = (std::clamp(pan, -1.0f, 1.0f) + 1.0f) * 0.785398163f;
        const float level = gain_[v] * (1.0f + 0.12f * variation * levelDrift_[v].next());
        leftGain_[v] = std::cos(theta) * level;
        rightGain_[v] = std::sin(theta) * level;
        ratio_[v] = 1.0f + kCentToRatio * (kDetuneSign[v] * detune_.current + 6.0f * variation * pitchDrift_[v].next());
        // The shifter's taps add half a span on average: 10 ms come off the mean delay.
        const float meanMs = std::max(0.0f, std::min((1.0f + 0.31f * float(v)) * delay_.current, 125.0f) - 10.0f);
        // With a 22 ms delay, variation 0.35 and drift at 0, voice 0 gets 1.05 + 12 = 13.05 ms, or
        // 626.4 samples at 48 kHz. The added 1 shifts the drift upwards, so that it mainly
        // lengthens the delay.
        const float target = std::max(2.0f, msToSamples * (3.0f * variation * (delayDrift_[v].next() + 1.0f) + meanMs));
        // A running voice ramps from its last target, which keeps the read position continuous; a
        // starting one has nothing to continue and begins at its target.
        delayStart_[v] = before <= 0.0f || previousDelay_[v] <= 0.0f ? target : previousDelay_[v];
        delayTarget_[v] = target;
        previousDelay_[v] = target;
    }
}

void Doubler::process(StereoBlock block, int frames) noexcept {
    if (off() || frames <= 0) return;
    const ActivityRamp::Span fade = ramp.advance(frames);
    float* left = block.channel(0);
    float* right = block.channel(1);
    const bool aliased = block.aliased();
    // A control tick at a time: the band-limited mono of the tick's frames first, then each voice
    // over them (its shifter's state stays in registers), then the sums in the voices' order.
    for (int i = 0; i < frames;) {
        if (controlPhase_ == 0) updateVoices();
        // A piece ends at the tick's or the call's end, whichever comes first: from phase 20, 100
        // frames run as 12, 32, 32 and 24, leaving phase 24.
        const int m = std::min(frames - i, 32 - controlPhase_);
        float mono[32];
        {
            BiquadState highPass = highPassState_, lowPass = lowPassState_;
            for (int f = 0; f < m; ++f) {
                const float l = detectorSample(left[i + f]);
                const float r = aliased ? l : detectorSample(right[i + f]);
                mono[f] = band_.process(highPass, lowPass, 0.5f * l + 0.5f * r);
            }
            highPassState_ = highPass;
            lowPassState_ = lowPass;
        }
        float voice[kVoices][32];
        for (int v = 0; v < kVoices; ++v) {
            if (!active_[v]) continue;
            DelayPitchShifter& shifter = shifter_[v];
            const float start = delayStart_[v], move = delayTarget_[v] - delayStart_[v];
            float base[32];
            for (int f = 0; f < m; ++f) {
                // Counts from the tick's start, not the piece's, so a tick split across calls
                // keeps one straight ramp. The + 1 makes frame 32 land exactly on the target,
                // where the next tick starts.
                const float t = static_cast<float>(controlPhase_ + f + 1) * (1.0f / 32.0f);
                base[f] = start + move * t;
            }
            shifter.processFloatTapsRun(mono, base, m, ratio_[v], voice[v]);
        }
        for (int f = 0; f < m; ++f) {
            float wetL = 0.0f, wetR = 0.0f;
            for (int v = 0; v < kVoices; ++v) {
                // Rows of inactive voices were never filled, so they must be skipped here too.
                if (!active_[v]) continue;
                wetL += voice[v][f] * leftGain_[v];
                wetR += voice[v][f] * rightGain_[v];
            }
            const float scale = wetLevel_ * fade.weight(i + f);
            // A float sum rounds as the sum in double rounded to float does (same bits, no conversions).
            left[i + f] = storableFloat(left[i + f] + wetL * scale);
            // Aliased channels share one buffer; a second write would add wet signal twice.
            if (!aliased) right[i + f] = storableFloat(right[i + f] + wetR * scale);
        }
        controlPhase_ = (controlPhase_ + m) & 31;
        i += m;
    }
}

}  // namespace qm::suite
