// The rack frame: module order, switching and fades, latency, the room send, the limiter pairing,
// reset, meters and real-time safety. The modules themselves are tested with their own classes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "data/ParameterDescriptors.h"
#include "engine/SafetyLimiter.h"
#include "rack/Rack.h"
#include "support/AllocCounter.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

using qm::SuiteSettings;
using qm::suite::Rack;
namespace idx = qm::suite_index;

using test::kRate;
constexpr int kChainLatency = 120;
constexpr int kLookAhead = 48;  // the safety limiter's max(8, round(fs / 1000)) at 48 kHz

SuiteSettings settingsWith(std::initializer_list<int> switchesOn, bool suiteOn = true) {
    SuiteSettings s = SuiteSettings::defaults();
    s[idx::kSuiteOn] = suiteOn ? 1.0f : 0.0f;
    for (int i : switchesOn) s[i] = 1.0f;
    return s;
}

constexpr int kAllSwitches[] = {idx::kGateOn, idx::kHissOn, idx::kMicOn,  idx::kCompOn, idx::kSmoothOn,
                                idx::kSoftOn, idx::kDblOn,  idx::kChoOn,  idx::kWidOn,  idx::kRoomOn,
                                idx::kVfxOn,  idx::kLimOn,  idx::kTuneOn, idx::kMbOn,   idx::kDeOn,
                                idx::kLevOn,  idx::kSatOn,  idx::kBalOn,  idx::kBotOn};

SuiteSettings everythingOn(bool suiteOn) {
    SuiteSettings s = settingsWith({}, suiteOn);
    for (int i : kAllSwitches) s[i] = 1.0f;
    return s;
}

std::unique_ptr<Rack> preparedRack(const SuiteSettings& s) {
    auto rack = std::make_unique<Rack>();
    rack->prepare(kChainLatency, kLookAhead, kRate);
    rack->applySettings(s);
    return rack;
}

// One engine piece through the rack's processing path.
void runPiece(Rack& rack, qm::SafetyLimiter& safety, float* left, float* right, int frames) {
    const qm::StereoBlock block{left, right};
    rack.analyzeInput(left, right, frames);
    rack.processBeforeRoom(block, frames);
    rack.processFromRoom(block, frames);
    if (!rack.processLimiter(block, frames, safety)) safety.process(block, frames);
}

TEST(RackSettings, IndexConstantsNameTheirDescriptorRows) {
    const std::pair<int, const char*> rows[] = {
        {idx::kSuiteOn, "suite_on"},     {idx::kGateOn, "gate_on"},         {idx::kMicOn, "mic_on"},
        {idx::kMicGain, "mic_gain"},     {idx::kMicHpf, "mic_hpf"},         {idx::kMicProx, "mic_prox"},
        {idx::kMicMud, "mic_mud"},       {idx::kMicPres, "mic_pres"},       {idx::kMicAir, "mic_air"},
        {idx::kCompOn, "comp_on"},       {idx::kCompSchp, "comp_schp"},     {idx::kCompScemph, "comp_scemph"},
        {idx::kSmoothOn, "smooth_on"},   {idx::kSoftOn, "soft_on"},         {idx::kDblOn, "dbl_on"},
        {idx::kChoOn, "cho_on"},         {idx::kWidOn, "wid_on"},           {idx::kRoomOn, "room_on"},
        {idx::kLimOn, "lim_on"},         {idx::kVfxOn, "vfx_on"},           {idx::kHissOn, "hiss_on"},
        {idx::kTuneOn, "tune_on"},       {idx::kMbOn, "mb_on"},             {idx::kMbBands, "mb_bands"},
        {idx::kDeOn, "de_on"},           {idx::kLevOn, "lev_on"},           {idx::kLevAuto, "lev_auto"},
        {idx::kLevTarget, "lev_target"}, {idx::kLevRange, "lev_range"},     {idx::kLevSpeed, "lev_speed"},
        {idx::kLevGate, "lev_gate"},     {idx::kLevAmount, "lev_amount"},   {idx::kSatOn, "sat_on"},
        {idx::kBalOn, "bal_on"},         {idx::kMicAutocut, "mic_autocut"}, {idx::kOutLevel, "out_level"},
        {idx::kBotOn, "bot_on"},         {idx::kOrder1, "order_1"},         {idx::kOrder1 + 16, "order_17"},
        // The smoother's, the softener's and the tonal balance's own rows.
        {idx::kSmoothDepth, "smooth_depth"}, {idx::kSmoothFocus, "smooth_focus"}, {idx::kSmoothSpeed, "smooth_speed"},
        {idx::kSmoothLo, "smooth_lo"},       {idx::kSmoothHi, "smooth_hi"},       {idx::kSmoothTilt, "smooth_tilt"},
        {idx::kSmoothMix, "smooth_mix"},     {idx::kSmoothDelta, "smooth_delta"}, {idx::kSoftAmount, "soft_amount"},
        {idx::kSoftFocus, "soft_focus"},     {idx::kSoftTrans, "soft_trans"},     {idx::kSoftWarm, "soft_warm"},
        {idx::kSoftAir, "soft_air"},         {idx::kSoftMix, "soft_mix"},         {idx::kBalManual, "bal_manual"},
        {idx::kBalTarget, "bal_target"},     {idx::kBalAmount, "bal_amount"},     {idx::kBalSpeed, "bal_speed"},
        {idx::kBalMax, "bal_max"},           {idx::kBalOff1, "bal_off1"},         {idx::kBalOff1 + 15, "bal_off16"},
    };
    for (const auto& [index, id] : rows) EXPECT_EQ(qm::findDescriptor(id), index) << id;
    // The stored defaults of the order rows are the default order.
    const SuiteSettings d = SuiteSettings::defaults();
    for (int p = 0; p < qm::suite::kOrderPlaces; ++p)
        EXPECT_EQ(d[idx::kOrder1 + p], static_cast<float>(qm::suite::kDefaultModuleOrder[p]));
}

TEST(RackOrder, ValidOrdersAreUsedAndInvalidOnesBecomeTheDefault) {
    const qm::suite::ModuleOrder plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17, 18};
    struct Case {
        const char* what;
        int place;
        float value;
        bool valid;
    };
    const Case cases[] = {
        {"as given", 0, 1.0f, true},   {"limiter", 3, 11.0f, false}, {"zero", 0, 0.0f, false},
        {"19", 16, 19.0f, false},      {"repeat", 5, 2.0f, false},   {"not a number", 8, NAN, false},
        {"half rounds up", 0, 0.5f, true}, {"18.5 rounds to 19", 16, 18.5f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SuiteSettings s = settingsWith({});
        for (int p = 0; p < 17; ++p) s[idx::kOrder1 + p] = static_cast<float>(plain[p]);
        s[idx::kOrder1 + c.place] = c.value;
        auto rack = preparedRack(s);
        EXPECT_EQ(rack->moduleOrder(), c.valid ? plain : qm::suite::kDefaultModuleOrder);
    }
}

TEST(RackOrder, DefaultOrderRunsTheModulesAroundTheRoom) {
    auto rack = preparedRack(settingsWith({idx::kRoomOn}));
    qm::suite::ModuleRunTrace trace;
    rack->setRunTrace(&trace);
    std::vector<float> l(256, 0.1f), r(256, 0.1f);
    rack->processBeforeRoom({l.data(), r.data()}, 256);
    const std::vector<int> before = {1, 12, 15, 2, 14, 3, 13, 4, 17, 18, 5, 16, 6, 7, 8};
    EXPECT_EQ(std::vector<int>(trace.ids, trace.ids + trace.count), before);
    trace.count = 0;
    rack->processFromRoom({l.data(), r.data()}, 256);
    EXPECT_EQ(std::vector<int>(trace.ids, trace.ids + trace.count), (std::vector<int>{9, 10}));

    // A custom order with the room mark early: only what precedes it runs before the room.
    SuiteSettings s = settingsWith({});
    const int custom[17] = {3, 9, 1, 2, 4, 5, 6, 7, 8, 10, 12, 13, 14, 15, 16, 17, 18};
    for (int p = 0; p < 17; ++p) s[idx::kOrder1 + p] = static_cast<float>(custom[p]);
    rack->applySettings(s);
    trace.count = 0;
    rack->processBeforeRoom({l.data(), r.data()}, 256);
    EXPECT_EQ(std::vector<int>(trace.ids, trace.ids + trace.count), std::vector<int>{3});
    trace.count = 0;
    rack->processFromRoom({l.data(), r.data()}, 256);  // room off now, but still live while it fades
    EXPECT_EQ(std::vector<int>(trace.ids, trace.ids + trace.count),
              (std::vector<int>{9, 1, 2, 4, 5, 6, 7, 8, 10, 12, 13, 14, 15, 16, 17, 18}));
}

TEST(RackSwitches, SuiteOffEnablesNothingWhateverTheSwitches) {
    auto rack = preparedRack(everythingOn(false));
    EXPECT_FALSE(rack->anyModuleOn());
    EXPECT_EQ(rack->latency(), 0);
    EXPECT_FALSE(rack->isActive()) << "no ramp may have a target";
    EXPECT_EQ(rack->gate().ramp.target, 0.0f);
    EXPECT_EQ(rack->limiter().ramp.target, 0.0f);
    EXPECT_EQ(rack->vocalFx().ramp.target, 0.0f);
    EXPECT_EQ(rack->leveler().ramp.target, 0.0f);

    rack->applySettings(everythingOn(true));
    EXPECT_TRUE(rack->anyModuleOn());
    EXPECT_TRUE(rack->isActive());
    EXPECT_EQ(rack->latency(), qm::suite::kSaturateLatencyFrames + rack->pitchCorrector().lookAhead());
}

TEST(RackSwitches, LatencyCountsTheSaturatorOnlyWhileItIsOn) {
    EXPECT_EQ(preparedRack(settingsWith({idx::kSatOn}))->latency(), 39);
    EXPECT_EQ(preparedRack(settingsWith({idx::kSatOn}, false))->latency(), 0);
    EXPECT_EQ(preparedRack(settingsWith({idx::kCompOn, idx::kLimOn}))->latency(), 0);
    auto rack = preparedRack(settingsWith({idx::kTuneOn}));
    EXPECT_EQ(rack->latency(), rack->pitchCorrector().lookAhead());
}

TEST(RackSwitches, SwitchedOffModulesKeepTheRackActiveUntilTheSlowestFadeEnds) {
    // Hiss reducer 20 ms (960 frames) and compressor 15 ms (720 frames) at 48 kHz.
    auto rack = preparedRack(settingsWith({idx::kHissOn, idx::kCompOn}));
    qm::SafetyLimiter safety;
    safety.prepare(2, false, kRate, -1.0f);
    std::vector<float> l(256), r(256);
    for (int piece = 0; piece < 5; ++piece) runPiece(*rack, safety, l.data(), r.data(), 256);
    ASSERT_EQ(rack->hissReducer().ramp.current, 1.0f);

    rack->applySettings(settingsWith({}));
    EXPECT_FALSE(rack->anyModuleOn());
    for (int piece = 1; piece <= 4; ++piece) {
        runPiece(*rack, safety, l.data(), r.data(), 256);
        EXPECT_EQ(rack->isActive(), piece < 4) << "after piece " << piece;
    }
    EXPECT_EQ(rack->compressor().ramp.current, 0.0f);
}

TEST(RackSwitches, VocalEffectsSettingsCopyFollowsEveryApply) {
    SuiteSettings s = settingsWith({idx::kVfxOn});
    s[idx::kVfxOn + 3] = 0.25f;  // some vfx row
    s[367] = 1.0f;
    auto rack = preparedRack(s);
    EXPECT_EQ(rack->vocalFx().settings[idx::kVfxOn + 3], 0.25f);
    EXPECT_EQ(rack->vocalFx().settings[367], 1.0f);
    EXPECT_EQ(rack->vocalFx().ramp.target, 1.0f);
}

TEST(RackSwitches, LevelerSpeedBelowFiftyMillisecondsActsAsFifty) {
    SuiteSettings s = settingsWith({idx::kLevOn});
    s[idx::kLevSpeed] = 10.0f;
    auto rack = preparedRack(s);
    EXPECT_EQ(rack->leveler().speedMs, 50.0f);
    // One-pole at one update per 16 frames: 1 - exp(-16 / (fs x 0.05)).
    EXPECT_NEAR(rack->leveler().speedCoefficient, 1.0 - std::exp(-16.0 / (kRate * 0.05)), 1e-7);
}

TEST(RackSwitches, PrepareReappliesTheStoredSettings) {
    auto rack = preparedRack(settingsWith({idx::kSatOn, idx::kLimOn}));
    rack->prepare(kChainLatency, 96, 96000.0);
    EXPECT_EQ(rack->latency(), 39);
    EXPECT_EQ(rack->limiter().ramp.target, 1.0f);
    EXPECT_EQ(rack->limiter().latency(), 96);
}

TEST(RackSwitches, BandCountChangeWaitsWhileTheMultibandSounds) {
    SuiteSettings s = settingsWith({idx::kMbOn});
    s[idx::kMbBands] = 1.0f;  // 4 bands
    auto rack = preparedRack(s);
    s[idx::kMbBands] = 4.0f;  // 16 bands, while the module is live
    rack->applySettings(s);
    EXPECT_TRUE(rack->multiband().pending);
    EXPECT_EQ(rack->multiband().bandCount(), 4);
    EXPECT_EQ(rack->multiband().pendingSettings[idx::kMbBands], 4.0f);

    // Off and silent: applied at once, nothing pending.
    auto off = preparedRack(settingsWith({}));
    off->applySettings(s);
    EXPECT_FALSE(off->multiband().pending);
    EXPECT_EQ(off->multiband().bandCount(), 16);
}

TEST(RackDetectorOffset, FollowsTheMicStageAtOnceAndEveryHalfSecondOfInput) {
    SuiteSettings s = settingsWith({idx::kMicOn, idx::kCompOn});
    s[idx::kMicGain] = 6.0f;
    auto rack = preparedRack(s);
    EXPECT_NEAR(rack->compressor().detectorOffsetDb, 6.0f, 0.5f) << "a flat gain moves the detector by about the gain";
    s[idx::kMicOn] = 0.0f;
    rack->applySettings(s);
    EXPECT_EQ(rack->compressor().detectorOffsetDb, 0.0f) << "mic stage off: no offset";

    // analyzeInput refreshes it after trunc(0.5 fs) frames of input, counted from the last apply: a
    // new voice pitch moves the automatic low cut without any apply, and reaches the offset there.
    s[idx::kMicOn] = 1.0f;
    s[idx::kMicAutocut] = 1.0f;
    s[idx::kMicProx] = 6.0f;  // a low shelf, so that the low cut's corner shows in the offset
    rack->applySettings(s);
    const float before = rack->compressor().detectorOffsetDb;
    rack->micEq().setVoicePitch(240.0f);  // low cut 80 -> 180 Hz
    const float withGain = s.detectorOffsetDb(rack->inputStats(), 48000.0, 180.0);
    ASSERT_NE(before, withGain);
    std::vector<float> l(256), r(256);
    int fed = 0;
    while (fed + 256 < 24000) {
        rack->analyzeInput(l.data(), r.data(), 256);
        fed += 256;
    }
    rack->analyzeInput(l.data(), r.data(), 24000 - fed - 1);
    EXPECT_EQ(rack->compressor().detectorOffsetDb, before) << "one frame short of 0.5 s";
    rack->analyzeInput(l.data(), r.data(), 1);
    EXPECT_EQ(rack->compressor().detectorOffsetDb, withGain);
}

TEST(RackRoomSend, EffectsLevelGlidesAcrossThePieceAndEndsOnTheNewLevel) {
    auto rack = preparedRack(settingsWith({idx::kRoomOn}));
    std::vector<float> l(256, 1.0f), r(256, -1.0f);
    rack->setEffectsLevel(0.5f);
    rack->processBeforeRoom({l.data(), r.data()}, 256);
    ASSERT_TRUE(rack->roomActive());
    rack->setEffectsLevel(1.0f);
    rack->processBeforeRoom({l.data(), r.data()}, 256);
    for (int i = 0; i < 256; ++i) {
        const float want = 0.5f + 0.5f * static_cast<float>(i + 1) / 256.0f;
        ASSERT_FLOAT_EQ(rack->roomInput(0)[i], want) << "frame " << i;
        ASSERT_FLOAT_EQ(rack->roomInput(1)[i], -want) << "frame " << i;
    }
    EXPECT_EQ(rack->roomInput(0)[255], 1.0f);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(l[i], 1.0f) << "the block itself is not scaled";

    // An empty piece still hands the level on: the next send starts from it.
    rack->setEffectsLevel(0.0f);
    rack->processBeforeRoom({l.data(), r.data()}, 0);
    rack->setEffectsLevel(0.0f);
    rack->processBeforeRoom({l.data(), r.data()}, 4);
    EXPECT_EQ(rack->roomInput(0)[0], 0.0f);

    // reset returns both levels to 1.
    rack->reset();
    rack->processBeforeRoom({l.data(), r.data()}, 4);
    EXPECT_EQ(rack->roomInput(0)[0], 1.0f);
}

TEST(RackRoomSend, SetEffectsLevelClampsAndReachesTheWetModules) {
    auto rack = preparedRack(settingsWith({}));
    const std::pair<float, float> cases[] = {{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.3f, 0.3f}, {NAN, 0.0f}};
    for (const auto& [given, stored] : cases) {
        rack->setEffectsLevel(given);
        EXPECT_EQ(rack->effectsLevel(), stored) << given;
        EXPECT_EQ(rack->doubler().effectsLevelTarget(), stored);
        EXPECT_EQ(rack->chorus().effectsLevelTarget(), stored);
        EXPECT_EQ(rack->widener().effectsLevelTarget(), stored);
    }
}

TEST(RackLimiter, OffLeavesTheBlockBitIdentical) {
    auto rack = preparedRack(settingsWith({idx::kCompOn}));
    qm::SafetyLimiter safety;
    safety.prepare(2, false, kRate, -1.0f);
    auto l = test::whiteNoise(256, 0.5, 3), r = test::whiteNoise(256, 0.5, 4);
    const auto l0 = l, r0 = r;
    EXPECT_FALSE(rack->processLimiter({l.data(), r.data()}, 256, safety));
    EXPECT_EQ(std::memcmp(l.data(), l0.data(), 256 * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(r.data(), r0.data(), 256 * sizeof(float)), 0);
}

TEST(RackLimiter, OutputStaysAlignedWithTheSafetyLimitedPath) {
    // Whatever the crossfade weight, the rack's limiter and the engine's safety limiter must delay by
    // the same amount: a click through the rack comes out where it comes out of the safety limiter.
    auto rack = preparedRack(settingsWith({idx::kLimOn}));
    qm::SafetyLimiter inRack, reference;
    inRack.prepare(2, false, kRate, -1.0f);
    reference.prepare(2, false, kRate, -1.0f);
    rack->reset();
    EXPECT_EQ(rack->limiter().warmupFrames, kLookAhead + 1);

    const std::size_t total = 256 * 12;
    auto in = test::clicks(total, 301, 0.5f);  // under both limiters' thresholds: two pure delays
    auto viaRack = in, viaSafety = in;
    const int pieces[] = {256, 17, 200, 1, 256, 64};
    for (std::size_t pos = 0, k = 0; pos < total; ++k) {
        const int n = std::min<int>(pieces[k % 6], static_cast<int>(total - pos));
        float* a = viaRack.data() + pos;
        float* b = viaSafety.data() + pos;
        ASSERT_TRUE(rack->processLimiter({a, a}, n, inRack));  // one-channel, aliased
        reference.process({b, b}, n);
        pos += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(rack->limiter().warmupFrames, 0);
    EXPECT_EQ(rack->limiter().ramp.current, 1.0f);
    for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(viaRack[i], viaSafety[i]) << "frame " << i;
}

TEST(RackLimiter, SwitchingOffFadesToTheSafetyLimiterThatRanThroughout) {
    // While the rack's limiter is fully on, the safety limiter only follows the block; when it is
    // switched off, the fade and what follows must be the safety limiter that ran on every block (the
    // pairing below), bit for bit: its spike guard, look-ahead line and reduction as they would be.
    // Loud speech with clicks over it: the guard repairs and the reduction moves on both paths.
    auto voice = test::speech("Clicks ride over a loud voice, and the limiter lets go of it again.", 48000);
    for (float& x : voice) x *= 1.4f;
    const std::size_t total = voice.size();
    const auto clicks = test::clicks(total, 997, 0.6f);
    std::vector<float> left(total), right(total);
    for (std::size_t i = 0; i < total; ++i) {
        left[i] = voice[i] + clicks[i];
        right[i] = 0.8f * voice[(i + 31) % total] - clicks[(i + 400) % total];
    }
    struct Case {
        const char* what;
        bool light, aliased;
        std::vector<std::size_t> toggles;  // frames at which the limiter switches off, on, off, ...
    };
    const Case cases[] = {
        {"resting shorter than the kept input", false, false, {20000, 30000, 36000}},
        {"resting longer than the kept input", false, false, {60000, 70000, 100000}},
        {"one channel, aliased", false, true, {60000}},
        {"light path", true, false, {60000, 70000, 80000}},
    };
    ASSERT_GT(total, 110000u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rack = preparedRack(settingsWith({idx::kLimOn}));
        qm::SafetyLimiter safety, pairedSafety;
        safety.prepare(2, c.light, kRate, -1.0f);
        pairedSafety.prepare(2, c.light, kRate, -1.0f);
        qm::suite::PeakLimiter paired;
        paired.prepare(kLookAhead, kRate);
        paired.applySettings(settingsWith({idx::kLimOn}), true);

        auto outL = left, outR = right, refL = left, refR = right;
        const int pieces[] = {256, 37, 200, 1, 129, 256, 64};
        std::size_t next = 0;
        bool on = true;
        for (std::size_t pos = 0, k = 0; pos < total; ++k) {
            if (next < c.toggles.size() && pos >= c.toggles[next]) {
                on = !on;
                ++next;
                rack->applySettings(settingsWith(on ? std::initializer_list<int>{idx::kLimOn} : std::initializer_list<int>{}));
                paired.applySettings(settingsWith({idx::kLimOn}), on);
            }
            const int n = std::min<int>(pieces[k % 7], static_cast<int>(total - pos));
            const qm::StereoBlock block{outL.data() + pos, c.aliased ? outL.data() + pos : outR.data() + pos};
            const qm::StereoBlock ref{refL.data() + pos, c.aliased ? refL.data() + pos : refR.data() + pos};
            if (!rack->processLimiter(block, n, safety)) safety.process(block, n);
            bool resting = false;  // the pairing mixed the two paths with a weight of 1 throughout
            if (paired.ramp.live()) {
                // The safety limiter on a dry copy of every block, the two mixed by the ramp.
                std::vector<float> dryL(ref.left, ref.left + n), dryR(ref.right, ref.right + n);
                const qm::StereoBlock dry{dryL.data(), c.aliased ? dryL.data() : dryR.data()};
                const int warmup = paired.warmupFrames;
                paired.process(ref, n);
                pairedSafety.process(dry, n);
                const int channels = c.aliased ? 1 : 2;
                if (warmup > 0) {
                    for (int ch = 0; ch < channels; ++ch) std::copy_n(dry.channel(ch), n, ref.channel(ch));
                } else {
                    const qm::ActivityRamp::Span span = paired.ramp.advance(n);
                    resting = span.weight(0) == 1.0f && span.weight(n - 1) == 1.0f;
                    for (int ch = 0; ch < channels; ++ch)
                        for (int i = 0; i < n; ++i)
                            ref.channel(ch)[i] = qm::ActivityRamp::mix(dry.channel(ch)[i], ref.channel(ch)[i], span.weight(i));
                }
            } else {
                pairedSafety.process(ref, n);
            }
            for (int ch = 0; ch < (c.aliased ? 1 : 2); ++ch) {
                for (int i = 0; i < n; ++i) {
                    const float a = block.channel(ch)[i], b = ref.channel(ch)[i];
                    if (resting) {
                        // The limited path alone, where the pairing added the safety path with a weight
                        // of 1: dry + (limited - dry), within a rounding.
                        ASSERT_NEAR(a, b, 1.2e-7f * std::max(std::fabs(a), std::fabs(b))) << "frame " << pos + i;
                    } else {
                        ASSERT_EQ(a, b) << "frame " << pos + i << " channel " << ch;
                    }
                }
            }
            pos += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(next, c.toggles.size());
        EXPECT_EQ(rack->limiter().ramp.live(), c.toggles.size() % 2 == 0);
    }
}

TEST(RackReset, LeavesModulesThatAreOffAndSilentAlone) {
    auto rack = preparedRack(settingsWith({idx::kLimOn}));
    qm::SafetyLimiter safety;
    safety.prepare(2, false, kRate, -1.0f);
    std::vector<float> l(256), r(256);
    for (int piece = 0; piece < 8; ++piece) runPiece(*rack, safety, l.data(), r.data(), 256);
    ASSERT_EQ(rack->limiter().warmupFrames, 0);
    rack->applySettings(settingsWith({}));
    for (int piece = 0; piece < 8; ++piece) runPiece(*rack, safety, l.data(), r.data(), 256);
    ASSERT_FALSE(rack->limiter().ramp.live());
    rack->reset();
    EXPECT_EQ(rack->limiter().warmupFrames, 0) << "an off limiter keeps its state";

    rack->applySettings(settingsWith({idx::kLimOn}));  // the enable edge resets it
    EXPECT_EQ(rack->limiter().warmupFrames, kLookAhead + 1);
}

TEST(RackMeters, CollectionReportsTheLargestReductionThenZero) {
    auto rack = preparedRack(settingsWith({}));
    // Two engine pieces of one host block: 3 dB, then 1 dB.
    rack->gate().reductionMaxDb.note(3.0f);
    rack->compressor().reductionMaxDb.note(3.0f);
    rack->deEsser().reductionMaxDb.note(3.0f);
    rack->limiter().grMaxDb.note(3.0f);
    rack->gate().reductionMaxDb.note(1.0f);
    rack->compressor().reductionMaxDb.note(1.0f);
    rack->deEsser().reductionMaxDb.note(1.0f);
    rack->limiter().grMaxDb.note(1.0f);
    qm::RackMeters m;
    rack->collectMeters(m);
    EXPECT_EQ(m.gateDb, 3.0f);
    EXPECT_EQ(m.compressorDb, 3.0f);
    EXPECT_EQ(m.deEsserDb, 3.0f);
    EXPECT_EQ(m.limiterDb, 3.0f);
    rack->collectMeters(m);
    EXPECT_EQ(m.gateDb, 0.0f);
    EXPECT_EQ(m.compressorDb, 0.0f);
    EXPECT_EQ(m.deEsserDb, 0.0f);
    EXPECT_EQ(m.limiterDb, 0.0f);
}

TEST(RackShellWrites, StyleTargetAndTransportReachTheirModules) {
    auto rack = preparedRack(settingsWith({}));
    rack->tonalBalance().referenceFlag = true;
    float target[16];
    for (int b = 0; b < 16; ++b) target[b] = 0.5f * static_cast<float>(b) - 3.0f;
    rack->setStyleTarget(target);
    EXPECT_FALSE(rack->tonalBalance().referenceFlag);
    EXPECT_EQ(rack->tonalBalance().styleTargetDb[15], target[15]);
    EXPECT_EQ(rack->vocalFx().transport.tempoBpm, 120.0);  // constructed default
    rack->vocalFxTransport().tempoBpm = 93.0;
    EXPECT_EQ(rack->vocalFx().transport.tempoBpm, 93.0);
}

// The whole rack as one module: with every switch on, split-invariant, reset equals fresh, finite on
// hostile input, nothing allocated while processing.
struct RackUnderTest {
    Rack rack;
    qm::SafetyLimiter safety;
};

TEST(RackStructure, PassesTheSharedModuleChecks) {
    test::ModuleHooks<RackUnderTest> hooks;
    hooks.prepare = [](RackUnderTest& m) {
        m.safety.prepare(2, false, kRate, -1.0f);
        m.rack.prepare(kChainLatency, m.safety.lookAhead(), kRate);
        // Learned floors and the compressor's make-up histogram survive a reset by design, and a fade's
        // shape depends on the piece lengths: the modules that learn run with their automatic modes off
        // and the fades are settled. The gate's and hiss reducer's manual thresholds sit high enough that
        // they act on the material.
        SuiteSettings s = everythingOn(true);
        s[qm::suite::ModelCompressor::kRowAutoMakeup] = 0.0f;
        s[qm::findDescriptor("gate_auto")] = 0.0f;
        s[qm::findDescriptor("gate_thr")] = 0.0f;
        s[qm::findDescriptor("hiss_auto")] = 0.0f;
        s[qm::findDescriptor("hiss_floor")] = -30.0f;
        s[qm::findDescriptor("hiss_sens")] = 12.0f;
        s[qm::findDescriptor("mb_auto")] = 0.0f;
        s[idx::kDeAuto] = s[idx::kLevAuto] = s[idx::kSatAuto] = 0.0f;
        // The tonal balance's band averages survive a reset by design too: at amount 0 its automatic
        // gains stay at 0 whatever it has learned. (Its fade, the smoother's and the softener's end
        // within the eight pieces below.)
        s[idx::kBalAmount] = 0.0f;
        // The doubler's drift and the chorus's LFOs run on through a reset by design: no drift, no depth.
        s[qm::suite::Doubler::kRowVariation] = 0.0f;
        s[qm::suite::Chorus::kRowDepth] = 0.0f;
        // The room's LFOs run on through a reset too: no modulation, so a reset room equals a fresh one.
        s[qm::suite::RoomReverb::kRowModulation] = 0.0f;
        // The low-end control's voice analysis and what it learned survive a reset by design, and its
        // boosts, cuts and warmth follow them: it runs neutral here.
        for (int row : {idx::kBotBoom, idx::kBotBody, idx::kBotWarmth, idx::kBotMud, idx::kBotEven}) s[row] = 0.0f;
        m.rack.applySettings(s);
        for (qm::ActivityRamp* ramp : {&m.rack.gate().ramp, &m.rack.hissReducer().ramp, &m.rack.vocalFx().ramp})
            ramp->current = ramp->target;
        std::vector<float> l(256), r(256);
        for (int piece = 0; piece < 8; ++piece) runPiece(m.rack, m.safety, l.data(), r.data(), 256);
        m.rack.reset();
        m.safety.clear();
    };
    hooks.process = [](RackUnderTest& m, float* const* ch, int n) { runPiece(m.rack, m.safety, ch[0], ch[1], n); };
    hooks.clear = [](RackUnderTest& m) {
        m.rack.reset();
        m.safety.clear();
    };
    hooks.maxBlock = qm::suite::kMaxRackFrames;
    // The chorus and the widener glide their settings in 32-frame stretches that restart at each call.
    hooks.blockGranule = 32;
    const test::Audio input = test::moduleInput(2, kRate, 11, 12000);
    test::runModuleChecks(hooks, input);

    // The gate and the hiss reducer do act on this material.
    auto m = hooks.make();
    hooks.prepare(*m);
    test::Audio audio = input;
    float gateDb = 0.0f, hissDb = 0.0f;
    for (int pos = 0; pos + 256 <= 12000; pos += 256) {
        runPiece(m->rack, m->safety, audio[0].data() + pos, audio[1].data() + pos, 256);
        gateDb = std::max(gateDb, m->rack.gate().smoothedReductionDb());
        for (int b = 0; b < 8; ++b) hissDb = std::max(hissDb, m->rack.hissReducer().smoothedReductionDb(b));
    }
    EXPECT_GT(gateDb, 3.0f);
    EXPECT_GT(hissDb, 3.0f);
}

TEST(RackRealTime, NothingAllocatesAfterPrepare) {
    const std::uint32_t seed = 2024;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    auto rack = preparedRack(everythingOn(true));
    qm::SafetyLimiter safety;
    safety.prepare(2, false, kRate, -1.0f);
    test::Rng rng(seed);
    std::vector<float> l = test::pinkNoise(256, 0.3, 5), r = test::pinkNoise(256, 0.3, 6);
    SuiteSettings settings[3] = {everythingOn(true), everythingOn(false), settingsWith({idx::kLimOn, idx::kRoomOn})};
    qm::LearnedProfile profile = qm::LearnedProfile::empty();
    qm::RackMeters meters;

    test::AllocCounter allocs;
    for (int call = 0; call < 1000; ++call) {
        const int frames = rng.range(0, 256);
        switch (rng.range(0, 7)) {
            case 0: runPiece(*rack, safety, l.data(), r.data(), frames); break;
            case 1: runPiece(*rack, safety, l.data(), l.data(), frames); break;
            case 2: rack->observe(l.data(), r.data(), frames); break;
            case 3: rack->applySettings(settings[rng.range(0, 2)]); break;
            case 4: rack->reset(); break;
            case 5: rack->captureProfile(profile); break;
            case 6: rack->restoreProfile(profile); break;
            default:
                rack->setLearningHold(rng.uniform() < 0.5);
                rack->noteChainState(rng.uniform() < 0.5);
                rack->collectMeters(meters);
                break;
        }
    }
    EXPECT_EQ(allocs.count(), 0u);
}

}  // namespace
