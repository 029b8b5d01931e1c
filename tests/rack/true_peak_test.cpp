// True-peak table and estimate: normalised interpolators, accuracy on sines at every phase against
// the analytic peak, early exits that never hide a peak at or above the caller's bound, and the
// run form against frame-by-frame calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "rack/dsp/TruePeakTable.h"
#include "support/Signals.h"

namespace {

using qm::TruePeakState;
using qm::TruePeakTable;
using qm::truePeak8x;
using qm::truePeak8xRun;

TEST(TruePeak, TableRowsPassConstantsAndBoundTheGain) {
    const TruePeakTable& t = TruePeakTable::instance();
    double largest = 1.0;
    auto check = [&](const float* row, int taps, const char* what, int r) {
        double sum = 0.0, absSum = 0.0;
        for (int j = 0; j < taps; ++j) {
            sum += row[j];
            absSum += std::fabs(row[j]);
        }
        EXPECT_NEAR(sum, 1.0, 1e-7) << what << " row " << r;
        largest = std::max(largest, absSum);
    };
    for (int r = 0; r < 7; ++r) check(t.taps8[r], 24, "taps8", r);
    for (int r = 0; r < 3; ++r) check(t.taps4[r], 12, "taps4", r);
    EXPECT_NEAR(t.maxGain, 1.01 * largest, 1e-6);
    // Row 4 of eight is the half-sample position: symmetric about its middle.
    for (int j = 0; j < 12; ++j) EXPECT_NEAR(t.taps8[3][j], t.taps8[3][23 - j], 1e-7) << j;
}

// A unit sine's true peak is 1. Over 256 frames after the history filled, the estimate's largest
// value must sit within -0.11 dB (eighth-sample spacing on the worst frequencies, near 0.4 fs) and
// +0.01 dB (interpolator ripple) of it, for every frequency and starting phase.
TEST(TruePeak, UnitSinesAtAllPhasesReadTheirTruePeak) {
    double worstLow = 0.0, worstHigh = -1.0;
    for (int fi = 1; fi <= 45; ++fi) {
        const double f = 0.01 * fi;  // cycles per sample
        for (int ph = 0; ph < 64; ++ph) {
            const double phase = 2.0 * std::numbers::pi * ph / 64.0;
            TruePeakState s;
            float peak = 0.0f;
            for (int n = 0; n < 24 + 256; ++n) {
                const float x = static_cast<float>(std::sin(2.0 * std::numbers::pi * f * n + phase));
                const float right = static_cast<float>(std::sin(2.0 * std::numbers::pi * f * n + phase + 1.0)) * 0.5f;
                const float p = truePeak8x(s, x, right, 0.0f);
                if (n >= 24) peak = std::max(peak, p);
            }
            const double db = 20.0 * std::log10(peak);
            worstLow = std::min(worstLow, db);
            worstHigh = std::max(worstHigh, db);
            ASSERT_GE(db, -0.11) << "f " << f << " fs, phase " << ph << "/64";
            ASSERT_LE(db, 0.01) << "f " << f << " fs, phase " << ph << "/64";
        }
    }
    RecordProperty("worst_low_db", std::to_string(worstLow));
    RecordProperty("worst_high_db", std::to_string(worstHigh));
}

// Sampled 45 degrees off its crests, a full-scale sine at fs/4 never shows a sample above 0.7071;
// the estimate finds the crest between them.
TEST(TruePeak, FindsThePeakBetweenSamples) {
    TruePeakState s;
    float largestSample = 0.0f, estimate = 0.0f;
    for (int n = 0; n < 64; ++n) {
        const float x = static_cast<float>(std::sin(std::numbers::pi / 2.0 * n + std::numbers::pi / 4.0));
        largestSample = std::max(largestSample, std::fabs(x));
        const float p = truePeak8x(s, x, x, 0.0f);
        if (n >= 24) estimate = std::max(estimate, p);
    }
    EXPECT_LT(largestSample, 0.7072f);
    EXPECT_GT(estimate, 0.99f);
}

// With a bound the estimate may be cheaper, never larger. The quarter-phase exit sees the centre
// frame and its quarter phases but not the stretch from 3/4 to the next frame, which the next call
// covers: so wherever the full estimate reaches the bound, the bounded estimates of that call and
// the next reach within 0.5 dB of it. Material like a voice's: noise smoothed by [1/4, 1/2, 1/4]
// (falling towards Nyquist) and tones, stepping by 3 dB from -18 to +6 dB around the bound.
TEST(TruePeak, EarlyExitsNeverHideAPeakAtTheBound) {
    const std::uint32_t seed = 777;
    test::Rng rng(seed);
    for (float bound : {0.1f, 0.5f, 0.891f}) {
        TruePeakState full, bounded;
        std::vector<float> want(20000), got(20000);
        double w1 = 0.0, w2 = 0.0, v1 = 0.0, v2 = 0.0;
        for (int n = 0; n < 20000; ++n) {
            const int step = (n / 500) % 16;
            const double level = bound * std::pow(10.0, (-18.0 + 3.0 * (step < 8 ? step : 16 - step)) / 20.0);
            const double w = rng.bipolar(), v = rng.bipolar();
            const double smoothL = 0.25 * w + 0.5 * w1 + 0.25 * w2, smoothR = 0.25 * v + 0.5 * v1 + 0.25 * v2;
            w2 = w1;
            w1 = w;
            v2 = v1;
            v1 = v;
            const float l = static_cast<float>(level * (n % 1000 < 500 ? 1.6 * smoothL : std::sin(0.9 * n)));
            const float r = static_cast<float>(level * 0.8 * smoothR);
            want[std::size_t(n)] = truePeak8x(full, l, r, 0.0f);
            got[std::size_t(n)] = truePeak8x(bounded, l, r, bound);
            ASSERT_LE(got[std::size_t(n)], want[std::size_t(n)]) << "seed " << seed << " bound " << bound << " n " << n;
        }
        int reached = 0, exact = 0;
        for (std::size_t n = 0; n + 1 < want.size(); ++n) {
            if (want[n] < bound) continue;
            ++reached;
            exact += got[n] == want[n];
            ASSERT_GE(std::max(got[n], got[n + 1]), want[n] * 0.944f) << "seed " << seed << " bound " << bound << " n " << n;
        }
        EXPECT_GT(reached, 100) << "bound " << bound << " was never reached; the test proves nothing";
        EXPECT_GT(exact, reached * 9 / 10) << "bound " << bound;
    }
}

TEST(TruePeak, EstimateIsTheFrameTwelveBack) {
    TruePeakState s;
    for (int n = 0; n < 40; ++n) {
        const float p = truePeak8x(s, n == 5 ? 0.5f : 0.0f, 0.0f, 0.0f);
        if (n < 5 || n > 5 + 23) EXPECT_EQ(p, 0.0f) << n;  // outside the 24-tap interpolators' reach
        else if (n == 5 + 12) EXPECT_EQ(p, 0.5f);          // the impulse itself is the centre frame
        else EXPECT_LT(p, 0.5f) << n;
    }
}

// The run form judges its early exits a run at a time: it must give every frame the very value of
// the frame-by-frame call, bound or none, in runs of any length. Speech-like noise that swells through
// the bound, a click train, silence, and (in a quiet stretch) hostile frames: NaN on either side, infinities, 1e30.
TEST(TruePeak, RunsGiveTheFrameByFrameValues) {
    const std::uint32_t seed = 4242;
    test::Rng rng(seed);
    constexpr int kFrames = 6000;
    std::vector<float> l(kFrames), r(kFrames);
    const std::vector<float> noise = test::pinkNoise(kFrames, 0.3, seed), other = test::pinkNoise(kFrames, 0.3, seed + 1);
    for (int n = 0; n < kFrames; ++n) {
        // Quiet from frame 3000, where the hostile frames sit between the clicks.
        const double swell = n >= 3000 ? 0.1 : 0.25 + 1.5 * std::fabs(std::sin(n * 0.0011));
        l[std::size_t(n)] = static_cast<float>(noise[std::size_t(n)] * swell);
        r[std::size_t(n)] = n % 300 == 7 ? 0.95f : (n >= 2000 && n < 2600 ? 0.0f : static_cast<float>(other[std::size_t(n)] * swell));
    }
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Each 33 frames after a click: a run holding both is not quiet, yet the windows over the
    // hostile frame alone are.
    l[3340] = nan;
    r[3640] = nan;
    l[3940] = nan;
    r[3940] = nan;
    l[4240] = inf;
    r[4540] = -inf;
    l[4840] = 1e30f;
    for (float bound : {0.0f, 0.3f, 0.98f * 0.891251f}) {
        TruePeakState one;
        std::vector<float> want(kFrames);
        for (int n = 0; n < kFrames; ++n) want[std::size_t(n)] = truePeak8x(one, l[std::size_t(n)], r[std::size_t(n)], bound);
        for (int longest : {1, 7, 64, 65, 300}) {
            TruePeakState run;
            std::vector<float> got(kFrames);
            for (int from = 0; from < kFrames;) {
                const int n = std::min(kFrames - from, rng.range(1, longest));
                truePeak8xRun(run, l.data() + from, r.data() + from, n, got.data() + from, bound);
                from += n;
            }
            for (int n = 0; n < kFrames; ++n) {
                const float a = want[std::size_t(n)], b = got[std::size_t(n)];
                ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b)))
                    << "seed " << seed << " bound " << bound << " runs up to " << longest << " frame " << n << ": "
                    << a << " vs " << b;
            }
        }
    }
}

}  // namespace
