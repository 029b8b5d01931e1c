#include "support/BandGain.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace test {

double bandGainDb(const float* in, const float* out, std::size_t n, double loHz, double hiHz, double rateHz) {
    const double binHz = rateHz / double(n);
    double powerIn = 0.0, powerOut = 0.0;
    for (double k = std::ceil(loHz / binHz); k * binHz <= hiHz; k += 1.0) {
        // A rotating phasor per bin: one complex multiply per sample instead of a sine and a cosine.
        const std::complex<double> turn = std::polar(1.0, -2.0 * std::numbers::pi * k / double(n));
        std::complex<double> phase = 1.0, sumIn = 0.0, sumOut = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            sumIn += double(in[i]) * phase;
            sumOut += double(out[i]) * phase;
            phase *= turn;
        }
        powerIn += std::norm(sumIn);
        powerOut += std::norm(sumOut);
    }
    return 10.0 * std::log10(powerOut / powerIn);
}

}  // namespace test
