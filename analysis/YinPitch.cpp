#include "analysis/YinPitch.h"

#include <algorithm>
#include <cmath>

namespace qm {

void yinPitch(const std::vector<float>& signal, std::int64_t start, std::int32_t window, std::int32_t minLag,
              std::int32_t maxLag, std::vector<float>& lagBuffer, float& f0Hz, float& aperiodicity,
              double rateHz) {
    f0Hz = 0.0f;
    aperiodicity = 1.0f;
    const std::int64_t length = static_cast<std::int64_t>(signal.size());
    if (start < 0 || window < 1 || maxLag < 1) return;
    if (lagBuffer.size() < static_cast<std::size_t>(maxLag) + 1) return;
    if (!(start + window + maxLag + 1 < length)) return;

    const float* x = signal.data() + start;
    double energy = 0.0;
    for (std::int32_t i = 0; i < window; ++i) energy += double(x[i]) * x[i];
    if (energy < window * 1e-10) return;

    // d'(t) = d(t) t / sum_{1..t} d: the normalisation removes the zero-lag dip and makes the threshold
    // independent of level.
    float* dn = lagBuffer.data();
    dn[0] = 1.0f;
    double cumulative = 0.0;
    for (std::int32_t t = 1; t <= maxLag; ++t) {
        double d = 0.0;
        for (std::int32_t i = 0; i < window; ++i) {
            const double diff = double(x[i]) - x[i + t];
            d += diff * diff;
        }
        cumulative += d;
        dn[t] = static_cast<float>(d * t / std::max(cumulative, 1e-20));
    }

    const std::int32_t lo = std::max(minLag, 0);
    if (lo >= maxLag) return;
    std::int32_t lag = -1;
    for (std::int32_t t = lo; t < maxLag; ++t) {
        if (dn[t] < 0.15f) {
            lag = t;
            while (lag + 1 < maxLag && dn[lag + 1] < dn[lag]) ++lag;
            break;
        }
    }
    if (lag < 0) {
        float best = 10.0f;
        for (std::int32_t t = lo; t < maxLag; ++t) {
            if (dn[t] < best) {
                best = dn[t];
                lag = t;
            }
        }
    }
    if (lag <= lo || lag >= maxLag - 1) {
        aperiodicity = lag >= 1 ? dn[lag] : 1.0f;
        return;
    }

    const double a = dn[lag - 1];
    const double c0 = dn[lag];
    const double c = dn[lag + 1];
    const double den = a - 2.0 * c0 + c;
    const double shift = std::abs(den) > 1e-12 ? std::clamp(0.5 * (a - c) / den, -1.0, 1.0) : 0.0;
    const double period = lag + shift;  // only lag 1 with shift -1 reaches 0
    f0Hz = period > 0.0 ? static_cast<float>(rateHz / period) : 0.0f;
    aperiodicity = static_cast<float>(c0);
}

}  // namespace qm
