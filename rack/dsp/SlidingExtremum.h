#pragma once
// Running minimum (or maximum) of the last W values pushed, as a monotonic queue: O(1) amortised per
// value. Each push drops from the tail every entry that can no longer be the extremum (equal values
// too), appends the new value with its stamp, then expires the head once it is W pushes old. The
// queue then holds at most W + 1 entries at once (W live ones plus the one about to expire), so its
// ring has W + 2 slots: one more to tell full from empty.
#include <cstdint>
#include <vector>

namespace qm {

template <bool kMaximum>
class SlidingExtremum {
public:
    // Lifecycle: window of W >= 1 values (allocates), then reset.
    void prepare(int window) {
        window_ = window < 1 ? 1 : window;
        capacity_ = window_ + 2;
        values_.assign(static_cast<std::size_t>(capacity_), kMaximum ? 0.0f : 1.0f);
        stamps_.assign(static_cast<std::size_t>(capacity_), 0);
        reset();
    }
    // A window of W values up to the prepared one (held to 1..prepared), without allocating; then
    // reset.
    void setWindow(int window) noexcept {
        window_ = window < 1 ? 1 : (window > capacity_ - 2 ? capacity_ - 2 : window);
        reset();
    }
    // Empties the queue; the next push starts a fresh window.
    void reset() noexcept {
        head_ = tail_ = 0;
        counter_ = 0;
    }

    // Adds v and returns the extremum of the last W values (fewer right after a reset).
    float push(float v) noexcept {
        while (tail_ != head_) {
            const int last = previous(tail_);
            const float t = values_[static_cast<std::size_t>(last)];
            if (!(kMaximum ? t <= v : t >= v)) break;
            tail_ = last;
        }
        values_[static_cast<std::size_t>(tail_)] = v;
        stamps_[static_cast<std::size_t>(tail_)] = counter_;
        tail_ = next(tail_);
        if (stamps_[static_cast<std::size_t>(head_)] <= counter_ - window_) head_ = next(head_);
        ++counter_;
        return values_[static_cast<std::size_t>(head_)];
    }

    // True when the window holds v and nothing nearer the extremum (the queue is v alone): pushing v
    // again then keeps returning v.
    bool holdsOnly(float v) const noexcept { return tail_ == next(head_) && values_[static_cast<std::size_t>(head_)] == v; }
    // n pushes of the value the queue holds alone (holdsOnly): its one entry takes the newest stamp.
    void repeatOnly(int n) noexcept {
        if (n <= 0) return;
        counter_ += n;
        stamps_[static_cast<std::size_t>(head_)] = counter_ - 1;
    }

    int window() const noexcept { return window_; }

private:
    int next(int i) const noexcept { return i + 1 == capacity_ ? 0 : i + 1; }
    int previous(int i) const noexcept { return i == 0 ? capacity_ - 1 : i - 1; }

    std::vector<float> values_;
    std::vector<std::int64_t> stamps_;
    int window_ = 1;
    int capacity_ = 3;
    int head_ = 0;
    int tail_ = 0;
    std::int64_t counter_ = 0;  // frame stamp of the next push
};

using RunningMinimum = SlidingExtremum<false>;
using RunningMaximum = SlidingExtremum<true>;

}  // namespace qm
