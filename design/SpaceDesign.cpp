/*
 * Fits a style's reverb and delay settings to how quickly a take is phrased, and measures how loud
 * the reverb or delay return of a block is on its own. The two halves meet only in the
 * ChainSettings block: designSpace writes the space floats, and wetLoudness, which serves
 * renderWet and renderWets, reads them into a temporary effects unit. A loudness therefore
 * describes the block as it stands at the call, so the space has to be designed before its returns
 * are measured.
 */
#include "design/SpaceDesign.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "analysis/Loudness.h"
#include "engine/FxReturns.h"
#include "platform/CancelPoint.h"

namespace qm {

void designSpace(const TakeAnalysis& analysis, const GenreProfile& style, ChainSettings& block, float& reverbDb,
                 float& delayDb, double tempoBpm) {
    const float* g = style.g;
    // Both returns must be absent to stop here; a style with only one of them still gets all the
    // settings below. Either early return leaves the block and both wanted levels untouched.
    if (g[56] <= kNoReturnDb && g[66] <= kNoReturnDb) return;
    const PhraseStats phrases = analysis.phraseStats();
    if (phrases.runs < 6) return;

    // Half of the pace comes from phrase rate, rising from 0 at 1 phrase per second to 1 at 5, and
    // half from sustain, rising from 0 at 0.9 s to 1 at 0.2 s. With 3 phrases per second and 0.55
    // s, each half gives 0.25 and the pace is 0.5.
    const float pace = std::clamp(0.5f * std::clamp((phrases.runsPerSecond - 1.0f) * 0.25f, 0.0f, 1.0f) +
                                      0.5f * std::clamp((0.9f - phrases.sustainSeconds) / 0.7f, 0.0f, 1.0f),
                                  0.0f, 1.0f);
    const float calm = 1.0f - pace;
    const bool shortStyle = g[51] < 1.0f;

    // The decay runs from 0.65 to 1.3 s in a short style and from 1.3 to 2.6 s otherwise.
    block[cs::kReverb + 1] = (shortStyle ? 0.65f : 1.3f) * (1.0f + calm);  // decay s
    block[cs::kReverb] = shortStyle ? (pace > 0.6f ? 0.62f : 0.85f)
                                    : (pace > 0.6f ? 0.9f : (pace > 0.3f ? 1.05f : 1.3f));  // size
    // The two kinds of style move in opposite directions: a short one goes from 16 to 30 ms as the
    // pace rises, the other from 22 to 44 ms as it falls.
    block[cs::kReverb + 2] = shortStyle ? 16.0f + 14.0f * pace : 22.0f + 22.0f * calm;   // pre-delay ms

    // A bright, essy take gets darker sends; a dull one a brighter reverb.
    const float essDb = block[cs::kDeEsserReferenceDb] <= -90.0f ? -8.0f : block[cs::kDeEsserReferenceDb];
    // A de-esser reference of -90 or less is replaced by -8 dB, which lies in the middle band and
    // leaves the style's high cut unscaled.
    const float reverbTop = essDb > -6.0f ? 0.75f : (essDb < -12.0f ? 1.2f : 1.0f);
    block[cs::kReverb + 4] = std::clamp(g[54] * reverbTop, 4500.0f, 11000.0f);
    // The reverb stays out of the voice's fundamental.
    block[cs::kReverb + 3] = std::clamp(std::max(g[53], 1.3f * analysis.pitchMedian), 200.0f, 600.0f);

    // Outside this range the beat, slap, feedback and cross-feed floats keep what the block held;
    // the high cut and return levels below are still set.
    if (tempoBpm > 40.0 && tempoBpm < 240.0) {
        if (pace > 0.75f && shortStyle) {
            block[cs::kDelayBeatsLeft] = block[cs::kDelayBeatsRight] = 0.5f;
            block[cs::kSlapMs] = 95.0f + 25.0f * calm;
            block[cs::kDelayFeedback] = 0.1f;
            block[cs::kDelayCrossFeed] = 0.0f;
        } else {
            // A slap time above 0 takes precedence over the beats in wetLoudness, so it must be
            // cleared for the note value to count.
            block[cs::kSlapMs] = 0.0f;
            float note = pace > 0.55f ? 0.5f : (pace > 0.3f ? 0.75f : 1.0f);  // beats
            // Below 75 BPM a beat lasts more than 0.8 s, so the note drops one step: at 60 BPM a
            // full beat of 1 s becomes 0.75 s. Half a beat stays.
            if (60.0 / tempoBpm > 0.8) note = note == 1.0f ? 0.75f : (note == 0.75f ? 0.5f : note);  // slow beat
            block[cs::kDelayBeatsLeft] = block[cs::kDelayBeatsRight] = note;
            block[cs::kDelayFeedback] = shortStyle ? 0.15f + 0.1f * calm : 0.22f + 0.16f * calm;
            block[cs::kDelayCrossFeed] = shortStyle ? 0.25f : 0.5f;
        }
    }
    block[cs::kDelayHighCutHz] = std::clamp(g[65] * (essDb > -6.0f ? 0.8f : 1.0f), 3000.0f, 9000.0f);

    // The calmest take sits its returns 1.5 dB higher, the fastest 1.5 dB lower.
    const float offsetDb = -3.0f * (pace - 0.5f);
    // The test keeps an absent return absent; without it the clamp would lift -99 to -45 dB and
    // turn it on.
    if (reverbDb > kNoReturnDb) reverbDb = std::clamp(reverbDb + offsetDb, -45.0f, -12.0f);
    if (delayDb > kNoReturnDb) delayDb = std::clamp(delayDb + offsetDb, -45.0f, -12.0f);
}

namespace {

// The returns alone over a mono take, each effect asked for at full return gain (the send as the
// chain's, the voices off), piece by piece: each output minus the take goes straight into its
// loudness, so no take-long buffer is made.
void wetLoudness(const ChainSettings& s, const float* take, std::int64_t count, double rateHz, double tempoBpm,
                 float* reverbLufs, float* delayLufs) {
    FxReturns fx;
    fx.prepare(rateHz);
    fx.setReverb(s[cs::kReverb], s[cs::kReverb + 1], s[cs::kReverb + 2], s[cs::kReverb + 3], s[cs::kReverb + 4],
                 s[cs::kReverb + 5]);
    // The high cut stays under half the sample rate: at 16 kHz it is held to 7200 Hz.
    fx.setDelayFilters(s[cs::kDelayLowCutHz], std::min(static_cast<float>(0.45 * rateHz), s[cs::kDelayHighCutHz]));
    const double longest = static_cast<double>(fx.delayMaxSamples());
    auto samples = [&](double seconds) { return static_cast<float>(std::clamp(seconds * rateHz, 1.0, longest)); };
    float left, right;
    if (s[cs::kSlapMs] > 0.0f) {
        left = right = samples(0.001 * static_cast<double>(s[cs::kSlapMs]));
    } else {
        // Tempos under 30 BPM use the 2 s beat of 30 BPM, so a tempo of 0 is never divided by;
        // those above 300 use 0.2 s.
        const double beat = tempoBpm < 30.0 ? 2.0 : 60.0 / std::min(tempoBpm, 300.0);
        left = samples(static_cast<double>(s[cs::kDelayBeatsLeft]) * beat);
        right = samples(static_cast<double>(s[cs::kDelayBeatsRight]) * beat);
    }
    TempoDelay& delay = fx.delay;
    // Current and target get the same value here and for the returns below, so the measurement
    // starts at the final settings.
    delay.currentLeftSamples = delay.targetLeftSamples = left;
    delay.currentRightSamples = delay.targetRightSamples = right;
    delay.balance = std::clamp(s[cs::kDelayBalance], 0.0f, 1.0f);
    delay.feedback = std::clamp(s[cs::kDelayFeedback], 0.0f, 0.9f);
    delay.crossFeed = std::clamp(s[cs::kDelayCrossFeed], 0.0f, 1.0f);

    // A null result pointer means that return is not wanted: its gain is 0 and its loudness is not
    // accumulated.
    fx.reverbReturnCurrent = fx.reverbReturnTarget = reverbLufs ? 1.0f : 0.0f;
    fx.delayReturnCurrent = fx.delayReturnTarget = delayLufs ? 1.0f : 0.0f;
    fx.voicesReturnCurrent = fx.voicesReturnTarget = 0.0f;
    fx.reverbDuckDb = s[cs::kReverbDuckDb];
    fx.delayDuckDb = s[cs::kDelayDuckDb];
    fx.referenceDb = s[cs::kLandingTrimDb] - 18.0f;
    fx.sendTarget = 1.0f;

    // A null take or a count of 0 or less runs no pieces and yields -100.
    const std::int64_t n = take ? std::max<std::int64_t>(count, 0) : 0;
    IntegratedLoudness reverb(rateHz), delayed(rateHz);
    constexpr int kPiece = 512;
    float wet[4][kPiece];  // reverb left, right, delay left, right
    for (std::int64_t at = 0; at < n; at += kPiece) {
        oxl::cancelPoint();
        const int frames = static_cast<int>(std::min<std::int64_t>(kPiece, n - at));
        const float* x = take + at;
        fx.processApart(x, {wet[0], wet[1]}, {wet[2], wet[3]}, frames);
        // Each output carries the dry take along with its effect, so taking x away from both
        // channels leaves the return alone.
        for (float* channel : wet)
            for (int i = 0; i < frames; ++i) channel[i] -= x[i];
        if (reverbLufs) reverb.add(wet[0], wet[1], frames);
        if (delayLufs) delayed.add(wet[2], wet[3], frames);
    }
    if (reverbLufs) *reverbLufs = n > 0 ? reverb.value() : -100.0f;
    if (delayLufs) *delayLufs = n > 0 ? delayed.value() : -100.0f;
}

}  // namespace

float ChainSettings::renderWet(const float* take, std::int64_t count, bool reverb, double rateHz,
                               double tempoBpm) const {
    float lufs = -100.0f;
    wetLoudness(*this, take, count, rateHz, tempoBpm, reverb ? &lufs : nullptr, reverb ? nullptr : &lufs);
    return lufs;
}

// Measures both returns in one run over the take, where renderWet opens just one of them.
void ChainSettings::renderWets(const float* take, std::int64_t count, double rateHz, double tempoBpm,
                               float& reverbLufs, float& delayLufs) const {
    wetLoudness(*this, take, count, rateHz, tempoBpm, &reverbLufs, &delayLufs);
}

}  // namespace qm
