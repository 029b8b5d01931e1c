// The softener: neutral settings, the fixed reduction of a quiet top, the largest reduction a click
// train can draw, the warmth and air shelves measured on tones against their own responses, the
// focus glide, and the shared checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "rack/Softener.h"
#include "support/ModuleChecks.h"
#include "support/RackModuleRun.h"
#include "support/Signals.h"

namespace {

namespace idx = qm::suite_index;
using qm::suite::Softener;

using test::kRate;

// Defaults with the reduction, warmth and air at 0 unless given.
qm::SuiteSettings softening(std::initializer_list<std::pair<int, float>> rows) {
    qm::SuiteSettings s = test::suiteSettings({{idx::kSoftAmount, 0.0f}, {idx::kSoftTrans, 0.0f},
                                               {idx::kSoftWarm, 0.0f}, {idx::kSoftAir, 0.0f}});
    s[qm::suite_index::kSoftOn] = 1.0f;
    for (const auto& [row, value] : rows) s[row] = value;
    return s;
}

Softener startedSoftener(const qm::SuiteSettings& s, double rate = kRate) {
    Softener m;
    m.prepare(rate);
    test::switchOnSettled(m, s);
    return m;
}

std::vector<float> softened(const qm::SuiteSettings& s, std::vector<float> x, double rate = kRate) {
    Softener m = startedSoftener(s, rate);
    test::runPieces(m, x, x);
    return x;
}

// Level change in dB of a tone at hz over the last 0.1 s (whole cycles of the tones used here).
double toneChangeDb(const std::vector<float>& in, const std::vector<float>& out, double hz, double rate) {
    const std::size_t n = static_cast<std::size_t>(rate / 10), from = in.size() - n;
    return 20.0 * std::log10(std::abs(test::dftAt(out.data() + from, n, hz, rate)) /
                             std::abs(test::dftAt(in.data() + from, n, hz, rate)));
}

TEST(SoftenerNeutral, NoReductionWarmthOrAirLeavesTheSound) {
    const auto x = test::moduleInput(1, kRate, 3)[0];
    const auto y = softened(softening({}), x);
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(double(y[i]) - x[i]));
    EXPECT_LE(worst, 3e-6) << "the neutral gain is 1 - 1.1e-6 on the part above the focus";
}

TEST(SoftenerReduction, AQuietTopLosesOnlyTheFixedPart) {
    // -70 dBFS at 15 kHz: under -65 dB of full-band level only 1.5 x 40 % = 0.6 dB acts, on the part
    // above a 1500 Hz one-pole split: |H_lp + g (1 - H_lp)|.
    const auto x = test::sine(15000.0, kRate, 24000, std::pow(10.0, -70.0 / 20.0));
    const auto y = softened(softening({{idx::kSoftAmount, 40.0f}, {idx::kSoftTrans, 40.0f}, {idx::kSoftFocus, 1500.0f}}), x);
    const double c = 1.0 - std::exp(-2.0 * std::numbers::pi * 1500.0 / kRate);
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * 15000.0 / kRate);
    const std::complex<double> lowPass = c / (1.0 - (1.0 - c) * z);
    const double g = std::pow(10.0, -0.6 / 20.0);
    const double expectedDb = 20.0 * std::log10(std::abs(lowPass + g * (1.0 - lowPass)));
    EXPECT_NEAR(expectedDb, -0.54, 0.03);
    EXPECT_NEAR(toneChangeDb(x, y, 15000.0, kRate), expectedDb, 0.03);
}

TEST(SoftenerReduction, AClickTrainDrawsAtMostTheLargestReduction) {
    // Sharp clicks over a quiet bed: harshness (8 dB at amount 100 %) + transients (7.2 dB at
    // attacks 100 %) + the fixed 1.5 dB.
    auto x = test::clicks(48000, 2400, 0.9f);
    const auto bed = test::pinkNoise(48000, 0.01, 5);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += bed[i];
    Softener m = startedSoftener(softening({{idx::kSoftAmount, 100.0f}, {idx::kSoftTrans, 100.0f}}));
    float most = 0.0f;
    for (std::size_t pos = 0; pos < x.size(); pos += 32) {
        m.process({x.data() + pos, x.data() + pos}, 32);
        most = std::max(most, m.reductionDb());
    }
    EXPECT_LE(most, 16.7f);
    EXPECT_GT(most, 12.0f) << "the clicks do draw most of it";
}

TEST(SoftenerColour, WarmthAndAirChangeTonesByTheirShelvesOwnResponses) {
    // Warmth 100 %: a 2 dB shelf at 220 Hz; at -40 dBFS the harmonics are far down.
    const auto low = test::sine(150.0, kRate, 48000, 0.01);
    Softener warm = startedSoftener(softening({{idx::kSoftWarm, 100.0f}}));
    auto y = low;
    test::runPieces(warm, y, y);
    EXPECT_NEAR(toneChangeDb(low, y, 150.0, kRate), warm.warmthShelf().magnitudeDb(kRate, 150.0), 0.2);
    EXPECT_GT(warm.warmthShelf().magnitudeDb(kRate, 150.0), 1.5);
    // A prepare while the module sounds (a rebuild) keeps the warmth, and its shelf with it.
    warm.prepare(kRate);
    warm.applySettings(softening({{idx::kSoftWarm, 100.0f}}), true);
    auto again = low;
    test::runPieces(warm, again, again);
    EXPECT_NEAR(toneChangeDb(low, again, 150.0, kRate), warm.warmthShelf().magnitudeDb(kRate, 150.0), 0.2);
    EXPECT_GT(warm.warmthShelf().magnitudeDb(kRate, 150.0), 1.5);
    // 0.05 % or less runs no warmth path at all.
    EXPECT_EQ(softened(softening({{idx::kSoftWarm, 0.05f}}), low), softened(softening({}), low));

    // Air +6 dB on an 18 kHz tone at 44.1 kHz.
    const double rate = 44100.0;
    const auto high = test::sine(18000.0, rate, 44100, 0.1);
    Softener air = startedSoftener(softening({{idx::kSoftAir, 6.0f}}), rate);
    auto z = high;
    test::runPieces(air, z, z);
    EXPECT_NEAR(toneChangeDb(high, z, 18000.0, rate), air.airShelf().magnitudeDb(rate, 18000.0), 0.1);
    EXPECT_GT(air.airShelf().magnitudeDb(rate, 18000.0), 4.0);
    for (float tiny : {0.01f, -0.01f}) {
        EXPECT_EQ(softened(softening({{idx::kSoftAir, tiny}}), high, rate), softened(softening({}), high, rate)) << tiny;
        EXPECT_FALSE(startedSoftener(softening({{idx::kSoftAir, tiny}}), rate).airActive());
    }
}

TEST(SoftenerGlide, FocusGlidesAnOctaveSmoothly) {
    const std::size_t frames = 4800 + 256 * 170;
    const auto x = test::sine(1000.0, kRate, frames, 0.1);
    Softener m = startedSoftener(softening({{idx::kSoftAmount, 100.0f}, {idx::kSoftFocus, 3500.0f}}));
    auto y = x;
    test::runPieces(m, y, y, 0, 4800);
    m.applySettings(softening({{idx::kSoftAmount, 100.0f}, {idx::kSoftFocus, 7000.0f}}), true);
    const float goal = static_cast<float>(std::log2(7000.0));
    double arrivedMs = -1.0;
    for (std::size_t pos = 4800; pos < frames; pos += 256) {
        test::runPieces(m, y, y, pos, pos + 256);
        if (arrivedMs < 0.0 && m.focusLog2() == goal) arrivedMs = 1000.0 * double(pos + 256 - 4800) / kRate;
    }
    // 9.2 time constants of 40 ms at the control rate take it within 0.0001 of the octave.
    EXPECT_NEAR(arrivedMs, 368.0, 6.0);

    // No zipper: the second difference stays within the sine's own (amplitude x w^2), with a margin
    // for the gain's movement.
    const double w = 2.0 * std::numbers::pi * 1000.0 / kRate;
    double worst = 0.0;
    for (std::size_t i = 4801; i + 1 < frames; ++i) worst = std::max(worst, std::fabs(double(y[i + 1]) - 2.0 * y[i] + y[i - 1]));
    EXPECT_LT(worst, 1.2 * 0.1 * w * w);
}

TEST(SoftenerStructure, PassesTheSharedChecksAndTreatsAnAliasedBlockAsTwinChannels) {
    const qm::SuiteSettings s = softening({{idx::kSoftAmount, 70.0f}, {idx::kSoftTrans, 60.0f}, {idx::kSoftWarm, 60.0f},
                                           {idx::kSoftAir, 3.0f}, {idx::kSoftMix, 80.0f}});
    test::ModuleHooks<Softener> hooks;
    hooks.prepare = [s](Softener& m) {
        m.prepare(kRate);
        test::switchOnSettled(m, s);
    };
    hooks.process = [](Softener& m, float* const* ch, int n) { m.process({ch[0], ch[1]}, n); };
    hooks.clear = [](Softener& m) { m.reset(); };
    hooks.switchOff = [s](Softener& m) { test::switchOffSettled(m, s); };
    hooks.maxBlock = 256;
    hooks.blockGranule = Softener::kControlFrames;  // control blocks restart at each call
    test::runModuleChecks(hooks, test::moduleInput(2, kRate, 6));

    const auto x = test::moduleInput(1, kRate, 7)[0];
    Softener stereo = startedSoftener(s), mono = startedSoftener(s);
    auto l = x, r = x, m = x;
    test::runPieces(stereo, l, r, 96);
    test::runPieces(mono, m, m, 96);
    EXPECT_EQ(m, l);
}

}  // namespace
