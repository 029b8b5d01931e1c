// The typical voice pitch: weighted median of quarter-octave bins, refreshed every 16th add.
#include <gtest/gtest.h>

#include <cmath>

#include "rack/PitchHistogram.h"
#include "support/Signals.h"

namespace {

using qm::suite::PitchHistogram;

TEST(PitchHistogram, RestoreTakesOnlyPitchesInsideTheVoiceRange) {
    const std::pair<float, float> cases[] = {{180.0f, 180.0f}, {50.0f, 0.0f}, {1600.0f, 0.0f}, {NAN, 0.0f}, {51.0f, 51.0f}};
    for (const auto& [given, typical] : cases) {
        PitchHistogram h;
        h.restore(given);
        EXPECT_EQ(h.typicalPitchHz(), typical) << given;
    }
}

TEST(PitchHistogram, TypicalPitchIsTheInterpolatedWeightedMedian) {
    // Pitches drawn around 110 and 240 Hz, weights 1; the median against a plain walk over the bins.
    const std::uint32_t seed = 77;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    test::Rng rng(seed);
    PitchHistogram h;
    double bins[20] = {};
    double total = 0.0;
    for (int i = 0; i < 320; ++i) {  // a multiple of 16: the last add refreshes the typical pitch
        const double p = (rng.uniform() < 0.4 ? 110.0 : 240.0) * std::exp2(0.3 * rng.bipolar());
        h.add(static_cast<float>(p), 1.0f);
        bins[std::min(19, static_cast<int>(4.0 * std::log2(p / 50.0)))] += 1.0;
        total += 1.0;
    }
    double below = 0.0, want = 0.0;
    for (int b = 0; b < 20; ++b) {
        if (below + bins[b] >= total / 2) {
            want = 50.0 * std::exp2((b + (total / 2 - below) / bins[b]) / 4.0);
            break;
        }
        below += bins[b];
    }
    EXPECT_NEAR(h.typicalPitchHz(), want, want * 1e-5);

    // Fewer than 16 adds since the last refresh leave it where it was.
    const float before = h.typicalPitchHz();
    for (int i = 0; i < 15; ++i) h.add(800.0f, 100.0f);
    EXPECT_EQ(h.typicalPitchHz(), before);
    h.add(800.0f, 100.0f);
    EXPECT_GT(h.typicalPitchHz(), 700.0f);
}

TEST(PitchHistogram, IgnoresPitchesOutsideTheRangeAndNonPositiveWeights) {
    PitchHistogram h;
    for (int i = 0; i < 32; ++i) {
        h.add(40.0f, 1.0f);
        h.add(2000.0f, 1.0f);
        h.add(200.0f, 0.0f);
        h.add(NAN, 1.0f);
    }
    EXPECT_EQ(h.typicalPitchHz(), 0.0f);
}

}  // namespace
