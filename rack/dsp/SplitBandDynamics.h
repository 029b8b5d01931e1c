#pragma once
// Split-band dynamics: a side-chain band (band-pass, Q 1.1) measured against the whole signal,
// weighted by how bright the sound is (a high band against a low band), turns down only the part of
// the signal above a split low-pass. The detector is shared: the rack's de-esser runs `detect`,
// `wantedReductionDb` and `followReductionDb` on its own mid signal; the chain's de-esser (0.8 ms
// look-ahead) and its second stage after the saturation (no look-ahead) run `process`.
//
// Detector per mono sample x: A = band-pass (default 6.5 kHz, Q 1.1), B = high-pass (4.2 kHz),
// C = low-pass (2.5 kHz), both Butterworth; peak envelopes of |A x| (0.1 / 12 ms), |x| (2 / 150 ms),
// |B x| and |C x| (0.3 / 12 ms);
//   level  = dB(e_band) - dB(e_full)                      (the side-chain band against the whole)
//   weight = clamp((dB(e_high) - dB(e_low) + 9) / 9, 0, 1)  (0 when the high band lies 9 dB or more
//                                                           below the low band, 1 when level with it)
// Static curve: weight x 4 dB soft knee of `slope` above the threshold, at most the maximum
// reduction; the reduction follows it with 0.4 ms when it grows and 45 ms when it shrinks.
#include <algorithm>
#include <cstddef>
#include <limits>

#include "rack/dsp/Biquad.h"
#include "rack/dsp/BrightnessDetector.h"
#include "rack/dsp/DelayRing.h"
#include "rack/dsp/Envelope.h"
#include "rack/dsp/PeakHold.h"
#include "rack/dsp/SoftKnee.h"
#include "rack/dsp/StereoBlock.h"
#include "rack/dsp/SvfLanes.h"
#include "rack/dsp/VectorLanes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace qm {

namespace split_band_detail {
// The detector's four sections side by side in float, one lane each: the side-chain band, the whole
// signal (a section that passes its input), the high band and the low band, with their peak
// envelopes. Float is ample for sections this far above 1 kHz, and four lanes fit one vector.
struct DetectorLanes {
    alignas(16) float b0[4], b1[4], b2[4], a1[4], a2[4];
    alignas(16) float s1[4], s2[4];
    alignas(16) float env[4];  // linear
    alignas(16) float attack[4], release[4];
};
}  // namespace split_band_detail

class SplitBandDynamics {
public:
    static constexpr float kKneeDb = 4.0f;

    // --- settings -------------------------------------------------------------------------------
    // Side-chain band-pass at min(0.45 rate, detectorHz), Q 1.1; split low-pass at
    // min(0.45 rate, splitHz), Q 0.7071; filter states kept. slope = 1 - 1 / max(ratio, 1).
    void configure(float detectorHz, float splitHz, float thresholdDb, float ratio, float maxReductionDb,
                   bool on) noexcept;

    // --- lifecycle ------------------------------------------------------------------------------
    // Look-ahead = nearest(rate * max(lookAheadMs, 0) * 0.001) frames; rings of at least look-ahead
    // + 8 frames; default filters (band 6.5 kHz, split 4.5 kHz, both held to 0.45 rate); every state
    // cleared. The settings (threshold, slope, maximum reduction, switch) keep their values.
    void prepare(int channels, double rateHz, float lookAheadMs);
    // Filter states, envelopes, reduction, rings and read-outs to rest; coefficients kept.
    void clear() noexcept;

    // --- detector -------------------------------------------------------------------------------
    // One detector step on a mono sample: the side-chain band's level in dB against the whole
    // signal, and the brightness weight 0..1. Changes only the detector's filters and envelopes.
    void detect(float& levelDb, float& weight, float x) noexcept;
    // The same over a run of n samples, bit for bit.
    void detect(const float* x, float* levelDb, float* weight, int n) noexcept;
    // The same steps over n samples (n at least 1) giving only the last one's level and weight, for a
    // caller that reads the detector once per run.
    void detectLast(const float* x, int n, float& levelDb, float& weight) noexcept;
#if defined(__aarch64__)
    // detectLast's steps without the level, with a caller's two vectors of band-pass sections stepped
    // beside the detector on the same bounded samples, each followed by a one-pole of its square
    // (energy += energyStep x (y^2 - energy)): one pass instead of two where the registers hold both.
    void detectBeside(const float* x, int n, SvfLanes* bands, Float4* energy, float energyStep) noexcept;
#endif
    // The last detected frame's level and weight, as detectLast gives them.
    void lastLevel(float& levelDb, float& weight) const noexcept;
    // Whether the last detected frame's band envelope (with its floor) lies at or below ratio times the
    // whole's: its level is then at most 20 log10(ratio) dB plus the logarithms' error (about 0.002 dB).
    bool lastLevelBelow(float ratio) const noexcept;
    // The static curve: 0 while switched off, else min(maximum, weight x soft knee of the level).
    // Inline: offline searches run it per sample for several thresholds side by side.
    float wantedReductionDb(float levelDb, float weight) const noexcept {
        if (!on_) return 0.0f;
        return std::min(maxReductionDb_, weight * softKneeReductionDb(levelDb - thresholdDb_, kKneeDb, slope_));
    }
    // wantedReductionDb over a run, out[k] from levelDb[k] and weight[k] (out may be levelDb): the knee
    // over the run, then the weights and the ceiling, each a loop over independent samples that runs
    // in vectors. Searches and the render run it ahead of the serial follower.
    void wantedReductionsDb(const float* levelDb, const float* weight, float* out, int n) const noexcept {
        if (!on_) {
            std::fill(out, out + std::max(n, 0), 0.0f);
            return;
        }
        if (out != levelDb) std::copy(levelDb, levelDb + std::max(n, 0), out);
        softKneeReductionDbInPlace(out, n, thresholdDb_, kKneeDb, slope_);
        const float ceiling = maxReductionDb_;
        for (int k = 0; k < n; ++k) out[k] = std::min(ceiling, weight[k] * out[k]);
    }
    // Moves the reduction state toward wantedDb (0.4 ms up, 45 ms down) and returns it.
    float followReductionDb(float wantedDb) noexcept {
        reductionDb_ = reductionStep(reductionDb_, wantedDb, reductionAttack_, reductionRelease_);
        return reductionDb_;
    }
    // followReductionDb over a run in place, the state held in a register: db[k] becomes the reduction
    // after following db[k].
    void followReductionsDb(float* db, int n) noexcept {
        followReductionsDb(db, n, [](int) {});
    }
    // The same with beside(k) run at step k: a caller's own work, independent of the reductions, that
    // then overlaps the follower's serial chain instead of waiting for it.
    template <class Beside>
    void followReductionsDb(float* db, int n, Beside&& beside) noexcept {
        SplitBandDynamics* const laws[1] = {this};
        float* const runs[1] = {db};
        followReductionsDbTogether(laws, runs, n, beside);
    }
    // followReductionsDb of L followers over runs of their own, a step of each in turn and then
    // beside(k): each run gets its own follower's bits, and the followers' chains overlap (an offline
    // search tries several thresholds at once).
    template <std::size_t L, class Beside>
    static void followReductionsDbTogether(SplitBandDynamics* const (&laws)[L], float* const (&db)[L], int n,
                                           Beside&& beside) noexcept {
        float r[L], attack[L], release[L];
        for (std::size_t l = 0; l < L; ++l) {
            r[l] = laws[l]->reductionDb_;
            attack[l] = laws[l]->reductionAttack_;
            release[l] = laws[l]->reductionRelease_;
        }
        for (int k = 0; k < n; ++k) {
            for (std::size_t l = 0; l < L; ++l) {
                // Nothing wanted and nothing negative held: the release step r + (0 - r) c is r - r c, bit
                // for bit, one operation shorter on the serial chain (most samples want no reduction).
                const float w = db[l][k];
                if (w == 0.0f && r[l] >= 0.0f) r[l] = r[l] - r[l] * release[l];
                else r[l] = reductionStep(r[l], w, attack[l], release[l]);
                db[l][k] = r[l];
            }
            beside(k);
        }
        for (std::size_t l = 0; l < L; ++l) laws[l]->reductionDb_ = r[l];
    }
    // followReductionsDbTogether over n steps that want nothing in any follower, with the reductions
    // written only when keep is set: the release shortcut alone, without a branch per step. It holds
    // for every step when each follower starts at a finite reduction of 0 or more with a release of 0..1
    // (r - r c then stays finite and not negative); otherwise nothing moves and false comes back, for
    // the caller to take the steps.
    template <std::size_t L>
    static bool releaseReductionsDbTogether(SplitBandDynamics* const (&laws)[L], float* const (&db)[L], int n,
                                            bool keep) noexcept {
        for (std::size_t l = 0; l < L; ++l)
            if (!releasesAlone(laws[l])) return false;
        for (std::size_t l = 0; l < L; ++l) {
            float r = laws[l]->reductionDb_;
            const float release = laws[l]->reductionRelease_;
            if (keep) {
                float* out = db[l];
                for (int k = 0; k < n; ++k) out[k] = r = r - r * release;
            } else {
                for (int k = 0; k < n; ++k) r = r - r * release;
            }
            laws[l]->reductionDb_ = r;
        }
        return true;
    }
#if defined(QM_FLOAT4_LANES)
    // Whether every lane wants nothing and holds nothing negative; the full step of every lane. On 32-bit
    // ARM in NEON intrinsics (its lanes flush subnormals: only reductions under 1.2e-38 dB can differ,
    // whose gains are 1 either way).
#if !defined(__ARM_NEON) || defined(__aarch64__)
    typedef int Mask4 __attribute__((vector_size(16)));
    static bool restingLanes(Float4 w, Float4 r) noexcept {
        const Mask4 m = (w == 0.0f) & (r >= 0.0f);
#if defined(__SSE2__)
        return _mm_movemask_ps(_mm_castsi128_ps(reinterpret_cast<__m128i>(m))) == 15;
#elif defined(__aarch64__)
        return vminvq_u32(reinterpret_cast<uint32x4_t>(m)) != 0;
#else
        return (m[0] & m[1] & m[2] & m[3]) != 0;
#endif
    }
    static Float4 stepLanes(Float4 r, Float4 w, Float4 attack, Float4 release) noexcept {
        return r + (w - r) * (w > r ? attack : release);
    }
#else
    static bool restingLanes(Float4 w, Float4 r) noexcept {
        const float32x4_t zero = vdupq_n_f32(0.0f);
        const uint32x4_t m = vandq_u32(vceqq_f32(w.v, zero), vcgeq_f32(r.v, zero));
        uint32x2_t least = vpmin_u32(vget_low_u32(m), vget_high_u32(m));
        least = vpmin_u32(least, least);
        return vget_lane_u32(least, 0) != 0;
    }
    static Float4 stepLanes(Float4 r, Float4 w, Float4 attack, Float4 release) noexcept {
        return r + (w - r) * Float4(vbslq_f32(vcgtq_f32(w.v, r.v), attack.v, release.v));
    }
#endif
    // followReductionsDbTogether of up to four followers as the lanes of one vector: step k takes
    // wanted[l][k] into lane l and writes the four lanes' reductions to out[4 k..4 k + 3], then runs
    // beside(k). Lanes past the last follower repeat it. A lane that rests takes the full step whenever
    // another lane does not (the shortcut above gives the same bits), so each run gets its own follower's
    // bits, one vector chain for all.
    template <std::size_t L, class Beside>
    static void followReductionsDbPacked(SplitBandDynamics* const (&laws)[L], const float* const (&wanted)[L],
                                         float* out, int n, Beside&& beside) noexcept {
        static_assert(L >= 1 && L <= 4);
        auto lane = [](std::size_t l) { return l < L ? l : L - 1; };
        Float4 r, attack, release;
        for (std::size_t l = 0; l < 4; ++l) {
            r[l] = laws[lane(l)]->reductionDb_;
            attack[l] = laws[lane(l)]->reductionAttack_;
            release[l] = laws[lane(l)]->reductionRelease_;
        }
        for (int k = 0; k < n; ++k) {
            const Float4 w{wanted[lane(0)][k], wanted[lane(1)][k], wanted[lane(2)][k], wanted[lane(3)][k]};
            // As above, the release toward nothing in every lane takes the shorter chain when all want
            // nothing (the usual case), the full step otherwise.
            if (restingLanes(w, r)) r = r - r * release;
            else r = stepLanes(r, w, attack, release);
            storeLanes(out + 4 * k, r);
            beside(k);
        }
        for (std::size_t l = 0; l < L; ++l) laws[l]->reductionDb_ = r[l];
    }
    // followReductionsDbPacked over n steps that want nothing in any lane, out written only when keep
    // is set: as releaseReductionsDbTogether, the same bits or false with nothing moved.
    template <std::size_t L>
    static bool releaseReductionsDbPacked(SplitBandDynamics* const (&laws)[L], float* out, int n, bool keep) noexcept {
        static_assert(L >= 1 && L <= 4);
        for (std::size_t l = 0; l < L; ++l)
            if (!releasesAlone(laws[l])) return false;
        auto lane = [](std::size_t l) { return l < L ? l : L - 1; };
        Float4 r, release;
        for (std::size_t l = 0; l < 4; ++l) {
            r[l] = laws[lane(l)]->reductionDb_;
            release[l] = laws[lane(l)]->reductionRelease_;
        }
        if (keep) {
            for (int k = 0; k < n; ++k) {
                r = r - r * release;
                storeLanes(out + 4 * k, r);
            }
        } else {
            for (int k = 0; k < n; ++k) r = r - r * release;
        }
        for (std::size_t l = 0; l < L; ++l) laws[l]->reductionDb_ = r[l];
        return true;
    }
#endif

    // --- processing -----------------------------------------------------------------------------
    // In place, delayed by lookAhead() frames. Switched off with no reduction left, the detector
    // and the delay keep running and the audio passes unchanged; the split filter restarts from
    // rest when the stage becomes active again.
    void process(StereoBlock block, int frames) noexcept;
    // The same with the detector's output for each frame given (what detect gives on this block's
    // mono input, in order), for an offline render that already ran the detector over the same input;
    // the detector's own state does not move.
    void processDetected(StereoBlock block, int frames, const float* levelDb, const float* weight) noexcept;
    // For a stage that mostly rests (off by default): a piece of `process` that wants no reduction while
    // the reduction has fallen under 1e-5 dB passes its delayed input unchanged (the reduction ends at 0)
    // instead of mixing the split back at the gain of a 0 dB cut (1 - 1.1e-6): the split filter then
    // waits, and restarts from the last 64 delayed frames when a reduction comes back, so it meets the
    // signal where it would have been.
    void setPassWhileResting(bool on) noexcept { passWhileResting_ = on; }
    int lookAhead() const noexcept { return lookAhead_; }

    // Read-outs: the largest reduction since last taken, the mean reduction of the last call (0 for
    // a call that did not reduce or had no frames), the current reduction.
    float takePeakReductionDb() noexcept { return peakReductionDb_.take(); }
    float meanReductionDb() const noexcept { return meanReductionDb_; }
    float reductionDb() const noexcept { return reductionDb_; }
    // The designed filters: the side-chain band-pass and the split low-pass.
    const BiquadCoeffs& detectorFilter() const noexcept { return band_; }
    const BiquadCoeffs& splitFilter() const noexcept { return split_; }

private:
    // quietRatio: where a frame's band envelope (with its floors) is at most the whole's times this, the
    // static curve wants nothing whatever its level and weight, and the frame gets kQuietLevelDb and
    // weight 0 in place of the logarithms (NaN: every frame takes them).
    template <bool kEveryFrame>
    void detectFrames(const float* x, float* levelDb, float* weight, int n, float quietRatio) noexcept;
    static constexpr float kQuietLevelDb = -1000.0f;
    static constexpr int kPiece = 64;  // frames per pass of the block loops
    struct Detected {
        const float* levelDb;
        const float* weight;
    };

    // Whether a follower wanting nothing takes the release shortcut at every step from here on.
    static bool releasesAlone(const SplitBandDynamics* law) noexcept {
        const float r = law->reductionDb_, c = law->reductionRelease_;
        return r >= 0.0f && r <= std::numeric_limits<float>::max() && c >= 0.0f && c <= 1.0f;
    }
    static float reductionStep(float reductionDb, float wantedDb, float attack, float release) noexcept {
        return reductionDb + (wantedDb - reductionDb) * (wantedDb > reductionDb ? attack : release);
    }
    template <bool kMayPass, class Detector>
    void processWith(StereoBlock block, int frames, Detector&& detectRun) noexcept;
    // A resting piece's delayed frames, kept for the split's restart.
    void keepHistory(int channels, const float* const* delayed, int count) noexcept;
    // detect over a run; with null outputs only the filters and envelopes advance (a switched-off
    // stage stays current without forming levels nobody reads).
    void detectSteps(const float* x, float* levelDb, float* weight, int n, float quietRatio) noexcept;
    void designDetectorBand(float hz) noexcept;
    void designSplit(float hz) noexcept;

    int channels_ = 2;
    double rateHz_ = 48000.0;
    int lookAhead_ = 0;
    DelayRing rings_[2];

    BiquadCoeffs band_;                       // side-chain band-pass (mono)
    BrightnessDetector brightness_;           // designs the high and low bands
    split_band_detail::DetectorLanes lanes_{};
    void loadDetectorLanes() noexcept;
    BiquadCoeffs split_;                      // split low-pass D
    BiquadState splitState_[2];

    AttackReleasePoles bandPoles_, fullPoles_;
    float reductionAttack_ = 0.0f;            // one-pole steps toward the wanted reduction
    float reductionRelease_ = 0.0f;
    float reductionDb_ = 0.0f;

    float thresholdDb_ = 0.0f;
    // The band-to-whole envelope ratio under which the curve at this threshold wants nothing (see
    // detectFrames); NaN until configured.
    float quietRatio_ = std::numeric_limits<float>::quiet_NaN();
    float slope_ = 0.0f;
    float maxReductionDb_ = 0.0f;
    bool on_ = false;
    bool clearSplit_ = false;                 // the split filter restarts from rest on the next active call
    bool passWhileResting_ = false;
    bool splitWaiting_ = false;               // resting pieces passed: the split restarts from history_
    int historyCount_ = 0;
    float history_[2][kPiece] = {};           // the last delayed frames of resting pieces, oldest first

    PeakHold peakReductionDb_;
    float meanReductionDb_ = 0.0f;
};

}  // namespace qm
