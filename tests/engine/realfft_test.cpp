#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "engine/RealFft.h"
#include "support/AllocCounter.h"
#include "support/FusedArithmetic.h"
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

// The plain half-size radix-2 transform and split, one butterfly and one bin at a time in double, with
// the transform's own twiddle angles: forward gives these very floats, and inverse the floats of the
// plain merge, butterflies and scaling.
struct PlainRealFft {
    int n, m;
    std::vector<int> reverse;
    explicit PlainRealFft(int size) : n(size), m(size / 2), reverse(static_cast<std::size_t>(size / 2)) {
        for (int j = 0, bits = 0; j < m; ++j) {
            while ((1 << bits) < m) ++bits;
            int r = 0;
            for (int b = 0; b < bits; ++b) r |= ((j >> b) & 1) << (bits - 1 - b);
            reverse[static_cast<std::size_t>(j)] = r;
        }
    }
    // Butterflies on complex values; (c + i s)(x + i y) = (c x - s y) + i(c y + s x) and the sums are
    // the same IEEE operations as on separate real and imaginary parts.
    static void butterflies(std::vector<std::complex<double>>& z, int m, double sign) {
        for (int s = 2; s <= m; s *= 2) {
            for (int g = 0; g < m; g += s) {
                for (int k = 0; k < s / 2; ++k) {
                    const double angle = -2.0 * kPi * k / s;
                    const std::complex<double> w(std::cos(angle), sign * std::sin(angle));
                    std::complex<double>& top = z[static_cast<std::size_t>(g + k)];
                    std::complex<double>& bottom = z[static_cast<std::size_t>(g + k + s / 2)];
                    const std::complex<double> t = w * bottom;
                    bottom = top - t;
                    top += t;
                }
            }
        }
    }
    Spectrum forward(const std::vector<float>& x) const {
        std::vector<std::complex<double>> z(static_cast<std::size_t>(m) + 1);
        for (int j = 0; j < m; ++j)
            z[static_cast<std::size_t>(reverse[static_cast<std::size_t>(j)])] = {x[static_cast<std::size_t>(2 * j)],
                                                                                x[static_cast<std::size_t>(2 * j + 1)]};
        butterflies(z, m, 1.0);
        z[static_cast<std::size_t>(m)] = z[0];
        Spectrum out(n);
        for (int k = 0; k <= m; ++k) {
            const std::complex<double> zk = z[static_cast<std::size_t>(k)], zm = z[static_cast<std::size_t>(m - k)];
            const double a = (zk.real() + zm.real()) * 0.5, b = (zk.imag() + zm.imag()) * 0.5;
            const double c = (zk.real() - zm.real()) * 0.5, d = (zk.imag() - zm.imag()) * 0.5;
            const double angle = -2.0 * kPi * k / n;
            const double cs = std::cos(angle), sn = std::sin(angle);
            out.re[static_cast<std::size_t>(k)] = static_cast<float>(a + cs * b + sn * c);
            out.im[static_cast<std::size_t>(k)] = static_cast<float>(d - cs * c + sn * b);
        }
        return out;
    }
    std::vector<float> inverse(const Spectrum& x) const {
        std::vector<std::complex<double>> z(static_cast<std::size_t>(m) + 1);
        for (int k = 0; k < m; ++k) {
            const std::size_t i = static_cast<std::size_t>(k), j = static_cast<std::size_t>(m - k);
            const double rk = x.re[i], rm = x.re[j], ik = x.im[i], imk = x.im[j];
            const double angle = -2.0 * kPi * k / n;
            const double c = std::cos(angle), s = std::sin(angle);
            const double sum = (ik + imk) * 0.5, diff = (rk - rm) * 0.5;
            z[static_cast<std::size_t>(reverse[i])] = {(rk + rm) * 0.5 - (c * sum - s * diff),
                                                      (ik - imk) * 0.5 + (c * diff + s * sum)};
        }
        butterflies(z, m, -1.0);
        std::vector<float> out(static_cast<std::size_t>(n));
        const double scale = 1.0 / m;
        for (int j = 0; j < m; ++j) {
            out[static_cast<std::size_t>(2 * j)] = static_cast<float>(z[static_cast<std::size_t>(j)].real() * scale);
            out[static_cast<std::size_t>(2 * j + 1)] = static_cast<float>(z[static_cast<std::size_t>(j)].imag() * scale);
        }
        return out;
    }
};

// Whatever width the butterflies and the split run at, each value sees the plain operations: the same
// floats at every size, on noise and on a spoken-like buzz.
TEST(RealFft, IsThePlainTransformBitForBit) {
    for (const int n : {8, 16, 32, 256, 2048, 8192}) {
        SCOPED_TRACE(testing::Message() << "N=" << n);
        qm::RealFft fft;
        fft.setup(n);
        const PlainRealFft plain(n);
        std::vector<float> buzz(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            buzz[static_cast<std::size_t>(i)] =
                static_cast<float>(0.4 * std::sin(2.0 * kPi * 0.013 * i) + 0.2 * std::sin(2.0 * kPi * 0.131 * i));
        for (const std::vector<float>& x : {randomFrame(n, 5u), buzz}) {
            Spectrum got(n);
            fft.forward(x.data(), got.re.data(), got.im.data());
            const Spectrum want = plain.forward(x);
            ASSERT_TRUE(test::sameOrFusedClose(got.re, want.re));
            ASSERT_TRUE(test::sameOrFusedClose(got.im, want.im));
            std::vector<float> back(static_cast<std::size_t>(n));
            fft.inverse(got.re.data(), got.im.data(), back.data());
            ASSERT_TRUE(test::sameOrFusedClose(back, plain.inverse(got)));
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
