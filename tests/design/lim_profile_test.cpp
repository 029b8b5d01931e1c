// The simulated limiter of the landing: without limiting it reads the take's gated loudness; with a
// ceiling it never reads louder, and more gain never reads quieter.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "analysis/Loudness.h"
#include "design/LimProfile.h"
#include "rack/dsp/TruePeakTable.h"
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

// A profile made a piece at a time from a take weighed elsewhere is the one weighed as the segments go,
// bit for bit, however the pieces cut the segments; a partial last segment is left out of both, but its
// samples count for the peak. A NaN never wins the peak.
TEST(LimProfile, PiecesOfAWeightedTakeGiveTheProfileAndThePeak) {
    for (const int rate : {48000, 44100, 8000}) {
        std::vector<float> x = takeAt(rate);
        x.resize(x.size() - 5);
        float loudest = 0.0f;
        for (const float v : x) loudest = std::max(loudest, std::fabs(v));
        x[x.size() / 3] = std::numeric_limits<float>::quiet_NaN();
        x[x.size() - 2] = -1.5f * loudest;  // in the partial last segment
        const qm::LimProfile plain = qm::limProfile(x, rate);
        // The mean squares against a take without the NaN (which the filter would carry on for ever).
        std::vector<float> clean(x);
        for (float& v : clean) v = std::isnan(v) ? 0.0f : v;
        const qm::LimProfile cleanProfile = qm::limProfile(clean, rate);
        const std::vector<float> weighted = qm::kWeightTake(clean, rate);
        for (const std::size_t piece : {x.size(), std::size_t{4096}, std::size_t{47}, std::size_t{1}}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, pieces of " << piece);
            qm::LimProfileMaker maker(rate, piece == 47 ? 0 : static_cast<std::int64_t>(x.size()));
            for (std::size_t i = 0; i < x.size(); i += piece) {
                const std::size_t n = std::min(piece, x.size() - i);
                maker.add(x.data() + i, weighted.data() + i, static_cast<std::int64_t>(n));
            }
            EXPECT_EQ(maker.peak(), 1.5f * loudest);
            const qm::LimProfile made = maker.finish();
            ASSERT_EQ(made.peaks.size(), plain.peaks.size());
            const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
            for (std::size_t j = 0; j < made.peaks.size(); ++j) {
                ASSERT_EQ(bits(made.peaks[j]), bits(plain.peaks[j])) << j;
                ASSERT_EQ(bits(made.meanSquares[j]), bits(cleanProfile.meanSquares[j])) << j;
            }
            EXPECT_EQ(made.segmentSeconds, plain.segmentSeconds);
            EXPECT_EQ(made.segmentsPer100Ms, plain.segmentsPer100Ms);
        }
    }
}

}  // namespace

// The take's true peak as the safety limiter's detector reads it, looked for only around its loudest
// segments: the same as interpolating every frame, wherever the peak sits (at the start, across a
// segment's edge, in the partial last segment); a quarter-rate sine sampled 45 degrees off its crests
// shows the 3 dB a sample peak misses.
TEST(LimProfile, TheTakesTruePeakIsFoundAroundItsLoudestSegments) {
    const double rate = 48000.0;
    const auto everyFrame = [](const std::vector<float>& x) {
        std::vector<float> padded(x), out(x.size() + qm::kTruePeakDelayFrames);
        padded.resize(out.size(), 0.0f);
        qm::TruePeakState state;
        float best = 0.0f;
        for (std::size_t i = 0; i < padded.size(); i += 64) {
            const int n = static_cast<int>(std::min<std::size_t>(64, padded.size() - i));
            qm::truePeak8xRun(state, padded.data() + i, padded.data() + i, n, out.data() + i, 0.0f);
        }
        for (const float v : out) best = std::max(best, v);
        return best;
    };
    struct Case {
        const char* what;
        std::size_t length, burstAt;
    };
    const Case cases[] = {{"in the middle", 96000, 40000}, {"at the start", 96000, 0},
                          {"across a segment's edge", 96000, 48 * 700 - 5}, {"in the partial last segment", 96030, 96010}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> x = test::pinkNoise(c.length, 0.01, 11);
        for (std::size_t i = c.burstAt; i < std::min(c.length, c.burstAt + 16); ++i)
            x[i] += 0.5f * static_cast<float>(std::sin(M_PI / 2.0 * static_cast<double>(i - c.burstAt) + M_PI / 4.0));
        const qm::LimProfile p = qm::limProfile(x, rate);
        float samplePeak = 0.0f;
        for (const float v : x) samplePeak = std::max(samplePeak, std::fabs(v));
        const float truePeak = qm::takeTruePeak(x, p, samplePeak, rate);
        EXPECT_FLOAT_EQ(truePeak, everyFrame(x));
        if (c.burstAt + 16 <= c.length && c.burstAt > 0) {
            EXPECT_GT(truePeak, 1.3f * samplePeak);
        }
    }
    const std::vector<float> silence(4800, 0.0f);
    EXPECT_EQ(qm::takeTruePeak(silence, qm::limProfile(silence, rate), 0.0f, rate), 0.0f);
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(qm::takeTruePeak(silence, qm::limProfile(silence, rate), inf, rate), inf);
}
