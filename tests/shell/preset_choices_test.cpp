// Preset choices: the compressor preset's recipe and fitted threshold, the room presets and the
// effects level, as the housekeeping thread applies them once a choice has settled. The passes run
// on a fake clock through the test access, except in the live-thread cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "FenoAccess.h"
#include "data/CompressorModels.h"
#include "data/ParameterDescriptors.h"
#include "data/RoomPresets.h"
#include "shell/PresetChoices.h"
#include "support/AllocCounter.h"
#include "support/Signals.h"

namespace {

using Access = oxl::FenoForOxlTestAccess;
using oxl::compThresholdForReduction;
using testhost::OpenPlugin;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
using test::kRate;

// ---- the threshold solver ----

// Effective level of the detector: level + allowance + 1 + 0.9 f + peak allowance (f the release share).
float effectiveDb(float level, float allowance, float releaseMs, bool rms) {
    const float f = std::clamp(float(std::log2(std::max(releaseMs, 1.0f) / 60.0) / std::log2(1000.0 / 60.0)), 0.0f, 1.0f);
    return level + allowance + 1.0f + 0.9f * f + (rms ? 0.0f : 0.3f + 1.3f * f);
}

// Over the threshold at which g(over) = wanted, by plain bisection in double.
template <class G>
double overFor(double wanted, G g) {
    double lo = 0.0, hi = 200.0;
    for (int i = 0; i < 200; ++i) ((g(0.5 * (lo + hi)) > wanted) ? hi : lo) = 0.5 * (lo + hi);
    return 0.5 * (lo + hi);
}

TEST(CompThreshold, SolvesEachModelsCurve) {
    struct Case {
        const char* what;
        int model, detector;
        float level, ratio, knee, target, release, range;
        double expected;
    };
    // Clean VCA: peak detector, crest 3.5 dB, no extra knee. Opto 2A: RMS, knee + 10. FET 76: crest 3.5, knee + 3.
    constexpr double v4 = 0.75;
    const double eVca = effectiveDb(-11, 3.5f, 60, false);
    const double eVcaPeak = effectiveDb(-11, 3.5f, 1000, false);
    const double eVcaRms = effectiveDb(-11, 0.0f, 1000, true);
    const double eOpto = effectiveDb(-20, 0.0f, 300, true);
    const double eFet = effectiveDb(-11, 3.5f, 60, false);
    const double eMu = effectiveDb(-11, 0.0f, 400, true);
    const double eDist = effectiveDb(-11, 3.5f, 120, false);
    const double kDist = 24.0 / std::pow(4.0, 0.7);
    const double vFet = 1.0 - 1.0 / 14.0;
    const double vAllButtons = 0.99;  // ratio 20 counts as limiting (100:1) except on the FET
    // The range's soft limit: 7 + 3 (1 - e^(-(r - 7) / 3)) = 8 for a range of 10 dB.
    const double rRange = 7.0 - 3.0 * std::log(1.0 - 1.0 / 3.0);
    const Case cases[] = {
        {"beyond the knee, no range limit", 0, 0, -11, 4, 2, 6, 60, 40, eVca - 6 / v4},
        {"peak detector adds 3.5 dB", 0, 1, -11, 4, 0, 6, 1000, 40, eVcaPeak - 6 / v4},
        {"RMS detector: no crest, no peak allowance", 0, 2, -11, 4, 0, 6, 1000, 40, eVcaRms - 6 / v4},
        {"opto: RMS by model, wide knee", 2, 0, -20, 3, 0, 10, 300, 40, eOpto - 10 / (2.0 / 3.0)},
        {"FET all buttons: knee + 8, ratio 14, +3 dB", 1, 0, -11, 20, 0, 12, 60, 40, 3 + eFet - 12 / vFet},
        {"ratio 20 elsewhere is a limiter", 0, 0, -11, 20, 0, 12, 60, 40, eVca - 12 / vAllButtons},
        {"vari-mu's exponential curve", 6, 0, -11, 4, 2, 5, 400, 40,
         eMu - overFor(5, [](double x) { return v4 * (x - 9.0 * (1 - std::exp(-x / 9.0))); })},
        {"distress widens the knee", 7, 0, -11, 4, 0, 2, 120, 40,
         eDist - overFor(2, [&](double x) { return v4 * (x + kDist / 2) * (x + kDist / 2) / (2 * kDist); })},
        {"a range under 39.5 dB softens", 0, 0, -11, 4, 0, 8, 60, 10, eVca - rRange / v4},
        {"the wanted reduction stops at 97 % of the range", 0, 0, -11, 4, 0, 30, 60, 20,
         eVca - (14.0 - 6.0 * std::log(1.0 - (0.97 * 20 - 14.0) / 6.0)) / v4},
        {"no target", 1, 0, -11, 8, 3, 0, 80, 40, 0.0},
        {"ratio 1", 7, 0, -11, 1, 0, 6, 80, 40, 0.0},
        {"clamped at 0 dB", 0, 0, 20, 4, 0, 1, 60, 40, 0.0},
        {"clamped at -60 dB", 0, 0, -50, 4, 0, 18, 60, 40, -60.0},
    };
    for (const Case& c : cases) {
        const float t = compThresholdForReduction(c.model, c.detector, c.level, c.ratio, c.knee, c.target, c.release, c.range);
        // The solver's curves run on the fast exponent (6e-5 relative): 1e-3 dB on the curved ones.
        EXPECT_NEAR(t, c.expected, c.model == 6 || c.range < 39.5f ? 1e-3 : 1e-4) << c.what;
    }
    EXPECT_TRUE(std::isnan(compThresholdForReduction(0, 0, kNan, 4, 0, 6, 60, 40)));
    EXPECT_TRUE(std::isnan(compThresholdForReduction(0, 0, -11, kNan, 0, 6, 60, 40)));
}

// ---- a recipe written into the settings ----

constexpr int kSuiteOn = 0, kCompOn = 21, kCompModel = 22, kCompThr = 23, kCompRatio = 24, kCompAtt = 25,
              kCompRel = 26, kCompAutoRel = 27, kCompKnee = 28, kCompMakeup = 29, kCompAutoMk = 30, kCompMix = 31,
              kCompDet = 32, kCompSchp = 33, kCompRange = 35, kCompColour = 36, kCompPreset = 37, kCompFit = 38;
constexpr int kMicOn = 14, kMicGain = 15;
constexpr int kRoomOn = 83, kRoomType = 84, kRoomMix = 98, kRoomPreset = 171;

// "Trap Lead Tight - Mid" against the fixed level of -11 dB.
constexpr float kTrapMidThresholdDb = -13.975f;

struct Histogram {
    qm::LearnedProfile profile = qm::LearnedProfile::empty();
    // Bins (level -94 + b dB) with seconds; the total defaults to their sum.
    Histogram(std::initializer_list<std::pair<int, float>> bins, float total = -1.0f) {
        float sum = 0.0f;
        for (auto [b, s] : bins) {
            profile[qm::LearnedProfile::kCompBins + b] = s;
            sum += s;
        }
        profile[qm::LearnedProfile::kCompTotal] = total >= 0.0f ? total : sum;
    }
    oxl::CompLevelHistogram view() const {
        return {profile.values.data() + qm::LearnedProfile::kCompBins, profile[qm::LearnedProfile::kCompTotal]};
    }
};

TEST(ApplyCompPreset, WritesTheRecipeAndFitsToMinusElevenWithoutAHistogram) {
    const Histogram learned({{80, 5.0f}, {90, 5.0f}});
    const Histogram thin({{90, 1.5f}});
    struct Case {
        const char* what;
        const Histogram* histogram;
        bool fit;
    } cases[] = {{"nothing learned", nullptr, true}, {"fit off", &learned, false}, {"under 2 s learned", &thin, true}};
    for (const Case& c : cases) {
        qm::SuiteSettings s = qm::SuiteSettings::defaults();
        s[kCompFit] = c.fit ? 1.0f : 0.0f;
        s[kCompMakeup] = 5.0f;
        const oxl::CompLevelHistogram view = c.histogram ? c.histogram->view() : oxl::CompLevelHistogram{};
        const qm::LearnedProfile profile = c.histogram ? c.histogram->profile : qm::LearnedProfile::empty();
        EXPECT_FALSE(oxl::applyCompPreset(2, c.histogram ? &view : nullptr, profile, s, kRate)) << c.what;
        EXPECT_NEAR(s[kCompThr], kTrapMidThresholdDb, 0.01) << c.what;
        const float expected[][2] = {{kCompOn, 1},    {kCompPreset, 2}, {kCompModel, 1},    {kCompRatio, 8},
                                     {kCompAtt, 0.2f}, {kCompRel, 80},  {kCompKnee, 3},     {kCompAutoRel, 0},
                                     {kCompMix, 100},  {kCompDet, 0},   {kCompSchp, 100},   {kCompRange, 40},
                                     {kCompColour, 30}, {kCompMakeup, 0}, {kCompAutoMk, 1}};
        for (auto [row, value] : expected) EXPECT_EQ(s[int(row)], value) << c.what << ", row " << row;
    }
}

TEST(ApplyCompPreset, FitsTheThresholdToTheLearnedLevels) {
    // 90 % of 10 s lies 4 s into bin 90 (5 s): -4 + 4 / 5 = -3.2 dB.
    const Histogram learned({{80, 5.0f}, {90, 5.0f}});
    // Bins short of the total (rounding in a stored profile): no bin reaches 90 %, the level is 6 dB.
    const Histogram shortBins({{80, 5.0f}}, 10.0f);
    const auto fitted = [](const Histogram& h, float micGainDb, bool suiteOn) {
        qm::SuiteSettings s = qm::SuiteSettings::defaults();
        s[kSuiteOn] = suiteOn ? 1.0f : 0.0f;
        s[kMicOn] = 1.0f;
        s[kMicGain] = micGainDb;
        const oxl::CompLevelHistogram view = h.view();
        EXPECT_TRUE(oxl::applyCompPreset(2, &view, h.profile, s, kRate));
        return s[kCompThr];
    };
    const auto solve = [](float levelDb) { return compThresholdForReduction(1, 0, levelDb, 8, 3, 7, 80, 40); };
    qm::SuiteSettings plain = qm::SuiteSettings::defaults();
    plain[kMicOn] = 1.0f;
    plain[kCompSchp] = 100.0f;  // as the recipe writes it
    qm::InputStats noStats;
    const float offsetDb = plain.detectorOffsetDb(noStats, kRate, 0.0);

    EXPECT_NEAR(fitted(learned, 0.0f, true), solve(offsetDb - 3.2f), 1e-4);
    EXPECT_NEAR(fitted(shortBins, 0.0f, true), solve(offsetDb + 6.0f), 1e-4);
    // The mic stage's gain reaches the side chain: the same voice reads 6 dB hotter.
    EXPECT_NEAR(fitted(learned, 6.0f, true), solve(offsetDb + 6.0f - 3.2f), 1e-3);
    // With the suite off when the preset is chosen, the mic stage is left out of the fit.
    EXPECT_NEAR(fitted(learned, 6.0f, false), solve(-3.2f), 1e-4);
}

TEST(ApplyCompPreset, RowsOutsideTheTableAndBadValues) {
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    s[kCompPreset] = 7.0f;
    const qm::LearnedProfile profile = qm::LearnedProfile::empty();
    for (int k : {0, 301, -1}) {
        EXPECT_FALSE(oxl::applyCompPreset(k, nullptr, profile, s, kRate));
        EXPECT_EQ(s[kCompPreset], 0.0f) << k;
        EXPECT_EQ(s[kCompOn], 0.0f) << k;
    }
    // Values beyond their rows are clamped; one that is not a number takes the row's default, and a
    // threshold that cannot be solved is -20 dB.
    qm::CompPreset row = *qm::compPresetRow(2);
    row.ratio = kNan;
    row.attackMs = 500.0f;
    row.rangeDb = 1.0f;
    row.model = 12;
    EXPECT_FALSE(oxl::applyCompPresetRow(row, 2, nullptr, profile, s, kRate));
    EXPECT_EQ(s[kCompRatio], 4.0f);
    EXPECT_EQ(s[kCompAtt], 200.0f);
    EXPECT_EQ(s[kCompRange], 3.0f);
    EXPECT_EQ(s[kCompModel], 7.0f);
    EXPECT_EQ(s[kCompThr], -20.0f);
}

// ---- through the plug-in ----

struct PresetChoices : ::testing::Test {
    OpenPlugin p;
    oxl::FenoForOxl& fx = *p.fx;
    std::int64_t t = 0;  // fake clock, ms

    void SetUp() override {
        Access::stopHousekeeping(fx);
        p.setRate(static_cast<float>(kRate));
    }
    std::int32_t host(int row) const { return fx.descriptorToHost()[static_cast<std::size_t>(row)]; }
    float plain(int row) const { return fx.plainValue(host(row)); }
    // The user picks a value: still pending 149 ms after the clock read before the edit, settled
    // 150 ms after the one read after it (`t`).
    std::int64_t pick(std::int32_t index, float value) {
        const std::int64_t before = oxl::monotonicMs();
        p.setPlain(index, value);
        t = oxl::monotonicMs();
        return before;
    }
    void choose(std::int32_t index, float value) {
        Access::pass(fx, pick(index, value) + 149);
        Access::pass(fx, t + 150);
    }
    void pass() { Access::pass(fx, t += 40); }
};

TEST_F(PresetChoices, CompressorPresetWritesItsRecipeThroughTheHost) {
    p.setPlain(host(kSuiteOn), 0.0f);
    ASSERT_EQ(host(37), 105);
    Access::pass(fx, pick(105, 2.0f) + 149);  // not settled yet
    EXPECT_EQ(plain(kCompOn), 0.0f);
    p.host.clear();
    Access::pass(fx, t + 150);
    EXPECT_EQ(plain(kSuiteOn), 1.0f);
    EXPECT_EQ(plain(kCompOn), 1.0f);
    EXPECT_EQ(p.display(host(kCompModel)), "FET 76");
    EXPECT_NEAR(plain(kCompRatio), 8.0f, 1e-4);
    EXPECT_NEAR(plain(kCompAtt), 0.2f, 1e-6);
    EXPECT_NEAR(plain(kCompRel), 80.0f, 1e-3);
    EXPECT_NEAR(plain(kCompKnee), 3.0f, 1e-5);
    EXPECT_EQ(plain(kCompAutoRel), 0.0f);
    EXPECT_NEAR(plain(kCompMix), 100.0f, 1e-4);
    EXPECT_EQ(p.display(host(kCompDet)), "Model");
    EXPECT_NEAR(plain(kCompSchp), 100.0f, 1e-3);
    EXPECT_NEAR(plain(kCompRange), 40.0f, 1e-5);
    EXPECT_NEAR(plain(kCompColour), 30.0f, 1e-4);
    EXPECT_EQ(plain(kCompMakeup), 0.0f);
    EXPECT_EQ(plain(kCompAutoMk), 1.0f);
    EXPECT_NEAR(plain(kCompThr), kTrapMidThresholdDb, 0.01);
    EXPECT_NEAR(fx.normalizedValue(host(kCompThr)), 0.76708f, 1e-4);
    EXPECT_EQ(p.display(host(kCompThr)), "-14.0 dB");
    EXPECT_EQ(fx.parameterInt(105), 2);  // the choice stays shown
    EXPECT_EQ(p.automations(105), 0u);
    EXPECT_EQ(p.automations(host(kCompFit)), 0u);
    EXPECT_EQ(p.automations(host(kCompRatio)), 1u);
    // Nothing moves on later passes: the handler's own writes are no new choice.
    p.host.clear();
    pass();
    pass();
    EXPECT_EQ(p.host.count(oxl::vst::kHostAutomate), 0u);
}

TEST_F(PresetChoices, CompressorFitReadsThePendingProfile) {
    const Histogram learned({{80, 5.0f}, {90, 5.0f}});
    Access::queueProfile(fx, learned.profile);
    choose(105, 2.0f);
    qm::SuiteSettings s;
    fx.collectSuiteSettings(s);
    qm::InputStats noStats;
    const float expected = compThresholdForReduction(1, 0, s.detectorOffsetDb(noStats, kRate, 0.0) - 3.2f, 8, 3, 7, 80, 40);
    EXPECT_NEAR(plain(kCompThr), expected, 1e-3);
    EXPECT_GT(std::fabs(plain(kCompThr) - kTrapMidThresholdDb), 1.0f);
}

TEST_F(PresetChoices, ChoosingTheSamePresetAgainReappliesIt) {
    choose(105, 2.0f);
    choose(host(kCompRatio), 3.0f);
    EXPECT_NEAR(plain(kCompRatio), 3.0f, 1e-4);
    choose(105, 2.0f);
    EXPECT_NEAR(plain(kCompRatio), 8.0f, 1e-4);
}

TEST_F(PresetChoices, StateLoadAppliesNoPreset) {
    p.setPlain(105, 2.0f);
    p.setPlain(host(kRoomPreset), 17.0f);
    p.setPlain(host(kCompRatio), 3.0f);
    void* data = nullptr;
    const auto size = testhost::dispatch(p.effect, oxl::vst::kEffGetChunk, 0, 0, &data);
    ASSERT_GT(size, 12);
    std::vector<std::uint8_t> saved(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    ASSERT_EQ(testhost::dispatch(p.effect, oxl::vst::kEffSetChunk, 0, size, saved.data()), 1);
    t = oxl::monotonicMs();
    for (int i = 0; i < 8; ++i) pass();
    EXPECT_NEAR(plain(kCompRatio), 3.0f, 1e-4);
    EXPECT_EQ(plain(kCompOn), 0.0f);
    EXPECT_NEAR(plain(kRoomMix), 22.0f, 1e-4);
    EXPECT_EQ(fx.parameterInt(105), 2);
}

OpenPlugin* racingPlugin = nullptr;
void editRoomMix(oxl::FenoForOxl& fx) {
    racingPlugin->setPlain(fx.descriptorToHost()[kRoomMix], 77.0f);
}

TEST_F(PresetChoices, AHostEditDuringAPresetIsKept) {
    racingPlugin = &p;
    Access::setPresetRaceHook(fx, editRoomMix);
    choose(105, 2.0f);
    Access::setPresetRaceHook(fx, nullptr);
    EXPECT_NEAR(plain(kRoomMix), 77.0f, 1e-4);
    EXPECT_EQ(plain(kCompOn), 1.0f);
}

TEST_F(PresetChoices, EveryRoomPresetWritesItsRow) {
    p.setPlain(host(kRoomOn), 0.0f);
    for (int k = 1; k <= qm::kRoomPresetCount; ++k) {
        const qm::RoomPreset& row = qm::roomPresets[k - 1];
        SCOPED_TRACE(row.name);
        choose(host(kRoomPreset), static_cast<float>(k));
        qm::SuiteSettings s;
        fx.collectSuiteSettings(s);
        EXPECT_EQ(s[kRoomType], static_cast<float>(row.roomType));
        for (int i = 0; i < 14; ++i) {
            // Through the host's 0..1 value (a log mapping for some rows): float precision of the cell.
            const float v = row.values[static_cast<std::size_t>(i)];
            EXPECT_NEAR(s[85 + i], v, 2e-6 * std::max(1.0f, std::fabs(v))) << qm::parameterDescriptors[85 + i].id;
        }
        EXPECT_EQ(fx.parameterInt(host(kRoomPreset)), k);
        EXPECT_EQ(s[kRoomOn], 0.0f);
    }
}

// ---- the effects level ----

constexpr std::int32_t kFxLevel = oxl::kFxLevelHost;
constexpr std::int32_t kFxControls[3] = {oxl::kWarmthHost, oxl::kReverbHost, oxl::kDelayHost};

TEST_F(PresetChoices, EffectsLevelSetsTheThreeControls) {
    p.setPlain(oxl::kFxOnHost, 0.0f);
    p.setPlain(oxl::kDelayTimeHost, 3.0f);
    choose(kFxLevel, 0.0f);  // "Dry": the three to 0, the rest left alone
    for (std::int32_t c : kFxControls) EXPECT_EQ(fx.plainValue(c), 0.0f);
    EXPECT_EQ(fx.parameterInt(oxl::kDelayTimeHost), 3);
    EXPECT_EQ(fx.plainValue(oxl::kFxOnHost), 0.0f);

    Access::pass(fx, pick(kFxLevel, 2.0f) + 100);  // "Mid", not yet settled
    EXPECT_EQ(p.display(kFxLevel), "Mid");
    for (std::int32_t c : kFxControls) EXPECT_EQ(fx.plainValue(c), 0.0f);
    Access::pass(fx, t + 150);
    for (std::int32_t c : kFxControls) EXPECT_NEAR(fx.plainValue(c), 50.0f, 1e-4);
    EXPECT_EQ(p.display(oxl::kDelayTimeHost), "Auto");
    EXPECT_EQ(fx.plainValue(oxl::kFxOnHost), 1.0f);
    EXPECT_EQ(p.display(kFxLevel), "Mid");
}

TEST_F(PresetChoices, EffectsLevelShowsWhatTheControlsMatch) {
    for (std::int32_t c : kFxControls) p.setPlain(c, 25.0f);
    pass();
    EXPECT_EQ(p.display(kFxLevel), "Slight");
    p.setPlain(oxl::kReverbHost, 40.0f);
    pass();
    EXPECT_EQ(p.display(kFxLevel), "Own");
    p.setPlain(oxl::kReverbHost, 25.4f);
    pass();
    EXPECT_EQ(p.display(kFxLevel), "Slight");
    // "Own" sets nothing, and the next pass shows the level the controls match again.
    choose(kFxLevel, 4.0f);
    EXPECT_EQ(p.display(kFxLevel), "Slight");
    EXPECT_NEAR(fx.plainValue(oxl::kReverbHost), 25.4f, 1e-4);
    p.host.clear();
    pass();
    EXPECT_EQ(p.host.count(oxl::vst::kHostAutomate), 0u);
}

// ---- with the live housekeeping thread ----

TEST(PresetChoicesLive, RoomPresetNotifiesEachChangedValueOnce) {
    OpenPlugin p;
    oxl::FenoForOxl& fx = *p.fx;
    const auto host = [&](int row) { return fx.descriptorToHost()[static_cast<std::size_t>(row)]; };
    ASSERT_EQ(host(kRoomOn), 151);
    const float roomOn = fx.plainValue(151);
    p.host.clear();
    p.setPlain(host(kRoomPreset), 17.0f);  // "Hall - Cathedral"
    ASSERT_TRUE(testhost::within(300, [&] { return p.display(166) == "30%"; }));
    EXPECT_EQ(p.display(152), "Hall");
    EXPECT_EQ(p.display(154), "5.00 s");
    EXPECT_EQ(p.display(155), "60.0 ms");
    EXPECT_EQ(fx.plainValue(151), roomOn);
    std::this_thread::sleep_for(testhost::scaledMs(100));  // later passes would show a second write
    const auto test = std::this_thread::get_id();
    std::vector<int> notices(static_cast<std::size_t>(fx.parameterCount()));
    for (const testhost::Call& c : p.host.snapshot()) {
        if (c.opcode != oxl::vst::kHostAutomate || oxl::isReadOutHost(c.index)) continue;
        EXPECT_NE(c.thread, test) << c.index;
        ++notices[static_cast<std::size_t>(c.index)];
    }
    for (std::int32_t i = 0; i < fx.parameterCount(); ++i)
        EXPECT_EQ(notices[static_cast<std::size_t>(i)], i >= 152 && i <= 166 ? 1 : 0) << i;

    // The same choice again: every value already matches, so nothing is sent.
    p.host.clear();
    p.setPlain(host(kRoomPreset), 17.0f);
    std::this_thread::sleep_for(testhost::scaledMs(300));
    for (const testhost::Call& c : p.host.snapshot())
        EXPECT_FALSE(c.opcode == oxl::vst::kHostAutomate && !oxl::isReadOutHost(c.index)) << c.index;
}

TEST(PresetChoicesLive, AudioPathAllocatesNothingWhilePresetsApply) {
    OpenPlugin p;
    oxl::FenoForOxl& fx = *p.fx;
    p.setRate(static_cast<float>(kRate));
    constexpr std::int32_t kFrames = 512;
    std::vector<float> l(kFrames, 0.1f), r(kFrames, 0.1f), ol(kFrames), orr(kFrames);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    p.effect->processReplacing(p.effect, in, out, kFrames);  // a first block may prepare
    p.host.clear();
    p.setPlain(105, 2.0f);
    p.setPlain(fx.descriptorToHost()[kRoomPreset], 17.0f);
    p.setPlain(kFxLevel, 2.0f);
    const auto applied = [&] {
        return fx.plainValue(fx.descriptorToHost()[kCompOn]) == 1.0f && p.display(166) == "30%" &&
               std::fabs(fx.plainValue(oxl::kDelayHost) - 50.0f) < 1e-3f;
    };
    const auto end = std::chrono::steady_clock::now() + testhost::scaledMs(2000);
    std::size_t allocations = 0;
    while (!applied() && std::chrono::steady_clock::now() < end) {
        test::AllocCounter counter;
        p.effect->processReplacing(p.effect, in, out, kFrames);
        allocations += counter.count();
    }
    p.effect->processReplacing(p.effect, in, out, kFrames);
    EXPECT_TRUE(applied());
    EXPECT_EQ(allocations, 0u);
    const auto test = std::this_thread::get_id();
    for (const testhost::Call& c : p.host.snapshot()) {
        if (c.opcode != oxl::vst::kHostAutomate) continue;
        EXPECT_NE(c.thread, test) << c.index;
    }
}

}  // namespace
