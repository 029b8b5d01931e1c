/*
 * Turns a real frame into squared bin magnitudes, through scratch that plan must size first.
 */
#include "analysis/AnalysisFft.h"

namespace qm {

void AnalysisFft::plan(std::int32_t n) {
    fft_.plan(n);
    work_.assign(static_cast<std::size_t>(fft_.size()), {0.0, 0.0});
}

void AnalysisFft::powerSpectrum(const double* frame, double* out) {
    const std::size_t n = static_cast<std::size_t>(fft_.size());
    if (n == 0) return;
    fft_.transformReal(frame, work_.data());
    // For real input the upper bins only mirror these; n = 8 writes out[0] to out[4].
    for (std::size_t k = 0; k <= n / 2; ++k) out[k] = work_[k].real() * work_[k].real() + work_[k].imag() * work_[k].imag();
}

}  // namespace qm
