#include "rack/VocalFx.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rack/dsp/CosineTable.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FractionalRead.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/Constants.h"

namespace qm::suite {
namespace {

using constants::kPi;

constexpr int kStepCount = 16;
constexpr double kLastStep = 15.999;          // a phase of exactly 1 stays in the last step
constexpr double kPositionLimitBeats = 1e9;   // beyond it (or NaN) the clock restarts at 0
constexpr double kPositionNudgeBeats = 1e-9;  // keeps a position exactly on a boundary in the later step
constexpr float kHighPassRestLog2 = 4.321928f;   // log2(20): where an idle high-pass sits
constexpr float kLowPassRestLog2 = 14.287712f;   // log2(20000)
constexpr float kSqrt2 = 1.41421356f;

struct LaneRows {
    int on, steps;
};
// Indexed by VocalFx::Lane.
constexpr LaneRows kLaneRows[VocalFx::kLaneCount] = {
    {VocalFx::kRowStutterOn, VocalFx::kRowStutterSteps}, {VocalFx::kRowTapeOn, VocalFx::kRowTapeSteps},
    {VocalFx::kRowHighPassOn, VocalFx::kRowHighPassSteps}, {VocalFx::kRowLowPassOn, VocalFx::kRowLowPassSteps},
    {VocalFx::kRowPanOn, VocalFx::kRowPanSteps},           {VocalFx::kRowFadeOn, VocalFx::kRowFadeSteps},
    {VocalFx::kRowBendOn, VocalFx::kRowBendSteps}};

// Auto-pan meters of "pan_sig" 1..8 (0 "Song" takes the host's): numerator, denominator.
constexpr int kPanMeters[8][2] = {{2, 4}, {3, 4}, {4, 4}, {5, 4}, {6, 8}, {7, 8}, {9, 8}, {12, 8}};

// A host signature field: 1..64, anything else 4.
int signatureField(int v) noexcept { return v >= 1 && v <= 64 ? v : 4; }

// A continuous setting held to its range; NaN takes the low end.
double settingIn(float v, double lo, double hi) noexcept { return v >= lo ? (v <= hi ? double(v) : hi) : lo; }

// floor(x) as an integer; the callers keep |x| far below 2^62, the clamp only guards the conversion.
std::int64_t floorToInt64(double x) noexcept {
    const double f = std::floor(x);
    if (!(f == f)) return 0;
    constexpr double kLimit = 4.0e18;
    return f >= kLimit ? std::int64_t(kLimit) : (f <= -kLimit ? -std::int64_t(kLimit) : static_cast<std::int64_t>(f));
}

// m modulo n, non-negative.
std::int64_t positiveModulo(std::int64_t m, std::int64_t n) noexcept {
    const std::int64_t u = m % n;
    return u < 0 ? u + n : u;
}

double clamp01(double x) noexcept { return x >= 0.0 ? (x <= 1.0 ? x : 1.0) : 0.0; }
double fraction(double x) noexcept { return x - std::floor(x); }

// Rate phase of a cycle of n bars: cycle id (m - u) / n with u = m mod n, phase (e / bar + u) / n.
VocalFx::RatePhase barsPhase(std::int64_t n, std::int64_t bar, double inBar, double barBeats) noexcept {
    const std::int64_t u = positiveModulo(bar, n);
    return {(bar - u) / n, (inBar / barBeats + double(u)) / double(n)};
}

// Rate phase of a period P beats within the bar: q = floor(e / P), cycle id q + 64 m.
VocalFx::RatePhase periodPhase(double periodBeats, std::int64_t bar, double inBar) noexcept {
    const std::int64_t q = floorToInt64(inBar / periodBeats);
    return {q + 64 * bar, (inBar - double(q) * periodBeats) / periodBeats};
}

}  // namespace

float VocalFx::randomValue(std::int64_t cycleId, std::uint32_t salt) noexcept {
    // The id wraps to 32 bits explicitly, so ids beyond 2^32 hash the same on every target.
    std::uint32_t z = salt - static_cast<std::uint32_t>(static_cast<std::uint64_t>(cycleId)) * 1640531535u;
    z ^= z >> 16;
    z *= 2146121005u;
    z ^= z >> 15;
    z *= 0x846ca68bu;
    return static_cast<float>((z >> 8) ^ (z >> 24)) * (1.0f / 16777216.0f);
}

// Filter and fade rates 0..7: 4, 2 and 1 bars, then 1/2 bar, 1, 1/2, 1/3 and 1/4 beat (a quarter note).
VocalFx::RatePhase VocalFx::ratePhase(int rate, std::int64_t bar, double inBar, double barBeats,
                                      double beatBeats) noexcept {
    static constexpr std::int64_t kBars[3] = {4, 2, 1};
    if (rate <= 2) return barsPhase(kBars[rate], bar, inBar, barBeats);
    const double period = rate == 3 ? barBeats * 0.5 : beatBeats / double(rate - 3);
    return periodPhase(period, bar, inBar);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void VocalFx::prepare(double sampleRateHz) {
    sampleRate_ = sampleRateHz;
    ramp.setFadeSeconds(0.02, sampleRateHz);
    ramp.current = ramp.target = 0.0f;
    cutoffGlide_ = onePoleControlCoeff(0.006, sampleRateHz, kTickFrames);
    mixGlide_ = onePoleControlCoeff(0.012, sampleRateHz, kTickFrames);
    fadeGlide_ = onePoleCoeff(0.0025, sampleRateHz);
    followerAttack_ = onePoleCoeff(0.005, sampleRateHz);
    followerRelease_ = onePoleCoeff(0.12, sampleRateHz);
    panSmoothPercent_ = -1.0f;

    captureCapacity_ = static_cast<int>(2.0 * sampleRateHz) + 8;
    stutterGlide_ = onePoleCoeff(0.0015, sampleRateHz);
    std::int64_t tapeLength = 1024;
    while (tapeLength < static_cast<std::int64_t>(6.6 * sampleRateHz)) tapeLength <<= 1;
    for (int c = 0; c < 2; ++c) {
        capture_[c].assign(static_cast<std::size_t>(captureCapacity_), 0.0f);
        tape_[c].assign(static_cast<std::size_t>(tapeLength), 0.0f);
    }
    tapeMask_ = tapeLength - 1;
    writeCounter_ = 16;
    oldestValid_ = 0;
    const float span = static_cast<float>(0.024 * sampleRateHz);
    for (DelayPitchShifter& s : bendShifter_) s.prepare(span, static_cast<int>(0.002 * sampleRateHz + span) + 16);
    bendMixGlide_ = onePoleCoeff(0.008, sampleRateHz);
    semitoneGlide_ = onePoleCoeff(0.002, sampleRateHz);

    settings = SuiteSettings::defaults();
    reset();
}

void VocalFx::reset() noexcept {
    controlPhase_ = 0;
    for (LaneState& l : lanes_) l = LaneState{};
    stepPosition_ = 0.0;
    cycle_ = 0;
    for (AutoFilter* f : {&highPass_, &lowPass_}) {
        for (SvfSection& s : f->section) s.reset();
        f->mix = f->mixTarget = 0.0f;
        f->cutoffLog2 = f->targetLog2 = f == &highPass_ ? kHighPassRestLog2 : kLowPassRestLog2;
    }
    designFilter(kHighPass);
    designFilter(kLowPass);
    panTarget_ = panCurrent_ = 0.0f;
    fadeTarget_ = fadeCurrent_ = 1.0f;
    follower_ = 0.0f;
    envelope_ = 0.0f;

    stutterOn_ = false;
    stutterMix_ = 0.0f;
    repeatGain_ = 1.0f;
    stutterFrames_ = 0;
    repeat_ = 0;
    slice_ = 1;

    oldestValid_ = writeCounter_;
    tapeState_ = kTapeIdle;
    speed_ = 1.0f;
    tapeMix_ = tapeMixTarget_ = 0.0f;
    tapeFrames_ = 0;
    readWhole_ = 0;
    readFraction_ = 0.0;
    tapeWasActive_ = false;

    for (DelayPitchShifter& s : bendShifter_) s.reset();
    semitones_ = semitoneTarget_ = 0.0f;
    bendMix_ = bendMixTarget_ = 0.0f;
    bendOn_ = bendWasOn_ = false;
    bendFrames_ = 0;
    segment_ = -1;
}

void VocalFx::holdTapeSpeed(float speed) noexcept {
    tapeState_ = kTapeReleasing;
    speed_ = speed;
    tapeMix_ = tapeMixTarget_ = 1.0f;
    readWhole_ = writeCounter_ - 4;
    readFraction_ = 0.0;
}

// ---------------------------------------------------------------------------------------------
// Tick

double VocalFx::beatsPerFrame() const noexcept {
    const double t = transport.tempoBpm;
    const double bpm = t == t ? std::clamp(t, 20.0, 400.0) : 120.0;
    return bpm / (60.0 * sampleRate_);
}

void VocalFx::updateSteps(int tickFrames) noexcept {
    VocalFxTransport& t = transport;
    const int numerator = signatureField(t.numerator);
    const int denominator = signatureField(t.denominator);
    const double bar = numerator * 4.0 / denominator;  // beats

    // 1. Bar tracking. An unusable position restarts the clock.
    double position;
    if (!(std::fabs(t.positionBeats) <= kPositionLimitBeats)) {
        t.positionBeats = 0.0;
        t.barStartBeats = 0.0;
        position = kPositionNudgeBeats;
    } else {
        position = t.positionBeats + kPositionNudgeBeats;
    }
    double e = position - t.barStartBeats;
    if (e >= bar) {
        t.barStartBeats += bar;
        e = position - t.barStartBeats;
    }
    if (!(e >= 0.0 && e < bar)) {  // before the bar start, still a bar or more after it, or NaN
        t.barStartBeats = bar * std::floor(position / bar);
        e = position - t.barStartBeats;
    }
    const std::int64_t m = floorToInt64(t.barStartBeats / bar + 0.5);

    // 2. Lane cycle.
    const int length = nearestIntClamped(settings[kRowLaneLength], 0, 3);
    double phase;
    if (length == 0) {
        const double half = bar * 0.5;
        const std::int64_t k = std::clamp<std::int64_t>(floorToInt64(e / half), 0, 1);
        cycle_ = k + 2 * m;
        phase = (e - double(k) * half) / half;
    } else if (length == 1) {
        cycle_ = m;
        phase = e / bar;
    } else {
        const RatePhase p = barsPhase(length == 2 ? 2 : 4, m, e, bar);
        cycle_ = p.cycleId;
        phase = p.phase;
    }
    updateLanes(phase);

    // 4. Level.
    const float levelDb = ampToDb(follower_ + 1e-15f);
    envelope_ = static_cast<float>(clamp01((levelDb + 45.0) / 35.0));

    // 5..7. Stutter, tape, bend.
    const double beatFrames = 1.0 / beatsPerFrame();
    updateStutter(beatFrames);
    updateTape(beatFrames, bar);
    updateBend(phase, beatFrames, bar);

    // 8..10. Filters, pan, fade.
    updateFilter(kHighPass, m, e, bar);
    updateFilter(kLowPass, m, e, bar);
    updatePan(m, e, position);
    updateFade(m, e, bar);

    t.positionBeats += double(tickFrames) * beatsPerFrame();
}

// 3. Each lane's activity and run from its switch, its pattern and the step position.
void VocalFx::updateLanes(double phase) noexcept {
    stepPosition_ = std::min(clamp01(phase) * kStepCount, kLastStep);
    const int step = static_cast<int>(stepPosition_);
    for (int i = 0; i < kLaneCount; ++i) {
        LaneState& lane = lanes_[i];
        const bool on = settings[kLaneRows[i].on] >= 0.5f;
        const auto pattern = static_cast<std::uint32_t>(nearestIntClamped(settings[kLaneRows[i].steps], 0, 65535));
        lane.hasPattern = pattern != 0;
        lane.runFraction = 0.0f;
        lane.runId = -1;
        if (!on) {
            lane.active = false;
        } else if (pattern == 0) {
            lane.active = true;
        } else if ((pattern >> step) & 1u) {
            // The run of consecutive set bits holding the step; runs do not wrap across the cycle end.
            int first = step, last = step;
            while (first > 0 && ((pattern >> (first - 1)) & 1u)) --first;
            while (last < kStepCount - 1 && ((pattern >> (last + 1)) & 1u)) ++last;
            lane.active = true;
            lane.runFraction = static_cast<float>(clamp01((stepPosition_ - first) / double(last - first + 1)));
            lane.runId = cycle_ * kStepCount + first;
        } else {
            lane.active = false;
        }
    }
}

// Lengths in frames: rounded in double and held to their bounds before the conversion.
static int framesFor(double frames, double lo, double hi) noexcept {
    const double r = std::round(frames);
    return static_cast<int>(std::max(lo, std::min(r == r ? r : lo, hi)));
}

void VocalFx::updateStutter(double beatFrames) noexcept {
    const bool active = lanes_[kStutter].active;
    if (active && !stutterOn_) {
        // A new stutter, also over one that still fades out: one slice is captured afresh.
        static constexpr double kSliceBeats[7] = {1.0, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 6, 1.0 / 8, 1.0 / 16};
        const double beats = kSliceBeats[nearestIntClamped(settings[kRowStutterDiv], 0, 6)];
        slice_ = framesFor(beatFrames * beats, 64.0, double(captureCapacity_ - 4));
        stutterFrames_ = 0;
        repeat_ = 0;
        repeatGain_ = 1.0f;
    }
    gate_ = std::max(8, static_cast<int>(settingIn(settings[kRowStutterGate], 10.0, 100.0) * 0.01 * slice_));
    edge_ = std::max(2, std::min(gate_ / 4, static_cast<int>(0.002 * sampleRate_)));
    decayDb_ = static_cast<float>(settingIn(settings[kRowStutterDecay], 0.0, 12.0));
    stutterWet_ = static_cast<float>(settingIn(settings[kRowStutterMix], 0.0, 100.0) * 0.01);
    stutterOn_ = active;
}

void VocalFx::updateTape(double beatFrames, double barBeats) noexcept {
    const bool active = lanes_[kTape].active;
    // Curve 0..100 % gives the exponent 0.5..4: 2^(3 x curve - 1).
    const auto exponent = [this] {
        return static_cast<float>(std::exp2(3.0 * settingIn(settings[kRowTapeCurve], 0.0, 100.0) * 0.01 - 1.0));
    };
    if (active && !tapeWasActive_) {
        const double stopBeats[6] = {0.25, 0.5, 1.0, 2.0, barBeats, 2.0 * barBeats};
        const double beats = stopBeats[nearestIntClamped(settings[kRowTapeTime], 0, 5)];
        stopLength_ = framesFor(beatFrames * beats, 64.0, std::max(64.0, std::trunc(6.0 * sampleRate_)));
        exponent_ = exponent();
        tapeState_ = kTapeStopping;
        tapeFrames_ = 0;
        speed_ = 1.0f;
        tapeMixTarget_ = 1.0f;
        tapeMixStep_ = static_cast<float>(1.0 / (0.002 * sampleRate_));
        readWhole_ = writeCounter_ - 4;
        readFraction_ = 0.0;
    } else if (!active && tapeWasActive_ && tapeState_ == kTapeStopping) {
        const int start = nearestIntClamped(settings[kRowTapeStart], 0, 4);
        if (start == 0) {  // "Instant": back to the live voice over 8 ms
            tapeState_ = kTapeReleasing;
            tapeMixTarget_ = 0.0f;
            tapeMixStep_ = static_cast<float>(1.0 / (0.008 * sampleRate_));
        } else {
            static constexpr double kStartBeats[4] = {0.25, 0.5, 1.0, 2.0};
            startLength_ = framesFor(beatFrames * kStartBeats[start - 1], 64.0, std::max(64.0, std::trunc(4.0 * sampleRate_)));
            exponent_ = exponent();
            tapeState_ = kTapeStarting;
            speed_ = 0.0f;
            tapeFrames_ = 0;
            readWhole_ = writeCounter_ - 4;
            readFraction_ = 0.0;
        }
    }
    tapeWasActive_ = active;
}

void VocalFx::updateBend(double lanePhase, double beatFrames, double barBeats) noexcept {
    const LaneState& lane = lanes_[kBend];
    bendOn_ = lane.active;
    if (lane.active) {
        const std::int64_t id = lane.hasPattern ? lane.runId : cycle_;
        if (!bendWasOn_ || id != segment_) {
            bendFrames_ = 0;
            segment_ = id;
            if (!bendWasOn_ && bendMix_ <= 0.0f) {
                // From silence a bend starts unbent, with the shifter's taps centred.
                semitones_ = 0.0f;
                for (DelayPitchShifter& s : bendShifter_) s.centreSweep();
            }
        }
        const int shape = nearestIntClamped(settings[kRowBendShape], 0, 4);
        const int time = nearestIntClamped(settings[kRowBendTime], 0, 5);
        double h;
        if (time == 0) {  // "Run": over the run, or the lane cycle without a pattern
            h = lane.hasPattern ? double(lane.runFraction) : clamp01(lanePhase);
        } else {
            const double beats[5] = {0.25, 0.5, 1.0, 2.0, barBeats};
            const double p = double(bendFrames_) / std::max(beatFrames * beats[time - 1], 1.0);
            h = shape == kWobble ? fraction(p) : std::min(p, 1.0);
        }
        const double depth = settingIn(settings[kRowBendDepth], 0.0, 12.0);
        const double s = std::sin(kPi * h);
        double bend = 0.0;
        switch (shape) {
            case kDrop: bend = -depth * std::pow(h, 1.5); break;
            case kRise: bend = depth * (1.0 - (1.0 - h) * (1.0 - h)); break;
            case kDip: bend = -depth * s * s; break;
            case kScoop: bend = -depth * (1.0 - h) * (1.0 - h) * (1.0 - h); break;
            default: bend = 0.5 * depth * std::sin(2.0 * kPi * h); break;
        }
        semitoneTarget_ = static_cast<float>(bend);
        bendMixTarget_ = static_cast<float>(settingIn(settings[kRowBendMix], 0.0, 100.0) * 0.01);
        bendFrames_ += kTickFrames;
    } else {
        semitoneTarget_ = 0.0f;
    }
    bendWasOn_ = bendOn_;
}

void VocalFx::updateFilter(int laneIndex, std::int64_t bar, double inBar, double barBeats) noexcept {
    const bool high = laneIndex == kHighPass;
    AutoFilter& f = filter(laneIndex);
    const LaneState& lane = lanes_[laneIndex];
    const int shapeRow = high ? kRowHighPassShape : kRowLowPassShape;
    const int rateRow = high ? kRowHighPassRate : kRowLowPassRate;

    if (lane.active) {
        const int shape = nearestIntClamped(settings[shapeRow], 0, 6);
        const RatePhase rate = ratePhase(nearestIntClamped(settings[rateRow], 0, 7), bar, inBar, barBeats, 1.0);
        const double x = (shape == kSweep || shape == kSweepBack) && lane.hasPattern ? double(lane.runFraction)
                                                                                    : clamp01(rate.phase);
        double value = 0.0;
        switch (shape) {
            case kSweep: value = x; break;
            case kSweepBack: value = 1.0 - x; break;
            case kSine: value = 0.5 - 0.5 * std::cos(2.0 * kPi * x); break;
            case kTriangle: value = 1.0 - std::fabs(2.0 * x - 1.0); break;
            case kSquare: value = x < 0.5 ? 0.0 : 1.0; break;
            case kRandom: value = randomValue(rate.cycleId, high ? 72u : 76u); break;
            default: value = envelope_; break;
        }
        const double from = high ? settingIn(settings[kRowHighPassFrom], 20.0, 8000.0)
                                 : settingIn(settings[kRowLowPassFrom], 80.0, 20000.0);
        const double to = high ? settingIn(settings[kRowHighPassTo], 20.0, 8000.0)
                               : settingIn(settings[kRowLowPassTo], 80.0, 20000.0);
        const double fromLog2 = std::log2(from);
        f.targetLog2 = static_cast<float>(fromLog2 + (std::log2(to) - fromLog2) * value);
        if (f.mix == 0.0f) {
            // A filter that comes in from silence starts at its target with clean states.
            f.cutoffLog2 = f.targetLog2;
            for (SvfSection& s : f.section) s.reset();
        }
        f.mixTarget = 1.0f;
    } else {
        f.targetLog2 = high ? kHighPassRestLog2 : kLowPassRestLog2;
        f.mixTarget = 0.0f;
    }

    f.cutoffLog2 += (f.targetLog2 - f.cutoffLog2) * cutoffGlide_;
    f.mix += (f.mixTarget - f.mix) * mixGlide_;
    if (!lane.active && f.mix < 0.001f) f.mix = 0.0f;
    if (f.mix > 0.0f) {
        const float q = settings[high ? kRowHighPassRes : kRowLowPassRes];
        f.k = 1.0f / (q >= 0.05f ? q : 0.05f);
        designFilter(laneIndex);
    }
}

void VocalFx::designFilter(int laneIndex) noexcept {
    AutoFilter& f = filter(laneIndex);
    double hz = std::exp2(double(f.cutoffLog2));
    if (laneIndex == kLowPass) hz = std::min(hz, 0.47 * sampleRate_);
    const float tangent = svfTangent(hz, sampleRate_);  // held to 5 Hz .. 0.49 fs
    for (SvfSection& s : f.section) s.setTangent(tangent, f.k);
}

void VocalFx::updatePan(std::int64_t bar, double inBar, double positionBeats) noexcept {
    const LaneState& lane = lanes_[kPan];
    const float smooth = static_cast<float>(settingIn(settings[kRowPanSmooth], 0.0, 100.0));
    if (smooth != panSmoothPercent_) {
        panSmoothPercent_ = smooth;
        panGlide_ = onePoleCoeff((double(smooth) * 0.8 + 1.0) * 0.001, sampleRate_);
    }
    if (!lane.active) {
        panTarget_ = 0.0f;
        return;
    }

    // The meter: the host's for "Song", else the chosen one; compound meters count dotted beats.
    const int sig = nearestIntClamped(settings[kRowPanSig], 0, 8);
    const int numerator = sig == 0 ? signatureField(transport.numerator) : kPanMeters[sig - 1][0];
    const int denominator = sig == 0 ? signatureField(transport.denominator) : kPanMeters[sig - 1][1];
    const int beats = numerator > 5 && numerator % 3 == 0 && denominator == 8 ? numerator / 3 : numerator;
    const double meterBar = 4.0 * numerator / denominator;  // quarter notes
    const double beat = meterBar / beats;
    std::int64_t meterIndex = bar;
    double inMeterBar = inBar;
    if (sig != 0) {
        meterIndex = floorToInt64(positionBeats / meterBar);
        inMeterBar = positionBeats - double(meterIndex) * meterBar;
    }

    // Rates 0..6: 4, 2 and 1 bars, then half a bar, one beat, half and a quarter of a beat.
    const int rateChoice = nearestIntClamped(settings[kRowPanRate], 0, 6);
    static constexpr std::int64_t kBars[3] = {4, 2, 1};
    static constexpr double kBeatFractions[3] = {1.0, 0.5, 0.25};
    const RatePhase rate = rateChoice <= 2 ? barsPhase(kBars[rateChoice], meterIndex, inMeterBar, meterBar)
                           : rateChoice == 3 ? periodPhase(meterBar * 0.5, meterIndex, inMeterBar)
                                             : periodPhase(beat * kBeatFractions[rateChoice - 4], meterIndex, inMeterBar);

    const double phaseTurns = settingIn(settings[kRowPanPhase], 0.0, 360.0) / 360.0;
    const double phi = fraction(phaseTurns + rate.phase);
    double shape = 0.0;
    switch (nearestIntClamped(settings[kRowPanShape], 0, 6)) {
        case kPanSine: shape = std::sin(2.0 * kPi * phi); break;
        case kPanTriangle: shape = 1.0 - 4.0 * std::fabs(fraction(phi + 0.25) - 0.5); break;
        case kPanSquare: shape = phi < 0.5 ? -1.0 : 1.0; break;
        case kRampLeftRight: shape = 2.0 * phi - 1.0; break;
        case kRampRightLeft: shape = 1.0 - 2.0 * phi; break;
        case kPanRandom: shape = 2.0 * randomValue(rate.cycleId, 80u) - 1.0; break;
        default: {
            // Beat walk: steps from hard left to hard right across the bar's beats.
            if (beats < 2) break;
            const std::int64_t j = std::int64_t(nearestInt(phaseTurns * beats)) + floorToInt64(inMeterBar / beat);
            shape = double(positiveModulo(j, beats)) * 2.0 / double(beats - 1) - 1.0;
            break;
        }
    }
    panTarget_ = static_cast<float>(shape * settingIn(settings[kRowPanDepth], 0.0, 100.0) * 0.01);
}

void VocalFx::updateFade(std::int64_t bar, double inBar, double barBeats) noexcept {
    const LaneState& lane = lanes_[kFade];
    if (!lane.active) {
        fadeTarget_ = 1.0f;
        return;
    }
    const int shape = nearestIntClamped(settings[kRowFadeShape], 0, 5);
    double x;
    if (shape <= kDuck && lane.hasPattern) {
        x = lane.runFraction;
    } else {
        x = clamp01(ratePhase(nearestIntClamped(settings[kRowFadeRate], 0, 7), bar, inBar, barBeats, 1.0).phase);
    }
    double f = 1.0;
    const double s = std::sin(kPi * x);
    switch (shape) {
        case kFadeOut: f = (1.0 - x) * (1.0 - x); break;
        case kFadeIn: f = x * x; break;
        case kSwell: f = s * s; break;
        case kDuck: f = 1.0 - s * s; break;
        case kChop: f = x < 0.5 ? 1.0 : 0.0; break;
        default: f = 0.5 + 0.5 * std::cos(2.0 * kPi * x); break;
    }
    fadeTarget_ = static_cast<float>(1.0 - settingIn(settings[kRowFadeDepth], 0.0, 100.0) * 0.01 * (1.0 - f));
}

// ---------------------------------------------------------------------------------------------
// Processing

void VocalFx::process(StereoBlock block, int frames) noexcept {
    if (frames <= 0) return;
    if (off()) {
        transport.positionBeats += double(frames) * beatsPerFrame();
        return;
    }
    const ActivityRamp::Span fade = ramp.advance(frames);
    const bool aliased = block.aliased();
    const int channels = aliased ? 1 : 2;
    float* io[2] = {block.left, block.right};

    // A tick at a time: stutter and tape frame by frame, the bend over the tick's frames, then the
    // filters, pan and fade frame by frame (each lane reads only its own state and what enters it).
    for (int i = 0; i < frames;) {
        if (controlPhase_ == 0) updateSteps(kTickFrames);
        const int m = std::min(frames - i, kTickFrames - controlPhase_);
        float in[2][kTickFrames], y[2][kTickFrames];
        for (int f = 0; f < m; ++f) {
            // What enters the module: beyond +-1e15 held there, NaN and inf as silence, so that no
            // filter state or level can overflow or be poisoned.
            const float inL = detectorSample(io[0][i + f]);
            const float inR = aliased ? inL : detectorSample(io[1][i + f]);
            float pair[2] = {inL, inR};

            // Level follower on the mono sum.
            const float v = std::fabs((inL + inR) * 0.5f);
            follower_ += (v - follower_) * (v > follower_ ? followerAttack_ : followerRelease_);

            stutterFrame(channels, pair);
            tapeFrame(channels, pair);
            in[0][f] = inL;
            in[1][f] = inR;
            y[0][f] = pair[0];
            y[1][f] = pair[1];
        }
        bendRun(channels, y, m);
        for (int f = 0; f < m; ++f) {
            float pair[2] = {y[0][f], y[1][f]};
            // Auto high-pass, then auto low-pass: topology-preserving state-variable filters mixed in.
            if (highPass_.mix > 0.0f) {
                for (int c = 0; c < channels; ++c) {
                    const float hp = highPass_.section[c].process(pair[c]).hp;
                    pair[c] += (hp - pair[c]) * highPass_.mix;
                }
            }
            if (lowPass_.mix > 0.0f) {
                for (int c = 0; c < channels; ++c) {
                    const float lp = lowPass_.section[c].process(pair[c]).lp;
                    pair[c] += (lp - pair[c]) * lowPass_.mix;
                }
            }

            // Auto pan: constant-power law, unity at the centre.
            panCurrent_ += (panTarget_ - panCurrent_) * panGlide_;
            if (panTarget_ == 0.0f && std::fabs(panCurrent_) < 1e-5f) panCurrent_ = 0.0f;
            if (panCurrent_ != 0.0f) {
                const float turns = (panCurrent_ + 1.0f) * 0.125f;  // theta = (pan + 1) pi / 4
                pair[0] *= kSqrt2 * cosTurns(turns);
                pair[1] *= kSqrt2 * cosTurns(0.25f - turns);
            }

            // Auto fade. The gain lands exactly on its target, so that a lane switched off leaves the
            // audio bit for bit unchanged.
            fadeCurrent_ += (fadeTarget_ - fadeCurrent_) * fadeGlide_;
            if (std::fabs(fadeTarget_ - fadeCurrent_) < 1e-5f) fadeCurrent_ = fadeTarget_;
            pair[0] *= fadeCurrent_;
            pair[1] *= fadeCurrent_;

            const float w = fade.weight(i + f);
            for (int c = 0; c < channels; ++c) io[c][i + f] = w >= 1.0f ? pair[c] : in[c][f] + (pair[c] - in[c][f]) * w;
        }
        controlPhase_ = (controlPhase_ + m) & (kTickFrames - 1);
        i += m;
    }
}

}  // namespace qm::suite

namespace qm::suite {

// The slice of the first pass is the live input (and is captured); later passes repeat it, each
// shaped by the gate with its edges and quieter by the decay.
void VocalFx::stutterFrame(int channels, float* y) noexcept {
    if (!stutterOn_ && stutterMix_ <= 0.0f) return;
    const std::int64_t q = stutterFrames_ / slice_;
    if (q != repeat_) {
        repeat_ = q;
        repeatGain_ = q >= 1 && decayDb_ > 0.0f ? dbToGain(-static_cast<float>(q) * decayDb_) : 1.0f;
    }
    const int t = static_cast<int>(stutterFrames_ - q * slice_);
    float gateWeight = 1.0f;
    if (t >= gate_) gateWeight = 0.0f;
    else if (t < edge_) gateWeight = static_cast<float>(t) / static_cast<float>(edge_);
    else if (gate_ - t < edge_) gateWeight = static_cast<float>(gate_ - t) / static_cast<float>(edge_);
    stutterMix_ += ((stutterOn_ ? 1.0f : 0.0f) - stutterMix_) * stutterGlide_;
    if (!stutterOn_ && stutterMix_ < 0.0001f) stutterMix_ = 0.0f;
    if (stutterOn_ && stutterMix_ > 0.9999f) stutterMix_ = 1.0f;
    ++stutterFrames_;

    const float a = stutterMix_ * stutterWet_;
    const float b = gateWeight * repeatGain_;
    for (int c = 0; c < channels; ++c) {
        float& slot = capture_[c][static_cast<std::size_t>(t)];
        if (q == 0 && stutterOn_) slot = y[c];
        const float source = q >= 1 ? slot : y[c];
        y[c] = a >= 1.0f ? source * b : y[c] + (source * b - y[c]) * a;
    }
}

// The tape rings always record; while a stop or a start runs, a read behind the live write at the
// tape's speed replaces the voice.
void VocalFx::tapeFrame(int channels, float* y) noexcept {
    const auto slot = static_cast<std::size_t>(writeCounter_ & tapeMask_);
    for (int c = 0; c < channels; ++c) tape_[c][slot] = y[c];
    ++writeCounter_;
    if (tapeState_ == kTapeIdle) return;

    if (tapeState_ == kTapeStopping) {
        // Zero once the stop is complete: the power of a negative base would be NaN.
        speed_ = tapeFrames_ >= stopLength_
                     ? 0.0f
                     : static_cast<float>(std::pow(1.0 - double(tapeFrames_) / stopLength_, double(exponent_)));
    } else if (tapeState_ == kTapeStarting) {
        if (tapeFrames_ >= startLength_) {
            speed_ = 1.0f;
            tapeState_ = kTapeReleasing;
            tapeMixTarget_ = 0.0f;
            tapeMixStep_ = static_cast<float>(1.0 / (0.02 * sampleRate_));
        } else {
            speed_ = static_cast<float>(std::pow(double(tapeFrames_) / startLength_, double(exponent_)));
        }
    }
    ++tapeFrames_;
    readFraction_ += speed_;
    const double whole = std::floor(readFraction_);
    readWhole_ += static_cast<std::int64_t>(whole);
    readFraction_ -= whole;

    if (tapeMix_ < tapeMixTarget_) tapeMix_ = std::min(tapeMixTarget_, tapeMix_ + tapeMixStep_);
    else if (tapeMix_ > tapeMixTarget_) tapeMix_ = std::max(tapeMixTarget_, tapeMix_ - tapeMixStep_);
    // Slowing tape also fades: below 1/8 of the speed the level falls with it.
    const float level = std::min(1.0f, 8.0f * speed_);
    for (int c = 0; c < channels; ++c) y[c] += (tapeRead(c) * level - y[c]) * tapeMix_;
    if (tapeState_ == kTapeReleasing && tapeMix_ <= 0.0f) {
        tapeState_ = kTapeIdle;
        speed_ = 1.0f;
    }
}

// Cubic read at the absolute read position: y0 .. y3 are the frames at counters i - 1 .. i + 2, oldest
// first; frames before the oldest valid counter (or already overwritten) are silence.
float VocalFx::tapeRead(int channel) const noexcept {
    const std::vector<float>& ring = tape_[channel];
    const std::int64_t oldest = std::max(oldestValid_, writeCounter_ - tapeMask_ - 1);
    const auto at = [&](std::int64_t k) {
        return k >= oldest && k < writeCounter_ ? double(ring[static_cast<std::size_t>(k & tapeMask_)]) : 0.0;
    };
    const std::int64_t i = readWhole_;
    if (i - 1 >= oldest && i + 2 < writeCounter_) {
        // All four frames recorded (the usual case): one test for the four reads.
        const auto get = [&](std::int64_t k) { return double(ring[static_cast<std::size_t>(k & tapeMask_)]); };
        return catmullRom(get(i - 1), get(i), get(i + 1), get(i + 2), readFraction_);
    }
    return catmullRom(at(i - 1), at(i), at(i + 1), at(i + 2), readFraction_);
}

// The bend over a tick's frames: the glides frame by frame while the bend sounds (it stays silent from
// the frame its mix ends at 0 while off), the shifters over those frames, and the rest only fed.
void VocalFx::bendRun(int channels, float (*y)[kTickFrames], int n) noexcept {
    float ratio[kTickFrames], mix[kTickFrames];
    int sounding = 0;
    for (; sounding < n && (bendMix_ > 0.0f || bendOn_); ++sounding) {
        semitones_ += (semitoneTarget_ - semitones_) * semitoneGlide_;
        ratio[sounding] = fastExp2(semitones_ * (1.0f / 12.0f));
        bendMix_ += ((bendOn_ ? bendMixTarget_ : 0.0f) - bendMix_) * bendMixGlide_;
        if (!bendOn_ && bendMix_ < 0.0001f) bendMix_ = 0.0f;
        mix[sounding] = bendMix_;
    }
    for (int c = 0; c < channels; ++c) {
        float* x = y[c];
        if (sounding > 0) {
            float shifted[kTickFrames];
            bendShifter_[c].processFloatTapsGlide(x, ratio, 2.0f, sounding, shifted);
            for (int f = 0; f < sounding; ++f) x[f] += (shifted[f] - x[f]) * mix[f];
        }
        bendShifter_[c].feedRun(x + sounding, n - sounding);
    }
}

}  // namespace qm::suite
