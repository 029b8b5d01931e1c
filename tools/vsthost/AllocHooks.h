#pragma once
// Heap-allocation counter around plug-in calls. The host executable interposes malloc, calloc,
// realloc, free and the aligned allocators (operator new reaches them through libstdc++), so every
// allocation made inside the loaded plug-in on an armed thread is counted.
#include <cstddef>

namespace vsthost {
void armAllocCounter() noexcept;
void disarmAllocCounter() noexcept;
std::size_t allocCount() noexcept;  // allocations (and reallocations) on armed threads so far
}  // namespace vsthost
