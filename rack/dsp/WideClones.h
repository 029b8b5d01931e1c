#pragma once
// Marks a hot per-sample function to be built twice on x86_64 with GCC: for the baseline processor and
// for processors with AVX2, the one to run chosen once at load. Both builds run the same operations in
// the same order (contraction is off and nothing is reassociated), so they give the same bits; the
// wider one takes eight floats a step in its vectorised passes instead of four. Elsewhere it marks
// nothing. Not under TSan: its runtime is not up yet when the loader runs the clones' resolvers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QM_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QM_WIDE_CLONES
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define QM_WIDE_VECTORS 1
namespace qm {
// True on processors with 256-bit vectors (AVX), for the hand-written wider loops; set once at load.
// Read before then it is false, which takes the narrower loops: the same bits, only slower.
extern const bool wideVectorsReady;
}  // namespace qm
#endif
