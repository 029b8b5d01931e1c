#include "design/BankDesign.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "analysis/Percentile.h"
#include "design/BlockRender.h"
#include "design/DeEsserCalibration.h"
#include "design/SectionChains.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/VectorLanes.h"
#include "rack/dsp/WideClones.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

constexpr int kDecimation = BankTrace::kDecimation;
// The trace runs over pieces of the take, one piece per cancel point.
constexpr std::size_t kTracePiece = 32;  // trace samples
constexpr std::size_t kTracePieceFrames = kTracePiece * kDecimation;
constexpr std::size_t kMinVowelWindows = 21;
constexpr std::size_t kMinEssWindows = 20;
constexpr std::size_t kMinVowelValues = 201;
constexpr std::size_t kMinEssValues = 51;
constexpr std::size_t kMinCutValues = 51;
constexpr float kNoLevelDb = -99.0f;
constexpr float kHugeDb = std::numeric_limits<float>::max();
// Halvings of the threshold searches. The renders' corrections then move a threshold by up to a dB or
// so (the searches judge a quarter-rate trace, the corrections the render), so finer halvings bought
// nothing: nine for the tonal set (three rounds of three) and eight for the sibilant set (four sweeps of
// two) leave cells of 0.03-0.15 dB.
constexpr int kTonalBisections = 9;
constexpr int kSibilantBisections = 8;
constexpr float kVowelCutLimitDb = 0.15f;
constexpr int kCorrectionPasses = 3;
constexpr int kSearchedAtOnce = 2;  // bands whose searches share one trace
// A render's trace filters start from rest this long before a stretch the corrections read: the
// slowest of them (the voice band's 200 Hz high-passes, a time constant of 1.1 ms) has then forgotten
// its rest by 1e-10 of the signal.
constexpr double kRenderTraceLeadInSeconds = 0.03;
// A render read only in places runs its cut filters from rest this long before each place (its
// band-passes, time constants of 0.4 ms at most, have forgotten their rest by 1e-10 within 10 ms).
constexpr double kRenderLeadInSeconds = 0.02;


float median(std::vector<float>& values) { return pct::selectInPlace(values, pct::quantileIndex(values.size(), 0.5)); }

// A cut state's one-pole step at the trace rate; 1 for a time of 0 or less.
float traceStep(double traceRate, float ms) noexcept {
    if (!(ms > 0.0f)) return 1.0f;
    return static_cast<float>(1.0 - std::exp(-1.0 / (traceRate * static_cast<double>(ms) * 0.001)));
}

#if defined(__ARM_NEON) && !defined(__aarch64__)
// The soft knee's excess of four lanes of over = level - threshold, as DynamicEqBank::setCutDb forms it
// (knee > 0): 0 under the knee, the bend within it, over above it. NEON has no division: the bend's is
// made lane by lane, and only when a lane lies within the knee.
inline float32x4_t kneeExcess(float32x4_t over, float knee) noexcept {
    const float32x4_t twice = vmulq_n_f32(over, 2.0f);
    const uint32x4_t above = vcgtq_f32(twice, vdupq_n_f32(-knee));
    const uint32x4_t bending = vandq_u32(above, vcltq_f32(twice, vdupq_n_f32(knee)));
    float32x4_t excess = vbslq_f32(above, over, vdupq_n_f32(0.0f));
    const uint32x2_t any = vorr_u32(vget_low_u32(bending), vget_high_u32(bending));
    if ((vget_lane_u32(any, 0) | vget_lane_u32(any, 1)) != 0) {
        const float32x4_t t = vaddq_f32(over, vdupq_n_f32(0.5f * knee));
        alignas(16) float bent[4];
        vst1q_f32(bent, vmulq_f32(t, t));
        const float twiceKnee = 2.0f * knee;
        for (float& v : bent) v /= twiceKnee;
        excess = vbslq_f32(bending, vld1q_f32(bent), excess);
    }
    return excess;
}
#endif

// The trace's filters as SectionChains: two chains of two sections (a band's pair of band-passes, two
// bands to a vector) or one of four (the voice band's two high-passes and two low-passes) fill the
// four lanes.
// Frames x[0 .. n - 1] (n a multiple of four) through Pairs vectors of two band chains and, with Voice,
// the voice band's chain: the energy of each group of four output frames of band lane m to bands[m]
// (2 Pairs of them), the voice band's to voiceEnergy, each summed in frame order from 0 (0 + y0^2 + ...
// + y3^2). The first and last steps of a call fill and drain the wavefront: a lane runs only its own frames.
template <int Pairs, bool Voice>
void runChains(SectionChains* pairsHeld, SectionChains& voiceHeld, const float* x, int n, float* const* bands,
               float* voiceEnergy) noexcept {
    constexpr int kDepth = Voice ? 3 : 1;
    // Local copies: the energies' stores could otherwise alias the states, which would then be loaded
    // and stored at every step.
    SectionChains pairs[Pairs > 0 ? Pairs : 1];
    for (int p = 0; p < Pairs; ++p) pairs[p] = pairsHeld[p];
    SectionChains voice = voiceHeld;
    Float4 pairSum[Pairs > 0 ? Pairs : 1] = {};
    Float4 voiceSum = {};
    // After the step that gave pair frame f and voice frame f - 2: the squares added, each group's sum
    // handed on at its fourth frame.
    const auto collect = [&](int f, bool pairsOut, bool voiceOut) __attribute__((always_inline)) {
        if (pairsOut)
            for (int p = 0; p < Pairs; ++p) {
                pairSum[p] += pairs[p].y * pairs[p].y;
                if ((f & 3) == 3) {
                    bands[2 * p][f >> 2] = pairSum[p][1];
                    bands[2 * p + 1][f >> 2] = pairSum[p][3];
                    pairSum[p] = Float4{};
                }
            }
        if constexpr (Voice)
            if (voiceOut) {
                voiceSum += voice.y * voice.y;
                if (((f - 2) & 3) == 3) {
                    voiceEnergy[(f - 2) >> 2] = voiceSum[3];
                    voiceSum = Float4{};
                }
            }
    };
    const ChainDepths pairDepth = {0, 1, 0, 1}, voiceDepth = {0, 1, 2, 3};
    const auto edge = [&](int t) __attribute__((always_inline)) {
        const float xt = t < n ? x[t] : 0.0f;
        for (int p = 0; p < Pairs; ++p) pairs[p].template step<ChainShape::Pairs>(xt, chainActive(pairDepth, t, n));
        if constexpr (Voice) voice.template step<ChainShape::Quad>(xt, chainActive(voiceDepth, t, n));
        collect(t - 1, t >= 1 && t - 1 < n, t >= 3 && t - 3 < n);
    };
    const auto step = [&](int t) __attribute__((always_inline)) {
        const float xt = x[t];
        for (int p = 0; p < Pairs; ++p) pairs[p].template step<ChainShape::Pairs>(xt);
        if constexpr (Voice) voice.template step<ChainShape::Quad>(xt);
        collect(t - 1, true, true);
    };
    int t = 0;
    for (; t < std::min(kDepth, n); ++t) edge(t);
    for (; t < std::min(4, n); ++t) step(t);
    // Four steps at a time from a step that is a multiple of four: the groups end at known steps.
    for (; t + 4 <= n; t += 4) {
        step(t);
        step(t + 1);
        step(t + 2);
        step(t + 3);
    }
    for (; t < n; ++t) step(t);
    for (; t < n + kDepth; ++t) edge(t);
    for (int p = 0; p < Pairs; ++p) pairsHeld[p] = pairs[p];
    voiceHeld = voice;
}

// kTonalBisections halvings of [lo, hi]: where upperMoves(mid) the upper end becomes mid, else the lower end.
template <class Predicate>
std::pair<float, float> bisect(float lo, float hi, Predicate&& upperMoves) {
    for (int i = 0; i < kTonalBisections; ++i) {
        const float mid = 0.5f * (lo + hi);
        if (upperMoves(mid)) hi = mid;
        else lo = mid;
    }
    return {lo, hi};
}

// A threshold probed first, then, when bisectWanted(its value), the halvings of bisect(lo, hi) with
// upperMoves(value) as the rule. valuesAt(t, n, v) gives the objective at up to eight thresholds in one
// call, so each call takes every mid the next three halvings can reach, each computed as bisect would,
// and the first call the probe too. Returns the bisection's ends, or nothing when it was not wanted.
template <class Value, class ValuesAt, class UpperMoves, class Wanted>
std::optional<std::pair<float, float>> probeThenBisect(float probe, float lo, float hi, ValuesAt&& valuesAt,
                                                       UpperMoves&& upperMoves, Wanted&& bisectWanted) {
    constexpr int kLevels = 3;
    float t[1 + (1 << kLevels)];
    Value v[1 + (1 << kLevels)];
    float low[(1 << kLevels) - 1], high[(1 << kLevels) - 1];
    // Breadth first: mid i halves [low[i], high[i]]; its child 2i + 1 keeps the lower half (the upper end
    // moved), 2i + 2 the upper half.
    const auto mids = [&](float* out, int levels) {
        const int nodes = (1 << levels) - 1;
        low[0] = lo;
        high[0] = hi;
        for (int i = 0; i < nodes; ++i) {
            out[i] = 0.5f * (low[i] + high[i]);
            if (2 * i + 2 < nodes) {
                low[2 * i + 1] = low[i], high[2 * i + 1] = out[i];
                low[2 * i + 2] = out[i], high[2 * i + 2] = high[i];
            }
        }
        return nodes;
    };
    const auto walk = [&](const float* mid, const Value* value, int levels) {
        for (int i = 0, level = 0; level < levels; ++level) {
            if (upperMoves(value[i])) {
                hi = mid[i];
                i = 2 * i + 1;
            } else {
                lo = mid[i];
                i = 2 * i + 2;
            }
        }
    };
    t[0] = probe;
    int levels = std::min(kLevels, kTonalBisections);
    valuesAt(t, 1 + mids(t + 1, levels), v);
    if (!bisectWanted(v[0])) return std::nullopt;
    walk(t + 1, v + 1, levels);
    for (int done = levels; done < kTonalBisections; done += levels) {
        levels = std::min(kLevels, kTonalBisections - done);
        valuesAt(t, mids(t, levels), v);
        walk(t, v, levels);
    }
    return std::pair<float, float>{lo, hi};
}

// The tonal set's share (1 - blend) x tonal cut of the cut a band wants at one trace position.
inline float tonalShare(const BankBandSpec& spec, float level, float b, float knee) noexcept {
    return (1.0f - b) *
           (b < 1.0f ? DynamicEqBank::setCutDb(level, spec.threshold1Db, spec.depth1Db, spec.slope1, knee) : 0.0f);
}

// The cut a band wants at one trace position, the tonal share given: the sibilant set blended in.
inline float wantedCut(const BankBandSpec& spec, float level, float b, float knee, float tonal) noexcept {
    const float sibilant =
        b > 0.0f ? DynamicEqBank::setCutDb(level, spec.threshold2Db, spec.depth2Db, spec.slope2, knee) : 0.0f;
    return tonal + b * sibilant;
}

// One step of a cut state towards the wanted cut.
inline void followCut(float& s, float wanted, float attack, float release) noexcept {
    s += (wanted - s) * (s < wanted ? attack : release);
}

// The bank's cut state of one band per trace position, in dB.
void cutStates(const BankTrace& trace, int band, const BankBandSpec& spec, const BankDetectorSettings& record,
               std::vector<float>& state) {
    const auto count = static_cast<std::size_t>(trace.count);
    state.assign(count, 0.0f);
    if (!trace.hasLevels() || band < 0 || band >= trace.bands) return;
    const float* level = trace.levels.data() + static_cast<std::size_t>(band) * count;
    const float* blend = trace.blend.data();
    float* out = state.data();
    const float attack = traceStep(trace.traceRate, record.cutAttackMs);
    const float release = traceStep(trace.traceRate, record.cutReleaseMs);
    float s = 0.0f;
    for (std::size_t k = 0; k < count; ++k) {
        if ((k & 1023) == 0) oxl::cancelPoint();
        const float b = blend[k];
        followCut(s, wantedCut(spec, level[k], b, record.kneeDb, tonalShare(spec, level[k], b, record.kneeDb)),
                  attack, release);
        out[k] = s;
    }
}

#if defined(QM_WIDE_VECTORS)
typedef float WideFloats __attribute__((vector_size(32)));  // eight lanes
#endif

// Band j's cut states for n tonal thresholds side by side (n at most TonalSearch::kSideBySide), run
// over the trace piece by piece: each run goes on to the last of its positions and gives the states
// there. Each lane runs cutStates's operations in its order, so the same bits; the lanes' chains do not
// depend on each other, so n thresholds cost little more time than one.
class TonalLanes {
public:
    TonalLanes(const BankTrace& trace, int band, const BankBandSpec& spec, const BankDetectorSettings& record,
               const float* thresholdsDb, int n) noexcept
        : level_(trace.levels.data() + static_cast<std::size_t>(band) * static_cast<std::size_t>(trace.count)),
          blend_(trace.blend.data()),
          spec_(spec),
          knee_(record.kneeDb),
          attack_(traceStep(trace.traceRate, record.cutAttackMs)),
          release_(traceStep(trace.traceRate, record.cutReleaseMs)),
          count_(static_cast<std::uint64_t>(trace.count)),
          n_(n) {
        for (int i = 0; i < n; ++i) {
            lane_[i] = spec;
            lane_[i].threshold1Db = thresholdsDb[i];
        }
    }

    // The state at positions[p] (ascending, after the last run's) with threshold i goes to out[i * np + p].
    // With first set, threshold 0's state at every trace position run goes to first[k] as well.
    void run(const std::uint32_t* positions, std::size_t np, float* out, float* first = nullptr) {
        if (first != nullptr) runWith<true>(positions, np, out, first);
        else runWith<false>(positions, np, out, nullptr);
    }

    // Threshold 0 alone from the next position to the trace's end, its states to first[k]: with the
    // runs that recorded it, first then holds what cutStates gives for that threshold.
    void finishFirst(float* first) {
        float s = s_[0];
        for (; next_ < count_; ++next_) {
            if ((next_ & 1023) == 0) oxl::cancelPoint();
            const float b = blend_[next_], l = level_[next_];
            followCut(s, wantedCut(lane_[0], l, b, knee_, tonalShare(lane_[0], l, b, knee_)), attack_, release_);
            first[next_] = s;
        }
        s_[0] = s;
    }

private:
    template <bool kFirst>
    void runWith(const std::uint32_t* positions, std::size_t np, float* out, float* first) {
#if defined(QM_VECTOR_LANES)
        const bool hard = !(knee_ > 0.0f);
        if (n_ <= 4) {
            if (hard) vectors<Float4, 1, true, kFirst>(positions, np, out, first);
            else vectors<Float4, 1, false, kFirst>(positions, np, out, first);
            return;
        }
#if defined(QM_WIDE_VECTORS)
        if (wideVectorsReady) {
            if (hard) wide<true, kFirst>(positions, np, out, first);
            else wide<false, kFirst>(positions, np, out, first);
            return;
        }
#endif
        if (hard) vectors<Float4, 2, true, kFirst>(positions, np, out, first);
        else vectors<Float4, 2, false, kFirst>(positions, np, out, first);
#elif defined(__ARM_NEON)
        const bool hard = !(knee_ > 0.0f);
        if (n_ <= 4) {
            if (hard) neon<1, true, kFirst>(positions, np, out, first);
            else neon<1, false, kFirst>(positions, np, out, first);
        } else {
            if (hard) neon<2, true, kFirst>(positions, np, out, first);
            else neon<2, false, kFirst>(positions, np, out, first);
        }
#else
        std::size_t p = 0;
        for (; p < np; ++next_) {
            if ((next_ & 255) == 0) oxl::cancelPoint();
            const float b = blend_[next_], l = level_[next_];
            for (int i = 0; i < n_; ++i)
                followCut(s_[i], wantedCut(lane_[i], l, b, knee_, tonalShare(lane_[i], l, b, knee_)), attack_, release_);
            if constexpr (kFirst) first[next_] = s_[0];
            if (next_ == positions[p]) {
                for (int i = 0; i < n_; ++i) out[static_cast<std::size_t>(i) * np + p] = s_[i];
                ++p;
            }
        }
#endif
    }

#if defined(QM_VECTOR_LANES)
#if defined(QM_WIDE_VECTORS)
    // Where the processor has AVX, eight thresholds in one vector: the same operations per lane.
    template <bool kHardKnee, bool kFirst>
    __attribute__((target("avx"))) void wide(const std::uint32_t* positions, std::size_t np, float* out,
                                             float* first) {
        vectors<WideFloats, 1, kHardKnee, kFirst>(positions, np, out, first);
    }
#endif

    // V vectors of type Vec (lanes of floats).
    template <class Vec, int V, bool kHardKnee, bool kFirst>
    [[gnu::always_inline]] inline void vectors(const std::uint32_t* positions, std::size_t np, float* out,
                                               float* first) {
        constexpr int L = static_cast<int>(sizeof(Vec) / sizeof(float));
        const BankBandSpec& spec = spec_;
        const float knee = knee_;
        // Broadcasts built in place: a lambda returning a wide vector would leave it outside AVX's ABI.
        Vec zero, attack, release, depth, noExcess;
        Vec threshold[V], s[V];
        for (int v = 0; v < V; ++v) {
            float t[L], state[L];
            for (int i = 0; i < L; ++i) {
                const int m = std::min(L * v + i, n_ - 1);  // a spare lane repeats the last threshold
                t[i] = lane_[m].threshold1Db;
                state[i] = s_[m];
            }
            std::memcpy(&threshold[v], t, sizeof t);
            std::memcpy(&s[v], state, sizeof state);
        }
        const float halfKnee = 0.5f * knee, twiceKnee = 2.0f * knee, lowEdge = -knee;
        const bool tonalSet = spec.depth1Db > 0.0f;
        // Where a level lies under the knee of the lowest threshold it lies under every lane's knee (l - t
        // rounds monotonically in t): no lane has any excess, and each lane's cut is that of an excess of 0.
        float lowest = lane_[0].threshold1Db;
        bool ordered = true;  // no threshold is NaN
        for (int i = 0; i < n_; ++i) {
            const float t = lane_[i].threshold1Db;
            ordered = ordered && t == t;
            lowest = t < lowest ? t : lowest;
        }
        const float noExcessCut = spec.slope1 * 0.0f < spec.depth1Db ? spec.slope1 * 0.0f : spec.depth1Db;
        for (int i = 0; i < L; ++i) {
            zero[i] = 0.0f, attack[i] = attack_, release[i] = release_, depth[i] = spec.depth1Db;
            noExcess[i] = noExcessCut;
        }
        std::uint64_t k = next_;
        for (std::size_t p = 0; p < np; ++k) {
            if ((k & 255) == 0) oxl::cancelPoint();
            const float b = blend_[k], l = level_[k];
            const float sibilant =
                b * (b > 0.0f ? DynamicEqBank::setCutDb(l, spec.threshold2Db, spec.depth2Db, spec.slope2, knee) : 0.0f);
            const float keep = 1.0f - b;
            const bool tonalHere = b < 1.0f && tonalSet;
            const bool underKnees =
                ordered && (kHardKnee ? !(l - lowest > 0.0f) : !(2.0f * (l - lowest) > lowEdge));
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) {
                Vec tonal;
                if (tonalHere && underKnees) {
                    tonal = keep * noExcess;
                } else if (tonalHere) {
                    // setCutDb: the soft knee's excess, times the slope, at most the depth.
                    const Vec over = l - threshold[v];
                    Vec excess;
                    if constexpr (kHardKnee) {
                        excess = over > zero ? over : zero;
                    } else {
                        const Vec twice = 2.0f * over;
                        const Vec t = over + halfKnee;
                        const Vec bent = t * t / twiceKnee;
                        excess = twice > lowEdge ? (twice < knee ? bent : over) : zero;
                    }
                    const Vec cut = spec.slope1 * excess;
                    tonal = keep * (cut < depth ? cut : depth);
                } else {
                    tonal = keep * zero;
                }
                const Vec wanted = tonal + sibilant;
                s[v] += (wanted - s[v]) * (s[v] < wanted ? attack : release);
            }
            if constexpr (kFirst) first[k] = s[0][0];
            if (k == positions[p]) {
                for (int i = 0; i < n_; ++i) out[static_cast<std::size_t>(i) * np + p] = s[i / L][i % L];
                ++p;
            }
        }
        next_ = k;
        for (int i = 0; i < n_; ++i) s_[i] = s[i / L][i % L];
    }
#elif defined(__ARM_NEON)
    // vectors' steps for 32-bit ARM in NEON intrinsics (GCC runs vector types lane by lane there), each
    // lane in the scalar steps' order. NEON flushes subnormals: only states under 1.2e-38 dB move, whose
    // gains are 1 either way.
    template <int V, bool kHardKnee, bool kFirst>
    void neon(const std::uint32_t* positions, std::size_t np, float* out, float* first) {
        constexpr int L = 4;
        const BankBandSpec& spec = spec_;
        const float knee = knee_;
        float32x4_t threshold[V], s[V];
        for (int v = 0; v < V; ++v) {
            alignas(16) float t[L], state[L];
            for (int i = 0; i < L; ++i) {
                const int m = std::min(L * v + i, n_ - 1);  // a spare lane repeats the last threshold
                t[i] = lane_[m].threshold1Db;
                state[i] = s_[m];
            }
            threshold[v] = vld1q_f32(t);
            s[v] = vld1q_f32(state);
        }
        const float lowEdge = -knee;
        const bool tonalSet = spec.depth1Db > 0.0f;
        float lowest = lane_[0].threshold1Db;
        bool ordered = true;
        for (int i = 0; i < n_; ++i) {
            const float t = lane_[i].threshold1Db;
            ordered = ordered && t == t;
            lowest = t < lowest ? t : lowest;
        }
        const float noExcessCut = spec.slope1 * 0.0f < spec.depth1Db ? spec.slope1 * 0.0f : spec.depth1Db;
        const float32x4_t zero = vdupq_n_f32(0.0f), attack = vdupq_n_f32(attack_), release = vdupq_n_f32(release_);
        const float32x4_t depth = vdupq_n_f32(spec.depth1Db), noExcess = vdupq_n_f32(noExcessCut);
        std::uint64_t k = next_;
        for (std::size_t p = 0; p < np; ++k) {
            if ((k & 255) == 0) oxl::cancelPoint();
            const float b = blend_[k], l = level_[k];
            const float sibilant =
                b * (b > 0.0f ? DynamicEqBank::setCutDb(l, spec.threshold2Db, spec.depth2Db, spec.slope2, knee) : 0.0f);
            const float keep = 1.0f - b;
            const bool tonalHere = b < 1.0f && tonalSet;
            const bool underKnees =
                ordered && (kHardKnee ? !(l - lowest > 0.0f) : !(2.0f * (l - lowest) > lowEdge));
            const float32x4_t sibilant4 = vdupq_n_f32(sibilant);
            for (int v = 0; v < V; ++v) {
                float32x4_t tonal;
                if (tonalHere && underKnees) {
                    tonal = vmulq_n_f32(noExcess, keep);
                } else if (tonalHere) {
                    const float32x4_t over = vsubq_f32(vdupq_n_f32(l), threshold[v]);
                    const float32x4_t excess =
                        kHardKnee ? vbslq_f32(vcgtq_f32(over, zero), over, zero) : kneeExcess(over, knee);
                    const float32x4_t cut = vmulq_n_f32(excess, spec.slope1);
                    tonal = vmulq_n_f32(vbslq_f32(vcltq_f32(cut, depth), cut, depth), keep);
                } else {
                    tonal = vmulq_n_f32(zero, keep);
                }
                const float32x4_t wanted = vaddq_f32(tonal, sibilant4);
                const float32x4_t step = vbslq_f32(vcltq_f32(s[v], wanted), attack, release);
                s[v] = vaddq_f32(s[v], vmulq_f32(vsubq_f32(wanted, s[v]), step));
            }
            if constexpr (kFirst) first[k] = vgetq_lane_f32(s[0], 0);
            if (k == positions[p]) {
                alignas(16) float lanes[V * L];
                for (int v = 0; v < V; ++v) vst1q_f32(lanes + L * v, s[v]);
                for (int i = 0; i < n_; ++i) out[static_cast<std::size_t>(i) * np + p] = lanes[i];
                ++p;
            }
        }
        next_ = k;
        alignas(16) float lanes[V * L];
        for (int v = 0; v < V; ++v) vst1q_f32(lanes + L * v, s[v]);
        for (int i = 0; i < n_; ++i) s_[i] = lanes[i];
    }
#endif

    const float* level_;
    const float* blend_;
    BankBandSpec spec_;
    float knee_, attack_, release_;
    std::uint64_t count_;
    int n_;
    BankBandSpec lane_[TonalSearch::kSideBySide];
    float s_[TonalSearch::kSideBySide] = {};
    std::uint64_t next_ = 0;  // the next trace position to run
};

// Turns cut states into gains, piece by piece.
void statesToGains(std::vector<float>& state) {
    constexpr std::size_t kPiece = 1 << 14;
    const std::size_t count = state.size();
    for (std::size_t k = 0; k < count; k += kPiece) {
        oxl::cancelPoint();
        cutDbToGainInPlace(state.data() + k, std::min(kPiece, count - k));
    }
}

// Turns the cut states inside the ess windows into gains: all that bandEssLevel reads.
void essWindowGains(const BankTrace& trace, const BankWindows& windows, std::vector<float>& state) {
    const auto count = static_cast<std::uint64_t>(trace.count);
    for (std::uint64_t start : windows.essWindows)
        if (start < count) cutDbToGainInPlace(state.data() + start, std::min(windows.windowLength, count - start));
}

// A cut's gain measured back in dB, as bankGains and a level in dB give it. For every float cut from 0
// to kRoundTripRangeDb this lies within 0.0014 dB of the cut itself (a slow test checks every one), so
// a cut more than kRoundTripDb from a limit lies on the same side of it measured either way.
inline float roundTripDb(float cutDb) noexcept { return -6.0206f * fastLog2(fastExp2(-cutDb * 0.1660964f) + 1e-15f); }
constexpr float kRoundTripDb = 0.01f;
constexpr float kRoundTripRangeDb = 128.0f;

// The per-band design state the corrections need.
struct Bounds {
    float lower = 0.0f, upper = 0.0f;
};

// What a search's objective measured on the trace at the thresholds it tried: enough to tell how far
// a correction's move of the threshold shifts what a render measures, without rendering it.
struct TriedCurve {
    static constexpr int kMax = 32;
    float at[kMax] = {}, value[kMax] = {};
    int n = 0;

    void add(float t, float v) noexcept {
        if (n < kMax && std::isfinite(t) && std::isfinite(v)) at[n] = t, value[n] = v, ++n;
    }
    // Drawn straight between the nearest tried thresholds either side of t; flat beyond the ends.
    float operator()(float t) const noexcept {
        int below = -1, above = -1;
        for (int i = 0; i < n; ++i) {
            if (at[i] <= t && (below < 0 || at[i] > at[below])) below = i;
            if (at[i] >= t && (above < 0 || at[i] < at[above])) above = i;
        }
        if (below < 0) return above < 0 ? 0.0f : value[above];
        if (above < 0 || at[above] == at[below]) return value[below];
        const float w = (t - at[below]) / (at[above] - at[below]);
        return value[below] + w * (value[above] - value[below]);
    }
};

// 95th percentile of band j's ess-window levels minus the vowel level; gainAt(w) gives window w's
// gains (first value at its start) or null for none.
template <class WindowGains>
float essLevel(const BankTrace& trace, const BankWindows& windows, int band, WindowGains&& gainAt) {
    if (windows.essWindows.size() < kMinEssWindows || band < 0 || band >= trace.bands) return kNoLevelDb;
    const auto count = static_cast<std::uint64_t>(trace.count);
    const float* e = trace.bandEnergy.data() + static_cast<std::size_t>(band) * count;
    const double scale = static_cast<double>(windows.windowLength) * kDecimation;
    std::vector<float> values;
    values.reserve(windows.essWindows.size());
    for (std::size_t w = 0; w < windows.essWindows.size(); ++w) {
        const std::uint64_t start = windows.essWindows[w];
        const float* g = gainAt(w);
        double s = 0.0;
        const std::uint64_t end = std::min(start + windows.windowLength, count);
        if (g != nullptr)
            for (std::uint64_t k = start; k < end; ++k)
                s += static_cast<double>(e[k]) * g[k - start] * g[k - start];
        else
            for (std::uint64_t k = start; k < end; ++k) s += e[k];
        values.push_back(static_cast<float>(10.0 * std::log10(s / scale + 1e-30)));
    }
    return pct::selectInPlace(values, pct::quantileIndex(values.size(), 0.95)) - windows.vowelLevel;
}

// One band's sibilant threshold search: a probe at the lower end, then the halvings unless the lower
// end already holds the esses under the target: the range stays at its lower end then. Each sweep tries
// kTries thresholds of one search side by side: the first the probe and the mids of the first two
// halvings, the later ones every mid the next two halvings can reach, each formed as a halving would
// form it (breadth first: mid i halves its range, child 2i + 1 keeps the lower half, 2i + 2 the upper).
struct SibilantSearch {
    static constexpr int kTries = 4;
    static constexpr int kLevels = 2;  // halvings decided by one sweep

    int band = 0;                      // in the trace
    int bankBand = 0;                  // in the bank
    BankBandSpec spec;
    float target = 0.0f;
    float lo = 0.0f, hi = 0.0f;        // the search range as set
    float low = 0.0f, high = 0.0f;     // the bisection's current ends
    int step = -1;                     // -1: the probe at lo; then the halvings done
    bool done = false;
    std::vector<float> essStates[kTries];  // per tried threshold: cut states (then gains) inside the ess windows
    float tried[kTries] = {};          // this sweep's thresholds; unused ones repeat the last
    TriedCurve curve;                  // the ess level at every threshold tried

    // Fills tried[] for the next sweep.
    void plan() noexcept {
        const bool probing = step < 0;
        const float a = probing ? lo : low, b = probing ? hi : high;
        float* mid = tried + (probing ? 1 : 0);
        const int nodes = (1 << levels()) - 1;
        float lower[kTries], upper[kTries];
        lower[0] = a, upper[0] = b;
        for (int i = 0; i < nodes; ++i) {
            mid[i] = 0.5f * (lower[i] + upper[i]);
            if (2 * i + 2 < nodes) {
                lower[2 * i + 1] = lower[i], upper[2 * i + 1] = mid[i];
                lower[2 * i + 2] = mid[i], upper[2 * i + 2] = upper[i];
            }
        }
        if (probing) tried[0] = lo;
        for (int i = used(); i < kTries; ++i) tried[i] = tried[used() - 1];
    }
    int levels() const noexcept { return step < 0 ? kLevels : std::min(kLevels, kSibilantBisections - step); }
    int used() const noexcept { return (step < 0 ? 1 : 0) + (1 << levels()) - 1; }

    // Takes the ess levels at tried[]; the result is `low` once done.
    void take(const float* essDb) noexcept {
        for (int r = 0; r < used(); ++r) curve.add(tried[r], essDb[r]);
        const int levelsNow = levels();
        int i = 0;
        if (step < 0) {
            if (essDb[0] > target) {
                low = lo;
                done = true;
                return;
            }
            low = lo;
            high = hi;
            step = 0;
            i = 1;
        }
        const int first = i;
        for (int level = 0, node = 0; level < levelsNow; ++level) {
            const float mid = tried[first + node];
            if (essDb[first + node] > target) {
                high = mid;
                node = 2 * node + 1;
            } else {
                low = mid;
                node = 2 * node + 2;
            }
        }
        step += levelsNow;
        done = step == kSibilantBisections;
    }
};

// One sweep over the trace for the tried thresholds of each search: every search's cut states run side
// by side (their recursions are independent), and only the states inside the ess windows are kept,
// as gains. The states after the last ess window are never read, so the sweep stops there.
void probeSibilantSearches(const BankTrace& trace, const BankWindows& windows, const BankDetectorSettings& record,
                           SibilantSearch* const* searches, int n) {
    constexpr int kSearches = 4;
    constexpr int kTries = SibilantSearch::kTries;
    const auto count = static_cast<std::uint64_t>(trace.count);
    const float* blend = trace.blend.data();
    const float attack = traceStep(trace.traceRate, record.cutAttackMs);
    const float release = traceStep(trace.traceRate, record.cutReleaseMs);
    const float knee = record.kneeDb;
    const float* level[kSearches] = {};
    BankBandSpec spec[kSearches][kTries];
    float s[kSearches][kTries] = {};
    for (int i = 0; i < n; ++i) {
        SibilantSearch& q = *searches[i];
        q.plan();
        level[i] = trace.levels.data() + static_cast<std::size_t>(q.band) * count;
        for (int r = 0; r < kTries; ++r) {
            spec[i][r] = q.spec;
            spec[i][r].threshold2Db = q.tried[r];
        }
    }
    // Where each window's states start in the kept states.
    std::vector<std::size_t> at(windows.essWindows.size(), 0);
    std::size_t offset = 0;
    for (std::size_t w = 0; w < windows.essWindows.size(); ++w) {
        const std::uint64_t start = windows.essWindows[w];
        at[w] = offset;
        if (start < count) offset += std::min(start + windows.windowLength, count) - start;
    }
    float* kept[kSearches][kTries] = {};
    for (int i = 0; i < n; ++i)
        for (int r = 0; r < searches[i]->used(); ++r) {
            searches[i]->essStates[r].resize(offset);
            kept[i][r] = searches[i]->essStates[r].data();
        }
    // A position whose level lies under the knee of every try's sibilant threshold and of the tonal
    // set's wants no cut of any try (each set's cut is its slope times no excess): its states only
    // move toward 0, the steps every try would take with the wanted cut formed. The rounded difference
    // falls with the threshold, so the lowest try's stands for all. A blend or slope that is not finite
    // would make the cut not a number: such searches and positions take the full steps. The scalar steps
    // and 32-bit ARM's NEON lanes take this; the vector lanes of x86-64 and AArch64 form all four tries'
    // cuts in fewer instructions than the test costs there.
    float lowest[kSearches], tonalThreshold[kSearches];
    bool quietHeld[kSearches] = {};
    for (int i = 0; i < n; ++i) {
        lowest[i] = spec[i][0].threshold2Db;
        for (int r = 1; r < kTries; ++r) lowest[i] = std::min(lowest[i], spec[i][r].threshold2Db);
        tonalThreshold[i] = spec[i][0].depth1Db > 0.0f ? spec[i][0].threshold1Db : kHugeDb;
        quietHeld[i] = std::fabs(spec[i][0].slope1) <= kHugeDb && std::fabs(spec[i][0].slope2) <= kHugeDb;
    }
    const auto underKnee = [knee](float l, float t) {
        return knee > 0.0f ? !(2.0f * (l - t) > -knee) : !((l - t) > 0.0f);
    };
    const auto quiet = [&](int i, float l, float b) {
        return quietHeld[i] && std::fabs(b) <= kHugeDb && underKnee(l, lowest[i]) && underKnee(l, tonalThreshold[i]);
    };
    // Each position costs up to sixteen states' steps: polls every 64 positions.
    std::uint64_t polled = 0;
    std::size_t next = 0;  // the next kept state
    const auto scalarRun = [&](std::uint64_t from, std::uint64_t to, bool keep) {
        for (std::uint64_t k = from; k < to; ++k) {
            if ((polled++ & 63) == 0) oxl::cancelPoint();
            const float b = blend[k];
            for (int i = 0; i < n; ++i) {
                const float l = level[i][k];
                const bool rests = quiet(i, l, b);
                for (int r = 0; r < kTries; ++r) {
                    if (rests) followCut(s[i][r], 0.0f, attack, release);
                    else followCut(s[i][r], wantedCut(spec[i][r], l, b, knee, tonalShare(spec[i][r], l, b, knee)),
                                   attack, release);
                    if (keep && kept[i][r] != nullptr) kept[i][r][next] = s[i][r];
                }
            }
            next += keep;
        }
    };
#if defined(QM_VECTOR_LANES)
    // The tries of a search as the lanes of one vector, each running the scalar steps' operations in
    // their order: every branch of setCutDb formed and chosen. The tonal share, the same for every try
    // (it reads only the tonal set), is formed once per position; a band without a tonal set has the
    // share (1 - blend) x 0. Formed as the sweep goes rather than kept take-long per search: the
    // sweeps run at the design's peak of heap.
    bool tonalSet[kSearches] = {};
    for (int i = 0; i < n; ++i) tonalSet[i] = spec[i][0].depth1Db > 0.0f;
    const auto all = [](float x) { return Float4{x, x, x, x}; };
    const Float4 zero = all(0.0f), attack4 = all(attack), release4 = all(release);
    Float4 threshold[kSearches], depth[kSearches], slope[kSearches], state[kSearches];
    bool on[kSearches] = {};
    for (int i = 0; i < n; ++i) {
        threshold[i] = loadLanes<Float4>(searches[i]->tried);
        depth[i] = all(spec[i][0].depth2Db);
        slope[i] = all(spec[i][0].slope2);
        on[i] = spec[i][0].depth2Db > 0.0f;
        state[i] = zero;
    }
    const auto vectorRun = [&](std::uint64_t from, std::uint64_t to, bool keep) {
        for (std::uint64_t k = from; k < to; ++k) {
            if ((polled++ & 63) == 0) oxl::cancelPoint();
            const float b = blend[k];
            const Float4 unheld = (1.0f - b) * zero;
#pragma GCC unroll 4
            for (int i = 0; i < n; ++i) {
                const Float4 l = all(level[i][k]);
                const Float4 share = tonalSet[i] ? all(tonalShare(spec[i][0], level[i][k], b, knee)) : unheld;
                Float4 sibilant = zero;
                if (b > 0.0f) {
                    const Float4 over = l - threshold[i];
                    Float4 excess;
                    if (knee > 0.0f) {
                        const Float4 twice = 2.0f * over;
                        const Float4 t = over + 0.5f * knee;
                        const Float4 bent = t * t / (2.0f * knee);
                        excess = twice > -knee ? (twice < knee ? bent : over) : zero;
                    } else {
                        excess = over > zero ? over : zero;
                    }
                    const Float4 cut = slope[i] * excess;
                    sibilant = on[i] ? (cut < depth[i] ? cut : depth[i]) : zero;
                }
                const Float4 wanted = share + b * sibilant;
                state[i] += (wanted - state[i]) * (state[i] < wanted ? attack4 : release4);
                if (keep)
                    for (int r = 0; r < kTries; ++r)
                        if (kept[i][r] != nullptr) kept[i][r][next] = state[i][r];
            }
            next += keep;
        }
    };
    const auto run = vectorRun;
    (void)scalarRun;  // the steps the lanes follow, run where there are no vector lanes
#elif defined(__ARM_NEON)
    // 32-bit ARM: the tries in NEON lanes (GCC runs vector types lane by lane there), each lane the
    // scalar steps' operations in their order, quiet positions as the scalar steps take them. NEON
    // flushes subnormals: only states under 1.2e-38 dB move, whose gains are 1 either way.
    bool tonalSet[kSearches] = {};
    for (int i = 0; i < n; ++i) tonalSet[i] = spec[i][0].depth1Db > 0.0f;
    const float32x4_t zero = vdupq_n_f32(0.0f), attack4 = vdupq_n_f32(attack), release4 = vdupq_n_f32(release);
    float32x4_t threshold[kSearches], depth[kSearches], slope[kSearches], state[kSearches];
    bool on[kSearches] = {};
    for (int i = 0; i < n; ++i) {
        threshold[i] = vld1q_f32(searches[i]->tried);
        depth[i] = vdupq_n_f32(spec[i][0].depth2Db);
        slope[i] = vdupq_n_f32(spec[i][0].slope2);
        on[i] = spec[i][0].depth2Db > 0.0f;
        state[i] = zero;
    }
    // One search at a time over the run (their states are independent): its vectors stay in registers.
    const auto neonRun = [&](std::uint64_t from, std::uint64_t to, bool keep) {
        for (int i = 0; i < n; ++i) {
            const float* li = level[i];
            const BankBandSpec& si = spec[i][0];
            const bool shared = tonalSet[i], sibilantOn = on[i], held = quietHeld[i];
            const float low = lowest[i], tonalLow = tonalThreshold[i];
            const float32x4_t thresholdI = threshold[i], depthI = depth[i], slopeI = slope[i];
            float32x4_t st = state[i];
            float* out[kTries];
            for (int r = 0; r < kTries; ++r) out[r] = kept[i][r] != nullptr ? kept[i][r] + next : nullptr;
            std::size_t at = 0;
            for (std::uint64_t k = from; k < to; ++k) {
                if ((k & 63) == 0) oxl::cancelPoint();
                const float b = blend[k], l = li[k];
                float32x4_t wanted = zero;  // a quiet position's, as the scalar steps take it
                if (!(held && std::fabs(b) <= kHugeDb && underKnee(l, low) && underKnee(l, tonalLow))) {
                    const float32x4_t share =
                        vdupq_n_f32(shared ? tonalShare(si, l, b, knee) : (1.0f - b) * 0.0f);
                    float32x4_t sibilant = zero;
                    if (b > 0.0f) {
                        const float32x4_t over = vsubq_f32(vdupq_n_f32(l), thresholdI);
                        const float32x4_t excess =
                            knee > 0.0f ? kneeExcess(over, knee) : vbslq_f32(vcgtq_f32(over, zero), over, zero);
                        const float32x4_t cut = vmulq_f32(slopeI, excess);
                        sibilant = sibilantOn ? vbslq_f32(vcltq_f32(cut, depthI), cut, depthI) : zero;
                    }
                    wanted = vaddq_f32(share, vmulq_n_f32(sibilant, b));
                }
                const float32x4_t step = vbslq_f32(vcltq_f32(st, wanted), attack4, release4);
                st = vaddq_f32(st, vmulq_f32(vsubq_f32(wanted, st), step));
                if (keep) {
                    alignas(16) float lanes[kTries];
                    vst1q_f32(lanes, st);
                    for (int r = 0; r < kTries; ++r)
                        if (out[r] != nullptr) out[r][at] = lanes[r];
                    ++at;
                }
            }
            state[i] = st;
        }
        if (keep) next += to - from;
    };
    const auto run = neonRun;
    (void)scalarRun;
#else
    const auto run = scalarRun;
#endif
    std::uint64_t k = 0;
    for (std::uint64_t start : windows.essWindows) {
        if (start >= count) break;
        const std::uint64_t end = std::min(start + windows.windowLength, count);
        run(k, start, false);
        run(start, end, true);
        k = end;
    }
    for (int i = 0; i < n; ++i) {
        SibilantSearch& q = *searches[i];
        float ess[kTries] = {};
        for (int r = 0; r < q.used(); ++r) {
            std::vector<float>& kr = q.essStates[r];
            cutDbToGainInPlace(kr.data(), kr.size());
            ess[r] = essLevel(trace, windows, q.band, [&](std::size_t w) { return kr.data() + at[w]; });
        }
        q.take(ess);
    }
}

// Sets the sibilant thresholds so that each band's ess level reaches its target; up to four bands'
// searches probe in one sweep.
void runSibilantSearches(const BankTrace& trace, const BankWindows& windows, const BankDetectorSettings& record,
                         std::vector<SibilantSearch>& searches) {
    constexpr std::size_t kLanes = 4;
    for (std::size_t first = 0; first < searches.size(); first += kLanes) {
        const std::size_t last = std::min(first + kLanes, searches.size());
        for (;;) {
            SibilantSearch* open[kLanes];
            int n = 0;
            for (std::size_t i = first; i < last; ++i)
                if (!searches[i].done) open[n++] = &searches[i];
            if (n == 0) break;
            probeSibilantSearches(trace, windows, record, open, n);
        }
        for (std::size_t i = first; i < last; ++i)
            for (std::vector<float>& kept : searches[i].essStates) kept = {};
    }
}

// Band j's ess level with its tonal set cutting (the sibilant set not yet designed): what bankGains's
// gains give it. Only the cut states inside the ess windows are kept (in kept, one window after the
// other), as the sibilant searches keep theirs, and the run stops after the last window.
float essLevelWithTonalSet(const BankTrace& trace, const BankWindows& windows, int j, const BankBandSpec& band,
                           const BankDetectorSettings& record, std::vector<float>& kept) {
    if (!(band.depth1Db > 0.0f)) return bandEssLevel(trace, windows, j, nullptr);
    if (!trace.hasLevels() || j < 0 || j >= trace.bands) {
        cutStates(trace, j, band, record, kept);
        essWindowGains(trace, windows, kept);
        return bandEssLevel(trace, windows, j, &kept);
    }
    const auto count = static_cast<std::uint64_t>(trace.count);
    const float* level = trace.levels.data() + static_cast<std::size_t>(j) * count;
    const float* blend = trace.blend.data();
    const float attack = traceStep(trace.traceRate, record.cutAttackMs);
    const float release = traceStep(trace.traceRate, record.cutReleaseMs);
    const float knee = record.kneeDb;
    std::vector<std::size_t> at(windows.essWindows.size(), 0);  // where each window's states start in kept
    std::size_t held = 0;
    for (std::size_t w = 0; w < windows.essWindows.size(); ++w) {
        const std::uint64_t start = windows.essWindows[w];
        at[w] = held;
        if (start < count) held += std::min(start + windows.windowLength, count) - start;
    }
    kept.resize(held);
    float s = 0.0f;
    std::uint64_t k = 0;
    for (std::size_t w = 0; w < windows.essWindows.size(); ++w) {
        const std::uint64_t start = windows.essWindows[w];
        if (start >= count) break;
        const std::uint64_t end = std::min(start + windows.windowLength, count);
        for (; k < end; ++k) {
            if ((k & 1023) == 0) oxl::cancelPoint();
            const float b = blend[k];
            followCut(s, wantedCut(band, level[k], b, knee, tonalShare(band, level[k], b, knee)), attack, release);
            if (k >= start) kept[at[w] + (k - start)] = s;
        }
        cutDbToGainInPlace(kept.data() + at[w], end - start);
    }
    return essLevel(trace, windows, j, [&](std::size_t w) { return kept.data() + at[w]; });
}

// The voice band's energy summed over the vowel windows as a trace goes, each window's values in order
// as vowelWindowLevel sums them: the vowel level without a take-long voice energy.
struct VowelWindowSums {
    explicit VowelWindowSums(const BankWindows& w) : windows(w), sums(w.vowelWindows.size(), 0.0) {}

    // Trace values from..from + n - 1, in order after those added before.
    void add(const float* e, std::uint64_t from, std::size_t n) {
        const std::uint64_t to = from + n, length = windows.windowLength;
        const std::size_t count = sums.size();
        while (next < count && windows.vowelWindows[next] + length <= from) ++next;
        for (std::size_t w = next; w < count && windows.vowelWindows[w] < to; ++w) {
            const std::uint64_t start = windows.vowelWindows[w];
            const std::uint64_t end = std::min(start + length, to);
            for (std::uint64_t k = std::max(start, from); k < end; ++k) sums[w] += e[k - from];
        }
    }

    // What vowelWindowLevel gives for the trace these sums came from.
    float level() {
        const double scale = static_cast<double>(windows.windowLength) * kDecimation;
        std::vector<float> values;
        values.reserve(sums.size());
        for (const double s : sums)
            if (s > 0.0) values.push_back(static_cast<float>(10.0 * std::log10(s / scale)));
        return values.size() >= kMinVowelWindows ? median(values) : 0.0f;
    }

    const BankWindows& windows;
    std::vector<double> sums;  // per vowel window
    std::size_t next = 0;      // the first window the trace has not passed
};

// The band-pass filters of a trace over one piece of the take at a time: the traced bands' (two
// sections of the record's traceQ each, two bands to a vector) and, when asked, the voice band's
// 200 Hz high-pass and 5 kHz low-pass (two sections each, one vector).
class TraceFilters {
public:
    TraceFilters(const BankBandSpec* bands, int bandCount, std::uint32_t energyBands, bool voiceBand,
                 const BankDetectorSettings& record, double rateHz) noexcept
        : voiceBand_(voiceBand) {
        const double q = std::max(static_cast<double>(record.traceQ), 0.05);
        for (int j = 0; j < bandCount; ++j) {
            if (((energyBands >> j) & 1u) == 0) continue;
            const BiquadCoeffs c = designCookbookBiquad(
                kBiquadBandPass, rateHz, std::min(0.45 * rateHz, static_cast<double>(bands[j].frequencyHz)), q, 0.0);
            SectionChains& pair = pairs_[tracedCount_ / 2];
            pair.set(2 * (tracedCount_ % 2), c);
            pair.set(2 * (tracedCount_ % 2) + 1, c);
            traced_[tracedCount_++] = j;
        }
        const BiquadCoeffs high =
            designCookbookBiquad(kBiquadHighPass, rateHz, std::min(0.4995 * rateHz, 200.0), 0.7071, 0.0);
        const BiquadCoeffs low = designCookbookBiquad(kBiquadLowPass, rateHz, std::min(0.45 * rateHz, 5000.0), 0.7071, 0.0);
        voice_.set(0, high);
        voice_.set(1, high);
        voice_.set(2, low);
        voice_.set(3, low);
        for (int m = 0; m < DynamicEqBank::kMaxBands; ++m) out_[m] = m < tracedCount_ ? bandOut_[m] : spare_;
    }
    TraceFilters(const TraceFilters&) = delete;
    TraceFilters& operator=(const TraceFilters&) = delete;

    int tracedCount() const noexcept { return tracedCount_; }
    int traced(int m) const noexcept { return traced_[m]; }  // the band of traced lane m

    // Frames x[0 .. frames - 1] (at most a trace piece, a multiple of four) through every filter.
    void run(const float* x, int frames) noexcept {
        const int pairs = (tracedCount_ + 1) / 2;
        const auto go = [&](auto voice) {
            switch (pairs) {
                case 0: runChains<0, voice()>(pairs_, voice_, x, frames, out_, lowOut_); break;
                case 1: runChains<1, voice()>(pairs_, voice_, x, frames, out_, lowOut_); break;
                case 2: runChains<2, voice()>(pairs_, voice_, x, frames, out_, lowOut_); break;
                case 3: runChains<3, voice()>(pairs_, voice_, x, frames, out_, lowOut_); break;
                default: runChains<4, voice()>(pairs_, voice_, x, frames, out_, lowOut_); break;
            }
        };
        if (voiceBand_)
            go(std::true_type{});
        else
            go(std::false_type{});
    }
    // Every filter back to rest, as before the first run.
    void rest() noexcept {
        for (SectionChains& p : pairs_) p.rest();
        voice_.rest();
    }
    // The last run's energies of each group of four frames.
    const float* bandEnergy(int m) const noexcept { return bandOut_[m]; }
    const float* voiceEnergy() const noexcept { return lowOut_; }

private:
    static_assert(DynamicEqBank::kMaxBands % 2 == 0);
    SectionChains pairs_[DynamicEqBank::kMaxBands / 2];
    SectionChains voice_;
    bool voiceBand_ = false;
    int traced_[DynamicEqBank::kMaxBands] = {};
    int tracedCount_ = 0;
    float lowOut_[kTracePiece];
    float bandOut_[DynamicEqBank::kMaxBands][kTracePiece];
    float spare_[kTracePiece];  // the energies of an odd count's unused lane
    float* out_[DynamicEqBank::kMaxBands] = {};
};

// A trace position's reference level as the later traces and the renders replay it: in steps of 1/256 dB
// from -160 dB (under the reference's floor of -140 dB; 65536 steps reach +96 dB). A level off by 1/512 dB
// at most moves a cut by 0.6 of that.
constexpr float kPackedFloorDb = -160.0f;
constexpr float kPackedStepsPerDb = 256.0f;
constexpr float kPackedTop = 65535.0f;

// Rounds x >= 0 to the nearest step, held to 0 .. 65535 (NaN to 0).
inline std::uint16_t packedStep(float x) noexcept {
    const float q = x + 0.5f;
    return static_cast<std::uint16_t>(q >= 0.0f ? std::min(q, kPackedTop) : 0.0f);
}

// A reference level recorded for replay, in the record's steps.
inline std::uint16_t packedReference(float referenceDb) noexcept {
    return packedStep((referenceDb - kPackedFloorDb) * kPackedStepsPerDb);
}
inline float unpackedReference(std::uint16_t level) noexcept {
    return static_cast<float>(level) * (1.0f / kPackedStepsPerDb) + kPackedFloorDb;
}

// The renders' reference level and blend of frames at .. at + n - 1, from the searches' trace of the same
// take instead of the detectors run again: the reference level kept at each trace position's last frame
// (4k + 3), the blend as its mean over the position's four frames (centred on 4k + 1.5), each drawn
// straight between its neighbours (held beyond the first and last). Both move slowly against four
// frames (the reference's attack is 24 frames, its release 7200; the blend follows two envelopes), and
// each render's cut follows them with a 72-frame attack.
void replayedDetector(const std::uint16_t* reference, const float* blend, std::int64_t count, std::int64_t at,
                      int n, float* referenceDb, float* blendOut) noexcept {
    if (count <= 0) {
        std::fill(referenceDb, referenceDb + n, kPackedFloorDb);
        std::fill(blendOut, blendOut + n, 0.0f);
        return;
    }
    const std::int64_t last = count - 1;
    const auto clamped = [last](std::int64_t k) { return std::clamp<std::int64_t>(k, 0, last); };
    // Reference: kept at frames 4k + 3, so frames 4k .. 4k + 3 lie between those of k - 1 and k, at
    // 1/4 .. 4/4 of the way.
    const auto referenceAt = [&](std::int64_t f) {
        const std::int64_t k = f / kDecimation;
        const float r0 = unpackedReference(reference[clamped(k - 1)]);
        const float r1 = unpackedReference(reference[clamped(k)]);
        const float t = k > last ? 1.0f : static_cast<float>(f - (kDecimation * k - 1)) * (1.0f / kDecimation);
        return r0 + (r1 - r0) * t;
    };
    // The frames before the first whole run of four (runs start at firstFrame + 4 r, r = 0 .. lastRun),
    // the whole runs, the rest: the middle in fours, no tests per frame. Returns the whole runs.
    const auto wholeRun = [&](std::int64_t firstFrame, std::int64_t lastRun, int& head) {
        std::int64_t f = std::max<std::int64_t>(at, firstFrame);
        f += (kDecimation - (f - firstFrame) % kDecimation) % kDecimation;
        head = static_cast<int>(std::min<std::int64_t>(f - at, n));
        const std::int64_t room = (n - head) / kDecimation;
        const std::int64_t left = lastRun - (f - firstFrame) / kDecimation + 1;
        return static_cast<int>(std::max<std::int64_t>(std::min(room, left), 0));
    };
    int head = 0;
    int runs = wholeRun(kDecimation, last - 1, head);  // run r: frames of position r + 1
    int i = 0;
    for (; i < head; ++i) referenceDb[i] = referenceAt(at + i);
    if (runs > 0) {
        const std::uint16_t* kept = reference + (at + i) / kDecimation;
        float r0 = unpackedReference(kept[-1]);
        for (int r = 0; r < runs; ++r, i += kDecimation) {
            const float r1 = unpackedReference(kept[r]);
            const float d = r1 - r0;
            referenceDb[i] = r0 + d * 0.25f;
            referenceDb[i + 1] = r0 + d * 0.5f;
            referenceDb[i + 2] = r0 + d * 0.75f;
            referenceDb[i + 3] = r0 + d * 1.0f;
            r0 = r1;
        }
    }
    for (; i < n; ++i) referenceDb[i] = referenceAt(at + i);
    // Blend: means centred on frames 4j + 1.5, so frames 4j + 2 .. 4j + 5 lie between those of j and
    // j + 1, at 1/8, 3/8, 5/8 and 7/8 of the way.
    const auto blendAt = [&](std::int64_t f) {
        const std::int64_t j = f >= 2 ? (f - 2) / kDecimation : -1;
        const float b0 = blend[clamped(j)], b1 = blend[clamped(j + 1)];
        const float t = static_cast<float>(2 * (f - kDecimation * j) - 3) * (1.0f / (2 * kDecimation));
        return b0 + (b1 - b0) * t;
    };
    runs = wholeRun(2, last - 1, head);  // run r: between the means of positions r and r + 1
    i = 0;
    for (; i < head; ++i) blendOut[i] = blendAt(at + i);
    if (runs > 0) {
        const float* mean = blend + (at + i - 2) / kDecimation;
        for (int r = 0; r < runs; ++r, i += kDecimation) {
            const float b0 = mean[r], d = mean[r + 1] - b0;
            blendOut[i] = b0 + d * 0.125f;
            blendOut[i + 1] = b0 + d * 0.375f;
            blendOut[i + 2] = b0 + d * 0.625f;
            blendOut[i + 3] = b0 + d * 0.875f;
        }
    }
    for (; i < n; ++i) blendOut[i] = blendAt(at + i);
}

// bankTrace, with the voice band's filters run only when its energy is kept (keepVoice) or summed over
// the vowel windows (vowelSums not null); its energy is left empty otherwise. With blendHeld, t's blend
// is already that of this take: the detector forms no blend (the levels do not depend on it) and the
// blend stays as it is. With keptReference (t.count values), the reference level of each trace position
// is recorded there in the record's steps (replayReference false) or replayed from there, so traces of
// the same take with other bands run the reference band once (a level off by 1/512 dB at most).
void traceTake(BankTrace& t, const float* take, std::int64_t samples, const BankBandSpec* bands, int bandCount,
               const BankDetectorSettings& record, bool levelsOff, double rateHz, std::uint32_t energyBands,
               bool keepVoice, VowelWindowSums* vowelSums = nullptr, bool blendHeld = false,
               std::uint16_t* keptReference = nullptr, bool replayReference = false) {
    const bool voiceBand = keepVoice || vowelSums != nullptr;
    t.bands = std::clamp(bandCount, 0, DynamicEqBank::kMaxBands);
    t.count = take != nullptr && samples > 0 ? samples / kDecimation : 0;
    t.traceRate = rateHz / kDecimation;
    const auto count = static_cast<std::size_t>(t.count);
    const auto nb = static_cast<std::size_t>(t.bands);
    // Every value but the energies of bands not traced is written below: a buffer already of its size
    // (a trace filled again) is not filled first. Buffers of another size are all given back before any
    // is taken: a trace of fewer bands, or without the voice band or the levels, holds no more than it
    // needs at any moment.
    const std::size_t levelsSize = levelsOff ? 0 : nb * count, blendSize = levelsOff ? 0 : count;
    const std::size_t voiceSize = keepVoice ? count : 0;
    blendHeld = blendHeld && !levelsOff && t.blend.size() == blendSize;
    const bool sized = t.bandEnergy.size() == nb * count;
    for (auto [v, n] : {std::pair{&t.bandEnergy, nb * count}, std::pair{&t.voiceEnergy, voiceSize},
                        std::pair{&t.levels, levelsSize}, std::pair{&t.blend, blendSize}})
        if (v->size() != n) std::vector<float>().swap(*v);
    const auto size = [](std::vector<float>& v, std::size_t n, float value) {
        if (v.size() != n) oxl::assignInPieces(v, n, value);
    };
    size(t.bandEnergy, nb * count, 0.0f);
    if (sized)
        for (std::size_t j = 0; j < nb; ++j) {
            if ((energyBands >> j) & 1u) continue;
            float* e = t.bandEnergy.data() + j * count;
            for (std::size_t k = 0; k < count; k += oxl::kFillPiece) {
                oxl::cancelPoint();
                std::fill(e + k, e + std::min(count, k + oxl::kFillPiece), 0.0f);
            }
        }
    size(t.voiceEnergy, voiceSize, 0.0f);
    size(t.levels, levelsSize, -100.0f);
    size(t.blend, blendSize, 0.0f);

    // A private bank that detects and never cuts.
    DynamicEqBank bank;
    if (!levelsOff) {
        BankBandSpec probe[DynamicEqBank::kMaxBands];
        for (int j = 0; j < t.bands; ++j) probe[j] = bands[j];
        BankDetectorSettings detector = record;
        if (blendHeld) detector.crossfade = 0;  // no brightness detector: its blend would not be read
        bank.prepare(1, detector, rateHz);
        bank.setBands(probe, t.bands, 0.0f, 0.0f, 0.0f);
    }

    TraceFilters filters(bands, t.bands, energyBands, voiceBand, record, rateHz);

    // The detector runs over the same piece; each trace sample reads its last frame's levels, the only
    // ones the detector forms.
    float pieceLevels[DynamicEqBank::kMaxBands * kTracePiece];
    float pieceBlend[kTracePieceFrames];
    float pieceReference[kTracePiece];
    for (std::size_t k = 0; k < count; k += kTracePiece) {
        oxl::cancelPoint();  // each trace sample runs every band's filters
        const std::size_t groups = std::min(kTracePiece, count - k);
        const int frames = static_cast<int>(groups * kDecimation);
        const float* x = take + k * kDecimation;
        if (!levelsOff && keptReference != nullptr) {
            const bool replay = replayReference && blendHeld;
            if (replay)
                for (std::size_t i = 0; i < groups; ++i) pieceReference[i] = unpackedReference(keptReference[k + i]);
            bank.detectFramesSharing(x, frames, pieceLevels, kTracePiece, pieceBlend, kDecimation, pieceReference, replay);
            if (!replay)
                for (std::size_t i = 0; i < groups; ++i) keptReference[k + i] = packedReference(pieceReference[i]);
        } else if (!levelsOff) {
            bank.detectFrames(x, frames, pieceLevels, kTracePiece, pieceBlend, kDecimation);
        }
        filters.run(x, frames);
        if (keepVoice)
            std::copy_n(filters.voiceEnergy(), groups, t.voiceEnergy.data() + k);
        else if (vowelSums != nullptr)
            vowelSums->add(filters.voiceEnergy(), k, groups);
        for (int m = 0; m < filters.tracedCount(); ++m)
            std::copy_n(filters.bandEnergy(m), groups,
                        t.bandEnergy.data() + static_cast<std::size_t>(filters.traced(m)) * count + k);
        if (!levelsOff)
            for (std::size_t i = 0; i < groups; ++i) {
                for (std::size_t j = 0; j < nb; ++j) t.levels[j * count + k + i] = pieceLevels[j * kTracePiece + i];
                if (blendHeld) continue;
                float blendSum = 0.0f;
                for (std::size_t f = 0; f < kDecimation; ++f) blendSum += pieceBlend[i * kDecimation + f];
                t.blend[k + i] = blendSum * 0.25f;
            }
    }
}

}  // namespace

BankTrace bankTrace(const float* take, std::int64_t samples, const BankBandSpec* bands, int bandCount,
                    const BankDetectorSettings& record, bool levelsOff, double rateHz, std::uint32_t energyBands) {
    BankTrace t;
    bankTrace(t, take, samples, bands, bandCount, record, levelsOff, rateHz, energyBands);
    return t;
}

void bankTrace(BankTrace& t, const float* take, std::int64_t samples, const BankBandSpec* bands, int bandCount,
               const BankDetectorSettings& record, bool levelsOff, double rateHz, std::uint32_t energyBands) {
    traceTake(t, take, samples, bands, bandCount, record, levelsOff, rateHz, energyBands, true);
}

BankWindows classifyBankWindows(const TakeAnalysis& analysis, const BankTrace& trace) {
    BankWindows w;
    w.windowLength = static_cast<std::uint64_t>(std::max(std::lround(0.01 * trace.traceRate), 1L));
    const auto count = static_cast<std::uint64_t>(trace.count);
    const std::uint64_t len = w.windowLength;
    if (trace.blend.size() == count) {
        for (std::uint64_t start = 0; start + len <= count; start += len) {
            double sum = 0.0;
            for (std::uint64_t k = start; k < start + len; ++k) sum += trace.blend[k];
            const double m = sum / static_cast<double>(len);
            const auto centre = static_cast<std::int64_t>(kDecimation * (start + len / 2));
            const FrameClass c = classAt(analysis, centre);
            if (m > 0.85 && c != FrameClass::Silent && c != FrameClass::Breath) w.essWindows.push_back(start);
            else if (m < 0.3 && c == FrameClass::Voiced) w.vowelWindows.push_back(start);
        }
    }
    w.vowelLevel = vowelWindowLevel(trace, w);
    return w;
}

BankWindows traceVoiceBand(const TakeAnalysis& analysis, const float* samples, std::int64_t count, double rateHz) {
    const BankTrace trace = bankTrace(samples, count, nullptr, 0, kSibilanceBankDetector, false, rateHz);
    return classifyBankWindows(analysis, trace);
}

float vowelWindowLevel(const BankTrace& trace, const BankWindows& windows) {
    const auto count = static_cast<std::uint64_t>(trace.count);
    const double scale = static_cast<double>(windows.windowLength) * kDecimation;
    std::vector<float> values;
    values.reserve(windows.vowelWindows.size());
    for (std::uint64_t start : windows.vowelWindows) {
        double s = 0.0;
        for (std::uint64_t k = start; k < std::min(start + windows.windowLength, count); ++k) s += trace.voiceEnergy[k];
        if (s > 0.0) values.push_back(static_cast<float>(10.0 * std::log10(s / scale)));
    }
    return values.size() >= kMinVowelWindows ? median(values) : 0.0f;
}

float bandEssLevel(const BankTrace& trace, const BankWindows& windows, int band, const std::vector<float>* gain) {
    return essLevel(trace, windows, band, [&](std::size_t w) {
        return gain != nullptr ? gain->data() + windows.essWindows[w] : static_cast<const float*>(nullptr);
    });
}

void bankGains(const BankTrace& trace, int band, const BankBandSpec& spec, const BankDetectorSettings& record,
               std::vector<float>& gain) {
    const auto count = static_cast<std::size_t>(trace.count);
    if (!trace.hasLevels() || band < 0 || band >= trace.bands) {
        gain.assign(count, 1.0f);
        return;
    }
    cutStates(trace, band, spec, record, gain);
    statesToGains(gain);
}

namespace {

// Band j's level per analysis frame in dB, with the gain applied when given; with `only` set, the frames of
// that class alone (the others stay at -300). Four frames' sums run side by side, each in its own order:
// the sums are serial chains, so their additions overlap.
std::vector<float> bandLevelsOfFrames(const TakeAnalysis& analysis, const BankTrace& trace, int band,
                                      const std::vector<float>* gain, const FrameClass* only) {
    const std::size_t frames = analysis.frameClasses.size();
    std::vector<float> out(frames, -300.0f);
    if (band < 0 || band >= trace.bands || analysis.hopSize <= 0) return out;
    const std::int64_t count = trace.count;
    const float* e = trace.bandEnergy.data() + static_cast<std::size_t>(band) * static_cast<std::size_t>(count);
    const float* g = gain != nullptr ? gain->data() : nullptr;
    constexpr int kSideBySide = 4;
    std::size_t picked[kSideBySide];
    int m = 0;
    const auto sumPicked = [&] {
        std::int64_t begin[kSideBySide], end[kSideBySide];
        double s[kSideBySide] = {};
        bool sameLength = m == kSideBySide;
        for (int i = 0; i < m; ++i) {
            const std::int64_t first = static_cast<std::int64_t>(picked[i]) * analysis.hopSize;
            begin[i] = first / kDecimation;
            end[i] = std::min((first + analysis.fftSize) / kDecimation, count);
            sameLength = sameLength && end[i] - begin[i] == end[0] - begin[0];
        }
        if (sameLength) {
            const std::int64_t length = end[0] - begin[0];
            if (g != nullptr)
                for (std::int64_t t = 0; t < length; ++t)
                    for (int i = 0; i < kSideBySide; ++i) {
                        const double gk = g[begin[i] + t];
                        s[i] += e[begin[i] + t] * gk * gk;
                    }
            else
                for (std::int64_t t = 0; t < length; ++t)
                    for (int i = 0; i < kSideBySide; ++i) s[i] += e[begin[i] + t];
        } else {
            for (int i = 0; i < m; ++i)
                for (std::int64_t k = begin[i]; k < end[i]; ++k) {
                    if (g != nullptr) {
                        const double gk = g[k];
                        s[i] += e[k] * gk * gk;
                    } else {
                        s[i] += e[k];
                    }
                }
        }
        for (int i = 0; i < m; ++i) out[picked[i]] = static_cast<float>(10.0 * std::log10(s[i] + 1e-30));
        m = 0;
    };
    for (std::size_t f = 0; f < frames; ++f) {
        if (only != nullptr && analysis.frameClasses[f] != *only) continue;
        picked[m++] = f;
        if (m == kSideBySide) sumPicked();
    }
    sumPicked();
    return out;
}

// The band's spread of its voiced frame levels: only voiced frames are summed.
float bandVowelSpread(const TakeAnalysis& analysis, const BankTrace& trace, int band, const std::vector<float>* gain) {
    const FrameClass voiced = FrameClass::Voiced;
    return vowelSpread(analysis, bandLevelsOfFrames(analysis, trace, band, gain, &voiced));
}

// What bandVowelSpread gives with bankGains's gains for spec, without a take-long gain: the cut states
// run once over the trace up to the last voiced frame, only those a voiced frame reads become gains, and
// each is held in a ring only while a frame may still read it (frames start and end in order, none
// longer than the ring). Each frame is summed in bandLevelsOfFrames's order: the same bits.
float bandVowelSpreadWithCut(const TakeAnalysis& analysis, const BankTrace& trace, int band, const BankBandSpec& spec,
                             const BankDetectorSettings& record) {
    if (!trace.hasLevels() || band < 0 || band >= trace.bands || analysis.hopSize <= 0 || analysis.fftSize < 0) {
        std::vector<float> gain;
        bankGains(trace, band, spec, record, gain);
        return bandVowelSpread(analysis, trace, band, &gain);
    }
    const std::int64_t count = trace.count;
    const auto stride = static_cast<std::size_t>(count);
    const float* e = trace.bandEnergy.data() + static_cast<std::size_t>(band) * stride;
    const float* level = trace.levels.data() + static_cast<std::size_t>(band) * stride;
    const float* blend = trace.blend.data();
    const float attack = traceStep(trace.traceRate, record.cutAttackMs);
    const float release = traceStep(trace.traceRate, record.cutReleaseMs);
    const float knee = record.kneeDb;
    const auto ringSize = std::bit_ceil(static_cast<std::size_t>(analysis.fftSize / kDecimation) + 2);
    const std::size_t mask = ringSize - 1;
    std::vector<float> ring(ringSize);
    const std::size_t frames = analysis.frameClasses.size();
    std::vector<float> out(frames, -300.0f);
    std::int64_t formed = 0;  // trace positions whose states are in the ring
    std::int64_t gained = 0;  // those below it that a frame reads are gains
    float s = 0.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        if (analysis.frameClasses[f] != FrameClass::Voiced) continue;
        const std::int64_t first = static_cast<std::int64_t>(f) * analysis.hopSize;
        const std::int64_t begin = first / kDecimation;
        const std::int64_t end = std::min((first + analysis.fftSize) / kDecimation, count);
        for (; formed < end; ++formed) {
            if ((formed & 1023) == 0) oxl::cancelPoint();
            const float b = blend[formed], l = level[formed];
            followCut(s, wantedCut(spec, l, b, knee, tonalShare(spec, l, b, knee)), attack, release);
            ring[static_cast<std::size_t>(formed) & mask] = s;
        }
        // The states this frame reads that no earlier frame read, in at most two runs of the ring.
        for (std::int64_t k = std::max(begin, gained); k < end;) {
            const std::size_t at = static_cast<std::size_t>(k) & mask;
            const std::size_t run = std::min(static_cast<std::size_t>(end - k), ringSize - at);
            cutDbToGainInPlace(ring.data() + at, run);
            k += static_cast<std::int64_t>(run);
        }
        gained = std::max(gained, end);
        double sum = 0.0;
        for (std::int64_t k = begin; k < end; ++k) {
            const double gk = ring[static_cast<std::size_t>(k) & mask];
            sum += e[k] * gk * gk;
        }
        out[f] = static_cast<float>(10.0 * std::log10(sum + 1e-30));
    }
    return vowelSpread(analysis, out);
}

}  // namespace

std::vector<float> frameBandLevels(const TakeAnalysis& analysis, const BankTrace& trace, int band,
                                   const std::vector<float>* gain) {
    return bandLevelsOfFrames(analysis, trace, band, gain, nullptr);
}

float classPercentile(const TakeAnalysis& analysis, const std::vector<float>& v, FrameClass frameClass, float percent,
                      float offset) {
    std::vector<float> picked;
    const std::size_t n = std::min(v.size(), analysis.frameClasses.size());
    for (std::size_t f = 0; f < n; ++f)
        if (analysis.frameClasses[f] == frameClass && v[f] > -190.0f) picked.push_back(v[f] - offset);
    if (picked.size() <= 5) return kNoLevelDb;
    return pct::selectInPlace(picked, pct::percentIndex(picked.size(), percent));
}

float vowelSpread(const TakeAnalysis& analysis, const std::vector<float>& frameLevels) {
    return classPercentile(analysis, frameLevels, FrameClass::Voiced, 97.0f) -
           classPercentile(analysis, frameLevels, FrameClass::Voiced, 50.0f);
}

float TonalSearch::vowelSpreadAt(float thresholdDb) {
    spec.threshold1Db = thresholdDb;
    return bandVowelSpreadWithCut(analysis, trace, band, spec, record);
}

bool TonalSearch::vowelCutsOver(const float* thresholdsDb, int n, float limitDb, bool* over,
                                std::vector<float>* firstGains) {
    n = std::clamp(n, 0, kSideBySide);
    if (n == 0) return false;
    spec.threshold1Db = thresholdsDb[n - 1];
    const std::size_t np = voiced.size();
    if (np < kMinCutValues) {
        std::fill(over, over + n, 0.0f > limitDb);
        return false;
    }
    if (!(trace.hasLevels() && band >= 0 && band < trace.bands)) {
        // No levels: a gain of 1 everywhere.
        std::fill(over, over + n, -6.0206f * fastLog2(1.0f + 1e-15f) > limitDb);
        return false;
    }
    // Every value is written by the runs and finishFirst: sizing it is enough.
    float* first = nullptr;
    if (firstGains != nullptr) {
        firstGains->resize(static_cast<std::size_t>(trace.count));
        first = firstGains->data();
    }
    // Piece by piece: the cuts of each piece are counted as they come, so no take-long buffer.
    constexpr std::size_t kPiece = 512;
    float piece[kSideBySide * kPiece];
    std::size_t notAbove[kSideBySide] = {}, above[kSideBySide] = {};
    const bool quick = std::fabs(limitDb) <= 1000.0f;  // where limit +- kRoundTripDb rounds finely enough
    const float under = limitDb - kRoundTripDb, beyond = limitDb + kRoundTripDb;
    TonalLanes lanes(trace, band, spec, record, thresholdsDb, n);
    for (std::size_t from = 0; from < np; from += kPiece) {
        const std::size_t m = std::min(kPiece, np - from);
        lanes.run(voiced.data() + from, m, piece, first);
        for (int i = 0; i < n; ++i) {
            const float* c = piece + static_cast<std::size_t>(i) * m;
            // Each cut is measured as its gain in dB; a cut clear of the limit needs no round trip.
            std::uint32_t clearUnder = 0, clearOver = 0;
            if (quick)
                for (std::size_t p = 0; p < m; ++p) {
                    const float x = c[p];
                    const bool known = (x >= 0.0f) & (x <= kRoundTripRangeDb);
                    clearUnder += known & (x < under);
                    clearOver += known & (x > beyond);
                }
            notAbove[i] += clearUnder;
            above[i] += clearOver;
            if (clearUnder + clearOver == m) continue;
            for (std::size_t p = 0; p < m; ++p) {
                if (quick && c[p] >= 0.0f && c[p] <= kRoundTripRangeDb && (c[p] < under || c[p] > beyond)) continue;
                const float d = roundTripDb(c[p]);
                notAbove[i] += d <= limitDb;
                above[i] += d > limitDb;
            }
        }
    }
    // The median, the value at index m of the cuts in ascending order (NaN last), lies above the limit
    // when m is at or past the cuts not above it and before the NaNs.
    const std::size_t middle = pct::quantileIndex(np, 0.5);
    for (int i = 0; i < n; ++i) over[i] = notAbove[i] <= middle && middle < notAbove[i] + above[i];
    if (first == nullptr) return false;
    lanes.finishFirst(first);
    statesToGains(*firstGains);
    return true;
}

std::vector<std::uint32_t> voicedTracePositions(const TakeAnalysis& analysis, const BankTrace& trace) {
    std::vector<std::uint32_t> voiced;
    // Counted first, so the list takes no more room than it fills.
    std::size_t n = 0;
    for (std::int64_t k = 0; k < trace.count; k += 4) {
        if ((k & 16383) == 0) oxl::cancelPoint();
        n += classAt(analysis, kDecimation * k) == FrameClass::Voiced;
    }
    voiced.reserve(n);
    for (std::int64_t k = 0; k < trace.count; k += 4) {
        if ((k & 16383) == 0) oxl::cancelPoint();
        if (classAt(analysis, kDecimation * k) == FrameClass::Voiced) voiced.push_back(static_cast<std::uint32_t>(k));
    }
    return voiced;
}

namespace {

// Ranges [begin, end) of trace positions, in order of both ends.
struct TraceRanges {
    std::vector<std::int64_t> begin, end;
};

// Sums of trace values over each range, as the trace goes: each range summed in position order, as the
// measures of a stored trace sum it, so the same bits.
struct RangeSums {
    explicit RangeSums(const TraceRanges& r) : ranges(&r), sums(r.begin.size(), 0.0) {}

    // Trace values from .. from + n - 1, in order after those added before.
    void add(const float* e, std::int64_t from, std::size_t n) {
        const std::int64_t to = from + static_cast<std::int64_t>(n);
        const std::size_t count = sums.size();
        while (next < count && ranges->end[next] <= from) ++next;
        for (std::size_t w = next; w < count && ranges->begin[w] < to; ++w) {
            const std::int64_t stop = std::min(ranges->end[w], to);
            for (std::int64_t k = std::max(ranges->begin[w], from); k < stop; ++k) sums[w] += e[k - from];
        }
    }

    const TraceRanges* ranges;
    std::vector<double> sums;
    std::size_t next = 0;  // the first range the trace has not passed
};

// What the corrections read of a render, traced as the render goes instead of from a stored trace of
// it: the voice band summed over the vowel windows, and each cutting band's energy summed over the
// voiced frames (its spread) and the ess windows (its ess level). The same filters, pieces and sums as
// bankTrace's trace of the stored render with bandVowelSpread, bandEssLevel and the vowel level.
class RenderTrace {
public:
    RenderTrace(const TakeAnalysis& analysis, const BankWindows& windows, const BankBandSpec* bands, int bandCount,
                std::uint32_t cutting, const BankDetectorSettings& record, double rateHz, std::int64_t samples)
        : analysis_(analysis), windows_(windows), filters_(bands, bandCount, cutting, true, record, rateHz),
          vowels_(windows), count_(samples / kDecimation) {
        if (analysis.hopSize > 0)
            for (std::size_t f = 0; f < analysis.frameClasses.size(); ++f) {
                if (analysis.frameClasses[f] != FrameClass::Voiced) continue;
                const std::int64_t first = static_cast<std::int64_t>(f) * analysis.hopSize;
                voicedFrames_.push_back(f);
                voiced_.begin.push_back(first / kDecimation);
                voiced_.end.push_back(std::min((first + analysis.fftSize) / kDecimation, count_));
            }
        for (const std::uint64_t start : windows.essWindows) {
            ess_.begin.push_back(static_cast<std::int64_t>(start));
            ess_.end.push_back(std::min(static_cast<std::int64_t>(start + windows.windowLength), count_));
        }
        for (int m = 0; m < filters_.tracedCount(); ++m) {
            voicedSums_.emplace_back(voiced_);
            essSums_.emplace_back(ess_);
        }
        // The pieces a sum reads, each with the pieces of its lead-in before it.
        const auto lead = static_cast<std::int64_t>(std::ceil(kRenderTraceLeadInSeconds * rateHz / kDecimation));
        read_.assign(static_cast<std::size_t>((count_ + kPiece - 1) / kPiece), 0);
        const auto mark = [&](std::int64_t begin, std::int64_t end) {
            end = std::min(end, count_);
            if (end <= begin) return;
            for (std::int64_t p = std::max<std::int64_t>(begin - lead, 0) / kPiece; p <= (end - 1) / kPiece; ++p)
                read_[static_cast<std::size_t>(p)] = 1;
        };
        for (const TraceRanges* r : {&voiced_, &ess_})
            for (std::size_t i = 0; i < r->begin.size(); ++i) mark(r->begin[i], r->end[i]);
        for (const std::uint64_t start : windows.vowelWindows)
            mark(static_cast<std::int64_t>(start), static_cast<std::int64_t>(start + windows.windowLength));
    }

    // The render's next frames, in order; frames past the last whole group of four are not traced.
    void add(const float* y, std::size_t frames) {
        const auto traced = static_cast<std::size_t>(count_) * kDecimation;
        while (frames > 0 && taken_ < traced) {
            const std::size_t n = std::min({frames, kTracePieceFrames - filled_, traced - taken_});
            std::copy_n(y, n, piece_ + filled_);
            filled_ += n, taken_ += n, y += n, frames -= n;
            if (filled_ == kTracePieceFrames || taken_ == traced) runPiece();
        }
    }

    // Whether a sum reads any of the frames from .. to - 1 (or filters them as a lead-in).
    bool reads(std::int64_t from, std::int64_t to) const noexcept {
        const std::int64_t pieceFrames = kPiece * kDecimation;
        const std::int64_t last = std::min((to - 1) / pieceFrames, static_cast<std::int64_t>(read_.size()) - 1);
        for (std::int64_t p = std::max<std::int64_t>(from, 0) / pieceFrames; p <= last; ++p)
            if (read_[static_cast<std::size_t>(p)] != 0) return true;
        return false;
    }

    // The voice band's level on the vowel windows.
    float vowelLevel() { return vowels_.level(); }
    // Cutting band m's spread of its voiced frame levels.
    float spread(int m) const {
        std::vector<float> out(analysis_.frameClasses.size(), -300.0f);
        const std::vector<double>& s = voicedSums_[static_cast<std::size_t>(m)].sums;
        for (std::size_t i = 0; i < voicedFrames_.size(); ++i)
            out[voicedFrames_[i]] = static_cast<float>(10.0 * std::log10(s[i] + 1e-30));
        return vowelSpread(analysis_, out);
    }
    // Cutting band m's ess level against vowelLevelDb.
    float essLevel(int m, float vowelLevelDb) const {
        if (windows_.essWindows.size() < kMinEssWindows) return kNoLevelDb;
        const double scale = static_cast<double>(windows_.windowLength) * kDecimation;
        std::vector<float> values;
        values.reserve(windows_.essWindows.size());
        for (const double s : essSums_[static_cast<std::size_t>(m)].sums)
            values.push_back(static_cast<float>(10.0 * std::log10(s / scale + 1e-30)));
        return pct::selectInPlace(values, pct::quantileIndex(values.size(), 0.95)) - vowelLevelDb;
    }

private:
    void runPiece() {
        oxl::cancelPoint();
        const std::size_t groups = filled_ / kDecimation;
        // A piece no sum reads (silence and breaths away from the voiced frames and windows) is not
        // filtered: the filters start again from rest at the next read piece's lead-in.
        if (read_[static_cast<std::size_t>(position_ / kPiece)] == 0) {
            filters_.rest();
            position_ += static_cast<std::int64_t>(groups);
            filled_ = 0;
            return;
        }
        filters_.run(piece_, static_cast<int>(groups * kDecimation));
        vowels_.add(filters_.voiceEnergy(), position_, groups);
        for (int m = 0; m < filters_.tracedCount(); ++m) {
            voicedSums_[static_cast<std::size_t>(m)].add(filters_.bandEnergy(m), position_, groups);
            essSums_[static_cast<std::size_t>(m)].add(filters_.bandEnergy(m), position_, groups);
        }
        position_ += static_cast<std::int64_t>(groups);
        filled_ = 0;
    }

    const TakeAnalysis& analysis_;
    const BankWindows& windows_;
    TraceFilters filters_;
    VowelWindowSums vowels_;
    std::int64_t count_;
    std::vector<std::size_t> voicedFrames_;
    TraceRanges voiced_, ess_;
    std::vector<RangeSums> voicedSums_, essSums_;  // per cutting band
    static constexpr auto kPiece = static_cast<std::int64_t>(kTracePiece);
    std::vector<std::uint8_t> read_;  // per trace piece: whether a sum reads it or its lead-in
    float piece_[kTracePieceFrames];
    std::size_t filled_ = 0, taken_ = 0;
    std::int64_t position_ = 0;  // trace position of the piece
};

}  // namespace

float correctedThreshold(float t, float err, float lower, float upper) noexcept {
    if (err > 0.25f) return std::max(t - 1.2f * err, lower);
    if (err < -1.0f) return std::min(t - 0.6f * err, upper);
    return t;
}

void designBank(const TakeAnalysis& analysis, std::vector<float>& take, std::int64_t blockSize, BankBandSpec* bands,
                int bandCount, const BankDetectorSettings& record, const GenreBankTargets& targets, double rateHz,
                float& vowelCutDb, float& essCutDb, const BankWindows& windows, BankDesignStats* stats) {
    const int n = std::clamp(bandCount, 0, DynamicEqBank::kMaxBands);
    const auto samples = static_cast<std::int64_t>(take.size());
    BankWindows w = windows;
    float target[DynamicEqBank::kMaxBands] = {};
    Bounds tonalBounds[DynamicEqBank::kMaxBands], sibilantBounds[DynamicEqBank::kMaxBands];
    TriedCurve tonalCurve[DynamicEqBank::kMaxBands], sibilantCurve[DynamicEqBank::kMaxBands];

    // The searches run a few bands at a time, each group on its own trace: a band's levels and energies
    // depend on its own filters alone, and its searches read no other band's. The groups' traces are
    // what the design holds at its peak (a trace value of levels and energy per band, the blend and one
    // gain), so fewer bands to a group hold less, and cost another run of the band detectors.
    // The reference level at each trace position, recorded by the first group's trace and replayed by
    // the others' and by the renders, and the trace's blend, which the renders replay too.
    std::vector<std::uint16_t> reference;
    std::vector<float> traceBlend;
    std::int64_t traceCount = 0;
    {
        BankTrace tr;
        std::vector<float> gain, essList, vowelList;  // gain: the tonal set's gains in the ess windows
        std::vector<SibilantSearch> sibilant;
        std::vector<FrameClass> evenClasses;  // the class of every second trace position, for every band
        std::vector<std::uint32_t> voiced;  // found at a group's first tonal search
        bool voicedFound = false;
        // The voice band goes with the first group, read for the vowel level alone.
        VowelWindowSums vowels(w);
        reference.resize(static_cast<std::size_t>(std::max<std::int64_t>(samples, 0) / kDecimation));
        for (int first = 0; first < n; first += kSearchedAtOnce) {
            const int group = std::min(kSearchedAtOnce, n - first);
            traceTake(tr, take.data(), samples, bands + first, group, record, false, rateHz, ~0u, false,
                      first == 0 ? &vowels : nullptr, first > 0, reference.empty() ? nullptr : reference.data(),
                      first > 0);
            if (first == 0) w.vowelLevel = vowels.level();
            for (int m = 0; m < group; ++m) {
                const int j = first + m;
                const float e = bandEssLevel(tr, w, m, nullptr);
                target[j] = e > -90.0f ? std::max(targets.essTargetDb[j], e - targets.essLoweringDb[j])
                                       : targets.essTargetDb[j];
            }

            sibilant.clear();
            const auto count = static_cast<std::size_t>(tr.count);
            for (int m = 0; m < group; ++m) {
                const int j = first + m;  // the bank's band; m is its place in the trace
                BankBandSpec& band = bands[j];
                band.threshold1Db = 40.0f;
                band.depth1Db = 0.0f;
                band.slope1 = 0.6f;
                band.threshold2Db = 40.0f;
                band.depth2Db = 0.0f;
                band.slope2 = 0.6f;
                if (static_cast<double>(band.frequencyHz) > 0.4 * rateHz) continue;

                if (evenClasses.empty()) {
                    evenClasses.resize((count + 1) / 2);
                    for (std::size_t k = 0; k < count; k += 2) {
                        if ((k & 16383) == 0) oxl::cancelPoint();
                        evenClasses[k / 2] = classAt(analysis, static_cast<std::int64_t>(k) * kDecimation);
                    }
                }
                const float* level = tr.levels.data() + static_cast<std::size_t>(m) * count;
                // Counted first, so the lists take no more room than they fill.
                std::size_t essCount = 0, vowelCount = 0;
                for (std::size_t k = 0; k < count; k += 2) {
                    if ((k & 16383) == 0) oxl::cancelPoint();
                    const FrameClass c = evenClasses[k / 2];
                    essCount += c == FrameClass::Sibilant && tr.blend[k] > 0.7f;
                    vowelCount += c == FrameClass::Voiced && tr.blend[k] < 0.3f;
                }
                essList.reserve(essCount);
                vowelList.reserve(vowelCount);
                for (std::size_t k = 0; k < count; k += 2) {
                    if ((k & 2047) == 0) oxl::cancelPoint();
                    const FrameClass c = evenClasses[k / 2];
                    if (c == FrameClass::Sibilant && tr.blend[k] > 0.7f) essList.push_back(level[k]);
                    else if (c == FrameClass::Voiced && tr.blend[k] < 0.3f) vowelList.push_back(level[k]);
                }

                const float spreadDb = targets.vowelSpreadDb[j];
                float uncutSpread = 0.0f;
                const bool tonalWanted = vowelList.size() >= kMinVowelValues && targets.tonalDepthDb[j] > 0.0f &&
                                         (uncutSpread = bandVowelSpread(analysis, tr, m, nullptr)) > spreadDb;
                // The lists are read for these quantiles alone (selected in place: they are not kept), and
                // the searches below run without them.
                const auto quantile = [](std::vector<float>& v, double p) {
                    return pct::selectInPlace(v, pct::quantileIndex(v.size(), p));
                };
                const float lo = tonalWanted ? quantile(vowelList, 0.5) : 0.0f;
                const float hi = tonalWanted ? quantile(vowelList, 0.995) + 6.0f : 0.0f;
                const bool essesHeld = essList.size() >= kMinEssValues;
                const float essLow = essesHeld ? quantile(essList, 0.05) - 6.0f : 0.0f;
                const float essHigh = essesHeld ? quantile(essList, 0.995) + 3.0f : 0.0f;
                std::vector<float>().swap(essList);
                std::vector<float>().swap(vowelList);
                if (tonalWanted) {
                    band.depth1Db = targets.tonalDepthDb[j];
                    if (!voicedFound) {
                        // What voicedTracePositions gives, read from the classes at hand (every fourth
                        // position is an even one).
                        std::size_t held = 0;
                        for (std::size_t k = 0; k < count; k += 4) held += evenClasses[k / 2] == FrameClass::Voiced;
                        voiced.reserve(held);
                        for (std::size_t k = 0; k < count; k += 4)
                            if (evenClasses[k / 2] == FrameClass::Voiced) voiced.push_back(static_cast<std::uint32_t>(k));
                        voicedFound = true;
                    }
                    TonalSearch search{analysis, tr, m, band, record, voiced};
                    // Neither search keeps a take-long gain: each spread forms only the gains of the
                    // voiced frames.
                    float cutThreshold = lo;
                    if (const auto ends = probeThenBisect<bool>(
                            lo, lo, hi,
                            [&](const float* t, int k, bool* over) {
                                search.vowelCutsOver(t, k, kVowelCutLimitDb, over);
                            },
                            [](bool over) { return !over; }, [](bool over) { return over; }))
                        cutThreshold = ends->second;
                    const float spreadAtLo = search.vowelSpreadAt(lo);
                    TriedCurve& curve = tonalCurve[j];
                    curve.add(lo, spreadAtLo);
                    // The top of the range cuts next to nothing: the spread without a cut stands for it.
                    curve.add(hi, uncutSpread);
                    float spreadThreshold = lo;
                    if (!(spreadAtLo > spreadDb))
                        spreadThreshold = bisect(lo, hi, [&](float t) {
                                              const float v = search.vowelSpreadAt(t);
                                              curve.add(t, v);
                                              return v > spreadDb;
                                          }).first;
                    band.threshold1Db = std::max(spreadThreshold, cutThreshold);
                    tonalBounds[j] = {std::max(cutThreshold, band.threshold1Db - 6.0f), hi};
                }

                // The sibilant set, when the esses stand over the target with the tonal set cutting: its
                // threshold is searched below, side by side with the group's other bands'.
                float essWithTonal = 0.0f;
                if (targets.sibilantDepthDb[j] > 0.0f && essesHeld &&
                    w.essWindows.size() >= kMinEssWindows &&
                    (essWithTonal = essLevelWithTonalSet(tr, w, m, band, record, gain)) > target[j]) {
                    band.depth2Db = targets.sibilantDepthDb[j];
                    SibilantSearch& q = sibilant.emplace_back();
                    // The top of the range cuts next to nothing: the tonal set's ess level stands for it.
                    q.curve.add(essHigh, essWithTonal);
                    q.band = m;
                    q.bankBand = j;
                    q.spec = band;
                    q.target = target[j];
                    q.lo = essLow;
                    q.hi = essHigh;
                }
            }
            // Read no further in this group: the sibilant searches hold their own states beside them (the
            // voiced positions are found again by the next group's tonal search).
            std::vector<float>().swap(gain);
            std::vector<std::uint32_t>().swap(voiced);
            voicedFound = false;
            runSibilantSearches(tr, w, record, sibilant);
            for (const SibilantSearch& q : sibilant) {
                bands[q.bankBand].threshold2Db = q.low;
                sibilantCurve[q.bankBand] = q.curve;
                sibilantBounds[q.bankBand] = {std::max(q.lo - 6.0f, q.low - 9.0f), q.hi};
            }
        }
        traceCount = tr.count;
        traceBlend.swap(tr.blend);
    }
    if (stats != nullptr) {
        stats->afterSearch.assign(bands, bands + n);
        std::copy(target, target + n, stats->essTargetDb);
        stats->vowelLevelDb = w.vowelLevel;
    }

    // A bank without any depth passes the take bit for bit and cuts nothing: no render needed.
    bool anyCut = false;
    for (int j = 0; j < n; ++j) anyCut = anyCut || bands[j].depth1Db > 0.0f || bands[j].depth2Db > 0.0f;
    if (!anyCut) {
        vowelCutDb = essCutDb = 0.0f;
        return;
    }

    // Render, measure, correct: thresholds move after the first two renders only. The detectors see the
    // take the searches traced, so every render replays the trace's reference level and blend (the
    // reference and brightness detectors, the bank's dearest besides its bands, run once a pass). A
    // render the corrections read is traced as it goes and not kept; once the thresholds stand, or after
    // the second correction, the take is rendered in place: a render costs no copy of the take.
    std::uint32_t cutting = 0;
    for (int j = 0; j < n; ++j)
        if (bands[j].depth1Db > 0.0f || bands[j].depth2Db > 0.0f) cutting |= 1u << j;
    const std::size_t total = take.size();
    const auto blockFrames = static_cast<std::size_t>(std::clamp<std::int64_t>(blockSize, 1, std::max<std::int64_t>(samples, 1)));
    std::vector<float> referenceDb(blockFrames), blend(blockFrames), y(blockFrames);
    std::vector<float> cuts;
    // One render through the bands as they stand: each block through fn(bank, block, frames, at), the
    // detector's inputs replayed from the trace.
    // A band without depth adds (gain of no cut - 1) x its band-pass, 0, to every sample: the renders run
    // the cutting bands alone, in their order (their mean cut is scaled back to all n bands).
    BankBandSpec cuttingBands[DynamicEqBank::kMaxBands];
    int cutCount = 0;
    const auto render = [&](auto&& fn) {
        DynamicEqBank bank;
        bank.prepare(1, record, rateHz);
        cutCount = 0;
        for (int j = 0; j < n; ++j)
            if ((cutting >> j) & 1u) cuttingBands[cutCount++] = bands[j];
        bank.setBands(cuttingBands, cutCount, 1.0f, 1.0f, 0.0f);
        bank.setFixedBands(true);
        std::size_t at = 0;
        forBlocks(take, blockSize, [&](StereoBlock b, int frames) {
            const auto m = static_cast<std::size_t>(frames);
            replayedDetector(reference.data(), traceBlend.data(), traceCount, static_cast<std::int64_t>(at), frames,
                             referenceDb.data(), blend.data());
            bank.shareDetector(referenceDb.data(), blend.data(), frames, true);
            fn(bank, b, frames, at);
            at += m;
        });
        if (stats != nullptr) ++stats->renders;
        return at;
    };
    // The first correction reads a render; the second reads what that render measured, shifted by how
    // far the searches' own trace says the first correction's moves change it (each band on its own), so
    // the thresholds are rendered once more only as they stand.
    float measuredSpread[DynamicEqBank::kMaxBands] = {}, measuredEss[DynamicEqBank::kMaxBands] = {};
    float renderedTonal[DynamicEqBank::kMaxBands] = {}, renderedSibilant[DynamicEqBank::kMaxBands] = {};
    for (int pass = 0; pass + 1 < kCorrectionPasses; ++pass) {
        if (pass == 0) {
            RenderTrace after(analysis, w, bands, n, cutting, record, rateHz, samples);
            // The cut filters run only where the trace reads (and a lead-in before): elsewhere the bank
            // moves its detectors and cut states on alone and the take passes unfiltered, unread.
            const auto lead = static_cast<std::int64_t>(std::ceil(kRenderLeadInSeconds * rateHz));
            const std::size_t covered = render([&](DynamicEqBank& bank, StereoBlock b, int frames, std::size_t at) {
                std::copy_n(b.left, frames, y.data());
                const auto from = static_cast<std::int64_t>(at);
                bank.setAudioMuted(!after.reads(from, from + frames + lead));
                bank.process(StereoBlock{y.data(), y.data()}, frames);
                after.add(y.data(), static_cast<std::size_t>(frames));
            });
            // What no block covered (all of it when the block size is below one) stays as it was.
            after.add(take.data() + covered, total - covered);
            w.vowelLevel = after.vowelLevel();
            for (int j = 0, m = 0; j < n; ++j) {
                if (((cutting >> j) & 1u) == 0) continue;
                renderedTonal[j] = bands[j].threshold1Db;
                renderedSibilant[j] = bands[j].threshold2Db;
                if (bands[j].depth1Db > 0.0f) measuredSpread[j] = after.spread(m);
                if (bands[j].depth2Db > 0.0f) measuredEss[j] = after.essLevel(m, w.vowelLevel);
                ++m;
            }
        }
        bool moved = false;
        for (int j = 0; j < n; ++j) {
            if (((cutting >> j) & 1u) == 0) continue;
            BankBandSpec& band = bands[j];
            if (band.depth1Db > 0.0f) {
                const TriedCurve& c = tonalCurve[j];
                const float spread = measuredSpread[j] + (c(band.threshold1Db) - c(renderedTonal[j]));
                const float err = spread - targets.vowelSpreadDb[j];
                const float t = correctedThreshold(band.threshold1Db, err, tonalBounds[j].lower, tonalBounds[j].upper);
                if (std::fabs(t - band.threshold1Db) > 0.05f) {
                    band.threshold1Db = t;
                    moved = true;
                }
            }
            if (band.depth2Db > 0.0f) {
                const TriedCurve& c = sibilantCurve[j];
                const float ess = measuredEss[j] + (c(band.threshold2Db) - c(renderedSibilant[j]));
                const float err = ess - target[j];
                const float t =
                    correctedThreshold(band.threshold2Db, err, sibilantBounds[j].lower, sibilantBounds[j].upper);
                if (std::fabs(t - band.threshold2Db) > 0.05f) {
                    band.threshold2Db = t;
                    moved = true;
                }
            }
        }
        if (!moved) break;
    }
    render([&](DynamicEqBank& bank, StereoBlock b, int frames, std::size_t) {
        bank.process(b, frames);
        cuts.push_back(bank.meanReductionDb() * static_cast<float>(cutCount) / static_cast<float>(n));
    });

    vowelCutDb = classBlockMedian(analysis, cuts, blockSize, FrameClass::Voiced);
    essCutDb = classBlockMedian(analysis, cuts, blockSize, FrameClass::Sibilant);
}

}  // namespace qm
