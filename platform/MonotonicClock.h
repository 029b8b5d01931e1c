#pragma once
// Milliseconds of the monotonic clock: the time base of every change stamp and settle rule.
#include <chrono>
#include <cstdint>

namespace oxl {

inline std::int64_t monotonicMs() noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::int64_t>(ns.count() / 1000000);  // truncated
}

}  // namespace oxl
