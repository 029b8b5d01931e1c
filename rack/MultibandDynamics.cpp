#include "rack/MultibandDynamics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "data/CompressorModels.h"
#include "data/ParameterDescriptors.h"
#include "rack/ModelCompressor.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/VectorLanes.h"
#include "rack/dsp/FloatRange.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/NeonDivide.h"
#include "rack/dsp/FastMathLanes.h"
#include "rack/dsp/Log2Lanes.h"
#include "rack/dsp/LearnerLanes.h"
#include "rack/dsp/SvfLanes.h"
#include "rack/dsp/WideClones.h"

namespace qm::suite {

namespace {

// The crossover's input: the sections' overshoot on samples near the float limit would round to inf
// and poison their states, so the input is held to +-1e30 (NaN reads 0). The untouched input path of
// the fades keeps the sample itself.
constexpr float kCrossoverBound = 1e30f;

float crossoverInput(float x) noexcept {
    if (x >= -kCrossoverBound) return x <= kCrossoverBound ? x : kCrossoverBound;
    return x < 0.0f ? -kCrossoverBound : 0.0f;
}


#if defined(QM_VECTOR_LANES)
// boundedSample on every lane.
Float4 boundedLanes(Float4 x) noexcept {
    const Float4 bound = {kSampleBound, kSampleBound, kSampleBound, kSampleBound};
    const Float4 zero = {};
    const Float4 held = x <= bound ? x : bound;
    return x >= -bound ? held : (x < zero ? -bound : zero);
}
#elif defined(__ARM_NEON)
// The same selects written out in NEON (GCC's vector compares run lane by lane in VFP on 32-bit ARM).
Float4 boundedLanes(Float4 x) noexcept {
    const float32x4_t bound = vdupq_n_f32(kSampleBound), low = vnegq_f32(bound), zero = vdupq_n_f32(0.0f);
    const float32x4_t held = vbslq_f32(neonGreaterOrEqual(bound, x.v), x.v, bound);
    const float32x4_t under = vbslq_f32(neonGreater(zero, x.v), low, zero);
    return vbslq_f32(neonGreaterOrEqual(x.v, low), held, under);
}
#endif

#if defined(__aarch64__)
// boundedLanes for the half-rate split's outputs, in two instructions where the selects take six:
// the same bits for every number. Those lanes come from the crossover on inputs held to +-1e30
// (crossoverInput), never NaN; a NaN would meet the bound rather than 0 (only squares are read).
Float4 splitOutputLanes(Float4 x) noexcept {
    return vminnmq_f32(vmaxnmq_f32(x, splat4(-kSampleBound)), splat4(kSampleBound));
}
#elif defined(QM_VECTOR_LANES) || defined(__ARM_NEON)
Float4 splitOutputLanes(Float4 x) noexcept { return boundedLanes(x); }
#endif

// Level in dB of a mean square: the square of a sine's peak (+3.01 dB over its mean square).
float meanSquareDb(float meanSquare) noexcept { return 3.0103f * fastLog2(meanSquare + 1e-30f) + 3.0103f; }

}  // namespace

int MultibandDynamics::bandsForChoice(float choice) noexcept {
    static constexpr int kBands[5] = {3, 4, 6, 8, 16};
    return kBands[nearestIntClamped(choice, 0, 4)];
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void MultibandDynamics::prepare(double sampleRateHz) noexcept {
    sampleRateHz_ = sampleRateHz;
    crossover_.setSampleRate(sampleRateHz);
    crossover_.design(4, 150.0f, 8000.0f);
    bands_ = crossover_.bandCount();
    ramp.setFadeSeconds(0.015, sampleRateHz);
    ramp.current = 0.0f;
    ramp.target = 0.0f;
    statisticsStep_ = onePoleCoeff(0.01, sampleRateHz);
    halfStatisticsStep_ = onePoleCoeff(0.01, 0.5 * sampleRateHz);
    glideStep_ = onePoleControlCoeff(0.06, sampleRateHz, kControlFrames);
    crossfadeStep_ = static_cast<float>(1.0 / (0.01 * sampleRateHz));
    controlSeconds_ = static_cast<float>(kControlFrames / sampleRateHz);
    edgeHz_[0] = edgeHz_[1] = -1.0f;
    edgeTargetHz_[0] = edgeTargetHz_[1] = -1.0f;
    mixCurrent_ = mixTarget_ = 1.0f;
    makeupCurrentDb_ = makeupTargetDb_ = 0.0f;
    crossfade_ = 1.0f;
    pending = false;
    reset();
    applySettings(descriptorDefaults(MultibandDynamics::kRowAuto, MultibandDynamics::kRowThreshold + 15), false);
    reset();
}

void MultibandDynamics::clearBandStates() noexcept {
    for (GainEnvelope& g : gain_) g.reset();
}

void MultibandDynamics::reset() noexcept {
    crossover_.clearStates();
    halfFresh_ = true;
    frameCounter_ = 0;
    clearBandStates();
    for (int k = 0; k < kMaxBands; ++k) rmsMeanSquare_[k] = bandMeanSquare_[k] = 0.0f;
    fullMeanSquare_ = 0.0f;
}

void MultibandDynamics::restoreProfile(const float* levels) noexcept {
    for (int k = 0; k < kMaxBands; ++k) {
        std::fill(std::begin(histogram[k]), std::end(histogram[k]), 0.0f);
        histogramTotal[k] = 0.0f;
        learnedLevelDb[k] = -17.0f;
    }
    hasLearned = false;
    runningMaxDb_ = -200.0f;
    clockSeconds_ = 0.0f;
    bool anyValid = false;
    for (int k = 0; k < kMaxBands; ++k) {
        if (levels[k] > -150.0f && levels[k] < 20.0f) {
            learnedLevelDb[k] = levels[k];
            anyValid = true;
        }
    }
    if (anyValid) {
        hasLearned = true;
        // Seeded around each level (two parts 4 dB under it, one at it), so new learning starts from there.
        for (int k = 0; k < kMaxBands; ++k) {
            const float level = learnedLevelDb[k];
            histogram[k][static_cast<int>(clampf(std::floor(level - 4.0f + 94.0f), 0.0f, kBins - 1.0f))] += 2.0f;
            histogram[k][static_cast<int>(clampf(std::floor(level + 94.0f), 0.0f, kBins - 1.0f))] += 1.0f;
            histogramTotal[k] = 3.0f;
        }
    }
    updateThresholds();
}

// ---------------------------------------------------------------------------------------------
// Settings

float MultibandDynamics::bandCentreHz(int band) const noexcept {
    const int n = bands_;
    if (n < 2) return 1000.0f;
    const int k = std::min(band, n - 1);
    if (k <= 0) return crossover_.splitHz(0) / 1.6f;
    if (k >= n - 1) return crossover_.splitHz(n - 2) * 1.6f;
    return std::sqrt(crossover_.splitHz(k - 1) * crossover_.splitHz(k));
}

void MultibandDynamics::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    const bool wasOff = ramp.target <= 0.0f && ramp.current <= 0.0f;
    ramp.target = enabled ? 1.0f : 0.0f;

    auto_ = s[kRowAuto] > 0.5f;
    model_ = nearestIntClamped(s[kRowModel], 0, 7);
    const CompressorModel& row = compressorModel(model_);
    rmsDetector_ = row.rmsDetector != 0;
    const int bands = bandsForChoice(s[kRowBands]);

    const float low = s[kRowLow], high = s[kRowHigh];
    if (bands != bands_) {
        edgeHz_[0] = edgeTargetHz_[0] = low;
        edgeHz_[1] = edgeTargetHz_[1] = high;
        crossover_.design(bands, low, high);
        crossover_.clearStates();
        clearBandStates();
        if (!wasOff) crossfade_ = 0.0f;
    } else if (low != edgeTargetHz_[0] || high != edgeTargetHz_[1]) {
        edgeTargetHz_[0] = low;
        edgeTargetHz_[1] = high;
        if (wasOff || edgeHz_[0] <= 0.0f) {
            edgeHz_[0] = low;
            edgeHz_[1] = high;
            crossover_.design(bands_, low, high);
            lanesWait_ = kLanesWaitFrames;
        }
    }
    bands_ = crossover_.bandCount();

    curve_ = modelGainCurve(model_, s[kRowRatio], s[kRowKnee], s[kRowRange]);
    attackMs_ = std::max(row.minAttackMs, s[kRowAttack]);
    releaseMs_ = std::max(s[kRowRelease], 5.0f);
    // The slow share takes the model's base plus half its auto-release part.
    setModelSlowEnvelope(slow_, row, releaseMs_, 50.0f, sampleRateHz_);
    rmsStep_ = row.rmsMs > 0.0f ? onePoleCoeff(row.rmsMs * 0.001, sampleRateHz_) : 1.0f;
    updateBandTimes();

    amountDb_ = s[kRowAmount];
    for (int k = 0; k < kMaxBands; ++k) {
        thresholdSettingDb_[k] = s[kRowThreshold + k];
        trimDb_[k] = s[kRowTrim + k];
    }
    mixTarget_ = s[kRowMix] * 0.01f;
    makeupTargetDb_ = s[kRowMakeup];
    updateThresholds();

    if (enabled && wasOff) {
        mixCurrent_ = mixTarget_;
        makeupCurrentDb_ = makeupTargetDb_;
        reset();
        crossfade_ = 1.0f;
    }
}

void MultibandDynamics::updateBandTimes() noexcept {
    const CompressorModel& row = compressorModel(model_);
    const double rate = sampleRateHz_;
    for (int k = 0; k < kMaxBands; ++k) {
        const float centre = bandCentreHz(k);
        // Low bands move slower, high bands faster: 1 at 500 Hz, 2.5 at most, 0.4 at least.
        const float scale = clampf(std::pow(500.0f / centre, 0.35f), 0.4f, 2.5f);
        GainEnvelopeCoeffs& c = envelope_[k];
        c = slow_;
        c.attack = onePolePole(std::max(row.minAttackMs, attackMs_ * scale) * 0.001, rate);
        c.release = onePolePole(std::max(releaseMs_ * scale, 5.0f) * 0.001, rate);
    }
}

void MultibandDynamics::updateThresholds() noexcept {
    const float crestDb = compressorModel(model_).crestDb;
    for (int k = 0; k < kMaxBands; ++k) {
        if (!auto_) {
            thresholdDb_[k] = thresholdSettingDb_[k];
            continue;
        }
        float level = learnedLevelDb[k];
        if (!hasLearned) {
            // A voice's typical band levels before anything is learned: lower towards the top.
            const float centre = bandCentreHz(k);
            const float below = centre < 300.0f ? 6.0f
                                : centre < 3000.0f ? 4.0f
                                                   : 4.0f + 6.0f * std::log2(centre / 3000.0f);
            level = -11.0f - below;
        }
        thresholdDb_[k] = clampf(level + crestDb - amountDb_ + trimDb_[k], -80.0f, 6.0f);
    }
}

void MultibandDynamics::glideEdges() noexcept {
    if (edgeHz_[0] == edgeTargetHz_[0] && edgeHz_[1] == edgeTargetHz_[1]) return;
    for (int e = 0; e < 2; ++e) {
        const float c = edgeHz_[e], g = edgeTargetHz_[e];
        float next = g;
        if (c > 0.0f) {
            const float octaves = std::log2(g / c);
            if (std::fabs(octaves) >= 0.003f)
                next = c * std::exp2(0.05f * octaves + (octaves > 0.0f ? 0.002f : -0.002f));
        }
        if ((c - g) * (next - g) <= 0.0f) next = g;
        edgeHz_[e] = next;
    }
    crossover_.design(bands_, edgeHz_[0], edgeHz_[1]);
    lanesWait_ = kLanesWaitFrames;
    if (edgeHz_[0] == edgeTargetHz_[0] && edgeHz_[1] == edgeTargetHz_[1]) {
        updateBandTimes();
        updateThresholds();
    }
}

// ---------------------------------------------------------------------------------------------
// Statistics

void MultibandDynamics::updateStatistics() noexcept {
    glideEdges();
    for (int k = 0; k < bands_; ++k) bandLevelDb_[k] = meanSquareDb(bandMeanSquare_[k]);
    if (learningHold) return;

    const float full = meanSquareDb(fullMeanSquare_);
    runningMaxDb_ = full > runningMaxDb_ ? full : runningMaxDb_ - controlSeconds_;  // falls 1 dB/s
    if (!(full > -65.0f && full > runningMaxDb_ - 40.0f)) return;

    for (int k = 0; k < bands_; ++k) {
        const float level = bandLevelDb_[k];
        if (!(level > -90.0f)) continue;
        histogram[k][static_cast<int>(clampf(std::floor(level + 94.0f), 0.0f, kBins - 1.0f))] += controlSeconds_;
        histogramTotal[k] += controlSeconds_;
    }
    clockSeconds_ += controlSeconds_;
    if (clockSeconds_ < 1.0f) return;
    clockSeconds_ -= 1.0f;

    // Once per counted second: forget 1.5 %, then read each band's 90th percentile.
    for (int k = 0; k < bands_; ++k) {
        for (float& b : histogram[k]) b *= 0.985f;
        histogramTotal[k] *= 0.985f;
        if (!(histogramTotal[k] >= 2.0f)) continue;
        const float p = 0.9f * histogramTotal[k];
        float sum = 0.0f, level = 6.0f;
        for (int b = 0; b < kBins; ++b) {
            const float c = histogram[k][b];
            if (sum + c >= p) {
                level = static_cast<float>(b) - 94.0f + (c > 0.0f ? (p - sum) / c : 0.5f);
                break;
            }
            sum += c;
        }
        learnedLevelDb[k] = level;
        hasLearned = true;
    }
    updateThresholds();
}

void MultibandDynamics::countFrame() noexcept {
    if (++frameCounter_ < kControlFrames) return;
    frameCounter_ = 0;
    updateStatistics();
}

bool MultibandDynamics::halfRateApplies() const noexcept {
#if !defined(QM_VECTOR_LANES) && !defined(__ARM_NEON)
    return false;
#endif
    return halfRateAnalysis && bands_ == 4 && edgeHz_[0] == edgeTargetHz_[0] && edgeHz_[1] == edgeTargetHz_[1] &&
           crossover_.splitHz(2) <= sampleRateHz_ * (1.0001 / 6.0);
}

void MultibandDynamics::designHalfRate() noexcept {
    HalfRateSplit& h = half_;
    for (int v = 0; v < 3; ++v) {
        h.a1[v] = splat4(1.0f);  // lanes without a section: no band-pass or low-pass, the input as high-pass
        h.a2[v] = h.a3[v] = h.k[v] = splat4(0.0f);
    }
    struct Lane {
        int vector, lane, split;
    };
    static constexpr Lane kLanes[9] = {{0, 0, 2}, {0, 1, 2}, {0, 2, 2}, {1, 0, 0}, {1, 1, 0},
                                       {1, 2, 0}, {1, 3, 1}, {2, 0, 1}, {2, 1, 1}};
    for (const Lane& l : kLanes) {
        const double rate = l.vector == 0 ? sampleRateHz_ : 0.5 * sampleRateHz_;
        const double f = std::min(double(crossover_.splitHz(l.split)), 0.4995 * rate);
        const double g = std::tan(3.14159265358979323846 * f / rate), k = 1.4142135624;
        const double a1 = 1.0 / (1.0 + g * (g + k));
        h.a1[l.vector][l.lane] = static_cast<float>(a1);
        h.a2[l.vector][l.lane] = static_cast<float>(g * a1);
        h.a3[l.vector][l.lane] = static_cast<float>(g * g * a1);
        h.k[l.vector][l.lane] = static_cast<float>(k);
    }
    for (int i = 0; i < 3; ++i) h.splitHz[i] = crossover_.splitHz(i);
}

void MultibandDynamics::analyzeHalfRate(const float* left, const float* right, int frames) noexcept {
    // Off, the bands feed only 1 dB histograms of their 16-frame levels. The top split (at most a
    // sixth of the rate) runs on every frame; its low side is the input of the two lower splits,
    // which take every second frame of it at half the rate, with the same Butterworth responses in
    // Hz. Bands 0..2's mean squares step at half the rate with the same 10 ms, band 3's and the
    // mid's on every frame. The pipeline delays the bands by a few frames, far under the 10 ms.
#if defined(QM_VECTOR_LANES) || defined(__ARM_NEON)
    HalfRateSplit& h = half_;
    if (h.splitHz[0] != crossover_.splitHz(0) || h.splitHz[1] != crossover_.splitHz(1) ||
        h.splitHz[2] != crossover_.splitHz(2))
        designHalfRate();
    if (halfFresh_) {
        for (int v = 0; v < 3; ++v) h.ic1[v] = h.ic2[v] = h.lp[v] = h.hp[v] = splat4(0.0f);
        h.odd = false;
        halfFresh_ = false;
    }
    halfRan_ = true;
    // Each vector's states and last outputs as named locals: GCC keeps an array of them in memory,
    // storing and reloading the lanes every frame.
    struct Lanes {
        Float4 ic1, ic2, lp, hp;
    };
    Lanes top{h.ic1[0], h.ic2[0], h.lp[0], h.hp[0]}, lower{h.ic1[1], h.ic2[1], h.lp[1], h.hp[1]},
        upper{h.ic1[2], h.ic2[2], h.lp[2], h.hp[2]};
#if defined(QM_FUSED_LEARNERS)
    const SvfTwice twice[3] = {{h.a1[0], h.a2[0], h.a3[0], h.k[0]},
                               {h.a1[1], h.a2[1], h.a3[1], h.k[1]},
                               {h.a1[2], h.a2[2], h.a3[2], h.k[2]}};
    const auto step = [&twice](int v, Lanes& s, Float4 x) __attribute__((always_inline)) {
        Float4 bp2, lp2;
        svfStepTwice(twice[v], s.ic1, s.ic2, x, bp2, lp2);
        s.lp = lp2 * 0.5f;
        s.hp = learnMulSub(x, twice[v].halfK, bp2) - s.lp;
    };
#else
    const auto step = [&h](int v, Lanes& s, Float4 x) __attribute__((always_inline)) {
        Float4 bp, l;
        svfStepLanesLearn(h.a1[v], h.a2[v], h.a3[v], s.ic1, s.ic2, x, bp, l);
        s.lp = l;
        s.hp = learnMulSub(x, h.k[v], bp) - l;
    };
#endif
    const Float4 fullStep = splat4(statisticsStep_), halfStep = splat4(halfStatisticsStep_);
    // The full-rate vector's idle lane passes its input: its high-pass output is the mid itself, so
    // band 3's and the mid's mean squares step as lanes 2 and 3 of one vector.
    Float4 topFull = {0.0f, 0.0f, bandMeanSquare_[3], fullMeanSquare_};
    Float4 low = {bandMeanSquare_[0], bandMeanSquare_[1], bandMeanSquare_[2], 0.0f};
    const auto fullFrame = [&](float l, float r) __attribute__((always_inline)) {
        const float x = crossoverInput(0.5f * l + 0.5f * r);
#if defined(__ARM_NEON) && !defined(__aarch64__)
        // The gathers as NEON moves: armv7 would take each lane through a core register.
        const float32x2_t xx = vdup_n_f32(x);
        const float32x2_t lh = vzip_f32(vget_low_f32(top.lp.v), vget_low_f32(top.hp.v)).val[0];  // {lp 0, hp 0}
        step(0, top, vcombine_f32(vext_f32(xx, lh, 1), vext_f32(lh, xx, 1)));
#else
        step(0, top, Float4{x, top.lp[0], top.hp[0], x});
#endif
        const Float4 b = splitOutputLanes(top.hp);
        topFull = learnPowerStep(topFull, b, fullStep);
    };
    const auto halfFrame = [&](float y) __attribute__((always_inline)) {
#if defined(__ARM_NEON) && !defined(__aarch64__)
        const float32x2_t zero = vdup_n_f32(0.0f);
        const float32x2_t lh = vzip_f32(vget_low_f32(lower.lp.v), vget_low_f32(lower.hp.v)).val[0];  // {lp 0, hp 0}
        step(1, lower, vcombine_f32(vext_f32(vdup_n_f32(y), lh, 1), vext_f32(lh, vget_high_f32(lower.hp.v), 1)));
        step(2, upper,
             vcombine_f32(vzip_f32(vget_high_f32(lower.lp.v), vget_high_f32(lower.hp.v)).val[1], zero));  // {lp 3, hp 3}
        const Float4 b = splitOutputLanes(vcombine_f32(vext_f32(vget_low_f32(lower.lp.v), vget_low_f32(upper.lp.v), 1),
                                                   vext_f32(vget_low_f32(upper.hp.v), zero, 1)));
#else
        step(1, lower, Float4{y, lower.lp[0], lower.hp[0], lower.hp[2]});
        step(2, upper, Float4{lower.lp[3], lower.hp[3], 0.0f, 0.0f});
        const Float4 b = splitOutputLanes(Float4{lower.lp[1], upper.lp[0], upper.hp[1], 0.0f});
#endif
        low = learnPowerStep(low, b, halfStep);
    };
    // Each run up to a tick in two passes, the full-rate lanes and then the half-rate ones over the
    // top split's kept low-side samples: each pass keeps its vectors in registers.
    bool odd = h.odd;
    for (int i = 0; i < frames;) {
        const int end = std::min(frames, i + kControlFrames - frameCounter_);
        frameCounter_ += end - i;
        float kept[kControlFrames / 2 + 1];
        int count = 0;
        if (odd && i < end) {
            fullFrame(left[i], right[i]);
            kept[count++] = top.lp[1];
            odd = false;
            ++i;
        }
        for (; i + 2 <= end; i += 2) {
            fullFrame(left[i], right[i]);
            fullFrame(left[i + 1], right[i + 1]);
            kept[count++] = top.lp[1];
        }
        if (i < end) {
            fullFrame(left[i], right[i]);
            odd = true;
            ++i;
        }
        for (int j = 0; j < count; ++j) halfFrame(kept[j]);
        fullMeanSquare_ = topFull[3];
        bandMeanSquare_[0] = low[0], bandMeanSquare_[1] = low[1], bandMeanSquare_[2] = low[2];
        bandMeanSquare_[3] = topFull[2];
        if (frameCounter_ >= kControlFrames) {
            frameCounter_ = 0;
            updateStatistics();
        }
    }
    h.odd = odd;
    h.ic1[0] = top.ic1, h.ic2[0] = top.ic2, h.lp[0] = top.lp, h.hp[0] = top.hp;
    h.ic1[1] = lower.ic1, h.ic2[1] = lower.ic2, h.lp[1] = lower.lp, h.hp[1] = lower.hp;
    h.ic1[2] = upper.ic1, h.ic2[2] = upper.ic2, h.lp[2] = upper.lp, h.hp[2] = upper.hp;
#else
    (void)left, (void)right, (void)frames;
#endif
}

void MultibandDynamics::analyze(const float* left, const float* right, int frames) noexcept {
    if (halfRateApplies()) {
        analyzeHalfRate(left, right, frames);
        return;
    }
    if (halfRan_) {
        // The bank's sections stood still meanwhile: they start from rest.
        crossover_.clearStates();
        halfRan_ = false;
        halfFresh_ = true;
    }
#if defined(QM_VECTOR_LANES) || defined(__ARM_NEON)
    // With the edges at their targets no tick of this call moves them, so the bands of a whole piece
    // come from the crossover's float lanes at once (four bands), and the statistics follow frame by
    // frame, ticks in place. The lanes wait a little after a redesign: a split's low and high first
    // sections, one section in the lanes, agree again only once the change has died away.
    if (bands_ == 4 && lanesWait_ <= 0 && edgeHz_[0] == edgeTargetHz_[0] && edgeHz_[1] == edgeTargetHz_[1]) {
        constexpr int kPiece = CrossoverBank::kLanesRun;
        float pieceMid[kPiece];
        float pieceBands[kPiece][kMaxBands];
        const float step = statisticsStep_;
        for (int from = 0; from < frames; from += kPiece) {
            const int n = std::min(kPiece, frames - from);
            for (int i = 0; i < n; ++i) pieceMid[i] = crossoverInput(0.5f * left[from + i] + 0.5f * right[from + i]);
            crossover_.splitMonoLanes(pieceMid, pieceBands[0], n);
            // Stretches that end on a tick, the counter moved once a stretch: the tick reads the mean
            // squares at its frame, as countFrame's frame-by-frame steps do.
            Float4 meanSquare = loadLanes<Float4>(bandMeanSquare_);
            float full = fullMeanSquare_;
            for (int i = 0; i < n;) {
                const int end = std::min(n, i + kControlFrames - frameCounter_);
                frameCounter_ += end - i;
                for (; i < end; ++i) {
                    const float m = boundedSample(pieceMid[i]);
                    full += (m * m - full) * step;
                    const Float4 b = boundedLanes(loadLanes<Float4>(pieceBands[i]));
                    meanSquare += (b * b - meanSquare) * step;
                }
                fullMeanSquare_ = full;
                storeLanes(bandMeanSquare_, meanSquare);
                if (frameCounter_ >= kControlFrames) {
                    frameCounter_ = 0;
                    updateStatistics();
                }
            }
        }
        return;
    }
    lanesWait_ -= std::min(frames, lanesWait_);
#endif
    // Runs that end on a control tick: a tick may move the crossover's edges, and the frames after it
    // meet the new filters as they do one frame at a time.
    float mid[kControlFrames];
    float band[kControlFrames][kMaxBands] = {};  // the lanes past the last band stay 0
    const float step = statisticsStep_;
    for (int from = 0; from < frames;) {
        const int n = std::min(frames - from, kControlFrames - frameCounter_);
        for (int i = 0; i < n; ++i) mid[i] = crossoverInput(0.5f * left[from + i] + 0.5f * right[from + i]);
        crossover_.splitMonoRun(mid, band[0], n);
#if defined(QM_VECTOR_LANES)
        // The bands' mean squares four to a vector, each lane its band's scalar steps.
        const int groups = (bands_ + 3) / 4;
        Float4 meanSquare[kMaxBands / 4];
        for (int g = 0; g < groups; ++g) meanSquare[g] = loadLanes<Float4>(bandMeanSquare_ + 4 * g);
        float full = fullMeanSquare_;
        for (int i = 0; i < n; ++i) {
            const float m = boundedSample(mid[i]);
            full += (m * m - full) * step;
            for (int g = 0; g < groups; ++g) {
                const Float4 b = boundedLanes(loadLanes<Float4>(band[i] + 4 * g));
                meanSquare[g] += (b * b - meanSquare[g]) * step;
            }
        }
        fullMeanSquare_ = full;
        for (int k = 0; k < bands_; ++k) bandMeanSquare_[k] = meanSquare[k / 4][k % 4];
#else
        for (int i = 0; i < n; ++i) {
            const float m = boundedSample(mid[i]);
            fullMeanSquare_ += (m * m - fullMeanSquare_) * step;
            for (int k = 0; k < bands_; ++k) {
                const float b = boundedSample(band[i][k]);
                bandMeanSquare_[k] += (b * b - bandMeanSquare_[k]) * step;
            }
        }
#endif
        frameCounter_ += n - 1;
        countFrame();
        from += n;
    }
}

// ---------------------------------------------------------------------------------------------
// Processing

void MultibandDynamics::process(StereoBlock block, int frames) noexcept {
    if (!ramp.live()) {
        if (stereoRan_) {
            crossover_.continueMonoFromStereo();
            halfFresh_ = true;
        }
        stereoRan_ = false;
        analyze(block.left, block.right, frames);
        return;
    }
    if (frames <= 0) return;
    stereoRan_ = true;
    const ActivityRamp::Span span = ramp.advance(frames);
    // A band-count hand-over or its crossfade may redesign the bank at any frame: frame by frame.
    if (pending || crossfade_ < 1.0f) {
        processFrames(block, frames, span);
        return;
    }
    processRuns(block, frames, span);
}

namespace {

// Levels in dB of n values: of mean squares (meanSquareDb) or of magnitudes (6.0206 log2(|x| + 1e-15)),
// four a pass where the lanes repeat the scalar steps.
void levelsDb(float* v, int n, bool meanSquares) noexcept {
    int j = 0;
#if defined(__ARM_NEON)
    const float32x4_t scale = vdupq_n_f32(meanSquares ? 3.0103f : 6.0206f);
    const float32x4_t tiny = vdupq_n_f32(meanSquares ? 1e-30f : 1e-15f);
    for (; j + 4 <= n; j += 4) {
        const float32x4_t x = vld1q_f32(v + j);
        const float32x4_t db = vmulq_f32(scale, fastLog2Lanes(vaddq_f32(meanSquares ? x : vabsq_f32(x), tiny)));
        vst1q_f32(v + j, meanSquares ? vaddq_f32(db, vdupq_n_f32(3.0103f)) : db);
    }
#elif defined(QM_VECTOR_LANES)
    for (; j + 4 <= n; j += 4) {
        const Float4 x = loadLanes<Float4>(v + j);
        if (meanSquares) {
            storeLanes(v + j, 3.0103f * fastLog2Lanes(x + 1e-30f) + 3.0103f);
        } else {
            const Float4 magnitude = std::bit_cast<Float4>(std::bit_cast<LaneUint4>(x) & 0x7FFFFFFFu);
            storeLanes(v + j, 6.0206f * fastLog2Lanes(magnitude + 1e-15f));
        }
    }
#endif
    for (; j < n; ++j) v[j] = meanSquares ? meanSquareDb(v[j]) : 6.0206f * fastLog2(std::fabs(v[j]) + 1e-15f);
}

// a > b ? x : y in each lane (y for NaN), as the scalar selects.
Float4 pickGreater(Float4 a, Float4 b, Float4 x, Float4 y) noexcept {
#if defined(QM_VECTOR_LANES)
    return a > b ? x : y;
#else
    return vbslq_f32(neonGreater(a.v, b.v), x.v, y.v);
#endif
}

// Whether a > b in any lane.
bool anyGreater(Float4 a, Float4 b) noexcept {
#if defined(QM_VECTOR_LANES)
    const auto m = a > b;
    return (m[0] | m[1] | m[2] | m[3]) != 0;
#else
    return neonAnySet(neonGreater(a.v, b.v));
#endif
}

// a / b in each lane, correctly rounded (32-bit NEON has no divide: neonDivide there; its operands
// here are normal or zero, its divisors positive).
Float4 divideLanes(Float4 a, Float4 b) noexcept {
#if defined(QM_VECTOR_LANES)
    return a / b;
#else
    return neonDivide(a.v, b.v);
#endif
}

// Four bands' {left, right} pairs (eight floats) as a vector of lefts and one of rights.
void loadChannels(const float* pairs, Float4& left, Float4& right) noexcept {
#if defined(__ARM_NEON)
    const float32x4x2_t v = vld2q_f32(pairs);
    left = v.val[0];
    right = v.val[1];
#else
    const Float4 a = loadLanes<Float4>(pairs), b = loadLanes<Float4>(pairs + 4);
    left = __builtin_shufflevector(a, b, 0, 2, 4, 6);
    right = __builtin_shufflevector(a, b, 1, 3, 5, 7);
#endif
}

// Gains of n reductions in dB: 1 where there is none.
void reductionGains(const float* reductionDb, float* gain, int n) noexcept {
    int j = 0;
#if defined(QM_VECTOR_LANES)
    for (; j + 4 <= n; j += 4) {
        const Float4 r = loadLanes<Float4>(reductionDb + j);
        storeLanes(gain + j, r > 0.0f ? fastExp2Lanes(-r * 0.1660964f) : Float4{} + 1.0f);
    }
#elif defined(__ARM_NEON)
    const float32x4_t one = vdupq_n_f32(1.0f);
    for (; j + 4 <= n; j += 4) {
        const float32x4_t r = vld1q_f32(reductionDb + j);
        const uint32x4_t reduced = neonGreater(r, vdupq_n_f32(0.0f));
        // -r k as r (-k): the same value (GCC would negate lane by lane).
        vst1q_f32(gain + j, neonAnySet(reduced)
                                ? vbslq_f32(reduced, fastExp2Lanes(vmulq_f32(r, vdupq_n_f32(-0.1660964f))), one)
                                : one);
    }
#endif
    for (; j < n; ++j) gain[j] = reductionDb[j] > 0.0f ? fastExp2(-reductionDb[j] * 0.1660964f) : 1.0f;
}

}  // namespace

QM_WIDE_CLONES
void MultibandDynamics::processRuns(StereoBlock block, int frames, const ActivityRamp::Span& span) noexcept {
    const bool stereo = !block.aliased();
    float* left = block.left;
    float* right = block.right;
    const float step = statisticsStep_;
    // Runs that end on a control tick (it may move the crossover's edges and the thresholds): the
    // run's frames split, then band by band the detector, the reduction and the gain over the run,
    // then the output; the frames before the tick with the glided values they had, the tick, its frame.
    static_assert(kControlFrames <= CrossoverBank::kSplitRunFrames);
    float bands[kControlFrames][kMaxBands][2];
    float gain[kControlFrames * kMaxBands];  // frame j's band k at j * lanes + k
    const int lanes = 4 * ((bands_ + 3) / 4);
    for (int from = 0; from < frames;) {
        const int n = std::min(frames - from, kControlFrames - frameCounter_);
        const bool tick = frameCounter_ + n >= kControlFrames;
        float xl[kControlFrames], xr[kControlFrames];
        for (int j = 0; j < n; ++j) {
            const float inL = left[from + j];
            const float inR = stereo ? right[from + j] : inL;
            xl[j] = crossoverInput(inL), xr[j] = crossoverInput(inR);
            const float m = boundedSample(0.5f * xl[j] + 0.5f * xr[j]);
            fullMeanSquare_ += (m * m - fullMeanSquare_) * step;
        }
        crossover_.splitRun(bands, true, xl, xr, n);
        detectRun(bands, n, gain);
        // The makeup moves only at a control tick.
        const auto makeupGain = [this] { return makeupCurrentDb_ == 0.0f ? 1.0f : fastExp2(makeupCurrentDb_ * 0.1660964f); };
        float u = makeupGain();
        const auto output = [&](int j) {
            // The fade runs against the input, not the all-passed band sum, so switching clicks
            // nowhere; mix blends within the phase-matched band sums.
            const int i = from + j;
            const float inL = left[i];
            const float inR = stereo ? right[i] : inL;
            // The band sums in band order, both channels side by side.
            float dryL, dryR, wetL, wetR;
#if defined(__ARM_NEON)
            float32x2_t dry = vdup_n_f32(0.0f), wet = dry;
            for (int k = 0; k < bands_; ++k) {
                const float32x2_t b = vld1_f32(bands[j][k]);
                dry = vadd_f32(dry, b);
                wet = vadd_f32(wet, vmul_n_f32(b, gain[j * lanes + k]));
            }
            dryL = vget_lane_f32(dry, 0), dryR = vget_lane_f32(dry, 1);
            wetL = vget_lane_f32(wet, 0), wetR = vget_lane_f32(wet, 1);
#else
            dryL = dryR = wetL = wetR = 0.0f;
            for (int k = 0; k < bands_; ++k) {
                const float bl = bands[j][k][0], br = bands[j][k][1];
                dryL += bl;
                dryR += br;
                wetL += bl * gain[j * lanes + k];
                wetR += br * gain[j * lanes + k];
            }
#endif
            const float weight = span.weight(i);
            left[i] = inL + (dryL + (wetL * u - dryL) * mixCurrent_ - inL) * weight;
            if (stereo) right[i] = inR + (dryR + (wetR * u - dryR) * mixCurrent_ - inR) * weight;
        };
        for (int j = 0; j < (tick ? n - 1 : n); ++j) output(j);
        frameCounter_ += n;
        if (tick) {
            frameCounter_ = 0;
            controlTick();
            u = makeupGain();
            output(n - 1);
        }
        from += n;
    }
}

QM_WIDE_CLONES void MultibandDynamics::detectRun(float (*bands)[kMaxBands][2], int n, float* gain) noexcept {
    // Each band's detector, curve and envelope four bands to a vector, each lane its band's scalar
    // steps frame by frame; lanes past the last band run on silence and are not kept.
    const int groups = (bands_ + 3) / 4, lanes = 4 * groups;
    for (int j = 0; j < n; ++j)
        for (int k = bands_; k < lanes; ++k) bands[j][k][0] = bands[j][k][1] = 0.0f;
    const float step = statisticsStep_;
    float level[kControlFrames * kMaxBands];  // frame j's band k at j * lanes + k
    for (int g = 0; g < groups; ++g) {
        const int first = 4 * g, kept = std::min(4, bands_ - first);
        Float4 meanSquare = loadLanes<Float4>(bandMeanSquare_ + first), rms = loadLanes<Float4>(rmsMeanSquare_ + first);
        for (int j = 0; j < n; ++j) {
            Float4 l, r;
            loadChannels(bands[j][first], l, r);
            const Float4 mid = boundedLanes(0.5f * l + 0.5f * r);
            const Float4 square = mid * mid;
            meanSquare += (square - meanSquare) * step;
            if (rmsDetector_) {
                rms += (square - rms) * rmsStep_;
                storeLanes(level + j * lanes + first, rms);
            } else {
                storeLanes(level + j * lanes + first, mid);
            }
        }
        for (int i = 0; i < kept; ++i) bandMeanSquare_[first + i] = meanSquare[i], rmsMeanSquare_[first + i] = rms[i];
    }
    levelsDb(level, n * lanes, rmsDetector_);

    const GainCurve& curve = curve_;
    const bool ranged = curve.rangeDb < 39.5f;
    const Float4 offset = splat4(curve.levelOffsetDb), slope = splat4(curve.slope), zero = splat4(0.0f);
    const Float4 knee = splat4(curve.kneeDb), negKnee = splat4(-curve.kneeDb), halfKnee = splat4(0.5f * curve.kneeDb);
    const Float4 width = splat4(2.0f * curve.kneeDb), one = splat4(1.0f), bend = splat4(0.7f * curve.rangeDb);
    const Float4 lowest = splat4(-std::numeric_limits<float>::infinity());
    const Float4 slowBase = splat4(0.6f), slowGrowth = splat4(0.08f);
    for (int g = 0; g < groups; ++g) {
        const int first = 4 * g, kept = std::min(4, bands_ - first);
        Float4 threshold = zero, release = zero, attack = zero, rise = zero, fall = zero, share = zero;
        Float4 peak = zero, smooth = zero, slow = zero;
        for (int i = 0; i < kept; ++i) {
            const GainEnvelopeCoeffs& c = envelope_[first + i];
            threshold[i] = thresholdDb_[first + i];
            release[i] = c.release, attack[i] = c.attack, rise[i] = c.slowRise, fall[i] = c.slowFall;
            share[i] = c.slowShare;
            peak[i] = gain_[first + i].peakDb, smooth[i] = gain_[first + i].smoothDb, slow[i] = gain_[first + i].slowDb;
        }
        const Float4 held1 = one - release, smooth1 = one - attack;
        Float4 finalDb = zero;
        for (int j = 0; j < n; ++j) {
            float* v = level + j * lanes + first;
            const Float4 over = (loadLanes<Float4>(v) - threshold) + offset;
            Float4 reduction;
            if (curve.exponential) {
                for (int i = 0; i < 4; ++i) reduction[i] = curve.curveDb(over[i]);
            } else if (!(curve.kneeDb > 0.0f)) {
                reduction = slope * pickGreater(over, zero, over, zero);
            } else {
                // softKneeExcessDb: none at or under -W/2 (NaN too), the bend inside the knee.
                // The bend's division only where a lane lies inside the knee.
                const Float4 doubled = 2.0f * over;
                const Float4 under = pickGreater(doubled, negKnee, knee, lowest);  // W above -W/2, else -inf
                Float4 inside = over;
                if (anyGreater(under, doubled)) {
                    const Float4 t = over + halfKnee;
                    inside = pickGreater(knee, doubled, divideLanes(t * t, width), over);
                }
                reduction = slope * pickGreater(doubled, negKnee, inside, zero);
            }
            if (ranged && anyGreater(reduction, bend))
                for (int i = 0; i < 4; ++i) reduction[i] = rangeLimitedReductionDb(reduction[i], curve.rangeDb);
            // GainEnvelope::next.
            const Float4 held = release * peak + held1 * reduction;
            peak = pickGreater(reduction, held, reduction, held);
            smooth = attack * smooth + smooth1 * peak;
            const Float4 towards = smooth - slow;
            slow = pickGreater(smooth, slow, slow + towards * rise,
                               slow + divideLanes(towards * fall, slowBase + slowGrowth * slow));
            const Float4 shared = share * slow;
            finalDb = pickGreater(smooth, shared, smooth, shared);
            storeLanes(v, finalDb);
        }
        for (int i = 0; i < kept; ++i) {
            GainEnvelope& e = gain_[first + i];
            e.peakDb = peak[i], e.smoothDb = smooth[i], e.slowDb = slow[i], e.finalDb = finalDb[i];
        }
    }
    reductionGains(level, gain, n * lanes);
}

void MultibandDynamics::controlTick() noexcept {
    updateStatistics();
    const auto glide = [this](float& current, float target, float within) {
        const float d = target - current;
        current = std::fabs(d) <= within ? target : current + d * glideStep_;
    };
    glide(mixCurrent_, mixTarget_, 0.0001f);
    glide(makeupCurrentDb_, makeupTargetDb_, 0.001f);
}

void MultibandDynamics::processFrames(StereoBlock block, int frames, const ActivityRamp::Span& span) noexcept {
    const bool stereo = !block.aliased();
    float* left = block.left;
    float* right = block.right;
    const float step = statisticsStep_;
    float band[kMaxBands][2];

    for (int i = 0; i < frames; ++i) {
        const float inL = left[i];
        const float inR = stereo ? right[i] : inL;
        const float xl = crossoverInput(inL), xr = crossoverInput(inR);
        crossover_.split(band, true, xl, xr);
        const float m = boundedSample(0.5f * xl + 0.5f * xr);
        fullMeanSquare_ += (m * m - fullMeanSquare_) * step;

        float dryL = 0.0f, dryR = 0.0f, wetL = 0.0f, wetR = 0.0f;
        for (int k = 0; k < bands_; ++k) {
            const float bl = band[k][0], br = band[k][1];
            const float mid = boundedSample(0.5f * bl + 0.5f * br);
            const float square = mid * mid;
            bandMeanSquare_[k] += (square - bandMeanSquare_[k]) * step;
            float levelDb;
            if (rmsDetector_) {
                rmsMeanSquare_[k] += (square - rmsMeanSquare_[k]) * rmsStep_;
                levelDb = meanSquareDb(rmsMeanSquare_[k]);
            } else {
                levelDb = 6.0206f * fastLog2(std::fabs(mid) + 1e-15f);
            }
            const float reductionDb = gain_[k].next(curve_.reductionDb(levelDb, thresholdDb_[k]), envelope_[k]);
            const float g = reductionDb > 0.0f ? fastExp2(-reductionDb * 0.1660964f) : 1.0f;
            dryL += bl;
            dryR += br;
            wetL += bl * g;
            wetR += br * g;
        }

        if (++frameCounter_ >= kControlFrames) {
            frameCounter_ = 0;
            controlTick();
        }

        // The fade runs against the input, not the all-passed band sum, so switching clicks nowhere;
        // mix blends within the phase-matched band sums.
        const float u = makeupCurrentDb_ == 0.0f ? 1.0f : fastExp2(makeupCurrentDb_ * 0.1660964f);
        const float weight = span.weight(i);
        float yl = inL + (dryL + (wetL * u - dryL) * mixCurrent_ - inL) * weight;
        float yr = inR + (dryR + (wetR * u - dryR) * mixCurrent_ - inR) * weight;

        if (pending) {
            crossfade_ = std::max(crossfade_ - crossfadeStep_, 0.0f);
            yl = inL + (yl - inL) * crossfade_;
            yr = inR + (yr - inR) * crossfade_;
            if (crossfade_ <= 0.0f) {
                pending = false;
                applySettings(pendingSettings, true);
                crossfade_ = 0.0f;
            }
        } else if (crossfade_ < 1.0f) {
            crossfade_ = std::min(crossfade_ + crossfadeStep_, 1.0f);
            yl = inL + (yl - inL) * crossfade_;
            yr = inR + (yr - inR) * crossfade_;
        }
        left[i] = yl;
        if (stereo) right[i] = yr;
    }
}

}  // namespace qm::suite
