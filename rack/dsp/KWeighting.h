#pragma once
// K-weighting of ITU-R BS.1770: a +4 dB high shelf near 1.68 kHz followed by a 38 Hz high-pass, each a
// transposed direct form II section in double precision. The shelf output is rounded to float before
// the high-pass and the result is a float, so the offline loudness meter and the live rider weight a
// signal identically. Coefficients are designed for any rate from the analogue prototype (bilinear
// transform with prewarped corners), which reproduces the published 48 kHz table.
#include <cstddef>

namespace qm {

struct KWeightingCoeffs {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;  // high shelf, normalised by a0
    double hpA1 = 0.0, hpA2 = 0.0;                            // high-pass; numerator 1, -2, 1 (not normalised)
};

KWeightingCoeffs designKWeighting(double rateHz) noexcept;

class KWeighting {
public:
    // Lifecycle: prepare designs for the rate and ends in a reset; reset clears both sections' states.
    void prepare(double rateHz) noexcept;
    void reset() noexcept;

    // Processing: one sample, or a buffer (in and out may alias).
    float process(float x) noexcept { return highPass(shelf(x)); }
    void process(const float* in, float* out, std::size_t count) noexcept;

    // Response of the two sections at a frequency (float rounding between them ignored).
    double magnitudeDb(double freqHz) const noexcept;
    const KWeightingCoeffs& coeffs() const noexcept { return c_; }

private:
    // The shelf's output rounded to float (held as a double), and the high-pass of it.
    double shelf(float x) noexcept {
        const double y1 = c_.b0 * x + s1_;
        s1_ = c_.b1 * x - c_.a1 * y1 + s2_;
        s2_ = c_.b2 * x - c_.a2 * y1;
        return static_cast<float>(y1);
    }
    float highPass(double u) noexcept {
        const double y2 = u + t1_;
        t1_ = -2.0 * u - c_.hpA1 * y2 + t2_;
        t2_ = u - c_.hpA2 * y2;
        return static_cast<float>(y2);
    }

    KWeightingCoeffs c_{};
    double rateHz_ = 48000.0;
    double s1_ = 0.0, s2_ = 0.0;  // shelf state
    double t1_ = 0.0, t2_ = 0.0;  // high-pass state
};

}  // namespace qm
