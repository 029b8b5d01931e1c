// The heap a design holds: its peak stays within the bound for the take's length, and the design gives
// everything back (the 30 s and 90 s takes and twenty designs in a row run in the slow set).
#include <gtest/gtest.h>

#include <cstdio>

#include "support/DesignHeap.h"
#include "support/Signals.h"

namespace {

TEST(DesignMemory, APeakWithinTheBoundAndNothingLeftAfterwards) {
    const std::vector<float> s =
        test::speech("Sing it again, a little softer this time. The quick brown fox jumps over the lazy dog.", 48000, "en-us");
    if (s.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    std::vector<float> x(5 * 48000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = s[i % s.size()];
    const test::DesignHeap h = test::measureDesignHeap(x, 48000.0, 1);
    ASSERT_TRUE(h.valid);
    EXPECT_LE(static_cast<double>(h.peakBytes), test::designHeapBoundBytes(5.0));
    std::printf("design heap peak of a 5 s take: %.2f MB\n", static_cast<double>(h.peakBytes) / 1048576.0);
    EXPECT_LE(h.leftBytes, 0) << "the design kept part of its heap";
}

}  // namespace
