// Every float bit pattern through each vector form of the exponent the processor can run, against the
// scalar call: the forms are chosen at load, so any difference would change results from machine to
// machine. Seconds on a few cores natively.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"

namespace {

using Form = void (*)(float*, std::size_t);

// How many of the 2^32 patterns the form turns into other bits than fastExp2 does; the first one found
// in `first`.
std::uint64_t differencesOverEveryFloat(Form form, std::uint32_t& first) {
    constexpr std::uint64_t kPiece = 1u << 14;
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::atomic<std::uint64_t> next{0}, differences{0};
    std::atomic<std::uint32_t> firstSeen{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            std::vector<float> v(kPiece);
            for (std::uint64_t base; (base = next.fetch_add(kPiece)) < (std::uint64_t{1} << 32);) {
                for (std::uint64_t i = 0; i < kPiece; ++i)
                    v[i] = std::bit_cast<float>(static_cast<std::uint32_t>(base + i));
                form(v.data(), v.size());
                for (std::uint64_t i = 0; i < kPiece; ++i) {
                    const auto in = static_cast<std::uint32_t>(base + i);
                    const float want = qm::fastExp2(std::bit_cast<float>(in));
                    if (std::bit_cast<std::uint32_t>(v[i]) != std::bit_cast<std::uint32_t>(want) &&
                        differences.fetch_add(1) == 0)
                        firstSeen = in;
                }
            }
        });
    for (std::thread& t : pool) t.join();
    first = firstSeen;
    return differences;
}

TEST(FastMathEveryFloat, EveryVectorFormOfTheExponentGivesTheScalarBits) {
    std::vector<std::pair<std::string, Form>> forms;
#if defined(__SSE2__)
    // Groups of four take the four-lane loop.
    forms.emplace_back("four lanes", [](float* p, std::size_t n) {
        for (std::size_t k = 0; k < n; k += 4) qm::fastExp2InPlace(p + k, 4);
    });
#endif
#if defined(QM_WIDE_VECTORS)
    if (qm::wideVectorsReady)
        forms.emplace_back("256-bit", [](float* p, std::size_t n) { ASSERT_EQ(qm::fastExp2Wide256(p, n), n); });
    if (qm::widestVectorsReady)
        forms.emplace_back("512-bit", [](float* p, std::size_t n) { ASSERT_EQ(qm::fastExp2Wide512(p, n), n); });
#endif
    if (forms.empty()) GTEST_SKIP() << "no vector form of the exponent on this processor";
    for (const auto& [name, form] : forms) {
        std::uint32_t first = 0;
        EXPECT_EQ(differencesOverEveryFloat(form, first), 0u)
            << name << ": first differing input bits 0x" << std::hex << first;
    }
}

TEST(FastMathEveryFloat, EveryCutFromNoneTo128DbMeasuresBackWithinAHundredthOfADecibel) {
    // The bank's cut search counts a cut more than 0.01 dB clear of its limit without measuring its gain
    // back in dB, and the measured value must then lie on the same side of the limit: every float cut
    // from -0 and 0 to 128 dB, through the exponent and the logarithm as the count runs them.
    constexpr std::uint32_t kLast = std::bit_cast<std::uint32_t>(128.0f);
    constexpr std::uint32_t kPiece = 1u << 14;
    std::vector<float> cut(kPiece), gain(kPiece);
    float worst = 0.0f, worstCut = 0.0f;
    const auto check = [&](std::size_t n) {
        std::copy_n(cut.begin(), n, gain.begin());
        qm::cutDbToGainInPlace(gain.data(), n);
        for (std::size_t k = 0; k < n; ++k) {
            const float miss = std::fabs(-6.0206f * qm::fastLog2(gain[k] + 1e-15f) - cut[k]);
            if (!(miss <= worst)) worst = miss, worstCut = cut[k];
        }
    };
    cut[0] = -0.0f;
    check(1);
    for (std::uint64_t base = 0; base <= kLast; base += kPiece) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, kLast + 1 - base));
        for (std::size_t k = 0; k < n; ++k) cut[k] = std::bit_cast<float>(static_cast<std::uint32_t>(base + k));
        check(n);
    }
    EXPECT_LT(worst, 0.005f) << "at a cut of " << worstCut << " dB";
}

}  // namespace
