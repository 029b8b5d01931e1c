#include "rack/dsp/SplitFft.h"

#include <cmath>
#include <numbers>

#include "rack/dsp/VectorLanes.h"

namespace qm {

namespace {

// Butterflies j..j+3 of a decimation-in-time pass: (u, v) <- (u + t, u - t), t = w v.
inline void ditButterflies(Float4& ur, Float4& ui, Float4& vr, Float4& vi, Float4 wr, Float4 wi) noexcept {
    const Float4 tr = wr * vr - wi * vi, ti = wr * vi + wi * vr;
    vr = ur - tr;
    vi = ui - ti;
    ur = ur + tr;
    ui = ui + ti;
}

// Of a decimation-in-frequency pass: (u, v) <- (u + v, w (u - v)).
inline void difButterflies(Float4& ur, Float4& ui, Float4& vr, Float4& vi, Float4 wr, Float4 wi) noexcept {
    const Float4 dr = ur - vr, di = ui - vi;
    ur = ur + vr;
    ui = ui + vi;
    vr = wr * dr - wi * di;
    vi = wr * di + wi * dr;
}

// One pass of span 2h (h at least 4), twiddles w[j], j < h; decimation in time or in frequency.
template <bool kDit>
void pass(float* re, float* im, std::size_t n, std::size_t h, const float* wr, const float* wi) noexcept {
    for (std::size_t g = 0; g < n; g += 2 * h) {
        for (std::size_t j = 0; j < h; j += 4) {
            float* ar = re + g + j;
            float* ai = im + g + j;
            Float4 ur = loadLanes<Float4>(ar), ui = loadLanes<Float4>(ai);
            Float4 vr = loadLanes<Float4>(ar + h), vi = loadLanes<Float4>(ai + h);
            const Float4 w0 = loadLanes<Float4>(wr + j), w1 = loadLanes<Float4>(wi + j);
            if constexpr (kDit) ditButterflies(ur, ui, vr, vi, w0, w1);
            else difButterflies(ur, ui, vr, vi, w0, w1);
            storeLanes(ar, ur);
            storeLanes(ai, ui);
            storeLanes(ar + h, vr);
            storeLanes(ai + h, vi);
        }
    }
}

// Spans 2h and 4h in one sweep (in time: 2h first; in frequency: 4h first), each butterfly as the
// single passes form it: values j, j + h, j + 2h, j + 3h of a group of 4h. first: the first span's
// twiddles (in time span 2h's, j < h; in frequency span 4h's, j < 2h), second: the other span's.
template <bool kDit>
void sweep(float* re, float* im, std::size_t n, std::size_t h, const float* fr, const float* fi, const float* sr,
           const float* si) noexcept {
    for (std::size_t g = 0; g < n; g += 4 * h) {
        for (std::size_t j = 0; j < h; j += 4) {
            float* xr = re + g + j;
            float* xi = im + g + j;
            Float4 r0 = loadLanes<Float4>(xr), i0 = loadLanes<Float4>(xi);
            Float4 r1 = loadLanes<Float4>(xr + h), i1 = loadLanes<Float4>(xi + h);
            Float4 r2 = loadLanes<Float4>(xr + 2 * h), i2 = loadLanes<Float4>(xi + 2 * h);
            Float4 r3 = loadLanes<Float4>(xr + 3 * h), i3 = loadLanes<Float4>(xi + 3 * h);
            if constexpr (kDit) {
                const Float4 wr = loadLanes<Float4>(fr + j), wi = loadLanes<Float4>(fi + j);
                ditButterflies(r0, i0, r1, i1, wr, wi);
                ditButterflies(r2, i2, r3, i3, wr, wi);
                ditButterflies(r0, i0, r2, i2, loadLanes<Float4>(sr + j), loadLanes<Float4>(si + j));
                ditButterflies(r1, i1, r3, i3, loadLanes<Float4>(sr + j + h), loadLanes<Float4>(si + j + h));
            } else {
                difButterflies(r0, i0, r2, i2, loadLanes<Float4>(fr + j), loadLanes<Float4>(fi + j));
                difButterflies(r1, i1, r3, i3, loadLanes<Float4>(fr + j + h), loadLanes<Float4>(fi + j + h));
                const Float4 wr = loadLanes<Float4>(sr + j), wi = loadLanes<Float4>(si + j);
                difButterflies(r0, i0, r1, i1, wr, wi);
                difButterflies(r2, i2, r3, i3, wr, wi);
            }
            storeLanes(xr, r0);
            storeLanes(xi, i0);
            storeLanes(xr + h, r1);
            storeLanes(xi + h, i1);
            storeLanes(xr + 2 * h, r2);
            storeLanes(xi + 2 * h, i2);
            storeLanes(xr + 3 * h, r3);
            storeLanes(xi + 3 * h, i3);
        }
    }
}

// Sixteen neighbours of each part as four groups of four, transposed so that lane j holds group j.
inline void loadGroups(const float* re, const float* im, Float4& r0, Float4& r1, Float4& r2, Float4& r3, Float4& i0,
                       Float4& i1, Float4& i2, Float4& i3) noexcept {
    r0 = loadLanes<Float4>(re), r1 = loadLanes<Float4>(re + 4), r2 = loadLanes<Float4>(re + 8);
    r3 = loadLanes<Float4>(re + 12);
    i0 = loadLanes<Float4>(im), i1 = loadLanes<Float4>(im + 4), i2 = loadLanes<Float4>(im + 8);
    i3 = loadLanes<Float4>(im + 12);
    transpose4(r0, r1, r2, r3);
    transpose4(i0, i1, i2, i3);
}

inline void storeGroups(float* re, float* im, Float4 r0, Float4 r1, Float4 r2, Float4 r3, Float4 i0, Float4 i1,
                        Float4 i2, Float4 i3) noexcept {
    transpose4(r0, r1, r2, r3);
    transpose4(i0, i1, i2, i3);
    storeLanes(re, r0);
    storeLanes(re + 4, r1);
    storeLanes(re + 8, r2);
    storeLanes(re + 12, r3);
    storeLanes(im, i0);
    storeLanes(im + 4, i1);
    storeLanes(im + 8, i2);
    storeLanes(im + 12, i3);
}

}  // namespace

void SplitFft::plan(std::int32_t n) {
    size_ = 0;
    bitReversal_.clear();
    twiddleRe_.clear();
    twiddleIm_.clear();
    if (n < 16 || n > (1 << 30) || (n & (n - 1)) != 0) return;
    int bits = 0;
    while ((std::int32_t{1} << bits) < n) ++bits;
    size_ = n;
    bitReversal_.resize(static_cast<std::size_t>(n));
    for (std::int32_t k = 0; k < n; ++k) {
        std::int32_t r = 0;
        for (int b = 0; b < bits; ++b) r |= ((k >> b) & 1) << (bits - 1 - b);
        bitReversal_[static_cast<std::size_t>(k)] = r;
    }
    twiddleRe_.reserve(static_cast<std::size_t>(n - 1));
    twiddleIm_.reserve(static_cast<std::size_t>(n - 1));
    const double step = -2.0 * std::numbers::pi / static_cast<double>(n);
    for (std::int32_t span = 2; span <= n; span *= 2) {
        for (std::int32_t j = 0; j < span / 2; ++j) {
            const double phase = step * static_cast<double>(j * (n / span));
            twiddleRe_.push_back(static_cast<float>(std::cos(phase)));
            twiddleIm_.push_back(static_cast<float>(std::sin(phase)));
        }
    }
}

// Spans 2 and 4 on groups of four neighbours, four groups at a time (transposed into lanes): the
// twiddles are 1 and -i, so no products.
void SplitFft::forwardFromReversed(float* re, float* im) const noexcept {
    const std::size_t n = static_cast<std::size_t>(size_);
    if (n == 0) return;
    for (std::size_t g = 0; g < n; g += 16) {
        Float4 r0, r1, r2, r3, i0, i1, i2, i3;
        loadGroups(re + g, im + g, r0, r1, r2, r3, i0, i1, i2, i3);
        const Float4 e0r = r0 + r1, e1r = r0 - r1, e2r = r2 + r3, e3r = r2 - r3;
        const Float4 e0i = i0 + i1, e1i = i0 - i1, e2i = i2 + i3, e3i = i2 - i3;
        // -i e3 = (e3i, -e3r)
        r0 = e0r + e2r;
        i0 = e0i + e2i;
        r2 = e0r - e2r;
        i2 = e0i - e2i;
        r1 = e1r + e3i;
        i1 = e1i - e3r;
        r3 = e1r - e3i;
        i3 = e1i + e3r;
        storeGroups(re + g, im + g, r0, r1, r2, r3, i0, i1, i2, i3);
    }
    std::size_t passes = 0;
    for (std::size_t span = 8; span <= n; span *= 2) ++passes;
    std::size_t span = 8;
    if (passes % 2 == 1) {
        pass<true>(re, im, n, span / 2, twiddleRe_.data() + (span / 2 - 1), twiddleIm_.data() + (span / 2 - 1));
        span *= 2;
    }
    for (; span < n; span *= 4) {
        const std::size_t h = span / 2;
        sweep<true>(re, im, n, h, twiddleRe_.data() + (h - 1), twiddleIm_.data() + (h - 1),
                 twiddleRe_.data() + (span - 1), twiddleIm_.data() + (span - 1));
    }
}

void SplitFft::forwardToReversed(float* re, float* im) const noexcept {
    const std::size_t n = static_cast<std::size_t>(size_);
    if (n == 0) return;
    std::size_t passes = 0;
    for (std::size_t span = 8; span <= n; span *= 2) ++passes;
    std::size_t span = n;
    for (; passes >= 2; passes -= 2, span /= 4) {
        const std::size_t h = span / 4;  // the sweep's spans are span and span / 2
        sweep<false>(re, im, n, h, twiddleRe_.data() + (2 * h - 1), twiddleIm_.data() + (2 * h - 1),
                 twiddleRe_.data() + (h - 1), twiddleIm_.data() + (h - 1));
    }
    if (passes == 1)
        pass<false>(re, im, n, span / 2, twiddleRe_.data() + (span / 2 - 1), twiddleIm_.data() + (span / 2 - 1));
    // Spans 4 and 2, as in forwardFromReversed.
    for (std::size_t g = 0; g < n; g += 16) {
        Float4 r0, r1, r2, r3, i0, i1, i2, i3;
        loadGroups(re + g, im + g, r0, r1, r2, r3, i0, i1, i2, i3);
        // Span 4: (a0, a2) with 1, (a1, a3) with -i; then span 2 on (b0, b1) and (b2, b3).
        const Float4 b0r = r0 + r2, b0i = i0 + i2, b2r = r0 - r2, b2i = i0 - i2;
        const Float4 b1r = r1 + r3, b1i = i1 + i3, dr = r1 - r3, di = i1 - i3;
        // b3 = -i d = (di, -dr)
        r0 = b0r + b1r;
        i0 = b0i + b1i;
        r1 = b0r - b1r;
        i1 = b0i - b1i;
        r2 = b2r + di;
        i2 = b2i - dr;
        r3 = b2r - di;
        i3 = b2i + dr;
        storeGroups(re + g, im + g, r0, r1, r2, r3, i0, i1, i2, i3);
    }
}

}  // namespace qm
