#pragma once
// Take-long buffers (megabytes) fault their pages in on first touch, and on some hosts (virtual
// machines above all) each 4 KiB fault costs several microseconds: a fresh 30 s take costs more to
// fault in than to filter. Two requests to the kernel about such a buffer, made before its first
// touch, cut that cost: 2 MiB pages on its aligned interior where transparent huge pages are offered
// on request, and faulting its pages in by the range (one call instead of a fault per page). Both
// concern only the buffer's own pages: the process's allocator and its settings are left as the host
// set them. Where the system has neither request, or refuses one, the pages fault as before.
#include <cstddef>

namespace oxl {

// The usual huge page of x86_64 and of 4 KiB-page ARM.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Asks for huge pages on the kHugePageBytes-aligned pages lying wholly inside [p, p + bytes); nothing
// when there is none. Never changes errno.
void adviseHugePages(void* p, std::size_t bytes) noexcept;

// Faults in now, writable, the whole pages lying inside [p, p + bytes), as writing them would (their
// contents stay as they are). Costs as much memory as the writes it precedes; never changes errno.
void faultInPages(void* p, std::size_t bytes) noexcept;

}  // namespace oxl
