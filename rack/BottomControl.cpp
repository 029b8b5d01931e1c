#include "rack/BottomControl.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "platform/FloatMode.h"
#include "rack/dsp/LearnerLanes.h"
#include "rack/dsp/SvfLanes.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/WideClones.h"

namespace qm::suite {

using namespace suite_index;

namespace {

// The four mud bells sit at 1.3^(j - 1.5) times the mud centre.
constexpr float kMudFactor[BottomControl::kMudBands] = {0.67466f, 0.87706f, 1.14018f, 1.48223f};
constexpr float kBoomK = 1.1111112f;    // 1 / 0.9: boom bell Q 0.9 at 0 dB
constexpr float kMudK = 0.6666667f;     // 1 / 1.5
constexpr float kShelfK = 1.4285714f;   // 1 / 0.7
constexpr float kHarmonicsLowPassK = 1.6666666f;  // Q 0.6
constexpr float kHarmonicsHighPassK = 2.0f;       // Q 0.5
constexpr double kBottomLowCutQ = 0.75;
// Analysis bank: the voice band's sections at Q 0.7071, the low band's four sections 2 cos((2i + 1) pi / 16)
// (an eighth-order Butterworth), the mud band-passes at Q 1.3.
constexpr float kVoiceBandK = 1.4142271f;
constexpr float kLowBandK[4] = {1.9615536f, 1.6630634f, 1.1111112f, 0.390183f};
constexpr float kMudBandK = 0.7692308f;
constexpr float kHalfSemitone = 0.028881125f;  // ln 2 / 24
constexpr float kNearSlot = 0.1155245f;        // a sixth of an octave, ln 2 / 6
constexpr float kWideSlot = 0.14440563f;       // five twenty-fourths of an octave
constexpr float kNoFloor = 1000.0f;
constexpr int kSilentFrames = 15;              // more frames than this under 1e-7 are silence
constexpr int kSilentRunCap = 1 << 30;

// Analysis input: a sample of 1e6 or more in magnitude, or not a number, counts as 0.
float analysisSample(float x) noexcept { return std::fabs(x) < 1e6f ? x : 0.0f; }

// Soft knee of width 3 dB: 0 up to -1.5, x from 1.5 on, (x + 1.5)^2 / 6 between.
float knee(float x) noexcept {
    if (2.0f * x <= -3.0f) return 0.0f;
    if (2.0f * x >= 3.0f) return x;
    return (x + 1.5f) * (x + 1.5f) / 6.0f;
}

float smoothstep01(float u) noexcept { return u * u * (3.0f - 2.0f * u); }

// The glides' rule: one step of a per-tick one-pole, landing on the target once within `snap` of it.
void glide(float& current, float target, float coef, float snap) noexcept {
    const float d = target - current;
    if (std::fabs(d) <= snap) current = target;
    else current += d * coef;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lifecycle and settings

void BottomControl::prepare(double sampleRateHz) noexcept {
    const double fs = sampleRateHz;
    sampleRateHz_ = fs;
    ramp.setFadeSeconds(0.015, fs);
    const double controlRate = fs / kTickFrames;
    tickSeconds_ = static_cast<float>(kTickFrames / fs);
    envelopeRelease_ = onePolePole(0.08, fs);
    slowCoef_ = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * 10.0 / fs));
    mixCoef_ = onePoleCoeff(0.02, fs);
    lowCutFadeStep_ = static_cast<float>(1.0 / (0.03 * fs));
    bandPowerCoef_ = onePoleCoeff(0.008, fs);
    lowPowerCoef_ = onePoleCoeff(0.008, fs / kLowBandDecimation);
    midSideCoef_ = onePoleCoeff(0.3, fs);
    glideCoef_ = onePoleCoeff(0.12, controlRate);
    mudMaxCoef_ = onePoleCoeff(0.04, controlRate);
    mudAttack_ = onePoleCoeff(0.004, controlRate);
    mudRelease_ = onePoleCoeff(0.12, controlRate);
    evenAttack_ = onePoleCoeff(0.004, controlRate);
    evenRelease_ = onePoleCoeff(0.08, controlRate);
    backOffRise_ = onePoleCoeff(0.006, controlRate);
    backOffFall_ = onePoleCoeff(0.06, controlRate);
    presenceAttack_ = onePoleCoeff(0.005, controlRate);
    presenceRelease_ = onePoleCoeff(0.12, controlRate);

    // Depth of a 6 dB bell of Q 1.5 at r = 1.3^(i/2) times its centre, as a fraction of its centre
    // depth: the overlap of neighbouring mud bells (half-way points are odd i).
    const double a = 0.7079457843841379;  // 10^(-3/20)
    for (int i = 0; i < 7; ++i) {
        const double r = std::pow(1.3, i / 2.0);
        const double u = (1.0 - r * r) * (1.0 - r * r);
        const double num = u + (r * a / 1.5) * (r * a / 1.5);
        const double den = u + (r / (a * 1.5)) * (r / (a * 1.5));
        bellWeights_[i] = static_cast<float>(-(10.0 / 6.0) * std::log10(num / den));
    }

    postLowPassHz_ = static_cast<float>(std::min(0.4 * fs, 2500.0));
    for (auto& s : postLowPass_) s.design(postLowPassHz_, fs, kHarmonicsLowPassK);
    voiceHighPass_.design(std::min(90.0, 0.49 * fs), fs, kVoiceBandK);
    voiceLowPass_.design(std::min(0.4 * fs, 6000.0), fs, kVoiceBandK);
    stats_.prepare(nearestInt(fs / kTickFrames));

    float raw[kSettingCount];
    if (settingsApplied_) {
        std::copy(raw_, raw_ + kSettingCount, raw);
    } else {
        const SuiteSettings defaults = SuiteSettings::defaults();
        for (int i = 0; i < kSettingCount; ++i) raw[i] = defaults[kBotOn + i];
    }
    std::copy(raw, raw + kSettingCount, raw_);
    settingsApplied_ = true;
    ramp.target = 0.0f;
    storeValues(raw);

    retune();
    resetAnalysis();
    snapGlides();
    designFilters();
    designAnalysisFilters();
    reset();
}

void BottomControl::storeValues(const float* raw) noexcept {
    manualLowCutHz_ = raw[kBotCut - kBotOn];
    manualBoomHz_ = raw[kBotBoomHz - kBotOn];
    manualMudHz_ = raw[kBotMudHz - kBotOn];
    boomTargetDb_ = raw[kBotBoom - kBotOn];
    bodyTargetDb_ = raw[kBotBody - kBotOn];
    mudMaxTargetDb_ = raw[kBotMud - kBotOn];
    even_ = raw[kBotEven - kBotOn] * 0.01f;
    warmth_ = raw[kBotWarmth - kBotOn] * 0.01f * 2.76f;
    automatic_ = raw[kBotAuto - kBotOn] > 0.5f;
    mix_ = raw[kBotMix - kBotOn] * 0.01f;
}

void BottomControl::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    const bool wasOff = !(ramp.current > 0.0f) && !(ramp.target > 0.0f);
    for (int i = 0; i < kSettingCount; ++i) raw_[i] = s[kBotOn + i];
    ramp.target = enabled ? 1.0f : 0.0f;
    settingsApplied_ = true;
    storeValues(raw_);
    retune();
    if (enabled && wasOff) {
        snapGlides();
        designFilters();
        designAnalysisFilters();
        reset();
    }
}

void BottomControl::snapGlides() noexcept {
    lnLowCut_ = lnLowCutTarget_;
    lnBoom_ = lnBoomTarget_;
    lnMud_ = lnMudTarget_;
    boomDb_ = boomTargetDb_;
    bodyDb_ = bodyTargetDb_;
    mudMaxDb_ = mudMaxTargetDb_;
}

void BottomControl::retune() noexcept {
    float lowCutHz = manualLowCutHz_, boomHz = manualBoomHz_, mudHz = manualMudHz_;
    if (automatic_) {
        // The chest resonance sits at the voice's typical pitch; 140 Hz stands in until one is known.
        const bool known = voicePitchHz_ > 0.0f;
        const float p = known ? voicePitchHz_ : 140.0f;
        lowCutHz = std::clamp(known ? 0.6f * voicePitchHz_ : 84.0f, 40.0f, 120.0f);
        boomHz = std::clamp(p, 80.0f, 260.0f);
        float lowestMudHz = p < 80.0f ? 128.0f : 1.6f * std::min(p, 260.0f);
        lowestMudHz = std::max(std::clamp(lowestMudHz, 230.0f, 330.0f), 1.4f * p);
        mudHz = lowestMudHz / kMudFactor[0];
    }
    lnBoomTarget_ = static_cast<float>(std::log(double(std::clamp(boomHz, 50.0f, 400.0f))));
    lnMudTarget_ = static_cast<float>(std::log(double(std::clamp(mudHz, 150.0f, 1000.0f))));
    const bool lowCutOn = lowCutHz > 20.5f;
    lowCutFadeTarget_ = lowCutOn ? 1.0f : 0.0f;
    if (lowCutOn) {
        lnLowCutTarget_ = static_cast<float>(std::log(double(std::min(lowCutHz, 300.0f))));
        // Nothing is heard of a faded-out low cut: it moves without a glide.
        if (lowCutFade_ <= 0.0f && lnLowCut_ != lnLowCutTarget_) {
            lnLowCut_ = lnLowCutTarget_;
            designFilters();
        }
    }
}

void BottomControl::reset() noexcept {
    for (auto& s : lowCutState_) s.reset();
    for (auto& f : bank_) f.resetStates();
    for (int c = 0; c < 2; ++c) {
        preLowPass_[c].reset();
        highPass_[c].reset();
        postLowPass_[c].reset();
        slow_[c] = 0.0f;
    }
    envelope_ = 0.0f;

    lowBackOff_ = bodyBackOff_ = 0.0f;
    for (int j = 0; j < kMudBands; ++j) mudSmoothed_[j] = mudApplied_[j] = 0.0f;
    evenShelfDb_ = 0.0f;
    mixSmoothed_ = mix_;
    warmthSmoothed_ = warmth_;
    presence_ = voiceActive_ ? 1.0f : 0.0f;
    harmonicsOn_ = presence_ > 0.0005f;
    mudMaxDb_ = mudMaxTargetDb_;
    boomGainDb_ = presence_ * boomDb_;
    bodyGainDb_ = presence_ * bodyDb_;
    if (boomGainDb_ < 0.0005f) boomGainDb_ = 0.0f;
    if (bodyGainDb_ < 0.0005f) bodyGainDb_ = 0.0f;
    lowCutFade_ = lowCutFadeTarget_;
    updateEqTargets();
    for (auto& f : bank_) f.settle();
}

// ---------------------------------------------------------------------------------------------
// Filters

float BottomControl::harmonicsPreLowPassHz() const noexcept {
    return std::clamp(1.7f * std::exp(lnBoom_), 150.0f, 420.0f);
}

void BottomControl::designFilters() noexcept {
    const double fs = sampleRateHz_;
    // Second-order high pass of the audio EQ cookbook; the designer limits the corner to 0.4995 fs.
    lowCut_ = designCookbookBiquad(kBiquadHighPass, fs, std::max(double(std::exp(lnLowCut_)), 20.0), kBottomLowCutQ, 0.0);

    const float boomHz = std::exp(lnBoom_);
    const float mudHz = std::exp(lnMud_);
    const float shelfHz = harmonicsPreLowPassHz();
    tangent_[kBoomBell] = svfTangent(boomHz, fs);
    tangent_[kBodyBell] = svfTangent(std::min(2.0f * boomHz, 420.0f), fs);
    for (int j = 0; j < kMudBands; ++j) tangent_[kMudBell0 + j] = svfTangent(mudHz * kMudFactor[j], fs);
    tangent_[kEvenShelf] = svfTangent(shelfHz, fs);

    for (int c = 0; c < 2; ++c) {
        preLowPass_[c].setTangent(tangent_[kEvenShelf], kHarmonicsLowPassK);
        highPass_[c].design(1.6f * boomHz, fs, kHarmonicsHighPassK);
    }
}

void BottomControl::updateEqTargets() noexcept {
    // A = 10^(gain / 40) by the fast exponent: fastExp2(gain / 2 x log2(10) / 20).
    const auto amplitude = [](float gainDb) { return fastExp2(gainDb * 0.5f * 0.1660964f); };

    if (boomGainDb_ == 0.0f) {
        bank_[kBoomBell].setTarget(tangent_[kBoomBell], kBoomK, 0.0f, 0.0f);
    } else {
        const float a = amplitude(boomGainDb_);
        const float k = 1.0f / (0.9f * a);
        bank_[kBoomBell].setTarget(tangent_[kBoomBell], k, (a * a - 1.0f) * k, 0.0f);
    }
    if (bodyGainDb_ == 0.0f) {
        bank_[kBodyBell].setTarget(tangent_[kBodyBell], 1.0f, 0.0f, 0.0f);
    } else {
        const float a = amplitude(bodyGainDb_);
        bank_[kBodyBell].setTarget(tangent_[kBodyBell], 1.0f / a, (a * a - 1.0f) / a, 0.0f);
    }
    for (int j = 0; j < kMudBands; ++j) {
        RampedSvf& f = bank_[kMudBell0 + j];
        if (mudApplied_[j] == 0.0f) {
            f.setTarget(tangent_[kMudBell0 + j], kMudK, 0.0f, 0.0f);
        } else {
            const float a = amplitude(-mudApplied_[j]);
            f.setTarget(tangent_[kMudBell0 + j], 1.0f / (1.5f * a), (a * a - 1.0f) / (1.5f * a), 0.0f);
        }
    }
    if (evenShelfDb_ == 0.0f) {
        bank_[kEvenShelf].setTarget(tangent_[kEvenShelf], kShelfK, 0.0f, 0.0f);
    } else {
        const float a = amplitude(evenShelfDb_);
        bank_[kEvenShelf].setTarget(tangent_[kEvenShelf] / std::sqrt(a), kShelfK, (a - 1.0f) * kShelfK, a * a - 1.0f);
    }
}

double BottomControl::magnitudeDb(double frequencyHz) const noexcept {
    double db = 0.0;
    for (const auto& f : bank_) db += f.magnitudeDb(sampleRateHz_, frequencyHz);
    if (lowCutFade_ >= 1.0f) {
        db += lowCut_.magnitudeDb(sampleRateHz_, frequencyHz);
    } else if (lowCutFade_ > 0.0f) {
        // x + f (y - x): the filter's numerator blended with its denominator.
        const double f = lowCutFade_;
        BiquadCoeffs blend = lowCut_;
        blend.b0 = 1.0 + f * (lowCut_.b0 - 1.0);
        blend.b1 = lowCut_.a1 + f * (lowCut_.b1 - lowCut_.a1);
        blend.b2 = lowCut_.a2 + f * (lowCut_.b2 - lowCut_.a2);
        db += blend.magnitudeDb(sampleRateHz_, frequencyHz);
    }
    return db;
}

double BottomControl::blowUpSum() const noexcept {
    double sum = lowCutState_[0].s1 + lowCutState_[1].s1;
    for (const auto& f : bank_) sum += double(f.ic1[0]) + f.ic1[1] + f.ic2[0] + f.ic2[1];
    sum += double(postLowPass_[0].ic1) + postLowPass_[1].ic1 + envelope_;
    return sum;
}

// ---------------------------------------------------------------------------------------------
// Control rate

void BottomControl::useQuarterMud(bool quarter) noexcept {
    if (quarter == quarterMud_) return;
    quarterMud_ = quarter;
    for (auto& s : quarter ? mudQuarter_ : mudBand_) s.reset();
    mudSum_ = 0.0f;
}

void BottomControl::analysisStep(float left, float right) noexcept {
    if (quarterMud_) useQuarterMud(false);
    capture(left, right, (tickCount_ + 1) % kLowBandDecimation == 0);
    if (++tickCount_ < kTickFrames) return;
    tickCount_ = 0;
    analyze();
}

void BottomControl::learningStep(float left, float right) noexcept {
    useQuarterMud(true);
    capture<true>(left, right, (tickCount_ + 1) % kLowBandDecimation == 0);
    if (++tickCount_ < kTickFrames) return;
    tickCount_ = 0;
    analyze();
}

void BottomControl::analysisRun(const float* left, const float* right, int frames) noexcept {
    useQuarterMud(true);
#if defined(QM_VECTOR_LANES)
    // With the frequencies at their targets no tick of this call redesigns the analysis filters.
    if (lnLowCut_ == lnLowCutTarget_ && lnBoom_ == lnBoomTarget_ && lnMud_ == lnMudTarget_) {
        for (int from = 0; from < frames; from += kPipelineFrames)
            pipelinedRun(left + from, right + from, std::min(kPipelineFrames, frames - from));
        return;
    }
#endif
    // Runs that end on a tick: a tick may redesign the analysis filters.
    for (int from = 0; from < frames;) {
        const int n = std::min(frames - from, kTickFrames - tickCount_);
        captureRun(left + from, right + from, n);
        tickCount_ += n;
        if (tickCount_ >= kTickFrames) {
            tickCount_ = 0;
            analyze();
        }
        from += n;
    }
}

template <bool kKeepSilence>
void BottomControl::analysedRun(const float* left, const float* right, int n, float* e, int* silent) noexcept {
    // analysedSignal's steps over a run, the states and powers in locals until its end.
    bool sideSelected = sideSelected_;
    int silentRun = silentRun_;
#if defined(QM_VECTOR_LANES)
    // Two passes: the bounded inputs, their silence tests and the mid and side four frames at a time,
    // then the serial steps with the two powers side by side in a pair of lanes. Each lane takes the
    // scalar steps' operations in their order, so the run is bit for bit the frame-by-frame one.
    typedef int Int4 __attribute__((vector_size(16)));
    alignas(16) Float2 midSide[kPipelineFrames];
    alignas(16) int quiet[kPipelineFrames];
    {
        const Int4 magnitude = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
        const Float4 bound = splat4(1e6f), floor = splat4(1e-7f), half = splat4(0.5f);
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            Float4 l, r;
            std::memcpy(&l, left + i, sizeof l);
            std::memcpy(&r, right + i, sizeof r);
            // |x| < 1e6 keeps x (its sign too); the rest and not-a-number become +0.
            const Float4 absL = (Float4)((Int4)l & magnitude), absR = (Float4)((Int4)r & magnitude);
            const Int4 keepL = absL < bound, keepR = absR < bound;
            l = (Float4)((Int4)l & keepL);
            r = (Float4)((Int4)r & keepR);
            // Silence is read on the bounded samples: one bounded away (+0) lies under 1e-7 too.
            const Int4 q = ((absR < floor) | ~keepR) & ((absL < floor) | ~keepL);
            const Float4 mid = (l + r) * half, side = (l - r) * half;
            const Float4 low = __builtin_shufflevector(mid, side, 0, 4, 1, 5);
            const Float4 high = __builtin_shufflevector(mid, side, 2, 6, 3, 7);
            std::memcpy(&midSide[i], &low, sizeof low);
            std::memcpy(&midSide[i + 2], &high, sizeof high);
            std::memcpy(&quiet[i], &q, sizeof q);
        }
        for (; i < n; ++i) {
            const float l = analysisSample(left[i]), r = analysisSample(right[i]);
            quiet[i] = std::fabs(r) < 1e-7f && std::fabs(l) < 1e-7f ? -1 : 0;
            midSide[i] = Float2{(l + r) * 0.5f, (l - r) * 0.5f};
        }
    }
    const Float2 coef = {midSideCoef_, midSideCoef_};
    Float2 power = {midPower_, sidePower_};
    for (int i = 0; i < n; ++i) {
        silentRun = quiet[i] != 0 ? std::min(silentRun + 1, kSilentRunCap) : 0;
        if constexpr (kKeepSilence) silent[i] = silentRun;
        const Float2 x = midSide[i];
#if defined(QM_FUSED_LEARNERS)
        if constexpr (kKeepSilence) {
            // Only the off learner's run keeps the silence counts; its powers take fused steps.
            power = vfma_f32(power, x * x - power, coef);
        } else {
            power += (x * x - power) * coef;
        }
#else
        power += (x * x - power) * coef;
#endif
        const float midPower = power[0], sidePower = power[1];
        if (!sideSelected) {
            if (sidePower > 4.0f * midPower + 1e-20f) sideSelected = true;
        } else if (midPower > sidePower) {
            sideSelected = false;
        }
        e[i] = sideSelected ? x[1] : x[0];
    }
    midPower_ = power[0], sidePower_ = power[1];
#else
    // The same two passes; armv7 takes the first in NEON where the thread flushes subnormals (NEON
    // always does, VFP then too: the same bits), the magnitudes compared as integers.
    float midOf[kPipelineFrames], sideOf[kPipelineFrames];
    std::uint32_t quiet[kPipelineFrames];
    int first = 0;
#if defined(__ARM_NEON)
    if ((oxl::readFloatMode() & oxl::flushToZeroBits()) != 0) {
        const uint32x4_t magnitude = vdupq_n_u32(0x7FFFFFFFu);
        const uint32x4_t bound = vdupq_n_u32(std::bit_cast<std::uint32_t>(1e6f));
        const uint32x4_t floor = vdupq_n_u32(std::bit_cast<std::uint32_t>(1e-7f));
        for (; first + 4 <= n; first += 4) {
            const uint32x4_t lb = vreinterpretq_u32_f32(vld1q_f32(left + first));
            const uint32x4_t rb = vreinterpretq_u32_f32(vld1q_f32(right + first));
            const uint32x4_t absL = vandq_u32(lb, magnitude), absR = vandq_u32(rb, magnitude);
            const uint32x4_t keepL = vcltq_u32(absL, bound), keepR = vcltq_u32(absR, bound);
            const float32x4_t l = vreinterpretq_f32_u32(vandq_u32(lb, keepL));
            const float32x4_t r = vreinterpretq_f32_u32(vandq_u32(rb, keepR));
            const uint32x4_t quietL = vorrq_u32(vcltq_u32(absL, floor), vmvnq_u32(keepL));
            const uint32x4_t quietR = vorrq_u32(vcltq_u32(absR, floor), vmvnq_u32(keepR));
            vst1q_u32(quiet + first, vandq_u32(quietL, quietR));
            vst1q_f32(midOf + first, vmulq_n_f32(vaddq_f32(l, r), 0.5f));
            vst1q_f32(sideOf + first, vmulq_n_f32(vsubq_f32(l, r), 0.5f));
        }
    }
#endif
    for (int i = first; i < n; ++i) {
        const float l = analysisSample(left[i]), r = analysisSample(right[i]);
        quiet[i] = std::fabs(r) < 1e-7f && std::fabs(l) < 1e-7f ? ~0u : 0u;
        midOf[i] = (l + r) * 0.5f;
        sideOf[i] = (l - r) * 0.5f;
    }
    const float midSideCoef = midSideCoef_;
    float midPower = midPower_, sidePower = sidePower_;
    for (int i = 0; i < n; ++i) {
        silentRun = quiet[i] != 0 ? std::min(silentRun + 1, kSilentRunCap) : 0;
        if constexpr (kKeepSilence) silent[i] = silentRun;
        const float mid = midOf[i], side = sideOf[i];
        midPower += (mid * mid - midPower) * midSideCoef;
        sidePower += (side * side - sidePower) * midSideCoef;
        if (!sideSelected) {
            if (sidePower > 4.0f * midPower + 1e-20f) sideSelected = true;
        } else if (midPower > sidePower) {
            sideSelected = false;
        }
        e[i] = sideSelected ? side : mid;
    }
    midPower_ = midPower, sidePower_ = sidePower;
#endif
    sideSelected_ = sideSelected;
    silentRun_ = silentRun;
}

void BottomControl::captureRun(const float* left, const float* right, int n) noexcept {
#if defined(QM_FLOAT4_LANES)
    // In three passes over the run (at most a tick), each carrying its own recursions in frame order:
    // the analysed signal; the body band and the voice high-pass side by side in one vector, the voice
    // low-pass after them; then the groups' low band and mud bands (four in one vector). Each lane is
    // its section's scalar step, so the run is capture<true>() bit for bit, and no pass holds more
    // vectors than armv7 has registers. The run's states and powers stay in locals until its end.
    float e[kTickFrames], voice[kTickFrames];
    analysedRun<false>(left, right, n, e, nullptr);
#if defined(__ARM_NEON) && !defined(__aarch64__)
    {
        // The voice low-pass joins the body band and the voice high-pass as a third lane, working on
        // frame s - 1 at step s from what the high-pass lane gave one step earlier (armv7 otherwise
        // runs it in VFP beside the vector). The first step keeps the low-pass lane's state (no frame
        // yet), the step after the last frame the other two lanes'; each lane runs its section's
        // scalar steps on the run's frames in order, and the two powers follow in lanes 0 and 2.
        SvfLanes chain;
        chain.load(0, bodyBand_);
        chain.load(1, voiceHighPass_);
        chain.load(2, voiceLowPass_);
        const Float4 powerCoef = splat4(bandPowerCoef_);
        const uint32x4_t bodyLane = {~0u, 0u, 0u, 0u}, lowPassLane = {0u, 0u, ~0u, 0u};
        float32x4_t power = {bodyPower_, 0.0f, voicePower_, 0.0f};
        float highPassed = 0.0f;
        // The fourth lane has no section: it passes nothing whatever it is given.
        const auto step = [&](float x, bool masked, uint32x4_t keep) {
            const Float4 in = vsetq_lane_f32(highPassed, vdupq_n_f32(x), 2);
            const Float4 ic1 = chain.ic1, ic2 = chain.ic2;
            Float4 bp, lp;
            svfStepLanesLearn(chain.a1, chain.a2, chain.a3, chain.ic1, chain.ic2, in, bp, lp);
            const Float4 kbp = chain.k * bp;
            highPassed = vgetq_lane_f32((in - kbp - lp).v, 1);
            const float32x4_t y = vbslq_f32(bodyLane, kbp.v, lp.v);
            const float32x4_t next = learnPowerStep(power, y, powerCoef).v;
            if (masked) {
                chain.ic1 = vbslq_f32(keep, ic1.v, chain.ic1.v);
                chain.ic2 = vbslq_f32(keep, ic2.v, chain.ic2.v);
                power = vbslq_f32(keep, power, next);
            } else {
                power = next;
            }
            return vgetq_lane_f32(lp.v, 2);
        };
        step(e[0], true, lowPassLane);
        for (int i = 1; i < n; ++i) voice[i - 1] = step(e[i], false, lowPassLane);
        voice[n - 1] = step(0.0f, true, vmvnq_u32(lowPassLane));
        chain.store(0, bodyBand_);
        chain.store(1, voiceHighPass_);
        chain.store(2, voiceLowPass_);
        bodyPower_ = vgetq_lane_f32(power, 0);
        voicePower_ = vgetq_lane_f32(power, 2);
    }
#else
    {
        SvfLanes bodyVoice;
        bodyVoice.load(0, bodyBand_);
        bodyVoice.load(1, voiceHighPass_);
        const float voiceK = voiceHighPass_.k, bodyK = bodyBand_.k, powerCoef = bandPowerCoef_;
        SvfSection voiceLowPass = voiceLowPass_;
        float voicePower = voicePower_, bodyPower = bodyPower_;
        for (int i = 0; i < n; ++i) {
            Float4 bp, lp;
            bodyVoice.step(splat4(e[i]), bp, lp);
            const float highPassed = e[i] - voiceK * bp[1] - lp[1];
            const float v = voiceLowPass.process(highPassed).lp;
            const float body = bodyK * bp[0];
            voicePower += (v * v - voicePower) * powerCoef;
            bodyPower += (body * body - bodyPower) * powerCoef;
            voice[i] = v;
        }
        bodyVoice.store(0, bodyBand_);
        bodyVoice.store(1, voiceHighPass_);
        voiceLowPass_ = voiceLowPass;
        voicePower_ = voicePower, bodyPower_ = bodyPower;
    }
#endif
    {
        // The group means first, then the low band's four sections and the mud bands' vector over
        // them, each in a loop of its own: armv7 holds either's states in registers, not both.
        constexpr int kMaxGroups = kTickFrames / kLowBandDecimation + 1;
        float lowMean[kMaxGroups], mudMean[kMaxGroups];
        int groups = 0;
        float lowSum = lowSum_, mudSum = mudSum_;
        for (int i = 0; i < n; ++i) {
            lowSum += voice[i];
            mudSum += e[i];
            if ((tickCount_ + i + 1) % kLowBandDecimation != 0) continue;
            lowMean[groups] = lowSum * (1.0f / kLowBandDecimation);
            mudMean[groups++] = mudSum * (1.0f / kLowBandDecimation);
            lowSum = 0.0f;
            mudSum = 0.0f;
        }
        lowSum_ = lowSum, mudSum_ = mudSum;
        const float lowPowerCoef = lowPowerCoef_;
        SvfSection lowBand[4] = {lowBand_[0], lowBand_[1], lowBand_[2], lowBand_[3]};
        float lowPower = lowPower_;
        for (int g = 0; g < groups; ++g) {
            float low = lowMean[g];
            for (auto& s : lowBand) low = s.process(low).lp;
            lowPower += (low * low - lowPower) * lowPowerCoef;
        }
        for (int j = 0; j < 4; ++j) lowBand_[j] = lowBand[j];
        lowPower_ = lowPower;
        SvfLanes mud;
        for (int j = 0; j < kMudBands; ++j) mud.load(j, mudQuarter_[j]);
        const Float4 mudGain = {mudGroupGain_[0], mudGroupGain_[1], mudGroupGain_[2], mudGroupGain_[3]};
        Float4 mudPower = {mudPower_[0], mudPower_[1], mudPower_[2], mudPower_[3]};
        for (int g = 0; g < groups; ++g) {
            const Float4 m = svfBandPassLanesLearn(mud, splat4(mudMean[g])) * mudGain;
            mudPower = learnPowerStep(mudPower, m, splat4(lowPowerCoef));
        }
        for (int j = 0; j < kMudBands; ++j) {
            mud.store(j, mudQuarter_[j]);
            mudPower_[j] = mudPower[j];
        }
    }
#else
    for (int i = 0; i < n; ++i) capture<true>(left[i], right[i], (tickCount_ + i + 1) % kLowBandDecimation == 0);
#endif
}

#if defined(QM_VECTOR_LANES)
namespace {
typedef int Int4 __attribute__((vector_size(16)));
}

void BottomControl::pipelinedRun(const float* left, const float* right, int n) noexcept {
    // The voice band is two sections in series (high-pass, low-pass); with the body band they fill a
    // vector as a pipeline: the low-pass lane works on frame s - 1 at step s, taking what the high-pass
    // lane gave one step earlier. The first and last steps keep the states of the lanes that have no
    // frame yet (or any more), so each lane runs its section's scalar steps on the call's frames in
    // order. The powers follow in the same lanes; the low band then runs over the voice band's group
    // means, and the ticks read the powers at their frames: the run is capture<true>() bit for bit.
    constexpr int kLag = 1;
    float e[kPipelineFrames + kLag], voice[kPipelineFrames + kLag];
    int silent[kPipelineFrames];
    Float4 mudPowerAt[kPipelineFrames];
    Float4 chainPower[kPipelineFrames + kLag];
    float lowPowerAt[kPipelineFrames];

    // analysedSignal's steps.
    analysedRun<true>(left, right, n, e, silent);
    for (int i = n; i < n + kLag; ++i) e[i] = 0.0f;  // the last steps' lanes without a frame

    const Float4 powerCoef = splat4(bandPowerCoef_);
    // Lanes: {voice high-pass, voice low-pass, body, none}.
    SvfLanes a;
    a.load(0, voiceHighPass_);
    a.load(1, voiceLowPass_);
    a.load(2, bodyBand_);
    const Int4 lagA = {0, kLag, 0, 0};
    const Int4 highPassLane = {-1, 0, 0, 0}, bodyLane = {0, 0, -1, 0};
    Float4 powerA = {0.0f, voicePower_, bodyPower_, 0.0f};
#if defined(QM_FUSED_LEARNERS)
    const SvfTwice twiceA(a);
#endif
    Float4 outA = {};
    const auto step = [&](int s, bool masked) {
        const Float4 es = {e[s], e[s], e[s], e[s]};
        const Float4 xA = __builtin_shufflevector(outA, es, 4, 0, 4, 4);
        const SvfLanes beforeA = a;
#if defined(QM_FUSED_LEARNERS)
        Float4 bp2, lp2;
        svfStepTwice(twiceA, a.ic1, a.ic2, xA, bp2, lp2);
        const Float4 kbp = twiceA.halfK * bp2, lp = lp2 * 0.5f;
        outA = highPassLane ? xA - kbp - lp : (bodyLane ? kbp : lp);
#else
        Float4 bp, lp;
        svfStepLanesLearn(a.a1, a.a2, a.a3, a.ic1, a.ic2, xA, bp, lp);
        outA = highPassLane ? learnMulSub(xA, a.k, bp) - lp : (bodyLane ? a.k * bp : lp);
#endif
        Float4 nextPowerA = learnPowerStep(powerA, outA, powerCoef);
        if (masked) {
            const Int4 sv = {s, s, s, s};
            const Int4 liveA = (sv >= lagA) & (sv < lagA + n);
            a.ic1 = liveA ? a.ic1 : beforeA.ic1;
            a.ic2 = liveA ? a.ic2 : beforeA.ic2;
            nextPowerA = liveA ? nextPowerA : powerA;
        }
        powerA = nextPowerA;
        chainPower[s] = powerA;
        voice[s] = outA[1];
    };
    const int steps = n + kLag;
    int s = 0;
    for (; s < std::min(kLag, steps); ++s) step(s, true);
    for (; s < n; ++s) step(s, false);
    for (; s < steps; ++s) step(s, true);
    a.store(0, voiceHighPass_);
    a.store(1, voiceLowPass_);
    a.store(2, bodyBand_);

    // The low band over the group means of the voice band (frame i is voice[i + kLag]), the mud bands
    // over those of e; their powers are kept at the frames that end a group, which every tick does.
    // The low band's four sections in series fill a vector as a pipeline: section j works on group g
    // at step g + j, from what section j - 1 gave one step earlier; the first and last three steps keep
    // the states of the lanes without a group.
    {
        constexpr int kMaxGroups = kPipelineFrames / kLowBandDecimation + 1;
        float groupMean[kMaxGroups], mudMean[kMaxGroups];
        int groupEnd[kMaxGroups];
        int groups = 0;
        float lowSum = lowSum_, mudSum = mudSum_;
        int i = 0;
        for (int end = kLowBandDecimation - tickCount_ % kLowBandDecimation; end <= n; end += kLowBandDecimation) {
            for (; i < end; ++i) {
                lowSum += voice[i + kLag];
                mudSum += e[i];
            }
            groupMean[groups] = lowSum * (1.0f / kLowBandDecimation);
            mudMean[groups] = mudSum * (1.0f / kLowBandDecimation);
            groupEnd[groups++] = end;
            lowSum = 0.0f;
            mudSum = 0.0f;
        }
        for (; i < n; ++i) {
            lowSum += voice[i + kLag];
            mudSum += e[i];
        }
        lowSum_ = lowSum;
        mudSum_ = mudSum;

        SvfLanes mud;
        for (int j = 0; j < kMudBands; ++j) mud.load(j, mudQuarter_[j]);
        const Float4 mudGain = {mudGroupGain_[0], mudGroupGain_[1], mudGroupGain_[2], mudGroupGain_[3]};
        Float4 mudP = {mudPower_[0], mudPower_[1], mudPower_[2], mudPower_[3]};
        for (int g = 0; g < groups; ++g) {
            const Float4 m = svfBandPassLanesLearn(mud, splat4(mudMean[g])) * mudGain;
            mudP = learnPowerStep(mudP, m, splat4(lowPowerCoef_));
            mudPowerAt[groupEnd[g] - 1] = mudP;
        }
        for (int j = 0; j < kMudBands; ++j) {
            mud.store(j, mudQuarter_[j]);
            mudPower_[j] = mudP[j];
        }

        SvfLanes low;
        for (int j = 0; j < 4; ++j) low.load(j, lowBand_[j]);
        float lowPower = lowPower_;
        const float lowPowerCoef = lowPowerCoef_;
        const Int4 lagLow = {0, 1, 2, 3};
        Float4 lowOut = {};
        for (int g = 0; g < groups + 3; ++g) {
            const Float4 x = {g < groups ? groupMean[g] : 0.0f, lowOut[0], lowOut[1], lowOut[2]};
            const Float4 ic1 = low.ic1, ic2 = low.ic2;
            Float4 bp;
            svfStepLanesLearn(low.a1, low.a2, low.a3, low.ic1, low.ic2, x, bp, lowOut);
            if (g < 3 || g >= groups) {
                const Int4 gv = {g, g, g, g};
                const Int4 live = (gv >= lagLow) & (gv < lagLow + groups);
                low.ic1 = live ? low.ic1 : ic1;
                low.ic2 = live ? low.ic2 : ic2;
            }
            if (g >= 3) {
                const float y = lowOut[3];
                lowPower += (y * y - lowPower) * lowPowerCoef;
                lowPowerAt[groupEnd[g - 3] - 1] = lowPower;
            }
        }
        for (int j = 0; j < 4; ++j) low.store(j, lowBand_[j]);
        lowPower_ = lowPower;
    }

    // The ticks, each with its frame's powers and silence count.
    const float endMud[kMudBands] = {mudPower_[0], mudPower_[1], mudPower_[2], mudPower_[3]};
    const float endLow = lowPower_;
    const int endSilent = silentRun_;
    for (int i = kTickFrames - 1 - tickCount_; i < n; i += kTickFrames) {
        voicePower_ = chainPower[i + kLag][1];
        lowPower_ = lowPowerAt[i];
        bodyPower_ = chainPower[i][2];
        for (int j = 0; j < kMudBands; ++j) mudPower_[j] = mudPowerAt[i][j];
        silentRun_ = silent[i];
        analyze();
    }
    tickCount_ = (tickCount_ + n) % kTickFrames;
    voicePower_ = powerA[1];
    lowPower_ = endLow;
    bodyPower_ = powerA[2];
    for (int j = 0; j < kMudBands; ++j) mudPower_[j] = endMud[j];
    silentRun_ = endSilent;
}
#endif

float BottomControl::analysedSignal(float left, float right) noexcept {
    const float l = analysisSample(left), r = analysisSample(right);
    silentRun_ = std::fabs(r) < 1e-7f && std::fabs(l) < 1e-7f ? std::min(silentRun_ + 1, kSilentRunCap) : 0;
    const float mid = (l + r) * 0.5f, side = (l - r) * 0.5f;
    midPower_ += (mid * mid - midPower_) * midSideCoef_;
    sidePower_ += (side * side - sidePower_) * midSideCoef_;
    // A voice recorded with one channel inverted cancels in the mid: listen to the side then.
    if (!sideSelected_) {
        if (sidePower_ > 4.0f * midPower_ + 1e-20f) sideSelected_ = true;
    } else if (midPower_ > sidePower_) {
        sideSelected_ = false;
    }
    return sideSelected_ ? side : mid;
}

template <bool kQuarterMud>
void BottomControl::capture(float left, float right, bool groupEnd) noexcept {
    const float e = analysedSignal(left, right);

    const float voice = voiceLowPass_.process(voiceHighPass_.process(e).hp).lp;
    const float body = bodyBand_.k * bodyBand_.process(e).bp;  // unity gain at the centre
    voicePower_ += (voice * voice - voicePower_) * bandPowerCoef_;
    bodyPower_ += (body * body - bodyPower_) * bandPowerCoef_;
    lowSum_ += voice;
    if (groupEnd) {
        float low = lowSum_ * (1.0f / kLowBandDecimation);
        lowSum_ = 0.0f;
        for (auto& s : lowBand_) low = s.process(low).lp;
        lowPower_ += (low * low - lowPower_) * lowPowerCoef_;
    }
    if constexpr (kQuarterMud) {
        mudSum_ += e;
        if (!groupEnd) return;
        const float mean = mudSum_ * (1.0f / kLowBandDecimation);
        mudSum_ = 0.0f;
        for (int j = 0; j < kMudBands; ++j) {
            const float m = mudQuarter_[j].k * mudQuarter_[j].process(mean).bp * mudGroupGain_[j];
            mudPower_[j] += (m * m - mudPower_[j]) * lowPowerCoef_;
        }
    } else {
        for (int j = 0; j < kMudBands; ++j) {
            const float m = mudBand_[j].k * mudBand_[j].process(e).bp;
            mudPower_[j] += (m * m - mudPower_[j]) * bandPowerCoef_;
        }
    }
}

void BottomControl::designAnalysisFilters() noexcept {
    const double fs = sampleRateHz_;
    const float boomHz = std::exp(lnBoom_);
    const float mudHz = std::exp(lnMud_);
    const float lowHz = std::clamp(1.45f * boomHz, 110.0f, 380.0f);
    for (int i = 0; i < 4; ++i) lowBand_[i].design(lowHz, fs / kLowBandDecimation, kLowBandK[i]);
    bodyBand_.design(std::min(2.0f * boomHz, 420.0f), fs, 1.0f);
    for (int j = 0; j < kMudBands; ++j) {
        const double hz = mudHz * kMudFactor[j];
        mudBand_[j].design(hz, fs, kMudBandK);
        designQuarterBand(mudQuarter_[j], mudGroupGain_[j], hz, fs);
    }
}

// A band-pass at a quarter of the rate with the full-rate band's -3 dB edges in Hz (the tangent rule
// narrows a band of the same k in Hz as its centre nears the lower Nyquist: 7 % at 1 kHz and 12 kHz),
// centred between them, and the gain that undoes the group mean's loss at the centre.
void BottomControl::designQuarterBand(SvfSection& band, float& gain, double hz, double fs) noexcept {
    hz = std::min(hz, 0.1 * fs);
    const double centre = std::tan(std::numbers::pi * hz / fs);
    const double half = 0.5 * kMudBandK, spread = std::sqrt(1.0 + half * half);
    const double lowEdge = std::atan(centre * (spread - half)) / std::numbers::pi;   // in fs
    const double highEdge = std::atan(centre * (spread + half)) / std::numbers::pi;
    const double low = std::tan(std::numbers::pi * lowEdge * kLowBandDecimation);
    const double high = std::tan(std::numbers::pi * highEdge * kLowBandDecimation);
    const double quarterCentre = std::sqrt(low * high);
    band.setTangent(static_cast<float>(quarterCentre), static_cast<float>((high - low) / quarterCentre));
    // The mean of four frames passes a sine of frequency f at sin(4 w) / (4 sin w), w = pi f / fs.
    const double w = std::numbers::pi * hz / fs;
    gain = static_cast<float>(kLowBandDecimation * std::sin(w) / std::sin(kLowBandDecimation * w));
}

void BottomControl::resetAnalysis() noexcept {
    silentRun_ = 0;
    voiceHighPass_.reset();
    voiceLowPass_.reset();
    for (auto& s : lowBand_) s.reset();
    lowSum_ = 0.0f;
    bodyBand_.reset();
    for (auto& s : mudBand_) s.reset();
    for (auto& s : mudQuarter_) s.reset();
    mudSum_ = 0.0f;
    voicePower_ = lowPower_ = bodyPower_ = 0.0f;
    for (float& p : mudPower_) p = 0.0f;
    midPower_ = sidePower_ = 0.0f;
    sideSelected_ = false;
    stats_.reset();
    tickCount_ = percentileTicks_ = 0;
    slowPeakDb_ = -200.0f;
    activeSeconds_ = 0.0;
    floorDb_ = kNoFloor;
    fastPeakDb_ = -200.0f;
    continuousActiveSeconds_ = 0.0f;
    voiceActive_ = floorValid_ = false;
    settled_ = voiced_ = false;
    presence_ = 0.0f;
}

void BottomControl::analyze() noexcept {
    const bool moving = lnLowCut_ != lnLowCutTarget_ || lnBoom_ != lnBoomTarget_ || lnMud_ != lnMudTarget_;
    glide(lnLowCut_, lnLowCutTarget_, glideCoef_, 0.0001f);
    glide(lnBoom_, lnBoomTarget_, glideCoef_, 0.0001f);
    glide(lnMud_, lnMudTarget_, glideCoef_, 0.0001f);
    glide(boomDb_, boomTargetDb_, glideCoef_, 0.001f);
    glide(bodyDb_, bodyTargetDb_, glideCoef_, 0.001f);
    mudMaxDb_ += (mudMaxTargetDb_ - mudMaxDb_) * mudMaxCoef_;
    if (std::fabs(mudMaxTargetDb_ - mudMaxDb_) < 0.001f) mudMaxDb_ = mudMaxTargetDb_;
    if (moving) {
        designFilters();
        designAnalysisFilters();
    }
    manageSlots();
    analyzeLevels();

    BandHistogramSlot& w = slots_[working_];
    if (voiced_ && settled_ && floorValid_ && !learningHold)
        w.add(relative_, tickSeconds_, lnBoomTarget_, lnMudTarget_, kMemorySeconds);
    if (++percentileTicks_ >= 256) {  // every 4096 frames
        percentileTicks_ = 0;
        updatePercentiles();
    }
    // Fully off, the decisions and the bells' targets are heard by nobody: switching on from there
    // resets them (reset()) before the first sample is shaped.
    if (!(ramp.current > 0.0f) && !(ramp.target > 0.0f)) return;
    decide();
    updateEqTargets();
}

// The voice is learned and judged in the slot that fits its present frequencies (the working slot); a
// slot becomes the established one, which the profile keeps, after 5 s; a young established slot
// (under 2 s) is simply restarted.
void BottomControl::manageSlots() noexcept {
    const float tb = lnBoomTarget_, tm = lnMudTarget_;
    const auto within = [&](const BandHistogramSlot& s, float limit) {
        return std::fabs(tb - s.lnBoom) <= limit && std::fabs(tm - s.lnMud) <= limit;
    };
    BandHistogramSlot& e = slots_[established_];
    int candidate = established_;
    if (!(!e.valid || within(e, working_ == established_ ? kWideSlot : kNearSlot))) {
        const int other = 1 - established_;
        BandHistogramSlot& o = slots_[other];
        const bool otherFits = o.seconds > 0.0 && !(o.valid && !within(o, working_ == established_ ? kNearSlot : kWideSlot));
        if (otherFits) {
            candidate = other;
        } else if (e.seconds < 2.0) {
            e.clear();
            candidate = established_;
        } else {
            o.clear();
            candidate = other;
        }
        if (candidate == other && slots_[candidate].seconds >= 5.0) established_ = candidate;
    }
    if (candidate != working_) {
        working_ = candidate;
        updatePercentiles();
    }
}

void BottomControl::analyzeLevels() noexcept {
    settled_ = std::fabs(lnBoom_ - lnBoomTarget_) < kHalfSemitone && std::fabs(lnMud_ - lnMudTarget_) < kHalfSemitone;
    const float voiceDb = powerToDb(voicePower_);
    const float lowDb = powerToDb(lowPower_);
    const float dt = tickSeconds_;
    const bool silent = silentRun_ > kSilentFrames;
    if (!silent) {
        slowPeakDb_ = voiceDb > slowPeakDb_ ? voiceDb : slowPeakDb_ - 0.5f * dt;
        fastPeakDb_ = std::max(voiceDb, fastPeakDb_ - 10.0f * dt);
        activeSeconds_ += dt;
        continuousActiveSeconds_ += dt;
    } else {
        continuousActiveSeconds_ = 0.0f;
    }
    stats_.update(silent, voicePower_, slowPeakDb_);

    bool young;
    if (stats_.floorDropped) {
        young = true;
        stats_.floorDropped = false;
        continuousActiveSeconds_ = 0.0f;
    } else {
        young = continuousActiveSeconds_ < 6.0f;
    }
    // The 12-second floor, or the 2-second one when it has risen, held within 4 dB for 2 s and lies
    // well under the peaks.
    const float f12 = stats_.twelveSecondFloor();
    const float f2 = stats_.twoSecondFloor();
    const float reference = (young ? slowPeakDb_ : fastPeakDb_) - 20.0f;
    floorDb_ = f2 < 999.0f && f2 > f12 && f2 <= reference && stats_.twoSecondMax() - f2 <= 4.0f ? f2 : f12;
    floorValid_ = floorDb_ < 999.0f && (floorDb_ <= slowPeakDb_ - 20.0f || activeSeconds_ >= 3.0);

    if (silent || voiceDb <= -70.0f) {
        voiceActive_ = false;
    } else {
        bool active = voiceDb > slowPeakDb_ - 30.0f;
        if (active && floorValid_) active = voiceDb > floorDb_ + (voiceActive_ ? 4.0f : 8.0f);
        voiceActive_ = active;
    }

    // Each region against the rest of the voice band (at least 5 % of it).
    const float regionPower[BandHistogramSlot::kHistograms] = {lowPower_, bodyPower_, mudPower_[0],
                                                              mudPower_[1], mudPower_[2], mudPower_[3]};
    for (int h = 0; h < BandHistogramSlot::kHistograms; ++h) {
        const float rest = std::max(voicePower_ - regionPower[h], 0.05f * voicePower_);
        relative_[h] = 3.0103f * (fastLog2(regionPower[h] + 1e-30f) - fastLog2(rest + 1e-30f));
    }
    voiced_ = voiceActive_ && lowDb > voiceDb - 25.0f;
}

void BottomControl::updatePercentiles() noexcept {
    const BandHistogramSlot& w = slots_[working_];
    percentiles_[0] = w.histograms[0].percentile(0.8f);
    percentiles_[1] = w.histograms[0].percentile(0.95f);
    percentiles_[2] = w.histograms[1].percentile(0.8f);
    percentiles_[3] = w.histograms[1].percentile(0.95f);
    for (int j = 0; j < kMudBands; ++j) percentiles_[4 + j] = w.histograms[2 + j].percentile(0.9f);
}

void BottomControl::capMudCuts(const float* smoothedDb, const float* weights, float maxDb,
                               float* appliedDb) noexcept {
    float depth = 0.0f;
    for (int j = 0; j < kMudBands; ++j) {
        // At the centre of band j, and half-way to band j + 1 (weights of odd index).
        float atCentre = 0.0f, halfWay = 0.0f;
        for (int i = 0; i < kMudBands; ++i) {
            atCentre += smoothedDb[i] * weights[2 * std::abs(i - j)];
            if (j + 1 < kMudBands) halfWay += smoothedDb[i] * weights[std::abs(2 * i - 2 * j - 1)];
        }
        depth = std::max(depth, std::max(atCentre, halfWay));
    }
    const float scale = depth > maxDb && depth > 1e-6f ? maxDb / depth : 1.0f;
    for (int j = 0; j < kMudBands; ++j) appliedDb[j] = scale * smoothedDb[j];
}

void BottomControl::decide() noexcept {
    const BandHistogramSlot& w = slots_[working_];
    const float confidence = settled_ ? std::clamp(static_cast<float>((w.seconds - 0.5) / 1.5), 0.0f, 1.0f) : 0.0f;
    const float e = confidence * even_;
    float lowTarget = 0.0f, bodyTarget = 0.0f, evenTarget = 0.0f, mudTarget[kMudBands] = {};
    if (voiced_) {
        const float* p = percentiles_;
        const float uLow = std::clamp((relative_[0] - p[0]) / std::max(p[1] - p[0], 1.0f), 0.0f, 1.0f);
        const float uBody = std::clamp((relative_[1] - p[2]) / std::max(p[3] - p[2], 1.0f), 0.0f, 1.0f);
        lowTarget = e * smoothstep01(uLow);
        bodyTarget = e * smoothstep01(uBody);
        evenTarget = -std::min(0.85f * knee(relative_[0] - p[1] - 1.0f), 12.0f) * e;
        for (int j = 0; j < kMudBands; ++j)
            mudTarget[j] = confidence * std::min(knee(relative_[2 + j] - p[4 + j] - 2.0f), mudMaxDb_);
    }
    presence_ += ((voiceActive_ ? 1.0f : 0.0f) - presence_) * (voiceActive_ ? presenceAttack_ : presenceRelease_);
    lowBackOff_ += (lowTarget - lowBackOff_) * (lowTarget > lowBackOff_ ? backOffRise_ : backOffFall_);
    bodyBackOff_ += (bodyTarget - bodyBackOff_) * (bodyTarget > bodyBackOff_ ? backOffRise_ : backOffFall_);
    for (int j = 0; j < kMudBands; ++j) {
        mudSmoothed_[j] += (mudTarget[j] - mudSmoothed_[j]) * (mudTarget[j] > mudSmoothed_[j] ? mudAttack_ : mudRelease_);
        if (mudSmoothed_[j] < 0.0005f) mudSmoothed_[j] = 0.0f;
    }
    capMudCuts(mudSmoothed_, bellWeights_, mudMaxDb_, mudApplied_);
    evenShelfDb_ += (evenTarget - evenShelfDb_) * (evenTarget < evenShelfDb_ ? evenAttack_ : evenRelease_);
    if (evenShelfDb_ > -0.0005f) evenShelfDb_ = 0.0f;

    boomGainDb_ = boomDb_ * (1.0f - lowBackOff_) * presence_;
    bodyGainDb_ = bodyDb_ * (1.0f - bodyBackOff_) * presence_;
    harmonicsOn_ = presence_ > 0.0005f;
    if (boomGainDb_ < 0.0005f) boomGainDb_ = 0.0f;
    if (bodyGainDb_ < 0.0005f) bodyGainDb_ = 0.0f;
}

// ---------------------------------------------------------------------------------------------
// Processing

namespace {

// Two channels side by side: NEON's two-float lanes on ARM (each lane IEEE single, as the scalar
// steps), two scalars elsewhere.
#if defined(__ARM_NEON)
struct ChannelPair {
    float32x2_t v;
    static ChannelPair load(const float* p) noexcept { return {vld1_f32(p)}; }
    void store(float* p) const noexcept { vst1_f32(p, v); }
    friend ChannelPair operator+(ChannelPair a, ChannelPair b) noexcept { return {vadd_f32(a.v, b.v)}; }
    friend ChannelPair operator-(ChannelPair a, ChannelPair b) noexcept { return {vsub_f32(a.v, b.v)}; }
    friend ChannelPair operator*(float a, ChannelPair b) noexcept { return {vmul_n_f32(b.v, a)}; }
    friend ChannelPair operator*(ChannelPair a, ChannelPair b) noexcept { return {vmul_f32(a.v, b.v)}; }
    float lane(int i) const noexcept { return i == 0 ? vget_lane_f32(v, 0) : vget_lane_f32(v, 1); }
    static ChannelPair of(float l, float r) noexcept { return {float32x2_t{l, r}}; }
    static ChannelPair splat(float x) noexcept { return {vdup_n_f32(x)}; }
};
#else
struct ChannelPair {
    float l, r;
    static ChannelPair load(const float* p) noexcept { return {p[0], p[1]}; }
    void store(float* p) const noexcept { p[0] = l, p[1] = r; }
    friend ChannelPair operator+(ChannelPair a, ChannelPair b) noexcept { return {a.l + b.l, a.r + b.r}; }
    friend ChannelPair operator-(ChannelPair a, ChannelPair b) noexcept { return {a.l - b.l, a.r - b.r}; }
    friend ChannelPair operator*(float a, ChannelPair b) noexcept { return {a * b.l, a * b.r}; }
    friend ChannelPair operator*(ChannelPair a, ChannelPair b) noexcept { return {a.l * b.l, a.r * b.r}; }
    float lane(int i) const noexcept { return i == 0 ? l : r; }
    static ChannelPair of(float l, float r) noexcept { return {l, r}; }
    static ChannelPair splat(float x) noexcept { return {x, x}; }
};
#endif

// The harmonics' shaper x / sqrt(1 + x^2) + 0.35 x^2 / (1 + x^2) - x on both channels (AArch64: its
// square root and divisions as two-lane instructions; elsewhere lane by lane).
inline ChannelPair shapedPair(ChannelPair x) noexcept {
#if defined(__aarch64__)
    const float32x2_t x2 = vmul_f32(x.v, x.v);
    const float32x2_t one = vadd_f32(vdup_n_f32(1.0f), x2);
    const float32x2_t sum = vadd_f32(vdiv_f32(x.v, vsqrt_f32(one)), vdiv_f32(vmul_n_f32(x2, 0.35f), one));
    return {vsub_f32(sum, x.v)};
#else
    float y[2];
    for (int c = 0; c < 2; ++c) {
        const float v = x.lane(c), v2 = v * v;
        y[c] = v / std::sqrt(1.0f + v2) + 0.35f * v2 / (1.0f + v2) - v;
    }
    return ChannelPair::of(y[0], y[1]);
#endif
}

// SvfSection::process on both channels' states (one section's coefficients): its low-pass and
// high-pass outputs.
struct SvfPair {
    ChannelPair a1, a2, a3, k;  // each the section's value in both lanes
    ChannelPair ic1, ic2;

    SvfPair(const SvfSection* s) noexcept
        : a1(ChannelPair::splat(s[0].a1)), a2(ChannelPair::splat(s[0].a2)), a3(ChannelPair::splat(s[0].a3)),
          k(ChannelPair::splat(s[0].k)), ic1(ChannelPair::of(s[0].ic1, s[1].ic1)),
          ic2(ChannelPair::of(s[0].ic2, s[1].ic2)) {}
    void store(SvfSection* s) const noexcept {
        s[0].ic1 = ic1.lane(0), s[1].ic1 = ic1.lane(1);
        s[0].ic2 = ic2.lane(0), s[1].ic2 = ic2.lane(1);
    }
    ChannelPair step(ChannelPair x, ChannelPair& lp) noexcept {
        const ChannelPair d = x - ic2;
        const ChannelPair bp = a1 * ic1 + a2 * d;
        lp = ic2 + a2 * ic1 + a3 * d;
        ic1 = (bp + bp) - ic1;  // doubling as a sum: the same bits, no constant in a lane
        ic2 = (lp + lp) - ic2;
        return bp;
    }
    ChannelPair lowPass(ChannelPair x) noexcept {
        ChannelPair lp;
        step(x, lp);
        return lp;
    }
    ChannelPair highPass(ChannelPair x) noexcept {
        ChannelPair lp;
        const ChannelPair bp = step(x, lp);
        return x - k * bp - lp;
    }
};

// One ramped bell or shelf step on both channels: svfStep and RampedSvf::process's mix, lane by lane.
// The coefficients as floats or as pairs of one value (held in vector registers across a loop, where
// GCC would move each float into a lane again every step on armv7).
template <typename Coeff>
inline ChannelPair rampedStep(Coeff a1, Coeff a2, Coeff a3, Coeff m1, Coeff m2, ChannelPair& ic1, ChannelPair& ic2,
                              ChannelPair x) noexcept {
    const ChannelPair d = x - ic2;
    const ChannelPair bp = a1 * ic1 + a2 * d;
    const ChannelPair lp = ic2 + a2 * ic1 + a3 * d;
    ic1 = (bp + bp) - ic1;
    ic2 = (lp + lp) - ic2;
    return x + m1 * bp + m2 * lp;
}

}  // namespace

QM_WIDE_CLONES
void BottomControl::processRun(StereoBlock block, int from, int n, const ActivityRamp::Span& span) noexcept {
    const bool aliased = block.aliased();
    const int channels = aliased ? 1 : 2;
    float e[kTickFrames][2];
    float mix[kTickFrames], warmth[kTickFrames];
    // The fades and smoothed values frame by frame, the low cut with them (its fade may clear it).
    for (int j = 0; j < n; ++j) {
        if (lowCutFade_ != lowCutFadeTarget_) {
            lowCutFade_ = lowCutFade_ < lowCutFadeTarget_ ? std::min(lowCutFade_ + lowCutFadeStep_, lowCutFadeTarget_)
                                                          : std::max(lowCutFade_ - lowCutFadeStep_, lowCutFadeTarget_);
            if (lowCutFade_ <= 0.0f)
                for (auto& s : lowCutState_) s.reset();
        }
        mixSmoothed_ += (mix_ - mixSmoothed_) * mixCoef_;
        if (std::fabs(mix_ - mixSmoothed_) < 1e-6f) mixSmoothed_ = mix_;
        warmthSmoothed_ += (warmth_ - warmthSmoothed_) * mixCoef_;
        if (std::fabs(warmth_ - warmthSmoothed_) < 1e-6f) warmthSmoothed_ = warmth_;
        mix[j] = mixSmoothed_;
        warmth[j] = warmthSmoothed_;
        const int i = from + j;
        const float in[2] = {wetPathSample(block.left[i]), wetPathSample(block.right[i])};
        const float fade = lowCutFade_;
        for (int c = 0; c < channels; ++c) {
            float x = in[c];
            if (fade > 0.0f) {
                const float y = static_cast<float>(lowCutState_[c].step(lowCut_, x));
                x = fade >= 1.0f ? y : x + fade * (y - x);
            }
            e[j][c] = x;
        }
        if (aliased) e[j][1] = e[j][0];
    }
    // The bank filter by filter over the run, each frame's ramp step before its sample.
    static_assert(kTickFrames <= RampedSvf::kRampFrames);
    for (auto& f : bank_) {
        ChannelPair ic1 = ChannelPair::load(f.ic1), ic2 = ChannelPair::load(f.ic2);
        if (!f.ramping()) {
            const ChannelPair a1 = ChannelPair::splat(f.a1), a2 = ChannelPair::splat(f.a2),
                              a3 = ChannelPair::splat(f.a3), m1 = ChannelPair::splat(f.current[2]),
                              m2 = ChannelPair::splat(f.current[3]);
            for (int j = 0; j < n; ++j)
                rampedStep(a1, a2, a3, m1, m2, ic1, ic2, ChannelPair::load(e[j])).store(e[j]);
        } else {
            // The ramp's coefficients of the run first (what advance gives frame by frame).
            float a1[kTickFrames], a2[kTickFrames], a3[kTickFrames], m1[kTickFrames], m2[kTickFrames];
            f.advanceRun(n, a1, a2, a3, m1, m2);
            for (int j = 0; j < n; ++j)
                rampedStep(a1[j], a2[j], a3[j], m1[j], m2[j], ic1, ic2, ChannelPair::load(e[j])).store(e[j]);
        }
        ic1.store(f.ic1);
        ic2.store(f.ic2);
    }
    // The harmonics frame by frame (their envelope follows both channels); two channels' filters
    // and shaper side by side, each lane the steps of its channel.
    if (harmonicsOn_ && !aliased) {
        SvfPair pre(preLowPass_), high(highPass_), post(postLowPass_);
        ChannelPair slow = ChannelPair::load(slow_);
        const ChannelPair slowCoef = ChannelPair::splat(slowCoef_);
        for (int j = 0; j < n; ++j) {
            if (!(warmth[j] > 0.0f)) continue;
            const ChannelPair l = pre.lowPass(ChannelPair::load(e[j]));
            slow = slow + slowCoef * (l - slow);
            const ChannelPair band = l - slow;
            const float p = std::max(std::fabs(band.lane(0)), std::fabs(band.lane(1)));
            envelope_ = p > envelope_ ? p : envelope_ * envelopeRelease_;
            const float norm = 0.85f / std::max(envelope_, 0.002f);
            const float returnGain = warmth[j] * presence_ / norm;
            const ChannelPair h = high.highPass(shapedPair(norm * band));
            (ChannelPair::load(e[j]) + returnGain * post.lowPass(h)).store(e[j]);
        }
        pre.store(preLowPass_);
        high.store(highPass_);
        post.store(postLowPass_);
        slow.store(slow_);
    } else if (harmonicsOn_) {
        for (int j = 0; j < n; ++j) {
            if (!(warmth[j] > 0.0f)) continue;
            float band[2];
            for (int c = 0; c < channels; ++c) {
                const float l = preLowPass_[c].process(e[j][c]).lp;
                slow_[c] += (l - slow_[c]) * slowCoef_;
                band[c] = l - slow_[c];
            }
            if (aliased) band[1] = band[0];
            const float p = std::max(std::fabs(band[0]), std::fabs(band[1]));
            envelope_ = p > envelope_ ? p : envelope_ * envelopeRelease_;
            const float norm = 0.85f / std::max(envelope_, 0.002f);
            const float returnGain = warmth[j] * presence_ / norm;
            for (int c = 0; c < channels; ++c) {
                const float x = band[c] * norm;
                const float x2 = x * x;
                const float shaped = x / std::sqrt(1.0f + x2) + 0.35f * x2 / (1.0f + x2) - x;
                const float h = highPass_[c].process(shaped).hp;
                e[j][c] += returnGain * postLowPass_[c].process(h).lp;
            }
            if (aliased) e[j][1] = e[j][0];
        }
    }
    for (int j = 0; j < n; ++j) {
        const int i = from + j;
        const float dryLeft = block.left[i], dryRight = block.right[i];
        const float w = span.weight(i) * mix[j];
        block.left[i] = dryLeft + (e[j][0] - dryLeft) * w;
        if (!aliased) block.right[i] = dryRight + (e[j][1] - dryRight) * w;
    }
}

void BottomControl::process(StereoBlock block, int frames) noexcept {
    if (!(ramp.current > 0.0f) && !(ramp.target > 0.0f)) {
        analysisRun(block.left, block.right, frames);
        return;
    }
    const ActivityRamp::Span span = ramp.advance(frames);
    const bool aliased = block.aliased();
    // The right states follow the left, as for two identical channels: the run's right lanes then
    // repeat the left ones.
    const auto followLeft = [&] {
        lowCutState_[1] = lowCutState_[0];
        for (auto& f : bank_) f.ic1[1] = f.ic1[0], f.ic2[1] = f.ic2[0];
        preLowPass_[1] = preLowPass_[0];
        highPass_[1] = highPass_[0];
        postLowPass_[1] = postLowPass_[0];
        slow_[1] = slow_[0];
    };
    if (aliased) followLeft();
    // Runs that start at a tick frame or end before one: a tick sets what the signal path reads, so
    // the analysis of a run's frames runs first and the tick is the run's first analysis step.
    for (int from = 0; from < frames;) {
        const int beforeTick = kTickFrames - 1 - tickCount_;
        const int n = std::min(frames - from, beforeTick == 0 ? kTickFrames : beforeTick);
        for (int j = 0; j < n; ++j) analysisStep(block.left[from + j], block.right[from + j]);
        processRun(block, from, n, span);
        from += n;
    }
    if (aliased) followLeft();
    const double sum = blowUpSum();
    if (!(std::fabs(sum) < 1e15)) reset();
}

// ---------------------------------------------------------------------------------------------
// Read-outs and the learned profile

float BottomControl::lowCutHz() const noexcept { return std::exp(lnLowCut_); }
float BottomControl::boomHz() const noexcept { return std::exp(lnBoom_); }
float BottomControl::mudCentreHz() const noexcept { return std::exp(lnMud_); }
float BottomControl::targetLowCutHz() const noexcept { return std::exp(lnLowCutTarget_); }
float BottomControl::targetBoomHz() const noexcept { return std::exp(lnBoomTarget_); }
float BottomControl::targetMudCentreHz() const noexcept { return std::exp(lnMudTarget_); }

void BottomControl::capturePercentiles(float* out) const noexcept {
    const BandHistogramSlot& e = slots_[established_];
    for (int h = 0; h < BandHistogramSlot::kHistograms; ++h) e.histograms[h].capturePercentiles(out + 5 * h);
    out[30] = static_cast<float>(e.seconds);
    const bool tied = e.valid && e.seconds > 0.0;
    out[31] = tied ? std::exp(e.lnBoom) : 0.0f;
    out[32] = tied ? std::exp(e.lnMud) : 0.0f;
}

void BottomControl::restorePercentiles(const float* in) noexcept {
    for (auto& s : slots_) s.clear();
    established_ = working_ = 0;
    BandHistogramSlot& s = slots_[0];
    if (in[30] > 0.0f) {
        s.seconds = std::min(double(in[30]), BandHistogramSlot::kMaxSeconds);
        const float weight = static_cast<float>(std::min(s.seconds, double(kMemorySeconds)));
        bool complete = true;
        for (int h = 0; h < BandHistogramSlot::kHistograms; ++h) {
            s.histograms[h].rebuild(in + 5 * h, weight);
            complete = complete && s.histograms[h].total > 0.0f;
        }
        if (!complete) {
            s.clear();
        } else if (in[31] >= 40.0f && in[31] <= 500.0f && in[32] >= 100.0f && in[32] <= 1200.0f) {
            s.valid = true;
            s.lnBoom = std::log(in[31]);
            s.lnMud = std::log(in[32]);
        }
    }
    updatePercentiles();
}

}  // namespace qm::suite
