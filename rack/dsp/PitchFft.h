#pragma once
// Complex radix-2 FFT in double precision, behind the pitch detector's correlation and the take
// analysis's power spectra: iterative decimation in time, bit-reversal table and twiddles computed
// once per plan. One plan serves any number of transforms of its size on one thread; transform
// allocates nothing.
#include <complex>
#include <cstdint>
#include <vector>

namespace qm {

class PitchFft {
public:
    // n: a power of two from 1 to 2^30; anything else leaves an empty plan (size 0) whose transform
    // does nothing. Allocates.
    void plan(std::int32_t n);
    std::int32_t size() const noexcept { return size_; }

    // In place over n complex values. Forward: X_k = sum_j x_j exp(-2 pi i j k / n), unscaled.
    // Inverse: conjugated twiddles and every output times 1/n, so inverse(forward(x)) = x.
    void transform(std::complex<double>* data, bool inverse) const noexcept;
    // The forward transform of n real values into out (n complex values): transform's values for the
    // input (x, 0), up to the sign of zeros. Its first two passes run without the products of the zero
    // imaginary parts, and the bit reversal is the order the input is read in.
    void transformReal(const double* x, std::complex<double>* out) const noexcept;

private:
    // The butterfly passes of spans firstSpan, 2 firstSpan, ..., n over bit-reversed data.
    void passes(double* w, std::size_t firstSpan, bool inverse) const noexcept;

    std::int32_t size_ = 0;
    std::vector<std::int32_t> bitReversal_;
    // exp(-2 pi i j / s) for each butterfly span s = 2, 4, ..., n and j < s/2, span s from s/2 - 1
    // (n - 1 in all): every pass reads its twiddles in a row.
    std::vector<std::complex<double>> twiddles_;
};

}  // namespace qm
