// The chain's compressor on steady tones: the reduction it settles at in both detector modes, how
// each of its two release paths lets go, what the parallel mix leaves alone, and that process
// applies exactly the reductions its gain computer gives, as does its run form.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/ChainCompressor.h"
#include "rack/dsp/FastMath.h"
#include "support/FusedArithmetic.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

using test::kRate;
const double kMinus10Db = std::pow(10.0, -0.5);

// Comp 1 (mode 0) or comp 2 (mode 1): threshold -20 dB, ratio 4, hard knee, attack 1 ms, releases
// 70 / 900 ms (comp 1 passes its one release for both, as the settings do), mix 1.
qm::ChainCompressor compressor(int mode, int channels = 1) {
    qm::ChainCompressor c;
    c.prepare(channels, kRate, mode);
    c.configure(-20.0f, 4.0f, 0.0f, 1.0f, 70.0f, mode == 0 ? 70.0f : 900.0f, 0.0f, 1.0f, true);
    return c;
}

void runMono(qm::ChainCompressor& c, std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    for (std::size_t pos = from; pos < to; pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, to - pos));
        c.process({x.data() + pos, x.data() + pos}, n);
    }
}

// A 1 kHz sine at -10 dBFS peak lies 10 dB over the threshold: ratio 4 takes 7.5 dB off. The power
// detector reads a sine's peak level (+3.0103 dB on its mean power).
TEST(ChainCompressor, SettlesAtTheStaticCurveOnASteadySineInBothModes) {
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        qm::ChainCompressor c = compressor(mode);
        const auto in = test::sine(1000.0, kRate, 144000, kMinus10Db);  // 3 s: comp 2's slow path settles
        auto out = in;
        runMono(c, out);
        const std::size_t from = 120000, n = 24000;
        const double reductionDb = test::rmsDb(in.data() + from, n) - test::rmsDb(out.data() + from, n);
        EXPECT_NEAR(reductionDb, 7.5, mode == 0 ? 0.2 : 0.3);
    }
}

// 0.5 s after the tone stops, comp 2's fast path (70 ms) has let go and its slow path (900 ms) still
// holds 0.4 x 7.5 x e^(-0.5 / 0.9) dB; comp 1 has only the fast path.
TEST(ChainCompressor, ReleasePathsLetGoAtTheirOwnTimes) {
    const double expected[2] = {0.0, 0.4 * 7.5 * std::exp(-0.5 / 0.9)};
    const double tolerance[2] = {0.05, 0.2};
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        qm::ChainCompressor c = compressor(mode);
        auto x = test::sine(1000.0, kRate, 144000, kMinus10Db);
        x.resize(144000 + 24000, 0.0f);
        runMono(c, x);
        EXPECT_NEAR(c.lastReductionDb(), expected[mode], tolerance[mode]);
        EXPECT_GE(c.lastReductionDb(), 0.0f);
    }
}

// Process multiplies each sample by mix x 10^((makeup - gr) / 20) + (1 - mix), gr from computeGain
// on the frame's largest magnitude and largest square across the two channels.
TEST(ChainCompressor, ProcessAppliesTheGainComputersReductions) {
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        qm::ChainCompressor c = compressor(mode, 2), gains = compressor(mode, 2);
        c.configure(-30.0f, 3.0f, 6.0f, 2.0f, 50.0f, 400.0f, 4.0f, 1.0f, true);
        gains.configure(-30.0f, 3.0f, 6.0f, 2.0f, 50.0f, 400.0f, 4.0f, 1.0f, true);
        auto l = test::pinkNoise(4800, 0.2, 3), r = test::sine(440.0, kRate, 4800, 0.5);
        const auto inL = l, inR = r;
        // Calls shorter and longer than the detector's passes, some not a whole number of mix chunks;
        // each call's peak read-out is the largest of its reductions. Every other call also returns the
        // mean of its reductions. A twin fed the levels of a separate detector pass gives the same.
        qm::ChainCompressor given = compressor(mode, 2), detector = compressor(mode, 2);
        given.configure(-30.0f, 3.0f, 6.0f, 2.0f, 50.0f, 400.0f, 4.0f, 1.0f, true);
        auto givenL = l, givenR = r;
        std::vector<float> levels(l.size());
        const std::size_t sizes[] = {100, 700, 1, 333, 32, 257, 512};
        for (std::size_t pos = 0, call = 0; pos < l.size(); pos += sizes[call++ % std::size(sizes)]) {
            const std::size_t n = std::min(sizes[call % std::size(sizes)], l.size() - pos);
            const int frames = static_cast<int>(n);
            const bool withMean = call % 2 == 1;
            detector.detectBlockLevels(inL.data() + pos, inR.data() + pos, frames, levels.data());
            float mean = 0.0f, givenMean = 0.0f;
            if (withMean) {
                mean = c.processWithMean({l.data() + pos, r.data() + pos}, frames);
                givenMean = given.processWithMean({givenL.data() + pos, givenR.data() + pos}, frames, levels.data());
            } else {
                c.process({l.data() + pos, r.data() + pos}, frames);
                given.process({givenL.data() + pos, givenR.data() + pos}, frames, levels.data());
            }
            ASSERT_TRUE(std::equal(l.begin() + pos, l.begin() + pos + n, givenL.begin() + pos)) << pos;
            ASSERT_TRUE(std::equal(r.begin() + pos, r.begin() + pos + n, givenR.begin() + pos)) << pos;
            float largest = 0.0f;
            double sum = 0.0;
            for (std::size_t i = pos; i < pos + n; ++i) {
                const float gr = gains.computeGain(std::max(std::fabs(inL[i]), std::fabs(inR[i])),
                                                   std::max(inL[i] * inL[i], inR[i] * inR[i]));
                largest = std::max(largest, gr);
                sum += gr;
                const float g = qm::fastPow2((4.0f - gr) * 0.1660964f);
                // Fused: the gain in the test's own expression may round apart; 1e-4 is 0.001 dB.
                ASSERT_TRUE(test::sameOrFusedClose(l[i], inL[i] * g, 1e-4f)) << "left " << i;
                ASSERT_TRUE(test::sameOrFusedClose(r[i], inR[i] * g, 1e-4f)) << "right " << i;
            }
            ASSERT_TRUE(test::sameOrFusedClose(c.takePeakReductionDb(), largest, 1e-4f)) << "call at " << pos;
            ASSERT_TRUE(test::sameOrFusedClose(given.takePeakReductionDb(), largest, 1e-4f)) << "call at " << pos;
            if (withMean) {
                ASSERT_TRUE(test::sameOrFusedClose(mean, static_cast<float>(sum / static_cast<double>(n)), 1e-4f)) << "call at " << pos;
                ASSERT_TRUE(test::sameOrFusedClose(givenMean, mean)) << "call at " << pos;
            }
        }
    }
}

// Several compressors fed one detector pass side by side give what each gives alone from those levels:
// output, peak and last reduction, mean, state carried into the next call. Every mode, three settings
// (one with make-up and a gliding mix), call sizes that are not whole runs or mix chunks, and one
// compressor given twice (it runs twice, in order).
TEST(ChainCompressor, CompressorsTogetherGiveWhatEachGivesAlone) {
    for (const int mode : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        qm::ChainCompressor together[3], alone[3];
        for (qm::ChainCompressor* set : {together, alone}) {
            for (int j = 0; j < 3; ++j) set[j] = compressor(mode);
            set[1].configure(-35.0f, 6.0f, 4.0f, 0.5f, 40.0f, 300.0f, 0.0f, 1.0f, true);
            set[2].configure(-15.0f, 2.0f, 8.0f, 3.0f, 120.0f, 1500.0f, 5.0f, 0.4f, false);
        }
        qm::ChainCompressor detector = compressor(mode);
        const std::vector<float> in = test::pinkNoise(9000, 0.3, 7);
        std::vector<float> x[3] = {in, in, in}, y[3] = {in, in, in}, twice = in, twiceAlone = in;
        qm::ChainCompressor twin = compressor(mode), twinAlone = compressor(mode);
        std::vector<float> levels(in.size());
        const std::size_t sizes[] = {1, 300, 31, 1000, 256, 513};
        for (std::size_t pos = 0, call = 0; pos < in.size(); pos += sizes[call++ % std::size(sizes)]) {
            const int n = static_cast<int>(std::min(sizes[call % std::size(sizes)], in.size() - pos));
            detector.detectBlockLevels(in.data() + pos, in.data() + pos, n, levels.data());
            const int count = 1 + static_cast<int>(call % 3);
            const bool withMeans = call % 2 == 0;
            qm::ChainCompressor* group[3] = {&together[0], &together[1], &together[2]};
            float* samples[3] = {x[0].data() + pos, x[1].data() + pos, x[2].data() + pos};
            float means[3] = {};
            qm::ChainCompressor::processTogether(group, samples, count, n, levels.data(), withMeans ? means : nullptr);
            for (int j = 0; j < count; ++j) {
                SCOPED_TRACE(testing::Message() << "compressor " << j << " call at " << pos);
                float* a = y[j].data() + pos;
                const float mean = alone[j].processWithMean({a, a}, n, levels.data());
                ASSERT_EQ(0, std::memcmp(x[j].data() + pos, a, sizeof(float) * static_cast<std::size_t>(n)));
                ASSERT_EQ(together[j].takePeakReductionDb(), alone[j].takePeakReductionDb());
                ASSERT_EQ(together[j].lastReductionDb(), alone[j].lastReductionDb());
                ASSERT_EQ(together[j].mix(), alone[j].mix());
                if (withMeans) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(means[j]), std::bit_cast<std::uint32_t>(mean));
                }
            }
            qm::ChainCompressor* same[2] = {&twin, &twin};
            float* halves[2] = {twice.data() + pos, twice.data() + pos};
            qm::ChainCompressor::processTogether(same, halves, 2, n, levels.data(), nullptr);
            float* a = twiceAlone.data() + pos;
            for (int k = 0; k < 2; ++k) twinAlone.process({a, a}, n, levels.data());
            ASSERT_EQ(0, std::memcmp(twice.data() + pos, a, sizeof(float) * static_cast<std::size_t>(n)));
        }
    }
}

// The run form gives each value's computeGain bit for bit and their sum in order, and leaves the
// same state behind: every detector mode, hard and soft knee, runs of odd lengths (one value, vector
// tails, around the envelope's pieces), and hostile levels (NaN, inf, beyond the bounds, negative)
// among noise and a loud sine. The same from levels a detector pass made (in one run, read in the
// odd runs), with and without the sum.
TEST(ChainCompressor, ComputeGainsMatchesComputeGainValueByValue) {
    auto peak = test::pinkNoise(2000, 0.2, 11);
    const auto loud = test::sine(220.0, kRate, 2000, 0.9);
    for (std::size_t i = 1000; i < peak.size(); ++i) peak[i] += loud[i];
    const float hostile[] = {NAN, INFINITY, 3e15f, -0.5f, -INFINITY, 0.0f, 1e-30f, 2e30f};
    for (std::size_t i = 0; i < std::size(hostile); ++i) peak[300 + 37 * i] = hostile[i];
    std::vector<float> power(peak.size());
    for (std::size_t i = 0; i < peak.size(); ++i) power[i] = peak[i] * peak[i];
    power[500] = NAN;
    power[501] = -1.0f;
    for (const int mode : {0, 1, 2}) {
        for (const float kneeDb : {0.0f, 6.0f}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", knee " << kneeDb);
            qm::ChainCompressor run, single, given, unsummed, detector;
            for (qm::ChainCompressor* c : {&run, &single, &given, &unsummed, &detector}) {
                c->prepare(1, kRate, mode);
                c->configure(-30.0f, 4.0f, kneeDb, 0.5f, 40.0f, 300.0f, 0.0f, 1.0f, true);
            }
            std::vector<float> levels(peak.size());
            detector.detectLevels(peak.data(), power.data(), levels.data(), static_cast<int>(peak.size()));
            std::vector<float> gains(peak.size()), fromLevels(peak.size()), fromLevelsUnsummed(peak.size());
            std::size_t pos = 0;
            double sum = 0.0, levelsSum = 0.0, wantSum = 0.0;
            for (const std::size_t length : {1, 3, 64, 100, 257, 7, 15, 16, 17, 1520}) {
                const int n = static_cast<int>(length);
                sum = run.computeGains(peak.data() + pos, power.data() + pos, gains.data() + pos, n, sum);
                levelsSum = given.computeGainsFromLevels(levels.data() + pos, fromLevels.data() + pos, n, levelsSum);
                unsummed.computeGainsFromLevels(levels.data() + pos, fromLevelsUnsummed.data() + pos, n);
                pos += length;
            }
            ASSERT_EQ(pos, peak.size());
            for (std::size_t i = 0; i < peak.size(); ++i) {
                const float want = single.computeGain(peak[i], power[i]);
                ASSERT_TRUE(test::sameOrFusedClose(gains[i], want)) << i;
                ASSERT_TRUE(test::sameOrFusedClose(fromLevels[i], want)) << i;
                ASSERT_TRUE(test::sameOrFusedClose(fromLevelsUnsummed[i], want)) << i;
                wantSum += want;
            }
            EXPECT_TRUE(test::sameOrFusedClose(sum, wantSum));
            EXPECT_TRUE(test::sameOrFusedClose(levelsSum, wantSum));
            EXPECT_TRUE(test::sameOrFusedClose(run.lastReductionDb(), single.lastReductionDb()));
            EXPECT_TRUE(test::sameOrFusedClose(given.lastReductionDb(), single.lastReductionDb()));
            // The states carry on alike.
            EXPECT_TRUE(test::sameOrFusedClose(run.computeGain(0.5f, 0.25f), single.computeGain(0.5f, 0.25f)));
        }
    }
}

// Mix 0 passes the signal untouched however hard the detector works, and reports no largest
// reduction (the mean still tells what the detector did).
TEST(ChainCompressor, MixZeroIsBitExactAndReportsNoLargestReduction) {
    qm::ChainCompressor c = compressor(1, 2);
    c.configure(-40.0f, 10.0f, 0.0f, 1.0f, 70.0f, 900.0f, 12.0f, 0.0f, true);
    auto l = test::sine(1000.0, kRate, 4800, 0.9), r = test::pinkNoise(4800, 0.3, 5);
    const auto inL = l, inR = r;
    float mean = 0.0f;
    for (std::size_t pos = 0; pos < l.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, l.size() - pos));
        mean = c.processWithMean({l.data() + pos, r.data() + pos}, n);
    }
    EXPECT_EQ(l, inL);
    EXPECT_EQ(r, inR);
    EXPECT_GT(mean, 20.0f);
    EXPECT_EQ(c.takePeakReductionDb(), 0.0f);
}

// The mix glides toward a new target once per 32 frames, the chunks counted from the start of each
// call, with the 30 ms coefficient; a snap makes it current at once. Ratio 1 and +6 dB make-up
// make the gain read the mix: gain = mix x 10^(6/20) x fastPow2 error + 1 - mix.
TEST(ChainCompressor, MixGlidesPerChunkFromEachCallsStart) {
    qm::ChainCompressor c;
    c.prepare(1, kRate, 0);
    c.configure(0.0f, 1.0f, 0.0f, 1.0f, 70.0f, 70.0f, 6.0f, 0.0f, true);
    c.configure(0.0f, 1.0f, 0.0f, 1.0f, 70.0f, 70.0f, 6.0f, 1.0f, false);
    const float wet = qm::fastPow2(6.0f * 0.1660964f);
    const float k = static_cast<float>(1.0 - std::exp(-1.0 / (0.03 * kRate / 32.0)));
    std::vector<float> x(80, 0.25f);
    c.process({x.data(), x.data()}, 40);
    c.process({x.data() + 40, x.data() + 40}, 40);
    // Chunk starts: 0, 32 (first call), 40, 72 (second call).
    float mix = 0.0f;
    for (const auto& [from, to] : {std::pair{0, 32}, {32, 40}, {40, 72}, {72, 80}}) {
        mix += (1.0f - mix) * k;
        const float want = 0.25f * (mix * wet + (1.0f - mix));
        for (int i = from; i < to; ++i) ASSERT_FLOAT_EQ(x[static_cast<std::size_t>(i)], want) << i;
    }
    EXPECT_FLOAT_EQ(c.mix(), mix);

    // 0.5 s (17 time constants) later the mix has reached its target exactly.
    std::vector<float> rest(24000, 0.25f);
    runMono(c, rest);
    EXPECT_EQ(c.mix(), 1.0f);
    c.configure(0.0f, 1.0f, 0.0f, 1.0f, 70.0f, 70.0f, 6.0f, 0.3f, true);
    EXPECT_EQ(c.mix(), 0.3f);
}

TEST(ChainCompressor, PassesTheSharedModuleChecks) {
    for (const int mode : {0, 1}) {
        for (const int channels : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << channels << " channel(s)");
            test::ModuleHooks<qm::ChainCompressor> hooks;
            // Full make-up: huge input must still leave finite.
            hooks.prepare = [mode, channels](qm::ChainCompressor& m) {
                m.prepare(channels, kRate, mode);
                m.configure(-30.0f, 4.0f, 6.0f, 1.0f, 70.0f, 900.0f, 40.0f, 0.7f, true);
            };
            hooks.process = [channels](qm::ChainCompressor& m, float* const* ch, int n) {
                m.process({ch[0], channels == 2 ? ch[1] : ch[0]}, n);
            };
            hooks.clear = [](qm::ChainCompressor& m) { m.clear(); };
            hooks.switchOff = [](qm::ChainCompressor& m) {
                m.configure(-30.0f, 4.0f, 6.0f, 1.0f, 70.0f, 900.0f, 40.0f, 0.0f, true);
            };
            test::runModuleChecks(hooks, test::moduleInput(channels, kRate, 7));
        }
    }
}

}  // namespace
