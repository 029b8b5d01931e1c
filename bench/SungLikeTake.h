#pragma once
// A sung-like take for the worker-thread benchmarks: syllables of 400 ms (a 160..240 Hz voice with ten
// harmonics and a 5 Hz vibrato) separated by 150 ms pauses over a -70 dBFS noise floor.
#include <cmath>
#include <cstdint>
#include <vector>

namespace bench {

inline std::vector<float> sungLikeTake(double seconds, double rateHz) {
    const std::size_t n = static_cast<std::size_t>(seconds * rateHz);
    std::vector<float> x(n);
    std::uint32_t s = 777u;
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rateHz;
        const double cycle = std::fmod(t, 0.55);
        const int syllable = static_cast<int>(t / 0.55);
        const double f0 = 160.0 + 20.0 * (syllable % 5) + 3.0 * std::sin(2.0 * M_PI * 5.0 * t);
        phase += 2.0 * M_PI * f0 / rateHz;
        double v = 0.0;
        if (cycle < 0.4) {
            const double env = std::sin(M_PI * cycle / 0.4);
            for (int h = 1; h <= 10; ++h) v += std::sin(h * phase) / h;
            v *= 0.2 * env;
        }
        s = s * 1664525u + 1013904223u;
        v += 3.0e-4 * (static_cast<double>(s >> 8) / 16777216.0 - 0.5);
        x[i] = static_cast<float>(v);
    }
    return x;
}

}  // namespace bench
