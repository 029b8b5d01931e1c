#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <latch>
#include <numbers>
#include <thread>
#include <vector>

#include "rack/dsp/HalfbandFir.h"
#include "rack/dsp/Oversampling.h"

namespace {

constexpr double kPi = std::numbers::pi;

// Full impulse responses rebuilt from the stored taps.
std::vector<double> full63(const qm::HalfbandTables& t) {
    std::vector<double> h(63, 0.0);
    for (int j = 0; j < 32; ++j) h[2 * j] = t.c63[j];
    h[31] = 0.5;
    return h;
}
std::vector<double> fullOdd(const double* side, int n) {
    std::vector<double> h(n, 0.0);
    const int sides = (n - 1) / 2;
    for (int j = 0; j < sides; ++j) h[2 * j + 1] = side[j];
    h[(n - 1) / 2] = side[sides];
    return h;
}

double responseDb(const std::vector<double>& h, double cyclesPerSample) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        re += h[i] * std::cos(2 * kPi * cyclesPerSample * i);
        im -= h[i] * std::sin(2 * kPi * cyclesPerSample * i);
    }
    return 10.0 * std::log10(re * re + im * im + 1e-300);
}

// Independent Kaiser oracle with the library's Bessel function.
std::vector<double> kaiserHalfband(int n, double beta) {
    std::vector<double> h(n);
    const double c = 0.5 * (n - 1);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const double d = i - c;
        const double ideal = d == 0 ? 0.5 : std::sin(kPi * d / 2) / (kPi * d);
        const double r = 2.0 * i / (n - 1) - 1.0;
        h[i] = ideal * std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1 - r * r))) / std::cyl_bessel_i(0.0, beta);
        sum += h[i];
    }
    for (double& v : h) v /= sum;
    return h;
}

TEST(HalfbandFir, TablesMatchKaiserDesignsAndAreSymmetric) {
    const auto& t = qm::halfbandTables();
    const auto h63 = kaiserHalfband(63, 8.0), h25 = kaiserHalfband(25, 8.0), h17 = kaiserHalfband(17, 8.0);
    for (int j = 0; j < 32; ++j) {
        EXPECT_NEAR(t.c63[j], h63[2 * j], 1e-12 * 0.5) << j;
        EXPECT_EQ(t.c63[j], t.c63[31 - j]) << "symmetry " << j;
    }
    for (int j = 0; j < 12; ++j) {
        EXPECT_NEAR(t.c25[j], h25[2 * j + 1], 1e-12) << j;
        EXPECT_EQ(t.c25[j], t.c25[11 - j]) << "symmetry " << j;
    }
    EXPECT_NEAR(t.c25[12], h25[12], 1e-12);
    for (int j = 0; j < 8; ++j) {
        EXPECT_NEAR(t.c17[j], h17[2 * j + 1], 1e-12) << j;
        EXPECT_EQ(t.c17[j], t.c17[7 - j]) << "symmetry " << j;
    }
    EXPECT_NEAR(t.c17[8], h17[8], 1e-12);
}

TEST(HalfbandFir, StopbandsReachKaiserAttenuation) {
    const auto& t = qm::halfbandTables();
    const std::vector<double> filters[] = {full63(t), fullOdd(t.c25, 25), fullOdd(t.c17, 17)};
    for (const auto& h : filters) {
        // Kaiser's estimate of the transition width for beta 8 (A = 81 dB): dw = (A - 7.95) / (2.285 (N - 1)).
        const double width = (81.3 - 7.95) / (2.285 * (h.size() - 1)) / (2 * kPi);
        const double stopStart = 0.25 + 0.5 * width;
        double worst = -400;
        for (double f = stopStart; f <= 0.5; f += 0.0005) worst = std::max(worst, responseDb(h, f));
        EXPECT_LE(worst, -77.0) << h.size() << " taps from " << stopStart;
        // Passband a full transition width below the half-band point: within 0.002 dB (the same
        // Kaiser window's ripple, 1e-4 linear, grows toward the band edge).
        for (double f = 0; f <= 0.25 - width; f += 0.001) EXPECT_NEAR(responseDb(h, f), 0.0, 0.002) << f;
    }
}

// Impulse through an up/down pair: a symmetric (linear-phase) response centred on the latency, with
// unit DC gain. The 2x pair's centre is the 63-tap centre tap 0.5 used exactly.
// Impulse response of an up/down pair; step(x) runs one base frame through it.
template <class Step>
void expectLinearPhaseAround(int centre, Step step) {
    std::vector<double> y(2 * centre + 40);
    for (std::size_t n = 0; n < y.size(); ++n) y[n] = step(n == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(std::max_element(y.begin(), y.end()) - y.begin(), centre);
    for (int k = 1; k <= centre; ++k) EXPECT_NEAR(y[centre - k], y[centre + k], 1e-6) << k;
    double sum = 0;
    for (double v : y) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-4);  // unit DC gain
}

TEST(Oversampling, UpDownPairsAreLinearPhaseWithKnownDelay) {
    qm::Upsampler8x up8;
    qm::Downsampler8x down8;
    expectLinearPhaseAround(39, [&](float x) {
        float u[8];
        up8.process(x, u);
        return down8.process(u);
    });
    qm::Upsampler2x up2;
    qm::Downsampler2x down2;
    expectLinearPhaseAround(31, [&](float x) {
        float u[2];
        up2.process(x, u);
        return down2.process(u[0], u[1]);
    });
    {
        qm::Downsampler2x down;  // b-impulse: only the centre tap 0.5 sees it, 16 pairs later
        std::vector<float> y(40);
        for (int m = 0; m < 40; ++m) y[m] = down.process(0.0f, m == 0 ? 1.0f : 0.0f);
        EXPECT_EQ(y[16], 0.5f);
    }
}

// Eight threads reach the tables at once (start together on a latch); all see one table, equal to a
// fresh design. Run under TSan to check the one-time initialisation.
TEST(HalfbandFir, ConcurrentFirstUseGivesIdenticalTables) {
    std::latch start(8);
    const qm::HalfbandTables* seen[8] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &qm::halfbandTables();
        });
    for (auto& t : threads) t.join();
    double fresh63[32], fresh25[13], fresh17[9];
    qm::designHalfbandFir(fresh63);
    qm::designHalfbandFir25(fresh25, 8.0);
    qm::designHalfbandFir17(fresh17, 8.0);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(seen[i], seen[0]);
        EXPECT_TRUE(std::equal(fresh63, fresh63 + 32, seen[i]->c63));
        EXPECT_TRUE(std::equal(fresh25, fresh25 + 13, seen[i]->c25));
        EXPECT_TRUE(std::equal(fresh17, fresh17 + 9, seen[i]->c17));
    }
}

}  // namespace
