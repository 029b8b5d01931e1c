// The learned profile: the sanitiser's groups, what a fresh rack captures, and the orchestration of
// restore and capture across the modules, the chain state and the reserved block.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/SafetyLimiter.h"
#include "rack/LearnedProfile.h"
#include "rack/Rack.h"
#include "rack/SuiteSettings.h"
#include "support/Signals.h"

namespace {

using qm::LearnedProfile;
using P = qm::LearnedProfile;
using qm::suite::Rack;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A record where every group holds valid, non-empty values.
LearnedProfile validProfile() {
    LearnedProfile p;
    p[0] = 120.0f;
    p[1] = -24.0f;
    p[2] = -8.0f;
    p[3] = -70.0f;
    for (int b = 0; b < 6; ++b) p[4 + b] = 2.0f - b;
    p[P::kGateFloor] = -75.0f;
    p[P::kGateReference] = -18.0f;
    p[P::kLimiterBaseline] = -12.0f;
    p[P::kCompMakeup] = 1.25f;
    p[P::kChainOn] = 1.0f;
    float sum = 0.0f;
    for (int i = 0; i < P::kCompBinCount; ++i) sum += p[P::kCompBins + i] = static_cast<float>(i % 7);
    p[P::kCompTotal] = sum;
    for (int b = 0; b < 8; ++b) p[P::kHissFloors + b] = -90.0f + b;
    for (int b = 0; b < 16; ++b) p[P::kMultiband + b] = -40.0f + b;
    p[P::kDeEssFrequency] = 6500.0f;
    p[P::kDeEssLevel] = -20.0f;
    p[P::kLevelerLevel] = -25.0f;
    p[P::kSaturateLevel] = -18.0f;
    for (int b = 0; b < 16; ++b) p[P::kBalance + b] = 0.5f * b - 4.0f;
    p[P::kBalanceCount] = 900.0f;
    p[P::kPitch] = 180.0f;
    for (int i = 0; i < 17; ++i) p[P::kReserved + i] = static_cast<float>(i) - 8.0f;
    p[P::kReservedCount] = 5.0f;
    for (int set = 0; set < 6; ++set)
        for (int k = 0; k < 5; ++k) p[P::kBottom + 5 * set + k] = -20.0f + 3.0f * k + set;
    p[P::kBottomSeconds] = 40.0f;
    p[P::kBottomBoom] = 120.0f;
    p[P::kBottomMud] = 300.0f;
    return p;
}

TEST(LearnedProfile, ValidRecordPassesUnchangedAndEmptyIsAFixedPoint) {
    LearnedProfile p = validProfile();
    p.sanitize();
    EXPECT_EQ(p.values, validProfile().values);

    LearnedProfile e = LearnedProfile::empty();
    e.sanitize();
    EXPECT_EQ(e.values, LearnedProfile::empty().values);

    LearnedProfile nan;
    nan.values.fill(kNaN);
    nan.sanitize();
    EXPECT_EQ(nan.values, LearnedProfile::empty().values) << "every group falls back to its empty value";
}

// One bad field per row: only that row's group changes, to its empty values.
TEST(LearnedProfile, ABadFieldEmptiesOnlyItsGroup) {
    struct Case {
        const char* what;
        int field;
        float bad;
        int first, count;  // the group that empties
    };
    const Case cases[] = {
        {"active seconds above 1e6", 0, 2e6f, 0, 10},
        {"mean level not a number", 1, kNaN, 0, 10},
        {"floor below -130", 3, -131.0f, 0, 10},
        {"band level above 40", 7, 41.0f, 4, 6},
        {"gate floor", P::kGateFloor, 31.0f, P::kGateFloor, 1},
        {"gate reference", P::kGateReference, kNaN, P::kGateReference, 1},
        {"limiter baseline", P::kLimiterBaseline, -140.0f, P::kLimiterBaseline, 1},
        {"make-up", P::kCompMakeup, 10.5f, P::kCompMakeup, 1},
        {"chain on", P::kChainOn, 2.0f, P::kChainOn, 1},
        {"hiss floor above 0", P::kHissFloors + 3, 0.5f, P::kHissFloors, 8},
        {"multiband level", P::kMultiband + 15, -151.0f, P::kMultiband, 16},
        {"sibilance frequency", P::kDeEssFrequency, 2999.0f, P::kDeEssFrequency, 1},
        {"sibilance level", P::kDeEssLevel, 40.5f, P::kDeEssLevel, 1},
        {"leveler level", P::kLevelerLevel, -91.0f, P::kLevelerLevel, 1},
        {"saturate level", P::kSaturateLevel, kNaN, P::kSaturateLevel, 1},
        {"balance level", P::kBalance + 2, 40.5f, P::kBalance, 17},
        {"balance count 0", P::kBalanceCount, 0.0f, P::kBalance, 17},
        {"pitch", P::kPitch, 1601.0f, P::kPitch, 1},
        {"reserved value 61", P::kReserved + 4, 61.0f, P::kReserved, 18},
        {"reserved count 0", P::kReservedCount, 0.0f, P::kReserved, 18},
        {"bottom level", P::kBottom + 12, 26.0f, P::kBottom, 33},
        {"bottom set decreasing", P::kBottom + 6, -30.0f, P::kBottom, 33},
        {"bottom seconds", P::kBottomSeconds, 2e6f, P::kBottom, 33},
        {"boom frequency", P::kBottomBoom, 39.0f, P::kBottomBoom, 2},
        {"mud frequency", P::kBottomMud, 1300.0f, P::kBottomBoom, 2},
    };
    const LearnedProfile good = validProfile();
    const LearnedProfile empty = LearnedProfile::empty();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LearnedProfile p = good;
        p[c.field] = c.bad;
        p.sanitize();
        for (int i = 0; i < P::kCount; ++i) {
            const bool inGroup = i >= c.first && i < c.first + c.count;
            ASSERT_EQ(p[i], inGroup ? empty[i] : good[i]) << "float " << i;
        }
    }
}

TEST(LearnedProfile, HistogramTotalIsCheckedAgainstTheSurvivingBins) {
    LearnedProfile p = validProfile();
    float sum = 0.0f;
    for (int i = 0; i < P::kCompBinCount; ++i) sum += p[P::kCompBins + i];
    p[P::kCompTotal] = sum * 1.04f;  // within 5 % + 0.01: kept
    p.sanitize();
    EXPECT_EQ(p[P::kCompTotal], sum * 1.04f);
    p[P::kCompTotal] = sum * 1.06f;
    p.sanitize();
    EXPECT_EQ(p[P::kCompTotal], sum);
    p[P::kCompBins + 50] = -1.0f;  // a bad bin empties the bins, and the total follows them
    p.sanitize();
    EXPECT_EQ(p[P::kCompTotal], 0.0f);
    EXPECT_EQ(p[P::kCompBins + 1], 0.0f);
}

std::unique_ptr<Rack> preparedRack() {
    auto rack = std::make_unique<Rack>();
    rack->prepare(120, 48, 48000.0);
    return rack;
}

TEST(RackProfile, FreshRackCapturesNothingLearned) {
    Rack fresh;
    LearnedProfile p = validProfile();
    fresh.captureProfile(p);
    EXPECT_EQ(p.values, LearnedProfile::empty().values);
    // The "nothing learned" values themselves, written out rather than taken from empty(): the empty
    // input statistics, no gate floor or reference, no limiter baseline, chain off, no multiband
    // levels, an empty reserved block.
    const float head[15] = {0, -100, -100, -120, 0, 0, 0, 0, 0, 0, -120, -100, -100, 0, 0};
    for (int i = 0; i < 15; ++i) EXPECT_EQ(p[i], head[i]) << "float " << i;
    for (int b = 0; b < 16; ++b) EXPECT_EQ(p[P::kMultiband + b], -200.0f) << "multiband " << b;
    for (int i = P::kReserved; i <= P::kReservedCount; ++i) EXPECT_EQ(p[i], 0.0f) << "reserved " << i;
    auto prepared = preparedRack();
    prepared->applySettings(qm::SuiteSettings::defaults());
    prepared->captureProfile(p);
    EXPECT_EQ(p.values, LearnedProfile::empty().values);
}

TEST(RackProfile, RestoreThenCaptureKeepsWhatTheModulesTake) {
    auto rack = preparedRack();
    const LearnedProfile in = validProfile();
    rack->restoreProfile(in);
    LearnedProfile out;
    rack->captureProfile(out);
    // The low-end control rebuilds histograms of half-decibel bins from its levels: they come back
    // within a bin, its frequencies through their logarithms.
    for (int i = 0; i < LearnedProfile::kCount; ++i) {
        if (i >= P::kBottom && i < P::kBottomSeconds) EXPECT_NEAR(out[i], in[i], 0.5f) << "float " << i;
        else if (i > P::kBottomSeconds) EXPECT_NEAR(out[i], in[i], 1e-4f * in[i]) << "float " << i;
        else EXPECT_EQ(out[i], in[i]) << "float " << i;
    }

    // The pitch reaches the mic EQ and the bottom control.
    EXPECT_EQ(rack->micEq().voicePitchHz(), 180.0f);
    EXPECT_EQ(rack->bottomControl().voicePitchHz(), 180.0f);
}

// The whole record as a rack learns it: 20 s of speech through a rack with every learning module on, captured,
// restored into a fresh rack and captured again. Each field comes back as the module keeps it: the
// low-end control's levels within one half-decibel bin and its frequencies through their logarithms,
// the compressor's total as the sum of its bins, everything else exactly.
TEST(RackProfile, LearnedSpeechRoundTripsThroughAFreshRack) {
    const std::vector<float> words = test::speech(
        "Sing it again, a little softer this time. The quick brown fox jumps over the lazy dog. "
        "We hold the note and let it ring before the chorus comes back around.", 48000, "en-us");
    if (words.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    namespace idx = qm::suite_index;
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    s[idx::kSuiteOn] = 1.0f;
    for (int i : {idx::kGateOn, idx::kHissOn, idx::kMicOn, idx::kCompOn, idx::kSmoothOn, idx::kSoftOn, idx::kLimOn,
                  idx::kMbOn, idx::kDeOn, idx::kLevOn, idx::kSatOn, idx::kBalOn, idx::kBotOn})
        s[i] = 1.0f;
    auto rack = preparedRack();
    rack->applySettings(s);
    qm::SafetyLimiter safety;
    safety.prepare(2, false, 48000.0, -1.0f);
    std::vector<float> left(256), right(256);
    const std::size_t total = 20 * 48000;
    // A room's floor under the voice, as any recording has (the low-end control learns over one).
    const std::vector<float> floor = test::whiteNoise(total, 3e-4, 5);
    for (std::size_t pos = 0; pos < total; pos += 256) {
        for (std::size_t i = 0; i < 256; ++i) left[i] = right[i] = 0.7f * words[(pos + i) % words.size()] + floor[pos + i];
        const qm::StereoBlock block{left.data(), right.data()};
        rack->analyzeInput(left.data(), right.data(), 256);
        rack->processBeforeRoom(block, 256);
        rack->processFromRoom(block, 256);
        if (!rack->processLimiter(block, 256, safety)) safety.process(block, 256);
    }
    LearnedProfile learned;
    rack->captureProfile(learned);
    // Every module's group holds something learned.
    const LearnedProfile empty = LearnedProfile::empty();
    for (int first : {P::kInputStats, P::kCompTotal, P::kHissFloors, P::kMultiband, P::kDeEssLevel, P::kLevelerLevel,
                      P::kSaturateLevel, P::kBalanceCount, P::kPitch, P::kBottomSeconds})
        EXPECT_NE(learned[first], empty[first]) << "float " << first << " learned nothing";

    auto fresh = preparedRack();
    fresh->applySettings(s);
    fresh->restoreProfile(learned);
    LearnedProfile again;
    fresh->captureProfile(again);
    for (int i = 0; i < LearnedProfile::kCount; ++i) {
        if (i >= P::kBottom && i < P::kBottomSeconds) EXPECT_NEAR(again[i], learned[i], 0.5f) << "float " << i;
        else if (i > P::kBottomSeconds) EXPECT_NEAR(again[i], learned[i], 1e-4f * learned[i]) << "float " << i;
        // The compressor's running total and its bins decay apart by float rounding; a restore takes
        // the sum of the bins.
        else if (i == P::kCompTotal) EXPECT_NEAR(again[i], learned[i], 2e-3f * learned[i]);
        else EXPECT_EQ(again[i], learned[i]) << "float " << i;
    }
}

TEST(RackProfile, RestoreAppliesTheModulesOwnAcceptanceRules) {
    struct Case {
        const char* what;
        int field;
        float value;
        float captured;  // what a capture afterwards reads there
    };
    const Case cases[] = {
        {"gate floor -119.5 passes the sanitiser, not the gate", P::kGateFloor, -119.5f, -120.0f},
        {"gate floor 0 likewise", P::kGateFloor, 0.0f, -120.0f},
        {"gate reference 6 likewise", P::kGateReference, 6.0f, -100.0f},
        {"leveler at exactly 10 dB", P::kLevelerLevel, 10.0f, -200.0f},
        {"leveler at exactly -90 dB", P::kLevelerLevel, -90.0f, -200.0f},
        {"saturate at exactly 10 dB", P::kSaturateLevel, 10.0f, -200.0f},
        {"make-up 3 is valid but not restored", P::kCompMakeup, 3.0f, 0.0f},
        {"make-up 0.8 is restored", P::kCompMakeup, 0.8f, 0.8f},
        {"pitch of exactly 50 Hz is none", P::kPitch, 50.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rack = preparedRack();
        LearnedProfile p = validProfile();
        p[c.field] = c.value;
        rack->restoreProfile(p);
        LearnedProfile out;
        rack->captureProfile(out);
        EXPECT_EQ(out[c.field], c.captured);
    }
}

TEST(RackProfile, RestoreReadsACopyAndRecomputesTheHistogramTotal) {
    auto rack = preparedRack();
    LearnedProfile p = validProfile();
    p[P::kCompTotal] = 1e8f;  // wrong total: the restore takes the sum of the bins
    p[P::kInputStats] = 2e6f;
    const LearnedProfile given = p;
    rack->restoreProfile(p);
    EXPECT_EQ(p.values, given.values) << "the input record is not changed";
    LearnedProfile out;
    rack->captureProfile(out);
    const LearnedProfile want = validProfile();
    EXPECT_EQ(out[P::kCompTotal], want[P::kCompTotal]);
    const float emptyStats[10] = {0, -100, -100, -120, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], emptyStats[i]) << i;
}

// A stored record may hold anything in any float: restoring it must not fault (the sanitizer build
// checks every conversion), and what the rack then captures is a valid, finite record.
TEST(RackProfile, ExtremeValueInAnyFloatRestoresSafely) {
    const float extremes[] = {1e12f, -1e12f, std::numeric_limits<float>::infinity(), kNaN};
    auto rack = preparedRack();
    rack->applySettings(qm::SuiteSettings::defaults());
    for (int i = 0; i < P::kCount; ++i) {
        for (float x : extremes) {
            LearnedProfile p = validProfile();
            p[i] = x;
            rack->restoreProfile(p);
            LearnedProfile out;
            rack->captureProfile(out);
            LearnedProfile checked = out;
            checked.sanitize();
            ASSERT_EQ(checked.values, out.values) << "float " << i << " = " << x;
            for (int k = 0; k < P::kCount; ++k) ASSERT_TRUE(std::isfinite(out[k])) << "float " << i << " = " << x;
        }
    }
}

TEST(RackProfile, ReservedBlockSurvivesAndAnInvalidOneKeepsTheOldValues) {
    auto rack = preparedRack();
    rack->restoreProfile(validProfile());
    LearnedProfile p = validProfile();
    p[P::kReserved + 4] = 61.0f;  // empties the block in the copy: the rack keeps what it had
    rack->restoreProfile(p);
    LearnedProfile out;
    rack->captureProfile(out);
    for (int i = P::kReserved; i <= P::kReservedCount; ++i) EXPECT_EQ(out[i], validProfile()[i]) << i;

    p = validProfile();
    p[P::kReservedCount] = 7.9f;  // the count is kept as a whole number
    rack->restoreProfile(p);
    rack->captureProfile(out);
    EXPECT_EQ(out[P::kReservedCount], 7.0f);
}

TEST(RackProfile, MicAutoCutFollowsTheRestoredPitch) {
    auto rack = preparedRack();
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    s[qm::suite_index::kMicAutocut] = 1.0f;
    rack->applySettings(s);
    LearnedProfile p = validProfile();
    rack->restoreProfile(p);
    EXPECT_FLOAT_EQ(rack->micEq().lowCutInUseHz(), 135.0f);  // 0.75 x 180 Hz
    p[P::kPitch] = 400.0f;
    rack->restoreProfile(p);
    EXPECT_FLOAT_EQ(rack->micEq().lowCutInUseHz(), 180.0f);  // limited to 60..180 Hz
    p[P::kPitch] = 0.0f;
    rack->restoreProfile(p);
    EXPECT_FLOAT_EQ(rack->micEq().lowCutInUseHz(), 80.0f);  // no pitch
}

TEST(RackProfile, ChainStateChangeEmptiesTheCompressorStatisticsOnce) {
    auto rack = preparedRack();
    const auto histogramTotal = [&] {
        LearnedProfile out;
        rack->captureProfile(out);
        return out[P::kCompTotal];
    };
    LearnedProfile p = validProfile();
    p[P::kChainOn] = 0.0f;
    rack->restoreProfile(p);  // the state is now known: chain off
    const float total = histogramTotal();
    ASSERT_GT(total, 0.0f);
    rack->noteChainState(false);
    EXPECT_EQ(histogramTotal(), total) << "same state changes nothing";
    rack->noteChainState(true);
    EXPECT_EQ(histogramTotal(), 0.0f);
    LearnedProfile out;
    rack->captureProfile(out);
    EXPECT_EQ(out[P::kChainOn], 1.0f);
    EXPECT_EQ(out[P::kCompMakeup], 1.25f) << "the make-up factor stays";

    // After construction the first note only records the state.
    Rack other;
    other.compressor().histogram[3] = 5.0f;
    other.compressor().histogramTotal = 5.0f;
    other.noteChainState(true);
    other.captureProfile(out);
    EXPECT_EQ(out[P::kCompTotal], 5.0f);
    EXPECT_EQ(out[P::kChainOn], 1.0f);
}

}  // namespace
