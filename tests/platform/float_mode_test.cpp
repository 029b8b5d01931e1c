#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/FloatMode.h"
#include "rack/dsp/FastMath.h"

namespace {

// volatile keeps the compiler from folding the product at compile time.
float subnormalProduct() {
    volatile float a = std::numeric_limits<float>::min();  // smallest normal
    volatile float b = 0.25f;
    return a * b;
}

TEST(FloatMode, GuardFlushesAndRestoresCallersMode) {
    const auto outer = oxl::readFloatMode();
    oxl::writeFloatMode(outer & ~oxl::flushToZeroBits());
    const auto callers = oxl::readFloatMode();
    EXPECT_NE(subnormalProduct(), 0.0f) << "without the guard the product is subnormal";
    {
        oxl::ScopedFlushToZero guard;
        EXPECT_EQ(subnormalProduct(), 0.0f);
    }
    EXPECT_EQ(oxl::floatControlBits(oxl::readFloatMode()), oxl::floatControlBits(callers));
    oxl::writeFloatMode(outer);
}

TEST(FastMath, LogMatchesDecibelsWithinTwoThousandths) {
    for (double a = 1e-9; a <= 1e3; a *= 1.01) {
        const double fast = 6.0206 * qm::fastLog2(static_cast<float>(a));
        EXPECT_NEAR(fast, 20.0 * std::log10(static_cast<float>(a)), 0.002) << "a=" << a;
    }
    EXPECT_TRUE(std::isfinite(qm::fastLog2(0.0f)));
    EXPECT_NEAR(qm::fastLog2(0.0f), -127.0, 1.0);
}

TEST(FastMath, ExpRelativeErrorBelowSixHundredThousandths) {
    for (double p = -30.0; p <= 30.0; p += 0.001) {
        const double exact = std::exp2(p);
        EXPECT_NEAR(qm::fastExp2(static_cast<float>(p)) / exact, 1.0, 6e-5) << "p=" << p;
    }
    // The whole clamped range, and the clamp itself: NaN (a corrupted level) reads as the floor
    // instead of reaching an undefined float-to-int conversion.
    for (double p = -126.0; p <= 126.0; p += 0.0123) {
        EXPECT_NEAR(qm::fastExp2(static_cast<float>(p)) / std::exp2(double(static_cast<float>(p))), 1.0, 6e-5)
            << "p=" << p;
    }
    EXPECT_EQ(qm::fastExp2(std::numeric_limits<float>::quiet_NaN()), qm::fastExp2(-126.0f));
    EXPECT_EQ(qm::fastExp2(-1000.0f), qm::fastExp2(-126.0f));
    EXPECT_EQ(qm::fastExp2(1000.0f), qm::fastExp2(126.0f));
}

}  // namespace

namespace {

// Read inside a test body, after the fixtures ran: a shared test environment that stops setting the
// mode (or a runner that drops it) fails here, instead of leaving every filter-tail test to run on
// denormals unnoticed.
TEST(FloatMode, TestBodiesRunWithFlushToZero) {
    const std::uintptr_t bits = oxl::flushToZeroBits();
    ASSERT_NE(bits, 0u);
    EXPECT_EQ(oxl::readFloatMode() & bits, bits);
    EXPECT_EQ(subnormalProduct(), 0.0f);
}

}  // namespace
