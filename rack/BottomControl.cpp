#include "rack/BottomControl.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"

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
constexpr double kLowCutQ = 0.75;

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
    presence_ = decisionTargets.voiceActive ? 1.0f : 0.0f;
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
    lowCut_ = designCookbookBiquad(kBiquadHighPass, fs, std::max(double(std::exp(lnLowCut_)), 20.0), kLowCutQ, 0.0);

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

void BottomControl::analysisStep(float left, float right) noexcept {
    capture(left, right);
    if (++tickCount_ < kTickFrames) return;
    tickCount_ = 0;
    analyze();
}

// The voice analysis (band powers, floor, voice detection) fills these in; until then the decisions
// follow `decisionTargets`.
void BottomControl::capture(float, float) noexcept {}
void BottomControl::designAnalysisFilters() noexcept {}
void BottomControl::resetAnalysis() noexcept { tickCount_ = 0; }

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
    decide();
    updateEqTargets();
}

void BottomControl::decide() noexcept {
    const DecisionTargets& t = decisionTargets;
    presence_ += ((t.voiceActive ? 1.0f : 0.0f) - presence_) * (t.voiceActive ? presenceAttack_ : presenceRelease_);
    lowBackOff_ += (t.lowBackOff - lowBackOff_) * (t.lowBackOff > lowBackOff_ ? backOffRise_ : backOffFall_);
    bodyBackOff_ += (t.bodyBackOff - bodyBackOff_) * (t.bodyBackOff > bodyBackOff_ ? backOffRise_ : backOffFall_);

    for (int j = 0; j < kMudBands; ++j) {
        const float target = t.mudCutDb[j];
        mudSmoothed_[j] += (target - mudSmoothed_[j]) * (target > mudSmoothed_[j] ? mudAttack_ : mudRelease_);
        if (mudSmoothed_[j] < 0.0005f) mudSmoothed_[j] = 0.0f;
    }
    // Mud cap: the overlapping bells' combined depth, estimated at each band centre and half-way
    // between neighbours, never exceeds the mud maximum.
    float depth = 0.0f;
    for (int j = 0; j < kMudBands; ++j) {
        // At the centre of band j, and half-way to band j + 1 (weights of odd index).
        float atCentre = 0.0f, halfWay = 0.0f;
        for (int i = 0; i < kMudBands; ++i) {
            atCentre += mudSmoothed_[i] * bellWeights_[2 * std::abs(i - j)];
            if (j + 1 < kMudBands) halfWay += mudSmoothed_[i] * bellWeights_[std::abs(2 * i - 2 * j - 1)];
        }
        depth = std::max(depth, std::max(atCentre, halfWay));
    }
    const float scale = depth > mudMaxDb_ && depth > 1e-6f ? mudMaxDb_ / depth : 1.0f;
    for (int j = 0; j < kMudBands; ++j) mudApplied_[j] = scale * mudSmoothed_[j];

    evenShelfDb_ += (t.evenShelfDb - evenShelfDb_) * (t.evenShelfDb < evenShelfDb_ ? evenAttack_ : evenRelease_);
    if (evenShelfDb_ > -0.0005f) evenShelfDb_ = 0.0f;

    boomGainDb_ = boomDb_ * (1.0f - lowBackOff_) * presence_;
    bodyGainDb_ = bodyDb_ * (1.0f - bodyBackOff_) * presence_;
    harmonicsOn_ = presence_ > 0.0005f;
    if (boomGainDb_ < 0.0005f) boomGainDb_ = 0.0f;
    if (bodyGainDb_ < 0.0005f) bodyGainDb_ = 0.0f;
}

// ---------------------------------------------------------------------------------------------
// Processing

void BottomControl::processFrame(float left, float right, bool aliased, float& wetLeft, float& wetRight) noexcept {
    const int channels = aliased ? 1 : 2;
    float in[2] = {wetPathSample(left), wetPathSample(right)};
    float e[2];
    const float fade = lowCutFade_;
    for (int c = 0; c < channels; ++c) {
        float x = in[c];
        if (fade > 0.0f) {
            const float y = static_cast<float>(lowCutState_[c].step(lowCut_, x));
            x = fade >= 1.0f ? y : x + fade * (y - x);
        }
        for (auto& f : bank_) x = f.process(c, x);
        e[c] = x;
    }
    if (aliased) e[1] = e[0];

    if (warmthSmoothed_ > 0.0f && harmonicsOn_) {
        float band[2];
        for (int c = 0; c < channels; ++c) {
            const float l = preLowPass_[c].process(e[c]).lp;
            slow_[c] += (l - slow_[c]) * slowCoef_;
            band[c] = l - slow_[c];
        }
        if (aliased) band[1] = band[0];
        const float p = std::max(std::fabs(band[0]), std::fabs(band[1]));
        envelope_ = p > envelope_ ? p : envelope_ * envelopeRelease_;
        // The band is normalised to its envelope, shaped, and returned at the band's own level.
        const float n = 0.85f / std::max(envelope_, 0.002f);
        const float returnGain = warmthSmoothed_ * presence_ / n;
        for (int c = 0; c < channels; ++c) {
            const float x = band[c] * n;
            const float x2 = x * x;
            // Odd (x / sqrt(1 + x^2)) and even (0.35 x^2 / (1 + x^2)) curves without the linear part.
            const float s = x / std::sqrt(1.0f + x2) + 0.35f * x2 / (1.0f + x2) - x;
            const float h = highPass_[c].process(s).hp;
            e[c] += returnGain * postLowPass_[c].process(h).lp;
        }
        if (aliased) e[1] = e[0];
    }
    wetLeft = e[0];
    wetRight = e[1];
}

void BottomControl::process(StereoBlock block, int frames) noexcept {
    if (!(ramp.current > 0.0f) && !(ramp.target > 0.0f)) {
        for (int i = 0; i < frames; ++i) analysisStep(block.left[i], block.right[i]);
        return;
    }
    const ActivityRamp::Span span = ramp.advance(frames);
    const bool aliased = block.aliased();
    for (int i = 0; i < frames; ++i) {
        const float dryLeft = block.left[i], dryRight = block.right[i];
        analysisStep(dryLeft, dryRight);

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
        for (auto& f : bank_) f.advance();

        float wetLeft, wetRight;
        processFrame(dryLeft, dryRight, aliased, wetLeft, wetRight);
        const float w = span.weight(i) * mixSmoothed_;
        block.left[i] = dryLeft + (wetLeft - dryLeft) * w;
        if (!aliased) block.right[i] = dryRight + (wetRight - dryRight) * w;
    }
    if (aliased) {
        // The right states follow the left, as for two identical channels.
        lowCutState_[1] = lowCutState_[0];
        for (auto& f : bank_) f.ic1[1] = f.ic1[0], f.ic2[1] = f.ic2[0];
        preLowPass_[1] = preLowPass_[0];
        highPass_[1] = highPass_[0];
        postLowPass_[1] = postLowPass_[0];
        slow_[1] = slow_[0];
    }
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
    std::copy(percentiles_, percentiles_ + kPercentileFloats, out);
}

void BottomControl::restorePercentiles(const float* in) noexcept {
    std::copy(in, in + kPercentileFloats, percentiles_);
}

}  // namespace qm::suite
