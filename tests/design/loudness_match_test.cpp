// The loudness match on private copies: the gain move of one match over blocks whose renders differ
// only by their output gain, the renders' excerpt, the default voice target of an unmeasured take,
// the Life lock around the job, and one real design of a short speech take with a preset laid over it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "analysis/Loudness.h"
#include "analysis/TakeAnalyser.h"
#include "data/PresetRecipes.h"
#include "design/DesignPass.h"
#include "design/DryRender.h"
#include "design/GenreProfile.h"
#include "design/LoudnessMatch.h"
#include "design/StyleDesign.h"
#include "design/ToneLoop.h"
#include "analysis/SpectralStats.h"
#include "shell/LiveSettingsComposer.h"
#include "support/DesignTakes.h"
#include "support/DesignedTake.h"
#include "support/Signals.h"

namespace {

namespace cs = qm::cs;

using test::kRate;

// Half a second of noise at -10 dBFS rms, then the 1 s excerpt, a 1 kHz sine at -35 dBFS rms (room
// for +27 dB under the safety limiter, and above the loudness gate 26 dB down), then the noise again:
// a render that strays from the excerpt reads far louder.
std::shared_ptr<qm::Take> noiseTake() {
    const std::size_t half = static_cast<std::size_t>(kRate / 2);
    const std::vector<float> loud = test::pinkNoise(4 * half, std::pow(10.0, -10.0 / 20.0), 11);
    const std::vector<float> quiet = test::sine(1000.0, kRate, 2 * half, std::sqrt(2.0) * std::pow(10.0, -35.0 / 20.0));
    auto take = std::make_shared<qm::Take>();
    take->samples = loud;
    std::memcpy(take->samples.data() + half, quiet.data(), quiet.size() * sizeof(float));
    take->sampleRate = kRate;
    take->excerptStart = static_cast<std::int64_t>(half);
    take->excerptLength = static_cast<std::int64_t>(2 * half);
    return take;
}

const float* excerptOf(const qm::Take& t) { return t.samples.data() + t.excerptStart; }

// The designed EQ, so that the level offsets have something to say; blocks that differ only by their
// output gain render the excerpt exactly that much apart.
qm::ChainSettings gained(float outputDb) {
    qm::ChainSettings s = fixture::designedEq();
    s[cs::kOutputGainDb] = outputDb;
    return s;
}

qm::ToneProfile measuredTone() {
    qm::ToneProfile t;
    qm::defaultToneTarget(1, 1.0f, t);
    t[qm::ToneProfile::kValid] = 1.0f;
    return t;
}

qm::LoudnessMatchJob jobFor(const std::shared_ptr<qm::Take>& take, const qm::ChainSettings& design,
                            const qm::ChainSettings& live) {
    qm::LoudnessMatchJob job;
    job.take = take;
    job.slot = design;
    job.live = live;
    job.tone = measuredTone();
    job.recompute = true;
    job.hostRateHz = kRate;
    job.spectral = false;
    // Offsets that say they were refreshed.
    for (int i = cs::kOffsetEqOffDb; i <= cs::kOffsetBothOffDb; ++i) job.live[i] = 99.0f;
    return job;
}

bool runJob(qm::LoudnessMatchJob& job) {
    oxl::Life life;
    std::unique_lock<std::mutex> lock(life.mutex);
    const bool alive = qm::matchLoudness(life, lock, job);
    EXPECT_TRUE(lock.owns_lock());
    return alive;
}

TEST(LoudnessMatch, OutputGainMovesTowardTheDesignAtMostSixDecibelsWithinItsRange) {
    const std::shared_ptr<qm::Take> take = noiseTake();
    constexpr float kNoReference = 1000.0f;  // the reference is rendered from the design
    struct Case {
        const char* what;
        float designDb, liveDb, sumDb;
        float cachedLufs;  // used instead of a render when not kNoReference
        float gainDb, sumChangeDb;
    } cases[] = {
        {"7 dB quieter: +6", 0.0f, -7.0f, 1.5f, kNoReference, -1.0f, 6.0f},
        {"7 dB louder: -6", 0.0f, 7.0f, 0.0f, kNoReference, 1.0f, -6.0f},
        {"2 dB quieter: closed", 0.0f, -2.0f, -3.0f, kNoReference, 0.0f, 2.0f},
        {"+22 and a change of +5: +24", 27.0f, 22.0f, 0.0f, kNoReference, 24.0f, 2.0f},
        {"-21 and a change of -5: -24", -26.0f, -21.0f, 0.0f, kNoReference, -24.0f, -3.0f},
        {"reference at -95 LUFS: left", 0.0f, 3.0f, 1.0f, -95.0f, 3.0f, 0.0f},
        // The excerpt 80 dB down is under the loudness gate; the gain is left, even out of range.
        {"live render under the gate: left", 0.0f, -80.0f, 0.5f, kNoReference, -80.0f, 0.0f},
    };
    for (const Case& c : cases) {
        qm::LoudnessMatchJob job = jobFor(take, gained(c.designDb), gained(c.liveDb));
        job.live[cs::kLoudnessMatchSumDb] = c.sumDb;
        if (c.cachedLufs != kNoReference) {
            job.recompute = false;
            job.referenceLufs = c.cachedLufs;
        }
        ASSERT_TRUE(runJob(job)) << c.what;
        // Renders of blocks that differ only by a gain: exact up to float rounding.
        EXPECT_NEAR(job.live[cs::kOutputGainDb], c.gainDb, 1e-3f) << c.what;
        EXPECT_NEAR(job.live[cs::kLoudnessMatchSumDb], c.sumDb + c.sumChangeDb, 1e-3f) << c.what;
        if (c.cachedLufs != kNoReference) {
            EXPECT_EQ(job.referenceLufs, c.cachedLufs) << c.what;
        }
        // The offsets are refreshed for the block as it leaves: heard on the whole take where it is
        // audible (each switch off plus its offset renders as loud as both on), else estimated with
        // the job's requests and tone.
        for (int i = cs::kOffsetEqOffDb; i <= cs::kOffsetBothOffDb; ++i)
            EXPECT_NE(job.live[i], 99.0f) << c.what << " float " << i;
        auto heard = [&](std::int32_t eqOn, std::int32_t fxOn) {
            qm::DesignRequest r = job.design;
            r.eqOn = eqOn;
            r.fxOn = fxOn;
            return qm::renderDryLoudness(job.live, take->samples.data(), static_cast<std::int64_t>(take->samples.size()),
                                         &r, &job.eq, kRate, false);
        };
        const float on = heard(1, 1);
        if (on > -90.0f) {
            // Played above 0 dB the loud noise around the excerpt runs into the safety limiter, which
            // holds back part of an offset's gain: only the blocks played at or below 0 dB are heard.
            if (job.live[cs::kOutputGainDb] <= 0.0f) {
                EXPECT_NEAR(heard(0, 1), on, 0.6f) << c.what;
                EXPECT_NEAR(heard(1, 0), on, 0.6f) << c.what;
                EXPECT_NEAR(heard(0, 0), on, 0.6f) << c.what;
            }
        } else {
            qm::ChainSettings expected = job.live;
            expected.estimateLevelOffsets(job.design, job.eq, job.tone, kRate);
            for (int i = cs::kOffsetEqOffDb; i <= cs::kOffsetBothOffDb; ++i)
                EXPECT_EQ(job.live[i], expected[i]) << c.what << " float " << i;
        }
    }
}

TEST(LoudnessMatch, TheReferenceIsTheDesignsExcerptRenderedAndOnlyWhenAsked) {
    const std::shared_ptr<qm::Take> take = noiseTake();
    // A transparent design leaves the excerpt as loud as it is: not the loud rest of the take.
    const float excerptLufs = qm::integratedLoudness(excerptOf(*take), nullptr, take->excerptLength, kRate);
    qm::LoudnessMatchJob job = jobFor(take, fixture::transparentBlock(), gained(0.0f));
    const std::uint64_t before = qm::dryLoudnessRenders();
    ASSERT_TRUE(runJob(job));
    // The reference and the live block, then the level offsets: both switches on and each one off, and
    // the two switches that take the designed EQ out three times more at their offsets (the noise around
    // the excerpt reaches the safety limiter, which keeps each step short of the level).
    EXPECT_EQ(qm::dryLoudnessRenders() - before, 2u + 4u + 6u);
    EXPECT_NEAR(job.referenceLufs, excerptLufs, 0.05f);

    // Cached: only the live block is rendered, and the cached value is what it is compared with.
    qm::ChainSettings quieter = fixture::transparentBlock();
    quieter[cs::kOutputGainDb] = -4.0f;
    qm::LoudnessMatchJob again = jobFor(take, fixture::transparentBlock(), quieter);
    again.recompute = false;
    again.referenceLufs = job.referenceLufs - 1.0f;
    const std::uint64_t middle = qm::dryLoudnessRenders();
    ASSERT_TRUE(runJob(again));
    EXPECT_EQ(qm::dryLoudnessRenders() - middle, 1u + 4u);
    EXPECT_EQ(again.referenceLufs, job.referenceLufs - 1.0f);
    EXPECT_NEAR(again.live[cs::kOutputGainDb], -1.0f, 1e-3f);

    // Nothing to render: the loudness of an empty buffer, no render.
    const std::uint64_t last = qm::dryLoudnessRenders();
    EXPECT_EQ(qm::renderDryLoudness(gained(0.0f), nullptr, 0, nullptr, nullptr, kRate, false), -100.0f);
    EXPECT_EQ(qm::dryLoudnessRenders(), last);
}

TEST(LoudnessMatch, AnUnmeasuredToneGetsTheDefaultVoiceTargetOnTheCopy) {
    const std::shared_ptr<qm::Take> take = noiseTake();
    struct Case {
        float designStateFlag;
        const qm::GenreProfile& record;
    } cases[] = {
        {1.0f, qm::genreProfiles[1]},                        // the first style's curve
        {0.0f, qm::genreProfiles[qm::kDefaultGenreRecord]},  // the alternate record's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("design-state flag " + std::to_string(c.designStateFlag));
        qm::LoudnessMatchJob job = jobFor(take, gained(0.0f), gained(0.0f));
        qm::ToneProfile::setDefaults(job.tone);  // invalid: nothing measured
        job.recompute = false;
        job.referenceLufs = -95.0f;
        job.designStateFlag = c.designStateFlag;
        ASSERT_TRUE(runJob(job));
        const qm::ToneProfile& t = job.tone;
        const float header[8] = {0.0f, 125.0f, 97.5f, 102.5f, 181.25f, 6300.0f, 14000.0f, 0.0f};
        for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(t[i], header[i]) << "float " << i;
        for (int i = 0; i < qm::ToneProfile::kPoints; ++i) {
            const double f = 50.0 * std::exp2(i / 6.0);
            // 12 dB per octave below the 125 Hz corner: -12 dB one octave down, at 62.5 Hz.
            const double rollOff = f < 125.0 ? 12.0 * std::log2(125.0 / f) : 0.0;
            EXPECT_NEAR(t[qm::ToneProfile::kLevels + i],
                        qm::curveAt(c.record.curve(), static_cast<float>(f)) - rollOff, 1e-3)
                << f << " Hz";
            EXPECT_EQ(t[qm::ToneProfile::kMarks + i], f >= 100.0 - 1e-3 && f <= 14000.0 ? 1.0f : 0.0f) << f << " Hz";
        }
    }
    // A measured profile is used as it is.
    qm::LoudnessMatchJob job = jobFor(take, gained(0.0f), gained(0.0f));
    const qm::ToneProfile measured = job.tone;
    ASSERT_TRUE(runJob(job));
    EXPECT_EQ(std::memcmp(job.tone.v, measured.v, sizeof measured.v), 0);
}

// ---- the Life lock around the job ----

struct LockSeam {
    static inline oxl::Life* life = nullptr;
    static inline int mode = 0;  // 0 watch, 1 close the plug-in, 2 fail as an allocation would
    static inline bool lifeWasFree = false;
    static void seam(const qm::LoudnessMatchJob&) {
        lifeWasFree = life->mutex.try_lock();
        if (lifeWasFree) {
            if (mode == 1) life->alive.store(0);
            life->mutex.unlock();
        }
        if (mode == 2) throw std::bad_alloc();
    }
};

TEST(LoudnessMatch, RunsWithoutLifesMutexAndReturnsTheAliveFlagRelocked) {
    const std::shared_ptr<qm::Take> take = noiseTake();
    qm::setLoudnessMatchRenderedSeam(&LockSeam::seam);
    struct Case {
        const char* what;
        int mode;
        bool alive, throws;
    } cases[] = {
        {"open", 0, true, false},
        {"closed during the job", 1, false, false},
        {"allocation failure", 2, true, true},
    };
    for (const Case& c : cases) {
        oxl::Life life;
        LockSeam::life = &life;
        LockSeam::mode = c.mode;
        LockSeam::lifeWasFree = false;
        qm::LoudnessMatchJob job = jobFor(take, gained(0.0f), gained(-3.0f));
        job.recompute = false;
        job.referenceLufs = -95.0f;
        std::unique_lock<std::mutex> lock(life.mutex);
        bool threw = false, alive = false;
        try {
            alive = qm::matchLoudness(life, lock, job);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        EXPECT_TRUE(LockSeam::lifeWasFree) << c.what;
        EXPECT_TRUE(lock.owns_lock()) << c.what;
        EXPECT_EQ(threw, c.throws) << c.what;
        if (!c.throws) {
            EXPECT_EQ(alive, c.alive) << c.what;
        }
    }
    qm::setLoudnessMatchRenderedSeam(nullptr);
}

// ---- a real design with a preset laid over it ----

// The chain's own peak for the design's landing, with the front panel neutral.

TEST(LoudnessMatch, APresetOverARealDesignEndsAsLoudAsTheDesign) {
    std::vector<float> speech = test::speech(
        "Hold the line a little longer, then let the chorus carry you back home tonight.", static_cast<int>(kRate),
        "en-us");
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    speech.resize(static_cast<std::size_t>(5 * kRate));  // padded with silence when shorter
    const double scale = 0.3 / test::peakAbs(speech.data(), speech.size());
    for (float& v : speech) v = static_cast<float>(v * scale);
    const std::int64_t n = static_cast<std::int64_t>(speech.size());
    const qm::TakeAnalysis analysis = qm::analyze(speech.data(), n, nullptr, kRate);
    ASSERT_TRUE(analysis.valid);
    qm::DesignContext context;
    const qm::ProbeRequest neutral{};
    context.probe = qm::ChainProbe{&qm::probeDryPeak, &neutral};
    std::vector<float> processed;
    const int style = 1;
    const qm::ChainSettings design =
        qm::designPass(analysis, speech.data(), n, style, nullptr, processed, nullptr, kRate, 100.0, 0.0f, context);
    ASSERT_TRUE(design.valid());

    auto take = std::make_shared<qm::Take>();
    take->samples = speech;
    take->sampleRate = kRate;
    take->excerptStart = 0;
    take->excerptLength = n;
    const qm::ToneProfile tone = qm::toneProfile(analysis);
    auto render = [&](const qm::ChainSettings& s) {
        return qm::renderDryLoudness(s, speech.data(), n, nullptr, nullptr, kRate, false);
    };
    const float designLufs = render(design);

    // An FX preset whose composed block renders at least 2 LU away from the design (the composer
    // keeps most presets close; the last ones of the table move the most).
    qm::ChainSettings live;
    float gap = 0.0f;
    int preset = 0;
    for (int k = qm::kPresetCount; k >= 1 && preset == 0; --k) {
        const qm::ChainSettings composed =
            qm::composeChainSettings(design, nullptr, 0, qm::fxPresetRow(k), k, tone, kRate);
        const float g = designLufs - render(composed);
        if (std::fabs(g) >= 2.0f) {
            preset = k;
            live = composed;
            gap = g;
        }
    }
    ASSERT_NE(preset, 0) << "no FX preset moves the loudness by 2 LU";
    SCOPED_TRACE("FX preset " + std::to_string(preset) + ", gap " + std::to_string(gap) + " LU");

    qm::LoudnessMatchJob job = jobFor(take, design, live);
    job.tone = tone;
    const float gainBefore = live[cs::kOutputGainDb];
    ASSERT_TRUE(runJob(job));
    EXPECT_NEAR(job.referenceLufs, designLufs, 1e-4f);
    const float moved = job.live[cs::kOutputGainDb] - gainBefore;
    if (std::fabs(gap) > 6.0f) {
        EXPECT_FLOAT_EQ(moved, std::copysign(6.0f, gap));
    } else {
        EXPECT_NEAR(render(job.live), designLufs, 0.5f);
    }
    EXPECT_FLOAT_EQ(job.live[cs::kLoudnessMatchSumDb], live[cs::kLoudnessMatchSumDb] + moved);
}

// The level offsets as the plug-in plays them: with a switch off and its offset applied, the take
// sounds as loud as with both on, also where the switched chain meets the safety limiter (a hot take,
// the output 6 dB up, with the effects off), which does not follow a gain.
TEST(LevelOffsets, EachSwitchPlayedAtItsOffsetSoundsAsLoudAsBothOn) {
    for (const auto kind : {test::DesignTakeKind::kClippedSung, test::DesignTakeKind::kSpeech}) {
        qm::Take take = test::designTake(kind, 10.0, kRate);
        if (take.samples.empty()) GTEST_SKIP() << "espeak-ng missing";
        // As hot as a take gets: its peak at full scale.
        const float peak = test::peakAbs(take.samples.data(), take.samples.size());
        for (float& v : take.samples) v /= peak;
        const auto n = static_cast<std::int64_t>(take.samples.size());
        {
            qm::TakeAnalysis a = qm::analyze(take.samples.data(), n, nullptr, kRate);
            take.analysis.moveAssign(a);
        }
        for (const int style : {1, 4}) {
            SCOPED_TRACE(std::string(test::designTakeName(kind)) + ", style " + std::to_string(style));
            qm::DesignContext context;
            const qm::ProbeRequest record{};
            context.probe = qm::ChainProbe{&qm::probeDryPeak, &record};
            std::vector<float> designed;
            qm::ChainSettings block = qm::designPass(take.analysis, take.samples.data(), n, style, nullptr, designed,
                                                     nullptr, kRate, 100.0, 0.0f, context);
            block[cs::kReverbReturnDb] = block[cs::kDelayReturnDb] = block[cs::kVoicesReturnDb] = -100.0f;
            block[cs::kOutputGainDb] += 6.0f;
            qm::DesignRequest panel;
            panel.toneAmount = 0.5f;
            qm::measureLevelOffsets(block, take, panel, qm::EqRequest{}, false, true);
            const auto heard = [&](std::int32_t eqOn, std::int32_t fxOn) {
                qm::DesignRequest r = panel;
                r.eqOn = eqOn;
                r.fxOn = fxOn;
                std::vector<float> out;
                qm::renderDryPieces(
                    block, take.samples.data(), n, &r, nullptr, kRate, false,
                    [&](const float* left, int frames) { out.insert(out.end(), left, left + frames); }, true);
                return qm::activeLoudness(take.analysis, out, kRate);
            };
            const float on = heard(1, 1);
            EXPECT_NEAR(heard(0, 1), on, 0.2f) << "EQ off";
            EXPECT_NEAR(heard(1, 0), on, 0.2f) << "effects off";
            EXPECT_NEAR(heard(0, 0), on, 0.2f) << "both off";
        }
    }
}

}  // namespace
