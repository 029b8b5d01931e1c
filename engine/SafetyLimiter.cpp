#include "engine/SafetyLimiter.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>

#include "rack/dsp/FastMath.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/VectorLanes.h"

namespace qm {

void RescanMaximum::prepare(int window) {
    window_ = std::max(1, window);
    ring_.assign(static_cast<std::size_t>(window_), 0.0f);
    reset();
}

void RescanMaximum::reset() noexcept {
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    index_ = 0;
    maximum_ = 0.0f;
    age_ = 0;
}

namespace {

// The rescan over ring[lo..hi] from hi down, the value at `at` being base - at values back: a value
// strictly greater than best takes over with its age, so the newest of equal values wins.
inline void rescanRun(const float* ring, int lo, int hi, int base, float& best, int& age) noexcept {
    int at = hi;
#if defined(__ARM_NEON)
    if (at - lo + 1 >= 8) {
        // Four runs side by side, lane i on the values at at - 3 + i, at - 7 + i, ...: each lane keeps the
        // newest of its greatest; the lanes then meet with ties to the newest (the smallest age).
        float32x4_t value = vdupq_n_f32(best);
        int32x4_t back = vdupq_n_s32(age);
        const int32x4_t lane = {3, 2, 1, 0};
        int32x4_t backs = vaddq_s32(vdupq_n_s32(base - at), lane);
        for (; at - 3 >= lo; at -= 4) {
            const float32x4_t v = vld1q_f32(ring + at - 3);
            const uint32x4_t greater = neonGreater(v, value);
            value = vbslq_f32(greater, v, value);
            back = vbslq_s32(greater, backs, back);
            backs = vaddq_s32(backs, vdupq_n_s32(4));
        }
        alignas(16) float values[4];
        alignas(16) int ages[4];
        vst1q_f32(values, value);
        vst1q_s32(ages, back);
        for (int i = 0; i < 4; ++i)
            if (values[i] > best || (values[i] == best && ages[i] < age)) best = values[i], age = ages[i];
    }
#endif
    for (; at >= lo; --at) {
        const float v = ring[at];
        if (v > best) best = v, age = base - at;
    }
}

}  // namespace

float RescanMaximum::push(float p) noexcept {
    const int newest = index_;
    float* ring = ring_.data();
    ring[newest] = p;
    index_ = newest + 1 == window_ ? 0 : newest + 1;
    if (p >= maximum_) {
        maximum_ = p;
        age_ = 0;
        return p;
    }
    if (++age_ < window_) return maximum_;
    // Newest to oldest, strictly greater: the newest of equal values wins. The ring as its two runs,
    // the result in locals (stores to the members inside the loop would go to memory every value, as
    // the ring might alias them).
    float best = p;
    int age = 0;
    rescanRun(ring, 0, newest - 1, newest, best, age);
    rescanRun(ring, newest + 1, window_ - 1, newest + window_, best, age);
    maximum_ = best;
    age_ = age;
    return best;
}

void RescanMaximum::pushRun(const float* values, int n) noexcept {
    if (n <= 0) return;
    float* ring = ring_.data();
    for (int k = std::max(0, n - window_); k < n;) {
        const int piece = std::min(n - k, window_ - index_);
        std::copy(values + k, values + k + piece, ring + index_);
        k += piece;
        index_ = index_ + piece == window_ ? 0 : index_ + piece;
    }
    const int newest = index_ == 0 ? window_ - 1 : index_ - 1;
    float best = ring[newest];
    int age = 0;
    rescanRun(ring, 0, newest - 1, newest, best, age);
    rescanRun(ring, newest + 1, window_ - 1, newest + window_, best, age);
    maximum_ = best;
    age_ = age;
}

void WindowMaximum::prepare(int window) {
    window_ = std::max(1, window);
    line_.assign(static_cast<std::size_t>(window_ - 1 + kPieceFrames), 0.0f);
    table_.assign(line_.size(), 0.0f);
    queue_.prepare(window_);
    reset();
}

void WindowMaximum::reset() noexcept {
    // Below every value: a window reaching back past the reset holds the values since it alone.
    std::fill(line_.begin(), line_.end(), -std::numeric_limits<float>::infinity());
    queue_.reset();
    pushed_ = 0;
    sinceNan_ = window_ - 1;
}

void WindowMaximum::pushPiece(const float* values, int n, float* out) noexcept {
    // out may be values: each is in the line before any result is written.
    const int back = window_ - 1;
    float* line = line_.data();
    std::copy(values, values + n, line + back);
    const int length = back + n;
    // A NaN among the values before the piece still in its windows, or in the piece itself.
    const bool nanBefore = sinceNan_ < back;
    int nans = 0;
    for (int i = 0; i < n; ++i) nans |= line[back + i] != line[back + i] ? 1 : 0;
    if (nans != 0) {
        int last = n - 1;
        while (line[back + last] == line[back + last]) --last;
        sinceNan_ = std::min(n - 1 - last, back);
    } else {
        sinceNan_ = std::min(sinceNan_ + n, back);
    }

    if (nanBefore || nans != 0) {
        queue_.reset();
        for (int i = back - pushed_; i < back; ++i) queue_.push(line[i]);
        for (int i = 0; i < n; ++i) out[i] = queue_.push(line[back + i]);
    } else {
        // older > newer ? older : newer: the newest of equal values, as the queue keeps it.
        const float* t = line;  // the table of width 1; the wider ones go to table_
        float* wider = table_.data();
        int width = 1;
        for (; 2 * width <= window_; width *= 2) {
            for (int i = 0; i + 2 * width <= length; ++i) wider[i] = t[i] > t[i + width] ? t[i] : t[i + width];
            t = wider;
        }
        // Frame i's window line[i .. i + W - 1] is covered by two blocks of the width from its ends.
        const int second = window_ - width;
        for (int i = 0; i < n; ++i) out[i] = t[i] > t[i + second] ? t[i] : t[i + second];
    }

    std::copy(line + n, line + length, line);
    pushed_ = std::min(back, pushed_ + n);
}

void WindowMaximum::pushQuiet(const float* values, int n) noexcept {
    const int back = window_ - 1;
    float* line = line_.data();
    if (n >= back) {
        std::copy(values + n - back, values + n, line);
    } else {
        std::copy(line + n, line + back, line);
        std::copy(values, values + n, line + back - n);
    }
    sinceNan_ = std::min(sinceNan_ + n, back);
    pushed_ = std::min(back, pushed_ + n);
}

namespace {

// The last frame of a piece whose value in a or b is not at or under the bound (above it, NaN or
// negative), or -1. Detector values are magnitudes: for those at or above +0, the order of the bit
// patterns is that of the values, and NaN and negative patterns lie above every bound's.
int lastAbove(const float* a, const float* b, int n, float bound) noexcept {
    std::uint32_t top = 0;
    for (int i = 0; i < n; ++i)
        top = std::max(top, std::max(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])));
    const std::uint32_t limit = std::bit_cast<std::uint32_t>(bound);
    if (top <= limit) return -1;
    int last = n - 1;
    while (std::bit_cast<std::uint32_t>(a[last]) <= limit && std::bit_cast<std::uint32_t>(b[last]) <= limit) --last;
    return last;
}

}  // namespace

namespace {
constexpr float kSpikeOverSquare = 25.1189f;  // 14 dB
constexpr float kSpikeFloorSquare = 1e-7f;    // -70 dBFS

// A mean square that met a NaN or an infinity starts again from 0; one that decays into the denormals
// stops there.
inline float keptSquare(float m) noexcept { return m < 1e-20f || !(m <= 3.0e38f) ? 0.0f : m; }

// A piece's mean square needs no keptSquare when every input lies at or under this (no NaN): its
// squares are at most 1e37, and a one-pole step lands between its state and its square (within a
// rounding), so a state of at most 1e37 stays far under the 3e38 bound; and from a state of at least
// the coefficient's floor (plainFloor) no step of the piece falls under 1e-20.
constexpr float kPlainAbs = 3.0e18f;
constexpr float kPlainTop = 1.0e37f;

// Whether no |x[i]| exceeds kPlainAbs (false for NaN), and whether they are all zero: on the bit
// patterns without the sign, whose order is that of the magnitudes, NaN's above every bound's.
struct PieceRange {
    bool plain;
    bool zero;
};
inline PieceRange pieceRange(const float* x, int n) noexcept {
    std::uint32_t top = 0;
    int i = 0;
#if defined(QM_VECTOR_LANES) && !defined(__aarch64__)
    // SSE2 has no unsigned lane maximum: the patterns without the sign fit signed lanes, compared with
    // the bound's and or-ed together; the result folds into top as a pattern over the bound or as 1.
    typedef std::int32_t Int4 __attribute__((vector_size(16)));
    const Int4 bound = Int4{} + static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(kPlainAbs));
    Int4 over = {}, bits = {};
    for (; i + 4 <= n; i += 4) {
        Int4 m;
        std::memcpy(&m, x + i, sizeof m);
        m &= 0x7fffffff;
        over |= m > bound;
        bits |= m;
    }
    if ((over[0] | over[1] | over[2] | over[3]) != 0)
        top = std::bit_cast<std::uint32_t>(kPlainAbs) + 1u;
    else if ((bits[0] | bits[1] | bits[2] | bits[3]) != 0)
        top = 1u;
#endif
    for (; i < n; ++i) top = std::max(top, std::bit_cast<std::uint32_t>(x[i]) & 0x7fffffffu);
    return {top <= std::bit_cast<std::uint32_t>(kPlainAbs), top == 0};
}

// Whether a piece's one-pole over squares, from state m, may run without keptSquare: the inputs in
// range and the state between the floor and the top, or the state and every input zero (the state
// then stays +0, as keptSquare would leave it).
inline bool plainSquares(float m, float floor, PieceRange r) noexcept {
    return r.plain && ((m >= floor && m <= kPlainTop) || (m == 0.0f && r.zero));
}

// The least state from which kPiece steps of coefficient k, each keeping at least (1 - k) of the state
// less a few roundings, stay twice over 1e-20.
float plainFloor(float k, int piece) noexcept {
    const double keep = (1.0 - double(k)) * (1.0 - 1e-6);
    const double floor = keep > 0.0 ? 2e-20 / std::pow(keep, piece) : HUGE_VAL;
    return floor < 1e30 ? static_cast<float>(floor) : std::numeric_limits<float>::infinity();
}

// Whether the spike test holds for any of the n delayed samples line[1 .. n], line[0] the sample before
// them and line[n + 1] the one after, each against the mean squares past[i] and ahead[i]: the scalar
// test's operations on each lane (the values are finite; NEON's flushed subnormals cannot turn a test,
// as a spike's sample stands over a normal level).
bool anySpike(const float* line, const float* past, const float* ahead, int n) noexcept {
    int i = 0;
#if defined(__ARM_NEON)
    const float32x4_t half = vdupq_n_f32(0.5f), scale = vdupq_n_f32(kSpikeOverSquare);
    uint32x4_t any = vdupq_n_u32(0);
    for (; i + 4 <= n; i += 4) {
        const float32x4_t x = vld1q_f32(line + i + 1);
        const float32x4_t between = vmulq_f32(half, vaddq_f32(vld1q_f32(line + i), vld1q_f32(line + i + 2)));
        const float32x4_t off = vsubq_f32(x, between);
        const float32x4_t over = vmulq_f32(scale, vmaxq_f32(vld1q_f32(past + i), vld1q_f32(ahead + i)));
        any = vorrq_u32(any, vandq_u32(neonGreater(vmulq_f32(off, off), over), neonGreater(vmulq_f32(x, x), over)));
    }
    if (neonAnySet(any)) return true;
#elif defined(QM_VECTOR_LANES)
    typedef std::int32_t Mask4 __attribute__((vector_size(16)));
    const Float4 scale = Float4{} + kSpikeOverSquare;
    Mask4 any = {};
    for (; i + 4 <= n; i += 4) {
        const Float4 x = loadLanes<Float4>(line + i + 1);
        const Float4 between = 0.5f * (loadLanes<Float4>(line + i) + loadLanes<Float4>(line + i + 2));
        const Float4 off = x - between;
        const Float4 past4 = loadLanes<Float4>(past + i), ahead4 = loadLanes<Float4>(ahead + i);
        const Float4 over = scale * (past4 < ahead4 ? ahead4 : past4);  // std::max(past, ahead)
        any |= (off * off > over) & (x * x > over);
    }
    if ((any[0] | any[1] | any[2] | any[3]) != 0) return true;
#endif
    bool spike = false;
    for (; i < n; ++i) {
        const float x = line[i + 1];
        const float between = 0.5f * (line[i] + line[i + 2]);
        const float off = x - between;
        const float over = kSpikeOverSquare * std::max(past[i], ahead[i]);
        spike |= (off * off > over) & (x * x > over);
    }
    return spike;
}
}  // namespace

bool SafetyLimiter::noteQuiet(int lastAbove, int n) noexcept {
    const bool quiet = lastAbove < 0 && quietFrames_ >= lookAhead_;
    quietFrames_ = std::min(lookAhead_, lastAbove < 0 ? quietFrames_ + n : n - 1 - lastAbove);
    return quiet;
}

void SafetyLimiter::delayOnly(StereoBlock block, int from, int n, int channels) noexcept {
    // Gain 1 and a clip that every delayed sample lies under (it is in its frame's window; a repaired
    // spike goes out as its neighbours' mean, under them too).
    for (int c = 0; c < channels; ++c) delayRepaired(c, block.channel(c) + from, n);
}

int SafetyLimiter::lookAheadFor(double rateHz) noexcept {
    return std::max(kMinLimiterLookAhead, nearestInt(0.001 * rateHz));
}

void SafetyLimiter::prepare(int channels, bool light, double rateHz, float ceilingDb) {
    (void)TruePeakTable::instance();  // the one-time build happens here, never on the audio thread
    channels_ = std::clamp(channels, 1, 2);
    light_ = light;
    ceiling_ = static_cast<float>(std::pow(10.0, double(ceilingDb) * 0.05));
    lookAhead_ = lookAheadFor(rateHz);
    const int n = lookAhead_;
    for (DelayRing& r : rings_) r.resize(n + 6);
    samplePeaks_.prepare(n + 1);
    truePeaks_.prepare(std::max(1, n - kTruePeakDelayFrames + 1));
    lightPeaks_.prepare(n + 1);
    // Attack reaches 1 - e^-5 (99.3 %) of a step over A frames: the look-ahead left after the
    // detector's 12 frames (at least 4); the light path has the whole look-ahead.
    const float a = n <= 16 ? 4.0f : static_cast<float>(n - kTruePeakDelayFrames);
    const float b = n < 5 ? 4.0f : static_cast<float>(n);
    attack_ = 1.0f - std::exp(-5.0f / a);
    lightAttack_ = 1.0f - std::exp(-5.0f / b);
    release_ = 1.0f - std::exp(-1.0f / static_cast<float>(0.08 * rateHz));  // 80 ms
    pastCoeff_ = 1.0f - std::exp(-1.0f / static_cast<float>(0.005 * rateHz));
    aheadCoeff_ = 1.0f - std::exp(-1.0f / static_cast<float>(0.001 * rateHz));
    pastFloor_ = plainFloor(pastCoeff_, kPiece);
    aheadFloor_ = plainFloor(aheadCoeff_, kPiece);
    // 34 of the past mean square's time constants (5 ms).
    guardHistory_ = ringLengthFor(static_cast<int>(std::ceil(0.17 * rateHz)));
    for (DelayRing& r : kept_) r.resize(guardHistory_);
    clear();
}

void SafetyLimiter::clear() noexcept {
    for (DelayRing& r : rings_) r.clear();
    samplePeaks_.reset();
    truePeaks_.reset();
    lightPeaks_.reset();
    truePeakState_.reset();
    reduction_ = 0.0f;
    quietFrames_ = 0;

    for (SpikeGuard& s : spikes_) s = SpikeGuard{};
    peakReductionDb_.value = 0.0f;
    keptFrames_[0] = keptFrames_[1] = 0;
    guardBehind_ = false;
}

#if defined(__aarch64__)
namespace {
// From m, lane 0 steps over the squares of a (each state after its step to ahead) and lane 1 over d's
// (each state before its step to past): the one-pole steps of delayRepaired and repairSpikes. Out of
// line, so that the loop keeps its pointers in registers.
[[gnu::noinline]] float32x2_t pairedSquares(const float* __restrict a, const float* __restrict d,
                                            float* __restrict ahead, float* __restrict past, int n, float32x2_t m,
                                            float32x2_t coeff) noexcept {
    for (int i = 0; i < n; ++i) {
        const float32x2_t v = vld1_lane_f32(d + i, vld1_dup_f32(a + i), 1);
        vst1_lane_f32(past + i, m, 1);
        m = vadd_f32(m, vmul_f32(vsub_f32(vmul_f32(v, v), m), coeff));
        vst1_lane_f32(ahead + i, m, 0);
    }
    return m;
}
}  // namespace
#endif

bool SafetyLimiter::passedWithoutSpike(int c, const float* x, int n, const float* ahead, const float* past,
                                       float pastAfter) noexcept {
    SpikeGuard& s = spikes_[c];
    float line[kPiece + 2];
    line[0] = s.previous;
    std::copy(x, x + n, line + 1);
    line[n + 1] = rings_[c].back(lookAhead_ - 1);
    if (anySpike(line, past, ahead, n)) return false;
    s.pastSquare = pastAfter;
    s.previous = x[n - 1];
    return true;
}

void SafetyLimiter::repairSpikes(int c, float* x, int n, const float* ahead) noexcept {
    SpikeGuard& s = spikes_[c];
    const float next = rings_[c].back(lookAhead_ - 1);  // the delayed sample after the piece
    if (n > 0 && plainSquares(s.pastSquare, pastFloor_, pieceRange(x, n))) {
        // Most pieces hold no spike: the mean square runs alone (every sample counts as itself), the
        // test then over the piece in lanes; a piece with a spike starts again with the steps below.
        float past[kPiece];
        float m = s.pastSquare;
        for (int i = 0; i < n; ++i) {
            past[i] = m;
            m = m + (x[i] * x[i] - m) * pastCoeff_;
        }
        if (passedWithoutSpike(c, x, n, ahead, past, m)) return;
    }
    for (int i = 0; i < n; ++i) {
        const float after = i + 1 < n ? x[i + 1] : next;
        const float between = 0.5f * (s.previous + after);
        const float off = x[i] - between;
        // The sample itself stands over the level too: a neighbour of a spike left alone is off the
        // line through the spike. The floor is on what went before (a spike's own share of the mean
        // square ahead lifts that one), and a spike counts in it as its neighbours' mean: clicks in
        // silence do not make a level for the next ones.
        const float over = kSpikeOverSquare * std::max(s.pastSquare, ahead[i]);
        const bool spike = off * off > over && x[i] * x[i] > over;
        if (spike && s.pastSquare > kSpikeFloorSquare) x[i] = between;
        const float counted = spike ? between : x[i];
        s.pastSquare = keptSquare(s.pastSquare + (counted * counted - s.pastSquare) * pastCoeff_);
        s.previous = x[i];
    }
}

int SafetyLimiter::activeChannels(StereoBlock block) const noexcept {
    return channels_ >= 2 && !block.aliased() ? 2 : 1;
}

void SafetyLimiter::delayRepaired(int c, float* x, int n) noexcept {
    // What each delayed sample has ahead of it: the mean square of the input up to now.
    float ahead[kPiece];
    SpikeGuard& s = spikes_[c];
#if defined(__aarch64__)
    if (n > 0 && plainSquares(s.aheadSquare, aheadFloor_, pieceRange(x, n))) {
        // The input's mean square (ahead) and the delayed signal's (past, repairSpikes' plain run) as
        // the two lanes of one pair where both may run plain: one serial chain of steps, each lane the
        // scalar step's operations (AArch64's lanes flush as its scalar unit does).
        float undelayed[kPiece];
        std::copy(x, x + n, undelayed);
        rings_[c].delayRun(x, n, lookAhead_);
        if (plainSquares(s.pastSquare, pastFloor_, pieceRange(x, n))) {
            float past[kPiece];
            const float32x2_t from = {s.aheadSquare, s.pastSquare}, coeff = {aheadCoeff_, pastCoeff_};
            const float32x2_t m = pairedSquares(undelayed, x, ahead, past, n, from, coeff);
            s.aheadSquare = vget_lane_f32(m, 0);
            if (!passedWithoutSpike(c, x, n, ahead, past, vget_lane_f32(m, 1))) repairSpikes(c, x, n, ahead);
            return;
        }
        float m = s.aheadSquare;
        for (int i = 0; i < n; ++i) {
            m = m + (undelayed[i] * undelayed[i] - m) * aheadCoeff_;
            ahead[i] = m;
        }
        s.aheadSquare = m;
        repairSpikes(c, x, n, ahead);
        return;
    }
#endif
    if (plainSquares(s.aheadSquare, aheadFloor_, pieceRange(x, n))) {
        float m = s.aheadSquare;
        for (int i = 0; i < n; ++i) {
            m = m + (x[i] * x[i] - m) * aheadCoeff_;
            ahead[i] = m;
        }
        s.aheadSquare = m;
    } else {
        for (int i = 0; i < n; ++i) {
            s.aheadSquare = keptSquare(s.aheadSquare + (x[i] * x[i] - s.aheadSquare) * aheadCoeff_);
            ahead[i] = s.aheadSquare;
        }
    }
    rings_[c].delayRun(x, n, lookAhead_);
    repairSpikes(c, x, n, ahead);
}

template <bool kOutput>
void SafetyLimiter::applyGains(StereoBlock block, int from, int n, int channels, const float* targets,
                               float attack) noexcept {
    // The reduction glides frame by frame (the only recurrence); delay, gain and clip then run over
    // the piece per channel.
    float gains[kPiece];
    for (int i = 0; i < n; ++i) {
        reduction_ += (targets[i] - reduction_) * (targets[i] > reduction_ ? attack : release_);
        if (reduction_ < 1e-9f) reduction_ = 0.0f;
        gains[i] = 1.0f - reduction_;
    }
    if constexpr (kOutput) {
        const float limit = kClipMargin * ceiling_;
        for (int c = 0; c < channels; ++c) {
            float* x = block.channel(c) + from;
            delayRepaired(c, x, n);
            for (int i = 0; i < n; ++i) x[i] = std::clamp(x[i] * gains[i], -limit, limit);
        }
        for (int i = 0; i < n; ++i)
            if (gains[i] < 1.0f) peakReductionDb_.note(-6.0206f * fastLog2(gains[i] + 1e-15f));
    }
}

void SafetyLimiter::catchUpGuard() noexcept {
    guardBehind_ = false;
    float x[kPiece];
    for (int c = 0; c < 2; ++c) {
        const long long frames = keptFrames_[c];
        keptFrames_[c] = 0;
        if (frames == 0) continue;
        if (frames > guardHistory_) {
            rings_[c].clear();
            spikes_[c] = SpikeGuard{};
        }
        const int n = static_cast<int>(std::min<long long>(frames, guardHistory_));
        for (int done = 0; done < n;) {
            const int piece = std::min(kPiece, n - done);
            kept_[c].readRun(n - done - piece, piece, x);
            delayRepaired(c, x, piece);
            done += piece;
        }
    }
}

void SafetyLimiter::follow(StereoBlock block, int frames) noexcept {
    if (frames <= 0) return;
    const int channels = activeChannels(block);
    for (int c = 0; c < channels; ++c) {
        kept_[c].writeRun(block.channel(c), frames);
        keptFrames_[c] += frames;
    }
    guardBehind_ = true;
    if (light_)
        runLight<false>(block, frames);
    else
        run<false>(block, frames);
}

void SafetyLimiter::process(StereoBlock block, int frames) noexcept {
    if (guardBehind_) catchUpGuard();
    if (light_)
        runLight<true>(block, frames);
    else
        run<true>(block, frames);
}

void SafetyLimiter::processLight(StereoBlock block, int frames) noexcept {
    if (guardBehind_) catchUpGuard();
    runLight<true>(block, frames);
}

template <bool kOutput>
void SafetyLimiter::run(StereoBlock block, int frames) noexcept {
    const int channels = activeChannels(block);
    const float bound = 0.98f * ceiling_;
    for (int from = 0; from < frames; from += kPiece) {
        const int n = std::min(kPiece, frames - from);
        const float* l = block.left + from;
        const float* r = channels == 2 ? block.right + from : l;
        float truePeaks[kPiece], targets[kPiece];
        float samplePeaks[kPiece];
        truePeak8xRun(truePeakState_, l, r, n, truePeaks, bound);
        for (int i = 0; i < n; ++i) samplePeaks[i] = std::max(std::fabs(l[i]), std::fabs(r[i]));
        if (noteQuiet(lastAbove(samplePeaks, truePeaks, n, ceiling_), n)) {
            samplePeaks_.pushQuiet(samplePeaks, n);
            truePeaks_.pushQuiet(truePeaks, n);
            if (reduction_ == 0.0f) {
                if constexpr (kOutput) delayOnly(block, from, n, channels);
            } else {
                std::fill(targets, targets + n, 0.0f);
                applyGains<kOutput>(block, from, n, channels, targets, attack_);
            }
            continue;
        }
        samplePeaks_.pushPiece(samplePeaks, n, samplePeaks);
        truePeaks_.pushPiece(truePeaks, n, truePeaks);
        for (int i = 0; i < n; ++i) {
            const float m = std::max(samplePeaks[i], truePeaks[i]);
            targets[i] = m > ceiling_ ? 1.0f - ceiling_ / m : 0.0f;
        }
        applyGains<kOutput>(block, from, n, channels, targets, attack_);
    }
}

template <bool kOutput>
void SafetyLimiter::runLight(StereoBlock block, int frames) noexcept {
    const int channels = activeChannels(block);
    for (int from = 0; from < frames; from += kPiece) {
        const int n = std::min(kPiece, frames - from);
        float peaks[kPiece], targets[kPiece];
        for (int i = 0; i < n; ++i) {
            float p = std::fabs(block.left[from + i]);
            if (channels == 2) p = std::max(p, std::fabs(block.right[from + i]));
            peaks[i] = p;
        }
        if (noteQuiet(lastAbove(peaks, peaks, n, ceiling_), n)) {
            lightPeaks_.pushRun(peaks, n);
            if (reduction_ == 0.0f) {
                if constexpr (kOutput) delayOnly(block, from, n, channels);
                continue;
            }
            std::fill(targets, targets + n, 0.0f);
        } else {
            for (int i = 0; i < n; ++i) {
                const float m = lightPeaks_.push(peaks[i]);
                targets[i] = m > ceiling_ ? 1.0f - ceiling_ / m : 0.0f;
            }
        }
        applyGains<kOutput>(block, from, n, channels, targets, lightAttack_);
    }
}

}  // namespace qm
