#include "rack/dsp/TruePeakTable.h"

#include <algorithm>
#include <cmath>
#include <numbers>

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
}

const TruePeakTable& TruePeakTable::instance() noexcept {
    static const TruePeakTable table = [] {
        TruePeakTable t;
        t.build();
        return t;
    }();
    return table;
}

float truePeak8x(TruePeakState& s, float left, float right, float bound) noexcept {
    const TruePeakTable& table = TruePeakTable::instance();
    const int k = s.index;
    s.left[k] = left;
    s.right[k] = right;
    s.index = (k + 1) & 31;
    auto at = [k](const float* h, int back) { return h[(k - back) & 31]; };

    const float c = std::max(std::fabs(at(s.left, kTruePeakDelayFrames)), std::fabs(at(s.right, kTruePeakDelayFrames)));

    if (bound > 0.0f) {
        float m = 0.0f;
        for (int j = 0; j < 24; ++j) m = std::max(m, std::max(std::fabs(at(s.left, j)), std::fabs(at(s.right, j))));
        if (m * table.maxGain < bound) return c;
    }

    // Quarter-period phases from the 12 frames around the centre (6 .. 17 back).
    float q = c;
    for (const auto& row : table.taps4) {
        float yl = 0.0f, yr = 0.0f;
        for (int j = 0; j < 12; ++j) {
            yl += row[j] * at(s.left, 6 + j);
            yr += row[j] * at(s.right, 6 + j);
        }
        q = std::max(q, std::max(std::fabs(yl), std::fabs(yr)));
    }
    // 26 % headroom covers what the eighth phases can add over the quarter phases.
    if (bound > 0.0f && 1.26f * q < bound) return q;

    float p = q;
    for (const auto& row : table.taps8) {
        float yl = 0.0f, yr = 0.0f;
        for (int j = 0; j < 24; ++j) {
            yl += row[j] * at(s.left, j);
            yr += row[j] * at(s.right, j);
        }
        p = std::max(p, std::max(std::fabs(yl), std::fabs(yr)));
    }
    return p;
}

}  // namespace qm
