#include "engine/ToneHold.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/BoundedPair.h"
#include "engine/LogLanes.h"
#include "engine/SideBySide.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/WideClones.h"

namespace qm {

namespace {

// 2^(levelDb / 3.0103 + margin) as a float; NaN where that is no normal float (every test against it
// then fails, and the logarithms decide).
float powerBound(float levelDb, double margin) noexcept {
    const double v = std::exp2(static_cast<double>(levelDb) / 3.0103 + margin);
    return v >= 1e-37 && v <= 1e37 ? static_cast<float>(v) : std::numeric_limits<float>::quiet_NaN();
}

#if defined(__aarch64__)
// x[k] = boundedSample(x[k]) four at a time (BoundedPair's lanes: NaN to 0, the rest held to
// +-kSampleBound; a subnormal the lanes flush meets a section that flushes it too).
void boundInPlace(float* x, int n) noexcept {
    const float32x4_t most = vdupq_n_f32(kSampleBound), least = vdupq_n_f32(-kSampleBound), zero = vdupq_n_f32(0.0f);
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const float32x4_t v = vld1q_f32(x + k);
        vst1q_f32(x + k, vbslq_f32(vceqq_f32(v, v), vminq_f32(vmaxq_f32(v, least), most), zero));
    }
    for (; k < n; ++k) x[k] = boundedSample(x[k]);
}

// x[k] held to +-FLT_MAX (never NaN here: the section's inputs are bounded).
void holdToFloatRange(float* x, int n) noexcept {
    const float32x4_t most = vdupq_n_f32(std::numeric_limits<float>::max()), least = vnegq_f32(most);
    int k = 0;
    for (; k + 4 <= n; k += 4) vst1q_f32(x + k, vminq_f32(vmaxq_f32(vld1q_f32(x + k), least), most));
    for (; k < n; ++k) x[k] = std::min(std::max(x[k], -std::numeric_limits<float>::max()), std::numeric_limits<float>::max());
}
#endif

}  // namespace

// open[k] = 3.0103 fastLog2(full[k] + 1e-30) > gate and vowel[k] = 3.0103 fastLog2(top[k] + 1e-30) <
// 3.0103 fastLog2(body[k] + mids[k] + 1e-30) - 12, as the logarithms give them. A power of at least
// 2^(gate / 3.0103 + 1e-3) is open and one of at most 2^(gate / 3.0103 - 1e-3) is not; a top under the
// voice times 2^(-12 / 3.0103 - 1e-3) is a vowel and one over it times 2^(-12 / 3.0103 + 1e-3) is not.
// The margins lie over fastLog2's error (-1.7e-4 .. +3.0e-5 of log2 on every normal float) and the
// roundings of the levels, so only the frames between them need the logarithms. NaN fails every bound.
void ToneHold::decideLevels(const float* full, const float* body, const float* mids, const float* top,
                            std::uint8_t* open, std::uint8_t* vowel, int n, float gate) const noexcept {
    const auto exactly = [&](int k) __attribute__((always_inline)) {
        open[k] = 3.0103f * fastLog2(full[k] + 1e-30f) > gate;
        vowel[k] = 3.0103f * fastLog2(top[k] + 1e-30f) < 3.0103f * fastLog2(body[k] + mids[k] + 1e-30f) - 12.0f;
    };
    int k = 0;
#if defined(__ARM_NEON)
    // Four frames a pass; a pass with any frame between the bounds takes the logarithms for all four.
    // The values are never subnormal (at least 1e-30 times a factor over 0.06), so NEON's flushing
    // changes no answer.
    const float32x4_t tiny = vdupq_n_f32(1e-30f), openAt = vdupq_n_f32(openAtLeast_), shutAt = vdupq_n_f32(closedAtMost_);
    const float32x4_t under = vdupq_n_f32(vowelUnder_), over = vdupq_n_f32(vowelOver_);
    const auto flags = [](std::uint8_t* to, uint32x4_t m) __attribute__((always_inline)) {
        const uint16x4_t h = vmovn_u32(m);
        const uint8x8_t b = vand_u8(vmovn_u16(vcombine_u16(h, h)), vdup_n_u8(1));
        const std::uint32_t w = vget_lane_u32(vreinterpret_u32_u8(b), 0);
        std::memcpy(to, &w, sizeof w);
    };
    for (; k + 4 <= n; k += 4) {
        const float32x4_t p = vaddq_f32(vld1q_f32(full + k), tiny);
        const float32x4_t t = vaddq_f32(vld1q_f32(top + k), tiny);
        const float32x4_t v = vaddq_f32(vaddq_f32(vld1q_f32(body + k), vld1q_f32(mids + k)), tiny);
        const uint32x4_t isOpen = neonGreaterOrEqual(p, openAt), isShut = neonGreaterOrEqual(shutAt, p);
        const uint32x4_t isVowel = neonGreater(vmulq_f32(v, under), t), isNot = neonGreater(t, vmulq_f32(v, over));
        const uint32x4_t sure = vandq_u32(vorrq_u32(isOpen, isShut), vorrq_u32(isVowel, isNot));
        if (neonAnySet(vmvnq_u32(sure))) {
            for (int i = k; i < k + 4; ++i) exactly(i);
        } else {
            flags(open + k, isOpen);
            flags(vowel + k, isVowel);
        }
    }
#endif
    const float openAt1 = openAtLeast_, shutAt1 = closedAtMost_, under1 = vowelUnder_, over1 = vowelOver_;
    for (; k < n; ++k) {
        const float p = full[k] + 1e-30f, t = top[k] + 1e-30f, v = body[k] + mids[k] + 1e-30f;
        const bool isOpen = p >= openAt1, isVowel = v * under1 > t;
        if ((isOpen || shutAt1 >= p) && (isVowel || t > v * over1)) {
            open[k] = isOpen;
            vowel[k] = isVowel;
        } else {
            exactly(k);
        }
    }
}

void ToneHold::prepare(int channels, double rateHz) noexcept {
    channels_ = channels;
    rateHz_ = rateHz;
    bands_[kBodyHigh] = designCookbookBiquad(kBiquadHighPass, rateHz, 100.0, 0.7071, 0.0);
    bands_[kBodyLow] = designCookbookBiquad(kBiquadLowPass, rateHz, 400.0, 0.7071, 0.0);
    bands_[kMidsHigh] = designCookbookBiquad(kBiquadHighPass, rateHz, 500.0, 0.7071, 0.0);
    bands_[kMidsLow] = designCookbookBiquad(kBiquadLowPass, rateHz, 2000.0, 0.7071, 0.0);
    bands_[kTopHigh] = designCookbookBiquad(kBiquadHighPass, rateHz, 4500.0, 0.7071, 0.0);
    envelopeCoeff_ = onePoleCoeff(0.02, rateHz);
    balanceCoeff_ = onePoleCoeff(0.6, rateHz);
    gainCoeff_ = onePoleCoeff(0.25, rateHz);
    releaseCoeff_ = onePoleCoeff(3.0, rateHz);
    holdLength_ = static_cast<int>(2.0 * rateHz);
    vowelUnder_ = powerBound(-12.0f, -1e-3);
    vowelOver_ = powerBound(-12.0f, 1e-3);
    boundsGateDb_ = openAtLeast_ = closedAtMost_ = std::numeric_limits<float>::quiet_NaN();
    targetDb = 0.0f;
    reachDb = 0.0f;
    gateDb = -45.0f;
    clear();
}

void ToneHold::clear() noexcept {
    for (BiquadState& s : bandStates_) s.reset();
    for (BiquadState& s : shelfStates_) s.reset();
    shelf_ = BiquadCoeffs{};
    full_ = body_ = mids_ = top_ = 0.0f;
    gain_ = GainState{};
    gain_.hold = holdLength_;
}

// The five band filters and the four power envelopes over one chunk of the mono input. The body and
// mids bands run as lane pairs where there are vector lanes (high-passes, then low-passes). beside(k)
// for k < besideCount runs in the same loop: the previous chunk's shelf, a recurrence of its own
// whose latency then overlaps the filters'.
template <class Beside>
void ToneHold::filterChunk(float* full, float* body, float* mids, float* top, int n, int besideCount,
                           Beside&& beside) noexcept {
#if defined(__aarch64__)
#elif defined(QM_VECTOR_LANES)
    // The members: the compiler steps the four as one vector.
    float &fullEnv = full_, &bodyEnv = body_, &midsEnv = mids_, &topEnv = top_;
#else
    // The envelopes in registers: held in the members, each store to the buffers (floats too) would
    // send them through memory on every frame.
    float fullEnv = full_, bodyEnv = body_, midsEnv = mids_, topEnv = top_;
#endif
#if defined(__aarch64__)
    // NEON by hand: the body and mids sections as lane pairs, the top in scalar double, the envelopes as
    // two float pairs (body and mids, whole and top); each lane takes the scalar steps' operations, so
    // every output and state is bit for bit theirs. The compiler's own form packed the four envelopes
    // lane by lane and kept the top section's state in memory.
    const BiquadCoeffs &bh = bands_[kBodyHigh], &mh = bands_[kMidsHigh], &bl = bands_[kBodyLow], &ml = bands_[kMidsLow];
    const float64x2_t hb0{bh.b0, mh.b0}, hb1{bh.b1, mh.b1}, hb2{bh.b2, mh.b2}, ha1{bh.a1, mh.a1}, ha2{bh.a2, mh.a2};
    const float64x2_t lb0{bl.b0, ml.b0}, lb1{bl.b1, ml.b1}, lb2{bl.b2, ml.b2}, la1{bl.a1, ml.a1}, la2{bl.a2, ml.a2};
    float64x2_t hs1{bandStates_[kBodyHigh].s1, bandStates_[kMidsHigh].s1}, hs2{bandStates_[kBodyHigh].s2, bandStates_[kMidsHigh].s2};
    float64x2_t ls1{bandStates_[kBodyLow].s1, bandStates_[kMidsLow].s1}, ls2{bandStates_[kBodyLow].s2, bandStates_[kMidsLow].s2};
    // The top section's coefficients two to a register (read by lane), so that the loop keeps every
    // coefficient in registers beside the shelf's.
    const BiquadCoeffs& tc = bands_[kTopHigh];
    const float64x2_t tb0b1{tc.b0, tc.b1}, tb2a1{tc.b2, tc.a1};
    const double ta2 = tc.a2;
    double ts1 = bandStates_[kTopHigh].s1, ts2 = bandStates_[kTopHigh].s2;
    float32x2_t voiceEnv{body_, mids_}, edgeEnv{full_, top_};  // (body, mids), (whole, top)
    const float32x2_t envCoeff = vdup_n_f32(envelopeCoeff_);
    const auto step = [&](int k) __attribute__((always_inline)) {
        const float x = full[k];
        const double xd = x;
        const float64x2_t u = vdupq_n_f64(xd);
        const float64x2_t yh = vaddq_f64(vmulq_f64(hb0, u), hs1);
        hs1 = vaddq_f64(vsubq_f64(vmulq_f64(hb1, u), vmulq_f64(ha1, yh)), hs2);
        hs2 = vsubq_f64(vmulq_f64(hb2, u), vmulq_f64(ha2, yh));
        const float64x2_t v = vcvt_f64_f32(vcvt_f32_f64(yh));
        const float64x2_t yl = vaddq_f64(vmulq_f64(lb0, v), ls1);
        ls1 = vaddq_f64(vsubq_f64(vmulq_f64(lb1, v), vmulq_f64(la1, yl)), ls2);
        ls2 = vsubq_f64(vmulq_f64(lb2, v), vmulq_f64(la2, yl));
        const float32x2_t bm = vcvt_f32_f64(yl);
        const double ty = vmuld_laneq_f64(xd, tb0b1, 0) + ts1;
        ts1 = vmuld_laneq_f64(xd, tb0b1, 1) - vmuld_laneq_f64(ty, tb2a1, 1) + ts2;
        ts2 = vmuld_laneq_f64(xd, tb2a1, 0) - ta2 * ty;
        const float32x2_t xt = vset_lane_f32(static_cast<float>(ty), vdup_n_f32(x), 1);
        voiceEnv = vadd_f32(voiceEnv, vmul_f32(vsub_f32(vmul_f32(bm, bm), voiceEnv), envCoeff));
        edgeEnv = vadd_f32(edgeEnv, vmul_f32(vsub_f32(vmul_f32(xt, xt), edgeEnv), envCoeff));
        vst1_lane_f32(full + k, edgeEnv, 0);
        vst1_lane_f32(top + k, edgeEnv, 1);
        vst1_lane_f32(body + k, voiceEnv, 0);
        vst1_lane_f32(mids + k, voiceEnv, 1);
    };
    sideBySide(n, step, besideCount, beside);
    bandStates_[kBodyHigh].s1 = vgetq_lane_f64(hs1, 0);
    bandStates_[kMidsHigh].s1 = vgetq_lane_f64(hs1, 1);
    bandStates_[kBodyHigh].s2 = vgetq_lane_f64(hs2, 0);
    bandStates_[kMidsHigh].s2 = vgetq_lane_f64(hs2, 1);
    bandStates_[kBodyLow].s1 = vgetq_lane_f64(ls1, 0);
    bandStates_[kMidsLow].s1 = vgetq_lane_f64(ls1, 1);
    bandStates_[kBodyLow].s2 = vgetq_lane_f64(ls2, 0);
    bandStates_[kMidsLow].s2 = vgetq_lane_f64(ls2, 1);
    bandStates_[kTopHigh].s1 = ts1;
    bandStates_[kTopHigh].s2 = ts2;
    body_ = vget_lane_f32(voiceEnv, 0);
    mids_ = vget_lane_f32(voiceEnv, 1);
    full_ = vget_lane_f32(edgeEnv, 0);
    top_ = vget_lane_f32(edgeEnv, 1);
#else
    const float coeff = envelopeCoeff_;
    const auto envelopes = [&](int k, float x, float b, float m, float t) {
        fullEnv += (x * x - fullEnv) * coeff;
        bodyEnv += (b * b - bodyEnv) * coeff;
        midsEnv += (m * m - midsEnv) * coeff;
        topEnv += (t * t - topEnv) * coeff;
        full[k] = fullEnv;
        body[k] = bodyEnv;
        mids[k] = midsEnv;
        top[k] = topEnv;
    };
#if defined(QM_VECTOR_LANES)
    BiquadPair high(bands_[kBodyHigh], bands_[kMidsHigh], bandStates_[kBodyHigh], bandStates_[kMidsHigh]);
    BiquadPair low(bands_[kBodyLow], bands_[kMidsLow], bandStates_[kBodyLow], bandStates_[kMidsLow]);
    const auto step = [&](int k) {
        const float x = full[k];
        const Double2 y = low.process(high.process(Double2{x, x}));
        const float t = bandStates_[kTopHigh].process(bands_[kTopHigh], x);
        envelopes(k, x, static_cast<float>(y[0]), static_cast<float>(y[1]), t);
    };
#else
    const auto step = [&](int k) {
        const float x = full[k];
        const float b = bandStates_[kBodyLow].process(bands_[kBodyLow], bandStates_[kBodyHigh].process(bands_[kBodyHigh], x));
        const float m = bandStates_[kMidsLow].process(bands_[kMidsLow], bandStates_[kMidsHigh].process(bands_[kMidsHigh], x));
        const float t = bandStates_[kTopHigh].process(bands_[kTopHigh], x);
        envelopes(k, x, b, m, t);
    };
#endif
    sideBySide(n, step, besideCount, beside);
#if defined(QM_VECTOR_LANES)
    high.store(bandStates_[kBodyHigh], bandStates_[kMidsHigh]);
    low.store(bandStates_[kBodyLow], bandStates_[kMidsLow]);
#else
    full_ = fullEnv;
    body_ = bodyEnv;
    mids_ = midsEnv;
    top_ = topEnv;
#endif
#endif
}

QM_WIDE_CLONES void ToneHold::process(StereoBlock block, int frames) noexcept {
    if (!(reachDb > 0.0f) || frames < 1) return;
    const bool stereo = channels_ >= 2;
    const int outChannels = block.aliased() ? std::min(channels_, 1) : channels_;
    const float reach = std::min(reachDb, 6.0f);
    const float gate = gateDb, target = targetDb;
    // Chunk by chunk in passes: filters, envelopes and the gain stay serial, the gate and vowel tests
    // run over whole buffers. The shelf is checked on every 32nd sample; a chunk starts on such a
    // sample or ends before the next one, so one shelf serves the whole chunk. A chunk's shelf runs
    // beside the next chunk's filters, which read the input before the shelf writes its own chunk.
    // One array for the four powers: the filter loop addresses them from one index.
    float powers[4][kChunk];
    float *const full = powers[0], *const body = powers[1], *const mids = powers[2], *const top = powers[3];
    std::uint8_t open[kChunk], vowel[kChunk];
    const auto chunkLength = [&](int start) {
        const int beforeCheck = 31 - gain_.check;
        return std::min(beforeCheck > 0 ? beforeCheck : 32, frames - start);
    };
    const auto monoInput = [&](int start, int n) {
        const float* left = block.left + start;
        if (stereo) {
            const float* right = block.right + start;
            for (int k = 0; k < n; ++k) full[k] = boundedSample((left[k] + right[k]) * 0.5f);
        } else {
            for (int k = 0; k < n; ++k) full[k] = boundedSample(left[k]);
        }
    };
    // The gate and vowel tests where the powers lie clearly on one side of them (most frames), the
    // logarithms only for the others.
    if (std::bit_cast<std::uint32_t>(gate) != std::bit_cast<std::uint32_t>(boundsGateDb_)) {
        boundsGateDb_ = gate;
        openAtLeast_ = powerBound(gate, 1e-3);
        closedAtMost_ = powerBound(gate, -1e-3);
    }
    const auto gains = [&](int n) __attribute__((always_inline)) {
        decideLevels(full, body, mids, top, open, vowel, n, gate);
        // The serial state in a local: the shelf's design call would otherwise keep every member in
        // memory, a store and a load in each recurrence. The vowels' smoothed balance runs first; the
        // gain each balance asks for is then a pass over the chunk, and the gain's own loop is short.
        GainState g = gain_;
        // Only the open vowels move the smoothed balance and read the gain it asks for: their balances
        // are kept one after another (count of them), their gains formed over that run, and the gain's
        // loop takes them in turn.
        float smoothBody[kChunk], smoothMids[kChunk], want[kChunk];
        const float balance = balanceCoeff_;
        int count = 0;
        for (int k = 0; k < n; ++k) {
            if (open[k] && vowel[k]) {
                if (!g.smoothed) {
                    g.smoothBody = body[k];
                    g.smoothMids = mids[k];
                    g.smoothed = true;
                } else {
                    g.smoothBody += (body[k] - g.smoothBody) * balance;
                    g.smoothMids += (mids[k] - g.smoothMids) * balance;
                }
                smoothBody[count] = g.smoothBody;
                smoothMids[count] = g.smoothMids;
                ++count;
            }
        }
        const float aim = target, highest = reach, lowest = -reach;
        const auto wantOf = [&](int k) __attribute__((always_inline)) {
            const float balanceDb =
                3.0103f * (fastLog2(smoothBody[k] + 1e-12f + 1e-30f) - fastLog2(smoothMids[k] + 1e-12f + 1e-30f));
            // The dead band as max(j - 0.75, 0) + min(j + 0.75, 0) and std::clamp as two selects: the
            // same values, NaN included, in a form without branches.
            const float j = aim - balanceDb;
            const float above = j - 0.75f, below = j + 0.75f;
            const float outside = (above > 0.0f ? above : 0.0f) + (below < 0.0f ? below : 0.0f);
            const float capped = highest < outside ? highest : outside;
            return outside < lowest ? lowest : capped;
        };
        int firstWant = 0;
#if defined(QM_LOG2_LANES)
        // Four a pass in NEON, the dead band and the clamp as the selects above.
        {
            const float32x4_t floorLanes = vdupq_n_f32(1e-12f), tiny = vdupq_n_f32(1e-30f), zero = vdupq_n_f32(0.0f);
            const float32x4_t deadBand = vdupq_n_f32(0.75f), most = vdupq_n_f32(highest), least = vdupq_n_f32(lowest);
            for (; firstWant + 4 <= count; firstWant += 4) {
                const int k = firstWant;
                const float32x4_t b = fastLog2Lanes(vaddq_f32(vaddq_f32(vld1q_f32(smoothBody + k), floorLanes), tiny));
                const float32x4_t m = fastLog2Lanes(vaddq_f32(vaddq_f32(vld1q_f32(smoothMids + k), floorLanes), tiny));
                const float32x4_t j = vsubq_f32(vdupq_n_f32(aim), vmulq_f32(vdupq_n_f32(3.0103f), vsubq_f32(b, m)));
                const float32x4_t above = vsubq_f32(j, deadBand), below = vaddq_f32(j, deadBand);
                const float32x4_t outside = vaddq_f32(vbslq_f32(neonGreater(above, zero), above, zero),
                                                      vbslq_f32(neonGreater(zero, below), below, zero));
                const float32x4_t capped = vbslq_f32(neonGreater(outside, most), most, outside);
                vst1q_f32(want + k, vbslq_f32(neonGreater(least, outside), least, capped));
            }
        }
#endif
        for (int k = firstWant; k < count; ++k) want[k] = wantOf(k);
        // The shelf check follows the gain step of a chunk's first sample when the chunk starts on it
        // (chunkLength): the design call stays out of the serial loop, which keeps its state in registers.
        const float approach = gainCoeff_, release = releaseCoeff_;
        const int holdLength = holdLength_;
        int next = 0;  // the next open vowel's gain
        const auto gainStep = [&](int k) __attribute__((always_inline)) {
            if (open[k]) {
                if (vowel[k]) g.gainDb += (want[next++] - g.gainDb) * approach;
                g.hold = 0;
            } else if (g.hold < holdLength) {
                ++g.hold;
            } else {
                g.gainDb -= g.gainDb * release;
            }
        };
        gainStep(0);
        if (++g.check >= 32) {
            g.check = 0;
            if (std::fabs(g.gainDb - g.designedDb) > 0.1f) {
                g.designedDb = g.gainDb;
                shelf_ = designBiquad(kBiquadLowShelf, rateHz_, 300.0, 0.7071, g.gainDb, grids_);
            }
        }
        for (int k = 1; k < n; ++k) gainStep(k);
        g.check += n - 1;
        gain_ = g;
    };

    int start = 0;
    int n = chunkLength(start);
    monoInput(start, n);
    filterChunk(full, body, mids, top, n, 0, [](int) {});
    for (;;) {
        gains(n);  // one call site, so that it inlines
        const int next = start + n;
        const int m = next < frames ? chunkLength(next) : 0;
        if (m > 0) monoInput(next, m);
        const BiquadCoeffs shelf = shelf_;
        if (outChannels == 2) {  // both channels side by side: their filters' serial steps overlap
            float* l = block.left + start;
            float* r = block.right + start;
#if defined(__aarch64__)
            // BiquadState::processBounded of boundedSample(x) in each lane, its two bounds as passes over
            // the chunk (the input bounded in place before, the output held to the float range after: a
            // double beyond it rounds to the bound or to inf, which the float bound takes back to it), so
            // that the section runs in a loop of its own: beside the filters, their registers spill.
            boundInPlace(l, n);
            boundInPlace(r, n);
            const float64x2_t b0b1{shelf.b0, shelf.b1}, b2a1{shelf.b2, shelf.a1}, a2 = vdupq_n_f64(shelf.a2);
            float64x2_t s1{shelfStates_[0].s1, shelfStates_[1].s1}, s2{shelfStates_[0].s2, shelfStates_[1].s2};
            for (int k = 0; k < n; ++k) {
                const float64x2_t u = vcvt_f64_f32(vld1_lane_f32(r + k, vld1_dup_f32(l + k), 1));
                const float64x2_t y = vaddq_f64(vmulq_laneq_f64(u, b0b1, 0), s1);
                s1 = vaddq_f64(vsubq_f64(vmulq_laneq_f64(u, b0b1, 1), vmulq_laneq_f64(y, b2a1, 1)), s2);
                s2 = vsubq_f64(vmulq_laneq_f64(u, b2a1, 0), vmulq_f64(y, a2));
                const float32x2_t out = vcvt_f32_f64(y);
                vst1_lane_f32(l + k, out, 0);
                vst1_lane_f32(r + k, out, 1);
            }
            filterChunk(full, body, mids, top, m, 0, [](int) {});
            shelfStates_[0].s1 = vgetq_lane_f64(s1, 0);
            shelfStates_[1].s1 = vgetq_lane_f64(s1, 1);
            shelfStates_[0].s2 = vgetq_lane_f64(s2, 0);
            shelfStates_[1].s2 = vgetq_lane_f64(s2, 1);
            holdToFloatRange(l, n);
            holdToFloatRange(r, n);
#elif defined(QM_BOUNDED_PAIR)
            BoundedPair pair(shelf, shelfStates_[0], shelfStates_[1]);
            filterChunk(full, body, mids, top, m, n, [&](int k) {
                const float32x2_t y = pair.step(float32x2_t{l[k], r[k]});
                l[k] = vget_lane_f32(y, 0);
                r[k] = vget_lane_f32(y, 1);
            });
            pair.store(shelfStates_[0], shelfStates_[1]);
#else
            BiquadState stateL = shelfStates_[0], stateR = shelfStates_[1];
            filterChunk(full, body, mids, top, m, n, [&](int k) {
                l[k] = stateL.processBounded(shelf, boundedSample(l[k]));
                r[k] = stateR.processBounded(shelf, boundedSample(r[k]));
            });
            shelfStates_[0] = stateL;
            shelfStates_[1] = stateR;
#endif
        } else if (outChannels == 1) {
            float* y = block.left + start;
            BiquadState state = shelfStates_[0];
            filterChunk(full, body, mids, top, m, n,
                        [&](int k) { y[k] = state.processBounded(shelf, boundedSample(y[k])); });
            shelfStates_[0] = state;
        } else {
            filterChunk(full, body, mids, top, m, 0, [](int) {});
        }
        if (m == 0) break;
        start = next;
        n = m;
    }
}

}  // namespace qm
