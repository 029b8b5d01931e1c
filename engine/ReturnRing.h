#pragma once
// Delay ring of the effect returns. A clear is O(1): positions not written since the clear read as 0,
// exactly as a zeroed ring would, so clearing seconds of delay line on the audio thread costs nothing.
#include <cassert>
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

private:
    std::vector<float> buffer_;
    int mask_ = 0;
    int write_ = 0;
    int filled_ = 0;
};


}  // namespace qm
