#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "rack/dsp/FastMathLanes.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/Log2Lanes.h"
#include "rack/dsp/NeonDivide.h"

namespace {

// The span forms must give the scalar exponent's bits for every input, also the clamped, non-finite
// and signed-zero ones, and in the tails that do not fill a group of four or of eight.
TEST(FastMathSpan, ExponentsAndCutGainsAreBitForBitTheScalarOnes) {
    std::vector<float> in = {0.0f, -0.0f, 1e-45f, -1e-45f, 1e-38f, 758.0f, 759.0f, -758.0f, -759.0f, 1e30f, -1e30f,
                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()};
    // Dense over the range the exponent is not clamped in (whole, half and odd steps)...
    for (int i = -80000; i <= 80000; ++i) in.push_back(static_cast<float>(i) * 0.0097f);
    // ... and scattered bit patterns of every magnitude.
    std::uint32_t x = 12345u;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1664525u + 1013904223u;
        in.push_back(std::bit_cast<float>(x));
    }
    // Whole buffers take the widest loop the processor has; pieces of seven the four-lane one.
    for (const int form : {0, 1, 2}) {
        const bool cut = form == 2;
        for (std::size_t tail = 0; tail < 8; ++tail) {
            std::vector<float> v(in.begin(), in.end() - static_cast<std::ptrdiff_t>(tail));
            if (cut)
                qm::cutDbToGainInPlace(v.data(), v.size());
            else if (form == 0)
                qm::fastExp2InPlace(v.data(), v.size());
            else
                for (std::size_t k = 0; k < v.size(); k += 7)
                    qm::fastExp2InPlace(v.data() + k, std::min<std::size_t>(7, v.size() - k));
            for (std::size_t k = 0; k < v.size(); ++k) {
                const float want = cut ? qm::fastPow2(-in[k] * 0.1660964f) : qm::fastExp2(in[k]);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(v[k]), std::bit_cast<std::uint32_t>(want))
                    << (cut ? "cut " : "exponent ") << in[k] << " at " << k << " of " << v.size();
            }
        }
    }
}

#if defined(QM_VECTOR_LANES)
// The four-lane logarithm and exponent give the scalar functions' bits in every lane, for the same
// kinds of input (negative and non-finite arguments of the logarithm included: they give the scalar
// function's finite stand-ins, not an error).
TEST(FastMathSpan, LaneLogarithmAndExponentAreBitForBitTheScalarOnes) {
    std::vector<float> in = {0.0f, -0.0f, 1e-45f, 1e-38f, 1.0f, 126.0f, 126.5f, -126.0f, -126.5f, 1e30f, -1e30f,
                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()};
    for (int i = -20000; i <= 20000; ++i) in.push_back(static_cast<float>(i) * 0.0097f);
    std::uint32_t x = 54321u;
    for (int i = 0; i < 100000; ++i) {
        x = x * 1664525u + 1013904223u;
        in.push_back(std::bit_cast<float>(x));
    }
    while (in.size() % 4 != 0) in.push_back(0.5f);
    for (std::size_t k = 0; k < in.size(); k += 4) {
        const qm::Float4 v = qm::loadLanes<qm::Float4>(in.data() + k);
        const qm::Float4 log = qm::fastLog2Lanes(v), exp = qm::fastExp2Lanes(v);
        for (int j = 0; j < 4; ++j) {
            const float a = in[k + static_cast<std::size_t>(j)];
            ASSERT_EQ(std::bit_cast<std::uint32_t>(log[j]), std::bit_cast<std::uint32_t>(qm::fastLog2(a))) << a;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(exp[j]), std::bit_cast<std::uint32_t>(qm::fastExp2(a))) << a;
        }
    }
}
#endif

#if defined(__ARM_NEON)
// The NEON logarithm's quotient depends on the mantissa alone: every mantissa (one exponent each),
// then scattered bit patterns, against the scalar function.
TEST(FastMathSpan, NeonLogarithmIsBitForBitTheScalarOneForEveryMantissa) {
    const auto check = [](const float (&in)[4]) {
        float out[4];
        vst1q_f32(out, qm::fastLog2Lanes(vld1q_f32(in)));
        for (int j = 0; j < 4; ++j)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(out[j]), std::bit_cast<std::uint32_t>(qm::fastLog2(in[j]))) << in[j];
    };
    for (std::uint32_t m = 0; m < (1u << 23); m += 4) {
        float in[4];
        for (std::uint32_t j = 0; j < 4; ++j) in[j] = std::bit_cast<float>(((m + j) | ((j * 37u + 90u) << 23)));
        check(in);
    }
    std::uint32_t x = 777u;
    for (int i = 0; i < 100000; ++i) {
        float in[4];
        for (float& v : in) x = x * 1664525u + 1013904223u, v = std::bit_cast<float>(x);
        check(in);
    }
}
#endif

#if defined(__ARM_NEON) && !defined(__aarch64__)
// armv7's exponent (float lanes, then VFP doubles) and quotients: the scalar bits, the exponent for
// the same inputs as the lane forms above, the quotient for normal operands of every magnitude the
// detectors meet.
TEST(FastMathSpan, ArmV7ExponentAndQuotientAreBitForBitTheScalarOnes) {
    std::vector<float> in = {0.0f, -0.0f, 1e-45f, 1e-38f, 1.0f, 126.0f, 126.5f, -126.0f, -126.5f, 1e30f, -1e30f,
                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()};
    for (int i = -20000; i <= 20000; ++i) in.push_back(static_cast<float>(i) * 0.0097f);
    std::uint32_t x = 4242u;
    for (int i = 0; i < 100000; ++i) {
        x = x * 1664525u + 1013904223u;
        in.push_back(std::bit_cast<float>(x));
    }
    while (in.size() % 4 != 0) in.push_back(0.5f);
    for (std::size_t k = 0; k < in.size(); k += 4) {
        float out[4];
        vst1q_f32(out, qm::fastExp2Lanes(vld1q_f32(in.data() + k)));
        for (std::size_t j = 0; j < 4; ++j)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(out[j]), std::bit_cast<std::uint32_t>(qm::fastExp2(in[k + j]))) << in[k + j];
    }
    for (int i = 0; i < 500000; ++i) {
        float a[4], b[4], q[4];
        for (int j = 0; j < 4; ++j) {
            // Exponents 2^-27 .. 2^32, either sign for the dividend.
            x = x * 1664525u + 1013904223u;
            a[j] = std::bit_cast<float>((x >> 9) | ((100u + x % 60u) << 23) | ((x & 1u) << 31));
            x = x * 1664525u + 1013904223u;
            b[j] = std::bit_cast<float>((x >> 9) | ((100u + x % 60u) << 23));
        }
        vst1q_f32(q, qm::neonDivide(vld1q_f32(a), vld1q_f32(b)));
        for (int j = 0; j < 4; ++j)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(q[j]), std::bit_cast<std::uint32_t>(a[j] / b[j])) << a[j] << " / " << b[j];
    }
}
#endif

}  // namespace
