// The peak and smooth envelopes against a brute-force oracle and on harmonic spectra, the mouth-click
// detector's runs, thresholds, confidence, carried state and hostile energies, and the floor test of
// the noise estimator's gain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/SpectralCleanup.h"
#include "engine/SpectralKernels.h"
#include "rack/dsp/FastMath.h"
#include "support/Signals.h"

namespace {

using qm::SpectralCleanup;

using test::kPi;

struct Envelopes {
    std::vector<float> peak, smooth;
};

Envelopes envelopes(SpectralCleanup& st, const std::vector<float>& power) {
    Envelopes e{std::vector<float>(power.size()), std::vector<float>(power.size())};
    qm::binPeakDb(st, power.data(), e.peak.data(), e.smooth.data());
    return e;
}

// The envelopes written out plainly: direct maxima and means, medians by a full sort.
Envelopes bruteForceEnvelopes(const SpectralCleanup& st, const std::vector<float>& power) {
    const int c = st.bins() - 1, h = st.harmonicHalfWidth(), B = st.bandCount();
    std::vector<double> raw(static_cast<std::size_t>(c + 1));
    for (int k = 1; k <= c; ++k) {
        float m = 0.0f;
        for (int i = std::max(1, k - h); i <= std::min(c, k + h); ++i) m = std::max(m, power[static_cast<std::size_t>(i)]);
        raw[static_cast<std::size_t>(k)] = 3.0103 * qm::fastLog2(m + 1e-30f);
    }
    Envelopes e{std::vector<float>(power.size()), std::vector<float>(power.size())};
    for (int k = 1; k <= c; ++k) {
        double sum = 0.0;
        const int lo = std::max(1, k - h), hi = std::min(c, k + h);
        for (int i = lo; i <= hi; ++i) sum += raw[static_cast<std::size_t>(i)];
        e.peak[static_cast<std::size_t>(k)] = static_cast<float>(sum / (hi - lo + 1));
    }
    e.peak[0] = e.peak[1];
    std::vector<double> means(static_cast<std::size_t>(B)), env(static_cast<std::size_t>(B));
    for (int b = 0; b < B; ++b) {
        const int lo = st.bandLowBin(b), hi = st.bandHighBin(b);
        double sum = 0.0;
        for (int k = lo; k < hi; ++k) sum += e.peak[static_cast<std::size_t>(k)];
        means[static_cast<std::size_t>(b)] = hi > lo ? sum / (hi - lo) : e.peak[static_cast<std::size_t>(std::min(lo, c))];
    }
    auto median = [&means, B](int b, int w) {
        std::vector<double> v(means.begin() + std::max(0, b - w), means.begin() + std::min(b + w, B - 1) + 1);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (int b = 0; b < B; ++b) env[static_cast<std::size_t>(b)] = std::max(median(b, 12), median(b, st.bandWidth(b)));
    for (int k = 1; k <= c; ++k) {
        const double p = st.bandPosition(k);
        const int i = std::clamp(static_cast<int>(p), 0, B - 2);
        const double a = env[static_cast<std::size_t>(i)], b = env[static_cast<std::size_t>(i + 1)];
        e.smooth[static_cast<std::size_t>(k)] = static_cast<float>(a + (b - a) * std::clamp(p - i, 0.0, 1.0));
    }
    e.smooth[0] = e.smooth[1];
    return e;
}

// Harmonics of f0 as a Hann-windowed transform shows them: each a main lobe over the nearest bins
// (|W(d)|^2 of the window, d in bins), on a floor 60 dB down. One harmonic may stand out.
std::vector<float> harmonicPower(const SpectralCleanup& st, double f0, int loudHarmonic, double loudDb) {
    std::vector<float> p(static_cast<std::size_t>(st.bins()), 1e-6f);
    const double bw = st.binWidthHz();
    for (int n = 1; n * f0 < 0.45 * 48000.0; ++n) {
        const double centre = n * f0 / bw;
        const double level = n == loudHarmonic ? std::pow(10.0, loudDb / 10.0) : 1.0;
        for (int k = static_cast<int>(centre) - 1; k <= static_cast<int>(centre) + 2; ++k) {
            const double d = k - centre;
            if (k < 1 || k >= st.bins() || std::fabs(d) >= 2.0) continue;
            // sinc(d) / (1 - d^2), with its limits 1 at d = 0 and 1/2 at d = +-1.
            const double w = std::fabs(d) < 1e-9 ? 1.0
                             : std::fabs(std::fabs(d) - 1.0) < 1e-9 ? 0.5
                                                                    : std::sin(kPi * d) / (kPi * d) / (1.0 - d * d);
            p[static_cast<std::size_t>(k)] += static_cast<float>(level * w * w);
        }
    }
    return p;
}

TEST(BinPeakDb, OneLoudHarmonicStandsOutAndTheRestStaysOnTheSmoothEnvelope) {
    SpectralCleanup st;
    st.prepare(1, 48000.0);
    st.setPitchWidths(250.0);
    const int h = st.harmonicHalfWidth();
    ASSERT_EQ(h, 6);  // 0.55 x 250 Hz over 23.4 Hz bins
    const auto e = envelopes(st, harmonicPower(st, 250.0, 10, 12.0));
    const int loud = static_cast<int>(std::lround(2500.0 / st.binWidthHz()));
    EXPECT_NEAR(e.peak[static_cast<std::size_t>(loud)] - e.smooth[static_cast<std::size_t>(loud)], 12.0, 2.0);
    for (int k = static_cast<int>(500.0 / st.binWidthHz()); k * st.binWidthHz() <= 8000.0; ++k) {
        if (std::abs(k - loud) <= 2 * h) continue;
        EXPECT_NEAR(e.peak[static_cast<std::size_t>(k)], e.smooth[static_cast<std::size_t>(k)], 2.0) << "bin " << k;
    }
}

TEST(BinPeakDb, FlatSpectrumGivesEqualEnvelopes) {
    SpectralCleanup st;
    st.prepare(1, 48000.0);
    st.setPitchWidths(180.0);
    const auto e = envelopes(st, std::vector<float>(static_cast<std::size_t>(st.bins()), 3e-4f));
    for (int k = 0; k < st.bins(); ++k) {
        ASSERT_NEAR(e.peak[static_cast<std::size_t>(k)], 3.0103 * qm::fastLog2(3e-4f), 1e-3) << k;
        ASSERT_NEAR(e.peak[static_cast<std::size_t>(k)], e.smooth[static_cast<std::size_t>(k)], 0.1) << k;
    }
}

// Random spectra (levels over 80 dB) at rates and fundamentals that give narrow and wide windows,
// sparse and dense bands: the queue maxima, prefix means and partial-sort medians agree with the
// plain computation.
TEST(BinPeakDb, MatchesBruteForceMaximaMeansAndMedians) {
    struct Case {
        double rate, f0;
    };
    for (const Case c : {Case{16000.0, 90.0}, Case{48000.0, 100.0}, Case{48000.0, 700.0}, Case{96000.0, 2000.0},
                         Case{192000.0, 250.0}}) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << ", F0 " << c.f0);
        SpectralCleanup st;
        st.prepare(1, c.rate);
        st.setPitchWidths(c.f0);
        test::Rng rng(static_cast<std::uint32_t>(c.rate + c.f0));
        std::vector<float> power(static_cast<std::size_t>(st.bins()));
        for (float& p : power) p = static_cast<float>(std::pow(10.0, -8.0 * rng.uniform()));
        const auto got = envelopes(st, power);
        const auto want = bruteForceEnvelopes(st, power);
        for (int k = 0; k < st.bins(); ++k) {
            ASSERT_NEAR(got.peak[static_cast<std::size_t>(k)], want.peak[static_cast<std::size_t>(k)], 1e-3) << "bin " << k;
            ASSERT_NEAR(got.smooth[static_cast<std::size_t>(k)], want.smooth[static_cast<std::size_t>(k)], 1e-3) << "bin " << k;
        }
    }
}

// --- clickGainMask -----------------------------------------------------------------------------

constexpr float kFloor = 1e-6f;

// Ten slices at the floor with peaks of a plain noise (crest 4 dB), continued by twenty more.
struct Slices {
    std::vector<float> energy = std::vector<float>(10, kFloor), peak = std::vector<float>(10, 1.6e-3f);
    std::vector<float> nextEnergy = std::vector<float>(20, kFloor), nextPeak = std::vector<float>(20, 1.6e-3f);
    float& e(int i) { return i < 10 ? energy[static_cast<std::size_t>(i)] : nextEnergy[static_cast<std::size_t>(i - 10)]; }
    float& p(int i) { return i < 10 ? peak[static_cast<std::size_t>(i)] : nextPeak[static_cast<std::size_t>(i - 10)]; }
    // Sets the peak of slice s so that the crest over [from, to) is crestDb.
    void crest(int s, int from, int to, double crestDb) {
        double sum = 0.0;
        for (int i = from; i < to; ++i) sum += e(i);
        p(s) = static_cast<float>(std::sqrt(sum / (to - from)) * std::pow(10.0, crestDb / 20.0));
    }
};

struct MaskResult {
    std::vector<float> gains = std::vector<float>(10, -1.0f);
    int count = 0;
    int state = 0;
    float confidence = 0.3f;
    float crestDb = -1.0f;
};

MaskResult mask(const Slices& s, int state = 0, float confidence = 0.3f, float depthDb = 40.0f, float quietDb = -70.0f,
                float recentDb = -70.0f, bool peaks = true) {
    MaskResult r;
    r.state = state;
    r.confidence = confidence;
    r.count = qm::clickGainMask(s.energy.data(), peaks ? s.peak.data() : nullptr, 10, s.nextEnergy.data(),
                                peaks ? s.nextPeak.data() : nullptr, 20, r.gains.data(), &r.state, kFloor, quietDb,
                                recentDb, -49.0f, depthDb, &r.confidence, &r.crestDb);
    return r;
}

// The gain of a fully confident cut of a slice of energy e toward floor + 6 dB, at most depthDb.
double fullCut(double energy, double depthDb) {
    return std::max(std::pow(10.0, -depthDb / 20.0), std::sqrt(kFloor * 3.98 / energy));
}

void expectUnit(const MaskResult& r, const char* what) {
    for (std::size_t i = 0; i < r.gains.size(); ++i) EXPECT_EQ(r.gains[i], 1.0f) << what << ": slice " << i;
}

// One slice at +30 dB with a 13 dB crest is a click; the gates in front of it and the thresholds of
// the run leave the slices alone.
TEST(ClickGainMask, GatesAndRunRulesDecideWhatIsAClick) {
    Slices click;
    click.e(4) = kFloor * 1000.0f;
    click.crest(4, 4, 7, 13.0);
    {
        const MaskResult r = mask(click);
        EXPECT_EQ(r.count, 1);
        EXPECT_NEAR(r.gains[4], fullCut(1000.0 * kFloor, 40.0), 1e-6);
        EXPECT_EQ(r.confidence, 1.0f);
        EXPECT_NEAR(r.crestDb, 13.0f, 1e-3f);
    }
    struct Gate {
        const char* name;
        float depthDb, quietDb, recentDb;
    };
    for (const Gate g : {Gate{"depth 0.05", 0.05f, -70.0f, -70.0f}, Gate{"quiet level at the limit", 40.0f, -49.0f, -70.0f},
                         Gate{"recent level at the limit", 40.0f, -70.0f, -49.0f}}) {
        const MaskResult r = mask(click, 0, 0.3f, g.depthDb, g.quietDb, g.recentDb);
        EXPECT_EQ(r.count, 0) << g.name;
        EXPECT_EQ(r.confidence, 0.3f) << g.name << ": confidence untouched";
        expectUnit(r, g.name);
    }

    struct Run {
        const char* name;
        int first, length;
        float energy, largest;
        bool click;
    };
    for (const Run c : {Run{"7 slices", 2, 7, 100.0f, 1000.0f, false}, Run{"6 slices", 2, 6, 100.0f, 1000.0f, true},
                        Run{"6 slices, largest at +18 dB", 2, 6, 40.0f, 63.0f, false},
                        Run{"6 slices, largest above +18 dB", 2, 6, 40.0f, 63.3f, true},
                        Run{"below +15 dB", 2, 1, 31.5f, 31.5f, false}}) {
        SCOPED_TRACE(c.name);
        Slices s;
        for (int i = c.first; i < c.first + c.length; ++i) s.e(i) = kFloor * c.energy;
        s.e(c.first + c.length / 2) = kFloor * c.largest;
        s.crest(c.first, c.first, c.first + c.length, 20.0);
        const MaskResult r = mask(s);
        EXPECT_EQ(r.count, c.click ? 1 : 0);
        if (c.click) {
            EXPECT_LT(r.gains[static_cast<std::size_t>(c.first)], 0.5f);
        } else {
            expectUnit(r, c.name);
        }
    }
}

// Confidence from the crest: none at 8 dB, rising to the full cut at 13 dB (never deeper than the
// depth), counted from 0.5; the slices either side get half the cut in dB; without peaks the
// confidence is 1.
TEST(ClickGainMask, CrestSetsTheCutAndNeighboursGetHalf) {
    struct Case {
        double crestDb;
        float depthDb;
        double confidence;
        int count;
    };
    const double e4 = 1000.0 * kFloor;
    for (const Case c : {Case{8.0, 40.0f, 0.0, 0}, Case{10.0, 40.0f, 0.4, 0}, Case{11.0, 40.0f, 0.6, 1},
                         Case{13.0, 40.0f, 1.0, 1}, Case{16.0, 40.0f, 1.0, 1}, Case{16.0, 20.0f, 1.0, 1}}) {
        SCOPED_TRACE(testing::Message() << "crest " << c.crestDb << " dB, depth " << c.depthDb);
        Slices s;
        s.e(4) = static_cast<float>(e4);
        s.crest(4, 4, 7, c.crestDb);
        const MaskResult r = mask(s, 0, 0.3f, c.depthDb);
        EXPECT_EQ(r.count, c.count);
        EXPECT_NEAR(r.confidence, c.confidence, 1e-4);
        const double want = 1.0 - c.confidence * (1.0 - fullCut(e4, c.depthDb));
        EXPECT_NEAR(r.gains[4], want, 1e-4);
        EXPECT_NEAR(r.gains[3], std::sqrt(want), 1e-4);
        EXPECT_NEAR(r.gains[5], std::sqrt(want), 1e-4);
        for (int i : {0, 1, 2, 6, 7, 8, 9}) EXPECT_EQ(r.gains[static_cast<std::size_t>(i)], 1.0f) << i;
    }
    Slices s;
    s.e(4) = static_cast<float>(e4);  // crest 4 dB: no click with peaks, the full cut without
    EXPECT_EQ(mask(s).count, 0);
    const MaskResult blind = mask(s, 0, 0.3f, 40.0f, -70.0f, -70.0f, false);
    EXPECT_EQ(blind.count, 1);
    EXPECT_EQ(blind.confidence, 1.0f);
    EXPECT_NEAR(blind.gains[4], fullCut(e4, 40.0), 1e-6);
}

// The crest window is [s, max(e, s + 3)): a one-slice run at 4 reads slices 4-6, not 7; a run at 8
// reads 8, 9 and the first continuation slice, not the second.
TEST(ClickGainMask, CrestWindowIsHalfOpenAndReadsTheContinuationOnlyToThreeSlices) {
    struct Case {
        int start;
        int loudOutside;  // a slice just past the window with a peak that would make any crest loud
    };
    for (const Case c : {Case{4, 7}, Case{8, 11}}) {
        SCOPED_TRACE(testing::Message() << "run at " << c.start);
        Slices s;
        s.e(c.start) = 1000.0f * kFloor;
        s.crest(c.start, c.start, c.start + 3, 8.0);  // 8 dB over the window: no confidence
        s.p(c.loudOutside) = 1.0f;
        EXPECT_EQ(mask(s).count, 0);
        EXPECT_NEAR(mask(s).crestDb, 8.0f, 1e-3f);
        // The window's last slice does count: its peak raised to 13 dB makes the click.
        s.crest(c.start + 2, c.start, c.start + 3, 13.0);
        s.p(c.start) = 0.0f;
        EXPECT_EQ(mask(s).count, 1);
    }
}

// A click that runs over the end is finished in the next call with the confidence it was accepted
// with, and counted once; a rejected one stays rejected.
TEST(ClickGainMask, RunsOverTheEndCarryTheirDecision) {
    const double loud = 1000.0 * kFloor;
    Slices first;
    first.e(8) = first.e(9) = first.e(10) = static_cast<float>(loud);
    first.crest(8, 8, 11, 11.5);  // confidence 0.7
    const MaskResult a = mask(first, 0, 1.0f);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.state, 1);
    EXPECT_NEAR(a.confidence, 0.7, 1e-4);
    const double cut = 1.0 - 0.7 * (1.0 - fullCut(loud, 40.0));
    EXPECT_NEAR(a.gains[9], cut, 1e-4);

    // The next call sees the run's last slice first; its own peaks (crest 4 dB) would reject it.
    Slices second;
    second.e(0) = static_cast<float>(loud);
    const MaskResult b = mask(second, a.state, a.confidence);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.state, 0);
    EXPECT_NEAR(b.gains[0], cut, 1e-4);
    EXPECT_NEAR(b.gains[1], std::sqrt(cut), 1e-4);
    EXPECT_EQ(b.gains[2], 1.0f);
    EXPECT_NEAR(b.confidence, 0.7, 1e-4);

    // Seven slices (four here, three more next): rejected, and its rest in the next call too, even
    // with a crest that would make a click of it.
    Slices longRun;
    for (int i = 6; i < 13; ++i) longRun.e(i) = static_cast<float>(loud);
    longRun.crest(6, 6, 10, 20.0);
    const MaskResult c = mask(longRun);
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(c.state, 2);
    expectUnit(c, "long run");
    Slices rest;
    rest.e(0) = rest.e(1) = rest.e(2) = static_cast<float>(loud);
    rest.crest(0, 0, 3, 20.0);
    const MaskResult d = mask(rest, c.state);
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(d.state, 0);
    expectUnit(d, "rest of the long run");
    EXPECT_EQ(mask(rest, 0).count, 1) << "the same slices as a fresh run are a click";
}

// Where the floor test says the estimator's gain is below the floor, it is: the cleanup then stores the
// floor without computing the gain, which must give the bits the clamped gain gives. Swept densely
// across the bound's edge (r within 30 % of where it changes), on both sides of v = 1, down to the
// 1e-6 floor of v and past 60, for deep and shallow floors.
TEST(AmplitudeGain, TheFloorTestNeverClaimsAGainAtOrAboveTheFloor) {
    int claimed = 0, near = 0;
    for (const double floor : {0.01, 0.0631, 0.2512, 0.5, 0.9, 1.0}) {
        for (double v = 1e-8; v < 120.0; v *= 1.07) {
            for (const double vv : {v, 1.0, std::nextafter(1.0, 2.0), 60.0, std::nextafter(60.0, 100.0)}) {
                // The ratio where the test changes its answer, then a dense band around it.
                const double x = std::max(vv, 1e-6);
                const double edge = vv > 1.0 ? floor / 1.25 : floor * std::sqrt(x / (0.58 * (1.0 + 1.72 * x)));
                for (double d = -0.3; d <= 0.3; d += 0.001) {
                    const double r = edge * (1.0 + d);
                    if (!(r > 0.0 && r < 1.0)) continue;
                    const double g = qm::amplitudeGain(r, vv);
                    if (qm::belowGainFloor(r, vv, floor)) {
                        ++claimed;
                        ASSERT_LT(g, floor) << "r " << r << " v " << vv << " floor " << floor;
                        ASSERT_EQ(static_cast<float>(std::clamp(g, floor, 1.0)), static_cast<float>(floor));
                        if (g > 0.95 * floor) ++near;
                    }
                }
            }
        }
    }
    EXPECT_GT(claimed, 0);
    EXPECT_GT(near, 0) << "the sweep reaches gains close under the floor";
}

// Hostile energies and peaks: no crash or stray read (the sanitizer build watches), gains in 0..1,
// no negative count; the envelopes stay finite.
TEST(SpectralKernelsRobustness, HostileValuesKeepGainsInRangeAndEnvelopesFinite) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    SpectralCleanup st;
    st.prepare(1, 48000.0);
    for (const float v : {kNaN, kInf, -kInf, 3e38f, -3e38f}) {
        SCOPED_TRACE(testing::Message() << "value " << v);
        for (int at : {0, 4, 9}) {
            Slices s;
            s.e(at) = v;
            s.e(at + 1) = 1000.0f * kFloor;
            s.p(at + 1) = v;
            s.p(at + 2) = v;
            for (const int state : {0, 1, 2}) {
                const MaskResult r = mask(s, state, v);
                EXPECT_GE(r.count, 0);
                for (float g : r.gains) ASSERT_TRUE(g >= 0.0f && g <= 1.0f) << "slice value at " << at << ": gain " << g;
            }
            int state = 0;
            std::vector<float> gains(10);
            // Levels, floor and depth hostile too, without the optional arguments.
            qm::clickGainMask(s.energy.data(), nullptr, 10, nullptr, nullptr, 0, gains.data(), &state, v, -70.0f, -70.0f,
                              -49.0f, 40.0f, nullptr, nullptr);
            qm::clickGainMask(s.energy.data(), s.peak.data(), 10, s.nextEnergy.data(), nullptr, 20, gains.data(), nullptr,
                              kFloor, v, v, v, v, nullptr, nullptr);
            for (float g : gains) ASSERT_TRUE(g >= 0.0f && g <= 1.0f) << g;
        }
        std::vector<float> power(static_cast<std::size_t>(st.bins()), 1e-4f);
        for (std::size_t k = 0; k < power.size(); k += 7) power[k] = v;
        const auto e = envelopes(st, power);
        for (int k = 0; k < st.bins(); ++k)
            ASSERT_TRUE(std::isfinite(e.peak[static_cast<std::size_t>(k)]) && std::isfinite(e.smooth[static_cast<std::size_t>(k)]))
                << "bin " << k;
    }
}

}  // namespace
