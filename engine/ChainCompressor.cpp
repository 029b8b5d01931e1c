#include "engine/ChainCompressor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "engine/GainSpan.h"
#include "engine/LogLanes.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/SoftKnee.h"
#include "rack/dsp/Constants.h"
#include "rack/dsp/WideClones.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "rack/dsp/NeonCompare.h"

namespace qm {

namespace {

using constants::kFloatMax;
constexpr float kMinAttackMs = 0.05f;
constexpr float kMinReleaseMs = 1.0f;
constexpr float kMixAudible = 0.001f;  // below this the compressor is not heard: no meter reading
constexpr float kMixSnap = 1e-4f;

float poleForMs(float ms, double rateHz) noexcept { return onePolePole(ms * 0.001, rateHz); }

// The mean of a call's reductions from their sum (0 for no frames).
float meanReduction(double sum, int frames) noexcept { return frames > 0 ? static_cast<float>(sum / frames) : 0.0f; }

// out[k] = boundedLevel(level[k], bound). On SSE2 and NEON four lanes select (the compiler keeps the
// branches); elsewhere the scalar call runs.
void boundedLevels(const float* level, float* out, int count, float bound) noexcept {
    int k = 0;
#if defined(__SSE2__)
    const __m128 b = _mm_set1_ps(bound);
    for (; k + 4 <= count; k += 4) {
        // Up to the bound as it is, above it the bound, NaN (neither) 0.
        const __m128 v = _mm_loadu_ps(level + k);
        _mm_storeu_ps(out + k, _mm_or_ps(_mm_and_ps(_mm_cmple_ps(v, b), v), _mm_and_ps(_mm_cmpgt_ps(v, b), b)));
    }
#elif defined(__ARM_NEON)
    const float32x4_t b = vdupq_n_f32(bound), zero = vdupq_n_f32(0.0f);
    for (; k + 4 <= count; k += 4) {
        const float32x4_t v = vld1q_f32(level + k);
        vst1q_f32(out + k, vbslq_f32(neonGreaterOrEqual(b, v), v, vbslq_f32(neonGreater(v, b), b, zero)));
    }
#endif
    for (; k < count; ++k) out[k] = boundedLevel(level[k], bound);
}

// hold.note(x[k]) for each k. On SSE2 and NEON four running maxima select as note does (max(x, v) keeps
// v unless x > v, NaN included), then merge: the same value, since the reductions noted are never -0
// (the only tie whose order could show).
void notePeaks(PeakHold& hold, const float* x, int count) noexcept {
    int k = 0;
#if defined(__SSE2__)
    if (count >= 4) {
        __m128 v = _mm_set1_ps(hold.value);
        for (; k + 4 <= count; k += 4) v = _mm_max_ps(_mm_loadu_ps(x + k), v);
        float lanes[4];
        _mm_storeu_ps(lanes, v);
        for (const float lane : lanes) hold.note(lane);
    }
#elif defined(__ARM_NEON)
    if (count >= 4) {
        float32x4_t v = vdupq_n_f32(hold.value);
        for (; k + 4 <= count; k += 4) {
            const float32x4_t x4 = vld1q_f32(x + k);
            v = vbslq_f32(neonGreater(x4, v), x4, v);
        }
        alignas(16) float lanes[4];
        vst1q_f32(lanes, v);
        for (const float lane : lanes) hold.note(lane);
    }
#endif
    for (; k < count; ++k) hold.note(x[k]);
}
}  // namespace

void ChainCompressor::prepare(int channels, double rateHz, int mode) noexcept {
    channels_ = std::clamp(channels, 0, 2);
    rateHz_ = rateHz;
    mode_ = mode;
    powerCoeff_ = onePoleCoeff(0.005, rateHz);
    mixGlide_ = onePoleControlCoeff(0.030, rateHz, kMixChunk);
    attackPole_ = poleForMs(1.0f, rateHz);
    release1Pole_ = poleForMs(70.0f, rateHz);
    release2Pole_ = poleForMs(900.0f, rateHz);
    mixCurrent_ = mixTarget_ = 1.0f;
    clear();
}

void ChainCompressor::configure(float thresholdDb, float ratio, float kneeDb, float attackMs, float release1Ms,
                                float release2Ms, float makeupDb, float mix, bool snap) noexcept {
    thresholdDb_ = thresholdDb;
    slope_ = 1.0f - 1.0f / std::max(ratio, 1.0f);
    kneeDb_ = std::max(kneeDb, 0.0f);
    attackPole_ = poleForMs(std::max(attackMs, kMinAttackMs), rateHz_);
    release1Pole_ = poleForMs(std::max(release1Ms, kMinReleaseMs), rateHz_);
    release2Pole_ = poleForMs(std::max(release2Ms, kMinReleaseMs), rateHz_);
    makeupDb_ = makeupDb;
    mixTarget_ = std::clamp(mix, 0.0f, 1.0f);
    if (snap) mixCurrent_ = mixTarget_;
}

void ChainCompressor::clear() noexcept {
    powerEnv_ = 0.0f;
    paths_ = {};
    lastReductionDb_ = 0.0f;
    peakReductionDb_.value = 0.0f;
}

namespace {
// Both inlined where they run, as the gain run is: the wide clones then take their loops in.
// levelDb[k] = peakLevelDb(boundedLevel(peak[k], kPeakBound)).
__attribute__((always_inline)) inline void peakLevels(const float* peak, float* levelDb, int count) noexcept {
    boundedLevels(peak, levelDb, count, chain_comp::kPeakBound);
    int k = 0;
#if defined(QM_LOG2_LANES)
    k = scaledLog2Lanes(levelDb, levelDb, count, 1e-15f, 6.0206f);
#endif
    for (; k < count; ++k) levelDb[k] = chain_comp::peakLevelDb(levelDb[k]);
}
// levelDb[k] becomes powerLevelDb(levelDb[k]) (envelope values in, levels out).
__attribute__((always_inline)) inline void powerLevels(float* levelDb, int count) noexcept {
    int k = 0;
#if defined(QM_LOG2_LANES)
    k = scaledLog2LanesPlus(levelDb, levelDb, count, 1e-30f, 3.0103f, 3.0103f);
#endif
    for (; k < count; ++k) levelDb[k] = chain_comp::powerLevelDb(levelDb[k]);
}
}  // namespace

void ChainCompressor::detectLevels(const float* peak, const float* power, float* levelDb, int count) noexcept {
    using namespace chain_comp;
    if (mode_ == 0) {
        peakLevels(peak, levelDb, count);
        return;
    }
    boundedLevels(power, levelDb, count, kPowerBound);
    float env = powerEnv_;
    for (int k = 0; k < count; ++k) levelDb[k] = env = powerEnvelopeStep(env, levelDb[k], powerCoeff_);
    powerEnv_ = env;
    powerLevels(levelDb, count);
}

// Inlined into its callers (processFrames, gainsOfMode): their wide clones then run its vectorised passes
// and the chunks it finishes in 256-bit vectors too.
template <int Mode, bool Summed, bool Given, class Finished>
__attribute__((always_inline)) inline double ChainCompressor::gainRun(const float* peak, const float* power,
                                                                      float* out, int count, double sum,
                                                                      Finished&& finished) noexcept {
    using namespace chain_comp;
    const float threshold = thresholdDb_, knee = kneeDb_, slope = slope_;
    ReleasePaths state = paths_;
    const float release1 = release1Pole_, release2 = release2Pole_, attack = attackPole_;
#if defined(QM_PAIRED_RELEASE_PATHS)
    PairedReleasePaths paired(state, release1, release2, attack);
#endif
    // out[k] from its reduction to the paths' result, added to the sum.
    const auto paths = [&](int k) __attribute__((always_inline)) {
#if defined(QM_PAIRED_RELEASE_PATHS)
        const float result =
            Mode == 1 ? paired.step(out[k]) : state.step<Mode>(out[k], release1, release2, attack);
#else
        const float result = state.step<Mode>(out[k], release1, release2, attack);
#endif
        out[k] = result;
        if constexpr (Summed) sum += result;
    };
    if constexpr (Mode == 0 || Given) {
        (void)power;
        // Peaks (or the levels given in their place) to reductions over [from, to).
        const auto reductions = [&](int from, int to) __attribute__((always_inline)) {
            if constexpr (Given)
                std::copy(peak + from, peak + to, out + from);
            else
                peakLevels(peak + from, out + from, to - from);
            softKneeReductionDbInPlace(out + from, to - from, threshold, knee, slope);
        };
        int piece = std::min(kPathPiece, count);
        reductions(0, piece);
        for (int start = piece; start < count; start += kPathPiece) {
            const int next = std::min(kPathPiece, count - start);
            reductions(start, start + next);
            for (int k = start - piece; k < start; ++k) paths(k);
            finished(start);
            piece = next;
        }
        for (int k = count - piece; k < count; ++k) paths(k);
    } else {
        (void)peak;
        boundedLevels(power, out, count, kPowerBound);
        float env = powerEnv_;
        const float coeff = powerCoeff_;
        // Envelope values to reductions over [from, to).
        const auto reductions = [&](int from, int to) __attribute__((always_inline)) {
            powerLevels(out + from, to - from);
            softKneeReductionDbInPlace(out + from, to - from, threshold, knee, slope);
        };
        int piece = std::min(kPathPiece, count);
        for (int k = 0; k < piece; ++k) out[k] = env = powerEnvelopeStep(env, out[k], coeff);
        reductions(0, piece);
        for (int start = piece; start < count; start += kPathPiece) {
            const int next = std::min(kPathPiece, count - start);
            for (int k = 0; k < next; ++k) {
                out[start + k] = env = powerEnvelopeStep(env, out[start + k], coeff);
                paths(start - piece + k);
            }
            for (int k = next; k < piece; ++k) paths(start - piece + k);
            reductions(start, start + next);
            finished(start);
            piece = next;
        }
        for (int k = count - piece; k < count; ++k) paths(k);
        powerEnv_ = env;
    }
#if defined(QM_PAIRED_RELEASE_PATHS)
    if constexpr (Mode == 1) paired.store(state);
#endif
    paths_ = state;
    if (count > 0) lastReductionDb_ = out[count - 1];
    finished(count);
    return sum;
}

template <bool Summed, bool Given>
QM_WIDE_CLONES double ChainCompressor::gainsOfMode(const float* peak, const float* power, float* out, int count,
                                                  double sum) noexcept {
    const auto none = [](int) {};
    if (mode_ == 0) return gainRun<0, Summed, Given>(peak, power, out, count, sum, none);
    return mode_ == 1 ? gainRun<1, Summed, Given>(peak, power, out, count, sum, none)
                      : gainRun<kOtherMode, Summed, Given>(peak, power, out, count, sum, none);
}

double ChainCompressor::computeGains(const float* peak, const float* power, float* out, int count, double sum) noexcept {
    return gainsOfMode<true, false>(peak, power, out, count, sum);
}

void ChainCompressor::computeGains(const float* peak, const float* power, float* out, int count) noexcept {
    gainsOfMode<false, false>(peak, power, out, count, 0.0);
}

double ChainCompressor::computeGainsFromLevels(const float* levelDb, float* out, int count, double sum) noexcept {
    return gainsOfMode<true, true>(levelDb, nullptr, out, count, sum);
}

void ChainCompressor::computeGainsFromLevels(const float* levelDb, float* out, int count) noexcept {
    gainsOfMode<false, true>(levelDb, nullptr, out, count, 0.0);
}

namespace {
// What the detector hears of each frame: the largest magnitude and the largest square across the
// channels.
template <bool Stereo>
void detectorInputs(const float* left, const float* right, int length, float* peak, float* power) noexcept {
    int i = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
    // 32-bit ARM: the compiler keeps this loop scalar; NEON lanes select as std::max does.
    for (; i + 4 <= length; i += 4) {
        const float32x4_t l = vld1q_f32(left + i);
        float32x4_t p = vabsq_f32(l), q = vmulq_f32(l, l);
        if constexpr (Stereo) {
            const float32x4_t r = vld1q_f32(right + i), pr = vabsq_f32(r), qr = vmulq_f32(r, r);
            p = vbslq_f32(neonGreater(pr, p), pr, p);
            q = vbslq_f32(neonGreater(qr, q), qr, q);
        }
        vst1q_f32(peak + i, p);
        vst1q_f32(power + i, q);
    }
#endif
    for (; i < length; ++i) {
        const float l = left[i];
        float p = std::fabs(l), q = l * l;
        if constexpr (Stereo) {
            const float r = right[i];
            p = std::max(p, std::fabs(r));
            q = std::max(q, r * r);
        }
        peak[i] = p;
        power[i] = q;
    }
}
}  // namespace

void ChainCompressor::detectBlockLevels(const float* left, const float* right, int frames, float* levelDb) noexcept {
    float peak[kDetectRun], power[kDetectRun];
    for (int run = 0; run < frames; run += kDetectRun) {
        const int length = std::min(kDetectRun, frames - run);
        if (channels_ >= 2)
            detectorInputs<true>(left + run, right + run, length, peak, power);
        else
            detectorInputs<false>(left + run, right + run, length, peak, power);
        detectLevels(peak, power, levelDb + run, length);
    }
}

// Inlined where it runs: the wide clones of the callers take it in.
__attribute__((always_inline)) inline void ChainCompressor::applyChunk(StereoBlock block, int channels, int at,
                                                                       const float* gr, int n) noexcept {
    if (std::fabs(mixTarget_ - mixCurrent_) <= kMixSnap)
        mixCurrent_ = mixTarget_;
    else
        mixCurrent_ += (mixTarget_ - mixCurrent_) * mixGlide_;
    const float mix = mixCurrent_;
    // Make-up and reduction act on the mixed-in part only; mix 0 is a gain of exactly 1. At mix 1 the mix
    // leaves each gain as it is (1 g + 0 = g: a gain is never -0 or NaN), so it is skipped.
    const float makeupDb = makeupDb_;
    float gain[kMixChunk];
    const auto apply = [&](auto count) __attribute__((always_inline)) {
        const int length = count;
#if defined(__ARM_NEON)
        for (int i = 0; i < length; ++i) gain[i] = makeupDb - gr[i];
        scaledExp2Gains(gain, static_cast<std::size_t>(length), 0.1660964f);
#else
        for (int i = 0; i < length; ++i) gain[i] = (makeupDb - gr[i]) * 0.1660964f;
        exp2Gains(gain, static_cast<std::size_t>(length));
#endif
        if (mix != 1.0f)
            for (int i = 0; i < length; ++i) gain[i] = mix * gain[i] + (1.0f - mix);
        for (int c = 0; c < channels; ++c) {
            float* x = block.channel(c) + at;
            int i = 0;
#if defined(__ARM_NEON)
            // The clamp as min and max: the same for every number, and NaN passes both as it passes the clamp.
            const float32x4_t most = vdupq_n_f32(kFloatMax), least = vdupq_n_f32(-kFloatMax);
            for (; i + 4 <= length; i += 4)
                vst1q_f32(x + i, vmaxq_f32(vminq_f32(vmulq_f32(vld1q_f32(x + i), vld1q_f32(gain + i)), most), least));
#endif
            for (; i < length; ++i)
                x[i] = std::clamp(x[i] * gain[i], -kFloatMax, kFloatMax);  // make-up must not push huge input to inf
        }
    };
    // A whole chunk with its length known to the compiler: its loops need no remainder.
    if (n == kMixChunk)
        apply(std::integral_constant<int, kMixChunk>{});
    else
        apply(n);
    if (mix > kMixAudible) notePeaks(peakReductionDb_, gr, n);
}

template <int Mode, bool Stereo, bool Summed, bool Given>
QM_WIDE_CLONES double ChainCompressor::processFrames(StereoBlock block, int frames, int channels,
                                                     const float* levelDb) noexcept {
    static_assert(kDetectRun % kMixChunk == 0);
    // In passes over up to kDetectRun frames: detector inputs (unless the levels are given), then
    // reductions (the mix plays no part in them); per mix chunk, as soon as its reductions are final,
    // the gains and the gain applied to each channel.
    float peak[Given ? 1 : kDetectRun], power[Given ? 1 : kDetectRun], reduction[kDetectRun];
    double sum = 0.0;
    for (int run = 0; run < frames; run += kDetectRun) {
        const int length = std::min(kDetectRun, frames - run);
        if constexpr (!Given) detectorInputs<Stereo>(block.left + run, block.right + run, length, peak, power);
        // The mix chunks whose reductions are final, in order, while the paths run on (the last one may
        // be short and waits for the end of the run).
        int chunk = 0;
        const auto applyFinished = [&](int done) __attribute__((always_inline)) {
            for (; chunk < length && (chunk + kMixChunk <= done || done == length); chunk += kMixChunk)
                applyChunk(block, channels, run + chunk, reduction + chunk, std::min(kMixChunk, length - chunk));
        };
        if constexpr (Given)
            sum = gainRun<Mode, Summed, true>(levelDb + run, nullptr, reduction, length, sum, applyFinished);
        else
            sum = gainRun<Mode, Summed, false>(peak, power, reduction, length, sum, applyFinished);
    }
    return sum;
}

template <bool Summed>
double ChainCompressor::processOfMode(StereoBlock block, int frames, const float* levelDb) noexcept {
    const int channels = block.aliased() ? std::min(channels_, 1) : channels_;
    if (levelDb) {  // no detector inputs to form: the channel count plays no part past them
        if (mode_ == 0) return processFrames<0, false, Summed, true>(block, frames, channels, levelDb);
        return mode_ == 1 ? processFrames<1, false, Summed, true>(block, frames, channels, levelDb)
                          : processFrames<kOtherMode, false, Summed, true>(block, frames, channels, levelDb);
    }
    const bool stereo = channels_ >= 2;
    if (mode_ == 0)
        return stereo ? processFrames<0, true, Summed, false>(block, frames, channels, nullptr)
                      : processFrames<0, false, Summed, false>(block, frames, channels, nullptr);
    if (mode_ == 1)
        return stereo ? processFrames<1, true, Summed, false>(block, frames, channels, nullptr)
                      : processFrames<1, false, Summed, false>(block, frames, channels, nullptr);
    return stereo ? processFrames<kOtherMode, true, Summed, false>(block, frames, channels, nullptr)
                  : processFrames<kOtherMode, false, Summed, false>(block, frames, channels, nullptr);
}

template <int Mode, int K>
QM_WIDE_CLONES void ChainCompressor::processLanes(ChainCompressor* const* compressors, float* const* samples,
                                                  int frames, const float* levelDb, double* sums) noexcept {
    using namespace chain_comp;
    // Per run: each one's reductions from the levels (a pass each; they vectorise), the paths of all side by
    // side, then each one's mix chunks. Every compressor's values see process's operations in its order.
    float reduction[K][kDetectRun];
    for (int run = 0; run < frames; run += kDetectRun) {
        const int length = std::min(kDetectRun, frames - run);
        ReleasePaths state[K];
        float release1[K], release2[K], attack[K];
        for (int j = 0; j < K; ++j) {
            const ChainCompressor& c = *compressors[j];
            std::copy(levelDb + run, levelDb + run + length, reduction[j]);
            softKneeReductionDbInPlace(reduction[j], length, c.thresholdDb_, c.kneeDb_, c.slope_);
            state[j] = c.paths_;
            release1[j] = c.release1Pole_, release2[j] = c.release2Pole_, attack[j] = c.attackPole_;
        }
        for (int k = 0; k < length; ++k) {
#pragma GCC unroll 4
            for (int j = 0; j < K; ++j)
                reduction[j][k] = state[j].template step<Mode>(reduction[j][k], release1[j], release2[j], attack[j]);
        }
        for (int j = 0; j < K; ++j) {
            ChainCompressor& c = *compressors[j];
            c.paths_ = state[j];
            if (length > 0) c.lastReductionDb_ = reduction[j][length - 1];
            if (sums)
                for (int k = 0; k < length; ++k) sums[j] += reduction[j][k];
            const int channels = std::min(c.channels_, 1);
            const StereoBlock block{samples[j], samples[j]};
            for (int chunk = 0; chunk < length; chunk += kMixChunk)
                c.applyChunk(block, channels, run + chunk, reduction[j] + chunk, std::min(kMixChunk, length - chunk));
        }
    }
}

void ChainCompressor::processTogether(ChainCompressor* const* compressors, float* const* samples, int count,
                                      int frames, const float* levelDb, float* means) noexcept {
    // Side by side only for distinct compressors of one mode (one given twice runs twice, in order).
    bool lanes = count >= 1 && count <= 3 && levelDb != nullptr;
    for (int j = 1; lanes && j < count; ++j)
        lanes = compressors[j]->mode_ == compressors[0]->mode_ && compressors[j] != compressors[0] &&
                compressors[j] != compressors[j - 1];
    if (!lanes) {
        for (int j = 0; j < count; ++j) {
            const StereoBlock block{samples[j], samples[j]};
            if (means)
                means[j] = compressors[j]->processWithMean(block, frames, levelDb);
            else
                compressors[j]->process(block, frames, levelDb);
        }
        return;
    }
    double sums[3] = {};
    double* summed = means ? sums : nullptr;
    const int mode = compressors[0]->mode_;
    const auto ofMode = [&](auto modeTag) {
        constexpr int M = decltype(modeTag)::value;
        if (count == 1) processLanes<M, 1>(compressors, samples, frames, levelDb, summed);
        else if (count == 2) processLanes<M, 2>(compressors, samples, frames, levelDb, summed);
        else processLanes<M, 3>(compressors, samples, frames, levelDb, summed);
    };
    if (mode == 0)
        ofMode(std::integral_constant<int, 0>{});
    else if (mode == 1)
        ofMode(std::integral_constant<int, 1>{});
    else
        ofMode(std::integral_constant<int, kOtherMode>{});
    if (means)
        for (int j = 0; j < count; ++j) means[j] = meanReduction(sums[j], frames);
}

void ChainCompressor::process(StereoBlock block, int frames) noexcept { processOfMode<false>(block, frames, nullptr); }

float ChainCompressor::processWithMean(StereoBlock block, int frames) noexcept {
    return processWithMean(block, frames, nullptr);
}

void ChainCompressor::process(StereoBlock block, int frames, const float* levelDb) noexcept {
    processOfMode<false>(block, frames, levelDb);
}

float ChainCompressor::processWithMean(StereoBlock block, int frames, const float* levelDb) noexcept {
    return meanReduction(processOfMode<true>(block, frames, levelDb), frames);
}

}  // namespace qm
