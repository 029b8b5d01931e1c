// The tone-fit solver: damped least squares on known corrections (where the answer is exact up to the
// damping's pull), singular and empty systems, the design count per solve against a per-point reference
// solver (bit for bit), and the candidate generators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "design/ToneFitSolver.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/FusedArithmetic.h"
#include "support/Signals.h"

namespace {

using namespace qm;

using test::kRate;

// The analysis grid: twelfth-octave centres from 50 Hz to 0.46 x rate.
std::vector<double> analysisGrid(double rate) {
    std::vector<double> hz;
    for (int k = 0;; ++k) {
        const double f = static_cast<float>(50.0 * std::pow(2.0, k / 12.0));
        if (f > std::min(0.46 * rate, 20000.0)) break;
        hz.push_back(f);
    }
    return hz;
}

ToneFitBand bell(double hz, double q, double lower, double upper) {
    ToneFitBand b;
    b.type = kFitBell;
    b.hz = hz;
    b.q = q;
    b.lowerDb = lower;
    b.upperDb = upper;
    return b;
}

// A correction that the given bands can match exactly: their summed response at the given gains.
ToneFitData exactCorrection(const std::vector<ToneFitBand>& bands, const std::vector<double>& gains,
                            double fromHz, double toHz) {
    ToneFitData d;
    d.hz = analysisGrid(kRate);
    for (const double f : d.hz) {
        double sum = 0.0;
        for (std::size_t b = 0; b < bands.size(); ++b)
            sum += bandResponseDb(bands[b].type, kRate, bands[b].hz, bands[b].q, gains[b], f);
        const bool in = f >= fromHz && f <= toHz;
        d.c.push_back(in ? sum : 0.0);
        d.w.push_back(in ? (f >= 150.0 && f <= 7000.0 ? 1.0 : 0.7) : 0.0);
    }
    return d;
}

TEST(ToneFitSolver, BandResponseFollowsTheBiquadItDesigns) {
    // The band's own filter read through the textbook |H(e^jw)|, and the bell's gain at its centre.
    struct Case { int type; double hz, q, gain; };
    for (const Case c : {Case{0, 1000.0, 1.0, 6.0}, Case{0, 3000.0, 0.9, -4.0}, Case{1, 120.0, 0.7, 5.0},
                         Case{2, 10000.0, 0.7, -6.0}, Case{7, 800.0, 1.4, 3.0}}) {
        const BiquadCoeffs k = designBiquad(c.type == 1 || c.type == 2 ? c.type : 0, kRate, c.hz, c.q, c.gain);
        for (const double f : {40.0, 250.0, 1000.0, 4000.0, 15000.0})
            EXPECT_NEAR(bandResponseDb(c.type, kRate, c.hz, c.q, c.gain, f), k.magnitudeDb(kRate, f), 1e-9)
                << "type " << c.type << " at " << f;
        if (c.type != 1 && c.type != 2) {
            EXPECT_NEAR(bandResponseDb(c.type, kRate, c.hz, c.q, c.gain, c.hz), c.gain, 1e-6) << "centre";
        }
    }
}

TEST(ToneFitSolver, SettlesWhereTheDampingPutsIt) {
    FitGridCache grids;
    // One point at the bell's centre, where its response equals its gain: 6 / 1.06.
    {
        std::vector<ToneFitBand> bands{bell(1000.0, 1.0, -12.0, 12.0)};
        const ToneFitData d{{1000.0}, {6.0}, {1.0}};
        solveGains(bands, d, kRate, grids);
        EXPECT_NEAR(bands[0].gainDb, 6.0 / 1.06, 1e-4);
    }
    // The full grid with a correction the band matches exactly at +6 dB.
    {
        std::vector<ToneFitBand> bands{bell(1000.0, 1.0, -12.0, 12.0)};
        const ToneFitData d = exactCorrection(bands, {6.0}, 70.0, 16000.0);
        solveGains(bands, d, kRate, grids);
        EXPECT_NEAR(bands[0].gainDb, 6.0 / 1.06, 0.02 * 6.0 / 1.06);
    }
    // Three bands at once, each matched exactly (a shelf, a cut and a lift): each near its share.
    {
        std::vector<ToneFitBand> bands{bell(150.0, 0.7, -12.0, 12.0), bell(400.0, 1.4, -12.0, 12.0),
                                       bell(3500.0, 0.9, -12.0, 12.0)};
        bands[0].type = kFitLowShelf;
        const std::vector<double> exact{4.0, -5.0, 3.0};
        const ToneFitData d = exactCorrection(bands, exact, 70.0, 16000.0);
        solveGains(bands, d, kRate, grids);
        for (std::size_t b = 0; b < bands.size(); ++b)
            EXPECT_NEAR(bands[b].gainDb, exact[b] / 1.06, 0.05 * std::fabs(exact[b])) << "band " << b;
    }
}

TEST(ToneFitSolver, BoundsSingularAndEmptySystems) {
    FitGridCache grids;
    const ToneFitData sixAt1k = exactCorrection({bell(1000.0, 1.0, 0, 0)}, {6.0}, 70.0, 16000.0);
    // Bounds [0, 0] keep 0 whatever the data asks.
    {
        std::vector<ToneFitBand> bands{bell(1000.0, 1.0, 0.0, 0.0)};
        solveGains(bands, sixAt1k, kRate, grids);
        EXPECT_EQ(bands[0].gainDb, 0.0f);
    }
    // Two identical bands share the lift equally and both stop at their upper bound.
    {
        std::vector<ToneFitBand> bands{bell(1000.0, 1.0, -6.0, 2.0), bell(1000.0, 1.0, -6.0, 2.0)};
        solveGains(bands, sixAt1k, kRate, grids);
        EXPECT_EQ(bands[0].gainDb, bands[1].gainDb);
        EXPECT_LE(bands[0].gainDb, 2.0f);
        EXPECT_GT(bands[0].gainDb, 1.9f);
        std::vector<ToneFitBand> free{bell(1000.0, 1.0, -12.0, 12.0), bell(1000.0, 1.0, -12.0, 12.0)};
        solveGains(free, sixAt1k, kRate, grids);
        EXPECT_EQ(free[0].gainDb, free[1].gainDb);
        EXPECT_NEAR(free[0].gainDb + free[1].gainDb, 6.0 / 1.06, 0.3);
    }
    // Sensitivities too small to pivot on (points that barely count): no gain moves, nothing turns NaN.
    {
        std::vector<ToneFitBand> bands{bell(1000.0, 1.0, -12.0, 12.0), bell(3000.0, 0.9, -12.0, 12.0)};
        ToneFitData d = sixAt1k;
        for (double& w : d.w)
            if (w > 0.0) w = 1e-16;
        solveGains(bands, d, kRate, grids);
        EXPECT_EQ(bands[0].gainDb, 0.0f);
        EXPECT_EQ(bands[1].gainDb, 0.0f);
        EXPECT_TRUE(std::isfinite(fitCost(bands, d, kRate, grids)));
    }
    // Empty grid, or no fitted point: zero gains (clamped into their bounds) and cost 0.
    for (const ToneFitData& d : {ToneFitData{}, ToneFitData{{1000.0, 2000.0}, {5.0, 5.0}, {0.0, -1.0}}}) {
        std::vector<ToneFitBand> bands{bell(1000.0, 1.0, -12.0, 12.0), bell(3000.0, 1.0, 1.0, 3.0)};
        solveGains(bands, d, kRate, grids);
        EXPECT_EQ(bands[0].gainDb, 0.0f);
        EXPECT_EQ(bands[1].gainDb, 1.0f);
        EXPECT_EQ(fitCost(bands, d, kRate, grids), 0.0);
    }
}

// The solver as read point by point: every response designed afresh where it is read. moved counts the
// steps and bands whose gain differs from the step before (every band at the first); movedLast the
// bands whose solved gain differs from their last step's.
void referenceSolve(std::vector<ToneFitBand>& bands, const ToneFitData& d, std::int64_t& moved,
                    std::int64_t& movedLast) {
    const std::size_t n = bands.size(), m = d.size();
    for (ToneFitBand& b : bands) b.gainDb = 0.0f;
    std::vector<float> last(n);
    for (int step = 0; step < 10; ++step) {
        for (std::size_t b = 0; b < n; ++b) {
            if (step == 0 || std::memcmp(&last[b], &bands[b].gainDb, sizeof(float)) != 0) ++moved;
            last[b] = bands[b].gainDb;
        }
        std::vector<double> model(m, 0.0);
        std::vector<std::vector<double>> j(n, std::vector<double>(m, 0.0));
        for (std::size_t i = 0; i < m; ++i) {
            if (!(d.w[i] > 0.0)) continue;
            for (std::size_t b = 0; b < n; ++b) {
                const ToneFitBand& x = bands[b];
                const double r0 = bandResponseDb(x.type, kRate, x.hz, x.q, x.gainDb, d.hz[i]);
                const double r1 = bandResponseDb(x.type, kRate, x.hz, x.q, x.gainDb + 0.5, d.hz[i]);
                model[i] += r0;
                j[b][i] = 2.0 * (r1 - r0);
            }
        }
        std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
        for (std::size_t b = 0; b < n; ++b) {
            for (std::size_t h = 0; h < n; ++h)
                for (std::size_t i = 0; i < m; ++i)
                    if (d.w[i] > 0.0) a[b][h] += d.w[i] * j[b][i] * j[h][i];
            double r = 0.0;
            for (std::size_t i = 0; i < m; ++i)
                if (d.w[i] > 0.0) r += d.w[i] * j[b][i] * (d.c[i] - model[i]);
            const double s = a[b][b];
            a[b][b] = 1.06 * s;
            a[b][n] = r - 0.06 * s * bands[b].gainDb;
        }
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t p = k;
            for (std::size_t r = k + 1; r < n; ++r)
                if (std::fabs(a[r][k]) > std::fabs(a[p][k])) p = r;
            if (std::fabs(a[p][k]) < 1e-12) continue;
            std::swap(a[p], a[k]);
            for (std::size_t r = 0; r < n; ++r) {
                if (r == k) continue;
                const double f = a[r][k] / a[k][k];
                for (std::size_t c = 0; c <= n; ++c) a[r][c] -= f * a[k][c];
            }
        }
        for (std::size_t b = 0; b < n; ++b) {
            const double delta = std::fabs(a[b][b]) > 1e-12 ? a[b][n] / a[b][b] : 0.0;
            bands[b].gainDb = static_cast<float>(std::clamp(bands[b].gainDb + delta, bands[b].lowerDb, bands[b].upperDb));
        }
    }
    for (std::size_t b = 0; b < n; ++b)
        if (std::memcmp(&last[b], &bands[b].gainDb, sizeof(float)) != 0) ++movedLast;
}

// Six bands like the tone fit's, with bounds that bite.
std::vector<ToneFitBand> sixBands() {
    std::vector<ToneFitBand> bands{bell(140.0, 0.7, -8.0, 1.5), bell(212.0, 1.0, -3.0, 4.5),
                                   bell(380.0, 1.4, -8.0, 1.5), bell(1000.0, 1.5, -6.0, 2.0),
                                   bell(3500.0, 0.9, -5.0, 6.0), bell(12000.0, 0.7, -4.0, 7.0)};
    bands[0].type = kFitLowShelf;
    bands[5].type = kFitHighShelf;
    return bands;
}

// A correction no band matches exactly.
ToneFitData wavyCorrection() {
    ToneFitData d;
    d.hz = analysisGrid(kRate);
    for (const double f : d.hz) {
        const double x = std::log2(f / 1000.0);
        d.c.push_back(f < 80.0 || f > 16000.0 ? 0.0 : 3.0 * std::sin(1.7 * x) - 0.8 * x * x + (f > 9000.0 ? 2.0 : 0.0));
        d.w.push_back(f < 80.0 || f > 16000.0 ? 0.0 : (f < 180.0 ? 0.42 : 1.0));
    }
    return d;
}

TEST(ToneFitSolver, DesignsEachMovedBandTwicePerStepAndMatchesThePerPointReading) {
    std::vector<ToneFitBand> bands = sixBands();
    const ToneFitData d = wavyCorrection();
    std::vector<ToneFitBand> reference = bands;
    FitGridCache grids;
    std::int64_t designs = 0;
    const double cost = solveGains(bands, d, kRate, grids, &designs);
    std::int64_t moved = 0, movedLast = 0;
    referenceSolve(reference, d, moved, movedLast);
    // The bounds hold some bands still for steps on end: their responses are kept, not redesigned;
    // the solved cost reads again only the bands the last step moved.
    EXPECT_LT(moved, 6 * 10);
    EXPECT_EQ(designs, 2 * moved + movedLast);
    const double plainCost = fitCost(bands, d, kRate, grids);
    // The solver's running cost and a fresh reading part in the last bits where multiply-adds fuse.
    EXPECT_TRUE(test::sameOrFusedClose(cost, plainCost, 1e-12));
    for (std::size_t b = 0; b < bands.size(); ++b) {
        EXPECT_EQ(std::memcmp(&bands[b].gainDb, &reference[b].gainDb, sizeof(float)), 0)
            << "band " << b << ": " << bands[b].gainDb << " vs " << reference[b].gainDb;
        EXPECT_GE(bands[b].gainDb, bands[b].lowerDb);
        EXPECT_LE(bands[b].gainDb, bands[b].upperDb);
    }
    EXPECT_NE(bands[1].gainDb, 0.0f);
}

TEST(ToneFitSolver, AFirstStepMemoGivesTheGainsOfPlainSolves) {
    // A search's run of solves: one band tries shapes (the same Hz with another Q or type among them),
    // the others start from their own shapes each time.
    const ToneFitData d = wavyCorrection();
    struct Shape {
        int type;
        double hz, q;
    };
    const Shape tries[] = {{kFitBell, 380.0, 1.4}, {kFitBell, 420.0, 1.4}, {kFitBell, 420.0, 1.0},
                           {kFitLowShelf, 420.0, 1.0}, {kFitBell, 380.0, 1.4}, {kFitHighShelf, 380.0, 0.7}};
    FitGridCache grids;
    FirstStepMemo memo;
    std::int64_t plainDesigns = 0, memoDesigns = 0;
    for (const Shape& shape : tries) {
        std::vector<ToneFitBand> plain = sixBands();
        plain[2].type = shape.type;
        plain[2].hz = shape.hz;
        plain[2].q = shape.q;
        std::vector<ToneFitBand> memoised = plain;
        solveGains(plain, d, kRate, grids, &plainDesigns);
        solveGains(memoised, d, kRate, grids, &memoDesigns, &memo);
        for (std::size_t b = 0; b < plain.size(); ++b)
            EXPECT_EQ(std::memcmp(&plain[b].gainDb, &memoised[b].gainDb, sizeof(float)), 0)
                << "shape " << shape.hz << "/" << shape.q << " type " << shape.type << ", band " << b;
    }
    // Every solve after the first found the five unmoved bands' first step in the memo.
    EXPECT_EQ(plainDesigns - memoDesigns, 2 * 5 * 5 + 2);
}

TEST(ToneFitSolver, FrequencyAndWidthGenerators) {
    EXPECT_EQ(logSpacedFreqs(9, 1800.0, 1836.0), std::vector<float>{1800.0f});
    EXPECT_EQ(logSpacedFreqs(1, 200.0, 800.0), std::vector<float>{200.0f});
    const std::vector<float> f = logSpacedFreqs(3, 200.0, 800.0);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_FLOAT_EQ(f[0], 200.0f);
    EXPECT_FLOAT_EQ(f[1], 400.0f);
    EXPECT_FLOAT_EQ(f[2], 800.0f);

    const std::vector<ToneFitCandidate> w = bandWidths({2000.0f, 3000.0f}, 0.9, 0.7, 1.5);
    ASSERT_EQ(w.size(), 6u);
    const float qs[] = {0.7f, 0.9f, 1.305f};
    for (std::size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(w[i].hz, i < 3 ? 2000.0f : 3000.0f);
        EXPECT_EQ(w[i].type, kFitBell);
        EXPECT_FLOAT_EQ(w[i].q, qs[i % 3]);
    }
}

TEST(ToneFitSolver, CandidatesPerBandKind) {
    std::vector<ToneFitBand> bands{bell(140.0, 0.7, 0, 0), bell(212.0, 1.0, 0, 0), bell(380.0, 1.4, 0, 0),
                                   bell(1000.0, 1.5, 0, 0), bell(3500.0, 0.9, 0, 0), bell(12000.0, 0.7, 0, 0)};
    bands[0].kind = kFitLow;
    bands[1].kind = kFitBody;
    bands[2].kind = kFitMud;
    bands[3].kind = kFitBox;
    bands[4].kind = kFitPresence;
    bands[5].kind = kFitAir;
    const float trebleHipHop[12] = {0, 2.5f, 0, 3, 5000, 4, 10000, -8, 5000, 4500, 160, 4};
    const float trebleOther[12] = {1.5f, 4.5f, 1.5f, 6, 6000, 7, 8000, -7, 0, 3000, 0, 3};
    ToneFitContext ctx;
    ctx.treble = trebleOther;
    ctx.p10 = 120.0;
    ctx.p50 = 180.0;
    ctx.bodyLowHz = 180.0;
    ctx.bodyHighHz = 360.0;
    ctx.mudLowHz = 342.0;
    ctx.mudHighHz = 612.0;
    ctx.presTopHz = 6000.0;

    struct Air { bool topCut, topLift; double airLow; std::vector<ToneFitCandidate> want; };
    const std::vector<Air> airCases = {
        {true, false, 9000.0,
         {{5000, 2, 0.7f}, {6300, 2, 0.7f}, {8000, 2, 0.7f}, {10000, 2, 0.7f}, {12000, 2, 0.7f}, {14000, 2, 0.7f},
          {5000, 0, 0.7f}, {5000, 0, 1.1f}, {6300, 0, 0.7f}, {6300, 0, 1.1f}, {8000, 0, 0.7f}, {8000, 0, 1.1f}}},
        {false, false, 15000.0, {{14000, 2, 0.7f}}},
        {false, true, 10000.0,
         {{6300, 2, 0.7f}, {8000, 2, 0.7f}, {10000, 2, 0.7f}, {12000, 2, 0.7f}, {14000, 2, 0.7f},
          {5000, 0, 0.7f}, {5000, 0, 1.1f}, {6300, 0, 0.7f}, {6300, 0, 1.1f}, {8000, 0, 0.7f}, {8000, 0, 1.1f}}},
    };
    for (const Air& c : airCases) {
        ctx.topCut = c.topCut;
        ctx.topLift = c.topLift;
        ctx.airLowHz = c.airLow;
        const std::vector<ToneFitCandidate> got = candidateBandSets(bands, 5, ctx);
        ASSERT_EQ(got.size(), c.want.size()) << "topCut " << c.topCut << " topLift " << c.topLift;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].hz, c.want[i].hz) << i;
            EXPECT_EQ(got[i].type, c.want[i].type) << i;
            EXPECT_EQ(got[i].q, c.want[i].q) << i;
        }
    }

    // Low: a low-shelf sweep under the voice, or up to the style's ceiling when it has one.
    std::vector<ToneFitCandidate> low = candidateBandSets(bands, 0, ctx);
    ASSERT_EQ(low.size(), 5u);
    EXPECT_FLOAT_EQ(low.front().hz, 90.0f);   // max(0.75 x 120, 55)
    EXPECT_FLOAT_EQ(low.back().hz, 150.0f);   // max(1.25 x 120, 85)
    for (const ToneFitCandidate& c : low) EXPECT_EQ(c.type, kFitLowShelf);
    ctx.treble = trebleHipHop;
    low = candidateBandSets(bands, 0, ctx);
    EXPECT_FLOAT_EQ(low.front().hz, 96.0f);   // max(0.8 x 120, 90)
    EXPECT_FLOAT_EQ(low.back().hz, 160.0f);   // the ceiling

    // Later bands start above the earlier bands' current choice.
    EXPECT_EQ(candidateBandSets(bands, 1, ctx).size(), 18u);
    bands[1].hz = 300.0;  // Mud starts at 1.55 x Body = 465 Hz
    const std::vector<ToneFitCandidate> mud = candidateBandSets(bands, 2, ctx);
    ASSERT_EQ(mud.size(), 21u);
    EXPECT_FLOAT_EQ(mud.front().hz, 465.0f);
    EXPECT_FLOAT_EQ(mud.back().hz, 612.0f);
    EXPECT_FLOAT_EQ(mud.front().q, 1.0f);
    EXPECT_FLOAT_EQ(mud.back().q, 1.8f);
    bands[3].hz = 1600.0;  // Presence starts at min(6000 / 1.1, 2400)
    ctx.topCut = true;
    const std::vector<ToneFitCandidate> pres = candidateBandSets(bands, 4, ctx);
    ASSERT_EQ(pres.size(), 33u);
    EXPECT_FLOAT_EQ(pres.front().hz, 2400.0f);
    EXPECT_FLOAT_EQ(pres.back().hz, 6000.0f);
}

}  // namespace
