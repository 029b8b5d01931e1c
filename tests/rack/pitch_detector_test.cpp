// The frame pitch detector: sizes per rate, the FFT correlation against a direct sum, sines across
// the voice range, silence and the level, the 1100 Hz ceiling, the three-frame median, the lag
// choice and its octave checks on hand-made difference functions, and the feeding protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "rack/dsp/PitchDetector.h"
#include "rack/dsp/PitchFft.h"
#include "rack/dsp/SplitFft.h"
#include "support/AllocCounter.h"
#include "support/FusedArithmetic.h"
#include "support/Signals.h"
#include "support/SungTake.h"

namespace {

using qm::PitchDetector;

// Feeds every sample; returns the number of analyses.
int feed(PitchDetector& d, const std::vector<float>& x) {
    int analyses = 0;
    for (float v : x) analyses += d.feed(v) ? 1 : 0;
    return analyses;
}

// Fills the whole ring with x (N samples) and analyses once, whatever the hop count says.
void analyzeWhole(PitchDetector& d, const std::vector<float>& x) {
    for (float v : x) d.push(v);
    d.analyzeFrame();
}

TEST(PitchDetector, SizesAndLagLimitsFollowTheRate) {
    struct Case {
        double rate;
        int frame, hop, shortest, longest;
    };
    const Case cases[] = {
        {44100.0, 2048, 256, 40, 980},
        {48000.0, 2048, 256, 43, 1024},  // ceil(48000 / 45) = 1067 is cut to N/2
        {96000.0, 4096, 512, 87, 2048},
        {192000.0, 8192, 1024, 174, 4096},
        {22050.0, 2048, 256, 20, 490},
    };
    for (const Case& c : cases) {
        PitchDetector d;
        d.prepare(c.rate);
        EXPECT_EQ(d.frameSize(), c.frame) << c.rate;
        EXPECT_EQ(d.windowSize(), c.frame / 2) << c.rate;
        EXPECT_EQ(d.hopSize(), c.hop) << c.rate;
        EXPECT_EQ(d.shortestLag(), c.shortest) << c.rate;
        EXPECT_EQ(d.longestLag(), c.longest) << c.rate;
        EXPECT_EQ(d.pitchHz(), 0.0f);
        EXPECT_EQ(d.levelDb(), -120.0f);
    }
}

TEST(PitchFft, MatchesAPlainDftAndInvertsItself) {
    const int n = 64;
    qm::PitchFft fft;
    fft.plan(n);
    ASSERT_EQ(fft.size(), n);
    test::Rng rng(7);
    std::vector<std::complex<double>> x(n);
    for (auto& v : x) v = {rng.bipolar(), rng.bipolar()};
    auto y = x;
    fft.transform(y.data(), false);
    for (int k = 0; k < n; ++k) {
        std::complex<double> want = 0.0;
        for (int j = 0; j < n; ++j) want += x[j] * std::polar(1.0, -2.0 * std::numbers::pi * j * k / n);
        EXPECT_NEAR(std::abs(y[k] - want), 0.0, 1e-12) << "bin " << k;
    }
    fft.transform(y.data(), true);
    for (int j = 0; j < n; ++j) EXPECT_NEAR(std::abs(y[j] - x[j]), 0.0, 1e-14) << j;

    fft.plan(48);  // not a power of two: an empty plan that leaves data alone
    EXPECT_EQ(fft.size(), 0);
}

// The plain radix-2 decimation in time, butterfly after butterfly, pass after pass, with the plan's
// twiddles exp(-2 pi i k / n) at k = j n / span (conjugated for the inverse, then scaled by 1/n).
std::vector<std::complex<double>> plainTransform(std::vector<std::complex<double>> x, bool inverse) {
    const std::size_t n = x.size();
    for (std::size_t k = 0, r = 0; k < n; ++k) {
        if (r > k) std::swap(x[k], x[r]);
        std::size_t bit = n >> 1;
        for (; bit > 0 && (r & bit); bit >>= 1) r ^= bit;
        r |= bit;
    }
    const double step = -2.0 * std::numbers::pi / static_cast<double>(n);
    for (std::size_t span = 2; span <= n; span *= 2) {
        for (std::size_t g = 0; g < n; g += span) {
            for (std::size_t j = 0; j < span / 2; ++j) {
                const double phase = step * static_cast<double>(j * (n / span));
                const double twr = std::cos(phase), twi = (inverse ? -1.0 : 1.0) * std::sin(phase);
                const std::complex<double> u = x[g + j], v = x[g + j + span / 2];
                const double tr = twr * v.real() - twi * v.imag();
                const double ti = twr * v.imag() + twi * v.real();
                x[g + j] = {u.real() + tr, u.imag() + ti};
                x[g + j + span / 2] = {u.real() - tr, u.imag() - ti};
            }
        }
    }
    if (inverse)
        for (auto& v : x) v = {v.real() * (1.0 / static_cast<double>(n)), v.imag() * (1.0 / static_cast<double>(n))};
    return x;
}

// The transform is the plain one bit for bit (where multiply-adds fuse, within 1e-12 of its scale n),
// forward and inverse, with an even and an odd number of passes (its passes run two at a time, the odd
// one alone).
TEST(PitchFft, IsThePlainTransformBitForBit) {
    for (const int n : {2, 8, 32, 2048, 4096}) {
        qm::PitchFft fft;
        fft.plan(n);
        test::Rng rng(5);
        std::vector<std::complex<double>> x(static_cast<std::size_t>(n));
        for (auto& v : x) v = {rng.bipolar(), rng.bipolar()};
        for (const bool inverse : {false, true}) {
            const auto want = plainTransform(x, inverse);
            auto got = x;
            fft.transform(got.data(), inverse);
            const auto same = [n](double a, double b) {
                return a == b || (test::kFusedMultiplyAdd && std::fabs(a - b) <= 1e-12 * n);
            };
            for (int k = 0; k < n; ++k) {
                ASSERT_PRED2(same, got[k].real(), want[k].real()) << "n " << n << (inverse ? " inverse" : "") << " bin " << k;
                ASSERT_PRED2(same, got[k].imag(), want[k].imag()) << "n " << n << (inverse ? " inverse" : "") << " bin " << k;
            }
        }
    }
}

// The real-input transform gives the complex transform's values of (x, 0) exactly (a zero's sign
// aside: == holds for +0 and -0), at the sizes with and without its fused first passes (and an even
// and an odd number of passes after them), on noise and on a windowed sine with exact zeros at its ends.
TEST(PitchFft, RealInputGivesTheComplexTransformsValues) {
    for (const int n : {1, 2, 4, 8, 64, 2048, 4096}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        qm::PitchFft fft;
        fft.plan(n);
        test::Rng rng(11);
        std::vector<double> noise(static_cast<std::size_t>(n)), sine(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            noise[i] = rng.bipolar();
            sine[i] = std::sin(0.3 * i) * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
        }
        for (const std::vector<double>* x : {&noise, &sine}) {
            std::vector<std::complex<double>> want(static_cast<std::size_t>(n)), got(want.size());
            for (int i = 0; i < n; ++i) want[i] = {(*x)[i], 0.0};
            fft.transform(want.data(), false);
            fft.transformReal(x->data(), got.data());
            for (int k = 0; k < n; ++k) {
                ASSERT_EQ(got[k].real(), want[k].real()) << "bin " << k;
                ASSERT_EQ(got[k].imag(), want[k].imag()) << "bin " << k;
            }
        }
    }
}

// The correlation through one packed transform equals sum_{j<W} x[j] x[j+tau] for every lag, measured
// against the magnitude sum sum |x[j] x[j+tau]| (the scale of that lag's rounding).
TEST(PitchDetector, FftCorrelationEqualsTheDirectSum) {
    for (double rate : {44100.0, 96000.0}) {
        PitchDetector d;
        d.prepare(rate);
        const int n = d.frameSize(), w = d.windowSize();
        auto x = test::pinkNoise(static_cast<std::size_t>(n), 0.3, 11);
        const auto s = test::sine(157.0, rate, static_cast<std::size_t>(n), 0.4);
        for (int i = 0; i < n; ++i) x[i] += s[i];
        analyzeWhole(d, x);
        double worst = 0.0;
        for (int tau = 0; tau <= w; ++tau) {
            double sum = 0.0, scale = 0.0;
            for (int j = 0; j < w; ++j) {
                sum += double(x[j]) * x[j + tau];
                scale += std::fabs(double(x[j]) * x[j + tau]);
            }
            worst = std::max(worst, std::fabs(d.correlation(tau) - sum) / scale);
        }
        EXPECT_LT(worst, 1e-9) << "rate " << rate;
    }
}

TEST(PitchDetector, SinesAcrossTheVoiceRange) {
    const double amplitude = std::pow(10.0, -20.0 / 20.0);  // -20 dBFS peak
    for (double rate : {44100.0, 48000.0}) {
        for (double f : {60.0, 82.4, 110.0, 220.0, 440.0, 880.0, 1046.0}) {
            PitchDetector d;
            d.prepare(rate);
            const auto x = test::sine(f, rate, static_cast<std::size_t>(d.frameSize() + 3 * d.hopSize()), amplitude, 0.3);
            EXPECT_EQ(feed(d, x), 4);
            EXPECT_NEAR(d.rawPitchHz(), f, f * 1e-3) << f << " Hz at " << rate;
            EXPECT_NEAR(d.pitchHz(), f, f * 1e-3) << f << " Hz at " << rate;
            EXPECT_GE(d.confidence(), 0.95f) << f << " Hz at " << rate;
            EXPECT_NEAR(d.periodSamples(), rate / d.pitchHz(), 1e-3);
        }
    }
}

TEST(PitchDetector, QuietFramesAreUnvoicedButReportTheirLevel) {
    struct Case {
        double levelDb;  // mean square of the window
        bool voiced;
    };
    // Five whole periods in the 1024-sample window, so its mean square is half the peak squared.
    const double f = 44100.0 * 5.0 / 1024.0;
    for (const Case c : {Case{-61.0, false}, Case{-59.5, true}}) {
        PitchDetector d;
        d.prepare(44100.0);
        const double peak = std::pow(10.0, (c.levelDb + 10.0 * std::log10(2.0)) / 20.0);
        analyzeWhole(d, test::sine(f, 44100.0, 2048, peak));
        EXPECT_NEAR(d.levelDb(), c.levelDb, 0.01);
        if (c.voiced) {
            EXPECT_NEAR(d.rawPitchHz(), f, 0.2) << c.levelDb;
        } else {
            EXPECT_EQ(d.rawPitchHz(), 0.0f) << c.levelDb;
            EXPECT_EQ(d.confidence(), 0.0f) << c.levelDb;
            EXPECT_EQ(d.periodSamples(), 0.0f) << c.levelDb;
        }
    }
    PitchDetector d;
    d.prepare(44100.0);
    analyzeWhole(d, test::silence(2048));
    EXPECT_NEAR(d.levelDb(), -200.0f, 1e-3f);
    EXPECT_EQ(d.pitchHz(), 0.0f);
}

TEST(PitchDetector, NothingAbove1100HzIsReported) {
    for (double f : {1500.0, 2000.0, 3100.0}) {
        PitchDetector d;
        d.prepare(44100.0);
        analyzeWhole(d, test::sine(f, 44100.0, 2048, 0.3));
        EXPECT_GT(d.rawPitchHz(), 0.0f) << f;
        EXPECT_LE(d.rawPitchHz(), 1100.0f) << f;
        // A whole number of periods: 2000 Hz is read at two periods.
        const double periods = f / d.rawPitchHz();
        EXPECT_NEAR(periods, std::round(periods), 0.01) << f;
    }
}

TEST(PitchDetector, MedianOfThreeFromTheThirdFrameOn) {
    // Whole-ring frames: S = a voiced 300 Hz sine, 0 = silence. Frames one and two report their own
    // pitch, later frames the median of the last three.
    struct Case {
        const char* frames;
        float wantLast;  // median after the last frame (0 or the sine's pitch)
    };
    const Case cases[] = {{"0S0", 0.0f}, {"00S", 0.0f}, {"0S00", 0.0f}, {"S", 300.0f},
                          {"0S", 300.0f}, {"0SS", 300.0f}, {"S0S", 300.0f}, {"SS0", 300.0f}};
    const auto voiced = test::sine(300.0, 44100.0, 2048, 0.3);
    const auto quiet = test::silence(2048);
    for (const Case& c : cases) {
        PitchDetector d;
        d.prepare(44100.0);
        for (const char* p = c.frames; *p; ++p) analyzeWhole(d, *p == 'S' ? voiced : quiet);
        EXPECT_NEAR(d.pitchHz(), c.wantLast, 0.3f) << c.frames;
        EXPECT_EQ(d.periodSamples() > 0.0f, c.wantLast > 0.0f) << c.frames;
    }
}

// Hand-made normalised differences: flat at `base`, with V-shaped dips.
struct Dips {
    std::vector<double> q;
    explicit Dips(int window, double base = 0.9) : q(static_cast<std::size_t>(window) + 1, base) { q[0] = 1.0; }
    Dips& dip(int lag, double depth, int halfWidth = 6) {
        const double rim = q[static_cast<std::size_t>(lag)];
        for (int t = lag - halfWidth; t <= lag + halfWidth; ++t) {
            const double v = depth + (rim - depth) * std::abs(t - lag) / (halfWidth + 1.0) * 0.5;
            q[static_cast<std::size_t>(t)] = std::min(q[static_cast<std::size_t>(t)], v);
        }
        q[static_cast<std::size_t>(lag)] = depth;
        return *this;
    }
};

TEST(PitchDetector, LagChoiceAndOctaveChecks) {
    const int w = 1024, lo = 40, hi = 980;
    struct Case {
        const char* what;
        Dips q;
        double wantLag;  // 0: unvoiced
    };
    const Case cases[] = {
        {"one dip", Dips(w).dip(300, 0.05), 300.0},
        {"the first dip under 0.12 wins over a deeper later one", Dips(w).dip(300, 0.10).dip(600, 0.01), 300.0},
        {"half lag within 0.08 and under 0.3", Dips(w).dip(400, 0.10).dip(200, 0.17), 200.0},
        {"half lag more than 0.08 above a deep candidate", Dips(w).dip(400, 0.02).dip(200, 0.13), 400.0},
        {"half lag more than 0.08 above", Dips(w).dip(400, 0.05).dip(200, 0.14), 400.0},
        {"half lag under the margin but not under 0.3", Dips(w).dip(400, 0.25, 3).dip(200, 0.31), 400.0},
        {"third lag when the half lag has no dip", Dips(w).dip(600, 0.05).dip(200, 0.125), 200.0},
        {"half lag off by one is found by descending", Dips(w).dip(401, 0.05).dip(199, 0.12), 199.0},
        {"no check at or below the shortest lag", Dips(w).dip(80, 0.05).dip(40, 0.13, 2), 80.0},
        {"deepest dip above 0.12 but under 0.35", Dips(w).dip(250, 0.3).dip(500, 0.2), 500.0},
        {"nothing under 0.35", Dips(w).dip(250, 0.36), 0.0},
        {"dips outside the lag range are ignored", Dips(w).dip(20, 0.01, 3).dip(1000, 0.01, 3), 0.0},
    };
    for (const Case& c : cases) {
        const auto choice = PitchDetector::chooseLag(c.q.q.data(), w, lo, hi);
        EXPECT_NEAR(choice.lag, c.wantLag, 1e-9) << c.what;
    }
}

TEST(PitchDetector, ParabolicRefinementAndWalkToTheMinimum) {
    std::vector<double> q(1025, 0.9);
    // Falls under 0.12 at 198 and keeps falling to 200: the candidate is the minimum.
    q[197] = 0.13, q[198] = 0.11, q[199] = 0.08, q[200] = 0.05, q[201] = 0.2, q[202] = 0.3;
    const auto choice = PitchDetector::chooseLag(q.data(), 1024, 40, 980);
    // a = 0.08, v = 0.05, b = 0.2: offset (a - b) / 2 / (a - 2v + b) = -0.06 / 0.18.
    EXPECT_NEAR(choice.lag, 200.0 - 0.06 / 0.18, 1e-12);
    EXPECT_DOUBLE_EQ(choice.q, 0.05);
    // A dip with a flat floor to its right lies half a lag on.
    q[197] = q[198] = q[199] = 0.9, q[201] = 0.05;
    EXPECT_NEAR(PitchDetector::chooseLag(q.data(), 1024, 40, 980).lag, 200.5, 1e-12);
}

TEST(PitchDetector, FeedingProtocolAndHostileSamples) {
    PitchDetector d;
    d.prepare(44100.0);
    // First analysis when the N-th sample arrives, then one every hop.
    std::vector<int> due;
    const auto x = test::sine(196.0, 44100.0, 4096, 0.3);
    for (int i = 0; i < 4096; ++i)
        if (d.push(x[static_cast<std::size_t>(i)])) due.push_back(i + 1);
    ASSERT_EQ(due.size(), 9u);
    for (std::size_t k = 0; k < due.size(); ++k) EXPECT_EQ(due[k], 2048 + 256 * static_cast<int>(k));
    EXPECT_EQ(d.samplesSinceAnalysis(), 0);

    // Non-finite samples count as zero; huge ones neither overflow nor poison the results.
    std::vector<float> hostile = test::sine(196.0, 44100.0, 2048, 3e38);
    for (std::size_t i = 0; i < hostile.size(); i += 5)
        hostile[i] = i % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    analyzeWhole(d, hostile);
    EXPECT_TRUE(std::isfinite(d.levelDb()));
    EXPECT_TRUE(std::isfinite(d.pitchHz()));
    analyzeWhole(d, test::sine(196.0, 44100.0, 2048, 0.3));
    EXPECT_NEAR(d.rawPitchHz(), 196.0f, 0.2f);

    d.reset();
    EXPECT_EQ(d.pitchHz(), 0.0f);
    EXPECT_EQ(d.rawPitchHz(), 0.0f);
    EXPECT_EQ(d.framesSeen(), 0);
    EXPECT_EQ(d.levelDb(), -120.0f);
    analyzeWhole(d, test::silence(1024));  // the ring is zeroed too: no old sine in the older half
    EXPECT_EQ(d.rawPitchHz(), 0.0f);
}

TEST(PitchDetector, AnalysisAllocatesNothing) {
    for (bool floatCorrelation : {false, true}) {
        PitchDetector d;
        d.prepare(48000.0);
        d.setFloatCorrelation(floatCorrelation);
        const auto x = test::sine(220.0, 48000.0, 8192, 0.3);
        test::AllocCounter allocs;
        EXPECT_EQ(feed(d, x), 25);
        d.reset();
        EXPECT_EQ(allocs.count(), 0u);
    }
}

// The float split transforms against the double one on noise: natural order out of bit-reversed input,
// bit-reversed out of natural input, and the inverse as the forward transform with the parts swapped.
TEST(PitchDetector, SplitFloatTransformsFollowTheDoubleOne) {
    for (int n : {16, 32, 1024, 2048}) {
        qm::SplitFft split;
        split.plan(n);
        ASSERT_EQ(split.size(), n);
        qm::PitchFft plain;
        plain.plan(n);
        const auto a = test::whiteNoise(static_cast<std::size_t>(n), 0.5, 3);
        const auto b = test::whiteNoise(static_cast<std::size_t>(n), 0.5, 4);
        std::vector<std::complex<double>> expected(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) expected[k] = {a[k], b[k]};
        plain.transform(expected.data(), false);
        double scale = 0.0;
        for (const auto& v : expected) scale = std::max(scale, std::abs(v));

        const std::int32_t* order = split.bitReversal();
        std::vector<float> re(static_cast<std::size_t>(n)), im(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) re[k] = a[order[k]], im[k] = b[order[k]];
        split.forwardFromReversed(re.data(), im.data());
        double worst = 0.0;
        for (int k = 0; k < n; ++k) worst = std::max(worst, std::abs(expected[k] - std::complex<double>(re[k], im[k])));
        EXPECT_LT(worst / scale, 1e-6) << "from reversed, n " << n;

        std::copy(a.begin(), a.end(), re.begin());
        std::copy(b.begin(), b.end(), im.begin());
        split.forwardToReversed(re.data(), im.data());
        worst = 0.0;
        for (int k = 0; k < n; ++k)
            worst = std::max(worst, std::abs(expected[k] - std::complex<double>(re[order[k]], im[order[k]])));
        EXPECT_LT(worst / scale, 1e-6) << "to reversed, n " << n;

        // n times the inverse of the spectrum gives n times the input back.
        for (int k = 0; k < n; ++k) re[k] = float(expected[k].real()), im[k] = float(expected[k].imag());
        split.forwardToReversed(im.data(), re.data());
        worst = 0.0;
        for (int k = 0; k < n; ++k) {
            const std::complex<double> back(re[order[k]] / n, im[order[k]] / n);
            worst = std::max(worst, std::abs(back - std::complex<double>(a[k], b[k])));
        }
        EXPECT_LT(worst, 1e-6) << "inverse, n " << n;
    }
    qm::SplitFft none;
    none.plan(12);
    EXPECT_EQ(none.size(), 0);
}

// The float correlation against the double analysis, analysis by analysis: q within float rounding
// at every searched lag, the same voicing, and the raw pitch and confidence of the lag
// choice (there from direct double sums) the double ones but for their last bits. Sung notes with
// vibrato, a glide, speech, noise under a tone and a tone far beyond any audio level.
TEST(PitchDetector, FloatCorrelationKeepsTheDoubleAnalysis) {
    test::SungTakeSpec spec;
    spec.seconds = 12.0;
    spec.lowHz = 90.0;
    spec.highHz = 700.0;
    spec.breaths = 3;
    spec.sibilants = 3;
    std::vector<std::pair<const char*, std::vector<float>>> takes;
    takes.emplace_back("sung", test::sungTake(spec).samples);
    {
        std::vector<float> glide(48000 * 4);
        double phase = 0.0;
        for (std::size_t i = 0; i < glide.size(); ++i) {
            phase += 2.0 * std::numbers::pi * (60.0 * std::pow(2.0, 4.0 * double(i) / glide.size())) / 48000.0;
            glide[i] = float(0.3 * std::sin(phase) + 0.1 * std::sin(2.0 * phase + 0.3) + 0.05 * std::sin(3.0 * phase));
        }
        takes.emplace_back("glide", std::move(glide));
    }
    takes.emplace_back("speech", test::speech("The quick brown fox jumps over the lazy dog, twice in a row.", 48000));
    {
        auto noisy = test::pinkNoise(48000 * 3, 0.1, 9);
        const auto tone = test::sine(233.0, 48000.0, noisy.size(), 0.2);
        for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] += tone[i];
        takes.emplace_back("tone in noise", std::move(noisy));
    }
    // Past the float transform's range (a sample of 1e17 squares to 1e34): the double analysis runs.
    takes.emplace_back("beyond float", test::sine(220.0, 48000.0, 48000, 1e17));
    for (const auto& [what, x] : takes) {
        if (x.empty()) continue;  // no espeak-ng
        PitchDetector plain, fast;
        plain.prepare(48000.0);
        fast.prepare(48000.0);
        fast.setFloatCorrelation(true);
        int analyses = 0, voiced = 0, identical = 0;
        double worstQ = 0.0, worstPitch = 0.0, worstConfidence = 0.0;
        for (float v : x) {
            const bool due = plain.feed(v);
            ASSERT_EQ(fast.feed(v), due);
            if (!due) continue;
            ++analyses;
            // Relative to q where it is large (a frame whose second half is much louder than its first).
            for (int tau = plain.shortestLag(); tau <= plain.longestLag(); ++tau) {
                const double q = plain.normalizedDifference()[tau];
                worstQ = std::max(worstQ, std::fabs(q - fast.normalizedDifference()[tau]) / std::max(q, 0.1));
            }
            ASSERT_EQ(plain.rawPitchHz() > 0.0f, fast.rawPitchHz() > 0.0f) << what << " analysis " << analyses;
            EXPECT_EQ(plain.levelDb(), fast.levelDb());
            if (plain.rawPitchHz() <= 0.0f) continue;
            ++voiced;
            identical += plain.rawPitchHz() == fast.rawPitchHz() && plain.confidence() == fast.confidence();
            worstPitch = std::max(worstPitch, std::fabs(double(fast.rawPitchHz()) / plain.rawPitchHz() - 1.0));
            worstConfidence = std::max(worstConfidence, double(std::fabs(fast.confidence() - plain.confidence())));
        }
        EXPECT_GT(voiced, analyses / 4) << what;
        EXPECT_LT(worstQ, 1e-3) << what;
        EXPECT_LT(worstPitch, 1e-6) << what;
        EXPECT_LT(worstConfidence, 1e-6) << what;
        EXPECT_GT(identical, voiced * 9 / 10) << what;
    }
}

}  // namespace
