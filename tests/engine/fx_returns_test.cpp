// The chain's effect returns: the plate's decay time and damping, the tempo delay's echoes, filters and
// glides, the send gate and ducking, the return-gain glides and skipping, the voices' delays and width,
// and the ring sizing at every rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/FxReturns.h"
#include "engine/ModulatedVoices.h"
#include "engine/PlateReverb.h"
#include "engine/TempoDelay.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

using test::kRate;

struct EffectPair {
    std::vector<float> left, right;
};

template <class Effect>
EffectPair runEffect(Effect& e, const std::vector<float>& x) {
    EffectPair out{std::vector<float>(x.size()), std::vector<float>(x.size())};
    for (std::size_t i = 0; i < x.size(); ++i) e.process(out.left[i], out.right[i], x[i]);
    return out;
}

std::vector<float> returnImpulse(std::size_t n) {
    std::vector<float> x(n, 0.0f);
    x[0] = 1.0f;
    return x;
}

// RT60 from Schroeder's backward integration of the energy, the -5 to -25 dB slope extrapolated.
double rt60(const std::vector<double>& energy, double rate) {
    std::vector<double> edc(energy.size());
    double sum = 0.0;
    for (std::size_t i = energy.size(); i-- > 0;) edc[i] = (sum += energy[i]);
    auto timeAt = [&](double db) {
        for (std::size_t i = 0; i < edc.size(); ++i)
            if (10.0 * std::log10(edc[i] / edc[0]) <= db) return static_cast<double>(i) / rate;
        return -1.0;
    };
    return 3.0 * (timeAt(-25.0) - timeAt(-5.0));
}

std::vector<double> energyOf(const EffectPair& p) {
    std::vector<double> e(p.left.size());
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = double(p.left[i]) * p.left[i] + double(p.right[i]) * p.right[i];
    return e;
}

TEST(PlateReverb, DecayTimeMatchesItsSetting) {
    for (float decay : {1.0f, 2.0f, 4.0f}) {
        qm::PlateReverb plate;
        plate.prepare(kRate);
        plate.setDamping(0.0f);
        plate.setDecay(decay);
        const double t = rt60(energyOf(runEffect(plate, returnImpulse(static_cast<std::size_t>((decay + 1.0) * kRate)))), kRate);
        EXPECT_NEAR(t, decay, 0.15 * decay) << "decay " << decay;
    }
    // Out-of-range decays act as their limits.
    qm::PlateReverb a, b;
    a.prepare(kRate);
    b.prepare(kRate);
    a.setDecay(0.1f);
    b.setDecay(0.2f);
    EXPECT_EQ(a.decayGain(), b.decayGain());
    a.setDecay(20.0f);
    b.setDecay(8.0f);
    EXPECT_EQ(a.decayGain(), b.decayGain());
}

// Band energy decay of the returnImpulse response: damping makes the highs die faster than the lows.
TEST(PlateReverb, DampingShortensTheHighOctave) {
    qm::PlateReverb plate;
    plate.prepare(kRate);
    plate.setDecay(3.0f);
    plate.setDamping(0.95f);
    const EffectPair ir = runEffect(plate, returnImpulse(static_cast<std::size_t>(4.0 * kRate)));
    auto bandRt = [&](double centre) {
        const qm::BiquadCoeffs bp = qm::designCookbookBiquad(qm::kBiquadBandPass, kRate, centre, 1.41, 0.0);
        qm::BiquadState s;
        std::vector<double> e(ir.left.size());
        for (std::size_t i = 0; i < e.size(); ++i) {
            const double y = s.step(bp, ir.left[i]);
            e[i] = y * y;
        }
        return rt60(e, kRate);
    };
    const double low = bandRt(250.0), high = bandRt(4000.0);
    EXPECT_GT(low, 0.0);
    EXPECT_LE(2.0 * high, low) << "250 Hz: " << low << " s, 4 kHz: " << high << " s";
}

TEST(PlateReverb, PreDelayIsCutAt190MsAndShiftsTheWholeResponse) {
    qm::FxReturns a, b, none;
    for (qm::FxReturns* f : {&a, &b, &none}) f->prepare(kRate);
    a.setReverb(1.0f, 1.5f, 300.0f, 300.0f, 8000.0f, 0.35f);
    b.setReverb(1.0f, 1.5f, 190.0f, 300.0f, 8000.0f, 0.35f);
    none.setReverb(1.0f, 1.5f, 0.0f, 300.0f, 8000.0f, 0.35f);
    // The plates alone (through const access they are the same objects the returns runEffect).
    auto plateOut = [](const qm::FxReturns& f) {
        qm::PlateReverb p = f.plate();  // a copy with the same settings and rings
        p.clear();
        return runEffect(p, returnImpulse(30000));
    };
    const EffectPair pa = plateOut(a), pb = plateOut(b), p0 = plateOut(none);
    EXPECT_EQ(pa.left, pb.left);
    EXPECT_EQ(pa.right, pb.right);
    // The LFO runs from the clear, so a later arrival is not a bit-exact shift; the onset is.
    auto onset = [](const EffectPair& p) {
        for (std::size_t i = 0; i < p.left.size(); ++i)
            if (p.left[i] != 0.0f || p.right[i] != 0.0f) return static_cast<long>(i);
        return -1L;
    };
    ASSERT_GE(onset(p0), 0);
    EXPECT_EQ(onset(pa), onset(p0) + 9120);
}

TEST(PlateReverb, ASizeChangeClearsTheTankAndDecayOrDampingDoNot) {
    auto tailAfter = [](auto change) {
        qm::PlateReverb plate;
        plate.prepare(kRate);
        plate.setDecay(6.0f);
        runEffect(plate, returnImpulse(static_cast<std::size_t>(kRate)));  // input diffusers long empty, tank ringing
        change(plate);
        const EffectPair tail = runEffect(plate, std::vector<float>(4800, 0.0f));
        double e = 0.0;
        for (float v : tail.left) e += double(v) * v;
        return e;
    };
    EXPECT_LT(tailAfter([](qm::PlateReverb& p) { p.setSize(1.2f); }), 1e-30);
    EXPECT_GT(tailAfter([](qm::PlateReverb& p) { p.setDecay(2.0f); }), 1e-6);
    EXPECT_GT(tailAfter([](qm::PlateReverb& p) { p.setDamping(0.5f); }), 1e-6);
    EXPECT_GT(tailAfter([](qm::PlateReverb& p) { p.setSize(1.00005f); }), 1e-6) << "below 1e-4 is no change";
}

// The modulated all-passes' reads stay inside their rings at every rate, also in the bands where the
// old margin of 12 samples fell short at size 1.5.
TEST(PlateReverb, ModulatedReadsStayInsideTheirRingsAtEveryRate) {
    auto check = [](double rate) {
        const auto r = qm::PlateReverb::modulatedReach(rate);
        for (int c = 0; c < 2; ++c) {
            ASSERT_LT(r.reach[c], r.length[c]) << "rate " << rate << " line " << c;
        }
    };
    for (double rate = 8000.0; rate <= 384000.0; rate += 1000.0) check(rate);
    for (double centre : {22100.0, 29700.0, 44350.0, 59800.0, 88400.0, 119000.0, 177000.0, 238000.0, 354000.0}) {
        for (double rate = centre - 600.0; rate <= centre + 600.0; rate += 1.0) check(rate);
    }
}

qm::TempoDelay quarterNoteDelay(float feedback, float crossFeed, float balance) {
    qm::TempoDelay d;
    d.prepare(kRate, 3.0);
    d.setFilters(300.0f, 5000.0f);
    d.targetLeftSamples = d.currentLeftSamples = 24000.0f;  // a quarter note at 120 BPM
    d.targetRightSamples = d.currentRightSamples = 24000.0f;
    d.feedback = feedback;
    d.crossFeed = crossFeed;
    d.balance = balance;
    return d;
}

TEST(TempoDelay, FirstEchoIsExactAndEachRepeatPassesTheFiltersOnce) {
    // First echo: the input itself, 24000 samples later.
    {
        qm::TempoDelay d = quarterNoteDelay(0.5f, 0.0f, 0.5f);
        std::vector<float> x = test::whiteNoise(1000, 0.3, 5);
        x.resize(30000, 0.0f);
        const EffectPair out = runEffect(d, x);
        for (std::size_t i = 0; i < 24000; ++i) ASSERT_EQ(out.left[i], 0.0f) << i;
        for (std::size_t i = 0; i < 1000; ++i) {
            ASSERT_EQ(out.left[24000 + i], x[i]) << i;
            ASSERT_EQ(out.right[24000 + i], x[i]) << i;
        }
    }
    // Repeats: the ratio of two successive echoes of a steady tone is feedback x the filters' response.
    for (double f : {500.0, 1000.0, 2000.0, 4000.0}) {
        qm::TempoDelay d = quarterNoteDelay(0.5f, 0.0f, 0.5f);
        std::vector<float> x = test::sine(f, kRate, 12000, 0.4);
        x.resize(72000, 0.0f);
        const EffectPair out = runEffect(d, x);
        auto level = [&](std::size_t from) { return test::rmsDb(out.left.data() + from + 4000, 6000); };
        const double ratio = level(48000) - level(24000);
        EXPECT_NEAR(ratio, 20.0 * std::log10(0.5) + d.feedbackResponseDb(f), 0.1) << f << " Hz";
    }
    EXPECT_NEAR(qm::TempoDelay::softLimit(3.0f), 0.91667f, 1e-4f);
    EXPECT_NEAR(qm::TempoDelay::softLimit(-3.0f), -0.91667f, 1e-4f);
    EXPECT_EQ(qm::TempoDelay::softLimit(0.4f), 0.4f);
}

TEST(TempoDelay, TimeChangeGlidesWithoutClicks) {
    qm::TempoDelay d = quarterNoteDelay(0.3f, 0.0f, 0.5f);
    const std::vector<float> x = test::sine(220.0, kRate, 96000, 0.5);
    float l = 0.0f, r = 0.0f;
    for (std::size_t i = 0; i < 48000; ++i) d.process(l, r, x[i]);
    d.targetLeftSamples = d.targetRightSamples = 12000.0f;
    float previous = l;
    double largestJump = 0.0;
    for (std::size_t i = 48000; i < 96000; ++i) {
        d.process(l, r, x[i]);
        largestJump = std::max(largestJump, double(std::fabs(l - previous)));
        previous = l;
        if (i == 48000 + 5759) {
            EXPECT_NEAR((24000.0 - d.currentLeftSamples) / 12000.0, 0.632, 0.03);
        }
    }
    // The read moves by at most (target - current) x glide = 2.08 samples per sample, which scales the
    // tone's own largest step by at most 1 + 2.08: anything larger is a click.
    double ownStep = 0.0;
    for (std::size_t i = 1; i < x.size(); ++i) ownStep = std::max(ownStep, double(std::fabs(x[i] - x[i - 1])));
    EXPECT_LE(largestJump, 3.1 * ownStep * 1.3);  // the feedback adds up to 0.3 of a second repeat
}

TEST(TempoDelay, BalanceAndCrossFeedRouteTheLines) {
    struct Case {
        float balance, crossFeed;
        bool leftFirst, rightFirst;      // which line carries the first echo
        bool leftSecond, rightSecond;    // which carries the second
    };
    const Case cases[] = {
        {1.0f, 0.0f, true, false, true, false},
        {0.0f, 0.0f, false, true, false, true},
        {0.5f, 0.0f, true, true, true, true},
        {1.0f, 1.0f, true, false, false, true},  // the repeat changes sides
    };
    for (const Case& c : cases) {
        qm::TempoDelay d = quarterNoteDelay(0.5f, c.crossFeed, c.balance);
        std::vector<float> x = test::sine(1000.0, kRate, 4000, 0.3);
        x.resize(52000, 0.0f);
        const EffectPair out = runEffect(d, x);
        auto on = [](const std::vector<float>& ch, std::size_t from) { return test::rms(ch.data() + from + 500, 3000) > 1e-3; };
        EXPECT_EQ(on(out.left, 24000), c.leftFirst) << c.balance << "/" << c.crossFeed;
        EXPECT_EQ(on(out.right, 24000), c.rightFirst) << c.balance << "/" << c.crossFeed;
        EXPECT_EQ(on(out.left, 48000), c.leftSecond) << c.balance << "/" << c.crossFeed;
        EXPECT_EQ(on(out.right, 48000), c.rightSecond) << c.balance << "/" << c.crossFeed;
    }
    // Balance 0.5 feeds both lines fully: the first echo equals the input.
    qm::TempoDelay d = quarterNoteDelay(0.5f, 0.0f, 0.5f);
    std::vector<float> x(24001, 0.0f);
    x[0] = 0.7f;
    const EffectPair out = runEffect(d, x);
    EXPECT_EQ(out.left[24000], 0.7f);
    EXPECT_EQ(out.right[24000], 0.7f);
}

// A returns block with one return on at full gain (snapped), the reference at -20 dB.
std::unique_ptr<qm::FxReturns> oneReturn(int which, float duckDb) {
    auto f = std::make_unique<qm::FxReturns>();
    f->prepare(kRate);
    f->referenceDb = -20.0f;
    f->reverbDuckDb = f->delayDuckDb = duckDb;
    float* targets[3] = {&f->reverbReturnTarget, &f->delayReturnTarget, &f->voicesReturnTarget};
    float* currents[3] = {&f->reverbReturnCurrent, &f->delayReturnCurrent, &f->voicesReturnCurrent};
    *targets[which] = *currents[which] = 1.0f;
    f->delay.targetLeftSamples = f->delay.currentLeftSamples = 4800.0f;
    f->delay.targetRightSamples = f->delay.currentRightSamples = 4800.0f;
    f->delay.feedback = 0.0f;
    return f;
}

// What the delay return adds to a steady (DC) voice at a level: its echo over the voice, in dB.
double delayedShareDb(float levelDb, float duckDb) {
    auto f = oneReturn(1, duckDb);
    const float v = std::pow(10.0f, levelDb / 20.0f);
    std::vector<float> l(9600, v), r(9600, v);
    for (int pos = 0; pos < 9600; pos += 256) f->process({l.data() + pos, r.data() + pos}, 2, std::min(256, 9600 - pos));
    const double added = l[9000] - v;
    return added > 0.0 ? 20.0 * std::log10(added / v) : -999.0;
}

TEST(FxReturns, SendGateAndDuckingFollowTheVoiceLevel) {
    EXPECT_EQ(delayedShareDb(-60.0f, 0.0f), -999.0) << "at reference - 40 dB nothing is sent";
    EXPECT_NEAR(delayedShareDb(-50.0f, 6.0f), 0.0, 0.05) << "at reference - 30 dB: fully open, no duck";
    EXPECT_NEAR(delayedShareDb(-36.0f, 6.0f), -6.0, 0.2) << "at reference - 16 dB: the full duck depth";
    // The voices are never ducked: their output does not depend on the duck depths.
    auto voices = [](float duckDb) {
        auto f = oneReturn(2, duckDb);
        std::vector<float> l = test::sine(500.0, kRate, 9600, 0.5), r = l;
        f->process({l.data(), r.data()}, 2, 9600);
        return l;
    };
    EXPECT_EQ(voices(0.0f), voices(12.0f));
}

TEST(FxReturns, ReturnGainsGlideAndAZeroGainSkipsTheEffect) {
    auto f = oneReturn(1, 0.0f);
    f->delayReturnCurrent = 0.0f;  // target 1, current 0: glides at 60 ms
    std::vector<float> l(2880, 0.0f), r(2880, 0.0f);  // 60 ms
    f->process({l.data(), r.data()}, 2, 2880);
    EXPECT_NEAR(f->delayReturnCurrent, 0.632f, 0.03f);

    // Skipped at gain 0: the delay's state is frozen and resumes from there.
    auto a = oneReturn(1, 0.0f), b = oneReturn(1, 0.0f);
    std::vector<float> burst = test::sine(700.0, kRate, 2000, 0.5);
    burst.resize(2400, 0.0f);
    for (auto* g : {a.get(), b.get()}) {
        std::vector<float> bl = burst, br = burst;
        g->process({bl.data(), br.data()}, 2, 2400);
    }
    a->delayReturnTarget = a->delayReturnCurrent = 0.0f;
    std::vector<float> quietL(48000, 0.0f), quietR(48000, 0.0f);
    a->process({quietL.data(), quietR.data()}, 2, 48000);
    for (float v : quietL) ASSERT_EQ(v, 0.0f);
    a->delayReturnTarget = a->delayReturnCurrent = 1.0f;
    std::vector<float> la(4800, 0.0f), ra(4800, 0.0f), lb(4800, 0.0f), rb(4800, 0.0f);
    a->process({la.data(), ra.data()}, 2, 4800);
    b->process({lb.data(), rb.data()}, 2, 4800);
    EXPECT_EQ(la, lb) << "the echo resumes where it stopped";
}

// With every effect off the send's envelope still follows the voice: an effect switched on sends and
// ducks from the envelope an instance with the effect on throughout has, bit for bit.
TEST(FxReturns, AnEffectSwitchedOnMeetsACurrentEnvelope) {
    const std::size_t on = 24000, frames = on + 9600;
    std::vector<float> x = test::pinkNoise(frames, 0.2, 11);
    const std::vector<float> tone = test::sine(240.0, kRate, frames, 0.3);
    for (std::size_t i = 0; i < frames; ++i) x[i] = (i / 4000) % 2 == 0 ? x[i] + tone[i] : 0.01f * x[i];
    // Non-finite sends (and a pair whose sum overflows) while the effect is off leave no trace either.
    x[1001] = std::numeric_limits<float>::quiet_NaN();
    x[5002] = std::numeric_limits<float>::infinity();
    x[9003] = -3e38f;
    auto throughout = oneReturn(1, 6.0f), switched = oneReturn(1, 6.0f);
    switched->delayReturnTarget = switched->delayReturnCurrent = 0.0f;
    std::vector<float> al = x, ar = x, bl = x, br = x;
    for (std::size_t pos = 0; pos < frames; pos += 333) {
        if (pos >= on && switched->delayReturnCurrent == 0.0f) switched->delayReturnTarget = switched->delayReturnCurrent = 1.0f;
        const int n = static_cast<int>(std::min<std::size_t>(333, frames - pos));
        throughout->process({al.data() + pos, ar.data() + pos}, 2, n);
        switched->process({bl.data() + pos, br.data() + pos}, 2, n);
    }
    // From the first echo of what was sent after the switch on (the line holds 4800 frames).
    const std::size_t from = (on + 332) / 333 * 333 + 4800;
    for (std::size_t i = from; i < frames; ++i) {
        ASSERT_EQ(al[i], bl[i]) << i;
        ASSERT_EQ(ar[i], br[i]) << i;
    }
    std::vector<float> echo(frames - from);
    for (std::size_t i = from; i < frames; ++i) echo[i - from] = al[i] - x[i];
    EXPECT_GT(test::rms(echo.data(), echo.size()), 0.1 * test::rms(x.data() + from, frames - from)) << "the echo is there";
}

TEST(FxReturns, AMonoBlockReceivesHalfOfEachStereoReturn) {
    for (int which : {0, 1, 2}) {
        auto stereo = oneReturn(which, 0.0f), mono = oneReturn(which, 0.0f);
        std::vector<float> l = test::pinkNoise(9600, 0.2, 9), r = l, m = l;
        stereo->process({l.data(), r.data()}, 2, 9600);
        mono->process({m.data(), m.data()}, 1, 9600);
        const std::vector<float> x = test::pinkNoise(9600, 0.2, 9);
        for (std::size_t i = 0; i < m.size(); i += 97) {
            const double want = x[i] + 0.5 * ((l[i] - x[i]) + (r[i] - x[i]));
            ASSERT_NEAR(m[i], want, 1e-6) << "return " << which << " frame " << i;
        }
    }
}

// Apart, each effect's output must be what process() leaves with only that effect on: the other
// effect's return must not leak in, the sends must be shared, and an effect off must leave the input.
TEST(FxReturns, ApartEachEffectIsItsRenderAloneBitForBit) {
    std::vector<float> x = test::pinkNoise(24000, 0.3, 5);
    const std::vector<float> tone = test::sine(300.0, kRate, 24000, 0.5);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = i < 9000 ? 0.1f * x[i] : x[i] + tone[i];  // quiet, then loud
    const auto setUp = [](qm::FxReturns& f, bool reverb, bool delay) {
        f.prepare(kRate);
        f.referenceDb = -20.0f;
        f.setReverb(0.8f, 1.2f, 20.0f, 250.0f, 9000.0f, 0.3f);
        f.delay.targetLeftSamples = f.delay.currentLeftSamples = 2400.0f;
        f.delay.targetRightSamples = f.delay.currentRightSamples = 3601.5f;
        f.delay.feedback = 0.4f;
        f.reverbReturnTarget = f.reverbReturnCurrent = reverb ? 1.0f : 0.0f;
        f.delayReturnTarget = f.delayReturnCurrent = delay ? 1.0f : 0.0f;
    };
    const int blocks[] = {512, 1, 31, 700, 256, 33};
    for (const bool both : {true, false}) {
        std::vector<float> alone[2][2];  // effect, channel
        for (int e = 0; e < 2; ++e) {
            qm::FxReturns f;
            setUp(f, e == 0, e == 1);
            alone[e][0] = alone[e][1] = x;
            for (std::size_t at = 0, k = 0; at < x.size(); ++k) {
                const int n = static_cast<int>(std::min<std::size_t>(blocks[k % 6], x.size() - at));
                f.process({alone[e][0].data() + at, alone[e][1].data() + at}, 2, n);
                at += static_cast<std::size_t>(n);
            }
        }
        qm::FxReturns f;
        setUp(f, true, both);  // without the delay: its output is the input
        std::vector<float> out[4];
        for (auto& o : out) o.assign(x.size(), -1.0f);
        for (std::size_t at = 0, k = 0; at < x.size(); ++k) {
            const int n = static_cast<int>(std::min<std::size_t>(blocks[k % 6], x.size() - at));
            f.processApart(x.data() + at, {out[0].data() + at, out[1].data() + at},
                           {out[2].data() + at, out[3].data() + at}, n);
            at += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(out[0], alone[0][0]);
        EXPECT_EQ(out[1], alone[0][1]);
        EXPECT_EQ(out[2], both ? alone[1][0] : x) << (both ? "delay alone" : "delay off");
        EXPECT_EQ(out[3], both ? alone[1][1] : x);
    }
}

TEST(ModulatedVoices, DelaysAndWidth) {
    qm::ModulatedVoices v;
    v.prepare(kRate);
    v.width = 1.0f;
    const std::vector<float> x = test::whiteNoise(24000, 0.5, 4);
    const EffectPair out = runEffect(v, x);
    auto peakLag = [&](const std::vector<float>& y) {
        int best = 0;
        double bestValue = 0.0;
        for (int lag = 400; lag < 1100; ++lag) {
            double c = 0.0;
            for (std::size_t i = 2000; i < 20000; ++i) c += double(y[i + static_cast<std::size_t>(lag)]) * x[i];
            if (c > bestValue) {
                bestValue = c;
                best = lag;
            }
        }
        return best;
    };
    EXPECT_NEAR(peakLag(out.left), 600, 14) << "voice 1 on the left";
    EXPECT_NEAR(peakLag(out.right), 888, 17) << "voice 2 on the right";
    qm::ModulatedVoices centre;
    centre.prepare(kRate);
    centre.width = 0.0f;
    const EffectPair mid = runEffect(centre, x);
    EXPECT_EQ(mid.left, mid.right);
}

TEST(FxReturns, ClearEqualsAFreshInstanceAt192kHz) {
    qm::FxReturns used, fresh;
    used.prepare(192000.0);
    fresh.prepare(192000.0);
    for (qm::FxReturns* f : {&used, &fresh}) {
        f->referenceDb = -30.0f;
        f->reverbReturnTarget = f->reverbReturnCurrent = 1.0f;
        f->delayReturnTarget = f->delayReturnCurrent = 1.0f;
        f->voicesReturnTarget = f->voicesReturnCurrent = 1.0f;
        f->delay.targetLeftSamples = f->delay.currentLeftSamples = 100000.0f;
        f->delay.targetRightSamples = f->delay.currentRightSamples = 150000.0f;
        f->delay.feedback = 0.6f;
    }
    std::vector<float> l = test::pinkNoise(400000, 0.3, 2), r = l;
    for (int pos = 0; pos < 400000; pos += 250) used.process({l.data() + pos, r.data() + pos}, 2, 250);
    used.clear();
    fresh.clear();
    std::vector<float> la = test::pinkNoise(192000, 0.3, 3), ra = la, lb = la, rb = la;
    for (int pos = 0; pos < 192000; pos += 256) {
        used.process({la.data() + pos, ra.data() + pos}, 2, 256);
        fresh.process({lb.data() + pos, rb.data() + pos}, 2, 256);
    }
    EXPECT_EQ(la, lb);
    EXPECT_EQ(ra, rb);
}

// --- Shared structural checks: the returns with settled gains, and each effect alone.

TEST(FxReturns, PassesTheSharedModuleChecks) {
    test::ModuleHooks<qm::FxReturns> hooks;
    hooks.prepare = [](qm::FxReturns& f) {
        f.prepare(kRate);
        f.referenceDb = -30.0f;
        f.reverbDuckDb = 4.0f;
        f.delayDuckDb = 6.0f;
        f.reverbReturnTarget = f.reverbReturnCurrent = 0.5f;
        f.delayReturnTarget = f.delayReturnCurrent = 100.0f;  // +40 dB, the largest return gain
        f.voicesReturnTarget = f.voicesReturnCurrent = 0.3f;
        f.delay.targetLeftSamples = f.delay.currentLeftSamples = 2000.0f;
        f.delay.targetRightSamples = f.delay.currentRightSamples = 3000.0f;
        f.delay.feedback = 0.5f;
        f.delay.crossFeed = 0.3f;
    };
    hooks.process = [](qm::FxReturns& f, float* const* ch, int n) { f.process({ch[0], ch[1]}, 2, n); };
    hooks.clear = [](qm::FxReturns& f) { f.clear(); };
    hooks.switchOff = [](qm::FxReturns& f) {
        f.reverbReturnTarget = f.reverbReturnCurrent = 0.0f;
        f.delayReturnTarget = f.delayReturnCurrent = 0.0f;
        f.voicesReturnTarget = f.voicesReturnCurrent = 0.0f;
    };
    hooks.maxBlock = 256;
    hooks.blockGranule = 32;  // the send ramps per chunk counted from each call's start
    test::runModuleChecks(hooks, test::moduleInput(2, kRate, 31));
}

// One effect as a two-channel module fed by the mean of its input channels.
template <class Effect>
void checkEffect(std::function<void(Effect&)> prepare) {
    test::ModuleHooks<Effect> hooks;
    hooks.prepare = prepare;
    hooks.process = [](Effect& e, float* const* ch, int n) {
        float x[256];
        for (int i = 0; i < n; ++i) x[i] = 0.5f * ch[0][i] + 0.5f * ch[1][i];
        if constexpr (requires { e.process(x, ch[0], ch[1], n); }) {
            e.process(x, ch[0], ch[1], n);
        } else {
            for (int i = 0; i < n; ++i) e.process(ch[0][i], ch[1][i], x[i]);
        }
    };
    hooks.clear = [](Effect& e) { e.clear(); };
    hooks.maxBlock = 256;
    test::runModuleChecks(hooks, test::moduleInput(2, kRate, 41));
}

TEST(ReturnEffects, PassTheSharedModuleChecks) {
    {
        SCOPED_TRACE("plate");
        checkEffect<qm::PlateReverb>([](qm::PlateReverb& p) {
            p.prepare(kRate);
            p.setDecay(8.0f);
            p.setDamping(0.2f);
            p.setPreDelaySamples(100);
        });
    }
    {
        SCOPED_TRACE("delay");
        checkEffect<qm::TempoDelay>([](qm::TempoDelay& d) {
            d.prepare(kRate, 3.0);
            d.setFilters(200.0f, 6000.0f);
            d.targetLeftSamples = d.currentLeftSamples = 3000.0f;
            d.targetRightSamples = d.currentRightSamples = 1234.5f;
            d.feedback = 0.9f;
            d.crossFeed = 0.5f;
        });
    }
    {
        SCOPED_TRACE("voices");
        checkEffect<qm::ModulatedVoices>([](qm::ModulatedVoices& v) {
            v.prepare(kRate);
            v.width = 0.6f;
        });
    }
}

// The block paths run each line as passes over chunks cut to its shortest read; fed in uneven blocks,
// with settings that move the cut (pre-delay, size, a delay gliding down to a few samples), they must
// give what one sample at a time gives, bit for bit (the voices read after the chunk's writes).
TEST(ReturnEffects, BlocksMatchOneSampleAtATime) {
    const std::vector<float> x = test::moduleInput(1, kRate, 53, 30000)[0];
    const int sizes[] = {1, 3, 64, 65, 31, 700, 7, 129};
    auto compare = [&](auto& whole, auto& pieces, auto change) {
        std::vector<float> l0(x.size()), r0(x.size()), l1(x.size()), r1(x.size());
        std::size_t at = 0;
        for (int k = 0; at < x.size(); ++k) {
            if (k == 9) {
                change(whole);
                change(pieces);
            }
            const auto n = std::min<std::size_t>(static_cast<std::size_t>(sizes[k % 8]), x.size() - at);
            for (std::size_t i = at; i < at + n; ++i) whole.process(l0[i], r0[i], x[i]);
            pieces.process(x.data() + at, l1.data() + at, r1.data() + at, static_cast<int>(n));
            at += n;
        }
        EXPECT_EQ(l0, l1);
        EXPECT_EQ(r0, r1);
    };
    for (const double rate : {22050.0, 48000.0}) {
        SCOPED_TRACE(rate);
        qm::PlateReverb a, b;
        for (qm::PlateReverb* p : {&a, &b}) {
            p->prepare(rate);
            p->setSize(0.5f);
            p->setDecay(4.0f);
            p->setDamping(0.3f);
            p->setPreDelaySamples(40);
        }
        compare(a, b, [](qm::PlateReverb& p) {
            p.setPreDelaySamples(0);
            p.setSize(1.5f);
        });
        qm::TempoDelay c, d;
        for (qm::TempoDelay* t : {&c, &d}) {
            t->prepare(rate, 1.0);
            t->setFilters(200.0f, 6000.0f);
            t->targetLeftSamples = t->currentLeftSamples = 300.0f;
            t->currentRightSamples = 2000.0f;
            t->targetRightSamples = 1.5f;
            t->feedback = 0.9f;
            t->crossFeed = 0.4f;
        }
        compare(c, d, [](qm::TempoDelay& t) { t.targetLeftSamples = 3.0f; });
        qm::ModulatedVoices e, f;
        for (qm::ModulatedVoices* v : {&e, &f}) v->prepare(rate);
        compare(e, f, [](qm::ModulatedVoices& v) { v.width = -0.4f; });
    }
}

}  // namespace

namespace {

// The lines' run reads form their cubics in float: on noise through delays that sweep (whole delays
// changing inside a run, a run too spread for the window, linear reads below 2 samples) they stay
// within float rounding of the double cubic, and points near the float limit, where a float cubic
// overflows, still give the double cubic's finite, held value.
TEST(ReturnRing, RunReadsFollowTheDoubleCubic) {
    const std::vector<float> noise = test::whiteNoise(6000, 0.5, 11);
    const int m = qm::kStorableRunMax;
    for (const float scale : {1.0f, 3.0e38f}) {
        SCOPED_TRACE(scale);
        qm::ReturnRing ring;
        ring.resize(4096);
        double residual = 0.0, energy = 0.0;
        for (std::size_t at = 0; at + m <= noise.size(); at += m) {
            for (int j = 0; j < m; ++j) ring.write(scale * noise[at + static_cast<std::size_t>(j)]);
            const double t = static_cast<double>(at);
            double delay[qm::kStorableRunMax];
            for (int j = 0; j < m; ++j) {
                const double centre = at % 512 == 0 ? 0.5 + 0.05 * j : 300.0 + 250.0 * std::sin(t * 3e-3);
                delay[j] = centre + (at % 384 == 0 ? 40.0 * j : 7.0 * std::sin((t + j) * 0.05));
            }
            float run[qm::kStorableRunMax];
            ring.readFractionalRun(delay, 1.0, 2.0, m - 1, m, run);
            for (int j = 0; j < m; ++j) {
                const float want = qm::readFractional(delay[j], 1.0, 2.0,
                                                      [&](int n) { return double(ring.back(n + m - 1 - j)); });
                ASSERT_TRUE(std::isfinite(run[j])) << at + static_cast<std::size_t>(j);
                const double d = double(run[j]) - want;
                residual += d * d;
                energy += double(want) * want;
                ASSERT_LE(std::fabs(d), 1e-6 * (std::fabs(want) + scale)) << at + static_cast<std::size_t>(j);
            }
        }
        EXPECT_LT(10.0 * std::log10(residual / energy), -120.0);
    }
}

}  // namespace
