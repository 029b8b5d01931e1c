#include "engine/PlateReverb.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rack/dsp/FractionalRead.h"

namespace qm {

namespace {

constexpr double kInputLengths[4] = {142, 107, 379, 277};
constexpr float kInputCoeffs[4] = {0.75f, 0.75f, 0.625f, 0.625f};
constexpr double kModulatedLengths[2] = {672, 908};
constexpr double kDelayALengths[2] = {4453, 4217};
constexpr double kDiffuserLengths[2] = {1800, 2656};
constexpr double kDelayBLengths[2] = {3720, 3163};
// Output taps: left (7) then right (7).
constexpr double kTapLengths[14] = {266, 2974, 1913, 1996, 1990, 187, 1066, 353, 3627, 1228, 2673, 2111, 335, 121};
constexpr double kMaxSize = 1.5;
constexpr double kLoopSecondsPerSize = 0.3576828735593562;
constexpr float kTankDiffusion = 0.7f;

int scaledLength(double s, double base) noexcept {
    const long n = std::lround(s * base);
    return n < 3 ? 2 : static_cast<int>(n);
}

int ringNeed(double base, double rateHz, double extra) noexcept {
    return static_cast<int>(std::ceil(base * rateHz / PlateReverb::kReferenceRateHz * kMaxSize)) + static_cast<int>(extra);
}

double excursionFor(double rateHz) noexcept {
    return rateHz * 16.0 / PlateReverb::kReferenceRateHz;
}

// The modulated rings: the Catmull-Rom read reaches floor(s L + excursion) + 2 samples back, so they get
// the excursion and a margin on top of the usual 12.
double modulatedExtra(double rateHz) noexcept {
    return 12.0 + std::ceil(excursionFor(rateHz)) + 4.0;
}

}  // namespace

void PlateReverb::prepare(double rateHz) {
    rateHz_ = rateHz;
    excursion_ = excursionFor(rateHz);
    for (int i = 0; i < 4; ++i) input_[i].ring.resize(ringNeed(kInputLengths[i], rateHz, 8));
    for (int c = 0; c < 2; ++c) {
        modulated_[c].ring.resize(ringNeed(kModulatedLengths[c], rateHz, modulatedExtra(rateHz)));
        delayA_[c].ring.resize(ringNeed(kDelayALengths[c], rateHz, 8));
        diffuser_[c].ring.resize(ringNeed(kDiffuserLengths[c], rateHz, 8));
        delayB_[c].ring.resize(ringNeed(kDelayBLengths[c], rateHz, 8));
    }
    preDelayRing_.resize(static_cast<int>(0.2 * rateHz) + 12);
    lfo_.setIncrement(2.0 * std::numbers::pi * 0.9 / rateHz);
    size_ = 1.0f;
    decayS_ = 1.5f;
    damping_ = 0.0f;
    preDelay_ = 0;
    updateLengths();
    updateDecay();
    clear();
}

PlateReverb::ModulatedReach PlateReverb::modulatedReach(double rateHz) noexcept {
    ModulatedReach r{};
    const double s = rateHz / kReferenceRateHz * kMaxSize;
    for (int c = 0; c < 2; ++c) {
        r.reach[c] = static_cast<int>(std::floor(s * kModulatedLengths[c] + excursionFor(rateHz))) + 2;
        r.length[c] = ringLengthFor(ringNeed(kModulatedLengths[c], rateHz, modulatedExtra(rateHz)));
    }
    return r;
}

void PlateReverb::setSize(float size) noexcept {
    size = std::clamp(size, 0.5f, 1.5f);
    if (std::fabs(size - size_) < 1e-4f) return;
    size_ = size;
    updateLengths();
    updateDecay();
    // The tank's contents belong to the old lengths.
    for (int c = 0; c < 2; ++c) {
        modulated_[c].ring.clear();
        delayA_[c].ring.clear();
        diffuser_[c].ring.clear();
        delayB_[c].ring.clear();
        dampState_[c] = 0.0f;
        tankOut_[c] = 0.0f;
    }
}

void PlateReverb::setDecay(float decayS) noexcept {
    decayS_ = std::clamp(decayS, 0.2f, 8.0f);
    updateDecay();
}

void PlateReverb::setDamping(float damping) noexcept {
    damping = std::clamp(damping, 0.0f, 0.95f);
    damping_ = damping > 0.0f ? static_cast<float>(std::pow(static_cast<double>(damping), kReferenceRateHz / rateHz_)) : 0.0f;
}

void PlateReverb::setPreDelaySamples(int samples) noexcept {
    preDelay_ = std::clamp(samples, 0, static_cast<int>(0.19 * rateHz_));
}

void PlateReverb::updateLengths() noexcept {
    const double s = rateHz_ / kReferenceRateHz * size_;
    for (int i = 0; i < 4; ++i) input_[i].length = scaledLength(s, kInputLengths[i]);
    for (int c = 0; c < 2; ++c) {
        modulatedLength_[c] = static_cast<float>(s * kModulatedLengths[c]);
        delayA_[c].length = scaledLength(s, kDelayALengths[c]);
        diffuser_[c].length = scaledLength(s, kDiffuserLengths[c]);
        delayB_[c].length = scaledLength(s, kDelayBLengths[c]);
    }
    for (int t = 0; t < 14; ++t) taps_[t] = scaledLength(s, kTapLengths[t]);
}

// Each half of the loop multiplies by the decay gain: two halves per loop time g give -60 dB after the
// decay time, gain^2 = 10^(-3 g / decay).
void PlateReverb::updateDecay() noexcept {
    const double g = size_ * kLoopSecondsPerSize;
    decayGain_ = static_cast<float>(std::sqrt(std::pow(10.0, -3.0 * g / decayS_)));
    diffusion2_ = std::clamp(decayGain_ + 0.15f, 0.25f, 0.5f);
}

void PlateReverb::clear() noexcept {
    preDelayRing_.clear();
    for (AllPass& a : input_) a.ring.clear();
    for (int c = 0; c < 2; ++c) {
        modulated_[c].ring.clear();
        delayA_[c].ring.clear();
        diffuser_[c].ring.clear();
        delayB_[c].ring.clear();
        dampState_[c] = 0.0f;
        tankOut_[c] = 0.0f;
    }
    lfo_.setPhase(0.0);
}

// Read before write: the sample `length` writes before the current one.
float PlateReverb::allPass(AllPass& a, float in, float k) noexcept {
    const float d = a.ring.back(a.length - 1);
    const float w = toStorableFloat(static_cast<double>(in) - k * static_cast<double>(d));
    a.ring.write(w);
    return toStorableFloat(d + static_cast<double>(k) * w);
}

float PlateReverb::delayLine(AllPass& d, float in) noexcept {
    const float out = d.ring.back(d.length - 1);
    d.ring.write(in);
    return out;
}

float PlateReverb::modulatedAllPass(AllPass& a, double delay, float in) noexcept {
    const ReturnRing& ring = a.ring;
    const float d = readFractional(delay, 1.0, 2.0, [&ring](int n) { return ring.back(n - 1); });
    const float w = toStorableFloat(static_cast<double>(in) + kTankDiffusion * static_cast<double>(d));
    a.ring.write(w);
    return toStorableFloat(d - static_cast<double>(kTankDiffusion) * w);
}

void PlateReverb::process(float& left, float& right, float x) noexcept {
    preDelayRing_.write(x);
    float v = preDelayRing_.back(preDelay_);
    for (int i = 0; i < 4; ++i) v = allPass(input_[i], v, kInputCoeffs[i]);

    lfo_.step();
    const double mod[2] = {excursion_ * lfo_.sin(), excursion_ * lfo_.cos()};
    float out[2];
    for (int c = 0; c < 2; ++c) {
        const float in = toStorableFloat(v + static_cast<double>(decayGain_) * tankOut_[1 - c]);
        float y = modulatedAllPass(modulated_[c], modulatedLength_[c] + mod[c], in);
        y = delayLine(delayA_[c], y);
        dampState_[c] = y + (dampState_[c] - y) * damping_;
        y = dampState_[c] * decayGain_;
        y = allPass(diffuser_[c], y, diffusion2_);
        out[c] = delayLine(delayB_[c], y);
    }
    tankOut_[0] = out[0];
    tankOut_[1] = out[1];

    // Taps read after this sample's writes: t samples back from the latest write.
    const ReturnRing& la = delayA_[0].ring;
    const ReturnRing& ld = diffuser_[0].ring;
    const ReturnRing& lb = delayB_[0].ring;
    const ReturnRing& ra = delayA_[1].ring;
    const ReturnRing& rd = diffuser_[1].ring;
    const ReturnRing& rb = delayB_[1].ring;
    const int* t = taps_;
    const double l = static_cast<double>(ra.back(t[0])) + ra.back(t[1]) - rd.back(t[2]) + rb.back(t[3]) - la.back(t[4]) -
                     ld.back(t[5]) - lb.back(t[6]);
    const double r = static_cast<double>(la.back(t[7])) + la.back(t[8]) - ld.back(t[9]) + lb.back(t[10]) -
                     ra.back(t[11]) - rd.back(t[12]) - rb.back(t[13]);
    left = toStorableFloat(0.6 * l);
    right = toStorableFloat(0.6 * r);
}

}  // namespace qm
