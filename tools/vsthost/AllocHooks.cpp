/*
 * Counts the heap allocations a thread makes while it is armed. The allocation functions defined
 * here replace the C library's for the whole process, bump one shared counter when the calling
 * thread's own flag is set, then pass the request on to glibc. The counter is never reset, so a
 * caller measures a stretch of code by the difference between two reads. Without the hooks the
 * same interface builds, but the count stays at zero.
 */
#include "tools/vsthost/AllocHooks.h"

#include <atomic>
#include <cstddef>

#ifndef VSTHOST_NO_MALLOC_HOOKS
// glibc's own entry points, exported for exactly this purpose (malloc interposition).
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
// Initial-exec TLS in the executable: reading it never allocates (no recursion into malloc).
__thread int tArmed __attribute__((tls_model("initial-exec"))) = 0;
std::atomic<std::size_t> gCount{0};
inline void note() noexcept {
    // Relaxed order is enough because nothing but the number itself passes between threads.
    if (tArmed) gCount.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) void* malloc(std::size_t n) {
    note();
    return __libc_malloc(n);
}
__attribute__((visibility("default"))) void* calloc(std::size_t n, std::size_t m) {
    note();
    return __libc_calloc(n, m);
}
__attribute__((visibility("default"))) void* realloc(void* p, std::size_t n) {
    note();
    return __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void* memalign(std::size_t a, std::size_t n) {
    note();
    return __libc_memalign(a, n);
}
__attribute__((visibility("default"))) void* aligned_alloc(std::size_t a, std::size_t n) {
    note();
    return __libc_memalign(a, n);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t a, std::size_t n) {
    note();
    void* p = __libc_memalign(a, n);
    // Failure is reported by the return value, and *out is left untouched.
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
__attribute__((visibility("default"))) void free(void* p) { __libc_free(p); }
}
#else
namespace {
__thread int tArmed = 0;
std::atomic<std::size_t> gCount{0};
}  // namespace
#endif

namespace vsthost {
// A flag, not a depth: one disarm ends any number of arms, on the calling thread only.
void armAllocCounter() noexcept { tArmed = 1; }
void disarmAllocCounter() noexcept { tArmed = 0; }
std::size_t allocCount() noexcept { return gCount.load(std::memory_order_relaxed); }
}  // namespace vsthost
