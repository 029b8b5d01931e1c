// The resonance smoother: its bands and weights, what it leaves alone (depth 0, mix 0, quiet
// input), delta as the removed part, how far it lowers one resonance in white noise while the rest
// of the spectrum stays, and the shared checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "rack/Smoother.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/BandGain.h"
#include "support/ModuleChecks.h"
#include "support/RackModuleRun.h"
#include "support/Signals.h"

namespace {

namespace idx = qm::suite_index;
using qm::suite::Smoother;

using test::kRate;

qm::SuiteSettings smoothing(std::initializer_list<std::pair<int, float>> rows) {
    qm::SuiteSettings s = test::suiteSettings(rows);
    s[idx::kSmoothOn] = 1.0f;
    return s;
}

Smoother started(const qm::SuiteSettings& s, double rate = kRate) {
    Smoother m;
    m.prepare(rate);
    test::switchOnSettled(m, s);
    return m;
}

// White noise at -20 dBFS RMS through a +12 dB, Q 8 peak at 1902.7 Hz (band 13's centre), scaled
// by `gain`.
std::vector<float> resonantNoise(std::size_t frames, double gain) {
    auto x = test::whiteNoise(frames, 1.0, 77);
    const double scale = gain * 0.1 / test::rms(x.data(), x.size());
    for (float& v : x) v = static_cast<float>(v * scale);
    qm::BiquadState state;
    qm::processBiquad(qm::designBiquad(qm::kBiquadPeak, kRate, 1902.7, 8.0, 12.0), state, x.data(),
                      static_cast<int>(x.size()));
    return x;
}

TEST(SmootherBands, ActiveBandsLieBelowTheTopOfTheRate) {
    struct Case {
        double rate;
        int bands;
    };
    for (const Case c : {Case{48000.0, 26}, Case{44100.0, 26}, Case{32000.0, 25}, Case{22050.0, 23}}) {
        Smoother m = started(smoothing({{idx::kSmoothTilt, 0.0f}, {idx::kSmoothHi, 18000.0f}}), c.rate);
        EXPECT_EQ(m.activeBands(), c.bands) << c.rate << " Hz";
        for (int b = c.bands; b < Smoother::kBands; ++b) EXPECT_EQ(m.bandWeight(b), 0.0f) << "band " << b;
    }
}

TEST(SmootherBands, WeightsFadeOverHalfOctavesAndTheUpperEdgeStaysAboveTheLower) {
    // From 400 Hz (band 4's centre): half weight there, none a quarter octave below, full a quarter
    // octave above; no tilt.
    Smoother m = started(smoothing({{idx::kSmoothTilt, 0.0f}}));
    EXPECT_FLOAT_EQ(m.bandWeight(4), 0.5f);
    EXPECT_EQ(m.bandWeight(3), 0.0f);
    EXPECT_FLOAT_EQ(m.bandWeight(5), 1.0f);

    // "To" under 1.2 x "From" counts as 1.2 x "From".
    Smoother low = started(smoothing({{idx::kSmoothLo, 4000.0f}, {idx::kSmoothHi, 2000.0f}}));
    Smoother raised = started(smoothing({{idx::kSmoothLo, 4000.0f}, {idx::kSmoothHi, 4800.0f}}));
    float total = 0.0f;
    for (int b = 0; b < Smoother::kBands; ++b) {
        EXPECT_EQ(low.bandWeight(b), raised.bandWeight(b)) << "band " << b;
        total += low.bandWeight(b);
    }
    EXPECT_GT(total, 0.5f) << "bands around 4.4 kHz stay treated";
}

TEST(SmootherNeutral, DepthZeroAndMixZeroLeaveTheSound) {
    const auto x = resonantNoise(48000, 1.0);
    const double peak = test::peakAbs(x.data(), x.size());

    // Depth 0: every coefficient settles at 1 - fastExp2(0), about 1.1e-6 of each band.
    Smoother flat = started(smoothing({{idx::kSmoothDepth, 0.0f}}));
    auto y = x;
    test::runPieces(flat, y, y);
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(double(y[i]) - x[i]));
    EXPECT_LE(worst, 5e-6 * peak);

    Smoother dry = started(smoothing({{idx::kSmoothDepth, 100.0f}, {idx::kSmoothMix, 0.0f}}));
    auto z = x;
    test::runPieces(dry, z, z);
    EXPECT_EQ(z, x);
}

TEST(SmootherNeutral, DeltaIsTheRemovedPart) {
    const auto x = resonantNoise(48000, 1.0);
    Smoother normal = started(smoothing({{idx::kSmoothDepth, 100.0f}}));
    Smoother delta = started(smoothing({{idx::kSmoothDepth, 100.0f}, {idx::kSmoothDelta, 1.0f}}));
    auto l = x, r = x, d = x, e = x;
    test::runPieces(normal, l, r);
    test::runPieces(delta, d, e);
    const double peak = test::peakAbs(x.data(), x.size());
    double removedPeak = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_NEAR(d[i], x[i] - l[i], 1e-6 * peak) << "frame " << i;
        removedPeak = std::max(removedPeak, std::fabs(double(d[i])));
    }
    EXPECT_GT(removedPeak, 0.05 * peak) << "something is removed";
}

// Output over input around a frequency (+-1/12 octave), over 0.5 s after 2 s of the signal.
double changeAtDb(const std::vector<float>& in, const std::vector<float>& out, double hz) {
    const std::size_t from = 96000, n = 24000;
    const double sixth = std::exp2(1.0 / 12.0);
    return test::bandGainDb(in.data() + from, out.data() + from, n, hz / sixth, hz * sixth, kRate);
}

TEST(SmootherResonance, LowersAnIsolatedResonanceAndLeavesTheRest) {
    const auto x = resonantNoise(120000, 1.0);
    struct Case {
        float depth;
        double resonanceDb, toleranceDb;
    };
    for (const Case c : {Case{40.0f, -1.9, 0.6}, Case{100.0f, -9.5, 1.5}}) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth);
        Smoother m = started(smoothing({{idx::kSmoothDepth, c.depth}}));
        auto l = x, r = x;
        test::runPieces(m, l, r);
        EXPECT_NEAR(changeAtDb(x, l, 1902.7), c.resonanceDb, c.toleranceDb);
        if (c.depth == 40.0f) {
            for (double hz : {1000.0, 4000.0, 8000.0}) EXPECT_NEAR(changeAtDb(x, l, hz), 0.0, 0.1) << hz << " Hz";
        }
        EXPECT_EQ(l, r) << "both channels get the same coefficients";
    }

    // 80 dB lower the bands sit under the level gate.
    const auto quiet = resonantNoise(120000, 1e-4);
    Smoother m = started(smoothing({{idx::kSmoothDepth, 100.0f}}));
    auto q = quiet;
    test::runPieces(m, q, q);
    EXPECT_NEAR(changeAtDb(quiet, q, 1902.7), 0.0, 0.001);
}

TEST(SmootherStructure, PassesTheSharedChecksAndTreatsAnAliasedBlockAsTwinChannels) {
    const qm::SuiteSettings s = smoothing({{idx::kSmoothDepth, 80.0f}, {idx::kSmoothMix, 70.0f}});
    test::ModuleHooks<Smoother> hooks;
    hooks.prepare = [s](Smoother& m) {
        m.prepare(kRate);
        test::switchOnSettled(m, s);
    };
    hooks.process = [](Smoother& m, float* const* ch, int n) { m.process({ch[0], ch[1]}, n); };
    hooks.clear = [](Smoother& m) { m.reset(); };
    hooks.switchOff = [s](Smoother& m) { test::switchOffSettled(m, s); };
    hooks.maxBlock = 256;
    test::runModuleChecks(hooks, test::moduleInput(2, kRate, 4));

    const auto x = resonantNoise(24000, 1.0);
    Smoother stereo = started(s), mono = started(s);
    auto l = x, r = x, m = x;
    test::runPieces(stereo, l, r, 100);
    test::runPieces(mono, m, m, 100);
    EXPECT_EQ(m, l);
}

}  // namespace
