#pragma once
// Marks a hot per-sample function to be built twice on x86_64 with GCC: for the baseline processor and
// for processors with AVX2, the one to run chosen once at load. Both builds run the same operations in
// the same order (contraction is off and nothing is reassociated), so they give the same bits; the
// wider one takes eight floats a step in its vectorised passes instead of four. Elsewhere it marks
// nothing.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QM_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QM_WIDE_CLONES
#endif

#if defined(__x86_64__) && defined(__GNUC__)
namespace qm {
// True on processors with 256-bit vectors (AVX), for code that picks a wider hand-written loop; each
// user asks once at load and keeps the answer.
inline bool hasWideVectors() noexcept {
    __builtin_cpu_init();  // may run before the runtime's own start-up code has looked
    return __builtin_cpu_supports("avx");
}
}  // namespace qm
#endif
