// The simulated limiter of the landing: without limiting it reads the take's gated loudness; with a
// ceiling it never reads louder, and more gain never reads quieter.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analysis/Loudness.h"
#include "design/LimProfile.h"
#include "support/Signals.h"

namespace {

std::vector<float> takeAt(int rate) {
    std::vector<float> x = test::speech("We hold the note and let it ring before the chorus comes back around.", rate,
                                        "en-us");
    if (x.empty()) x = test::pinkNoise(static_cast<std::size_t>(4 * rate), 0.1, 3);  // no espeak-ng: still a take
    // 15 s, so the gating of a few blocks more or less weighs little.
    std::vector<float> take(static_cast<std::size_t>(15 * rate));
    for (std::size_t i = 0; i < take.size(); ++i) take[i] = x[i % x.size()];
    return take;
}

TEST(LimProfile, WithoutLimitingItIsTheGatedLoudnessOfTheGainedTake) {
    // 100 segments make exactly 100 ms at 48 kHz; at 44.1 kHz they make 99.8 ms.
    for (const auto& [rate, tolerance] : {std::pair{48000, 0.01}, std::pair{44100, 0.05}}) {
        const std::vector<float> x = takeAt(rate);
        const qm::LimProfile p = qm::limProfile(x, rate);
        for (float gainDb : {-12.0f, 0.0f, 6.0f}) {
            std::vector<float> gained(x);
            const float g = static_cast<float>(std::pow(10.0, gainDb / 20.0));
            for (float& v : gained) v *= g;
            const float reference = qm::integratedLoudness(gained.data(), nullptr,
                                                           static_cast<std::int64_t>(gained.size()), rate);
            EXPECT_NEAR(p.limitedLoudness(gainDb, 40.0f), reference, tolerance) << rate << " Hz, " << gainDb << " dB";
        }
    }
}

TEST(LimProfile, ACeilingNeverAddsLoudnessAndMoreGainNeverLosesIt) {
    const std::vector<float> x = takeAt(48000);
    const qm::LimProfile p = qm::limProfile(x, 48000);
    float previous = -1000.0f;
    for (int gainDb = -24; gainDb <= 24; ++gainDb) {
        const float limited = p.limitedLoudness(static_cast<float>(gainDb), -1.0f);
        EXPECT_LE(limited, p.limitedLoudness(static_cast<float>(gainDb), 40.0f) + 1e-4f) << gainDb;
        EXPECT_GE(limited, previous - 1e-4f) << gainDb;
        previous = limited;
    }
}

TEST(LimProfile, SegmentsFollowTheRate) {
    const std::vector<float> x(1000, 0.5f);
    const qm::LimProfile slow = qm::limProfile(x, 8000.0);  // lround(8) < 9: 8 samples
    EXPECT_EQ(slow.peaks.size(), 125u);
    EXPECT_EQ(slow.segmentsPer100Ms, 100);
    const qm::LimProfile fast = qm::limProfile(x, 48000.0);  // 48 samples, a partial last one dropped
    EXPECT_EQ(fast.peaks.size(), 20u);
    EXPECT_FLOAT_EQ(fast.peaks[0], 0.5f);
}

// Weighing the take as the segments go gives the profile of its K-weighted copy, bit for bit, with a
// partial last segment left out of both.
TEST(LimProfile, WeighingAsItGoesIsTheProfileOfTheWeightedCopy) {
    for (const int rate : {48000, 44100, 8000}) {
        std::vector<float> x = takeAt(rate);
        x.resize(x.size() - 5);
        const qm::LimProfile p = qm::limProfile(x, rate);
        const qm::LimProfile q = qm::limProfile(x, qm::kWeightTake(x, rate), rate);
        ASSERT_EQ(p.peaks, q.peaks) << rate;
        ASSERT_EQ(p.meanSquares, q.meanSquares) << rate;
        EXPECT_EQ(p.segmentSeconds, q.segmentSeconds);
        EXPECT_EQ(p.segmentsPer100Ms, q.segmentsPer100Ms);
    }
}

}  // namespace
