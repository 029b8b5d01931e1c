// The named percentile rules, each pinned to its definition with a case that tells it from the others.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "analysis/Percentile.h"

namespace {

TEST(VectorPercentile, Table) {
    struct Case {
        std::vector<float> list;
        float p;
        float expected;
    };
    const std::vector<Case> cases{
        {{5, 1, 4, 2, 3}, 50.0f, 3.0f},   // third smallest
        {{5, 1, 4, 2, 3}, 100.0f, 5.0f},  // largest
        {{5, 1, 4, 2, 3}, 0.0f, 1.0f},    // smallest
        {{5, 1, 4, 2, 3}, 150.0f, 5.0f},  // clamped to the largest
        {{5, 1, 4, 2, 3}, -20.0f, 1.0f},  // clamped to the smallest
        {{4, 3, 2, 1}, 50.0f, 2.0f},      // 0.5 x 3 = 1.5 truncates to index 1
        {{10, 0, 9, 1, 8, 2, 7, 3, 6, 4, 5}, 90.0f, 9.0f},  // 0.9 x 10 = 9 exactly
        {{}, 50.0f, 0.0f},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<float> list = cases[i].list;
        EXPECT_EQ(qm::vectorPercentile(list, cases[i].p), cases[i].expected) << "case " << i;
    }
}

TEST(PercentileRules, EachRuleItsOwnPosition) {
    // n = 10 values: the rules disagree here.
    EXPECT_EQ(qm::pct::quantileIndex(10, 0.5), 4u);   // floor(0.5 x 9)
    EXPECT_EQ(qm::pct::quantileIndex(10, 0.9), 8u);   // floor(8.1)
    EXPECT_EQ(qm::pct::quantileIndex(10, 1.5), 9u);   // min(n - 1, ...)
    EXPECT_EQ(qm::pct::quantileIndex(10, -1.0), 0u);
    EXPECT_EQ(qm::pct::quantileIndex(11, 0.9), 9u);   // 0.9 x 10 = 9 in double, not 8.99999 in float
    EXPECT_EQ(qm::pct::percentIndex(10, 95.0f), 8u);  // trunc(8.55)
    EXPECT_EQ(qm::pct::lowerMiddleIndex(10), 4u);     // trunc(9 / 2)
    EXPECT_EQ(qm::pct::upperMiddleIndex(10), 5u);     // 10 / 2
    EXPECT_EQ(qm::pct::p95Index(10), 8u);             // trunc(0.95 x 9)
    EXPECT_EQ(qm::pct::p95Index(21), 19u);            // trunc(19.0)
    EXPECT_EQ(qm::pct::lowerMiddleIndex(1), 0u);
    EXPECT_EQ(qm::pct::upperMiddleIndex(1), 0u);
}

TEST(PercentileRules, QuantileSelectsOnACopyAndSurvivesNan) {
    const std::vector<float> values{9, 1, 8, 2, 7, 3};
    EXPECT_EQ(qm::pct::quantile(values, 0.5), 3.0f);  // lower middle of an even count
    EXPECT_EQ(values, (std::vector<float>{9, 1, 8, 2, 7, 3}));
    EXPECT_EQ(qm::pct::quantile({}, 0.5, -99.0f), -99.0f);

    // NaN sorts last, so the order statistics of the rest are untouched.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> withNan{nan, 4, nan, 1, 3, 2, nan};
    EXPECT_EQ(qm::pct::quantile(withNan, 0.0), 1.0f);
    EXPECT_EQ(qm::pct::quantile(withNan, 0.5), 4.0f);
    EXPECT_TRUE(std::isnan(qm::pct::quantile(withNan, 1.0)));
}

// The counting selection over magnitudes gives the element the sorting one gives: ties, zeros,
// denormals, +inf, NaN last, buckets split across the 16-bit boundary, every index.
TEST(PercentileRules, MagnitudeSelectionIsTheSortedElement) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> level(-140.0f, 10.0f);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::vector<float>> lists{
        {0.0f},
        {3.0f, 3.0f, 3.0f},
        {inf, 0.0f, 1e-42f, 2e-42f, 1.0f, nan, 0.5f},
        // Same top 16 bits, different bottom ones, and neighbours across a top-bits boundary.
        {1.0f, std::nextafter(1.0f, 2.0f), std::bit_cast<float>(0x3f80ffffu), std::bit_cast<float>(0x3f810000u),
         std::bit_cast<float>(0x3f7fffffu), 1.0f}};
    std::vector<float> take(5000);
    for (float& v : take) v = std::fabs(std::pow(10.0f, level(rng) / 20.0f) * (rng() % 2 ? 1.0f : -1.0f));
    for (std::size_t i = 0; i < take.size(); i += 97) take[i] = take[(i * 31) % take.size()];  // ties
    lists.push_back(take);
    for (const std::vector<float>& values : lists) {
        const std::size_t step = values.size() > 100 ? 37 : 1;
        for (std::size_t k = 0; k < values.size(); k += step) {
            std::vector<float> sorted(values);
            const float want = qm::pct::selectInPlace(sorted, k);
            const float got = qm::pct::selectMagnitude(values, k);
            // Equal as values: with denormals flushed, as the threads run, a denormal and zero tie, and
            // the sorting selection may hand back either.
            EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want)))
                << "index " << k << " of " << values.size() << ": " << got << " vs " << want;
        }
    }
}

}  // namespace
