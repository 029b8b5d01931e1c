// Style records, curve reading, the default design without a take, the dynamic-band derivation and
// the hand-over of finished designs into the slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "design/DesignStore.h"
#include "design/GenreProfile.h"
#include "design/LevelEstimates.h"
#include "design/StyleDesign.h"
#include "shell/FenoForOxl.h"

namespace {

using namespace qm;

// Feeds frequencies below, on, between and above the centres. The exact comparisons at 100, 125
// and 20000 Hz need a centre to return its own point without rounding from the interpolation.
TEST(CurveAt, HoldsTheEndsAndInterpolatesOverLog2Frequency) {
    float curve[24];
    for (int i = 0; i < 24; ++i) curve[i] = static_cast<float>(i * i);  // uneven steps
    EXPECT_EQ(curveAt(curve, 20.0f), curve[0]);
    EXPECT_EQ(curveAt(curve, 100.0f), curve[0]);
    EXPECT_EQ(curveAt(curve, 125.0f), curve[1]);
    EXPECT_EQ(curveAt(curve, 20000.0f), curve[23]);
    EXPECT_EQ(curveAt(curve, 40000.0f), curve[23]);
    // NaN fails every ordered comparison, so range checks alone need not catch it; the lookup has
    // to settle on the first point.
    EXPECT_EQ(curveAt(curve, std::nanf("")), curve[0]);
    // Geometric midpoints sit halfway between the two points.
    for (int k = 1; k < 24; ++k) {
        // The geometric mean is the halfway point in log2 frequency. Between 100 and 125 Hz it is
        // about 111.8 Hz, where points 0 and 1 must give 0.5. The tolerance grows with the curve,
        // from 0.002 at k = 1 to about 0.53 at k = 23, where the expected value is 506.5.
        const float mid = std::sqrt(kCurveCentresHz[k - 1] * kCurveCentresHz[k]);
        EXPECT_NEAR(curveAt(curve, mid), 0.5f * (curve[k - 1] + curve[k]), 1e-3f * (1.0f + curve[k])) << "k " << k;
    }
}

TEST(GenreProfiles, RecordsInStyleOrderWithTheDefaultFirst) {
    // The first two records share a name, so a name cannot tell them apart; the lookups further
    // down compare addresses instead.
    EXPECT_STREQ(genreProfiles[0].name, "Hip-Hop / Rap");
    EXPECT_STREQ(genreProfiles[1].name, "Hip-Hop / Rap");
    EXPECT_STREQ(genreProfiles[2].name, "Pop / R&B");
    EXPECT_STREQ(genreProfiles[3].name, "Rock / Worship / Country");
    EXPECT_STREQ(genreProfiles[4].name, "Acoustic / Singer-Songwriter");
    EXPECT_STREQ(genreProfiles[5].name, "Spoken Word / Podcast");
    // Every curve is 0 dB at 1 kHz (point 10) and falls towards 20 kHz.
    for (const GenreProfile& g : genreProfiles) {
        EXPECT_EQ(g.g[10], 0.0f) << g.name;
        EXPECT_LT(g.g[23], g.g[10]) << g.name;
    }
    // Only style 0 has two records, chosen by the flag. Higher styles sit one place further on
    // (style 3 is record 4), negative styles count as style 0 and styles past the end take the
    // last record.
    EXPECT_EQ(&genreProfileFor(0, 0.0f), &genreProfiles[0]);
    EXPECT_EQ(&genreProfileFor(-3, 0.0f), &genreProfiles[0]);
    EXPECT_EQ(&genreProfileFor(0, 1.0f), &genreProfiles[1]);
    EXPECT_EQ(&genreProfileFor(-3, 1.0f), &genreProfiles[1]);
    EXPECT_EQ(&genreProfileFor(3, 0.0f), &genreProfiles[4]);
    EXPECT_EQ(&genreProfileFor(9, 1.0f), &genreProfiles[5]);
}

TEST(DeriveDynamicBands, BandsFollowTheEqAndTheWeightingsAreNormalised) {
    ChainSettings s;
    ChainSettings::setDefaults(s);
    s[cs::kBandBody + 2] = 300.0f;     // 1.75 x 300 = 525 beats the Mud band
    s[cs::kBandMud + 2] = 400.0f;
    s[cs::kBandPresence + 2] = 6000.0f;
    s[cs::kDeEsser] = 9000.0f;
    // Set to a non-zero value first, so that the zero expected after the derivation shows it was
    // reset and not merely left at its default.
    s[cs::kOffsetEqOffDb] = 5.0f;
    s.deriveDynamicBands(32000.0);
    EXPECT_FLOAT_EQ(s[cs::kDynBand1], 525.0f);
    // 4800 is 0.8 x the 6000 Hz written to the Presence band.
    EXPECT_FLOAT_EQ(s[cs::kDynBand2], 4800.0f);
    // Below 44.1 kHz the top limit still comes from 44.1 kHz: 18522 capped to 11500 Hz.
    EXPECT_FLOAT_EQ(s[cs::kTopBand], 11500.0f);
    // 8625 is 0.75 x the capped 11500 Hz, so this value follows the cap too.
    EXPECT_FLOAT_EQ(s[cs::kTopBand + 1], 8625.0f);
    EXPECT_EQ(s[cs::kOffsetEqOffDb], 0.0f);
    const int firsts[3] = {cs::kDynBand1Distribution, cs::kDynBand2Distribution, cs::kTopBandDistribution};
    const int peaks[3] = {11, 9, 11};  // centres 11.5 - 0.9, 11.5 - 2.9, 11.5 (tie 11/12)
    for (int d = 0; d < 3; ++d) {
        float sum = 0.0f;
        int argmax = 0;
        for (int i = 0; i < cs::kDistributionSteps; ++i) {
            sum += s[firsts[d] + i];
            // The strict comparison keeps the lower index on a tie, which is why the third
            // distribution, centred on 11.5, is expected to peak at 11 and not 12.
            if (s[firsts[d] + i] > s[firsts[d] + argmax]) argmax = i;
        }
        EXPECT_NEAR(sum, 1.0f, 1e-5f) << d;
        EXPECT_EQ(argmax, peaks[d]) << d;
    }
}

// The first two blocks differ only in the designed flag, so their differences come from the choice
// of record; the third changes style, voice type and tempo together.
TEST(DefaultDesign, StyleRecordAndVoiceCornerSteerTheBlock) {
    ChainSettings off, on, pop;
    defaultDesign(0, 0, 120.0, 0.0f, off);
    defaultDesign(0, 0, 120.0, 1.0f, on);
    defaultDesign(1, 1, 90.0, 0.0f, pop);
    for (const ChainSettings* b : {&off, &on, &pop}) {
        EXPECT_TRUE(b->valid());
        EXPECT_EQ((*b)[cs::kStyleDefault], 1.0f);
        EXPECT_EQ((*b)[cs::kBandLowCut], 1.0f);
        EXPECT_EQ((*b)[cs::kBandLowCut + 1], 3.0f);
    }
    // Style 0 with the designed flag off takes the default record: slope 48, expander range 0.6 x 10.
    EXPECT_EQ(off[cs::kBandLowCut + 5], 48.0f);
    EXPECT_FLOAT_EQ(off[cs::kExpanderRangeDb], 6.0f);
    EXPECT_EQ(on[cs::kBandLowCut + 5], 24.0f);
    EXPECT_FLOAT_EQ(on[cs::kExpanderRangeDb], 3.0f);
    // Low cut: clamp(G25 x 0.82 x corner, G26, G27); voice type 1 has a 215 Hz corner.
    EXPECT_FLOAT_EQ(off[cs::kBandLowCut + 2], 0.9f * 0.82f * 125.0f);
    // About 141 Hz, against 92.25 Hz for the block above.
    EXPECT_FLOAT_EQ(pop[cs::kBandLowCut + 2], 0.8f * 0.82f * 215.0f);
    EXPECT_EQ(pop[cs::kVoicePitchHz], 215.0f);
    EXPECT_EQ(pop[cs::kDeEsser], 7800.0f);
    EXPECT_EQ(pop[cs::kDesignTempoBpm], 90.0f);
    // Comp 1 threshold puts G36 of reduction on a voice at -6 dB: -6 - 4 / (1 - 1/4).
    EXPECT_NEAR(off[cs::kComp1], -6.0f - 4.0f / 0.75f, 1e-5f);
    EXPECT_EQ(off[cs::kOutputGainDb], 3.0f);
    EXPECT_EQ(off[cs::kLevelHistogram + 28], 0.1055f);
}

TEST(DefaultDesign, SpokenWordHasBothReturnsOff) {
    ChainSettings spoken, rock;
    defaultDesign(4, 2, 90.0, 1.0f, spoken);
    defaultDesign(2, 2, 90.0, 1.0f, rock);
    // -100 lies below the -60 dB floor that ordinary returns are clamped to, so it can only mean
    // off. The rock checks against -61 accept any clamped return, including one on the floor.
    EXPECT_EQ(spoken[cs::kReverbReturnDb], -100.0f);
    EXPECT_EQ(spoken[cs::kDelayReturnDb], -100.0f);
    EXPECT_GT(rock[cs::kReverbReturnDb], -61.0f);
    EXPECT_GT(rock[cs::kDelayReturnDb], -61.0f);
    ChainSettings high;
    defaultDesign(9, 2, 90.0, 1.0f, high);
    for (int i = 0; i < ChainSettings::kCount; ++i) {
        // The style index is left out because it may record the requested 9, although the design
        // is that of style 4.
        if (i == cs::kStyleIndex) continue;
        ASSERT_EQ(high[i], spoken[i]) << "float " << i << ": style 9 is style 4";
    }
}

TEST(DefaultDesign, PinnedFloatsOfTheFirstStyle) {
    ChainSettings b;
    defaultDesign(0, 0, 120.0, 1.0f, b);
    // Plain indices instead of the named offsets make this fail when the block's layout shifts as
    // well as when a value changes. Some pins depend on each other: 6851.25 is 0.75 x the 9135
    // before it.
    const struct {
        int index;
        float value;
    } pins[] = {{10, 136.5f},  {15, 92.25f},  {18, 24.0f},     {101, -11.333333f}, {106, 2.4f},  {109, -19.125f},
                {115, 3.3f},   {118, 4200.0f}, {119, -9.2f},   {121, 12.0f},       {221, 337.5f}, {225, 3500.0f},
                {229, 9135.0f}, {230, 6851.25f}, {312, 1.37844f}, {313, 10.0f},     {314, 4.99532f}};
    // The tolerance is nearly absolute for small values and relative for large ones: about 3.4e-5
    // at 2.4 and 0.09 at 9135.
    for (const auto& p : pins) EXPECT_NEAR(b[p.index], p.value, 1e-5f * (1.0f + std::fabs(p.value))) << "float " << p.index;
}

// Return levels are calibrated by the rendered responses of the record in use, and the level terms are
// the saturation and EQ estimates of the style's own settings on the voice target.
TEST(DefaultDesign, ReturnCalibrationAndLevelTermsFollowTheEstimates) {
    // Runs past both ends of the valid styles 0 to 4, so the clamped lookups must agree with the
    // design as well.
    for (int style = -1; style <= 7; ++style) {
        for (int type = 0; type <= 2; ++type) {
            for (const float flag : {0.0f, 1.0f}) {
                SCOPED_TRACE(testing::Message() << "style " << style << " type " << type << " flag " << flag);
                ChainSettings b;
                defaultDesign(style, type, 100.0, flag, b);
                const float* g = genreProfileFor(style, flag).g;
                const float reverb = reverbResponse(g[71], g[51], g[52], g[53], g[54], g[55]);
                // The delay response is computed from the settings in the finished block, not from
                // the record, so it must match what the block will actually play.
                const float delay = delayResponse(b[cs::kDelayFeedback], b[cs::kDelayCrossFeed], b[cs::kDelayLowCutHz],
                                                  b[cs::kDelayHighCutHz]);
                EXPECT_EQ(b[cs::kReverbResponseDb], reverb);
                EXPECT_EQ(b[cs::kDelayResponseDb], delay);
                // Exact equality holds only while the design makes the same calls with the same
                // float inputs as this test.
                EXPECT_EQ(b[cs::kReverbLufsAt0Db], reverb - 24.0f);
                EXPECT_EQ(b[cs::kDelayLufsAt0Db], delay - 32.0f);
                const bool spoken = g[56] <= -99.0f;
                EXPECT_EQ(spoken, g[66] <= -99.0f);
                // Adding an unclamped return to the level at 0 dB cancels the response: (g[56] -
                // reverb + 6) + (reverb - 24) = g[56] - 18. The delay's 14 and 32 also leave g[66]
                // - 18, so changing one offset alone moves that return's level.
                EXPECT_EQ(b[cs::kReverbReturnDb], spoken ? -100.0f : std::clamp(g[56] - reverb + 6.0f, -60.0f, 12.0f));
                EXPECT_EQ(b[cs::kDelayReturnDb], spoken ? -100.0f : std::clamp(g[66] - delay + 14.0f, -60.0f, 12.0f));

                const float saturation = saturationLevelChange(b, 0, g[49], g[50]);
                // Without this, the two equalities below would also pass if the estimate and the
                // block were both zero.
                EXPECT_NE(saturation, 0.0f);
                EXPECT_EQ(b[cs::kSatLevelChangeDb], saturation);
                EXPECT_EQ(b[cs::kSatLevelReferenceDb], saturation);
                ToneProfile target;
                defaultToneTarget(type, flag, target);
                EqBandSpec bands[8], off[8];
                for (int k = 0; k < 8; ++k) {
                    bands[k] = off[k] = b.eqBand(cs::kBandLowCut + k * cs::kEqBandStride);
                    // The copies keep their shape and lose only their on flag, so the level change
                    // below is that of switching all eight bands in; 0xFF has one bit for each of
                    // them.
                    off[k].on = 0.0f;
                }
                EXPECT_EQ(b[cs::kSatEqLevelChangeDb],
                          saturation + curveLevelChange(target, off, bands, 8, 0xFFu, true, 48000.0));
            }
        }
    }
    // A longer, larger plate sends more energy back: Pop's 1.9 s against Hip-Hop's 0.8 s.
    ChainSettings hipHop, pop;
    defaultDesign(0, 0, 100.0, 1.0f, hipHop);
    defaultDesign(1, 0, 100.0, 1.0f, pop);
    EXPECT_GT(pop[cs::kReverbResponseDb], hipHop[cs::kReverbResponseDb] + 1.0f);
    // The low cut takes a little of the voice, the saturation a little more.
    EXPECT_LT(hipHop[cs::kSatEqLevelChangeDb], hipHop[cs::kSatLevelChangeDb]);
    EXPECT_LT(hipHop[cs::kSatLevelChangeDb], 0.0f);
}

TEST(StoreDesign, StoresValidDesignsMarksFailuresAndDropsStaleOnes) {
    auto plugin = std::make_unique<oxl::FenoForOxl>();
    DesignSlots& d = plugin->designs();
    ChainSettings design;
    defaultDesign(2, 0, 90.0, 1.0f, design);
    // Read before any store, because a design is accepted or dropped by comparing the generation
    // it was started under with the current one.
    const std::int32_t generation = d.generation.load();
    const std::int32_t epoch = d.slotEpoch;

    storeDesign(*plugin, 2, design, generation);
    // Each slot has its own bit: slot 2 gives 4 here, and slot 3 gives 8 in the failed mask.
    EXPECT_EQ(d.readyMask.load(), 1u << 2);
    EXPECT_EQ(d.slotEpoch, epoch + 1);
    EXPECT_EQ(d.designStateFlag.load(), 1.0f);

    ChainSettings failed;
    // A block holding nothing but the defaults counts as a failed design. It must mark its own
    // slot without clearing the design already stored in slot 2.
    ChainSettings::setDefaults(failed);
    storeDesign(*plugin, 3, failed, generation);
    EXPECT_EQ(d.failedMask.load(), 1u << 3);
    EXPECT_GT(d.failureMs.load(), 0);
    EXPECT_EQ(d.readyMask.load(), 1u << 2);

    storeDesign(*plugin, 4, design, generation - 1);  // the designs moved on meanwhile
    // The block itself is good and was accepted for slot 2, so only its old generation can keep
    // bit 4 clear.
    EXPECT_EQ(d.readyMask.load(), 1u << 2);
}

}  // namespace
