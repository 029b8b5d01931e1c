#include "design/StaticStages.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "analysis/Percentile.h"
#include "design/BlockRender.h"
#include "design/BlockRenders.h"
#include "design/DesignCache.h"
#include "design/DesignPass.h"
#include "engine/PlosiveGuard.h"
#include "engine/LogLanes.h"
#include "engine/SideBySide.h"
#include "engine/ToneHold.h"
#include "platform/LeadingNumber.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/FastMath.h"
#include "platform/CancelPoint.h"
#include "rack/dsp/Envelope.h"

namespace qm {

namespace {

constexpr double kExactButterworthQ = 0.70710678118654752;

bool voicedAt(const TakeAnalysis& analysis, std::int64_t sample) noexcept {
    const std::int64_t f = frameOf(analysis, sample);
    return f != kNoFrame && analysis.frameClasses[static_cast<std::size_t>(f)] == FrameClass::Voiced;
}


inline float sortedAt(const std::vector<float>& sorted, double q) noexcept {
    return sorted[pct::quantileIndex(sorted.size(), q)];
}

constexpr int bandBase(int kind) noexcept { return 13 + 8 * kind; }

}  // namespace

// ---- plosive guard ----

std::int64_t plosiveBlockLength(double rateHz) noexcept {
    const double d = std::floor(std::clamp(0.005 * rateHz, 0.0, 1.0e9));
    return d < 17.0 ? 16 : static_cast<std::int64_t>(d);
}

int plosiveBurstGap(double rateHz) noexcept {
    const double gap = std::floor(std::clamp(0.06 * rateHz, 0.0, 1.0e9) /
                                  static_cast<double>(plosiveBlockLength(rateHz)));
    return static_cast<int>(gap);
}

int countPlosiveBursts(const std::vector<float>& blockLevels, float thresholdDb, int gap) noexcept {
    int bursts = 0;
    int since = 1000;
    for (float level : blockLevels) {
        if (level > thresholdDb) {
            if (since >= gap) ++bursts;
            since = 0;
        } else if (since < 1000000) {
            ++since;
        }
    }
    return bursts;
}

float plosiveDetectorHz(float lowNote) noexcept { return std::clamp(0.8f * lowNote, 80.0f, 140.0f); }

PlosiveLevels plosiveLevels(const TakeAnalysis& analysis, const std::vector<float>& source, double rateHz,
                            float detectorHz) {
    BiquadCoeffs lowA, lowB;
    PlosiveGuard::designDetectorLowPass(rateHz, detectorHz, lowA, lowB);
    const BiquadCoeffs reference = PlosiveGuard::designReferenceBandPass(rateHz);
    const float attack = PlosiveGuard::envelopeAttackPole(rateHz);
    const float release = PlosiveGuard::envelopeReleasePole(rateHz);
    BiquadState stateA, stateB, stateRef;

    const std::int64_t d = plosiveBlockLength(rateHz);
    const std::int64_t blocks = static_cast<std::int64_t>(source.size()) / d;  // a partial last block counts not
    PlosiveLevels levels;
    levels.all.reserve(static_cast<std::size_t>(blocks));
    float eLow = 0.0f, eRef = 0.0f;
    // In pieces: the filters and envelopes (serial), then both levels in dB (they vectorise), then
    // their difference's largest value.
    constexpr std::int64_t kPiece = 256;
    float low[kPiece], ref[kPiece];
    for (std::int64_t b = 0; b < blocks; ++b) {
        oxl::cancelPoint();
        float blockMax = -200.0f;
        const std::int64_t start = b * d;
        for (std::int64_t piece = start; piece < start + d; piece += kPiece) {
            const std::int64_t n = std::min(kPiece, start + d - piece);
            const auto envelopes = [&](std::int64_t i, double y, double mid) {
                eLow = envelopeStep(eLow, static_cast<float>(std::fabs(y)), attack, release);
                eRef = envelopeStep(eRef, static_cast<float>(std::fabs(mid)), attack, release);
                low[i] = eLow + 1e-15f;
                ref[i] = eRef + 1e-7f + 1e-15f;
            };
#if defined(QM_VECTOR_LANES)
            // The low-pass's first section and the reference band hear the same sample: one lane pair.
            BiquadPair first(lowA, reference, stateA, stateRef);
            for (std::int64_t i = 0; i < n; ++i) {
                const double x = source[static_cast<std::size_t>(piece + i)];
                const Double2 y = first.step(Double2{x, x});
                envelopes(i, stateB.step(lowB, y[0]), y[1]);
            }
            first.store(stateA, stateRef);
#else
            for (std::int64_t i = 0; i < n; ++i) {
                const double x = source[static_cast<std::size_t>(piece + i)];
                envelopes(i, stateB.step(lowB, stateA.step(lowA, x)), stateRef.step(reference, x));
            }
#endif
            for (std::int64_t i = 0; i < n; ++i) low[i] = ampToDb(low[i]);
            for (std::int64_t i = 0; i < n; ++i) ref[i] = ampToDb(ref[i]);
            for (std::int64_t i = 0; i < n; ++i) blockMax = std::max(blockMax, low[i] - ref[i]);
        }
        levels.all.push_back(blockMax);
        if (voicedAt(analysis, start + d - 1)) levels.vowels.push_back(blockMax);
    }
    return levels;
}

void designPlosiveGuard(const TakeAnalysis& analysis, const std::vector<float>& take,
                        const std::vector<float>& key, ChainSettings& block, double rateHz, float lowNote) {
    const std::vector<float>& source = key.size() == take.size() ? key : take;
    designPlosiveGuard(plosiveLevels(analysis, source, rateHz, plosiveDetectorHz(lowNote)), block, rateHz, lowNote);
}

void designPlosiveGuard(const PlosiveLevels& levels, ChainSettings& block, double rateHz, float lowNote) {
    block[cs::kPlosiveSplitHz] = std::clamp(1.5f * lowNote, 250.0f, 300.0f);
    block[cs::kPlosiveDetectorHz] = plosiveDetectorHz(lowNote);
    if (levels.vowels.size() < 50) {
        block[cs::kPlosiveThresholdDb] = 40.0f;
        block[cs::kPlosiveRangeDb] = 0.0f;
        return;
    }
    // Clear of the vowels' own low band: at their 93rd percentile the guard took the low body off 7 % of
    // the voiced blocks, syllable onsets among them, and left each of them peakier than it came in.
    constexpr float kClearOfVowelsDb = 6.0f;
    const float threshold = std::clamp(pct::quantile(levels.vowels, 0.93) + kClearOfVowelsDb, -24.0f, 6.0f);
    block[cs::kPlosiveThresholdDb] = threshold;
    const int bursts = countPlosiveBursts(levels.all, threshold, plosiveBurstGap(rateHz));
    block[cs::kPlosiveBursts] = static_cast<float>(bursts);
    block[cs::kPlosiveRangeDb] = bursts > 0 ? 28.0f : 8.0f;
    block[cs::kPlosiveDepthDb] = bursts > 0 ? 12.0f : 0.0f;
}

namespace {

// The guard as the engine sets the live one from the block.
struct GuardSettings {
    float splitHz, detectorHz, thresholdDb, rangeDb, extraDb;
};

GuardSettings guardSettings(const ChainSettings& block) noexcept {
    GuardSettings g;
    g.splitHz = std::clamp(block[cs::kPlosiveSplitHz], 60.0f, 400.0f);
    const float keyHz = block[cs::kPlosiveDetectorHz];
    g.detectorHz = std::clamp(keyHz > 0.0f ? keyHz : std::min(0.5f * g.splitHz, 80.0f), 40.0f, 400.0f);
    g.thresholdDb = block[cs::kPlosiveThresholdDb];
    g.rangeDb = std::max(block[cs::kPlosiveRangeDb], 0.0f);
    g.extraDb = std::clamp(block[cs::kPlosiveDepthDb], 0.0f, 24.0f);
    return g;
}

}  // namespace

bool plosiveStageReadsKey(const FrontEndMemo& memo, const ChainSettings& block, double rateHz, float lowNote) {
    const float detectorHz = plosiveDetectorHz(lowNote);
    if (!memo.levelsHeld || std::memcmp(&memo.detectorHz, &detectorHz, sizeof detectorHz) != 0) return true;
    ChainSettings decided = block;
    designPlosiveGuard(memo.levels, decided, rateHz, lowNote);
    // No render, or one that hears the take itself; a keyed render reads it.
    return decided[cs::kPlosiveRangeDb] > 0.0f && decided[cs::kPlosiveDetectorHz] > 0.0f;
}

void designPlosiveStage(PassState& pass, ChainSettings& block) {
    // The key is the trimmed take the front end's memo was made from: its measure serves the loop's
    // later passes with the same trim.
    FrontEndMemo* memo = pass.context.prefix ? &pass.context.prefix->front : nullptr;
    // A skipped key (see plosiveStageReadsKey) counts as there: its measure is held and no keyed render
    // follows.
    const bool skipped = memo && pass.plosiveKeySkipped;
    const bool keyedMeasure = pass.plosiveKey.size() == pass.work.size() || skipped;
    const float detectorHz = plosiveDetectorHz(pass.lowNote);
    const bool sameSource = memo && memo->held && keyedMeasure &&
                            std::memcmp(&memo->key[0], &block[cs::kInputTrimDb], sizeof(float)) == 0;
    if (sameSource && memo->levelsHeld &&
        std::memcmp(&memo->detectorHz, &detectorHz, sizeof detectorHz) == 0) {
        designPlosiveGuard(memo->levels, block, pass.rate, pass.lowNote);
    } else {
        PlosiveLevels levels =
            plosiveLevels(pass.analysis, keyedMeasure ? pass.plosiveKey : pass.work, pass.rate, detectorHz);
        designPlosiveGuard(levels, block, pass.rate, pass.lowNote);
        if (sameSource) {
            memo->levels = std::move(levels);
            memo->detectorHz = detectorHz;
            memo->levelsHeld = true;
        }
    }
    if (block[cs::kPlosiveRangeDb] > 0.0f) {
        const GuardSettings g = guardSettings(block);
        const float keyHz = block[cs::kPlosiveDetectorHz];
        const float detector = g.detectorHz, threshold = g.thresholdDb, range = g.rangeDb, extra = g.extraDb;
        PlosiveGuard guard;
        guard.prepare(1, pass.rate);
        guard.set(g.splitHz, detector, threshold, range);
        guard.extraReductionDb = extra;
        // A key of another length would be read past its end: the guard then hears the take itself.
        const bool keyed = keyHz > 0.0f && keyedMeasure;
        const float* start = pass.work.data();
        if (keyed && sameSource) {
            // The gains from the key a block at a time, each block's applied at once: the detector and
            // the split keep states of their own, so this is what the gains made first over the whole
            // take and applied after would give, without a take-long buffer of them.
            std::vector<float> gains(static_cast<std::size_t>(std::max<std::int64_t>(pass.blockSize, 1)));
            forBlocks(pass.work, pass.blockSize, [&](StereoBlock piece, int frames) {
                guard.keyGains(pass.plosiveKey.data() + (piece.left - start), gains.data(), frames);
                guard.applyGains(piece, frames, gains.data());
            });
        } else {
            forBlocks(pass.work, pass.blockSize, [&](StereoBlock piece, int frames) {
                const float* key = keyed ? pass.plosiveKey.data() + (piece.left - start) : nullptr;
                guard.process(piece, frames, key);
            });
        }
    }
    std::vector<float>().swap(pass.plosiveKey);
    pass.plosiveKeySkipped = false;
}

// ---- dynamic EQ bands ----

void setupDetector(DynamicDetector& detector, int bandType, double rateHz, double hz, double q) noexcept {
    detector.attack = static_cast<float>(std::exp(-1.0 / (0.002 * rateHz)));
    detector.release = static_cast<float>(std::exp(-1.0 / (0.05 * rateHz)));
    detector.state.reset();
    // The cookbook designer holds every corner to 5 Hz .. 0.4995 rate.
    if (bandType == 2) {
        detector.filter = designCookbookBiquad(kBiquadHighPass, rateHz, hz / 1.2, kExactButterworthQ, 0.0);
    } else if (bandType == 1) {
        detector.filter =
            designCookbookBiquad(kBiquadLowPass, rateHz, std::min(0.45 * rateHz, 1.2 * hz), kExactButterworthQ, 0.0);
    } else {
        const double bandQ = std::isnan(q) ? 0.7 : std::clamp(q, 0.7, 4.0);
        detector.filter = designCookbookBiquad(kBiquadBandPass, rateHz, hz, bandQ, 0.0);
    }
}

namespace {

// Whether block b's levels are kept: a voiced block of the mask whose last sample lies in a voiced frame.
bool countedBlock(const TakeAnalysis& analysis, const std::vector<std::uint8_t>& blockMask, std::int64_t b,
                  std::int64_t blockLength) noexcept {
    const auto bi = static_cast<std::size_t>(b);
    return bi < blockMask.size() && blockMask[bi] != 0 && voicedAt(analysis, (b + 1) * blockLength - 1);
}

// detectorLevelsOf with F whole-signal envelopes: N (one per detector) or 1 (shared by all, stepped
// with the first detector's times).
template <std::size_t N, std::size_t F>
void detectorPass(const TakeAnalysis& analysis, const float* signal, std::int64_t count, std::int64_t blockLength,
                  const std::vector<std::uint8_t>& blockMask, const std::array<DynamicDetector*, N>& detectors,
                  const std::array<std::vector<float>*, N>& levels) {
    static_assert(F == N || F == 1);
    const std::int64_t blocks = count / blockLength;
    for (std::vector<float>* l : levels) l->reserve(static_cast<std::size_t>(blocks));
    float eBand[N] = {}, eFull[F] = {};
    // In pieces: the filters and the envelopes (serial), then their levels in dB (they vectorise).
    constexpr std::int64_t kPiece = 256;
    float band[N][kPiece], full[F][kPiece];
    for (std::int64_t b = 0; b < blocks; ++b) {
        oxl::cancelPoint();
        double sum[N] = {};
        const std::int64_t start = b * blockLength;
        const bool counted = countedBlock(analysis, blockMask, b, blockLength);
        for (std::int64_t piece = start; piece < start + blockLength; piece += kPiece) {
            const std::int64_t n = std::min(kPiece, start + blockLength - piece);
            for (std::int64_t i = 0; i < n; ++i) {
                const float x = signal[piece + i];
                const auto whole = [&](std::size_t d) {
                    eFull[d] = envelopeStep(eFull[d], std::fabs(x), detectors[d]->attack, detectors[d]->release);
                    full[d][i] = eFull[d] + 1e-7f + 1e-15f;
                };
                for (std::size_t d = 0; d < N; ++d) {
                    DynamicDetector& detector = *detectors[d];
                    const double y = detector.state.step(detector.filter, x);
                    eBand[d] = envelopeStep(eBand[d], static_cast<float>(std::fabs(y)), detector.attack,
                                            detector.release);
                    // Each detector's own beside its band (one detector: the shared one is its own).
                    if constexpr (F == N) whole(d);
                    band[d][i] = eBand[d] + 1e-7f + 1e-15f;
                }
                if constexpr (F != N) whole(0);
            }
            if (!counted) continue;  // the envelopes move on; nobody reads this block's levels
            for (std::size_t d = 0; d < F; ++d)
                for (std::int64_t i = 0; i < n; ++i) full[d][i] = ampToDb(full[d][i]);
            for (std::size_t d = 0; d < N; ++d) {
                const float* whole = full[F == 1 ? 0 : d];
                for (std::int64_t i = 0; i < n; ++i) band[d][i] = ampToDb(band[d][i]);
                for (std::int64_t i = 0; i < n; ++i) sum[d] += static_cast<double>(band[d][i]) - whole[i];
            }
        }
        if (counted)
            for (std::size_t d = 0; d < N; ++d)
                levels[d]->push_back(static_cast<float>(sum[d] / static_cast<double>(blockLength)));
    }
}

#if defined(QM_VECTOR_LANES)
// Two detectors in vector lanes: both filters as one lane pair, and the two band envelopes and the whole
// signal's (F of them) as one vector of four floats {band 0, band 1, whole 0, whole 1}. Each lane takes
// the scalar pass's operations in its order, so the levels are bit for bit detectorPass<2, F>'s. Both
// detectors' level sums run as one pair too, instead of one serial sum after the other. One detector
// may come twice with the second's levels null.
template <std::size_t F>
void detectorPairPass(const TakeAnalysis& analysis, const float* signal, std::int64_t count, std::int64_t blockLength,
                      const std::vector<std::uint8_t>& blockMask, const std::array<DynamicDetector*, 2>& detectors,
                      const std::array<std::vector<float>*, 2>& levels) {
    static_assert(F == 2 || F == 1);
    const std::int64_t blocks = count / blockLength;
    for (std::vector<float>* l : levels)
        if (l) l->reserve(static_cast<std::size_t>(blocks));
    if (blocks < 1) return;
    const DynamicDetector& first = *detectors[0];
    const DynamicDetector& second = *detectors[1];
    const DynamicDetector& whole = F == 2 ? second : first;  // the fourth lane's times
    BiquadPair filters(first.filter, second.filter, first.state, second.state);
    const Float4 attack = {first.attack, second.attack, first.attack, whole.attack};
    const Float4 release = {first.release, second.release, first.release, whole.release};
    Float4 e = {0.0f, 0.0f, 0.0f, 0.0f};
    typedef std::int32_t Bits4 __attribute__((vector_size(16)));
    const Bits4 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    constexpr int kPiece = 256;
    // Each piece's levels are summed beside the next piece's filters (the sum is a serial chain of its
    // own), in the same order: env[pending] waits for that while env[1 - pending] fills.
    float env[2][kPiece][4];
    int pending = 0, pendingCount = 0;
    std::int64_t pendingBlock = -1;  // the block whose last piece is pending, else -1
    Double2 sum = {0.0, 0.0};
    const auto finishBlock = [&](std::int64_t b) {
        if (countedBlock(analysis, blockMask, b, blockLength))
            for (std::size_t d = 0; d < 2; ++d)
                if (levels[d]) levels[d]->push_back(static_cast<float>(sum[d] / static_cast<double>(blockLength)));
        sum = Double2{0.0, 0.0};
    };
    const auto addLevels = [&](int i) {
        const float* db = env[pending][i];
        const Float4 v = loadLanes<Float4>(db);
        const Double2 bandDb = widenLow(v);
        const Double2 wholeDb = F == 2 ? widenHigh(v) : Double2{db[2], db[2]};
        sum += bandDb - wholeDb;
    };
    for (std::int64_t b = 0; b < blocks; ++b) {
        oxl::cancelPoint();
        const std::int64_t start = b * blockLength;
        const bool counted = countedBlock(analysis, blockMask, b, blockLength);
        for (std::int64_t piece = start; piece < start + blockLength; piece += kPiece) {
            const int n = static_cast<int>(std::min<std::int64_t>(kPiece, start + blockLength - piece));
            float (*out)[4] = env[1 - pending];
            const float* x = signal + piece;
            sideBySide(
                n,
                [&](int i) {
                    const double xd = x[i];
                    const Double2 y = filters.step(Double2{xd, xd});
                    // |y| as a float is |float(y)|: the rounding is the same on both sides of 0.
                    const Float2 band = __builtin_convertvector(y, Float2);
                    const Float4 both = __builtin_shufflevector(band, Float2{x[i], x[i]}, 0, 1, 2, 3);
                    const Float4 v = std::bit_cast<Float4>(std::bit_cast<Bits4>(both) & magnitude);
                    e = envelopeStepOf(e, v, attack, release);
                    storeLanes(out[i], e + 1e-7f + 1e-15f);
                },
                pendingCount, addLevels);
            if (pendingBlock >= 0) finishBlock(pendingBlock);
            if (!counted) {
                // The envelopes move on; nobody reads this block's levels (nor sums them: the sum
                // stays as the last finished block left it, at 0).
                pendingCount = 0;
                pendingBlock = -1;
                continue;
            }
            float* flat = &out[0][0];
            for (int k = 0; k < 4 * n; ++k) flat[k] = ampToDb(flat[k]);
            pending = 1 - pending;
            pendingCount = n;
            pendingBlock = piece + n == start + blockLength ? b : -1;
        }
    }
    for (int i = 0; i < pendingCount; ++i) addLevels(i);
    if (pendingBlock >= 0) finishBlock(pendingBlock);
    filters.store(detectors[0]->state, detectors[1]->state);
}
#endif

#if defined(__ARM_NEON) && !defined(__aarch64__)
// armv7 has no double lanes: the filters stay scalar doubles, and the envelopes (the bands' and the
// whole signal's, lanes {band 0, band 1, whole 0, whole 1} as in detectorPairPass) step in NEON float
// lanes with the scalar step's operations in its order, their levels in dB four at a time. NEON reads
// and writes subnormals as 0, the one difference from the scalar pass: an envelope that small still
// gains 1e-7 before its logarithm.
template <std::size_t F>
void detectorLanesPass(const TakeAnalysis& analysis, const float* signal, std::int64_t count,
                       std::int64_t blockLength, const std::vector<std::uint8_t>& blockMask,
                       const std::array<DynamicDetector*, 2>& detectors,
                       const std::array<std::vector<float>*, 2>& levels) {
    static_assert(F == 2 || F == 1);
    const std::int64_t blocks = count / blockLength;
    for (std::vector<float>* l : levels) l->reserve(static_cast<std::size_t>(blocks));
    DynamicDetector& first = *detectors[0];
    DynamicDetector& second = *detectors[1];
    const DynamicDetector& whole = F == 2 ? second : first;  // the fourth lane's times
    const float32x4_t attack = {first.attack, second.attack, first.attack, whole.attack};
    const float32x4_t release = {first.release, second.release, first.release, whole.release};
    const float32x4_t one = vdupq_n_f32(1.0f);
    float32x4_t e = vdupq_n_f32(0.0f);
    const BiquadCoeffs c0 = first.filter, c1 = second.filter;
    BiquadState s0 = first.state, s1 = second.state;
    constexpr std::int64_t kPiece = 256;
    alignas(16) float lanes[kPiece][4];
    for (std::int64_t b = 0; b < blocks; ++b) {
        oxl::cancelPoint();
        double sum0 = 0.0, sum1 = 0.0;
        const std::int64_t start = b * blockLength;
        const bool counted = countedBlock(analysis, blockMask, b, blockLength);
        for (std::int64_t piece = start; piece < start + blockLength; piece += kPiece) {
            const int n = static_cast<int>(std::min(kPiece, start + blockLength - piece));
            const float* x = signal + piece;
            // The filters (serial, in VFP), each sample's four lane inputs through memory.
            for (int i = 0; i < n; ++i) {
                lanes[i][0] = static_cast<float>(s0.step(c0, x[i]));
                lanes[i][1] = static_cast<float>(s1.step(c1, x[i]));
                lanes[i][2] = x[i];
                lanes[i][3] = x[i];
            }
            for (int i = 0; i < n; ++i) {
                const float32x4_t v = vabsq_f32(vld1q_f32(lanes[i]));
                // GCC would run an intrinsic's float comparison lane by lane here: the instruction itself.
                uint32x4_t above;
                __asm__("vcgt.f32 %q0, %q1, %q2" : "=w"(above) : "w"(v), "w"(e));
                const float32x4_t c = vbslq_f32(above, attack, release);
                e = vaddq_f32(vmulq_f32(c, e), vmulq_f32(vsubq_f32(one, c), v));
                vst1q_f32(lanes[i], vaddq_f32(vaddq_f32(e, vdupq_n_f32(1e-7f)), vdupq_n_f32(1e-15f)));
            }
            if (!counted) continue;  // the envelopes move on; nobody reads this block's levels
            float* flat = &lanes[0][0];
            scaledLog2Lanes(flat, flat, 4 * n, 0.0f, 6.0206f);  // ampToDb of each
            for (int i = 0; i < n; ++i) {
                sum0 += static_cast<double>(lanes[i][0]) - lanes[i][2];
                sum1 += static_cast<double>(lanes[i][1]) - lanes[i][F == 2 ? 3 : 2];
            }
        }
        if (!counted) continue;
        levels[0]->push_back(static_cast<float>(sum0 / static_cast<double>(blockLength)));
        levels[1]->push_back(static_cast<float>(sum1 / static_cast<double>(blockLength)));
    }
    first.state = s0;
    second.state = s1;
}
#endif

// detectorLevels of N detectors over the same signal, each in its own order of operations; their
// filter and envelope recurrences are independent, so they run side by side. The whole signal's
// envelope depends on the signal and the envelope times alone: detectors with the same times share it
// (the same operations on the same values give the same bits).
template <std::size_t N>
void detectorLevelsOf(const TakeAnalysis& analysis, const float* signal, std::int64_t count, std::int64_t blockLength,
                      const std::vector<std::uint8_t>& blockMask, const std::array<DynamicDetector*, N>& detectors,
                      const std::array<std::vector<float>*, N>& levels) {
    for (std::vector<float>* l : levels) l->clear();
    if (blockLength < 1 || signal == nullptr || count < blockLength) return;
    bool sameTimes = true;
    for (const DynamicDetector* d : detectors)
        sameTimes = sameTimes && d->attack == detectors[0]->attack && d->release == detectors[0]->release;
#if defined(QM_VECTOR_LANES)
    if constexpr (N == 1) {
        // One detector in both lanes: the lanes cost what the scalar steps cost, and the pass's
        // overlap of sums and filters comes with them.
        detectorPairPass<1>(analysis, signal, count, blockLength, blockMask, {detectors[0], detectors[0]},
                            {levels[0], nullptr});
        return;
    } else if constexpr (N == 2) {
        if (sameTimes)
            detectorPairPass<1>(analysis, signal, count, blockLength, blockMask, detectors, levels);
        else
            detectorPairPass<2>(analysis, signal, count, blockLength, blockMask, detectors, levels);
        return;
    }
#elif defined(__ARM_NEON)
    // One detector keeps the scalar pass: its single filter leaves the lanes nothing to gain.
    if constexpr (N == 2) {
        if (sameTimes)
            detectorLanesPass<1>(analysis, signal, count, blockLength, blockMask, detectors, levels);
        else
            detectorLanesPass<2>(analysis, signal, count, blockLength, blockMask, detectors, levels);
        return;
    }
#endif
    if (sameTimes)
        detectorPass<N, 1>(analysis, signal, count, blockLength, blockMask, detectors, levels);
    else
        detectorPass<N, N>(analysis, signal, count, blockLength, blockMask, detectors, levels);
}

}  // namespace

std::vector<float> detectorLevels(const TakeAnalysis& analysis, const float* signal, std::int64_t count,
                                  std::int64_t blockLength, const std::vector<std::uint8_t>& blockMask,
                                  DynamicDetector& detector) {
    std::vector<float> levels;
    detectorLevelsOf<1>(analysis, signal, count, blockLength, blockMask, {&detector}, {&levels});
    return levels;
}

void detectorLevels(const TakeAnalysis& analysis, const float* signal, std::int64_t count, std::int64_t blockLength,
                    const std::vector<std::uint8_t>& blockMask, DynamicDetector& first, DynamicDetector& second,
                    std::vector<float>& firstLevels, std::vector<float>& secondLevels) {
    detectorLevelsOf<2>(analysis, signal, count, blockLength, blockMask, {&first, &second},
                        {&firstLevels, &secondLevels});
}

std::vector<float> dynamicBandLevels(const TakeAnalysis& analysis, const float* signal, std::int64_t count,
                                     std::int64_t blockLength, const std::vector<std::uint8_t>& blockMask,
                                     int kind, const ChainSettings& block, double rateHz) {
    DynamicDetector detector;
    setupBandDetector(detector, kind, block, rateHz);
    return detectorLevels(analysis, signal, count, blockLength, blockMask, detector);
}

void setupBandDetector(DynamicDetector& detector, int kind, const ChainSettings& block, double rateHz) noexcept {
    const int base = bandBase(kind);
    const float type = block[base + 1];
    const int bandType = std::isfinite(type) ? static_cast<int>(std::clamp(type, -1.0f, 100.0f)) : 0;
    setupDetector(detector, bandType, rateHz, block[base + 2], block[base + 4]);
}

void setDynamicBand(std::vector<float>& levels, int kind, ChainSettings& block, float depthScale) noexcept {
    const int base = bandBase(kind);
    block[base + 6] = 0.0f;
    if (levels.size() < 100) return;
    std::sort(levels.begin(), levels.end(), pct::ascendingNanLast);
    const float p50 = sortedAt(levels, 0.50), p65 = sortedAt(levels, 0.65), p75 = sortedAt(levels, 0.75);
    const float p80 = sortedAt(levels, 0.80), p95 = sortedAt(levels, 0.95), p98 = sortedAt(levels, 0.98);
    float depth = 0.0f;
    if (kind == kDynamicLow) {
        if (p95 - p50 > 5.0f) {
            depth = depthScale * std::clamp(0.8f * (p95 - p75), 2.0f, 6.0f);
            block[base + 7] = p75;
        }
    } else if (kind == kDynamicMud) {
        const float mudGain = block[cs::kToneFitResults + 1];
        const float bodyGain = block[cs::kToneFitResults];
        float v = std::clamp(p95 - p65, 2.0f, mudGain < -4.0f ? 8.0f : 6.0f);
        if (bodyGain <= 0.5f && mudGain > -0.5f) v *= 0.6f;
        depth = depthScale * v;
        block[base + 7] = p65;
    } else if (kind == kDynamicPresence) {
        const float spread = p98 - p80;
        block[cs::kDesignerWorking] = spread;
        depth = depthScale * std::clamp(spread, 1.5f, 4.0f);
        block[base + 7] = p80;
        const float gain = block[base + 3];
        if (gain > 3.0f) {
            block[base + 6] = 0.0f;
            return;  // a strong fitted lift keeps its static form and its on flag
        }
        if (gain > 1.0f) depth *= 0.4f;
    } else {
        return;
    }
    block[base + 6] = depth;
    if (depth > 0.01f) block[base] = 1.0f;
}

void calibrateDynamic(const TakeAnalysis& analysis, const float* signal, std::int64_t count,
                      std::int64_t blockLength, const std::vector<std::uint8_t>& blockMask, int kind,
                      ChainSettings& block, double rateHz, float depthScale) {
    std::vector<float> levels =
        dynamicBandLevels(analysis, signal, count, blockLength, blockMask, kind, block, rateHz);
    setDynamicBand(levels, kind, block, depthScale);
}

void calibrateDynamicPair(const TakeAnalysis& analysis, const float* signal, std::int64_t count,
                          std::int64_t blockLength, const std::vector<std::uint8_t>& blockMask, int firstKind,
                          int secondKind, ChainSettings& block, double rateHz, float depthScale) {
    DynamicDetector first, second;
    setupBandDetector(first, firstKind, block, rateHz);
    setupBandDetector(second, secondKind, block, rateHz);
    std::vector<float> firstLevels, secondLevels;
    detectorLevels(analysis, signal, count, blockLength, blockMask, first, second, firstLevels, secondLevels);
    setDynamicBand(firstLevels, firstKind, block, depthScale);
    setDynamicBand(secondLevels, secondKind, block, depthScale);
}

// ---- tone hold ----

HoldStats holdWindowStats(const HoldFrames& frames, double windowSeconds) {
    HoldStats stats;
    if (frames.hop < 1 || frames.classes == nullptr) return stats;
    const std::int64_t total = static_cast<std::int64_t>(std::min(frames.body.size(), frames.mids.size()));
    const std::int64_t e = std::max<std::int64_t>(
        2, static_cast<std::int64_t>(std::floor(windowSeconds * frames.rate)) / frames.hop);
    const std::int64_t minVoiced =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(0.4 * frames.rate)) / frames.hop);
    const std::int64_t step = std::max<std::int64_t>(1, e / 2);
    std::vector<double> values;
    for (std::int64_t start = 0; start + e <= total; start += step) {
        double body = 0.0, mids = 0.0;
        std::int64_t voiced = 0;
        for (std::int64_t f = start; f < start + e; ++f) {
            const std::size_t fi = static_cast<std::size_t>(f);
            if (fi >= frames.classes->size() || (*frames.classes)[fi] != FrameClass::Voiced) continue;
            body += frames.body[fi];
            mids += frames.mids[fi];
            ++voiced;
        }
        if (voiced >= minVoiced && mids > 0.0) values.push_back(10.0 * std::log10((body + 1e-20) / (mids + 1e-20)));
    }
    stats.windows = static_cast<int>(values.size());
    if (values.size() <= 3) return stats;
    double mean = 0.0;
    for (double v : values) mean += v;
    mean /= static_cast<double>(values.size());
    double squares = 0.0;
    for (double v : values) squares += (v - mean) * (v - mean);
    stats.unevennessDb = std::sqrt(squares / static_cast<double>(values.size() - 1));
    std::sort(values.begin(), values.end());
    stats.medianDb = values[pct::upperMiddleIndex(values.size())];
    return stats;
}

float holdReachOverride(const char* text) noexcept {
    double value = 0.0;
    // Not finite counts as unreadable: a NaN reach would survive the clamp and reach the live hold.
    if (!oxl::parseLeadingNumber(text, value) || !std::isfinite(value)) return 0.0f;
    return static_cast<float>(std::clamp(value, 0.0, 6.0));
}

void designToneHold(const TakeAnalysis& analysis, const std::vector<float>& take, ChainSettings& block,
                    double rateHz) {
    block[cs::kToneHoldTargetDb] = 0.0f;
    block[cs::kToneHoldReachDb] = 0.0f;
    block[cs::kToneHoldGateDb] = block[cs::kRiderGateDb];
    block[cs::kBalanceUnevennessDb] = -99.0f;
    const std::int64_t n = static_cast<std::int64_t>(take.size());
    const std::int64_t hop = analysis.hopSize;
    if (hop < 1 || analysis.frameClasses.empty() || n < static_cast<std::int64_t>(std::floor(3.0 * rateHz)))
        return;

    const std::int64_t frameCount =
        std::min(n / hop, static_cast<std::int64_t>(analysis.frameClasses.size()));
    HoldFrames frames;
    frames.body.assign(static_cast<std::size_t>(frameCount), 0.0);
    frames.mids.assign(static_cast<std::size_t>(frameCount), 0.0);
    frames.classes = &analysis.frameClasses;
    frames.hop = hop;
    frames.rate = rateHz;
    const BiquadCoeffs bodyHigh = designCookbookBiquad(kBiquadHighPass, rateHz, 100.0, kExactButterworthQ, 0.0);
    const BiquadCoeffs bodyLow = designCookbookBiquad(kBiquadLowPass, rateHz, 400.0, kExactButterworthQ, 0.0);
    const BiquadCoeffs midsHigh = designCookbookBiquad(kBiquadHighPass, rateHz, 500.0, kExactButterworthQ, 0.0);
    const BiquadCoeffs midsLow = designCookbookBiquad(kBiquadLowPass, rateHz, 2000.0, kExactButterworthQ, 0.0);
    // Frame by frame: each band's squares summed in sample order.
#if defined(QM_VECTOR_LANES)
    // Body and mids as lane pairs: the two high-passes, then the two low-passes.
    BiquadPair high(bodyHigh, midsHigh, BiquadState{}, BiquadState{});
    BiquadPair low(bodyLow, midsLow, BiquadState{}, BiquadState{});
    for (std::int64_t f = 0; f < frameCount; ++f) {
        oxl::cancelPoint();
        Double2 sums = {0.0, 0.0};
        const float* x = take.data() + f * hop;
        for (std::int64_t i = 0; i < hop; ++i) {
            const double v = x[i];
            const Double2 y = low.step(high.step(Double2{v, v}));
            sums += y * y;
        }
        frames.body[static_cast<std::size_t>(f)] = sums[0];
        frames.mids[static_cast<std::size_t>(f)] = sums[1];
    }
#else
    BiquadState s[4];
    for (std::int64_t f = 0; f < frameCount; ++f) {
        oxl::cancelPoint();
        double bodySum = 0.0, midsSum = 0.0;
        const float* x = take.data() + f * hop;
        for (std::int64_t i = 0; i < hop; ++i) {
            const double body = s[1].step(bodyLow, s[0].step(bodyHigh, x[i]));
            const double mids = s[3].step(midsLow, s[2].step(midsHigh, x[i]));
            bodySum += body * body;
            midsSum += mids * mids;
        }
        frames.body[static_cast<std::size_t>(f)] = bodySum;
        frames.mids[static_cast<std::size_t>(f)] = midsSum;
    }
#endif

    const HoldStats wide = holdWindowStats(frames, 2.5);
    const HoldStats narrow = holdWindowStats(frames, 1.25);
    if (wide.windows < 4 || narrow.windows < 4) return;
    block[cs::kToneHoldTargetDb] = static_cast<float>(wide.medianDb);
    block[cs::kBalanceUnevennessDb] = static_cast<float>(wide.unevennessDb);
    block[cs::kToneHoldReachDb] = static_cast<float>(std::clamp(narrow.unevennessDb - 2.2, 0.0, 2.5));
    if (const char* text = std::getenv("QM_HOLD_REACH")) block[cs::kToneHoldReachDb] = holdReachOverride(text);
}

void designToneHoldStage(PassState& pass, ChainSettings& block) {
    designToneHold(pass.analysis, pass.work, block, pass.rate);
    if (!(block[cs::kToneHoldReachDb] > 0.0f)) return;
    ToneHold hold;
    hold.prepare(1, pass.rate);
    hold.targetDb = block[cs::kToneHoldTargetDb];
    hold.gateDb = block[cs::kToneHoldGateDb];
    hold.reachDb = std::clamp(block[cs::kToneHoldReachDb], 0.0f, 6.0f);
    forBlocks(pass.work, pass.blockSize, [&](StereoBlock piece, int frames) { hold.process(piece, frames); });
}

// ---- saturation ----

void designSaturationSettings(PassState& pass, ChainSettings& block) {
    const int c = cs::kSaturation;
    block[c] = 0.0f;
    block[c + 1] = pass.row.g[49];
    block[c + 2] = pass.row.g[50];
    block[c + 3] = pass.analysis.topFrequency >= 9000.0f ? pass.row.g[70] : 0.0f;
    block[c + 4] = std::clamp(0.55f * pass.analysis.sibilanceFrequency, 2800.0f, 4500.0f);
    levelHistogram(pass.analysis, pass.work, block);
}

void designSaturation(PassState& pass, ChainSettings& block) {
    const int c = cs::kSaturation;
    designSaturationSettings(pass, block);
    saturateTake(pass.work, pass.blockSize, &block.v[c], std::clamp(block[c + 2], 0.0f, 1.0f),
                 std::clamp(block[c + 3], 0.0f, 1.0f), pass.rate);
}

}  // namespace qm
