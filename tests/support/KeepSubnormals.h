#pragma once
// Subnormals kept for the scope (the test environment flushes them, as the audio thread does): code
// that takes 32-bit ARM's NEON forms only where the thread flushes runs its scalar loops instead.
#include <cstdint>

#include "platform/FloatMode.h"

namespace test {

class KeepSubnormals {
public:
    KeepSubnormals() noexcept : saved_(oxl::readFloatMode()) { oxl::writeFloatMode(saved_ & ~oxl::flushToZeroBits()); }
    ~KeepSubnormals() noexcept { oxl::writeFloatMode(saved_); }
    KeepSubnormals(const KeepSubnormals&) = delete;
    KeepSubnormals& operator=(const KeepSubnormals&) = delete;

private:
    std::uintptr_t saved_;
};

}  // namespace test
