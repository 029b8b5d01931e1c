#pragma once
// Every atomic type the audio thread touches must be lock-free: a lock inside std::atomic would make
// the audio thread wait on a worker. 64-bit atomics on 32-bit ARM rely on LDREXD/STREXD (ARMv7-A,
// Debian's armhf baseline); a target without them fails here at compile time, not in a host.
#include <atomic>
#include <cstdint>

namespace oxl {

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);
static_assert(std::atomic<std::int32_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<void*>::is_always_lock_free);

}  // namespace oxl
