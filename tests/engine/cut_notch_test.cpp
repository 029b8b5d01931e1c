// The chain's cut filters and notch bank: Butterworth responses against the textbook formula, slope
// and corner rules, the fade out and frozen state, the corner glide, the notch depth and widening,
// the bank's count limits, and the shared structural checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "Response.h"
#include "engine/CutFilter.h"
#include "engine/NotchBank.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

using test::kRate;

// Bilinear Butterworth of order 2S at f for corner fc: |H|^2 = r^2n / (1 + r^2n) (high-pass) or
// 1 / (1 + r^2n) (low-pass), with r the ratio of the prewarped frequencies tan(pi f / fs).
double butterworthDb(bool highPass, int sections, double f, double fc) {
    const double r = std::tan(std::numbers::pi * f / kRate) / std::tan(std::numbers::pi * fc / kRate);
    const double p = std::pow(r, 4.0 * sections);
    return 10.0 * std::log10(highPass ? p / (1.0 + p) : 1.0 / (1.0 + p));
}

// Largest |x[i] - x[i-1]| from `from` on.
double largestStep(const std::vector<float>& x, std::size_t from) {
    double worst = 0.0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < x.size(); ++i)
        worst = std::max(worst, std::fabs(double(x[i]) - x[i - 1]));
    return worst;
}

void run(qm::CutFilter& f, std::vector<float>& x, int block = 256) {
    for (std::size_t pos = 0; pos < x.size(); pos += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), x.size() - pos));
        f.process({x.data() + pos, x.data() + pos}, n);
    }
}

TEST(CutFilter, ButterworthResponseAtEverySlope) {
    struct Case {
        float slope;
        int sections;
        double at50Db;  // high-pass at 100 Hz, read at 50 Hz (one octave below)
    };
    const Case cases[] = {{12, 1, -12.30}, {24, 2, -24.10}, {36, 3, -36.12}, {48, 4, -48.16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slope << " dB/oct");
        qm::CutFilter hp;
        hp.prepare(1, true, kRate);
        hp.set(true, true, 100.0f, c.slope);
        ASSERT_EQ(hp.sectionCount(), c.sections);
        EXPECT_NEAR(hp.magnitudeDb(100.0), -3.01, 0.05);
        EXPECT_NEAR(hp.magnitudeDb(50.0), c.at50Db, 0.1);

        // The low-pass mirror at 4 kHz, one octave above.
        qm::CutFilter lp;
        lp.prepare(1, false, kRate);
        lp.set(true, true, 4000.0f, c.slope);
        EXPECT_NEAR(lp.magnitudeDb(4000.0), -3.01, 0.05);

        // Both against the formula and the processed impulse response across the band.
        const std::vector<float> hHp = test::impulseResponse(hp, 1 << 15);
        const std::vector<float> hLp = test::impulseResponse(lp, 1 << 13);
        for (double f : test::logFrequencies(30.0, 16000.0, 25)) {
            SCOPED_TRACE(testing::Message() << f << " Hz");
            const double wantHp = butterworthDb(true, c.sections, f, 100.0);
            const double wantLp = butterworthDb(false, c.sections, f, 4000.0);
            EXPECT_NEAR(hp.magnitudeDb(f), wantHp, 1e-6 * std::max(1.0, std::fabs(wantHp)));
            EXPECT_NEAR(lp.magnitudeDb(f), wantLp, 1e-6 * std::max(1.0, std::fabs(wantLp)));
            if (wantHp > -60.0) {
                EXPECT_NEAR(test::dftMagnitudeDb(hHp, f, kRate), wantHp, 0.01);
            }
            if (wantLp > -60.0) {
                EXPECT_NEAR(test::dftMagnitudeDb(hLp, f, kRate), wantLp, 0.01);
            }
        }
    }
}

TEST(CutFilter, SlopeAndCornerRules) {
    struct Case {
        float slope;
        int sections;
    };
    const Case slopes[] = {{17.9f, 1}, {18.0f, 2}, {29.9f, 2}, {30.0f, 3}, {42.0f, 4}, {0.0f, 1}, {-5.0f, 1}};
    qm::CutFilter f;
    f.prepare(2, true, kRate);
    for (const Case& c : slopes) {
        f.set(true, true, 100.0f, c.slope);
        EXPECT_EQ(f.sectionCount(), c.sections) << "slope " << c.slope;
    }
    const struct {
        float hz;
        double cornerHz;
    } corners[] = {{10.0f, 20.0}, {-1.0f, 20.0}, {30000.0f, 0.45 * kRate}, {1000.0f, 1000.0}};
    for (const auto& c : corners) {
        f.set(true, true, c.hz, 24.0f);
        EXPECT_NEAR(f.cornerHz(), c.cornerHz, 1e-9 * c.cornerHz) << c.hz << " Hz";
        EXPECT_NEAR(f.magnitudeDb(c.cornerHz), -3.01, 0.05) << c.hz << " Hz";
    }
}

TEST(CutFilter, NeverSetPassesBitExact) {
    qm::CutFilter f;
    f.prepare(2, true, kRate);
    const std::vector<float> x = test::pinkNoise(4800, 0.3, 3);
    std::vector<float> y = x;
    run(f, y, 100);
    EXPECT_EQ(x, y);
    EXPECT_EQ(f.magnitudeDb(50.0), 0.0);
}

// Off fades the filtered share out, then the filter stops: the audio passes bit-exact and the
// state stands still, so switching on again resumes from that state whatever passed meanwhile.
TEST(CutFilter, SwitchedOffFadesOutThenStopsWithItsStateFrozen) {
    auto switchedOff = [](std::uint32_t seedMeanwhile) {
        auto f = std::make_unique<qm::CutFilter>();
        f->prepare(1, true, kRate);
        f->set(true, true, 150.0f, 24.0f);
        std::vector<float> x = test::pinkNoise(9600, 0.3, 5);
        run(*f, x);
        f->set(false, false, 150.0f, 24.0f);
        std::vector<float> fade = test::pinkNoise(4800, 0.3, 6);  // 100 ms
        run(*f, fade);
        EXPECT_LT(20.0 * std::log10(f->fade()), -40.0) << "filtered share after 100 ms";
        std::vector<float> tail = test::pinkNoise(4800, 0.3, 6);  // the fade ends at -80 dB
        run(*f, tail);
        std::vector<float> meanwhile = test::pinkNoise(9600, 0.3, seedMeanwhile);
        const std::vector<float> dry = meanwhile;
        run(*f, meanwhile);
        EXPECT_EQ(dry, meanwhile) << "stopped filter changed the audio";
        EXPECT_EQ(f->fade(), 0.0f);
        return f;
    };
    auto a = switchedOff(7), b = switchedOff(8);
    a->set(true, true, 150.0f, 24.0f);
    b->set(true, true, 150.0f, 24.0f);
    qm::CutFilter fresh;
    fresh.prepare(1, true, kRate);
    fresh.set(true, true, 150.0f, 24.0f);
    const std::vector<float> z = test::pinkNoise(2400, 0.3, 9);
    std::vector<float> ya = z, yb = z, yf = z;
    run(*a, ya);
    run(*b, yb);
    run(fresh, yf);
    EXPECT_EQ(ya, yb) << "the state moved while the filter was off";
    EXPECT_NE(ya, yf) << "switching on restarted from rest instead of the frozen state";
}

TEST(CutFilter, CornerGlidesGeometricallyWithoutClicks) {
    qm::CutFilter f;
    f.prepare(1, true, kRate);
    f.set(true, true, 200.0f, 24.0f);
    const double amplitude = 0.5;  // -6 dBFS
    std::vector<float> x = test::sine(1000.0, kRate, 24000 + 2880 + 24000, amplitude);
    // The sine's largest possible step, 2 A sin(pi f / fs), with 1 % (-40 dB) for the moving phase
    // of the filter, which shifts the sine's instantaneous frequency a little while the corner glides
    // or the fade blends two phases; a coefficient jump would step by the signal's own order.
    const double sineStep = 1.01 * 2.0 * amplitude * std::sin(std::numbers::pi * 1000.0 / kRate);
    std::vector<float> settle(x.begin(), x.begin() + 24000), glide(x.begin() + 24000, x.begin() + 24000 + 2880),
        rest(x.begin() + 24000 + 2880, x.end());
    run(f, settle);
    f.set(true, false, 100.0f, 24.0f);
    run(f, glide);  // 60 ms
    const double covered = (std::log2(200.0) - std::log2(f.cornerHz())) / (std::log2(200.0) - std::log2(100.0));
    EXPECT_NEAR(covered, 1.0 - std::exp(-1.0), 0.03);
    run(f, rest);
    EXPECT_NEAR(f.cornerHz(), 100.0, 0.01);

    std::vector<float> y = settle;
    y.insert(y.end(), glide.begin(), glide.end());
    y.insert(y.end(), rest.begin(), rest.end());
    EXPECT_LE(largestStep(y, 12000), sineStep);

    // The same through a fade out and in.
    std::vector<float> z = test::sine(1000.0, kRate, 19200, amplitude);
    f.set(false, false, 100.0f, 24.0f);
    for (std::size_t pos = 0; pos < z.size(); pos += 256) {
        if (pos == 9728) f.set(true, false, 100.0f, 24.0f);
        f.process({z.data() + pos, z.data() + pos}, static_cast<int>(std::min<std::size_t>(256, z.size() - pos)));
    }
    EXPECT_LE(largestStep(z, 1), sineStep);
}

TEST(CutFilter, SlopeChangeKeepsTheStateAndTheCorner) {
    qm::CutFilter f;
    f.prepare(1, true, kRate);
    f.set(true, true, 200.0f, 24.0f);
    f.set(true, false, 100.0f, 24.0f);  // gliding from 200 Hz
    std::vector<float> x = test::sine(1000.0, kRate, 480, 0.5);
    run(f, x);
    const double corner = f.cornerHz();
    f.set(true, false, 100.0f, 48.0f);
    EXPECT_EQ(f.sectionCount(), 4);
    EXPECT_EQ(f.cornerHz(), corner) << "a slope change redesigns at the current corner";
    EXPECT_NEAR(f.magnitudeDb(corner), -3.01, 0.05);
}

// --- notch bank -------------------------------------------------------------------------------------

// The frequency where the response crosses levelDb between lo and hi (monotonic there), by bisection.
double crossing(const qm::NotchBank& b, double levelDb, double lo, double hi) {
    const bool rising = b.magnitudeDb(hi) > b.magnitudeDb(lo);
    for (int i = 0; i < 60; ++i) {
        const double mid = std::sqrt(lo * hi);
        if ((b.magnitudeDb(mid) > levelDb) == rising) hi = mid;
        else lo = mid;
    }
    return std::sqrt(lo * hi);
}

TEST(NotchBank, DepthAndWideningFollowTheAmount) {
    const qm::NotchSpec notch{1000.0f, 20.0f, 10.0f};
    qm::NotchBank full, half;
    full.prepare(1, kRate);
    half.prepare(1, kRate);
    full.setBands(&notch, 1, true, 1.0f);
    half.setBands(&notch, 1, true, 0.5f);
    EXPECT_NEAR(full.magnitudeDb(1000.0), -20.0, 0.1);
    EXPECT_NEAR(half.magnitudeDb(1000.0), -10.0, 0.1);

    // Q' = Q 10^(-0.25) at amount 0.5: the -5 dB width is 10^0.25 times the -10 dB width at amount 1.
    const double wideHalf = crossing(half, -5.0, 1000.0, 4000.0) - crossing(half, -5.0, 250.0, 1000.0);
    const double wideFull = crossing(full, -10.0, 1000.0, 4000.0) - crossing(full, -10.0, 250.0, 1000.0);
    EXPECT_NEAR(wideHalf / wideFull, std::pow(10.0, 0.25), 0.05 * std::pow(10.0, 0.25));

    // The processed response is the reported one.
    const std::vector<float> h = test::impulseResponse(half, 1 << 14);
    for (double f : test::logFrequencies(100.0, 10000.0, 21))
        EXPECT_NEAR(test::dftMagnitudeDb(h, f, kRate), half.magnitudeDb(f), 0.01) << f << " Hz";
}

TEST(NotchBank, AmountGlidesAt40MsAndRedesignsWithoutClicks) {
    const qm::NotchSpec notch{1000.0f, 20.0f, 10.0f};
    qm::NotchBank b;
    b.prepare(1, kRate);
    b.setBands(&notch, 1, true, 1.0f);
    std::vector<float> x = test::sine(1000.0, kRate, 24000 + 1920, 0.5);
    const double sineStep = 2.0 * 0.5 * std::sin(std::numbers::pi * 1000.0 / kRate);  // 2 A sin(pi f / fs)
    b.process({x.data(), x.data()}, 24000);
    b.setBands(&notch, 1, false, 0.0f);
    for (int pos = 24000; pos < 24000 + 1920; pos += 64) b.process({x.data() + pos, x.data() + pos}, 64);
    EXPECT_NEAR(b.amount(), std::exp(-1.0), 0.03);
    EXPECT_LE(largestStep(x, 12000), sineStep);
}

TEST(NotchBank, CountLimitsAndNeutralNotches) {
    const std::vector<float> x = test::pinkNoise(4800, 0.3, 11);
    auto through = [&](qm::NotchBank& b) {
        std::vector<float> y = x;
        b.process({y.data(), y.data()}, static_cast<int>(y.size()));
        return y;
    };

    // Twelve given: eight kept, the rest never read (an exact-size heap array, so ASan would see it).
    std::vector<qm::NotchSpec> twelve(12);
    for (int i = 0; i < 12; ++i) twelve[static_cast<std::size_t>(i)] = {100.0f * (i + 1), 12.0f, 8.0f};
    qm::NotchBank many, eight;
    many.prepare(1, kRate);
    eight.prepare(1, kRate);
    many.setBands(twelve.data(), 12, true, 1.0f);
    many.setBands(twelve.data(), 12, false, 1.0f);  // compared against the stored eight
    eight.setBands(twelve.data(), 8, true, 1.0f);
    EXPECT_EQ(many.count(), 8);
    EXPECT_EQ(through(many), through(eight));

    qm::NotchBank none, flat;
    none.prepare(1, kRate);
    flat.prepare(1, kRate);
    none.setBands(twelve.data(), 0, true, 1.0f);
    const qm::NotchSpec zero{1000.0f, 0.0f, 10.0f};
    flat.setBands(&zero, 1, true, 1.0f);
    EXPECT_EQ(through(none), x) << "count 0";
    EXPECT_EQ(through(flat), x) << "depth 0 is an identity section";
}

// --- structural checks ------------------------------------------------------------------------------

template <class M>
void checks(std::function<void(M&, int)> prepare, std::function<void(M&)> off) {
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channel(s)");
        test::ModuleHooks<M> hooks;
        hooks.prepare = [prepare, channels](M& m) { prepare(m, channels); };
        hooks.process = [channels](M& m, float* const* ch, int n) {
            m.process(qm::StereoBlock{ch[0], channels == 2 ? ch[1] : ch[0]}, n);
        };
        hooks.clear = [](M& m) { m.clear(); };
        hooks.switchOff = off;
        test::runModuleChecks(hooks, test::moduleInput(channels, kRate, 31));
    }
}

TEST(CutFilter, PassesTheSharedModuleChecks) {
    for (const bool lowCut : {true, false}) {
        checks<qm::CutFilter>(
            [lowCut](qm::CutFilter& f, int ch) {
                f.prepare(ch, lowCut, kRate);
                f.set(true, true, lowCut ? 150.0f : 6000.0f, 48.0f);
            },
            [lowCut](qm::CutFilter& f) { f.set(false, true, lowCut ? 150.0f : 6000.0f, 48.0f); });
    }
}

TEST(NotchBank, PassesTheSharedModuleChecks) {
    const qm::NotchSpec notches[3] = {{180.0f, 18.0f, 6.0f}, {2500.0f, 9.0f, 12.0f}, {9000.0f, 6.0f, 3.0f}};
    checks<qm::NotchBank>(
        [&notches](qm::NotchBank& b, int ch) {
            b.prepare(ch, kRate);
            b.setBands(notches, 3, true, 1.0f);
        },
        [&notches](qm::NotchBank& b) { b.setBands(notches, 3, true, 0.0f); });
}

}  // namespace
