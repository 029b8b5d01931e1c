// The engine's gain spans give, value for value, the bits of the scalar exponent they stand for,
// whatever the span's length (the vector passes and the scalar tail) and over the whole input range:
// the clamps at +-126, the truncation's sign turn at 0, subnormals, NaN and the infinities.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/GainSpan.h"
#include "rack/dsp/FastMath.h"
#include "support/FusedArithmetic.h"
#include "support/Signals.h"

namespace {

// 32-bit ARM's vector lanes flush a subnormal exponent to 0, as the audio thread does.
#if defined(__arm__)
constexpr bool kFlushedLanes = true;
#else
constexpr bool kFlushedLanes = false;
#endif

float exponentGain(float p) {
    return qm::fastExp2(kFlushedLanes && std::fpclassify(p) == FP_SUBNORMAL ? 0.0f : p);
}

std::vector<float> exponents() {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> p = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 125.99f, 126.0f, 126.01f, -125.99f, -126.0f, -126.01f,
                            1e-30f, -1e-30f, 1e-42f, -1e-42f, 0.99999994f, -0.99999994f, 1e30f, -1e30f, inf, -inf,
                            std::numeric_limits<float>::quiet_NaN()};
    // Every step of 1/64 over -130..130 and a noise of exponents, so that each sits in every lane.
    for (int i = -130 * 64; i <= 130 * 64; ++i) p.push_back(float(i) / 64.0f);
    const std::vector<float> noise = test::whiteNoise(4001, 40.0, 11);
    p.insert(p.end(), noise.begin(), noise.end());
    return p;
}

TEST(GainSpan, EveryValueIsTheScalarExponentBitForBit) {
    const std::vector<float> p = exponents();
    for (const std::size_t offset : {0u, 1u, 2u, 3u}) {
        std::vector<float> got(p.begin() + static_cast<std::ptrdiff_t>(offset), p.end());
        qm::exp2Gains(got.data(), got.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_TRUE(test::sameOrFusedClose(got[i], exponentGain(p[i + offset]))) << "exponent " << p[i + offset] << " at " << i;
    }
    // The scaled forms, over the whole range in dB (x 6.0206) and with every tail length.
    for (const std::size_t tail : {0u, 1u, 2u, 3u}) {
        std::vector<float> db(p.size() - tail);
        for (std::size_t i = 0; i < db.size(); ++i) db[i] = p[i] * 6.0206f;
        std::vector<float> cuts = db, scaled = db;
        qm::cutDbToGains(cuts.data(), cuts.size());
        qm::scaledExp2Gains(scaled.data(), scaled.size(), 0.1660964f);
        for (std::size_t i = 0; i < db.size(); ++i) {
            ASSERT_TRUE(test::sameOrFusedClose(cuts[i], exponentGain(-db[i] * 0.1660964f))) << "cut " << db[i];
            ASSERT_TRUE(test::sameOrFusedClose(scaled[i], exponentGain(db[i] * 0.1660964f))) << "level " << db[i];
        }
    }
}

}  // namespace
