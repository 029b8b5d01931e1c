#include "analysis/AnalysisFft.h"

#include <cmath>

namespace qm {

void AnalysisFft::plan(std::int32_t n) {
    size_ = 0;
    bitReversal_.clear();
    twiddles_.clear();
    work_.clear();
    if (n < 1 || n > (1 << 30) || (n & (n - 1)) != 0) return;

    int bits = 0;
    while ((std::int32_t{1} << bits) < n) ++bits;
    size_ = n;
    bitReversal_.resize(static_cast<std::size_t>(n));
    for (std::int32_t k = 0; k < n; ++k) {
        std::int32_t r = 0;
        for (int b = 0; b < bits; ++b) r |= ((k >> b) & 1) << (bits - 1 - b);
        bitReversal_[static_cast<std::size_t>(k)] = r;
    }
    twiddles_.resize(static_cast<std::size_t>(n / 2));
    const double step = -2.0 * 3.14159265358979323846 / static_cast<double>(n);
    for (std::int32_t k = 0; k < n / 2; ++k) {
        const double phase = step * static_cast<double>(k);
        twiddles_[static_cast<std::size_t>(k)] = {std::cos(phase), std::sin(phase)};
    }
    work_.resize(static_cast<std::size_t>(n));
}

void AnalysisFft::powerSpectrum(const double* frame, double* out) {
    const std::size_t n = static_cast<std::size_t>(size_);
    if (n == 0) return;
    std::complex<double>* w = work_.data();
    for (std::size_t k = 0; k < n; ++k) w[bitReversal_[k]] = {frame[k], 0.0};

    // Butterflies written out in reals: std::complex's operator* carries the C99 NaN/Inf recovery
    // (a library call per product) that a plain FFT does not need.
    for (std::size_t span = 2; span <= n; span *= 2) {
        const std::size_t half = span / 2;
        const std::size_t stride = n / span;
        for (std::size_t s = 0; s < n; s += span) {
            for (std::size_t j = 0; j < half; ++j) {
                const std::complex<double> tw = twiddles_[j * stride];
                const std::complex<double> v = w[s + j + half];
                const double tr = tw.real() * v.real() - tw.imag() * v.imag();
                const double ti = tw.real() * v.imag() + tw.imag() * v.real();
                const std::complex<double> u = w[s + j];
                w[s + j] = {u.real() + tr, u.imag() + ti};
                w[s + j + half] = {u.real() - tr, u.imag() - ti};
            }
        }
    }
    for (std::size_t k = 0; k <= n / 2; ++k) out[k] = w[k].real() * w[k].real() + w[k].imag() * w[k].imag();
}

}  // namespace qm
