#include "analysis/SpectralStats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qm {

namespace {

constexpr double kSixthOctave = 1.1224620483093730;  // 2^(1/6): half a third-octave band

// Nearest bin of a position given in bins; clamped in floating point first, so a NaN or huge position
// cannot overflow the conversion (NaN and negatives give bin 0).
std::int64_t nearestBin(double position) {
    if (!(position > 0.0)) return 0;
    return std::llround(std::min(position, 1e15));
}

}  // namespace

std::vector<float> bandEnergies(const std::vector<double>& spectrum, const std::vector<float>& centres,
                                double binWidthHz) {
    std::vector<float> out(centres.size());
    const std::int64_t bins = static_cast<std::int64_t>(spectrum.size());
    for (std::size_t i = 0; i < centres.size(); ++i) {
        const double c = centres[i];
        const double lo = c / kSixthOctave;
        const double hi = c * kSixthOctave;
        const std::int64_t k1 = nearestBin(lo / binWidthHz);
        const std::int64_t kmax = std::max(k1, nearestBin(hi / binWidthHz));
        double sum = 0.0;
        for (std::int64_t k = k1; k <= kmax && k < bins; ++k) sum += spectrum[static_cast<std::size_t>(k)];
        const double value = (hi - lo) / binWidthHz / static_cast<double>(kmax - k1 + 1) * sum;
        out[i] = static_cast<float>(10.0 * std::log10(std::max(value, 1e-30)));
    }
    return out;
}

float bandLevelAt(const std::vector<float>& centres, const std::vector<float>& levels, float frequencyHz) {
    const std::size_t n = std::min(centres.size(), levels.size());
    if (n == 0) return 0.0f;
    if (frequencyHz <= centres[0]) return levels[0];
    if (frequencyHz >= centres[n - 1]) return levels[n - 1];
    std::size_t i = 0;
    while (i + 2 < n && !(frequencyHz <= centres[i + 1])) ++i;
    const float span = std::log(centres[i + 1]) - std::log(centres[i]);
    if (!(span > 0.0f)) return levels[i];  // repeated centre: no slope to follow
    return levels[i] + (levels[i + 1] - levels[i]) * (std::log(frequencyHz) - std::log(centres[i])) / span;
}

}  // namespace qm
