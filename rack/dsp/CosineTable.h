#pragma once
// Cosine and sine of a phase in turns from a 2048-point table with linear interpolation (error about
// 1e-6): modulated delays need one per sample, which a libm call makes too costly on small ARM cores.
#include <array>
#include <cmath>

namespace qm {

namespace detail {
inline constexpr int kCosTableSize = 2048;
inline std::array<float, kCosTableSize + 1> makeCosTable() {
    std::array<float, kCosTableSize + 1> t{};
    for (int k = 0; k <= kCosTableSize; ++k) t[static_cast<std::size_t>(k)] = float(std::cos(6.283185307179586 * k / kCosTableSize));
    return t;
}
inline const std::array<float, kCosTableSize + 1> kCosTable = makeCosTable();
}  // namespace detail

// cos(2 pi phase) for phase in [0, 1] (values outside are held to it; NaN counts as 0).
inline float cosTurns(float phase) noexcept {
    const float p = phase >= 0.0f ? (phase <= 1.0f ? phase : 1.0f) : 0.0f;
    const float x = p * float(detail::kCosTableSize);
    int k = static_cast<int>(x);
    if (k >= detail::kCosTableSize) k = detail::kCosTableSize - 1;
    const float u = x - float(k);
    const float a = detail::kCosTable[static_cast<std::size_t>(k)];
    return a + (detail::kCosTable[static_cast<std::size_t>(k) + 1] - a) * u;
}

// Fractional part of a phase that lies within (-1, 2): the result is in [0, 1).
inline float wrapTurns(float phase) noexcept {
    if (phase >= 1.0f) phase -= 1.0f;
    else if (phase < 0.0f) phase += 1.0f;
    return phase >= 1.0f || phase < 0.0f ? 0.0f : phase;
}

// sin(2 pi phase) for phase in [0, 1).
inline float sinTurns(float phase) noexcept { return cosTurns(wrapTurns(phase - 0.25f)); }

}  // namespace qm
