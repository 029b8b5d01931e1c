// The rack's leveler: where a steady voice ends up in manual and automatic mode, the gate's hold,
// how the long-term level is learned (plain power mean, the 30 dB rejection, the 2 s wait, the
// learning hold), switching on, and the shared checks.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rack/Leveler.h"
#include "support/ModuleChecks.h"
#include "support/RackModuleRun.h"
#include "support/Signals.h"

namespace {

namespace idx = qm::suite_index;
using qm::suite::Leveler;

using test::kRate;
constexpr std::size_t kLevelerSecond = 48000;

// Steady pink noise: partials every 20 Hz from 200 Hz to 10 kHz with 1/f power and random phases,
// repeating every 50 ms, so that its 200 ms level holds still (plain pink noise wanders by about
// 1 dB over 200 ms, and a ride asked for its full range cannot follow the half above it).
std::vector<float> steadyPink(std::size_t frames, std::uint32_t seed) {
    constexpr std::size_t kPeriod = 2400;
    test::Rng rng(seed);
    std::vector<double> period(kPeriod, 0.0);
    for (std::size_t k = 10; k <= 500; ++k) {
        const double amplitude = 1.0 / std::sqrt(double(k)), phase = 2.0 * M_PI * rng.uniform();
        for (std::size_t i = 0; i < kPeriod; ++i)
            period[i] += amplitude * std::sin(2.0 * M_PI * double((k * i) % kPeriod) / double(kPeriod) + phase);
    }
    double power = 0.0;
    for (double v : period) power += v * v / kPeriod;
    std::vector<float> one(kPeriod);
    for (std::size_t i = 0; i < kPeriod; ++i) one[i] = static_cast<float>(period[i] / std::sqrt(power));
    return test::tiled(one, frames);
}

// Steady pink noise whose level (RMS) changes at the given frames: {from frame, level dB}; a level
// below -200 dB is digital silence.
std::vector<float> steps(std::size_t frames, std::initializer_list<std::pair<std::size_t, double>> levels,
                         std::uint32_t seed) {
    auto x = steadyPink(frames, seed);
    double gain = 0.0;
    auto next = levels.begin();
    for (std::size_t i = 0; i < frames; ++i) {
        while (next != levels.end() && next->first <= i) {
            gain = next->second < -200.0 ? 0.0 : std::pow(10.0, next->second / 20.0);
            ++next;
        }
        x[i] = static_cast<float>(x[i] * gain);
    }
    return x;
}

Leveler preparedLeveler() {
    Leveler l;
    l.prepare(kRate);
    return l;
}

qm::SuiteSettings settings(float automatic, float amountPercent = 100.0f, float gateDb = -45.0f) {
    return test::suiteSettings({{idx::kLevOn, 1.0f},
                                {idx::kLevAuto, automatic},
                                {idx::kLevTarget, -20.0f},
                                {idx::kLevRange, 6.0f},
                                {idx::kLevSpeed, 400.0f},
                                {idx::kLevGate, gateDb},
                                {idx::kLevAmount, amountPercent}});
}

double levelDb(const std::vector<float>& x, std::size_t from, std::size_t to) {
    return test::rmsDb(x.data() + from, to - from);
}

// Manual mode, target -20 dB, range 6 dB: the ride asks for (target - level) x amount, within the
// range, and the output settles there.
TEST(LevelerManual, SteadyVoiceSettlesAtTheTargetWithinTheRange) {
    struct Case {
        double inDb;
        float amountPercent;
        double outDb;
    };
    for (const Case c : {Case{-30.0, 100.0f, -24.0}, Case{-22.0, 100.0f, -20.0}, Case{-14.0, 100.0f, -20.0},
                         Case{-30.0, 50.0f, -25.0}}) {
        SCOPED_TRACE(testing::Message() << c.inDb << " dB at amount " << c.amountPercent);
        Leveler l = preparedLeveler();
        test::switchOnSettled(l, settings(0.0f, c.amountPercent));
        auto left = steps(4 * kLevelerSecond, {{0, c.inDb}}, 3), right = left;
        test::runPieces(l, left, right);
        EXPECT_NEAR(levelDb(left, 3 * kLevelerSecond, 4 * kLevelerSecond), c.outDb, 0.3);
        EXPECT_EQ(left, right);
    }
}

// A drop 5 dB under the gate freezes the ride: the quiet passage keeps the gain of the voice
// before it.
TEST(LevelerManual, PassageUnderTheGateKeepsTheGain) {
    Leveler l = preparedLeveler();
    test::switchOnSettled(l, settings(0.0f));
    const std::size_t drop = 3 * kLevelerSecond;
    const auto x = steps(5 * kLevelerSecond, {{0, -30.0}, {drop, -50.0}}, 5);
    auto y = x;
    test::runPieces(l, y, y);
    const double before = levelDb(y, drop - kLevelerSecond / 2, drop) - levelDb(x, drop - kLevelerSecond / 2, drop);
    const double after = levelDb(y, drop + kLevelerSecond / 4, 5 * kLevelerSecond) - levelDb(x, drop + kLevelerSecond / 4, 5 * kLevelerSecond);
    EXPECT_NEAR(before, 6.0, 0.3);
    EXPECT_NEAR(after, before, 0.1);
}

// Automatic mode rides toward -23 dB while nothing is learned, then toward the voice's own level:
// a voice that stays at one level ends with no gain at all.
TEST(LevelerAutomatic, RidesTowardMinus23UntilTheVoicesOwnLevelIsLearned) {
    Leveler held = preparedLeveler();
    held.learningHold = true;
    test::switchOnSettled(held, settings(1.0f));
    auto quiet = steps(4 * kLevelerSecond, {{0, -27.0}}, 7);
    test::runPieces(held, quiet, quiet);
    EXPECT_NEAR(levelDb(quiet, 3 * kLevelerSecond, 4 * kLevelerSecond), -23.0, 0.3);
    EXPECT_EQ(held.learnedLevelDb, -200.0f);

    Leveler l = preparedLeveler();
    test::switchOnSettled(l, settings(1.0f));
    auto loud = steps(6 * kLevelerSecond, {{0, -15.0}}, 9);
    test::runPieces(l, loud, loud, 0, kLevelerSecond);
    EXPECT_LT(l.gainDb(), -3.0f) << "toward -23 dB at first";
    test::runPieces(l, loud, loud, kLevelerSecond, loud.size());
    EXPECT_NEAR(l.learnedLevelDb, -15.0f, 0.3f);
    EXPECT_NEAR(l.gainDb(), 0.0f, 0.5f);
}

// The learned level is the plain power mean of the accepted 200 ms levels, taken once 2 s are
// counted; levels 30 dB or more under the running maximum are not voice: a longer passage at
// -50 dB after -15 dB changes nothing, a longer one at -40 dB goes on pulling the mean down.
// Learning runs while the module is off, in its own process and in the rack's detector-only pass
// alike.
TEST(LevelerAutomatic, LearnsThePowerMeanOfTheVoice) {
    auto learn = [](double secondDb, std::size_t secondSeconds) {
        const std::size_t frames = (3 + secondSeconds) * kLevelerSecond;
        const auto x = steps(frames, {{0, -15.0}, {3 * kLevelerSecond, secondDb}}, 11);
        Leveler off = preparedLeveler();
        off.applySettings(settings(1.0f, 100.0f, -70.0f), false);
        auto y = x;
        test::runPieces(off, y, y);
        EXPECT_EQ(y, x) << "off passes the audio bit-exact";

        Leveler observed = preparedLeveler();
        observed.applySettings(settings(1.0f, 100.0f, -70.0f), false);
        for (float v : x) observed.detectFrame(v);
        EXPECT_EQ(observed.learnedLevelDb, off.learnedLevelDb);
        EXPECT_EQ(observed.updateCount, off.updateCount);
        return off.learnedLevelDb;
    };
    // 3 s at -15 dB and 3 s at -25 dB: 10 log10((10^-1.5 + 10^-2.5) / 2).
    EXPECT_NEAR(learn(-25.0, 3), -17.597f, 0.3f);
    EXPECT_EQ(learn(-50.0, 6), learn(-50.0, 3));
    EXPECT_LT(learn(-40.0, 6), learn(-40.0, 3) - 1.0f);

    // Nothing is taken before 2 s of voice are counted.
    Leveler early = preparedLeveler();
    for (float v : steps(kLevelerSecond + kLevelerSecond / 2, {{0, -15.0}}, 13)) early.detectFrame(v);
    EXPECT_EQ(early.learnedLevelDb, -200.0f);
    EXPECT_GT(early.updateCount, 0);
}

// Switching on from fully off starts with no gain, whatever the module learned while off, and the
// ride then moves at its speed.
TEST(LevelerAutomatic, SwitchingOnStartsAtZeroGain) {
    Leveler l = preparedLeveler();
    l.applySettings(settings(0.0f), false);
    auto x = steps(3 * kLevelerSecond, {{0, -30.0}}, 15);
    auto y = x;
    test::runPieces(l, y, y, 0, kLevelerSecond);
    l.applySettings(settings(0.0f), true);
    test::runPieces(l, y, y, kLevelerSecond, kLevelerSecond + 256);
    EXPECT_LT(std::fabs(l.gainDb()), 0.05f);
    for (std::size_t i = kLevelerSecond; i < kLevelerSecond + 256; ++i)
        ASSERT_NEAR(y[i], x[i], 1e-3 * std::fabs(x[i]) + 1e-12) << i;
    test::runPieces(l, y, y, kLevelerSecond + 256, x.size());
    EXPECT_NEAR(l.gainDb(), 6.0f, 0.1f);
}

TEST(LevelerStructure, ANaNSampleCountsAsSilence) {
    Leveler a = preparedLeveler(), b = preparedLeveler();
    test::switchOnSettled(a, settings(1.0f));
    test::switchOnSettled(b, settings(1.0f));
    const auto in = test::moduleInput(2, kRate, 31, 4 * kLevelerSecond);
    test::expectNaNCountsAsSilence(a, b, in[0], in[1], 3000, 0);
    EXPECT_EQ(a.learnedLevelDb, b.learnedLevelDb);
    EXPECT_GT(a.learnedLevelDb, -150.0f);
}

TEST(LevelerStructure, PassesTheSharedModuleChecks) {
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channel(s)");
        test::ModuleHooks<Leveler> hooks;
        hooks.prepare = [](Leveler& m) {
            m.prepare(kRate);
            // Manual mode: the learned level survives a reset by design.
            test::switchOnSettled(m, settings(0.0f));
        };
        hooks.process = [channels](Leveler& m, float* const* ch, int n) {
            m.process({ch[0], channels == 2 ? ch[1] : ch[0]}, n);
        };
        hooks.clear = [](Leveler& m) { m.reset(); };
        hooks.switchOff = [](Leveler& m) { test::switchOffSettled(m, settings(0.0f)); };
        hooks.maxBlock = 256;
        test::runModuleChecks(hooks, test::moduleInput(channels, kRate, 19));
    }
}

}  // namespace
