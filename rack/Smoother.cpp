#include "rack/Smoother.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/BandLimit.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathLanes.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/SoftKnee.h"
#include "rack/dsp/Constants.h"
#include "rack/dsp/SvfLanes.h"
#include "rack/dsp/SvfSection.h"
#include "rack/dsp/VectorLanes.h"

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

void Smoother::removedParts(float x0, float x1, float& e0, float& e1) noexcept {
    const Float4 in0 = splat4(x0), in1 = splat4(x1);
    Float4 sum0 = {}, sum1 = {};
    for (int g = 0; g < (bands_ + 3) / 4; ++g) {
        const Float4 y0 = svfBandPassLanes(a1_[g], a2_[g], a3_[g], k_[g], ic1_[0][g], ic2_[0][g], in0);
        const Float4 y1 = svfBandPassLanes(a1_[g], a2_[g], a3_[g], k_[g], ic1_[1][g], ic2_[1][g], in1);
        // The left channel's energy first, as one channel after the other adds it.
        energy_[g] = energy_[g] + y0 * y0 + y1 * y1;
        sum0 += coefficient_[g] * y0;
        sum1 += coefficient_[g] * y1;
    }
    e0 = sumLanes(sum0);
    e1 = sumLanes(sum1);
}

void Smoother::process(StereoBlock block, int frames) noexcept {
    if (!ramp.live()) return;
    const ActivityRamp::Span span = ramp.advance(frames);
    const int channels = block.channelCount();
    const int hearings = channels == 1 ? 2 : 1;
    for (int i = 0; i < frames; ++i) {
        const float t = span.weight(i);
        deltaPosition_ = delta_ ? std::min(1.0f, deltaPosition_ + deltaStep_) : std::max(0.0f, deltaPosition_ - deltaStep_);
        // Filters hear the samples held to +-1e15 (NaN as 0), so their energies stay finite.
        float e[2];
        if (channels == 2)
            removedParts(detectorSample(block.channel(0)[i]), detectorSample(block.channel(1)[i]), e[0], e[1]);
        else
            e[0] = removedPart(0, detectorSample(block.channel(0)[i]), hearings);
        for (int c = 0; c < channels; ++c) {
            float* x = block.channel(c);
            const float in = x[i];
            float out = in - e[c] * t * mixCurrent_;
            if (deltaPosition_ > 0.0f) {
                const float removed = in + (e[c] - in) * t;
                out = deltaPosition_ >= 1.0f ? removed : out + (removed - out) * deltaPosition_;
            }
            x[i] = out;
        }
        for (int g = 0; g < (bands_ + 3) / 4; ++g) coefficient_[g] += increment_[g];
        if (++frameCounter_ >= kControlFrames) {
            frameCounter_ = 0;
            analyze();
        }
    }
}

void Smoother::analyze() noexcept {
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
#else
    const int groups = 0;
#endif
    for (int b = 4 * groups; b < n; ++b) {
        const float p = energy_[b / 4][b % 4] / (2.0f * kControlFrames);  // mean over 16 frames of both channels
        power_[b] += (p - power_[b]) * (p > power_[b] ? attackStep_ : releaseStep_);
        levelDb_[b] = powerToDb(power_[b]);
    }
    for (Float4& e : energy_) e = Float4{};

    float excessDb[4 * kGroups] = {};
    for (int i = 0; i < n; ++i) {
        const int h = neighbours_[i];
        if (h >= 1) {
            float sum = 0.0f;
            for (int d = 1; d <= h; ++d) sum += neighbourWeight_[i][d] * (levelDb_[i - d] + levelDb_[i + d]);
            if (neighbourTotal_[i] > 0.0f) excessDb[i] = levelDb_[i] - sum / neighbourTotal_[i];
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
