#pragma once
// Delay ring of the effect returns. A clear is O(1): positions not written since the clear read as 0,
// exactly as a zeroed ring would, so clearing seconds of delay line on the audio thread costs nothing.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "rack/dsp/DelayRing.h"
#include "rack/dsp/FloatRange.h"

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

private:
    std::vector<float> buffer_;
    int mask_ = 0;
    int write_ = 0;
    int filled_ = 0;
};


}  // namespace qm
