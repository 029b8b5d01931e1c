// AnalysisFft against a plain DFT, plus the closed-form impulse and cosine spectra.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/Signals.h"
#include "analysis/AnalysisFft.h"

namespace {

using test::kPi;

// O(n^2) DFT with exact twiddle indices (j k mod n), so its own error stays near 1e-16 per term.
std::vector<double> plainDftPower(const std::vector<double>& x) {
    const std::size_t n = x.size();
    std::vector<double> c(n), s(n);
    for (std::size_t k = 0; k < n; ++k) {
        c[k] = std::cos(2.0 * kPi * double(k) / double(n));
        s[k] = -std::sin(2.0 * kPi * double(k) / double(n));
    }
    std::vector<double> p(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        double re = 0.0, im = 0.0;
        std::size_t idx = 0;
        for (std::size_t j = 0; j < n; ++j) {
            re += x[j] * c[idx];
            im += x[j] * s[idx];
            idx += k;
            if (idx >= n) idx -= n;
        }
        p[k] = re * re + im * im;
    }
    return p;
}

class AnalysisFftSizes : public ::testing::TestWithParam<int> {};

TEST_P(AnalysisFftSizes, MatchesPlainDftOnNoise) {
    const int n = GetParam();
    const std::uint32_t seed = 1234u + static_cast<std::uint32_t>(n);
    const std::vector<float> noise = test::whiteNoise(static_cast<std::size_t>(n), 0.5, seed);
    const std::vector<double> frame(noise.begin(), noise.end());

    qm::AnalysisFft fft;
    fft.plan(n);
    std::vector<double> out(static_cast<std::size_t>(n / 2 + 1), -1.0);
    fft.powerSpectrum(frame.data(), out.data());
    const std::vector<double> ref = plainDftPower(frame);

    const double largest = *std::max_element(ref.begin(), ref.end());
    double worst = 0.0;
    for (std::size_t k = 0; k < ref.size(); ++k) worst = std::max(worst, std::abs(out[k] - ref[k]));
    EXPECT_LE(worst, 1e-9 * largest) << "n " << n << " seed " << seed;
}

TEST_P(AnalysisFftSizes, ImpulseAndCosine) {
    const int n = GetParam();
    qm::AnalysisFft fft;
    fft.plan(n);
    const std::size_t bins = static_cast<std::size_t>(n / 2 + 1);
    std::vector<double> out(bins);

    std::vector<double> impulse(static_cast<std::size_t>(n), 0.0);
    impulse[0] = 1.0;
    fft.powerSpectrum(impulse.data(), out.data());
    for (std::size_t k = 0; k < bins; ++k) ASSERT_NEAR(out[k], 1.0, 1e-12) << "bin " << k;

    // A unit cosine on bin 3 puts n/2 in bins 3 and n - 3: power (n/2)^2.
    std::vector<double> cosine(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) cosine[static_cast<std::size_t>(j)] = std::cos(2.0 * kPi * 3.0 * j / n);
    fft.powerSpectrum(cosine.data(), out.data());
    const double expected = 0.25 * double(n) * double(n);
    EXPECT_NEAR(out[3], expected, 1e-9 * expected);
    for (std::size_t k = 0; k < bins; ++k) {
        if (k != 3) {
            ASSERT_LT(out[k], 1e-9 * expected) << "bin " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AnalysisFftSizes, ::testing::Values(2048, 4096, 16384));

TEST(AnalysisFft, PlanServesManyTransformsAndRejectsNonPowersOfTwo) {
    qm::AnalysisFft fft;
    fft.plan(8);
    const std::vector<double> a{1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<double> first(5), second(5);
    fft.powerSpectrum(a.data(), first.data());
    const std::vector<double> b{0, 0, 0, 0, 0, 0, 0, 1};
    fft.powerSpectrum(b.data(), second.data());
    fft.powerSpectrum(a.data(), second.data());
    EXPECT_EQ(first, second);  // no state carried between transforms
    EXPECT_DOUBLE_EQ(first[0], 36.0 * 36.0);

    // A size that is no power of two would index past the table; the plan stays empty instead.
    fft.plan(6);
    EXPECT_EQ(fft.size(), 0);
    std::vector<double> untouched(4, -1.0);
    fft.powerSpectrum(a.data(), untouched.data());
    EXPECT_EQ(untouched, std::vector<double>(4, -1.0));
}

}  // namespace
