#pragma once
// Short vectors for loops whose lanes each repeat a scalar loop's float operations exactly, in the
// same order: SSE2 on x86-64 and NEON on AArch64, both IEEE in every lane (subnormals kept unless the
// thread flushes them, as in the scalar code).
//
// QM_VECTOR_LANES: float and double lanes as GNU vector types (x86-64, AArch64). 32-bit ARM has no
// double lanes, and GCC lowers its float vector types to scalar code there (armv7 NEON flushes
// subnormals, which GCC only accepts under unsafe math).
//
// QM_FLOAT4_LANES: four float lanes on every target, through the operations below. On 32-bit
// ARM they are NEON intrinsics: the same IEEE results in every lane except that subnormal inputs and
// results are flushed to zero, which changes nothing on the audio thread (it runs with denormals
// flushed) and elsewhere only values below 1.2e-38.
#include <cstring>

#if !defined(__ARM_NEON) || defined(__aarch64__)
#if defined(__SSE2__) || defined(__aarch64__)
#define QM_VECTOR_LANES 1
#endif
#define QM_FLOAT4_LANES 1

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace qm {

typedef float Float4 __attribute__((vector_size(16)));
typedef double Double2 __attribute__((vector_size(16)));
typedef float Float2 __attribute__((vector_size(8)));

// Float lanes widened to double (exact). GCC widens a vector of floats lane by lane on AArch64, four
// instructions where one does: there the conversions go through the intrinsics.
inline Double2 widen(Float2 x) noexcept {
#if defined(__aarch64__)
    return vcvt_f64_f32(x);
#else
    return __builtin_convertvector(x, Double2);
#endif
}
// Lanes 0-1 and 2-3 of four floats, widened.
inline Double2 widenLow(Float4 x) noexcept {
#if defined(__aarch64__)
    return vcvt_f64_f32(vget_low_f32(x));
#else
    return __builtin_convertvector(__builtin_shufflevector(x, x, 0, 1), Double2);
#endif
}
inline Double2 widenHigh(Float4 x) noexcept {
#if defined(__aarch64__)
    return vcvt_high_f64_f32(x);
#else
    return __builtin_convertvector(__builtin_shufflevector(x, x, 2, 3), Double2);
#endif
}

// Each lane rounded to float and held as a double again (exact): what a float store and load give.
// A caller that narrows the result again loses the round trip to the compiler.
inline Double2 roundToFloat(Double2 y) noexcept {
    return __builtin_convertvector(__builtin_convertvector(y, Float2), Double2);
}
// The same for a value that stays double (a section feeding the next): two instructions on AArch64.
inline Double2 roundThroughFloat(Double2 y) noexcept { return widen(__builtin_convertvector(y, Float2)); }

// (a, b, c, d) -> (a + b, a - b, c + d, c - d): the butterflies of span 1.
inline Float4 butterflyPairs(Float4 v) noexcept {
    const Float4 swap = __builtin_shufflevector(v, v, 1, 0, 3, 2);
    return __builtin_shufflevector(v + swap, v - swap, 0, 4, 2, 6);
}

// (a, b, c, d) -> (a + c, b + d, a - c, b - d): the butterflies of span 2.
inline Float4 butterflyHalves(Float4 v) noexcept {
    const Float4 swap = __builtin_shufflevector(v, v, 2, 3, 0, 1);
    return __builtin_shufflevector(v + swap, v - swap, 0, 1, 4, 5);
}

// (a, b, c, d) -> (d, c, b, a).
inline Float4 reverse4(Float4 v) noexcept { return __builtin_shufflevector(v, v, 3, 2, 1, 0); }

// Rows a, b, c, d of a 4 x 4 block become its columns.
inline void transpose4(Float4& a, Float4& b, Float4& c, Float4& d) noexcept {
    const Float4 ab0 = __builtin_shufflevector(a, b, 0, 4, 1, 5), ab1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const Float4 cd0 = __builtin_shufflevector(c, d, 0, 4, 1, 5), cd1 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(ab0, cd0, 0, 1, 4, 5);
    b = __builtin_shufflevector(ab0, cd0, 2, 3, 6, 7);
    c = __builtin_shufflevector(ab1, cd1, 0, 1, 4, 5);
    d = __builtin_shufflevector(ab1, cd1, 2, 3, 6, 7);
}

}  // namespace qm

#else
#define QM_FLOAT4_LANES 1

#include <arm_neon.h>

namespace qm {

// Four float lanes as NEON intrinsics: GCC's vector operators on armv7 would run lane by lane in VFP.
// A multiply and an add stay two roundings (vmulq, vaddq), as the scalar code's.
struct Float4 {
    float32x4_t v;

    Float4() = default;
    Float4(float32x4_t x) noexcept : v(x) {}
    Float4(float a, float b, float c, float d) noexcept : v{a, b, c, d} {}

    float operator[](int i) const noexcept { return v[i]; }
    float& operator[](int i) noexcept { return v[i]; }

    friend Float4 operator+(Float4 a, Float4 b) noexcept { return vaddq_f32(a.v, b.v); }
    friend Float4 operator-(Float4 a, Float4 b) noexcept { return vsubq_f32(a.v, b.v); }
    friend Float4 operator*(Float4 a, Float4 b) noexcept { return vmulq_f32(a.v, b.v); }
    friend Float4 operator*(Float4 a, float b) noexcept { return vmulq_n_f32(a.v, b); }
    friend Float4 operator*(float a, Float4 b) noexcept { return vmulq_n_f32(b.v, a); }
    Float4& operator+=(Float4 b) noexcept { return *this = *this + b; }
    Float4& operator-=(Float4 b) noexcept { return *this = *this - b; }
};

inline Float4 butterflyPairs(Float4 v) noexcept {
    const float32x4_t swap = vrev64q_f32(v.v);
    return vtrnq_f32(vaddq_f32(v.v, swap), vsubq_f32(v.v, swap)).val[0];
}

inline Float4 butterflyHalves(Float4 v) noexcept {
    const float32x4_t swap = vcombine_f32(vget_high_f32(v.v), vget_low_f32(v.v));
    return vcombine_f32(vget_low_f32(vaddq_f32(v.v, swap)), vget_low_f32(vsubq_f32(v.v, swap)));
}

inline Float4 reverse4(Float4 v) noexcept {
    const float32x4_t pairs = vrev64q_f32(v.v);
    return vcombine_f32(vget_high_f32(pairs), vget_low_f32(pairs));
}

inline void transpose4(Float4& a, Float4& b, Float4& c, Float4& d) noexcept {
    const float32x4x2_t ab = vtrnq_f32(a.v, b.v), cd = vtrnq_f32(c.v, d.v);
    a = vcombine_f32(vget_low_f32(ab.val[0]), vget_low_f32(cd.val[0]));
    b = vcombine_f32(vget_low_f32(ab.val[1]), vget_low_f32(cd.val[1]));
    c = vcombine_f32(vget_high_f32(ab.val[0]), vget_high_f32(cd.val[0]));
    d = vcombine_f32(vget_high_f32(ab.val[1]), vget_high_f32(cd.val[1]));
}

}  // namespace qm
#endif

namespace qm {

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

// Every lane the same value.
inline Float4 splat4(float x) noexcept { return Float4{x, x, x, x}; }

}  // namespace qm
