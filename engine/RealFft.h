#pragma once
// Real FFT of N samples (N a power of two, at least 2) as a complex radix-2 transform of half size
// M = N/2: the even samples are the real parts and the odd samples the imaginary parts of M complex
// values, and one split pass separates the two interleaved spectra. Butterflies and twiddles run in
// double; input and output are float. Used on the audio thread (spectral cleanup) and on the
// analysis thread; one object per thread, no locks.
//
// Spectrum layout: re[0..M] and im[0..M], bin k at k * rate / N; bins 0 and M are real for real input.
#include <vector>

namespace qm {

class RealFft {
public:
    // Builds every table (the only allocation). A size that is not a power of two of at least 2
    // leaves the transform empty: size() is 0 and forward/inverse do nothing.
    void setup(int n);
    int size() const noexcept { return n_; }
    int bins() const noexcept { return n_ > 0 ? m_ + 1 : 0; }

    // X[k] = sum_n x[n] e^(-2 pi i k n / N) for k = 0..M, unscaled. input: N floats; re, im: M+1.
    void forward(const float* input, float* re, float* im) noexcept;
    // The inverse of forward including the 1/N factor. re, im: M+1 floats; output: N floats.
    void inverse(const float* re, const float* im, float* output) noexcept;

private:
    // In-place radix-2 decimation-in-time passes over sizes 2..M on the work arrays, which hold
    // their input in bit-reversed order. conjugate = true runs the inverse transform (unscaled).
    void butterflies(bool conjugate) noexcept;

    int n_ = 0;
    int m_ = 0;
    std::vector<int> bitReverse_;                       // M entries
    std::vector<double> stageCos_, stageSin_;           // sizes 2, 4, ..., M: cos, sin(-2 pi k / s)
    std::vector<double> splitCos_, splitSin_;           // cos, sin(-2 pi j / N), j = 0..M
    std::vector<double> workRe_, workIm_;               // M + 1 complex values
};

}  // namespace qm
