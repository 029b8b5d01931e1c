// The heap bound of a design job on 30 s and 90 s takes, and twenty designs in a row of the 30 s take
// returning the heap to where it was.
#include <gtest/gtest.h>

#include <malloc.h>

#include "support/DesignHeap.h"
#include "support/Signals.h"

namespace {

std::vector<float> speechTake(double seconds) {
    const std::vector<float> s =
        test::speech("Sing it again, a little softer this time. The quick brown fox jumps over the lazy dog.", 48000, "en-us");
    std::vector<float> x(s.empty() ? 0 : static_cast<std::size_t>(seconds * 48000.0));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = s[i % s.size()];
    return x;
}

std::size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

TEST(DesignMemorySlow, PeakOfThirtyAndNinetySecondTakes) {
    for (const double seconds : {30.0, 90.0}) {
        const std::vector<float> x = speechTake(seconds);
        if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
        const test::DesignHeap h = test::measureDesignHeap(x, 48000.0, 0);
        ASSERT_TRUE(h.valid);
        EXPECT_LE(static_cast<double>(h.peakBytes), test::designHeapBoundBytes(seconds)) << seconds << " s";
        std::printf("design heap peak of a %.0f s take: %.1f MB\n", seconds, static_cast<double>(h.peakBytes) / 1048576.0);
    }
}

TEST(DesignMemorySlow, TwentyDesignsInARowReturnTheHeap) {
    const std::vector<float> x = speechTake(30.0);
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    (void)test::measureDesignHeap(x, 48000.0, 0);  // process-wide memos filled once
    const std::size_t before = heapInUse();
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(test::measureDesignHeap(x, 48000.0, k % 5).valid);
    const double grown = static_cast<double>(heapInUse()) - static_cast<double>(before);
    EXPECT_LE(grown, 1048576.0) << "bytes";
}

}  // namespace
