#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/FloatBiquadPair.h"
#include "support/AllocCounter.h"
#include "support/Signals.h"

namespace {

using test::kPi;
using cld = std::complex<long double>;

// Textbook oracle, written independently of the cookbook's closed forms: the analog prototypes of
// the audio EQ cookbook mapped with the prewarped bilinear transform s = K (1 - z^-1) / (1 + z^-1),
// K = 1 / tan(w0 / 2).
struct Analog {
    double n2, n1, n0, d2, d1, d0;
};

Analog textbookAnalog(int type, double q, double gainDb) {
    const double A = std::pow(10.0, gainDb / 40.0);
    const double sA = std::sqrt(A);
    switch (type) {
        case 0: return {1, A / q, 1, 1, 1 / (A * q), 1};
        case 1: return {A, A * sA / q, A * A, A, sA / q, 1};
        case 2: return {A * A, A * sA / q, A, 1, sA / q, A};
        case 3: return {0, 0, 1, 1, 1 / q, 1};
        case 4: return {1, 0, 0, 1, 1 / q, 1};
        default: return {0, 1 / q, 0, 1, 1 / q, 1};
    }
}

qm::BiquadCoeffs bilinear(const Analog& a, double w0) {
    const double K = 1.0 / std::tan(0.5 * w0), K2 = K * K;
    const double B0 = a.n2 * K2 + a.n1 * K + a.n0, B1 = 2 * (a.n0 - a.n2 * K2), B2 = a.n2 * K2 - a.n1 * K + a.n0;
    const double A0 = a.d2 * K2 + a.d1 * K + a.d0, A1 = 2 * (a.d0 - a.d2 * K2), A2 = a.d2 * K2 - a.d1 * K + a.d0;
    return {B0 / A0, B1 / A0, B2 / A0, A1 / A0, A2 / A0};
}

// H(e^jw) summed directly in long double (the extra digits cover the cancellation near a zero).
cld directResponse(const qm::BiquadCoeffs& c, double w) {
    using ld = long double;
    const cld z1 = std::polar(1.0L, -ld(w)), z2 = std::polar(1.0L, -2.0L * ld(w));
    return (ld(c.b0) + ld(c.b1) * z1 + ld(c.b2) * z2) / (1.0L + ld(c.a1) * z1 + ld(c.a2) * z2);
}

// Power of the analog prototype at the digital frequency w (design frequency w0): the matched design's
// target, evaluated as a complex H(j w / w0).
double analogDb(const Analog& a, double w, double w0) {
    const std::complex<double> s(0.0, w / w0);
    const std::complex<double> h = (a.n2 * s * s + a.n1 * s + a.n0) / (a.d2 * s * s + a.d1 * s + a.d0);
    return 20.0 * std::log10(std::abs(h));
}

std::vector<double> logGrid(double lo, double hi, int n) {
    std::vector<double> f(n);
    for (int i = 0; i < n; ++i) f[i] = lo * std::pow(hi / lo, double(i) / (n - 1));
    return f;
}

double largestCoeff(const qm::BiquadCoeffs& c) {
    return std::max({std::fabs(c.b0), std::fabs(c.b1), std::fabs(c.b2), 1.0, std::fabs(c.a1), std::fabs(c.a2)});
}

TEST(BiquadDesign, CookbookMatchesBilinearTextbookFormulas) {
    const double rates[] = {44100.0, 48000.0, 96000.0};
    struct Case { double hz, q, gainDb; };
    const Case cases[] = {{30, 0.5, -12}, {100, 0.707, 6}, {1000, 1.0, 3}, {3500, 4.0, -9},
                          {9000, 0.3, 15}, {15000, 2.0, -3}, {20000, 0.707, 1}};
    for (double rate : rates)
        for (int type = 0; type <= 5; ++type)
            for (const Case& k : cases) {
                const auto got = qm::designCookbookBiquad(type, rate, k.hz, k.q, k.gainDb);
                const auto want = bilinear(textbookAnalog(type, k.q, k.gainDb), 2 * kPi * k.hz / rate);
                const double scale = largestCoeff(want) * 1e-9;  // 1e-9 relative to the set
                SCOPED_TRACE(testing::Message() << "type " << type << " rate " << rate << " f " << k.hz
                                                << " q " << k.q << " gain " << k.gainDb);
                EXPECT_NEAR(got.b0, want.b0, scale);
                EXPECT_NEAR(got.b1, want.b1, scale);
                EXPECT_NEAR(got.b2, want.b2, scale);
                EXPECT_NEAR(got.a1, want.a1, scale);
                EXPECT_NEAR(got.a2, want.a2, scale);
            }
}

TEST(BiquadDesign, MagnitudeDbMatchesDirectEvaluation) {
    test::Rng rng(1234);
    for (int trial = 0; trial < 200; ++trial) {
        const double rate = trial % 2 ? 48000.0 : 44100.0;
        const int type = rng.range(0, 5);
        const double hz = 20.0 * std::pow(1000.0, rng.uniform());
        const double q = 0.1 + 5.0 * rng.uniform(), gain = -18.0 + 36.0 * rng.uniform();
        const auto c = qm::designBiquad(type, rate, hz, q, gain);
        for (double f : logGrid(10.0, 0.499 * rate, 40)) {
            const double direct = double(20.0L * std::log10(std::abs(directResponse(c, 2 * kPi * f / rate))));
            ASSERT_NEAR(c.magnitudeDb(rate, f), direct, 1e-6)
                << "seed 1234 trial " << trial << " type " << type << " hz " << hz << " q " << q << " gain " << gain
                << " at " << f;
        }
    }
}

TEST(BiquadDesign, MatchedDesignFollowsAnalogPrototypeToNyquist) {
    const double rate = 48000.0;
    const auto freqs = logGrid(20.0, 23990.0, 300);
    // Up to 20 kHz, where the fit grid lies: shelf within 0.05 dB, bell within 0.2 dB. Above it only
    // the Nyquist point pulls on the least-squares fit (one point against 32), and the error grows
    // to 0.09 dB (shelf) and 0.28 dB (bell) at 23.99 kHz: the second bound.
    struct Case { int type; double q; double tolDb; double tolTopDb; };
    for (const Case k : {Case{2, 0.7, 0.05, 0.1}, Case{0, 1.0, 0.2, 0.3}}) {
        const auto c = qm::designBiquad(k.type, rate, 10000.0, k.q, 6.0);
        const auto cookbook = qm::designCookbookBiquad(k.type, rate, 10000.0, k.q, 6.0);
        const Analog a = textbookAnalog(k.type, k.q, 6.0);
        const double w0 = 2 * kPi * 10000.0 / rate;
        double worst = 0.0, worstTop = 0.0, worstCookbook = 0.0;
        for (double f : freqs) {
            const double w = 2 * kPi * f / rate;
            const double err = std::fabs(c.magnitudeDb(rate, f) - analogDb(a, w, w0));
            (f <= 20000.0 ? worst : worstTop) = std::max(f <= 20000.0 ? worst : worstTop, err);
            worstCookbook = std::max(worstCookbook, std::fabs(cookbook.magnitudeDb(rate, f) - analogDb(a, w, w0)));
        }
        EXPECT_LE(worst, k.tolDb) << "type " << k.type;
        EXPECT_LE(worstTop, k.tolTopDb) << "type " << k.type;
        if (k.type == 2) {
            EXPECT_GT(worstCookbook, 0.4) << "the cookbook shelf is cramped toward Nyquist";
        }
    }
    // The shelf keeps rising to Nyquist like the analog one.
    const auto shelf = qm::designBiquad(2, rate, 10000.0, 0.7, 6.0);
    EXPECT_GT(shelf.magnitudeDb(rate, 23900.0), shelf.magnitudeDb(rate, 16000.0));
}

TEST(BiquadDesign, GainAtDesignFrequencyIsExact) {
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (int type = 0; type <= 2; ++type)
            for (double hz : {50.0, 400.0, 2000.0, 8000.0, 15000.0, 0.45 * rate})
                for (double q : {0.3, 0.7, 2.0, 6.0})
                    for (double gain : {-15.0, -3.0, 0.5, 9.0}) {
                        const auto c = qm::designBiquad(type, rate, hz, q, gain);
                        // Bell: the full gain at f0; shelves: half of it (|H(j)|^2 = A^2 on the linear scale).
                        const double want = type == 0 ? gain : gain / 2.0;
                        ASSERT_NEAR(c.magnitudeDb(rate, hz), want, 0.001)
                            << "type " << type << " rate " << rate << " f " << hz << " q " << q << " gain " << gain;
                    }
}

TEST(BiquadDesign, EdgeCases) {
    const double rate = 48000.0;
    // A gain below 1e-4 dB is the identity; the cookbook builds a flat non-identity set.
    const auto tiny = qm::designBiquad(0, rate, 1000.0, 1.0, 0.00005);
    EXPECT_TRUE(tiny.isIdentity());
    const auto tinyCookbook = qm::designCookbookBiquad(0, rate, 1000.0, 1.0, 0.00005);
    EXPECT_FALSE(tinyCookbook.isIdentity());
    for (double f : logGrid(10.0, 23000.0, 50)) EXPECT_NEAR(tinyCookbook.magnitudeDb(rate, f), 0.0, 1e-4);

    auto same = [](const qm::BiquadCoeffs& x, const qm::BiquadCoeffs& y) {
        return x.b0 == y.b0 && x.b1 == y.b1 && x.b2 == y.b2 && x.a1 == y.a1 && x.a2 == y.a2;
    };
    EXPECT_TRUE(same(qm::designBiquad(0, rate, 2.0, 1.0, 6.0), qm::designBiquad(0, rate, 5.0, 1.0, 6.0)));
    EXPECT_TRUE(same(qm::designBiquad(0, rate, 30000.0, 1.0, 6.0), qm::designBiquad(0, rate, 23976.0, 1.0, 6.0)));
    EXPECT_TRUE(same(qm::designBiquad(1, rate, 1000.0, 0.01, 6.0), qm::designBiquad(1, rate, 1000.0, 0.05, 6.0)));
    EXPECT_TRUE(same(qm::designCookbookBiquad(0, rate, 1000.0, 0.01, 6.0),
                     qm::designCookbookBiquad(0, rate, 1000.0, 0.05, 6.0)));
    // Low shelf at 100 Hz (w0 ~ 0.013 rad) and the pass types go straight to the cookbook.
    EXPECT_TRUE(same(qm::designBiquad(1, rate, 100.0, 0.7, 6.0), qm::designCookbookBiquad(1, rate, 100.0, 0.7, 6.0)));
    for (int type : {3, 4, 5, 9})
        EXPECT_TRUE(same(qm::designBiquad(type, rate, 3000.0, 0.7, 6.0),
                         qm::designCookbookBiquad(type, rate, 3000.0, 0.7, 6.0)));
    // Near Nyquist the design stays finite and stable.
    const auto top = qm::designBiquad(0, rate, 30000.0, 1.0, 12.0);
    EXPECT_TRUE(std::isfinite(top.b0) && std::isfinite(top.b1) && std::isfinite(top.b2));
    EXPECT_LT(std::fabs(top.a2), 1.0);
}

TEST(BiquadDesign, KeepsMatchedUnlessClearlyWorseThanCookbook) {
    test::Rng rng(77);
    int matchedKept = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const double rate = trial % 3 == 0 ? 44100.0 : (trial % 3 == 1 ? 48000.0 : 96000.0);
        const int type = rng.range(0, 2);
        const double hz = 800.0 * std::pow(30.0, rng.uniform());
        const double q = 0.05 + 8.0 * rng.uniform() * rng.uniform(), gain = -24.0 + 48.0 * rng.uniform();
        const double f = std::min(hz, 0.4995 * rate), w0 = 2 * kPi * f / rate;
        if (w0 <= 0.1 || std::fabs(gain) < 1e-4) continue;
        qm::FitGrid grid;
        grid.build(rate);
        const auto proto = qm::AnalogPrototype::make(type, q, gain);
        const auto cookbook = qm::designCookbookBiquad(type, rate, f, q, gain);
        const auto matched = qm::designMatchedBiquad(proto, grid, w0);
        const auto got = qm::designBiquad(type, rate, hz, q, gain);
        const auto& want = matched && qm::biquadFitError(*matched, grid, w0, proto) <=
                                          qm::biquadFitError(cookbook, grid, w0, proto) + 0.01
                               ? *matched : cookbook;
        matchedKept += matched && &want == &*matched;
        ASSERT_EQ(got.b0, want.b0) << "seed 77 trial " << trial;
        ASSERT_EQ(got.a1, want.a1) << "seed 77 trial " << trial;
        ASSERT_EQ(got.b2, want.b2) << "seed 77 trial " << trial;
    }
    EXPECT_GT(matchedKept, 100);  // the matched path is the common one above 0.1 rad
}

TEST(BiquadDesign, FitErrorSeparatesGoodAndBadFits) {
    qm::FitGrid grid;
    grid.build(48000.0);
    const double w0 = 2 * kPi * 10000.0 / 48000.0;
    const auto proto = qm::AnalogPrototype::make(2, 0.7, 6.0);
    const auto matched = qm::designMatchedBiquad(proto, grid, w0);
    ASSERT_TRUE(matched.has_value());
    // Worst at Nyquist: 0.09 dB = 0.030 in log2 of power; the fast log adds about 1e-4.
    EXPECT_LT(qm::biquadFitError(*matched, grid, w0, proto), 0.035);
    EXPECT_GT(qm::biquadFitError(qm::designCookbookBiquad(2, 48000.0, 10000.0, 0.7, 6.0), grid, w0, proto), 0.1);
    const qm::BiquadCoeffs dead{0.0, 0.0, 0.0, 0.0, 0.0};
    EXPECT_EQ(qm::biquadFitError(dead, grid, w0, proto), 1e9);
}

TEST(BiquadDesign, GridCacheGivesSameDesignsWithoutAllocating) {
    qm::FitGridCache cache;
    const double rates[] = {44100.0, 48000.0, 96000.0, 88200.0, 192000.0, 44100.0};
    qm::BiquadCoeffs cached[6];
    {
        test::AllocCounter counter;
        for (int i = 0; i < 6; ++i) cached[i] = qm::designBiquad(0, rates[i], 9000.0, 1.2, 5.0, cache);
        EXPECT_EQ(counter.count(), 0u);
    }
    for (int i = 0; i < 6; ++i) {
        const auto plain = qm::designBiquad(0, rates[i], 9000.0, 1.2, 5.0);
        EXPECT_EQ(cached[i].b0, plain.b0);
        EXPECT_EQ(cached[i].b2, plain.b2);
        EXPECT_EQ(cached[i].a1, plain.a1);
    }
    EXPECT_EQ(cache.grid(48000.0).rate, 48000.0);
    EXPECT_EQ(&cache.grid(48000.0), &cache.grid(48000.0));
}

// Direct form I in long double: an independent oracle for the transposed direct form II runner.
TEST(BiquadRunner, MatchesDirectFormReferenceAndBlockSplits) {
    const auto c = qm::designBiquad(2, 48000.0, 6000.0, 0.8, 9.0);
    const auto x = test::whiteNoise(4800, 0.5, 99);
    long double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    std::vector<float> y = x;
    qm::BiquadState st;
    qm::processBiquad(c, st, y.data(), int(y.size()));
    for (std::size_t n = 0; n < x.size(); ++n) {
        const long double yn = c.b0 * (long double)x[n] + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1, x1 = x[n], y2 = y1, y1 = yn;
        ASSERT_NEAR(y[n], double(yn), 1e-6 * (1.0 + std::fabs(double(yn)))) << "n " << n;
    }
    // Random block splits give the same output.
    std::vector<float> z = x;
    qm::BiquadState st2;
    test::Rng rng(5);
    for (std::size_t pos = 0; pos < z.size();) {
        const int n = std::min<int>(rng.range(1, 256), int(z.size() - pos));
        qm::processBiquad(c, st2, z.data() + pos, n);
        pos += n;
    }
    EXPECT_EQ(y, z);
}

TEST(BiquadRunner, SineLevelFollowsMagnitudeDb) {
    const double rate = 48000.0;
    const auto c = qm::designBiquad(0, rate, 3000.0, 1.5, -8.0);
    for (double f : {100.0, 1000.0, 2500.0, 3000.0, 5000.0, 15000.0}) {
        auto x = test::sine(f, rate, 48000, 0.5);
        qm::BiquadState st;
        std::vector<float> y = x;
        qm::processBiquad(c, st, y.data(), int(y.size()));
        const double gainDb = test::rmsDb(y.data() + 24000, 24000) - test::rmsDb(x.data() + 24000, 24000);
        EXPECT_NEAR(gainDb, c.magnitudeDb(rate, f), 0.01) << f << " Hz";  // RMS over 0.5 s, window ripple
    }
}

}  // namespace

// The two-channel float section of the wet paths (room band limit, de-esser split) against the double
// section it stands in for: espeak speech on the left, pink noise on the right, in pieces of odd sizes
// with the states handed back to double between them (as each control period does). Each channel's
// output nulls against its double one far under what a listener could hear.
TEST(FloatBiquadPair, NullsAgainstTheDoubleSectionsOfTheWetPaths) {
    constexpr double kRate = 48000.0;
    std::vector<float> left = test::speech("Sixty sails, six sheets and a shallow shore.", 48000);
    ASSERT_GT(left.size(), 24000u);
    const std::vector<float> right = test::pinkNoise(left.size(), 0.1, 77u);
    struct Case {
        int type;
        double hz;
    };
    // The room's high cut (1 kHz to 0.45 of the rate) and the de-esser's split (0.7 of a 4 .. 11 kHz
    // band). (A low cut near 20 Hz would not do in float: its states dwarf its output.)
    for (const Case c : {Case{qm::kBiquadLowPass, 1000.0}, Case{qm::kBiquadLowPass, 9000.0}, Case{qm::kBiquadLowPass, 21600.0},
                         Case{qm::kBiquadLowPass, 2800.0}, Case{qm::kBiquadLowPass, 7700.0}}) {
        const qm::BiquadCoeffs coeffs = qm::designCookbookBiquad(c.type, kRate, c.hz, 0.70710678118654752, 0.0);
        qm::BiquadState doubleL, doubleR, floatL, floatR;
        std::vector<float> pairs(2 * left.size()), want(2 * left.size());
        for (std::size_t k = 0; k < left.size(); ++k) {
            pairs[2 * k] = left[k];
            pairs[2 * k + 1] = right[k];
            want[2 * k] = doubleL.processBounded(coeffs, left[k]);
            want[2 * k + 1] = doubleR.processBounded(coeffs, right[k]);
        }
        const int pieces[] = {32, 1, 7, 32, 31, 16, 5};
        for (std::size_t from = 0, p = 0; from < left.size(); ++p) {
            const int n = static_cast<int>(std::min<std::size_t>(pieces[p % 7], left.size() - from));
            qm::FloatBiquadPair pair(coeffs, floatL, floatR);
            pair.run<true>(pairs.data() + 2 * from, n);
            pair.store(floatL, floatR);
            from += static_cast<std::size_t>(n);
        }
        for (int channel = 0; channel < 2; ++channel) {
            double signal = 0.0, residual = 0.0;
            for (std::size_t k = 0; k < left.size(); ++k) {
                const double w = want[2 * k + channel], g = pairs[2 * k + channel];
                signal += w * w;
                residual += (g - w) * (g - w);
            }
            ASSERT_GT(signal, 0.0);
            EXPECT_LT(10.0 * std::log10(residual / signal + 1e-300), -100.0) << c.hz << " Hz, channel " << channel;
        }
    }
}

// The float high-pass pair (the room's low cut on 32-bit ARM) against the double cookbook section at
// the low cuts a room takes: speech on the left, brown noise (the worst case: its lows dwarf what
// passes a 20 Hz cut) on the right, in pieces of odd sizes.
TEST(FloatHighPassPair, NullsAgainstTheDoubleCookbookHighPass) {
    constexpr double kRate = 48000.0, kQ = 0.70710678118654752;
    std::vector<float> left = test::speech("Sixty sails, six sheets and a shallow shore.", 48000);
    ASSERT_GT(left.size(), 24000u);
    const std::vector<float> pink = test::pinkNoise(left.size(), 0.1, 78u);
    std::vector<float> right(left.size());
    double walk = 0.0;
    for (std::size_t k = 0; k < right.size(); ++k) {
        walk = 0.9995 * walk + pink[k];
        right[k] = static_cast<float>(0.05 * walk);
    }
    for (const double hz : {20.0, 45.0, 120.0, 400.0}) {
        const qm::BiquadCoeffs coeffs = qm::designCookbookBiquad(qm::kBiquadHighPass, kRate, hz, kQ, 0.0);
        qm::FloatHighPassPair pair;
        pair.design(hz, kRate, kQ);
        qm::FloatHighPassPair::State state;
        qm::BiquadState doubleL, doubleR;
        std::vector<float> pairs(2 * left.size()), want(2 * left.size());
        for (std::size_t k = 0; k < left.size(); ++k) {
            pairs[2 * k] = left[k];
            pairs[2 * k + 1] = right[k];
            want[2 * k] = doubleL.processBounded(coeffs, left[k]);
            want[2 * k + 1] = doubleR.processBounded(coeffs, right[k]);
        }
        const int pieces[] = {32, 1, 7, 32, 31, 16, 5};
        for (std::size_t from = 0, p = 0; from < left.size(); ++p) {
            const int n = static_cast<int>(std::min<std::size_t>(pieces[p % 7], left.size() - from));
            pair.run(pairs.data() + 2 * from, n, state);
            from += static_cast<std::size_t>(n);
        }
        for (int channel = 0; channel < 2; ++channel) {
            double signal = 0.0, residual = 0.0;
            for (std::size_t k = 0; k < left.size(); ++k) {
                const double w = want[2 * k + channel], g = pairs[2 * k + channel];
                signal += w * w;
                residual += (g - w) * (g - w);
            }
            ASSERT_GT(signal, 0.0);
            // Brown noise through a 20 Hz cut is the hardest case (about -94.5 dB); a float direct form
            // leaves about -64 dB there.
            EXPECT_LT(10.0 * std::log10(residual / signal + 1e-300), channel == 0 ? -100.0 : -92.0)
                << hz << " Hz, channel " << channel;
        }
    }
}

// The float band limit of two channels (32-bit ARM's form of the returns' and modulation effects'
// band limits) against the double high-pass then low-pass it stands in for, at the corners those
// paths take, over runs longer than its pass and of odd lengths.
TEST(FloatBandPair, NullsAgainstTheDoubleBandLimit) {
#if !defined(QM_FLOAT_BAND_PAIR)
    GTEST_SKIP() << "32-bit ARM only";
#else
    constexpr double kRate = 48000.0;
    std::vector<float> left = test::speech("Sixty sails, six sheets and a shallow shore.", 48000);
    ASSERT_GT(left.size(), 24000u);
    const std::vector<float> right = test::pinkNoise(left.size(), 0.1, 79u);
    struct Case {
        double low, high, q;
    };
    for (const Case c : {Case{300.0, 5000.0, 0.6}, Case{20.0, 20000.0, 0.6}, Case{220.0, 9000.0, 0.7071},
                         Case{150.0, 10000.0, 0.70710678118654752}, Case{1000.0, 2000.0, 0.70710678118654752}}) {
        const qm::BiquadCoeffs hp = qm::designCookbookBiquad(qm::kBiquadHighPass, kRate, c.low, c.q, 0.0);
        const qm::BiquadCoeffs lp = qm::designCookbookBiquad(qm::kBiquadLowPass, kRate, std::min(c.high, 0.45 * kRate), c.q, 0.0);
        qm::BiquadState hpL, hpR, lpL, lpR;
        std::vector<float> want[2] = {left, right};
        for (std::size_t k = 0; k < left.size(); ++k) {
            want[0][k] = lpL.processBounded(lp, hpL.processBounded(hp, left[k]));
            want[1][k] = lpR.processBounded(lp, hpR.processBounded(hp, right[k]));
        }
        qm::FloatBandPair band;
        band.followHighPass(c.low, kRate, c.q);
        qm::BiquadState floatL, floatR;
        std::vector<float> got[2] = {left, right};
        const int pieces[] = {64, 1, 7, 200, 31, 65, 5};
        for (std::size_t from = 0, p = 0; from < left.size(); ++p) {
            const int n = static_cast<int>(std::min<std::size_t>(pieces[p % 7], left.size() - from));
            band.run(got[0].data() + from, got[1].data() + from, n, lp, floatL, floatR);
            from += static_cast<std::size_t>(n);
        }
        for (int channel = 0; channel < 2; ++channel) {
            double signal = 0.0, residual = 0.0;
            for (std::size_t k = 0; k < left.size(); ++k) {
                const double w = want[channel][k], g = got[channel][k];
                signal += w * w;
                residual += (g - w) * (g - w);
            }
            ASSERT_GT(signal, 0.0);
            EXPECT_LT(10.0 * std::log10(residual / signal + 1e-300), -95.0) << c.low << " Hz, channel " << channel;
        }
    }
#endif
}
