#include "analysis/SincDecimate.h"

#include <algorithm>
#include <cmath>

#include "platform/CancelPoint.h"

namespace qm {

void sincDecimate(const float* samples, std::int64_t count, std::int32_t factor, std::vector<float>& out) {
    out.clear();
    if (count <= 0) return;
    if (factor <= 1) {
        out.assign(samples, samples + count);
        return;
    }
    const std::int64_t d = factor;
    const std::int64_t outCount = count / d;
    if (outCount == 0) return;

    const double pi = 3.14159265358979323846;
    const std::int64_t order = 8 * d;  // L = 8D + 1 taps
    const double fc = 0.42 / static_cast<double>(d);
    std::vector<double> taps(static_cast<std::size_t>(order + 1));
    double sum = 0.0;
    for (std::int64_t n = 0; n <= order; ++n) {
        const double e = static_cast<double>(n - 4 * d);
        const double sinc = n == 4 * d ? 2.0 * fc : std::sin(2.0 * pi * fc * e) / (pi * e);
        const double x = static_cast<double>(n) / static_cast<double>(order);
        const double window = 0.42 - 0.5 * std::cos(2.0 * pi * x) + 0.08 * std::cos(4.0 * pi * x);
        taps[static_cast<std::size_t>(n)] = sinc * window;
        sum += sinc * window;
    }
    for (double& t : taps) t /= sum;

    out.resize(static_cast<std::size_t>(outCount));
    for (std::int64_t j = 0; j < outCount; ++j) {
        if ((j & 1023) == 0) oxl::cancelPoint();
        // Input index i = jD + 4D - n must lie in 0..count-1.
        const std::int64_t top = j * d + 4 * d;
        const std::int64_t nLo = std::max<std::int64_t>(0, top - (count - 1));
        const std::int64_t nHi = std::min<std::int64_t>(order, top);
        double acc = 0.0;
        for (std::int64_t n = nLo; n <= nHi; ++n) acc += taps[static_cast<std::size_t>(n)] * samples[top - n];
        out[static_cast<std::size_t>(j)] = static_cast<float>(acc);
    }
}

}  // namespace qm
