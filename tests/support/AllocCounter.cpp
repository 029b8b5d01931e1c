/*
 * Replaces the global operator new and delete so that heap use can be measured, and one allocation
 * made to fail, per thread. The new forms funnel into two allocating helpers and the delete forms
 * into one freeing helper, which update thread-local totals. A counter object notes those totals
 * when built and reports differences from them, so counters nest if destroyed in reverse order.
 */
#include "support/AllocCounter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Plain thread-local PODs: static TLS in the executable, so reading them never allocates.
thread_local int tArmed = 0;
// Never reset: each counter subtracts the value it started from.
thread_local std::size_t tCount = 0;
// Bytes this thread holds (usable sizes, so a free needs no header) and the most it held since the
// innermost counter armed.
thread_local long long tLive = 0;
thread_local long long tPeak = 0;
// Fault injection: allocations seen since arming, the one to fail (0: none) and whether it failed.
thread_local std::size_t tSeen = 0;
thread_local std::size_t tFailAt = 0;
thread_local bool tFired = false;

bool injectFailure() noexcept {
    if (tFailAt == 0) return false;
    // With tFailAt 3 the third allocation fails; the fourth makes tSeen 4, so the failure cannot
    // repeat.
    if (++tSeen != tFailAt) return false;
    tFired = true;
    return true;
}

void noteAlloc(void* p) noexcept {
    tLive += static_cast<long long>(malloc_usable_size(p));
    if (tLive > tPeak) tPeak = tLive;
}
void countedFree(void* p) noexcept {
    // The size must be read before the block is freed.
    if (p != nullptr) tLive -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}

void* countedAlloc(std::size_t size) {
    // Counted before the injected failure, so a failed attempt still shows in count().
    if (tArmed > 0) ++tCount;
    if (injectFailure()) throw std::bad_alloc();
    // malloc(0) may return null, which would pass for exhaustion here.
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    noteAlloc(p);
    return p;
}
void* countedAlignedAlloc(std::size_t size, std::size_t align) {
    if (tArmed > 0) ++tCount;
    if (injectFailure()) throw std::bad_alloc();
    // Rounds the size up to a multiple of the alignment, as aligned_alloc asks: 100 bytes at 64
    // become 128.
    void* p = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (!p) throw std::bad_alloc();
    noteAlloc(p);
    return p;
}
}  // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try { return countedAlloc(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try { return countedAlloc(size); } catch (...) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t a) { return countedAlignedAlloc(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return countedAlignedAlloc(size, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
// Memory from aligned_alloc is released with plain free, so the aligned forms need no path of
// their own.
void operator delete(void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { countedFree(p); }

namespace test {
AllocCounter::AllocCounter() : start_(tCount), liveStart_(tLive), outerPeak_(tPeak) {
    // The outer peak is already saved by the initialisers, so the peak can restart from the
    // current live bytes.
    ++tArmed;
    tPeak = tLive;
}
AllocCounter::~AllocCounter() {
    --tArmed;
    // Hands the higher peak back to the enclosing counter: 500 before and 300 inside leaves 500.
    if (outerPeak_ > tPeak) tPeak = outerPeak_;
}
std::size_t AllocCounter::count() const { return tCount - start_; }
long long AllocCounter::liveBytes() const { return tLive - liveStart_; }
std::size_t AllocCounter::peakBytes() const {
    return tPeak > liveStart_ ? static_cast<std::size_t>(tPeak - liveStart_) : 0;
}

void armAllocationFailure(std::size_t nth) {
    tSeen = 0;
    tFired = false;
    tFailAt = nth;
}
std::size_t disarmAllocationFailure() {
    // tSeen and tFired stay readable until the next arming.
    tFailAt = 0;
    return tSeen;
}
bool allocationFailureFired() { return tFired; }
}  // namespace test
