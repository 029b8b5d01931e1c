#pragma once
// Short vectors for loops whose lanes each repeat a scalar loop's float operations exactly, in the
// same order: SSE2 on x86-64 and NEON on AArch64, both IEEE in every lane (subnormals kept unless the
// thread flushes them, as in the scalar code). 32-bit ARM gets none: its NEON flushes subnormals and
// is not IEEE, so QM_VECTOR_LANES is left undefined there and the scalar loops run.
#if defined(__SSE2__) || defined(__aarch64__)
#define QM_VECTOR_LANES 1

#include <cstring>

namespace qm {

typedef float Float4 __attribute__((vector_size(16)));
typedef double Double2 __attribute__((vector_size(16)));
typedef float Float2 __attribute__((vector_size(8)));

// Each lane rounded to float and held as a double again (exact): what a float store and load give.
inline Double2 roundToFloat(Double2 y) noexcept {
    return __builtin_convertvector(__builtin_convertvector(y, Float2), Double2);
}

// Unaligned loads and stores of a whole vector.
template <class Vector, class T>
inline Vector loadLanes(const T* p) noexcept {
    Vector v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class Vector, class T>
inline void storeLanes(T* p, Vector v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace qm
#endif
