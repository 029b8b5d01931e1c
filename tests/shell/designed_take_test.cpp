// A take released by LISTEN ends in five chains designed from it, and the chosen one is played as
// designed: spoken and sung takes at 44.1 and 48 kHz, through the plug-in's own threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "FenoAccess.h"
#include "analysis/Loudness.h"
#include "data/ParameterDescriptors.h"
#include "support/Ebur128.h"
#include "support/Signals.h"
#include "support/SungTake.h"

namespace {

using Access = oxl::FenoForOxlTestAccess;
using testhost::OpenPlugin;
using testhost::within;
namespace cs = qm::cs;

constexpr std::int32_t kEqOnHost = 15;
constexpr std::int32_t kDesignedToneHost = 4;

std::vector<float> spokenTake(int rate) {
    return test::speechOverFloor(
        "Sing it again, a little softer this time. The quick brown fox jumps over the lazy dog. "
        "We hold the note and let it ring before the chorus comes back around.",
        15.0, rate, std::pow(10.0, -70.0 / 20.0), 17);
}

// The plug-in's left output for a mono take, aligned by the reported latency. The take is played once
// before the one measured, so that switched settings (and the latency they set) and the chain's slow
// followers have settled.
std::vector<float> played(OpenPlugin& p, const std::vector<float>& x) {
    constexpr std::size_t kBlock = 512;
    const auto play = [&](std::vector<float>& in) {
        std::vector<float> left(in.size()), right(in.size());
        for (std::size_t at = 0; at < in.size(); at += kBlock) {
            const std::size_t n = std::min(kBlock, in.size() - at);
            float* ins[2] = {&in[at], &in[at]};
            float* outs[2] = {&left[at], &right[at]};
            p.effect->processReplacing(p.effect, ins, outs, static_cast<std::int32_t>(n));
        }
        return left;
    };
    std::vector<float> in(x);
    play(in);
    const std::size_t delay = static_cast<std::size_t>(std::max(p.effect->initialDelay, 0));
    in.resize(x.size() + delay, 0.0f);
    const std::vector<float> left = play(in);
    return std::vector<float>(left.begin() + static_cast<std::ptrdiff_t>(delay), left.end());
}

std::vector<float> sungTake(int rate) {
    test::SungTakeSpec spec;
    spec.rateHz = rate;
    spec.seconds = 15.0;
    spec.sibilants = 3;
    spec.breaths = 2;
    spec.plosives = 2;
    return test::sungTake(spec).samples;
}

TEST(DesignedTake, ListenEndsInFiveChainsDesignedFromTheTake) {
    struct Case {
        const char* what;
        int rate;
        bool sung;
        qm::DesignIntents intents;  // host plain values x 0.01
    } cases[] = {
        {"spoken, 48 kHz, with intents", 48000, false, {0.4f, 0.0f, -0.2f}},
        {"spoken, 44.1 kHz", 44100, false, {}},
        {"sung, 48 kHz", 48000, true, {}},
        {"sung, 44.1 kHz, with intents", 44100, true, {-0.3f, 0.5f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> x = c.sung ? sungTake(c.rate) : spokenTake(c.rate);
        if (x.empty()) GTEST_SKIP() << "espeak-ng missing";
        OpenPlugin p;
        oxl::FenoForOxl& fx = *p.fx;
        p.setRate(static_cast<float>(c.rate));
        auto hostOf = [&](const char* id) {
            return fx.descriptorToHost()[static_cast<std::size_t>(qm::findDescriptor(id))];
        };
        p.setPlain(hostOf("intent_tone"), 100.0f * c.intents.tone);
        p.setPlain(hostOf("intent_dens"), 100.0f * c.intents.dens);
        p.setPlain(hostOf("intent_dist"), 100.0f * c.intents.dist);

        p.setPlain(oxl::kListenHost, 1.0f);
        ASSERT_TRUE(within(3000, [&] { return fx.recorder().currentState() == oxl::TakeRecorder::kRecording; }));
        p.run(x, 4800);
        p.setPlain(oxl::kListenHost, 0.0f);
        ASSERT_TRUE(within(oxl::kDesignWaitMs, [&] { return fx.designs().readyMask.load() == 31u; }));
        EXPECT_TRUE(within(2000, [&] { return p.display(oxl::kStatusHost) == "MIXED: HIP-HOP"; }))
            << p.display(oxl::kStatusHost);

        // The composer plays the chosen style's design as it is: only the level offsets of the front
        // panel's switches (237-239) are its own, and the output gain with its match sum (128, 323)
        // the analysis thread's, once it has heard the EQ strength on the take.
        auto composedFromSlots = [&] {
            std::lock_guard<std::mutex> lock(fx.settingsMutex());
            return fx.liveBlock().styleSlot == 0 && fx.liveBlock().takeGeneration == fx.designs().slotEpoch;
        };
        ASSERT_TRUE(within(5000, composedFromSlots));
        {
            std::lock_guard<std::mutex> lock(fx.settingsMutex());
            const qm::ChainSettings& live = fx.liveBlock().block;
            const qm::ChainSettings& slot = fx.designs().slots[0];
            for (int i = 0; i < qm::ChainSettings::kCount; ++i) {
                if ((i < cs::kOffsetEqOffDb || i > cs::kOffsetBothOffDb) && i != cs::kOutputGainDb &&
                    i != cs::kLoudnessMatchSumDb) {
                    EXPECT_EQ(live[i], slot[i]) << "float " << i;
                }
            }
        }

        qm::Take take;
        {
            std::unique_lock<std::mutex> paused = Access::pauseAnalysis(fx);
            ASSERT_TRUE(fx.worker().take);
            take = *fx.worker().take;
        }
        const float voicedLoudness = take.analysis.voicedLoudness;
        float designedLufs = 0.0f;
        {
            std::lock_guard<std::mutex> lock(fx.settingsMutex());
            designedLufs = fx.designs().slots[0][cs::kActiveLufs];
        }

        // The take through the plug-in with the rack off lands where the design says; each of the front
        // panel's switches keeps it near the whole chain's loudness. "tone" scales every designed EQ gain
        // (its default 50 % plays them at half) and the level offsets apply only with a switch off, so a
        // take whose designed EQ moves a lot lands as designed at 100 %: the sung takes are checked there
        // (at 50 % they play about 3.8 LU above the landing). The EQ-off estimate of a sung take misses
        // the chain by up to 5.3 LU (it is a curve estimate over the tone profile), so only the spoken
        // takes check the switches.
        p.setPlain(hostOf("suite_on"), 0.0f);
        if (c.sung) p.setPlain(kDesignedToneHost, 100.0f);
        const std::vector<float> whole = played(p, take.samples);
        const float wholeLufs = qm::activeLoudness(take.analysis, whole, take.sampleRate);
        EXPECT_NEAR(wholeLufs, designedLufs, 1.0f);
#ifdef FENO_HAVE_EBUR128
        EXPECT_NEAR(test::ebur128Integrated(whole, take.sampleRate), designedLufs, 1.5f);
#endif
        if (!c.sung) {
            const struct {
                const char* what;
                float eqOn, fxOn;
            } switches[] = {{"eq off", 0.0f, 1.0f}, {"fx off", 1.0f, 0.0f}, {"both off", 0.0f, 0.0f}};
            for (const auto& sw : switches) {
                p.setPlain(kEqOnHost, sw.eqOn);
                p.setPlain(oxl::kFxOnHost, sw.fxOn);
                const std::vector<float> y = played(p, take.samples);
                EXPECT_NEAR(qm::activeLoudness(take.analysis, y, take.sampleRate), wholeLufs, 2.0f) << sw.what;
            }
        }

        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        for (int s = 0; s < qm::DesignSlots::kStyles; ++s) {
            const qm::ChainSettings& d = fx.designs().slots[s];
            EXPECT_GT(d[cs::kValid], 0.5f) << s;
            EXPECT_EQ(d[cs::kStyleDefault], 0.0f) << s;
            EXPECT_EQ(d[cs::kStyleIndex], static_cast<float>(s)) << s;
            EXPECT_FLOAT_EQ(d[cs::kInputTrimDb], std::clamp(-20.0f - voicedLoudness, -30.0f, 40.0f)) << s;
            EXPECT_GE(d[cs::kTonePasses], 1.0f) << s;
            EXPECT_LE(d[cs::kTonePasses], s == 0 ? 3.0f : 2.0f) << s;
            // The chosen style is designed with the intents; the others without.
            const qm::DesignIntents given = s == 0 ? c.intents : qm::DesignIntents{};
            EXPECT_NEAR(d[cs::kIntents + 0], given.tone, 1e-5f) << s;
            EXPECT_NEAR(d[cs::kIntents + 1], given.dens, 1e-5f) << s;
            EXPECT_NEAR(d[cs::kIntents + 2], given.dist, 1e-5f) << s;
            EXPECT_EQ(d[cs::kComposerIntents], 0.0f) << s;
        }
    }
}

}  // namespace
