// The settings application: EQ band resolution, levels and offsets, delay times, latency, the effects
// switch, repeat applies, the sibilance-bank correction and stored values at the edge of the range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "EngineDriver.h"
#include "engine/EqBandResolution.h"
#include "support/AllocCounter.h"
#include "support/Signals.h"

namespace {

using qm::ChainEngine;
using qm::ChainSettings;
using qm::DesignRequest;
using qm::EqBandSpec;
using qm::EqRequest;
using test::render;
using test::Stereo;
using test::stereoOf;
namespace cs = qm::cs;

// --- EQ band resolution ---------------------------------------------------------------------------

using fixture::busyBlock;
using fixture::designedEq;

// Wraps the array so that resolve can return it by value. Entries 0 to 7 are the EQ bands in block
// order, with the low cut first and the high cut last; the tone bands (the ring cuts) start at
// entry 8.
struct Resolved {
    EqBandSpec e[qm::kResolvedEqBands];
};

// Calls the resolution directly, with no engine involved, so the cases below see its result before
// any filter is designed from it. The rate matters because the upper frequency limits depend on
// it.
Resolved resolve(const ChainSettings& s, const DesignRequest& r, const EqRequest& q, double rate) {
    Resolved out;
    qm::resolveEqBands(s, r, q, rate, out.e);
    return out;
}

// One row of the table: `request` edits default-constructed requests, and `check` reads the
// entries resolved from them. Whatever `request` leaves alone keeps its default.
struct ResolveCase {
    const char* name;
    double rate;
    std::function<void(DesignRequest&, EqRequest&)> request;
    std::function<void(const ChainSettings&, const Resolved&)> check;
};

// Runs the rows against one designed block that no row changes. A difference from the design can
// therefore come only from the row's own request or from its sample rate.
TEST(ResolveEqBands, Table) {
    const ChainSettings s = designedEq();
    // Reads band j's record straight from the block, where the records lie kEqBandStride floats
    // apart from the low cut on. This gives the expected values without going through the code
    // under test.
    auto designed = [&s](int j) { return s.eqBand(cs::kBandLowCut + cs::kEqBandStride * j); };
    const std::vector<ResolveCase> cases = {
        {"zero request, tone 1, reproduces the design", 48000.0, [](DesignRequest&, EqRequest&) {},
         [&](const ChainSettings&, const Resolved& r) {
             for (int j = 0; j < 8; ++j) {
                 const EqBandSpec d = designed(j);
                 EXPECT_EQ(r.e[j].type, d.type) << j;
                 EXPECT_EQ(r.e[j].frequencyHz, d.frequencyHz) << j;
                 EXPECT_EQ(r.e[j].q, d.q) << j;
                 EXPECT_EQ(r.e[j].slopeDbPerOct, d.slopeDbPerOct) << j;
                 EXPECT_EQ(r.e[j].on, 1.0f) << j;  // cuts by their own on, bands by gain, depth or type 5
                 // Entries 0 and 7 are the two cuts, which work by slope, so gain and dynamic
                 // depth are compared only for the six bands between them.
                 if (j != 0 && j != 7) {
                     EXPECT_EQ(r.e[j].gainDb, d.gainDb) << j;
                     // A type 5 band resolves to no dynamics even if the block stores a depth for
                     // it.
                     EXPECT_EQ(r.e[j].dynamicDepthDb, d.type == 5 ? 0.0f : d.dynamicDepthDb) << j;
                 }
             }
             EXPECT_EQ(r.e[0].type, 3.0f);
             EXPECT_EQ(r.e[7].type, 4.0f);
             EXPECT_EQ(r.e[8].gainDb, -6.0f);
             EXPECT_EQ(r.e[8].on, 1.0f);
             EXPECT_EQ(r.e[10].on, 0.0f);
         }},
        {"tone 0: corrective bands off, the narrow cut stays on", 48000.0,
         [](DesignRequest& d, EqRequest&) { d.toneAmount = 0.0f; },
         [](const ChainSettings&, const Resolved& r) {
             // Band 4 is missing from the list because the design makes it the type 5 band, which
             // stays on without any gain and is checked separately below.
             for (int j : {1, 2, 3, 5, 6}) {
                 EXPECT_EQ(r.e[j].on, 0.0f) << j;
                 EXPECT_EQ(r.e[j].gainDb, 0.0f) << j;
                 EXPECT_EQ(r.e[j].dynamicDepthDb, 0.0f) << j;
             }
             EXPECT_EQ(r.e[4].on, 1.0f);
             EXPECT_EQ(r.e[4].type, 5.0f);
             EXPECT_EQ(r.e[0].on, 1.0f);  // the cuts do not follow the tone amount
             EXPECT_EQ(r.e[8].on, 0.0f);  // nor are ring cuts heard at 0
         }},
        {"tone 0 with user gain or a forced band", 48000.0,
         [](DesignRequest& d, EqRequest& q) {
             // The tone amount scales the designed gain but not the user's offset: band 1 resolves
             // to 0 x designed + 1.5 = 1.5 dB, which is enough to switch it on. Band 3 has nothing
             // left and is on only because bandOn 1 forces it. Band 2 gets neither and stays off.
             d.toneAmount = 0.0f;
             q.gainOffset[1] = 1.5f;
             q.bandOn[3] = 1;
         },
         [](const ChainSettings&, const Resolved& r) {
             EXPECT_EQ(r.e[1].on, 1.0f);
             EXPECT_EQ(r.e[1].gainDb, 1.5f);
             EXPECT_EQ(r.e[3].on, 1.0f);
             EXPECT_EQ(r.e[2].on, 0.0f);
         }},
        {"tone 1.5 scales gains by 1.5, depths by 1, tone bands by 1.25", 48000.0,
         [](DesignRequest& d, EqRequest&) { d.toneAmount = 1.5f; },
         [](const ChainSettings&, const Resolved& r) {
             // The designed -3 dB becomes -3 x 1.5 = -4.5 dB, while the 4 dB dynamic depth does
             // not grow past its designed value. The ring cut follows the tone amount by half as
             // much above 1: -6 x 1.25 = -7.5 dB.
             EXPECT_FLOAT_EQ(r.e[2].gainDb, -4.5f);
             EXPECT_FLOAT_EQ(r.e[2].dynamicDepthDb, 4.0f);
             EXPECT_FLOAT_EQ(r.e[8].gainDb, -7.5f);
         }},
        {"user \"Notch\": type 5, on at gain 0, no dynamics", 48000.0,
         [](DesignRequest&, EqRequest& q) {
             // The request's type values are numbered differently from the types in the resolved
             // entry: 4 here becomes type 5, and 3 in the next case becomes type 2. On the low
             // cut, the same field picks a slope instead.
             q.bandType[2] = 4;
             q.gainOffset[2] = 3.0f;  // cancels the designed -3 dB
         },
         [](const ChainSettings&, const Resolved& r) {
             EXPECT_EQ(r.e[2].type, 5.0f);
             EXPECT_EQ(r.e[2].gainDb, 0.0f);
             EXPECT_EQ(r.e[2].on, 1.0f);
             EXPECT_EQ(r.e[2].dynamicDepthDb, 0.0f);
         }},
        {"user type, slope, offsets, air, dynamics off and forced off", 48000.0,
         [](DesignRequest& d, EqRequest& q) {
             d.airDb = 2.0f;
             q.bandType[0] = 1;      // 12 dB/oct
             q.bandType[5] = 3;      // high shelf
             q.freqOffset[0] = 1.0f;
             q.qOffset[5] = -1.0f;
             // Band 3 lives from its dynamics alone, so turning them off also turns the band off.
             // The next line does it the other way: bandOn 2 forces the high cut off although its
             // own switch is on.
             q.dynMode[3] = 1;
             q.bandOn[7] = 2;
         },
         [](const ChainSettings&, const Resolved& r) {
             EXPECT_EQ(r.e[0].slopeDbPerOct, 12.0f);
             EXPECT_FLOAT_EQ(r.e[0].frequencyHz, 180.0f);
             EXPECT_EQ(r.e[5].type, 2.0f);
             EXPECT_FLOAT_EQ(r.e[5].q, 0.5f);
             EXPECT_FLOAT_EQ(r.e[6].gainDb, 3.5f);
             EXPECT_EQ(r.e[3].dynamicDepthDb, 0.0f);
             EXPECT_EQ(r.e[3].on, 0.0f);  // no gain and no dynamics left
             EXPECT_EQ(r.e[7].on, 0.0f);
         }},
        {"ring-notch switch off silences the tone bands", 48000.0,
         [](DesignRequest& d, EqRequest&) { d.ringNotches = 0; },
         [](const ChainSettings&, const Resolved& r) {
             for (int k = 8; k < 11; ++k) EXPECT_EQ(r.e[k].on, 0.0f) << k;
         }},
        {"44.1 kHz: upper limit 0.45 rate", 44100.0,
         [](DesignRequest&, EqRequest& q) { q.freqOffset[6] = 2.0f; },
         [](const ChainSettings&, const Resolved& r) {
             // 0.45 x 44100 = 19845 Hz, which is where the raised band is held. The high cut at
             // 15000 Hz lies below the limit and passes unchanged.
             EXPECT_FLOAT_EQ(r.e[6].frequencyHz, 19845.0f);
             EXPECT_FLOAT_EQ(r.e[7].frequencyHz, 15000.0f);
         }},
        {"96 kHz: upper limit 20 kHz for the EQ, 0.45 rate for tone bands", 96000.0,
         [](DesignRequest&, EqRequest& q) { q.freqOffset[6] = 2.0f; },
         [](const ChainSettings&, const Resolved& r) {
             // 0.45 x 96000 would allow 43200 Hz, so here the fixed 20 kHz limit is the one that
             // holds the band.
             EXPECT_FLOAT_EQ(r.e[6].frequencyHz, 20000.0f);
             EXPECT_FLOAT_EQ(r.e[9].frequencyHz, 3100.0f);
         }},
    };
    // The requests are built anew for each row, so one row's edits cannot leak into the next.
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.name);
        DesignRequest d;
        EqRequest q;
        c.request(d, q);
        c.check(s, resolve(s, d, q, c.rate));
    }

    // Tone bands: clamped to 0.45 rate only, so at 96 kHz a designed 30 kHz cut stays where it is.
    ChainSettings high = s;
    // Offset 2 in the first tone band's record is its frequency, and that band resolves to entry
    // 8.
    high[cs::kToneBands + 2] = 30000.0f;
    EXPECT_FLOAT_EQ(resolve(high, DesignRequest{}, EqRequest{}, 96000.0).e[8].frequencyHz, 30000.0f);
    // 0.45 x 48000 = 21600 Hz, below the stored 30 kHz; at 96 kHz the limit is 43200 Hz and the
    // value above stays as stored.
    EXPECT_FLOAT_EQ(resolve(high, DesignRequest{}, EqRequest{}, 48000.0).e[8].frequencyHz, 21600.0f);
}

// Pins the ranges that the resolved entries keep whatever the block and the user's offsets hold,
// so that a filter can be designed from any of them.
TEST(ResolveEqBands, ExtremeStoredValuesGiveUsableEntries) {
    for (float big : {1e12f, -1e12f}) {
        ChainSettings s = designedEq();
        // Overwrites the whole stretch from the low cut up to kComp1, not just the fields checked
        // below, so types, slopes and switches are out of range as well.
        for (int i = cs::kBandLowCut; i < cs::kComp1; ++i) s[i] = big;
        EqRequest q;
        for (int j = 0; j < 8; ++j) q.freqOffset[j] = q.qOffset[j] = big;
        const Resolved r = resolve(s, DesignRequest{}, q, 48000.0);
        for (int k = 0; k < qm::kResolvedEqBands; ++k) {
            const EqBandSpec& e = r.e[k];
            SCOPED_TRACE("value " + std::to_string(big) + " entry " + std::to_string(k));
            EXPECT_GE(e.frequencyHz, 20.0f);
            // This is the wider of the two upper limits at 48 kHz, the tone bands' 0.45 x rate. It
            // is applied to all entries, although the EQ bands are held to 20 kHz.
            EXPECT_LE(e.frequencyHz, 21600.0f);
            EXPECT_LE(std::fabs(e.gainDb), 24.0f);
            EXPECT_GE(e.q, 0.1f);
            EXPECT_LE(e.q, 18.0f);
            EXPECT_GE(e.dynamicDepthDb, 0.0f);
            EXPECT_LE(e.dynamicDepthDb, 40.0f);
            EXPECT_LE(std::fabs(e.dynamicThresholdDb), 100.0f);
        }
    }
}

// --- levels ---------------------------------------------------------------------------------------

using test::kRate;

// Level change in dB of a 1 kHz -20 dBFS sine through the engine (steady state, both channels).
double levelChangeDb(ChainEngine& e) {
    // The output carries the engine's latency and its start, so the first 8000 samples (a sixth of
    // a second) are left out of the measurement. The input is measured over the same stretch, so
    // both RMS values cover equally many samples.
    const auto x = test::sine(1000.0, kRate, 24000, 0.1);
    const Stereo out = render(e, stereoOf(x));
    const std::size_t skip = 8000;
    const double in = test::rms(x.data() + skip, x.size() - skip);
    const double l = test::rms(out.left.data() + skip, out.left.size() - skip);
    const double r = test::rms(out.right.data() + skip, out.right.size() - skip);
    // The left level alone is returned, which is valid only while both channels agree; this check
    // guards that.
    EXPECT_NEAR(l, r, 1e-6 * in);
    return 20.0 * std::log10(l / in);
}

// One combination of the two switches and the gain sources. `panelDb` goes into the request,
// `outputDb` into the stored block, and `manualOutputDb` counts only with `manualOutput` set.
struct LevelCase {
    const char* name;
    int eqOn, fxOn;
    float outputDb, panelDb;
    bool manualOutput;
    float manualOutputDb;
    double expectDb;
};

// The level is the stored output gain plus the panel gain, plus one offset chosen by which
// sections are off. With both off, the third offset is used alone and not the sum of the other
// two: -3 + 12 = 9 dB, where adding 2.5 and -4 would give -4.5 dB. A manual gain replaces only the
// stored one, so the panel still adds: 5 + 1 = 6 dB.
TEST(SettingsLevels, OutputGainWithOffsetsAndOverrides) {
    ChainSettings s = test::transparentBlock();
    s[cs::kOffsetEqOffDb] = 2.5f;
    s[cs::kOffsetFxOffDb] = -4.0f;
    s[cs::kOffsetBothOffDb] = 20.0f;  // beyond the +-12 dB the offset may move
    const std::vector<LevelCase> cases = {
        {"both on: output float and panel", 1, 1, -3.0f, 1.5f, false, 0.0f, -1.5},
        {"EQ off, FX on: float 237", 0, 1, -3.0f, 0.0f, false, 0.0f, -0.5},
        {"EQ on, FX off: float 238", 1, 0, -3.0f, 0.0f, false, 0.0f, -7.0},
        {"both off: float 239 clamped to 12", 0, 0, -3.0f, 0.0f, false, 0.0f, 9.0},
        {"manual output gain replaces float 128", 1, 1, -3.0f, 1.0f, true, 5.0f, 6.0},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChainEngine e;
        // Requests and overrides are set before prepareEnabled because they take effect when the
        // settings are applied. A later change would need another applySettings, as in the next
        // test.
        e.designRequest.eqOn = c.eqOn;
        e.designRequest.fxOn = c.fxOn;
        e.designRequest.outputDb = c.panelDb;
        e.overrides.outputManual = c.manualOutput ? 1 : 0;
        e.overrides.outputGainDb = c.manualOutputDb;
        s[cs::kOutputGainDb] = c.outputDb;
        test::prepareEnabled(e, kRate, s);
        EXPECT_NEAR(levelChangeDb(e), c.expectDb, 0.01);
    }
}

TEST(SettingsLevels, InputTrimAndItsManualOverride) {
    ChainSettings s = test::transparentBlock();
    s[cs::kInputTrimDb] = 6.0f;
    ChainEngine e;
    test::prepareEnabled(e, kRate, s);
    EXPECT_NEAR(levelChangeDb(e), 6.0, 0.01);

    // The manual trim takes the place of the stored 6 dB and is not added to it, so the expected
    // change is -3 dB and not +3.
    e.overrides.inputManual = 1;
    e.overrides.trimDb = -3.0f;
    // Applied with snap, so the measurement sees the new trim and not a move towards it.
    e.applySettings(true);
    EXPECT_NEAR(levelChangeDb(e), -3.0, 0.01);
}

// --- delay times ----------------------------------------------------------------------------------

struct DelayCase {
    const char* name;
    double bpm;
    // Index into the delay-time menu: 0 is "Auto", 1 is "Slap", and the higher ones used here are
    // note values, such as 4 for a quarter and 8 for an eighth triplet.
    int choice;
    float slapMs;
    float expectLeft, expectRight;  // samples
    float expectFeedback, expectCrossFeed, expectBalance;
};

// A note value gives beats x 60 / BPM x rate: the designed 0.75 beats at 120 BPM are 0.375 s, or
// 18000 samples, and an eighth triplet at 300 BPM is 1/3 x 0.2 s, or 3200. A slap gives
// milliseconds x 48: 80 ms is 3840. A slap also brings its own feedback, cross feed and balance
// (0.12, 0, 0.5) in place of the stored ones, while a note chosen over a designed slap keeps the
// stored feedback and balance but takes a cross feed of 0.5.
TEST(SettingsDelay, TimesFromTempoChoiceAndDesign) {
    ChainSettings s = test::transparentBlock();
    s[cs::kDelayBeatsLeft] = 0.75f;
    s[cs::kDelayBeatsRight] = 1.0f;
    s[cs::kDelayFeedback] = 0.3f;
    s[cs::kDelayCrossFeed] = 0.2f;
    s[cs::kDelayBalance] = 0.4f;
    const std::vector<DelayCase> cases = {
        {"\"1/4\" at 120 BPM", 120.0, 4, 0.0f, 24000, 24000, 0.3f, 0.2f, 0.4f},
        {"\"1/2\" at 30 BPM asks 4 s, gets 2.9 s", 30.0, 6, 0.0f, 139200, 139200, 0.3f, 0.2f, 0.4f},
        {"\"Auto\" follows the designed beats", 120.0, 0, 0.0f, 18000, 24000, 0.3f, 0.2f, 0.4f},
        {"\"Auto\" with a designed slap", 120.0, 0, 80.0f, 3840, 3840, 0.12f, 0.0f, 0.5f},
        {"\"Slap\" without a designed one: 105 ms", 120.0, 1, 0.0f, 5040, 5040, 0.12f, 0.0f, 0.5f},
        {"a note value over a designed slap", 120.0, 2, 80.0f, 12000, 12000, 0.3f, 0.5f, 0.4f},
        {"\"1/8 triplet\" at 300 BPM", 300.0, 8, 0.0f, 3200, 3200, 0.3f, 0.2f, 0.4f},
        {"a 5 ms slap is held to 20 ms", 120.0, 1, 5.0f, 960, 960, 0.12f, 0.0f, 0.5f},
        {"an unknown choice is \"Auto\"", 120.0, 42, 0.0f, 18000, 24000, 0.3f, 0.2f, 0.4f},
        {"a negative choice is \"Auto\"", 120.0, -3, 0.0f, 18000, 24000, 0.3f, 0.2f, 0.4f},
    };
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        s[cs::kSlapMs] = c.slapMs;
        ChainEngine e;
        // Tempo and choice go in before the block is applied, so the snap in prepareEnabled
        // already lands on the times they ask for.
        e.setTempo(c.bpm);
        e.designRequest.delayTime = c.choice;
        test::prepareEnabled(e, kRate, s);
        const qm::FxReturns& fx = e.fxReturns();
        EXPECT_NEAR(fx.delay.targetLeftSamples, c.expectLeft, 0.5f);
        EXPECT_NEAR(fx.delay.targetRightSamples, c.expectRight, 0.5f);
        EXPECT_EQ(fx.delay.currentLeftSamples, fx.delay.targetLeftSamples);  // applied with snap
        EXPECT_FLOAT_EQ(fx.delay.feedback, c.expectFeedback);
        EXPECT_FLOAT_EQ(fx.delay.crossFeed, c.expectCrossFeed);
        EXPECT_FLOAT_EQ(fx.delay.balance, c.expectBalance);
    }
}

// setTempo recomputes the targets by itself, with no applySettings after it. A quarter note at 120
// BPM is 24000 samples and at 60 BPM 48000. Nothing is rendered in between, so the current time
// must still be the old one.
TEST(SettingsDelay, TempoChangeMovesTheTargetsAndLetsThemGlide) {
    ChainSettings s = test::transparentBlock();
    ChainEngine e;
    e.setTempo(120.0);
    e.designRequest.delayTime = 4;
    test::prepareEnabled(e, kRate, s);
    e.setTempo(60.0);
    EXPECT_NEAR(e.fxReturns().delay.targetLeftSamples, 48000.0f, 0.5f);
    EXPECT_NEAR(e.fxReturns().delay.currentLeftSamples, 24000.0f, 0.5f);  // no snap: the delay glides
}

// --- latency --------------------------------------------------------------------------------------

TEST(SettingsLatency, DeClipAndSpectralStagesAddTheirLatency) {
    // The stored block alone does not start the spectral stage here: the tests also set the
    // stage's own switch and resonance amount on each engine before preparing it.
    ChainSettings s = test::transparentBlock();
    s[cs::kDeClipThreshold] = 0.9f;
    s[cs::kSpectralOn] = 1.0f;
    s[cs::kResonanceDepthDb] = 4.0f;

    ChainEngine full;
    full.spectral().onSwitch = 1;
    full.spectral().resonanceAmount = 1.0f;
    test::prepareEnabled(full, kRate, s);
    EXPECT_EQ(full.deClipLatencyInUse(), 144);
    EXPECT_EQ(full.spectralLatencyInUse(), 2048);
    // 1397 samples that the chain has without these stages, plus 144 for de-clip and 2048 for the
    // spectral stage.
    EXPECT_EQ(full.latency(), 3589);
    // Checks the reported figure against the sound itself: an impulse at sample 17 must first
    // appear at 17 + 3589 = 3606, well inside the 8192 samples rendered.
    const Stereo out = render(full, stereoOf(test::impulse(8192, 17)));
    EXPECT_EQ(test::firstAbove(out.left, 1e-4f), 17 + 3589);

    ChainEngine light;
    light.lightMono = light.lightProcessing = true;
    // With the spectral stage not allowed, its switch and amount no longer count and it adds no
    // latency, while de-clip still adds its 144 samples.
    light.spectralAllowed = light.rackAnalysis = false;
    light.spectral().onSwitch = 1;
    light.spectral().resonanceAmount = 1.0f;
    test::prepareEnabled(light, kRate, s);
    EXPECT_EQ(light.spectralLatencyInUse(), 0);
    EXPECT_EQ(light.latency(), 1397 + 144);

    // De-clip off again: its latency leaves.
    s[cs::kDeClipThreshold] = 0.0f;
    // The latency follows the new block at once, without a render in between.
    full.setSettings(s, false);
    EXPECT_EQ(full.latency(), 1397 + 2048);
}

// --- a block with everything in use ---------------------------------------------------------------

TEST(SettingsEffectsSwitch, EffectsOffSilencesEveryReturnAndLeavesNoTail) {
    // The first engine shows that this block really feeds the three returns; without that, the
    // zeros expected from the second engine would prove nothing.
    ChainSettings s = busyBlock();
    ChainEngine on;
    on.designRequest.reverbAmount = on.designRequest.delayAmount = 1.0f;
    test::prepareEnabled(on, kRate, s);
    EXPECT_GT(on.fxReturns().reverbReturnTarget, 0.0f);
    EXPECT_GT(on.fxReturns().delayReturnTarget, 0.0f);
    EXPECT_GT(on.fxReturns().voicesReturnTarget, 0.0f);

    ChainEngine off;
    off.designRequest.reverbAmount = off.designRequest.delayAmount = 1.0f;
    off.designRequest.fxOn = 0;
    test::prepareEnabled(off, kRate, s);
    const qm::FxReturns& fx = off.fxReturns();
    EXPECT_EQ(fx.reverbReturnTarget, 0.0f);
    EXPECT_EQ(fx.delayReturnTarget, 0.0f);
    EXPECT_EQ(fx.voicesReturnTarget, 0.0f);
    // The target alone would not be enough: a current gain above 0 would still let the return be
    // heard while it falls.
    EXPECT_EQ(fx.reverbReturnCurrent, 0.0f);

    const int latency = off.latency();
    const Stereo out = render(off, stereoOf(test::impulse(48000, 100)));
    // The tail is measured from 50 ms (2400 samples) after the impulse leaves the engine. The
    // latency has to be added, or the window would open too early and could catch the impulse
    // itself.
    const std::size_t from = static_cast<std::size_t>(100 + latency) + static_cast<std::size_t>(0.05 * kRate);
    const double tail = test::peakAbs(out.left.data() + from, out.left.size() - from);
    const double tailR = test::peakAbs(out.right.data() + from, out.right.size() - from);
    // The louder channel must lie 120 dB below 0.5. The added 1e-30 keeps the logarithm finite
    // when the tail is exactly zero.
    EXPECT_LT(20.0 * std::log10(std::max(tail, tailR) + 1e-30) - 20.0 * std::log10(0.5), -120.0);

    // Switching the effects off on the running engine takes the returns' targets to 0 too.
    on.designRequest.fxOn = 0;
    // Applied without snap, so only the targets are checked; the current gains may still be on
    // their way down.
    on.applySettings(false);
    EXPECT_EQ(on.fxReturns().reverbReturnTarget, 0.0f);
    EXPECT_EQ(on.fxReturns().voicesReturnTarget, 0.0f);
}

// Both engines get the same settings and the same first half, so they reach the split with equal
// filter, dynamics and effect states. Only `again` then has its inputs applied a second time, and
// any state that this resets or nudges shows up in the second half.
TEST(SettingsRepeat, ApplyingUnchangedInputsAgainLeavesTheOutputSampleIdentical) {
    const ChainSettings s = busyBlock();
    const Stereo in{test::pinkNoise(24000, 0.1, 31), test::pinkNoise(24000, 0.1, 32)};
    const Stereo head{{in.left.begin(), in.left.begin() + 12000}, {in.right.begin(), in.right.begin() + 12000}};
    const Stereo tail{{in.left.begin() + 12000, in.left.end()}, {in.right.begin() + 12000, in.right.end()}};

    ChainEngine once, again;
    for (ChainEngine* e : {&once, &again}) {
        e->designRequest.warmthAmount = 1.0f;
        e->designRequest.reverbAmount = 0.5f;
        test::prepareEnabled(*e, kRate, s);
    }
    render(once, head);
    render(again, head);
    const Stereo a = render(once, tail);
    {
        // The inner scope limits the counter to the three calls, keeping the allocations of the
        // renders out of the count.
        test::AllocCounter allocs;
        again.applySettings(false);
        again.setSettings(s, false);
        // Neither engine was given a tempo before, so the test counts on 90 BPM leaving this
        // output as it is.
        again.setTempo(90.0);
        EXPECT_EQ(allocs.count(), 0u);
    }
    const Stereo b = render(again, tail);
    // Compared without a tolerance: even the smallest rounding change from a repeated apply fails.
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
}

// The counter starts after prepare, which may allocate. The loop then moves the tone amount from 0
// to 0.95, the de-esser from 1.5 down to 0.55 and a band offset from 0 to 5.7 dB, so values really
// change at each apply.
TEST(SettingsRepeat, AMacroMoveOnTheAudioThreadDoesNotAllocate) {
    ChainEngine e;
    test::prepareEnabled(e, kRate, busyBlock());
    test::AllocCounter allocs;
    for (int i = 0; i < 20; ++i) {
        e.designRequest.toneAmount = 0.05f * static_cast<float>(i);
        e.designRequest.deessAmount = 1.5f - 0.05f * static_cast<float>(i);
        e.eqRequest.gainOffset[5] = 0.3f * static_cast<float>(i);
        e.applySettings(false);
    }
    EXPECT_EQ(allocs.count(), 0u);
}

// --- sibilance bank -------------------------------------------------------------------------------

TEST(SettingsSibilanceBank, ThresholdsFollowTheUserMovesOfBodyPresenceAndAir) {
    const ChainSettings s = busyBlock();
    // Builds a new engine per request and returns the bank's records as the engine corrected them.
    // They are copied into a vector because the engine, and the records with it, is gone when the
    // lambda returns.
    auto records = [&s](DesignRequest r, EqRequest q) {
        ChainEngine e;
        e.designRequest = r;
        e.eqRequest = q;
        test::prepareEnabled(e, kRate, s);
        std::vector<qm::BankBandSpec> out(e.sibilanceBankRecords(), e.sibilanceBankRecords() + cs::kSibilanceBankBands);
        return out;
    };
    const qm::BankBandSpec stored = s.bankBand(cs::kSibilanceBank + cs::kBankBandStride * 2);  // 5 kHz
    // The expectations below hold only for a band at 5 kHz, so a changed fixture stops the test
    // here instead of failing later with puzzling numbers.
    ASSERT_EQ(stored.frequencyHz, 5000.0f);

    // Nothing moved: thresholds as stored.
    EXPECT_NEAR(records({}, {})[2].threshold1Db, stored.threshold1Db, 1e-4);

    // Presence +6 dB at its own centre (a peak reaches its gain there): both thresholds +6 dB.
    EqRequest up;
    up.gainOffset[5] = 6.0f;
    const auto moved = records({}, up);
    EXPECT_NEAR(moved[2].threshold1Db, stored.threshold1Db + 6.0f, 0.01);
    EXPECT_NEAR(moved[2].threshold2Db, stored.threshold2Db + 6.0f, 0.01);
    // Only the thresholds follow the EQ; how far the band may reduce stays as designed.
    EXPECT_EQ(moved[2].depth1Db, stored.depth1Db);

    // The "Mud" band is not one of the three: moving it changes nothing.
    EqRequest mud;
    mud.gainOffset[3] = 6.0f;
    EXPECT_NEAR(records({}, mud)[2].threshold1Db, stored.threshold1Db, 1e-4);

    // EQ off removes the designed +2.5 dB "Presence" and the "Air" shelf: the thresholds drop by
    // their responses at 5 kHz.
    DesignRequest eqOff;
    eqOff.eqOn = 0;
    const auto off = records(eqOff, {});
    // The responses are worked out from the designed shelf and peak at the bank band's frequency.
    // The body band is a cut, so its response is negative and subtracting it raises the expected
    // threshold very slightly.
    const double air = qm::designBiquad(qm::kBiquadHighShelf, kRate, 12000.0, 0.7, 1.5).magnitudeDb(kRate, 5000.0);
    const double body = qm::designBiquad(qm::kBiquadPeak, kRate, 250.0, 1.2, -3.0).magnitudeDb(kRate, 5000.0);
    EXPECT_NEAR(off[2].threshold1Db, stored.threshold1Db - 2.5 - air - body, 0.01);

    // Effects off: the bank is off and its records are left alone.
    DesignRequest fxOff;
    fxOff.fxOn = 0;
    // Uses the same +6 dB move that shifted the thresholds above, so an unchanged value shows that
    // the correction was skipped.
    EXPECT_NEAR(records(fxOff, up)[2].threshold1Db, stored.threshold1Db, 1e-4);
}

// --- robustness -----------------------------------------------------------------------------------

// Every float the engine and its spectral stage read from a block.
std::vector<int> floatsTheEngineReads() {
    // Both ends of a range are included, which is why a single float is written as range(466,
    // 466). A float that the engine starts to read must be added here, or the robustness test
    // below will not reach it.
    std::vector<int> idx;
    auto range = [&idx](int first, int last) {
        for (int i = first; i <= last; ++i) idx.push_back(i);
    };
    range(0, 148);
    range(221, 232);
    range(237, 239);
    range(325, 462);
    range(466, 466);
    range(472, 597);  // the spectral stage's floats, 488 (breath flatness) included
    range(623, 675);
    range(677, 679);
    range(681, 681);
    range(683, 684);
    return idx;
}

// Stored blocks, requests and overrides come from the designer and the composer too, which the shell's
// checks do not see: NaN takes the field's neutral or default value.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Spoils one stored float at a time, so a failure names the float and value that caused it. The
// list holds 488 indices, which with three values each makes 1464 short renders; that is why the
// input is only 3072 samples long and one engine is reused.
TEST(SettingsRobustness, ExtremeStoredValuesGiveFiniteOutput) {
    const ChainSettings base = fixture::everyStageBlock();
    const Stereo in{test::pinkNoise(3072, 0.2, 41), test::sine(220.0, kRate, 3072, 0.3)};

    ChainEngine e;
    fixture::switchEveryStageOn(e);
    e.prepare(kRate);
    e.wetTarget = 1.0f;
    for (int index : floatsTheEngineReads()) {
        for (float value : {1e12f, -1e12f, kNaN}) {
            ChainSettings s = base;
            s[index] = value;
            // Clears what the previous value left in the engine. Without it, one non-finite state
            // could live on and blame the floats tested after it.
            e.reset();
            e.setSettings(s, true);
            const Stereo out = render(e, in);
            bool finite = true;
            for (std::size_t i = 0; i < out.left.size() && finite; ++i)
                finite = std::isfinite(out.left[i]) && std::isfinite(out.right[i]);
            ASSERT_TRUE(finite) << "float " << index << " = " << value;
        }
    }
}

TEST(SettingsRobustness, ExtremeManualOverridesGiveFiniteOutput) {
    const Stereo in{test::pinkNoise(3072, 0.2, 43), test::pinkNoise(3072, 0.2, 44)};
    for (float value : {1e12f, -1e12f, kNaN, kInf, -kInf}) {
        ChainEngine e;
        qm::ChainOverrides& o = e.overrides;
        // The manual switches are all turned on, since an override that is not in use would leave
        // its extreme values unread.
        o.inputManual = o.cleanupManual = o.riderManual = o.plosiveManual = o.comp1Manual = o.comp2Manual = 1;
        o.deEsserManual = o.saturationManual = o.outputManual = 1;
        // The 24 four-byte values from byte 12; all floats but the saturation type (value 19).
        auto* bytes = reinterpret_cast<unsigned char*>(&o);
        // Writes by position, so it depends on the layout of ChainOverrides: 24 consecutive
        // four-byte values from trimDb on. Adding, removing or moving a field there means
        // correcting the 24 and the 19. Value 19 is an integer and gets its own out-of-range
        // numbers below.
        for (std::size_t k = 0; k < 24; ++k)
            if (k != 19) std::memcpy(bytes + offsetof(qm::ChainOverrides, trimDb) + 4 * k, &value, sizeof value);
        o.saturationType = value > 0 ? 1000 : -1000;  // NaN: -1000
        test::prepareEnabled(e, kRate, busyBlock());
        const Stereo out = render(e, in);
        for (std::size_t i = 0; i < out.left.size(); ++i)
            ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << "value " << value << " sample " << i;
    }
}

// Spoils one request field, or one whole offset array, per engine: 5 values x 14 fields make 70
// engines, and the failure message gives the field's number.
TEST(SettingsRobustness, ExtremeRequestValuesGiveFiniteOutput) {
    const Stereo in{test::pinkNoise(3072, 0.2, 45), test::sine(330.0, kRate, 3072, 0.3)};
    // The request's ten floats and its design factor; the user EQ's three offset arrays.
    constexpr int kRequestFloats[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14};
    for (float value : {1e12f, -1e12f, kNaN, kInf, -kInf}) {
        // Fields 0 to 10 look up a four-byte position in kRequestFloats, and 11 to 13 select the
        // frequency, gain and Q offsets.
        for (int field = 0; field < 11 + 3; ++field) {
            ChainEngine e;
            if (field < 11) {
                // The position counts four-byte steps from the start of the request, so the last
                // one, 14, is byte 56. The table has to follow any change to the order of
                // DesignRequest's fields.
                std::memcpy(reinterpret_cast<unsigned char*>(&e.designRequest) + 4 * kRequestFloats[field], &value,
                            sizeof value);
            } else {
                float* offsets[3] = {e.eqRequest.freqOffset, e.eqRequest.gainOffset, e.eqRequest.qOffset};
                // Fills the array for the whole set of bands at once, so the cuts and the bands
                // between them get the extreme offset together.
                std::fill(offsets[field - 11], offsets[field - 11] + EqRequest::kBands, value);
            }
            test::prepareEnabled(e, kRate, busyBlock());
            const Stereo out = render(e, in);
            for (std::size_t i = 0; i < out.left.size(); ++i)
                ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i]))
                    << "field " << field << " = " << value << " sample " << i;
        }
    }
}

}  // namespace
