#pragma once
// Fast base-2 logarithm and exponent behind every level in dB of the rack, the engine and the
// designer. Both are rational fits accurate to about 1e-4 (log) and 6e-5 relative (exp), cheap enough
// to run per sample on small ARM cores; dB = 6.0206 * fastLog2(amplitude), gain = fastExp2(dB * 0.1660964).
#include <bit>
#include <cstdint>

namespace qm {

inline float fastLog2(float x) noexcept {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
    // Mantissa scaled into [0.5, 1): the exponent bits of 0.5.
    const float m = std::bit_cast<float>((b & 0x007FFFFFu) | 0x3F000000u);
    const float y = static_cast<float>(b) * 1.1920928955078125e-7f;  // b * 2^-23
    return y - 124.22552f - 1.4980303f * m - 1.72588f / (0.35208872f + m);
}

inline float fastExp2(float p) noexcept {
    // Written so that NaN also lands on -126: converting NaN to an integer is undefined behaviour.
    const float c = p >= -126.0f ? (p > 126.0f ? 126.0f : p) : -126.0f;
    const float t = static_cast<float>(static_cast<std::int32_t>(c));  // truncate toward zero
    const float z = c - t + (c < 0.0f ? 1.0f : 0.0f);
    // The bit pattern is near 2^30: in float its last 7 bits would be rounding noise (1.5e-5 relative),
    // so the sum is formed in double.
    const double v = (double(c) + 121.274055 + 27.728024 / (4.8425255 - double(z)) - 1.4901291 * double(z)) * 8388608.0;
    return std::bit_cast<float>(static_cast<std::uint32_t>(v));
}

// The engine and designer call the exponent fastPow2; it is the same function.
inline float fastPow2(float p) noexcept { return fastExp2(p); }

inline float ampToDb(float amplitude) noexcept { return 6.0206f * fastLog2(amplitude); }
inline float powerToDb(float power) noexcept { return 3.0103f * fastLog2(power + 1e-30f); }
inline float dbToGain(float db) noexcept { return fastExp2(db * 0.1660964f); }

}  // namespace qm
