// The space of a take: the reverb and delay adapted to the pace of its phrases, and each return levelled
// against the landed voice, checked against the real chain's returns.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analysis/Loudness.h"
#include "analysis/TakeAnalyser.h"
#include "design/LevelEstimates.h"
#include "design/ReturnsStage.h"
#include "design/SpaceDesign.h"
#include "engine/EngineDriver.h"
#include "support/Signals.h"
#include "support/SungTake.h"

namespace {

namespace cs = qm::cs;

using test::kRate;

// Phrases of `runFrames` voiced frames (0.1 s each) with two silent frames between them; the active
// time sets the runs per second.
qm::TakeAnalysis phrased(int runs, int runFrames, float activeSeconds) {
    qm::TakeAnalysis a;
    a.sampleRate = 1000.0;
    a.hopSize = 100;
    a.activeSeconds = activeSeconds;
    a.pitchMedian = 120.0f;
    for (int r = 0; r < runs; ++r) {
        a.frameClasses.insert(a.frameClasses.end(), static_cast<std::size_t>(runFrames), qm::FrameClass::Voiced);
        a.frameClasses.insert(a.frameClasses.end(), 2, qm::FrameClass::Silent);
    }
    return a;
}

// Runs and active seconds for a pace: 0 (1 s runs, 0.1 run/s), 0.357 (0.4 s runs, 1 run/s), 0.6 (0.2 s
// runs, 1.8 run/s) and 0.875 (0.2 s runs, 4 run/s).
qm::TakeAnalysis atPace(double pace) {
    if (pace < 0.1) return phrased(6, 10, 60.0f);
    if (pace < 0.5) return phrased(6, 4, 6.0f);
    if (pace < 0.7) return phrased(9, 2, 5.0f);
    return phrased(8, 2, 2.0f);
}

qm::ChainSettings sentinelBlock() {
    qm::ChainSettings b;
    qm::ChainSettings::setDefaults(b);
    b[cs::kDelayBeatsLeft] = 7.0f;
    b[cs::kDelayBeatsRight] = 7.0f;
    b[cs::kSlapMs] = 7.0f;
    b[cs::kDelayFeedback] = 0.7f;
    b[cs::kDelayCrossFeed] = 0.7f;
    return b;
}

TEST(DesignSpace, DelayTimingFollowsPaceAndTempo) {
    struct Case {
        const char* what;
        int style;
        double pace, tempo;
        float beats, slapMs, feedback, crossFeed;
    } cases[] = {
        {"calm, long style: a beat", 1, 0.0, 120.0, 1.0f, 0.0f, 0.38f, 0.5f},
        {"calm at 70 BPM: 1 becomes 0.75", 1, 0.0, 70.0, 0.75f, 0.0f, 0.38f, 0.5f},
        {"middling at 70 BPM: 0.75 becomes 0.5", 1, 0.357, 70.0, 0.5f, 0.0f, 0.22f + 0.16f * 0.643f, 0.5f},
        {"quick at 70 BPM: 0.5 stays", 1, 0.6, 70.0, 0.5f, 0.0f, 0.22f + 0.16f * 0.4f, 0.5f},
        {"quick, short style: short echoes", 0, 0.6, 120.0, 0.5f, 0.0f, 0.15f + 0.1f * 0.4f, 0.25f},
        {"fast, short style: slapback", 0, 0.875, 120.0, 0.5f, 95.0f + 25.0f * 0.125f, 0.1f, 0.0f},
        {"fast, long style: no slap", 1, 0.875, 120.0, 0.5f, 0.0f, 0.22f + 0.16f * 0.125f, 0.5f},
        {"40 BPM leaves the timing", 0, 0.875, 40.0, 7.0f, 7.0f, 0.7f, 0.7f},
        {"240 BPM leaves the timing", 1, 0.0, 240.0, 7.0f, 7.0f, 0.7f, 0.7f},
    };
    for (const Case& c : cases) {
        qm::ChainSettings b = sentinelBlock();
        float reverbDb = -20.0f, delayDb = -20.0f;
        qm::designSpace(atPace(c.pace), qm::styleProfile(c.style), b, reverbDb, delayDb, c.tempo);
        EXPECT_FLOAT_EQ(b[cs::kDelayBeatsLeft], c.beats) << c.what;
        EXPECT_FLOAT_EQ(b[cs::kDelayBeatsRight], c.beats) << c.what;
        EXPECT_NEAR(b[cs::kSlapMs], c.slapMs, 1e-4) << c.what;
        EXPECT_NEAR(b[cs::kDelayFeedback], c.feedback, 1e-4) << c.what;
        EXPECT_FLOAT_EQ(b[cs::kDelayCrossFeed], c.crossFeed) << c.what;
        // The return offset: +1.5 dB for the calmest, -1.5 dB for the fastest.
        EXPECT_NEAR(reverbDb, -20.0 - 3.0 * (c.pace - 0.5), 2e-3) << c.what;
    }
}

TEST(DesignSpace, ReverbShapeFollowsPaceAndTheTakesBrightness) {
    // Calm takes get a longer, larger reverb than fast ones, in both kinds of style; a long style's
    // pre-delay shrinks with pace, a short style's grows (a fast take in a tight room keeps its words
    // clear of the reflections).
    for (const int style : {0, 1}) {
        qm::ChainSettings calm = sentinelBlock(), fast = sentinelBlock();
        float r = -20.0f, d = -20.0f;
        qm::designSpace(atPace(0.0), qm::styleProfile(style), calm, r, d, 120.0);
        qm::designSpace(atPace(0.875), qm::styleProfile(style), fast, r, d, 120.0);
        EXPECT_GT(calm[cs::kReverb + 1], fast[cs::kReverb + 1]) << style;
        EXPECT_GT(calm[cs::kReverb], fast[cs::kReverb]) << style;
        if (style == 0) {
            EXPECT_LT(calm[cs::kReverb + 2], fast[cs::kReverb + 2]);
        } else {
            EXPECT_GT(calm[cs::kReverb + 2], fast[cs::kReverb + 2]);
        }
    }
    // The ess level of the take: above -6 dB darkens both sends, below -12 dB brightens the reverb's.
    struct Case {
        float essDb;
        float reverbTop, delayTop;
    } cases[] = {{-5.0f, 0.75f, 0.8f}, {-9.0f, 1.0f, 1.0f}, {-13.0f, 1.2f, 1.0f}, {-95.0f, 1.0f, 1.0f}};
    const qm::GenreProfile& pop = qm::styleProfile(1);  // reverb top 9 kHz, delay top 5.5 kHz
    for (const Case& c : cases) {
        qm::ChainSettings b = sentinelBlock();
        b[cs::kDeEsserReferenceDb] = c.essDb;
        float r = -20.0f, d = -20.0f;
        qm::designSpace(atPace(0.357), pop, b, r, d, 120.0);
        EXPECT_FLOAT_EQ(b[cs::kReverb + 4], std::clamp(pop.g[54] * c.reverbTop, 4500.0f, 11000.0f)) << c.essDb;
        EXPECT_FLOAT_EQ(b[cs::kDelayHighCutHz], std::clamp(pop.g[65] * c.delayTop, 3000.0f, 9000.0f)) << c.essDb;
    }
}

TEST(DesignSpace, FewPhrasesOrNoReturnsChangeNothing) {
    struct Case {
        const char* what;
        int style;
        qm::TakeAnalysis analysis;
    } cases[] = {
        {"five phrases", 1, phrased(5, 4, 6.0f)},
        {"six single frames", 1, phrased(6, 1, 6.0f)},
        {"a style without returns", 4, atPace(0.357)},
    };
    for (const Case& c : cases) {
        const qm::ChainSettings before = sentinelBlock();
        qm::ChainSettings b = before;
        float reverbDb = -20.0f, delayDb = -30.0f;
        qm::designSpace(c.analysis, qm::styleProfile(c.style), b, reverbDb, delayDb, 120.0);
        EXPECT_EQ(std::vector<float>(b.v, b.v + qm::ChainSettings::kCount),
                  std::vector<float>(before.v, before.v + qm::ChainSettings::kCount))
            << c.what;
        EXPECT_EQ(reverbDb, -20.0f) << c.what;
        EXPECT_EQ(delayDb, -30.0f) << c.what;
    }
}

TEST(RenderWet, ASlapUsesItsTimeOnBothLines) {
    const std::vector<float> x = test::speech("Sing it again, a little softer this time.", 48000);
    const std::vector<float> take = x.empty() ? test::pinkNoise(96000, 0.1, 4) : x;
    const std::int64_t n = static_cast<std::int64_t>(take.size());
    qm::ChainSettings a;
    qm::ChainSettings::setDefaults(a);
    a[cs::kDelayFeedback] = 0.3f;
    a[cs::kSlapMs] = 110.0f;
    a[cs::kDelayBeatsLeft] = 0.5f;
    a[cs::kDelayBeatsRight] = 0.75f;
    qm::ChainSettings b = a;
    b[cs::kDelayBeatsLeft] = 1.0f;
    b[cs::kDelayBeatsRight] = 2.0f;
    EXPECT_EQ(a.renderWet(take.data(), n, false, kRate, 120.0), b.renderWet(take.data(), n, false, kRate, 120.0));
    a[cs::kSlapMs] = b[cs::kSlapMs] = 0.0f;
    EXPECT_NE(a.renderWet(take.data(), n, false, kRate, 120.0), b.renderWet(take.data(), n, false, kRate, 120.0));
}

TEST(ReturnLevel, WantedLevelAgainstTheVoiceWithinTheReturnsRange) {
    EXPECT_EQ(qm::returnLevelDb(-20.0f, -99.0f, -40.0f), -100.0f);
    EXPECT_EQ(qm::returnLevelDb(-20.0f, -120.0f, -40.0f), -100.0f);
    EXPECT_FLOAT_EQ(qm::returnLevelDb(-20.0f, -30.0f, -40.0f), -10.0f);
    EXPECT_EQ(qm::returnLevelDb(-20.0f, -30.0f, -90.0f), 12.0f);   // a return far under the voice
    EXPECT_EQ(qm::returnLevelDb(-60.0f, -30.0f, -10.0f), -60.0f);  // one far above it
}

// ---- the whole stage on real takes ----

std::vector<float> spokenTake() {
    std::vector<float> take;
    for (const char* line : {"We hold the note and let it ring before the chorus comes back around.",
                             "Sing it again, a little softer this time.", "The quick brown fox jumps over the lazy dog."}) {
        const std::vector<float> x = test::speech(line, 48000);
        if (x.empty()) return {};
        take.insert(take.end(), x.begin(), x.end());
        take.resize(take.size() + 24000, 0.0f);
    }
    return take;
}

// Slow sung lines: phrases of two legato 1.2 s notes, 0.6 s apart (eight phrases in 24 s).
std::vector<float> sungTake(double seconds = 24.0) {
    test::SungTakeSpec spec;
    spec.seconds = seconds;
    spec.notesPerPhrase = 2;
    spec.noteSeconds = 1.2;
    spec.gapSeconds = 0.6;
    return test::sungTake(spec).samples;
}

struct SpaceCalibrated {
    qm::TakeAnalysis analysis;
    qm::ChainSettings block;
};

SpaceCalibrated calibrate(const std::vector<float>& take, int style, float dist = 0.0f, double tempo = 120.0) {
    SpaceCalibrated c;
    c.analysis = qm::analyze(take.data(), static_cast<std::int64_t>(take.size()), nullptr, kRate);
    c.block = test::transparentBlock();
    qm::calibrateReturns(c.analysis, qm::styleProfile(style), c.block, take.data(),
                         static_cast<std::int64_t>(take.size()), dist, kRate, tempo);
    return c;
}

TEST(CalibrateReturns, SpokenWordKeepsBothReturnsOff) {
    const std::vector<float> take = sungTake(8.0);
    for (const float dist : {-1.0f, 0.0f, 1.0f}) {
        const qm::ChainSettings b = calibrate(take, 4, dist).block;
        EXPECT_EQ(b[cs::kReverbReturnDb], -100.0f) << dist;
        EXPECT_EQ(b[cs::kDelayReturnDb], -100.0f) << dist;
        EXPECT_EQ(b[cs::kReturnsInUse], 0.0f) << dist;
    }
}

// The delay's loudness is heard at half the rate: within a few hundredths of a dB of the full-rate
// render, for every style's delay (times, feedback, filters) on sung and spoken takes; the reverb's is
// the full-rate render's.
TEST(CalibrateReturns, TheDelayHeardAtHalfTheRateMatchesTheFullRender) {
    const std::vector<float> speech = spokenTake();
    std::vector<std::pair<const char*, std::vector<float>>> takes = {{"sung", sungTake(8.0)}};
    if (!speech.empty()) takes.push_back({"spoken", speech});
    for (const auto& [name, take] : takes) {
        const auto n = static_cast<std::int64_t>(take.size());
        for (const int style : {0, 1, 2, 3, 4}) {
            const qm::ChainSettings b = calibrate(take, style).block;
            EXPECT_NEAR(b[cs::kDelayLufsAt0Db], b.renderWet(take.data(), n, false, kRate, 120.0), 0.05)
                << name << ", style " << style;
            EXPECT_EQ(b[cs::kReverbLufsAt0Db], b.renderWet(take.data(), n, true, kRate, 120.0)) << name << ", style " << style;
        }
    }
}

TEST(CalibrateReturns, DistMovesTheReverbThreeDecibelsAndTheDelayTwo) {
    const std::vector<float> take = sungTake(8.0);
    const qm::ChainSettings mid = calibrate(take, 1, 0.0f).block;
    const qm::ChainSettings up = calibrate(take, 1, 1.0f).block;
    const qm::ChainSettings down = calibrate(take, 1, -1.0f).block;
    EXPECT_NEAR(up[cs::kReverbReturnDb] - mid[cs::kReverbReturnDb], 3.0, 1e-4);
    EXPECT_NEAR(mid[cs::kReverbReturnDb] - down[cs::kReverbReturnDb], 3.0, 1e-4);
    EXPECT_NEAR(up[cs::kDelayReturnDb] - mid[cs::kDelayReturnDb], 2.0, 1e-4);
    EXPECT_NEAR(mid[cs::kDelayReturnDb] - down[cs::kDelayReturnDb], 2.0, 1e-4);
    EXPECT_EQ(mid[cs::kReturnsInUse], 1.0f);
    // The responses are those of the final floats.
    EXPECT_EQ(mid[cs::kReverbResponseDb], qm::reverbResponse(mid[cs::kReverb], mid[cs::kReverb + 1], mid[cs::kReverb + 2],
                                                             mid[cs::kReverb + 3], mid[cs::kReverb + 4], mid[cs::kReverb + 5]));
    EXPECT_EQ(mid[cs::kDelayResponseDb], qm::delayResponse(mid[cs::kDelayFeedback], mid[cs::kDelayCrossFeed],
                                                           mid[cs::kDelayLowCutHz], mid[cs::kDelayHighCutHz]));
}

TEST(CalibrateReturns, ALongTakeIsCalibratedOnItsFirstTwentyFiveSeconds) {
    EXPECT_EQ(qm::returnsExcerptLength(40 * 48000, kRate), 25 * 48000);
    EXPECT_EQ(qm::returnsExcerptLength(1000, kRate), 1000);
    EXPECT_EQ(qm::returnsExcerptLength(25 * 44100 + 7, 44100.0), 25 * 44100);
    const std::vector<float> take = sungTake(40.0);
    const std::vector<float> head(take.begin(), take.begin() + 25 * 48000);
    const SpaceCalibrated whole = calibrate(take, 1);
    qm::ChainSettings cut = test::transparentBlock();
    qm::calibrateReturns(whole.analysis, qm::styleProfile(1), cut, head.data(), static_cast<std::int64_t>(head.size()),
                         0.0f, kRate, 120.0);
    for (const int i : {cs::kReferenceLufs, cs::kReverbLufsAt0Db, cs::kDelayLufsAt0Db, cs::kReverbReturnDb,
                        cs::kDelayReturnDb})
        EXPECT_EQ(whole.block[i], cut[i]) << i;
}

// Faster phrasing gets a shorter, no larger reverb than slow sung lines in the same style.
TEST(CalibrateReturns, FastSpeechGetsAShorterSpaceThanSlowSinging) {
    const std::vector<float> speech = spokenTake();
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const std::vector<float> sung = sungTake();
    for (const int style : {0, 1, 2, 3}) {
        const qm::ChainSettings fast = calibrate(speech, style).block;
        const qm::ChainSettings slow = calibrate(sung, style).block;
        EXPECT_LT(fast[cs::kReverb + 1], slow[cs::kReverb + 1]) << style;
        EXPECT_LE(fast[cs::kReverb], slow[cs::kReverb]) << style;
    }
}

// Each return of the calibrated block, played by the real chain at amount 1, sits the designed number
// of dB from the dry render: the wet part alone (the render minus the render with both returns at 0)
// against the dry render, both by integrated loudness.
TEST(CalibrateReturns, TheChainsReturnsSitWhereTheCalibrationPutThem) {
    const std::vector<float> speech = spokenTake();
    std::vector<std::pair<const char*, std::vector<float>>> takes = {{"sung", sungTake(12.0)}};
    if (!speech.empty()) takes.push_back({"spoken", speech});
    for (const auto& [name, take] : takes) {
        for (const int style : {0, 1, 2, 3}) {
            const qm::ChainSettings b = calibrate(take, style).block;
            auto render = [&](float reverb, float delay) {
                qm::ChainEngine e;
                e.designRequest.reverbAmount = reverb;
                e.designRequest.delayAmount = delay;
                test::prepareEnabled(e, kRate, b);
                return test::render(e, test::stereoOf(take));
            };
            const test::Stereo dry = render(0.0f, 0.0f);
            const std::int64_t n = static_cast<std::int64_t>(take.size());
            const double dryLufs = qm::integratedLoudness(dry.left.data(), dry.right.data(), n, kRate);
            for (const bool reverb : {true, false}) {
                const float returnDb = b[reverb ? cs::kReverbReturnDb : cs::kDelayReturnDb];
                if (returnDb <= -99.0f) continue;
                test::Stereo wet = render(reverb ? 1.0f : 0.0f, reverb ? 0.0f : 1.0f);
                for (std::size_t i = 0; i < take.size(); ++i) {
                    wet.left[i] -= dry.left[i];
                    wet.right[i] -= dry.right[i];
                }
                const double wetLufs = qm::integratedLoudness(wet.left.data(), wet.right.data(), n, kRate);
                const double wanted =
                    returnDb + b[reverb ? cs::kReverbLufsAt0Db : cs::kDelayLufsAt0Db] - b[cs::kReferenceLufs];
                EXPECT_NEAR(wetLufs - dryLufs, wanted, 1.0) << name << ", style " << style << (reverb ? ", reverb" : ", delay");
            }
        }
    }
}

}  // namespace
