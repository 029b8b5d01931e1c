/*
 * Runs a modulated delay: the band-limited input and the fed-back wet signal go into a ring per
 * channel, one to three taps read it at positions swept by LFOs, and the wet sum is mixed into the
 * block in place. process cuts a block into short stretches; the controls glide once per stretch,
 * while the base delay and the character gain move linearly inside it. prepare must come first,
 * since it sizes the rings. reset clears the audio memory but leaves the LFO phases and the
 * control glides as they are.
 */
#include "rack/Chorus.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/CosineTable.h"
#include "rack/dsp/FloatCubicRead.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/VectorLanes.h"

namespace qm::suite {
namespace {

// wrapTurns in each lane.
inline Float4 wrapLanes(Float4 p) noexcept {
#if defined(__ARM_NEON) && !defined(__aarch64__)
    const float32x4_t one = vdupq_n_f32(1.0f), zero = vdupq_n_f32(0.0f);
    float32x4_t v = p.v;
    // The comparisons on the bits (armv7 runs NEON's float comparisons lane by lane).
    v = vbslq_f32(atLeastOneLanes(v), vsubq_f32(v, one), vbslq_f32(negativeLanes(v), vaddq_f32(v, one), v));
    return vbslq_f32(vorrq_u32(atLeastOneLanes(v), negativeLanes(v)), zero, v);
#else
    // Brings phases from -1 up to 2 back into 0..1, with 1 itself excluded. A tiny negative phase
    // such as -1e-9 plus 1 rounds to exactly 1.0 in float, which is why the second test is needed:
    // it turns that result into 0.
    p = p >= 1.0f ? p - 1.0f : (p < 0.0f ? p + 1.0f : p);
    return p >= 1.0f || p < 0.0f ? Float4{} : p;
#endif
}

// 1 - 4 |phi - 0.5| in each lane.
inline Float4 triangleLanes(Float4 phi) noexcept {
#if defined(__ARM_NEON) && !defined(__aarch64__)
    return vsubq_f32(vdupq_n_f32(1.0f), vmulq_n_f32(vabsq_f32(vsubq_f32(phi.v, vdupq_n_f32(0.5f))), 4.0f));
#else
    // Phase 0 gives -1, 0.25 gives 0 and 0.5 gives 1, after which the wave falls back towards -1.
    const Float4 distance = phi - 0.5f;
    return 1.0f - 4.0f * (distance < 0.0f ? -distance : distance);
#endif
}

}  // namespace

void Chorus::prepare(double sampleRateHz) {
    sampleRate_ = sampleRateHz;
    ramp.setFadeSeconds(0.02, sampleRateHz);
    ramp.current = ramp.target = 0.0f;
    // The deepest read is the base delay plus the sweep, which adds at most 8 ms at 100 % depth,
    // plus the older neighbours of the cubic read. At 48 kHz this asks for 2904 samples.
    for (DelayRing& r : ring_) r.resize(std::max(32, static_cast<int>(0.06 * sampleRateHz) + 24));
    effectsCoeff_ = onePoleControlCoeff(0.002, sampleRateHz);
    settingsCoeff_ = onePoleControlCoeff(0.03, sampleRateHz);
    band_.prepare(sampleRateHz);
    vintageLowPass_ = designCookbookBiquad(kBiquadLowPass, sampleRateHz, std::min(0.4 * sampleRateHz, 5500.0),
                                           BandLimit::kQ, 0.0);
    // The gain step of one 32-frame stretch for an 8 ms fade: at 48 kHz 32 / 384, so about twelve
    // stretches from 1 to 0. The limit of 1 matters at very low rates, where a stretch lasts
    // longer than the fade.
    characterStep_ = static_cast<float>(std::min(32.0 / (0.008 * sampleRateHz), 1.0));
    mix_ = {0.0f, 0.0f};
    depth_ = {0.35f, 0.35f};
    delay_ = {12.0f, 12.0f};
    feedback_ = {0.0f, 0.0f};
    width_ = {1.0f, 1.0f};
    rate_ = {0.6f, 0.6f};
    character_ = pendingCharacter_ = kDimension;
    characterGain_ = 1.0f;
    // Both LFOs start at phase 0 so the same settings sound the same after every prepare.
    mainPhase_ = fastPhase_ = 0.0f;
    effectsCurrent_ = effectsTarget_ = 1.0f;
    largestRingInput_ = 0.0f;
    applySettings(SuiteSettings::defaults(), false);
    reset();
}

void Chorus::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    // Asked before the ramp gets its new target, so it tells the state the module was in before
    // this call.
    const bool wasOff = off();
    ramp.target = enabled ? 1.0f : 0.0f;
    const float mode = s[kRowMode];
    // NaN would pass through the clamp and its conversion to int is undefined, so it is caught
    // first. Otherwise 1.6 selects 2 and 7 is held to 3.
    pendingCharacter_ = std::isnan(mode) ? kClassic : static_cast<int>(std::clamp(std::round(mode), 0.0f, 3.0f));
    band_.setTargets(s[kRowLowCut], s[kRowHighCut]);
    // When the module is disabled or was off, the character and the band edges jump. In the
    // remaining case just pendingCharacter_ changes, and processStretch fades across to it.
    if (!enabled || wasOff) {
        character_ = pendingCharacter_;
        characterGain_ = 1.0f;
        band_.snap();
    }
    rate_.target = s[kRowRate];
    depth_.target = s[kRowDepth] * 0.01f;
    delay_.target = s[kRowDelay];
    feedback_.target = s[kRowFeedback] * 0.01f;
    width_.target = s[kRowWidth] * 0.01f;
    mix_.target = s[kRowMix] * 0.01f;
    // While off, process returns without writing the rings, so they still hold sound from before.
    // Clearing them and snapping the glides keeps that old sound and a sweep from stale values out
    // of the fade-in.
    if (enabled && wasOff) {
        for (GlidedValue* p : {&mix_, &depth_, &delay_, &feedback_, &width_, &rate_}) p->current = p->target;
        reset();
    }
}

void Chorus::reset() noexcept {
    for (int c = 0; c < 2; ++c) {
        ring_[c].clear();
        lastWet_[c] = 0.0f;
        highPassState_[c].reset();
        lowPassState_[c].reset();
        vintageState_[c].reset();
    }
#if defined(QM_FLOAT_BAND_PAIR)
    floatBand_.reset();
#endif
    effectsCurrent_ = effectsTarget_ = 1.0f;
    // A negative value means there is no previous base delay, so the next stretch starts right at
    // the wanted delay instead of gliding to it.
    previousBase_ = -1.0f;
}

void Chorus::process(StereoBlock block, int frames) noexcept {
    if (off() || frames <= 0) return;
    // The fade is advanced once for the whole block, so its weights are looked up by the frame's
    // index in the block, not in the stretch.
    const ActivityRamp::Span fade = ramp.advance(frames);
    for (int start = 0; start < frames; start += 32) processStretch(block, start, std::min(32, frames - start), fade);
}

// Works in passes over at most 32 frames, the size of its local arrays: controls, band limit, read
// positions, then the frame loop that writes the ring and mixes. The order matters because the
// block is overwritten in place, so the input must be filtered before the mix.
void Chorus::processStretch(StereoBlock block, int start, int n, const ActivityRamp::Span& fade) noexcept {
    const float c30 = settingsCoeff_;
    for (GlidedValue* p : {&mix_, &depth_, &feedback_, &width_, &rate_}) p->glide(c30, 0.0001f);
    delay_.glide(c30, 0.001f);
    band_.glide();

    // A character change fades the wet out, switches (with the character's own memory cleared) and
    // fades it in again.
    const float gainFrom = characterGain_;
    if (pendingCharacter_ == character_) {
        characterGain_ = std::min(1.0f, characterGain_ + characterStep_);
    } else {
        characterGain_ = std::max(0.0f, characterGain_ - characterStep_);
        if (characterGain_ <= 0.0f) {
            character_ = pendingCharacter_;
            // The feedback takes lastWet_ without the character gain, so the old character's last
            // sample would enter the ring at full level if it stayed. The ring itself keeps its
            // samples.
            lastWet_[0] = lastWet_[1] = 0.0f;
            vintageState_[0].reset();
            vintageState_[1].reset();
        }
    }
    const float gainStep = (characterGain_ - gainFrom) / static_cast<float>(n);

    effectsCurrent_ += (effectsTarget_ - effectsCurrent_) * effectsCoeff_;
    const float angle = mix_.current * 1.5707963f;
    const float wetGain = effectsCurrent_ * std::sin(angle);
    // An equal-power mix: at 50 % both gains are about 0.707. As effectsCurrent_ goes to 0 the wet
    // gain goes to 0 and the dry gain to 1, so the input remains rather than silence.
    const float dryGain = effectsCurrent_ * std::cos(angle) + (1.0f - effectsCurrent_);

    // The base delay moves by at most half a sample per frame, so a delay jump glides.
    const float msToSamples = static_cast<float>(sampleRate_ / 1000.0);
    const float wantBase = delay_.current * msToSamples;
    const float baseFrom = previousBase_ < 0.0f ? wantBase : previousBase_;
    const float maxMove = 0.5f * static_cast<float>(n);
    // A full stretch moves the base by at most 16 samples. At that limit the base delay alone
    // makes the taps read at half or one and a half times normal speed.
    const float baseTo = baseFrom + std::clamp(wantBase - baseFrom, -maxMove, maxMove);
    previousBase_ = baseTo;
    const float baseStep = (baseTo - baseFrom) / static_cast<float>(n);

    const int character = character_;
    const int taps = character == kDimension ? 2 : (character == kEnsemble ? 3 : 1);
    const float invTaps = 1.0f / static_cast<float>(taps);
    // The sweep in samples, held below the delay so that the reads stay behind the write point. At
    // 12 ms and 100 % depth the bound is min(10.3, 8) = 8 ms, so the reads range over 4..20 ms; at
    // 5 ms it is 4 ms, giving 1..9 ms. kDimension takes 0.35 of that.
    const float amplitude = (character == kDimension ? 0.35f : 1.0f) *
                            std::min(0.9f * delay_.current - 0.5f, 8.0f) * depth_.current * msToSamples;
    // How far the right channel's LFO leads the left's, in turns. At 100 % width kDimension's two
    // channels are half a turn apart, so one delay rises while the other falls.
    const float spread = (character == kDimension ? 0.5f : 0.25f) * width_.current;
    const float mainStep = static_cast<float>(rate_.current / sampleRate_);
    const float fastStep = 9.7f * mainStep;
    const float feedback = feedback_.current;
    const bool aliased = block.aliased();
    const int channels = aliased ? 1 : 2;

    // The band limit of the stretch's input first, a channel at a time (it reads only the input).
    float filteredRun[2][32];
    int filteredChannels = 0;
#if defined(QM_VECTOR_LANES)
    // Both channels' sections in the two lanes of a double vector (the same coefficients, each lane
    // its channel's scalar steps).
    if (channels == 2) {
        const BiquadCoeffs& h = band_.highPass;
        const BiquadCoeffs& l = band_.lowPass;
        Double2 h1 = {highPassState_[0].s1, highPassState_[1].s1}, h2 = {highPassState_[0].s2, highPassState_[1].s2};
        Double2 l1 = {lowPassState_[0].s1, lowPassState_[1].s1}, l2 = {lowPassState_[0].s2, lowPassState_[1].s2};
        const float* x0 = block.channel(0) + start;
        const float* x1 = block.channel(1) + start;
        for (int k = 0; k < n; ++k) {
            const Double2 x = {double(detectorSample(x0[k])), double(detectorSample(x1[k]))};
            const Float2 out = highThenLowPassLanes(h, l, x, h1, h2, l1, l2);
            filteredRun[0][k] = out[0];
            filteredRun[1][k] = out[1];
        }
        // These are the same states the scalar loop below uses, so an aliased block can follow a
        // stereo one without a break in the left channel's filters.
        for (int c = 0; c < 2; ++c) {
            highPassState_[c].s1 = h1[c];
            highPassState_[c].s2 = h2[c];
            lowPassState_[c].s1 = l1[c];
            lowPassState_[c].s2 = l2[c];
        }
        filteredChannels = 2;
    }
#elif defined(QM_FLOAT_BAND_PAIR)
    // 32-bit ARM: both channels' sections as one float pass (the wet sits far above float's rounding).
    // An aliased block runs as two equal channels, so that it keeps the left channel's bits.
    {
        const float* x0 = block.channel(0) + start;
        const float* x1 = block.channel(channels - 1) + start;
        for (int k = 0; k < n; ++k) {
            filteredRun[0][k] = detectorSample(x0[k]);
            filteredRun[1][k] = detectorSample(x1[k]);
        }
        floatBand_.followHighPass(band_.lowCurrent, band_.sampleRate, BandLimit::kQ);
        floatBand_.run(filteredRun[0], filteredRun[1], n, band_.lowPass, lowPassState_[0], lowPassState_[1]);
        filteredChannels = channels;
    }
#endif
    // Takes the channels that no combined pass has filtered: an aliased block's single channel
    // when vector lanes are in use, or every channel when neither pass is compiled in.
    for (int c = filteredChannels; c < channels; ++c) {
        const float* x = block.channel(c);
        BiquadState highPass = highPassState_[c], lowPass = lowPassState_[c];
        for (int k = 0; k < n; ++k) filteredRun[c][k] = band_.process(highPass, lowPass, detectorSample(x[start + k]));
        highPassState_[c] = highPass;
        lowPassState_[c] = lowPass;
    }

    // The LFOs, the base delay and every tap's read position of each frame first.
    float baseRun[32], readRun[2][3][32];
    // The triangle's read positions four frames a vector, each lane the scalar operations below.
    const bool triangle = character == kDimension;
    if (triangle) {
        alignas(16) float mainRun[32];
        float phase = mainPhase_;
        for (int k = 0; k < n; ++k) {
            phase = wrapTurns(phase + mainStep);
            mainRun[k] = phase;
            // With k + 1 the last frame lands on baseTo, which is where the next stretch starts,
            // so no position is repeated at the seam.
            baseRun[k] = baseFrom + baseStep * static_cast<float>(k + 1);
        }
        for (int c = 0; c < channels; ++c) {
            for (int j = 0; j < taps; ++j) {
                const float offset = static_cast<float>(j) * invTaps;
                const float shift = static_cast<float>(c) * spread;
                int k = 0;
                for (; k + 4 <= n; k += 4) {
                    // One wrap per addition keeps the sum within what a single wrap can correct.
                    // For tap 1 on the right at full width, phase 0.7 + 0.5 wraps to 0.2, and +
                    // 0.5 gives 0.7.
                    const Float4 phi = wrapLanes(wrapLanes(loadLanes<Float4>(mainRun + k) + splat4(offset)) + splat4(shift));
                    storeLanes(readRun[c][j] + k, amplitude * triangleLanes(phi) + loadLanes<Float4>(baseRun + k));
                }
                for (; k < n; ++k) {
                    const float phi = wrapTurns(wrapTurns(mainRun[k] + offset) + shift);
                    readRun[c][j][k] = amplitude * (1.0f - 4.0f * std::fabs(phi - 0.5f)) + baseRun[k];
                }
            }
        }
        mainPhase_ = phase;
        // The triangle does not use the fast phase, but it keeps running so that a change to
        // kEnsemble finds it where the other loop would have left it.
        for (int k = 0; k < n; ++k) fastPhase_ = wrapTurns(fastPhase_ + fastStep);
    }
    for (int k = 0; k < n && !triangle; ++k) {
        mainPhase_ = wrapTurns(mainPhase_ + mainStep);
        fastPhase_ = wrapTurns(fastPhase_ + fastStep);
        baseRun[k] = baseFrom + baseStep * static_cast<float>(k + 1);
        for (int c = 0; c < channels; ++c) {
            for (int j = 0; j < taps; ++j) {
                const float offset = static_cast<float>(j) * invTaps;
                const float phi = wrapTurns(wrapTurns(mainPhase_ + offset) + static_cast<float>(c) * spread);
                float lfo;
                if (character == kDimension) {
                    lfo = 1.0f - 4.0f * std::fabs(phi - 0.5f);
                } else if (character == kEnsemble) {
                    const float fast = wrapTurns(wrapTurns(fastPhase_ + offset) + 0.25f * static_cast<float>(c));
                    // The weights add up to 1, so the sum stays within -1..1 and the amplitude's
                    // bound on the sweep still holds. The fast part keeps a quarter turn between
                    // the channels whatever the width.
                    lfo = 0.8f * sinTurns(phi) + 0.2f * sinTurns(fast);
                } else {
                    lfo = sinTurns(phi);
                }
                readRun[c][j][k] = amplitude * lfo + baseRun[k];
            }
        }
    }
    // When every read of the stretch reaches back past its first frame, no tap reads what the stretch
    // writes (the feedback): the taps and their wet sum are formed up front, four frames a vector.
    bool ahead = runReads_;
    // The cubic read also touches one sample newer than its position. With n = 32, the last frame
    // at a delay of 33 reads up to the last sample written before the stretch, and a shorter delay
    // could reach into the stretch itself.
    const float nearest = static_cast<float>(n + 1);
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < taps; ++j)
            for (int k = 0; k < n; ++k) ahead = ahead && readRun[c][j][k] >= nearest;
    float wetRun[2][32];
    // This has to run before the frame loop, because tapSums takes the ring's write index as the
    // start of the stretch.
    if (ahead) {
        for (int c = 0; c < channels; ++c) tapSums(c, readRun[c], taps, n, wetRun[c]);
    }

    for (int k = 0; k < n; ++k) {
        const int i = start + k;
        const float charGain = gainFrom + gainStep * static_cast<float>(k + 1);
        const float e = fade.weight(i);
        for (int c = 0; c < channels; ++c) {
            float* x = block.channel(c);
            float w = filteredRun[c][k] + feedback * lastWet_[c];
            if (character == kVintage) {
                // A soft limit that levels off at the clamp: at 1.5 the cubic gives 1.5 - 0.5 = 1
                // with slope 0, so the curve meets the flat part without a corner. An input of 0.5
                // becomes about 0.48.
                const float y = std::clamp(w, -1.5f, 1.5f);
                w = y - (4.0f / 27.0f) * y * y * y;
            }
            largestRingInput_ = std::max(largestRingInput_, std::fabs(w));
            ring_[c].write(w);
            float wet;
            if (ahead) {
                wet = wetRun[c][k];
            } else {
                float sum = 0.0f, first = 0.0f;
                for (int j = 0; j < taps; ++j) {
                    const float tap = readCubicFloat(ring_[c], readRun[c][j][k]);
                    if (j == 0) first = tap;
                    sum += character == kDimension && j == 1 ? -0.4f * tap : tap;
                }
                wet = character == kDimension ? sum : (taps == 1 ? first : sum * invTaps);
            }
            // The low pass comes before lastWet_ is stored, so it lies inside the feedback loop
            // and the repeats get darker with each round.
            if (character == kVintage) wet = vintageState_[c].processBounded(vintageLowPass_, wet);
            lastWet_[c] = wet;
            // Written as the input plus a weighted difference, so that at fade weight 0 the sum is
            // exactly the input, and at 1 it is dryGain times the input plus the wet.
            const double out = double(x[i]) + (double(dryGain - 1.0f) * double(x[i]) + double(wetGain * charGain * wet)) * e;
            x[i] = toStorableFloat(out);
        }
    }
}

// The wet sum of a stretch whose reads all lie before its first frame (frame k's ring then holds k + 1
// more samples than at the stretch's start): the frame loop's cubic reads and sum, four frames a vector.
void Chorus::tapSums(int c, const float (*reads)[32], int taps, int n, float* wet) const noexcept {
    const DelayRing& ring = ring_[c];
    const float* buffer = ring.data();
    const int mask = ring.mask();
    const int newest = ring.writeIndex() - 1;  // before the stretch
    alignas(16) float tapRun[3][32];
    for (int j = 0; j < taps; ++j) {
        int k = 0;
        for (; k + 4 <= n; k += 4) storeLanes(tapRun[j] + k, readCubicLanes(buffer, mask, newest + k + 1, loadLanes<Float4>(reads[j] + k)));
        for (; k < n; ++k) {
            const float delay = reads[j][k];
            const int whole = static_cast<int>(delay);
            const float u = delay - static_cast<float>(whole);
            // For delay 40.25 at k = 3 this is newest - 36 with u = 0.25, a quarter of the way
            // towards the older sample. The mask also brings indices below zero round to the end
            // of the ring.
            const int at = newest + k + 1 - whole;
            tapRun[j][k] = storableFloat(cubicFloat(buffer[(at + 1) & mask], buffer[at & mask], buffer[(at - 1) & mask],
                                                    buffer[(at - 2) & mask], u));
        }
    }
    const float invTaps = 1.0f / static_cast<float>(taps);
    int k = 0;
    if (character_ == kDimension) {
        for (; k + 4 <= n; k += 4)
            storeLanes(wet + k, (splat4(0.0f) + loadLanes<Float4>(tapRun[0] + k)) + -0.4f * loadLanes<Float4>(tapRun[1] + k));
        // Starting from 0.0 and adding in tap order repeats the frame loop's sum, down to a tap of
        // -0.0 becoming +0.0.
        for (; k < n; ++k) wet[k] = (0.0f + tapRun[0][k]) + -0.4f * tapRun[1][k];
    } else if (taps == 3) {
        for (; k + 4 <= n; k += 4)
            storeLanes(wet + k, (((splat4(0.0f) + loadLanes<Float4>(tapRun[0] + k)) + loadLanes<Float4>(tapRun[1] + k)) +
                                 loadLanes<Float4>(tapRun[2] + k)) * invTaps);
        for (; k < n; ++k) wet[k] = (((0.0f + tapRun[0][k]) + tapRun[1][k]) + tapRun[2][k]) * invTaps;
    } else {
        // A single tap is passed on as it was read, like first in the frame loop.
        std::copy_n(tapRun[0], n, wet);
    }
}

}  // namespace qm::suite
