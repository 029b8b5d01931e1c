#include "rack/dsp/SplitBandDynamics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/LearnerLanes.h"
#include "rack/dsp/Log2Lanes.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/SoftKnee.h"
#include "rack/dsp/Constants.h"
#include "rack/dsp/WideClones.h"

namespace qm {

namespace {

using constants::kButterworthQ;
constexpr double kBandQ = 1.1;
constexpr float kDbPerLog2 = 6.0206f;  // 20 log10(2)
// Envelope floors: silence reads as a band level of -20 dB (1e-8 against 1e-7).
constexpr float kBandFloor = 1e-8f, kFullFloor = 1e-7f, kTiny = 1e-15f;
}  // namespace

void SplitBandDynamics::prepare(int channels, double rateHz, float lookAheadMs) {
    channels_ = std::clamp(channels, 0, 2);
    rateHz_ = rateHz;
    lookAhead_ = nearestInt(rateHz * std::max(static_cast<double>(lookAheadMs), 0.0) * 0.001);
    for (DelayRing& r : rings_) r.resize(lookAhead_ + 8);

    bandPoles_ = {onePolePole(0.0001, rateHz), onePolePole(0.012, rateHz)};
    fullPoles_ = {onePolePole(0.002, rateHz), onePolePole(0.150, rateHz)};
    reductionAttack_ = onePoleCoeff(0.0004, rateHz);
    reductionRelease_ = onePoleCoeff(0.045, rateHz);

    brightness_.prepare(rateHz);
    designDetectorBand(6500.0f);
    designSplit(4500.0f);
    const AttackReleasePoles bright = brightness_.poles();
    const float attack[4] = {bandPoles_.attack, fullPoles_.attack, bright.attack, bright.attack};
    const float release[4] = {bandPoles_.release, fullPoles_.release, bright.release, bright.release};
    std::copy(attack, attack + 4, lanes_.attack);
    std::copy(release, release + 4, lanes_.release);
    clear();
}

void SplitBandDynamics::loadDetectorLanes() noexcept {
    const BiquadCoeffs pass;  // identity
    const BiquadCoeffs* sections[4] = {&band_, &pass, &brightness_.highPass(), &brightness_.lowPass()};
    for (int i = 0; i < 4; ++i) {
        const BiquadCoeffs& c = *sections[i];
        lanes_.b0[i] = static_cast<float>(c.b0), lanes_.b1[i] = static_cast<float>(c.b1);
        lanes_.b2[i] = static_cast<float>(c.b2), lanes_.a1[i] = static_cast<float>(c.a1);
        lanes_.a2[i] = static_cast<float>(c.a2);
    }
}

void SplitBandDynamics::designDetectorBand(float hz) noexcept {
    band_ = designCookbookBiquad(kBiquadBandPass, rateHz_, std::min(0.45 * rateHz_, double(hz)), kBandQ, 0.0);
    loadDetectorLanes();
}

void SplitBandDynamics::designSplit(float hz) noexcept {
    split_ = designCookbookBiquad(kBiquadLowPass, rateHz_, std::min(0.45 * rateHz_, double(hz)), kButterworthQ, 0.0);
}

void SplitBandDynamics::configure(float detectorHz, float splitHz, float thresholdDb, float ratio,
                                  float maxReductionDb, bool on) noexcept {
    designDetectorBand(detectorHz);
    designSplit(splitHz);
    thresholdDb_ = thresholdDb;
    // The knee's excess is exactly 0 from kKneeDb / 2 under the threshold down. A band envelope at most
    // the whole's times 2^((threshold - kKneeDb / 2) / 6.0206 - 1e-3) (both with their floors) lies
    // there whatever fastLog2's error (-1.7e-4 .. +3.0e-5 of log2) and the roundings of the level:
    // weight x 0 is then +0 for every weight the detector forms (0..1), so such a frame's logarithms
    // change nothing. NaN (no normal float) leaves every frame to the logarithms.
    const double quiet = std::exp2((static_cast<double>(thresholdDb) - 0.5 * kKneeDb) / 6.0206 - 1e-3);
    quietRatio_ = quiet >= 1e-30 && quiet <= 1e30 ? static_cast<float>(quiet) : std::numeric_limits<float>::quiet_NaN();
    slope_ = 1.0f - 1.0f / std::max(ratio, 1.0f);
    maxReductionDb_ = maxReductionDb;
    on_ = on;
}

void SplitBandDynamics::clear() noexcept {
    for (DelayRing& r : rings_) r.clear();
    std::fill(std::begin(lanes_.s1), std::end(lanes_.s1), 0.0f);
    std::fill(std::begin(lanes_.s2), std::end(lanes_.s2), 0.0f);
    std::fill(std::begin(lanes_.env), std::end(lanes_.env), 0.0f);
    for (BiquadState& s : splitState_) s.reset();
    reductionDb_ = 0.0f;
    clearSplit_ = false;
    splitWaiting_ = false;
    historyCount_ = 0;
    peakReductionDb_.value = 0.0f;
    meanReductionDb_ = 0.0f;
}

namespace {
// The band's level against the whole from their envelopes.
inline float bandLevelDb(float bandEnv, float fullEnv) noexcept {
    return kDbPerLog2 * (fastLog2(bandEnv + kBandFloor + kTiny) - fastLog2(fullEnv + kFullFloor + kTiny));
}
#if defined(__ARM_NEON)
// bandLevelDb and BrightnessDetector::weightOf of four frames a pass, envs holding (band, full, high,
// low) per frame, each value the scalar one's bits (the floors keep every logarithm's input normal):
// 32-bit ARM's compiler leaves the scalar loop unvectorised (no divide in NEON), and both targets take
// it for the groups of frames that are not quiet. Returns how many frames it did.
inline int splitLevelLanes(const float* envs, float* levelDb, float* weight, int n) noexcept {
    const float32x4_t tiny = vdupq_n_f32(kTiny), bandFloor = vdupq_n_f32(kBandFloor);
    const float32x4_t fullFloor = vdupq_n_f32(kFullFloor), brightFloor = vdupq_n_f32(1e-8f);
    const float32x4_t perLog2 = vdupq_n_f32(kDbPerLog2), nine = vdupq_n_f32(9.0f), ninth = vdupq_n_f32(0.11111111f);
    const float32x4_t zero = vdupq_n_f32(0.0f), one = vdupq_n_f32(1.0f);
    const auto log2Of = [&](float32x4_t e, float32x4_t floor) __attribute__((always_inline)) {
        return fastLog2Lanes(vaddq_f32(vaddq_f32(e, floor), tiny));
    };
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const float32x4x4_t e = vld4q_f32(envs + 4 * k);
        vst1q_f32(levelDb + k, vmulq_f32(perLog2, vsubq_f32(log2Of(e.val[0], bandFloor), log2Of(e.val[1], fullFloor))));
        const float32x4_t brightDb = vmulq_f32(perLog2, vsubq_f32(log2Of(e.val[2], brightFloor), log2Of(e.val[3], brightFloor)));
        const float32x4_t w = vmulq_f32(vaddq_f32(brightDb, nine), ninth);
        vst1q_f32(weight + k, vbslq_f32(neonGreater(zero, w), zero, vbslq_f32(neonGreater(w, one), one, w)));
    }
    return k;
}
#endif
}  // namespace

namespace {
// The detector's sections and envelopes held in registers: one step on a bounded sample returns the
// four envelopes (band, whole, high, low). The single steps and the runs take the same code.
#if defined(__ARM_NEON)
using DetectorVector = float32x4_t;
using DetectorMask = uint32x4_t;
inline DetectorVector detectorLoad(const float* p) noexcept { return vld1q_f32(p); }
inline void detectorStore(float* p, DetectorVector v) noexcept { vst1q_f32(p, v); }
inline DetectorVector detectorSplat(float x) noexcept { return vdupq_n_f32(x); }
inline DetectorVector detectorAdd(DetectorVector a, DetectorVector b) noexcept { return vaddq_f32(a, b); }
inline DetectorVector detectorSub(DetectorVector a, DetectorVector b) noexcept { return vsubq_f32(a, b); }
inline DetectorVector detectorMul(DetectorVector a, DetectorVector b) noexcept { return vmulq_f32(a, b); }
inline DetectorVector detectorAbs(DetectorVector a) noexcept { return vabsq_f32(a); }
inline DetectorMask detectorGreater(DetectorVector a, DetectorVector b) noexcept { return neonGreater(a, b); }
inline DetectorVector detectorPick(DetectorMask m, DetectorVector a, DetectorVector b) noexcept {
    return vbslq_f32(m, a, b);
}
#else
typedef float DetectorVector __attribute__((vector_size(16)));
typedef int DetectorMask __attribute__((vector_size(16)));
inline DetectorVector detectorLoad(const float* p) noexcept { return loadLanes<DetectorVector>(p); }
inline void detectorStore(float* p, DetectorVector v) noexcept { storeLanes(p, v); }
inline DetectorVector detectorSplat(float x) noexcept { return DetectorVector{x, x, x, x}; }
inline DetectorVector detectorAdd(DetectorVector a, DetectorVector b) noexcept { return a + b; }
inline DetectorVector detectorSub(DetectorVector a, DetectorVector b) noexcept { return a - b; }
inline DetectorVector detectorMul(DetectorVector a, DetectorVector b) noexcept { return a * b; }
inline DetectorVector detectorAbs(DetectorVector a) noexcept {
    return reinterpret_cast<DetectorVector>(reinterpret_cast<DetectorMask>(a) & 0x7FFFFFFF);
}
inline DetectorMask detectorGreater(DetectorVector a, DetectorVector b) noexcept { return a > b; }
inline DetectorVector detectorPick(DetectorMask m, DetectorVector a, DetectorVector b) noexcept {
    return m ? a : b;
}
#endif

struct DetectorRegisters {
    DetectorVector b0, b1, b2, a1, a2, s1, s2, env, attack, release, attackRest, releaseRest;

    explicit DetectorRegisters(const split_band_detail::DetectorLanes& l) noexcept
        : b0(detectorLoad(l.b0)), b1(detectorLoad(l.b1)), b2(detectorLoad(l.b2)), a1(detectorLoad(l.a1)),
          a2(detectorLoad(l.a2)), s1(detectorLoad(l.s1)), s2(detectorLoad(l.s2)), env(detectorLoad(l.env)),
          attack(detectorLoad(l.attack)), release(detectorLoad(l.release)),
          attackRest(detectorSub(detectorSplat(1.0f), attack)), releaseRest(detectorSub(detectorSplat(1.0f), release)) {}

    void store(split_band_detail::DetectorLanes& l) const noexcept {
        detectorStore(l.s1, s1);
        detectorStore(l.s2, s2);
        detectorStore(l.env, env);
    }

    // Transposed direct form II in every lane, then each envelope toward the section's magnitude.
    [[gnu::always_inline]] inline DetectorVector step(float sample) noexcept {
        const DetectorVector x = detectorSplat(sample);
        const DetectorVector y = detectorAdd(detectorMul(b0, x), s1);
        s1 = detectorAdd(detectorSub(detectorMul(b1, x), detectorMul(a1, y)), s2);
        s2 = detectorSub(detectorMul(b2, x), detectorMul(a2, y));
        const DetectorVector m = detectorAbs(y);
        const DetectorMask rising = detectorGreater(m, env);
        env = detectorAdd(detectorMul(detectorPick(rising, attack, release), env),
                          detectorMul(detectorPick(rising, attackRest, releaseRest), m));
        return env;
    }

    // step with the envelope's rest formed as 1 - its pick (the same subtraction as attackRest's and
    // releaseRest's, so the same bits): one register and one select fewer for a loop that holds more.
    [[gnu::always_inline]] inline void stepOneRest(float sample, DetectorVector one) noexcept {
        const DetectorVector x = detectorSplat(sample);
        const DetectorVector y = detectorAdd(detectorMul(b0, x), s1);
        s1 = detectorAdd(detectorSub(detectorMul(b1, x), detectorMul(a1, y)), s2);
        s2 = detectorSub(detectorMul(b2, x), detectorMul(a2, y));
        const DetectorVector m = detectorAbs(y);
        const DetectorVector pick = detectorPick(detectorGreater(m, env), attack, release);
        env = detectorAdd(detectorMul(pick, env), detectorMul(detectorSub(one, pick), m));
    }
};
}  // namespace

void SplitBandDynamics::detect(float& levelDb, float& weight, float x) noexcept {
    DetectorRegisters r(lanes_);
    alignas(16) float e[4];
    detectorStore(e, r.step(boundedSample(x)));
    r.store(lanes_);
    levelDb = bandLevelDb(e[0], e[1]);
    weight = BrightnessDetector::weightOf(e[2], e[3]);
}

namespace {
// Whether frame k of a piece's envelopes (band, whole, high, low per frame) is quiet: its band's
// envelope with floors at most the whole's times ratio (false for NaN).
inline bool quietFrame(const float* envs, int k, float ratio) noexcept {
    return envs[4 * k] + kBandFloor + kTiny <= (envs[4 * k + 1] + kFullFloor + kTiny) * ratio;
}
}  // namespace

template <bool kEveryFrame>
inline void SplitBandDynamics::detectFrames(const float* x, float* levelDb, float* weight, int n,
                                            float quietRatio) noexcept {
    // A piece at a time: the sections and the four envelopes (serial, side by side), then the levels
    // and weights from the envelopes (in vectors), every frame's or only the last one's.
    DetectorRegisters r(lanes_);
    alignas(16) float envs[4 * kPiece];
    const bool levels = kEveryFrame && levelDb != nullptr;  // tracking only: the logarithms are most of the work
    for (int from = 0; from < n; from += kPiece) {
        const int m = std::min(kPiece, n - from);
        if (levels) {
            for (int k = 0; k < m; ++k) detectorStore(envs + 4 * k, r.step(boundedSample(x[from + k])));
        } else {
            for (int k = 0; k < m; ++k) r.step(boundedSample(x[from + k]));
            continue;
        }
        int k = 0;
        const bool quietTest = quietRatio == quietRatio;
#if defined(__ARM_NEON)
        if (quietTest) {
            // Four frames a group: a group of quiet frames takes no logarithms (the values are at least
            // 1e-8, never subnormal, so NEON's flushing changes no answer).
            const float32x4_t tiny = vdupq_n_f32(kTiny), bandFloor = vdupq_n_f32(kBandFloor);
            const float32x4_t fullFloor = vdupq_n_f32(kFullFloor), ratio = vdupq_n_f32(quietRatio);
            for (; k + 4 <= m; k += 4) {
                const float32x4x4_t e = vld4q_f32(envs + 4 * k);
                const float32x4_t band = vaddq_f32(vaddq_f32(e.val[0], bandFloor), tiny);
                const float32x4_t whole = vmulq_f32(vaddq_f32(vaddq_f32(e.val[1], fullFloor), tiny), ratio);
                if (neonAnySet(vmvnq_u32(neonGreaterOrEqual(whole, band)))) {
                    splitLevelLanes(envs + 4 * k, levelDb + from + k, weight + from + k, 4);
                } else {
                    vst1q_f32(levelDb + from + k, vdupq_n_f32(kQuietLevelDb));
                    vst1q_f32(weight + from + k, vdupq_n_f32(0.0f));
                }
            }
        }
#if !defined(__aarch64__)
        else {
            k = splitLevelLanes(envs, levelDb + from, weight + from, m);
        }
#endif
#else
        if (quietTest) {
            // A piece of quiet frames takes no logarithms; any other piece takes them all.
            bool quiet = true;
            for (int i = 0; i < m; ++i) quiet &= quietFrame(envs, i, quietRatio);
            if (quiet) {
                std::fill(levelDb + from, levelDb + from + m, kQuietLevelDb);
                std::fill(weight + from, weight + from + m, 0.0f);
                continue;
            }
        }
#endif
        for (; k < m; ++k) {
            levelDb[from + k] = bandLevelDb(envs[4 * k], envs[4 * k + 1]);
            weight[from + k] = BrightnessDetector::weightOf(envs[4 * k + 2], envs[4 * k + 3]);
        }
    }
    r.store(lanes_);
    if constexpr (!kEveryFrame) {
        *levelDb = bandLevelDb(lanes_.env[0], lanes_.env[1]);
        *weight = BrightnessDetector::weightOf(lanes_.env[2], lanes_.env[3]);
    }
}

void SplitBandDynamics::detect(const float* x, float* levelDb, float* weight, int n) noexcept {
    detectSteps(x, levelDb, weight, n, std::numeric_limits<float>::quiet_NaN());
}

QM_WIDE_CLONES void SplitBandDynamics::detectSteps(const float* x, float* levelDb, float* weight, int n,
                                                   float quietRatio) noexcept {
    detectFrames<true>(x, levelDb, weight, n, quietRatio);
}

QM_WIDE_CLONES void SplitBandDynamics::detectLast(const float* x, int n, float& levelDb, float& weight) noexcept {
    detectFrames<false>(x, &levelDb, &weight, n, std::numeric_limits<float>::quiet_NaN());
}

#if defined(__aarch64__)
void SplitBandDynamics::detectBeside(const float* x, int n, SvfLanes* bands, Float4* energy, float energyStep) noexcept {
    DetectorRegisters r(lanes_);
    SvfLanes low = bands[0], high = bands[1];
    Float4 lowEnergy = energy[0], highEnergy = energy[1];
    const Float4 step = splat4(energyStep);
    const SvfTwice lowTwice(low), highTwice(high);
    const DetectorVector one = detectorSplat(1.0f);
    for (int k = 0; k < n; ++k) {
        const float s = boundedSample(x[k]);
        r.stepOneRest(s, one);
        const Float4 v = {s, s, s, s};
        lowEnergy = learnPowerStep(lowEnergy, lowTwice.halfK * svfBandPassTwice(lowTwice, low.ic1, low.ic2, v), step);
        highEnergy = learnPowerStep(highEnergy, highTwice.halfK * svfBandPassTwice(highTwice, high.ic1, high.ic2, v), step);
    }
    r.store(lanes_);
    bands[0] = low, bands[1] = high;
    energy[0] = lowEnergy, energy[1] = highEnergy;
}
#endif

bool SplitBandDynamics::lastLevelBelow(float ratio) const noexcept {
    return lanes_.env[0] + kBandFloor + kTiny <= (lanes_.env[1] + kFullFloor + kTiny) * ratio;
}

void SplitBandDynamics::lastLevel(float& levelDb, float& weight) const noexcept {
    levelDb = bandLevelDb(lanes_.env[0], lanes_.env[1]);
    weight = BrightnessDetector::weightOf(lanes_.env[2], lanes_.env[3]);
}

void SplitBandDynamics::process(StereoBlock block, int frames) noexcept {
    const auto detect = [&](int from, int count, float* levelDb, float* weight) -> Detected {
        float mono[kPiece];
        const float* x = block.left + from;
        if (channels_ >= 2) {
            for (int k = 0; k < count; ++k) mono[k] = (block.left[from + k] + block.right[from + k]) * 0.5f;
            x = mono;
        }
        // Only the static curve reads these levels: quiet frames may skip their logarithms.
        detectSteps(x, levelDb, weight, count, levelDb != nullptr ? quietRatio_ : std::numeric_limits<float>::quiet_NaN());
        return {levelDb, weight};
    };
    if (passWhileResting_) processWith<true>(block, frames, detect);
    else processWith<false>(block, frames, detect);
}

void SplitBandDynamics::keepHistory(int channels, const float* const* delayed, int count) noexcept {
    const int kept = std::min(count, kPiece);
    const int stay = std::min(historyCount_, kPiece - kept);
    for (int c = 0; c < channels; ++c) {
        float* h = history_[c];
        std::copy(h + historyCount_ - stay, h + historyCount_, h);
        std::copy(delayed[c] + count - kept, delayed[c] + count, h + stay);
    }
    historyCount_ = stay + kept;
}

void SplitBandDynamics::processDetected(StereoBlock block, int frames, const float* levelDbs,
                                        const float* weights) noexcept {
    processWith<false>(block, frames,
                       [&](int from, int, float*, float*) -> Detected { return {levelDbs + from, weights + from}; });
}

template <bool kMayPass, class Detector>
void SplitBandDynamics::processWith(StereoBlock block, int frames, Detector&& detectRun) noexcept {
    const int channels = block.aliased() ? std::min(channels_, 1) : channels_;
    float levelDb[kPiece], weight[kPiece];
    meanReductionDb_ = 0.0f;

    // Idle: the detector stays current and the timing holds, so switching on needs no warm-up.
    if (!on_ && reductionDb_ < 1e-4f) {
        reductionDb_ = 0.0f;
        clearSplit_ = true;
        splitWaiting_ = false;
        for (int from = 0; from < frames; from += kPiece)
            detectRun(from, std::min(kPiece, frames - from), nullptr, nullptr);  // nobody reads the levels
        if (lookAhead_ > 0) delayInPlace(rings_, block, channels, frames, lookAhead_);
        return;
    }

    if (clearSplit_) {
        clearSplit_ = false;
        for (BiquadState& s : splitState_) s.reset();
    }
    // A piece at a time: the detector (serial), the static curve (in vectors), each channel's delay
    // (block copies), the follower with the first channel's split filter beside it (two serial chains
    // that overlap), the other channel's split, then the gains and the mix (in vectors).
    double sum = 0.0;
    float reduction[kPiece], gain[kPiece];
    float delayed[2][kPiece], low[2][kPiece];
    for (int from = 0; from < frames; from += kPiece) {
        const int count = std::min(kPiece, frames - from);
        const Detected d = detectRun(from, count, levelDb, weight);
        wantedReductionsDb(d.levelDb, d.weight, reduction, count);
        if constexpr (kMayPass) {
            // Resting: nothing wanted (every value +0 or -0) and the reduction all but gone, so it ends
            // at 0 and stays there through the piece (0 - 0 x release each step).
            std::uint32_t wanted = 0;
            for (int k = 0; k < count; ++k) wanted |= std::bit_cast<std::uint32_t>(reduction[k]) & 0x7FFFFFFFu;
            if (wanted == 0 && reductionDb_ < 1e-5f && reductionDb_ >= 0.0f) {
                reductionDb_ = 0.0f;
                float* passed[2] = {};
                for (int c = 0; c < channels; ++c) {
                    passed[c] = block.channel(c) + from;
                    rings_[c].delayRun(passed[c], count, lookAhead_);
                }
                keepHistory(channels, passed, count);
                splitWaiting_ = true;
                peakReductionDb_.note(0.0f);
                continue;
            }
            if (splitWaiting_) {
                splitWaiting_ = false;
                for (int c = 0; c < channels; ++c) {
                    splitState_[c].reset();
                    for (int k = 0; k < historyCount_; ++k) splitState_[c].process(split_, boundedSample(history_[c][k]));
                }
                historyCount_ = 0;
            }
        }
        for (int c = 0; c < channels; ++c) {
            std::copy(block.channel(c) + from, block.channel(c) + from + count, delayed[c]);
            rings_[c].delayRun(delayed[c], count, lookAhead_);
        }
        int split = 0;  // channels whose split ran beside the follower
#if defined(QM_VECTOR_LANES)
        if (channels == 2) {
            // Both channels' splits as the lanes of one pair.
            BiquadPair pair(split_, split_, splitState_[0], splitState_[1]);
            followReductionsDb(reduction, count, [&](int k) {
                const Double2 y = pair.process(Double2{boundedSample(delayed[0][k]), boundedSample(delayed[1][k])});
                low[0][k] = static_cast<float>(y[0]);
                low[1][k] = static_cast<float>(y[1]);
            });
            pair.store(splitState_[0], splitState_[1]);
            split = 2;
        }
#endif
        if (split == 0 && channels > 0) {
            BiquadState state = splitState_[0];
            followReductionsDb(reduction, count,
                               [&](int k) { low[0][k] = state.process(split_, boundedSample(delayed[0][k])); });
            splitState_[0] = state;
            split = 1;
        } else if (split == 0) {
            followReductionsDb(reduction, count);
        }
        for (int c = split; c < channels; ++c) {
            BiquadState split = splitState_[c];
            for (int k = 0; k < count; ++k) low[c][k] = split.process(split_, boundedSample(delayed[c][k]));
            splitState_[c] = split;
        }
        for (int k = 0; k < count; ++k) gain[k] = reduction[k];
        cutDbToGainInPlace(gain, static_cast<std::size_t>(count));
        for (int c = 0; c < channels; ++c) {
            float* samples = block.channel(c) + from;
            const float* x = delayed[c];
            const float* lp = low[c];
            // Only the part above the split loses gain.
            for (int k = 0; k < count; ++k) samples[k] = lp[k] + gain[k] * (x[k] - lp[k]);
        }
        for (int k = 0; k < count; ++k) {
            peakReductionDb_.note(reduction[k]);
            sum += reduction[k];
        }
    }
    if (frames > 0) meanReductionDb_ = static_cast<float>(sum / frames);
}

}  // namespace qm
