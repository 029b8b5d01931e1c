// Running minimum and maximum of the limiters against a brute-force window at every frame: random
// values, plateaus of equal values, and monotonic runs much longer than the window (a rising run
// keeps every entry in a running minimum's queue: the case that overflows a queue one slot short).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "rack/dsp/SlidingExtremum.h"
#include "support/Signals.h"

namespace {

template <bool kMaximum>
void expectMatchesBruteForce(const std::vector<float>& x, int window, const char* what, std::uint32_t seed) {
    qm::SlidingExtremum<kMaximum> q;
    q.prepare(window);
    // The second pass checks that reset starts a fresh window, the third a window set within a
    // larger prepared queue.
    for (int pass = 0; pass < 3; ++pass) {
        if (pass == 2) {
            q.prepare(3 * window + 5);
            q.setWindow(window);
        }
        for (std::size_t n = 0; n < x.size(); ++n) {
            const std::size_t first = n + 1 >= std::size_t(window) ? n + 1 - std::size_t(window) : 0;
            const auto span = std::minmax_element(x.begin() + std::ptrdiff_t(first), x.begin() + std::ptrdiff_t(n) + 1);
            const float want = kMaximum ? *span.second : *span.first;
            ASSERT_EQ(q.push(x[n]), want) << what << ", window " << window << ", frame " << n << ", seed " << seed
                                          << ", pass " << pass;
        }
        q.reset();
    }
}

TEST(SlidingExtremum, EqualsBruteForceWindowAtEveryFrame) {
    const std::uint32_t seed = 2024;
    test::Rng rng(seed);
    std::vector<std::pair<const char*, std::vector<float>>> cases;
    std::vector<float> random(20000), plateaus(20000), rising(6000), falling(6000), sawtooth(20000);
    for (auto& v : random) v = static_cast<float>(rng.uniform());
    for (std::size_t i = 0; i < plateaus.size(); ++i) plateaus[i] = static_cast<float>(rng.range(0, 3)) * 0.25f;
    for (std::size_t i = 0; i < rising.size(); ++i) rising[i] = 1e-4f * static_cast<float>(i);
    for (std::size_t i = 0; i < falling.size(); ++i) falling[i] = 1.0f - 1e-4f * static_cast<float>(i);
    // Slow rises and falls of random lengths, some far longer than any window below.
    float v = 0.5f;
    for (std::size_t i = 0; i < sawtooth.size();) {
        const int run = rng.range(1, 400);
        const float slope = static_cast<float>(rng.bipolar()) * 1e-3f;
        for (int k = 0; k < run && i < sawtooth.size(); ++k, ++i) sawtooth[i] = v += slope;
    }
    cases = {{"random", random}, {"plateaus", plateaus}, {"rising", rising}, {"falling", falling}, {"slopes", sawtooth}};
    for (int window : {1, 2, 6, 35, 39, 87}) {
        for (const auto& [what, x] : cases) {
            expectMatchesBruteForce<false>(x, window, what, seed);
            expectMatchesBruteForce<true>(x, window, what, seed);
        }
    }
}

// The limiter skips the pushes of a run of unit gains once the queue holds 1 alone: repeatOnly must
// leave the queue as those pushes would, so that the values after the run (which expire the run's
// entry at the right push) come out the same. Runs shorter and longer than the window, windows of 1 up.
TEST(SlidingExtremum, RepeatingTheLoneValueEqualsPushingIt) {
    test::Rng rng(77);
    for (int window : {1, 2, 6, 39}) {
        for (int run : {1, 3, 38, 40, 500}) {
            qm::RunningMinimum pushed, repeated;
            pushed.prepare(window);
            repeated.prepare(window);
            for (int round = 0; round < 40; ++round) {
                // A few gains under 1, then ones until the queue holds 1 alone, then the run.
                for (int k = rng.range(0, 5); k > 0; --k) {
                    const float g = static_cast<float>(rng.uniform());
                    ASSERT_EQ(pushed.push(g), repeated.push(g));
                }
                while (!repeated.holdsOnly(1.0f)) ASSERT_EQ(pushed.push(1.0f), repeated.push(1.0f));
                ASSERT_TRUE(pushed.holdsOnly(1.0f));
                for (int k = 0; k < run; ++k) pushed.push(1.0f);
                repeated.repeatOnly(run);
                ASSERT_TRUE(repeated.holdsOnly(1.0f));
                for (int k = 0; k < window + 2; ++k) {
                    const float g = k % 3 == 0 ? 1.0f : static_cast<float>(rng.uniform());
                    ASSERT_EQ(pushed.push(g), repeated.push(g)) << "window " << window << ", run " << run << ", round " << round;
                }
            }
        }
    }
}

}  // namespace
