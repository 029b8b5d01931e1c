#include "rack/dsp/KWeighting.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace qm {

namespace {
// pi x 1681.974450955533 Hz and pi x 38.13547087602444 Hz, the prewarp arguments of the BS.1770 filter
// fit (both products are these doubles exactly).
constexpr double kShelfPiHz = 5284.078578647628;
constexpr double kHighPassPiHz = 119.8061151453059;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kShelfVh = 1.5848647011308556;  // 3.999843853973347 dB
constexpr double kShelfVb = 1.2587209302325617;  // Vh^0.4996667741545415
constexpr double kHighPassQ = 0.5003270373238773;
}  // namespace

KWeightingCoeffs designKWeighting(double rateHz) noexcept {
    KWeightingCoeffs c;
    {
        const double k = std::tan(kShelfPiHz / rateHz);
        const double kq = k / kShelfQ;
        const double a0 = 1.0 + kq + k * k;
        c.b0 = (kShelfVh + kShelfVb * kq + k * k) / a0;
        c.b1 = 2.0 * (k * k - kShelfVh) / a0;
        c.b2 = (kShelfVh - kShelfVb * kq + k * k) / a0;
        c.a1 = 2.0 * (k * k - 1.0) / a0;
        c.a2 = (1.0 - kq + k * k) / a0;
    }
    {
        const double k = std::tan(kHighPassPiHz / rateHz);
        const double kq = k / kHighPassQ;
        const double a0 = 1.0 + kq + k * k;
        c.hpA1 = 2.0 * (k * k - 1.0) / a0;
        c.hpA2 = (1.0 - kq + k * k) / a0;
    }
    return c;
}

void KWeighting::prepare(double rateHz) noexcept {
    rateHz_ = rateHz;
    c_ = designKWeighting(rateHz);
    reset();
}

void KWeighting::reset() noexcept { s1_ = s2_ = t1_ = t2_ = 0.0; }

void KWeighting::process(const float* in, float* out, std::size_t count) noexcept {
    if (count == 0) return;
    // The high-pass runs one sample behind the shelf, so the two recurrences of a step do not wait on
    // each other. Each sample is read before any output is written at its index (in may be out).
    double u = shelf(in[0]);
    for (std::size_t i = 1; i < count; ++i) {
        const double next = shelf(in[i]);
        out[i - 1] = highPass(u);
        u = next;
    }
    out[count - 1] = highPass(u);
}

double KWeighting::magnitudeDb(double freqHz) const noexcept {
    const double w = 2.0 * 3.14159265358979323846 * freqHz / rateHz_;
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> shelf = (c_.b0 + c_.b1 * z1 + c_.b2 * z2) / (1.0 + c_.a1 * z1 + c_.a2 * z2);
    const std::complex<double> hp = (1.0 - 2.0 * z1 + z2) / (1.0 + c_.hpA1 * z1 + c_.hpA2 * z2);
    return 20.0 * std::log10(std::max(std::abs(shelf * hp), 1e-30));
}

}  // namespace qm
