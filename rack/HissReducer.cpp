#include "rack/HissReducer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <complex>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathLanes.h"
#include "rack/dsp/LearnerLanes.h"
#include "rack/dsp/Log2Lanes.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/SampleBoundsSpan.h"
#include "rack/dsp/WideClones.h"

namespace qm::suite {

namespace {

// Settings rows after "hiss_on".
constexpr int kHissAuto = suite_index::kHissOn + 1;
constexpr int kDepth = kHissAuto + 1;
constexpr int kSensitivity = kHissAuto + 2;
constexpr int kHissRelease = kHissAuto + 3;
constexpr int kFloor = kHissAuto + 4;
constexpr int kFrom = kHissAuto + 5;

constexpr double kBandQ = 0.7071;  // Butterworth: alpha = sin(w) / 1.4142
constexpr int kResponsePoints = 2048;

// Complex response of a biquad at w rad/sample.
std::complex<double> response(const BiquadCoeffs& c, double w) noexcept {
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
    return (c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2);
}

}  // namespace

HissReducer::HissReducer() { prepare(0, 48000.0); }

void HissReducer::prepare(int chainLatency, double sampleRateHz, int latencyHeadroom) {
    sampleRateHz_ = sampleRateHz;
    latency_ = std::max(0, chainLatency);
    for (DelayRing& r : rings_) r.resize(latency_ + std::max(0, latencyHeadroom) + kRingMargin);
    maxLatency_ = rings_[0].length() - kRingMargin;
    blockLength_ = std::max(32, static_cast<int>(std::min(0.1 * sampleRateHz, 1e8)));
    ramp.setFadeSeconds(0.02, sampleRateHz);
    ramp.current = ramp.target = 0.0f;
    powerStep_ = onePoleCoeff(0.004, sampleRateHz);    // 4 ms power smoothing
    attackStep_ = onePoleCoeff(0.0015, sampleRateHz);  // 1.5 ms

    for (int k = 0; k < kLowPasses; ++k)
        lowPass_[k] = designCookbookBiquad(kBiquadLowPass, sampleRateHz, std::min(kEdgesHz[k], 0.45 * sampleRateHz),
                                           kBandQ, 0.0);
#if defined(QM_VECTOR_LANES)
    for (int v = 0; v < kBands / 2; ++v)
        lanes_[v] = pairLanes(lowPass_[2 * v], 2 * v + 1 < kLowPasses ? lowPass_[2 * v + 1] : BiquadCoeffs{});
#endif

    // Band levels for white noise of 0 dB power: the mean of |B_j|^2 over 2048 frequencies across
    // 0..pi, with B_0 = H_1, B_j = H_(j+1) - H_j and B_7 = 1 - H_7.
    double sum[kBands] = {};
    for (int i = 0; i < kResponsePoints; ++i) {
        const double w = (i + 0.5) * 3.14159265358979323846 / kResponsePoints;
        std::complex<double> below = 0.0;
        for (int k = 0; k < kLowPasses; ++k) {
            const std::complex<double> h = response(lowPass_[k], w);
            sum[k] += std::norm(h - below);
            below = h;
        }
        sum[kBands - 1] += std::norm(1.0 - below);
    }
    for (int j = 0; j < kBands; ++j)
        whiteNoiseDb_[j] = static_cast<float>(10.0 * std::log10(std::max(sum[j] / kResponsePoints, 1e-12)));

    applySettings(SuiteSettings::defaults(), false);
    reset();
    clearLearned();
}

void HissReducer::setChainLatency(int frames) noexcept { latency_ = std::clamp(frames, 0, maxLatency_); }

void HissReducer::reset() noexcept {
    for (BiquadState& s : analysisState_) s.reset();
#if defined(QM_VECTOR_LANES)
    for (int v = 0; v < kBands / 2; ++v) laneS1_[v] = laneS2_[v] = Double2{0.0, 0.0};
#endif
    curvesRunning_ = false;
    for (auto& channel : processState_)
        for (BiquadState& s : channel) s.reset();
    for (DelayRing& r : rings_) r.clear();
    for (int j = 0; j < kBands; ++j) {
        power_[j] = 0.0f;
        reductionDb_[j] = 0.0f;
        blockSum_[j] = 0.0;
        std::fill(std::begin(gainCurve[j]), std::end(gainCurve[j]), 1.0f);
    }
    framesInBlock_ = 0;
}

void HissReducer::clearLearned() noexcept {
    for (FloorTracker& t : trackers_) t.clear();
}

void HissReducer::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    ramp.target = enabled ? 1.0f : 0.0f;
    depthDb_ = s[kDepth];
    auto_ = s.on(kHissAuto);
    sensitivityDb_ = s[kSensitivity];
    manualFloorDb_ = s[kFloor];
    releaseStep_ = onePoleCoeffMs(s[kHissRelease], sampleRateHz_);
    // Every band whose upper edge lies above "hiss_from" takes part, the one holding it included.
    const bool any = depthDb_ > 0.01f;
    for (int j = 0; j < kLowPasses; ++j) bandEnabled_[j] = any && s[kFrom] < kEdgesHz[j];
    bandEnabled_[kBands - 1] = any;
}

QM_WIDE_CLONES
void HissReducer::analyze(const float* left, const float* right, int frames, const float* mids) noexcept {
    frames = std::clamp(frames, 0, kMaxFrames);
    // The gain curves are read only while the module is live; switched off, the bands learn their
    // floors and the reductions follow once per call. Coming back on starts from an empty delay,
    // under the fade.
    const bool live = ramp.live();
    if (live && !curvesRunning_)
        for (DelayRing& r : rings_) r.clear();
    curvesRunning_ = live;
    if (!live) learnRuns(left, right, frames, mids);
    float thresholdDb[kBands];
    if (live) thresholdsInto(thresholdDb);
    for (int i = 0; live && i < frames; ++i) {
        float band[kBands];
        splitBands(detectorMid(left[i], right[i]), band);
#if defined(QM_VECTOR_LANES)
        for (int j = 0; j < kBands; j += 4) {
            const Float4 b = loadLanes<Float4>(band + j);
            Float4 p = loadLanes<Float4>(power_ + j);
            p += (b * b - p) * powerStep_;
            storeLanes(power_ + j, p);
            const Double2 lo = widenLow(p);
            const Double2 hi = widenHigh(p);
            storeLanes(blockSum_ + j, loadLanes<Double2>(blockSum_ + j) + lo);
            storeLanes(blockSum_ + j + 2, loadLanes<Double2>(blockSum_ + j + 2) + hi);
        }
#elif defined(__ARM_NEON)
        for (int j = 0; j < kBands; j += 4) {
            const float32x4_t b = vld1q_f32(band + j);
            const float32x4_t p = vld1q_f32(power_ + j);
            vst1q_f32(power_ + j, vaddq_f32(p, vmulq_f32(vsubq_f32(vmulq_f32(b, b), p), vdupq_n_f32(powerStep_))));
        }
        for (int j = 0; j < kBands; ++j) blockSum_[j] += power_[j];
#else
        for (int j = 0; j < kBands; ++j) {
            power_[j] += (band[j] * band[j] - power_[j]) * powerStep_;
            blockSum_[j] += power_[j];
        }
#endif
        // Each band's gain less 1 for its ring, which delays the call's curve after the loop.
        int j = 0;
#if defined(QM_VECTOR_LANES)
        // Four bands a vector, each lane the scalar steps below.
        for (; j < kBands; j += 4) {
            const Float4 levelDb = 3.0103f * fastLog2Lanes(loadLanes<Float4>(power_ + j) + 1e-30f);
            const Float4 threshold = loadLanes<Float4>(thresholdDb + j);
            const Float4 under = 2.0f * (threshold - levelDb);
            const Float4 depth = Float4{} + depthDb_;
            const Float4 target = levelDb < threshold ? (depth < under ? depth : under) : Float4{};
            Float4 d = loadLanes<Float4>(reductionDb_ + j);
            d += (target - d) * (target < d ? Float4{} + attackStep_ : Float4{} + releaseStep_);
            d = target <= 0.0f && d < 0.0001f ? Float4{} : d;
            storeLanes(reductionDb_ + j, d);
            const Float4 gain = d > 0.0f ? fastExp2Lanes(-d * 0.1660964f) : Float4{} + 1.0f;
            for (int k = 0; k < 4; ++k) gainCurve[j + k][i] = gain[k] - 1.0f;
        }
#elif defined(__ARM_NEON)
        // armv7: the same steps four bands a vector in NEON (the compares written out, the negation
        // as a product with -0.1660964: the same value), bit for bit the scalar loop below on the
        // audio thread, which flushes subnormals as NEON does.
        for (; j < kBands; j += 4) {
            const float32x4_t zero = vdupq_n_f32(0.0f);
            const float32x4_t levelDb =
                vmulq_f32(vdupq_n_f32(3.0103f), fastLog2Lanes(vaddq_f32(vld1q_f32(power_ + j), vdupq_n_f32(1e-30f))));
            const float32x4_t threshold = vld1q_f32(thresholdDb + j);
            const float32x4_t under = vmulq_f32(vdupq_n_f32(2.0f), vsubq_f32(threshold, levelDb));
            const float32x4_t target =
                vbslq_f32(neonGreater(threshold, levelDb), vminq_f32(under, vdupq_n_f32(depthDb_)), zero);
            float32x4_t d = vld1q_f32(reductionDb_ + j);
            const float32x4_t step =
                vbslq_f32(neonGreater(d, target), vdupq_n_f32(attackStep_), vdupq_n_f32(releaseStep_));
            d = vaddq_f32(d, vmulq_f32(vsubq_f32(target, d), step));
            const uint32x4_t settled =
                vandq_u32(neonGreaterOrEqual(zero, target), neonGreater(vdupq_n_f32(0.0001f), d));
            d = vbslq_f32(settled, zero, d);
            vst1q_f32(reductionDb_ + j, d);
            // d never goes below 0: with every lane at 0 the gains are 1 without the exponent.
            float32x4_t curve = zero;
            const uint32x4_t reducing = neonGreater(d, zero);
            if (neonAnySet(reducing)) {
                const float32x4_t gain = fastExp2Lanes(vmulq_f32(d, vdupq_n_f32(-0.1660964f)));
                curve = vbslq_f32(reducing, vsubq_f32(gain, vdupq_n_f32(1.0f)), zero);
            }
            vst1q_lane_f32(&gainCurve[j][i], curve, 0);
            vst1q_lane_f32(&gainCurve[j + 1][i], curve, 1);
            vst1q_lane_f32(&gainCurve[j + 2][i], curve, 2);
            vst1q_lane_f32(&gainCurve[j + 3][i], curve, 3);
        }
#endif
        for (; j < kBands; ++j) {
            // reductionTargetDb's steps with the band's threshold formed once per block.
            const float levelDb = 3.0103f * fastLog2(power_[j] + 1e-30f);
            const float threshold = thresholdDb[j];
            const float target = levelDb < threshold ? std::min(2.0f * (threshold - levelDb), depthDb_) : 0.0f;
            float& d = reductionDb_[j];
            d += (target - d) * (target < d ? attackStep_ : releaseStep_);
            if (target <= 0.0f && d < 0.0001f) d = 0.0f;
            const float gain = d > 0.0f ? fastExp2(-d * 0.1660964f) : 1.0f;
            gainCurve[j][i] = gain - 1.0f;
        }
        if (++framesInBlock_ >= blockLength_) {
            updateFloors();
            thresholdsInto(thresholdDb);
        }
    }
    if (live) {
        for (int j = 0; j < kBands; ++j) {
            float* curve = gainCurve[j];
            rings_[j].delayRun(curve, frames, latency_);
            for (int i = 0; i < frames; ++i) curve[i] = 1.0f + curve[i];
        }
    }
    if (!live && frames > 0) {
        // Off, the reductions follow once per call (the smoothing's steps over the call taken at
        // once), so that switching on starts near where the per-frame reductions would stand.
        const float attack = 1.0f - std::pow(1.0f - attackStep_, static_cast<float>(frames));
        const float release = 1.0f - std::pow(1.0f - releaseStep_, static_cast<float>(frames));
        for (int j = 0; j < kBands; ++j) {
            const float target = reductionTargetDb(j);
            float& d = reductionDb_[j];
            d += (target - d) * (target < d ? attack : release);
            if (target <= 0.0f && d < 0.0001f) d = 0.0f;
        }
    }
}

// Switched off: the bands learn in runs that end on a block's end, the seven low-passes four to a
// vector in float (their learned floors move by well under a hundredth of a dB against the double
// sections of the live path, whose states they take over and hand back) with the smoothed powers in
// registers, and each run's sums of the powers in float lanes (at most one block) that reach the
// block's double sums at its end.
void HissReducer::learnRuns(const float* left, const float* right, int frames, const float* shared) noexcept {
    static_assert(kBands == 8 && kLowPasses == 7);
    BiquadLanes<Float4> c[2];
    Float4 s1[2], s2[2];
    for (int h = 0; h < 2; ++h)
        for (int lane = 0; lane < 4; ++lane) {
#if defined(QM_VECTOR_LANES)
            const BiquadLanes<Double2>& pair = lanes_[2 * h + lane / 2];
            const int side = lane % 2;
            c[h].b0[lane] = static_cast<float>(pair.b0[side]);
            c[h].b1[lane] = static_cast<float>(pair.b1[side]);
            c[h].b2[lane] = static_cast<float>(pair.b2[side]);
            c[h].a1[lane] = static_cast<float>(pair.a1[side]);
            c[h].a2[lane] = static_cast<float>(pair.a2[side]);
            s1[h][lane] = static_cast<float>(laneS1_[2 * h + lane / 2][side]);
            s2[h][lane] = static_cast<float>(laneS2_[2 * h + lane / 2][side]);
#else
            // The eighth lane runs an identity nobody reads.
            const int k = 4 * h + lane;
            const BiquadCoeffs f = k < kLowPasses ? lowPass_[k] : BiquadCoeffs{};
            const BiquadState st = k < kLowPasses ? analysisState_[k] : BiquadState{};
            c[h].b0[lane] = static_cast<float>(f.b0);
            c[h].b1[lane] = static_cast<float>(f.b1);
            c[h].b2[lane] = static_cast<float>(f.b2);
            c[h].a1[lane] = static_cast<float>(f.a1);
            c[h].a2[lane] = static_cast<float>(f.a2);
            s1[h][lane] = static_cast<float>(st.s1);
            s2[h][lane] = static_cast<float>(st.s2);
#endif
        }
    Float4 low = loadLanes<Float4>(power_), high = loadLanes<Float4>(power_ + 4);
    const Float4 step = splat4(powerStep_);
    for (int i = 0; i < frames;) {
        const int n = std::max(1, std::min(frames - i, blockLength_ - framesInBlock_));
        Float4 sumLow = {}, sumHigh = {};
        // The mids a piece at a time in lanes (detectorMids): the per-frame branches cost more than
        // a vector of sections.
        constexpr int kPiece = 64;
        for (int from = i; from < i + n; from += kPiece) {
            const int m = std::min(kPiece, i + n - from);
            float own[kPiece];
            const float* mids = shared != nullptr ? shared + from : own;
            if (shared == nullptr) detectorMids(left + from, right + from, own, static_cast<std::size_t>(m));
#if defined(__ARM_NEON) && !defined(__aarch64__)
            // armv7 holds one vector of sections with its states and sums in registers, not both:
            // the low four low-passes over the piece first (keeping the fourth for the band above
            // it), then the high three and the mid. The same steps as the pair below, bit for bit.
            float fourth[kPiece];
            const float32x4_t zero = vdupq_n_f32(0.0f);
            for (int f = 0; f < m; ++f) {
                const Float4 lpLow = biquadStepLearn(c[0], s1[0], s2[0], splat4(mids[f]));
                const Float4 bandLow = lpLow - Float4(vextq_f32(zero, lpLow.v, 3));
                low = learnPowerStep(low, bandLow, step);
                sumLow += low;
                fourth[f] = vgetq_lane_f32(lpLow.v, 3);
            }
            for (int f = 0; f < m; ++f) {
                const Float4 lpHigh = biquadStepLearn(c[1], s1[1], s2[1], splat4(mids[f]));
                const Float4 belowHigh = vextq_f32(vdupq_n_f32(fourth[f]), lpHigh.v, 3);
                const Float4 topLow = vsetq_lane_f32(mids[f], lpHigh.v, 3);
                const Float4 bandHigh = topLow - belowHigh;
                high = learnPowerStep(high, bandHigh, step);
                sumHigh += high;
            }
#elif defined(__aarch64__)
            // The eighth lane's identity section passes the mid (its states stay 0 on finite mids),
            // so the top band needs no insert, and the bands below are single lane shifts.
            // The states as named locals over the piece (GCC copies array elements every frame).
            const Float4 zero = {};
            Float4 s1Low = s1[0], s2Low = s2[0], s1High = s1[1], s2High = s2[1];
            for (int f = 0; f < m; ++f) {
                const float mid = mids[f];
                const Float4 x = {mid, mid, mid, mid};
                const Float4 lpLow = biquadStepLearn(c[0], s1Low, s2Low, x);
                const Float4 lpHigh = biquadStepLearn(c[1], s1High, s2High, x);
                const Float4 bandLow = lpLow - __builtin_shufflevector(zero, lpLow, 3, 4, 5, 6);
                const Float4 bandHigh = lpHigh - __builtin_shufflevector(lpLow, lpHigh, 3, 4, 5, 6);
                low = learnPowerStep(low, bandLow, step);
                high = learnPowerStep(high, bandHigh, step);
                sumLow += low;
                sumHigh += high;
            }
            s1[0] = s1Low, s2[0] = s2Low, s1[1] = s1High, s2[1] = s2High;
#else
            for (int f = 0; f < m; ++f) {
                const float mid = mids[f];
                const Float4 x = {mid, mid, mid, mid};
                const Float4 lpLow = biquadStepLearn(c[0], s1[0], s2[0], x);
                const Float4 lpHigh = biquadStepLearn(c[1], s1[1], s2[1], x);
                // Band k is low-pass k less low-pass k - 1; the top band is the mid less the last.
                const Float4 belowLow = {0.0f, lpLow[0], lpLow[1], lpLow[2]};
                const Float4 belowHigh = {lpLow[3], lpHigh[0], lpHigh[1], lpHigh[2]};
                Float4 topLow = lpHigh;
                topLow[3] = mid;
                const Float4 bandLow = lpLow - belowLow;
                const Float4 bandHigh = topLow - belowHigh;
                low = learnPowerStep(low, bandLow, step);
                high = learnPowerStep(high, bandHigh, step);
                sumLow += low;
                sumHigh += high;
            }
#endif
        }
        for (int j = 0; j < 4; ++j) {
            blockSum_[j] += double(sumLow[j]);
            blockSum_[j + 4] += double(sumHigh[j]);
        }
        storeLanes(power_, low);
        storeLanes(power_ + 4, high);
        i += n;
        framesInBlock_ += n;
        if (framesInBlock_ >= blockLength_) updateFloors();
    }
    for (int h = 0; h < 2; ++h)
        for (int lane = 0; lane < 4; ++lane) {
#if defined(QM_VECTOR_LANES)
            laneS1_[2 * h + lane / 2][lane % 2] = s1[h][lane];
            laneS2_[2 * h + lane / 2][lane % 2] = s2[h][lane];
#else
            const int k = 4 * h + lane;
            if (k < kLowPasses) analysisState_[k] = BiquadState{s1[h][lane], s2[h][lane]};
#endif
        }
}

// Each band's threshold as reductionTargetDb forms it; -infinity (no level lies under it) where the
// band asks for no reduction.
void HissReducer::thresholdsInto(float* thresholdDb) const noexcept {
    for (int j = 0; j < kBands; ++j) {
        const bool haveFloor = !auto_ || trackers_[j].floorValid();
        if (!haveFloor || !bandEnabled_[j]) {
            thresholdDb[j] = -std::numeric_limits<float>::infinity();
            continue;
        }
        const float floorDb = auto_ ? trackers_[j].floorDb() : manualFloorDb_ + whiteNoiseDb_[j];
        thresholdDb[j] = floorDb + sensitivityDb_ + 8.0f;
    }
}

// The reduction band j asks for at its present smoothed power.
float HissReducer::reductionTargetDb(int j) const noexcept {
    const float levelDb = 3.0103f * fastLog2(power_[j] + 1e-30f);
    const bool haveFloor = !auto_ || trackers_[j].floorValid();
    if (!haveFloor || !bandEnabled_[j]) return 0.0f;
    const float floorDb = auto_ ? trackers_[j].floorDb() : manualFloorDb_ + whiteNoiseDb_[j];
    const float thresholdDb = floorDb + sensitivityDb_ + 8.0f;
    return levelDb < thresholdDb ? std::min(2.0f * (thresholdDb - levelDb), depthDb_) : 0.0f;
}

// The seven low-passes of one mid sample and the eight bands between them.
void HissReducer::splitBands(float m, float band[kBands]) noexcept {
#if defined(QM_VECTOR_LANES)
    // The low-passes side by side, two per vector (the eighth lane runs an identity nobody reads);
    // each lane takes BiquadState::process's operations, so the bands are bit for bit the scalar ones.
    float lp[kBands];
    const Double2 x = {static_cast<double>(m), static_cast<double>(m)};
    for (int v = 0; v < kBands / 2; ++v) {
        const Double2 y = biquadStep(lanes_[v], laneS1_[v], laneS2_[v], x);
        lp[2 * v] = static_cast<float>(y[0]);
        lp[2 * v + 1] = static_cast<float>(y[1]);
    }
    band[0] = lp[0];
    for (int k = 1; k < kLowPasses; ++k) band[k] = lp[k] - lp[k - 1];
    band[kBands - 1] = m - lp[kLowPasses - 1];
#else
    float below = 0.0f;
    for (int k = 0; k < kLowPasses; ++k) {
        const float lp = analysisState_[k].process(lowPass_[k], m);
        band[k] = lp - below;
        below = lp;
    }
    band[kBands - 1] = m - below;
#endif
}

void HissReducer::updateFloors() noexcept {
    const double n = framesInBlock_;
    for (int j = 0; j < kBands; ++j) {
        const float x = static_cast<float>(10.0 * std::log10(std::max(blockSum_[j] / n, 1e-30)));
        blockSum_[j] = 0.0;
        trackers_[j].update(x, FloorTracker::kNoLimit);
    }
    framesInBlock_ = 0;
}

QM_WIDE_CLONES void HissReducer::process(StereoBlock block, int frames) noexcept {
    if (!ramp.live()) return;
    frames = std::clamp(frames, 0, kMaxFrames);
    const ActivityRamp::Span span = ramp.advance(frames);
    const int channels = block.aliased() ? 1 : 2;
#if defined(QM_VECTOR_LANES)
    if (channels == 2) {
        // The two channels as the lanes of one double vector per low-pass, each lane the scalar
        // section's steps and each band sum the scalar one's.
        BiquadLanes<Double2> c[kLowPasses];
        Double2 s1[kLowPasses], s2[kLowPasses];
        for (int k = 0; k < kLowPasses; ++k) {
            const BiquadCoeffs& f = lowPass_[k];
            c[k] = {Double2{} + f.b0, Double2{} + f.b1, Double2{} + f.b2, Double2{} + f.a1, Double2{} + f.a2};
            s1[k] = Double2{processState_[0][k].s1, processState_[1][k].s1};
            s2[k] = Double2{processState_[0][k].s2, processState_[1][k].s2};
        }
        float* left = block.channel(0);
        float* right = block.channel(1);
        for (int i = 0; i < frames; ++i) {
            const Float2 in = {detectorSample(left[i]), detectorSample(right[i])};
            const Double2 x = widen(in);
            Float2 wet = {}, below = {};
            for (int k = 0; k < kLowPasses; ++k) {
                const Float2 lp = __builtin_convertvector(biquadStep(c[k], s1[k], s2[k], x), Float2);
                wet += gainCurve[k][i] * (lp - below);
                below = lp;
            }
            wet += gainCurve[kBands - 1][i] * (in - below);
            const float weight = span.weight(i);
            left[i] = ActivityRamp::mix(left[i], wet[0], weight);
            right[i] = ActivityRamp::mix(right[i], wet[1], weight);
        }
        for (int k = 0; k < kLowPasses; ++k) {
            processState_[0][k].s1 = s1[k][0];
            processState_[1][k].s1 = s1[k][1];
            processState_[0][k].s2 = s2[k][0];
            processState_[1][k].s2 = s2[k][1];
        }
        return;
    }
#endif
    for (int c = 0; c < channels; ++c) processPieces(block.channel(c), processState_[c], frames, span);
}

// One channel: each low-pass over a piece of frames with its state and coefficients in registers,
// the bands weighted and added four frames a vector: per frame the sections and the sum in the order
// of a frame's pass through them all, so the same bits.
void HissReducer::processPieces(float* x, BiquadState* state, int frames, const ActivityRamp::Span& span) noexcept {
    constexpr int kPiece = 64;
    for (int from = 0; from < frames; from += kPiece) {
        const int m = std::min(kPiece, frames - from);
        const int whole = m & ~3;
        alignas(16) float in[kPiece], below[kPiece], wet[kPiece], lp[kPiece];
        for (int f = 0; f < m; ++f) in[f] = detectorSample(x[from + f]), below[f] = 0.0f, wet[f] = 0.0f;
        const auto addBand = [&](const float* g, const float* upper) {
            int f = 0;
            for (; f < whole; f += 4) {
                const Float4 lower = loadLanes<Float4>(below + f), top = loadLanes<Float4>(upper + f);
                storeLanes(wet + f, loadLanes<Float4>(wet + f) + loadLanes<Float4>(g + f) * (top - lower));
                storeLanes(below + f, top);
            }
            for (; f < m; ++f) wet[f] += g[f] * (upper[f] - below[f]), below[f] = upper[f];
        };
        for (int k = 0; k < kLowPasses; ++k) {
            BiquadState s = state[k];
            const BiquadCoeffs coeffs = lowPass_[k];
            for (int f = 0; f < m; ++f) lp[f] = s.process(coeffs, in[f]);
            state[k] = s;
            addBand(gainCurve[k] + from, lp);
        }
        addBand(gainCurve[kBands - 1] + from, in);
        for (int f = 0; f < m; ++f) x[from + f] = ActivityRamp::mix(x[from + f], wet[f], span.weight(from + f));
    }
}

void HissReducer::restoreLearned(const float* floorsDb) noexcept {
    clearLearned();
    for (int j = 0; j < kBands; ++j) {
        const float f = floorsDb[j];
        if (!(f > -119.0f && f < 0.0f)) continue;
        trackers_[j].setFloor(f, true);
        trackers_[j].setHeldDb(f + 20.0f);
    }
}

}  // namespace qm::suite
