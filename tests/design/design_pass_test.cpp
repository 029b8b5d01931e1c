// The frame of a design pass: the start values from the analysis and the style, the de-clip of a
// clipped take, and the landing of every style at -18 LUFS under the peak ceiling, checked against a
// real chain render of the designed block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "analysis/Loudness.h"
#include "analysis/TakeAnalyser.h"
#include "design/DesignPass.h"
#include "engine/ChainEngine.h"
#include "engine/DeClip.h"
#include "support/Ebur128.h"
#include "support/Signals.h"
#include "support/SungTake.h"

namespace {

namespace cs = qm::cs;

// ---------------------------------------------------------------------------------------------------
// Start values

struct StartCase {
    const char* name;
    int style;
    double rate;
    bool pitched;           // pitch median 200, P10 150, P5 120 Hz; else nothing measured (L = 99 Hz)
    bool rumble;            // voice spectrum under the low note 10 dB above the tone spectrum at it
    float floorUnderVoice;  // dB
    float spread;           // LU
    float dens;
    float cornerHz, slope, highCutHz;
    float expanderThresholdDb, expanderRangeDb, riderRangeDb, riderGateDb;
};

qm::TakeAnalysis startAnalysis(const StartCase& c) {
    qm::TakeAnalysis a;
    a.voicedLoudness = -26.0f;  // trim +6 dB: the voice at -20 dB and the floor below it after the trim
    a.voiceLevel = -26.0f;
    a.noiseLevel = -26.0f - c.floorUnderVoice;
    a.levelSpread = c.spread;
    if (c.pitched) {
        a.pitchMedian = 200.0f;
        a.pitchP10 = 150.0f;
        a.pitchP5 = 120.0f;
    }
    for (int k = 0; k < 120; ++k) {
        const float hz = 50.0f * std::exp2(static_cast<float>(k) / 12.0f);
        a.bandCentres.push_back(hz);
        a.toneSpectrum.push_back(0.0f);
        a.voiceSpectrum.push_back(hz < 70.0f ? (c.rumble ? -8.0f : -30.0f) : 0.0f);
    }
    return a;
}

TEST(DesignStart, LowCutExpanderAndRiderFollowTheTakeAndTheStyle) {
    // Voice V = -20 dB after the trim. Hip-Hop: low cut at its lowest corner 60 Hz (raised to 0.85 x the
    // low note, at most 180 Hz, under rumble), 12 dB/oct (the style's 24 held to the designed cut's
    // steepest, which keeps glottal pulses from piling up), expander 20 dB under the voice with 5 dB
    // range, rider 3 dB (half the style's 6: a phrase opens boosted); Acoustic: 60 Hz, 12 dB/oct, 24 dB
    // under, 4 dB, 2 dB; style 7 designs with Spoken: 70 Hz, 20 dB, 10 dB, 3 dB.
    const StartCase cases[] = {
        {"no pitch, Hip-Hop", 0, 48000, false, false, 60, 6, 0, 60.0f, 12, 20000, -40, 5, 3, -38},
        {"no pitch, Acoustic", 3, 48000, false, false, 60, 6, 0, 60.0f, 12, 20000, -44, 4, 2, -38},
        {"rumble, Hip-Hop", 0, 48000, false, true, 60, 6, 0, 84.15f, 12, 20000, -40, 5, 3, -38},
        {"pitched, Hip-Hop", 0, 44100, true, false, 60, 6, 0, 60.0f, 12, 19845, -40, 5, 3, -38},
        {"floor 17 dB under", 0, 48000, false, false, 17, 6, 0, 60.0f, 12, 20000, -32, 2.5f, 3, -31},
        {"floor 19 dB under", 0, 48000, false, false, 19, 6, 0, 60.0f, 12, 20000, -33, 5, 3, -33},
        {"spread 15 LU", 0, 48000, false, false, 60, 15, 0, 60.0f, 12, 20000, -40, 5, 4.5f, -42},
        {"spread 20 LU", 0, 48000, false, false, 60, 20, 0, 60.0f, 12, 20000, -40, 5, 6, -46},
        {"spread 30 LU", 0, 48000, false, false, 60, 30, 0, 60.0f, 12, 20000, -40, 5, 6, -46},
        {"dens 1", 0, 48000, false, false, 60, 6, 1, 60.0f, 12, 20000, -40, 6.5f, 3.9f, -38},
        {"style 7", 7, 48000, false, false, 60, 6, 0, 70.0f, 12, 20000, -40, 10, 3, -38},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        const qm::TakeAnalysis a = startAnalysis(c);
        qm::DesignContext context;
        qm::PassState pass(a, nullptr, 0, c.style, nullptr, c.rate, 100.0, 0.0f, context);
        pass.dens = c.dens;
        qm::ChainSettings block;
        qm::ChainSettings::setDefaults(block);
        const qm::ChainSettings defaults = block;
        qm::designStart(pass, block);

        EXPECT_EQ(block[cs::kValid], 1.0f);
        EXPECT_FLOAT_EQ(block[cs::kInputTrimDb], 6.0f);
        EXPECT_NEAR(block[cs::kBandLowCut + 2], c.cornerHz, 0.01f);
        const float lowCut[8] = {1, 3, block[cs::kBandLowCut + 2], defaults[cs::kBandLowCut + 3], 0.7071f, c.slope,
                                 defaults[cs::kBandLowCut + 6], defaults[cs::kBandLowCut + 7]};
        const float highCut[8] = {0, 4, c.highCutHz, defaults[cs::kBandHighCut + 3], 0.7071f, 12,
                                  defaults[cs::kBandHighCut + 6], defaults[cs::kBandHighCut + 7]};
        for (int i = 0; i < 8; ++i) {
            EXPECT_FLOAT_EQ(block[cs::kBandLowCut + i], lowCut[i]) << "low cut field " << i;
            EXPECT_FLOAT_EQ(block[cs::kBandHighCut + i], highCut[i]) << "high cut field " << i;
        }
        EXPECT_NEAR(block[cs::kExpanderThresholdDb], c.expanderThresholdDb, 1e-4f);
        EXPECT_EQ(block[cs::kExpanderRatio], 2.0f);
        EXPECT_NEAR(block[cs::kExpanderRangeDb], c.expanderRangeDb, 1e-4f);
        EXPECT_EQ(block[cs::kRiderTargetDb], -20.0f);
        EXPECT_NEAR(block[cs::kRiderRangeDb], c.riderRangeDb, 1e-4f);
        EXPECT_NEAR(block[cs::kRiderGateDb], c.riderGateDb, 1e-4f);
        EXPECT_EQ(block[cs::kStyleIndex], static_cast<float>(c.style));
        EXPECT_NEAR(pass.lowNote, c.pitched ? 120.0f : 99.0f, 1e-4f);
    }
}

TEST(DesignStart, TrimAndBookkeeping) {
    // The trim brings the voiced loudness to -20 LUFS within -30..40 dB; the intents are stored clamped.
    for (const auto& [loudness, trim] : {std::pair{-26.0f, 6.0f}, std::pair{-70.0f, 40.0f}, std::pair{15.0f, -30.0f}}) {
        qm::TakeAnalysis a;
        a.voicedLoudness = loudness;
        a.pitchMedian = 210.0f;
        a.activeSeconds = 12.5f;
        qm::DesignContext context;
        std::vector<float> out;
        const qm::DesignIntents intents{0.5f, 3.0f, -2.0f};
        const qm::ChainSettings block =
            qm::designPass(a, nullptr, 0, 9, nullptr, out, &intents, 48000.0, 96.0, 0.0f, context);
        SCOPED_TRACE(loudness);
        EXPECT_EQ(block[cs::kInputTrimDb], trim);
        EXPECT_EQ(block[cs::kDesignTempoBpm], 96.0f);
        EXPECT_EQ(block[cs::kVoicePitchHz], 210.0f);
        EXPECT_EQ(block[cs::kVoicedSeconds], 12.5f);
        EXPECT_EQ(block[cs::kStyleIndex], 9.0f);
        EXPECT_EQ(block[cs::kIntents + 0], 0.5f);
        EXPECT_EQ(block[cs::kIntents + 1], 1.0f);
        EXPECT_EQ(block[cs::kIntents + 2], -1.0f);
        EXPECT_EQ(block[cs::kComposerIntents], 0.0f);
        EXPECT_TRUE(out.empty());
    }
}

// ---------------------------------------------------------------------------------------------------
// De-clip

std::vector<float> sungSamples(double rate) {
    test::SungTakeSpec spec;
    spec.rateHz = rate;
    spec.seconds = 12.0;
    return test::sungTake(spec).samples;
}

TEST(DesignDeClip, AClippedTakeIsRepairedInPlaceAndAnUnclippedOneUntouched) {
    const double rate = 48000.0;
    const std::vector<float> sung = sungSamples(rate);
    std::vector<float> clipped(sung);
    for (float& x : clipped) x = std::clamp(4.0f * x, -0.5f, 0.5f);

    for (const bool clip : {true, false}) {
        SCOPED_TRACE(clip ? "clipped" : "unclipped");
        const std::vector<float>& take = clip ? clipped : sung;
        const qm::TakeAnalysis a = qm::analyze(take.data(), static_cast<std::int64_t>(take.size()), nullptr, rate);
        ASSERT_TRUE(a.valid);
        qm::DesignContext context;
        qm::PassState pass(a, take.data(), static_cast<std::int64_t>(take.size()), 0, nullptr, rate, 100.0, 0.0f,
                           context);
        pass.work = take;
        qm::ChainSettings block;
        qm::ChainSettings::setDefaults(block);
        qm::designDeClip(pass, block);
        ASSERT_EQ(pass.work.size(), take.size());
        if (!clip) {
            EXPECT_EQ(block[cs::kDeClipThreshold], 0.0f);
            EXPECT_EQ(block[cs::kClippedShare], 0.0f);
            EXPECT_TRUE(pass.work == take) << "no render without clipping";
            continue;
        }
        EXPECT_NEAR(block[cs::kDeClipThreshold], 0.4975f, 0.004975f);
        EXPECT_GE(block[cs::kClippedShare], 0.03f);
        // The tops are redrawn above the clip level, and every sample away from them keeps its place.
        EXPECT_GT(test::peakAbs(pass.work.data(), pass.work.size()), 0.55);
        qm::DeClip probe;
        probe.prepare(1, rate);
        const std::int64_t w = probe.window();
        const std::int64_t n = static_cast<std::int64_t>(take.size());
        std::int64_t lastClipped = -1000000, compared = 0;
        std::vector<std::int64_t> nextClipped(static_cast<std::size_t>(n), n + 1000000);
        for (std::int64_t i = n - 1, next = n + 1000000; i >= 0; --i) {
            if (std::fabs(take[i]) >= 0.49f) next = i;
            nextClipped[i] = next;
        }
        for (std::int64_t i = 0; i < n - w; ++i) {
            if (std::fabs(take[i]) >= 0.49f) lastClipped = i;
            if (i - lastClipped <= w || nextClipped[i] - i <= w) continue;
            ASSERT_EQ(pass.work[i], take[i]) << "sample " << i;
            ++compared;
        }
        EXPECT_GT(compared, n / 4);
        for (std::int64_t i = n - w; i < n; ++i) ASSERT_EQ(pass.work[i], 0.0f) << "the window comes out at the end";
    }
}

// ---------------------------------------------------------------------------------------------------
// Landing against the real chain

struct Rendered {
    std::vector<float> left;     // aligned with the input by the chain's latency
    float peakWithoutLimiterDb;  // output peak plus the safety limiter's largest reduction
};

Rendered renderChain(const qm::ChainSettings& settings, const float* x, std::int64_t n, const qm::ProbeRequest& record,
                     double rate) {
    qm::ChainEngine engine;
    engine.designRequest = record.design;
    engine.eqRequest = record.eq;
    engine.prepare(rate);
    engine.setSettings(settings, true);
    engine.wetTarget = 1.0f;
    const int latency = engine.latency();
    std::vector<float> left(x, x + n), right(x, x + n);
    left.resize(static_cast<std::size_t>(n + latency), 0.0f);
    right.resize(left.size(), 0.0f);
    qm::ChainMeters meters;
    for (std::size_t pos = 0; pos < left.size(); pos += qm::ChainEngine::kMaxFrames) {
        const int frames = static_cast<int>(std::min<std::size_t>(qm::ChainEngine::kMaxFrames, left.size() - pos));
        engine.frameCounter += frames;
        if (engine.snap) {
            engine.wetCurrent = engine.wetTarget;
            engine.snap = false;
        }
        engine.process({left.data() + pos, right.data() + pos}, frames, meters);  // meters keep their maxima
    }
    left.erase(left.begin(), left.begin() + latency);
    const float peak = meters.outputPeak > 1e-9f ? 20.0f * std::log10(meters.outputPeak) : -180.0f;
    return {std::move(left), peak + meters.safetyLimiterDb};
}

int probeCalls = 0;

float chainProbe(const qm::ChainSettings& settings, const float* x, std::int64_t n, const qm::ProbeRequest& record,
                 double rate) {
    ++probeCalls;
    return renderChain(settings, x, n, record, rate).peakWithoutLimiterDb;
}

std::vector<float> speechTake(int rate) {
    std::vector<float> x = test::speech(
        "Every morning I walk down to the river and count the boats that sail away before the sun comes up.", rate,
        "en-us");
    if (x.empty()) return x;
    const double scale = 0.5 / test::peakAbs(x.data(), x.size());
    std::vector<float> take(static_cast<std::size_t>(15 * rate));
    const std::vector<float> floorNoise = test::pinkNoise(take.size(), std::pow(10.0, -70.0 / 20.0), 7);
    for (std::size_t i = 0; i < take.size(); ++i) take[i] = static_cast<float>(scale * x[i % x.size()]) + floorNoise[i];
    return take;
}

struct LandingTake {
    const char* name;
    bool speech;
    int rate;
};

class Landing : public ::testing::TestWithParam<LandingTake> {};

TEST_P(Landing, EveryStyleLandsAtMinus18UnderThePeakCeiling) {
    const LandingTake& p = GetParam();
    const double rate = p.rate;
    const std::vector<float> take = p.speech ? speechTake(p.rate) : sungSamples(rate);
    if (take.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    std::vector<float> quiet(take);
    for (float& x : quiet) x *= static_cast<float>(std::pow(10.0, -10.0 / 20.0));
    const std::int64_t n = static_cast<std::int64_t>(take.size());
    const qm::TakeAnalysis a = qm::analyze(take.data(), n, nullptr, rate);
    const qm::TakeAnalysis aQuiet = qm::analyze(quiet.data(), n, nullptr, rate);
    ASSERT_TRUE(a.valid && aQuiet.valid);

    for (int style = 0; style < 5; ++style) {
        SCOPED_TRACE("style " + std::to_string(style));
        qm::DesignContext context;
        context.probe.peak = chainProbe;
        probeCalls = 0;
        std::vector<float> out;
        const qm::ChainSettings block = qm::designPass(a, take.data(), n, style, nullptr, out, nullptr, rate, 100.0,
                                                       0.0f, context);
        EXPECT_EQ(probeCalls, 1);
        EXPECT_TRUE(context.cache.asked);
        const float output = block[cs::kOutputGainDb], trim = block[cs::kLandingTrimDb];
        const float landed = block[cs::kActiveLufs];
        if (std::fabs(output) < 24.0f) {
            EXPECT_NEAR(landed, -18.0f + trim, 0.05f);
        }
        EXPECT_GE(trim, -6.0f);
        EXPECT_LE(trim, 0.0f);
        for (const int i : {cs::kSatLevelChangeDb, cs::kSatEqLevelChangeDb}) {
            EXPECT_GE(block[i], -12.0f) << "float " << i;
            EXPECT_LE(block[i], 12.0f) << "float " << i;
        }
        EXPECT_NEAR(qm::activeLoudness(a, out, rate), landed, 1e-3f) << "the working take leaves landed";

        // The same take 10 dB quieter: 10 dB more trim, the same landing.
        qm::DesignContext quietContext;
        quietContext.probe.peak = chainProbe;
        std::vector<float> quietOut;
        const qm::ChainSettings quietBlock = qm::designPass(aQuiet, quiet.data(), n, style, nullptr, quietOut, nullptr,
                                                            rate, 100.0, 0.0f, quietContext);
        EXPECT_NEAR(quietBlock[cs::kInputTrimDb], block[cs::kInputTrimDb] + 10.0f, 0.05f);
        EXPECT_NEAR(quietBlock[cs::kActiveLufs], landed, 0.1f);

        // The designed block through the real chain.
        const Rendered chain = renderChain(block, take.data(), n, qm::ProbeRequest{}, rate);
        // The safety limiter (-1 dBTP) takes at most about 3 dB off the loudest peak, unless the
        // trim ran out.
        if (trim > -6.0f) {
            EXPECT_LE(chain.peakWithoutLimiterDb, 2.5f);
        }
        EXPECT_NEAR(qm::activeLoudness(a, chain.left, rate), landed, 1.0f);
        const auto spreadOf = [&](const std::vector<float>& x) {
            qm::ActiveWindows w(a, static_cast<std::int64_t>(x.size()), rate);
            w.add(x.data(), static_cast<std::int64_t>(x.size()));
            return w.spread();
        };
        EXPECT_LT(spreadOf(chain.left), spreadOf(take)) << "the compressors even the take";
#ifdef FENO_HAVE_EBUR128
        EXPECT_NEAR(test::ebur128Integrated(chain.left, rate), landed, 1.5f);
#endif
    }
}

INSTANTIATE_TEST_SUITE_P(Takes, Landing,
                         ::testing::Values(LandingTake{"speech48k", true, 48000}, LandingTake{"speech44k", true, 44100},
                                           LandingTake{"sung48k", false, 48000}, LandingTake{"sung44k", false, 44100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LandingCache, TheRealChainIsAskedOncePerDesignAndItsAnswerCorrectsThePeak) {
    // A probe that reports the chain 20 dB above any estimate: the correction counts as +12 dB, so the
    // landed peak lies far over the safety limiter's ceiling and the trim takes several dB more than the
    // estimate alone asks for; a second pass of the same design reuses the correction without asking.
    const double rate = 48000.0;
    const std::vector<float> take = sungSamples(rate);
    const std::int64_t n = static_cast<std::int64_t>(take.size());
    const qm::TakeAnalysis a = qm::analyze(take.data(), n, nullptr, rate);
    ASSERT_TRUE(a.valid);
    static int calls = 0;
    calls = 0;
    qm::DesignContext context;
    context.probe.peak = [](const qm::ChainSettings&, const float*, std::int64_t, const qm::ProbeRequest&,
                            double) -> float {
        ++calls;
        return 20.0f;
    };
    std::vector<float> out;
    const qm::ChainSettings first = qm::designPass(a, take.data(), n, 1, nullptr, out, nullptr, rate, 100.0, 0.0f, context);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(context.cache.correctionDb, 12.0f);
    const qm::ChainSettings second =
        qm::designPass(a, take.data(), n, 1, nullptr, out, nullptr, rate, 100.0, 0.0f, context);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(second[cs::kLandingTrimDb], first[cs::kLandingTrimDb]);

    // Without a probe the estimate stands: the sung take at -20 dBFS RMS lands with room under the
    // ceiling, untrimmed.
    qm::DesignContext alone;
    const qm::ChainSettings estimated =
        qm::designPass(a, take.data(), n, 1, nullptr, out, nullptr, rate, 100.0, 0.0f, alone);
    EXPECT_FALSE(alone.cache.asked);
    EXPECT_EQ(estimated[cs::kLandingTrimDb], 0.0f);
    // Counted as 20 dB, the answer would trim by the largest 6 dB.
    EXPECT_LT(first[cs::kLandingTrimDb], -2.0f);
    EXPECT_GT(first[cs::kLandingTrimDb], -6.0f);
}

TEST(LandingMakeup, ALargeComp2MakeupKeepsTheLoudestPeakFurtherUnderTheLimit) {
    // The real chain reports the same loudest peak each time; only comp 2's make-up differs. Up to 6 dB
    // of make-up the trim is what it always was; from there to 10 dB the loudest peak keeps up to one
    // more decibel under the limiter's ceiling (-1 dBTP + 3 dB), and no more beyond. One onset far over
    // the rest of the take makes the loudest peak, not the rare ones, decide the trim.
    const double rate = 48000.0;
    std::vector<float> take = sungSamples(rate);
    const float loudest = test::peakAbs(take.data(), take.size());
    for (std::size_t i = take.size() / 2; i < take.size() / 2 + 48; ++i) take[i] = 3.0f * loudest;
    const std::int64_t n = static_cast<std::int64_t>(take.size());
    const qm::TakeAnalysis a = qm::analyze(take.data(), n, nullptr, rate);
    ASSERT_TRUE(a.valid);
    constexpr float kReported = 4.0f;  // dBFS, far enough over the ceiling that the loudest peak decides
    const auto trimWith = [&](float makeupDb) {
        qm::DesignContext context;
        context.probe.peak = [](const qm::ChainSettings&, const float*, std::int64_t, const qm::ProbeRequest&,
                                double) -> float { return kReported; };
        qm::PassState pass(a, take.data(), n, 1, nullptr, rate, 100.0, 0.0f, context);
        pass.work = take;
        pass.eqReference = take;
        qm::ChainSettings block;
        qm::ChainSettings::setDefaults(block);
        block[cs::kComp2 + 6] = makeupDb;
        qm::landOutput(pass, block);
        EXPECT_NEAR(block[cs::kOutputGainDb], std::clamp(-18.0f - qm::activeLoudness(a, take, rate), -24.0f, 24.0f) +
                                                  block[cs::kLandingTrimDb], 1e-4f);
        return block[cs::kLandingTrimDb];
    };
    const float plain = trimWith(0.0f);
    ASSERT_NEAR(plain, 2.0f - kReported, 1e-4f);
    const struct {
        float makeupDb, marginDb;
    } cases[] = {{3.0f, 0.0f}, {6.0f, 0.0f}, {8.0f, 0.5f}, {10.0f, 1.0f}, {18.0f, 1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE("make-up " + std::to_string(c.makeupDb));
        EXPECT_NEAR(trimWith(c.makeupDb), std::min(plain, 2.0f - c.marginDb - kReported), 1e-4f);
    }
    EXPECT_LT(trimWith(10.0f), plain - 0.5f) << "the margin reaches the trim";
}

TEST(LandingCache, ASilentTakeIsNeverTrimmed) {
    // Peak -180 dBFS: even the largest correction leaves the landed peak far under the ceiling.
    const double rate = 48000.0;
    const std::vector<float> take(static_cast<std::size_t>(3 * rate), 0.0f);
    qm::TakeAnalysis a;
    a.frameClasses.assign(69, qm::FrameClass::Voiced);
    qm::DesignContext context;
    context.probe.peak = [](const qm::ChainSettings&, const float*, std::int64_t, const qm::ProbeRequest&,
                            double) -> float { return 0.0f; };
    std::vector<float> out;
    const qm::ChainSettings block = qm::designPass(a, take.data(), static_cast<std::int64_t>(take.size()), 0, nullptr,
                                                   out, nullptr, rate, 100.0, 0.0f, context);
    EXPECT_EQ(context.cache.correctionDb, 12.0f);
    EXPECT_EQ(block[cs::kLandingTrimDb], 0.0f);
    EXPECT_EQ(block[cs::kOutputGainDb], std::clamp(-18.0f - qm::activeLoudness(a, take, rate), -24.0f, 24.0f));
    for (const int i : {cs::kSatLevelChangeDb, cs::kSatEqLevelChangeDb}) {
        EXPECT_GE(block[i], -12.0f);
        EXPECT_LE(block[i], 12.0f);
    }
    EXPECT_EQ(out.size(), take.size());
}

}  // namespace
