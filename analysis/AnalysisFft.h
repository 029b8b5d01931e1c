#pragma once
// Power-spectrum FFT of the take analyser and the hum finder: the shared double-precision radix-2
// transform, planned once per size. One plan serves any number of transforms of its size on one
// thread.
#include <complex>
#include <cstdint>
#include <vector>

#include "rack/dsp/PitchFft.h"

namespace qm {

class AnalysisFft {
public:
    // n must be a power of two from 1 to 2^30; any other size leaves an empty plan (size 0) whose
    // powerSpectrum writes nothing.
    void plan(std::int32_t n);
    std::int32_t size() const noexcept { return fft_.size(); }

    // out[k] = |X_k|^2 of the unscaled n-point DFT of frame (n doubles), k = 0..n/2 (n/2 + 1 doubles).
    void powerSpectrum(const double* frame, double* out);

private:
    PitchFft fft_;
    std::vector<std::complex<double>> work_;
};

}  // namespace qm
