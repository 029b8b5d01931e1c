#include "engine/TempoDelay.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/FractionalRead.h"

namespace qm {

void TempoDelay::prepare(double rateHz, double maxSeconds) {
    rateHz_ = rateHz;
    const auto longest = static_cast<unsigned>(rateHz * maxSeconds);
    maxSamples_ = static_cast<int>(longest) + 4;
    for (ReturnRing& r : rings_) r.resize(static_cast<int>(longest) + 12);
    glide_ = static_cast<float>(1.0 - std::exp(-1.0 / (0.12 * rateHz)));
    clear();
}

void TempoDelay::setFilters(float lowCutHz, float highCutHz) noexcept {
    highPass_ = designCookbookBiquad(kBiquadHighPass, rateHz_, lowCutHz, 0.6, 0.0);
    lowPass_ = designCookbookBiquad(kBiquadLowPass, rateHz_, highCutHz, 0.6, 0.0);
}

void TempoDelay::clear() noexcept {
    for (int c = 0; c < 2; ++c) {
        rings_[c].clear();
        hpState_[c].reset();
        lpState_[c].reset();
    }
}

double TempoDelay::feedbackResponseDb(double frequencyHz) const noexcept {
    return highPass_.magnitudeDb(rateHz_, frequencyHz) + lowPass_.magnitudeDb(rateHz_, frequencyHz);
}

float TempoDelay::softLimit(float y) noexcept {
    const float a = std::fabs(y);
    if (!(a >= 0.5f)) return y;
    const float bent = 0.5f + (a - 0.5f) / (1.0f + 2.0f * (a - 0.5f));
    return y < 0.0f ? -bent : bent;
}

void TempoDelay::process(float& left, float& right, float x) noexcept {
    currentLeftSamples += (targetLeftSamples - currentLeftSamples) * glide_;
    currentRightSamples += (targetRightSamples - currentRightSamples) * glide_;
    const double limit = maxSamples_;
    const ReturnRing& rl = rings_[0];
    const ReturnRing& rr = rings_[1];
    // Read before write: a delay of D reads the sample written D samples before this one.
    const float e = readFractional(std::min<double>(currentLeftSamples, limit), 1.0, 2.0,
                                   [&rl](int n) { return rl.back(n - 1); });
    const float g = readFractional(std::min<double>(currentRightSamples, limit), 1.0, 2.0,
                                   [&rr](int n) { return rr.back(n - 1); });
    const float l = softLimit(lpState_[0].processBounded(lowPass_, hpState_[0].processBounded(highPass_, e)));
    const float m = softLimit(lpState_[1].processBounded(lowPass_, hpState_[1].processBounded(highPass_, g)));
    const double w = crossFeed;
    const double a = balance;
    rings_[0].write(toStorableFloat(x * std::min(2.0 * a, 1.0) + feedback * ((1.0 - w) * l + w * m)));
    rings_[1].write(toStorableFloat(x * std::min(2.0 * (1.0 - a), 1.0) + feedback * ((1.0 - w) * m + w * l)));
    left = e;
    right = g;
}

}  // namespace qm
