#include "rack/DeEsser.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/FastMath.h"
#include "rack/dsp/FloatBiquadPair.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/LevelHistogram.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/SampleBoundsSpan.h"
#include "rack/dsp/SvfLanes.h"
#include "rack/dsp/Constants.h"

namespace qm::suite {

using namespace suite_index;

namespace {

using constants::kDbToLog2;

constexpr float kCandidateHz[DeEsser::kCandidates] = {4200.0f, 5200.0f, 6400.0f, 7800.0f, 9500.0f, 11500.0f};
constexpr float kTrackerK = 0.5f;         // 1 / Q, Q 2; k x band-pass is unity at the centre
constexpr float kEnergyStep = 0.002f;     // per sample: about 10 ms at 48 kHz
constexpr int kDeEsserTickFrames = 16;
constexpr int kDeEsserMidRun = 64;  // frames of the mid formed at a time while off
constexpr int kTicksPerPercentile = 50;   // sibilant ticks between two estimates (800 samples)
constexpr float kMinSeconds = 0.3f;       // sibilance needed before the first estimate
constexpr float kSibilantLevelDb = -12.0f;
constexpr float kSibilantWeight = 0.5f;
// A band envelope at or below this times the whole's lies at least 0.1 dB under kSibilantLevelDb
// (10^(-12.1 / 20)): far more than the fast logarithms' error.
constexpr float kUnderSibilantRatio = 0.24831331f;
constexpr double kMaxEstimates = 400.0;   // the frequency mean then forgets a quarter

constexpr float kDeEsserLowestBinDb = -94.0f;

int deEsserBin(float levelDb) noexcept { return qm::levelBin(levelDb, kDeEsserLowestBinDb, DeEsser::kBins); }

// The listen position one frame on toward its target.
inline void stepListen(float& position, float target, float step) noexcept {
    if (position != target)
        position = position < target ? std::min(position + step, target) : std::max(position - step, target);
}

// Listen (what is removed, x - p, crossfaded from the processed p), then the on/off fade at weight g.
inline float listenAndFade(float x, float p, float listen, float g) noexcept {
    if (listen >= 1.0f) p = x - p;
    else if (listen > 0.0f) p = (1.0f - listen) * p + listen * (x - p);
    return g >= 1.0f ? p : ActivityRamp::mix(x, p, g);
}

}  // namespace

void DeEsser::prepare(double sampleRateHz) {
    sampleRateHz_ = sampleRateHz;
    detector_.prepare(2, sampleRateHz, 0.0f);
    ramp.setFadeSeconds(0.01, sampleRateHz);
    ramp.current = ramp.target = 0.0f;
    listenStep_ = static_cast<float>(1.0 / (0.01 * sampleRateHz));
    for (int k = 0; k < kCandidates; ++k) {
        tracker_[k].design(kCandidateHz[k], sampleRateHz, kTrackerK);
        // The nominal frequency, also where the filter is held to 0.49 fs.
        candidateLog2_[k] = static_cast<float>(std::log2(double(kCandidateHz[k])));
    }

    readSettings(SuiteSettings::defaults());
    listenPosition_ = 0.0f;
    designedHz_ = -1.0f;
    designBands();
    clearStates();
}

void DeEsser::clearStates() noexcept {
    detector_.clear();
    for (SvfSection& t : tracker_) t.reset();
    for (float& e : energy_) e = 0.0f;
    for (BiquadState& s : splitState_) s.reset();
    frameCounter_ = 0;
    percentileTicks_ = 0;
}

void DeEsser::reset() noexcept { clearStates(); }

void DeEsser::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    const bool wasOff = !(ramp.target > 0.0f) && !(ramp.current > 0.0f);
    ramp.target = enabled ? 1.0f : 0.0f;
    readSettings(s);
    designBands();
    if (enabled && wasOff) {
        clearStates();
        listenPosition_ = listen_ ? 1.0f : 0.0f;
    }
}

void DeEsser::readSettings(const SuiteSettings& s) noexcept {
    frequencyHz_ = s[kDeFreq];
    thresholdSettingDb_ = s[kDeThr];
    sensitivityDb_ = s[kDeSens];
    rangeDb_ = s[kDeRange];
    ratio_ = s[kDeRatio];
    automatic_ = s.on(kDeAuto);
    automaticFrequency_ = s.on(kDeAfreq);
    wideBand_ = s.on(kDeMode);
    listen_ = s.on(kDeListen);
}

void DeEsser::designBands() noexcept {
    float centreHz = frequencyHz_;
    float thresholdDb = thresholdSettingDb_;
    if (automatic_) {
        if (automaticFrequency_) centreHz = sibilanceFrequencyHz > 0.0f ? sibilanceFrequencyHz : 6500.0f;
        thresholdDb = (sibilanceLevelDb > -150.0f ? sibilanceLevelDb : -8.0f) - sensitivityDb_;
    }
    // The band-pass sits on the centre, the split 30 % below it so the whole ess lies above.
    designedHz_ = centreHz;
    thresholdInUseDb_ = thresholdDb;
    detector_.configure(centreHz, 0.7f * centreHz, thresholdDb, ratio_, rangeDb_, true);
}

void DeEsser::restoreLearned(float frequencyHz, float levelDb) noexcept {
    for (float& b : histogram_) b = 0.0f;
    histogramTotal_ = 0.0f;
    frequencySum_ = 0.0;
    frequencyCount_ = 0.0;
    sibilanceFrequencyHz = 0.0f;
    sibilanceLevelDb = -200.0f;
    designBands();
    if (frequencyHz >= 3000.0f && frequencyHz <= 12000.0f) {
        sibilanceFrequencyHz = frequencyHz;
        frequencyCount_ = 20.0;
        frequencySum_ = 20.0 * std::log2(double(frequencyHz));
    }
    if (levelDb > -60.0f && levelDb < 40.0f) {
        sibilanceLevelDb = levelDb;
        histogram_[deEsserBin(levelDb - 3.0f)] += 2.0f;
        histogram_[deEsserBin(levelDb + 2.0f)] += 3.0f;
        histogramTotal_ += 5.0f;
    }
    designBands();
}

void DeEsser::detectFrame(float mid) noexcept {
    float levelDb, weight;
    detector_.detect(levelDb, weight, mid);
    trackFrequency(mid, levelDb, weight);
}

void DeEsser::detectRun(const float* mid, int frames) noexcept {
    // Runs that end on a statistics tick: a tick may retune the detector, and the frames after it
    // meet the new filters as they do one frame at a time.
#if defined(__aarch64__)
    // The trackers in the detector's pass (the same steps, bit for bit): AArch64 holds both. Their
    // lanes are gathered once a call (a tick retunes only the detector) and the energies handed to
    // each tick.
    SvfLanes lanes[2];
    Float4 energy[2] = {splat4(0.0f), splat4(0.0f)};
    for (int k = 0; k < kCandidates; ++k) {
        lanes[k / 4].load(k % 4, tracker_[k]);
        energy[k / 4][k % 4] = energy_[k];
    }
#endif
    for (int from = 0; from < frames;) {
        const int n = std::min(frames - from, kDeEsserTickFrames - frameCounter_);
        // Only a tick reads the detector: the run's last frame is the tick's when it ends on one.
#if defined(__aarch64__)
        detector_.detectBeside(mid + from, n, lanes, energy, kEnergyStep);
#else
        float lastLevelDb, lastWeight;
        detector_.detectLast(mid + from, n, lastLevelDb, lastWeight);
        trackEnergies(mid + from, n);
#endif
        frameCounter_ += n;
        if (frameCounter_ >= kDeEsserTickFrames) {
            frameCounter_ = 0;
#if defined(__aarch64__)
            // A tick whose band lies clearly under the sibilant level counts nothing (statisticsTick
            // returns at once): its logarithms are left out.
            if (!detector_.lastLevelBelow(kUnderSibilantRatio)) {
                for (int k = 0; k < kCandidates; ++k) energy_[k] = energy[k / 4][k % 4];
                float lastLevelDb, lastWeight;
                detector_.lastLevel(lastLevelDb, lastWeight);
                statisticsTick(lastLevelDb, lastWeight);
            }
#else
            statisticsTick(lastLevelDb, lastWeight);
#endif
        }
        from += n;
    }
#if defined(__aarch64__)
    for (int k = 0; k < kCandidates; ++k) {
        lanes[k / 4].store(k % 4, tracker_[k]);
        energy_[k] = energy[k / 4][k % 4];
    }
#endif
}

// The six trackers and their energies over n mid samples in two vectors, bit for bit
// trackFrequency's steps; no tick.
void DeEsser::trackEnergies(const float* mid, int n) noexcept {
    SvfLanes lanes[2];
    Float4 energy[2] = {splat4(0.0f), splat4(0.0f)};
    for (int k = 0; k < kCandidates; ++k) {
        lanes[k / 4].load(k % 4, tracker_[k]);
        energy[k / 4][k % 4] = energy_[k];
    }
#if defined(QM_VECTOR_LANES)
    for (int i = 0; i < n; ++i) {
        const float x = boundedSample(mid[i]);
        const Float4 v = {x, x, x, x};
        for (int h = 0; h < 2; ++h) {
            const Float4 y = lanes[h].bandPass(v);
            energy[h] += kEnergyStep * (y * y - energy[h]);
        }
    }
#else
    // One vector over the run, then the other: two at once hold more registers than armv7 has.
    float x[kDeEsserTickFrames];
    for (int i = 0; i < n; ++i) x[i] = boundedSample(mid[i]);
    for (int h = 0; h < 2; ++h) {
        SvfLanes lane = lanes[h];
        Float4 e = energy[h];
        for (int i = 0; i < n; ++i) {
            const Float4 y = lane.bandPass(splat4(x[i]));
            e += kEnergyStep * (y * y - e);
        }
        lanes[h] = lane;
        energy[h] = e;
    }
#endif
    for (int k = 0; k < kCandidates; ++k) {
        lanes[k / 4].store(k % 4, tracker_[k]);
        energy_[k] = energy[k / 4][k % 4];
    }
}

void DeEsser::trackFrequency(float x, float levelDb, float weight) noexcept {
    const float s = boundedSample(x);
    for (int k = 0; k < kCandidates; ++k) {
        const float y = kTrackerK * tracker_[k].process(s).bp;
        energy_[k] += kEnergyStep * (y * y - energy_[k]);
    }
    if (++frameCounter_ < kDeEsserTickFrames) return;
    frameCounter_ = 0;
    statisticsTick(levelDb, weight);
}

void DeEsser::statisticsTick(float levelDb, float weight) noexcept {
    if (!(levelDb > kSibilantLevelDb && weight > kSibilantWeight) || learningHold) return;

    const float tickSeconds = static_cast<float>(kDeEsserTickFrames / sampleRateHz_);
    histogram_[deEsserBin(levelDb)] += tickSeconds;
    histogramTotal_ += tickSeconds;

    float total = 0.0f, weighted = 0.0f;
    for (int k = 0; k < kCandidates; ++k) {
        total += energy_[k];
        weighted += energy_[k] * candidateLog2_[k];
    }
    if (total > 1e-12f) {
        frequencySum_ += weighted / total;
        frequencyCount_ += 1.0;
        if (frequencyCount_ > kMaxEstimates) {
            frequencySum_ *= 0.75;
            frequencyCount_ *= 0.75;
        }
    }

    // The tick counter wraps every 50 sibilant ticks whatever the total holds: a counter reset only
    // after an estimate would run past 49 for good before 0.3 s were ever counted.
    const bool due = percentileTicks_ == kTicksPerPercentile - 1;
    percentileTicks_ = due ? 0 : percentileTicks_ + 1;
    if (due && histogramTotal_ > kMinSeconds) takePercentile();
}

void DeEsser::takePercentile() noexcept {
    // The 60th percentile; 6 dB (above the top bin) when rounding leaves the total unreached.
    const float level = levelPercentileDb(histogram_, kBins, 0.6f * histogramTotal_, kDeEsserLowestBinDb, 6.0f);
    sibilanceLevelDb = level;
    if (frequencyCount_ > 20.0)
        sibilanceFrequencyHz = static_cast<float>(std::clamp(std::exp2(frequencySum_ / frequencyCount_), 4000.0, 11000.0));
    for (float& b : histogram_) b *= 0.97f;
    histogramTotal_ *= 0.97f;
    designBands();
}

// reduction[f] (dB, n of them) becomes its gain, 2^(-dB log2(10) / 20), 1 where the reduction is 1e-4 dB
// or less; largest takes the greatest reduction.
void DeEsser::gainsOfReductions(float* reduction, int n, float& largest) noexcept {
    if (n <= 0) return;
    bool unit[kDeEsserTickFrames] = {};
    bool anyReduced = false;
    for (int f = 0; f < n; ++f) {
        largest = std::max(largest, reduction[f]);
        unit[f] = !(reduction[f] > 1e-4f);
        anyReduced = anyReduced || !unit[f];
    }
    // Most runs reduce nothing: their gains are 1 without the exponents.
    if (!anyReduced) {
        std::fill(reduction, reduction + n, 1.0f);
        return;
    }
#if defined(__ARM_NEON)
    // The audio thread flushes subnormals, as 32-bit NEON does.
    exp2_lanes_detail::exp2Of<true>(reduction, static_cast<std::size_t>(n),
                                    [](float32x4_t x) { return vmulq_n_f32(vnegq_f32(x), kDbToLog2); },
                                    [](float x) { return -x * kDbToLog2; });
#else
    for (int f = 0; f < n; ++f) reduction[f] = -reduction[f] * kDbToLog2;
    fastExp2InPlace(reduction, static_cast<std::size_t>(n));
#endif
    for (int f = 0; f < n; ++f)
        if (unit[f]) reduction[f] = 1.0f;
}

// Frames [from + f0, from + f1) of the block through the gains gain[f0 .. f1): the band above the split
// (or the whole band), the listen crossfade and the on/off fade.
void DeEsser::applyGains(StereoBlock block, int from, int f0, int f1, const float* gain,
                         const ActivityRamp::Span& span) noexcept {
    const BiquadCoeffs& split = detector_.splitFilter();
    const int channels = block.channelCount();
    const float listenTarget = listen_ ? 1.0f : 0.0f;
#if defined(__ARM_NEON) && !defined(__aarch64__)
    // 32-bit ARM has no double lanes: in split-band mode the split low-pass of both channels runs side
    // by side in two float lanes (it only shapes the band a reduction turns down, far above float's
    // rounding), and away from listen the frames then take their gains four at a time.
    if (!wideBand_ && channels == 2 && f1 > f0) {
        // Frame f's bounded samples as a (left, right) pair, four frames at a time, then the low-pass of
        // each pair in place.
        float pairs[2 * kDeEsserTickFrames];
        const int m = f1 - f0;
        int k = 0;
        for (; k + 4 <= m; k += 4) {
            const int i = from + f0 + k;
            vst2q_f32(pairs + 2 * k, (float32x4x2_t{{sampleBoundsLanes<false>(vld1q_f32(block.left + i)),
                                                     sampleBoundsLanes<false>(vld1q_f32(block.right + i))}}));
        }
        for (; k < m; ++k) {
            pairs[2 * k] = boundedSample(block.left[from + f0 + k]);
            pairs[2 * k + 1] = boundedSample(block.right[from + f0 + k]);
        }
        FloatBiquadPair lowPass(split, splitState_[0], splitState_[1]);
        lowPass.run<false>(pairs, m);
        lowPass.store(splitState_[0], splitState_[1]);
        int f = f0;
        if (listenPosition_ == 0.0f && listenTarget == 0.0f) {
            const float32x4_t one = vdupq_n_f32(1.0f);
            for (; f + 4 <= f1; f += 4) {
                const int i = from + f;
                const float i1 = static_cast<float>(i + 1);
                const float32x4_t frame = {i1, i1 + 1.0f, i1 + 2.0f, i1 + 3.0f};
                const float32x4_t g = vaddq_f32(vdupq_n_f32(span.start), vmulq_n_f32(frame, span.increment));
                const float32x4_t u = vld1q_f32(gain + f);
                const uint32x4_t reduced = neonGreater(one, u), faded = neonGreater(one, g);
                const float32x4x2_t lows = vld2q_f32(pairs + 2 * (f - f0));
                for (int c = 0; c < 2; ++c) {
                    float* const samples = block.channel(c) + i;
                    const float32x4_t x = vld1q_f32(samples);
                    const float32x4_t low = lows.val[c];
                    const float32x4_t p = vbslq_f32(reduced, vaddq_f32(low, vmulq_f32(vsubq_f32(x, low), u)), x);
                    vst1q_f32(samples, vbslq_f32(faded, vaddq_f32(x, vmulq_f32(vsubq_f32(p, x), g)), p));
                }
            }
        }
        for (; f < f1; ++f) {
            const int i = from + f;
            const float u = gain[f];
            stepListen(listenPosition_, listenTarget, listenStep_);
            const float g = span.weight(i);
            for (int c = 0; c < 2; ++c) {
                float& sample = block.channel(c)[i];
                const float x = sample;
                const float low = pairs[2 * (f - f0) + c];
                float p = x;
                if (u < 1.0f) p = low + (x - low) * u;
                sample = listenAndFade(x, p, listenPosition_, g);
            }
        }
        return;
    }
#endif
    for (int f = f0; f < f1; ++f) {
        const int i = from + f;
        const float u = gain[f];
        stepListen(listenPosition_, listenTarget, listenStep_);
        const float g = span.weight(i);
        for (int c = 0; c < channels; ++c) {
            float& sample = block.channel(c)[i];
            const float x = sample;
            float p = x;
            if (wideBand_) {
                p = x * u;
            } else {
                // The split filter runs on every frame so that it is current when a reduction starts.
                const float low = splitState_[c].process(split, boundedSample(x));
                if (u < 1.0f) p = low + (x - low) * u;  // only the part above the split loses gain
            }
            sample = listenAndFade(x, p, listenPosition_, g);
        }
    }
}

void DeEsser::process(StereoBlock block, int frames) noexcept {
    if (frames <= 0) return;
    if (!ramp.live()) {
        for (int from = 0; from < frames; from += kDeEsserMidRun) {
            const int n = std::min(kDeEsserMidRun, frames - from);
            float mid[kDeEsserMidRun];
            for (int i = 0; i < n; ++i) mid[i] = block.mid(from + i);
            detectRun(mid, n);
        }
        return;
    }

    const ActivityRamp::Span span = ramp.advance(frames);
    float largest = 0.0f;
    // Runs that end on a statistics tick, as trackFrequency takes them frame by frame: the trackers
    // run over the run first (nothing else reads them), the tick follows its frame's detection, and
    // a retuned detector meets the frames after it.
    for (int from = 0; from < frames;) {
        const int n = std::min(frames - from, kDeEsserTickFrames - frameCounter_);
        float mid[kDeEsserTickFrames];
        int f = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
        if (!block.aliased()) {
            for (; f + 4 <= n; f += 4)
                vst1q_f32(mid + f, vaddq_f32(vmulq_n_f32(vld1q_f32(block.left + from + f), 0.5f),
                                             vmulq_n_f32(vld1q_f32(block.right + from + f), 0.5f)));
        }
#endif
        for (; f < n; ++f) mid[f] = block.mid(from + f);
        trackEnergies(mid, n);
        frameCounter_ += n;
        const bool tick = frameCounter_ >= kDeEsserTickFrames;
        if (tick) frameCounter_ = 0;
        // The frames before the tick: their reductions first, then their gains' exponents as one span,
        // then the gains on the block. The tick's frame follows (the tick can retune the detector and
        // the split filter from its frame on).
        float gain[kDeEsserTickFrames];
        const int before = tick ? n - 1 : n;
        if (before > 0) {
            // The detector over the run (its state in registers), the static curve in vectors, then
            // the serial follower: each the run form of the per-frame step, bit for bit.
            float weight[kDeEsserTickFrames];
            detector_.detect(mid, gain, weight, before);
            detector_.wantedReductionsDb(gain, weight, gain, before);
            detector_.followReductionsDb(gain, before);
        }
        // Only a tick that completes a round of sibilant ticks can retune the split filter: before such
        // a tick the frames take their gains first; otherwise the run takes them in one pass.
        const bool mayRetune = tick && percentileTicks_ == kTicksPerPercentile - 1;
        if (!tick || mayRetune) {
            gainsOfReductions(gain, before, largest);
            applyGains(block, from, 0, before, gain, span);
        }
        if (tick) {
            float levelDb, weight;
            detector_.detect(levelDb, weight, mid[n - 1]);
            statisticsTick(levelDb, weight);
            gain[n - 1] = detector_.followReductionDb(detector_.wantedReductionDb(levelDb, weight));
            const int first = mayRetune ? n - 1 : 0;
            gainsOfReductions(gain + first, n - first, largest);
            applyGains(block, from, first, n, gain, span);
        }
        from += n;
    }
    reductionMaxDb.note(largest);
}

}  // namespace qm::suite
