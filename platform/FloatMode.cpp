/*
 * Reads and writes the processor's floating-point control register as one integer, with the access
 * and the flush bits chosen by architecture at compile time. ScopedFlushToZero builds on this: it
 * saves the caller's word, sets the bits and later puts the word back. The register belongs to the
 * running thread, so a scope must end on the thread that began it.
 */
#include "platform/FloatMode.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace oxl {

namespace {
#if defined(__x86_64__) || defined(__i386__)
constexpr std::uintptr_t kFtzBits = 0x8040;  // MXCSR FTZ (bit 15) | DAZ (bit 6)
#elif defined(__aarch64__) || defined(__arm__)
constexpr std::uintptr_t kFtzBits = std::uintptr_t{1} << 24;  // FPCR / FPSCR FZ
#else
constexpr std::uintptr_t kFtzBits = 0;
#endif
}  // namespace

std::uintptr_t readFloatMode() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    return _mm_getcsr();
#elif defined(__aarch64__)
    std::uint64_t v;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(v));
    return static_cast<std::uintptr_t>(v);
#elif defined(__arm__)
    std::uint32_t v;
    __asm__ __volatile__("vmrs %0, fpscr" : "=r"(v));
    return v;
#else
    return 0;
#endif
}

void writeFloatMode(std::uintptr_t mode) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(static_cast<unsigned>(mode));
#elif defined(__aarch64__)
    std::uint64_t v = mode;
    __asm__ __volatile__("msr fpcr, %0" : : "r"(v));
#elif defined(__arm__)
    std::uint32_t v = static_cast<std::uint32_t>(mode);
    __asm__ __volatile__("vmsr fpscr, %0" : : "r"(v));
#else
    (void)mode;
#endif
}

std::uintptr_t flushToZeroBits() noexcept { return kFtzBits; }

std::uintptr_t floatControlBits(std::uintptr_t mode) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // For example 0x1FA0, the default word with the inexact flag raised, compares as 0x1F80.
    return mode & ~std::uintptr_t(0x3F);  // MXCSR bits 0-5 are sticky exception flags
#elif defined(__arm__)
    return mode & ~std::uintptr_t(0xF800009F);  // FPSCR condition codes, QC and cumulative flags
#else
    return mode;  // AArch64 FPCR holds control bits only
#endif
}

void enableFlushToZero() noexcept { writeFloatMode(readFloatMode() | kFtzBits); }

ScopedFlushToZero::ScopedFlushToZero() noexcept : saved_(readFloatMode()) {
    // On x86 both bits must be set to skip the write: a word with FTZ alone still gets DAZ.
    if ((saved_ & kFtzBits) != kFtzBits) writeFloatMode(saved_ | kFtzBits);
}

ScopedFlushToZero::~ScopedFlushToZero() noexcept {
    // Flags raised inside the scope cause no write and stay raised; a changed control bit brings
    // back the whole saved word, old flags included.
    if (floatControlBits(readFloatMode()) != floatControlBits(saved_)) writeFloatMode(saved_);
}

}  // namespace oxl
