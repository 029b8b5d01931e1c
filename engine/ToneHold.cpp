#include "engine/ToneHold.h"

#include <algorithm>
#include <cstdint>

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
    const auto envelopes = [&](int k, float x, float b, float m, float t) {
        full_ += (x * x - full_) * envelopeCoeff_;
        body_ += (b * b - body_) * envelopeCoeff_;
        mids_ += (m * m - mids_) * envelopeCoeff_;
        top_ += (t * t - top_) * envelopeCoeff_;
        full[k] = full_;
        body[k] = body_;
        mids[k] = mids_;
        top[k] = top_;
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
    float full[kChunk], body[kChunk], mids[kChunk], top[kChunk];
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
    const auto gains = [&](int n) __attribute__((always_inline)) {
        int first = 0;
#if defined(QM_LOG2_LANES) && !defined(__aarch64__)
        // 32-bit ARM: the levels in lanes first (its compiler leaves this loop scalar), then the tests.
        {
            float fullDb[kChunk], topDb[kChunk], voiceDb[kChunk];
            for (int k = 0; k < n; ++k) voiceDb[k] = body[k] + mids[k];
            first = scaledLog2Lanes(full, fullDb, n, 1e-30f, 3.0103f);
            scaledLog2Lanes(top, topDb, n, 1e-30f, 3.0103f);
            scaledLog2Lanes(voiceDb, voiceDb, n, 1e-30f, 3.0103f);
            for (int k = 0; k < first; ++k) {
                open[k] = fullDb[k] > gate;
                vowel[k] = topDb[k] < voiceDb[k] - 12.0f;
            }
        }
#endif
        for (int k = first; k < n; ++k) {
            open[k] = 3.0103f * fastLog2(full[k] + 1e-30f) > gate;
            vowel[k] = 3.0103f * fastLog2(top[k] + 1e-30f) < 3.0103f * fastLog2(body[k] + mids[k] + 1e-30f) - 12.0f;
        }
        // The serial state in a local: the shelf's design call would otherwise keep every member in
        // memory, a store and a load in each recurrence. The vowels' smoothed balance runs first; the
        // gain each balance asks for is then a pass over the chunk, and the gain's own loop is short.
        GainState g = gain_;
        float smoothBody[kChunk], smoothMids[kChunk], want[kChunk];
        for (int k = 0; k < n; ++k) {
            if (open[k] && vowel[k]) {
                if (!g.smoothed) {
                    g.smoothBody = body[k];
                    g.smoothMids = mids[k];
                    g.smoothed = true;
                } else {
                    g.smoothBody += (body[k] - g.smoothBody) * balanceCoeff_;
                    g.smoothMids += (mids[k] - g.smoothMids) * balanceCoeff_;
                }
            }
            smoothBody[k] = g.smoothBody;
            smoothMids[k] = g.smoothMids;
        }
        const float aim = target, highest = reach, lowest = -reach;
        int firstWant = 0;
#if defined(QM_LOG2_LANES) && !defined(__aarch64__)
        // 32-bit ARM: the same steps four frames a pass (its compiler leaves the loop scalar: no divide
        // in NEON), the dead band and the clamp as the selects below.
        {
            const float32x4_t floorLanes = vdupq_n_f32(1e-12f), tiny = vdupq_n_f32(1e-30f), zero = vdupq_n_f32(0.0f);
            const float32x4_t deadBand = vdupq_n_f32(0.75f), most = vdupq_n_f32(highest), least = vdupq_n_f32(lowest);
            for (; firstWant + 4 <= n; firstWant += 4) {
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
        for (int k = firstWant; k < n; ++k) {
            const float balanceDb =
                3.0103f * (fastLog2(smoothBody[k] + 1e-12f + 1e-30f) - fastLog2(smoothMids[k] + 1e-12f + 1e-30f));
            // The dead band as max(j - 0.75, 0) + min(j + 0.75, 0) and std::clamp as two selects: the
            // same values, NaN included, in a form without branches, so that the loop vectorises.
            const float j = aim - balanceDb;
            const float above = j - 0.75f, below = j + 0.75f;
            const float outside = (above > 0.0f ? above : 0.0f) + (below < 0.0f ? below : 0.0f);
            const float capped = highest < outside ? highest : outside;
            want[k] = outside < lowest ? lowest : capped;
        }
        for (int k = 0; k < n; ++k) {
            if (open[k]) {
                if (vowel[k]) g.gainDb += (want[k] - g.gainDb) * gainCoeff_;
                g.hold = 0;
            } else if (g.hold < holdLength_) {
                ++g.hold;
            } else {
                g.gainDb -= g.gainDb * releaseCoeff_;
            }
            if (++g.check >= 32) {  // only ever the chunk's first sample
                g.check = 0;
                if (std::fabs(g.gainDb - g.designedDb) > 0.1f) {
                    g.designedDb = g.gainDb;
                    shelf_ = designBiquad(kBiquadLowShelf, rateHz_, 300.0, 0.7071, g.gainDb, grids_);
                }
            }
        }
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
#if defined(QM_BOUNDED_PAIR)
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
