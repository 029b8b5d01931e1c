#include "rack/Smoother.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/BandLimit.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathLanes.h"
#include "rack/dsp/Log2Lanes.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/NeonDivide.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/SoftKnee.h"
#include "rack/dsp/Constants.h"
#include "rack/dsp/SvfLanes.h"
#include "rack/dsp/SvfSection.h"
#include "rack/dsp/VectorLanes.h"
#include "rack/dsp/WideClones.h"

namespace qm::suite {

using namespace suite_index;

namespace {

using constants::kDbToLog2;

constexpr float kBandK = 0.21739131f;     // 1 / 4.6: Q 4.6, a third of an octave wide at -3 dB
constexpr double kTopFraction = 0.45;     // bands at or above 0.45 fs are left out
constexpr float kKneeDb = 3.0f;
constexpr float kGateFloorDb = -78.0f;    // bands below are left alone ...
constexpr float kGateSpanDb = 16.0f;      // ... and from -62 dB on fully treated

double bandCentreHz(int band) noexcept { return 200.0 * std::exp2(band / 4.0); }

double smoothstep(double x) noexcept {
    const double c = std::clamp(x, 0.0, 1.0);
    return c * c * (3.0 - 2.0 * c);
}

}  // namespace

void Smoother::prepare(double sampleRateHz) noexcept {
    sampleRateHz_ = sampleRateHz;
    bands_ = 0;
    while (bands_ < kBands && bandCentreHz(bands_) < kTopFraction * sampleRateHz) ++bands_;
    for (int b = 0; b < 4 * kGroups; ++b) {
        SvfSection f;  // the idle lanes: a1 = 1, the rest 0, so their states stay 0
        if (b < bands_) f.design(std::min(bandCentreHz(b), kTopFraction * sampleRateHz), sampleRateHz, kBandK);
        a1_[b / 4][b % 4] = b < bands_ ? f.a1 : 1.0f;
        a2_[b / 4][b % 4] = b < bands_ ? f.a2 : 0.0f;
        a3_[b / 4][b % 4] = b < bands_ ? f.a3 : 0.0f;
        k_[b / 4][b % 4] = b < bands_ ? f.k : 0.0f;
    }

    mixCurrent_ = mixTarget_ = 1.0f;
    ramp.setFadeSeconds(0.015, sampleRateHz);
    ramp.current = ramp.target = 0.0f;
    deltaStep_ = static_cast<float>(1.0 / (0.01 * sampleRateHz));
    mixGlideStep_ = onePoleControlCoeff(0.04, sampleRateHz, kControlFrames);
    deltaPosition_ = 0.0f;
    applySettings(SuiteSettings::defaults(), false);
    reset();
}

void Smoother::reset() noexcept {
    for (int g = 0; g < kGroups; ++g) {
        ic1_[0][g] = ic1_[1][g] = ic2_[0][g] = ic2_[1][g] = Float4{};
        energy_[g] = coefficient_[g] = increment_[g] = Float4{};
    }
    std::fill(std::begin(power_), std::end(power_), 0.0f);
    std::fill(std::begin(levelDb_), std::end(levelDb_), 0.0f);
    frameCounter_ = 0;
}

void Smoother::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    const bool wasOff = !ramp.live();
    ramp.target = enabled ? 1.0f : 0.0f;

    const float depth = s[kSmoothDepth] / 100.0f;
    thresholdOffsetDb_ = 5.0f - 6.0f * depth;
    slope_ = 0.6f + 0.4f * depth;
    maxReductionDb_ = depth <= 0.0005f ? 0.0f : 3.0f + 13.0f * depth;
    neighbourhoodBands_ = 8.0f - 6.0f * s[kSmoothFocus] / 100.0f;

    const double speed = s[kSmoothSpeed] / 100.0;
    const double controlRate = sampleRateHz_ / kControlFrames;
    attackStep_ = onePoleCoeffMs(30.0 * std::pow(1.0 / 30.0, speed), controlRate);    // 30 .. 1 ms
    releaseStep_ = onePoleCoeffMs(300.0 * std::pow(1.0 / 15.0, speed), controlRate);  // 300 .. 20 ms

    const double lo = s[kSmoothLo];
    const double hi = std::max(double(s[kSmoothHi]), 1.2 * lo);
    const double tilt = s[kSmoothTilt] / 100.0;
    for (int b = 0; b < kBands; ++b) {
        const double v = bandCentreHz(b);
        // Half-octave fades centred on lo and hi; the tilt pivots on 1500 Hz over +-3 octaves.
        const double in = smoothstep(2.0 * (std::log2(v / lo) + 0.25));
        const double out = smoothstep(2.0 * (std::log2(hi / v) + 0.25));
        const double tilted = std::clamp(1.0 + tilt * std::clamp(std::log2(v / 1500.0) / 3.0, -1.0, 1.0), 0.0, 2.0);
        weight_[b] = b < bands_ ? static_cast<float>(in * out * tilted) : 0.0f;
    }

    for (int i = 0; i < bands_; ++i) {
        // Neighbours up to W bands away on both sides (no further than the shorter side reaches); the
        // nearest weigh half a triangle's share, so a resonance's own skirt counts less.
        const float w = std::min(neighbourhoodBands_, static_cast<float>(std::min(i, bands_ - 1 - i)));
        const int h = w >= 1.0f ? static_cast<int>(w) : 0;  // w is at most 12 here
        neighbours_[i] = h;
        const float j = w + 1.0f;
        float weights = 0.0f;
        for (int d = 1; d <= h; ++d) {
            const float wd = d == 1 ? 0.5f * (1.0f - 1.0f / j) : 1.0f - static_cast<float>(d) / j;
            neighbourWeight_[i][d] = wd;
            weights += 2.0f * wd;
        }
        neighbourTotal_[i] = weights;
    }
    for (int g = 0; g < kGroups; ++g) {
        groupNeighbours_[g] = 0;
        for (int d = 1; d <= kMostNeighbours; ++d) {
            for (int lane = 0; lane < 4; ++lane) {
                const int i = 4 * g + lane;
                const bool compared = i < bands_ && d <= neighbours_[i];
                neighbourLanes_[g][d][lane] = compared ? neighbourWeight_[i][d] : 0.0f;
                if (compared) groupNeighbours_[g] = std::max(groupNeighbours_[g], d);
            }
        }
    }

    mixTarget_ = s[kSmoothMix] / 100.0f;
    delta_ = s.on(kSmoothDelta);
    if (enabled && wasOff) {
        mixCurrent_ = mixTarget_;
        reset();
        deltaPosition_ = delta_ ? 1.0f : 0.0f;
    }
}

namespace {

inline float sumLanes(Float4 v) noexcept { return (v[0] + v[1]) + (v[2] + v[3]); }

}  // namespace

float Smoother::removedPart(int channel, float x, int hearings) noexcept {
    const Float4 in = splat4(x);
    Float4 e = {};
    for (int g = 0; g < (bands_ + 3) / 4; ++g) {
        const Float4 y = svfBandPassLanes(a1_[g], a2_[g], a3_[g], k_[g], ic1_[channel][g], ic2_[channel][g], in);
        const Float4 y2 = y * y;
        Float4 energy = energy_[g] + y2;
        if (hearings == 2) energy += y2;
        energy_[g] = energy;
        e += coefficient_[g] * y;
    }
    return sumLanes(e);
}

QM_WIDE_CLONES void Smoother::removedParts(const float* x0, const float* x1, float* e0, float* e1, int n) noexcept {
    // Group by group over the run, each group's sections, states, energy and coefficients in
    // registers; per frame the groups' parts add in group order, as one frame after the other does.
    Float4 sum0[kControlFrames] = {}, sum1[kControlFrames] = {};
    for (int g = 0; g < (bands_ + 3) / 4; ++g) {
        const Float4 a1 = a1_[g], a2 = a2_[g], a3 = a3_[g], k = k_[g], increment = increment_[g];
        Float4 ic10 = ic1_[0][g], ic20 = ic2_[0][g], ic11 = ic1_[1][g], ic21 = ic2_[1][g];
        Float4 energy = energy_[g], coefficient = coefficient_[g];
        for (int f = 0; f < n; ++f) {
            const Float4 y0 = svfBandPassLanes(a1, a2, a3, k, ic10, ic20, splat4(x0[f]));
            const Float4 y1 = svfBandPassLanes(a1, a2, a3, k, ic11, ic21, splat4(x1[f]));
            // The left channel's energy first, as one channel after the other adds it.
            energy = energy + y0 * y0 + y1 * y1;
            sum0[f] += coefficient * y0;
            sum1[f] += coefficient * y1;
            coefficient += increment;
        }
        ic1_[0][g] = ic10, ic2_[0][g] = ic20, ic1_[1][g] = ic11, ic2_[1][g] = ic21;
        energy_[g] = energy, coefficient_[g] = coefficient;
    }
    for (int f = 0; f < n; ++f) e0[f] = sumLanes(sum0[f]), e1[f] = sumLanes(sum1[f]);
}

void Smoother::process(StereoBlock block, int frames) noexcept {
    if (!ramp.live()) return;
    const ActivityRamp::Span span = ramp.advance(frames);
    const int channels = block.channelCount();
    const int hearings = channels == 1 ? 2 : 1;
    // Runs that end at the next analysis at the latest: within one the coefficients only step and
    // the mix holds.
    for (int from = 0; from < frames;) {
        const int n = std::min(frames - from, kControlFrames - static_cast<int>(frameCounter_));
        float e[2][kControlFrames];
        if (channels == 2) {
            float in[2][kControlFrames];
            // Filters hear the samples held to +-1e15 (NaN as 0), so their energies stay finite.
            for (int c = 0; c < 2; ++c)
                for (int f = 0; f < n; ++f) in[c][f] = detectorSample(block.channel(c)[from + f]);
            removedParts(in[0], in[1], e[0], e[1], n);
        } else {
            for (int f = 0; f < n; ++f) {
                e[0][f] = removedPart(0, detectorSample(block.channel(0)[from + f]), hearings);
                for (int g = 0; g < (bands_ + 3) / 4; ++g) coefficient_[g] += increment_[g];
            }
        }
        for (int f = 0; f < n; ++f) {
            const int i = from + f;
            const float t = span.weight(i);
            deltaPosition_ = delta_ ? std::min(1.0f, deltaPosition_ + deltaStep_) : std::max(0.0f, deltaPosition_ - deltaStep_);
            for (int c = 0; c < channels; ++c) {
                float* x = block.channel(c);
                const float in = x[i];
                float out = in - e[c][f] * t * mixCurrent_;
                if (deltaPosition_ > 0.0f) {
                    const float removed = in + (e[c][f] - in) * t;
                    out = deltaPosition_ >= 1.0f ? removed : out + (removed - out) * deltaPosition_;
                }
                x[i] = out;
            }
        }
        frameCounter_ += n;
        from += n;
        if (frameCounter_ >= kControlFrames) {
            frameCounter_ = 0;
            analyze();
        }
    }
}

QM_WIDE_CLONES void Smoother::analyze() noexcept {
    mixCurrent_ = glideSnap(mixCurrent_, mixTarget_, mixGlideStep_, 0.0001f);

    const int n = bands_;
#if defined(QM_VECTOR_LANES)
    // Four bands a vector, each lane the scalar steps below; lanes past the last band stay at 0.
    const int groups = (n + 3) / 4;
    for (int g = 0; g < groups; ++g) {
        const Float4 p = energy_[g] / (2.0f * kControlFrames);
        Float4 power = loadLanes<Float4>(power_ + 4 * g);
        power += (p - power) * (p > power ? Float4{} + attackStep_ : Float4{} + releaseStep_);
        storeLanes(power_ + 4 * g, power);
        storeLanes(levelDb_ + 4 * g, 3.0103f * fastLog2Lanes(power + 1e-30f));
    }
#elif defined(__ARM_NEON)
    // The same in NEON: a division by 32 is the multiplication by 1/32 (exact), the logarithm the
    // scalar one's bits (Log2Lanes.h).
    const int groups = (n + 3) / 4;
    for (int g = 0; g < groups; ++g) {
        const float32x4_t p = vmulq_f32(energy_[g].v, vdupq_n_f32(1.0f / (2.0f * kControlFrames)));
        float32x4_t power = vld1q_f32(power_ + 4 * g);
        const float32x4_t step =
            vbslq_f32(neonGreater(p, power), vdupq_n_f32(attackStep_), vdupq_n_f32(releaseStep_));
        power = vaddq_f32(power, vmulq_f32(vsubq_f32(p, power), step));
        vst1q_f32(power_ + 4 * g, power);
        vst1q_f32(levelDb_ + 4 * g, vmulq_f32(vdupq_n_f32(3.0103f), fastLog2Lanes(vaddq_f32(power, vdupq_n_f32(1e-30f)))));
    }
#else
    const int groups = 0;
#endif
    for (int b = 4 * groups; b < n; ++b) {
        const float p = energy_[b / 4][b % 4] / (2.0f * kControlFrames);  // mean over 16 frames of both channels
        power_[b] += (p - power_[b]) * (p > power_[b] ? attackStep_ : releaseStep_);
        levelDb_[b] = powerToDb(power_[b]);
    }
    for (Float4& e : energy_) e = Float4{};

    // The neighbours' weighted sums four bands a vector, each lane its band's sum term by term; a
    // term past a band's neighbours weighs 0 and adds nothing (the levels are finite, the padding 0).
    constexpr int kPad = kMostNeighbours;
    float padded[kPad + 4 * kGroups + kPad] = {};
    std::copy(levelDb_, levelDb_ + n, padded + kPad);
    float excessDb[4 * kGroups] = {};
    for (int g = 0; g < (n + 3) / 4; ++g) {
        const float* level = padded + kPad + 4 * g;
        Float4 sum = {};
        for (int d = 1; d <= groupNeighbours_[g]; ++d)
            sum += neighbourLanes_[g][d] * (loadLanes<Float4>(level - d) + loadLanes<Float4>(level + d));
        for (int lane = 0; lane < 4; ++lane) {
            const int i = 4 * g + lane;
            if (i < n && neighbours_[i] >= 1 && neighbourTotal_[i] > 0.0f)
                excessDb[i] = levelDb_[i] - sum[lane] / neighbourTotal_[i];
        }
    }
    int i = 0;
#if defined(QM_VECTOR_LANES)
    for (; i + 4 <= n; i += 4) {
        // softKneeExcessDb with its knee of kKneeDb > 0, then the gate's smoothstep.
        const Float4 x = loadLanes<Float4>(excessDb + i) - thresholdOffsetDb_;
        const Float4 t = x + 0.5f * kKneeDb;
        const Float4 knee = 2.0f * x < kKneeDb ? t * t / (2.0f * kKneeDb) : x;
        const Float4 over = 2.0f * x > -kKneeDb ? knee : Float4{};
        const Float4 level = (loadLanes<Float4>(levelDb_ + i) - kGateFloorDb) / kGateSpanDb;
        Float4 q = level < 0.0f ? Float4{} : (1.0f < level ? Float4{} + 1.0f : level);
        q = q * q * (3.0f - 2.0f * q);
        const Float4 reduction = slope_ * over;
        const Float4 most = Float4{} + maxReductionDb_;
        const Float4 reductionDb = (most < reduction ? most : reduction) * loadLanes<Float4>(weight_ + i) * q;
        const Float4 target = 1.0f - fastExp2Lanes(-reductionDb * kDbToLog2);
        increment_[i / 4] = (target - coefficient_[i / 4]) / static_cast<float>(kControlFrames);
    }
#elif defined(__ARM_NEON)
    // The same in NEON; divisions by 16 as multiplications by 1/16 (exact), the knee's by 2 W as
    // neonDivide (correctly rounded), the exponent the scalar one's bits (Log2Lanes.h).
    const float32x4_t zero = vdupq_n_f32(0.0f), one = vdupq_n_f32(1.0f), sixteenth = vdupq_n_f32(1.0f / kControlFrames);
    for (; i + 4 <= n; i += 4) {
        const float32x4_t x = vsubq_f32(vld1q_f32(excessDb + i), vdupq_n_f32(thresholdOffsetDb_));
        const float32x4_t twice = vmulq_f32(vdupq_n_f32(2.0f), x);
        const float32x4_t t = vaddq_f32(x, vdupq_n_f32(0.5f * kKneeDb));
        const float32x4_t knee =
            vbslq_f32(neonGreater(vdupq_n_f32(kKneeDb), twice), neonDivide(vmulq_f32(t, t), vdupq_n_f32(2.0f * kKneeDb)), x);
        const float32x4_t over = vbslq_f32(neonGreater(twice, vdupq_n_f32(-kKneeDb)), knee, zero);
        const float32x4_t level =
            vmulq_f32(vsubq_f32(vld1q_f32(levelDb_ + i), vdupq_n_f32(kGateFloorDb)), vdupq_n_f32(1.0f / kGateSpanDb));
        float32x4_t q = vbslq_f32(neonGreater(zero, level), zero, vbslq_f32(neonGreater(level, one), one, level));
        q = vmulq_f32(vmulq_f32(q, q), vsubq_f32(vdupq_n_f32(3.0f), vmulq_f32(vdupq_n_f32(2.0f), q)));
        const float32x4_t reduction = vmulq_f32(vdupq_n_f32(slope_), over);
        const float32x4_t most = vdupq_n_f32(maxReductionDb_);
        const float32x4_t reductionDb =
            vmulq_f32(vmulq_f32(vbslq_f32(neonGreater(reduction, most), most, reduction), vld1q_f32(weight_ + i)), q);
        const float32x4_t target = vsubq_f32(one, fastExp2Lanes(vmulq_f32(reductionDb, vdupq_n_f32(-kDbToLog2))));
        increment_[i / 4] = vmulq_f32(vsubq_f32(target, coefficient_[i / 4].v), sixteenth);
    }
#endif
    for (; i < n; ++i) {
        const float over = softKneeExcessDb(excessDb[i] - thresholdOffsetDb_, kKneeDb);
        float q = std::clamp((levelDb_[i] - kGateFloorDb) / kGateSpanDb, 0.0f, 1.0f);
        q = q * q * (3.0f - 2.0f * q);
        const float reductionDb = std::min(slope_ * over, maxReductionDb_) * weight_[i] * q;
        const float target = 1.0f - fastExp2(-reductionDb * kDbToLog2);
        increment_[i / 4][i % 4] = (target - coefficient_[i / 4][i % 4]) / static_cast<float>(kControlFrames);
    }
}

}  // namespace qm::suite
