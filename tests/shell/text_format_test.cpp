/*
 * Checks number formatting into a fixed buffer and the parsing of a leading number, using the C
 * library as the reference. Seeded random values and chosen ties are formatted both ways and
 * compared as strings. Literal cases then cover chained writes and truncation, and a table of
 * texts is parsed and checked against strtod as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "shell/TextFormat.h"
#include "support/Signals.h"

namespace {

// The format must hold a `*` precision, which is why `decimals` is passed ahead of `x`.
std::string printfText(const char* format, double x, int decimals) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, decimals, x);
    return buf;
}

// The test binary runs in the C locale, so printf is the reference for the digits and rounding.
TEST(TextFormat, FixedMatchesPrintfInTheCLocale) {
    test::Rng rng(20261214u);
    for (int i = 0; i < 20000; ++i) {
        // The exponent is drawn, not the value, so small and large magnitudes get equal weight: a
        // draw of 0.5 gives 10^0 = 1.
        const double magnitude = std::pow(10.0, rng.uniform() * 12.0 - 6.0);
        const double x = (rng.next() & 1u ? -1.0 : 1.0) * magnitude;
        const int decimals = rng.range(0, 4);
        char buf[128];
        oxl::TextWriter(buf, sizeof buf).fixed(x, decimals);
        ASSERT_EQ(std::string(buf), printfText("%.*f", x, decimals)) << "seed 20261214 case " << i << " x=" << x;
        oxl::TextWriter(buf, sizeof buf).signedFixed(x, decimals);
        ASSERT_EQ(std::string(buf), printfText("%+.*f", x, decimals)) << "case " << i;
    }
    // Halfway cases are decided on the exact binary value, as printf does.
    for (double x : {0.125, 0.375, 2.5, -0.5, 0.05, 1.005, -0.0, 0.0, 9949.5, 1e15}) {
        // 0.125 at two decimals is an exact tie and prints 0.12, while 1.005 is stored just below
        // its decimal value and prints 1.00.
        for (int d = 0; d < 3; ++d) {
            EXPECT_EQ(oxl::formatFixed(x, d), printfText("%.*f", x, d)) << x << " " << d;
            EXPECT_EQ(oxl::formatSignedFixed(x, d), printfText("%+.*f", x, d)) << x << " " << d;
        }
    }
}

TEST(TextFormat, IntegersLiteralsAndTruncation) {
    char buf[32];
    EXPECT_STREQ(oxl::TextWriter(buf, sizeof buf).signedInteger(-3).text(" st").c_str(), "-3 st");
    EXPECT_STREQ(oxl::TextWriter(buf, sizeof buf).signedInteger(0).text(" st").c_str(), "+0 st");
    EXPECT_STREQ(oxl::TextWriter(buf, sizeof buf).integer(-2147483648LL).c_str(), "-2147483648");
    EXPECT_STREQ(oxl::TextWriter(buf, sizeof buf).text("Q ").fixed(0.7071, 1).c_str(), "Q 0.7");

    // A small buffer keeps its terminator and never writes past its end.
    char small[8];
    std::memset(small, 'X', sizeof small);
    // The writer is told of 6 of the 8 bytes: "abc123.46" is cut to five characters plus the
    // terminator, and the last two bytes stay as guards.
    oxl::TextWriter w(small, 6);
    w.text("abc").fixed(123.456, 2);
    EXPECT_STREQ(small, "abc12");
    EXPECT_EQ(w.length(), 5u);
    EXPECT_EQ(small[6], 'X');
    EXPECT_EQ(small[7], 'X');
}

TEST(TextFormat, ParsesLikeStrtodInTheCLocale) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    const Case cases[] = {
        {"12.5dB", true, 12.5},   {"  -6.5dB", true, -6.5}, {"+3", true, 3.0},      {"\t1e3 Hz", true, 1000.0},
        {".5", true, 0.5},        {"-0", true, -0.0},       {"7.", true, 7.0},      {"abc", false, 0.0},
        {"", false, 0.0},         {"   ", false, 0.0},      {"-", false, 0.0},      {"+-1", false, 0.0},
        {"--1", false, 0.0},      {"dB 3", false, 0.0},     {"1,5", true, 1.0},     {"2e", true, 2.0},
    };
    for (const Case& c : cases) {
        double v = 99.0;
        EXPECT_EQ(oxl::parseLeadingNumber(c.text, v), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            // Zeros compare equal whatever their sign, so "-0" does not test the sign.
            EXPECT_EQ(v, c.value) << '"' << c.text << '"';
            EXPECT_EQ(v, std::strtod(c.text, nullptr)) << '"' << c.text << '"';
        }
    }
    double v = 0.0;
    EXPECT_FALSE(oxl::parseLeadingNumber(nullptr, v));
    // Out-of-range input still counts as parsed: overflow gives infinity, underflow zero.
    ASSERT_TRUE(oxl::parseLeadingNumber("1e999", v));
    EXPECT_TRUE(std::isinf(v) && v > 0);
    ASSERT_TRUE(oxl::parseLeadingNumber("-1e-999", v));
    EXPECT_EQ(v, 0.0);
}

}  // namespace
