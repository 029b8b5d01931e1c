// The chain's front end: the expander's reduction, timing and hold; the rider against the offline
// loudness meter, its hold, return and phrase starts; the plosive guard's split-band reduction; the tone
// hold's shelf. Each also passes the shared structural checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <complex>
#include <numbers>
#include <utility>
#include <vector>

#include "analysis/Loudness.h"
#include "engine/CutFilter.h"
#include "engine/GainSpan.h"
#include "engine/Expander.h"
#include "engine/PlosiveGuard.h"
#include "engine/Rider.h"
#include "engine/ToneHold.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "support/FusedArithmetic.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

using test::kRate;

template <class M, class Fn>
void inPieces(M& m, std::vector<float>& l, std::vector<float>& r, int piece, Fn call) {
    for (std::size_t pos = 0; pos < l.size(); pos += static_cast<std::size_t>(piece)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(piece), l.size() - pos));
        call(m, qm::StereoBlock{l.data() + pos, r.data() + pos}, n);
    }
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- Rider

TEST(Rider, SettledGainMatchesTheLoudnessMeterAtEveryRate) {
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        for (double f : {50.0, 1000.0, 10000.0}) {
            const auto x = test::sine(f, rate, static_cast<std::size_t>(6 * rate), 0.1);
            const float lufs = qm::integratedLoudness(x.data(), nullptr, static_cast<std::int64_t>(x.size()), rate);
            qm::Rider rider;
            rider.prepare(2, rate);
            rider.targetDb = -20.0f;
            rider.rangeDb = 24.0f;
            rider.gateDb = -60.0f;
            rider.setSpeed(300.0f);
            std::vector<float> l = x, r = x;
            inPieces(rider, l, r, 256, [](qm::Rider& m, qm::StereoBlock b, int n) { m.process(b, n); });
            EXPECT_NEAR(rider.gainDb(), -20.0f - lufs, 0.05) << f << " Hz at " << rate;
        }
    }
}

TEST(Rider, RangeHoldAndReturn) {
    const auto tone = test::sine(1000.0, kRate, static_cast<std::size_t>(3 * kRate), 0.1);  // -23.0 LUFS
    for (float range : {6.0f, 2.0f}) {
        qm::Rider rider;
        rider.prepare(2, kRate);
        rider.targetDb = -20.0f;
        rider.rangeDb = range;
        rider.gateDb = -45.0f;
        rider.setSpeed(300.0f);
        std::vector<float> l = tone, r = tone;
        inPieces(rider, l, r, 256, [](qm::Rider& m, qm::StereoBlock b, int n) { m.process(b, n); });
        EXPECT_NEAR(rider.gainDb(), std::min(3.0f, range), 0.15f) << "range " << range;
        if (range != 6.0f) continue;
        // The output follows the gain: the last samples are the tone raised by it.
        EXPECT_NEAR(test::rmsDb(l.data() + l.size() - 4800, 4800) - test::rmsDb(tone.data() + tone.size() - 4800, 4800),
                    rider.gainDb(), 0.01);
        // Silence: the gate envelope falls (20 ms), the gain holds for 0.2 s once it is below the gate,
        // then returns toward 0 dB: the first fall of the gain comes after a run of 9600 unchanged samples.
        const float held = rider.gainDb();
        std::vector<float> trace(static_cast<std::size_t>(kRate));
        for (std::size_t i = 0; i < trace.size(); ++i) {
            float zl = 0.0f, zr = 0.0f;
            rider.process({&zl, &zr}, 1);
            trace[i] = rider.gainDb();
        }
        std::size_t fall = 1;
        while (fall < trace.size() && !(trace[fall] < trace[fall - 1])) ++fall;
        ASSERT_LT(fall, trace.size());
        ASSERT_GE(fall, 9600u);
        for (std::size_t i = fall - 9600; i < fall; ++i) ASSERT_EQ(trace[i], trace[fall - 1]) << "held at " << i;
        // Return: after 700 ms of return the gain is held x e^-1.
        qm::Rider again;
        again.prepare(2, kRate);
        again.targetDb = -20.0f;
        again.rangeDb = 6.0f;
        again.gateDb = -45.0f;
        again.setSpeed(300.0f);
        std::vector<float> l2 = tone, r2 = tone;
        inPieces(again, l2, r2, 256, [](qm::Rider& m, qm::StereoBlock b, int n) { m.process(b, n); });
        std::vector<float> z(static_cast<std::size_t>(kRate * 2), 0.0f), zr = z;
        int start = -1;
        float startGain = 0.0f;
        for (int i = 0; i < static_cast<int>(z.size()); ++i) {
            const float before = again.gainDb();
            again.process({z.data() + i, zr.data() + i}, 1);
            if (start < 0 && again.gainDb() < before) {
                start = i;
                startGain = before;
            }
            if (start >= 0 && i == start + static_cast<int>(0.7 * kRate)) {
                EXPECT_NEAR(again.gainDb() / startGain, std::exp(-1.0), 0.1 * std::exp(-1.0));
            }
        }
        EXPECT_NEAR(held, 3.0f, 0.15f);
    }
}

// The gain after every call against the rider worked frame by frame (gate envelope and its test from
// the logarithm, K-weighted loudness, phrase counters, wanted gain, glide, hold and return), bit for
// bit. The voice swells across the gate and pauses, so frames graze the gate (checked) and a bound on
// the wrong side of it flips a frame.
TEST(Rider, GainIsTheFramewiseDetectorsBitForBit) {
    const std::size_t n = static_cast<std::size_t>(3 * kRate);
    const auto voice = test::sine(300.0, kRate, n, 0.1), hiss = test::whiteNoise(n, 0.02, 5);
    std::vector<float> l(n), r(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const bool pause = std::fmod(t, 1.0) > 0.7;
        const float level = static_cast<float>(std::pow(10.0, 0.6 * std::sin(2.0 * std::numbers::pi * 2.3 * t)));
        l[i] = pause ? 0.01f * hiss[i] : level * (voice[i] + hiss[i]);
        r[i] = 0.9f * l[i];
    }
    const float gate = -36.0f, target = -20.0f, range = 6.0f;
    std::vector<float> want(n);
    int grazes = 0;
    {
        qm::KWeighting weighting;
        weighting.prepare(kRate);
        const float gateCoeff = qm::onePoleCoeff(0.02, kRate), detector = qm::onePoleCoeff(0.15, kRate);
        const float rising = qm::onePoleCoeff(0.27, kRate), falling = qm::onePoleCoeff(0.15, kRate);
        const float back = qm::onePoleCoeff(0.7, kRate);
        const int holdLength = static_cast<int>(0.2 * kRate);
        float envelope = 0.0f, loudness1 = 1e-6f, loudness2 = 1e-6f, gain = 0.0f;
        int absence = holdLength, phrase = holdLength;
        for (std::size_t i = 0; i < n; ++i) {
            const float x = qm::boundedSample((l[i] + r[i]) * 0.5f);
            envelope += (x * x - envelope) * gateCoeff;
            const float y = weighting.process(x);
            const float levelDb = 3.0103f * qm::fastLog2(envelope + 1e-30f);
            grazes += std::fabs(levelDb - gate) < 0.01f;
            if (levelDb > gate) {
                if (absence >= holdLength) {
                    phrase = 0;
                    loudness1 = loudness2 = 1.4f * envelope;
                }
                absence = 0;
                loudness1 += (y * y - loudness1) * detector;
                loudness2 += (loudness1 - loudness2) * detector;
                if (phrase < holdLength) ++phrase;
                const float wanted = std::clamp(target - (3.0103f * qm::fastLog2(loudness2 + 1e-30f) - 0.691f), -range, range);
                gain += (wanted - gain) * (wanted > gain ? rising : falling);
            } else if (absence < holdLength) {
                ++absence;
            } else {
                gain -= gain * back;
            }
            want[i] = gain;
        }
    }
    EXPECT_GT(grazes, 5) << "frames near the gate";
    for (const int piece : {256, 37, 4, 1}) {
        qm::Rider rider;
        rider.prepare(2, kRate);
        rider.targetDb = target;
        rider.rangeDb = range;
        rider.gateDb = gate;
        std::vector<float> a = l, b = r;
        for (std::size_t pos = 0; pos < n; pos += static_cast<std::size_t>(piece)) {
            const int k = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(piece), n - pos));
            rider.process({a.data() + pos, b.data() + pos}, k);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(rider.gainDb()), std::bit_cast<std::uint32_t>(want[pos + k - 1]))
                << "blocks of " << piece << ", frame " << pos + k - 1;
        }
    }
}

TEST(Rider, PhraseStartSeedsTheEnvelopesWithLookAhead) {
    // With look-ahead the first 0.2 s of a phrase after silence ride with the 60 ms gain coefficient: the
    // gain reaches most of its move far sooner than with the 300 ms speed alone.
    auto gainAfter = [](int lookAhead, double seconds) {
        qm::Rider rider;
        rider.prepare(2, kRate);
        rider.setLookAhead(lookAhead);
        rider.targetDb = -20.0f;
        rider.rangeDb = 6.0f;
        rider.gateDb = -45.0f;
        rider.setSpeed(3000.0f);
        const auto tone = test::sine(1000.0, kRate, static_cast<std::size_t>(seconds * kRate), 0.05);  // -29 LUFS
        std::vector<float> l = tone, r = tone;
        inPieces(rider, l, r, 256, [](qm::Rider& m, qm::StereoBlock b, int n) { m.process(b, n); });
        return rider.gainDb();
    };
    EXPECT_GT(gainAfter(1200, 0.2), 4.0f) << "fast phrase start";
    EXPECT_LT(gainAfter(0, 0.2), 1.5f) << "no look-ahead: the speed-derived coefficients only";
}


// Two modules through processPair and two alone through process, over the same pieces (odd sizes and
// sizes past one chunk, in place): each stream and read-out must keep its own bits. Speech with pauses
// at two levels, so the two streams' states move apart; the settings differ per stream (variant 0 or
// 1), so a lane reading the other's state or settings, or a step misplaced at an edge, changes bits.
template <class M, class SetUp, class ReadOut>
void expectPairKeepsEachStreamsBits(SetUp setUp, ReadOut readOut) {
    const auto voice = test::speechOverFloor("Breathe in, then speak. Pause here; and again.", 8.0, 48000, 1e-4, 3);
    if (voice.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    std::vector<float> quiet = voice;
    for (float& v : quiet) v *= 0.3f;
    const std::vector<int> pieces = {1, 7, 63, 64, 65, 129, 333, 4800, 8192, 31};
    struct Case {
        int channelsA, channelsB;
    };
    for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{1, 2}}) {
        SCOPED_TRACE(testing::Message() << "channels " << c.channelsA << " and " << c.channelsB);
        M a, b, soloA, soloB;
        setUp(a, c.channelsA, 0);
        setUp(soloA, c.channelsA, 0);
        setUp(b, c.channelsB, 1);
        setUp(soloB, c.channelsB, 1);
        // One channel runs in place as an aliased block; two have a right channel of their own.
        std::vector<float> al = voice, ar = quiet, bl = quiet, br = voice;
        std::vector<float> sal = al, sar = ar, sbl = bl, sbr = br;
        const auto blockOf = [](std::vector<float>& l, std::vector<float>& r, int channels, std::size_t pos) {
            return channels == 1 ? qm::StereoBlock{l.data() + pos, l.data() + pos}
                                 : qm::StereoBlock{l.data() + pos, r.data() + pos};
        };
        std::size_t pos = 0;
        for (std::size_t i = 0; pos < voice.size(); ++i) {
            const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(pieces[i % pieces.size()]),
                                                                 voice.size() - pos));
            M::processPair(a, blockOf(al, ar, c.channelsA, pos), b, blockOf(bl, br, c.channelsB, pos), n);
            soloA.process(blockOf(sal, sar, c.channelsA, pos), n);
            soloB.process(blockOf(sbl, sbr, c.channelsB, pos), n);
            ASSERT_TRUE(test::sameOrFusedClose(readOut(a), readOut(soloA), 1e-4f)) << pos;
            ASSERT_TRUE(test::sameOrFusedClose(readOut(b), readOut(soloB), 1e-4f)) << pos;
            pos += static_cast<std::size_t>(n);
        }
        EXPECT_TRUE(test::sameOrFusedClose(al, sal));
        EXPECT_TRUE(test::sameOrFusedClose(ar, sar));
        EXPECT_TRUE(test::sameOrFusedClose(bl, sbl));
        EXPECT_TRUE(test::sameOrFusedClose(br, sbr));
        EXPECT_NE(0, std::memcmp(al.data(), voice.data(), al.size() * sizeof(float))) << "the module did nothing";
    }
}

TEST(FrontEnd, PairsKeepEachStreamsBits) {
    {
        SCOPED_TRACE("expander");
        expectPairKeepsEachStreamsBits<qm::Expander>(
            [](qm::Expander& e, int channels, int variant) {
                e.prepare(channels, kRate, variant == 0 ? 1.5f : 0.0f);
                e.thresholdDb = variant == 0 ? -40.0f : -30.0f;
                e.ratio = variant == 0 ? 2.0f : 4.0f;
                e.rangeDb = variant == 0 ? 12.0f : 24.0f;
            },
            [](qm::Expander& e) { return e.currentReductionDb(); });
    }
    for (bool settled : {true, false}) {
        // Settled: the two cuts run as lanes of one cascade (one or two channels each, two or three
        // sections); gliding or with a different slope each runs alone.
        SCOPED_TRACE(settled ? "settled cut" : "gliding cut");
        expectPairKeepsEachStreamsBits<qm::CutFilter>(
            [settled](qm::CutFilter& f, int channels, int variant) {
                f.prepare(channels, true, kRate);
                f.set(true, true, variant == 0 ? 120.0f : 95.0f, 24.0f);
                if (!settled) f.set(true, false, 300.0f, variant == 0 ? 24.0f : 36.0f);
            },
            [](qm::CutFilter& f) { return static_cast<float>(f.cornerHz()); });
    }
}

// --- Expander

struct ExpanderRun {
    std::vector<float> in, out;
    qm::Expander expander;
};

qm::Expander expander(float thr, float ratio, float range) {
    qm::Expander e;
    e.prepare(2, kRate, 1.5f);
    e.thresholdDb = thr;
    e.ratio = ratio;
    e.rangeDb = range;
    return e;
}

TEST(Expander, ReducesTheFloorByItsRangeAndPassesNeutralSettingsDelayed) {
    auto e = expander(-50.0f, 2.0f, 12.0f);
    const auto noise = test::whiteNoise(48000, std::pow(10.0, -70.0 / 20.0) * std::sqrt(3.0), 3);  // -70 dBFS rms
    std::vector<float> l = noise, r = noise;
    inPieces(e, l, r, 256, [](qm::Expander& m, qm::StereoBlock b, int n) { m.process(b, n); });
    EXPECT_NEAR(test::rmsDb(noise.data() + 24000, 23000) - test::rmsDb(l.data() + 24072, 23000), 12.0, 0.5);
    for (auto [ratio, range] : {std::pair{1.0f, 12.0f}, std::pair{2.0f, 0.0f}}) {
        auto n = expander(-50.0f, ratio, range);
        std::vector<float> a = noise, b = noise;
        inPieces(n, a, b, 100, [](qm::Expander& m, qm::StereoBlock blk, int k) { m.process(blk, k); });
        for (std::size_t i = 72; i < a.size(); i += 13)
            ASSERT_NEAR(a[i], noise[i - 72], std::fabs(noise[i - 72]) * 2e-6) << "ratio " << ratio << " range " << range;
    }
}

// The reduction against the expander's detector worked frame by frame (power envelope, level, target,
// hold, glide), bit for bit at the end of every call: a tone whose level swells and fades around each
// threshold, so chunks wholly over the threshold and chunks that graze it both occur.
TEST(Expander, ReductionIsTheFramewiseDetectorsBitForBit) {
    const std::size_t n = 48000;
    // A tone at half the rate: its power has no ripple, so whole chunks lie within a hair of the top.
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>((i % 2 ? -1.0 : 1.0) *
                                  (0.01 + 0.09 * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n)))));
    const float ratio = 3.0f, range = 18.0f;
    const float detector = qm::onePoleCoeff(0.003, kRate), opening = qm::onePoleCoeff(0.0004, kRate),
                closing = qm::onePoleCoeff(0.045, kRate);
    const int holdLength = static_cast<int>(0.01 * kRate);
    std::vector<float> level(n);
    float env = 0.0f, top = -1e30f;
    for (std::size_t i = 0; i < n; ++i) {
        const float b = qm::boundedSample(x[i]);
        env += (std::max(b * b, b * b) - env) * detector;
        level[i] = 3.0103f * qm::fastLog2(env + 1e-30f);
        top = std::max(top, level[i]);
    }
    const std::size_t sizes[] = {64, 1, 100, 7, 513, 4096};
    for (const float threshold : {top - 30.0f, top - 0.002f, top + 0.0005f, top + 0.002f, top + 1.0f}) {
        std::vector<float> want(n);
        float reduction = 0.0f;
        int hold = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const float target = level[i] < threshold ? std::min((threshold - level[i]) * (ratio - 1.0f), range) : 0.0f;
            if (target < reduction || target <= 0.0f) {
                reduction += (target - reduction) * opening;
                hold = holdLength;
            } else if (hold > 0) {
                --hold;
            } else {
                reduction += (target - reduction) * closing;
            }
            want[i] = reduction;
        }
        auto e = expander(threshold, ratio, range);
        std::vector<float> l = x, r = x;
        for (std::size_t pos = 0, call = 0; pos < n; pos += sizes[call++ % std::size(sizes)]) {
            const int frames = static_cast<int>(std::min(sizes[call % std::size(sizes)], n - pos));
            e.process({l.data() + pos, r.data() + pos}, frames);
            const std::size_t last = pos + static_cast<std::size_t>(frames) - 1;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(e.currentReductionDb()), std::bit_cast<std::uint32_t>(want[last]))
                << "threshold " << threshold - top << " dB from the top level, frame " << last;
        }
    }
}

// A tone after a pause opens ahead of its first sample; after it stops the reduction holds 10 ms, then
// closes with 45 ms — also for a tone that starts with the first sample after prepare.
TEST(Expander, OpensAheadHoldsThenCloses) {
    for (int pauseSamples : {24000, 0}) {
        SCOPED_TRACE(pauseSamples ? "after a pause" : "from the first sample");
        auto e = expander(-50.0f, 4.0f, 24.0f);
        std::vector<float> x(static_cast<std::size_t>(pauseSamples), 0.0f);
        const auto tone = test::sine(1000.0, kRate, 48000, 0.1);  // -20 dBFS
        x = concat(x, tone);
        x.resize(x.size() + 24000, 0.0f);
        std::vector<float> l = x, r = x;
        std::vector<float> reduction(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            e.process({l.data() + i, r.data() + i}, 1);
            reduction[i] = e.currentReductionDb();
        }
        if (pauseSamples) {
            // The first tone sample leaves 72 samples later, barely reduced.
            const std::size_t first = static_cast<std::size_t>(pauseSamples) + 72;
            EXPECT_LT(20.0 * std::log10(std::fabs(tone[1]) / std::fabs(l[first + 1])), 1.0);
        }
        // The detector, replayed: a 3 ms power envelope of the louder channel, N = 72 samples ahead of
        // the gain. Where it falls below the threshold the reduction stays under 0.5 dB for 480 samples
        // (the hold), then closes toward the range with 45 ms.
        const double k = 1.0 - std::exp(-1.0 / (0.003 * kRate));
        double env = 0.0;
        std::size_t crossed = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            env += (double(x[i]) * x[i] - env) * k;
            if (i > static_cast<std::size_t>(pauseSamples) + 48000 && crossed == 0 && 10.0 * std::log10(env + 1e-30) < -50.0)
                crossed = i;
        }
        ASSERT_GT(crossed, 0u);
        for (std::size_t i = crossed; i < crossed + 480; ++i) ASSERT_LT(reduction[i], 0.5f) << i - crossed;
        std::size_t start = crossed;
        while (reduction[start] <= 1e-6f) ++start;  // a residue near 2e-37 may remain after an earlier close
        EXPECT_NEAR(static_cast<double>(start) - static_cast<double>(crossed), 480.0, 30.0);
        // By then the target is the full range: 63 % of it after 45 ms.
        EXPECT_NEAR(reduction[start + 2159] / 24.0f, 0.632f, 0.0632f);
    }
}

// --- Plosive guard

TEST(PlosiveGuard, ReducesOnlyTheLowBandDuringABurst) {
    qm::PlosiveGuard g;
    g.prepare(2, kRate);
    g.set(150.0f, 80.0f, 0.0f, 10.0f);
    const std::size_t n = 48000;
    const auto bed = test::sine(900.0, kRate, n, 0.1);                   // -20 dBFS
    const auto thump = test::sine(40.0, kRate, 2880, 0.5);               // 60 ms at -6 dBFS
    std::vector<float> x = bed;
    for (std::size_t i = 0; i < thump.size(); ++i) x[24000 + i] += thump[i];
    std::vector<float> l = x, r = x;
    std::vector<float> red(n);
    for (std::size_t i = 0; i < n; ++i) {
        g.process({l.data() + i, r.data() + i}, 1, nullptr);
        red[i] = g.currentReductionDb();
    }
    for (std::size_t i = 24000 + 720; i < 24000 + 2880; i += 60) EXPECT_NEAR(red[i], 10.0f, 0.2f) << i;
    // The 40 Hz part changes by |1 - (1 - g) H(40 Hz)| with g = -10 dB and H the split low-pass.
    const qm::BiquadCoeffs& h = g.splitLowPass();
    const std::complex<double> z = std::polar(1.0, 2.0 * std::numbers::pi * 40.0 / kRate);
    const std::complex<double> zi = 1.0 / z;
    const std::complex<double> H = (h.b0 + h.b1 * zi + h.b2 * zi * zi) / (1.0 + h.a1 * zi + h.a2 * zi * zi);
    const double gain = std::pow(10.0, -10.0 / 20.0);
    const double want = 20.0 * std::log10(std::abs(1.0 - (1.0 - gain) * H));
    // 40 Hz level inside the burst: project onto the 40 Hz tone over whole periods.
    auto level40 = [&](const std::vector<float>& y) {
        double a = 0.0, b = 0.0;
        for (std::size_t i = 24000 + 1200; i < 24000 + 2400; ++i) {
            const double ph = 2.0 * std::numbers::pi * 40.0 * static_cast<double>(i - 24000) / kRate;
            a += y[i] * std::sin(ph);
            b += y[i] * std::cos(ph);
        }
        return 20.0 * std::log10(std::hypot(a, b));
    };
    EXPECT_NEAR(level40(l) - level40(x), want, 0.3) << "want " << want;
    // The 900 Hz bed is left alone outside the split band.
    EXPECT_NEAR(test::rmsDb(l.data() + 36000, 9600), test::rmsDb(x.data() + 36000, 9600), 0.2);
}

TEST(PlosiveGuard, KeyExtraReductionAndTheSkip) {
    // Given a key, the detector reads only the key: a thump in the audio but not in the key does nothing.
    qm::PlosiveGuard g;
    g.prepare(1, kRate);
    g.set(150.0f, 80.0f, 0.0f, 10.0f);
    std::vector<float> x = test::sine(900.0, kRate, 9600, 0.1);
    const auto thump = test::sine(40.0, kRate, 2880, 0.5);
    for (std::size_t i = 0; i < thump.size(); ++i) x[3000 + i] += thump[i];
    const std::vector<float> key = test::sine(900.0, kRate, 9600, 0.1);
    g.process({x.data(), x.data()}, 9600, key.data());
    EXPECT_EQ(g.takePeakReductionDb(), 0.0f);
    // Excess 0 gives nothing; the extra reduction adds its full amount from 3 dB of excess. The key: a
    // 40 Hz tone well above a 900 Hz one; the excess over threshold 0 is measured first (D), then
    // thresholds around it give the wanted reductions.
    std::vector<float> k(48000);
    const auto lo = test::sine(40.0, kRate, k.size(), 0.4);
    const auto hi = test::sine(900.0, kRate, k.size(), 0.1);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = lo[i] + hi[i];
    auto settled = [&](float threshold, float extra) {
        qm::PlosiveGuard p;
        p.prepare(1, kRate);
        p.extraReductionDb = extra;
        p.set(150.0f, 80.0f, threshold, 40.0f);
        std::vector<float> y(k.size(), 0.0f);
        p.process({y.data(), y.data()}, static_cast<int>(y.size()), k.data());
        return p.currentReductionDb();
    };
    const float d = settled(0.0f, 0.0f);
    ASSERT_GT(d, 6.0f);
    struct Case {
        float belowExcess, extra, want;
    };
    for (const Case c : {Case{-1.0f, 5.0f, 0.0f}, Case{4.0f, 4.0f, 8.0f}, Case{1.5f, 4.0f, 3.5f}}) {
        EXPECT_NEAR(settled(d - c.belowExcess, c.extra), c.want, 0.5f) << c.belowExcess << "/" << c.extra;
    }
    // Range 0 and no reduction left: bit-exact and skipped.
    qm::PlosiveGuard idle;
    idle.prepare(2, kRate);
    idle.set(150.0f, 80.0f, 0.0f, 0.0f);
    std::vector<float> a = test::pinkNoise(4800, 0.3, 1), b = a;
    const std::vector<float> a0 = a;
    idle.process({a.data(), b.data()}, 4800, nullptr);
    EXPECT_EQ(a, a0);
}

// A guard that wants no reduction (a 900 Hz voice, nothing in its low band) passes each channel as it
// is: the 0 dB cut its split would apply moves the low band by about 1e-6 of itself.
TEST(PlosiveGuard, RestingGuardPassesItsInput) {
    qm::PlosiveGuard g;
    g.prepare(2, kRate);
    g.set(150.0f, 80.0f, 0.0f, 10.0f);
    const std::size_t n = 4800;
    std::vector<float> l = test::sine(900.0, kRate, n, 0.3), r = test::sine(1100.0, kRate, n, 0.2);
    const std::vector<float> inL = l, inR = r;
    for (std::size_t pos = 0; pos < n; pos += 700)
        g.process({l.data() + pos, r.data() + pos}, static_cast<int>(std::min<std::size_t>(700, n - pos)), nullptr);
    EXPECT_EQ(g.takePeakReductionDb(), 0.0f);
    EXPECT_EQ(l, inL);
    EXPECT_EQ(r, inR);
}

// The split passes its input while the gains rest within 2^-19 of 1 and catches up when a reduction
// comes: against a split that never stops (x + (g - 1) lp(x) on every frame, the same gains), the
// render differs by under -110 dB, also in the frames of each thump. The first thump follows a long
// rest (states primed from rest), the second a short one (states stepped over the parked frames).
TEST(PlosiveGuard, ParkedSplitNullsAgainstTheRunningOne) {
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        const std::size_t n = static_cast<std::size_t>(3.0 * rate);
        std::vector<float> l = test::sine(900.0, rate, n, 0.2), r = test::pinkNoise(n, 0.1, 3);
        const auto low = test::sine(120.0, rate, n, 0.3);
        for (std::size_t i = 0; i < n; ++i) r[i] += low[i];  // a steady low band the split carries
        const auto thump = test::sine(50.0, rate, static_cast<std::size_t>(0.05 * rate), 0.8);
        for (const double at : {1.5, 1.62})
            for (std::size_t i = 0; i < thump.size(); ++i) {
                l[static_cast<std::size_t>(at * rate) + i] += thump[i];
                r[static_cast<std::size_t>(at * rate) + i] += thump[i];
            }
        std::vector<float> key(n);
        for (std::size_t i = 0; i < n; ++i) key[i] = (l[i] + r[i]) * 0.5f;
        qm::PlosiveGuard guard, detector;
        for (qm::PlosiveGuard* g : {&guard, &detector}) {
            g->prepare(2, rate);
            g->set(150.0f, 80.0f, 6.0f, 12.0f);
        }
        std::vector<float> a = l, b = r, gains(n);
        for (std::size_t pos = 0; pos < n; pos += 100) {
            const int k = static_cast<int>(std::min<std::size_t>(100, n - pos));
            guard.process({a.data() + pos, b.data() + pos}, k, nullptr);
            detector.keyGains(key.data() + pos, gains.data() + pos, k);
        }
        EXPECT_GT(guard.takePeakReductionDb(), 6.0f) << "the guard cuts";
        qm::BiquadState sl, sr;
        double residual = 0.0, power = 0.0, worst = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const float g = gains[i] - 1.0f;
            const float wantL = l[i] + g * sl.processBounded(guard.splitLowPass(), qm::boundedSample(l[i]));
            const float wantR = r[i] + g * sr.processBounded(guard.splitLowPass(), qm::boundedSample(r[i]));
            const double d = std::pow(double(a[i]) - wantL, 2) + std::pow(double(b[i]) - wantR, 2);
            residual += d;
            power += double(wantL) * wantL + double(wantR) * wantR;
            worst = std::max(worst, std::sqrt(d));
        }
        EXPECT_LT(10.0 * std::log10(residual / power), -110.0) << rate;
        EXPECT_LT(worst, 1e-5) << rate;
    }
}

// The guard's gains against its detector worked frame by frame (the excess from the logarithms of the
// two envelopes, the wanted reduction, its glide), bit for bit: a key whose 50 Hz part swells and fades
// under, just under, at and over each threshold, so chunks that stand under the threshold from rest
// and chunks that graze it both occur.
TEST(PlosiveGuard, GainsAreTheFramewiseDetectorsBitForBit) {
    const std::size_t n = 48000;
    std::vector<float> key = test::sine(900.0, kRate, n, 0.1);
    const auto low = test::sine(50.0, kRate, n, 1.0);
    for (std::size_t i = 0; i < n; ++i)
        key[i] += low[i] * static_cast<float>(0.3 * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n))));
    const float extra = 3.0f, range = 12.0f;
    // Wanted reductions (dB) of the whole key at a threshold, as the guard's detector forms them.
    const auto wants = [&](float threshold, float* peakExcess) {
        qm::BiquadCoeffs a, b;
        qm::PlosiveGuard::designDetectorLowPass(kRate, 80.0, a, b);
        const qm::BiquadCoeffs reference = qm::PlosiveGuard::designReferenceBandPass(kRate);
        const float attack = qm::PlosiveGuard::envelopeAttackPole(kRate), release = qm::PlosiveGuard::envelopeReleasePole(kRate);
        qm::BiquadState sa, sb, sr;
        float lowEnv = 0.0f, refEnv = 0.0f, top = -1e30f;
        std::vector<float> w(n);
        for (std::size_t i = 0; i < n; ++i) {
            const float v = qm::boundedSample(key[i]);
            const float lm = std::fabs(sb.process(b, sa.process(a, v))), rm = std::fabs(sr.process(reference, v));
            const float cl = lm > lowEnv ? attack : release;
            lowEnv = cl * lowEnv + (1.0f - cl) * lm;
            const float cr = rm > refEnv ? attack : release;
            refEnv = cr * refEnv + (1.0f - cr) * rm;
            const float excess = 6.0206f * (qm::fastLog2(lowEnv + 1e-15f) - qm::fastLog2(refEnv + 1e-7f + 1e-15f)) - threshold;
            top = std::max(top, excess);
            const float share = excess / 3.0f < 0.0f ? 0.0f : excess / 3.0f;
            const float boost = extra * (1.0f < share ? 1.0f : share);
            const float want = excess + boost < 0.0f ? 0.0f : excess + boost;
            w[i] = range < want ? range : want;
        }
        if (peakExcess != nullptr) *peakExcess = top;
        return w;
    };
    float peak = 0.0f;
    wants(0.0f, &peak);
    const float up = qm::onePoleCoeff(0.0003, kRate), down = qm::onePoleCoeff(0.07, kRate);
    const std::size_t sizes[] = {64, 1, 100, 7, 513, 4096};
    for (const float threshold : {peak - 20.0f, peak - 0.01f, peak - 0.0005f, peak + 0.0005f, peak + 0.003f, peak + 1.0f}) {
        const std::vector<float> w = wants(threshold, nullptr);
        std::vector<float> want(n);
        float reduction = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            reduction += (w[i] - reduction) * (w[i] > reduction ? up : down);
            want[i] = reduction;
        }
        qm::cutDbToGains(want.data(), n);
        qm::PlosiveGuard g;
        g.prepare(1, kRate);
        g.extraReductionDb = extra;
        g.set(150.0f, 80.0f, threshold, range);
        std::vector<float> got(n);
        for (std::size_t pos = 0, call = 0; pos < n; pos += sizes[call++ % std::size(sizes)]) {
            const int frames = static_cast<int>(std::min(sizes[call % std::size(sizes)], n - pos));
            g.keyGains(key.data() + pos, got.data() + pos, frames);
        }
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
                << "threshold " << threshold - peak << " dB from the peak excess, frame " << i;
    }
}

// Both channels' split run side by side must give each channel what a one-channel guard fed the same
// key gives it, bit for bit: through process and through keyGains/applyGains, calls of several sizes,
// a plosive that cuts hard, and hostile samples (NaN, inf, beyond the sample bound) in one channel.
TEST(PlosiveGuard, StereoSplitGivesEachChannelItsOwnRenderBitForBit) {
    const std::size_t n = 12000;
    std::vector<float> key = test::sine(900.0, kRate, n, 0.05);
    const auto thump = test::sine(50.0, kRate, 2400, 0.6);
    for (std::size_t i = 0; i < thump.size(); ++i) key[3000 + i] += thump[i];
    std::vector<float> left = key, right = test::pinkNoise(n, 0.3, 7);
    for (std::size_t i = 0; i < thump.size(); ++i) right[3000 + i] += 0.5f * thump[i];
    right[5000] = std::numeric_limits<float>::quiet_NaN();
    right[5001] = std::numeric_limits<float>::infinity();
    right[5002] = -3e38f;
    right[5003] = 2e15f;
    const std::size_t sizes[] = {1, 64, 100, 7, 513, 4096};
    const auto render = [&](bool split) {
        qm::PlosiveGuard stereo, mono[2];
        for (qm::PlosiveGuard* g : {&stereo, &mono[0], &mono[1]}) {
            g->prepare(g == &stereo ? 2 : 1, kRate);
            g->set(150.0f, 80.0f, 0.0f, 12.0f);
        }
        std::vector<float> l = left, r = right, ml = left, mr = right, gains(n), monoGains(n);
        for (std::size_t pos = 0, call = 0; pos < n; pos += sizes[call++ % std::size(sizes)]) {
            const int frames = static_cast<int>(std::min(sizes[call % std::size(sizes)], n - pos));
            if (split) {
                stereo.keyGains(key.data() + pos, gains.data() + pos, frames);
                stereo.applyGains({l.data() + pos, r.data() + pos}, frames, gains.data() + pos);
            } else {
                stereo.process({l.data() + pos, r.data() + pos}, frames, key.data() + pos);
            }
            mono[0].process({ml.data() + pos, ml.data() + pos}, frames, key.data() + pos);
            mono[1].process({mr.data() + pos, mr.data() + pos}, frames, key.data() + pos);
        }
        EXPECT_GT(stereo.takePeakReductionDb(), 6.0f) << "the guard cuts";
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(l[i]), std::bit_cast<std::uint32_t>(ml[i])) << "left " << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(r[i]), std::bit_cast<std::uint32_t>(mr[i])) << "right " << i;
        }
    };
    render(false);
    render(true);
}

// --- Tone hold

TEST(ToneHold, PullsTheBodyAgainstMidsBalanceToItsTarget) {
    qm::ToneHold t;
    t.prepare(2, kRate);
    t.reachDb = 3.0f;
    t.targetDb = 0.0f;
    t.gateDb = -60.0f;
    const std::size_t n = static_cast<std::size_t>(3 * kRate);
    const auto lo = test::sine(250.0, kRate, n, 0.2);  // 6 dB louder than the 1 kHz tone
    const auto hi = test::sine(1000.0, kRate, n, 0.1);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = lo[i] + hi[i];
    std::vector<float> l = x, r = x;
    inPieces(t, l, r, 256, [](qm::ToneHold& m, qm::StereoBlock b, int k) { m.process(b, k); });
    EXPECT_NEAR(t.gainDb(), -3.0f, 0.1f);
    const qm::BiquadCoeffs shelf = qm::designBiquad(qm::kBiquadLowShelf, kRate, 300.0, 0.7071, t.gainDb());
    for (double f : {250.0, 1000.0}) EXPECT_NEAR(t.magnitudeDb(f), shelf.magnitudeDb(kRate, f), 0.1) << f;

    // Inside the dead band the gain goes back to 0.
    qm::ToneHold near;
    near.prepare(2, kRate);
    near.reachDb = 3.0f;
    near.targetDb = 5.5f;  // the measured balance is about 6 dB
    near.gateDb = -60.0f;
    std::vector<float> l2 = x, r2 = x;
    inPieces(near, l2, r2, 256, [](qm::ToneHold& m, qm::StereoBlock b, int k) { m.process(b, k); });
    EXPECT_NEAR(near.gainDb(), 0.0f, 0.05f);

    // Reach 0: untouched.
    qm::ToneHold off;
    off.prepare(2, kRate);
    std::vector<float> l3 = x, r3 = x;
    off.process({l3.data(), r3.data()}, static_cast<int>(n));
    EXPECT_EQ(l3, x);
}

TEST(ToneHold, HoldsTwoSecondsThenReturnsWithThreeSeconds) {
    qm::ToneHold t;
    t.prepare(1, kRate);
    t.reachDb = 3.0f;
    t.gateDb = -60.0f;
    const std::size_t n = static_cast<std::size_t>(3 * kRate);
    const auto lo = test::sine(250.0, kRate, n, 0.2);
    const auto hi = test::sine(1000.0, kRate, n, 0.1);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = lo[i] + hi[i];
    t.process({x.data(), x.data()}, static_cast<int>(n));
    const float settled = t.gainDb();
    std::vector<float> z(static_cast<std::size_t>(5.5 * kRate), 0.0f);
    std::vector<float> trace(z.size());
    for (std::size_t i = 0; i < z.size(); ++i) {
        t.process({z.data() + i, z.data() + i}, 1);
        trace[i] = t.gainDb();
    }
    std::size_t moved = 0;
    while (moved < trace.size() && trace[moved] == settled) ++moved;
    EXPECT_GE(moved, static_cast<std::size_t>(2 * kRate)) << "held for 2 s below the gate";
    const std::size_t after = moved + static_cast<std::size_t>(3 * kRate) - 1;
    ASSERT_LT(after, trace.size());
    EXPECT_NEAR(trace[after] / settled, std::exp(-1.0), 0.1 * std::exp(-1.0));
}

// Blocks of any length give what calls of one frame give, bit for bit: the level tests and the balance
// run four frames a pass where vector lanes take them, a frame at a time in short chunks. The take
// moves the balance, has hiss bursts (not vowels) and a pause (the gate closes, the hold runs).
TEST(ToneHold, BlocksOfAnyLengthGiveOneFrameCallsBitForBit) {
    const std::size_t n = static_cast<std::size_t>(4 * kRate);
    const auto lo = test::sine(250.0, kRate, n, 0.2);
    const auto hi = test::sine(1000.0, kRate, n, 0.1);
    const auto hiss = test::whiteNoise(n, 0.3, 7);
    std::vector<float> l(n), r(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const bool pause = t > 1.5 && t < 1.9, burst = std::fmod(t, 0.5) < 0.06;
        const float v = lo[i] + hi[i] * static_cast<float>(1.0 + 0.8 * std::sin(2.0 * std::numbers::pi * 0.7 * t));
        l[i] = pause ? 0.0f : v + (burst ? hiss[i] : 0.0f);
        r[i] = 0.7f * l[i] - 0.1f * hi[i];
    }
    const auto render = [&](int piece, float& gainDb) {
        qm::ToneHold t;
        t.prepare(2, kRate);
        t.reachDb = 4.0f;
        t.targetDb = 2.0f;
        t.gateDb = -50.0f;
        std::vector<float> a = l, b = r;
        inPieces(t, a, b, piece, [](qm::ToneHold& m, qm::StereoBlock block, int k) { m.process(block, k); });
        gainDb = t.gainDb();
        return std::make_pair(a, b);
    };
    float oneGain = 0.0f;
    const auto one = render(1, oneGain);
    EXPECT_GT(std::fabs(oneGain), 0.5f) << "the shelf moved";
    for (const int piece : {256, 37}) {
        float gain = 0.0f;
        const auto got = render(piece, gain);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(gain), std::bit_cast<std::uint32_t>(oneGain)) << piece;
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got.first[i]), std::bit_cast<std::uint32_t>(one.first[i])) << piece << " left " << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got.second[i]), std::bit_cast<std::uint32_t>(one.second[i])) << piece << " right " << i;
        }
    }
}

// The gain after every call against the detector worked frame by frame (band filters, powers, the gate
// and vowel tests from the logarithms, the smoothed balance, the gain's glide, hold and return), bit
// for bit. The gate sits at the voice's mean level and the top's share swells through -12 dB against
// the voice, so frames graze both tests (checked) and a bound on the wrong side of one flips a frame.
// The output too: each channel through the shelf as designed on every 32nd frame, its samples bounded
// (the last frames carry NaN and samples past the bound in one channel, which the mono sum cancels).
TEST(ToneHold, GainIsTheFramewiseDetectorsBitForBit) {
    const std::size_t n = static_cast<std::size_t>(3 * kRate);
    const auto body = test::sine(250.0, kRate, n, 0.2), mids = test::sine(1000.0, kRate, n, 0.1);
    const auto air = test::sine(6000.0, kRate, n, 0.1);
    std::vector<float> l(n), r(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const float swell = static_cast<float>(0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 1.3 * t));
        const float level = static_cast<float>(1.0 + 0.9 * std::sin(2.0 * std::numbers::pi * 0.9 * t));
        l[i] = level * (body[i] + mids[i] + 2.0f * swell * air[i]);
        r[i] = 0.8f * l[i];
    }
    for (std::size_t i = n - 40; i < n; ++i) {
        l[i] = i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : (i % 2 == 0 ? 3e15f : -3e15f);
        r[i] = i % 3 == 0 ? 0.0f : -l[i];
    }
    const float gate = -24.0f, reach = 5.0f, target = 3.0f;
    // The gain after each frame, and how many frames lay within 0.01 dB of either test.
    std::vector<float> want(n), wantL(n), wantR(n);
    int grazes = 0;
    {
        const auto design = [](int type, double hz) { return qm::designCookbookBiquad(type, kRate, hz, 0.7071, 0.0); };
        const qm::BiquadCoeffs bh = design(qm::kBiquadHighPass, 100.0), bl = design(qm::kBiquadLowPass, 400.0);
        const qm::BiquadCoeffs mh = design(qm::kBiquadHighPass, 500.0), ml = design(qm::kBiquadLowPass, 2000.0);
        const qm::BiquadCoeffs th = design(qm::kBiquadHighPass, 4500.0);
        qm::BiquadState sbh, sbl, smh, sml, sth;
        const float envelope = qm::onePoleCoeff(0.02, kRate), balance = qm::onePoleCoeff(0.6, kRate);
        const float glide = qm::onePoleCoeff(0.25, kRate), release = qm::onePoleCoeff(3.0, kRate);
        const int holdLength = static_cast<int>(2.0 * kRate);
        float full = 0.0f, pb = 0.0f, pm = 0.0f, pt = 0.0f, sb = 0.0f, sm = 0.0f, gain = 0.0f;
        bool smoothed = false;
        int hold = holdLength;
        qm::BiquadCoeffs shelf;
        qm::BiquadState shelfL, shelfR;
        float designed = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float x = qm::boundedSample((l[i] + r[i]) * 0.5f);
            const float b = sbl.process(bl, sbh.process(bh, x)), m = sml.process(ml, smh.process(mh, x));
            const float t = sth.process(th, x);
            full += (x * x - full) * envelope;
            pb += (b * b - pb) * envelope;
            pm += (m * m - pm) * envelope;
            pt += (t * t - pt) * envelope;
            const float fullDb = 3.0103f * qm::fastLog2(full + 1e-30f);
            const float topDb = 3.0103f * qm::fastLog2(pt + 1e-30f), voiceDb = 3.0103f * qm::fastLog2(pb + pm + 1e-30f) - 12.0f;
            grazes += std::fabs(fullDb - gate) < 0.01f || std::fabs(topDb - voiceDb) < 0.01f;
            const bool open = fullDb > gate, vowel = topDb < voiceDb;
            if (open && vowel) {
                if (!smoothed) {
                    sb = pb, sm = pm, smoothed = true;
                } else {
                    sb += (pb - sb) * balance;
                    sm += (pm - sm) * balance;
                }
            }
            const float j = target - 3.0103f * (qm::fastLog2(sb + 1e-12f + 1e-30f) - qm::fastLog2(sm + 1e-12f + 1e-30f));
            const float outside = std::max(j - 0.75f, 0.0f) + std::min(j + 0.75f, 0.0f);
            if (open) {
                if (vowel) gain += (std::clamp(outside, -reach, reach) - gain) * glide;
                hold = 0;
            } else if (hold < holdLength) {
                ++hold;
            } else {
                gain -= gain * release;
            }
            want[i] = gain;
            if ((i + 1) % 32 == 0 && std::fabs(gain - designed) > 0.1f) {
                designed = gain;
                shelf = qm::designBiquad(qm::kBiquadLowShelf, kRate, 300.0, 0.7071, gain);
            }
            wantL[i] = shelfL.processBounded(shelf, qm::boundedSample(l[i]));
            wantR[i] = shelfR.processBounded(shelf, qm::boundedSample(r[i]));
        }
    }
    EXPECT_GT(grazes, 20) << "frames near the tests' thresholds";
    for (const int piece : {256, 37, 4, 1}) {
        qm::ToneHold hold;
        hold.prepare(2, kRate);
        hold.reachDb = reach;
        hold.targetDb = target;
        hold.gateDb = gate;
        std::vector<float> a = l, b = r;
        for (std::size_t pos = 0; pos < n; pos += static_cast<std::size_t>(piece)) {
            const int k = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(piece), n - pos));
            hold.process({a.data() + pos, b.data() + pos}, k);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(hold.gainDb()), std::bit_cast<std::uint32_t>(want[pos + k - 1]))
                << "blocks of " << piece << ", frame " << pos + k - 1;
        }
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(wantL[i])) << piece << " left " << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(b[i]), std::bit_cast<std::uint32_t>(wantR[i])) << piece << " right " << i;
        }
    }
}

// --- Shared structural checks

template <class M>
void checks(std::function<void(M&, int)> prepare, std::function<void(M&, qm::StereoBlock, int)> process,
            std::function<void(M&)> off, int maxBlock = 256) {
    for (int channels : {2, 1}) {
        SCOPED_TRACE(channels == 2 ? "two channels" : "one channel passed twice");
        test::ModuleHooks<M> hooks;
        hooks.prepare = [prepare, channels](M& m) { prepare(m, channels); };
        hooks.process = [process, channels](M& m, float* const* ch, int n) {
            process(m, {ch[0], channels == 2 ? ch[1] : ch[0]}, n);
        };
        hooks.clear = [](M& m) { m.clear(); };
        if (off) hooks.switchOff = off;
        hooks.maxBlock = maxBlock;
        test::runModuleChecks(hooks, test::moduleInput(channels, kRate, 51 + static_cast<std::uint32_t>(channels)));
    }
}

TEST(FrontEnd, PassesTheSharedModuleChecks) {
    {
        SCOPED_TRACE("expander");
        checks<qm::Expander>(
            [](qm::Expander& e, int ch) {
                e.prepare(ch, kRate, 1.5f);
                e.thresholdDb = -20.0f;
                e.ratio = 3.0f;
                e.rangeDb = 18.0f;
            },
            [](qm::Expander& e, qm::StereoBlock b, int n) { e.process(b, n); }, nullptr);
    }
    {
        SCOPED_TRACE("rider");
        checks<qm::Rider>(
            [](qm::Rider& r, int ch) {
                r.prepare(ch, kRate);
                r.setLookAhead(1200);
                r.targetDb = -10.0f;
                r.rangeDb = 24.0f;
                r.gateDb = -40.0f;
                r.setSpeed(100.0f);
            },
            [](qm::Rider& r, qm::StereoBlock b, int n) { r.process(b, n); }, nullptr);
    }
    for (bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "plosive guard with a key" : "plosive guard");
        static std::vector<float> key = test::pinkNoise(256, 0.5, 77);
        checks<qm::PlosiveGuard>(
            [](qm::PlosiveGuard& p, int ch) {
                p.prepare(ch, kRate);
                p.set(150.0f, 80.0f, -6.0f, 12.0f);
                p.extraReductionDb = 6.0f;
            },
            [keyed](qm::PlosiveGuard& p, qm::StereoBlock b, int n) { p.process(b, n, keyed ? key.data() : nullptr); },
            nullptr);
    }
    {
        SCOPED_TRACE("tone hold");
        checks<qm::ToneHold>(
            [](qm::ToneHold& t, int ch) {
                t.prepare(ch, kRate);
                t.reachDb = 6.0f;
                t.targetDb = -4.0f;
                t.gateDb = -50.0f;
            },
            [](qm::ToneHold& t, qm::StereoBlock b, int n) { t.process(b, n); },
            [](qm::ToneHold& t) { t.reachDb = 0.0f; });
    }
}

}  // namespace
