#pragma once
// Measured responses for the filter tests: a module's impulse response and its magnitude at chosen
// frequencies by a plain DFT in double precision (the reference the modules' own magnitudeDb is
// checked against), and log-spaced frequency grids.
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace test {

// |sum h[n] e^(-j w n)| in dB at frequencyHz.
inline double dftMagnitudeDb(const std::vector<float>& h, double frequencyHz, double rateHz) {
    const double w = 2.0 * std::numbers::pi * frequencyHz / rateHz;
    std::complex<double> sum = 0.0;
    const std::complex<double> step = std::polar(1.0, -w);
    std::complex<double> z = 1.0;
    for (std::size_t n = 0; n < h.size(); ++n) {
        sum += static_cast<double>(h[n]) * z;
        z *= step;
        if ((n & 1023) == 1023) z = std::polar(1.0, -w * static_cast<double>(n + 1));  // no drift
    }
    return 20.0 * std::log10(std::abs(sum) + 1e-300);
}

// count frequencies from lo to hi Hz, equally spaced in log frequency.
inline std::vector<double> logFrequencies(double lo, double hi, int count) {
    std::vector<double> f(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) f[static_cast<std::size_t>(i)] = lo * std::pow(hi / lo, i / double(count - 1));
    return f;
}

// The impulse response of a StereoBlock module (unit impulse on both channels, left returned),
// processed in blocks of `block` frames.
template <class Module>
std::vector<float> impulseResponse(Module& m, std::size_t frames, int block = 256) {
    std::vector<float> l(frames, 0.0f), r(frames, 0.0f);
    l[0] = r[0] = 1.0f;
    for (std::size_t pos = 0; pos < frames; pos += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), frames - pos));
        m.process({l.data() + pos, r.data() + pos}, n);
    }
    return l;
}

}  // namespace test
