// The take check on small classed takes whose esses, peaks, floor and low end are set by hand: each case
// moves one judgement from a take that sounds finished.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "analysis/TakeMeasurements.h"
#include "design/DesignCache.h"
#include "design/TakeCheck.h"
#include "support/ClassedTake.h"
#include "support/Signals.h"

namespace {

using qm::FrameClass;
using test::kRate;
constexpr double kVowelAmplitude = 0.25;

// 40 vowels and esses essDb under or over them over 100 frames (just over a second), with analysis
// figures of an even, clean take: crest 10.6 dB, peaks 11.8 dB over the voice, spread 5 LU, the floor
// 60 dB under the voice and nothing under the lowest note (150 Hz).
test::ClassedTake finishedTake(const std::vector<double>& essDb) {
    test::ClassedTake t = test::classedTake(test::vowelsAndEsses(40, essDb, 100, kVowelAmplitude), kRate);
    qm::TakeAnalysis& a = t.analysis;
    a.crest = 10.6f;
    a.voiceLevel = static_cast<float>(20.0 * std::log10(kVowelAmplitude)) - 11.8f;
    a.noiseLevel = a.voiceLevel - 60.0f;
    a.levelSpread = 5.0f;
    a.pitchMedian = 200.0f;
    a.pitchP5 = 150.0f;
    // Rumble-free: -40 dB up to 100 Hz, the voice level from 120 Hz.
    a.bandCentres = {40, 80, 85, 100, 120, 160, 320};
    a.voiceSpectrum = {-40, -40, -40, -40, 0, 0, 0};
    a.toneSpectrum = {0, 0, 0, 0, 0, 0, 0};
    return t;
}

qm::TakeCheck check(const test::ClassedTake& t, int style) {
    return qm::checkTake(t.analysis, t.samples.data(), static_cast<std::int64_t>(t.samples.size()), style, kRate);
}

const std::vector<double> kSixEsses(6, 0.0);

std::vector<double> esses(double db, int count = 6) { return std::vector<double>(count, db); }

TEST(CheckTake, JudgesEssesEvennessFloorAndLowEnd) {
    struct Case {
        const char* what;
        int style;
        std::vector<double> essDb;
        std::function<void(test::ClassedTake&)> edit;
        float tame, mixed;
    } cases[] = {
        // Esses against the style's limit: -7 dB, -8 dB for the first style; 3 dB above it is not tame.
        {"esses 1 dB under the limit", 1, esses(-8.0), nullptr, 1.0f, 1.0f},
        {"esses at the first style's limit", 0, esses(-8.0), nullptr, 1.0f, 1.0f},
        {"esses 1.5 dB over the limit", 1, esses(-5.5), nullptr, 0.5f, 1.0f},
        {"esses 3.5 dB over the limit", 1, esses(-3.5), nullptr, 0.0f, 1.0f},
        {"five esses are too few to judge", 1, esses(0.0, 5), nullptr, 1.0f, 1.0f},
        // Evenness: crest 10..10.6 dB with peaks under 11.8..12.4 dB; crest under 11.8..12.6; spread under 5..6 LU.
        {"crest 12.6 dB", 1, esses(-8.0), [](auto& t) { t.analysis.crest = 12.6f; }, 1.0f, 0.0f},
        {"crest 12.2 dB", 1, esses(-8.0), [](auto& t) { t.analysis.crest = 12.2f; }, 1.0f, 0.5f},
        {"crest 10.3 dB", 1, esses(-8.0), [](auto& t) { t.analysis.crest = 10.3f; }, 1.0f, 0.5f},
        {"peaks 12.4 dB over the voice", 1, esses(-8.0), [](auto& t) { t.analysis.voiceLevel -= 0.6f; }, 1.0f, 0.0f},
        {"spread 6 LU", 1, esses(-8.0), [](auto& t) { t.analysis.levelSpread = 6.0f; }, 1.0f, 0.0f},
        {"spread 5.5 LU", 1, esses(-8.0), [](auto& t) { t.analysis.levelSpread = 5.5f; }, 1.0f, 0.5f},
        {"clipped", 1, esses(-8.0),
         [](auto& t) { t.samples = test::hardClip(t.samples, static_cast<float>(0.95 * kVowelAmplitude)); }, 1.0f,
         0.0f},
        // Floor 45..50 dB under the voice.
        {"floor 47.5 dB under the voice", 1, esses(-8.0),
         [](auto& t) { t.analysis.noiseLevel = t.analysis.voiceLevel - 47.5f; }, 1.0f, 0.5f},
        // Under the notes: read at 0.55 x the low note against the voice at the low note.
        {"rumble 24.5 dB under the voice", 1, esses(-8.0),
         [](auto& t) { t.analysis.voiceSpectrum = {-24.5f, -24.5f, -24.5f, -24.5f, 0, 0, 0}; }, 1.0f, 0.5f},
        {"a low note of 250 Hz has voice under it", 1, esses(-8.0), [](auto& t) { t.analysis.pitchP5 = 250.0f; },
         1.0f, 0.0f},
        {"no low-note figure: 0.8 x the median", 1, esses(-8.0), [](auto& t) { t.analysis.pitchP5 = 0.0f; }, 1.0f,
         1.0f},
    };
    for (const Case& c : cases) {
        test::ClassedTake t = finishedTake(c.essDb);
        if (c.edit) c.edit(t);
        const qm::TakeCheck r = check(t, c.style);
        // The esses' level is measured: the tolerances cover its 0.1 dB error, 0.03 of tame.
        EXPECT_NEAR(r.tame, c.tame, 0.04f) << c.what;
        EXPECT_NEAR(r.mixed, c.mixed, 1e-3f) << c.what;
        EXPECT_NEAR(r.finished, std::min(r.mixed, r.tame), 1e-6f) << c.what;
        if (c.essDb.size() < 6) {
            EXPECT_EQ(r.essesVsVoice, -99.0f) << c.what;
        } else {
            // (The clip lowers the vowels by 0.2 dB, so its esses read that much higher.)
            EXPECT_NEAR(r.essesVsVoice, c.essDb[0], 0.2f) << c.what;
        }
    }
}

TEST(CheckTake, MeasuresPeaksOverTheVoiceOnlyWithMoreThanAThousandVoiceSamples) {
    const test::ClassedTake t = finishedTake(kSixEsses);
    EXPECT_NEAR(check(t, 1).peaksOverVoice, 11.8f, 0.01f);

    // One voiced frame at the end of a silent take: the samples from its centre on count as voice.
    for (int voiceSamples : {1000, 1001}) {
        std::vector<test::ClassedFrame> frames(99);
        frames.push_back({FrameClass::Voiced, test::kVowelHz, kVowelAmplitude});
        test::ClassedTake one = test::classedTake(frames, kRate);
        one.analysis = t.analysis;
        one.analysis.frameClasses.assign(100, FrameClass::Silent);
        one.analysis.frameClasses.back() = FrameClass::Voiced;
        one.samples.resize(99 * 512 + 256 + static_cast<std::size_t>(voiceSamples), 0.0f);
        const qm::TakeCheck r = check(one, 1);
        if (voiceSamples == 1000) {
            EXPECT_EQ(r.peaksOverVoice, 99.0f);
            EXPECT_EQ(r.mixed, 0.0f);
            EXPECT_EQ(r.finished, 0.0f);
        } else {
            EXPECT_NEAR(r.peaksOverVoice, 11.8f, 0.01f);
        }
    }
}

TEST(CheckTake, CannotJudgeAnInvalidAnalysisOrAnEmptyTake) {
    test::ClassedTake t = finishedTake(kSixEsses);
    auto isDefault = [](const qm::TakeCheck& r) {
        return r.essesVsVoice == -99.0f && r.tame == 0.0f && r.peaksOverVoice == 99.0f && r.mixed == 0.0f &&
               r.finished == 0.0f;
    };
    EXPECT_TRUE(isDefault(qm::checkTake(t.analysis, t.samples.data(), 0, 1, kRate)));
    EXPECT_TRUE(isDefault(qm::checkTake(t.analysis, nullptr, 100, 1, kRate)));
    t.analysis.valid = false;
    EXPECT_TRUE(isDefault(check(t, 1)));
}

// The take's design cache keeps what the style does not change: each style's check through a cache
// another style filled is the very check it makes alone, the style's own ess limit applied.
TEST(CheckTake, TheTakesCacheGivesEachStyleItsOwnCheck) {
    test::ClassedTake t = finishedTake(esses(-6.0));
    t.analysis.crest = 12.2f;  // mixed 0.5, so finished follows tame in some styles and mixed in others
    qm::TakeDesignCache kept;
    std::vector<float> tames;
    for (int style : {3, 0, 1, 2, 3, 4}) {
        const qm::TakeCheck alone = check(t, style);
        const qm::TakeCheck cached =
            qm::checkTake(t.analysis, t.samples.data(), static_cast<std::int64_t>(t.samples.size()), style, kRate, &kept);
        EXPECT_TRUE(kept.takeCheckHeld);
        EXPECT_EQ(cached.essesVsVoice, alone.essesVsVoice) << style;
        EXPECT_EQ(cached.tame, alone.tame) << style;
        EXPECT_EQ(cached.peaksOverVoice, alone.peaksOverVoice) << style;
        EXPECT_EQ(cached.mixed, alone.mixed) << style;
        EXPECT_EQ(cached.finished, alone.finished) << style;
        tames.push_back(cached.tame);
    }
    // The styles' limits differ: a cache that kept the first style's tame would show one value.
    EXPECT_NE(*std::min_element(tames.begin(), tames.end()), *std::max_element(tames.begin(), tames.end()));
}

// The flat-top search the check makes is the de-clip stage's too, which searches the take with its
// non-finite samples silenced: kept for it only when the take has none, with the values it would find.
TEST(CheckTake, KeepsItsFlatTopSearchForTheDeClipStageOnlyForAFiniteTake) {
    for (const bool withNan : {false, true}) {
        test::ClassedTake t = finishedTake(esses(-8.0));
        t.samples = test::hardClip(t.samples, static_cast<float>(0.95 * kVowelAmplitude));
        if (withNan) t.samples[t.samples.size() / 2] = std::nanf("");
        const auto n = static_cast<std::int64_t>(t.samples.size());
        qm::TakeDesignCache kept;
        const qm::TakeCheck cached = qm::checkTake(t.analysis, t.samples.data(), n, 1, kRate, &kept);
        EXPECT_EQ(cached.mixed, check(t, 1).mixed) << withNan;
        EXPECT_EQ(kept.flatTopsHeld, !withNan);
        if (withNan) continue;
        float level = 0.0f, percent = 0.0f;
        const bool found = qm::findFlatTops(t.analysis, t.samples.data(), n, level, percent, nullptr, kRate);
        EXPECT_TRUE(found);
        EXPECT_EQ(kept.flatTopsFound, found);
        EXPECT_EQ(kept.flatTopLevel, level);
        EXPECT_EQ(kept.flatTopPercent, percent);

        // A search kept before (here: none found) is the one the check judges by.
        kept = qm::TakeDesignCache{};
        kept.flatTopsHeld = true;
        EXPECT_GT(qm::checkTake(t.analysis, t.samples.data(), n, 1, kRate, &kept).mixed, cached.mixed);
    }
}

}  // namespace
