#include "rack/PitchCorrector.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/FloatRange.h"
#include "rack/dsp/Rounding.h"

namespace qm::suite {

namespace {

// A finite value clamped to lo..hi; NaN and infinities read as the fallback (the row's default).
double finiteClamp(float v, double lo, double hi, double fallback) noexcept {
    return std::isfinite(v) ? std::clamp(static_cast<double>(v), lo, hi) : fallback;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings

int PitchCorrector::noteMask(int key, int scale, int customNotes) noexcept {
    if (scale == 9) return customNotes >= 1 && customNotes <= 4094 ? customNotes : 0xFFF;
    const int m = kScaleMasks[std::clamp(scale, 0, 8)];
    const int k = ((key % 12) + 12) % 12;
    return ((m << k) | (m >> (12 - k))) & 0xFFF;
}

void PitchCorrector::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    ramp.target = enabled ? 1.0f : 0.0f;
    const int scale = nearestInt(s[kRowScale]);
    noteMask_ = noteMask(nearestInt(s[kRowKey]), scale < 0 ? 0 : (scale > 9 ? 9 : scale), nearestInt(s[kRowNotes]));
    amount_ = finiteClamp(s[kRowAmount], 0.0, 100.0, 100.0) * 0.01;
    const double speedMs = finiteClamp(s[kRowSpeed], 0.0, 1e6, 40.0);
    transposition_ = nearestIntClamped(s[kRowShift], -12, 12);
    rangeCents_ = finiteClamp(s[kRowRange], 1.0, 1e6, 100.0);
    sustain_ = finiteClamp(s[kRowSustain], 0.0, 100.0, 60.0) * 0.01;
    const double formantSt = finiteClamp(s[kRowFormant], -12.0, 12.0, 0.0);
    formantOctaves_ = formantSt / 12.0;
    formantRatio_ = static_cast<float>(std::exp2(formantOctaves_));
    retuneCoefficient_ = speedMs > 0.5 ? 1.0 - std::exp(-hopSeconds_ / (speedMs * 0.001)) : 1.0;
    setTracking(s.on(kRowTracking));
}

void PitchCorrector::setTracking(bool on) noexcept {
    if (on == tracking_) return;
    tracking_ = on;
    shifter_.setLookAhead(on ? 0 : lookAheadFrames_);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void PitchCorrector::prepare(double sampleRateHz) {
    lookAheadFrames_ = nearestInt(0.04 * sampleRateHz);
    // Longest voiced period: just under half the look-ahead, so a two-period grain fits in it.
    const int longestPeriod = std::max((lookAheadFrames_ - 2) / 2, 17) - 1;
    detector_.prepare(sampleRateHz);
    detector_.setFloatCorrelation(kFloatCorrelation);
    hopSeconds_ = detector_.hopSize() / sampleRateHz;
    ramp.setFadeSeconds(0.02, sampleRateHz);
    energyCoefficient_ = 1.0 - std::exp(-1.0 / (0.1 * sampleRateHz));
    noteCoefficient_ = 1.0 - std::exp(-hopSeconds_ / 0.18);
    shifter_.prepare(lookAheadFrames_, longestPeriod, sampleRateHz);
    tracking_ = false;
    applySettings(SuiteSettings::defaults(), false);
    ramp.current = 0.0f;
    reset();
}

void PitchCorrector::reset() noexcept {
    detector_.reset();
    shifter_.reset();
    eventCount_ = 0;
    pairRatio_ = 1.0f;
    pairPeriod_ = 0.0f;
    targetNote_ = kNoNote;
    smoothedNote_ = 0.0;
    shift_ = 0.0;
    ratio_ = 1.0;
    dryEnergy_ = wetEnergy_ = 0.0;
    gain_ = 1.0f;
    rested_ = true;
}

// Once per stretch fully off: the detector rested and its ring holds stale audio, the notes and the
// shift belong to what was sung before. Start again from fresh input and the plain transposition.
void PitchCorrector::restartFromRest() noexcept {
    detector_.reset();
    targetNote_ = kNoNote;
    smoothedNote_ = 0.0;
    shift_ = transposition_ / 12.0;
    ratio_ = std::exp2(shift_);
    pairRatio_ = 1.0f;
    pairPeriod_ = 0.0f;
    dryEnergy_ = wetEnergy_ = 0.0;
    gain_ = 1.0f;
    rested_ = true;
}

// ---------------------------------------------------------------------------------------------
// Detection and the target note

void PitchCorrector::analyze(const float* left, const float* right, int frames) noexcept {
    if (frames < 0) frames = 0;
    shifter_.write(left, right, frames);
    if (eventCount_ > 0) {
        // Analysed but not processed: the last change holds from here.
        pairRatio_ = events_[eventCount_ - 1].ratio;
        pairPeriod_ = events_[eventCount_ - 1].periodSamples;
        eventCount_ = 0;
    }
    if (!ramp.live()) {
        shifter_.restartTimeLine();
        if (!rested_) restartFromRest();
        return;
    }
    rested_ = false;

    const int hop = detector_.hopSize();
    for (int i = 0; i < frames;) {
        // Chunks end on the detector's hop boundaries, so each holds at most one analysis.
        const int chunk = std::min(std::max(hop - detector_.samplesSinceAnalysis(), 1), frames - i);
        bool analysed = false;
        for (int j = i; j < i + chunk; ++j) {
            // In double: the sum of two full-scale floats can overflow.
            const float mid = static_cast<float>(0.5 * (static_cast<double>(left[j]) + right[j]));
            if (detector_.feed(mid)) analysed = true;
        }
        i += chunk;
        if (analysed) {
            updateTarget();
            if (eventCount_ < kMaxEvents)
                events_[eventCount_++] = Event{i, static_cast<float>(ratio_), detector_.periodSamples()};
        }
    }
}

// Candidates round(x) - 6 .. round(x) + 6; the allowed one nearest x wins, ties to the higher note.
int PitchCorrector::chooseNote(double note, int mask) noexcept {
    const int centre = nearestIntClamped(note, -10000, 10000);
    int best = centre;
    double bestDistance = 1e300;
    for (int candidate = centre - 6; candidate <= centre + 6; ++candidate) {
        if (!allowed(candidate, mask)) continue;
        const double distance = std::fabs(candidate - note);
        if (distance <= bestDistance + 1e-6) {
            best = candidate;
            bestDistance = std::min(distance, bestDistance);
        }
    }
    return best;
}

void PitchCorrector::updateTarget() noexcept {
    const double f = detector_.pitchHz();
    const double transposition = transposition_ / 12.0;  // octaves
    if (f > 0.0) {
        const double sung = 69.0 + 12.0 * std::log2(std::max(f, 1.0) / 440.0);  // fractional MIDI note
        if (targetNote_ == kNoNote || std::fabs(sung - targetNote_) >= 0.75) {
            smoothedNote_ = sung;
            targetNote_ = chooseNote(sung, noteMask_);
        } else {
            smoothedNote_ += (sung - smoothedNote_) * noteCoefficient_;
            const int best = chooseNote(smoothedNote_, noteMask_);
            // Hysteresis: an allowed target holds until the new note is 0.2 semitone closer.
            const bool holds = allowed(targetNote_, noteMask_) &&
                               std::fabs(smoothedNote_ - targetNote_) <= std::fabs(smoothedNote_ - best) + 0.2;
            if (best != targetNote_ && !holds) {
                targetNote_ = best;
                smoothedNote_ = sung;
            }
        }
        // The smoothed note goes to the target; (1 - sustain) of the fast deviation (vibrato) goes too.
        double cents = 100.0 * (targetNote_ - smoothedNote_) + 100.0 * (1.0 - sustain_) * (smoothedNote_ - sung);
        if (std::fabs(cents) < 2.0) cents = 0.0;
        cents = std::clamp(cents, -rangeCents_, rangeCents_);
        shift_ += (transposition + amount_ * cents / 1200.0 - shift_) * retuneCoefficient_;
    } else {
        targetNote_ = kNoNote;
        shift_ += (transposition - shift_) * std::max(retuneCoefficient_, 0.3);
    }
    if (std::fabs(shift_ - transposition) < 1e-6) shift_ = transposition;
    ratio_ = std::exp2(shift_);
}

// ---------------------------------------------------------------------------------------------
// Processing

void PitchCorrector::process(StereoBlock block, int frames) noexcept {
    if (!ramp.live()) return;
    int nextEvent = 0;
    for (int offset = 0; offset < frames; offset += kMaxFrames)
        processPiece(block, offset, std::min(kMaxFrames, frames - offset), frames, nextEvent);
    for (; nextEvent < eventCount_; ++nextEvent) {  // positions at or beyond the block's end
        pairRatio_ = events_[nextEvent].ratio;
        pairPeriod_ = events_[nextEvent].periodSamples;
    }
    eventCount_ = 0;
}

void PitchCorrector::processPiece(StereoBlock block, int offset, int frames, int blockFrames, int& nextEvent) noexcept {
    const bool mono = block.aliased();
    const std::int64_t start = shifter_.synthesisTime();

    // The shifted signal, split where the ratio changed.
    const int end = offset + frames;
    for (int pos = offset; pos < end;) {
        while (nextEvent < eventCount_ && std::min(events_[nextEvent].position, blockFrames) <= pos) {
            pairRatio_ = events_[nextEvent].ratio;
            pairPeriod_ = events_[nextEvent].periodSamples;
            ++nextEvent;
        }
        const int change = nextEvent < eventCount_ ? std::min(events_[nextEvent].position, blockFrames) : blockFrames;
        const int stop = std::min(end, change);
        shifter_.process(wet_[0] + (pos - offset), mono ? nullptr : wet_[1] + (pos - offset), stop - pos, pairPeriod_,
                         pairRatio_, formantRatio_);
        pos = stop;
    }

    // Level compensation against the input delayed by the look-ahead.
    const double dry = shifter_.inputEnergy(start, frames, mono);
    double wet = 0.0;
    for (int c = 0; c < (mono ? 1 : 2); ++c)
        for (int i = 0; i < frames; ++i) wet += static_cast<double>(wet_[c][i]) * wet_[c][i];
    const double k = 1.0 - std::pow(1.0 - energyCoefficient_, frames);
    dryEnergy_ += (dry - dryEnergy_) * k;
    wetEnergy_ += (wet - wetEnergy_) * k;
    const double change = std::clamp((std::max(std::fabs(shift_), std::fabs(formantOctaves_)) * 12.0 - 0.5) / 1.5, 0.0, 1.0);
    const float gain = change > 0.0
                           ? static_cast<float>(1.0 + change * (std::clamp(std::sqrt((dryEnergy_ + 1e-9) / (wetEnergy_ + 1e-9)), 0.25, 4.0) - 1.0))
                           : 1.0f;
    const float gainStep = (gain - gain_) / static_cast<float>(frames);
    const float gainFrom = gain_;
    gain_ = gain;

    const bool fullyOn = ramp.current >= 1.0f && ramp.target >= 1.0f;
    const ActivityRamp::Span span = fullyOn ? ActivityRamp::Span{1.0f, 0.0f} : ramp.advance(frames);
    for (int c = 0; c < (mono ? 1 : 2); ++c) {
        float* x = block.channel(c) + offset;
        const float* y = wet_[c];
        for (int i = 0; i < frames; ++i) {
            const float g = i + 1 == frames ? gain : gainFrom + static_cast<float>(i + 1) * gainStep;
            // In double and clamped: a gain of 4 on a full-scale sample leaves the float range.
            const double shifted = static_cast<double>(g) * y[i];
            const double out = fullyOn ? shifted : x[i] + (shifted - x[i]) * static_cast<double>(span.weight(i));
            x[i] = toStorableFloat(out);
        }
    }
}

}  // namespace qm::suite
