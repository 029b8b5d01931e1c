// The top band after the saturation: its frequencies from the de-esser's detector, its threshold on the
// median level of the bright sibilant moments, and the fixed weighting when there are too few.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "analysis/TakeAnalyser.h"
#include "design/BlockRender.h"
#include "design/TopBand.h"
#include "support/ClassedTake.h"
#include "support/DesignTakes.h"
#include "support/SungTake.h"
#include "support/Signals.h"

namespace {

using qm::FrameClass;
namespace cs = qm::cs;
using test::kRate;

float distributionSum(const qm::ChainSettings& b) {
    return std::accumulate(b.v + cs::kTopBandDistribution, b.v + cs::kTopBandDistribution + 24, 0.0f);
}

// The median's own bin (h .. h + 1 dB) is bin 12: at most half the moments lie below it, at least half
// up to its top.
void expectMedianInBinTwelve(const qm::ChainSettings& b) {
    float below = 0.0f;
    for (int i = 0; i < 12; ++i) below += b[cs::kTopBandDistribution + i];
    EXPECT_LE(below, 0.5f);
    EXPECT_GE(below + b[cs::kTopBandDistribution + 12], 0.5f);
}

TEST(TopBand, FrequenciesFollowTheDeEssersDetector) {
    struct Case {
        float detectorHz;
        double rate;
        float topHz, splitHz;
    } cases[] = {
        {5000.0f, 48000.0, 7250.0f, 5437.5f},
        {3000.0f, 48000.0, 7000.0f, 5250.0f},    // at least 7 kHz
        {10000.0f, 48000.0, 11500.0f, 8625.0f},  // at most 11.5 kHz
        {10000.0f, 22050.0, 11500.0f, 8625.0f},  // the ceiling counts the rate as at least 44.1 kHz
        {6500.0f, 8000.0, 9425.0f, 7068.75f},
    };
    for (const Case& c : cases) {
        qm::ChainSettings b;
        b[cs::kDeEsser] = c.detectorHz;
        b[cs::kTopBand + 3] = 3.0f;
        const test::ClassedTake t = test::classedTake(test::vowelsAndEsses(4, {}), c.rate);
        qm::designTopBand(t.analysis, t.samples.data(), static_cast<std::int64_t>(t.samples.size()), b, c.rate);
        EXPECT_FLOAT_EQ(b[cs::kTopBand], c.topHz) << c.detectorHz << " at " << c.rate;
        EXPECT_FLOAT_EQ(b[cs::kTopBand + 1], c.splitHz) << c.detectorHz << " at " << c.rate;
        EXPECT_EQ(b[cs::kTopBand + 3], 0.0f);
    }
}

TEST(TopBand, NeedsMoreThanFiftyBrightEssMomentsForItsOwnThreshold) {
    // A steady ess tone through a silent-classed take whose last frame is sibilant: the samples from
    // that frame's centre on are sibilant, every 8th of them counts (all bright).
    for (int moments : {50, 51}) {
        std::vector<test::ClassedFrame> frames(40, {FrameClass::Silent, 9000.0, 0.1});
        frames.back().frameClass = FrameClass::Sibilant;
        test::ClassedTake t = test::classedTake(frames, kRate);
        t.samples.resize(39 * 512 + 256 + static_cast<std::size_t>(moments) * 8 - 7);
        qm::ChainSettings b;
        b[cs::kDeEsser] = 6500.0f;
        qm::designTopBand(t.analysis, t.samples.data(), static_cast<std::int64_t>(t.samples.size()), b, kRate);
        EXPECT_EQ(b[cs::kTopBandLevelDb], b[cs::kTopBand + 2]);
        EXPECT_NEAR(distributionSum(b), 1.0f, 1e-6f);
        if (moments == 50) {
            EXPECT_EQ(b[cs::kTopBandLevelDb], -6.0f);
            double sum = 0.0;
            for (int i = 0; i < 24; ++i) sum += std::exp(-0.5 * std::pow((i - 11.5) * 0.25, 2.0));
            for (int i = 0; i < 24; ++i)
                EXPECT_NEAR(b[cs::kTopBandDistribution + i], std::exp(-0.5 * std::pow((i - 11.5) * 0.25, 2.0)) / sum,
                            1e-6)
                    << i;
        } else {
            // The tone's level against the whole take, a little under 0 dB.
            EXPECT_NEAR(b[cs::kTopBandLevelDb], -2.0f, 2.0f);
            expectMedianInBinTwelve(b);
        }
    }
}

TEST(TopBand, SungEssesSetTheThresholdAtTheirMedian) {
    test::SungTakeSpec spec;
    spec.seconds = 12.0;
    spec.sibilants = 8;
    spec.sibilantDb = -6.0;
    const test::SungTake sung = test::sungTake(spec);
    const auto n = static_cast<std::int64_t>(sung.samples.size());
    const qm::TakeAnalysis a = qm::analyze(sung.samples.data(), n, nullptr, kRate);
    qm::ChainSettings b;
    b[cs::kDeEsser] = a.sibilanceFrequency;
    qm::designTopBand(a, sung.samples.data(), n, b, kRate);
    const float h = b[cs::kTopBandLevelDb];
    EXPECT_EQ(b[cs::kTopBand + 2], h);
    EXPECT_GT(h, -15.0f);
    EXPECT_LT(h, 3.0f);
    EXPECT_NEAR(distributionSum(b), 1.0f, 1e-5f);
    expectMedianInBinTwelve(b);
}

TEST(TopBand, SaturatedStretchesDesignAsTheWholeSaturatedTake) {
    // Speech and a sung take with esses, through the saturation at a style's drive with and without air,
    // and with the saturation off: the stretches rendered from rest a lead-in before each read piece
    // give the threshold and distribution of the whole take saturated.
    for (const auto kind : {test::DesignTakeKind::kSpeech, test::DesignTakeKind::kSung}) {
        const std::vector<float> take = test::designTakeSamples(kind, 12.0, kRate);
        if (take.empty()) GTEST_SKIP() << "espeak-ng missing";
        const auto n = static_cast<std::int64_t>(take.size());
        const qm::TakeAnalysis a = qm::analyze(take.data(), n, nullptr, kRate);
        ASSERT_TRUE(a.valid);
        struct Case {
            float drive, mix, air;
        } cases[] = {{2.0f, 0.35f, 0.0f}, {3.5f, 0.6f, 0.3f}, {1.0f, 0.0f, 0.0f}};
        for (const Case& c : cases) {
            const float saturation[5] = {0.0f, c.drive, c.mix, c.air, 3400.0f};
            qm::ChainSettings whole;
            whole[cs::kDeEsser] = a.sibilanceFrequency;
            qm::ChainSettings stretches = whole;
            std::vector<float> saturated = take;
            qm::saturateTake(saturated, 480, saturation, c.mix, c.air, kRate);
            qm::designTopBand(a, saturated.data(), n, whole, kRate);
            qm::designTopBandSaturating(a, take.data(), n, 480, saturation, c.mix, c.air, stretches, kRate);
            const std::string at = std::string(test::designTakeName(kind)) + ", mix " + std::to_string(c.mix);
            EXPECT_NE(whole[cs::kTopBandLevelDb], -6.0f) << at;  // its own threshold, not the default
            EXPECT_NEAR(stretches[cs::kTopBandLevelDb], whole[cs::kTopBandLevelDb], 0.01f) << at;
            EXPECT_EQ(stretches[cs::kTopBand + 2], stretches[cs::kTopBandLevelDb]) << at;
            for (int i = 0; i < 24; ++i)
                EXPECT_NEAR(stretches[cs::kTopBandDistribution + i], whole[cs::kTopBandDistribution + i], 0.005f)
                    << at << ", bin " << i;
        }
    }
}

}  // namespace
