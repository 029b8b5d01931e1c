#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <latch>
#include <numbers>
#include <thread>
#include <type_traits>
#include <vector>

#include "rack/dsp/DecimatingHalfband.h"
#include "rack/dsp/HalfbandFir.h"
#include "rack/dsp/Oversampling.h"
#include "support/Signals.h"

namespace {

using test::kPi;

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

// The chain as it was first written: float histories, newest first, every tap converted to T as it
// is read, and the same folded sums (pairs added first, four partial sums). The 2x pair sums in
// double, the 8x pair in float; their outputs must equal these bit for bit.
struct FloatHistory {
    std::vector<float> h;
    explicit FloatHistory(std::size_t n) : h(n, 0.0f) {}
    void push(float x) {
        std::rotate(h.rbegin(), h.rbegin() + 1, h.rend());
        h[0] = x;
    }
};

template <class T>
T foldedSum(const T* c, int sides, const float* x) {
    T acc[4] = {};
    for (int j = 0; j < sides / 2; ++j) acc[j & 3] += c[j] * (static_cast<T>(x[j]) + static_cast<T>(x[sides - 1 - j]));
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// The taps in T: double, or the float copies.
template <class T>
struct Taps {
    const T *c63, *c25, *c17;
};
template <class T>
Taps<T> tapsOf() {
    const qm::HalfbandTables& t = qm::halfbandTables();
    if constexpr (std::is_same_v<T, double>) return {t.c63, t.c25, t.c17};
    else return {t.f63, t.f25, t.f17};
}

template <class T>
struct PlainInterpolator {  // one half-band stage, sides taps: outputs [centre tap, side taps]
    const T* c;
    int sides;
    FloatHistory hist;
    void step(float v, float out[2]) {
        hist.push(v);
        out[0] = hist.h[sides / 2];
        out[1] = static_cast<float>(T{2} * foldedSum(c, sides, hist.h.data()));
    }
};

template <class T>
struct PlainDecimator {  // a at 2m, b at 2m + 1
    const T* c;
    int sides;
    FloatHistory a, b;
    float step(float x, float y) {
        a.push(x);
        b.push(y);
        return static_cast<float>(c[sides] * static_cast<T>(a.h[sides / 2]) + foldedSum(c, sides, b.h.data() + 1));
    }
};

template <class T>
struct Plain2x {
    Taps<T> t = tapsOf<T>();
    FloatHistory up{64}, downA{64}, downB{64};
    void upsample(float x, float out[2]) {
        up.push(x);
        out[0] = static_cast<float>(T{2} * foldedSum(t.c63, 32, up.h.data()));
        out[1] = up.h[15];
    }
    float downsample(float a, float b) {
        downA.push(a);
        downB.push(b);
        return static_cast<float>(foldedSum(t.c63, 32, downA.h.data()) + T{0.5} * static_cast<T>(downB.h[16]));
    }
};

template <class T>
struct Plain8x {
    Taps<T> t = tapsOf<T>();
    Plain2x<T> outer;
    PlainInterpolator<T> up25{t.c25, 12, FloatHistory(32)}, up17{t.c17, 8, FloatHistory(32)};
    PlainDecimator<T> down17{t.c17, 8, FloatHistory(32), FloatHistory(32)};
    PlainDecimator<T> down25{t.c25, 12, FloatHistory(32), FloatHistory(32)};
    void upsample(float x, float out[8]) {
        float s1[2], s2[4];
        outer.upsample(x, s1);
        up25.step(s1[0], s2);
        up25.step(s1[1], s2 + 2);
        for (int i = 0; i < 4; ++i) up17.step(s2[i], out + 2 * i);
    }
    float downsample(const float in[8]) {
        float s3[4];
        for (int i = 0; i < 4; ++i) s3[i] = down17.step(in[2 * i], in[2 * i + 1]);
        const float s2a = down25.step(s3[0], s3[1]);
        const float s2b = down25.step(s3[2], s3[3]);
        return outer.downsample(s2a, s2b);
    }
};

std::uint32_t bitsOf(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// Noise whose level steps through 1e-30 .. 1e30 every 50 frames, with a shaped (odd, clipped) copy
// fed down so the decimators see different streams from the interpolators' outputs.
TEST(Oversampling, OutputsAreBitIdenticalToFloatHistories) {
    qm::Upsampler8x up8;
    qm::Downsampler8x down8;
    qm::Upsampler2x up2;
    qm::Downsampler2x down2;
    qm::Upsampler2xFloat up2f;
    qm::Downsampler2xFloat down2f;
    Plain8x<float> plain8;
    Plain2x<double> plain2;
    Plain2x<float> plain2f;
    std::uint32_t seed = 12345u;
    const float levels[] = {1.0f, 1e-30f, 0.25f, 1e30f, 3e-5f, 4000.0f};
    for (int n = 0; n < 3000; ++n) {
        seed = seed * 1664525u + 1013904223u;
        const float x = levels[(n / 50) % 6] * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
        float u[8], want[8];
        up8.process(x, u);
        plain8.upsample(x, want);
        for (int k = 0; k < 8; ++k) {
            ASSERT_EQ(bitsOf(u[k]), bitsOf(want[k])) << "8x up, frame " << n << " sub " << k;
            u[k] = std::clamp(u[k] * 1.5f, -1e31f, 1e31f) - 0.25f * u[(k + 3) & 7];
        }
        const float got8 = down8.process(u);
        ASSERT_EQ(bitsOf(got8), bitsOf(plain8.downsample(u))) << "8x down, frame " << n;

        float v[2], want2[2];
        up2.process(x, v);
        plain2.upsample(x, want2);
        ASSERT_EQ(bitsOf(v[0]), bitsOf(want2[0])) << "2x up, frame " << n;
        ASSERT_EQ(bitsOf(v[1]), bitsOf(want2[1])) << "2x up, frame " << n;
        const float got2 = down2.process(v[1], -v[0]);
        ASSERT_EQ(bitsOf(got2), bitsOf(plain2.downsample(v[1], -v[0]))) << "2x down, frame " << n;

        up2f.process(x, v);
        plain2f.upsample(x, want2);
        ASSERT_EQ(bitsOf(v[0]), bitsOf(want2[0])) << "float 2x up, frame " << n;
        ASSERT_EQ(bitsOf(v[1]), bitsOf(want2[1])) << "float 2x up, frame " << n;
        ASSERT_EQ(bitsOf(down2f.process(v[1], -v[0])), bitsOf(plain2f.downsample(v[1], -v[0]))) << "float 2x down, frame " << n;
    }
}

// The 8x pair's float sums stay far below anything audible next to the same chain summed in double:
// a sung-like tone with noise through the interpolator, then a clipped copy through the decimator,
// each residual at least 120 dB under its signal (relative RMS).
TEST(Oversampling, FloatSumsOfThe8xPairTrackTheDoubleChain) {
    qm::Upsampler8x up8;
    qm::Downsampler8x down8;
    Plain8x<double> wide;
    std::uint32_t seed = 99u;
    double upSignal = 0.0, upResidual = 0.0, downSignal = 0.0, downResidual = 0.0;
    for (int n = 0; n < 4800; ++n) {
        seed = seed * 1664525u + 1013904223u;
        const double t = n / 48000.0;
        const float x = static_cast<float>(0.7 * std::sin(2.0 * kPi * 220.0 * t) + 0.2 * std::sin(2.0 * kPi * 3130.0 * t) +
                                           0.05 * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f));
        float u[8], want[8];
        up8.process(x, u);
        wide.upsample(x, want);
        for (int k = 0; k < 8; ++k) {
            upSignal += double(want[k]) * want[k];
            upResidual += (double(u[k]) - want[k]) * (double(u[k]) - want[k]);
            u[k] = want[k] = std::clamp(want[k] * 1.6f, -1.0f, 1.0f);
        }
        const float got = down8.process(u);
        const float ref = wide.downsample(want);
        downSignal += double(ref) * ref;
        downResidual += (double(got) - ref) * (double(got) - ref);
    }
    EXPECT_LT(10.0 * std::log10(upResidual / upSignal), -120.0);
    EXPECT_LT(10.0 * std::log10(downResidual / downSignal), -120.0);
}

// The same streams in blocks of uneven sizes (the sums of neighbouring outputs then run side by
// side, with odd leftovers) equal the plain frame-by-frame chain bit for bit, and so do the outputs
// after stretches whose upsampled outputs were skipped (advance: only the histories kept).
TEST(Oversampling, BlocksAndSkippedStretchesMatchTheFrameByFrameChain) {
    constexpr int kFrames = 3000;
    std::vector<float> x(kFrames);
    std::uint32_t seed = 777u;
    const float levels[] = {1.0f, 1e-30f, 0.25f, 1e30f, 3e-5f, 4000.0f};
    for (int n = 0; n < kFrames; ++n) {
        seed = seed * 1664525u + 1013904223u;
        x[n] = levels[(n / 70) % 6] * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    Plain8x<float> plain8;
    Plain2x<double> plain2;
    std::vector<float> up8(8 * kFrames), up2(2 * kFrames), down8(kFrames), down2(kFrames);
    for (int n = 0; n < kFrames; ++n) {
        plain8.upsample(x[n], &up8[8 * n]);
        plain2.upsample(x[n], &up2[2 * n]);
        down8[n] = plain8.downsample(&up8[8 * n]);
        down2[n] = plain2.downsample(up2[2 * n], up2[2 * n + 1]);
    }

    qm::Upsampler8x u8;
    qm::Downsampler8x d8;
    qm::Upsampler2x u2;
    qm::Downsampler2x d2;
    const int sizes[] = {1, 5, 32, 77, 3, 40, 8, 300};
    std::vector<float> got8(8 * 300), got2(2 * 300), gotDown(300);
    int piece = 0;
    for (int at = 0; at < kFrames; ++piece) {
        const int n = std::min(sizes[piece % 8], kFrames - at);
        const bool skip = piece % 3 == 2;  // every third piece keeps only the histories
        if (skip) {
            u8.advance(&x[at], n);
            u2.advance(&x[at], n);
        } else {
            u8.process(&x[at], n, got8.data());
            u2.process(&x[at], n, got2.data());
            for (int k = 0; k < 8 * n; ++k)
                ASSERT_EQ(bitsOf(got8[k]), bitsOf(up8[8 * at + k])) << "8x up, frame " << at + k / 8 << " block " << n;
            for (int k = 0; k < 2 * n; ++k)
                ASSERT_EQ(bitsOf(got2[k]), bitsOf(up2[2 * at + k])) << "2x up, frame " << at + k / 2 << " block " << n;
        }
        d8.process(&up8[8 * at], n, gotDown.data());
        for (int k = 0; k < n; ++k) ASSERT_EQ(bitsOf(gotDown[k]), bitsOf(down8[at + k])) << "8x down, frame " << at + k;
        d2.process(&up2[2 * at], n, gotDown.data());
        for (int k = 0; k < n; ++k) ASSERT_EQ(bitsOf(gotDown[k]), bitsOf(down2[at + k])) << "2x down, frame " << at + k;
        at += n;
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

namespace {

// A sine through the decimator in pieces of changing length (0 .. kMaxRun); the kept outputs after the
// filter has settled.
std::vector<float> decimatedSine(double cyclesPerSample, const std::vector<int>& pieces) {
    const std::vector<float> x = test::sine(cyclesPerSample * 48000.0, 48000.0, 16384);
    qm::DecimatingHalfband d;
    std::vector<float> out;
    float kept[qm::DecimatingHalfband::kMaxRun];
    for (std::size_t pos = 0, p = 0; pos < x.size(); ++p) {
        const int n = static_cast<int>(std::min<std::size_t>(pieces[p % pieces.size()], x.size() - pos));
        const int count = d.run(x.data() + pos, n, kept);
        EXPECT_LE(count, n / 2 + 1);
        out.insert(out.end(), kept, kept + count);
        pos += static_cast<std::size_t>(n);
    }
    return std::vector<float>(out.begin() + 64, out.end());
}

double rmsDb(const std::vector<float>& y) {
    double s = 0.0;
    for (float v : y) s += double(v) * v;
    return 10.0 * std::log10(s / double(y.size()) * 2.0);  // a unit sine's power is 0.5
}

}  // namespace

// Levels below an eighth of the input rate pass within a few thousandths of a dB, what would fold
// onto them is 70 dB down, and the pieces a stream arrives in change no output.
TEST(DecimatingHalfband, KeepsThePassbandRejectsWhatWouldFoldAndIgnoresPieceLengths) {
    const std::vector<int> single = {1}, mixed = {64, 0, 7, 33, 1, 2, 63, 5};
    for (double f : {0.002, 0.02, 0.06, 0.1, 0.125}) {
        const std::vector<float> a = decimatedSine(f, single), b = decimatedSine(f, mixed);
        ASSERT_EQ(a.size(), b.size()) << f;
        for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << f << " at " << i;
        EXPECT_NEAR(rmsDb(a), 0.0, 0.005) << f;
        EXPECT_NEAR(double(a.size()), (16384 - 128) / 2.0, 1.0);
    }
    for (double f : {0.375, 0.4, 0.45, 0.49}) EXPECT_LT(rmsDb(decimatedSine(f, mixed)), -70.0) << f;
}
