#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "engine/RealFft.h"
#include "support/AllocCounter.h"
#include "support/Signals.h"

namespace {

using test::kPi;

// Plain O(N^2) DFT in double of bins 0..N/2, twiddles from an exact index table (k n mod N).
std::vector<std::complex<double>> plainDft(const std::vector<float>& x) {
    const int n = static_cast<int>(x.size());
    std::vector<std::complex<double>> w(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) w[static_cast<std::size_t>(i)] = std::polar(1.0, -2.0 * kPi * i / n);
    std::vector<std::complex<double>> out(static_cast<std::size_t>(n / 2 + 1));
    for (int k = 0; k <= n / 2; ++k) {
        std::complex<double> sum = 0.0;
        for (int t = 0; t < n; ++t)
            sum += static_cast<double>(x[static_cast<std::size_t>(t)]) *
                   w[static_cast<std::size_t>((static_cast<long long>(k) * t) % n)];
        out[static_cast<std::size_t>(k)] = sum;
    }
    return out;
}

struct Spectrum {
    std::vector<float> re, im;
    explicit Spectrum(int n) : re(static_cast<std::size_t>(n / 2 + 1)), im(static_cast<std::size_t>(n / 2 + 1)) {}
};

std::vector<float> randomFrame(int n, std::uint32_t seed) {
    test::Rng rng(seed);
    std::vector<float> x(static_cast<std::size_t>(n));
    for (auto& v : x) v = static_cast<float>(rng.bipolar());
    return x;
}

// Every power of two from 16 to 8192 against the plain DFT: the largest error at most 1e-6 of the
// largest bin (float output alone rounds at 6e-8 relative), and the round trip within 2e-6 RMS.
TEST(RealFft, MatchesPlainDftAndRoundTripsForEverySize) {
    for (int n = 16; n <= 8192; n *= 2) {
        const std::uint32_t seed = 1000u + static_cast<std::uint32_t>(n);
        SCOPED_TRACE(testing::Message() << "N=" << n << " seed=" << seed);
        const auto x = randomFrame(n, seed);
        qm::RealFft fft;
        fft.setup(n);
        ASSERT_EQ(fft.size(), n);
        ASSERT_EQ(fft.bins(), n / 2 + 1);
        Spectrum s(n);
        fft.forward(x.data(), s.re.data(), s.im.data());

        const auto ref = plainDft(x);
        double maxMag = 0.0, maxErr = 0.0;
        for (std::size_t k = 0; k < ref.size(); ++k) {
            maxMag = std::max(maxMag, std::abs(ref[k]));
            maxErr = std::max(maxErr, std::abs(ref[k] - std::complex<double>(s.re[k], s.im[k])));
        }
        EXPECT_LE(maxErr, 1e-6 * maxMag);

        std::vector<float> back(static_cast<std::size_t>(n));
        fft.inverse(s.re.data(), s.im.data(), back.data());
        double errSq = 0.0, sigSq = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            errSq += (double(back[i]) - x[i]) * (double(back[i]) - x[i]);
            sigSq += double(x[i]) * x[i];
        }
        EXPECT_LE(std::sqrt(errSq / sigSq), 2e-6);
    }
}

// Closed-form spectra: impulse, constant, cosine on a bin; the impulse spectrum inverts back.
TEST(RealFft, KnownSpectra) {
    for (int n : {2, 4, 16, 1024, 8192}) {
        SCOPED_TRACE(testing::Message() << "N=" << n);
        const int m = n / 2;
        qm::RealFft fft;
        fft.setup(n);
        Spectrum s(n);

        std::vector<float> impulse(static_cast<std::size_t>(n), 0.0f);
        impulse[0] = 1.0f;
        fft.forward(impulse.data(), s.re.data(), s.im.data());
        for (int k = 0; k <= m; ++k) {
            EXPECT_NEAR(s.re[static_cast<std::size_t>(k)], 1.0f, 1e-6f) << "k=" << k;
            EXPECT_NEAR(s.im[static_cast<std::size_t>(k)], 0.0f, 1e-6f) << "k=" << k;
        }
        std::vector<float> back(static_cast<std::size_t>(n));
        fft.inverse(s.re.data(), s.im.data(), back.data());
        for (int i = 0; i < n; ++i) EXPECT_NEAR(back[static_cast<std::size_t>(i)], impulse[static_cast<std::size_t>(i)], 1e-6f);

        std::vector<float> ones(static_cast<std::size_t>(n), 1.0f);
        fft.forward(ones.data(), s.re.data(), s.im.data());
        EXPECT_NEAR(s.re[0], float(n), 1e-6f * n);
        for (int k = 0; k <= m; ++k) {
            if (k > 0) {
                EXPECT_NEAR(s.re[static_cast<std::size_t>(k)], 0.0f, 1e-6f * n) << "k=" << k;
            }
            EXPECT_NEAR(s.im[static_cast<std::size_t>(k)], 0.0f, 1e-6f * n) << "k=" << k;
        }

        // A cosine on bin k has N/2 in bin k (N at bins 0 and M, where it folds onto itself).
        for (int bin : {1, m / 2, m - 1}) {
            if (bin < 1 || bin >= m) continue;
            std::vector<float> c(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i)
                c[static_cast<std::size_t>(i)] = static_cast<float>(std::cos(2.0 * kPi * bin * i / n));
            fft.forward(c.data(), s.re.data(), s.im.data());
            for (int k = 0; k <= m; ++k) {
                const float want = k == bin ? 0.5f * n : 0.0f;
                EXPECT_NEAR(s.re[static_cast<std::size_t>(k)], want, 1e-6f * n) << "bin=" << bin << " k=" << k;
                EXPECT_NEAR(s.im[static_cast<std::size_t>(k)], 0.0f, 1e-6f * n) << "bin=" << bin << " k=" << k;
            }
        }
    }
}

// After setup nothing allocates, and a repeated call gives bit-identical results (no state leaks
// between calls through the work arrays).
TEST(RealFft, NoAllocationAndRepeatable) {
    const int n = 4096;
    qm::RealFft fft;
    fft.setup(n);
    const auto x = randomFrame(n, 77u);
    Spectrum a(n), b(n);
    std::vector<float> outA(static_cast<std::size_t>(n)), outB(static_cast<std::size_t>(n));
    {
        test::AllocCounter allocs;
        fft.forward(x.data(), a.re.data(), a.im.data());
        fft.inverse(a.re.data(), a.im.data(), outA.data());
        fft.forward(x.data(), b.re.data(), b.im.data());
        fft.inverse(b.re.data(), b.im.data(), outB.data());
        EXPECT_EQ(allocs.count(), 0u);
    }
    EXPECT_EQ(a.re, b.re);
    EXPECT_EQ(a.im, b.im);
    EXPECT_EQ(outA, outB);
}

// Sizes that are not a power of two of at least 2 leave an empty transform that writes nothing.
TEST(RealFft, InvalidSizeIsInert) {
    for (int n : {0, 1, 3, 12, -8}) {
        qm::RealFft fft;
        fft.setup(n);
        EXPECT_EQ(fft.size(), 0) << "n=" << n;
        EXPECT_EQ(fft.bins(), 0) << "n=" << n;
        float in[16] = {1.0f}, re[9] = {}, im[9] = {}, out[16] = {};
        fft.forward(in, re, im);
        fft.inverse(re, im, out);
        EXPECT_EQ(re[0], 0.0f);
        EXPECT_EQ(out[0], 0.0f);
    }
}

}  // namespace
