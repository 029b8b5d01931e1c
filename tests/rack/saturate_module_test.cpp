// The rack's saturate module: its 39-frame delay, the automatic drive it derives from the learned
// level (measured as the distortion it causes against the manual drive), how the peak statistics
// learn and restore, the switch-on fade, and the shared checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "rack/SaturateModule.h"
#include "support/ModuleChecks.h"
#include "support/RackModuleRun.h"
#include "support/Signals.h"

namespace {

namespace idx = qm::suite_index;
using qm::suite::SaturateModule;

using test::kRate;
constexpr std::size_t kSaturateSecond = 48000;
constexpr int kWindow = 960;  // 20 ms

SaturateModule preparedSaturate() {
    SaturateModule m;
    m.prepare(kRate);
    return m;
}

qm::SuiteSettings saturateSettings(float automatic, float drive = 1.0f, float amountPercent = 40.0f) {
    return test::suiteSettings(
        {{idx::kSatOn, 1.0f}, {idx::kSatAuto, automatic}, {idx::kSatDrive, drive}, {idx::kSatAmount, amountPercent}});
}

// Harmonic distortion of a 1 kHz tone in dB: harmonics 2..10 against the fundamental over the last
// 0.1 s (100 whole cycles).
double thdDb(const std::vector<float>& y) {
    const float* x = y.data() + y.size() - 4800;
    const double fundamental = std::norm(test::dftAt(x, 4800, 1000.0, kRate));
    double harmonics = 0.0;
    for (int k = 2; k <= 10; ++k) harmonics += std::norm(test::dftAt(x, 4800, 1000.0 * k, kRate));
    return 10.0 * std::log10(harmonics / fundamental);
}

// The tone through a module switched on with the given saturateSettings.
double toneThdDb(SaturateModule& m, const qm::SuiteSettings& s, const std::vector<float>& tone) {
    test::switchOnSettled(m, s);
    auto y = tone;
    test::runPieces(m, y, y);
    return thdDb(y);
}

TEST(SaturateDrive, AutomaticDriveMeetsTheAmountsPointOfTheCurve) {
    struct Case {
        float levelDb, amountPercent, drive;
    };
    // 0.4 x (0.35 + 0.0165 x amount) / 10^(L/20), within 0.2 .. 6; nothing learned reads as -8 dB.
    for (const Case c : {Case{-200.0f, 40.0f, 1.01481f}, Case{-20.0f, 40.0f, 4.04f}, Case{-20.0f, 100.0f, 6.0f},
                         Case{-20.0f, 0.0f, 1.4f}, Case{0.0f, 0.0f, 0.2f}}) {
        SCOPED_TRACE(testing::Message() << c.levelDb << " dB at amount " << c.amountPercent);
        SaturateModule m = preparedSaturate();
        m.applySettings(saturateSettings(1.0f, 1.0f, c.amountPercent), false);
        EXPECT_NEAR(m.automaticDrive(c.levelDb), c.drive, 1e-4f);
    }
}

// With nothing learned the automatic drive distorts a -20 dBFS tone as the manual drive 1.0148 does;
// after 2 s of it the learned level is its 20 ms peak and the drive has moved to 0.404 / peak.
TEST(SaturateDrive, AutomaticDriveDistortsAsTheManualDriveItStandsFor) {
    const auto tone = test::sine(1000.0, kRate, 2 * kSaturateSecond, 0.1);

    SaturateModule held = preparedSaturate();
    held.learningHold = true;
    const double heldThd = toneThdDb(held, saturateSettings(1.0f), tone);
    SaturateModule manual = preparedSaturate();
    EXPECT_NEAR(heldThd, toneThdDb(manual, saturateSettings(0.0f, 1.0148f), tone), 0.2);
    EXPECT_EQ(held.learnedLevelDb, -200.0f);

    SaturateModule learning = preparedSaturate();
    const double learnedThd = toneThdDb(learning, saturateSettings(1.0f), tone);
    const float levelDb = learning.learnedLevelDb;
    EXPECT_NEAR(levelDb, -20.0f, 1.0f);
    EXPECT_FLOAT_EQ(learning.driveCurrent, learning.automaticDrive(levelDb));
    SaturateModule same = preparedSaturate();
    const float drive = 0.404f / std::pow(10.0f, levelDb / 20.0f);
    EXPECT_NEAR(learnedThd, toneThdDb(same, saturateSettings(0.0f, drive), tone), 0.2);
    EXPECT_GT(learnedThd, heldThd + 6.0) << "four times the drive";
}

// Off, the audio passes undelayed and bit-exact while the peaks are learned all the same; on, the
// output is the input delayed by the Saturator's 39 frames.
TEST(SaturateSignal, OffPassesUntouchedOnDelaysBy39Frames) {
    const auto noise = test::whiteNoise(kSaturateSecond + kSaturateSecond / 2, 0.1, 21);

    SaturateModule off = preparedSaturate();
    auto y = noise;
    test::runPieces(off, y, y);
    EXPECT_EQ(y, noise);
    EXPECT_NEAR(off.learnedLevelDb, -20.0f, 1.0f) << "learned while off";

    SaturateModule on = preparedSaturate();
    test::switchOnSettled(on, saturateSettings(0.0f));
    auto left = noise, right = noise;
    test::runPieces(on, left, right);
    EXPECT_EQ(left, right);
    int bestLag = -1;
    double best = 0.0;
    for (int lag = 0; lag < 100; ++lag) {
        double c = 0.0;
        for (std::size_t i = 200; i < 24000; ++i) c += double(left[i + static_cast<std::size_t>(lag)]) * noise[i];
        if (c > best) best = c, bestLag = lag;
    }
    EXPECT_EQ(bestLag, SaturateModule{}.latency());
    EXPECT_EQ(bestLag, 39);
}

// The run form against the frame form, over odd call lengths and a signal whose peaks lie in either
// channel, are negative, or are not finite (NaN counts as 0, infinity as the bound).
TEST(SaturateLearning, RunsLearnWhatFrameByFrameLearns) {
    auto left = test::whiteNoise(3 * kSaturateSecond, 0.05, 31);
    auto right = test::whiteNoise(3 * kSaturateSecond, 0.02, 32);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const float swell = 0.2f + 0.8f * static_cast<float>((i / 4000) % 5) / 4.0f;
        left[i] *= swell;
        right[i] *= swell;
        if (i % 997 == 5) right[i] = -0.9f * swell;
        if (i % 4001 == 7) left[i] = std::numeric_limits<float>::quiet_NaN();
    }
    left[100000] = std::numeric_limits<float>::infinity();
    right[130001] = -std::numeric_limits<float>::infinity();
    SaturateModule frames = preparedSaturate(), runs = preparedSaturate();
    for (std::size_t i = 0; i < left.size(); ++i) frames.trackFrame(left[i], right[i]);
    const int lengths[] = {1, 3, 256, 7, 1000, 64};
    for (std::size_t pos = 0, k = 0; pos < left.size(); ++k) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(lengths[k % 6]), left.size() - pos));
        runs.trackRun(left.data() + pos, right.data() + pos, n);
        pos += static_cast<std::size_t>(n);
    }
    ASSERT_GT(frames.learnedLevelDb, -150.0f) << "learned a level";
    EXPECT_EQ(runs.learnedLevelDb, frames.learnedLevelDb);
    EXPECT_EQ(runs.runningMaxDb, frames.runningMaxDb);
    EXPECT_EQ(runs.histogramTotal, frames.histogramTotal);
    for (int b = 0; b < SaturateModule::kBins; ++b) EXPECT_EQ(runs.peakHistogram[b], frames.peakHistogram[b]) << "bin " << b;
}

// A restored level is three counts in its bin, so the first new percentile comes at the 47th
// accepted window after it; from peaks at -29.5 dB: the 90th percentile of 3 x -18 dB and
// 47 x -29.5 dB is -30 + 45 / 47 dB.
TEST(SaturateLearning, RestoreSeedsThreeCountsAndTheFirstPercentileFollowsAfter47Windows) {
    SaturateModule m = preparedSaturate();
    m.applySettings(saturateSettings(1.0f), false);
    m.restoreLearned(-18.0f);
    EXPECT_EQ(m.learnedLevelDb, -18.0f);
    EXPECT_EQ(m.runningMaxDb, -18.0f);
    EXPECT_EQ(m.peakHistogram[76], 3.0f);
    EXPECT_EQ(m.histogramTotal, 3.0f);
    EXPECT_EQ(m.driveTarget, m.automaticDrive(-18.0f));

    const float peak = std::pow(10.0f, -29.5f / 20.0f);
    auto window = [&] {
        for (int i = 0; i < kWindow; ++i) m.trackFrame(i % 2 ? peak : -peak, 0.0f);
    };
    for (int w = 0; w < 46; ++w) window();
    EXPECT_EQ(m.learnedLevelDb, -18.0f);
    window();
    EXPECT_NEAR(m.learnedLevelDb, -30.0f + 45.0f / 47.0f, 1e-4f);
    EXPECT_EQ(m.driveTarget, m.automaticDrive(m.learnedLevelDb));

    // Out of range: nothing learned, and the drive of nothing learned.
    m.restoreLearned(10.0f);
    EXPECT_EQ(m.learnedLevelDb, -200.0f);
    EXPECT_EQ(m.histogramTotal, 0.0f);
    EXPECT_NEAR(m.driveTarget, 1.01481f, 1e-4f);

    // Windows under -60 dB, or 30 dB under the running maximum (which falls 1 dB/s meanwhile), are
    // not voice.
    m.restoreLearned(-18.0f);
    for (const float quietDb : {-61.0f, -49.0f}) {
        const float q = std::pow(10.0f, quietDb / 20.0f);
        for (int i = 0; i < 40 * kWindow; ++i) m.trackFrame(q, q);
        EXPECT_EQ(m.histogramTotal, 3.0f) << quietDb << " dB";
    }
    EXPECT_NEAR(m.runningMaxDb, -18.8f, 1e-4f) << "fell only while the -49 dB windows came";
}

// Switching on mid-stream blends the undelayed input into the saturated output over 15 ms without
// a click.
TEST(SaturateSignal, SwitchingOnMidStreamFadesWithoutAClick) {
    const auto x = test::sine(440.0, kRate, kSaturateSecond / 2, 0.5);
    SaturateModule m = preparedSaturate();
    m.applySettings(saturateSettings(0.0f, 4.0f), false);
    auto y = x;
    const std::size_t on = 10000;
    test::runPieces(m, y, y, 0, on);
    m.applySettings(saturateSettings(0.0f, 4.0f), true);
    test::runPieces(m, y, y, on, on + 512);
    EXPECT_GT(m.ramp.current, 0.5f);
    EXPECT_LT(m.ramp.current, 1.0f);
    test::runPieces(m, y, y, on + 512, y.size());
    EXPECT_EQ(m.ramp.current, 1.0f);

    auto largestStep = [](const std::vector<float>& v) {
        double s = 0.0;
        for (std::size_t i = 1; i < v.size(); ++i) s = std::max(s, double(std::fabs(v[i] - v[i - 1])));
        return s;
    };
    EXPECT_TRUE(std::equal(y.begin(), y.begin() + on, x.begin()));
    EXPECT_LE(largestStep(y), 1.5 * largestStep(x));
}

// Also in the oversampled path's DC blocker and air filters, which would keep a NaN for good.
TEST(SaturateStructure, ANaNSampleCountsAsSilence) {
    const auto on = test::suiteSettings({{idx::kSatOn, 1.0f}, {idx::kSatMix, 100.0f}, {idx::kSatAir, 50.0f}});
    SaturateModule a = preparedSaturate(), b = preparedSaturate();
    test::switchOnSettled(a, on);
    test::switchOnSettled(b, on);
    const auto in = test::moduleInput(2, kRate, 37, 2 * kSaturateSecond);
    test::expectNaNCountsAsSilence(a, b, in[0], in[1], 3000, 39);
    EXPECT_EQ(a.learnedLevelDb, b.learnedLevelDb);
    EXPECT_GT(a.learnedLevelDb, -150.0f);
}

TEST(SaturateStructure, PassesTheSharedModuleChecks) {
    const auto on = test::suiteSettings({{idx::kSatOn, 1.0f},
                                         {idx::kSatAuto, 0.0f},  // the learned level survives a reset by design
                                         {idx::kSatDrive, 3.0f},
                                         {idx::kSatMix, 100.0f},
                                         {idx::kSatAir, 50.0f},
                                         {idx::kSatType, 2.0f}});
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channel(s)");
        test::ModuleHooks<SaturateModule> hooks;
        hooks.make = [] { return std::make_unique<SaturateModule>(); };
        hooks.prepare = [on](SaturateModule& m) {
            m.prepare(kRate);
            test::switchOnSettled(m, on);
        };
        hooks.process = [channels](SaturateModule& m, float* const* ch, int n) {
            m.process({ch[0], channels == 2 ? ch[1] : ch[0]}, n);
        };
        hooks.clear = [](SaturateModule& m) { m.reset(); };
        hooks.switchOff = [on](SaturateModule& m) { test::switchOffSettled(m, on); };
        hooks.maxBlock = 256;
        test::runModuleChecks(hooks, test::moduleInput(channels, kRate, 23));
    }
}

}  // namespace
