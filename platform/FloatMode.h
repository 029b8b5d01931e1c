#pragma once
// Scoped flush-to-zero: denormals in filter tails cost up to 100x on some cores, so every audio
// block and every worker thread runs with FTZ (and DAZ on x86) and restores the caller's mode.
#include <cstdint>

namespace oxl {

class ScopedFlushToZero {
public:
    ScopedFlushToZero() noexcept;
    ~ScopedFlushToZero() noexcept;
    ScopedFlushToZero(const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator=(const ScopedFlushToZero&) = delete;

private:
    std::uintptr_t saved_ = 0;
};

// Raw access for tests and for worker threads that set the mode once for their lifetime.
std::uintptr_t readFloatMode() noexcept;
void writeFloatMode(std::uintptr_t mode) noexcept;
void enableFlushToZero() noexcept;
// The flush-to-zero bits of this processor's control register.
std::uintptr_t flushToZeroBits() noexcept;
// The control part of a mode word (sticky exception flags masked out), for comparing modes.
std::uintptr_t floatControlBits(std::uintptr_t mode) noexcept;

}  // namespace oxl
