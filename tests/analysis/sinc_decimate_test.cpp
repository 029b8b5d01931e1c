// sincDecimate: copy at D = 1, zero padding, unity DC gain, no delay; against a plain convolution.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/Signals.h"
#include "analysis/SincDecimate.h"

namespace {

using test::kPi;

// Full convolution of the zero-padded input with the textbook Blackman-windowed sinc, then every D-th
// output of the filter centred on its middle tap.
std::vector<double> referenceDecimate(const std::vector<float>& x, int d) {
    const int order = 8 * d;
    const double fc = 0.42 / d;
    std::vector<double> h(static_cast<std::size_t>(order + 1));
    double sum = 0.0;
    for (int n = 0; n <= order; ++n) {
        const double e = n - 4 * d;
        const double sinc = e == 0 ? 2.0 * fc : std::sin(2.0 * kPi * fc * e) / (kPi * e);
        const double w = 0.42 - 0.5 * std::cos(2.0 * kPi * n / order) + 0.08 * std::cos(4.0 * kPi * n / order);
        h[static_cast<std::size_t>(n)] = sinc * w;
        sum += sinc * w;
    }
    const long len = static_cast<long>(x.size());
    std::vector<double> full(static_cast<std::size_t>(len + order), 0.0);
    for (long i = 0; i < len; ++i)
        for (int n = 0; n <= order; ++n) full[static_cast<std::size_t>(i + n)] += h[static_cast<std::size_t>(n)] / sum * x[static_cast<std::size_t>(i)];
    std::vector<double> out;
    for (long j = 0; j < len / d; ++j) out.push_back(full[static_cast<std::size_t>(j * d + 4 * d)]);
    return out;
}

TEST(SincDecimate, FactorOneCopies) {
    const std::vector<float> x = test::whiteNoise(1000, 0.5, 7);
    for (int d : {1, 0, -3}) {
        std::vector<float> out{1.0f, 2.0f};
        qm::sincDecimate(x.data(), static_cast<std::int64_t>(x.size()), d, out);
        EXPECT_EQ(out, x) << "D " << d;
    }
}

TEST(SincDecimate, MatchesPlainConvolutionWithZeroPadding) {
    struct Case {
        std::size_t count;
        int d;
    };
    for (const Case c : {Case{10, 4}, Case{3, 4}, Case{1001, 4}, Case{997, 3}, Case{500, 2}}) {
        const std::vector<float> x = test::whiteNoise(c.count, 0.5, 99);
        std::vector<float> out;
        qm::sincDecimate(x.data(), static_cast<std::int64_t>(x.size()), c.d, out);
        const std::vector<double> ref = referenceDecimate(x, c.d);
        ASSERT_EQ(out.size(), c.count / static_cast<std::size_t>(c.d)) << "count " << c.count << " D " << c.d;
        for (std::size_t j = 0; j < out.size(); ++j)
            ASSERT_NEAR(out[j], ref[j], 1e-6) << "count " << c.count << " D " << c.d << " output " << j;
    }
}

// An output with all its taps inside the input comes out the same, bit for bit, whether it is made
// in a block with its neighbours (a long take) or one at a time (the short tail of a take).
TEST(SincDecimate, BlocksGiveTheOneAtATimeBits) {
    const std::vector<float> x = test::whiteNoise(9000, 0.5, 3);
    for (const int d : {4, 3}) {
        std::vector<float> whole, part;
        qm::sincDecimate(x.data(), static_cast<std::int64_t>(x.size()), d, whole);
        for (const std::size_t count : {std::size_t{2000}, std::size_t{1200}}) {
            qm::sincDecimate(x.data(), static_cast<std::int64_t>(count), d, part);
            const std::size_t inside = (count - 1 - 4 * static_cast<std::size_t>(d)) / static_cast<std::size_t>(d) + 1;
            for (std::size_t j = 4; j < inside; ++j)
                ASSERT_EQ(part[j], whole[j]) << "D " << d << " count " << count << " output " << j;
        }
    }
}

TEST(SincDecimate, UnityDcAndNoDelay) {
    const int d = 4;
    std::vector<float> dc(4000, 1.0f);
    std::vector<float> out;
    qm::sincDecimate(dc.data(), 4000, d, out);
    for (std::size_t j = 8; j + 8 < out.size(); ++j) ASSERT_NEAR(out[j], 1.0f, 1e-6) << "output " << j;
    EXPECT_LT(out[0], 0.9f);  // the first output sees half the filter over zero padding

    // A 100 Hz sine at 48 kHz passes with unit gain and in phase with its every-4th sample.
    const std::vector<float> s = test::sine(100.0, 48000.0, 48000, 1.0, 0.3);
    qm::sincDecimate(s.data(), 48000, d, out);
    ASSERT_EQ(out.size(), 12000u);
    for (std::size_t j = 8; j + 8 < out.size(); ++j) ASSERT_NEAR(out[j], s[j * 4], 1e-3) << "output " << j;
}

}  // namespace
