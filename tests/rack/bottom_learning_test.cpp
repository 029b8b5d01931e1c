// The low-end control's listening side: the level statistics behind its noise floor, voice detection,
// the analysis bank, the learned band histograms with their two slots, the decisions that back off
// the boosts and cut the mud, and its share of the learned profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/FloatMode.h"
#include "rack/BandHistogram.h"
#include "rack/BottomControl.h"
#include "rack/BottomLevelStats.h"
#include "support/FusedArithmetic.h"
#include "support/ModuleChecks.h"
#include "support/RackModuleRun.h"
#include "support/Signals.h"
#include "support/SungTake.h"

namespace {

namespace idx = qm::suite_index;
using qm::suite::BandHistogram;
using qm::suite::BottomControl;
using qm::suite::BottomLevelStats;

using test::kRate;
constexpr std::size_t kLearningSecond = 48000;
constexpr int kTicksPerSecond = 3000;

std::unique_ptr<BottomControl> preparedLearning() {
    auto m = std::make_unique<BottomControl>();
    m->prepare(kRate);
    return m;
}

qm::SuiteSettings learningSettings(std::initializer_list<std::pair<int, float>> rows) {
    qm::SuiteSettings s = test::suiteSettings({{idx::kBotOn, 1.0f}, {idx::kBotAuto, 0.0f}});
    for (const auto& [row, value] : rows) s[row] = value;
    return s;
}

// Syllable timing: `voice(i)` gated at 4 Hz (125 ms on, 125 ms off) for a second, then a 500 ms
// pause, over noise at -80 dBFS.
template <class Voice>
std::vector<float> syllablesOf(std::size_t frames, Voice voice) {
    auto x = test::whiteNoise(frames, 1e-4, 77);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t inCycle = i % (kLearningSecond + kLearningSecond / 2);
        const bool on = inCycle < kLearningSecond && (inCycle / 6000) % 2 == 0;
        if (on) x[i] += voice(i);
    }
    return x;
}

// Syllables of a 150 Hz sawtooth at -20 dBFS. `extra(i)` is added inside the syllables from `from` on.
template <class Extra>
std::vector<float> syllables(std::size_t frames, std::size_t from, Extra extra) {
    return syllablesOf(frames, [&](std::size_t i) {
        const double phase = std::fmod(150.0 * double(i) / kRate, 1.0);
        return static_cast<float>(0.1 * (2.0 * phase - 1.0)) + (i >= from ? extra(i) : 0.0f);
    });
}

std::vector<float> syllables(std::size_t frames) {
    return syllables(frames, frames, [](std::size_t) { return 0.0f; });
}

// Whether frame i is 60 ms or more into a syllable (the voice is present there).
bool midSyllable(std::size_t i) {
    const std::size_t inCycle = i % (kLearningSecond + kLearningSecond / 2);
    return inCycle < kLearningSecond && (inCycle / 6000) % 2 == 0 && inCycle % 6000 >= 2880;
}

// Runs the signal in 256-frame pieces (one channel passed twice), calling `each(frame end)` after each.
template <class Each>
void runWatching(BottomControl& m, std::vector<float>& x, Each each) {
    for (std::size_t pos = 0; pos < x.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, x.size() - pos));
        m.process(qm::StereoBlock{&x[pos], &x[pos]}, n);
        each(pos + static_cast<std::size_t>(n));
    }
}

// ---------------------------------------------------------------------------------------------
// Level statistics, driven tick by tick

TEST(BottomLevelStats, TickCountsFollowTheRate) {
    struct Case {
        int ticksPerSecond, quarter, period, shift, hold;
    };
    for (const Case c : {Case{3000, 750, 75, 750, 180}, Case{2756, 689, 69, 689, 165}}) {
        BottomLevelStats s;
        s.prepare(c.ticksPerSecond);
        EXPECT_EQ(s.ticksPerSecond, c.ticksPerSecond);
        EXPECT_EQ(s.ticksPerQuarter, c.quarter);
        EXPECT_EQ(s.ticksPerPeriod, c.period);
        EXPECT_EQ(s.ticksPerShift, c.shift);
        EXPECT_EQ(s.holdLength, c.hold);
    }
}

// Feeds `ticks` ticks of one power; returns the tick (counted from the start of this call) at which
// `when` first held, or -1.
template <class When>
int feed(BottomLevelStats& s, int ticks, float powerDb, When when, float slowPeakDb = 0.0f) {
    const float power = std::pow(10.0f, powerDb / 10.0f);
    for (int t = 1; t <= ticks; ++t) {
        s.update(false, power, slowPeakDb);
        if (when(s)) return t;
    }
    return -1;
}

bool hasCandidate(const BottomLevelStats& s, float levelDb) {
    return std::any_of(std::begin(s.candidates), std::end(s.candidates),
                       [&](float c) { return std::fabs(c - levelDb) < 0.01f; });
}

// A level that jumps by 6 dB every period never holds still long enough.
void unsteady(BottomLevelStats& s, int ticks) {
    for (int t = 0; t < ticks; ++t) s.update(false, (t / 75) % 2 ? 1e-2f : 2.5e-3f, 0.0f);
}

// Steady noise 40 dB under the peaks: a candidate after six steady periods (150 ms), the floor seven
// quarter-second shifts later.
TEST(BottomLevelStats, SteadyLevelBecomesCandidateThenFloor) {
    BottomLevelStats s;
    s.prepare(kTicksPerSecond);
    unsteady(s, kTicksPerSecond);  // past the start's hold, at a period boundary
    const int candidateTick = feed(s, kTicksPerSecond, -40.0f, [](const auto& st) { return hasCandidate(st, -40.0f); });
    EXPECT_EQ(candidateTick, 6 * 75);
    const int floorTick = feed(s, 3 * kTicksPerSecond, -40.0f,
                               [](const auto& st) { return std::fabs(st.twelveSecondFloor() + 40.0f) < 0.01f; });
    EXPECT_GE(floorTick, 1500 * kTicksPerSecond / 1000);
    EXPECT_LE(floorTick, 1750 * kTicksPerSecond / 1000);
}

// 10 dB under a known floor a level is a dip or a gap: it needs 2 s (80 periods) of steadiness.
TEST(BottomLevelStats, DipUnderAKnownFloorNeedsTwoSeconds) {
    BottomLevelStats s;
    s.prepare(kTicksPerSecond);
    unsteady(s, kTicksPerSecond);
    feed(s, 3 * kTicksPerSecond, -40.0f, [](const auto&) { return false; });
    ASSERT_NEAR(s.twelveSecondFloor(), -40.0f, 0.01f);
    unsteady(s, 150);
    const int tick = feed(s, 3 * kTicksPerSecond, -50.0f, [](const auto& st) { return hasCandidate(st, -50.0f); });
    EXPECT_EQ(tick, 80 * 75);
}

// Silence clears the candidates and holds the next 60 ms out: a level steady since the silence ended
// counts from the first period that starts after the hold.
TEST(BottomLevelStats, SilenceStartsTheHold) {
    BottomLevelStats s;
    s.prepare(kTicksPerSecond);
    unsteady(s, kTicksPerSecond);
    feed(s, 600, -40.0f, [](const auto&) { return false; });
    ASSERT_TRUE(hasCandidate(s, -40.0f));
    for (int t = 0; t < 100; ++t) s.update(true, 0.0f, 0.0f);
    EXPECT_FALSE(hasCandidate(s, -40.0f)) << "the silence cleared the candidates";
    // Ticks 1..180 are held: periods ending at 75, 150 and 225 do not count, the run starts at 226.
    const int tick = feed(s, kTicksPerSecond, -30.0f, [](const auto& st) { return hasCandidate(st, -30.0f); });
    EXPECT_EQ(tick, 225 + 6 * 75);
    EXPECT_GE(s.twelveSecondFloor(), -40.0f) << "nothing under the steady levels";
}

// ---------------------------------------------------------------------------------------------
// Listening

// A single-frame gap never counts as silence: the module's hold starts after more than 15 frames
// under 1e-7 (31 frames hold at least one tick there).
TEST(BottomListening, SixteenSilentFramesStartTheHold) {
    for (const int gap : {15, 31}) {
        auto m = preparedLearning();
        auto x = test::whiteNoise(kLearningSecond, 0.05, 4);
        test::runPieces(*m, x, x);
        ASSERT_EQ(m->levelStats().holdCountdown, 0);
        std::vector<float> zeros(static_cast<std::size_t>(gap), 0.0f);
        test::runPieces(*m, zeros, zeros);
        EXPECT_EQ(m->levelStats().holdCountdown > 0, gap > 15) << gap << " silent frames";
    }
}

// Voice active turns on above floor + 8 dB and off below floor + 4 dB (a 1 kHz tone: its level is
// exact). The tone at -60 dBFS for 3.5 s becomes the floor.
TEST(BottomListening, VoiceActiveHasHysteresisAroundTheFloor) {
    auto m = preparedLearning();
    // Every stretch is whole cycles of the tone (48 frames), so the level steps without a click.
    auto run = [&](double levelDb, double seconds) {
        auto x = test::sine(1000.0, kRate, static_cast<std::size_t>(seconds * kRate), std::pow(10.0, levelDb / 20.0));
        test::runPieces(*m, x, x);
        return m->voiceActive();
    };
    EXPECT_TRUE(run(-60.0, 0.5)) << "no floor yet";
    EXPECT_FALSE(run(-60.0, 3.0)) << "the tone is the floor now";
    ASSERT_TRUE(m->floorValid());
    const float floorDb = m->floorDb();
    EXPECT_FALSE(run(-54.0, 0.5)) << "6 dB over the floor does not switch on";
    EXPECT_TRUE(run(-50.0, 0.5)) << "10 dB over switches on";
    EXPECT_TRUE(run(-54.0, 0.5)) << "6 dB over keeps it on";
    EXPECT_FALSE(run(-57.5, 0.5)) << "2.5 dB over switches off";
    EXPECT_EQ(m->floorDb(), floorDb);
}

// A voice with one channel inverted cancels in the mid; the analysis moves to the side and hears it.
// A mono voice stays on the mid.
TEST(BottomListening, InvertedChannelIsHeardThroughTheSide) {
    for (const bool inverted : {true, false}) {
        auto m = preparedLearning();
        auto left = test::sine(200.0, kRate, kLearningSecond / 4, 0.1), right = left;
        if (inverted)
            for (float& v : right) v = -v;
        test::runPieces(*m, left, right);
        EXPECT_EQ(m->sideSelected(), inverted);
        EXPECT_TRUE(m->voiceActive()) << (inverted ? "inverted" : "mono");
    }
}

// The low band is an eighth-order Butterworth at 1.45 x boom: |H|^2 = 1 / (1 + (W / Wc)^16) with the
// prewarped W = tan(pi f / fs), fs the rate of its group means.
TEST(BottomListening, LowBandIsAnEighthOrderButterworth) {
    constexpr double kLowRate = kRate / BottomControl::kLowBandDecimation;
    auto m = preparedLearning();
    test::switchOnSettled(*m, learningSettings({{idx::kBotBoomHz, 150.0f}}));
    qm::SvfSection sections[4];
    std::copy(m->analysisLowBand(), m->analysisLowBand() + 4, sections);
    for (auto& s : sections) s.reset();
    std::vector<float> ir(8192, 0.0f);
    for (std::size_t i = 0; i < ir.size(); ++i) {
        float x = i == 0 ? 1.0f : 0.0f;
        for (auto& s : sections) x = s.process(x).lp;
        ir[i] = x;
    }
    const double wc = std::tan(std::numbers::pi * 1.45 * 150.0 / kLowRate);
    for (double f : {50.0, 150.0, 200.0, 217.5, 240.0, 300.0, 400.0}) {
        const double w = std::tan(std::numbers::pi * f / kLowRate) / wc;
        const double want = -10.0 * std::log10(1.0 + std::pow(w, 16.0));
        const double got =
            20.0 * std::log10(std::abs(test::dftAt(ir.data(), ir.size(), f, kLowRate)) * 0.5 * double(ir.size()));
        EXPECT_NEAR(got, want, 0.01) << f << " Hz";
    }
}

// The low band hears the voice band's means over groups of frames: tones that would fold onto the
// bass at the low band's rate stay far under the levels a voice learns (-10..+15 dB).
TEST(BottomListening, TonesNearTheLowBandsRateStayOutOfIt) {
    for (const double hz : {11800.0, 12000.0, 23900.0}) {
        auto m = preparedLearning();
        auto left = test::sine(hz, kRate, kLearningSecond / 4, 0.3), right = left;
        test::runPieces(*m, left, right);
        EXPECT_LT(m->relativeLevels()[0], -30.0f) << hz << " Hz";
    }
}

// ---------------------------------------------------------------------------------------------
// Histograms

TEST(BottomHistogram, OneBinGivesPercentilesInsideItInterpolated) {
    BandHistogram h;
    h.add(-10.3f, 2.0f);  // bin [-10.5, -10)
    EXPECT_FLOAT_EQ(h.percentile(0.5f), -10.25f);
    EXPECT_FLOAT_EQ(h.percentile(0.1f), -10.45f);
    EXPECT_FLOAT_EQ(h.percentile(0.95f), -10.025f);
    BandHistogram empty;
    EXPECT_EQ(empty.percentile(0.5f), 0.0f);
    for (const float level : {-100.0f, 100.0f, std::nanf("")}) {
        BandHistogram edge;
        edge.add(level, 1.0f);
        EXPECT_EQ(edge.total, 1.0f);
        EXPECT_EQ(edge.bins[level > 0.0f ? BandHistogram::kBins - 1 : 0], 1.0f) << level;
    }
}

// A rebuilt histogram has its five points at the five levels; levels that are out of range or not
// ascending leave it empty.
TEST(BottomHistogram, RebuildPutsTheFivePointsAtTheLevels) {
    const float levels[5] = {-20.3f, -12.0f, -7.7f, -5.0f, -3.9f};
    BandHistogram h;
    h.rebuild(levels, 12.0f);
    EXPECT_NEAR(h.total, 12.0f, 1e-4f);
    float out[5];
    h.capturePercentiles(out);
    for (int p = 0; p < 5; ++p) EXPECT_NEAR(out[p], levels[p], 0.5f) << p;
    const float descending[5] = {10.0f, 5.0f, 0.0f, -5.0f, -10.0f};
    const float outOfRange[5] = {-50.0f, -12.0f, -7.7f, -5.0f, -3.9f};
    for (const float* bad : {descending, outOfRange}) {
        h.rebuild(bad, 12.0f);
        EXPECT_EQ(h.total, 0.0f);
    }
}

// ---------------------------------------------------------------------------------------------
// Slots and the profile

// Learning moves to the other slot when the boom moves by more than 5/24 octave; the profile keeps
// the established slot until the new one has 5 s; coming back within 1/6 octave returns to it.
TEST(BottomSlots, LearningFollowsTheFrequenciesAndTheProfileWaitsForFiveSeconds) {
    auto m = preparedLearning();
    test::switchOffSettled(*m, learningSettings({{idx::kBotBoomHz, 120.0f}}));
    auto x = syllables(30 * kLearningSecond);
    test::runPieces(*m, x, x);
    ASSERT_EQ(m->establishedSlot(), 0);
    ASSERT_GT(m->slot(0).seconds, 5.0);
    float profile[BottomControl::kPercentileFloats];
    m->capturePercentiles(profile);
    EXPECT_NEAR(profile[31], 120.0f, 0.5f);

    test::switchOffSettled(*m, learningSettings({{idx::kBotBoomHz, 160.0f}}));  // 0.42 octave up
    x = syllables(3 * kLearningSecond);
    test::runPieces(*m, x, x);
    EXPECT_EQ(m->workingSlot(), 1);
    EXPECT_EQ(m->establishedSlot(), 0);
    EXPECT_GT(m->slot(1).seconds, 0.5);
    m->capturePercentiles(profile);
    EXPECT_NEAR(profile[31], 120.0f, 0.5f) << "the profile keeps the old slot";

    test::switchOffSettled(*m, learningSettings({{idx::kBotBoomHz, 130.0f}}));  // within 1/6 octave of 120
    x = syllables(kLearningSecond);
    test::runPieces(*m, x, x);
    EXPECT_EQ(m->workingSlot(), 0);

    test::switchOffSettled(*m, learningSettings({{idx::kBotBoomHz, 160.0f}}));
    x = syllables(30 * kLearningSecond);
    test::runPieces(*m, x, x);
    EXPECT_EQ(m->establishedSlot(), 1) << "5 s learned at the new frequency";
    m->capturePercentiles(profile);
    EXPECT_NEAR(profile[31], 160.0f, 0.5f);
}

// An established slot younger than 2 s is restarted at the new frequencies rather than kept.
TEST(BottomSlots, YoungEstablishedSlotIsRestarted) {
    auto m = preparedLearning();
    test::switchOffSettled(*m, learningSettings({{idx::kBotBoomHz, 120.0f}}));
    auto x = syllables(4 * kLearningSecond);
    test::runPieces(*m, x, x);
    ASSERT_GT(m->slot(0).seconds, 0.0);
    ASSERT_LT(m->slot(0).seconds, 2.0);
    test::switchOffSettled(*m, learningSettings({{idx::kBotBoomHz, 200.0f}}));
    x = syllables(3 * kLearningSecond);
    test::runPieces(*m, x, x);
    EXPECT_EQ(m->workingSlot(), 0);
    EXPECT_EQ(m->establishedSlot(), 0);
    EXPECT_EQ(m->slot(1).seconds, 0.0);
    EXPECT_NEAR(std::exp(m->slot(0).lnBoom), 200.0f, 0.5f);
}

// Capture, restore into a fresh module, capture again: the 30 levels within one bin, the seconds and
// the frequencies as they were. The restored weight is the seconds, at most 30.
TEST(BottomProfile, CaptureRestoreCaptureRoundTrips) {
    auto learned = preparedLearning();
    test::switchOffSettled(*learned, learningSettings({}));
    auto x = syllables(15 * kLearningSecond);
    test::runPieces(*learned, x, x);
    float first[BottomControl::kPercentileFloats], second[BottomControl::kPercentileFloats];
    learned->capturePercentiles(first);
    ASSERT_GT(first[30], 2.0f);

    auto fresh = preparedLearning();
    fresh->restorePercentiles(first);
    fresh->capturePercentiles(second);
    for (int i = 0; i < 30; ++i) EXPECT_NEAR(second[i], first[i], 0.5f) << "level " << i;
    EXPECT_EQ(second[30], first[30]);
    EXPECT_NEAR(second[31], first[31], 1e-3f * first[31]);
    EXPECT_NEAR(second[32], first[32], 1e-3f * first[32]);
    EXPECT_TRUE(fresh->slot(0).valid);

    for (const auto& [seconds, weight] : {std::pair{12.0f, 12.0f}, std::pair{300.0f, 30.0f}}) {
        float in[BottomControl::kPercentileFloats];
        std::copy(first, first + 33, in);
        in[30] = seconds;
        fresh->restorePercentiles(in);
        for (int h = 0; h < 6; ++h) EXPECT_NEAR(fresh->slot(0).histograms[h].total, weight, 1e-3f * weight);
        EXPECT_EQ(fresh->slot(0).seconds, seconds);
    }
}

// Descending levels leave the slot empty and not valid; out-of-range frequencies keep the levels but
// not the frequencies.
TEST(BottomProfile, BadLevelsEmptyTheSlotBadFrequenciesUntieIt) {
    float in[BottomControl::kPercentileFloats] = {};
    for (int h = 0; h < 6; ++h)
        for (int p = 0; p < 5; ++p) in[5 * h + p] = -20.0f + 3.0f * float(p);
    in[30] = 10.0f;
    in[31] = 130.0f;
    in[32] = 1500.0f;
    auto m = preparedLearning();
    m->restorePercentiles(in);
    EXPECT_FALSE(m->slot(0).valid);
    EXPECT_EQ(m->slot(0).seconds, 10.0);
    float out[BottomControl::kPercentileFloats];
    m->capturePercentiles(out);
    EXPECT_NEAR(out[0], -20.0f, 0.5f);
    EXPECT_EQ(out[31], 0.0f);
    EXPECT_EQ(out[32], 0.0f);

    in[7] = -30.0f;  // body band no longer ascending
    in[32] = 400.0f;
    m->restorePercentiles(in);
    EXPECT_FALSE(m->slot(0).valid);
    EXPECT_EQ(m->slot(0).seconds, 0.0);
    for (int h = 0; h < 6; ++h) EXPECT_EQ(m->slot(0).histograms[h].total, 0.0f);
}

// Switched off, the module keeps listening and learning: its percentiles and voice flag move while
// the audio passes untouched.
TEST(BottomProfile, LearnsWhileOff) {
    auto m = preparedLearning();
    test::switchOffSettled(*m, learningSettings({{idx::kBotOn, 0.0f}}));
    const auto input = syllables(9 * kLearningSecond);
    auto x = input;
    bool sawActive = false, sawInactive = false;
    runWatching(*m, x, [&](std::size_t) {
        sawActive = sawActive || m->voiceActive();
        sawInactive = sawInactive || !m->voiceActive();
    });
    EXPECT_EQ(x, input);
    EXPECT_TRUE(sawActive && sawInactive);
    EXPECT_GT(m->slot(0).seconds, 1.0);
    EXPECT_NE(m->percentiles()[0], 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Decisions

// The boom alone (no even, mud, body, warmth or low cut): during the syllables the boost at 120 Hz is
// the setting. With "bot_even" at 100 and syllables bass-heavier than what was learned, the boom bell
// backs off (never above the setting).
TEST(BottomDecisions, BoomBacksOffWhenTheLowEndIsAlreadyStrong) {
    const auto s = [](float evenPercent) {
        return learningSettings({{idx::kBotEven, evenPercent}, {idx::kBotMud, 0.0f}, {idx::kBotBody, 0.0f},
                         {idx::kBotWarmth, 0.0f}, {idx::kBotCut, 20.0f}, {idx::kBotBoom, 4.0f},
                         {idx::kBotBoomHz, 120.0f}});
    };
    {
        auto m = preparedLearning();
        test::switchOnSettled(*m, s(0.0f));
        auto x = syllables(6 * kLearningSecond);
        int count = 0;
        runWatching(*m, x, [&](std::size_t end) {
            if (end < 3 * kLearningSecond || !midSyllable(end)) return;
            ++count;
            EXPECT_NEAR(m->magnitudeDb(120.0), 4.0, 0.3) << "at frame " << end;
        });
        EXPECT_GT(count, 10);
    }
    // Learned for 3 s (full confidence), then held; syllables with a strong 120 Hz tone lift the low
    // band above what was learned, and the boom bell backs off.
    auto m = preparedLearning();
    test::switchOnSettled(*m, s(100.0f));
    auto x = syllables(20 * kLearningSecond);
    std::size_t pos = 0;
    for (; pos < x.size() && m->slot(m->workingSlot()).seconds < 3.0; pos += 16)
        m->process(qm::StereoBlock{&x[pos], &x[pos]}, 16);
    ASSERT_LT(pos, x.size());
    m->learningHold = true;
    auto bassy = syllables(3 * kLearningSecond, 0, [](std::size_t i) {
        return static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 120.0 * double(i) / kRate));
    });
    double lowest = 4.0;
    runWatching(*m, bassy, [&](std::size_t end) {
        const double boostDb = m->bankFilter(0).magnitudeDb(kRate, 120.0);
        EXPECT_LE(boostDb, 4.0 + 1e-3) << "at frame " << end;
        if (end > kLearningSecond && midSyllable(end)) lowest = std::min(lowest, boostDb);
    });
    EXPECT_LT(lowest, 3.5);
}

// With speech (espeak-ng, over -80 dBFS noise) the learned range is the voice's own. Learned for 1.25 s
// (confidence 0.5) or 3 s (1) and then held, the same speech with a strong 120 Hz tone under it puts
// the low band above the learned 95th percentile: the boom bell backs off to 4 x (1 - e), e the
// confidence ("bot_even" 100).
TEST(BottomDecisions, BoomBacksOffByTheConfidenceOnSpeech) {
    const auto speech = test::speech("The quick brown fox jumps over the lazy dog. She sells sea shells by the "
                                     "sea shore. Peter Piper picked a peck of pickled peppers.", 48000);
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const auto noise = test::whiteNoise(speech.size(), 1e-4, 3);
    std::vector<float> plain(speech.size()), bassy(speech.size());
    float envelope = 0.0f;
    for (std::size_t i = 0; i < speech.size(); ++i) {
        envelope = std::max(std::fabs(speech[i]), envelope * 0.999f);
        plain[i] = noise[i] + 0.3f * speech[i];
        bassy[i] = plain[i] + envelope * static_cast<float>(std::sin(2.0 * std::numbers::pi * 120.0 * double(i) / kRate));
    }
    for (const double learnSeconds : {1.25, 3.0}) {
        SCOPED_TRACE(testing::Message() << learnSeconds << " s learned");
        auto m = preparedLearning();
        test::switchOnSettled(*m, learningSettings({{idx::kBotEven, 100.0f}, {idx::kBotMud, 0.0f}, {idx::kBotBody, 0.0f},
                                            {idx::kBotWarmth, 0.0f}, {idx::kBotCut, 20.0f}, {idx::kBotBoom, 4.0f},
                                            {idx::kBotBoomHz, 120.0f}}));
        auto x = plain;
        for (int pass = 0; pass < 3 && m->slot(0).seconds < learnSeconds; ++pass) {
            x = plain;
            for (std::size_t pos = 0; pos + 16 <= x.size() && m->slot(0).seconds < learnSeconds; pos += 16)
                m->process(qm::StereoBlock{&x[pos], &x[pos]}, 16);
        }
        ASSERT_GE(m->slot(0).seconds, learnSeconds);
        m->learningHold = true;
        const double confidence = std::clamp((m->slot(0).seconds - 0.5) / 1.5, 0.0, 1.0);
        x = bassy;
        std::vector<double> boosts;
        for (std::size_t pos = 0; pos + 16 <= x.size(); pos += 16) {
            m->process(qm::StereoBlock{&x[pos], &x[pos]}, 16);
            if (m->voiced() && m->voicePresence() > 0.999f) boosts.push_back(m->bankFilter(0).magnitudeDb(kRate, 120.0));
        }
        ASSERT_GT(boosts.size(), 1000u);
        std::nth_element(boosts.begin(), boosts.begin() + boosts.size() / 2, boosts.end());
        EXPECT_NEAR(boosts[boosts.size() / 2], 4.0 * (1.0 - confidence), 0.3) << "median while voiced";
    }
}

// The bell weights: the depth of a 6 dB bell of Q 1.5 at 1.3^(i/2) times its centre.
TEST(BottomDecisions, BellWeights) {
    auto m = preparedLearning();
    const float want[7] = {1.0f, 0.85852f, 0.60799f, 0.40876f, 0.27624f, 0.19054f, 0.13431f};
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(m->bellWeights()[i], want[i], 1e-5f) << i;
}

// Four smoothed cuts of 6 dB with "bot_mud" at 6 overlap to more than 6 dB; the cap scales them so the
// estimate is 6.00 dB. Driven by syllables whose mud region jumps far above what was learned, the
// module cuts, and its deepest point never goes below the 6 dB maximum (0.3 dB for the estimate).
TEST(BottomDecisions, MudCapHoldsTheCombinedDepth) {
    auto m = preparedLearning();
    const float smoothed[4] = {6.0f, 6.0f, 6.0f, 6.0f};
    float applied[4];
    BottomControl::capMudCuts(smoothed, m->bellWeights(), 6.0f, applied);
    for (float a : applied) EXPECT_NEAR(a, 2.367f, 0.001f);
    const float one[4] = {0.0f, 3.0f, 0.0f, 0.0f};
    BottomControl::capMudCuts(one, m->bellWeights(), 6.0f, applied);
    EXPECT_EQ(applied[1], 3.0f) << "within the maximum nothing is scaled";

    test::switchOnSettled(*m, learningSettings({{idx::kBotEven, 0.0f}, {idx::kBotMud, 6.0f}, {idx::kBotMudHz, 350.0f},
                                        {idx::kBotBoom, 0.0f}, {idx::kBotBody, 0.0f}, {idx::kBotWarmth, 0.0f},
                                        {idx::kBotCut, 20.0f}}));
    auto x = syllables(12 * kLearningSecond);
    test::runPieces(*m, x, x);
    ASSERT_GT(m->slot(0).seconds, 2.0);
    m->learningHold = true;
    const auto mud = test::periodicBandNoise(200.0, 600.0, kRate, 4800, 3 * kLearningSecond, 0.3, 5);
    auto muddy = syllables(3 * kLearningSecond, 0, [&](std::size_t i) { return mud[i]; });
    double deepestDb = 0.0;
    runWatching(*m, muddy, [&](std::size_t end) {
        if (end < kLearningSecond || !midSyllable(end)) return;
        for (double f = 200.0; f < 600.0; f *= 1.01) deepestDb = std::min(deepestDb, m->magnitudeDb(f));
    });
    EXPECT_LT(deepestDb, -2.0) << "the mud is cut";
    EXPECT_GE(deepestDb, -6.3);
}

// All four mud bands far above what was learned at once: a voice learned with almost nothing in the
// mud region (a 120 Hz sine under a 3 kHz one), then band noise over 200..600 Hz that fills every
// mud band. Each cut reaches the 6 dB maximum, the cap scales the four to 2.367 dB, and the bells
// together cut 6 dB at the mud centre, their deepest point.
TEST(BottomDecisions, FourFullMudCutsMeasureTheMaximumAtTheCentre) {
    auto m = preparedLearning();
    test::switchOnSettled(*m, learningSettings({{idx::kBotEven, 0.0f}, {idx::kBotMud, 6.0f}, {idx::kBotMudHz, 350.0f},
                                        {idx::kBotBoom, 0.0f}, {idx::kBotBody, 0.0f}, {idx::kBotWarmth, 0.0f},
                                        {idx::kBotCut, 20.0f}}));
    auto clean = [](std::size_t i) {
        const double t = double(i) / kRate;
        return static_cast<float>(0.03 * std::sin(2.0 * std::numbers::pi * 120.0 * t) +
                                  0.1 * std::sin(2.0 * std::numbers::pi * 3000.0 * t));
    };
    auto voice = [&](std::size_t frames, const std::vector<float>* mud) {
        return syllablesOf(frames, [&](std::size_t i) { return clean(i) + (mud ? (*mud)[i] : 0.0f); });
    };
    auto learned = voice(12 * kLearningSecond, nullptr);
    test::runPieces(*m, learned, learned);
    ASSERT_GT(m->slot(0).seconds, 2.0);
    m->learningHold = true;
    const auto mud = test::periodicBandNoise(200.0, 600.0, kRate, 4800, 3 * kLearningSecond, 0.3, 5);
    auto muddy = voice(3 * kLearningSecond, &mud);
    const float centreHz = m->mudCentreHz();
    int fullTicks = 0;
    runWatching(*m, muddy, [&](std::size_t end) {
        if (end < kLearningSecond || !midSyllable(end)) return;
        bool full = true;
        for (int j = 0; j < 4; ++j) full = full && std::fabs(m->appliedMudCutDb(j) - 2.367f) < 0.01f;
        if (!full) return;
        ++fullTicks;
        double deepestDb = 0.0, deepestHz = 0.0;
        for (double f = 150.0; f < 900.0; f *= 1.005) {
            const double db = m->magnitudeDb(f);
            if (db < deepestDb) {
                deepestDb = db;
                deepestHz = f;
            }
        }
        EXPECT_NEAR(m->magnitudeDb(centreHz), -6.0, 0.3);
        EXPECT_NEAR(deepestDb, -6.0, 0.3);
        EXPECT_NEAR(deepestHz / centreHz, 1.0, 0.03) << deepestHz;
    });
    EXPECT_GT(fullTicks, 20) << "the four cuts never all reached the maximum";
}

// ---------------------------------------------------------------------------------------------
// Reset and the shared checks

// Reset zeroes the signal path and the decisions; the analysis and what was learned stay.
TEST(BottomStructure, ResetKeepsTheAnalysisAndTheSlots) {
    auto m = preparedLearning();
    test::switchOnSettled(*m, learningSettings({{idx::kBotEven, 100.0f}}));
    auto x = syllables(5 * kLearningSecond);
    test::runPieces(*m, x, x);
    const BottomControl before = *m;
    m->reset();
    EXPECT_EQ(m->slot(0).seconds, before.slot(0).seconds);
    EXPECT_EQ(m->floorDb(), before.floorDb());
    EXPECT_EQ(m->voiceActive(), before.voiceActive());
    EXPECT_EQ(m->levelStats().secondMin, before.levelStats().secondMin);
    EXPECT_EQ(m->lowBackOff(), 0.0f);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(m->appliedMudCutDb(j), 0.0f);
    EXPECT_EQ(m->evenShelfDb(), 0.0f);
    for (int f = 0; f < 7; ++f) {
        EXPECT_EQ(m->bankFilter(f).ic1[0], 0.0f);
        EXPECT_EQ(m->bankFilter(f).ic2[1], 0.0f);
    }
    EXPECT_EQ(m->voicePresence(), m->voiceActive() ? 1.0f : 0.0f);
}

// The shared checks, from the fade done. What the module learned survives reset by design, so the
// checks' clear is what a fresh module is: prepare and an empty profile.
TEST(BottomStructure, PassesTheSharedModuleChecksWhileLearning) {
    for (int channels : {2, 1}) {
        SCOPED_TRACE(testing::Message() << channels << " channel(s)");
        test::ModuleHooks<BottomControl> hooks;
        const auto s = learningSettings({{idx::kBotWarmth, 100.0f}, {idx::kBotBoom, 9.0f}, {idx::kBotEven, 100.0f}});
        hooks.prepare = [s](BottomControl& m) {
            m.prepare(kRate);
            test::switchOnSettled(m, s);
        };
        hooks.process = [channels](BottomControl& m, float* const* ch, int n) {
            m.process(qm::StereoBlock{ch[0], channels == 2 ? ch[1] : ch[0]}, n);
        };
        hooks.clear = [s](BottomControl& m) {
            const float empty[BottomControl::kPercentileFloats] = {};
            m.prepare(kRate);
            m.restorePercentiles(empty);
            test::switchOnSettled(m, s);
        };
        hooks.switchOff = [s](BottomControl& m) { test::switchOffSettled(m, s); };
        hooks.learned = [](BottomControl& m) {
            std::vector<float> v(m.percentiles(), m.percentiles() + BottomControl::kPercentiles);
            v.push_back(m.voicePresence());
            v.push_back(m.floorDb());
            for (int j = 0; j < 6; ++j) v.push_back(m.relativeLevels()[j]);
            return v;
        };
        hooks.maxBlock = 256;
        hooks.recoversWithoutClear = true;
        test::runModuleChecks(hooks, test::moduleInput(channels, kRate, 13, 24000));
    }
}

// The run form is the per-frame learning step bit for bit (within a thousandth of a decibel where the
// learners fuse their multiply-adds): every tick's relative levels and the percentiles at the end match, over pieces that do not line up with the ticks, with the side channel taking
// over half-way (an inverted channel) and the voice pitch retuning the analysis filters.
// Calls of every length (one frame, a few, a part of a vector run, several vector runs) learn what
// the per-frame step learns, bit for bit, with and without subnormals flushed; the input holds a
// silent stretch, one under the silence level, and samples bounded away (not a number, infinite,
// 1e6 and more) or subnormal.
TEST(BottomLearning, RunIsThePerFrameStep) {
    const std::vector<float> noise = test::whiteNoise(3 * kLearningSecond, 0.01, 21);
    std::vector<float> left(noise.size()), right(noise.size());
    for (std::size_t i = 0; i < noise.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const float voice = static_cast<float>(0.3 * std::sin(2.0 * test::kPi * 140.0 * t) +
                                               0.1 * std::sin(2.0 * test::kPi * 420.0 * t));
        left[i] = voice + noise[i];
        right[i] = i < noise.size() / 2 ? left[i] : -voice + 0.5f * noise[i];
    }
    std::fill(left.begin() + 20000, left.begin() + 22000, 0.0f);
    std::fill(right.begin() + 20000, right.begin() + 22000, -0.0f);
    std::fill(left.begin() + 22000, left.begin() + 23000, 5e-8f);
    std::fill(right.begin() + 22000, right.begin() + 23000, -9.9e-8f);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const auto& [frame, l, r] : {std::tuple{21000u, nan, nan}, {21100u, 1e7f, -inf}, {23001u, nan, 0.0f}, {23003u, 0.0f, inf}, {23005u, 1e6f, 1e-8f},
                                      {23006u, -1e7f, -1e7f}, {23009u, 1e-40f, -1e-41f}, {30001u, nan, 0.2f},
                                      {30002u, 0.3f, -inf}, {30007u, 999999.9f, -2e6f}, {30011u, 1e-40f, 0.1f}}) {
        left[frame] = l;
        right[frame] = r;
    }
    constexpr std::size_t kRetuneFrame = 37000;
    for (const auto& [flushed, length] : {std::pair{false, std::size_t{1}}, {false, std::size_t{3}},
                                          {false, std::size_t{37}}, {false, std::size_t{300}},
                                          {true, std::size_t{1}}, {true, std::size_t{3}}, {true, std::size_t{37}},
                                          {true, std::size_t{300}}}) {
        SCOPED_TRACE(testing::Message() << length << (flushed ? " flushed" : ""));
        std::optional<oxl::ScopedFlushToZero> flush;
        if (flushed) flush.emplace();
        auto one = preparedLearning(), run = preparedLearning();
        for (std::size_t from = 0; from < left.size(); from += length) {
            const int n = static_cast<int>(std::min(length, left.size() - from));
            if (from <= kRetuneFrame && kRetuneFrame < from + length)
                for (BottomControl* m : {one.get(), run.get()}) {
                    m->setVoicePitch(180.0f);
                    m->retune();
                }
            run->analysisRun(left.data() + from, right.data() + from, n);
            for (int i = 0; i < n; ++i)
                one->learningStep(left[from + static_cast<std::size_t>(i)], right[from + static_cast<std::size_t>(i)]);
            for (int k = 0; k < 6; ++k)
                ASSERT_TRUE(test::sameOrLearnerWithin(run->relativeLevels()[k], one->relativeLevels()[k], 1e-3f)) << from;
            ASSERT_EQ(one->floorDb(), run->floorDb()) << from;
            ASSERT_EQ(one->voiceActive(), run->voiceActive()) << from;
            ASSERT_EQ(one->levelStats().holdCountdown, run->levelStats().holdCountdown) << from;
        }
        EXPECT_EQ(one->sideSelected(), run->sideSelected());
        for (int k = 0; k < 8; ++k) EXPECT_TRUE(test::sameOrLearnerWithin(run->percentiles()[k], one->percentiles()[k], 1e-3f)) << k;
    }
}

// While the module is off its mud bands run at a quarter of the rate; what they learn from real
// takes (espeak speech in two voices, a sung take with sibilants and breaths, each over a -60 dB
// floor and at two mud centres) stays within a histogram bin of the full-rate bank's where the
// decisions read it: the mud bands' 50 to 95 % points within 0.5 dB, their 10 % points within
// 1.5 dB, the seconds learned and the low and body levels as they were (to a thousandth of a decibel
// where the learners fuse their multiply-adds).
TEST(BottomLearning, QuarterRateMudLearnsWhatTheFullRateBankLearns) {
    const char* text = "Seven silver swans swam south, and nobody knew why the river ran so slowly that year. "
                       "My mother always said that a warm evening by the lake was worth more than any letter.";
    const std::vector<test::NamedTake> takes = test::speechAndSungTakes(text);
    for (const test::NamedTake& take : takes) {
        if (take.samples.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
        for (const float mudHz : {350.0f, 700.0f}) {
            SCOPED_TRACE(std::string(take.what) + " mud " + std::to_string(mudHz));
            auto quarter = preparedLearning(), full = preparedLearning();
            const qm::SuiteSettings s = learningSettings({{idx::kBotOn, 0.0f}, {idx::kBotMudHz, mudHz}});
            for (BottomControl* m : {quarter.get(), full.get()}) m->applySettings(s, false);
            std::vector<float> x = take.samples;
            const std::vector<float> floor = test::whiteNoise(x.size(), 1e-3, 5);  // a room under the voice
            for (std::size_t i = 0; i < x.size(); ++i) x[i] += floor[i];
            for (int pass = 0; pass < 2; ++pass) {  // twice over, so that the histograms also forget
                for (std::size_t from = 0; from < x.size(); from += 256) {
                    const int n = static_cast<int>(std::min<std::size_t>(256, x.size() - from));
                    quarter->analysisRun(&x[from], &x[from], n);
                    for (int i = 0; i < n; ++i) full->analysisStep(x[from + i], x[from + i]);
                }
            }
            float q[BottomControl::kPercentileFloats], f[BottomControl::kPercentileFloats];
            quarter->capturePercentiles(q);
            full->capturePercentiles(f);
            ASSERT_GT(f[30], 2.0f) << "seconds learned";
            for (int k = 0; k < 10; ++k) EXPECT_TRUE(test::sameOrLearnerWithin(q[k], f[k], 1e-3f)) << "low and body level " << k;
            for (int k = 10; k < 30; ++k) {
                // The 10 % point is the quiet tail, where the full-rate band's upper skirt hears more
                // of the sibilance and the floor above the quarter rate's 6 kHz; no decision reads it.
                const bool tail = k % 5 == 0;
                EXPECT_NEAR(q[k], f[k], tail ? 1.5f : 0.5f) << "mud level " << k;
            }
            for (int k = 30; k < 33; ++k) EXPECT_TRUE(test::sameOrLearnerWithin(q[k], f[k], 1e-3f)) << k;
        }
    }
}

}  // namespace
