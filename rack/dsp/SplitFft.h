#pragma once
// Complex radix-2 FFT in float on split real and imaginary arrays, four butterflies a vector
// (Float4 lanes: NEON on 32-bit ARM, where double has no vector lanes). Forward transform,
// X_k = sum_j x_j exp(-2 pi i j k / n), unscaled; an inverse is the forward transform with the two
// arrays swapped (it yields n times the inverse, its parts swapped back by the same swap).
//   forwardFromReversed: decimation in time, input in bit-reversed order, output in natural order;
//   forwardToReversed:   decimation in frequency, input in natural order, output bit-reversed.
// plan allocates; the transforms allocate nothing. Sizes: powers of two from 16 to 2^30.
#include <cstdint>
#include <vector>

namespace qm {

class SplitFft {
public:
    // Anything but a power of two from 16 to 2^30 leaves an empty plan (size 0) that does nothing.
    void plan(std::int32_t n);
    std::int32_t size() const noexcept { return size_; }
    // k -> k with its log2(n) bits reversed.
    const std::int32_t* bitReversal() const noexcept { return bitReversal_.data(); }

    void forwardFromReversed(float* re, float* im) const noexcept;
    void forwardToReversed(float* re, float* im) const noexcept;

private:
    std::int32_t size_ = 0;
    std::vector<std::int32_t> bitReversal_;
    // exp(-2 pi i j / s) for spans s = 2, 4, ..., n and j < s/2, span s from s/2 - 1.
    std::vector<float> twiddleRe_, twiddleIm_;
};

}  // namespace qm
