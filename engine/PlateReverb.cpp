#include "engine/PlateReverb.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rack/dsp/FractionalRead.h"
#include "rack/dsp/StorableRun.h"
#include "rack/dsp/WideClones.h"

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
// Block processing: chunks of at most 64 samples, their runs on the stack.
constexpr int kMaxChunk = kStorableRunMax;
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
QM_WIDE_CLONES void PlateReverb::allPass(AllPass& a, float* v, int m, float k) noexcept {
    float d[kMaxChunk], w[kMaxChunk];
    a.ring.read(a.length - 1, m, d);
    storeEach(w, m, [&](int j) { return static_cast<double>(v[j]) - k * static_cast<double>(d[j]); });
    storeEach(v, m, [&](int j) { return d[j] + static_cast<double>(k) * w[j]; });
    a.ring.write(w, m);
}

// Read before write, as the all-passes: tap(n) is n - 1 writes before the sample.
QM_WIDE_CLONES void PlateReverb::modulatedAllPass(AllPass& a, const double* delay, float* v, int m) noexcept {
    float d[kMaxChunk], w[kMaxChunk];
    a.ring.readFractionalRun(delay, 1.0, 2.0, -1, m, d);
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

QM_WIDE_CLONES void PlateReverb::processChunk(const float* in, float* left, float* right, int m) noexcept {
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
