#include "engine/TempoDelay.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/FloatBiquadPair.h"
#include "rack/dsp/VectorLanes.h"
#include "rack/dsp/WideClones.h"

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
#if defined(QM_FLOAT_BAND_PAIR)
    band_.followHighPass(lowCutHz, rateHz_, 0.6);
#endif
}

void TempoDelay::clear() noexcept {
    for (int c = 0; c < 2; ++c) {
        rings_[c].clear();
        hpState_[c].reset();
        lpState_[c].reset();
    }
#if defined(QM_FLOAT_BAND_PAIR)
    band_.reset();
#endif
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

void TempoDelay::process(float& left, float& right, float x) noexcept { processChunk(&x, &left, &right, 1); }

void TempoDelay::process(const float* in, float* left, float* right, int n) noexcept {
    for (int at = 0; at < n;) at += processChunk(in + at, left + at, right + at, std::min(n - at, kStorableRunMax));
}

// Read before write: a delay of D reads the sample written D samples before this one. The times glide
// first (their own recurrence); the chunk is cut where a read would reach into it, so every read comes
// from before the chunk and the echoes are read as a pass; the filters and the writes follow per sample.
// Returns the samples done, at least one.
QM_WIDE_CLONES int TempoDelay::processChunk(const float* in, float* left, float* right, int n) noexcept {
    const double limit = maxSamples_;
    double delay[2][kStorableRunMax];
    float current[2] = {currentLeftSamples, currentRightSamples};
    const float target[2] = {targetLeftSamples, targetRightSamples};
    double nearest = limit;
    for (int j = 0; j < n; ++j) {
        for (int c = 0; c < 2; ++c) {
            current[c] += (target[c] - current[c]) * glide_;
            delay[c][j] = std::min<double>(current[c], limit);
            nearest = std::min(nearest, delay[c][j]);
        }
    }
    // The nearest cubic point lies floor(D) - 2 back from sample j, floor(D) - 2 - j from the chunk.
    const int m = std::clamp(static_cast<int>(nearest >= 1.0 ? nearest : 1.0) - 1, 1, n);
    if (m < n) {  // the glide again, over the shorter chunk
        current[0] = currentLeftSamples;
        current[1] = currentRightSamples;
        for (int j = 0; j < m; ++j)
            for (int c = 0; c < 2; ++c) current[c] += (target[c] - current[c]) * glide_;
    }
    currentLeftSamples = current[0];
    currentRightSamples = current[1];
    float echo[2][kStorableRunMax];
    for (int c = 0; c < 2; ++c) rings_[c].readFractionalRun(delay[c], 1.0, 2.0, -1, m, echo[c]);

    float write[2][kStorableRunMax];
    const double w = crossFeed;
    const double a = balance;
    const double inLeft = std::min(2.0 * a, 1.0), inRight = std::min(2.0 * (1.0 - a), 1.0);
    int j = 0;
#if defined(QM_VECTOR_LANES)
    // Both lines' filters in the two lanes of a double vector (the same coefficients, each lane its
    // line's scalar steps and roundings), the writes as a pair.
    {
        const BiquadCoeffs& h = highPass_;
        const BiquadCoeffs& p = lowPass_;
        Double2 h1 = {hpState_[0].s1, hpState_[1].s1}, h2 = {hpState_[0].s2, hpState_[1].s2};
        Double2 p1 = {lpState_[0].s1, lpState_[1].s1}, p2 = {lpState_[0].s2, lpState_[1].s2};
        const Double2 inGain = {inLeft, inRight};
        const double fb = feedback;
        for (; j < m; ++j) {
            const float e = echo[0][j], g = echo[1][j];
            const Double2 x = {double(e), double(g)};
            const Float2 filtered = highThenLowPassLanes(h, p, x, h1, h2, p1, p2);
            const double l = softLimit(filtered[0]), r = softLimit(filtered[1]);
            const Double2 same = {l, r}, crossed = {r, l};
            const Float2 written = storableLanes(double(in[j]) * inGain + fb * ((1.0 - w) * same + w * crossed));
            write[0][j] = written[0];
            write[1][j] = written[1];
            left[j] = e;
            right[j] = g;
        }
        for (int c = 0; c < 2; ++c) {
            hpState_[c].s1 = h1[c];
            hpState_[c].s2 = h2[c];
            lpState_[c].s1 = p1[c];
            lpState_[c].s2 = p2[c];
        }
    }
#elif defined(QM_FLOAT_BAND_PAIR)
    // 32-bit ARM: both lines' filters as a float pass over the chunk (nothing in it feeds back into
    // it), then the limits and the writes.
    {
        float filtered[2][kStorableRunMax];
        std::copy_n(echo[0], m, filtered[0]);
        std::copy_n(echo[1], m, filtered[1]);
        band_.run(filtered[0], filtered[1], m, lowPass_, lpState_[0], lpState_[1]);
        for (; j < m; ++j) {
            const float l = softLimit(filtered[0][j]), r = softLimit(filtered[1][j]);
            write[0][j] = toStorableFloat(in[j] * inLeft + feedback * ((1.0 - w) * l + w * r));
            write[1][j] = toStorableFloat(in[j] * inRight + feedback * ((1.0 - w) * r + w * l));
            left[j] = echo[0][j];
            right[j] = echo[1][j];
        }
    }
#endif
    for (; j < m; ++j) {
        const float e = echo[0][j], g = echo[1][j];
        const float l = softLimit(lpState_[0].processBounded(lowPass_, hpState_[0].processBounded(highPass_, e)));
        const float r = softLimit(lpState_[1].processBounded(lowPass_, hpState_[1].processBounded(highPass_, g)));
        write[0][j] = toStorableFloat(in[j] * inLeft + feedback * ((1.0 - w) * l + w * r));
        write[1][j] = toStorableFloat(in[j] * inRight + feedback * ((1.0 - w) * r + w * l));
        left[j] = e;
        right[j] = g;
    }
    for (int c = 0; c < 2; ++c) rings_[c].write(write[c], m);
    return m;
}

}  // namespace qm
