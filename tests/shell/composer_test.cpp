// The live settings composer: the presets laid over a design (thresholds from level distributions,
// make-up from the make-up model, returns re-levelled by their responses), the keys and hash that decide
// when to compose, and what a pass publishes. Passes run on the test's own thread, the loop stopped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

#include "FenoAccess.h"
#include "design/LevelEstimates.h"
#include "design/StyleDesign.h"
#include "shell/LiveSettingsComposer.h"
#include "shell/PresetApplication.h"

namespace {

using namespace qm;
using Access = oxl::FenoForOxlTestAccess;
using testhost::OpenPlugin;

constexpr std::int32_t kEqPresetHost = 18;
constexpr std::int32_t kFxPresetHost = 19;
constexpr std::int32_t kComposerToneHost = 4;

ChainSettings styleDefault(int style = 0, int voice = 0) {
    ChainSettings b;
    defaultDesign(style, voice, 120.0, 1.0f, b);
    return b;
}

ToneProfile target() {
    ToneProfile t;
    defaultToneTarget(0, 1.0f, t);
    return t;
}

// An EQ preset whose tone fields are all neutral (factor 1, nothing moved) unless set.
EqPreset neutralEqPreset() {
    EqPreset p = eqPresets[0];
    for (int i = 0; i < eqf::kRecipeStart; ++i) p.floats[static_cast<std::size_t>(i)] = 0.0f;
    p.floats[eqf::kLowCutFactor] = 1.0f;
    p.floats[eqf::kDynamicsFactor] = 1.0f;
    return p;
}

// Average cut of a distribution at threshold t, as the bands cut: min(depth, curve(level - t)).
double averageCut(const float* w, CutKnee knee, float level, float depth, float t) {
    double a = 0.0;
    for (int k = 0; k < 24; ++k) {
        const double d = level + k - 11.5 - t;
        double cut;
        if (knee == CutKnee::Bell) cut = d <= -3 ? 0 : (d < 3 ? (d + 3) * (d + 3) * 0.75 / 12 : 0.75 * d);
        else cut = d <= -2 ? 0 : (d < 2 ? (d + 2) * (d + 2) * 0.8 / 8 : 0.8 * d);
        a += w[k] * std::min<double>(depth, cut);
    }
    return a;
}

TEST(ThresholdForAverageReduction, ReachesTheWantedAverageOrKeepsTheMeasuredLevel) {
    const ChainSettings b = styleDefault();
    struct Case {
        int distribution;
        CutKnee knee;
        float level, depth, wanted;
    };
    for (const Case c : {Case{cs::kDynBand1Distribution, CutKnee::Bell, -5.0f, 6.0f, 3.3f},
                         Case{cs::kDynBand2Distribution, CutKnee::Bell, -16.5f, 10.0f, 3.0f},
                         Case{cs::kTopBandDistribution, CutKnee::SplitBand, -6.0f, 14.0f, 7.0f},
                         Case{cs::kTopBandDistribution, CutKnee::SplitBand, -6.0f, 2.0f, 0.2f}}) {
        const float* w = b.v + c.distribution;
        const float t = thresholdForAverageReduction(w, c.knee, c.level, c.depth, c.wanted);
        EXPECT_NEAR(averageCut(w, c.knee, c.level, c.depth, t), c.wanted, 0.01) << c.distribution << " " << c.depth;
    }
    const float* w = b.v + cs::kDynBand1Distribution;
    EXPECT_EQ(thresholdForAverageReduction(w, CutKnee::Bell, -5.0f, 0.01f, 0.0f), -5.0f);
    float light[24];
    for (int k = 0; k < 24; ++k) light[k] = w[k] * 0.49f;
    EXPECT_EQ(thresholdForAverageReduction(light, CutKnee::Bell, -5.0f, 6.0f, 3.0f), -5.0f);
}

TEST(EqPresetApplication, BodyTakesMudAndTheHighCutFollowsThePreset) {
    const ChainSettings base = styleDefault();
    const auto band = [](const ChainSettings& s, int first, int field) { return s[first + field]; };

    EqPreset body = neutralEqPreset();
    body.floats[eqf::kBodyDb] = 2.0f;
    ChainSettings out = base;
    out.applyEqPreset(base, body);
    EXPECT_EQ(band(out, cs::kBandMud, 0), 1.0f);
    EXPECT_LE(band(out, cs::kBandMud, 3), -0.8f);
    EXPECT_EQ(band(out, cs::kBandBody, 3), 2.0f);
    // No high cut in the preset: the designed one stays; with one, it is on at 24 dB/oct unless given.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[cs::kBandHighCut + i], base[cs::kBandHighCut + i]) << i;
    EqPreset cut = neutralEqPreset();
    cut.floats[eqf::kHighCutHz] = 12000.0f;
    out = base;
    out.applyEqPreset(base, cut);
    EXPECT_EQ(band(out, cs::kBandHighCut, 0), 1.0f);
    EXPECT_EQ(band(out, cs::kBandHighCut, 2), 12000.0f);
    EXPECT_EQ(band(out, cs::kBandHighCut, 5), 24.0f);

    // The first row on Hip-Hop's default: low cut x 1.15 and the six offsets, each band on when it moves.
    out = base;
    out.applyEqPreset(base, eqPresets[0]);
    EXPECT_NEAR(out[cs::kBandLowCut + 2], 92.25f * 1.15f, 1e-3f);
    const float gains[6] = {-1.0f, 0.5f, -2.5f, -1.5f, 2.5f, 3.0f};
    for (int k = 0; k < 6; ++k) {
        EXPECT_FLOAT_EQ(out[cs::kBandLow + k * 8 + 3], gains[k]) << k;
        EXPECT_EQ(out[cs::kBandLow + k * 8], 1.0f) << k;
    }
}

TEST(FxPresetApplication, RecipeCasesAndTheRelevelling) {
    const ChainSettings base = styleDefault();
    const ToneProfile tone = target();
    FxRecipe r = fxPresets[200].recipe;

    // Dynamic band 1 without depth: the measured level, moved by what the EQ did there (nothing here).
    r[fxr::kDynamic1DepthDb] = 0.0f;
    r[fxr::kDynamic2DepthDb] = 0.0f;
    r[fxr::kTopBandDepthDb] = 0.0f;
    r[fxr::kSibilanceOffsetDb] = 0.0f;
    r[fxr::kComp1ReductionDb] = base[cs::kComp1GrTargetDb];
    r[fxr::kComp1Mix] = 0.5f;
    ChainSettings out = base;
    out.applyFxPreset(base, r, tone, 48000.0);
    EXPECT_EQ(out[cs::kDynBand1 + 2], base[cs::kDynBand1LevelDb]);
    EXPECT_EQ(out[cs::kLoudnessMatchSumDb], 0.0f);
    // The designed reduction keeps the designed make-up (2.4 dB), scaled for a half mix to 1.62 dB; the
    // dry half gives back h = 10 log10(0.5 x 10^((1.62 - 2.4) / 20) + 0.5) = -0.1906 dB.
    EXPECT_NEAR(out[cs::kComp1 + 5], 1.62f, 1e-3f);
    EXPECT_NEAR(out[cs::kComposerDynChangeDb], -0.1906f, 1e-3f);
    EXPECT_EQ(out[cs::kComp1 + 2], 6.0f);  // knee for ratio 4

    // Compressor 1 without reduction: no make-up.
    r[fxr::kComp1ReductionDb] = 0.0f;
    out = base;
    out.applyFxPreset(base, r, tone, 48000.0);
    EXPECT_EQ(out[cs::kComp1 + 5], 0.0f);

    // Delay notes: 1 is a slap (100 ms when none is given), 9 is no note at all.
    struct Note {
        float note, slapMs, wantSlap, wantBeats;
    };
    for (const Note n : {Note{1, 0, 100, 1}, Note{1, 80, 80, 1}, Note{4, 0, 0, 1}, Note{2, 0, 0, 0.5f}, Note{9, 0, 0, 1}}) {
        r[fxr::kDelayNote] = n.note;
        r[fxr::kSlapMs] = n.slapMs;
        r[fxr::kDelayLevelDb] = -20.0f;
        out = base;
        out.applyFxPreset(base, r, tone, 48000.0);
        EXPECT_EQ(out[cs::kSlapMs], n.wantSlap) << n.note;
        EXPECT_EQ(out[cs::kDelayBeatsLeft], n.wantBeats) << n.note;
        EXPECT_EQ(out[cs::kDelayBeatsRight], n.wantBeats) << n.note;
        EXPECT_EQ(out[cs::kDelayResponseDb], delayResponse(out[cs::kDelayFeedback], out[cs::kDelayCrossFeed],
                                                           out[cs::kDelayLowCutHz], out[cs::kDelayHighCutHz]));
    }

    // A reverb level of -100: the return is off and the plate's settings and calibration stay.
    r[fxr::kReverbLevelDb] = -100.0f;
    out = base;
    out.applyFxPreset(base, r, tone, 48000.0);
    EXPECT_EQ(out[cs::kReverbReturnDb], -100.0f);
    for (int i = cs::kReverb; i <= cs::kReverb + 5; ++i) EXPECT_EQ(out[i], base[i]) << i;
    EXPECT_EQ(out[cs::kReverbLufsAt0Db], base[cs::kReverbLufsAt0Db]);
    EXPECT_EQ(out[cs::kReverbResponseDb], base[cs::kReverbResponseDb]);
}

struct Composer : ::testing::Test {
    OpenPlugin p;
    oxl::FenoForOxl& fx = *p.fx;
    std::int64_t now = 0;
    void SetUp() override {
        Access::stopHousekeeping(fx);
        now = oxl::monotonicMs();
    }
    void pass() { Access::pass(fx, now += 40); }
    const oxl::LiveBlock& live() const { return fx.liveBlock(); }
    void keys(std::int32_t s, std::int32_t e, std::int32_t x, std::int32_t code) const {
        EXPECT_EQ(live().styleSlot, s);
        EXPECT_EQ(live().eqPreset, e);
        EXPECT_EQ(live().fxPreset, x);
        EXPECT_EQ(live().intentCode, code);
    }
    std::int32_t intentHost(int i) const { return fx.descriptorToHost()[static_cast<std::size_t>(344 + i)]; }
    void storeSlot(int style, const ChainSettings& block) {
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        fx.designs().slots[style] = block;
        ++fx.designs().slotEpoch;
        fx.designs().recomputeReadyMask();
    }
};

TEST_F(Composer, WithoutDesignOrPresetTheChainIsOffAndPublishedOnce) {
    pass();
    const std::uint32_t counter = Access::liveCounter(fx);
    EXPECT_FALSE(live().block.valid());
    EXPECT_FALSE(Access::liveValid(fx));
    keys(0, 0, 0, 4060301);
    pass();
    EXPECT_EQ(Access::liveCounter(fx), counter);
}

TEST_F(Composer, PresetsBeforeAnyTakeLayOverTheStyleDefault) {
    p.setPlain(kEqPresetHost, 1.0f);
    pass();
    keys(0, 1, 0, 4060301);
    const ChainSettings eq = live().block;
    EXPECT_EQ(eq[cs::kValid], 1.0f);
    EXPECT_EQ(eq[cs::kStyleDefault], 1.0f);
    EXPECT_EQ(eq[cs::kEqPreset], 1.0f);
    EXPECT_EQ(eq[cs::kFxPreset], 0.0f);
    EXPECT_NEAR(eq[cs::kBandLowCut + 2], 106.09f, 0.01f);
    const struct {
        int index;
        float value;
    } recipe[] = {{102, 8}, {103, 3}, {104, 5}, {105, 60}, {107, 7}, {110, 3}, {116, 3}, {124, 1.2f}, {125, 0.25f},
                  {137, 1}, {138, 1}, {139, 0}, {140, 0.25f}, {142, 0.5f}, {143, 350}, {144, 8000}, {133, 8000}};
    for (const auto& f : recipe) EXPECT_FLOAT_EQ(eq[f.index], f.value) << "float " << f.index;
    EXPECT_EQ(eq[cs::kComposerIntents], 0.0f);
    EXPECT_EQ(fx.worker().matchRequest.load(), 0);

    p.setPlain(kFxPresetHost, 201.0f);
    pass();
    keys(0, 1, 201, 4060301);
    const ChainSettings both = live().block;
    EXPECT_EQ(both[cs::kFxPreset], 201.0f);
    EXPECT_EQ(both[cs::kDelayReturnDb], -100.0f);
    const float plate[6] = {1.0f, 1.75f, 87.0f, 180.0f, 8000.0f, 0.35f};
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(both[cs::kReverb + i], plate[i]) << i;
    EXPECT_EQ(both[cs::kReverbResponseDb], reverbResponse(1.0f, 1.75f, 87.0f, 180.0f, 8000.0f, 0.35f));
    EXPECT_EQ(both[cs::kComp1 + 2], 6.0f);

    // A front-panel move: same keys, a new hash, only the level offsets move.
    const std::uint32_t counter = Access::liveCounter(fx);
    p.setPlain(kComposerToneHost, 120.0f);
    pass();
    keys(0, 1, 201, 4060301);
    EXPECT_EQ(Access::liveCounter(fx), counter + 1);
    for (int i = 0; i < ChainSettings::kCount; ++i) {
        if (i < cs::kOffsetEqOffDb || i > cs::kOffsetBothOffDb) {
            ASSERT_EQ(live().block[i], both[i]) << "float " << i;
        }
    }
    EXPECT_NE(live().block[cs::kOffsetEqOffDb], both[cs::kOffsetEqOffDb]);

    // Rounding of the choices, and the intents' key.
    p.setPlain(kEqPresetHost, 0.4f);
    p.setPlain(kFxPresetHost, 300.6f);
    p.setPlain(intentHost(0), 50.0f);
    pass();
    keys(0, 0, 300, 6060301);
}

TEST_F(Composer, IntentsMoveARestoredDesignButNeverAStyleDefault) {
    ChainSettings design = styleDefault(1);
    design[cs::kStyleDefault] = 0.0f;  // as if designed from a take that is no longer held
    storeSlot(0, design);
    p.setPlain(intentHost(0), 1.0f);  // 0.01 away from what the design was made with
    pass();
    EXPECT_EQ(live().block[cs::kComposerIntents], 0.0f);
    EXPECT_EQ(live().block[cs::kIntents], 0.0f);
    p.setPlain(intentHost(0), 2.0f);
    pass();
    EXPECT_EQ(live().block[cs::kComposerIntents], 1.0f);
    EXPECT_FLOAT_EQ(live().block[cs::kIntents], 0.02f);
    EXPECT_EQ(fx.worker().matchRequest.load(), 0);

    // A style default takes no intents and asks for no loudness match, even with a preset and a take.
    storeSlot(0, styleDefault(1));
    fx.worker().takeReady.store(1);
    p.setPlain(intentHost(0), 40.0f);
    p.setPlain(kEqPresetHost, 3.0f);
    pass();
    EXPECT_EQ(live().block[cs::kComposerIntents], 0.0f);
    EXPECT_EQ(fx.worker().matchRequest.load(), 0);
    // A take-based design with the take held asks for one, with a preset or without (the level
    // offsets and the EQ strength are heard on the take), and again when only the panel moves.
    storeSlot(0, design);
    pass();
    EXPECT_TRUE(live().block.valid());
    EXPECT_EQ(fx.worker().matchRequest.load(), 1);
    fx.worker().matchRequest.store(0);
    p.setPlain(kEqPresetHost, 0.0f);
    pass();
    EXPECT_EQ(fx.worker().matchRequest.load(), 1);
    fx.worker().matchRequest.store(0);
    p.setPlain(kToneHost, 80.0f);
    pass();
    EXPECT_EQ(fx.worker().matchRequest.load(), 1);
    fx.worker().takeReady.store(0);
}

// Whether a new key waits for a design: the recorder, the analysis and the slots decide.
TEST_F(Composer, NewKeysWaitForPendingDesigns) {
    struct Case {
        const char* what;
        bool analysing, takeHeld, otherSlotValid, slotFailed;
        int eqPreset;
        bool publishes;
        bool styleDefault;  // what is published: the style default with the preset
    };
    const Case cases[] = {
        {"design pending, another slot valid", true, false, true, false, 3, false, false},
        {"design pending, no preset", false, true, false, false, 0, false, false},
        {"no preset, a slot valid", false, false, true, false, 0, false, false},
        {"no preset, a take held", false, true, false, true, 0, false, false},
        {"preset while a design is pending, no slot valid", true, false, false, false, 3, true, true},
        {"failed slot is not pending", false, true, true, true, 3, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenPlugin q;
        oxl::FenoForOxl& f = *q.fx;
        Access::stopHousekeeping(f);
        {
            std::lock_guard<std::mutex> lock(f.settingsMutex());
            for (ChainSettings& s : f.designs().slots) ChainSettings::setDefaults(s);
            if (c.otherSlotValid) f.designs().slots[2] = styleDefault(2);
            f.designs().recomputeReadyMask();
        }
        f.worker().analysing.store(c.analysing ? 1 : 0);
        f.worker().takeReady.store(c.takeHeld ? 1 : 0);
        f.designs().failedMask.store(c.slotFailed ? 1u : 0u);
        q.setPlain(kEqPresetHost, static_cast<float>(c.eqPreset));
        const std::uint32_t counter = Access::liveCounter(f);
        Access::pass(f, now += 40);
        EXPECT_EQ(Access::liveCounter(f) != counter, c.publishes);
        if (c.publishes && c.styleDefault) {
            EXPECT_EQ(f.liveBlock().block[cs::kStyleDefault], 1.0f);
            EXPECT_EQ(f.liveBlock().block[cs::kEqPreset], static_cast<float>(c.eqPreset));
        }
        f.worker().analysing.store(0);
        f.worker().takeReady.store(0);
    }
}

}  // namespace
