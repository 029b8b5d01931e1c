#include "rack/dsp/TruePeakTable.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

#include "rack/dsp/VectorLanes.h"

namespace qm {

namespace {

// Modified Bessel function of the first kind, order 0: 1 + sum_k ((y/2)^k / k!)^2 for k = 1..39,
// each term the previous one times (y / (2k))^2.
double besselI0(double y) noexcept {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k) {
        const double r = y / (2.0 * k);
        term *= r * r;
        sum += term;
    }
    return sum;
}

// One interpolator row: taps[j] = sinc(a / phases) x I0(beta sqrt(1 - (a / halfSpan)^2)) / I0(beta)
// with a = row + phases j - halfSpan, normalised to sum 1 so a constant passes unchanged.
template <int kTaps>
void designRow(float (&taps)[kTaps], int row, int phases, double beta) noexcept {
    const int halfSpan = phases * kTaps / 2;
    const double norm = besselI0(beta);
    double raw[kTaps];
    double sum = 0.0;
    for (int j = 0; j < kTaps; ++j) {
        const int a = row + phases * j - halfSpan;  // never 0: row is 1 .. phases - 1
        const double x = double(a) / phases;
        const double r = double(a) / halfSpan;
        const double window = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
        raw[j] = std::sin(std::numbers::pi * x) / (std::numbers::pi * x) * window;
        sum += raw[j];
    }
    for (int j = 0; j < kTaps; ++j) taps[j] = static_cast<float>(raw[j] / sum);
}

template <int kTaps>
float absSum(const float (&taps)[kTaps]) noexcept {
    float s = 0.0f;
    for (float t : taps) s += std::fabs(t);
    return s;
}

}  // namespace

void TruePeakTable::build() noexcept {
    maxGain = 1.0f;
    for (int i = 1; i <= 7; ++i) designRow(taps8[i - 1], i, 8, 8.0);
    for (int i = 1; i <= 3; ++i) designRow(taps4[i - 1], i, 4, 7.0);
    float largest = 1.0f;
    for (const auto& row : taps8) largest = std::max(largest, absSum(row));
    for (const auto& row : taps4) largest = std::max(largest, absSum(row));
    maxGain = 1.01f * largest;
    for (int j = 0; j < 24; ++j)
        for (int r = 0; r < 8; ++r) lanes8[j][r] = r < 7 ? taps8[r][j] : 0.0f;
    for (int j = 0; j < 12; ++j)
        for (int r = 0; r < 4; ++r) lanes4[j][r] = r < 3 ? taps4[r][j] : 0.0f;
}

// Never destroyed (no destructor), so the workers of an instance a host never closed can still read
// it while the process exits.
static_assert(std::is_trivially_destructible_v<TruePeakTable>);

const TruePeakTable& TruePeakTable::instance() noexcept {
    static const TruePeakTable table = [] {
        TruePeakTable t;
        t.build();
        return t;
    }();
    return table;
}

namespace {

// Four phases side by side: NEON on both ARM targets, SSE on x86. Each lane sums its row's taps in the
// row's own order, so the estimate does not depend on the lane width.
using PhaseLanes = Float4;

inline PhaseLanes loadPhases(const float* p) noexcept { return loadLanes<PhaseLanes>(p); }

inline float largestMagnitude(PhaseLanes a, PhaseLanes b, int lanes, float from) noexcept {
    for (int r = 0; r < lanes; ++r) from = std::max(from, std::max(std::fabs(a[r]), std::fabs(b[r])));
    return from;
}

// The quarter- and eighth-phase estimate from the 24 newest frames, newest first (x[j] the frame j
// back), c the centre frame's magnitude: what truePeak8x returns once its first early exit failed.
float interpolatedPeak(const TruePeakTable& table, const float* xl, const float* xr, float c, float bound) noexcept {
    // Quarter-period phases from the 12 frames around the centre (6 .. 17 back).
    PhaseLanes ql = {}, qr = {};
    for (int j = 0; j < 12; ++j) {
        const PhaseLanes t = loadPhases(table.lanes4[j]);
        ql += t * xl[6 + j];
        qr += t * xr[6 + j];
    }
    const float q = largestMagnitude(ql, qr, 3, c);
    // 26 % headroom covers what the eighth phases can add over the quarter phases.
    if (bound > 0.0f && 1.26f * q < bound) return q;

    PhaseLanes yl0 = {}, yl1 = {}, yr0 = {}, yr1 = {};
    for (int j = 0; j < 24; ++j) {
        const PhaseLanes t0 = loadPhases(table.lanes8[j]), t1 = loadPhases(table.lanes8[j] + 4);
        const float a = xl[j], b = xr[j];
        yl0 += t0 * a;
        yl1 += t1 * a;
        yr0 += t0 * b;
        yr1 += t1 * b;
    }
    return largestMagnitude(yl1, yr1, 3, largestMagnitude(yl0, yr0, 4, q));
}

// A frame's magnitude as truePeak8x's early exit folds it: std::max(m, std::max(|l|, |r|)) with m >= 0
// skips a NaN pair maximum (a NaN left), which a 0 here leaves out of any maximum alike, in any order.
inline float foldedMagnitude(float l, float r) noexcept {
    const float v = std::max(std::fabs(l), std::fabs(r));
    return v == v ? v : 0.0f;
}

}  // namespace

float truePeak8x(TruePeakState& s, float left, float right, float bound) noexcept {
    const TruePeakTable& table = TruePeakTable::instance();
    const int k = s.index;
    s.left[k] = left;
    s.right[k] = right;
    s.index = (k + 1) & 31;

    // The 24 newest frames in order, newest first: x[j] is the frame j back.
    float xl[24], xr[24];
    for (int j = 0; j < 24; ++j) {
        xl[j] = s.left[(k - j) & 31];
        xr[j] = s.right[(k - j) & 31];
    }
    const float c = std::max(std::fabs(xl[kTruePeakDelayFrames]), std::fabs(xr[kTruePeakDelayFrames]));

    if (bound > 0.0f) {
        float m = 0.0f;
        for (int j = 0; j < 24; ++j) m = std::max(m, std::max(std::fabs(xl[j]), std::fabs(xr[j])));
        if (m * table.maxGain < bound) return c;
    }
    return interpolatedPeak(table, xl, xr, c, bound);
}

void truePeak8xRun(TruePeakState& s, const float* left, const float* right, int frames, float* out,
                   float bound) noexcept {
    const TruePeakTable& table = TruePeakTable::instance();
    constexpr int kRun = 64;
    constexpr int kBack = 23;  // frames before a run that its windows reach
    // The run's frames after the 23 before them, oldest first: frame t's window is h[t .. t + 23].
    float hl[kBack + kRun], hr[kBack + kRun];
    // Window maxima of the folded magnitudes by doubling: w1 over 2 frames, w2 over 4, w4 over 8.
    float a[kBack + kRun], w1[kBack + kRun], w2[kBack + kRun], w4[kBack + kRun];
    for (int from = 0; from < frames; from += kRun) {
        const int n = std::min(kRun, frames - from);
        const int k = s.index;
        for (int t = 0; t < kBack; ++t) {
            hl[t] = s.left[(k - kBack + t) & 31];
            hr[t] = s.right[(k - kBack + t) & 31];
        }
        std::memcpy(hl + kBack, left + from, sizeof(float) * static_cast<std::size_t>(n));
        std::memcpy(hr + kBack, right + from, sizeof(float) * static_cast<std::size_t>(n));
        // The history keeps the last 32 frames: the run's last min(n, 32), in at most two pieces.
        for (int t = std::max(0, n - 32); t < n;) {
            const int at = (k + t) & 31, piece = std::min(n - t, 32 - at);
            std::memcpy(s.left + at, left + from + t, sizeof(float) * static_cast<std::size_t>(piece));
            std::memcpy(s.right + at, right + from + t, sizeof(float) * static_cast<std::size_t>(piece));
            t += piece;
        }
        s.index = (k + n) & 31;

        const int length = kBack + n;
        float* y = out + from;
        // The centre frame is 12 back: h[t + 23 - 12].
        for (int t = 0; t < n; ++t) y[t] = std::max(std::fabs(hl[t + 11]), std::fabs(hr[t + 11]));
        bool early[kRun];
        if (bound > 0.0f) {
            // The folded magnitudes are never NaN (nor -0), so their maximum is the same in any order.
            float whole = 0.0f;
            int i = 0;
#if defined(QM_VECTOR_LANES)
            typedef std::uint32_t Bits4 __attribute__((vector_size(16)));
            Float4 wholeLanes = {};
            for (; i + 4 <= length; i += 4) {
                const auto magnitude = [](Float4 x) {
                    return std::bit_cast<Float4>(std::bit_cast<Bits4>(x) & 0x7FFFFFFFu);
                };
                const Float4 l = magnitude(loadLanes<Float4>(hl + i)), r = magnitude(loadLanes<Float4>(hr + i));
                Float4 v = l < r ? r : l;  // std::max(l, r): a NaN left wins, a NaN right loses
                v = v == v ? v : Float4{};
                storeLanes(a + i, v);
                wholeLanes = wholeLanes < v ? v : wholeLanes;
            }
            for (int j = 0; j < 4; ++j) whole = std::max(whole, wholeLanes[j]);
#endif
            for (; i < length; ++i) {
                a[i] = foldedMagnitude(hl[i], hr[i]);
                whole = std::max(whole, a[i]);
            }
            // A window's maximum is at most the run's: when that passes the exit, every frame does.
            if (whole * table.maxGain < bound) continue;
            for (int i = 0; i + 1 < length; ++i) w1[i] = std::max(a[i], a[i + 1]);
            for (int i = 0; i + 3 < length; ++i) w2[i] = std::max(w1[i], w1[i + 2]);
            for (int i = 0; i + 7 < length; ++i) w4[i] = std::max(w2[i], w2[i + 4]);
            for (int t = 0; t < n; ++t) {
                const float m = std::max(std::max(w4[t], w4[t + 8]), w4[t + 16]);
                early[t] = m * table.maxGain < bound;
            }
        } else {
            std::fill(early, early + n, false);
        }
        // The history newest first, so that each frame's window is one contiguous run: frame t's
        // x[j] = h[t + 23 - j] = reversed[n - 1 - t + j].
        float reversedL[kBack + kRun], reversedR[kBack + kRun];
        for (int i = 0; i < length; ++i) {
            reversedL[i] = hl[length - 1 - i];
            reversedR[i] = hr[length - 1 - i];
        }
        for (int t = 0; t < n; ++t) {
            if (early[t]) continue;
            y[t] = interpolatedPeak(table, reversedL + (n - 1 - t), reversedR + (n - 1 - t), y[t], bound);
        }
    }
}

}  // namespace qm
