// A designed voice lands at -18 LUFS and comes out no peakier than it went in: each take through its
// design as the designer hears it and as the plug-in plays it at its default front panel ("tone" 50 %,
// low latency, the block matched on the take's excerpt), and a second take of the same voice through
// the first take's design.
// Real recorded voices come from tests/scripts/real_voices.sh: set FENO_VOICES_DIR to its output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/DesignTakes.h"
#include "support/VoiceMeasures.h"

namespace {

constexpr float kTargetLufs = -18.0f;
constexpr float kLoudnessTolerance = 1.0f;
constexpr float kSecondTakeTolerance = 1.5f;
constexpr float kCeilingDbtp = -1.0f;
constexpr float kMeterSlackDb = 0.05f;  // the tests' true-peak meter against the limiter's own
constexpr float kCrestRiseDb = 1.0f;
constexpr float kHeavyLimitingShare = 0.001f;

qm::Take analysed(std::vector<float> samples, double rate) {
    qm::Take take;
    take.sampleRate = rate;
    take.samples = std::move(samples);
    qm::TakeAnalysis a =
        qm::analyze(take.samples.data(), static_cast<std::int64_t>(take.samples.size()), nullptr, rate);
    take.analysis.moveAssign(a);
    test::setExcerpt(take);
    return take;
}

qm::Take wavTake(const std::string& path) {
    double rate = 0.0;
    std::vector<float> x = test::readPcm16Wav(path, rate);
    if (x.empty()) return {};
    return analysed(std::move(x), rate);
}

// One render of a take against every bound; `clipped` takes may rise in crest (de-clip restores peaks).
// The crest is compared on the windows that hold voice in both the take and the render.
void expectLanded(const char* how, const qm::Take& take, const test::Render& r, bool clipped) {
    SCOPED_TRACE(how);
    EXPECT_NEAR(qm::activeLoudness(take.analysis, r.out, take.sampleRate), kTargetLufs, kLoudnessTolerance);
    EXPECT_LE(test::truePeakDb(r.out), kCeilingDbtp + kMeterSlackDb);
    if (!clipped) {
        EXPECT_LE(test::crest100ms(r.out, take.sampleRate, &take.samples).p99,
                  test::crest100ms(take.samples, take.sampleRate, &r.out).p99 + kCrestRiseDb);
    }
    EXPECT_LE(r.limiterOver3, kHeavyLimitingShare);
}

void expectTakeLands(const qm::Take& take, const qm::Take* second, const std::vector<int>& styles, bool clipped) {
    const std::vector<qm::ChainSettings> blocks = test::designStyles(take, styles, true);
    for (std::size_t s = 0; s < styles.size(); ++s) {
        SCOPED_TRACE("style " + std::to_string(styles[s]));
        const qm::DesignRequest designed{};
        expectLanded("as designed", take, test::renderThrough(blocks[s], take.samples, take.sampleRate, designed, false),
                     clipped);
        // The plug-in plays the slot once the analysis thread has matched it at the panel ("tone" 50 %
        // takes half the designed EQ, and its level change with it).
        const qm::ChainSettings played = test::playedBlock(take, blocks[s], test::frontPanelDefaults());
        expectLanded("as played",
                     take, test::renderThrough(played, take.samples, take.sampleRate, test::frontPanelDefaults(), true),
                     clipped);
        // Another take of the voice through this design: its level, not its peaks, was designed.
        if (second) {
            const test::Render r = test::renderThrough(blocks[s], second->samples, second->sampleRate, designed, false);
            EXPECT_NEAR(qm::activeLoudness(second->analysis, r.out, second->sampleRate), kTargetLufs,
                        kSecondTakeTolerance)
                << "second take";
        }
    }
}

// The same take 4.5 dB quieter through the first take's design: the rider and the compressors bring it
// up to within the second-take tolerance.
TEST(LandedVoice, SpeechLandsInTwoStylesAndAQuieterTakeThroughItsDesign) {
    const qm::Take speech = test::designTake(test::DesignTakeKind::kSpeech, 12.0, 48000.0);
    if (speech.samples.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    std::vector<float> quieter(speech.samples);
    for (float& v : quieter) v *= 0.59566f;  // -4.5 dB
    const qm::Take second = analysed(std::move(quieter), speech.sampleRate);
    expectTakeLands(speech, &second, {0, 1}, false);
}

TEST(LandedVoice, RealRecordedVoicesLandInEveryStyle) {
    const char* dir = std::getenv("FENO_VOICES_DIR");
    const std::vector<std::string> speech = test::corpusTakes(dir, "speech_");
    const std::vector<std::string> sung = test::corpusTakes(dir, "sung_");
    if (speech.size() < 8 || sung.size() < 3)
        GTEST_SKIP() << "FENO_VOICES_DIR holds no voice set (tests/scripts/real_voices.sh DIR)";
    {
        SCOPED_TRACE("generated sung take");
        expectTakeLands(test::designTake(test::DesignTakeKind::kSung, 12.0, 48000.0), nullptr, {0, 1}, false);
    }
    std::vector<std::string> all(speech);
    all.insert(all.end(), sung.begin(), sung.end());
    for (const std::string& path : all) {
        SCOPED_TRACE(path);
        const qm::Take take = wavTake(path);
        ASSERT_FALSE(take.samples.empty());
        const qm::Take second = wavTake(path.substr(0, path.size() - 6) + "_b.wav");
        expectTakeLands(take, second.samples.empty() ? nullptr : &second, {0, 1, 2, 3, 4},
                        test::samplePeakDb(take.samples) > -0.1f);
    }
}

}  // namespace
