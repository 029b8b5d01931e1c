#pragma once
// Delay ring of the effect returns. A clear is O(1): positions not written since the clear read as 0,
// exactly as a zeroed ring would, so clearing seconds of delay line on the audio thread costs nothing.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rack/dsp/DelayRing.h"
#include "rack/dsp/FloatCubicRead.h"
#include "rack/dsp/FloatRange.h"
#include "rack/dsp/FractionalRead.h"
#include "rack/dsp/StorableRun.h"
#include "rack/dsp/VectorLanes.h"

namespace qm {

class ReturnRing {
public:
    // Lifecycle: allocates ringLengthFor(need) floats.
    void resize(int need) {
        buffer_.assign(static_cast<std::size_t>(ringLengthFor(need)), 0.0f);
        mask_ = static_cast<int>(buffer_.size()) - 1;
        clear();
    }
    void clear() noexcept {
        write_ = 0;
        filled_ = 0;
    }
    int length() const noexcept { return mask_ + 1; }

    void write(float x) noexcept {
        buffer_[static_cast<std::size_t>(write_)] = x;
        write_ = (write_ + 1) & mask_;
        if (filled_ <= mask_) ++filled_;
    }
    // The sample written n writes before the latest one (n = 0: the latest); 0 when not written since
    // the clear. n must lie inside the ring.
    float back(int n) const noexcept {
        assert(n >= 0 && n <= mask_);
        return n < filled_ ? buffer_[static_cast<std::size_t>((write_ - 1 - n) & mask_)] : 0.0f;
    }

    // Runs, for block processing: the same samples as `count` calls of write and back, moved as at most
    // two contiguous copies each.
    // Appends in[0 .. count), count at most length().
    void write(const float* in, int count) noexcept {
        assert(count >= 0 && count <= mask_ + 1);
        const int first = std::min(count, mask_ + 1 - write_);
        std::memcpy(buffer_.data() + write_, in, sizeof(float) * static_cast<std::size_t>(first));
        std::memcpy(buffer_.data(), in + first, sizeof(float) * static_cast<std::size_t>(count - first));
        write_ = (write_ + count) & mask_;
        filled_ = std::min(filled_ + count, mask_ + 1);
    }
    // out[i] = back(n - i) for i in 0 .. count: oldest first, ending n - count + 1 >= 0 writes back.
    void read(int n, int count, float* out) const noexcept {
        assert(count >= 1 && n - count + 1 >= 0 && n <= mask_);
        const int zeros = std::clamp(n - filled_ + 1, 0, count);  // back(k) is 0 for k >= filled_
        std::fill(out, out + zeros, 0.0f);
        const int from = (write_ - 1 - n + zeros) & mask_;
        const int rest = count - zeros;
        const int first = std::min(rest, mask_ + 1 - from);
        std::memcpy(out + zeros, buffer_.data() + from, sizeof(float) * static_cast<std::size_t>(first));
        std::memcpy(out + zeros + first, buffer_.data(), sizeof(float) * static_cast<std::size_t>(rest - first));
    }

    // out[j] = readFractional(delay[j], minDelay, linearBelow, tap) for j < m (m at most
    // kStorableRunMax), tap(n) = back(n + offset - j): offset -1 is a read before each sample's write
    // with the chunk's writes still to come, m - 1 a read after it with the chunk written. Every sample
    // read must lie inside the ring as it is now. A run read this way is copied once when it is short (a
    // delay that moves little over the chunk), and the cubics then run as a vector pass.
    void readFractionalRun(const double* delay, double minDelay, double linearBelow, int offset, int m,
                           float* out) const noexcept {
        int k[kStorableRunMax];
        double u[kStorableRunMax];
        bool cubic = true;
        for (int j = 0; j < m; ++j) {
            const double d = delay[j] >= minDelay ? delay[j] : minDelay;  // NaN too
            k[j] = static_cast<int>(d);
            u[j] = d - k[j];
            cubic &= d >= linearBelow;
        }
        // tap(k) of sample j is back(k[j] + offset - j); the cubic reads it and its neighbours -1 .. +2,
        // the linear one it and +1.
        int lo = INT_MAX, hi = INT_MIN;
        for (int j = 0; j < m; ++j) {
            lo = std::min(lo, k[j] - j);
            hi = std::max(hi, k[j] - j);
        }
        lo += offset - (cubic ? 1 : 0);  // a mixed run widens below only where a read is cubic
        hi += offset + 2;
        if (!cubic) {
            for (int j = 0; j < m; ++j)
                if ((delay[j] >= minDelay ? delay[j] : minDelay) >= linearBelow) lo = std::min(lo, k[j] + offset - j - 1);
        }
        constexpr int kWindow = kStorableRunMax + 32;
        if (hi - lo < kWindow) {
            float window[kWindow];
            read(hi, hi - lo + 1, window);
            const auto at = [&window, hi](int n) { return window[hi - n]; };
            if (cubic) cubicRun(k, u, offset, m, out, window, hi, at);
            else linearRun(delay, minDelay, linearBelow, offset, m, out, at);
        } else {
            const auto at = [this](int n) { return back(n); };
            if (cubic) cubicRun(k, u, offset, m, out, nullptr, 0, at);
            else linearRun(delay, minDelay, linearBelow, offset, m, out, at);
        }
    }

private:
    // The cubics of a run in float, four samples a vector (the ring holds floats: the double cubic's
    // rounding differs from this one's some 130 dB under the signal). The whole and fractional parts
    // stay the double delay's, so a long delay's fraction keeps its precision. Where four samples'
    // whole delays agree their sixteen points are seven neighbours of the window, read as overlapping
    // vector loads. A float cubic that overflows (points near the float limit) or meets a non-finite
    // point is not finite: that sample is formed in double and held in range, as the lines always did.
    // Lanes and the scalar tail share one rule, so a sample's bits do not depend on where a run was cut.
    template <class Back>
    static void cubicRun(const int* k, const double* u, int offset, int m, float* out, const float* window, int hi,
                         const Back& at) noexcept {
        int j = 0;
        for (; j + 4 <= m; j += 4) {
            const int base = k[j] + offset - j;  // tap(k) of sample j, as writes back
            Float4 t[4];
            if (window != nullptr && k[j + 1] == k[j] && k[j + 2] == k[j] && k[j + 3] == k[j]) {
                // Sample j + i reads base - i - 1 + p back: window index hi - base + 1 - p + i.
                const float* w = window + (hi - base + 1);
                for (int p = 0; p < 4; ++p) t[p] = loadLanes<Float4>(w - p);
            } else {
                alignas(16) float g[4][4];
                for (int i = 0; i < 4; ++i)
                    for (int p = 0; p < 4; ++p) g[p][i] = at(k[j + i] + offset - j - i - 1 + p);
                for (int p = 0; p < 4; ++p) t[p] = loadLanes<Float4>(g[p]);
            }
            const Float4 f = {static_cast<float>(u[j]), static_cast<float>(u[j + 1]), static_cast<float>(u[j + 2]),
                              static_cast<float>(u[j + 3])};
            storeLanes(out + j, cubicFloat(t[0], t[1], t[2], t[3], f));
            bool finite = true;
            for (int i = 0; i < 4; ++i) finite &= isFinite(out[j + i]);
            if (!finite) {
                alignas(16) float g[4][4];
                for (int p = 0; p < 4; ++p) storeLanes(g[p], t[p]);
                for (int i = 0; i < 4; ++i)
                    if (!isFinite(out[j + i])) out[j + i] = catmullRom(g[0][i], g[1][i], g[2][i], g[3][i], u[j + i]);
            }
        }
        for (; j < m; ++j) {
            const int base = k[j] + offset - j;
            const float x0 = at(base - 1), x1 = at(base), x2 = at(base + 1), x3 = at(base + 2);
            const float y = cubicFloat(x0, x1, x2, x3, static_cast<float>(u[j]));
            out[j] = isFinite(y) ? y : catmullRom(x0, x1, x2, x3, u[j]);
        }
    }
    // Not an infinity nor NaN, from the bits (no floating-point compare).
    static bool isFinite(float x) noexcept {
        std::uint32_t b;
        std::memcpy(&b, &x, sizeof b);
        return (b & 0x7F800000u) != 0x7F800000u;
    }
    template <class Back>
    static void linearRun(const double* delay, double minDelay, double linearBelow, int offset, int m, float* out,
                          const Back& at) noexcept {
        for (int j = 0; j < m; ++j)
            out[j] = readFractional(delay[j], minDelay, linearBelow, [&at, offset, j](int n) { return at(n + offset - j); });
    }

    std::vector<float> buffer_;
    int mask_ = 0;
    int write_ = 0;
    int filled_ = 0;
};


}  // namespace qm
