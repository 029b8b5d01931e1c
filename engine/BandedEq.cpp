#include "engine/BandedEq.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/EqBandResolution.h"
#include "engine/LogLanes.h"
#include "rack/dsp/BiquadCascade.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FloatCascade.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SoftKnee.h"
#include "rack/dsp/Constants.h"
#include "rack/dsp/Envelope.h"
#include "rack/dsp/NeonCompare.h"

namespace qm {

namespace {

using constants::kButterworthQ;

constexpr double kNarrowCutDb = -30.0;
constexpr double kNarrowCutMinQ = 2.0;

// Glide snaps: 0.01 dB, 0.2 % of the frequency, 0.005 of Q.
constexpr float kGainSnapDb = 0.01f;
constexpr float kFrequencySnap = 0.002f;
constexpr float kQSnap = 0.005f;
constexpr float kRedesignDb = 0.03f;   // the reduction moves the section only by more than this
constexpr float kActiveDb = 0.005f;    // below this a band passes the signal untouched

// Band dynamics: a 6 dB soft knee with slope 0.75 (a 4:1 curve).
constexpr float kKneeDb = 6.0f;
constexpr float kBandSlope = 0.75f;
constexpr float kLevelFloor = 1e-7f + 1e-15f;  // keeps the log finite in silence

// Detector shelving edges: the side-chain listens a little beyond the shelf's corner.
constexpr double kShelfDetectorRatio = 1.2;
constexpr double kDetectorMinQ = 0.7, kDetectorMaxQ = 4.0;

constexpr double kFloatMaxDouble = 3.4028234663852886e38;


float levelDb(float envelope) noexcept { return 6.0206f * fastLog2(envelope + kLevelFloor); }

// K detector sections and their envelopes over one piece, side by side: section j hears input[j], and
// level[j] takes its envelope. Each band's operations are the plain loop's, in its order.
template <int K>
void detectorEnvelopes(const BiquadCoeffs* c, BiquadState* state, float* envelope, const float* const* input,
                       float attackPole, float releasePole, float (*level)[kControlPeriod], int frames) noexcept {
#if defined(__ARM_NEON) && !defined(__aarch64__)
    // 32-bit ARM: the sections as scalar doubles, the rest (magnitude, bound, envelope) with the bands
    // side by side in NEON float lanes, where VFP would test each comparison through the status
    // register. The rounding to float moves before the bound: the same floats (a double past the
    // float range rounds to inf, which the bound takes to its maximum as well).
    {
        alignas(16) float v[4] = {};
        for (int j = 0; j < K; ++j) v[j] = envelope[j];
        float32x4_t e = vld1q_f32(v);
        const float32x4_t attack = vdupq_n_f32(attackPole), release = vdupq_n_f32(releasePole);
        const float32x4_t attackRest = vdupq_n_f32(1.0f - attackPole), releaseRest = vdupq_n_f32(1.0f - releasePole);
        const float32x4_t top = vdupq_n_f32(3.4028234663852886e38f);
        BiquadCoeffs cs[K];
        BiquadState ss[K];
        for (int j = 0; j < K; ++j) cs[j] = c[j], ss[j] = state[j];
        for (int k = 0; k < frames; ++k) {
            float32x4_t y = vdupq_n_f32(0.0f);
            y = vsetq_lane_f32(static_cast<float>(ss[0].step(cs[0], input[0][k])), y, 0);
            if constexpr (K > 1) y = vsetq_lane_f32(static_cast<float>(ss[1].step(cs[1], input[1][k])), y, 1);
            if constexpr (K > 2) y = vsetq_lane_f32(static_cast<float>(ss[2].step(cs[2], input[2][k])), y, 2);
            if constexpr (K > 3) y = vsetq_lane_f32(static_cast<float>(ss[3].step(cs[3], input[3][k])), y, 3);
            const float32x4_t m = vminq_f32(vabsq_f32(y), top);
            const uint32x4_t rising = neonGreater(m, e);
            e = vaddq_f32(vmulq_f32(vbslq_f32(rising, attack, release), e),
                          vmulq_f32(vbslq_f32(rising, attackRest, releaseRest), m));
            vst1q_lane_f32(&level[0][k], e, 0);
            if constexpr (K > 1) vst1q_lane_f32(&level[1][k], e, 1);
            if constexpr (K > 2) vst1q_lane_f32(&level[2][k], e, 2);
            if constexpr (K > 3) vst1q_lane_f32(&level[3][k], e, 3);
        }
        vst1q_f32(v, e);
        for (int j = 0; j < K; ++j) state[j] = ss[j], envelope[j] = v[j];
        return;
    }
#elif defined(QM_VECTOR_LANES)
    if constexpr (K >= 2 && K <= 4) {
        // The sections in pairs of double lanes, the envelopes in one vector of four floats: half the
        // filter arithmetic and one envelope step for all.
        typedef long long Bits2 __attribute__((vector_size(16)));
        constexpr int kPairs = K / 2;
        BiquadPair pairs[kPairs];
        for (int p = 0; p < kPairs; ++p)
            pairs[p] = BiquadPair(c[2 * p], c[2 * p + 1], state[2 * p], state[2 * p + 1]);
        Float4 e = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int j = 0; j < 4; ++j) e[j] = envelope[K == 3 ? std::min(j, 2) : j % K];
        const Float4 attack = {attackPole, attackPole, attackPole, attackPole};
        const Float4 release = {releasePole, releasePole, releasePole, releasePole};
        const Double2 top = {kFloatMaxDouble, kFloatMaxDouble};
        const Bits2 magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
        for (int k = 0; k < frames; ++k) {
            Float2 f[2];
            for (int p = 0; p < kPairs; ++p) {
                const double x0 = input[2 * p][k], x1 = input[2 * p + 1][k];
                // fabs as the sign bit cleared, then min(y, top) with std::min's NaN rule (y when NaN).
                const Double2 y =
                    std::bit_cast<Double2>(std::bit_cast<Bits2>(pairs[p].step(Double2{x0, x1})) & magnitude);
#if defined(__SSE2__)
                const Double2 held = _mm_min_pd(top, y);  // top < y ? top : y
#else
                const Double2 held = top < y ? top : y;
#endif
                f[p] = __builtin_convertvector(held, Float2);
            }
            if constexpr (K == 3) {
                const double y = std::fabs(state[2].step(c[2], input[2][k]));
                const float held = static_cast<float>(std::min(y, kFloatMaxDouble));
                f[1] = Float2{held, held};
            } else if constexpr (K == 2) {
                f[1] = f[0];
            }
            // Lanes past K repeat a band's lane (its input and envelope): never read.
            const Float4 v = __builtin_shufflevector(f[0], f[1], 0, 1, 2, 3);
            e = envelopeStepOf(e, v, attack, release);
            for (int j = 0; j < K; ++j) level[j][k] = e[j];
        }
        for (int p = 0; p < kPairs; ++p) pairs[p].store(state[2 * p], state[2 * p + 1]);
        for (int j = 0; j < K; ++j) envelope[j] = e[j];
        return;
    }
#endif
    for (int k = 0; k < frames; ++k) {
#pragma GCC unroll 8
        for (int j = 0; j < K; ++j) {
            const double y = std::fabs(state[j].step(c[j], input[j][k]));
            envelope[j] = envelopeStep(envelope[j], static_cast<float>(std::min(y, kFloatMaxDouble)), attackPole,
                                       releasePole);
            level[j][k] = envelope[j];
        }
    }
}

}  // namespace

template <int N>
void BandedEq<N>::prepare(int channels, double rateHz) noexcept {
    channels_ = std::clamp(channels, 1, 2);
    rateHz_ = rateHz;
    glideCoeff_ = onePoleControlCoeff(0.040, rateHz);
    const float rate = static_cast<float>(rateHz);
    attackPole_ = std::exp(-1.0f / (0.002f * rate));
    releasePole_ = std::exp(-1.0f / (0.050f * rate));
    riseCoeff_ = onePoleCoeff(0.006, rateHz);
    fallCoeff_ = onePoleCoeff(0.110, rateHz);
    for (int i = 0; i < N; ++i) {
        Band& b = bands_[i];
        b.current = b.target = Params{};
        b.main = BiquadCoeffs{};
        b.designedGainDb = 0.0f;
        b.active = false;
        b.detector = BiquadCoeffs{};
    }
    clear();
}

template <int N>
void BandedEq<N>::clear() noexcept {
    for (int i = 0; i < N; ++i) {
        Band& b = bands_[i];
        for (BiquadState& s : b.mainState) s.reset();
        b.detectorState.reset();
        b.envelope = 0.0f;
        b.reduction = 0.0f;
        b.reductionOutDb = 0.0f;
        // The section follows the reduction, which is now gone (or was poisoned by NaN input).
        if (!(b.designedGainDb == b.current.gainDb)) designMain(b, b.current.gainDb);
        peakReductionDb_[i].value = 0.0f;
    }
    broadbandEnvelope_ = 0.0f;
    controlPhase_ = 0;
}

template <int N>
void BandedEq<N>::designMain(Band& b, float gainDb) noexcept {
    const Params& p = b.current;
    if (p.type == kEqNarrowCut)
        b.main = designBiquad(kBiquadPeak, rateHz_, p.frequencyHz, std::max<double>(p.q, kNarrowCutMinQ), kNarrowCutDb,
                              grids_);
    else
        b.main = designBiquad(p.type == 1 ? kBiquadLowShelf : (p.type == 2 ? kBiquadHighShelf : kBiquadPeak), rateHz_,
                              p.frequencyHz, p.q, gainDb, grids_);
    b.designedGainDb = gainDb;
}

template <int N>
void BandedEq<N>::setBand(int index, const EqBandSpec& spec, bool snap) noexcept {
    if (index < 0 || index >= N) return;
    Band& b = bands_[index];
    Params p;
    p.type = eqTypeCode(spec.type);
    // Written so that NaN takes the low end (or none) rather than reaching a coefficient.
    const float top = static_cast<float>(0.45 * rateHz_);
    p.frequencyHz = spec.frequencyHz > 20.0f ? std::min(spec.frequencyHz, top) : 20.0f;
    p.on = spec.on > 0.5f;
    p.gainDb = p.on && spec.gainDb == spec.gainDb ? spec.gainDb : 0.0f;
    p.q = spec.q > kEqBandMinQ ? std::min(spec.q, kEqBandMaxQ) : kEqBandMinQ;
    p.depthDb = spec.dynamicDepthDb > 0.0f && p.on && p.type != kEqNarrowCut ? spec.dynamicDepthDb : 0.0f;
    p.thresholdDb = spec.dynamicThresholdDb == spec.dynamicThresholdDb ? spec.dynamicThresholdDb : 0.0f;

    const bool redesignDetector = b.target.type != p.type || std::fabs(p.frequencyHz - b.target.frequencyHz) > 0.5f ||
                                  snap || b.current.type != p.type || std::fabs(p.q - b.target.q) > 0.01f;
    const bool jump = snap || b.current.type != p.type;
    b.target = p;
    if (jump) {
        b.current = p;
        designMain(b, p.gainDb);
    }
    if (redesignDetector) updateBand(index);
}

template <int N>
void BandedEq<N>::updateBand(int index) noexcept {
    if (index < 0 || index >= N) return;
    Band& b = bands_[index];
    const Params& t = b.target;
    const double f = t.frequencyHz;
    if (t.type == 2)
        b.detector = designCookbookBiquad(kBiquadHighPass, rateHz_, f / kShelfDetectorRatio, kButterworthQ, 0.0);
    else if (t.type == 1)
        b.detector = designCookbookBiquad(kBiquadLowPass, rateHz_, std::min(kShelfDetectorRatio * f, 0.45 * rateHz_),
                                          kButterworthQ, 0.0);
    else
        b.detector = designCookbookBiquad(kBiquadBandPass, rateHz_, f,
                                          std::clamp<double>(t.q, kDetectorMinQ, kDetectorMaxQ), 0.0);
}

template <int N>
void BandedEq<N>::controlUpdate() noexcept {
    const float k = glideCoeff_;
    for (int i = 0; i < N; ++i) {
        Band& b = bands_[i];
        Params& c = b.current;
        const Params& t = b.target;
        bool glided = false;
        if (c.gainDb != t.gainDb) {
            c.gainDb = std::fabs(t.gainDb - c.gainDb) < kGainSnapDb ? t.gainDb : c.gainDb + (t.gainDb - c.gainDb) * k;
            glided = true;
        }
        if (c.frequencyHz != t.frequencyHz) {
            const float ratio = t.frequencyHz / c.frequencyHz;
            c.frequencyHz = std::fabs(ratio - 1.0f) < kFrequencySnap ? t.frequencyHz : c.frequencyHz * std::pow(ratio, k);
            glided = true;
        }
        if (c.q != t.q) {
            c.q = std::fabs(t.q - c.q) < kQSnap ? t.q : c.q + (t.q - c.q) * k;
            glided = true;
        }
        const float g = c.gainDb - b.reduction;
        if (glided || std::fabs(g - b.designedGainDb) > kRedesignDb) designMain(b, g);

        b.reductionOutDb = b.reduction;
        peakReductionDb_[i].note(b.reduction);

        bool active;
        if (c.type == kEqNarrowCut)
            active = t.on || c.on;  // a switched-off narrow cut acts for one more period
        else
            active = std::fabs(g) > kActiveDb || std::fabs(t.gainDb) > kActiveDb;
        c.on = t.on;
        if (active && !b.active)
            for (BiquadState& s : b.mainState) s.reset();
        b.active = active;
    }
}

// The detectors of K bands with dynamics (depth > 0, so none stops early), together over one piece:
// the serial parts (detector section and envelope, then the reduction) run the bands side by side
// with their states in registers, and the level and the soft knee between them run as loops of
// their own. Per band and sample the operations are those of the plain loop, in its order.
template <int N>
template <int K>
void BandedEq<N>::detectTogether(Band* const* group, const float* const* input, const float* const* broadband,
                                 int frames) noexcept {
    float level[K][kControlPeriod];
    {
        BiquadCoeffs c[K];
        BiquadState state[K];
        float envelope[K];
        for (int j = 0; j < K; ++j) c[j] = group[j]->detector, state[j] = group[j]->detectorState, envelope[j] = group[j]->envelope;
        detectorEnvelopes<K>(c, state, envelope, input, attackPole_, releasePole_, level, frames);
        for (int j = 0; j < K; ++j) group[j]->detectorState = state[j], group[j]->envelope = envelope[j];
    }
    for (int j = 0; j < K; ++j) {
        const float threshold = group[j]->target.thresholdDb, depth = group[j]->target.depthDb;
        float* want = level[j];
        // (level - broadband) - threshold, then the knee and the depth cap: each loop vectorises.
        const float* wide = broadband[j];
        int k = 0;
#if defined(QM_LOG2_LANES) && !defined(__aarch64__)
        // 32-bit ARM leaves the plain loop scalar (no NEON divide); these lanes give its bits.
        for (; k + 4 <= frames; k += 4) {
            const float32x4_t db =
                vmulq_f32(vdupq_n_f32(6.0206f), fastLog2Lanes(vaddq_f32(vld1q_f32(want + k), vdupq_n_f32(kLevelFloor))));
            vst1q_f32(want + k, vsubq_f32(db, vld1q_f32(wide + k)));
        }
#endif
        for (; k < frames; ++k) want[k] = levelDb(want[k]) - wide[k];
        softKneeReductionDbInPlace(want, frames, threshold, kKneeDb, kBandSlope);
        k = 0;
#if defined(__ARM_NEON)
        // fmin / vmin keep a NaN level as std::min(level, depth) does.
        for (; k + 4 <= frames; k += 4) vst1q_f32(want + k, vminq_f32(vld1q_f32(want + k), vdupq_n_f32(depth)));
#endif
        for (; k < frames; ++k) want[k] = std::min(want[k], depth);
    }
    float reduction[K];
    for (int j = 0; j < K; ++j) reduction[j] = group[j]->reduction;
#if defined(__ARM_NEON)
    // The bands side by side in NEON lanes, each lane the scalar step's operations (32-bit ARM would test
    // each comparison through the status register).
    if constexpr (K >= 2) {
        alignas(16) float r[4] = {};
        for (int j = 0; j < K; ++j) r[j] = reduction[j];
        float32x4_t v = vld1q_f32(r);
        const float32x4_t rise = vdupq_n_f32(riseCoeff_), fall = vdupq_n_f32(fallCoeff_);
        const float32x4_t zero = vdupq_n_f32(0.0f), snap = vdupq_n_f32(0.0001f);
        for (int k = 0; k < frames; ++k) {
            float32x4_t want = zero;
            want = vld1q_lane_f32(&level[0][k], want, 0);
            want = vld1q_lane_f32(&level[1][k], want, 1);
            if constexpr (K > 2) want = vld1q_lane_f32(&level[2][k], want, 2);
            if constexpr (K > 3) want = vld1q_lane_f32(&level[3][k], want, 3);
            v = vaddq_f32(v, vmulq_f32(vsubq_f32(want, v), vbslq_f32(neonGreater(want, v), rise, fall)));
            v = vbslq_f32(vandq_u32(neonGreater(snap, v), neonGreaterOrEqual(zero, want)), zero, v);
        }
        vst1q_f32(r, v);
        for (int j = 0; j < K; ++j) group[j]->reduction = r[j];
        return;
    }
#endif
    for (int k = 0; k < frames; ++k) {
#pragma GCC unroll 8
        for (int j = 0; j < K; ++j) {
            const float want = level[j][k];
            reduction[j] += (want - reduction[j]) * (want > reduction[j] ? riseCoeff_ : fallCoeff_);
            if ((reduction[j] < 0.0001f) & (want <= 0.0f)) reduction[j] = 0.0f;  // both tested: no branch
        }
    }
    for (int j = 0; j < K; ++j) group[j]->reduction = reduction[j];
}

template <int N>
int BandedEq<N>::detectStart(const float* left, const float* right, int frames, float* input, float* broadband,
                             Band** together) noexcept {
    bool any = false;
    for (const Band& b : bands_) any = any || b.target.depthDb > 0.0f || b.reduction > 0.0f;
    if (!any) return 0;
    // A two-channel EQ given one channel twice forms the mid of the two, as for equal channels.
    const bool stereo = channels_ >= 2;
    // The detector input and the broadband level first, then each band over the whole piece: every band
    // depends only on these and on its own state, so the order of the bands within a sample is free.
    float envelope = broadbandEnvelope_;
    for (int k = 0; k < frames; ++k) {
        // The mean as two halves: the same float as (l + r) / 2, without overflowing near the float limit.
        const float x = stereo ? left[k] * 0.5f + right[k] * 0.5f : left[k];
        input[k] = x;
        envelope = envelopeStep(envelope, std::fabs(x), attackPole_, releasePole_);
        broadband[k] = envelope;
    }
    broadbandEnvelope_ = envelope;
    int k = 0;
#if defined(QM_LOG2_LANES) && !defined(__aarch64__)
    // 32-bit ARM leaves the plain loop scalar (no NEON divide); these lanes give its bits.
    k = scaledLog2Lanes(broadband, broadband, frames, kLevelFloor, 6.0206f);
#endif
    for (; k < frames; ++k) broadband[k] = levelDb(broadband[k]);

    int count = 0;
    for (Band& b : bands_) {
        if (b.target.depthDb > 0.0f) {
            together[count++] = &b;
            continue;
        }
        if (!(b.reduction > 0.0f)) continue;
        // Dynamics switched off while a reduction remains: it falls to 0 and the detector stops there.
        BiquadState state = b.detectorState;
        float bandEnvelope = b.envelope, reduction = b.reduction;
        for (int k = 0; k < frames && reduction > 0.0f; ++k) {
            const double y = std::fabs(state.step(b.detector, input[k]));
            bandEnvelope = envelopeStep(bandEnvelope, static_cast<float>(std::min(y, kFloatMaxDouble)), attackPole_,
                                        releasePole_);
            reduction += (0.0f - reduction) * (0.0f > reduction ? riseCoeff_ : fallCoeff_);
            if (reduction < 0.0001f) reduction = 0.0f;
        }
        b.detectorState = state;
        b.envelope = bandEnvelope;
        b.reduction = reduction;
    }
    return count;
}

// The bands with dynamics in groups of up to `most` (at most 4).
template <int N>
void BandedEq<N>::detectGroups(Band* const* bands, const float* const* input, const float* const* broadband,
                               int count, int most, int frames) noexcept {
    for (int i = 0; i < count; i += most) {
        switch (std::min(count - i, most)) {
            case 1: detectTogether<1>(bands + i, input + i, broadband + i, frames); break;
            case 2: detectTogether<2>(bands + i, input + i, broadband + i, frames); break;
            case 3: detectTogether<3>(bands + i, input + i, broadband + i, frames); break;
            default: detectTogether<4>(bands + i, input + i, broadband + i, frames); break;
        }
    }
}

template <int N>
void BandedEq<N>::detect(StereoBlock block, int start, int frames) noexcept {
    float input[kControlPeriod], broadband[kControlPeriod];
    Band* together[N];
    const int count = detectStart(block.left + start, block.right + start, frames, input, broadband, together);
    const float* inputs[N];
    const float* broadbands[N];
    for (int j = 0; j < count; ++j) inputs[j] = input, broadbands[j] = broadband;
    detectGroups(together, inputs, broadbands, count, 3, frames);
}

template <int N>
int BandedEq<N>::activeSections(const BiquadCoeffs** coeffs, BiquadState** states) noexcept {
    int count = 0;
    for (Band& b : bands_) {
        if (!b.active) continue;
        coeffs[count] = &b.main;
        states[count++] = b.mainState;
    }
    return count;
}

// The sections run over whole runs of control periods whose active sections and coefficients stay as
// they were (all of a static EQ's block): each section meets its samples in order, so the bits are those
// of one period at a time, with the cascade's skew filled and drained once a run. Each period's detector
// reads its samples before the cascade reaches them. runCascade(count, coeffs, states, offset, frames).
template <int N>
template <class Detect, class RunCascade>
void BandedEq<N>::processInHeldRuns(int frames, Detect detectPeriod, RunCascade runCascade) noexcept {
    BiquadCoeffs held[N];
    const BiquadCoeffs* heldCoeffs[N];
    BiquadState* heldStates[N];
    int heldCount = 0, runStart = 0;
    const auto flush = [&](int end) {
        if (heldCount > 0 && end > runStart) runCascade(heldCount, heldCoeffs, heldStates, runStart, end - runStart);
    };
    for (int start = 0; start < frames;) {
        const int m = std::min(frames - start, kControlPeriod - controlPhase_);
        if (controlPhase_ == 0) controlUpdate();
        detectPeriod(start, m);
        const BiquadCoeffs* coeffs[N];
        BiquadState* states[N];
        const int count = activeSections(coeffs, states);
        bool same = count == heldCount;
        for (int j = 0; same && j < count; ++j)
            same = states[j] == heldStates[j] && std::memcmp(coeffs[j], &held[j], sizeof(BiquadCoeffs)) == 0;
        if (!same) {
            flush(start);
            runStart = start;
            heldCount = count;
            for (int j = 0; j < count; ++j) held[j] = *coeffs[j], heldCoeffs[j] = &held[j], heldStates[j] = states[j];
        }
        controlPhase_ = (controlPhase_ + m) % kControlPeriod;
        start += m;
    }
    flush(frames);
}

template <int N>
void BandedEq<N>::process(StereoBlock block, int frames) noexcept {
    const int channels = block.aliased() ? 1 : channels_;
    if (floatSections && channels == 1) {
        processFloat(block.left, frames);
        return;
    }
    processInHeldRuns(
        frames, [&](int start, int m) { detect(block, start, m); },
        [&](int count, const BiquadCoeffs* const* coeffs, BiquadState* const* states, int offset, int n) {
            float* x[2] = {block.left + offset, channels > 1 ? block.right + offset : nullptr};
            processBoundedCascade(count, coeffs, states, x, channels, n);
        });
}

template <int N>
void BandedEq<N>::processFloat(float* x, int frames) noexcept {
    processInHeldRuns(
        frames, [&](int start, int m) { detect({x, x}, start, m); },
        [&](int count, const BiquadCoeffs* const* coeffs, BiquadState* const* states, int offset, int n) {
            processFloatCascade(count, coeffs, states, x + offset, n);
        });
}

// Each EQ's steps are those of its process(); only their order between the two EQs differs, and
// the two share nothing.
template <int N>
void BandedEq<N>::processPair(BandedEq& a, float* xa, BandedEq& b, float* xb, int frames) noexcept {
    if (a.channels_ != 1 || b.channels_ != 1 || a.rateHz_ != b.rateHz_ || a.controlPhase_ != b.controlPhase_ ||
        &a == &b || (a.floatSections && b.floatSections)) {
        a.process({xa, xa}, frames);
        b.process({xb, xb}, frames);
        return;
    }
    for (int start = 0; start < frames;) {
        const int m = std::min(frames - start, kControlPeriod - a.controlPhase_);
        if (a.controlPhase_ == 0) {
            a.controlUpdate();
            b.controlUpdate();
        }
        float input[2][kControlPeriod], broadband[2][kControlPeriod];
        Band* together[2 * N];
        const int countA = a.detectStart(xa + start, xa + start, m, input[0], broadband[0], together);
        const int count = countA + b.detectStart(xb + start, xb + start, m, input[1], broadband[1], together + countA);
        const float* inputs[2 * N];
        const float* broadbands[2 * N];
        for (int j = 0; j < count; ++j) {
            const int lane = j < countA ? 0 : 1;
            inputs[j] = input[lane], broadbands[j] = broadband[lane];
        }
        // The rates are equal, so the two EQs' poles are too: either may run the other's bands.
        a.detectGroups(together, inputs, broadbands, count, 4, m);

        const BiquadCoeffs* coeffs[2][N];
        BiquadState* states[2][N];
        const int sectionsA = a.activeSections(coeffs[0], states[0]);
        const int sectionsB = b.activeSections(coeffs[1], states[1]);
        float* x[2] = {xa + start, xb + start};
        if (sectionsA == sectionsB) {
            const BiquadCoeffs* const* laneCoeffs[2] = {coeffs[0], coeffs[1]};
            BiquadState* const* laneStates[2] = {states[0], states[1]};
            processBoundedCascadePair(sectionsA, laneCoeffs, laneStates, x, m);
        } else {
            processBoundedCascade(sectionsA, coeffs[0], states[0], x, 1, m);
            processBoundedCascade(sectionsB, coeffs[1], states[1], x + 1, 1, m);
        }
        a.controlPhase_ = b.controlPhase_ = (a.controlPhase_ + m) % kControlPeriod;
        start += m;
    }
}

template <int N>
double BandedEq<N>::magnitudeDb(double frequencyHz) const noexcept {
    double sumDb = 0.0;
    for (const Band& b : bands_)
        if (b.active) sumDb += b.main.magnitudeDb(rateHz_, frequencyHz);
    return sumDb;
}

template class BandedEq<1>;
template class BandedEq<3>;
template class BandedEq<6>;

}  // namespace qm
