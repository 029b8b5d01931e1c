#pragma once
// Power-spectrum FFT of the take analyser and the hum finder: complex radix-2 decimation in time in
// double precision, bit-reversal table and twiddles computed once per plan. One plan serves any number
// of transforms of its size on one thread.
#include <complex>
#include <cstdint>
#include <vector>

namespace qm {

class AnalysisFft {
public:
    // n must be a power of two from 1 to 2^30; any other size leaves an empty plan (size 0) whose
    // powerSpectrum writes nothing.
    void plan(std::int32_t n);
    std::int32_t size() const noexcept { return size_; }

    // out[k] = |X_k|^2 of the unscaled n-point DFT of frame (n doubles), k = 0..n/2 (n/2 + 1 doubles).
    void powerSpectrum(const double* frame, double* out);

private:
    std::int32_t size_ = 0;
    std::vector<std::int32_t> bitReversal_;
    std::vector<std::complex<double>> twiddles_;  // exp(-2 pi i k / n), k < n/2
    std::vector<std::complex<double>> work_;
};

}  // namespace qm
