#include "engine/PlosiveGuard.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"

namespace qm {

// Band-pass with peak gain 1 at its centre: b0 = alpha, b2 = -alpha (normalised by a0).
BiquadCoeffs PlosiveGuard::designReferenceBandPass(double rateHz) noexcept {
    const double f = std::min(900.0, 0.4995 * rateHz);
    const double w = 2.0 * std::numbers::pi * f / rateHz;
    const double alpha = std::sin(w) / (2.0 * 0.5);
    const double a0 = 1.0 + alpha;
    BiquadCoeffs c;
    c.b0 = alpha / a0;
    c.b1 = 0.0;
    c.b2 = -alpha / a0;
    c.a1 = -2.0 * std::cos(w) / a0;
    c.a2 = (1.0 - alpha) / a0;
    return c;
}

// A fourth-order Butterworth low-pass as two sections (Q 0.5412 and 1.3066).
void PlosiveGuard::designDetectorLowPass(double rateHz, double detectorHz, BiquadCoeffs& first,
                                         BiquadCoeffs& second) noexcept {
    first = designCookbookBiquad(kBiquadLowPass, rateHz, detectorHz, 0.5411961, 0.0);
    second = designCookbookBiquad(kBiquadLowPass, rateHz, detectorHz, 1.30656296, 0.0);
}

// Envelope poles computed in single precision.
float PlosiveGuard::envelopeAttackPole(double rateHz) noexcept {
    return std::exp(-1.0f / (0.0005f * static_cast<float>(rateHz)));
}

float PlosiveGuard::envelopeReleasePole(double rateHz) noexcept {
    return std::exp(-1.0f / (0.025f * static_cast<float>(rateHz)));
}

void PlosiveGuard::prepare(int channels, double rateHz) noexcept {
    channels_ = channels;
    rateHz_ = rateHz;
    splitHz_ = 150.0f;
    detectorHz_ = 80.0f;
    thresholdDb_ = 40.0f;
    rangeDb_ = 0.0f;
    envelopeAttack_ = envelopeAttackPole(rateHz);
    envelopeRelease_ = envelopeReleasePole(rateHz);
    reductionAttack_ = onePoleCoeff(0.0003, rateHz);
    reductionRelease_ = onePoleCoeff(0.07, rateHz);
    reference_ = designReferenceBandPass(rateHz);
    design();
    clear();
}

void PlosiveGuard::design() noexcept {
    designDetectorLowPass(rateHz_, detectorHz_, detectorA_, detectorB_);
    split_ = designCookbookBiquad(kBiquadLowPass, rateHz_, splitHz_, 0.7071, 0.0);
}

void PlosiveGuard::set(float splitHz, float detectorHz, float thresholdDb, float rangeDb) noexcept {
    splitHz_ = std::clamp(splitHz, 60.0f, 400.0f);
    detectorHz_ = std::clamp(detectorHz, 40.0f, 400.0f);
    thresholdDb_ = thresholdDb;
    rangeDb_ = std::max(rangeDb, 0.0f);
    design();
}

void PlosiveGuard::clear() noexcept {
    detectorStateA_.reset();
    detectorStateB_.reset();
    referenceState_.reset();
    for (BiquadState& s : splitState_) s.reset();
    lowEnvelope_ = referenceEnvelope_ = 0.0f;
    reductionDb_ = 0.0f;
    peakReductionDb_.value = 0.0f;
}

void PlosiveGuard::process(StereoBlock block, int frames, const float* key) noexcept {
    if (frames < 1 || (!(reductionDb_ > 0.0f) && !(rangeDb_ > 0.0f))) return;
    const bool stereo = channels_ >= 2;
    const int outChannels = block.aliased() ? std::min(channels_, 1) : channels_;
    for (int i = 0; i < frames; ++i) {
        float v = key != nullptr ? key[i] : (stereo ? (block.left[i] + block.right[i]) * 0.5f : block.left[i]);
        v = boundedSample(v);
        const float low = detectorStateB_.process(detectorB_, detectorStateA_.process(detectorA_, v));
        const float ref = referenceState_.process(reference_, v);
        const float lowMagnitude = std::fabs(low);
        const float refMagnitude = std::fabs(ref);
        const float cl = lowMagnitude > lowEnvelope_ ? envelopeAttack_ : envelopeRelease_;
        lowEnvelope_ = cl * lowEnvelope_ + (1.0f - cl) * lowMagnitude;
        const float cr = refMagnitude > referenceEnvelope_ ? envelopeAttack_ : envelopeRelease_;
        referenceEnvelope_ = cr * referenceEnvelope_ + (1.0f - cr) * refMagnitude;
        const float excess =
            6.0206f * (fastLog2(lowEnvelope_ + 1e-15f) - fastLog2(referenceEnvelope_ + 1e-7f + 1e-15f)) - thresholdDb_;
        const float boost = extraReductionDb > 0.0f ? extraReductionDb * std::clamp(excess / 3.0f, 0.0f, 1.0f) : 0.0f;
        const float want = std::clamp(excess + boost, 0.0f, rangeDb_);
        reductionDb_ += (want - reductionDb_) * (want > reductionDb_ ? reductionAttack_ : reductionRelease_);
        if (channels_ >= 1) {
            const float g = fastPow2(-reductionDb_ * 0.1660964f);
            for (int c = 0; c < outChannels; ++c) {
                float& x = block.channel(c)[i];
                // The split low-pass always runs, so the band it removes is continuous when g moves.
                const float lp = splitState_[c].processBounded(split_, boundedSample(x));
                x = x + (g - 1.0f) * lp;
            }
        }
        peakReductionDb_.note(reductionDb_);
    }
}

}  // namespace qm
