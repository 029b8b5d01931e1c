// The chain's parametric EQs (corrective, tone and dynamic band): static responses against the
// processed impulse response, the band dynamics' curve and timing, glides, type jumps, switching off,
// the mono detector, and the shared structural checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <cmath>
#include <vector>

#include "Response.h"
#include "engine/CorrectiveEq.h"
#include "engine/DynamicEqBand.h"
#include "engine/ToneEq.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

using test::kRate;

// {on, type, Hz, dB, Q, slope, depth, threshold}
qm::EqBandSpec band(float type, float hz, float db, float q, float depth = 0.0f, float threshold = 0.0f) {
    return {1.0f, type, hz, db, q, 24.0f, depth, threshold};
}

template <class Eq>
void runIn(Eq& eq, std::vector<float>& x, int block) {
    for (std::size_t pos = 0; pos < x.size(); pos += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), x.size() - pos));
        eq.process({x.data() + pos, x.data() + pos}, n);
    }
}

template <class Eq>
void runStereo(Eq& eq, std::vector<float>& l, std::vector<float>& r, int block) {
    for (std::size_t pos = 0; pos < l.size(); pos += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), l.size() - pos));
        eq.process({l.data() + pos, r.data() + pos}, n);
    }
}

// Level in dB of the last `frames` samples.
double tailDb(const std::vector<float>& x, std::size_t frames) {
    return test::rmsDb(x.data() + x.size() - frames, frames);
}

// Each static band in each module: the processed impulse response is the module's own magnitudeDb.
TEST(BandedEq, StaticBandsMatchTheirReportedResponse) {
    struct Case {
        const char* name;
        qm::EqBandSpec spec;
        double atHz, wantDb, toleranceDb;  // the reported response at one point
    };
    const Case cases[] = {
        {"bell +6 dB at 1 kHz", band(0, 1000, 6, 1), 1000.0, 6.0, 0.02},
        {"high shelf +6 dB at 10 kHz", band(2, 10000, 6, 0.7f), 10000.0, 3.0, 0.1},
        {"low shelf -4 dB at 100 Hz", band(1, 100, -4, 0.7f), 100.0, -2.0, 0.1},
        {"narrow cut at 3 kHz, Q raised to 2", band(5, 3000, 0, 0.5f), 3000.0, -30.0, 0.02},
    };
    const std::vector<double> grid = test::logFrequencies(20.0, 20000.0, 40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qm::CorrectiveEq corrective;
        qm::ToneEq tone;
        qm::DynamicEqBand single;
        corrective.prepare(2, kRate);
        tone.prepare(2, kRate);
        single.prepare(2, kRate);
        corrective.setBand(4, c.spec, true);
        tone.setBand(1, c.spec, true);
        single.setBand(0, c.spec, true);
        const auto hc = test::impulseResponse(corrective, 1 << 15, 100);
        const auto ht = test::impulseResponse(tone, 1 << 15, 32);
        const auto hs = test::impulseResponse(single, 1 << 15, 256);
        EXPECT_NEAR(corrective.magnitudeDb(c.atHz), c.wantDb, c.toleranceDb);
        for (double f : grid) {
            SCOPED_TRACE(testing::Message() << f << " Hz");
            EXPECT_NEAR(test::dftMagnitudeDb(hc, f, kRate), corrective.magnitudeDb(f), 0.05);
            EXPECT_NEAR(test::dftMagnitudeDb(ht, f, kRate), tone.magnitudeDb(f), 0.05);
            EXPECT_NEAR(test::dftMagnitudeDb(hs, f, kRate), single.magnitudeDb(f), 0.05);
            EXPECT_EQ(tone.magnitudeDb(f), corrective.magnitudeDb(f));
        }
    }
    // A narrow cut's Q is at least 2: given 0.5 it is the Q-2 cut, given 6 a narrower one.
    auto narrowCut = [](float q) {
        qm::ToneEq eq;
        eq.prepare(1, kRate);
        eq.setBand(0, band(5, 3000, 0, q), true);
        std::vector<float> warm(32, 0.0f);
        runIn(eq, warm, 32);
        return eq.magnitudeDb(4500.0);
    };
    EXPECT_EQ(narrowCut(0.5f), narrowCut(2.0f));
    EXPECT_LT(narrowCut(2.0f), narrowCut(6.0f) - 1.0);
}

// A tone at a bell's centre reads 0 dB over the broadband level, so the threshold sets the overshoot:
// the soft knee (6 dB, slope 0.75) gives 0.5625 dB at the threshold, 2.25 dB 3 dB above and 7.5 dB
// 10 dB above, capped at the depth, on the output and on the meter.
TEST(BandedEq, BandDynamicsFollowTheSoftKnee) {
    struct Case {
        float thresholdDb, depthDb;
        double wantDb;
    };
    const Case cases[] = {{0, 12, 0.5625}, {-3, 12, 2.25}, {-10, 12, 7.5}, {-10, 5, 5.0}, {10, 12, 0.0}};
    const std::vector<float> x = test::sine(1000.0, kRate, 14400, 0.3);  // 300 ms
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "threshold " << c.thresholdDb << " depth " << c.depthDb);
        qm::CorrectiveEq eq;
        eq.prepare(2, kRate);
        eq.setBand(1, band(0, 1000, 0, 2, c.depthDb, c.thresholdDb), true);
        std::vector<float> y = x;
        runIn(eq, y, 256);
        EXPECT_NEAR(tailDb(x, 2400) - tailDb(y, 2400), c.wantDb, 0.1);
        EXPECT_NEAR(eq.reductionDb(1), c.wantDb, 0.1);
        EXPECT_NEAR(eq.takePeakReductionDb(1), c.wantDb, 0.1);
        EXPECT_EQ(eq.takePeakReductionDb(1), 0.0f) << "taking the peak clears it";
        EXPECT_EQ(eq.takePeakReductionDb(0), 0.0f) << "a band without dynamics";
    }
}

// The reduction rises with 6 ms and falls with 110 ms: a threshold step on a steady tone moves the
// wanted reduction at once, and the meter (read every control period) crosses 63 % of the way in time.
TEST(BandedEq, ReductionRisesWith6MsAndFallsWith110Ms) {
    qm::DynamicEqBand eq;
    eq.prepare(1, kRate);
    eq.setBand(0, band(0, 1000, 0, 2, 12, 30), true);
    std::vector<float> x = test::sine(1000.0, kRate, 48000 * 2, 0.3);
    int pos = 0;
    auto advance = [&](int frames) {
        eq.process({x.data() + pos, x.data() + pos}, frames);
        pos += frames;
    };
    advance(9600);
    ASSERT_EQ(eq.reductionDb(0), 0.0f);
    // Periods until the meter crosses `level`.
    auto periodsUntil = [&](auto crossed) {
        for (int k = 1; k < 1000; ++k) {
            advance(32);
            if (crossed(eq.reductionDb(0))) return k;
        }
        return -1;
    };
    eq.setBand(0, band(0, 1000, 0, 2, 12, -10), false);  // wants 7.5 dB from the next sample
    const int rise = periodsUntil([](float r) { return r >= (1.0 - std::exp(-1.0)) * 7.5; });
    EXPECT_NEAR(rise * 32, 0.006 * kRate, 32.0);
    advance(9600);
    eq.setBand(0, band(0, 1000, 0, 2, 12, 30), false);  // wants 0 again
    const double from = eq.reductionDb(0);
    const int fall = periodsUntil([from](float r) { return r <= std::exp(-1.0) * from; });
    EXPECT_NEAR(fall * 32, 0.110 * kRate, 32.0);
}

// A 0 dB dynamic band passes the signal bit-exact in every control period that starts with its
// reduction at 0.005 dB or less, and acts once the reduction passes it.
TEST(BandedEq, DynamicBandIsBitExactUntilItsReductionPassesTheActivityFloor) {
    qm::DynamicEqBand eq;
    eq.prepare(2, kRate);
    eq.setBand(0, band(0, 2000, 0, 1.5f, 6, 0), true);
    // Pink noise, then a tone at the band: the reduction rises from 0 through the floor.
    std::vector<float> x = test::pinkNoise(9600, 0.1, 13);
    const std::vector<float> tone = test::sine(2000.0, kRate, 4800, 0.3);
    x.insert(x.end(), tone.begin(), tone.end());
    std::vector<float> l = x, r = x;
    bool acted = false;
    for (std::size_t pos = 0; pos < x.size(); pos += 32) {
        eq.process({l.data() + pos, r.data() + pos}, 32);
        const bool same = std::equal(l.begin() + pos, l.begin() + pos + 32, x.begin() + pos);
        // The meter holds the reduction the period's control update designed with.
        const float used = eq.reductionDb(0);
        if (used <= 0.005f) {
            ASSERT_TRUE(same) << "changed at " << pos << " with reduction " << used;
        } else {
            acted = acted || !same;
        }
    }
    EXPECT_TRUE(acted);
}

// Gain glides linearly with 40 ms at control rate; a type change jumps; off glides to 0 dB and
// then passes bit-exact; a narrow cut switched off stops one control period later.
TEST(BandedEq, GlidesJumpsAndSwitchingOff) {
    std::vector<float> x = test::pinkNoise(48000, 0.2, 17);
    qm::ToneEq eq;
    eq.prepare(1, kRate);
    eq.setBand(0, band(0, 1000, 0, 1), true);
    std::vector<float> a(x.begin(), x.begin() + 4800);
    runIn(eq, a, 64);  // ends on a control period boundary
    eq.setBand(0, band(0, 1000, 6, 1), false);
    std::vector<float> b(x.begin(), x.begin() + 1920);  // 40 ms: 60 control updates
    runIn(eq, b, 48);
    EXPECT_NEAR(eq.magnitudeDb(1000.0) / 6.0, 1.0 - std::exp(-1.0), 0.03);

    eq.setBand(0, band(5, 1000, 6, 1), false);  // bell to narrow cut: no glide
    std::vector<float> c(x.begin(), x.begin() + 32);
    runIn(eq, c, 32);
    EXPECT_NEAR(eq.magnitudeDb(1000.0), -30.0, 0.1);

    // The narrow cut switched off: active for the next period, then off and untouched.
    qm::EqBandSpec off = band(5, 1000, 6, 1);
    off.on = 0.0f;
    eq.setBand(0, off, false);
    std::vector<float> d(x.begin(), x.begin() + 32);
    runIn(eq, d, 32);
    EXPECT_TRUE(eq.active(0));
    EXPECT_NE(d, std::vector<float>(x.begin(), x.begin() + 32));
    std::vector<float> e(x.begin(), x.begin() + 64);
    runIn(eq, e, 32);
    EXPECT_FALSE(eq.active(0));
    EXPECT_EQ(e, std::vector<float>(x.begin(), x.begin() + 64));

    // A bell switched off glides to 0 dB, then passes bit-exact.
    eq.setBand(0, band(0, 1000, 6, 1), true);
    qm::EqBandSpec bellOff = band(0, 1000, 6, 1);
    bellOff.on = 0.0f;
    eq.setBand(0, bellOff, false);
    std::vector<float> f(x.begin(), x.begin() + 96);
    runIn(eq, f, 32);
    EXPECT_GT(eq.magnitudeDb(1000.0), 5.0) << "gliding, not switched";
    std::vector<float> g = x;
    runIn(eq, g, 256);
    EXPECT_FALSE(eq.active(0));
    EXPECT_TRUE(std::equal(g.end() - 4800, g.end(), x.end() - 4800));
}

// Frequency glides geometrically: half the octave distance in log frequency after 40 ms (63 %).
TEST(BandedEq, FrequencyGlidesGeometrically) {
    qm::CorrectiveEq eq;
    eq.prepare(2, kRate);
    eq.setBand(0, band(0, 500, 6, 2), true);
    std::vector<float> x = test::pinkNoise(1920 + 64, 0.2, 19);
    std::vector<float> a(x.begin(), x.begin() + 64);
    runIn(eq, a, 64);
    eq.setBand(0, band(0, 2000, 6, 2), false);
    std::vector<float> b(x.begin() + 64, x.end());
    runIn(eq, b, 64);
    // Where the bell peaks now.
    double best = 0.0, peakHz = 0.0;
    for (double f : test::logFrequencies(400.0, 2500.0, 2000)) {
        const double m = eq.magnitudeDb(f);
        if (m > best) best = m, peakHz = f;
    }
    EXPECT_NEAR(std::log2(peakHz / 500.0) / 2.0, 1.0 - std::exp(-1.0), 0.03);
}

// With one channel the detector hears the left channel only; with two, their mean. (In silence both
// envelopes sit at the floor and read alike, so the band's level is taken where something sounds.)
TEST(BandedEq, MonoDetectorUsesTheLeftChannelOnly) {
    const std::vector<float> toneAtBand = test::sine(3000.0, kRate, 9600, 0.3);
    const std::vector<float> toneElsewhere = test::sine(300.0, kRate, 9600, 0.3);
    for (const int channels : {1, 2}) {
        qm::CorrectiveEq eq;
        eq.prepare(channels, kRate);
        eq.setBand(0, band(0, 3000, 0, 2, 12, -6), true);
        // The band's tone on the right only: a one-channel module never reads the right pointer.
        std::vector<float> l = toneElsewhere, r = toneAtBand;
        runStereo(eq, l, r, 256);
        if (channels == 1) {
            EXPECT_LT(eq.reductionDb(0), 0.01f);  // what is left of the first samples, where both envelopes start at rest
            EXPECT_EQ(r, toneAtBand);
        } else {
            EXPECT_GT(eq.reductionDb(0), 0.3f);
        }
    }
}

TEST(BandedEq, OutOfRangeIndexAndHostileBandValuesAreHarmless) {
    qm::ToneEq eq;
    eq.prepare(2, kRate);
    eq.setBand(-1, band(0, 1000, 6, 1), true);
    eq.setBand(3, band(0, 1000, 6, 1), true);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    eq.setBand(0, {1.0f, 1e12f, nan, nan, nan, 24.0f, nan, nan}, true);
    eq.setBand(1, {1.0f, -1e12f, 1e12f, 12.0f, 1e12f, 24.0f, 40.0f, -1e12f}, false);
    eq.setBand(2, {1.0f, nan, -1e12f, -12.0f, -1e12f, 24.0f, 40.0f, 1e12f}, false);
    std::vector<float> x = test::pinkNoise(9600, 0.2, 23);
    std::vector<float> r = x;
    runStereo(eq, x, r, 256);
    EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_TRUE(std::isfinite(eq.magnitudeDb(1000.0)));
}

// --- structural checks ------------------------------------------------------------------------------

template <class Eq>
void bandedChecks(const std::vector<qm::EqBandSpec>& bands, bool withDynamics) {
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channel(s)" << (withDynamics ? ", dynamics" : ""));
        test::ModuleHooks<Eq> hooks;
        hooks.prepare = [bands, channels](Eq& m) {
            m.prepare(channels, kRate);
            for (std::size_t i = 0; i < bands.size(); ++i) m.setBand(static_cast<int>(i), bands[i], true);
        };
        hooks.process = [channels](Eq& m, float* const* ch, int n) {
            m.process(qm::StereoBlock{ch[0], channels == 2 ? ch[1] : ch[0]}, n);
        };
        hooks.clear = [](Eq& m) { m.clear(); };
        hooks.switchOff = [bands](Eq& m) {
            for (std::size_t i = 0; i < bands.size(); ++i) {
                qm::EqBandSpec b = bands[i];
                b.on = 0.0f;
                m.setBand(static_cast<int>(i), b, true);
            }
            m.clear();  // a reduction still running would release over 110 ms
        };
        test::runModuleChecks(hooks, test::moduleInput(channels, kRate, 37));
    }
}

// Two EQs in lock step must leave each stream as its own process() does: with the Low and Mud bands
// dynamic, the streams at different levels (their reductions, hence sections, differ), a band that is
// active in one EQ only for a while (the cascades then differ in length), glides set mid-way and block
// sizes that split the control period.
TEST(BandedEq, APairInLockStepGivesEachStreamItsOwnRenderBitForBit) {
    std::vector<float> a = test::pinkNoise(24000, 0.3, 11);
    const std::vector<float> hum = test::sine(120.0, kRate, a.size(), 0.6);
    std::vector<float> b(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        b[i] = i > 8000 && i < 16000 ? a[i] + hum[i] : 0.05f * a[i];  // loud low end in the middle only
        a[i] += 0.2f * hum[i];
    }
    const auto setUp = [](qm::CorrectiveEq& eq, float mudDb) {
        eq.prepare(1, kRate);
        eq.setBand(0, band(1.0f, 110.0f, 2.0f, 0.7f, 6.0f, -12.0f), true);
        eq.setBand(1, band(0.0f, 220.0f, 1.5f, 1.0f), true);
        eq.setBand(2, band(0.0f, 380.0f, mudDb, 1.2f, 4.0f, -16.0f), true);
        eq.setBand(3, band(0.0f, 700.0f, -2.0f, 1.5f), true);
        eq.setBand(4, band(0.0f, 3500.0f, 2.5f, 0.9f), true);
        eq.setBand(5, band(2.0f, 10000.0f, 3.0f, 0.7f), true);
    };
    const int blocks[] = {480, 1, 33, 31, 700, 64};
    // mudDb 0: that band is active only while its reduction moves it, in each stream at its own times.
    for (const float mudDb : {-3.0f, 0.0f}) {
        qm::CorrectiveEq pa, pb, sa, sb;
        for (qm::CorrectiveEq* eq : {&pa, &pb, &sa, &sb}) setUp(*eq, mudDb);
        std::vector<float> xa = a, xb = b, ya = a, yb = b;
        for (std::size_t at = 0, k = 0; at < a.size(); ++k) {
            const int n = static_cast<int>(std::min<std::size_t>(blocks[k % 6], a.size() - at));
            if (at > 12000 && at < 12600) {  // a glide on both, as the design's settings would
                for (qm::CorrectiveEq* eq : {&pa, &pb, &sa, &sb}) eq->setBand(4, band(0.0f, 5000.0f, -1.0f, 2.0f), false);
            }
            qm::CorrectiveEq::processPair(pa, xa.data() + at, pb, xb.data() + at, n);
            sa.process({ya.data() + at, ya.data() + at}, n);
            sb.process({yb.data() + at, yb.data() + at}, n);
            at += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(xa, ya) << "mud " << mudDb;
        EXPECT_EQ(xb, yb) << "mud " << mudDb;
        for (int i = 0; i < 6; ++i) EXPECT_EQ(pb.reductionDb(i), sb.reductionDb(i)) << "band " << i;
        EXPECT_GT(pb.takePeakReductionDb(0), 1.0f);  // the dynamics did act
        EXPECT_NE(pa.takePeakReductionDb(0), pb.takePeakReductionDb(0));
    }
}

// A designer's float sections (process and a pair) against the chain's double ones, with dynamic
// bands, a glide and blocks that split control periods: the detectors hear the same input, so every
// reduction is the same bit for bit, and the render stays within float precision of the double one.
TEST(BandedEq, FloatSectionsFollowTheDoubleRender) {
    std::vector<float> a = test::pinkNoise(24000, 0.3, 21);
    const std::vector<float> hum = test::sine(120.0, kRate, a.size(), 0.6);
    std::vector<float> b(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        b[i] = i > 8000 && i < 16000 ? a[i] + hum[i] : 0.05f * a[i];
        a[i] += 0.2f * hum[i];
    }
    const auto setUp = [](qm::CorrectiveEq& eq, bool floatSections) {
        eq.prepare(1, kRate);
        eq.floatSections = floatSections;
        eq.setBand(0, band(1.0f, 110.0f, 2.0f, 0.7f, 6.0f, -12.0f), true);
        eq.setBand(1, band(0.0f, 220.0f, 1.5f, 1.0f), true);
        eq.setBand(2, band(0.0f, 380.0f, 0.0f, 1.2f, 4.0f, -16.0f), true);
        eq.setBand(3, band(0.0f, 700.0f, -2.0f, 1.5f), true);
        eq.setBand(4, band(0.0f, 3500.0f, 2.5f, 0.9f), true);
        eq.setBand(5, band(2.0f, 10000.0f, 3.0f, 0.7f), true);
    };
    const auto differenceDb = [](const std::vector<float>& x, const std::vector<float>& y) {
        double d = 0.0, p = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            d += (static_cast<double>(x[i]) - y[i]) * (static_cast<double>(x[i]) - y[i]);
            p += static_cast<double>(y[i]) * y[i];
        }
        return 10.0 * std::log10(d / p + 1e-30);
    };
    const int blocks[] = {480, 1, 33, 31, 700, 64};
    for (const bool pair : {false, true}) {
        qm::CorrectiveEq fa, fb, da, db;
        setUp(fa, true), setUp(fb, true), setUp(da, false), setUp(db, false);
        std::vector<float> xa = a, xb = b, ya = a, yb = b;
        for (std::size_t at = 0, k = 0; at < a.size(); ++k) {
            const int n = static_cast<int>(std::min<std::size_t>(blocks[k % 6], a.size() - at));
            if (at > 12000 && at < 12600)
                for (qm::CorrectiveEq* eq : {&fa, &fb, &da, &db}) eq->setBand(4, band(0.0f, 5000.0f, -1.0f, 2.0f), false);
            if (pair) {
                qm::CorrectiveEq::processPair(fa, xa.data() + at, fb, xb.data() + at, n);
            } else {
                fa.process({xa.data() + at, xa.data() + at}, n);
                fb.process({xb.data() + at, xb.data() + at}, n);
            }
            da.process({ya.data() + at, ya.data() + at}, n);
            db.process({yb.data() + at, yb.data() + at}, n);
            for (int i = 0; i < 6; ++i) {
                ASSERT_EQ(fa.reductionDb(i), da.reductionDb(i)) << at << " band " << i;
                ASSERT_EQ(fb.reductionDb(i), db.reductionDb(i)) << at << " band " << i;
            }
            at += static_cast<std::size_t>(n);
        }
        SCOPED_TRACE(pair ? "pair" : "process");
        EXPECT_LT(differenceDb(xa, ya), -70.0);
        EXPECT_LT(differenceDb(xb, yb), -70.0);
        EXPECT_GT(db.takePeakReductionDb(0), 1.0f);  // the dynamics did act
        EXPECT_GT(db.takePeakReductionDb(2), 0.5f);  // and switched the mud band on and off
    }
}

// The bands' detectors run side by side (two to four at once, in one EQ or across a lock-step pair);
// each band's reduction must still be, after every control period and bit for bit, that of a one-band
// EQ holding the same band over the same input. Shelves and bells (low-pass, high-pass and band-pass
// detectors), a pink-noise take whose low and high ends swell in turn, mono and stereo.
TEST(BandedEq, EachDynamicBandReducesAsItWouldAlone) {
    const std::size_t n = 19200;
    std::vector<float> l = test::pinkNoise(n, 0.2, 5), r = test::pinkNoise(n, 0.2, 6);
    const std::vector<float> low = test::sine(110.0, kRate, n, 0.5), high = test::sine(6000.0, kRate, n, 0.3);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t phase = i / 2400 % 4;  // 50 ms stretches
        const float add = (phase == 1 ? low[i] : 0.0f) + (phase == 3 ? high[i] : 0.0f);
        l[i] += add;
        r[i] += 0.5f * add;
    }
    const qm::EqBandSpec specs[4] = {band(1, 110, 2, 0.7f, 6, -12), band(0, 400, -3, 1.2f, 4, -16),
                                     band(2, 5000, 1, 0.7f, 5, -10), band(0, 2000, 0, 2, 3, -14)};
    // An EQ under watch: its input and, per band, the one-band EQ that hears it alone.
    struct Watched {
        Watched(qm::CorrectiveEq* e, const float* l, const float* r, int c) : eq(e), left(l), right(r), channels(c) {}
        qm::CorrectiveEq* eq;
        const float* left;
        const float* right;  // == left for one channel
        int channels;
        qm::DynamicEqBand alone[4];
        std::vector<float> scratch = std::vector<float>(64);
        float most[4] = {};
    };
    // Sets up the watched EQs with `dynamic` dynamic bands, then runs `run(at)` over blocks of 32 and
    // compares every band's reduction after each.
    const auto check = [&](std::initializer_list<Watched*> watched, int dynamic, auto run) {
        for (Watched* w : watched) {
            for (int j = 0; j < 4; ++j) {
                qm::EqBandSpec spec = specs[j];
                if (j >= dynamic) spec.dynamicDepthDb = 0.0f;
                w->eq->setBand(j, spec, true);
                w->alone[j].prepare(w->channels, kRate);
                w->alone[j].setBand(0, spec, true);
            }
        }
        for (std::size_t at = 0; at < n; at += 32) {
            run(at);
            for (Watched* w : watched) {
                for (int j = 0; j < dynamic; ++j) {
                    float* a = w->scratch.data();
                    std::copy_n(w->left + at, 32, a);
                    std::copy_n(w->right + at, 32, a + 32);
                    w->alone[j].process({a, w->channels > 1 ? a + 32 : a}, 32);
                    const float want = w->alone[j].reductionDb(0);
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(w->eq->reductionDb(j)), std::bit_cast<std::uint32_t>(want))
                        << "band " << j << " at " << at;
                    w->most[j] = std::max(w->most[j], want);
                }
            }
        }
        for (Watched* w : watched)
            for (int j = 0; j < dynamic; ++j) EXPECT_GT(w->most[j], 1.0f) << "band " << j << " never reduced";
    };
    for (const int channels : {1, 2}) {
        for (const int dynamic : {2, 3, 4}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << dynamic << " dynamic bands");
            qm::CorrectiveEq eq;
            eq.prepare(channels, kRate);
            std::vector<float> yl = l, yr = r;
            Watched w{&eq, l.data(), channels > 1 ? r.data() : l.data(), channels};
            check({&w}, dynamic, [&](std::size_t at) {
                eq.process({yl.data() + at, channels > 1 ? yr.data() + at : yl.data() + at}, 32);
            });
        }
    }
    // A pair of mono EQs with two dynamic bands each: four detectors at once.
    SCOPED_TRACE("a lock-step pair");
    qm::CorrectiveEq pa, pb;
    pa.prepare(1, kRate);
    pb.prepare(1, kRate);
    std::vector<float> ya = l, yb = r;
    Watched wa{&pa, l.data(), l.data(), 1}, wb{&pb, r.data(), r.data(), 1};
    check({&wa, &wb}, 2,
          [&](std::size_t at) { qm::CorrectiveEq::processPair(pa, ya.data() + at, pb, yb.data() + at, 32); });
}

TEST(BandedEq, PassesTheSharedModuleChecks) {
    // Boosts up to +24 dB: fed the checks' near-full-scale floats they overshoot the float range.
    bandedChecks<qm::CorrectiveEq>({band(1, 120, 24, 0.7f), band(0, 250, -3, 1.2f, 4, -6), band(0, 400, 0, 1.5f, 3, -8),
                                    band(5, 700, 0, 6), band(0, 5000, 24, 1), band(2, 12000, 24, 0.7f)},
                                   true);
    bandedChecks<qm::ToneEq>({band(0, 1800, -6, 8), band(0, 3100, -4, 10, 6, -3), band(2, 8000, 3, 0.7f)}, true);
    bandedChecks<qm::DynamicEqBand>({band(0, 3000, 0, 2, 8, -6)}, true);
}

}  // namespace
