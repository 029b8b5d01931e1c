// Every style of three 15 s takes (espeak-ng speech, a sung take, the sung take clipped) in both
// design modes: the stored blocks are byte for byte the same with the design caches on and off, the
// take's cache filled by the styles in the order the analysis thread designs them.
#include <gtest/gtest.h>

#include <string>

#include "design/DesignCache.h"
#include "support/DesignTakes.h"

namespace {

struct MatrixCase {
    test::DesignTakeKind kind;
    bool full;
};

class DesignCacheMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(DesignCacheMatrix, EveryStyleStoresTheSameBlock) {
    const MatrixCase c = GetParam();
    const qm::Take source = test::designTake(c.kind, 15.0, 48000.0);
    if (source.samples.empty()) GTEST_SKIP() << "espeak-ng missing";
    ASSERT_TRUE(source.analysis.valid);
    const bool was = qm::designCachesOn();
    const std::vector<int> styles = {2, 0, 1, 3, 4};  // the chosen style first
    qm::setDesignCaches(false);
    const std::vector<qm::ChainSettings> plain = test::designStyles(source, styles, c.full);
    qm::setDesignCaches(true);
    const qm::Take take = source;
    const std::vector<qm::ChainSettings> cached = test::designStyles(take, styles, c.full);
    qm::setDesignCaches(was);
    for (std::size_t i = 0; i < styles.size(); ++i) {
        const int at = test::firstByteDifference(plain[i], cached[i]);
        EXPECT_EQ(at, -1) << "style " << styles[i] << ": float " << at;
    }
}

const MatrixCase kCases[] = {
    {test::DesignTakeKind::kSpeech, true},      {test::DesignTakeKind::kSpeech, false},
    {test::DesignTakeKind::kSung, true},        {test::DesignTakeKind::kSung, false},
    {test::DesignTakeKind::kClippedSung, true}, {test::DesignTakeKind::kClippedSung, false}};

std::string caseName(const ::testing::TestParamInfo<MatrixCase>& info) {
    static const char* kNames[] = {"Speech", "Sung", "ClippedSung"};
    return std::string(kNames[static_cast<int>(info.param.kind)]) + (info.param.full ? "Full" : "Light");
}

INSTANTIATE_TEST_SUITE_P(TakesAndModes, DesignCacheMatrix, ::testing::ValuesIn(kCases), caseName);

}  // namespace
