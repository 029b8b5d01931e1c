#include "engine/PlosiveGuard.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "engine/BoundedPair.h"
#include "engine/GainSpan.h"
#include "engine/LogLanes.h"
#include "engine/SideBySide.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/WideClones.h"


namespace qm {

namespace {

// Whether any of x[0..n) is other than 0 or -0 (NaN counts): the bits under the sign, ORed (this
// vectorises, a loop of comparisons does not).
bool anyWanted(const float* x, int n) noexcept {
    std::uint32_t bits = 0;
    for (int k = 0; k < n; ++k) bits |= std::bit_cast<std::uint32_t>(x[k]) & 0x7FFFFFFFu;
    return bits != 0;
}

// One sample of the split: x pulled down by g below the split frequency.
inline float splitStep(BiquadState& state, const BiquadCoeffs& split, float x, float g) noexcept {
    return x + (g - 1.0f) * state.processBounded(split, boundedSample(x));
}

#if defined(QM_BOUNDED_PAIR)
// Both channels' split in one pair of lanes: splitStep's operations in each.
[[gnu::always_inline]] inline void splitPairStep(BoundedPair& pair, float& left, float& right, float g) noexcept {
    const float32x2_t x = {left, right};
    const float32x2_t out = vadd_f32(x, vmul_n_f32(pair.step(x), g - 1.0f));
    left = vget_lane_f32(out, 0);
    right = vget_lane_f32(out, 1);
}
#endif

// Whether every gain of a chunk lies within kParkedGain of 1 (NaN does not): frames whose cut, applied
// to the low band, would move them by at most that much of it.
constexpr float kParkedGain = 0x1p-19f;
bool nearUnity(const float* g, int n) noexcept {
    int k = 0;
#if defined(__ARM_NEON)
    uint32x4_t far = vdupq_n_u32(0);
    const float32x4_t one = vdupq_n_f32(1.0f), most = vdupq_n_f32(kParkedGain);
    for (; k + 4 <= n; k += 4)
        far = vorrq_u32(far, vmvnq_u32(neonGreaterOrEqual(most, vabsq_f32(vsubq_f32(vld1q_f32(g + k), one)))));
    if (neonAnySet(far)) return false;
#endif
    bool near = true;
    for (; k < n; ++k) near &= std::fabs(g[k] - 1.0f) <= kParkedGain;
    return near;
}

// The factor under which a chunk's low band, against its reference band, stands below the threshold
// in every frame: log2(low + 1e-15) - log2(ref + 1e-7 + 1e-15) under threshold / 6.0206 less 1e-3,
// more than fastLog2's error either side (under 2e-4 on every normal float) and the roundings of
// the excess. 0 (never under) where the factor is no float.
float quietRatioFor(float thresholdDb) noexcept {
    const double ratio = std::exp2(double(thresholdDb) / 6.0206 - 1e-3);
    return ratio > 0.0 && ratio <= 1e38 ? static_cast<float>(ratio) : 0.0f;
}

// Whether (low[k] + 1e-15) < (ref[k] + 1e-7 + 1e-15) x ratio for every k: then every excess is below
// 0, and so is every wanted reduction. False for NaN.
bool allUnder(const float* low, const float* ref, int n, float ratio) noexcept {
    int k = 0;
#if defined(__ARM_NEON)
    // The compares in NEON: GCC leaves float loops scalar on 32-bit ARM and this one on AArch64. Every
    // value is normal (at least 1e-15), so NEON's flushing of subnormals changes no answer.
    uint32x4_t all = vdupq_n_u32(~0u);
    const float32x4_t tiny = vdupq_n_f32(1e-15f), floor = vdupq_n_f32(1e-7f), r = vdupq_n_f32(ratio);
    for (; k + 4 <= n; k += 4) {
        const float32x4_t a = vaddq_f32(vld1q_f32(low + k), tiny);
        const float32x4_t b = vaddq_f32(vaddq_f32(vld1q_f32(ref + k), floor), tiny);
        all = vandq_u32(all, neonGreater(vmulq_f32(b, r), a));
    }
    const uint32x2_t half = vand_u32(vget_low_u32(all), vget_high_u32(all));
    if (vget_lane_u32(vpmin_u32(half, half), 0) == 0) return false;
#endif
    bool under = true;
    for (; k < n; ++k) under &= (low[k] + 1e-15f) < (ref[k] + 1e-7f + 1e-15f) * ratio;
    return under;
}

}  // namespace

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

void PlosiveGuard::prepare(int channels, double rateHz) {
    channels_ = channels;
    rateHz_ = rateHz;
    splitHz_ = 150.0f;
    detectorHz_ = 80.0f;
    thresholdDb_ = 40.0f;
    quietRatio_ = quietRatioFor(thresholdDb_);
    rangeDb_ = 0.0f;
    envelopeAttack_ = envelopeAttackPole(rateHz);
    envelopeRelease_ = envelopeReleasePole(rateHz);
    reductionAttack_ = onePoleCoeff(0.0003, rateHz);
    reductionRelease_ = onePoleCoeff(0.07, rateHz);
    reference_ = designReferenceBandPass(rateHz);
    // The split's input history: the re-priming span of the lowest split, and a chunk.
    const int longest = primingFrames(60.0f, rateHz) + kChunk;
    std::size_t size = 1;
    while (size < static_cast<std::size_t>(longest)) size *= 2;
    for (std::vector<float>& h : history_) h.assign(size, 0.0f);
    restingGain_ = 0.0f;  // the gain of a 0 dB cut, formed as the chunks form theirs
    cutDbToGains(&restingGain_, 1);
    design();
    clear();
}

void PlosiveGuard::design() noexcept {
    designDetectorLowPass(rateHz_, detectorHz_, detectorA_, detectorB_);
    split_ = designCookbookBiquad(kBiquadLowPass, rateHz_, splitHz_, 0.7071, 0.0);
    priming_ = std::max(primingFrames(splitHz_, rateHz_), kChunk);
}

// Frames over which the split low-pass's response falls under 1e-8: its poles' radius is
// exp(-zeta w) per frame, zeta 0.7071 (a state started from rest that long ago differs from the
// running one by that much of the input's level).
int PlosiveGuard::primingFrames(float splitHz, double rateHz) noexcept {
    const double decay = 0.7071 * 2.0 * std::numbers::pi * static_cast<double>(splitHz) / rateHz;
    return static_cast<int>(std::ceil(std::log(1e8) / decay));
}

bool PlosiveGuard::parkSplit(StereoBlock block, int start, int n, int outChannels, const float* gains,
                             float* applied) noexcept {
    // Every chunk's input goes to the history, from which the split's states catch up.
    const std::size_t mask = history_[0].size() - 1;
    const std::size_t head = std::min(static_cast<std::size_t>(n), history_[0].size() - written_);
    for (int c = 0; c < outChannels; ++c) {
        const float* x = block.channel(c) + start;
        float* h = history_[c].data();
        std::copy_n(x, head, h + written_);
        std::copy(x + head, x + n, h);
    }
    const std::size_t before = written_;  // ring position of the chunk's first frame
    written_ = (written_ + static_cast<std::size_t>(n)) & mask;
    if (nearUnity(gains, n)) {
        // Every frame's cut would move it by at most 2^-19 of its low band: the chunk passes as it is.
        run_ = std::min(run_ + n, 1 << 30);
        stale_ = std::min(stale_ + n, 1 << 30);
        return true;
    }
    int first = 0;
    while (std::fabs(gains[first] - 1.0f) <= kParkedGain) ++first;
    // The states at the chunk's start: after a run of resting frames longer than priming_ up to the
    // first frame that cuts, from rest over the priming_ frames before that frame (the chunk's own
    // frames before it are stepped by the split below); otherwise stepped over the frames passed.
    const bool prime = run_ + first > priming_;
    const int span = prime ? priming_ - first : stale_;
    if (prime || stale_ > 0) {
        for (int c = 0; c < outChannels; ++c) {
            BiquadState& state = splitState_[c];
            if (prime) state.reset();
            const float* h = history_[c].data();
            for (int k = span; k > 0; --k)
                state.processBounded(split_, boundedSample(h[(before - static_cast<std::size_t>(k)) & mask]));
        }
    }
    stale_ = 0;
    // Resting frames apply no cut (a gain of 1), so a frame's output does not depend on the chunks.
    run_ = 0;
    for (int k = 0; k < n; ++k) {
        const bool rests = std::fabs(gains[k] - 1.0f) <= kParkedGain;
        applied[k] = rests ? 1.0f : gains[k];
        run_ = rests ? run_ + 1 : 0;
    }
    return false;
}

void PlosiveGuard::set(float splitHz, float detectorHz, float thresholdDb, float rangeDb) noexcept {
    splitHz_ = std::clamp(splitHz, 60.0f, 400.0f);
    detectorHz_ = std::clamp(detectorHz, 40.0f, 400.0f);
    thresholdDb_ = thresholdDb;
    quietRatio_ = quietRatioFor(thresholdDb);
    rangeDb_ = std::max(rangeDb, 0.0f);
    design();
}

void PlosiveGuard::clear() noexcept {
    detectorStateA_.reset();
    detectorStateB_.reset();
    referenceState_.reset();
    for (BiquadState& s : splitState_) s.reset();
    run_ = stale_ = 0;
    lowEnvelope_ = referenceEnvelope_ = 0.0f;
    reductionDb_ = 0.0f;
    peakReductionDb_.value = 0.0f;
}

QM_WIDE_CLONES void PlosiveGuard::process(StereoBlock block, int frames, const float* key) noexcept {
    if (frames < 1 || (!(reductionDb_ > 0.0f) && !(rangeDb_ > 0.0f))) return;
    const bool stereo = channels_ >= 2;
    const int outChannels = block.aliased() ? std::min(channels_, 1) : channels_;
    float source[kChunk];
    float gains[2][kChunk];
    const auto sourceChunk = [&](int start, int n) {
        const float* left = block.left + start;
        if (key != nullptr) {
            for (int k = 0; k < n; ++k) source[k] = boundedSample(key[start + k]);
        } else if (stereo) {
            const float* right = block.right + start;
            for (int k = 0; k < n; ++k) source[k] = boundedSample((left[k] + right[k]) * 0.5f);
        } else {
            for (int k = 0; k < n; ++k) source[k] = boundedSample(left[k]);
        }
    };
    // A chunk's split runs beside the next chunk's detector, which reads its source before the split
    // writes its own chunk: two recurrences whose latencies then overlap.
    int start = 0;
    int n = std::min(kChunk, frames);
    sourceChunk(start, n);
    detectWith(source, gains[0], n, 0, [](int) {});
    for (int c = 0;; c ^= 1) {
        const int next = start + n;
        const int m = std::min(kChunk, frames - next);
        if (m > 0) sourceChunk(next, m);
        float applied[kChunk];
        const float* g = applied;
        if (parkSplit(block, start, n, outChannels, gains[c], applied)) {
            detectWith(source, gains[c ^ 1], m, 0, [](int) {});
        } else if (outChannels == 2) {
            float* l = block.left + start;
            float* r = block.right + start;
#if defined(QM_BOUNDED_PAIR)
            BoundedPair pair(split_, splitState_[0], splitState_[1]);
            detectWith(source, gains[c ^ 1], m, n, [&](int k) { splitPairStep(pair, l[k], r[k], g[k]); });
            pair.store(splitState_[0], splitState_[1]);
#else
            BiquadState stateL = splitState_[0], stateR = splitState_[1];
            detectWith(source, gains[c ^ 1], m, n, [&](int k) {
                l[k] = splitStep(stateL, split_, l[k], g[k]);
                r[k] = splitStep(stateR, split_, r[k], g[k]);
            });
            splitState_[0] = stateL;
            splitState_[1] = stateR;
#endif
        } else if (outChannels == 1) {
            float* x = block.left + start;
            BiquadState state = splitState_[0];
            detectWith(source, gains[c ^ 1], m, n, [&](int k) { x[k] = splitStep(state, split_, x[k], g[k]); });
            splitState_[0] = state;
        } else {
            detectWith(source, gains[c ^ 1], m, 0, [](int) {});
        }
        if (m <= 0) break;
        start = next;
        n = m;
    }
}

void PlosiveGuard::keyGains(const float* key, float* gains, int frames) noexcept {
    float source[kChunk];
    for (int start = 0; start < frames; start += kChunk) {
        const int n = std::min(kChunk, frames - start);
        for (int k = 0; k < n; ++k) source[k] = boundedSample(key[start + k]);
        detectChunk(source, gains + start, n);
    }
}

void PlosiveGuard::applyGains(StereoBlock block, int frames, const float* gains) noexcept {
    if (channels_ < 1) return;
    for (int start = 0; start < frames; start += kChunk)
        applyChunk(block, start, std::min(kChunk, frames - start), gains + start);
}

QM_WIDE_CLONES void PlosiveGuard::detectChunk(const float* source, float* gains, int n) noexcept {
    detectWith(source, gains, n, 0, [](int) {});
}

// In passes: the filters, envelopes and reduction stay serial, the levels in dB, the wanted reduction
// and the gains run over whole buffers. beside(k) for k < besideCount runs in the filters' loop.
template <class Beside>
void PlosiveGuard::detectWith(const float* source, float* gains, int n, int besideCount, Beside&& beside) noexcept {
    const float threshold = thresholdDb_, range = rangeDb_, extra = extraReductionDb;
    float low[kChunk];  // the low band's envelope, then the wanted reduction
    float ref[kChunk];  // the reference band's envelope
    // Members the loop reads into locals: beside's float stores could otherwise alias them.
    float lowEnvelope = lowEnvelope_, referenceEnvelope = referenceEnvelope_;
    const float attack = envelopeAttack_, release = envelopeRelease_;
    BiquadState second = detectorStateB_;
    const auto envelopes = [&](int k, float lowMagnitude, float refMagnitude) {
        const float cl = lowMagnitude > lowEnvelope ? attack : release;
        lowEnvelope = cl * lowEnvelope + (1.0f - cl) * lowMagnitude;
        const float cr = refMagnitude > referenceEnvelope ? attack : release;
        referenceEnvelope = cr * referenceEnvelope + (1.0f - cr) * refMagnitude;
        low[k] = lowEnvelope;
        ref[k] = referenceEnvelope;
    };
#if defined(QM_VECTOR_LANES)
    // The detector's first section and the reference band hear the same sample: one lane pair.
    BiquadPair first(detectorA_, reference_, detectorStateA_, referenceState_);
    const auto step = [&](int k) {
        const float v = source[k];
        const Double2 y = first.process(Double2{v, v});
        const float lowMagnitude = std::fabs(second.process(detectorB_, static_cast<float>(y[0])));
        envelopes(k, lowMagnitude, std::fabs(static_cast<float>(y[1])));
    };
#else
    const auto step = [&](int k) {
        const float v = source[k];
        const float lowMagnitude = std::fabs(second.process(detectorB_, detectorStateA_.process(detectorA_, v)));
        envelopes(k, lowMagnitude, std::fabs(referenceState_.process(reference_, v)));
    };
#endif
    sideBySide(n, step, besideCount, beside);
#if defined(QM_VECTOR_LANES)
    first.store(detectorStateA_, referenceState_);
#endif
    detectorStateB_ = second;
    lowEnvelope_ = lowEnvelope;
    referenceEnvelope_ = referenceEnvelope;
    // From rest, a chunk whose low band stands under the threshold throughout wants no reduction: its
    // logarithms need not be formed (the idle case below, without them).
    if (reductionDb_ == 0.0f && allUnder(low, ref, n, quietRatio_)) {
        std::fill(gains, gains + n, restingGain_);
        return;
    }
    const auto excessOf = [&](int k) {
        return 6.0206f * (fastLog2(low[k] + 1e-15f) - fastLog2(ref[k] + 1e-7f + 1e-15f)) - threshold;
    };
#if defined(QM_LOG2_LANES)
    // The excess first, four values a pass (the logarithms in lanes), then the wanted reduction.
    int lanes = 0;
    for (; lanes + 4 <= n; lanes += 4) {
        const float32x4_t a = fastLog2Lanes(vaddq_f32(vld1q_f32(low + lanes), vdupq_n_f32(1e-15f)));
        const float32x4_t b =
            fastLog2Lanes(vaddq_f32(vaddq_f32(vld1q_f32(ref + lanes), vdupq_n_f32(1e-7f)), vdupq_n_f32(1e-15f)));
        vst1q_f32(low + lanes, vsubq_f32(vmulq_f32(vdupq_n_f32(6.0206f), vsubq_f32(a, b)), vdupq_n_f32(threshold)));
    }
    for (int k = lanes; k < n; ++k) low[k] = excessOf(k);
#endif
    for (int k = 0; k < n; ++k) {
#if defined(QM_LOG2_LANES)
        const float excess = low[k];
#else
        const float excess = excessOf(k);
#endif
        // std::clamp written as two selects that always run, so that the loop has no branch and
        // vectorises; the same values, NaN included.
        const float share = excess / 3.0f < 0.0f ? 0.0f : excess / 3.0f;
        const float boost = extra > 0.0f ? extra * (1.0f < share ? 1.0f : share) : 0.0f;
        const float want = excess + boost < 0.0f ? 0.0f : excess + boost;
        low[k] = range < want ? range : want;
    }
    // Idle: no reduction left and none wanted anywhere in the chunk (every want is 0 or -0). Each step
    // then leaves the reduction at +0, so every gain is that of a 0 dB cut, the peak stays.
    if (reductionDb_ == 0.0f && !anyWanted(low, n)) {
        std::fill(gains, gains + n, restingGain_);
        return;
    }
    float reductionDb = reductionDb_, peak = peakReductionDb_.value;
    for (int k = 0; k < n; ++k) {
        const float want = low[k];
        reductionDb += (want - reductionDb) * (want > reductionDb ? reductionAttack_ : reductionRelease_);
        gains[k] = reductionDb;
        if (reductionDb > peak) peak = reductionDb;
    }
    reductionDb_ = reductionDb;
    peakReductionDb_.value = peak;
    cutDbToGains(gains, static_cast<std::size_t>(n));
}

void PlosiveGuard::applyChunk(StereoBlock block, int start, int n, const float* gains) noexcept {
    const int outChannels = block.aliased() ? std::min(channels_, 1) : channels_;
    float applied[kChunk];
    if (parkSplit(block, start, n, outChannels, gains, applied)) return;
    gains = applied;
    if (outChannels == 2) {  // both channels in one loop: their filters' serial steps overlap
        float* l = block.left + start;
        float* r = block.right + start;
#if defined(QM_BOUNDED_PAIR)
        BoundedPair pair(split_, splitState_[0], splitState_[1]);
        for (int k = 0; k < n; ++k) splitPairStep(pair, l[k], r[k], gains[k]);
        pair.store(splitState_[0], splitState_[1]);
#else
        BiquadState& stateL = splitState_[0];
        BiquadState& stateR = splitState_[1];
        for (int k = 0; k < n; ++k) {
            l[k] = splitStep(stateL, split_, l[k], gains[k]);
            r[k] = splitStep(stateR, split_, r[k], gains[k]);
        }
#endif
    } else if (outChannels == 1) {
        float* x = block.left + start;
        BiquadState& state = splitState_[0];
        for (int k = 0; k < n; ++k) x[k] = splitStep(state, split_, x[k], gains[k]);
    }
}

}  // namespace qm
