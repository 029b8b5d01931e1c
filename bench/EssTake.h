#pragma once
// A sung-like take at 48 kHz for the ess benchmarks: a vowel with harmonics that moves through a few
// notes, with loud bright noise bursts (esses) before each phrase and short pauses between phrases.
#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/TakeAnalyser.h"

namespace bench {

inline constexpr double kEssTakeRate = 48000.0;

struct EssTake {
    std::vector<float> samples;
    qm::TakeAnalysis analysis;

    explicit EssTake(double seconds) {
        constexpr double kRate = kEssTakeRate;
        const std::size_t n = static_cast<std::size_t>(seconds * kRate);
        samples.assign(n, 0.0f);
        std::uint32_t s = 12345u;
        double phase = 0.0;
        double hp = 0.0, prev = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = double(i) / kRate;
            const double inPhrase = std::fmod(t, 2.5);
            s = s * 1664525u + 1013904223u;
            const double noise = double(int(s >> 9) - (1 << 22)) / double(1 << 23);
            hp = 0.6 * (hp + noise - prev);  // a crude high-pass: bright noise
            prev = noise;
            double v = 0.0;
            if (inPhrase >= 0.15 && inPhrase < 2.2) {
                const double f0 = 180.0 * std::exp2(std::floor(t / 0.6) * 2.0 / 12.0 - std::floor(t / 3.6));
                phase += 2.0 * 3.14159265358979 * f0 / kRate;
                for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / (h * h);
                v *= 0.2;
            } else if (inPhrase < 0.15) {
                v = 0.3 * hp;
            }
            samples[i] = static_cast<float>(v + 1e-4 * noise);
        }
        analysis = qm::analyze(samples.data(), static_cast<std::int64_t>(n), nullptr, kRate);
    }
};

}  // namespace bench
