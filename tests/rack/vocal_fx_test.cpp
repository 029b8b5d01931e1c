// Tempo-synced vocal effects: the beat clock and the host transport, lane cycles and step patterns, the
// auto filters, auto pan and auto fade measured on generated tones and steady levels, plus the shared
// module checks. 120 BPM, 4/4 and 48 kHz unless a case says otherwise: a beat is 24000 frames, a bar
// 96000, a step of a one-bar lane 6000.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "rack/VocalFx.h"
#include "support/ModuleChecks.h"
#include "support/RackModuleRun.h"
#include "support/Signals.h"

namespace {

using qm::suite::VocalFx;

using test::kRate;
constexpr int kBeat = 24000;
constexpr int kBar = 96000;
constexpr int kStep = 6000;
constexpr double kBeatsPerFrame = 1.0 / kBeat;

using Rows = std::initializer_list<std::pair<int, float>>;

// Prepared at 48 kHz, the rows applied, switched on with the fade done; 120 BPM 4/4 from position 0.
std::unique_ptr<VocalFx> makeFx(Rows rows) {
    auto m = std::make_unique<VocalFx>();
    m->prepare(kRate);
    m->settings = test::suiteSettings(rows);
    m->ramp.target = m->ramp.current = 1.0f;
    return m;
}

// Output level over [from, from + n) relative to the input's, in dB.
double gainDb(const std::vector<float>& out, const std::vector<float>& in, std::size_t from, std::size_t n) {
    return test::rmsDb(out.data() + from, n) - test::rmsDb(in.data() + from, n);
}

double fxDb(double linear) { return 20.0 * std::log10(std::max(linear, 1e-12)); }

// Runs silence until the tick at `frame` (a multiple of 16) is the last one decided.
void runToTick(VocalFx& m, std::size_t& done, std::size_t frame) {
    std::vector<float> l(256), r(256);
    const std::size_t until = frame + VocalFx::kTickFrames;
    while (done < until) {
        const int n = int(std::min<std::size_t>(256, until - done));
        std::fill(l.begin(), l.end(), 0.0f);
        std::fill(r.begin(), r.end(), 0.0f);
        m.process({l.data(), r.data()}, n);
        done += std::size_t(n);
    }
}

TEST(VocalFxAutoLowPass, CutsOncePerBarAtTheSamePlaceAndRecovers) {
    auto m = makeFx({{VocalFx::kRowLowPassOn, 1}, {VocalFx::kRowLowPassFrom, 80}, {VocalFx::kRowLowPassTo, 80},
                     {VocalFx::kRowLowPassSteps, 1}});
    const std::size_t frames = 3 * kBar;
    const auto in = test::sine(2000.0, kRate, frames, 0.5);
    auto l = in, r = in;
    test::runPieces(*m, l, r);

    std::vector<long> starts;
    for (int bar = 0; bar < 3; ++bar) {
        SCOPED_TRACE(testing::Message() << "bar " << bar);
        const std::size_t b = std::size_t(bar) * kBar;
        // The output equals the input until the cut begins.
        std::size_t first = bar == 0 ? 0 : b - 2000;
        while (first < b + kStep && l[first] == in[first]) ++first;
        starts.push_back(long(first) - long(b));
        // 480 frames hold whole periods of 2 kHz.
        for (std::size_t w = b + 1920; w + 480 <= b + kStep; w += 480) EXPECT_LE(gainDb(l, in, w, 480), -20.0) << w;
        for (std::size_t w = b + kStep + 2400; w + 480 <= b + kBar; w += 480)
            ASSERT_NEAR(gainDb(l, in, w, 480), 0.0, 0.5) << w;
        EXPECT_EQ(l, r);
    }
    for (long s : starts) {
        EXPECT_GE(s, 0);
        EXPECT_LE(s, 16);
        EXPECT_NEAR(s, starts[0], 16);
    }
}

TEST(VocalFxAutoLowPass, SweepCrossesMinus3dBWhereTheLogSweepSaysAcrossTheBar) {
    // "Sweep" 18000 -> 400 Hz over one bar at Q 0.707: at x of the bar the -3 dB point lies within
    // +-10 % of 2^(log2 18000 + (log2 400 - log2 18000) x): a tone 10 % below passes with less than
    // 3 dB of loss, a tone 10 % above loses more.
    for (double x : {0.25, 0.5, 0.75}) {
        const double expected = std::exp2(std::log2(18000.0) + (std::log2(400.0) - std::log2(18000.0)) * x);
        const std::size_t at = std::size_t(x * kBar);
        for (double factor : {0.9, 1.1}) {
            SCOPED_TRACE(testing::Message() << "x " << x << ", tone " << factor << " x " << expected << " Hz");
            auto m = makeFx({{VocalFx::kRowLowPassOn, 1}, {VocalFx::kRowLowPassRes, 0.707f}});
            const auto in = test::sine(expected * factor, kRate, at + 240, 0.5);
            auto l = in, r = in;
            test::runPieces(*m, l, r);
            const double g = gainDb(l, in, at - 240, 480);
            if (factor < 1.0) EXPECT_GT(g, -3.0);
            else EXPECT_LT(g, -3.0);
        }
    }
}

TEST(VocalFxPatterns, LaneCyclesStepsAndRuns) {
    struct Case {
        const char* what;
        float length;   // "vfx_len"
        float pattern;  // "alp_steps"
        std::size_t frame;
        bool active;
        float fraction;     // run fraction, or -1 without a run
        std::int64_t runId;  // cycle x 16 + first step of the run, -1 without
    };
    const Case cases[] = {
        {"pattern 0: the whole cycle", 1, 0, 50000, true, -1, -1},
        {"pattern 1: step 0", 1, 1, 160, true, 160.0f / kStep, 0},
        {"pattern 1: not step 1", 1, 1, kStep + 160, false, -1, -1},
        {"pattern 1: step 0 of bar 2", 1, 1, kBar + 160, true, 160.0f / kStep, 16},
        {"bits 3-5: start of the run", 1, 0x38, 3 * kStep, true, 0.0f, 3},
        {"bits 3-5: middle of the run", 1, 0x38, 3 * kStep + 9008, true, 9008.0f / (3 * kStep), 3},
        {"bits 3-5: end of the run", 1, 0x38, 6 * kStep - 16, true, 1.0f - 16.0f / (3 * kStep), 3},
        {"bits 3-5: step 6", 1, 0x38, 6 * kStep, false, -1, -1},
        {"steps 15 and 0: step 15", 1, 0x8001, 15 * kStep + 3008, true, 3008.0f / kStep, 15},
        {"steps 15 and 0: a new run at step 0", 1, 0x8001, kBar, true, 0.0f, 16},
        {"2 bars: steps of 12000", 2, 1, 11984, true, 11984.0f / 12000, 0},
        {"2 bars: step 1", 2, 1, 12000, false, -1, -1},
        {"2 bars: not in bar 2", 2, 1, kBar + 160, false, -1, -1},
        {"2 bars: again in bar 3", 2, 1, 2 * kBar + 160, true, 160.0f / 12000, 16},
        {"1/2 bar: second half bar", 0, 1, kBar / 2 + 160, true, 160.0f / 3000, 16},
        {"4 bars: cycle 1 starts at bar 5", 3, 1, 4 * kBar, true, 0.0f, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = makeFx({{VocalFx::kRowLaneLength, c.length}, {VocalFx::kRowLowPassOn, 1},
                         {VocalFx::kRowLowPassSteps, c.pattern}});
        std::size_t done = 0;
        runToTick(*m, done, c.frame);
        const VocalFx::LaneState& lane = m->lane(VocalFx::kLowPass);
        EXPECT_EQ(lane.active, c.active);
        EXPECT_EQ(lane.runId, c.runId);
        if (c.fraction >= 0.0f) {
            EXPECT_NEAR(lane.runFraction, c.fraction, 1e-5);
        }
        EXPECT_FALSE(m->lane(VocalFx::kHighPass).active) << "a lane that is off";
    }
}

TEST(VocalFxPatterns, SweepFollowsTheRunFraction) {
    // Bits 3-5 with "Sweep" 18000 -> 400 Hz: the cutoff starts at 18 kHz at step 3 and reaches 400 Hz at
    // the end of step 5, rising linearly in log frequency in between (up to the 6 ms glide's lag).
    auto m = makeFx({{VocalFx::kRowLowPassOn, 1}, {VocalFx::kRowLowPassSteps, 0x38}});
    const double from = std::log2(18000.0), to = std::log2(400.0);
    std::size_t done = 0;
    double previous = from + 1.0;
    for (std::size_t frame = 3 * kStep; frame < 6 * kStep; frame += 1024) {
        runToTick(*m, done, frame);
        const double x = double(frame - 3 * kStep) / (3 * kStep);
        const double cutoff = m->cutoffLog2(VocalFx::kLowPass);
        EXPECT_NEAR(cutoff, from + (to - from) * x, 0.12) << frame;  // the glide lags 6 ms at 15 octaves/s
        EXPECT_LT(cutoff, previous) << frame;
        previous = cutoff;
    }
    runToTick(*m, done, 6 * kStep + 4800);
    EXPECT_NEAR(m->cutoffLog2(VocalFx::kLowPass), std::log2(20000.0), 0.01) << "resting wide open after the run";
}

TEST(VocalFxTransport, LanesFollowTheHostPositionThroughALoopJump) {
    // "Chop" over one bar at full depth: the first half bar passes, the second is silent. The host
    // plays beats 1..3.5, then loops back to beat 1 and plays on.
    auto m = makeFx({{VocalFx::kRowFadeOn, 1}, {VocalFx::kRowFadeShape, VocalFx::kChop}, {VocalFx::kRowFadeRate, 2}});
    const int block = 256;
    double host = 1.0;
    double sinceJump = 0.0;
    for (int k = 0; k < 600; ++k) {
        if (host >= 3.5) {
            host = 1.0;
            sinceJump = 0.0;
        }
        m->transport.positionBeats = host;
        m->transport.barStartBeats = 4.0 * std::floor(host / 4.0);
        std::vector<float> l(block, 0.5f), r(block, 0.5f);
        m->process({l.data(), r.data()}, block);
        const double end = host + (block - 1) * kBeatsPerFrame;
        const double inBar = std::fmod(end, 4.0);
        // Away from the half-bar edge and the jump, the level is what the host position says.
        if (std::fabs(inBar - 2.0) > 0.05 && sinceJump > 0.05) {
            const float want = inBar < 2.0 ? 0.5f : 0.0f;
            ASSERT_NEAR(l[block - 1], want, 0.01f) << "block " << k << ", beat " << end;
            ASSERT_EQ(l[block - 1], r[block - 1]);
        }
        host += block * kBeatsPerFrame;
        sinceJump += block * kBeatsPerFrame;
    }
}

TEST(VocalFxTransport, UnusablePositionRestartsTheClockAtZero) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), 1e10, -1e10,
                          std::numeric_limits<double>::infinity()};
    for (double position : bad) {
        SCOPED_TRACE(testing::Message() << "position " << position);
        auto m = makeFx({{VocalFx::kRowLowPassOn, 1}, {VocalFx::kRowLowPassShape, VocalFx::kSine},
                         {VocalFx::kRowFadeOn, 1}, {VocalFx::kRowFadeShape, VocalFx::kTremolo}});
        m->transport.positionBeats = position;
        m->transport.barStartBeats = position;
        auto l = test::sine(300.0, kRate, 256, 0.5), r = l;
        m->process({l.data(), r.data()}, 256);
        EXPECT_NEAR(m->transport.positionBeats, 256 * kBeatsPerFrame, 1e-12);
        EXPECT_EQ(m->transport.barStartBeats, 0.0);
        EXPECT_EQ(m->cycleIndex(), 0);
        for (float v : l) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(VocalFxTransport, GuardsTempoAndSignatureFromAnyCaller) {
    // Tempo held to 20..400 (120 when not a number), a signature field outside 1..64 counts as 4.
    struct Case {
        double tempo;
        int numerator, denominator;
        double beatsPerBlock;  // the clock's advance over 1024 frames
        std::int64_t cycleAfter4Beats;
    };
    const Case cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 0, 4, 1024.0 * 120 / 60 / kRate, 1},
        {1e9, 4, 65, 1024.0 * 400 / 60 / kRate, 1},
        {-5.0, 7, 8, 1024.0 * 20 / 60 / kRate, 1},  // 7/8: a bar of 3.5 beats
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tempo << " BPM, " << c.numerator << "/" << c.denominator);
        auto m = makeFx({});
        m->transport.tempoBpm = c.tempo;
        m->transport.numerator = c.numerator;
        m->transport.denominator = c.denominator;
        std::vector<float> l(1024), r(1024);
        m->process({l.data(), r.data()}, 1024);
        EXPECT_NEAR(m->transport.positionBeats, c.beatsPerBlock, 1e-12);
        m->transport.positionBeats = 4.0;
        m->process({l.data(), r.data()}, 16);
        EXPECT_EQ(m->cycleIndex(), c.cycleAfter4Beats);
    }
}

TEST(VocalFxClock, RunsWhileOffSoThatReEnablingLandsInTheRightStep) {
    auto m = makeFx({{VocalFx::kRowLowPassOn, 1}, {VocalFx::kRowLowPassFrom, 80}, {VocalFx::kRowLowPassTo, 80},
                     {VocalFx::kRowLowPassSteps, 1 << 5}});
    m->ramp.target = m->ramp.current = 0.0f;
    const std::size_t offFrames = kBar + 4 * kStep + 1000;  // into step 4 of bar 2, in uneven blocks
    const auto in = test::sine(2000.0, kRate, offFrames + 2 * kStep, 0.5);
    auto l = in, r = in;
    test::runPieces(*m, l, r, 0, offFrames, 300);
    EXPECT_EQ(l, in) << "off: untouched";
    EXPECT_NEAR(m->transport.positionBeats, double(offFrames) * kBeatsPerFrame, 1e-9);

    // Switched on as the rack does: reset, then the fade-in.
    m->reset();
    m->ramp.target = 1.0f;
    test::runPieces(*m, l, r, offFrames, in.size());
    const std::size_t step5 = kBar + 5 * kStep;
    EXPECT_NEAR(gainDb(l, in, step5 - 960, 960), 0.0, 0.1) << "step 4 passes";
    EXPECT_LT(gainDb(l, in, step5 + 1920, 960), -20.0) << "step 5 is cut";
}

TEST(VocalFxAutoPan, BeatWalkVisitsFourPlacesAcrossTheBar) {
    auto m = makeFx({{VocalFx::kRowPanOn, 1}, {VocalFx::kRowPanShape, VocalFx::kBeatWalk},
                     {VocalFx::kRowPanDepth, 100}});
    const std::vector<float> in(2 * kBar, 0.5f);
    auto l = in, r = in;
    test::runPieces(*m, l, r);
    const double pans[4] = {-1.0, -1.0 / 3.0, 1.0 / 3.0, 1.0};
    for (int beat = 0; beat < 8; ++beat) {
        SCOPED_TRACE(testing::Message() << "beat " << beat);
        const double theta = (pans[beat % 4] + 1.0) * M_PI / 4.0;
        const std::size_t mid = std::size_t(beat) * kBeat + kBeat / 2;
        const double wantL = std::sqrt(2.0) * std::cos(theta), wantR = std::sqrt(2.0) * std::sin(theta);
        for (auto [got, want] : {std::pair{l[mid], wantL}, std::pair{r[mid], wantR}}) {
            if (want > 1e-3) EXPECT_NEAR(fxDb(got / 0.5), fxDb(want), 0.2);
            else EXPECT_LT(std::fabs(got), 1e-4);
        }
    }
}

TEST(VocalFxAutoPan, SixEightBeatIsADottedQuarter) {
    // "Square" at "1 beat" in 6/8: left for the first half of each dotted quarter, right for the second;
    // the pan crosses the centre toward the right every 1.5 quarter notes.
    auto m = makeFx({{VocalFx::kRowPanOn, 1}, {VocalFx::kRowPanSig, 5}, {VocalFx::kRowPanRate, 4},
                     {VocalFx::kRowPanShape, VocalFx::kPanSquare}, {VocalFx::kRowPanDepth, 100}});
    const std::vector<float> in(6 * kBeat, 0.5f);
    auto l = in, r = in;
    test::runPieces(*m, l, r);
    std::vector<std::size_t> crossings;
    for (std::size_t i = 1; i < in.size(); ++i)
        if (l[i - 1] > r[i - 1] && l[i] <= r[i]) crossings.push_back(i);
    ASSERT_GE(crossings.size(), 3u);
    for (std::size_t k = 1; k < crossings.size(); ++k)
        EXPECT_NEAR(double(crossings[k] - crossings[k - 1]), 1.5 * kBeat, 16.0);
}

TEST(VocalFxAutoFade, TremoloAtAQuarterNote) {
    auto m = makeFx({{VocalFx::kRowFadeOn, 1}, {VocalFx::kRowFadeShape, VocalFx::kTremolo}, {VocalFx::kRowFadeRate, 4},
                     {VocalFx::kRowFadeDepth, 100}});
    const std::vector<float> in(2 * kBar, 0.5f);
    auto l = in, r = in;
    test::runPieces(*m, l, r);
    for (int beat = 0; beat < 8; ++beat) {
        SCOPED_TRACE(testing::Message() << "beat " << beat);
        const auto begin = l.begin() + std::ptrdiff_t(beat) * kBeat;
        const auto low = std::min_element(begin, begin + kBeat);
        EXPECT_LE(fxDb(*low / 0.5), -30.0);
        // The dip sits mid-beat (0.5 + 0.5 cos 2 pi x is 0 at x = 1/2), behind the 2.5 ms glide.
        EXPECT_NEAR(double(low - begin), kBeat / 2 + 120, 200.0);
        EXPECT_NEAR(fxDb(*(begin + 100) / 0.5), 0.0, 0.1) << "full level at the beat";
    }
}

TEST(VocalFxAutoFade, ShapesWithAPatternFollowTheRun) {
    // "Fade Out" over the run of steps 2..3: full level at its start, (1 - x)^2 half way, then
    // back to full level once the run is over.
    auto m = makeFx({{VocalFx::kRowFadeOn, 1}, {VocalFx::kRowFadeShape, VocalFx::kFadeOut},
                     {VocalFx::kRowFadeSteps, 0x0C}});
    const std::vector<float> in(kBar, 0.5f);
    auto l = in, r = in;
    test::runPieces(*m, l, r);
    EXPECT_NEAR(l[2 * kStep + 32], 0.5f, 0.002f);
    EXPECT_NEAR(l[3 * kStep], 0.5f * 0.25f, 0.01f);  // behind the 2.5 ms glide
    EXPECT_EQ(l[5 * kStep], 0.5f);
}

TEST(VocalFx, EveryLaneOffPassesTheInputExactly) {
    // Also after lanes have run and been switched off again, and during the fade-in.
    auto m = makeFx({{VocalFx::kRowFadeOn, 1}, {VocalFx::kRowFadeShape, VocalFx::kTremolo}, {VocalFx::kRowFadeRate, 7},
                     {VocalFx::kRowPanOn, 1}, {VocalFx::kRowLowPassOn, 1}, {VocalFx::kRowHighPassOn, 1}});
    m->ramp.current = 0.3f;
    auto l = test::pinkNoise(kBar, 0.2, 3), r = test::pinkNoise(kBar, 0.2, 4);
    test::runPieces(*m, l, r);
    for (int row : {VocalFx::kRowFadeOn, VocalFx::kRowPanOn, VocalFx::kRowLowPassOn, VocalFx::kRowHighPassOn})
        m->settings[row] = 0.0f;
    l = test::pinkNoise(kBar, 0.2, 5);
    r = test::pinkNoise(kBar, 0.2, 6);
    test::runPieces(*m, l, r, 0, kBar / 2);  // the lanes fade out
    const auto inL = l, inR = r;
    test::runPieces(*m, l, r, kBar / 2, kBar);
    EXPECT_EQ(l, inL);
    EXPECT_EQ(r, inR);

    auto fresh = makeFx({});
    fresh->ramp.current = 0.0f;  // fading in
    const auto in = test::pinkNoise(4096, 0.2, 7);
    auto a = in, b = in;
    test::runPieces(*fresh, a, b);
    EXPECT_EQ(a, in);
}

TEST(VocalFxRandom, HashOfTheCycleIdIsTheSameOnEveryTarget) {
    // The hash, worked out here in 64-bit arithmetic and reduced to 32 bits at each step.
    const auto hash = [](std::int64_t id, std::uint64_t salt) {
        std::uint64_t z = (salt - (std::uint64_t(id) & 0xFFFFFFFFu) * 1640531535u) & 0xFFFFFFFFu;
        z ^= z >> 16;
        z = (z * 2146121005u) & 0xFFFFFFFFu;
        z ^= z >> 15;
        z = (z * 0x846ca68bu) & 0xFFFFFFFFu;
        return double((z >> 8) ^ (z >> 24)) / 16777216.0;
    };
    // "1/16" filter rate: the cycle id is q + 64 m (q the quarter beat in the bar, m the bar), so a
    // position near 1e9 beats gives ids near 1.6e10, beyond 2^32.
    struct Case {
        double position;
        std::int64_t id;
    };
    const Case cases[] = {{0.0, 0}, {0.3, 1}, {4.0, 64}, {1.0e9 - 3.9, 15999999936LL + 0}, {987654321.6, 15802469120LL + 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "position " << c.position << ", id " << c.id);
        auto m = makeFx({{VocalFx::kRowLowPassOn, 1}, {VocalFx::kRowLowPassShape, VocalFx::kRandom},
                         {VocalFx::kRowLowPassRate, 7}, {VocalFx::kRowLowPassFrom, 80}, {VocalFx::kRowLowPassTo, 20000},
                         {VocalFx::kRowHighPassOn, 1}, {VocalFx::kRowHighPassShape, VocalFx::kRandom},
                         {VocalFx::kRowHighPassRate, 7}, {VocalFx::kRowHighPassFrom, 20}, {VocalFx::kRowHighPassTo, 8000},
                         {VocalFx::kRowPanOn, 1}, {VocalFx::kRowPanShape, VocalFx::kPanRandom}, {VocalFx::kRowPanRate, 6},
                         {VocalFx::kRowPanDepth, 100}});
        m->transport.positionBeats = c.position;
        std::vector<float> l(16), r(16);
        m->process({l.data(), r.data()}, 16);
        const double lp = std::log2(80.0) + (std::log2(20000.0) - std::log2(80.0)) * hash(c.id, 76);
        const double hp = std::log2(20.0) + (std::log2(8000.0) - std::log2(20.0)) * hash(c.id, 72);
        // A filter coming in from silence takes its target at once.
        EXPECT_NEAR(m->cutoffLog2(VocalFx::kLowPass), lp, 1e-5);
        EXPECT_NEAR(m->cutoffLog2(VocalFx::kHighPass), hp, 1e-5);
        EXPECT_NEAR(m->panTarget(), 2.0 * hash(c.id, 80) - 1.0, 1e-6);
        EXPECT_EQ(VocalFx::randomValue(c.id, 76), float(hash(c.id, 76)));
    }
}

// Frequency from the upward zero crossings in [from, to), interpolated between samples.
double crossingHz(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double first = -1.0, last = -1.0;
    int count = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double t = double(i - 1) + double(x[i - 1]) / (double(x[i - 1]) - double(x[i]));
            if (first < 0.0) first = t;
            last = t;
            ++count;
        }
    }
    return count > 1 ? (count - 1) * kRate / (last - first) : 0.0;
}

TEST(VocalFxStutter, RepeatsTheSliceCapturedAtTheRunStartWithGateEdgesAndDecay) {
    // "1/16" (a quarter beat, 6000 frames) over the run of steps 3..5: the slice captured at step 3 plays
    // three times, at 0, -6 and -12 dB, each silent after its first half (gate 50 %) with 96-frame edges;
    // from step 6 the voice is back.
    auto m = makeFx({{VocalFx::kRowStutterOn, 1}, {VocalFx::kRowStutterDiv, 3}, {VocalFx::kRowStutterGate, 50},
                     {VocalFx::kRowStutterDecay, 6}, {VocalFx::kRowStutterSteps, 0x38}});
    const auto in = test::whiteNoise(kBar / 2, 0.3, 5);
    auto l = in, r = test::whiteNoise(kBar / 2, 0.3, 6);
    const auto inR = r;
    test::runPieces(*m, l, r);
    const std::size_t start = 3 * kStep;
    for (std::size_t i = 0; i < start; ++i) ASSERT_EQ(l[i], in[i]) << i;
    for (int q = 1; q <= 2; ++q) {
        SCOPED_TRACE(testing::Message() << "repeat " << q);
        const std::size_t at = start + std::size_t(q) * kStep;
        EXPECT_NEAR(test::rmsDb(l.data() + at + 96, 2808) - test::rmsDb(in.data() + start + 96, 2808), -6.0 * q, 0.1);
        const double g = std::pow(10.0, -6.0 * q / 20.0);
        for (std::size_t t = 96; t < 2904; t += 401) {
            EXPECT_NEAR(l[at + t], in[start + t] * g, 1e-3 * std::fabs(in[start + t] * g) + 1e-7) << t;
            EXPECT_NEAR(r[at + t], inR[start + t] * g, 1e-3 * std::fabs(inR[start + t] * g) + 1e-7) << t;
        }
        EXPECT_NEAR(l[at + 48], in[start + 48] * g * 0.5, 1e-3 * std::fabs(in[start + 48]) + 1e-7) << "rising edge";
        EXPECT_NEAR(l[at + 2952], in[start + 2952] * g * 0.5, 1e-3 * std::fabs(in[start + 2952]) + 1e-7)
            << "falling edge";
        for (std::size_t t = 3000; t < 6000; ++t) ASSERT_EQ(l[at + t], 0.0f) << "gated, frame " << t;
    }
    for (std::size_t i = 6 * kStep + 1000; i < in.size(); ++i) ASSERT_EQ(l[i], in[i]) << i;
}

TEST(VocalFxTape, LengthsAndCurveFromTheSettings) {
    struct Case {
        const char* what;
        double tempo;
        int div, time;
        float curve;
        int slice, stop;
        float exponent;
    };
    // The capture holds 2 s + 8 frames; a stop is at most 6 s.
    const Case cases[] = {
        {"120 BPM", 120.0, 6, 4, 50, 1500, 96000, 1.41421356f},
        {"20 BPM: a 1/4 slice capped at the capacity - 4", 20.0, 0, 2, 0, 96004, 144000, 0.5f},
        {"60 BPM: a 2-bar stop capped at 6 s", 60.0, 3, 5, 100, 12000, 288000, 4.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = makeFx({{VocalFx::kRowStutterOn, 1}, {VocalFx::kRowStutterDiv, float(c.div)}, {VocalFx::kRowTapeOn, 1},
                         {VocalFx::kRowTapeTime, float(c.time)}, {VocalFx::kRowTapeCurve, c.curve}});
        m->transport.tempoBpm = c.tempo;
        std::vector<float> l(16), r(16);
        m->process({l.data(), r.data()}, 16);
        EXPECT_EQ(m->stutterCapacity(), 96008);
        EXPECT_EQ(m->stutterSlice(), c.slice);
        EXPECT_EQ(m->tapeStopLength(), c.stop);
        EXPECT_NEAR(m->tapeExponent(), c.exponent, 1e-5f);
        EXPECT_EQ(m->tapeState(), VocalFx::kTapeStopping);
    }
}

TEST(VocalFxTape, StopSlowsTheToneAlongTheCurveToSilence) {
    // "1 bar" (2 s), curve 50: speed (1 - t / 2 s)^1.414, the 1 kHz tone read at that speed.
    auto m = makeFx({{VocalFx::kRowTapeOn, 1}, {VocalFx::kRowTapeTime, 4}});
    const auto in = test::sine(1000.0, kRate, kBar + 4800, 0.5);
    auto l = in, r = in;
    test::runPieces(*m, l, r);
    for (std::size_t from = 1200; from < kBar; from += 2400) {
        const double t = (from + 1200.0) / kRate;
        const double want = 1000.0 * std::pow(1.0 - t / 2.0, std::sqrt(2.0));
        if (want < 50.0) break;
        // Over 2400 frames the speed changes by up to 8 % near the end: the window's own spread.
        const double got = crossingHz(l, from, from + 2400);
        EXPECT_NEAR(got / want, 1.0, 0.05) << "at " << t << " s";
    }
    EXPECT_LT(test::peakAbs(l.data() + 94000, 2000), 0.025) << "fading with the speed";
    for (std::size_t i = kBar; i < l.size(); ++i) ASSERT_EQ(l[i], 0.0f) << "stopped, frame " << i;
}

TEST(VocalFxTape, StartRampsOverItsLengthThenReturnsToTheVoice) {
    // Steps 0..3 stop the tape within a quarter beat; from step 4 it starts again.
    struct Case {
        const char* what;
        float start;
        std::size_t releaseFrom, releaseFrames;
    };
    const Case cases[] = {{"1/4: a beat of ramp, 20 ms back", 3, 2 * kBeat, 960},
                          {"Instant: 8 ms back", 0, kBeat, 384}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = makeFx({{VocalFx::kRowTapeOn, 1}, {VocalFx::kRowTapeTime, 0}, {VocalFx::kRowTapeStart, c.start},
                         {VocalFx::kRowTapeSteps, 0x000F}});
        std::size_t done = 0;
        runToTick(*m, done, kBeat - 16);
        EXPECT_EQ(m->tapeSpeed(), 0.0f);
        if (c.start > 0) {
            for (double x : {0.25, 0.5, 0.75}) {
                runToTick(*m, done, kBeat + std::size_t(x * kBeat));
                EXPECT_EQ(m->tapeState(), VocalFx::kTapeStarting);
                EXPECT_NEAR(m->tapeSpeed(), std::pow(x, std::sqrt(2.0)), 1e-3) << x;
            }
        }
        runToTick(*m, done, c.releaseFrom + c.releaseFrames - 32);
        EXPECT_EQ(m->tapeState(), VocalFx::kTapeReleasing);
        runToTick(*m, done, c.releaseFrom + c.releaseFrames + 16);
        EXPECT_EQ(m->tapeState(), VocalFx::kTapeIdle);
        EXPECT_EQ(m->tapeSpeed(), 1.0f);
        // Idle: the voice passes exactly.
        auto l = test::whiteNoise(4096, 0.3, 7), r = l;
        const auto in = l;
        test::runPieces(*m, l, r);
        EXPECT_EQ(l, in);
    }
}

TEST(VocalFxTape, HeldStopsStaySilentAndFinite) {
    // A quarter-beat stop in a 4-bar lane with pattern 0: the lane stays active for bars after it.
    for (float curve : {0.0f, 100.0f}) {
        SCOPED_TRACE(testing::Message() << "curve " << curve);
        auto m = makeFx({{VocalFx::kRowLaneLength, 3}, {VocalFx::kRowTapeOn, 1}, {VocalFx::kRowTapeTime, 0},
                         {VocalFx::kRowTapeCurve, curve}});
        auto l = test::sine(440.0, kRate, 2 * kBar, 0.5), r = l;
        test::runPieces(*m, l, r);
        EXPECT_EQ(m->tapeState(), VocalFx::kTapeStopping);
        for (std::size_t i = kBeat / 4 + 16; i < l.size(); ++i) ASSERT_EQ(l[i], 0.0f) << i;
    }
}

TEST(VocalFxTape, ReadsByAbsolutePositionAndNothingOlderThanAReset) {
    // Held at half speed from 4 frames back, the tape is the input resampled: a 1 kHz sine read at
    // input frame n0 - 4 + (k + 1) / 2 in frame k.
    const double hz = 1000.0;
    const std::size_t n0 = 4800, frames = 2400;
    auto m = makeFx({});
    const auto in = test::sine(hz, kRate, n0 + frames, 0.5);
    auto l = in, r = in;
    test::runPieces(*m, l, r, 0, n0);
    m->holdTapeSpeed(0.5f);
    test::runPieces(*m, l, r, n0, n0 + frames);
    for (std::size_t k = 0; k < frames; ++k) {
        const double at = double(n0) - 4.0 + 0.5 * double(k + 1);
        ASSERT_NEAR(l[n0 + k], 0.5 * std::sin(2.0 * M_PI * hz * at / kRate), 1e-3) << k;
    }

    // After a reset what the rings held counts as silence: a read of the past from there is silent.
    m->reset();
    m->holdTapeSpeed(0.5f);
    std::vector<float> quiet(256, 0.0f), quietR(256, 0.0f);
    m->process({quiet.data(), quietR.data()}, 256);
    EXPECT_EQ(test::peakAbs(quiet.data(), quiet.size()), 0.0);
}

TEST(VocalFxTape, ReplaysTheStutteredAudio) {
    // The tape sits after the stutter: held at speed 1 it is the stutter's output 3 frames late.
    const Rows rows = {{VocalFx::kRowStutterOn, 1}, {VocalFx::kRowStutterDiv, 6}, {VocalFx::kRowStutterGate, 60}};
    auto both = makeFx(rows), stutterOnly = makeFx(rows);
    both->holdTapeSpeed(1.0f);
    const auto in = test::whiteNoise(kBeat, 0.3, 8);
    auto a = in, b = in, ar = in, br = in;
    test::runPieces(*both, a, ar);
    test::runPieces(*stutterOnly, b, br);
    for (std::size_t i = 3; i < in.size(); ++i) ASSERT_NEAR(a[i], b[i - 3], 1e-6f) << i;
}

TEST(VocalFxBend, DropReachesItsIntervalAndTheVoiceIsDryBetweenRuns) {
    // 500 Hz holds six cycles in half the 24 ms span, so both taps agree.
    auto m = makeFx({{VocalFx::kRowBendOn, 1}, {VocalFx::kRowBendShape, VocalFx::kDrop}, {VocalFx::kRowBendDepth, 3},
                     {VocalFx::kRowBendTime, 3}, {VocalFx::kRowBendSteps, 0x00FF}});
    const auto in = test::sine(500.0, kRate, kBar, 0.5);
    auto l = in, r = in;
    test::runPieces(*m, l, r);
    const double want = 500.0 * std::pow(2.0, -3.0 / 12.0);  // 420.4 Hz
    EXPECT_NEAR(crossingHz(l, kBeat + 2400, 2 * kBeat - 100) / want, 1.0, 0.005);
    EXPECT_NEAR(crossingHz(r, kBeat + 2400, 2 * kBeat - 100) / want, 1.0, 0.005);
    // The run ends at step 8; once the 8 ms mix glide has faded the bend, the sine passes untouched.
    for (std::size_t i = 2 * kBeat + 4800; i < in.size(); ++i) ASSERT_EQ(l[i], in[i]) << i;
    EXPECT_EQ(m->bendMix(), 0.0f);
}

TEST(VocalFxBend, ShapesTimesAndDepth) {
    struct Case {
        const char* what;
        float shape, depth, time;
        std::size_t frame;
        float semitones;
    };
    const Case cases[] = {
        {"Drop at the end of its quarter note", VocalFx::kDrop, 3, 3, kBeat + 2400, -3.0f},
        {"Drop half way: -D h^1.5", VocalFx::kDrop, 3, 3, kBeat / 2, -3.0f * std::pow(0.5f, 1.5f)},
        {"depth 15 acts as 12", VocalFx::kDrop, 15, 3, kBeat + 2400, -12.0f},
        {"Rise half way: D (1 - (1 - h)^2)", VocalFx::kRise, 4, 3, kBeat / 2, 3.0f},
        {"Dip half way: -D", VocalFx::kDip, 4, 3, kBeat / 2, -4.0f},
        {"Scoop a tenth in: -D (1 - h)^3", VocalFx::kScoop, 4, 3, 2400, -4.0f * 0.729f},
        {"Wobble a quarter into its beat", VocalFx::kWobble, 4, 3, kBeat / 4, 2.0f},
        {"Wobble a quarter into the next beat", VocalFx::kWobble, 4, 3, kBeat + kBeat / 4, 2.0f},
        {"Wobble three quarters into the third beat", VocalFx::kWobble, 4, 3, 2 * kBeat + 3 * kBeat / 4, -2.0f},
        {"Run over the lane cycle without a pattern", VocalFx::kRise, 4, 0, kBar / 2, 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = makeFx({{VocalFx::kRowBendOn, 1}, {VocalFx::kRowBendShape, c.shape}, {VocalFx::kRowBendDepth, c.depth},
                         {VocalFx::kRowBendTime, c.time}});
        std::size_t done = 0;
        runToTick(*m, done, c.frame);
        // The semitones trail their target by the 2 ms glide: up to 0.04 st on these slopes.
        EXPECT_NEAR(m->bendSemitones(), c.semitones, 0.05f);
    }
}

TEST(VocalFx, AliasedBlockGetsTheLeftOfTwoEqualChannels) {
    const Rows rows = {{VocalFx::kRowLowPassOn, 1}, {VocalFx::kRowLowPassShape, VocalFx::kEnvelope},
                       {VocalFx::kRowHighPassOn, 1}, {VocalFx::kRowHighPassSteps, 0x0F0F},
                       {VocalFx::kRowPanOn, 1},      {VocalFx::kRowPanRate, 5},
                       {VocalFx::kRowFadeOn, 1},     {VocalFx::kRowFadeShape, VocalFx::kSwell},
                       {VocalFx::kRowFadeSteps, 0x3C3C}};
    auto stereo = makeFx(rows), mono = makeFx(rows);
    const auto in = test::pinkNoise(kBar, 0.3, 9);
    auto l = in, r = in, one = in;
    test::runPieces(*stereo, l, r);
    test::runPieces(*mono, one, one);
    EXPECT_EQ(one, l);
    EXPECT_NE(l, r) << "the pan moved the stereo pair";
}

TEST(VocalFx, PassesTheSharedModuleChecks) {
    // All seven lanes, with patterns and shapes that change often: a half-bar lane at 400 BPM, so that
    // stutters, tape stops and starts and bends begin and end within the material.
    test::ModuleHooks<VocalFx> hooks;
    hooks.prepare = [](VocalFx& m) {
        m.prepare(kRate);
        m.settings = test::suiteSettings({{VocalFx::kRowLaneLength, 0},
                                          {VocalFx::kRowLowPassOn, 1},
                                          {VocalFx::kRowLowPassShape, VocalFx::kEnvelope},
                                          {VocalFx::kRowLowPassRes, 8},
                                          {VocalFx::kRowHighPassOn, 1},
                                          {VocalFx::kRowHighPassShape, VocalFx::kRandom},
                                          {VocalFx::kRowHighPassRate, 7},
                                          {VocalFx::kRowHighPassSteps, 0x6F6F},
                                          {VocalFx::kRowPanOn, 1},
                                          {VocalFx::kRowPanShape, VocalFx::kPanSine},
                                          {VocalFx::kRowPanRate, 5},
                                          {VocalFx::kRowFadeOn, 1},
                                          {VocalFx::kRowFadeShape, VocalFx::kChop},
                                          {VocalFx::kRowFadeRate, 6},
                                          {VocalFx::kRowFadeSteps, 0x7E7E},
                                          {VocalFx::kRowStutterOn, 1},
                                          {VocalFx::kRowStutterDiv, 5},
                                          {VocalFx::kRowStutterDecay, 3},
                                          {VocalFx::kRowStutterSteps, 0x0F0F},
                                          {VocalFx::kRowTapeOn, 1},
                                          {VocalFx::kRowTapeTime, 0},
                                          {VocalFx::kRowTapeStart, 1},
                                          {VocalFx::kRowTapeSteps, 0x00F0},
                                          {VocalFx::kRowBendOn, 1},
                                          {VocalFx::kRowBendShape, VocalFx::kWobble},
                                          {VocalFx::kRowBendTime, 1},
                                          {VocalFx::kRowBendSteps, 0xC0C0}});
        m.transport.tempoBpm = 400.0;
        m.ramp.target = m.ramp.current = 1.0f;
    };
    hooks.process = [](VocalFx& m, float* const* ch, int n) { m.process({ch[0], ch[1]}, n); };
    hooks.clear = [](VocalFx& m) {
        m.reset();
        m.transport.positionBeats = m.transport.barStartBeats = 0.0;  // the clock runs on through a reset
    };
    hooks.switchOff = [](VocalFx& m) { m.ramp.target = m.ramp.current = 0.0f; };
    hooks.maxBlock = 256;
    hooks.recoversWithoutClear = true;
    test::runModuleChecks(hooks, test::moduleInput(2, kRate, 21));
}

}  // namespace
