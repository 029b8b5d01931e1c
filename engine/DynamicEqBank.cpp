#include "engine/DynamicEqBank.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "engine/GainSpan.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/EnvelopeLanes.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/VectorLanes.h"
#include "rack/dsp/Constants.h"
#include "rack/dsp/WideClones.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace qm {

namespace {

using constants::kButterworthQ;
constexpr double kMinBandHz = 20.0;
constexpr double kMaxBandRateFraction = 0.45;
constexpr float kDynamicBandMinQ = 0.3f;
constexpr float kRestDb = 1e-4f;     // an inactive bank whose cuts are all this small stops filtering
constexpr float kSnapZeroDb = 1e-5f;

// Envelope pole exp(-1 / (T rate)), T held to at least 0.01 ms.
AttackReleasePoles envelopePoles(float attackMs, float releaseMs, double rateHz) noexcept {
    return {onePolePole(std::max(attackMs, 0.01f) * 0.001, rateHz),
            onePolePole(std::max(releaseMs, 0.01f) * 0.001, rateHz)};
}

// One-pole step of the cut state; 1 (a jump) for a time of 0 or less.
float cutStep(float ms, double rateHz) noexcept { return ms > 0.0f ? onePoleCoeff(ms * 0.001, rateHz) : 1.0f; }

// Levels in dB of the envelopes, floored at -140 dB (reference) and -160 dB (bands).
float referenceDbOf(float envelope) noexcept { return 6.0206f * fastLog2(envelope + 1e-7f + 1e-15f); }
float bandDbOf(float envelope) noexcept { return 6.0206f * fastLog2(envelope + 1e-8f + 1e-15f); }

// The level loops below: 32-bit ARM's NEON has no divide, so the compiler leaves them scalar there.
// They run four values a pass in NEON with the scalar operations in their order, only the division per
// value in VFP (each value bit for bit the scalar one: the values here are never subnormal, which is
// all NEON does differently).
#if defined(__ARM_NEON) && !defined(__aarch64__)
#define QM_DB_LANES 1
// 6.0206 fastLog2(x + floor + 1e-15) in each lane.
inline __attribute__((always_inline)) float32x4_t dbLanes(float32x4_t x, float floor) noexcept {
    const uint32x4_t b = vreinterpretq_u32_f32(vaddq_f32(vaddq_f32(x, vdupq_n_f32(floor)), vdupq_n_f32(1e-15f)));
    const float32x4_t m =
        vreinterpretq_f32_u32(vorrq_u32(vandq_u32(b, vdupq_n_u32(0x007FFFFFu)), vdupq_n_u32(0x3F000000u)));
    alignas(16) float q[4];
    vst1q_f32(q, vaddq_f32(vdupq_n_f32(0.35208872f), m));
    for (float& v : q) v = 1.72588f / v;
    const float32x4_t y = vmulq_f32(vcvtq_f32_u32(b), vdupq_n_f32(1.1920928955078125e-7f));
    const float32x4_t log2 = vsubq_f32(
        vsubq_f32(vsubq_f32(y, vdupq_n_f32(124.22552f)), vmulq_f32(vdupq_n_f32(1.4980303f), m)), vld1q_f32(q));
    return vmulq_f32(vdupq_n_f32(6.0206f), log2);
}
#endif

// e[k] becomes bandDbOf(e[k]) - referenceDb[k].
void bandDbsOf(float* e, const float* referenceDb, int n) noexcept {
    int k = 0;
#if defined(QM_DB_LANES)
    for (; k + 4 <= n; k += 4) vst1q_f32(e + k, vsubq_f32(dbLanes(vld1q_f32(e + k), 1e-8f), vld1q_f32(referenceDb + k)));
#endif
    for (; k < n; ++k) e[k] = bandDbOf(e[k]) - referenceDb[k];
}

// e[k] becomes referenceDbOf(e[k]).
void referenceDbsOf(float* e, int n) noexcept {
    int k = 0;
#if defined(QM_DB_LANES)
    for (; k + 4 <= n; k += 4) vst1q_f32(e + k, dbLanes(vld1q_f32(e + k), 1e-7f));
#endif
    for (; k < n; ++k) e[k] = referenceDbOf(e[k]);
}

using Section = DynamicEqBank::Section;
using SectionState = DynamicEqBank::SectionState;

// A band's detector band-pass and envelope one sample on; the band-pass output is returned.
float bandStep(const Section& c, SectionState& state, float& envelope, AttackReleasePoles poles, float s) noexcept {
    const float v = state.process(c, s);
    followEnvelope(envelope, std::fabs(v), poles);
    return v;
}

// Whether any of x[0..n) is other than 0 or -0 (NaN counts): the bits under the sign, ORed (this
// vectorises, a loop of comparisons does not).
bool anyNonZero(const float* x, int n) noexcept {
    std::uint32_t bits = 0;
    for (int k = 0; k < n; ++k) {
        std::uint32_t b;
        std::memcpy(&b, x + k, sizeof b);
        bits |= b & 0x7FFFFFFFu;
    }
    return bits != 0;
}

// Frames of one bound of the quiet test: the test judges a block by its largest band level against its
// lowest reference level, and only a block that fails it frame by frame.
constexpr int kQuietBlock = 16;
constexpr int kMostQuietBlocks = 4;  // of a pass (kPassFrames below)

// The part of the quiet test that every band of a pass shares: whether every blend lies in 0..1 and
// every reference level is a number (else no band's test can hold), and each block's lowest reference
// level.
[[maybe_unused]] bool chunkMayBeQuiet(const float* referenceDb, const float* blend, int n, float* lowestDb) noexcept {
    bool fine = true;
    for (int from = 0, i = 0; from < n; from += kQuietBlock, ++i) {
        const int end = std::min(n, from + kQuietBlock);
        float lowest = std::numeric_limits<float>::infinity();
        int k = from;
#if defined(__ARM_NEON)
        uint32x4_t bad = vdupq_n_u32(0);
        float32x4_t low = vdupq_n_f32(lowest);
        const float32x4_t zero = vdupq_n_f32(0.0f), one = vdupq_n_f32(1.0f);
        for (; k + 4 <= end; k += 4) {
            const float32x4_t r = vld1q_f32(referenceDb + k), w = vld1q_f32(blend + k);
            const uint32x4_t good = vandq_u32(neonGreaterOrEqual(r, r),
                                              vandq_u32(neonGreaterOrEqual(w, zero), neonGreaterOrEqual(one, w)));
            bad = vorrq_u32(bad, vmvnq_u32(good));
            low = vminq_f32(low, r);
        }
        fine = fine && !neonAnySet(bad);
        alignas(16) float v[4];
        vst1q_f32(v, low);
        for (const float x : v) lowest = std::min(lowest, x);
#endif
        for (; k < end; ++k) {
            fine = fine && referenceDb[k] == referenceDb[k] && blend[k] >= 0.0f && 1.0f >= blend[k];
            lowest = std::min(lowest, referenceDb[k]);
        }
        lowestDb[i] = lowest;  // NaN only matters where fine is false
    }
    return fine;
}

// Whether every frame's level lies so far under the knee of each set with depth that its wanted cut
// is +0, as cutOf gives it, for a pass of which chunkMayBeQuiet held; judged without the level's
// logarithm: the exponent and mantissa bits of a positive float, read as a number, give 2^23 (log2 x +
// 127) less at most 0.0861 (x 2^23), and fastLog2 lies within 2e-4 of log2, so 6.0206 (bits 2^-23 -
// 127) <= referenceDb + bar - 0.54 dB keeps bandDbOf(e) - referenceDb under the bar. A block of frames
// takes that test once, on the largest bits (as integers, so that a NaN or negative envelope fails)
// against its lowest reference level: float sums, the conversion of the bits and the product are each
// monotone, so every frame then passes it. A block failing that takes it frame by frame.
[[maybe_unused]] bool wantsNoCut(const float* e, const float* referenceDb, const float* lowestDb, float bar, int n) noexcept {
    const float offset = bar - 0.6f + 6.0206f * 127.0f;
    const float scale = 6.0206f * 0x1p-23f;
    for (int from = 0, i = 0; from < n; from += kQuietBlock, ++i) {
        const int end = std::min(n, from + kQuietBlock);
        std::uint32_t most = 0;
        int k = from;
#if defined(__ARM_NEON)
        const float32x4_t floor = vdupq_n_f32(1e-8f), tiny = vdupq_n_f32(1e-15f);
        uint32x4_t top = vdupq_n_u32(0);
        for (; k + 4 <= end; k += 4)
            top = vmaxq_u32(top, vreinterpretq_u32_f32(vaddq_f32(vaddq_f32(vld1q_f32(e + k), floor), tiny)));
        alignas(16) std::uint32_t v[4];
        vst1q_u32(v, top);
        for (const std::uint32_t b : v) most = std::max(most, b);
#endif
        for (; k < end; ++k) most = std::max(most, std::bit_cast<std::uint32_t>(e[k] + 1e-8f + 1e-15f));
        if (lowestDb[i] + offset >= static_cast<float>(most) * scale) continue;
        k = from;
#if defined(__ARM_NEON)
        uint32x4_t under = vdupq_n_u32(~0u);
        const float32x4_t shift = vdupq_n_f32(offset), perBit = vdupq_n_f32(scale);
        for (; k + 4 <= end; k += 4) {
            const float32x4_t x = vaddq_f32(vaddq_f32(vld1q_f32(e + k), floor), tiny);
            const float32x4_t level = vmulq_f32(vcvtq_f32_u32(vreinterpretq_u32_f32(x)), perBit);
            under = vandq_u32(under, neonGreaterOrEqual(vaddq_f32(vld1q_f32(referenceDb + k), shift), level));
        }
        if (neonAnySet(vmvnq_u32(under))) return false;
#endif
        for (; k < end; ++k) {
            const float x = e[k] + 1e-8f + 1e-15f;
            const float level = static_cast<float>(std::bit_cast<std::uint32_t>(x)) * scale;
            if (!(referenceDb[k] + offset >= level)) return false;
        }
    }
    return true;
}

#if defined(__ARM_NEON) && !defined(__aarch64__)
#define QM_QUIET_FRAMEWISE 1
// 32-bit ARM: wantsNoCut's test frame by frame, the blend's range in it (the blocks' reductions and
// comparisons in VFP cost more than they save there). The blend must lie in 0..1 (NaN fails the test).
bool wantsNoCutFramewise(const float* e, const float* referenceDb, const float* blend, float bar, int n) noexcept {
    const float offset = bar - 0.6f + 6.0206f * 127.0f;
    std::uint32_t over = 0;
    int k = 0;
#if defined(__ARM_NEON)
    uint32x4_t any = vdupq_n_u32(0);
    const float32x4_t scale = vdupq_n_f32(6.0206f * 0x1p-23f), floor = vdupq_n_f32(1e-8f), tiny = vdupq_n_f32(1e-15f);
    const float32x4_t zero = vdupq_n_f32(0.0f), one = vdupq_n_f32(1.0f), shift = vdupq_n_f32(offset);
    for (; k + 4 <= n; k += 4) {
        const float32x4_t x = vaddq_f32(vaddq_f32(vld1q_f32(e + k), floor), tiny);
        const float32x4_t level = vmulq_f32(vcvtq_f32_u32(vreinterpretq_u32_f32(x)), scale);
        const float32x4_t w = vld1q_f32(blend + k);
        const uint32x4_t fine = vandq_u32(neonGreaterOrEqual(vaddq_f32(vld1q_f32(referenceDb + k), shift), level),
                                          vandq_u32(neonGreaterOrEqual(w, zero), neonGreaterOrEqual(one, w)));
        any = vorrq_u32(any, vmvnq_u32(fine));
    }
    over = neonAnySet(any) ? 1u : 0u;
#endif
    for (; k < n; ++k) {
        const float x = e[k] + 1e-8f + 1e-15f;
        const float level = static_cast<float>(std::bit_cast<std::uint32_t>(x)) * (6.0206f * 0x1p-23f);
        const bool fine = referenceDb[k] + offset >= level && blend[k] >= 0.0f && 1.0f >= blend[k];
        over |= fine ? 0u : 1u;
    }
    return over == 0;
}
#endif

#if defined(QM_VECTOR_LANES)
// Four bands' sums of cut states in doubles.
typedef double Double4 __attribute__((vector_size(32)));
#endif

// Inlined into its caller: a function that the caller's wider clone calls is built for the baseline
// processor only, so the hot loops below go into their callers to be built for both.
#define INTO_CALLER inline __attribute__((always_inline))

// Four float lanes of the bands' filters and envelopes, each lane taking the scalar steps' operations
// in their order. NEON intrinsics on both ARM targets: 32-bit ARM compiles the compiler's float
// vectors to scalar code (its NEON flushes subnormals, and the audio thread runs with them flushed
// anyway), so the intrinsics are what put the bands side by side there.
#if defined(__ARM_NEON)
#define QM_BANK_LANES 1
using Lanes4 = float32x4_t;
using LaneMask4 = uint32x4_t;
INTO_CALLER Lanes4 lanesOf(float x) noexcept { return vdupq_n_f32(x); }
INTO_CALLER Lanes4 lanesLoad(const float* p) noexcept { return vld1q_f32(p); }
INTO_CALLER void lanesStore(float* p, Lanes4 v) noexcept { vst1q_f32(p, v); }
INTO_CALLER Lanes4 lanesAdd(Lanes4 a, Lanes4 b) noexcept { return vaddq_f32(a, b); }
INTO_CALLER Lanes4 lanesSub(Lanes4 a, Lanes4 b) noexcept { return vsubq_f32(a, b); }
INTO_CALLER Lanes4 lanesMul(Lanes4 a, Lanes4 b) noexcept { return vmulq_f32(a, b); }
INTO_CALLER Lanes4 lanesAbs(Lanes4 a) noexcept { return vabsq_f32(a); }
#if defined(__aarch64__)
INTO_CALLER LaneMask4 lanesGreater(Lanes4 a, Lanes4 b) noexcept { return vcgtq_f32(a, b); }
#else
// 32-bit ARM's vcgtq_f32 is the compiler's vector compare, which it then does lane by lane in VFP.
INTO_CALLER LaneMask4 lanesGreater(Lanes4 a, Lanes4 b) noexcept {
    LaneMask4 r;
    __asm__("vcgt.f32 %q0, %q1, %q2" : "=w"(r) : "w"(a), "w"(b));
    return r;
}
#endif
INTO_CALLER Lanes4 lanesPick(LaneMask4 m, Lanes4 a, Lanes4 b) noexcept { return vbslq_f32(m, a, b); }
INTO_CALLER LaneMask4 maskLoad(const std::uint32_t* p) noexcept { return vld1q_u32(p); }
// {first's lane 3, v's lanes 0..2}: v's lanes one up, the last lane of `first` into lane 0.
INTO_CALLER Lanes4 lanesShiftIn(Lanes4 v, Lanes4 first) noexcept { return vextq_f32(first, v, 3); }
// boundedSample in every lane: held to +-kSampleBound, NaN to 0.
INTO_CALLER Lanes4 lanesBounded(Lanes4 v) noexcept {
    const Lanes4 held = vminq_f32(vmaxq_f32(v, vdupq_n_f32(-kSampleBound)), vdupq_n_f32(kSampleBound));
    return vbslq_f32(vceqq_f32(v, v), held, vdupq_n_f32(0.0f));
}
#if defined(__aarch64__)
// max(reach, |v|) in every lane; FMAX gives NaN where either is NaN, so a NaN stays.
INTO_CALLER Lanes4 lanesReach(Lanes4 reach, Lanes4 v) noexcept { return vmaxq_f32(reach, vabsq_f32(v)); }
// Whether every lane is at most `bound` (none NaN).
INTO_CALLER bool lanesWithin(Lanes4 v, float bound) noexcept { return vmaxvq_f32(v) <= bound; }
#endif
// Rows r0..r3 become the columns.
#if defined(__aarch64__)
INTO_CALLER void lanesTranspose(Lanes4& r0, Lanes4& r1, Lanes4& r2, Lanes4& r3) noexcept {
    const float64x2_t a0 = vreinterpretq_f64_f32(vtrn1q_f32(r0, r1)), a1 = vreinterpretq_f64_f32(vtrn2q_f32(r0, r1));
    const float64x2_t b0 = vreinterpretq_f64_f32(vtrn1q_f32(r2, r3)), b1 = vreinterpretq_f64_f32(vtrn2q_f32(r2, r3));
    r0 = vreinterpretq_f32_f64(vtrn1q_f64(a0, b0)), r1 = vreinterpretq_f32_f64(vtrn1q_f64(a1, b1));
    r2 = vreinterpretq_f32_f64(vtrn2q_f64(a0, b0)), r3 = vreinterpretq_f32_f64(vtrn2q_f64(a1, b1));
}
#else
INTO_CALLER void lanesTranspose(Lanes4& r0, Lanes4& r1, Lanes4& r2, Lanes4& r3) noexcept {
    const float32x4x2_t a = vtrnq_f32(r0, r1), b = vtrnq_f32(r2, r3);
    r0 = vcombine_f32(vget_low_f32(a.val[0]), vget_low_f32(b.val[0]));
    r1 = vcombine_f32(vget_low_f32(a.val[1]), vget_low_f32(b.val[1]));
    r2 = vcombine_f32(vget_high_f32(a.val[0]), vget_high_f32(b.val[0]));
    r3 = vcombine_f32(vget_high_f32(a.val[1]), vget_high_f32(b.val[1]));
}
#endif
#elif defined(QM_VECTOR_LANES)
#define QM_BANK_LANES 1
using Lanes4 = Float4;
typedef std::uint32_t LaneMask4 __attribute__((vector_size(16)));
INTO_CALLER Lanes4 lanesOf(float x) noexcept { return Lanes4{x, x, x, x}; }
INTO_CALLER Lanes4 lanesLoad(const float* p) noexcept { return loadLanes<Lanes4>(p); }
INTO_CALLER void lanesStore(float* p, Lanes4 v) noexcept { storeLanes(p, v); }
INTO_CALLER Lanes4 lanesAdd(Lanes4 a, Lanes4 b) noexcept { return a + b; }
INTO_CALLER Lanes4 lanesSub(Lanes4 a, Lanes4 b) noexcept { return a - b; }
INTO_CALLER Lanes4 lanesMul(Lanes4 a, Lanes4 b) noexcept { return a * b; }
INTO_CALLER Lanes4 lanesAbs(Lanes4 a) noexcept {
    const LaneMask4 magnitude = {0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu};
    return reinterpret_cast<Lanes4>(reinterpret_cast<LaneMask4>(a) & magnitude);
}
INTO_CALLER LaneMask4 lanesGreater(Lanes4 a, Lanes4 b) noexcept { return reinterpret_cast<LaneMask4>(a > b); }
INTO_CALLER Lanes4 lanesPick(LaneMask4 m, Lanes4 a, Lanes4 b) noexcept {
    return reinterpret_cast<Lanes4>((m & reinterpret_cast<LaneMask4>(a)) | (~m & reinterpret_cast<LaneMask4>(b)));
}
INTO_CALLER LaneMask4 maskLoad(const std::uint32_t* p) noexcept { return loadLanes<LaneMask4>(p); }
INTO_CALLER Lanes4 lanesShiftIn(Lanes4 v, Lanes4 first) noexcept { return __builtin_shufflevector(first, v, 3, 4, 5, 6); }
#if defined(__SSE2__)
INTO_CALLER Lanes4 lanesBounded(Lanes4 v) noexcept {
    const __m128 x = reinterpret_cast<__m128>(v);
    const __m128 low = _mm_set1_ps(-kSampleBound), high = _mm_set1_ps(kSampleBound);
    return reinterpret_cast<Lanes4>(_mm_and_ps(_mm_cmpord_ps(x, x), _mm_min_ps(_mm_max_ps(x, low), high)));
}
INTO_CALLER void lanesTranspose(Lanes4& r0, Lanes4& r1, Lanes4& r2, Lanes4& r3) noexcept {
    __m128 a = reinterpret_cast<__m128>(r0), b = reinterpret_cast<__m128>(r1);
    __m128 c = reinterpret_cast<__m128>(r2), d = reinterpret_cast<__m128>(r3);
    _MM_TRANSPOSE4_PS(a, b, c, d);
    r0 = reinterpret_cast<Lanes4>(a), r1 = reinterpret_cast<Lanes4>(b);
    r2 = reinterpret_cast<Lanes4>(c), r3 = reinterpret_cast<Lanes4>(d);
}
#else
INTO_CALLER Lanes4 lanesBounded(Lanes4 v) noexcept {
    const Lanes4 low = lanesOf(-kSampleBound), high = lanesOf(kSampleBound);
    const Lanes4 held = v < low ? low : (v > high ? high : v);
    return v == v ? held : Lanes4{};
}
INTO_CALLER void lanesTranspose(Lanes4& r0, Lanes4& r1, Lanes4& r2, Lanes4& r3) noexcept {
    const Lanes4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5), t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
    const Lanes4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5), t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    r0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5), r1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5), r3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}
#endif
#endif

#if defined(QM_BANK_LANES)
// One step of four band-pass sections side by side: SectionState::process in every lane.
struct SectionLanes {
    Lanes4 b0, b2, a1, a2;
};
INTO_CALLER Lanes4 sectionStep(const SectionLanes& c, Lanes4& s1, Lanes4& s2, Lanes4 x) noexcept {
    const Lanes4 y = lanesAdd(lanesMul(c.b0, x), s1);
    s1 = lanesSub(s2, lanesMul(c.a1, y));
    s2 = lanesSub(lanesMul(c.b2, x), lanesMul(c.a2, y));
    return y;
}
// Four peak envelopes (followEnvelope) toward |v|; the factors 1 - c are the floats the scalar step
// forms, taken from their precomputed pair.
struct EnvelopeLanes4 {
    Lanes4 attack, release, attackRest, releaseRest, envelope;
    EnvelopeLanes4() noexcept = default;
    EnvelopeLanes4(AttackReleasePoles poles, Lanes4 start) noexcept
        : attack(lanesOf(poles.attack)), release(lanesOf(poles.release)), attackRest(lanesOf(1.0f - poles.attack)),
          releaseRest(lanesOf(1.0f - poles.release)), envelope(start) {}
    INTO_CALLER Lanes4 follow(Lanes4 v) noexcept {
        const Lanes4 m = lanesAbs(v);
        const LaneMask4 rising = lanesGreater(m, envelope);
        envelope = lanesAdd(lanesMul(lanesPick(rising, attack, release), envelope),
                            lanesMul(lanesPick(rising, attackRest, releaseRest), m));
        return envelope;
    }
};
#endif

// The recurrences of a pass run up to four bands side by side: each band's chain is serial, the
// chains of different bands are not, so the processor overlaps them.
constexpr int kSideBySide = 4;

// Calls f(std::integral_constant<int, m>) for m = the bands of one group (1..Most, at most 8).
template <int Most = kSideBySide, class F>
INTO_CALLER void forLaneCount(int m, F&& f) {
    static_assert(Most >= 1 && Most <= 8);
    const auto call = [&](auto lanes) __attribute__((always_inline)) {
        if constexpr (lanes() < Most) f(lanes);
    };
    switch (m) {
        case 1: call(std::integral_constant<int, 1>{}); break;
        case 2: call(std::integral_constant<int, 2>{}); break;
        case 3: call(std::integral_constant<int, 3>{}); break;
        case 4: call(std::integral_constant<int, 4>{}); break;
        case 5: call(std::integral_constant<int, 5>{}); break;
        case 6: call(std::integral_constant<int, 6>{}); break;
        case 7: call(std::integral_constant<int, 7>{}); break;
        default: break;
    }
    if (m >= Most) f(std::integral_constant<int, Most>{});
}

// Detector band-passes and envelopes of N bands over n frames of s; out[m][k] is band m's envelope
// after frame k.
template <int N>
INTO_CALLER void detectLanes(const Section* const* coeffs, SectionState* const* states, float* const* envelopes,
                             float* const* out, AttackReleasePoles poles, const float* s, int n) noexcept {
#if defined(QM_BANK_LANES)
    if constexpr (N == 4 || N == 5 || N == 8) {
        // Groups of four bands in the lanes of a vector, each lane running bandStep's operations in
        // its order. A fifth band runs as scalar steps in the same loop, where its chain overlaps the
        // vectors'. Two groups share one loop so that their chains overlap too.
        constexpr int kGroups = N / 4, kExtra = N - 4 * kGroups;
        SectionLanes c[kGroups];
        Lanes4 s1[kGroups], s2[kGroups];
        EnvelopeLanes4 lanes[kGroups];
        for (int g = 0; g < kGroups; ++g) {
            alignas(16) float v[7][4];
            for (int i = 0; i < 4; ++i) {
                const Section& f = *coeffs[4 * g + i];
                v[0][i] = f.b0, v[1][i] = f.b2, v[2][i] = f.a1, v[3][i] = f.a2;
                v[4][i] = states[4 * g + i]->s1, v[5][i] = states[4 * g + i]->s2, v[6][i] = *envelopes[4 * g + i];
            }
            c[g] = {lanesLoad(v[0]), lanesLoad(v[1]), lanesLoad(v[2]), lanesLoad(v[3])};
            s1[g] = lanesLoad(v[4]), s2[g] = lanesLoad(v[5]);
            lanes[g] = EnvelopeLanes4(poles, lanesLoad(v[6]));
        }
        Section extraCoeffs[kExtra + 1];
        SectionState extraState[kExtra + 1];
        float extraEnvelope[kExtra + 1] = {};
        for (int m = 0; m < kExtra; ++m)
            extraCoeffs[m] = *coeffs[4 + m], extraState[m] = *states[4 + m], extraEnvelope[m] = *envelopes[4 + m];
        // One frame of every band; group g's four envelopes are returned in e[g].
        const auto frame = [&](int k, Lanes4* e) __attribute__((always_inline)) {
            const Lanes4 x = lanesOf(s[k]);
            for (int g = 0; g < kGroups; ++g) e[g] = lanes[g].follow(sectionStep(c[g], s1[g], s2[g], x));
            for (int m = 0; m < kExtra; ++m) {
                bandStep(extraCoeffs[m], extraState[m], extraEnvelope[m], poles, s[k]);
                out[4 + m][k] = extraEnvelope[m];
            }
        };
        int k = 0;
        // Four frames at a time, their envelopes turned from frame-major to band-major for the stores.
        for (; k + 4 <= n; k += 4) {
            Lanes4 e[4][kGroups];
            for (int i = 0; i < 4; ++i) frame(k + i, e[i]);
            for (int g = 0; g < kGroups; ++g) {
                Lanes4 r0 = e[0][g], r1 = e[1][g], r2 = e[2][g], r3 = e[3][g];
                lanesTranspose(r0, r1, r2, r3);
                lanesStore(out[4 * g] + k, r0);
                lanesStore(out[4 * g + 1] + k, r1);
                lanesStore(out[4 * g + 2] + k, r2);
                lanesStore(out[4 * g + 3] + k, r3);
            }
        }
        for (; k < n; ++k) {
            Lanes4 e[kGroups];
            frame(k, e);
            for (int g = 0; g < kGroups; ++g) {
                alignas(16) float v[4];
                lanesStore(v, e[g]);
                for (int m = 0; m < 4; ++m) out[4 * g + m][k] = v[m];
            }
        }
        for (int g = 0; g < kGroups; ++g) {
            alignas(16) float v[3][4];
            lanesStore(v[0], s1[g]), lanesStore(v[1], s2[g]), lanesStore(v[2], lanes[g].envelope);
            for (int i = 0; i < 4; ++i)
                states[4 * g + i]->s1 = v[0][i], states[4 * g + i]->s2 = v[1][i], *envelopes[4 * g + i] = v[2][i];
        }
        for (int m = 0; m < kExtra; ++m) *states[4 + m] = extraState[m], *envelopes[4 + m] = extraEnvelope[m];
        return;
    }
#endif
    Section c[N];
    SectionState state[N];
    float e[N];
    for (int m = 0; m < N; ++m) {
        c[m] = *coeffs[m];
        state[m] = *states[m];
        e[m] = *envelopes[m];
    }
    for (int k = 0; k < n; ++k)
        for (int m = 0; m < N; ++m) {
            bandStep(c[m], state[m], e[m], poles, s[k]);
            out[m][k] = e[m];
        }
    for (int m = 0; m < N; ++m) {
        *states[m] = state[m];
        *envelopes[m] = e[m];
    }
}

// Frames per pass of DynamicEqBank::process (its kChunk): the most a pass's steps run over.
constexpr int kPassFrames = 64;

// The mean's sum in any order: a state is 0 or at least kSnapZeroDb > 2^-17, so every state is a
// multiple of 2^-40, and while a sum of such non-negative values stays below 2^13 each partial sum
// fits a double's 53 bits, so every addition is exact whatever the order. Any sum that reaches 2^13
// (or NaN) in one order also does in every other: then the serial order is taken.
constexpr double kExactSumBelow = 0x1p13;
static_assert(kSnapZeroDb >= 0x1p-17f);

// Cut states of N bands following their wanted cuts over n frames: lanes[m][k] holds the wanted
// cut and becomes the state; peak takes the largest state; sum adds the states frame after frame,
// band after band (see kExactSumBelow). Groups of four bands run in the lanes of a vector, each lane
// repeating the scalar step's operations in order; the rest as scalar steps in the same loop.
template <int N>
INTO_CALLER void followCuts(float* const* cuts, float* const* lanes, float attack, float release, float& peak, double& sum,
                            int n) noexcept {
    float cut[N], top[N];
    double part[N];
    for (int m = 0; m < N; ++m) cut[m] = *cuts[m], top[m] = peak, part[m] = 0.0;
    const auto scalarStep = [&](int m, int k) __attribute__((always_inline)) {
        const float wanted = lanes[m][k];
        cut[m] += (wanted - cut[m]) * (wanted > cut[m] ? attack : release);
        if (cut[m] < kSnapZeroDb) cut[m] = 0.0f;
        lanes[m][k] = cut[m];
        // One largest per band: the states are never NaN or -0, so the order of the maxima is free.
        top[m] = std::max(top[m], cut[m]);
        part[m] += cut[m];
    };
#if defined(__aarch64__) && defined(QM_BANK_LANES)
    // Groups of four bands in the lanes of a vector, each lane repeating the scalar step's operations in
    // order; two or three bands left over run in a group of their own, its other lanes on a band of zeros
    // (a wanted 0 from a state of 0 stays 0, so the pad reads back what it held), a fifth as scalar
    // steps. Four frames a pass: each band's four wanted cuts are one load, turned frame-major for the
    // steps and back for one store, where gathering and scattering lanes frame by frame cost more
    // than the steps.
    constexpr int kGroups = N / 4 + (N % 4 >= 2 ? 1 : 0);
    if constexpr (kGroups > 0) {
        constexpr int kLanes = 4 * kGroups;
        float pad[kPassFrames] = {};
        float* padded[kLanes];
        alignas(16) float v[2][kLanes];
        for (int m = 0; m < kLanes; ++m) {
            padded[m] = m < N ? lanes[m] : pad;
            v[0][m] = m < N ? cut[m] : 0.0f;
            v[1][m] = m < N ? top[m] : peak;
        }
        Lanes4 c[kGroups], hi[kGroups];
        float64x2_t accLow[kGroups], accHigh[kGroups];
        for (int g = 0; g < kGroups; ++g) {
            c[g] = lanesLoad(v[0] + 4 * g), hi[g] = lanesLoad(v[1] + 4 * g);
            accLow[g] = accHigh[g] = vdupq_n_f64(0.0);
        }
        const Lanes4 up = lanesOf(attack), down = lanesOf(release), snap = lanesOf(kSnapZeroDb), none = lanesOf(0.0f);
        const auto step = [&](int g, Lanes4 wanted) __attribute__((always_inline)) {
            Lanes4 x = lanesAdd(c[g], lanesMul(lanesSub(wanted, c[g]), lanesPick(lanesGreater(wanted, c[g]), up, down)));
            x = lanesPick(lanesGreater(snap, x), none, x);  // x < snap ? 0 : x
            c[g] = x;
            hi[g] = lanesPick(lanesGreater(x, hi[g]), x, hi[g]);
            accLow[g] = vaddq_f64(accLow[g], vcvt_f64_f32(vget_low_f32(x)));
            accHigh[g] = vaddq_f64(accHigh[g], vcvt_high_f64_f32(x));
            return x;
        };
        int k = 0;
        for (; k + 4 <= n; k += 4) {
            for (int g = 0; g < kGroups; ++g) {
                float* const* l = padded + 4 * g;
                Lanes4 r0 = lanesLoad(l[0] + k), r1 = lanesLoad(l[1] + k), r2 = lanesLoad(l[2] + k), r3 = lanesLoad(l[3] + k);
                lanesTranspose(r0, r1, r2, r3);
                r0 = step(g, r0), r1 = step(g, r1), r2 = step(g, r2), r3 = step(g, r3);
                lanesTranspose(r0, r1, r2, r3);
                lanesStore(l[0] + k, r0), lanesStore(l[1] + k, r1), lanesStore(l[2] + k, r2), lanesStore(l[3] + k, r3);
            }
            for (int m = kLanes; m < N; ++m)
                for (int i = k; i < k + 4; ++i) scalarStep(m, i);
        }
        for (; k < n; ++k) {
            for (int g = 0; g < kGroups; ++g) {
                float* const* l = padded + 4 * g;
                Lanes4 wanted = none;
                wanted = vld1q_lane_f32(l[0] + k, wanted, 0);
                wanted = vld1q_lane_f32(l[1] + k, wanted, 1);
                wanted = vld1q_lane_f32(l[2] + k, wanted, 2);
                wanted = vld1q_lane_f32(l[3] + k, wanted, 3);
                const Lanes4 x = step(g, wanted);
                vst1q_lane_f32(l[0] + k, x, 0);
                vst1q_lane_f32(l[1] + k, x, 1);
                vst1q_lane_f32(l[2] + k, x, 2);
                vst1q_lane_f32(l[3] + k, x, 3);
            }
            for (int m = kLanes; m < N; ++m) scalarStep(m, k);
        }
        alignas(16) double sums[kLanes];
        for (int g = 0; g < kGroups; ++g) {
            lanesStore(v[0] + 4 * g, c[g]), lanesStore(v[1] + 4 * g, hi[g]);
            vst1q_f64(sums + 4 * g, accLow[g]), vst1q_f64(sums + 4 * g + 2, accHigh[g]);
        }
        for (int m = 0; m < kLanes && m < N; ++m) cut[m] = v[0][m], top[m] = v[1][m], part[m] = sums[m];
    } else
#elif defined(QM_VECTOR_LANES)
    constexpr int kGroups = N / 4;
    if constexpr (kGroups > 0) {
        constexpr int kLanes = 4 * kGroups > N ? 4 * kGroups : N;
        float pad[kPassFrames] = {};
        float* padded[kLanes];
        float cutLanes[kLanes] = {}, topLanes[kLanes];
        for (int m = 0; m < kLanes; ++m) {
            padded[m] = m < N ? lanes[m] : pad;
            cutLanes[m] = m < N ? cut[m] : 0.0f;
            topLanes[m] = m < N ? top[m] : peak;
        }
        Float4 c[kGroups], hi[kGroups];
        Double4 acc[kGroups];
        for (int g = 0; g < kGroups; ++g) {
            std::memcpy(&c[g], cutLanes + 4 * g, sizeof c[g]);
            std::memcpy(&hi[g], topLanes + 4 * g, sizeof hi[g]);
            acc[g] = Double4{};
        }
        const Float4 up = {attack, attack, attack, attack}, down = {release, release, release, release};
        const Float4 snap = {kSnapZeroDb, kSnapZeroDb, kSnapZeroDb, kSnapZeroDb}, none = {};
        for (int k = 0; k < n; ++k) {
            for (int g = 0; g < kGroups; ++g) {
                float* const* l = padded + 4 * g;
                const Float4 wanted = {l[0][k], l[1][k], l[2][k], l[3][k]};
                Float4 x = c[g] + (wanted - c[g]) * (wanted > c[g] ? up : down);
                x = x < snap ? none : x;
                c[g] = x;
                l[0][k] = x[0], l[1][k] = x[1], l[2][k] = x[2], l[3][k] = x[3];
                hi[g] = hi[g] < x ? x : hi[g];
                acc[g] += __builtin_convertvector(x, Double4);
            }
            for (int m = 4 * kGroups; m < N; ++m) scalarStep(m, k);
        }
        double partLanes[kLanes];
        for (int g = 0; g < kGroups; ++g) {
            std::memcpy(cutLanes + 4 * g, &c[g], sizeof c[g]);
            std::memcpy(topLanes + 4 * g, &hi[g], sizeof hi[g]);
            std::memcpy(partLanes + 4 * g, &acc[g], sizeof acc[g]);
        }
        for (int m = 0; m < 4 * kGroups && m < N; ++m) cut[m] = cutLanes[m], top[m] = topLanes[m], part[m] = partLanes[m];
    } else
#elif defined(__ARM_NEON)
    // 32-bit ARM: the bands in NEON lanes, four to a vector, each lane the scalar step's operations (VFP
    // would test each comparison through the status register); lanes past N follow a wanted 0 from 0 and
    // are never stored. The sums then run per band in VFP doubles, in the scalar steps' order.
    if constexpr (N >= 2) {
        constexpr int kVectors = (N + 3) / 4;
        Lanes4 c[kVectors], hi[kVectors];
        {
            alignas(16) float v[2][4 * kVectors] = {};
            for (int m = 0; m < N; ++m) v[0][m] = cut[m], v[1][m] = top[m];
            for (int g = 0; g < kVectors; ++g) c[g] = lanesLoad(v[0] + 4 * g), hi[g] = lanesLoad(v[1] + 4 * g);
        }
        const Lanes4 up = lanesOf(attack), down = lanesOf(release), snap = lanesOf(kSnapZeroDb), none = lanesOf(0.0f);
        for (int k = 0; k < n; ++k) {
#pragma GCC unroll 2
            for (int g = 0; g < kVectors; ++g) {
                Lanes4 wanted = none;
                wanted = vld1q_lane_f32(lanes[4 * g] + k, wanted, 0);
                if (4 * g + 1 < N) wanted = vld1q_lane_f32(lanes[4 * g + 1] + k, wanted, 1);
                if (4 * g + 2 < N) wanted = vld1q_lane_f32(lanes[4 * g + 2] + k, wanted, 2);
                if (4 * g + 3 < N) wanted = vld1q_lane_f32(lanes[4 * g + 3] + k, wanted, 3);
                Lanes4 x = lanesAdd(c[g], lanesMul(lanesSub(wanted, c[g]), lanesPick(lanesGreater(wanted, c[g]), up, down)));
                x = lanesPick(lanesGreater(snap, x), none, x);
                c[g] = x;
                vst1q_lane_f32(lanes[4 * g] + k, x, 0);
                if (4 * g + 1 < N) vst1q_lane_f32(lanes[4 * g + 1] + k, x, 1);
                if (4 * g + 2 < N) vst1q_lane_f32(lanes[4 * g + 2] + k, x, 2);
                if (4 * g + 3 < N) vst1q_lane_f32(lanes[4 * g + 3] + k, x, 3);
                hi[g] = lanesPick(lanesGreater(x, hi[g]), x, hi[g]);  // std::max(top, x)
            }
        }
        alignas(16) float v[2][4 * kVectors];
        for (int g = 0; g < kVectors; ++g) lanesStore(v[0] + 4 * g, c[g]), lanesStore(v[1] + 4 * g, hi[g]);
        for (int m = 0; m < N; ++m) {
            cut[m] = v[0][m], top[m] = v[1][m];
            double total = 0.0;
            for (int k = 0; k < n; ++k) total += lanes[m][k];
            part[m] = total;
        }
    } else
#endif
    {
        for (int k = 0; k < n; ++k)
            for (int m = 0; m < N; ++m) scalarStep(m, k);
    }
    for (int m = 0; m < N; ++m) *cuts[m] = cut[m], peak = std::max(peak, top[m]);
    double total = sum;
    for (int m = 0; m < N; ++m) total += part[m];
    if (!(total < kExactSumBelow)) {
        total = sum;
        for (int k = 0; k < n; ++k)
            for (int m = 0; m < N; ++m) total += lanes[m][k];
    }
    sum = total;
}

// N cut band-passes in series over n frames of y: y += gainLess1[m][k] BP_m(y), band after band.
// Band m runs frame k at step k + m, when band m - 1 has just produced that frame, so the N chains
// of one step are independent of each other.
template <int N>
void cutLanes(const Section* const* coeffs, SectionState* const* states, const float* const* gainLess1, float* y,
              int n) noexcept {
    Section c[N];
    SectionState state[N];
    for (int m = 0; m < N; ++m) {
        c[m] = *coeffs[m];
        state[m] = *states[m];
    }
    const auto step = [&](int m, int k) { y[k] += gainLess1[m][k] * state[m].process(c[m], boundedSample(y[k])); };
    // Steps whose bands do not all have a frame (the first N - 1 and the last N - 1), then the rest.
    const auto edgeStep = [&](int t) {
        for (int m = 0; m < N; ++m)
            if (t - m >= 0 && t - m < n) step(m, t - m);
    };
    int t = 0;
    for (; t < std::min(N - 1, n); ++t) edgeStep(t);
    for (; t < n; ++t)
        for (int m = 0; m < N; ++m) step(m, t - m);
    for (; t < n + N - 1; ++t) edgeStep(t);
    for (int m = 0; m < N; ++m) *states[m] = state[m];
}

#if defined(QM_BANK_LANES)
// The cut band-passes of up to 4 V bands in series as one wavefront in vectors, band m in lane m:
// band m runs frame k at step k + m kLag on what band m - 1 gave for that frame kLag steps before,
// so a step's lanes are independent and a frame's path through the bands has kLag steps of time per
// band. Each lane runs cutLanes's operations in its order (bound, section, y += g v), so the same
// bits. The wavefront runs on across the passes of one process call and drains at its end.
constexpr int kLag = 2;
// Steps between band 0 and band m on one frame.
constexpr int lagOf(int m) noexcept { return m * kLag; }

// One step's gains: row r of the skewed gains holds, in lane m, band m's gain - 1 of frame
// (the row's step) - m kLag.
constexpr int kWaveRowWidth = DynamicEqBank::kMaxBands;
// Below this many frames a call runs the bands' cut filters band after band as scalar steps.
constexpr int kWaveMinFrames = 32;

// to[k kWaveRowWidth] = value for k < n, four rows a pass.
INTO_CALLER void strideFill(float* to, float value, int n) noexcept {
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        float* row = to + k * kWaveRowWidth;
        row[0] = value, row[kWaveRowWidth] = value, row[2 * kWaveRowWidth] = value, row[3 * kWaveRowWidth] = value;
    }
    for (; k < n; ++k) to[k * kWaveRowWidth] = value;
}

// to[k kWaveRowWidth] = g[k] - 1 for k < n: four frames a vector, each lane stored to its row.
INTO_CALLER void strideLessOne(float* to, const float* g, int n) noexcept {
    int k = 0;
    const Lanes4 one = lanesOf(1.0f);
    for (; k + 4 <= n; k += 4) {
        const Lanes4 v = lanesSub(lanesLoad(g + k), one);
        float* row = to + k * kWaveRowWidth;
        row[0] = v[0], row[kWaveRowWidth] = v[1], row[2 * kWaveRowWidth] = v[2], row[3 * kWaveRowWidth] = v[3];
    }
    for (; k < n; ++k) to[k * kWaveRowWidth] = g[k] - 1.0f;
}

#if !defined(__aarch64__)
// The unbounded steps run on AArch64 only (elsewhere the lanes' comparisons and reductions cost more
// than the bounds): these keep the other targets' templates whole.
INTO_CALLER Lanes4 lanesReach(Lanes4 reach, Lanes4) noexcept { return reach; }
INTO_CALLER bool lanesWithin(Lanes4, float) noexcept { return false; }
#endif

template <int V>
struct CutWave {
    SectionLanes c[V];
    // Per channel: the section states and the outputs of the last kLag steps (the next bands' inputs).
    struct Lanes {
        Lanes4 s1[V], s2[V];
        Lanes4 out[kLag][V];
    } lanes[2];

    // Lanes past count have no filter (every coefficient 0) and no gain: they carry no signal anywhere.
    void load(const Section* const* coeffs, SectionState* const* states, int count, int channels) noexcept {
        alignas(16) float k[4][4 * V] = {};
        alignas(16) float s[2][2][4 * V] = {};
        for (int m = 0; m < count; ++m) {
            k[0][m] = coeffs[m]->b0, k[1][m] = coeffs[m]->b2, k[2][m] = coeffs[m]->a1, k[3][m] = coeffs[m]->a2;
            for (int ch = 0; ch < channels; ++ch) s[ch][0][m] = states[m][ch].s1, s[ch][1][m] = states[m][ch].s2;
        }
        for (int v = 0; v < V; ++v) {
            c[v] = {lanesLoad(k[0] + 4 * v), lanesLoad(k[1] + 4 * v), lanesLoad(k[2] + 4 * v), lanesLoad(k[3] + 4 * v)};
            for (int ch = 0; ch < channels; ++ch)
                lanes[ch].s1[v] = lanesLoad(s[ch][0] + 4 * v), lanes[ch].s2[v] = lanesLoad(s[ch][1] + 4 * v);
        }
        for (int ch = 0; ch < channels; ++ch)
            for (auto& step : lanes[ch].out)
                for (Lanes4& v : step) v = lanesOf(0.0f);
    }

    void save(SectionState* const* states, int count, int channels) const noexcept {
        for (int ch = 0; ch < channels; ++ch) {
            alignas(16) float s[2][4 * V];
            for (int v = 0; v < V; ++v)
                lanesStore(s[0] + 4 * v, lanes[ch].s1[v]), lanesStore(s[1] + 4 * v, lanes[ch].s2[v]);
            for (int m = 0; m < count; ++m) states[m][ch].s1 = s[0][m], states[m][ch].s2 = s[1][m];
        }
    }

    // Steps t0 .. t1 - 1 of channel ch over y (the call's frames, `frames` of them), the gains from
    // rows (row 0 = step t0). With Edge, only the lanes whose frame lies in 0 .. frames - 1 move
    // their states; the others hold theirs. The last band (lane count - 1) writes its frames back.
    template <bool Edge>
    INTO_CALLER void run(int ch, const float* rows, float* y, int t0, int t1, int frames, int count) noexcept {
        if constexpr (!Edge && kUnboundedFirst) {
            // The steps without the sample bounds first, from a copy of the states and of the frames
            // the last band overwrites: where every lane's input stayed within +-kSampleBound (and none
            // was NaN) the bound would have passed each one unchanged, so these are the bounded steps'
            // bits; else the steps run again bounded from the copies. Real audio never comes near.
            const Lanes before = lanes[ch];
            float heard[kPassFrames];
            const int n = std::min(t1 - t0, kPassFrames);
            for (int k = 0; k < n; ++k) heard[k] = y[t0 + k];
            if (runAt<false, true>(ch, rows, y, t0, t0 + n, frames, count)) {
                if (t0 + n == t1) return;
            } else {
                lanes[ch] = before;
                for (int k = 0; k < n; ++k) y[t0 + k] = heard[k];
                runAt<false, false>(ch, rows, y, t0, t0 + n, frames, count);
            }
            runAt<false, false>(ch, rows + n * kWaveRowWidth, y, t0 + n, t1, frames, count);
            return;
        }
        runAt<Edge, false>(ch, rows, y, t0, t1, frames, count);
    }

private:
#if defined(__aarch64__)
    static constexpr bool kUnboundedFirst = true;
#else
    static constexpr bool kUnboundedFirst = false;
#endif

    // With Unbounded, the steps skip the sample bounds and return whether every lane's input lay
    // within them (else true).
    template <bool Edge, bool Unbounded>
    INTO_CALLER bool runAt(int ch, const float* rows, float* y, int t0, int t1, int frames, int count) noexcept {
        // The last band's lane as a constant, so that its frame is stored straight from the register.
        switch ((count - 1) % 4) {
            case 0: return runFrom<Edge, Unbounded, 0>(ch, rows, y, t0, t1, frames, count);
            case 1: return runFrom<Edge, Unbounded, 1>(ch, rows, y, t0, t1, frames, count);
            case 2: return runFrom<Edge, Unbounded, 2>(ch, rows, y, t0, t1, frames, count);
            default: return runFrom<Edge, Unbounded, 3>(ch, rows, y, t0, t1, frames, count);
        }
    }

    template <bool Edge, bool Unbounded, int LastLane>
    INTO_CALLER bool runFrom(int ch, const float* rows, float* y, int t0, int t1, int frames, int count) noexcept {
        static_assert(kLag == 2, "the steps below alternate between two outputs");
        static_assert(!(Edge && Unbounded));
        Lanes& w = lanes[ch];
        Lanes4 s1[V], s2[V];
        // The largest input magnitude of each lane (NaN once any was NaN).
        [[maybe_unused]] Lanes4 reach[V];
        if constexpr (Unbounded)
            for (int v = 0; v < V; ++v) reach[v] = lanesOf(0.0f);
        // older[v]: the outputs of step t - 2, the next step's input; newer[v]: those of step t - 1.
        Lanes4 older[V], newer[V];
        for (int v = 0; v < V; ++v) s1[v] = w.s1[v], s2[v] = w.s2[v], older[v] = w.out[0][v], newer[v] = w.out[1][v];
        // The last band lies in the last vector: V is 1 for two to four bands, 2 for five to eight.
        const int lastLag = lagOf(count - 1);
        // Step t on the outputs of step t - 2 (lane m - 1 of them is lane m's input now), which it
        // replaces with its own: two steps in turn need no copies between them.
        const auto step = [&](int t, Lanes4 (&hist)[V]) __attribute__((always_inline)) {
            Lanes4 in[V];
            in[0] = lanesShiftIn(hist[0], lanesOf(Edge && t >= frames ? 0.0f : y[t]));
            if constexpr (V == 2) in[1] = lanesShiftIn(hist[1], hist[0]);
            LaneMask4 keep[V];
            if constexpr (Edge) {
                // Lane m has a frame when 0 <= t - m kLag < frames.
#if defined(__aarch64__)
                // As lane comparisons of t - m kLag, where the scalar tests went through memory.
                const int32x4_t at = vdupq_n_s32(t), count = vdupq_n_s32(frames), none = vdupq_n_s32(0);
                for (int v = 0; v < V; ++v) {
                    const int32x4_t lags = {lagOf(4 * v), lagOf(4 * v + 1), lagOf(4 * v + 2), lagOf(4 * v + 3)};
                    const int32x4_t frame = vsubq_s32(at, lags);
                    keep[v] = vandq_u32(vcgeq_s32(frame, none), vcltq_s32(frame, count));
                }
#else
                alignas(16) std::uint32_t on[4 * V];
                for (int m = 0; m < 4 * V; ++m) on[m] = t >= lagOf(m) && t - lagOf(m) < frames ? ~0u : 0u;
                for (int v = 0; v < V; ++v) keep[v] = maskLoad(on + 4 * v);
#endif
            }
            for (int v = 0; v < V; ++v) {
                Lanes4 n1 = s1[v], n2 = s2[v];
                Lanes4 band;
                if constexpr (Unbounded) {
                    reach[v] = lanesReach(reach[v], in[v]);
                    band = sectionStep(c[v], n1, n2, in[v]);
                } else {
                    band = sectionStep(c[v], n1, n2, lanesBounded(in[v]));
                }
                if constexpr (Edge) {
                    s1[v] = lanesPick(keep[v], n1, s1[v]);
                    s2[v] = lanesPick(keep[v], n2, s2[v]);
                } else {
                    s1[v] = n1, s2[v] = n2;
                }
                hist[v] = lanesAdd(in[v], lanesMul(lanesLoad(rows + (t - t0) * kWaveRowWidth + 4 * v), band));
            }
            if (!Edge || (t >= lastLag && t - lastLag < frames)) y[t - lastLag] = hist[V - 1][LastLane];
        };
        int t = t0;
        for (; t + 2 <= t1; t += 2) {
            step(t, older);
            step(t + 1, newer);
        }
        if (t < t1) {
            step(t, older);
            for (int v = 0; v < V; ++v) std::swap(older[v], newer[v]);
        }
        for (int v = 0; v < V; ++v) w.s1[v] = s1[v], w.s2[v] = s2[v], w.out[0][v] = older[v], w.out[1][v] = newer[v];
        if constexpr (Unbounded) {
            for (int v = 1; v < V; ++v) reach[0] = lanesReach(reach[0], reach[v]);
            return lanesWithin(reach[0], kSampleBound);
        }
        return true;
    }
};
#endif
#if defined(__SSE2__)
typedef float Float8 __attribute__((vector_size(32)));

// Whether any lane of a comparison's mask is set.
template <class Mask>
INTO_CALLER bool anyLane(const Mask& m) noexcept {
    __m128 half[sizeof(Mask) / sizeof(__m128)];
    std::memcpy(half, &m, sizeof half);
    __m128 any = half[0];
    for (std::size_t i = 1; i < sizeof(Mask) / sizeof(__m128); ++i) any = _mm_or_ps(any, half[i]);
    return _mm_movemask_ps(any) != 0;
}

// The wanted cuts (cutOf, soft knee) of the frames in one vector of V lanes: levelsDb[i] becomes the
// cut of levelsDb[i] at blend[i]. A set without depth, or one no lane's blend takes, gives 0 without
// its arithmetic; the knee's division is done only when some lane lies in the knee.
template <class V>
INTO_CALLER void wantedCutLanes(const BankBandSpec& p, float kneeDb, float* levelsDb, const float* blend) noexcept {
    using Mask = decltype(V{} < V{});
    V level, x;
    std::memcpy(&level, levelsDb, sizeof level);
    std::memcpy(&x, blend, sizeof x);
    const V zero = {};
    const V one = zero + 1.0f;
    const auto setCut = [&](const Mask& taken, float thresholdDb, float depthDb, float slope, V& cut)
                            __attribute__((always_inline)) {
        cut = zero;
        if (!(depthDb > 0.0f) || !anyLane(taken)) return;
        const V over = level - thresholdDb;
        const V twiceOver = 2.0f * over;
        const Mask above = twiceOver > -kneeDb, below = twiceOver < kneeDb;
        V bent = over;
        if (anyLane(above & below)) {
            const V t = over + 0.5f * kneeDb;
            bent = t * t / (2.0f * kneeDb);
        }
        const V excess = above ? (below ? bent : over) : zero;
        const V c = slope * excess;
        cut = taken ? (c < depthDb ? c : zero + depthDb) : zero;
    };
    V tonal, sibilant;
    setCut(x < one, p.threshold1Db, p.depth1Db, p.slope1, tonal);
    setCut(x > zero, p.threshold2Db, p.depth2Db, p.slope2, sibilant);
    const V out = (one - x) * tonal + x * sibilant;
    std::memcpy(levelsDb, &out, sizeof out);
}
#endif
}  // namespace

DynamicEqBank::DynamicEqBank() noexcept : detector_(kSibilanceBankDetector) {
    cutDbToGains(&restingGainLess1_, 1);  // from a cut of 0 dB, as process turns a cut into a gain
    restingGainLess1_ -= 1.0f;
}

void DynamicEqBank::prepare(int channels, const BankDetectorSettings& detector, double rateHz) noexcept {
    channels_ = std::clamp(channels, 0, 2);
    detector_ = detector;
    rateHz_ = rateHz;

    bandPoles_ = envelopePoles(detector.bandAttackMs, detector.bandReleaseMs, rateHz);
    referencePoles_ = envelopePoles(detector.referenceAttackMs, detector.referenceReleaseMs, rateHz);
    cutAttack_ = cutStep(detector.cutAttackMs, rateHz);
    cutRelease_ = cutStep(detector.cutReleaseMs, rateHz);

    // The reference band: the voice's body and mids, 150 Hz .. 2.5 kHz.
    referenceHigh_ = designCookbookBiquad(kBiquadHighPass, rateHz, 150.0, kButterworthQ, 0.0);
    referenceLow_ = designCookbookBiquad(kBiquadLowPass, rateHz, std::min(0.4 * rateHz, 2500.0), kButterworthQ, 0.0);
    brightness_.prepare(rateHz);

    count_ = 0;
    active_ = false;
    fixedBands_ = false;
    audioMuted_ = false;
    shareDetector(nullptr, nullptr, 0, false);
    for (Band& b : bands_) b.designed = false;
    clear();
}

void DynamicEqBank::clear() noexcept {
    referenceHighState_.reset();
    referenceLowState_.reset();
    brightness_.clear();
    referenceEnv_ = 0.0f;
    for (Band& b : bands_) {
        b.detectorState.reset();
        for (SectionState& s : b.cutState) s.reset();
        b.envelope = 0.0f;
        b.cutDb = 0.0f;
    }
    peakReductionDb_.value = 0.0f;
    meanReductionDb_ = 0.0f;
}

void DynamicEqBank::design(Band& b) noexcept {
    const double f = std::min(kMaxBandRateFraction * rateHz_, std::max(double(b.spec.frequencyHz), kMinBandHz));
    const double q = std::max(b.spec.q, kDynamicBandMinQ);
    b.cut = designCookbookBiquad(kBiquadBandPass, rateHz_, f, q, 0.0);
    b.detector = designCookbookBiquad(kBiquadBandPass, rateHz_, f, 2.0 * q, 0.0);
    const auto section = [](const BiquadCoeffs& c) {
        return Section{static_cast<float>(c.b0), static_cast<float>(c.b2), static_cast<float>(c.a1),
                       static_cast<float>(c.a2)};
    };
    b.cutSection = section(b.cut);
    b.detectorSection = section(b.detector);
    b.designed = true;
}

void DynamicEqBank::setBands(const BankBandSpec* bands, int count, float depth1Scale, float depth2Scale,
                             float threshold2OffsetDb) noexcept {
    count_ = std::clamp(count, 0, kMaxBands);
    active_ = false;
    for (int i = 0; i < count_; ++i) {
        const BankBandSpec& in = bands[i];
        Band& b = bands_[i];
        const bool moved = !b.designed || std::fabs(in.frequencyHz - b.spec.frequencyHz) > 0.01f ||
                           std::fabs(in.q - b.spec.q) > 1e-4f;
        b.spec = in;
        b.spec.depth1Db = std::max(0.0f, depth1Scale * in.depth1Db);  // NaN gives 0
        b.spec.threshold2Db = in.threshold2Db + threshold2OffsetDb;
        b.spec.depth2Db = std::max(0.0f, depth2Scale * in.depth2Db);
        if (moved) design(b);
        b.idle = !(b.spec.depth1Db > 0.0f || b.spec.depth2Db > 0.0f);
        if (!b.idle) active_ = true;
    }
}

void DynamicEqBank::detect(float* bandLevelsDb, float& blend, float* bandSamples, float x) noexcept {
    const float s = boundedSample(x);
    const float referenceDb = referenceDbOf(referenceEnvelopeStep(s));
    for (int j = 0; j < count_; ++j) {
        Band& b = bands_[j];
        const float v = bandStep(b.detectorSection, b.detectorState, b.envelope, bandPoles_, s);
        if (bandSamples != nullptr) bandSamples[j] = v;
        bandLevelsDb[j] = bandDbOf(b.envelope) - referenceDb;
    }
    blend = detector_.crossfade != 0 ? brightness_.weight(s) : 0.0f;
}

void DynamicEqBank::setAudioMuted(bool muted) noexcept {
    if (audioMuted_ && !muted)
        for (Band& b : bands_)
            for (SectionState& st : b.cutState) st.reset();
    audioMuted_ = muted;
}

void DynamicEqBank::shareDetector(float* referenceDb, float* blend, std::int64_t length, bool replay) noexcept {
    const bool on = referenceDb != nullptr && blend != nullptr;
    sharedReferenceDb_ = on ? referenceDb : nullptr;
    sharedBlend_ = on ? blend : nullptr;
    sharedLength_ = on ? length : 0;
    sharedFrame_ = 0;
    replayShared_ = replay;
}

float DynamicEqBank::referenceEnvelopeStep(float s) noexcept {
    const float r = referenceLowState_.process(referenceLow_, referenceHighState_.process(referenceHigh_, s));
    return followEnvelope(referenceEnv_, std::fabs(r), referencePoles_);
}

void DynamicEqBank::referenceAndBlend(const float* s, float* referenceDb, float* blend, int n) noexcept {
    int k = 0;
#if defined(QM_VECTOR_LANES)
    if (n >= 2 && n <= kChunk && detector_.crossfade != 0) {
        // The reference band and the brightness detector in one loop: the reference pair as below (its
        // high-pass on frame i beside its low-pass on frame i - 1), the brightness sections as a pair on
        // frame i - 1, and the envelopes of frame i - 1 as lanes of one vector (brightness high and low,
        // lane 2 idle on the reference high-pass, the reference band in lane 3), each lane its own steps'
        // operations in order: the same floats as the reference loops and weights().
        BrightnessDetector::State& bright = brightness_.state();
        const AttackReleasePoles poles = brightness_.poles();
        BiquadPair brightPair(brightness_.highPass(), brightness_.lowPass(), bright.high, bright.low);
        const float ra = referencePoles_.attack, rr = referencePoles_.release;
        EnvelopeLanes envelopes(Float4{poles.attack, poles.attack, ra, ra}, Float4{poles.release, poles.release, rr, rr},
                                Float4{bright.highEnv, bright.lowEnv, 0.0f, referenceEnv_});
        alignas(16) float lanes[4 * kChunk];
        // y: the reference pair's outputs rounded to float, frame i's high-pass and frame i - 1's band.
        // The sections' outputs are each rounded once (step, then the conversion): process's floats.
        const auto frame = [&](int i, Float2 y) __attribute__((always_inline)) {
            const double x = s[i];
            const Float2 b = __builtin_convertvector(brightPair.step(Double2{x, x}), Float2);
            storeLanes(lanes + 4 * i, envelopes.follow(__builtin_shufflevector(b, y, 0, 1, 2, 3)));
        };
        float high = referenceHighState_.process(referenceHigh_, s[0]);
        BiquadPair pair(referenceHigh_, referenceLow_, referenceHighState_, referenceLowState_);
#pragma GCC unroll 1
        for (int i = 1; i < n; ++i) {
            const Float2 y = __builtin_convertvector(pair.step(Double2{static_cast<double>(s[i]), static_cast<double>(high)}), Float2);
            high = y[0];
            frame(i - 1, y);
        }
        pair.store(referenceHighState_, referenceLowState_);
        frame(n - 1, Float2{0.0f, referenceLowState_.process(referenceLow_, high)});
        brightPair.store(bright.high, bright.low);
        const Float4 last = envelopes.envelope();
        bright.highEnv = last[0], bright.lowEnv = last[1], referenceEnv_ = last[3];
        for (int i = 0; i < n; ++i) referenceDb[i] = lanes[4 * i + 3];
        referenceDbsOf(referenceDb, n);
        for (int i = 0; i < n; ++i) blend[i] = BrightnessDetector::weightOf(lanes[4 * i], lanes[4 * i + 1]);
        return;
    }
    if (n >= 2) {
        // The reference band's two sections as a wavefront in one pair of double lanes: the high-pass
        // takes frame k while the low-pass takes frame k - 1's high-passed sample, each lane its
        // section's operations (BiquadPair), so the same bits as the sections one after the other.
        float high = referenceHighState_.process(referenceHigh_, s[0]);
        BiquadPair pair(referenceHigh_, referenceLow_, referenceHighState_, referenceLowState_);
        for (int i = 1; i < n; ++i) {
            const Double2 y = pair.process(Double2{static_cast<double>(s[i]), static_cast<double>(high)});
            high = static_cast<float>(y[0]);
            referenceDb[i - 1] = static_cast<float>(y[1]);
        }
        pair.store(referenceHighState_, referenceLowState_);
        referenceDb[n - 1] = referenceLowState_.process(referenceLow_, high);
        // followEnvelope with its state and poles in registers (the buffer may alias the members), the
        // factor 1 - c taken from its precomputed pair: the same floats.
        const float attack = referencePoles_.attack, release = referencePoles_.release;
        const float attackRest = 1.0f - attack, releaseRest = 1.0f - release;
        float e = referenceEnv_;
        for (; k < n; ++k) {
            const float v = std::fabs(referenceDb[k]);
            const bool rising = v > e;
            e = (rising ? attack : release) * e + (rising ? attackRest : releaseRest) * v;
            referenceDb[k] = e;
        }
        referenceEnv_ = e;
    }
#endif
    for (; k < n; ++k) referenceDb[k] = referenceEnvelopeStep(s[k]);
    referenceDbsOf(referenceDb, n);
    if (detector_.crossfade != 0)
        brightness_.weights(s, blend, n);
    else
        std::fill(blend, blend + n, 0.0f);
}

QM_WIDE_CLONES void DynamicEqBank::detectEnvelopes(const int* bands, int count, const float* s, float (*lane)[kChunk],
                                                   int n) noexcept {
    constexpr int kMostLanes = 2 * kSideBySide;
    for (int g = 0; g < count;) {
        // Five bands run as one group (four side by side and one beside them), not as four and one.
        const int left = count - g;
        const int m = left == kSideBySide + 1 ? left : std::min(kSideBySide, left);
#if defined(QM_BANK_LANES)
        // Where vectors take four bands, six to eight bands run as one group of two fours, and three
        // as one four: the lanes without a band filter nothing into a scratch. On ARM two bands run as
        // one four too (the design's search traces detect two bands at a time): one vector step costs
        // about half what two scalar chains do there.
        const int bandsIn = left > kSideBySide + 1 ? std::min(kMostLanes, left) : m;
#if defined(__ARM_NEON)
        constexpr int kFewestInFour = 2;
#else
        constexpr int kFewestInFour = kSideBySide - 1;
#endif
        const int lanes = bandsIn > kSideBySide + 1                                   ? kMostLanes
                          : bandsIn >= kFewestInFour && bandsIn < kSideBySide ? kSideBySide
                                                                              : bandsIn;
#else
        const int bandsIn = m, lanes = m;
#endif
        const Section* coeffs[kMostLanes];
        SectionState* states[kMostLanes];
        float* envelopes[kMostLanes];
        float* out[kMostLanes];
        for (int i = 0; i < bandsIn; ++i) {
            Band& b = bands_[bands[g + i]];
            coeffs[i] = &b.detectorSection;
            states[i] = &b.detectorState;
            envelopes[i] = &b.envelope;
            out[i] = lane[bands[g + i]];
        }
        g += bandsIn;
        const Section none{0.0f, 0.0f, 0.0f, 0.0f};
        SectionState noState[kMostLanes];
        float noEnvelope[kMostLanes];
        float scratch[kMostLanes][kChunk];
        for (int i = bandsIn; i < lanes; ++i)
            coeffs[i] = &none, states[i] = &noState[i], noEnvelope[i] = 0.0f, envelopes[i] = &noEnvelope[i],
            out[i] = scratch[i];
        if (lanes == kMostLanes)
            detectLanes<kMostLanes>(coeffs, states, envelopes, out, bandPoles_, s, n);
        else if (lanes == kSideBySide + 1)
            detectLanes<kSideBySide + 1>(coeffs, states, envelopes, out, bandPoles_, s, n);
        else
            forLaneCount(lanes, [&](auto l) __attribute__((always_inline)) { detectLanes<l()>(coeffs, states, envelopes, out, bandPoles_, s, n); });
    }
}

void DynamicEqBank::detectFrames(const float* x, int n, float* levelsDb, std::size_t stride, float* blend,
                                 int every) noexcept {
    every = std::max(every, 1);
    int all[kMaxBands];
    for (int j = 0; j < count_; ++j) all[j] = j;
    float s[kChunk], referenceDb[kChunk];
    float lane[kMaxBands][kChunk];
    for (int from = 0; from < n; from += kChunk) {
        const int m = std::min(kChunk, n - from);
        for (int k = 0; k < m; ++k) s[k] = boundedSample(x[from + k]);
        referenceAndBlend(s, referenceDb, blend + from, m);
        detectEnvelopes(all, count_, s, lane, m);
        if (every == 1) {
            for (int j = 0; j < count_; ++j) {
                float* out = levelsDb + stride * static_cast<std::size_t>(j) + from;
                for (int k = 0; k < m; ++k) out[k] = bandDbOf(lane[j][k]) - referenceDb[k];
            }
            continue;
        }
        // The first kept frame of the chunk: the next whose count (from 1) is a multiple of every.
        const int first = (every - 1 - from % every) % every;
        for (int j = 0; j < count_; ++j) {
            float* out = levelsDb + stride * static_cast<std::size_t>(j) + (from + first) / every;
            for (int k = first, i = 0; k < m; k += every, ++i) out[i] = bandDbOf(lane[j][k]) - referenceDb[k];
        }
    }
}

void DynamicEqBank::detectFramesSharing(const float* x, int n, float* levelsDb, std::size_t stride, float* blend,
                                        int every, float* keptReferenceDb, bool replay) noexcept {
    every = std::max(every, 1);
    int all[kMaxBands];
    for (int j = 0; j < count_; ++j) all[j] = j;
    float s[kChunk], envelope[kChunk], reference[kChunk];
    float lane[kMaxBands][kChunk];
    for (int from = 0; from < n; from += kChunk) {
        const int m = std::min(kChunk, n - from);
        for (int k = 0; k < m; ++k) s[k] = boundedSample(x[from + k]);
        // The kept frames of the chunk: first, first + every, ... (as detectFrames keeps them). Their
        // values are gathered, so the levels are formed in runs (the same operations on each value).
        const int first = (every - 1 - from % every) % every;
        const int kept = first < m ? (m - 1 - first) / every + 1 : 0;
        float* keptHere = keptReferenceDb + (from + first) / every;
        if (!replay) {
            for (int k = 0; k < m; ++k) envelope[k] = referenceEnvelopeStep(s[k]);
            if (detector_.crossfade != 0)
                brightness_.weights(s, blend + from, m);
            else
                std::fill(blend + from, blend + from + m, 0.0f);
            for (int i = 0; i < kept; ++i) reference[i] = envelope[first + i * every];
            referenceDbsOf(reference, kept);
            std::copy_n(reference, kept, keptHere);
        }
        const float* referenceDb = replay ? keptHere : reference;
        detectEnvelopes(all, count_, s, lane, m);
        for (int j = 0; j < count_; ++j) {
            float* out = levelsDb + stride * static_cast<std::size_t>(j) + (from + first) / every;
            for (int i = 0; i < kept; ++i) out[i] = lane[j][first + i * every];
            bandDbsOf(out, referenceDb, kept);
        }
    }
}

void DynamicEqBank::detectorInputs(const float* s, float* referenceDb, float* blend, std::int64_t at, int n) noexcept {
    const int shared = at < sharedLength_ ? static_cast<int>(std::min<std::int64_t>(sharedLength_ - at, n)) : 0;
    int from = 0;
    if (replayShared_ && shared > 0) {
        std::copy_n(sharedReferenceDb_ + at, shared, referenceDb);
        std::copy_n(sharedBlend_ + at, shared, blend);
        from = shared;
    }
    referenceAndBlend(s + from, referenceDb + from, blend + from, n - from);
    if (!replayShared_ && shared > 0) {
        std::copy_n(referenceDb, shared, sharedReferenceDb_ + at);
        std::copy_n(blend, shared, sharedBlend_ + at);
    }
}

inline float DynamicEqBank::cutOf(const Band& b, float levelDb, float blend) const noexcept {
    const BankBandSpec& p = b.spec;
    const float w = detector_.kneeDb;
    const float tonal = blend < 1.0f ? setCutDb(levelDb, p.threshold1Db, p.depth1Db, p.slope1, w) : 0.0f;
    const float sibilant = blend > 0.0f ? setCutDb(levelDb, p.threshold2Db, p.depth2Db, p.slope2, w) : 0.0f;
    return (1.0f - blend) * tonal + blend * sibilant;
}

QM_WIDE_CLONES void DynamicEqBank::wantedCuts(const Band& b, float* levelsDb, const float* blend, int n,
                                              [[maybe_unused]] bool blendsInRange) const noexcept {
    int k = 0;
#if defined(__SSE2__)
    // cutOf eight (then four) frames at a time: every operation of setCutDb done on each lane and each
    // branch a choice between the results (the compiler keeps them branches, so the loop would not
    // vectorise). Eight lanes are one vector in the wider clone, two halves in the baseline one.
    if (detector_.kneeDb > 0.0f) {
        for (; k + 8 <= n; k += 8) wantedCutLanes<Float8>(b.spec, detector_.kneeDb, levelsDb + k, blend + k);
        for (; k + 4 <= n; k += 4) wantedCutLanes<Float4>(b.spec, detector_.kneeDb, levelsDb + k, blend + k);
    }
#elif defined(__ARM_NEON)
    // Four frames at a time, a vector test first: where no lane can cut in either set (the set not taken,
    // without depth, or the level not above the knee's lower edge) and the blend lies in 0..1, every lane's
    // cut is exactly +0, as the scalar steps give it; a vector with any other lane takes the scalar steps.
    // Most levels lie under the threshold, so most vectors take the test alone. The test needs slopes of
    // 0 or more (a cut of slope x 0 is then +0); other slopes take the scalar steps throughout.
    const BankBandSpec& p = b.spec;
    const float w = detector_.kneeDb;
    if (p.slope1 >= 0.0f && p.slope2 >= 0.0f) {
        // A level may cut when 2 (level - threshold) > -W (above 0 for a hard knee: 2 x over keeps its sign).
        const float32x4_t edge = vdupq_n_f32(w > 0.0f ? -w : 0.0f), two = vdupq_n_f32(2.0f);
        const float32x4_t zero = vdupq_n_f32(0.0f), one = vdupq_n_f32(1.0f);
        const float32x4_t threshold1 = vdupq_n_f32(p.threshold1Db), threshold2 = vdupq_n_f32(p.threshold2Db);
        const bool deep1 = p.depth1Db > 0.0f, deep2 = p.depth2Db > 0.0f;
        // With every blend in 0..1 (the caller's test), a lane cuts in neither set with depth when its
        // level lies under the edge of the lowest of their thresholds: 2 (level - t) falls as t rises,
        // so the one comparison holds where each set's does. Not with a threshold of NaN.
        const float lowestDb = deep1 && deep2 ? std::min(p.threshold1Db, p.threshold2Db)
                                              : (deep1 ? p.threshold1Db : p.threshold2Db);
#if defined(QM_QUIET_FRAMEWISE)
        const bool byLowest = false;  // the caller does not test the blends there
#else
        const bool byLowest = blendsInRange && (deep1 || deep2) && !(deep1 && std::isnan(p.threshold1Db)) &&
                              !(deep2 && std::isnan(p.threshold2Db));
#endif
        const float32x4_t lowest = vdupq_n_f32(lowestDb);
        for (; k + 4 <= n; k += 4) {
            const float32x4_t level = vld1q_f32(levelsDb + k), x = vld1q_f32(blend + k);
            uint32x4_t other;
            if (byLowest) {
                other = neonGreater(vmulq_f32(two, vsubq_f32(level, lowest)), edge);
            } else {
                other = vmvnq_u32(vandq_u32(neonGreaterOrEqual(x, zero), neonGreaterOrEqual(one, x)));
                if (deep1)
                    other = vorrq_u32(other, vandq_u32(neonGreater(one, x),
                                                       neonGreater(vmulq_f32(two, vsubq_f32(level, threshold1)), edge)));
                if (deep2)
                    other = vorrq_u32(other, vandq_u32(neonGreater(x, zero),
                                                       neonGreater(vmulq_f32(two, vsubq_f32(level, threshold2)), edge)));
            }
            if (!neonAnySet(other)) {
                vst1q_f32(levelsDb + k, zero);
            } else if (w > 0.0f) {
                // Every step of cutOf in the lanes, each branch a choice between the results.
                const auto setCut = [&](uint32x4_t taken, float32x4_t threshold, float depthDb, float slope)
                                        __attribute__((always_inline)) {
                    if (!(depthDb > 0.0f) || !neonAnySet(taken)) return zero;
                    const float32x4_t over = vsubq_f32(level, threshold);
                    const float32x4_t twiceOver = vmulq_f32(two, over);
                    const uint32x4_t above = neonGreater(twiceOver, edge);
                    const uint32x4_t inside = vandq_u32(above, neonGreater(vdupq_n_f32(w), twiceOver));
                    const float32x4_t excess =
                        neonAnySet(inside) ? vbslq_f32(inside, soft_knee_detail::bend(over, w), over) : over;
                    const float32x4_t c = vmulq_f32(vdupq_n_f32(slope), vbslq_f32(above, excess, zero));
                    const float32x4_t depth = vdupq_n_f32(depthDb);
                    return vbslq_f32(taken, vbslq_f32(neonGreater(depth, c), c, depth), zero);
                };
                const float32x4_t tonal = setCut(neonGreater(one, x), threshold1, p.depth1Db, p.slope1);
                const float32x4_t sibilant = setCut(neonGreater(x, zero), threshold2, p.depth2Db, p.slope2);
                vst1q_f32(levelsDb + k, vaddq_f32(vmulq_f32(vsubq_f32(one, x), tonal), vmulq_f32(x, sibilant)));
            } else {
                for (int i = k; i < k + 4; ++i) levelsDb[i] = cutOf(b, levelsDb[i], blend[i]);
            }
        }
    }
#endif
    for (; k < n; ++k) levelsDb[k] = cutOf(b, levelsDb[k], blend[k]);
}

QM_WIDE_CLONES void DynamicEqBank::process(StereoBlock block, int frames) noexcept {
    meanReductionDb_ = 0.0f;
    if (!active_) {
        // A cut that was switched off runs out with its release; then the bank costs this scan only.
        bool resting = true;
        for (int j = 0; j < count_; ++j)
            if (bands_[j].cutDb > kRestDb) resting = false;
        if (resting) {
            sharedFrame_ += frames;
            return;
        }
    }

    const int channels = block.aliased() ? std::min(channels_, 1) : channels_;
    // The bands whose detector runs, and of those the ones that may cut (the others want none).
    int measured[kMaxBands];
    int measuredCount = 0;
    for (int j = 0; j < count_; ++j)
        if (!(fixedBands_ && bands_[j].idle)) measured[measuredCount++] = j;

    // Per band, the level under which no set with depth cuts (the knee's lower edge), where the test
    // holds: slopes of 0 or more (a cut of slope x 0 is then +0) and a knee of 0 or more.
    bool quietBar[kMaxBands];
    float bar[kMaxBands];
    for (int j = 0; j < count_; ++j) {
        const BankBandSpec& p = bands_[j].spec;
        const float w = detector_.kneeDb;
        float lowest = std::numeric_limits<float>::infinity();
        if (p.depth1Db > 0.0f) lowest = std::min(lowest, p.threshold1Db);
        if (p.depth2Db > 0.0f) lowest = std::min(lowest, p.threshold2Db);
        bar[j] = lowest - 0.5f * w;
        quietBar[j] = p.slope1 >= 0.0f && p.slope2 >= 0.0f && w >= 0.0f && std::isfinite(bar[j]) &&
                      std::fabs(bar[j]) < 1e4f;
    }
    double sum = 0.0;
    float peak = 0.0f;
    static_assert(kChunk == kPassFrames && kPassFrames <= kMostQuietBlocks * kQuietBlock);
    float s[kChunk], referenceDb[kChunk], blend[kChunk];
#if defined(QM_BANK_LANES)
    // Two bands or more over enough frames (the wavefront's fill and drain are masked steps) run their
    // cut filters as one wavefront in vectors.
    const bool wave = !audioMuted_ && count_ >= 2 && frames >= kWaveMinFrames;
    const int waveSpan = wave ? lagOf(count_ - 1) : 0;
    alignas(16) float skew[(kChunk + lagOf(kMaxBands - 1)) * kWaveRowWidth];
    CutWave<1> narrowWave;
    CutWave<2> wideWave;
    // Steps t0 .. t1 - 1 of every channel; rowBase is the step of the gains' row 0.
    const auto runWave = [&](int t0, int t1, int rowBase) __attribute__((always_inline)) {
        const auto steps = [&](auto& w) __attribute__((always_inline)) {
            for (int c = 0; c < channels; ++c) {
                float* y = block.channel(c);
                const float* rows = skew + (t0 - rowBase) * kWaveRowWidth;
                const int fillEnd = std::clamp(waveSpan, t0, t1);
                if (t0 < fillEnd) w.template run<true>(c, rows, y, t0, fillEnd, frames, count_);
                const int mainEnd = std::clamp(frames, fillEnd, t1);
                if (fillEnd < mainEnd)
                    w.template run<false>(c, rows + (fillEnd - t0) * kWaveRowWidth, y, fillEnd, mainEnd, frames, count_);
                if (mainEnd < t1)
                    w.template run<true>(c, rows + (mainEnd - t0) * kWaveRowWidth, y, mainEnd, t1, frames, count_);
            }
        };
        if (count_ <= 4)
            steps(narrowWave);
        else
            steps(wideWave);
    };
    if (wave) {
        std::fill(std::begin(skew), std::end(skew), 0.0f);
        const Section* coeffs[kMaxBands];
        SectionState* states[kMaxBands];
        for (int j = 0; j < count_; ++j) coeffs[j] = &bands_[j].cutSection, states[j] = bands_[j].cutState;
        if (count_ <= 4)
            narrowWave.load(coeffs, states, count_, channels);
        else
            wideWave.load(coeffs, states, count_, channels);
    }
#endif
    // Per band, in turn: the detector envelope, the level, the wanted cut, the cut state, the gain - 1.
    float lane[kMaxBands][kChunk];
    // The work runs in passes over a chunk of frames; each sample sees the same operations in the
    // same order as one sample at a time would, so the result is the same to the bit. The
    // recurrences (filters, envelopes, cut states) run alone; the rest vectorises.
    for (int from = 0; from < frames; from += kChunk) {
        const int n = std::min(kChunk, frames - from);
        const float* left = block.left + from;
        const float* right = block.right + from;
        if (channels_ >= 2)
            for (int k = 0; k < n; ++k) s[k] = boundedSample((left[k] + right[k]) * 0.5f);
        else
            for (int k = 0; k < n; ++k) s[k] = boundedSample(left[k]);
        detectorInputs(s, referenceDb, blend, sharedFrame_ + from, n);

        detectEnvelopes(measured, measuredCount, s, lane, n);
        // A band that wants no cut while its cut state rests at 0 keeps it there the whole chunk (each
        // step adds (0 - 0) x release, and the mean adds zeros): it skips the steps and takes the gain
        // of no cut.
        // Where the blends or reference levels rule every band's quiet test out, no band takes it.
        [[maybe_unused]] float lowestDb[kMostQuietBlocks];
#if defined(QM_QUIET_FRAMEWISE)
        const bool chunkFine = false;
#else
        const bool chunkFine = active_ && chunkMayBeQuiet(referenceDb, blend, n, lowestDb);
#endif
        bool resting[kMaxBands];
        int following[kMaxBands];
        int followingCount = 0;
        for (int j = 0; j < count_; ++j) {
            Band& b = bands_[j];
            float* e = lane[j];
            resting[j] = false;
            if (active_ && !b.idle) {
#if defined(QM_QUIET_FRAMEWISE)
                const bool quiet = quietBar[j] && wantsNoCutFramewise(e, referenceDb, blend, bar[j], n);
#else
                const bool quiet = quietBar[j] && chunkFine && wantsNoCut(e, referenceDb, lowestDb, bar[j], n);
#endif
                if (quiet) {
                    std::fill(e, e + n, 0.0f);
                } else {
                    bandDbsOf(e, referenceDb, n);
                    wantedCuts(b, e, blend, n, chunkFine);
                }
            } else {
                // An idle band wants no cut whatever its level (fixed bands leave it unmeasured).
                std::fill(e, e + n, 0.0f);
            }
            if (b.cutDb == 0.0f && !anyNonZero(e, n)) {
                resting[j] = true;
                b.cutDb = 0.0f;  // as a step would leave it, were it -0
                continue;
            }
            following[followingCount++] = j;
        }
        if (followingCount > 0) {
            float* cuts[kMaxBands];
            float* lanes[kMaxBands];
            for (int i = 0; i < followingCount; ++i) {
                cuts[i] = &bands_[following[i]].cutDb;
                lanes[i] = lane[following[i]];
            }
            forLaneCount<kMaxBands>(followingCount, [&](auto count) __attribute__((always_inline)) {
                followCuts<count()>(cuts, lanes, cutAttack_, cutRelease_, peak, sum, n);
            });
        }

        if (audioMuted_) continue;
        for (int j = 0; j < count_; ++j)
            if (!resting[j]) cutDbToGains(lane[j], static_cast<std::size_t>(n));
#if defined(QM_BANK_LANES)
        if (wave) {
            // Band j's gain - 1 of frame k goes to the row of the step band j runs it at.
            for (int j = 0; j < count_; ++j) {
                float* to = skew + lagOf(j) * kWaveRowWidth + j;
                const float* g = lane[j];
                if (resting[j])
                    strideFill(to, restingGainLess1_, n);
                else
                    strideLessOne(to, g, n);
            }
            runWave(from, from + n, from);
            // The rows of the steps after this pass move to the front for the next one.
            std::memmove(skew, skew + n * kWaveRowWidth, sizeof(float) * kWaveRowWidth * waveSpan);
            continue;
        }
#endif
        for (int j = 0; j < count_; ++j) {
            float* g = lane[j];
            if (resting[j]) {
                std::fill(g, g + n, restingGainLess1_);
                continue;
            }
            for (int k = 0; k < n; ++k) g[k] -= 1.0f;
        }
        // In series: each band cuts its band-pass portion of the previous band's output.
        for (int g = 0; g < count_; g += kSideBySide) {
            const int m = std::min(kSideBySide, count_ - g);
            const Section* coeffs[kSideBySide];
            const float* gains[kSideBySide];
            for (int i = 0; i < m; ++i) {
                coeffs[i] = &bands_[g + i].cutSection;
                gains[i] = lane[g + i];
            }
            for (int c = 0; c < channels; ++c) {
                SectionState* states[kSideBySide];
                for (int i = 0; i < m; ++i) states[i] = &bands_[g + i].cutState[c];
                float* y = block.channel(c) + from;
                forLaneCount(m, [&](auto count) { cutLanes<count()>(coeffs, states, gains, y, n); });
            }
        }
    }
#if defined(QM_BANK_LANES)
    if (wave) {
        // The drain: the later bands' last frames.
        runWave(frames, frames + waveSpan, frames);
        SectionState* states[kMaxBands];
        for (int j = 0; j < count_; ++j) states[j] = bands_[j].cutState;
        if (count_ <= 4)
            narrowWave.save(states, count_, channels);
        else
            wideWave.save(states, count_, channels);
    }
#endif
    if (count_ > 0) peakReductionDb_.note(peak);
    sharedFrame_ += frames;
    if (count_ > 0 && frames > 0) meanReductionDb_ = static_cast<float>(sum / (double(count_) * frames));
}

}  // namespace qm

#undef INTO_CALLER
#undef QM_DB_LANES
#undef QM_QUIET_FRAMEWISE
