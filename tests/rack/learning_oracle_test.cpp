// The learning detectors of a rack whose modules are all off (a fresh instance), fed speech over a
// room floor and then the floor alone: the record they learn must stay what the plain per-sample
// detectors learned (captured below from that implementation), each field within the resolution it
// is kept at. Guards every speed-up of the detectors that learn while their modules are off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "rack/LearnedProfile.h"
#include "rack/Rack.h"
#include "rack/SuiteSettings.h"
#include "support/Signals.h"

namespace {

using P = qm::LearnedProfile;

// 4 s of speech at 0.7 over a white floor of rms 3e-3, then 2 s of the floor alone, through the
// rack's learning entry points as the engine calls them with every module off.
P learnTake(const std::vector<float>& words) {
    auto rack = std::make_unique<qm::suite::Rack>();
    rack->prepare(120, 48, 48000.0);
    rack->applySettings(qm::SuiteSettings::defaults());
    const std::size_t voiced = 4 * 48000, total = 6 * 48000;
    const std::vector<float> floorL = test::whiteNoise(total, 3e-3, 11), floorR = test::whiteNoise(total, 3e-3, 12);
    std::vector<float> left(256), right(256);
    for (std::size_t pos = 0; pos < total; pos += 256) {
        for (std::size_t i = 0; i < 256; ++i) {
            const float voice = pos + i < voiced ? 0.7f * words[(pos + i) % words.size()] : 0.0f;
            left[i] = voice + floorL[pos + i];
            right[i] = voice + floorR[pos + i];
        }
        rack->analyzeInput(left.data(), right.data(), 256);
        rack->observe(left.data(), right.data(), 256);
    }
    P learned;
    rack->captureProfile(learned);
    return learned;
}

// What the per-sample detectors learned from that take (espeak-ng 1.51, en-us, sox resampled).
// clang-format off
constexpr float kLearned[P::kCount] = {
#include "learning_oracle_table.inc"
};
// clang-format on

// How closely each field must follow: levels in dB within 0.05 dB (the meters and curves show
// tenths), histogram bins and counts within 0.5 %, frequencies within 0.5 %.
float tolerance(int i, float expected) {
    if (i == 0 || i == P::kBottomSeconds) return 0.02f;  // seconds
    if (i >= P::kCompBins && i < P::kCompBins + P::kCompBinCount) return std::max(1.0f, 0.005f * expected);
    if (i == P::kCompTotal || i == P::kBalanceCount) return std::max(1.0f, 0.005f * expected);
    if (i == P::kCompMakeup) return 0.002f;
    if (i == P::kDeEssFrequency || i == P::kPitch || i == P::kBottomBoom || i == P::kBottomMud)
        return 0.005f * std::fabs(expected);
    return 0.05f;  // dB
}

TEST(LearningWhileOff, SpeechAndFloorLearnWhatThePerSampleDetectorsLearned) {
    const std::vector<float> words = test::speech(
        "Sing it again, a little softer this time. The quick brown fox jumps over the lazy dog.", 48000, "en-us");
    if (words.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const P learned = learnTake(words);
    // FENO_WRITE_LEARNED=FILE writes the table afresh (after a deliberate change of what is learned).
    if (const char* path = std::getenv("FENO_WRITE_LEARNED")) {
        if (std::FILE* f = std::fopen(path, "w")) {
            for (int i = 0; i < P::kCount; ++i) std::fprintf(f, "%#.9gf,%s", learned[i], i % 6 == 5 ? "\n" : " ");
            std::fprintf(f, "\n");
            std::fclose(f);
        }
    }
    for (int i = 0; i < P::kCount; ++i) EXPECT_NEAR(learned[i], kLearned[i], tolerance(i, kLearned[i])) << "float " << i;
}

}  // namespace
