#include "rack/PeakLimiter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/FloatMode.h"
#include "rack/dsp/DelayRing.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathLanes.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/Log2Lanes.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/VectorLanes.h"

namespace qm::suite {

namespace {

// exp(-1 / (seconds x rate)), and the one-pole step 1 - that.
float decay(double seconds, double rate) { return static_cast<float>(std::exp(-1.0 / (seconds * rate))); }
float step(double seconds, double rate) { return static_cast<float>(1.0 - std::exp(-1.0 / (seconds * rate))); }

float dbToAmp(float db) { return static_cast<float>(std::pow(10.0, double(db) / 20.0)); }
// The same per frame in float: 2^(dB log2(10) / 20), within a few roundings of the double power (about
// 1e-6 relative, 120 dB under the signal) at a fraction of its cost; a gliding threshold needs two a frame.
float dbToAmpFloat(float db) noexcept { return std::exp2(db * 0.166096404f); }
// 20 log10(amp) in float: 20 log10(2) log2(amp).
float ampToDbFloat(float amp) noexcept { return 6.02059991f * std::log2(amp); }

// Moves state toward target by a one-pole step, taking the target once within 0.0001 dB.
void glide(float& state, float target, float stepCoeff) noexcept {
    state += (target - state) * stepCoeff;
    if (std::fabs(target - state) < 0.0001f) state = target;
}

// The largest max(|l|, |r|) of the frames, as the frame-by-frame fold std::max(peak, std::max(|l|, |r|))
// from 0 finds it: a NaN on either side drops out of a comparison that then keeps the other value.
float largestMagnitude(const float* left, const float* right, int n) noexcept {
    float peak = 0.0f;
    int i = 0;
#if defined(QM_VECTOR_LANES)
    typedef std::uint32_t Bits4 __attribute__((vector_size(16)));
    const auto magnitude = [](Float4 x) { return std::bit_cast<Float4>(std::bit_cast<Bits4>(x) & 0x7FFFFFFFu); };
    Float4 lanes = {};
    for (; i + 4 <= n; i += 4) {
        const Float4 l = magnitude(loadLanes<Float4>(left + i)), r = magnitude(loadLanes<Float4>(right + i));
        const Float4 v = l < r ? r : l;        // std::max(|l|, |r|): a NaN left stays
        lanes = lanes < v ? v : lanes;         // std::max(peak, v): a NaN v drops out
    }
    for (int j = 0; j < 4; ++j) peak = std::max(peak, lanes[j]);
#elif defined(__ARM_NEON)
    float32x4_t lanes = vdupq_n_f32(0.0f);
    for (; i + 4 <= n; i += 4) {
        const float32x4_t l = vabsq_f32(vld1q_f32(left + i)), r = vabsq_f32(vld1q_f32(right + i));
        const float32x4_t v = vbslq_f32(neonGreater(r, l), r, l);  // std::max(|l|, |r|): a NaN left stays
        lanes = vbslq_f32(neonGreater(v, lanes), v, lanes);         // std::max(peak, v): a NaN v drops out
    }
    for (int j = 0; j < 4; ++j) peak = std::max(peak, lanes[j]);
#endif
    for (; i < n; ++i) peak = std::max(peak, std::max(std::fabs(left[i]), std::fabs(right[i])));
    return peak;
}

#if defined(QM_VECTOR_LANES)
typedef std::int32_t Mask4 __attribute__((vector_size(16)));
// Whether any lane of a comparison's mask is set.
inline bool anyLane(Mask4 m) noexcept { return (m[0] | m[1] | m[2] | m[3]) != 0; }
#endif

// Whether any of the values is above the bound (a NaN is not).
bool anyAbove(const float* x, int n, float bound) noexcept {
    int i = 0;
#if defined(QM_VECTOR_LANES)
    Mask4 any = {};
    for (; i + 4 <= n; i += 4) any |= loadLanes<Float4>(x + i) > bound;
    if (anyLane(any)) return true;
#elif defined(__ARM_NEON)
    uint32x4_t any = vdupq_n_u32(0u);
    for (; i + 4 <= n; i += 4) any = vorrq_u32(any, neonGreater(vld1q_f32(x + i), vdupq_n_f32(bound)));
    if (neonAnySet(any)) return true;
#endif
    for (; i < n; ++i)
        if (x[i] > bound) return true;
    return false;
}

// The four floats at a and at b hold the same bits.
inline bool sameBits4(const float* a, const float* b) noexcept {
#if defined(__ARM_NEON) && !defined(__aarch64__)
    // In NEON: through the core registers the words take a trip over the stack.
    return !neonAnySet(veorq_u32(vreinterpretq_u32_f32(vld1q_f32(a)), vreinterpretq_u32_f32(vld1q_f32(b))));
#else
    std::uint64_t x[2], y[2];
    std::memcpy(x, a, sizeof x);
    std::memcpy(y, b, sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
#endif
}

// out = clamp(gain x in, -ceiling, ceiling), as std::clamp compares (a NaN product passes).
void applyClamped(const float* gain, const float* in, float* out, int n, float ceiling) noexcept {
    int i = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
    // NEON's minimum and maximum pass NaN as the comparisons do, and keep the sign of a zero.
    const float32x4_t high = vdupq_n_f32(ceiling), low = vdupq_n_f32(-ceiling);
    for (; i + 4 <= n; i += 4)
        vst1q_f32(out + i, vminq_f32(vmaxq_f32(vmulq_f32(vld1q_f32(gain + i), vld1q_f32(in + i)), low), high));
#elif defined(QM_VECTOR_LANES)
    // The scalar comparisons in each lane.
    const Float4 high = Float4{} + ceiling, low = -high;
    for (; i + 4 <= n; i += 4) {
        const Float4 v = loadLanes<Float4>(gain + i) * loadLanes<Float4>(in + i);
        storeLanes(out + i, v < low ? low : (high < v ? high : v));
    }
#endif
    for (; i < n; ++i) {
        const float v = gain[i] * in[i];
        out[i] = v < -ceiling ? -ceiling : (ceiling < v ? ceiling : v);
    }
}

#if defined(__ARM_NEON) && !defined(__aarch64__)
// Whether every value is finite.
bool allFinite(const float* x, int n) noexcept {
    const float32x4_t largest = vdupq_n_f32(std::numeric_limits<float>::max());
    uint32x4_t all = vdupq_n_u32(~0u);
    int i = 0;
    for (; i + 4 <= n; i += 4) all = vandq_u32(all, vcaleq_f32(vld1q_f32(x + i), largest));
    if (neonAnySet(vmvnq_u32(all))) return false;
    for (; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// The serial glides and releases on 32-bit ARM in NEON's two-lane registers (lane 0 alone): VFP's
// comparisons each move their flags to the core (vmrs), NEON's select on masks. For finite values the
// same operations (NEON's multiply-accumulate rounds the product first; its maximum and minimum are
// std::max's and std::min's but for the sign of a zero, which no gain reads).
inline uint32x2_t absBelow(float32x2_t a, float32x2_t b) noexcept { return vcalt_f32(a, b); }  // |a| < |b|
#endif

constexpr int kResumPeriod = 8192;  // re-sum the average exactly so rounding cannot drift
constexpr float kLearnFloorDb = -60.0f;

}  // namespace

PeakLimiter::Settings PeakLimiter::settingsFrom(const SuiteSettings& suite) noexcept {
    Settings s;
    s.autoThreshold = suite.on(kRowAuto);
    s.amountDb = suite[kRowAmount];
    s.thresholdDb = suite[kRowThreshold];
    s.ceilingDb = suite[kRowCeiling];
    s.releaseMs = suite[kRowRelease];
    s.autoRelease = suite.on(kRowAutoRelease);
    s.makeupPercent = suite[kRowMakeup];
    s.kneeDb = suite[kRowKnee];
    s.truePeak = suite.on(kRowTruePeak);
    return s;
}

PeakLimiter::Settings PeakLimiter::defaultSettings() noexcept { return settingsFrom(SuiteSettings::defaults()); }

void PeakLimiter::configure(const Settings& settings, bool enabled) noexcept {
    const bool wasOff = ramp.current <= 0.0f && ramp.target <= 0.0f;
    settings_ = settings;
    ramp.target = enabled ? 1.0f : 0.0f;
    ceilingAmp_ = dbToAmp(settings.ceilingDb);
    makeupFraction_ = settings.makeupPercent * 0.01f;
    releaseCoeff_ = decay(std::max(double(settings.releaseMs), 1.0) * 0.001, sampleRate_);
    fastCoeff_ = decay(0.03, sampleRate_);
    slowRise_ = step(0.25, sampleRate_);
    slowFall_ = step(0.8, sampleRate_);
    glideStep_ = step(0.05, sampleRate_);
    effectiveDb_ = 1000.0f;
    if (enabled && wasOff) reset();
}

void PeakLimiter::prepare(int lookAheadFrames, double sampleRateHz) {
    (void)TruePeakTable::instance();  // the one-time build happens here, never on the audio thread
    sampleRate_ = sampleRateHz;
    lookAhead_ = std::max(kMinLimiterLookAhead, lookAheadFrames);
    w1_ = lookAhead_ - 13;
    w2_ = lookAhead_ - 9;
    ramp.setFadeSeconds(0.02, sampleRateHz);
    ramp.current = ramp.target = 0.0f;

    delayLeft_.resize(lookAhead_ + 8);
    delayRight_.resize(lookAhead_ + 8);
    minimum_.prepare(w2_);
    average_.assign(static_cast<std::size_t>(w1_), 1.0f);
    blockLength_ = std::max(64, static_cast<int>(0.4 * sampleRateHz));

    configure(defaultSettings(), false);
    reset();
}

float PeakLimiter::thresholdTarget() const noexcept {
    if (!settings_.autoThreshold) return settings_.thresholdDb;
    return baselineValid ? std::clamp(baselineDb - settings_.amountDb, -40.0f, 0.0f) : 0.0f;
}

void PeakLimiter::reset() noexcept {
    delayLeft_.clear();
    delayRight_.clear();
    std::fill(average_.begin(), average_.end(), 1.0f);
    averageIndex_ = 0;
    averageSum_ = double(w1_);
    resumCounter_ = 0;
    averageOnes_ = w1_;
    minimum_.reset();
    truePeak_.reset();
    std::fill(std::begin(sampleLeft_), std::end(sampleLeft_), 0.0f);
    std::fill(std::begin(sampleRight_), std::end(sampleRight_), 0.0f);
    sampleIndex_ = 0;
    warmupFrames = lookAhead_ + 1;
    releaseDb_ = slowDb_ = 0.0f;
    blockFrames_ = 0;
    blockPeak_ = 0.0f;
    thresholdDb_ = thresholdTarget();
    makeupDb_ = makeupFraction_ * std::max(0.0f, settings_.ceilingDb - std::min(settings_.ceilingDb, thresholdDb_));
    effectiveDb_ = 1000.0f;
}

void PeakLimiter::restoreBaseline(float levelDb) noexcept {
    baselineValid = false;
    baselineDb = -100.0f;
    levelFill_ = levelWrite_ = 0;
    if (!(levelDb > -90.0f && levelDb < 12.0f)) return;
    baselineDb = levelDb;
    std::fill(std::begin(levelRing_), std::end(levelRing_), levelDb);
    levelFill_ = levelWrite_ = 24;
    baselineValid = true;
}

void PeakLimiter::updateAutoThreshold() noexcept {
    const float levelDb = static_cast<float>(20.0 * std::log10(std::max(double(blockPeak_), 1e-15)));
    blockFrames_ = 0;
    blockPeak_ = 0.0f;
    if (levelDb < kLearnFloorDb || learningHold) return;
    if (baselineValid && levelDb < baselineDb - 30.0f) return;

    levelRing_[levelWrite_] = levelDb;
    levelWrite_ = (levelWrite_ + 1) % kLevelRingSize;
    if (levelFill_ < kLevelRingSize) {
        ++levelFill_;
        if (levelFill_ <= 2) return;
    }
    // 90th percentile of the filled slots, sorted as a copy: the ring keeps its order.
    float sorted[kLevelRingSize];
    std::copy(levelRing_, levelRing_ + levelFill_, sorted);
    const int at = levelFill_ * 9 / 10;
    std::nth_element(sorted, sorted + at, sorted + levelFill_);
    const float value = sorted[at];

    if (baselineValid) {
        const float d = value - baselineDb;
        baselineDb += d > 9.0f ? d * 0.5f : std::clamp(d, -1.2f, 3.0f);
    } else {
        baselineDb = value;
        baselineValid = true;
    }
}

// Soft knee of width k around the threshold t (dB): d = level - t; above t + k/2 the gain pulls the
// peak to t; inside the knee the static curve bends by -(d + k/2)^2 / (2k).
float PeakLimiter::kneeGain(float p) const noexcept {
    if (settings_.kneeDb > 0.01f) {
        if (!(p > kneeStartAmp_)) return 1.0f;  // 2d <= -knee (also a silent detector)
        const float k = settings_.kneeDb;
        const float d = ampToDbFloat(std::max(p, 1e-15f)) - effectiveDb_;
        if (2.0f * d >= k) return effectiveAmp_ / p;
        const float x = d + 0.5f * k;
        return dbToAmpFloat(-(x * x) / (2.0f * k));
    }
    return p > effectiveAmp_ ? effectiveAmp_ / p : 1.0f;
}

void PeakLimiter::process(StereoBlock block, int frames) noexcept {
    float blockGrDb = 0.0f;
    for (int from = 0; from < frames; from += kChunkFrames) {
        const int n = std::min(kChunkFrames, frames - from);
        processChunk(block.left + from, block.right + from, n, blockGrDb);
    }
    grMaxDb.note(blockGrDb);
}

// Three passes over a chunk: the settings glides (they do not depend on the detector), the detector
// for the whole chunk at once, then the gain. The detector's early exit is judged against the lowest
// knee start the chunk's gliding threshold reaches, so whatever it skips would have met a gain of 1
// in every frame: the output is that of the full estimate.
void PeakLimiter::processChunk(float* left, float* right, int n, float& blockGrDb) noexcept {
    float thresholdAt[kChunkFrames], makeupAt[kChunkFrames], peak[kChunkFrames];

    // 1, 3-5. Automatic-threshold block, threshold and make-up glides.
    float lowestDb = effectiveDb_;
    // The target moves only when the automatic threshold's block ends.
    float target = thresholdTarget();
    const float settledT = std::min(settings_.ceilingDb, target);
    const float settledMakeup = makeupFraction_ * std::max(0.0f, settings_.ceilingDb - settledT);
    const bool settled = blockFrames_ + n < blockLength_ && thresholdDb_ == target && makeupDb_ == settledMakeup;
    if (settled) {
        // Both glides rest on their targets (a step of exactly 0, then the snap) and no block ends
        // here: every frame repeats the same values, and only the block's peak moves.
        thresholdDb_ = target;
        makeupDb_ = settledMakeup;
        blockPeak_ = std::max(blockPeak_, largestMagnitude(left, right, n));
        blockFrames_ += n;
        std::fill(thresholdAt, thresholdAt + n, settledT);
        std::fill(makeupAt, makeupAt + n, settledMakeup);
        lowestDb = std::min(lowestDb, settledT);
    } else {
        // The frame whose count reaches the block length (end - 1) runs the automatic threshold's
        // update before its glide; blocks hold at least 64 frames, so a chunk holds at most one end.
        const int end = std::max(1, blockLength_ - blockFrames_);
        const float before = target;
        if (end <= n) {
            blockPeak_ = std::max(blockPeak_, largestMagnitude(left, right, end));
            updateAutoThreshold();  // starts the next block: its count and peak at 0
            target = thresholdTarget();
            blockPeak_ = largestMagnitude(left + end, right + end, n - end);
            blockFrames_ = n - end;
        } else {
            blockPeak_ = std::max(blockPeak_, largestMagnitude(left, right, n));
            blockFrames_ += n;
        }
        // The glides in locals: the chunk's pointers may alias the members.
        const float ceiling = settings_.ceilingDb, fraction = makeupFraction_, step = glideStep_;
        float threshold = thresholdDb_, makeup = makeupDb_;
        // No make-up: its glide stays at +0 (a target of 0 x a finite distance), and only the
        // threshold moves.
        const bool noMakeup = std::bit_cast<std::uint32_t>(fraction) == 0u && std::bit_cast<std::uint32_t>(makeup) == 0u &&
                              std::isfinite(ceiling) && std::isfinite(threshold) && std::isfinite(before) &&
                              std::isfinite(target);
        if (noMakeup) {
            int i = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
            if (std::isfinite(lowestDb)) {
                const float32x2_t stepV = vdup_n_f32(step), ceilingV = vdup_n_f32(ceiling), snap = vdup_n_f32(0.0001f);
                float32x2_t thresholdV = vdup_n_f32(threshold), lowestV = vdup_n_f32(lowestDb);
                // Frames before end - 1 glide toward the old target, the rest toward the new.
                const int split = std::min(n, end - 1);
                for (int part = 0; part < 2; ++part) {
                    const float32x2_t goalV = vdup_n_f32(part == 0 ? before : target);
                    for (const int stop = part == 0 ? split : n; i < stop; ++i) {
                        thresholdV = vmla_f32(thresholdV, vsub_f32(goalV, thresholdV), stepV);
                        thresholdV = vbsl_f32(absBelow(vsub_f32(goalV, thresholdV), snap), goalV, thresholdV);
                        const float32x2_t t = vmin_f32(ceilingV, thresholdV);
                        vst1_lane_f32(thresholdAt + i, t, 0);
                        lowestV = vmin_f32(lowestV, t);
                    }
                }
                threshold = vget_lane_f32(thresholdV, 0);
                lowestDb = vget_lane_f32(lowestV, 0);
            }
#endif
            for (; i < n; ++i) {
                glide(threshold, i < end - 1 ? before : target, step);
                const float t = std::min(ceiling, threshold);
                thresholdAt[i] = t;
                lowestDb = std::min(lowestDb, t);
            }
            std::fill(makeupAt, makeupAt + n, 0.0f);
        }
        for (int i = 0; i < n && !noMakeup; ++i) {
            glide(threshold, i < end - 1 ? before : target, step);
            const float t = std::min(ceiling, threshold);
            glide(makeup, fraction * std::max(0.0f, ceiling - t), step);
            thresholdAt[i] = t;
            makeupAt[i] = makeup;
            lowestDb = std::min(lowestDb, t);
        }
        thresholdDb_ = threshold;
        makeupDb_ = makeup;
    }

    // 2. Detector: the input 12 frames back.
    if (settings_.truePeak) {
        // effectiveDb_ 1000 (not yet computed) never is the lowest once a frame has run.
        const float bound =
            lowestDb == effectiveDb_ ? earlyExitBound_ : 0.98f * dbToAmpFloat(lowestDb - 0.5f * settings_.kneeDb);
        truePeak8xRun(truePeak_, left, right, n, peak, bound);
    } else {
        for (int i = 0; i < n; ++i) {
            sampleLeft_[sampleIndex_] = left[i];
            sampleRight_[sampleIndex_] = right[i];
            const int c = (sampleIndex_ - kTruePeakDelayFrames) & 31;
            peak[i] = std::max(std::fabs(sampleLeft_[c]), std::fabs(sampleRight_[c]));
            sampleIndex_ = (sampleIndex_ + 1) & 31;
        }
    }

    // The gain in passes over the chunk: the static gain, held and averaged, frame by frame; its dB
    // (a logarithm per frame) four frames a vector; the release frame by frame; the release's and the
    // make-up's gains (an exponent each per frame) four frames a vector; then delay and ceiling.
    float average[kChunkFrames], releaseDb[kChunkFrames];
    // Below the knee with a window and an average full of unit gains (the usual state between peaks):
    // every static gain of the chunk is 1, so are the held ones, and the average's sum does not move.
    // Only its resum and the queue's stamps follow.
    const auto setEffective = [this](float t) {
        effectiveDb_ = t;
        effectiveAmp_ = dbToAmpFloat(t);
        kneeStartAmp_ = dbToAmpFloat(t - 0.5f * settings_.kneeDb);
        earlyExitBound_ = 0.98f * kneeStartAmp_;
    };
    bool quiet = minimum_.holdsOnly(1.0f) && averageOnes_ >= w1_;
    if (quiet) {
        const bool softKnee = settings_.kneeDb > 0.01f;
        float quietBelow = softKnee ? kneeStartAmp_ : effectiveAmp_;
        const bool steady = settled ? settledT == effectiveDb_
                                    : std::all_of(thresholdAt, thresholdAt + n, [this](float t) { return t == effectiveDb_; });
        // While the threshold glides, every frame's knee starts at or above the lowest threshold's (less
        // a margin for the exponent's last-place rounding): no frame under it reaches the knee.
        if (!steady) quietBelow = 0.999f * dbToAmpFloat(lowestDb - (softKnee ? 0.5f * settings_.kneeDb : 0.0f));
        quiet = quietBelow == quietBelow && !anyAbove(peak, n, quietBelow);  // a NaN threshold is never quiet
        // The threshold's powers as the frames would have left them.
        if (quiet && thresholdAt[n - 1] != effectiveDb_) setEffective(thresholdAt[n - 1]);
    }
    if (quiet) {
        minimum_.repeatOnly(n);
        averageIndex_ = (averageIndex_ + n) % w1_;
        float mean = std::min(1.0f, static_cast<float>(averageSum_ / w1_));
        if (resumCounter_ + n < kResumPeriod) {
            resumCounter_ += n;
            std::fill(average, average + n, mean);
        } else {
            for (int i = 0; i < n; ++i) {
                if (++resumCounter_ >= kResumPeriod) {
                    resumCounter_ = 0;
                    averageSum_ = double(w1_);  // the sum of W1 ones
                    mean = std::min(1.0f, static_cast<float>(averageSum_ / w1_));
                }
                average[i] = mean;
            }
        }
    }
    for (int i = 0; i < n && !quiet; ++i) {
        // Exact powers only when the threshold moves.
        const float t = thresholdAt[i];
        if (t != effectiveDb_) setEffective(t);

        // 6-8. Static gain, held over W2 frames, averaged over W1.
        const float g0 = kneeGain(peak[i]);
        const float held = minimum_.push(g0);
        float& slot = average_[static_cast<std::size_t>(averageIndex_)];
        averageSum_ += double(held) - double(slot);
        slot = held;
        averageOnes_ = held == 1.0f ? std::min(averageOnes_ + 1, w1_) : 0;
        if (++averageIndex_ == w1_) averageIndex_ = 0;
        if (++resumCounter_ >= kResumPeriod) {
            resumCounter_ = 0;
            double sum = 0.0;
            for (float v : average_) sum += v;
            averageSum_ = sum;
        }
        // Divided in double: a float reciprocal of W1 would turn a full sum of ones into 0.99999994.
        average[i] = std::min(1.0f, static_cast<float>(averageSum_ / w1_));
    }

    int i = 0;
#if defined(QM_VECTOR_LANES)
    // Four frames whose averages repeat the four before them (a resting average) repeat their dB (a
    // vector's copy: std::copy_n of four floats became a library call).
    for (; i + 4 <= n; i += 4) {
        if (i > 0 && sameBits4(average + i, average + i - 4)) {
            storeLanes(releaseDb + i, loadLanes<Float4>(releaseDb + i - 4));
            continue;
        }
        storeLanes(releaseDb + i, -6.0206f * fastLog2Lanes(loadLanes<Float4>(average + i) + 1e-15f));
    }
#elif defined(__ARM_NEON)
    // 32-bit NEON: the logarithm's lanes (the scalar bits; the division per value in VFP).
    for (; i + 4 <= n; i += 4) {
        if (i > 0 && sameBits4(average + i, average + i - 4)) {
            vst1q_f32(releaseDb + i, vld1q_f32(releaseDb + i - 4));
            continue;
        }
        vst1q_f32(releaseDb + i, vmulq_n_f32(fastLog2Lanes(vaddq_f32(vld1q_f32(average + i), vdupq_n_f32(1e-15f))), -6.0206f));
    }
#endif
    for (; i < n; ++i) releaseDb[i] = -6.0206f * fastLog2(average[i] + 1e-15f);

    // 9-11. Release in dB with instant attack. The states stay in registers through the chunk.
    {
        float fast = releaseDb_, slow = slowDb_, largest = blockGrDb;
        i = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
        // Where the thread flushes subnormals (the audio thread), as NEON always does: the decaying
        // states then take the same bits.
        if ((oxl::readFloatMode() & oxl::flushToZeroBits()) != 0 && std::isfinite(fast) && std::isfinite(slow) &&
            std::isfinite(largest) && allFinite(releaseDb, n)) {
            const float c = settings_.autoRelease ? fastCoeff_ : releaseCoeff_;
            const float32x2_t keep = vdup_n_f32(c), take = vdup_n_f32(1.0f - c);
            float32x2_t fastV = vdup_n_f32(fast), largestV = vdup_n_f32(largest);
            if (settings_.autoRelease) {
                const float32x2_t rise = vdup_n_f32(slowRise_), fall = vdup_n_f32(slowFall_), share = vdup_n_f32(0.75f);
                float32x2_t slowV = vdup_n_f32(slow);
                for (; i < n; ++i) {
                    const float32x2_t gr0 = vld1_dup_f32(releaseDb + i);
                    fastV = vmax_f32(gr0, vmla_f32(vmul_f32(take, gr0), keep, fastV));
                    slowV = vmla_f32(slowV, vsub_f32(fastV, slowV), vbsl_f32(neonGreater(fastV, slowV), rise, fall));
                    const float32x2_t gr = vmax_f32(fastV, vmul_f32(share, slowV));
                    vst1_lane_f32(releaseDb + i, gr, 0);
                    largestV = vmax_f32(largestV, gr);
                }
                slow = vget_lane_f32(slowV, 0);
            } else {
                for (; i < n; ++i) {
                    const float32x2_t gr0 = vld1_dup_f32(releaseDb + i);
                    fastV = vmax_f32(gr0, vmla_f32(vmul_f32(take, gr0), keep, fastV));
                    vst1_lane_f32(releaseDb + i, fastV, 0);
                    largestV = vmax_f32(largestV, fastV);
                }
            }
            fast = vget_lane_f32(fastV, 0);
            largest = vget_lane_f32(largestV, 0);
        }
#endif
        if (settings_.autoRelease) {
            const float c = fastCoeff_, rise = slowRise_, fall = slowFall_;
            for (; i < n; ++i) {
                const float gr0 = releaseDb[i];
                fast = std::max(gr0, c * fast + (1.0f - c) * gr0);
                slow += (fast - slow) * (fast > slow ? rise : fall);
                const float gr = std::max(fast, 0.75f * slow);
                releaseDb[i] = gr;
                largest = std::max(largest, gr);
            }
        } else {
            const float c = releaseCoeff_;
            for (; i < n; ++i) {
                const float gr0 = releaseDb[i];
                fast = std::max(gr0, c * fast + (1.0f - c) * gr0);
                releaseDb[i] = fast;
                largest = std::max(largest, fast);
            }
        }
        releaseDb_ = fast;
        slowDb_ = slow;
        blockGrDb = largest;
    }

    // 12. The gain with its make-up: min(average, 2^(-release dB / 6.02)) while the release is on,
    // times 2^(make-up dB / 6.02) while there is make-up.
    float gain[kChunkFrames];
    i = 0;
#if defined(QM_VECTOR_LANES)
    for (; i + 4 <= n; i += 4) {
        // The gain of each lane depends on its frame's three inputs alone.
        if (i > 0 && sameBits4(average + i, average + i - 4) && sameBits4(releaseDb + i, releaseDb + i - 4) &&
            sameBits4(makeupAt + i, makeupAt + i - 4)) {
            storeLanes(gain + i, loadLanes<Float4>(gain + i - 4));
            continue;
        }
        // An exponent that no lane takes is not formed (1 x g is g).
        const Float4 g = loadLanes<Float4>(average + i), gr = loadLanes<Float4>(releaseDb + i);
        Float4 limited = g;
        if (anyLane(gr > 0.00001f)) {
            const Float4 release = fastExp2Lanes(-gr * 0.1660964f);
            limited = gr > 0.00001f ? (release < g ? release : g) : g;
        }
        const Float4 makeupDb = loadLanes<Float4>(makeupAt + i);
        if (anyLane(!(makeupDb <= 0.00001f))) {
            const Float4 exponent = makeupDb * 0.1660964f;
            const Float4 makeup = makeupDb <= 0.00001f ? Float4{} + 1.0f
                                                       : fastExp2Lanes(126.0f < exponent ? Float4{} + 126.0f : exponent);
            limited = makeup * limited;
        }
        storeLanes(gain + i, limited);
    }
#elif defined(__ARM_NEON)
    // 32-bit ARM has no double lanes: the exponents four frames at a time (the float part in NEON, the
    // scalar bits), only when a lane takes them; a make-up of 1 and a gain without release leave the
    // product exactly the average.
    {
        const float32x4_t floor = vdupq_n_f32(0.00001f);
        for (; i + 4 <= n; i += 4) {
            if (i > 0 && sameBits4(average + i, average + i - 4) && sameBits4(releaseDb + i, releaseDb + i - 4) &&
                sameBits4(makeupAt + i, makeupAt + i - 4)) {
                vst1q_f32(gain + i, vld1q_f32(gain + i - 4));
                continue;
            }
            const float32x4_t g = vld1q_f32(average + i), gr = vld1q_f32(releaseDb + i);
            float32x4_t limited = g;
            const uint32x4_t releasing = neonGreater(gr, floor);
            if (neonAnySet(releasing)) {
                float release[4];
                vst1q_f32(release, gr);
                // The audio thread flushes subnormals, as 32-bit NEON does.
                exp2_lanes_detail::exp2Of<true>(release, 4, [](float32x4_t x) { return vmulq_n_f32(vnegq_f32(x), 0.1660964f); },
                                                [](float x) { return -x * 0.1660964f; });
                const float32x4_t r = vld1q_f32(release);
                limited = vbslq_f32(releasing, vbslq_f32(neonGreater(g, r), r, g), g);  // std::min(g, release)
            }
            const float32x4_t makeupDb = vld1q_f32(makeupAt + i);
            const uint32x4_t rests = neonGreaterOrEqual(floor, makeupDb);  // makeupDb <= 0.00001f
            if (neonAnySet(vmvnq_u32(rests))) {
                float makeup[4];
                for (int j = 0; j < 4; ++j) makeup[j] = std::min(makeupAt[i + j] * 0.1660964f, 126.0f);
                exp2_lanes_detail::exp2Of<true>(makeup, 4, [](float32x4_t x) { return x; }, [](float x) { return x; });
                limited = vbslq_f32(rests, limited, vmulq_f32(vld1q_f32(makeup), limited));
            }
            vst1q_f32(gain + i, limited);
        }
    }
#endif
    for (; i < n; ++i) {
        float g = average[i];
        const float gr = releaseDb[i];
        if (gr > 0.00001f) g = std::min(g, fastExp2(-gr * 0.1660964f));
        const float makeupDb = makeupAt[i];
        const float makeup = makeupDb <= 0.00001f ? 1.0f : fastExp2(std::min(makeupDb * 0.1660964f, 126.0f));
        gain[i] = makeup * g;
    }

    // 13. Delay of exactly L frames, hard ceiling. Both channels are copied first: an aliased block
    // feeds the same frames to both rings, as the frame-by-frame reads did.
    float delayedLeft[kChunkFrames], delayedRight[kChunkFrames];
    std::copy_n(left, n, delayedLeft);
    std::copy_n(right, n, delayedRight);
    delayLeft_.delayRun(delayedLeft, n, lookAhead_);
    delayRight_.delayRun(delayedRight, n, lookAhead_);
    applyClamped(gain, delayedLeft, left, n, ceilingAmp_);
    applyClamped(gain, delayedRight, right, n, ceilingAmp_);
    warmupFrames = std::max(0, warmupFrames - n);
}

}  // namespace qm::suite
