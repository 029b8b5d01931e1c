// The hiss reducer: the bands add up to the input, their white-noise levels, which bands take part,
// the reduction against a manual and a learned floor (noise and speech), restores and the shared
// structural checks.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "data/ParameterDescriptors.h"
#include "rack/HissReducer.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "support/FusedArithmetic.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

using qm::SuiteSettings;
using qm::suite::HissReducer;

using test::kRate;

SuiteSettings hissSettings(std::initializer_list<std::pair<const char*, float>> rows) {
    SuiteSettings s = SuiteSettings::defaults();
    s[qm::suite_index::kSuiteOn] = 1.0f;
    s[qm::suite_index::kHissOn] = 1.0f;
    for (const auto& [id, value] : rows) s[qm::findDescriptor(id)] = value;
    return s;
}

std::unique_ptr<HissReducer> hissWith(const SuiteSettings& s, float ramp = 1.0f) {
    auto h = std::make_unique<HissReducer>();
    h->prepare(0, kRate);
    h->applySettings(s, true);
    h->ramp.current = h->ramp.target = ramp;
    return h;
}

// Detector and processing on the same mono signal in engine pieces (latency 0); returns the output.
std::vector<float> run(HissReducer& h, std::vector<float> x) {
    for (std::size_t pos = 0; pos < x.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, x.size() - pos));
        float* p = x.data() + pos;
        h.analyze(p, p, n);
        h.process({p, p}, n);
    }
    return x;
}

double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(double(a[i]) - b[i]));
    return d;
}

double levelChangeDb(const std::vector<float>& in, const std::vector<float>& out, std::size_t from, std::size_t to) {
    return test::rmsDb(out.data() + from, to - from) - test::rmsDb(in.data() + from, to - from);
}

// White noise of the given total power in dB.
std::vector<float> noiseAt(double powerDb, double seconds, std::uint32_t seed) {
    return test::whiteNoise(static_cast<std::size_t>(seconds * kRate), std::pow(10.0, powerDb / 20.0) * std::sqrt(3.0),
                            seed);
}

TEST(HissReducer, UnityGainsGiveBackTheInputAtEveryFadeWeight) {
    const auto x = test::moduleInput(1, kRate, 5, 24000)[0];
    struct Case {
        const char* what;
        SuiteSettings settings;
    };
    const Case cases[] = {
        {"depth 0", hissSettings({{"hiss_auto", 0}, {"hiss_depth", 0}, {"hiss_floor", -30}})},
        {"depth 0.01", hissSettings({{"hiss_auto", 0}, {"hiss_depth", 0.01f}, {"hiss_floor", -30}})},
        {"loud input over a low floor", hissSettings({{"hiss_auto", 0}, {"hiss_floor", -110}})},
    };
    for (const Case& c : cases) {
        for (float ramp : {0.0f, 0.5f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << c.what << ", fade weight " << ramp);
            auto h = hissWith(c.settings, ramp);
            EXPECT_LE(maxDifference(run(*h, x), x), 2e-6);
            for (int j = 0; j < HissReducer::kBands; ++j) EXPECT_EQ(h->smoothedReductionDb(j), 0.0f);
        }
    }
}

TEST(HissReducer, WhiteNoiseBandLevelsAndBandSwitches) {
    HissReducer h;
    h.prepare(0, kRate);
    const float want[8] = {-21.585f, -20.428f, -16.969f, -14.955f, -12.842f, -10.443f, -9.441f, 0.047f};
    for (int j = 0; j < 8; ++j) EXPECT_NEAR(h.whiteNoiseLevelDb(j), want[j], 0.01) << "band " << j;

    struct Case {
        float fromHz, depthDb;
        int firstEnabled;  // bands from here to 7 take part; 8: none
    };
    const Case cases[] = {{150.0f, 12.0f, 1}, {149.0f, 12.0f, 0}, {2000.0f, 12.0f, 4}, {9000.0f, 12.0f, 7},
                          {150.0f, 0.01f, 8}, {150.0f, 0.02f, 1}};
    for (const Case& c : cases) {
        h.applySettings(hissSettings({{"hiss_from", c.fromHz}, {"hiss_depth", c.depthDb}}), true);
        for (int j = 0; j < 8; ++j)
            EXPECT_EQ(h.bandEnabled(j), j >= c.firstEnabled) << "from " << c.fromHz << " Hz, depth " << c.depthDb << ", band " << j;
    }
}

TEST(HissReducer, ManualFloorTurnsDownNoiseAtTheFloorOnly) {
    // Noise whose power is at the floor sits 8 dB under each band's threshold: 16 dB wanted, 12 allowed.
    struct Case {
        double aboveFloorDb;
        double wantDb, toleranceDb;
    };
    const Case cases[] = {{0.0, -11.8, 0.5}, {10.0, 0.0, 0.1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.aboveFloorDb << " dB above the floor");
        auto h = hissWith(hissSettings({{"hiss_auto", 0}}));
        const auto x = noiseAt(-70.0 + c.aboveFloorDb, 2.0, 17);
        const auto y = run(*h, x);
        EXPECT_NEAR(levelChangeDb(x, y, 48000, x.size()), c.wantDb, c.toleranceDb);
    }
}

TEST(HissReducer, LearnedFloorsReduceNothingUntilTheyExist) {
    // Steady noise shows no gap: each band's floor comes after 80 stable 100 ms blocks (8 s).
    auto h = hissWith(hissSettings({{"hiss_auto", 1}}));
    const auto x = noiseAt(-60.0, 12.0, 23);
    const auto y = run(*h, x);
    const std::size_t floorsAt = 81 * 4800;
    EXPECT_LE(maxDifference(std::vector<float>(x.begin(), x.begin() + floorsAt - 4800),
                            std::vector<float>(y.begin(), y.begin() + floorsAt - 4800)),
              2e-6);
    for (int j = 0; j < 8; ++j) {
        EXPECT_TRUE(h->floorTracker(j).floorValid()) << j;
        // 1 dB above the quietest 100 ms block: within a few dB of the band's share of the noise.
        EXPECT_NEAR(h->floorTracker(j).floorDb(), -60.0 + h->whiteNoiseLevelDb(j), 3.0) << j;
    }
    EXPECT_LT(levelChangeDb(x, y, x.size() - 48000, x.size()), -6.0);
}

TEST(HissReducer, SpeechOverNoiseLosesTheNoiseInThePausesOnly) {
    const auto phrase = test::speech("Hiss hides under every quiet word, and then the room goes still.", 48000);
    if (phrase.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    // Phrases with 0.6 s pauses, over -65 dBFS white noise, for about ten seconds.
    std::vector<float> voice;
    while (voice.size() < 10 * 48000) {
        voice.insert(voice.end(), phrase.begin(), phrase.end());
        voice.insert(voice.end(), 28800, 0.0f);
    }
    const auto noise = test::whiteNoise(voice.size(), std::pow(10.0, -65.0 / 20.0) * std::sqrt(3.0), 31);
    std::vector<float> x(voice.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * voice[i] + noise[i];

    auto h = hissWith(hissSettings({{"hiss_auto", 1}}));
    const auto y = run(*h, x);

    // After 3 s: each pause as a whole drops (its first tens of ms while the reduction builds up
    // at the release speed); voiced 20 ms frames (about 40 dB above the noise) keep their level.
    int pauses = 0, voiced = 0;
    for (std::size_t start = phrase.size(); start + 28800 <= x.size(); start += phrase.size() + 28800) {
        if (start < 3 * 48000) continue;
        ++pauses;
        EXPECT_LE(levelChangeDb(x, y, start, start + 28800), -6.0) << "pause at " << start;
    }
    // Word onsets excepted: a frame whose voice rises more than 6 dB over the frame before comes in
    // over bands still turned down, which open within the 1.5 ms attack.
    const std::size_t frame = 960;
    for (std::size_t f = 3 * 48000; f + frame <= x.size(); f += frame) {
        const double voiceDb = test::rmsDb(voice.data() + f, frame);
        if (voiceDb < -25.0 || voiceDb > test::rmsDb(voice.data() + f - frame, frame) + 6.0) continue;
        ++voiced;
        EXPECT_LE(std::fabs(levelChangeDb(x, y, f, f + frame)), 1.0) << "voiced frame at " << f;
    }
    EXPECT_GE(pauses, 2);
    EXPECT_GT(voiced, 50);
}

// Switched off, the reductions still follow the noise (nobody hears them, but switching on must
// not start from nothing): after a second off at the floor, each band's reduction stands within
// 1 dB of a reducer that was on throughout (the per-frame one jitters with the noise), and the first block after switching on is already
// turned down.
TEST(HissReducer, ReductionsStayCurrentWhileOff) {
    const SuiteSettings s = hissSettings({{"hiss_auto", 0}});
    auto on = hissWith(s), off = hissWith(s, 0.0f);
    off->applySettings(s, false);
    const auto x = noiseAt(-70.0, 1.0, 17);
    run(*on, x);
    run(*off, x);
    for (int j = 0; j < HissReducer::kBands; ++j)
        EXPECT_NEAR(off->smoothedReductionDb(j), on->smoothedReductionDb(j), 1.0) << "band " << j;
    off->applySettings(s, true);
    off->ramp.current = 1.0f;
    const auto more = noiseAt(-70.0, 0.1, 18);
    const auto y = run(*off, more);
    EXPECT_LT(levelChangeDb(more, y, 256, 4800), -10.0);
}

TEST(HissReducer, RestoreTakesFloorsInsideTheRangeAndPrepareForgetsThem) {
    HissReducer h;
    h.prepare(0, kRate);
    const float floors[8] = {-60.0f, 0.0f, -119.0f, -118.9f, -0.1f, NAN, -120.0f, 5.0f};
    h.restoreLearned(floors);
    const float want[8] = {-60.0f, -120.0f, -120.0f, -118.9f, -0.1f, -120.0f, -120.0f, -120.0f};
    for (int j = 0; j < 8; ++j) EXPECT_EQ(h.profileFloorDb(j), want[j]) << j;
    EXPECT_EQ(h.floorTracker(0).heldDb(), -40.0f);
    EXPECT_EQ(h.floorTracker(1).heldDb(), -200.0f);

    h.reset();
    EXPECT_EQ(h.profileFloorDb(0), -60.0f) << "reset keeps the floors";
    h.prepare(0, kRate);
    EXPECT_EQ(h.profileFloorDb(0), -120.0f) << "prepare forgets them";
}

// The live curves against the per-frame steps written out one band at a time (the bands run side by
// side in lanes): noise stepping across the manual floor's thresholds, so that reductions build up,
// hold at the depth, release and settle to exactly 0.
TEST(HissReducer, LiveCurvesAreThePerFrameStepsOfEachBand) {
    const float floorDb = -70.0f, depthDb = 12.0f, sensitivityDb = 3.0f, releaseMs = 40.0f;
    auto h = hissWith(hissSettings({{"hiss_auto", 0}, {"hiss_floor", floorDb}, {"hiss_depth", depthDb},
                                    {"hiss_sens", sensitivityDb}, {"hiss_rel", releaseMs}, {"hiss_from", 100}}));
    std::vector<float> x;
    for (double levelDb : {-80.0, -50.0, -74.0, -20.0, -66.0, -90.0}) {
        const auto piece = noiseAt(levelDb, 0.25, static_cast<std::uint32_t>(-levelDb));
        x.insert(x.end(), piece.begin(), piece.end());
    }
    qm::BiquadState state[HissReducer::kLowPasses];
    float power[HissReducer::kBands] = {}, reduction[HissReducer::kBands] = {};
    const float powerStep = qm::onePoleCoeff(0.004, kRate), attack = qm::onePoleCoeff(0.0015, kRate);
    const float release = qm::onePoleCoeffMs(releaseMs, kRate);
    int mismatches = 0, reducing = 0, settled = 0;
    for (std::size_t pos = 0; pos + 256 <= x.size(); pos += 256) {
        h->analyze(x.data() + pos, x.data() + pos, 256);
        for (int i = 0; i < 256; ++i) {
            const float mid = qm::detectorMid(x[pos + i], x[pos + i]);
            float below = 0.0f;
            for (int j = 0; j < HissReducer::kBands; ++j) {
                const float lp = j < HissReducer::kLowPasses ? state[j].process(h->lowPass(j), mid) : mid;
                const float band = lp - below;
                below = lp;
                power[j] += (band * band - power[j]) * powerStep;
                const float levelDb = 3.0103f * qm::fastLog2(power[j] + 1e-30f);
                const float threshold = floorDb + h->whiteNoiseLevelDb(j) + sensitivityDb + 8.0f;
                const float target = levelDb < threshold ? std::min(2.0f * (threshold - levelDb), depthDb) : 0.0f;
                float& d = reduction[j];
                d += (target - d) * (target < d ? attack : release);
                if (target <= 0.0f && d < 0.0001f) d = 0.0f;
                const float gain = d > 0.0f ? qm::fastExp2(-d * 0.1660964f) : 1.0f;
                reducing += d > 0.0f;
                settled += pos > 0 && d == 0.0f;
                if (!test::sameOrFusedClose(h->gainCurve[j][i], 1.0f + (gain - 1.0f)) && ++mismatches <= 5)
                    ADD_FAILURE() << "frame " << pos + i << ", band " << j << ": " << h->gainCurve[j][i]
                                  << " against " << gain;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(reducing, 10000);
    EXPECT_GT(settled, 10000);
}

TEST(HissReducer, CurvesFollowTheChainLatency) {
    // A loud burst after quiet noise: the bands open as the burst arrives at the detector; with a
    // latency the curves show it that many frames later.
    const auto openFrame = [](int prepared, int moved) {
        HissReducer h;
        h.prepare(prepared, kRate, 1200);
        h.applySettings(hissSettings({{"hiss_auto", 0}}), true);
        if (moved >= 0) h.setChainLatency(moved);
        auto x = noiseAt(-70.0, 1.0, 41);
        const auto burst = noiseAt(-20.0, 0.2, 42);
        x.insert(x.end(), burst.begin(), burst.end());
        for (std::size_t pos = 0; pos < x.size(); pos += 256) {
            h.analyze(x.data() + pos, x.data() + pos, 256);
            for (int i = 0; i < 256; ++i)
                if (pos + i > 48000 && h.gainCurve[7][i] > 0.99f) return static_cast<int>(pos) + i;
        }
        return -1;
    };
    const int direct = openFrame(0, -1);
    ASSERT_GT(direct, 48000);
    EXPECT_EQ(openFrame(480, -1), direct + 480);
    EXPECT_EQ(openFrame(1680, 480), direct + 480);
    EXPECT_EQ(openFrame(480, 1680), direct + 1680) << "within the headroom prepared";
}

TEST(HissReducer, PassesTheSharedModuleChecks) {
    // Material with quiet stretches near the manual floor, so the bands move all the time.
    test::Audio input = test::moduleInput(2, kRate, 13, 24000);
    for (auto& ch : input)
        for (std::size_t i = 0; i < ch.size(); ++i)
            if ((i / 3000) % 2 == 1) ch[i] *= 0.002f;
    test::ModuleHooks<HissReducer> hooks;
    hooks.prepare = [](HissReducer& h) {
        h.prepare(0, kRate);
        h.applySettings(hissSettings({{"hiss_auto", 0}, {"hiss_floor", -50}, {"hiss_depth", 24}}), true);
        h.ramp.current = 1.0f;
    };
    hooks.process = [](HissReducer& h, float* const* ch, int n) {
        h.analyze(ch[0], ch[1], n);
        h.process({ch[0], ch[1]}, n);
    };
    hooks.clear = [](HissReducer& h) { h.reset(); };
    hooks.switchOff = [](HissReducer& h) {
        h.applySettings(hissSettings({{"hiss_on", 0}}), false);
        h.ramp.current = 0.0f;
    };
    hooks.learned = [](HissReducer& h) {
        std::vector<float> v;
        for (int j = 0; j < HissReducer::kBands; ++j) {
            v.push_back(h.floorTracker(j).floorDb());
            v.push_back(h.floorTracker(j).heldDb());
            v.push_back(h.smoothedReductionDb(j));
        }
        return v;
    };
    hooks.recoversWithoutClear = true;
    hooks.maxBlock = 256;
    test::runModuleChecks(hooks, input);

    // With learned floors, all but the reset check (learned floors survive it by design).
    hooks.prepare = [](HissReducer& h) {
        h.prepare(0, kRate);
        h.applySettings(hissSettings({{"hiss_auto", 1}}), true);
        h.ramp.current = 1.0f;
        const float floors[8] = {-70, -70, -70, -70, -70, -70, -70, -70};
        h.restoreLearned(floors);
    };
    test::expectSplitInvariant(hooks, input);
    test::expectRecoveryWithoutClear(hooks, input);
}

TEST(HissReducer, AliasedBlockIsProcessedOnce) {
    const auto x = noiseAt(-70.0, 0.5, 51);
    auto stereo = hissWith(hissSettings({{"hiss_auto", 0}}));
    auto mono = hissWith(hissSettings({{"hiss_auto", 0}}));
    std::vector<float> l = x, r = x, m = x;
    for (std::size_t pos = 0; pos < x.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, x.size() - pos));
        stereo->analyze(l.data() + pos, r.data() + pos, n);
        stereo->process({l.data() + pos, r.data() + pos}, n);
        mono->analyze(m.data() + pos, m.data() + pos, n);
        mono->process({m.data() + pos, m.data() + pos}, n);
    }
    EXPECT_EQ(m, l);
    EXPECT_EQ(l, r);
}

}  // namespace
