#pragma once
// Delay ring of the effect returns. A clear is O(1): positions not written since the clear read as 0,
// exactly as a zeroed ring would, so clearing seconds of delay line on the audio thread costs nothing.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <vector>

#include "rack/dsp/DelayRing.h"
#include "rack/dsp/FloatRange.h"
#include "rack/dsp/FractionalRead.h"
#include "rack/dsp/StorableRun.h"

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
            readFractionalRun(k, u, cubic, delay, minDelay, linearBelow, offset, m, out,
                              [&window, hi](int n) { return window[hi - n]; });
        } else {
            readFractionalRun(k, u, cubic, delay, minDelay, linearBelow, offset, m, out,
                              [this](int n) { return back(n); });
        }
    }

private:
    template <class Back>
    static void readFractionalRun(const int* k, const double* u, bool cubic, const double* delay, double minDelay,
                                  double linearBelow, int offset, int m, float* out, const Back& at) noexcept {
        if (cubic) {
            double x[4][kStorableRunMax];
            for (int j = 0; j < m; ++j) {
                const int base = k[j] + offset - j;
                for (int p = 0; p < 4; ++p) x[p][j] = at(base - 1 + p);
            }
            storeEach(out, m, [&](int j) { return catmullRomSum(x[0][j], x[1][j], x[2][j], x[3][j], u[j]); });
            return;
        }
        for (int j = 0; j < m; ++j)
            out[j] = readFractional(delay[j], minDelay, linearBelow, [&at, offset, j](int n) { return at(n + offset - j); });
    }

    std::vector<float> buffer_;
    int mask_ = 0;
    int write_ = 0;
    int filled_ = 0;
};


}  // namespace qm
