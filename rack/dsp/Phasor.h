#pragma once
// A sine and cosine oscillator as a rotating unit vector in double: two multiplies and adds per step
// instead of a libm call, renormalised every step (one Newton step toward length 1), so its phase error
// stays near double precision over hours and every target computes the same values.
#include <cmath>

namespace qm {

class Phasor {
public:
    // Increment in radians per step; outside the audio loop (one cos and sin).
    void setIncrement(double radiansPerStep) noexcept {
        stepCos_ = std::cos(radiansPerStep);
        stepSin_ = std::sin(radiansPerStep);
    }
    void setPhase(double radians) noexcept {
        cos_ = std::cos(radians);
        sin_ = std::sin(radians);
    }
    // Advances by one increment; sin() and cos() then give the new phase.
    void step() noexcept {
        const double c = cos_ * stepCos_ - sin_ * stepSin_;
        const double s = sin_ * stepCos_ + cos_ * stepSin_;
        const double k = 0.5 * (3.0 - (c * c + s * s));
        cos_ = c * k;
        sin_ = s * k;
    }
    double sin() const noexcept { return sin_; }
    double cos() const noexcept { return cos_; }

private:
    double cos_ = 1.0, sin_ = 0.0;
    double stepCos_ = 1.0, stepSin_ = 0.0;
};

}  // namespace qm
