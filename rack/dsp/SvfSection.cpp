#include "rack/dsp/SvfSection.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qm {

float svfTangent(double frequencyHz, double sampleRate) noexcept {
    const double f = frequencyHz < 5.0 ? 5.0 : std::min(frequencyHz, 0.49 * sampleRate);
    return static_cast<float>(std::tan(std::numbers::pi * f / sampleRate));
}

}  // namespace qm
