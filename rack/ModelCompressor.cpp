#include "rack/ModelCompressor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "data/ParameterDescriptors.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/LearnerLanes.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/SampleBoundsSpan.h"
#include "rack/dsp/FastMathLanes.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/Log2Lanes.h"
#include "rack/dsp/FloatRange.h"
#include "rack/dsp/SoftKnee.h"
#include "platform/FloatMode.h"

namespace qm::suite {

namespace {

constexpr float kRatioLimitSetting = 19.95f;  // "comp_ratio" at its top end reads as a limit
constexpr float kButterworthQf = 0.7071f;      // 2 Q = 1.4142
// The colour polynomial's input is bounded so that its cube stays finite in float (a level no audio
// reaches: 240 dBFS). NaN becomes 0.
constexpr float kMaxColourSample = 1e12f;

float boundedColourSample(float x) noexcept {
    if (!(x == x)) return 0.0f;
    return x > kMaxColourSample ? kMaxColourSample : (x < -kMaxColourSample ? -kMaxColourSample : x);
}


// 10^(l / 10) of each bin's centre level l = -94 + i + 0.5. The detector offset would scale every
// weight alike, which cancels in the ratio of the make-up estimate.
const std::array<double, ModelCompressor::kBins> kBinPower = [] {
    std::array<double, ModelCompressor::kBins> p{};
    for (int i = 0; i < ModelCompressor::kBins; ++i) p[static_cast<std::size_t>(i)] = std::pow(10.0, (-93.5 + i) / 10.0);
    return p;
}();

#if defined(__ARM_NEON) && !defined(__aarch64__)
// Lanes held to +-bound, NaN read as 0: NEON's minimum and maximum turn any NaN into the default NaN,
// whose bits are then cleared (GCC runs NEON's float comparisons lane by lane on 32-bit ARM).
inline float32x2_t boundedLanes(float32x2_t x, float bound) noexcept {
    const float32x2_t held = vmax_f32(vmin_f32(x, vdup_n_f32(bound)), vdup_n_f32(-bound));
    const uint32x2_t nan = vceq_u32(vreinterpret_u32_f32(held), vdup_n_u32(0x7FC00000u));
    return vreinterpret_f32_u32(vbic_u32(vreinterpret_u32_f32(held), nan));
}

// 32-bit ARM (no double lanes): the colour of m frames of both channels side by side in two float
// lanes (wetR == wetL for one channel: its lane runs alike and only the left state moves). The
// low-pass's corner lies at 4 kHz or below, where float's rounding sits far under the colour it
// feeds; its states live in the channels' double ones between runs.
void colourFloatLanes(const BiquadCoeffs& c, BiquadState* state, float* settle, float even, float odd, float step,
                      const float* amount, float* wetL, float* wetR, int m) noexcept {
    const bool stereo = wetR != wetL;
    const float32x2_t b0 = vdup_n_f32(float(c.b0)), b1 = vdup_n_f32(float(c.b1)), b2 = vdup_n_f32(float(c.b2));
    const float32x2_t a1 = vdup_n_f32(float(c.a1)), a2 = vdup_n_f32(float(c.a2));
    const int r = stereo ? 1 : 0;
    float32x2_t s1 = {float(state[0].s1), float(state[r].s1)}, s2 = {float(state[0].s2), float(state[r].s2)};
    float32x2_t held = {settle[0], settle[r]};
    for (int j = 0; j < m; ++j) {
        float32x2_t wet = vld1_dup_f32(wetL + j);
        wet = vld1_lane_f32(wetR + j, wet, 1);
        const float32x2_t x = boundedLanes(wet, kSampleBound);
        const float32x2_t lowPassed = vmla_f32(s1, b0, x);
        s1 = vmls_f32(vmla_f32(s2, b1, x), a1, lowPassed);
        s2 = vmls_f32(vmul_f32(b2, x), a2, lowPassed);
        const float32x2_t y = boundedLanes(lowPassed, kMaxColourSample);
        // even y y + odd y y y, in that order
        const float32x2_t h = vmla_f32(vmul_f32(vmul_n_f32(y, even), y), vmul_f32(vmul_n_f32(y, odd), y), y);
        held = vmla_n_f32(held, vsub_f32(h, held), step);
        wet = vmla_f32(wet, vsub_f32(h, held), vld1_dup_f32(amount + j));
        vst1_lane_f32(wetL + j, wet, 0);
        if (stereo) vst1_lane_f32(wetR + j, wet, 1);
    }
    for (int k = 0; k <= r; ++k) {
        state[k].s1 = s1[k];
        state[k].s2 = s2[k];
        settle[k] = held[k];
    }
}
#endif

}  // namespace

GainCurve modelGainCurve(int model, float ratio, float kneeDb, float rangeDb) noexcept {
    const int m = model < 0 ? 0 : (model > 7 ? 7 : model);
    const bool limit = ratio >= kRatioLimitSetting;
    float r = limit ? 100.0f : std::max(ratio, 1.0f);
    const float userKneeDb = std::max(kneeDb, 0.0f);
    GainCurve c;
    c.kneeDb = compressorModel(m).kneeDb + userKneeDb;
    c.rangeDb = rangeDb;
    if (m == kModelDistress) {
        c.kneeDb += 24.0f / std::pow(r, 0.7f);
    } else if (m == kModelVariMu) {
        c.setExponential(8.0f + 0.5f * userKneeDb);
    } else if (m == kModelFet76 && limit) {
        r = 14.0f;
        c.kneeDb += 8.0f;
        c.levelOffsetDb = 3.0f;
    }
    c.slope = 1.0f - 1.0f / r;
    return c;
}

void setModelSlowEnvelope(GainEnvelopeCoeffs& coeffs, const CompressorModel& row, float releaseMs,
                          float autoReleasePercent, double sampleRateHz) noexcept {
    coeffs.slowRise = onePoleCoeff(row.slowAttackMs * 0.001, sampleRateHz);
    const double fallMs = std::max(static_cast<double>(row.slowReleaseMinMs),
                                   static_cast<double>(releaseMs) * row.slowReleaseFactor);
    coeffs.slowFall = fallMs > 0.0 ? onePoleCoeff(fallMs * 0.001, sampleRateHz) : 1.0f;
    coeffs.slowShare =
        clampf(row.slowShareBase + row.slowSharePerAutoRelease * autoReleasePercent / 100.0f, 0.0f, 0.9f);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void ModelCompressor::prepare(double sampleRateHz) noexcept {
    sampleRateHz_ = sampleRateHz;
    ramp.setFadeSeconds(0.015, sampleRateHz);
    ramp.current = 0.0f;
    ramp.target = 0.0f;
    histogramStep_ = onePoleCoeff(0.01, sampleRateHz);
    glideStep_ = onePoleControlCoeff(0.06, sampleRateHz, kControlFrames);
    colourSettleStep_ = onePoleCoeff(0.008, sampleRateHz);
    controlSeconds_ = static_cast<float>(kControlFrames / sampleRateHz);
    makeupLearnStep_ = static_cast<float>(kControlFrames / (3.0 * sampleRateHz));

    inputWeighting_.prepare(sampleRateHz);
    outputWeighting_.prepare(sampleRateHz);
    // Colour low-pass at min(0.2 fs, 4 kHz): the polynomial works on the lower spectrum only.
    colourLowPass_ = designCookbookBiquad(kBiquadLowPass, sampleRateHz, std::min(0.2 * sampleRateHz, 4000.0),
                                          kButterworthQf, 0.0);
    sideChainDesigned_ = false;

    // The defaults stand in until the rack re-applies the user's settings; the make-up learning
    // belongs to those, so the defaults' fingerprint must not restart it.
    const float fingerprint = fingerprint_, base = makeupBase;
    const double learnedInput = learnedInput_, learnedOutput = learnedOutput_;
    const std::int64_t count = learnCount_;
    applySettings(descriptorDefaults(ModelCompressor::kRowModel, ModelCompressor::kRowColour), false);
    fingerprint_ = fingerprint;
    makeupBase = base;
    learnedInput_ = learnedInput;
    learnedOutput_ = learnedOutput;
    learnCount_ = count;
    clearAudioState();
}

void ModelCompressor::reset() noexcept { clearAudioState(); }

void ModelCompressor::clearAudioState() noexcept {
    frameCounter_ = 0;
    rmsMeanSquare_ = 0.0f;
    histogramMeanSquare_ = 0.0f;
    gain_.reset();
    colourSettle_[0] = colourSettle_[1] = 0.0f;
    inputLoudness_ = outputLoudness_ = 0.0f;
    lowCutState_.reset();
    presenceState_.reset();
    colourState_[0].reset();
    colourState_[1].reset();
    inputWeighting_.reset();
    outputWeighting_.reset();
}

void ModelCompressor::clearLevelStatistics() noexcept {
    for (float& b : histogram) b = 0.0f;
    histogramTotal = 0.0f;
    accumulatorSeconds_ = 0.0f;
    heldLevelDb_ = -200.0f;
    autoMakeupDb_ = 0.0f;
    rawMakeupDb_ = 0.0f;
    learnedInput_ = learnedOutput_ = 0.0;
    learnCount_ = 0;
}

void ModelCompressor::restoreLearned(const float* bins, float makeup) noexcept {
    double sum = 0.0;
    for (int i = 0; i < kBins; ++i) {
        histogram[i] = bins[i] > 0.0f && bins[i] < 1e9f ? bins[i] : 0.0f;
        sum += histogram[i];
    }
    histogramTotal = static_cast<float>(sum);
    makeupFactor = makeup >= 0.8f && makeup <= 2.0f ? makeup : 0.0f;
    makeupBase = makeupFactor;
}

// ---------------------------------------------------------------------------------------------
// Settings

void ModelCompressor::designSideChain(float lowCutHz, float presenceDb) noexcept {
    designedLowCutHz_ = lowCutHz;
    designedPresenceDb_ = presenceDb;
    sideChainDesigned_ = true;
    // The cookbook clamps the corner to 5 Hz .. 0.4995 fs.
    lowCut_ = designCookbookBiquad(kBiquadHighPass, sampleRateHz_, lowCutHz, kButterworthQf, 0.0);
    presence_ = designBiquad(kBiquadPeak, sampleRateHz_, std::min(0.3 * sampleRateHz_, 4000.0), 0.8, presenceDb);
}

void ModelCompressor::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    const bool wasOff = ramp.current <= 0.0f && ramp.target <= 0.0f;
    ramp.target = enabled ? 1.0f : 0.0f;

    model_ = nearestIntClamped(s[kRowModel], 0, 7);
    detector_ = nearestInt(s[kRowDetector]);
    const CompressorModel& row = compressorModel(model_);
    rmsInUse_ = detector_ == 1 ? false : (detector_ == 2 ? true : row.rmsDetector != 0);
    const float rmsMs = detector_ == 2 ? 10.0f : row.rmsMs;
    rmsStep_ = rmsMs > 0.0f ? onePoleCoeff(rmsMs * 0.001, sampleRateHz_) : 1.0f;

    const float ratio = s[kRowRatio];
    const bool limit = ratio >= kRatioLimitSetting;
    thresholdDb_ = s[kRowThreshold];
    curve_ = modelGainCurve(model_, ratio, s[kRowKnee], s[kRowRange]);

    const float attackMs = std::max(row.minAttackMs, s[kRowAttack]);
    releaseSettingMs_ = s[kRowRelease];
    envelope_.attack = onePolePole(attackMs * 0.001, sampleRateHz_);
    envelope_.release = onePolePole(std::max(releaseSettingMs_, 1.0f) * 0.001, sampleRateHz_);
    setModelSlowEnvelope(envelope_, row, releaseSettingMs_, s[kRowAutoRelease], sampleRateHz_);

    manualMakeupDb_ = s[kRowMakeup];
    autoMakeupOn_ = s[kRowAutoMakeup] > 0.5f;
    mixTarget_ = s[kRowMix] / 100.0f;
    colourTarget_ = s[kRowColour] / 100.0f * (model_ == kModelFet76 && limit ? 1.6f : 1.0f);
    evenColour_ = row.evenColour;
    oddColour_ = row.oddColour;

    const float lowCutHz = s[kRowKeyLowCut];
    const float presenceDb = s[kRowKeyPresence];
    if (!sideChainDesigned_ || lowCutHz != designedLowCutHz_ || presenceDb != designedPresenceDb_)
        designSideChain(lowCutHz, presenceDb);
    emphasisOn_ = presenceDb > 0.05f;

    const float fingerprint = 3.1f * ratio + 1.7f * thresholdDb_ + 0.37f * s[kRowKnee] + 11.0f * model_ +
                              5.0f * detector_ + 0.013f * attackMs + 0.0007f * releaseSettingMs_ +
                              0.19f * curve_.rangeDb + 0.0031f * s[kRowAutoRelease] + 0.0009f * lowCutHz +
                              0.07f * presenceDb;
    if (fingerprint != fingerprint_) {
        // Another setting takes away a different share of the loudness: learn its factor afresh,
        // starting from the one learned so far.
        fingerprint_ = fingerprint;
        makeupBase = makeupFactor;
        learnedInput_ = learnedOutput_ = 0.0;
        learnCount_ = 0;
    }

    estimateMakeup();
    makeupTargetDb_ = manualMakeupDb_ + (autoMakeupOn_ ? autoMakeupDb_ : 0.0f);

    if (wasOff && enabled) {
        makeupCurrentDb_ = makeupTargetDb_;
        mixCurrent_ = mixTarget_;
        colourCurrent_ = colourTarget_;
        clearAudioState();
    }
}

// ---------------------------------------------------------------------------------------------
// Learning

void ModelCompressor::estimateMakeup() noexcept {
    if (!(histogramTotal >= 1.0f)) {
        autoMakeupDb_ = rawMakeupDb_ = 0.0f;
        return;
    }
    // The detector's allowance over the histogram's mean-square level: the model's crest (3.5 dB for
    // a peak detector), plus what a longer release holds the reduction up by.
    float allowanceDb = detector_ == 1 ? 3.5f : (detector_ == 2 ? 0.0f : compressorModel(model_).crestDb);
    // 0 at 60 ms, 1 from 1 s: 0.24637218 = 1 / log2(1000 / 60).
    const float q = clampf(0.24637218f * std::log2(std::max(releaseSettingMs_, 1.0f) / 60.0f), 0.0f, 1.0f);
    allowanceDb += 1.0f + 0.9f * q;
    if (!rmsInUse_) allowanceDb += 0.3f + 1.3f * q;

    double weighted = 0.0, reduced = 0.0;
    for (int i = 0; i < kBins; ++i) {
        const float count = histogram[i];
        if (!(count > 0.0f)) continue;
        const float levelDb = -94.0f + static_cast<float>(i) + 0.5f + detectorOffsetDb;
        const float g = curve_.reductionDb(levelDb + allowanceDb, thresholdDb_);
        const double w = kBinPower[static_cast<std::size_t>(i)] * count;
        weighted += w;
        reduced += w * std::exp(-0.23025850929940458 * g);  // 10^(-g / 10)
    }
    const double raw = reduced > 0.0 ? 10.0 * std::log10(weighted / reduced) : 0.0;
    rawMakeupDb_ = raw >= 0.0 ? static_cast<float>(std::min(raw, 24.0)) : 0.0f;  // NaN gives 0
    const float factor = makeupFactor > 0.0f ? makeupFactor : defaultMakeupFactor();
    autoMakeupDb_ = clampf(rawMakeupDb_ * factor, 0.0f, 24.0f);
}

void ModelCompressor::updateHistogram() noexcept {
    const float levelDb = 3.0103f * fastLog2(histogramMeanSquare_ + 1e-30f) + 3.0103f;  // mean square + 3.01 dB
    sideChainLevelDb_ = levelDb;
    if (learningHold) return;
    heldLevelDb_ = levelDb > heldLevelDb_ ? levelDb : heldLevelDb_ - controlSeconds_;  // falls 1 dB/s
    if (!(levelDb > -65.0f && levelDb > heldLevelDb_ - 40.0f)) return;

    const float position = std::floor(levelDb - detectorOffsetDb + 94.0f);
    if (!(position == position)) return;  // a NaN offset counts nothing
    const int bin = static_cast<int>(clampf(position, 0.0f, static_cast<float>(kBins - 1)));
    histogram[bin] += controlSeconds_;
    histogramTotal += controlSeconds_;
    accumulatorSeconds_ += controlSeconds_;
    if (accumulatorSeconds_ >= 1.0f) {
        // Once per counted second: forget 1.5 % and re-estimate.
        accumulatorSeconds_ -= 1.0f;
        for (float& b : histogram) b *= 0.985f;
        histogramTotal *= 0.985f;
        estimateMakeup();
    }
}

void ModelCompressor::updateMakeup() noexcept {
    const float input = inputLoudness_, output = outputLoudness_;
    inputLoudness_ = outputLoudness_ = 0.0f;
    if (learningHold) return;
    if (!(sideChainLevelDb_ > -65.0f && sideChainLevelDb_ > heldLevelDb_ - 22.0f)) return;
    if (!std::isfinite(input) || !std::isfinite(output)) return;

    const std::int64_t n = ++learnCount_;
    const auto full = static_cast<std::int64_t>(sampleRateHz_ * 15.0 / kControlFrames);  // 15 s of updates
    const auto start = static_cast<std::int64_t>(sampleRateHz_ * 6.0 / kControlFrames);  // 6 s
    const double weight = 1.0 / static_cast<double>(std::min(n, full));
    learnedInput_ += (input - learnedInput_) * weight;
    // The output with the make-up in use taken out.
    learnedOutput_ += (output * std::pow(10.0, -makeupCurrentDb_ / 10.0) - learnedOutput_) * weight;
    if (n < start || rawMakeupDb_ < 0.5f || !(learnedOutput_ > 0.0)) return;

    // How much of the estimated reduction the loudness actually lost.
    const double ratio = 10.0 * std::log10(learnedInput_ / learnedOutput_) / rawMakeupDb_;
    const float base = makeupBase > 0.0f ? makeupBase : defaultMakeupFactor();
    const double confidence = std::clamp(static_cast<double>(n - start) / static_cast<double>(full - start), 0.0, 1.0);
    const double target = base + (std::clamp(ratio, 0.8, 2.0) - base) * confidence;
    if (!std::isfinite(target)) return;
    if (!(makeupFactor > 0.0f)) makeupFactor = base;
    makeupFactor += static_cast<float>(target - makeupFactor) * makeupLearnStep_;  // a 3 s glide
    autoMakeupDb_ = clampf(rawMakeupDb_ * makeupFactor, 0.0f, 24.0f);
}

// ---------------------------------------------------------------------------------------------
// Processing

float ModelCompressor::sideChain(float mid) noexcept {
    float k = lowCutState_.process(lowCut_, mid);
    if (emphasisOn_) k = presenceState_.process(presence_, k);
    histogramMeanSquare_ += (k * k - histogramMeanSquare_) * histogramStep_;
    return k;
}

void ModelCompressor::countFrame() noexcept {
    if (++frameCounter_ < kControlFrames) return;
    frameCounter_ = 0;
    updateHistogram();
}

void ModelCompressor::controlTick() noexcept {
    updateMakeup();
    updateHistogram();
    const auto glide = [this](float& current, float target, float within) {
        const float d = target - current;
        current = std::fabs(d) <= within ? target : current + d * glideStep_;
    };
    glide(mixCurrent_, mixTarget_, 0.0001f);
    glide(colourCurrent_, colourTarget_, 0.0001f);
    makeupTargetDb_ = manualMakeupDb_ + (autoMakeupOn_ ? autoMakeupDb_ : 0.0f);
    glide(makeupCurrentDb_, makeupTargetDb_, 0.001f);
}

void ModelCompressor::detect(const float* left, const float* right, int frames) noexcept {
    // sideChain's steps in runs that end on a control tick, the states and the mean square in locals.
    const float step = histogramStep_;
    for (int from = 0; from < frames;) {
        const int n = std::max(1, std::min(frames - from, kControlFrames - frameCounter_));
        BiquadState lowCut = lowCutState_, presence = presenceState_;
        float meanSquare = histogramMeanSquare_;
        // The run's mids first, in lanes (boundedMids): the per-frame branches cost more than the sums.
        float mids[kControlFrames];
        boundedMids(left + from, right + from, mids, static_cast<std::size_t>(n));
        // BiquadState::process's steps with the learners' multiply-adds: only the histogram reads them.
        const auto section = [](const BiquadCoeffs& c, BiquadState& st, float x) {
            return static_cast<float>(biquadStepLearn(c, st.s1, st.s2, static_cast<double>(x)));
        };
        for (int i = 0; i < n; ++i) {
            float k = section(lowCut_, lowCut, mids[i]);
            if (emphasisOn_) k = section(presence_, presence, k);
            meanSquare = learnPowerStep(meanSquare, k, step);
        }
        lowCutState_ = lowCut;
        presenceState_ = presence;
        histogramMeanSquare_ = meanSquare;
        frameCounter_ += n - 1;
        countFrame();
        from += n;
    }
}

// Colour: y = low-passed wet; h = even y^2 + odd y^3; the 8 ms average N of h is taken out so the even
// term does not shift the baseline; wet + (h - N) x amount.
float ModelCompressor::colour(int channel, float wet, float amount) noexcept {
    return colourFrom(channel, colourState_[channel].process(colourLowPass_, boundedSample(wet)), wet, amount);
}

// The colour of `wet` from its low-passed sample.
float ModelCompressor::colourFrom(int channel, float lowPassed, float wet, float amount) noexcept {
    const float y = boundedColourSample(lowPassed);
    const float h = evenColour_ * y * y + oddColour_ * y * y * y;
    float& settle = colourSettle_[channel];
    settle += (h - settle) * colourSettleStep_;
    return wet + (h - settle) * amount;
}

#if defined(__ARM_NEON) && !defined(__aarch64__)
// 32-bit ARM, where the thread flushes subnormals (as NEON always does): the reductions of a run's
// levels as passes, bit for bit as GainEnvelope::next of GainCurve::reductionDb frame by frame. The
// soft knee four frames a vector (the exponential curve and a range limit the frame reaches per frame),
// then the envelope in lane 0 of NEON's two-lane registers (VFP's comparisons each move their flags to
// the core; the slow fall's quotient in VFP); its maxima are the comparisons' for finite values but for
// the sign of a zero, which no gain reads. Returns the frames done: all, or none where a level or a
// state is not finite (the frame-by-frame steps then run).
int ModelCompressor::curveAndEnvelope(const float* levelDb, float* reductionDb, int n, float& largestDb) noexcept {
    GainEnvelope& e = gain_;
    if (!(std::isfinite(e.peakDb) && std::isfinite(e.smoothDb) && std::isfinite(e.slowDb) && std::isfinite(largestDb)))
        return 0;
    const float threshold = thresholdDb_, offset = curve_.levelOffsetDb;
    const float32x4_t finiteBound = vdupq_n_f32(std::numeric_limits<float>::max());
    uint32x4_t finite = vdupq_n_u32(~0u);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        const float32x4_t level = vld1q_f32(levelDb + j);
        finite = vandq_u32(finite, vcaleq_f32(level, finiteBound));
        vst1q_f32(reductionDb + j, vaddq_f32(vsubq_f32(level, vdupq_n_f32(threshold)), vdupq_n_f32(offset)));
    }
    if (neonAnySet(vmvnq_u32(finite))) return 0;
    for (; j < n; ++j) {
        if (!std::isfinite(levelDb[j])) return 0;
        reductionDb[j] = levelDb[j] - threshold + offset;
    }
    if (curve_.exponential) {
        for (j = 0; j < n; ++j) reductionDb[j] = curve_.curveDb(reductionDb[j]);
    } else {
        // over - 0 is over: the knee of the level's excess as reductionDb forms it.
        softKneeReductionDbInPlace(reductionDb, n, 0.0f, curve_.kneeDb, curve_.slope);
    }
    if (curve_.rangeDb < 39.5f)
        for (j = 0; j < n; ++j) reductionDb[j] = rangeLimitedReductionDb(reductionDb[j], curve_.rangeDb);

    const GainEnvelopeCoeffs& c = envelope_;
    const float32x2_t release = vdup_n_f32(c.release), releaseTake = vdup_n_f32(1.0f - c.release);
    const float32x2_t attack = vdup_n_f32(c.attack), attackTake = vdup_n_f32(1.0f - c.attack);
    const float32x2_t rise = vdup_n_f32(c.slowRise), fall = vdup_n_f32(c.slowFall), share = vdup_n_f32(c.slowShare);
    const float32x2_t base = vdup_n_f32(0.6f), perDb = vdup_n_f32(0.08f);
    float32x2_t peak = vdup_n_f32(e.peakDb), smooth = vdup_n_f32(e.smoothDb), slow = vdup_n_f32(e.slowDb);
    float32x2_t last = vdup_n_f32(e.finalDb), largest = vdup_n_f32(largestDb);
    for (j = 0; j < n; ++j) {
        const float32x2_t r = vld1_dup_f32(reductionDb + j);
        peak = vmax_f32(r, vmla_f32(vmul_f32(releaseTake, r), release, peak));
        smooth = vmla_f32(vmul_f32(attackTake, peak), attack, smooth);
        const float32x2_t diff = vsub_f32(smooth, slow);
        const float falling = vget_lane_f32(vmul_f32(diff, fall), 0) / vget_lane_f32(vmla_f32(base, perDb, slow), 0);
        slow = vadd_f32(slow, vbsl_f32(neonGreater(smooth, slow), vmul_f32(diff, rise), vdup_n_f32(falling)));
        last = vmax_f32(smooth, vmul_f32(share, slow));
        vst1_lane_f32(reductionDb + j, last, 0);
        largest = vmax_f32(largest, last);
    }
    e.peakDb = vget_lane_f32(peak, 0);
    e.smoothDb = vget_lane_f32(smooth, 0);
    e.slowDb = vget_lane_f32(slow, 0);
    e.finalDb = vget_lane_f32(last, 0);
    largestDb = vget_lane_f32(largest, 0);
    return n;
}
#endif

void ModelCompressor::process(StereoBlock block, int frames) noexcept {
    if (ramp.current <= 0.0f && ramp.target <= 0.0f) {
        detect(block.left, block.right, frames);
        return;
    }
    if (frames <= 0) return;
    const ActivityRamp::Span span = ramp.advance(frames);
    const bool stereo = !block.aliased();
    float* left = block.left;
    float* right = block.right;
    float blockMaxDb = 0.0f;
#if defined(QM_VECTOR_LANES)
    // The input's and the output's loudness filters side by side, bit for bit as each alone.
    KWeightingPair weighting(inputWeighting_, outputWeighting_);
    BiquadPair colourLanes(colourLowPass_, colourLowPass_, colourState_[0], colourState_[1]);
#endif

    // Frames [from + j0, from + j1) of a run: gain with make-up, loudness, colour, mix.
    float level[kControlFrames], reduction[kControlFrames], gain[kControlFrames];
    const auto gains = [&](int j0, int j1) {
        const float makeupDb = makeupCurrentDb_;
        int j = j0;
#if defined(QM_VECTOR_LANES)
        for (; j + 4 <= j1; j += 4) {
            const Float4 r = loadLanes<Float4>(reduction + j);
            storeLanes(gain + j, makeupDb == r ? Float4{} + 1.0f : fastExp2Lanes((makeupDb - r) * 0.1660964f));
        }
#endif
#if defined(__ARM_NEON) && !defined(__aarch64__)
        // 32-bit ARM: the exponents as a span (the float part in NEON, the scalar bits; the audio thread
        // flushes subnormals as its NEON does).
        if (j1 - j >= 4) {
            std::copy(reduction + j, reduction + j1, gain + j);
            exp2_lanes_detail::exp2Of<true>(
                gain + j, static_cast<std::size_t>(j1 - j),
                [makeupDb](float32x4_t r) { return vmulq_n_f32(vsubq_f32(vdupq_n_f32(makeupDb), r), 0.1660964f); },
                [makeupDb](float r) { return (makeupDb - r) * 0.1660964f; });
            // A reduction equal to the make-up leaves a gain of exactly 1, four frames a vector (the
            // loop per frame reloaded the captured arrays each step).
            int k = j;
            const float32x4_t makeupV = vdupq_n_f32(makeupDb), one = vdupq_n_f32(1.0f);
            for (; k + 4 <= j1; k += 4) {
                uint32x4_t same;
                __asm__("vceq.f32 %q0, %q1, %q2" : "=w"(same) : "w"(vld1q_f32(reduction + k)), "w"(makeupV));
                vst1q_f32(gain + k, vbslq_f32(same, one, vld1q_f32(gain + k)));
            }
            for (; k < j1; ++k)
                if (makeupDb == reduction[k]) gain[k] = 1.0f;
            j = j1;
        }
#endif
        for (; j < j1; ++j)
            gain[j] = makeupDb == reduction[j] ? 1.0f : fastExp2((makeupDb - reduction[j]) * 0.1660964f);
    };
    const auto renderFrames = [&](int from, int j0, int j1) {
        gains(j0, j1);
        for (int j = j0; j < j1; ++j) {
            const int i = from + j;
            const float l = left[i];
            const float r = stereo ? right[i] : l;
            const float mid = boundedSample(0.5f * l + 0.5f * r);
            const float g = gain[j];
            float wetL = l * g;
            float wetR = stereo ? r * g : wetL;

            const float outMid = boundedSample(0.5f * wetL + 0.5f * wetR);
#if defined(QM_VECTOR_LANES)
            const Float2 weighted = weighting.process(Float2{mid, outMid});
            const float inK = weighted[0], outK = weighted[1];
#else
            const float inK = inputWeighting_.process(mid);
            const float outK = outputWeighting_.process(outMid);
#endif
            inputLoudness_ += inK * inK;
            outputLoudness_ += outK * outK;

            if (colourCurrent_ > 0.0005f) {
                // Vari-Mu colours more the harder it works.
                const float amount =
                    model_ == kModelVariMu ? colourCurrent_ * (1.0f + 0.1f * reduction[j]) : colourCurrent_;
#if defined(QM_VECTOR_LANES)
                if (stereo) {
                    // Both channels' low-passes side by side, bit for bit as colour() runs each.
                    const Double2 y = colourLanes.process(Double2{boundedSample(wetL), boundedSample(wetR)});
                    wetL = colourFrom(0, static_cast<float>(y[0]), wetL, amount);
                    wetR = colourFrom(1, static_cast<float>(y[1]), wetR, amount);
                } else {
                    wetL = colour(0, wetL, amount);
                }
#elif defined(__ARM_NEON)
                colourFloatLanes(colourLowPass_, colourState_, colourSettle_, evenColour_, oddColour_, colourSettleStep_,
                                 &amount, &wetL, stereo ? &wetR : &wetL, 1);
#else
                wetL = colour(0, wetL, amount);
                if (stereo) wetR = colour(1, wetR, amount);
#endif
            }

            const float weight = span.weight(i) * mixCurrent_;
            left[i] = l + (wetL - l) * weight;
            if (stereo) right[i] = r + (wetR - r) * weight;
        }
    };
#if defined(__ARM_NEON) && !defined(__aarch64__)
    // 32-bit ARM (no double lanes): the frames' steps as passes over the run, each with the per-frame
    // form's operations in its order: the wet and both mids in NEON lanes, the two loudness filters one
    // after the other with their states in registers, the colour a channel at a time, the mix in lanes.
    // A run of a few frames (the tick's) takes the per-frame form: the passes' set-up costs more there.
    const auto render = [&](int from, int j0, int j1) {
        const int m = j1 - j0;
        if (m < 4) {
            renderFrames(from, j0, j1);
            return;
        }
        gains(j0, j1);
        float* const l = left + from + j0;
        float* const r = (stereo ? right : left) + from + j0;
        const float* const g = gain + j0;
        float wetL[kControlFrames], wetR[kControlFrames], inK[kControlFrames], outK[kControlFrames];
        int j = 0;
        for (; j + 4 <= m; j += 4) {
            const float32x4_t gj = vld1q_f32(g + j);
            vst1q_f32(wetL + j, vmulq_f32(vld1q_f32(l + j), gj));
            if (stereo) vst1q_f32(wetR + j, vmulq_f32(vld1q_f32(r + j), gj));
        }
        for (; j < m; ++j) {
            wetL[j] = l[j] * g[j];
            if (stereo) wetR[j] = r[j] * g[j];
        }
        const auto count = static_cast<std::size_t>(m);
        boundedMids(l, r, inK, count);
        boundedMids(wetL, stereo ? wetR : wetL, outK, count);
        inputWeighting_.process(inK, inK, count);
        outputWeighting_.process(outK, outK, count);
        float inputSum = inputLoudness_, outputSum = outputLoudness_;
        for (j = 0; j < m; ++j) {
            inputSum += inK[j] * inK[j];
            outputSum += outK[j] * outK[j];
        }
        inputLoudness_ = inputSum;
        outputLoudness_ = outputSum;

        if (colourCurrent_ > 0.0005f) {
            // Vari-Mu colours more the harder it works.
            const float current = colourCurrent_;
            float amount[kControlFrames];
            if (model_ == kModelVariMu) {
                j = 0;
                for (; j + 4 <= m; j += 4)
                    vst1q_f32(amount + j, vmulq_n_f32(vmlaq_n_f32(vdupq_n_f32(1.0f), vld1q_f32(reduction + j0 + j), 0.1f), current));
                for (; j < m; ++j) amount[j] = current * (1.0f + 0.1f * reduction[j0 + j]);
            } else {
                std::fill(amount, amount + m, current);
            }
            colourFloatLanes(colourLowPass_, colourState_, colourSettle_, evenColour_, oddColour_, colourSettleStep_,
                             amount, wetL, stereo ? wetR : wetL, m);
        }

        const float mixNow = mixCurrent_;
        j = 0;
        for (; j + 4 <= m; j += 4) {
            const float i1 = static_cast<float>(from + j0 + j + 1);
            const float32x4_t frame = {i1, i1 + 1.0f, i1 + 2.0f, i1 + 3.0f};
            const float32x4_t weight =
                vmulq_n_f32(vaddq_f32(vdupq_n_f32(span.start), vmulq_n_f32(frame, span.increment)), mixNow);
            const float32x4_t dryL = vld1q_f32(l + j);
            vst1q_f32(l + j, vaddq_f32(dryL, vmulq_f32(vsubq_f32(vld1q_f32(wetL + j), dryL), weight)));
            if (stereo) {
                const float32x4_t dryR = vld1q_f32(r + j);
                vst1q_f32(r + j, vaddq_f32(dryR, vmulq_f32(vsubq_f32(vld1q_f32(wetR + j), dryR), weight)));
            }
        }
        for (; j < m; ++j) {
            const float weight = span.weight(from + j0 + j) * mixNow;
            l[j] = l[j] + (wetL[j] - l[j]) * weight;
            if (stereo) r[j] = r[j] + (wetR[j] - r[j]) * weight;
        }
    };
#else
    const auto& render = renderFrames;
#endif

    // Runs that end on a control tick. In each: the side chain and the reduction frame by frame (the
    // levels' logarithms four frames a vector), then the frames before the tick with the glided values
    // they had, the tick (it reads the loudness of the frames before it), and the tick's frame.
    for (int from = 0; from < frames;) {
        const int n = std::min(frames - from, kControlFrames - frameCounter_);
        const bool tick = frameCounter_ + n >= kControlFrames;
        // The run's mids in lanes, then sideChain's steps with the states and the mean square in locals.
        boundedMids(left + from, (stereo ? right : left) + from, level, static_cast<std::size_t>(n));
        {
            BiquadState lowCut = lowCutState_, presence = presenceState_;
            float meanSquare = histogramMeanSquare_;
            const float step = histogramStep_;
            for (int j = 0; j < n; ++j) {
                float k = lowCut.process(lowCut_, level[j]);
                if (emphasisOn_) k = presence.process(presence_, k);
                meanSquare += (k * k - meanSquare) * step;
                level[j] = k;
            }
            lowCutState_ = lowCut;
            presenceState_ = presence;
            histogramMeanSquare_ = meanSquare;
        }
        int j = 0;
        if (rmsInUse_) {
            for (j = 0; j < n; ++j) {
                rmsMeanSquare_ += (level[j] * level[j] - rmsMeanSquare_) * rmsStep_;
                level[j] = rmsMeanSquare_;
            }
            j = 0;
#if defined(QM_VECTOR_LANES)
            for (; j + 4 <= n; j += 4)
                storeLanes(level + j, 3.0103f * fastLog2Lanes(loadLanes<Float4>(level + j) + 1e-30f) + 3.0103f);
#elif defined(__ARM_NEON)
            for (; j + 4 <= n; j += 4) {
                const float32x4_t db = vmulq_n_f32(fastLog2Lanes(vaddq_f32(vld1q_f32(level + j), vdupq_n_f32(1e-30f))), 3.0103f);
                vst1q_f32(level + j, vaddq_f32(db, vdupq_n_f32(3.0103f)));
            }
#endif
            for (; j < n; ++j) level[j] = 3.0103f * fastLog2(level[j] + 1e-30f) + 3.0103f;
        } else {
#if defined(QM_VECTOR_LANES)
            for (; j + 4 <= n; j += 4) {
                const Float4 k = loadLanes<Float4>(level + j);
                const Float4 magnitude = std::bit_cast<Float4>(std::bit_cast<LaneUint4>(k) & 0x7FFFFFFFu);
                storeLanes(level + j, 6.0206f * fastLog2Lanes(magnitude + 1e-15f));
            }
#elif defined(__ARM_NEON)
            for (; j + 4 <= n; j += 4)
                vst1q_f32(level + j,
                          vmulq_n_f32(fastLog2Lanes(vaddq_f32(vabsq_f32(vld1q_f32(level + j)), vdupq_n_f32(1e-15f))), 6.0206f));
#endif
            for (; j < n; ++j) level[j] = 6.0206f * fastLog2(std::fabs(level[j]) + 1e-15f);
        }
        j = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
        if ((oxl::readFloatMode() & oxl::flushToZeroBits()) != 0) j = curveAndEnvelope(level, reduction, n, blockMaxDb);
#endif
        for (; j < n; ++j) {
            reduction[j] = gain_.next(curve_.reductionDb(level[j], thresholdDb_), envelope_);
            if (reduction[j] > blockMaxDb) blockMaxDb = reduction[j];
        }

        if (tick) {
            frameCounter_ = 0;
            render(from, 0, n - 1);
            controlTick();
            render(from, n - 1, n);
        } else {
            frameCounter_ += n;
            render(from, 0, n);
        }
        from += n;
    }
#if defined(QM_VECTOR_LANES)
    weighting.store(inputWeighting_, outputWeighting_);
    if (stereo) colourLanes.store(colourState_[0], colourState_[1]);
#endif
    reductionMaxDb.note(blockMaxDb);
}

}  // namespace qm::suite
