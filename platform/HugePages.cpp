/*
 * Narrows a buffer to the whole pages inside it and passes that range to madvise, either for huge
 * pages or to fault the pages in ahead of use. Rounding inward keeps neighbouring data on a shared
 * edge page out of the request. The kernel's answer is dropped, since a refusal leaves the buffer
 * usable.
 */
#include "platform/HugePages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace oxl {

namespace {

// [first, last) of the align-aligned units lying wholly inside [p, p + bytes); empty when none.
struct Span {
    std::uintptr_t first = 0, last = 0;
};
Span innerSpan(const void* p, std::size_t bytes, std::uintptr_t align) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    // The masks need `align` to be a power of two. As bytes >= align, the wrap check also covers
    // the rounding up. With align 0x1000, 0x2000 bytes at 0x1100 give [0x2000, 0x3000).
    if (p == nullptr || bytes < align || bytes > UINTPTR_MAX - begin) return {};
    const std::uintptr_t first = (begin + align - 1) & ~(align - 1);
    const std::uintptr_t last = (begin + bytes) & ~(align - 1);
    return last > first ? Span{first, last} : Span{};
}

[[maybe_unused]] void advise(const Span& s, int advice) noexcept {
    if (s.last <= s.first) return;
    const int saved = errno;
#if defined(__linux__)
    (void)madvise(reinterpret_cast<void*>(s.first), s.last - s.first, advice);
#else
    (void)advice;
#endif
    errno = saved;
}

}  // namespace

void adviseHugePages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    advise(innerSpan(p, bytes, kHugePageBytes), MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

void faultInPages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    static const long page = sysconf(_SC_PAGESIZE);
    // sysconf answers -1 on failure; nothing is asked then.
    if (page > 0) advise(innerSpan(p, bytes, static_cast<std::uintptr_t>(page)), MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace oxl
