// A recorded take can carry a host's damaged blocks: non-finite samples read as silence, in the
// analysis and in the design, so one NaN or infinity never turns a measurement or the design to NaN.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "analysis/FiniteTake.h"
#include "analysis/TakeAnalyser.h"
#include "design/DesignPass.h"
#include "support/Signals.h"

namespace {

TEST(DamagedTake, NonFiniteSamplesReadAsSilenceInTheAnalysisAndTheDesign) {
    constexpr double kRate = 16000.0;
    std::vector<float> clean = test::sine(180.0, kRate, 6 * 16000, 0.3);
    const std::vector<float> noise = test::whiteNoise(clean.size(), 0.02, 7);
    for (std::size_t i = 0; i < clean.size(); ++i) clean[i] += noise[i];
    std::vector<float> damaged = clean;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (std::size_t i = 20000; i < clean.size(); i += 9001) {
        for (std::size_t k = 0; k < 40; ++k) {
            damaged[i + k] = bad[(i + k) % 3];
            clean[i + k] = 0.0f;
        }
    }
    const auto n = static_cast<std::int64_t>(clean.size());
    const qm::TakeAnalysis a = qm::analyze(damaged.data(), n, nullptr, kRate);
    const qm::TakeAnalysis b = qm::analyze(clean.data(), n, nullptr, kRate);
    EXPECT_EQ(a.voicedLoudness, b.voicedLoudness);
    EXPECT_EQ(a.voiceLevel, b.voiceLevel);
    EXPECT_EQ(a.frameClasses, b.frameClasses);

    qm::DesignContext contextA, contextB;
    std::vector<float> outA, outB;
    const qm::ChainSettings designA = qm::designPass(a, damaged.data(), n, 1, nullptr, outA, nullptr, kRate, 100.0, 0.0f, contextA);
    const qm::ChainSettings designB = qm::designPass(b, clean.data(), n, 1, nullptr, outB, nullptr, kRate, 100.0, 0.0f, contextB);
    EXPECT_EQ(0, std::memcmp(designA.v, designB.v, sizeof designA.v));
    EXPECT_EQ(outA, outB);
}

}  // namespace

namespace {

// A host's broken gain can hand over finite samples near float's largest (1e38): the renders boost them
// past float's range and every sum after that is NaN. Such samples are held at the take's bound, so
// the design is the one of the take held there, and every float of it is finite.
TEST(DamagedTake, HugeFiniteSamplesDesignAsIfHeldAtTheBound) {
    constexpr double kRate = 16000.0;
    std::vector<float> huge = test::sine(180.0, kRate, 6 * 16000, 0.3);
    const std::vector<float> noise = test::whiteNoise(huge.size(), 0.02, 11);
    for (std::size_t i = 0; i < huge.size(); ++i) huge[i] += noise[i];
    std::vector<float> held = huge;
    // A second and a half at about 1e38, a burst of largest floats of both signs.
    for (std::size_t i = 32000; i < 56000; ++i) {
        huge[i] *= 3e38f;
        held[i] = std::clamp(huge[i], -qm::kLargestTakeSample, qm::kLargestTakeSample);
    }
    for (std::size_t i = 70000; i < 70400; ++i) {
        huge[i] = (i & 1) ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
        held[i] = (i & 1) ? qm::kLargestTakeSample : -qm::kLargestTakeSample;
    }
    const auto n = static_cast<std::int64_t>(huge.size());
    const qm::TakeAnalysis a = qm::analyze(huge.data(), n, nullptr, kRate);
    const qm::TakeAnalysis b = qm::analyze(held.data(), n, nullptr, kRate);
    EXPECT_EQ(a.frameClasses, b.frameClasses);
    for (int style = 0; style < 5; ++style) {
        SCOPED_TRACE(style);
        qm::DesignContext contextA, contextB;
        std::vector<float> outA, outB;
        const qm::ChainSettings designA =
            qm::designPass(a, huge.data(), n, style, nullptr, outA, nullptr, kRate, 100.0, 0.0f, contextA);
        const qm::ChainSettings designB =
            qm::designPass(b, held.data(), n, style, nullptr, outB, nullptr, kRate, 100.0, 0.0f, contextB);
        for (int i = 0; i < qm::ChainSettings::kCount; ++i) ASSERT_TRUE(std::isfinite(designA[i])) << "float " << i;
        EXPECT_EQ(0, std::memcmp(designA.v, designB.v, sizeof designA.v));
        EXPECT_TRUE(std::all_of(outA.begin(), outA.end(), [](float x) { return std::isfinite(x); }));
    }
}

}  // namespace
