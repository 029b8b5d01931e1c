#include "engine/PlateReverb.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <limits>
#include <numbers>

#include "rack/dsp/FractionalRead.h"
#include "rack/dsp/VectorLanes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// Which line each tap reads: 0 the first delay, 1 the diffuser, 2 the second delay; of which half.
constexpr int kTapLine[14] = {0, 0, 1, 2, 0, 1, 2, 0, 0, 1, 2, 0, 1, 2};
constexpr int kTapHalf[14] = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1};
constexpr double kMaxSize = 1.5;
// Block processing: chunks of at most 64 samples on the stack; the cubic reads of a chunk span its
// length, under a sample of LFO drift (16 / 29761 x 2 pi 0.9 x 64 = 0.2 at any rate) and the 4 points.
constexpr int kMaxChunk = 64;
constexpr int kWindow = kMaxChunk + 16;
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

// out[j] = toStorableFloat(sum(j)) for j < n: the sums as a loop of their own (it vectorises), then the
// clamps in vector lanes where there are (the scalar one compiles to branches), each lane making the
// same comparisons and the same rounding. On SSE2, min(highest, v) is highest < v ? highest : v and
// max(lowest, h) is lowest > h ? lowest : h, NaN passing as in the scalar.
template <class Sum>
void storeEach(float* out, int n, const Sum& sum) noexcept {
    double x[kMaxChunk];
    for (int j = 0; j < n; ++j) x[j] = sum(j);
    int j = 0;
    constexpr double kMax = std::numeric_limits<float>::max();
#if defined(__SSE2__)
    const __m128d highest = _mm_set1_pd(kMax), lowest = _mm_set1_pd(-kMax);
    const auto held = [&](const double* p) {
        return _mm_cvtpd_ps(_mm_max_pd(lowest, _mm_min_pd(highest, _mm_loadu_pd(p))));
    };
    for (; j + 4 <= n; j += 4) _mm_storeu_ps(out + j, _mm_movelh_ps(held(x + j), held(x + j + 2)));
#elif defined(QM_VECTOR_LANES)
    const Double2 highest = {kMax, kMax}, lowest = {-kMax, -kMax};
    for (; j + 2 <= n; j += 2) {
        const Double2 v = loadLanes<Double2>(x + j);
        const Double2 held = v > highest ? highest : (v < lowest ? lowest : v);
        out[j] = static_cast<float>(held[0]);
        out[j + 1] = static_cast<float>(held[1]);
    }
#endif
    for (; j < n; ++j) out[j] = toStorableFloat(x[j]);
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
    updateChunk();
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
    updateChunk();
}

const ReturnRing& PlateReverb::tapRing(int t) const noexcept {
    const int c = kTapHalf[t];
    return kTapLine[t] == 0 ? delayA_[c].ring : (kTapLine[t] == 1 ? diffuser_[c].ring : delayB_[c].ring);
}

void PlateReverb::updateChunk() noexcept {
    int m = kMaxChunk;
    for (const AllPass& a : input_) m = std::min(m, a.length);
    for (int c = 0; c < 2; ++c) {
        m = std::min({m, delayA_[c].length, diffuser_[c].length, delayB_[c].length});
        // The nearest cubic point lies floor(delay) - 2 back; the delay swings by the excursion (with
        // a sample to spare for the LFO's rounding).
        const int nearest = static_cast<int>(std::floor(modulatedLength_[c] - excursion_ - 1.0)) - 2;
        m = std::min(m, nearest + 1);
    }
    for (int t = 0; t < 14; ++t) m = std::min(m, tapRing(t).length() - taps_[t]);
    m = std::min(m, preDelayRing_.length() - preDelay_);
    chunk_ = std::max(m, 1);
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

// Read before write: each line reads the sample `length` writes before the current one, so over a chunk
// of at most `length` samples all its reads come from before the chunk and it runs as passes (read the
// run, compute, write the run) with the per-sample arithmetic unchanged.
void PlateReverb::allPass(AllPass& a, float* v, int m, float k) noexcept {
    float d[kMaxChunk], w[kMaxChunk];
    a.ring.read(a.length - 1, m, d);
    storeEach(w, m, [&](int j) { return static_cast<double>(v[j]) - k * static_cast<double>(d[j]); });
    storeEach(v, m, [&](int j) { return d[j] + static_cast<double>(k) * w[j]; });
    a.ring.write(w, m);
}

// The cubic reads of the chunk all lie in one short run before it, copied once: window[q] is the sample
// hi - q writes before the chunk. The LFO moves the delay by under 0.2 samples over a chunk and bends
// less, so the delays between the first and the last, widened by a sample, bound every read.
void PlateReverb::modulatedAllPass(AllPass& a, const double* delay, float* v, int m) noexcept {
    const double nearest = std::min(delay[0], delay[m - 1]) - 1.0;
    const double farthest = std::max(delay[0], delay[m - 1]) + 1.0;
    const bool cubic = nearest >= 2.0;  // else a read may be linear: the general read below
    const int lo = std::max(static_cast<int>(nearest >= 1.0 ? nearest : 1.0) - (m - 1) - 2, 0);
    const int hi = static_cast<int>(farthest) + 1;
    float window[kWindow];
    assert(lo >= 0 && hi - lo < kWindow);
    a.ring.read(hi, hi - lo + 1, window);
    // tap(n) at sample j is n - 1 writes before that sample, n - 1 - j before the chunk.
    float d[kMaxChunk], w[kMaxChunk];
    if (cubic) {
        double x[4][kMaxChunk], u[kMaxChunk];
        for (int j = 0; j < m; ++j) {
            const int k = static_cast<int>(delay[j]);
            u[j] = delay[j] - k;
            const float* at = window + hi + 1 + j - k;  // tap(k)
            for (int p = 0; p < 4; ++p) x[p][j] = at[1 - p];
        }
        storeEach(d, m, [&](int j) { return catmullRomSum(x[0][j], x[1][j], x[2][j], x[3][j], u[j]); });
    } else {
        for (int j = 0; j < m; ++j) {
            const float* at = window + hi + 1 + j;
            d[j] = readFractional(delay[j], 1.0, 2.0, [at](int n) { return at[-n]; });
        }
    }
    storeEach(w, m, [&](int j) { return static_cast<double>(v[j]) + kTankDiffusion * static_cast<double>(d[j]); });
    storeEach(v, m, [&](int j) { return d[j] - static_cast<double>(kTankDiffusion) * w[j]; });
    a.ring.write(w, m);
}

void PlateReverb::process(float& left, float& right, float x) noexcept { processChunk(&x, &left, &right, 1); }

void PlateReverb::process(const float* in, float* left, float* right, int n) noexcept {
    for (int at = 0; at < n; at += chunk_) {
        const int m = std::min(chunk_, n - at);
        processChunk(in + at, left + at, right + at, m);
    }
}

void PlateReverb::processChunk(const float* in, float* left, float* right, int m) noexcept {
    // Pre-delay: the chunk is written first, then each sample reads preDelay_ back from its own write.
    float v[kMaxChunk];
    preDelayRing_.write(in, m);
    preDelayRing_.read(preDelay_ + m - 1, m, v);
    for (int i = 0; i < 4; ++i) allPass(input_[i], v, m, kInputCoeffs[i]);

    // Each tank half hears the other's previous output, the second delay's read of the sample before.
    float out[2][kMaxChunk];
    for (int c = 0; c < 2; ++c) delayB_[c].ring.read(delayB_[c].length - 1, m, out[c]);
    double delay[2][kMaxChunk];
    for (int j = 0; j < m; ++j) {
        lfo_.step();
        delay[0][j] = modulatedLength_[0] + excursion_ * lfo_.sin();
        delay[1][j] = modulatedLength_[1] + excursion_ * lfo_.cos();
    }
    for (int c = 0; c < 2; ++c) {
        const float* other = out[1 - c];
        float previous[kMaxChunk];
        previous[0] = tankOut_[1 - c];
        std::copy_n(other, m - 1, previous + 1);
        float y[kMaxChunk];
        storeEach(y, m, [&](int j) { return v[j] + static_cast<double>(decayGain_) * previous[j]; });
        modulatedAllPass(modulated_[c], delay[c], y, m);
        float a[kMaxChunk];
        delayA_[c].ring.read(delayA_[c].length - 1, m, a);
        delayA_[c].ring.write(y, m);
        // The damping one-pole, the tank's one recurrence.
        float state = dampState_[c];
        for (int j = 0; j < m; ++j) {
            state = a[j] + (state - a[j]) * damping_;
            a[j] = state * decayGain_;
        }
        dampState_[c] = state;
        allPass(diffuser_[c], a, m, diffusion2_);
        delayB_[c].ring.write(a, m);
    }
    tankOut_[0] = out[0][m - 1];
    tankOut_[1] = out[1][m - 1];

    // Taps read after each sample's writes, t samples back from it: t + m - 1 - j from the chunk's last.
    float tap[14][kMaxChunk];
    for (int t = 0; t < 14; ++t) tapRing(t).read(taps_[t] + m - 1, m, tap[t]);
    storeEach(left, m, [&tap](int j) {
        return 0.6 * (static_cast<double>(tap[0][j]) + tap[1][j] - tap[2][j] + tap[3][j] - tap[4][j] - tap[5][j] - tap[6][j]);
    });
    storeEach(right, m, [&tap](int j) {
        return 0.6 * (static_cast<double>(tap[7][j]) + tap[8][j] - tap[9][j] + tap[10][j] - tap[11][j] - tap[12][j] -
                      tap[13][j]);
    });
}

}  // namespace qm
