// The input gate: its static curve, opening and closing speeds, hysteresis and hold, the learned
// floor and reference, alignment with the engine's delayed signal, restores, meters and the shared
// structural checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "data/ParameterDescriptors.h"
#include "rack/NoiseGate.h"
#include "rack/Rack.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

using qm::SuiteSettings;
using qm::suite::NoiseGate;

using test::kRate;

double dbToAmplitude(double db) { return std::pow(10.0, db / 20.0); }
double gainDb(float gain) { return 20.0 * std::log10(double(gain)); }

SuiteSettings gateSettings(std::initializer_list<std::pair<const char*, float>> rows) {
    SuiteSettings s = SuiteSettings::defaults();
    s[qm::suite_index::kSuiteOn] = 1.0f;
    s[qm::suite_index::kGateOn] = 1.0f;
    for (const auto& [id, value] : rows) s[qm::findDescriptor(id)] = value;
    return s;
}

// A gate switched on with its fade settled.
std::unique_ptr<NoiseGate> gateWith(const SuiteSettings& s, int latency = 0) {
    auto gate = std::make_unique<NoiseGate>();
    gate->prepare(latency, kRate);
    gate->applySettings(s, true);
    gate->ramp.current = 1.0f;
    return gate;
}

// Runs a mono signal through detect in engine pieces; the gain of every frame.
std::vector<float> gainsFor(NoiseGate& gate, const std::vector<float>& x) {
    std::vector<float> gains(x.size());
    for (std::size_t pos = 0; pos < x.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, x.size() - pos));
        gate.detect(x.data() + pos, x.data() + pos, n);
        std::copy(gate.gainCurve, gate.gainCurve + n, gains.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    return gains;
}

// Smoothed reduction after every frame, one frame per call.
std::vector<float> reductionTrace(NoiseGate& gate, const std::vector<float>& x) {
    std::vector<float> d(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        gate.detect(&x[i], &x[i], 1);
        d[i] = gate.smoothedReductionDb();
    }
    return d;
}

std::vector<float> tone(double peakDb, double seconds) {
    return test::sine(1000.0, kRate, static_cast<std::size_t>(seconds * kRate), dbToAmplitude(peakDb));
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

double meanDb(const std::vector<float>& gains, std::size_t from) {
    double sum = 0.0;
    for (std::size_t i = from; i < gains.size(); ++i) sum += gainDb(gains[i]);
    return sum / static_cast<double>(gains.size() - from);
}

TEST(NoiseGate, ManualCurveFollowsRatioAndRange) {
    struct Case {
        double peakDb;
        float ratio, range;
        double wantDb, toleranceDb;
    };
    // A 1 kHz sine's key envelope sits about 0.2 dB under its peak (10 ms peak release between peaks).
    const Case cases[] = {
        {-60.0, 2.0f, 18.0f, -10.2, 0.3},  // 10.2 dB under the threshold, 1 dB per dB
        {-60.0, 4.0f, 18.0f, -18.0, 0.1},  // 30.6 dB wanted, the range allows 18
        {-40.0, 4.0f, 18.0f, 0.0, 0.05},   // above the threshold
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.peakDb << " dBFS at ratio " << c.ratio);
        auto gate = gateWith(gateSettings({{"gate_auto", 0}, {"gate_thr", -50}, {"gate_ratio", c.ratio}, {"gate_range", c.range}}));
        const auto gains = gainsFor(*gate, tone(c.peakDb, 3.0));  // 180 ms release: settled after 2.5 s
        EXPECT_NEAR(meanDb(gains, 120000), c.wantDb, c.toleranceDb);
    }

    // Range 0: the curve is exactly 1 however far under the threshold.
    auto open = gateWith(gateSettings({{"gate_auto", 0}, {"gate_thr", -50}, {"gate_range", 0}}));
    for (float g : gainsFor(*open, tone(-80.0, 0.5))) ASSERT_EQ(g, 1.0f);
}

TEST(NoiseGate, RatioFrom19Point95ActsAsOneHundred) {
    // 0.7 dB under the threshold: 100:1 wants 69 dB, 19.9:1 wants 13 dB (range 80 limits neither).
    const auto curve = [](float ratio) {
        auto gate = gateWith(gateSettings({{"gate_auto", 0}, {"gate_thr", -50}, {"gate_range", 80}, {"gate_ratio", ratio}}));
        return gainsFor(*gate, tone(-50.5, 0.5));
    };
    const auto hundred = curve(100.0f);
    EXPECT_EQ(curve(19.95f), hundred);
    EXPECT_EQ(curve(20.0f), hundred);
    EXPECT_NE(curve(19.9f), hundred);
    EXPECT_LT(meanDb(hundred, 12000), -50.0);
}

TEST(NoiseGate, OpensAtAThirdOfTheAttackAndClosesAtTheRelease) {
    // Ratio 100: the target jumps to the full range as soon as the key crosses the threshold, so the
    // smoothed reduction is a plain one-pole from there.
    auto gate = gateWith(gateSettings({{"gate_auto", 0}, {"gate_thr", -50}, {"gate_ratio", 20}, {"gate_range", 18},
                                       {"gate_hold", 0}, {"gate_hyst", 0}, {"gate_att", 30}, {"gate_rel", 100}}));
    const auto d = reductionTrace(*gate, concat({tone(-20, 0.5), tone(-70, 1.5), tone(-20, 0.5)}));

    std::size_t closed = 24000;
    while (d[closed] <= 0.0f) ++closed;
    std::size_t k = closed;
    while (d[k] < 18.0f * (1.0f - std::exp(-1.0f))) ++k;
    EXPECT_NEAR(double(k - closed + 1), 0.100 * kRate, 0.01 * 0.100 * kRate) << "release time constant";

    const std::size_t jump = 96000;
    const float settled = d[jump - 1];
    ASSERT_GT(settled, 17.99f);
    std::size_t opened = jump;
    while (d[opened] >= settled) ++opened;
    k = opened;
    while (d[k] > settled * std::exp(-1.0f)) ++k;
    EXPECT_NEAR(double(k - opened + 1), 0.010 * kRate, 0.01 * 0.010 * kRate) << "attack 30 ms: time constant 10 ms";
}

TEST(NoiseGate, StaysOpenWithinTheHysteresisAndForTheHold) {
    // A voice at -20 dBFS falls to 3.2 dB under the -50 dB threshold: inside 4 dB of hysteresis the
    // gate stays open however long; with 2 dB it closes once the hold has run out.
    const auto x = concat({tone(-20, 0.3), tone(-53.0, 1.0)});
    for (float hysteresis : {4.0f, 2.0f}) {
        auto gate = gateWith(gateSettings({{"gate_auto", 0}, {"gate_thr", -50}, {"gate_hyst", hysteresis}}));
        const auto gains = gainsFor(*gate, x);
        EXPECT_EQ(gate->isOpen(), hysteresis > 3.0f) << hysteresis;
        EXPECT_EQ(gains.back() == 1.0f, hysteresis > 3.0f) << hysteresis;
    }

    // Below the hysteresis the gate closes exactly the hold length later than without a hold.
    const auto closingFrame = [](float holdMs) {
        auto gate = gateWith(gateSettings({{"gate_auto", 0}, {"gate_thr", -50}, {"gate_hold", holdMs}}));
        const auto d = reductionTrace(*gate, concat({tone(-20, 0.3), tone(-70, 0.5)}));
        std::size_t i = 14400;
        while (d[i] <= 0.0f) ++i;
        return i;
    };
    EXPECT_EQ(closingFrame(80.0f) - closingFrame(0.0f), 3840u);  // trunc(48000 x 0.08)
}

// Switched off, the open state and the reduction follow the key once per call (nobody hears them,
// but switching on must not start from nothing): after quiet, a loud tone, a tone within the
// hysteresis and a fall past the hold, an off gate stands where one on throughout stands.
TEST(NoiseGate, ReductionStaysCurrentWhileOff) {
    const SuiteSettings s = gateSettings({{"gate_auto", 0}, {"gate_thr", -50}, {"gate_hyst", 4}, {"gate_hold", 80}});
    const std::vector<float> takes[] = {tone(-70, 1.0), tone(-20, 1.0), concat({tone(-20, 0.3), tone(-53, 1.0)}),
                                        concat({tone(-20, 0.3), tone(-70, 1.0)})};
    for (const auto& x : takes) {
        auto on = gateWith(s), off = gateWith(s);
        off->applySettings(s, false);
        off->ramp.current = 0.0f;
        gainsFor(*on, x);
        gainsFor(*off, x);
        EXPECT_EQ(off->isOpen(), on->isOpen());
        EXPECT_NEAR(off->smoothedReductionDb(), on->smoothedReductionDb(), 0.5);
    }
}

TEST(NoiseGate, AutoThresholdFollowsTheLearnedFloorAndReference) {
    auto gate = gateWith(gateSettings({{"gate_auto", 1}, {"gate_margin", 10}, {"gate_ratio", 4}, {"gate_range", 18}}));
    // The loud second: stable blocks but no quiet candidate yet, so no floor; the gate never closes.
    // (Only the first frames, while the key is still under -200 dB, close it for a moment.)
    const auto loud = tone(-20.0, 1.0);
    for (std::size_t pos = 0; pos < loud.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, loud.size() - pos));
        gate->detect(loud.data() + pos, loud.data() + pos, n);
        ASSERT_FALSE(gate->floorValid());
        ASSERT_EQ(gate->thresholdInUseDb(), -200.0f);
        for (int i = 0; i < n && pos > 0; ++i) ASSERT_EQ(gate->gainCurve[i], 1.0f) << pos + i;
    }
    // The drop to -70 dBFS: a 50 dB gap, floor within 0.2 s, 1 dB above the quiet key level.
    const auto quiet = tone(-70.0, 2.0);
    const auto gains = gainsFor(*gate, std::vector<float>(quiet.begin(), quiet.begin() + 9600));
    EXPECT_TRUE(gate->floorValid());
    EXPECT_NEAR(gate->floorDb(), -69.2, 0.3);
    EXPECT_NEAR(gate->thresholdInUseDb(), -59.2, 0.5);
    EXPECT_FALSE(gate->referenceValid()) << "nothing 15 dB above the floor since it exists";
    const auto rest = gainsFor(*gate, std::vector<float>(quiet.begin() + 9600, quiet.end()));
    EXPECT_NEAR(gainDb(rest.back()), -18.0, 0.05) << "the quiet sine loses the full range";

    // A quiet voice 25 dB above the floor sets the reference; the threshold keeps 10 dB under it,
    // below floor + margin (30 here).
    SuiteSettings s = gateSettings({{"gate_auto", 1}, {"gate_margin", 30}});
    gate->applySettings(s, true);
    const auto voice = tone(-45.0, 3.0);  // the reference moves 2 % of the way per block
    for (std::size_t pos = 0; pos < voice.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, voice.size() - pos));
        gate->detect(voice.data() + pos, voice.data() + pos, n);
        if (gate->referenceValid()) {
            ASSERT_LE(gate->thresholdInUseDb(), gate->referenceDb() - 10.0f + 1e-4f);
        }
    }
    ASSERT_TRUE(gate->referenceValid());
    EXPECT_NEAR(gate->referenceDb(), -45.2, 0.5);
    EXPECT_FLOAT_EQ(gate->thresholdInUseDb(), gate->referenceDb() - 10.0f);

    // Digital silence: once its blocks fall under -110 dB nothing learned moves but the last level.
    gainsFor(*gate, test::silence(9600));
    const float floor = gate->floorDb(), reference = gate->referenceDb(), threshold = gate->thresholdInUseDb(),
                held = gate->heldLevelDb();
    gainsFor(*gate, test::silence(48000));
    EXPECT_EQ(gate->floorDb(), floor);
    EXPECT_EQ(gate->referenceDb(), reference);
    EXPECT_EQ(gate->thresholdInUseDb(), threshold);
    EXPECT_EQ(gate->heldLevelDb(), held);
    EXPECT_LT(gate->lastBlockLevelDb(), -110.0f);
}

// Frames by which the gain starts opening ahead of a -20 dBFS burst after silence, the burst reaching
// the gain stage `latency` frames after the detector (as the engine delays it). Also reports the
// gain at the burst's first sample.
struct Opening {
    int lead;
    double gainAtBurstDb;
};

template <class Detect>
Opening openingFor(int latency, Detect&& detect) {
    const std::size_t burst = 96000;  // 2 s of silence first: the gate has closed to its range
    const auto x = concat({test::silence(burst), tone(-20.0, 0.1)});
    std::vector<float> gains;
    for (std::size_t pos = 0; pos < x.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, x.size() - pos));
        const float* g = detect(x.data() + pos, n);
        gains.insert(gains.end(), g, g + n);
    }
    const float closed = gains[burst - 100];
    EXPECT_NEAR(gainDb(closed), -18.0, 0.01);
    std::size_t f = burst - 100;
    while (gainDb(gains[f]) <= gainDb(closed) + 0.1) ++f;
    const std::size_t arrives = burst + static_cast<std::size_t>(latency);
    return {static_cast<int>(arrives) - static_cast<int>(f), gainDb(gains[std::min(arrives, gains.size() - 1)])};
}

SuiteSettings alignmentSettings() {
    return gateSettings({{"gate_auto", 0}, {"gate_thr", -50}, {"gate_look", 2}, {"gate_att", 0.05f}});
}

TEST(NoiseGate, GainLeadsTheDelayedSignalByTheLookAhead) {
    const auto viaGate = [](int latency) {
        auto gate = gateWith(alignmentSettings(), latency);
        return openingFor(latency, [&](const float* x, int n) {
            gate->detect(x, x, n);
            return static_cast<const float*>(gate->gainCurve);
        });
    };
    // The key needs a few frames to cross the threshold: the lead at latency 0 (no look-ahead).
    const int detectorLag = -viaGate(0).lead;
    EXPECT_GE(detectorLag, 0);
    EXPECT_LE(detectorLag, 6);

    const Opening at480 = viaGate(480);
    EXPECT_NEAR(at480.lead, 93, 3);
    EXPECT_EQ(at480.lead + detectorLag, 96) << "2 ms at 48 kHz";
    EXPECT_GT(at480.gainAtBurstDb, -1.0);
    EXPECT_EQ(viaGate(50).lead + detectorLag, 50) << "a latency under the look-ahead is all the lead there is";

    // Prepared for a longer chain and moved to 480 frames without a prepare, through the rack.
    qm::suite::Rack rack;
    rack.prepare(1680, 48, kRate);
    rack.applySettings(alignmentSettings());
    rack.setChainLatency(480);
    rack.gate().ramp.current = 1.0f;
    std::vector<float> ones(256);
    const Opening moved = openingFor(480, [&](const float* x, int n) {
        rack.analyzeInput(x, x, n);
        std::fill(ones.begin(), ones.end(), 1.0f);  // the engine's output: the gain itself
        rack.processBeforeRoom({ones.data(), ones.data()}, n);
        return static_cast<const float*>(ones.data());
    });
    EXPECT_EQ(moved.lead, at480.lead);
    EXPECT_EQ(moved.gainAtBurstDb, at480.gainAtBurstDb);
}

// The curve does not depend on how the engine cuts the input: pieces of 1 to 256 frames give the
// frame-by-frame curve bit for bit (a manual threshold, which a call reads once), through opening,
// hysteresis, hold and closing, with the floor learning under it and the delay ring wrapping.
TEST(NoiseGate, AnyPieceSizesGiveTheFrameByFrameCurve) {
    const SuiteSettings s = gateSettings(
        {{"gate_auto", 0}, {"gate_thr", -40}, {"gate_ratio", 4}, {"gate_range", 30}, {"gate_hold", 20}, {"gate_hyst", 4}});
    std::vector<float> left, right;
    for (int burst = 0; burst < 12; ++burst) {
        const auto on = test::sine(220.0 + 37.0 * burst, kRate, 2400 + 700 * burst, dbToAmplitude(-18.0 - 2.0 * burst));
        const auto off = test::pinkNoise(3000 + 500 * (burst % 5), dbToAmplitude(-62.0 + burst), 30 + burst);
        for (const auto* part : {&on, &off}) {
            left.insert(left.end(), part->begin(), part->end());
            for (float v : *part) right.push_back(-0.5f * v);
        }
    }
    for (int latency : {0, 300}) {
        auto framewise = gateWith(s, latency);
        auto pieces = gateWith(s, latency);
        test::Rng rng(17);
        std::vector<float> want(left.size()), got(left.size());
        for (std::size_t i = 0; i < left.size(); ++i) {
            framewise->detect(&left[i], &right[i], 1);
            want[i] = framewise->gainCurve[0];
        }
        for (std::size_t pos = 0; pos < left.size();) {
            const int n = static_cast<int>(std::min<std::size_t>(1 + rng.next() % 256, left.size() - pos));
            pieces->detect(left.data() + pos, right.data() + pos, n);
            std::copy(pieces->gainCurve, pieces->gainCurve + n, got.begin() + static_cast<std::ptrdiff_t>(pos));
            pos += static_cast<std::size_t>(n);
        }
        float lowest = 1.0f;
        for (std::size_t i = 0; i < left.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
                << "latency " << latency << ", frame " << i;
            lowest = std::min(lowest, got[i]);
        }
        EXPECT_LT(gainDb(lowest), -20.0) << "the gate closed";
        EXPECT_EQ(pieces->smoothedReductionDb(), framewise->smoothedReductionDb());
        EXPECT_EQ(pieces->floorDb(), framewise->floorDb());
    }
}

TEST(NoiseGate, ChainLatencyStaysWithinThePreparedRing) {
    NoiseGate gate;
    gate.prepare(480, kRate, 1200);
    gate.setChainLatency(1680);
    EXPECT_EQ(gate.chainLatency(), 1680);
    EXPECT_EQ(gate.readDelay(), 1680 - 96);
    gate.setChainLatency(100000);
    EXPECT_LE(gate.chainLatency() + NoiseGate::kRingMargin, 2048) << "within the ring";
    gate.setChainLatency(-5);
    EXPECT_EQ(gate.chainLatency(), 0);
    EXPECT_EQ(gate.readDelay(), 0);
}

TEST(NoiseGate, RestoreAcceptsOnlyLevelsInsideTheirRanges) {
    struct Case {
        float floor, reference;
        float wantFloor, wantReference, wantHeld;
        float wantThreshold;  // auto, margin 10
    };
    const Case cases[] = {
        {-70.0f, -30.0f, -70.0f, -30.0f, -30.0f, -60.0f},     // floor + margin
        {-70.0f, -55.0f, -70.0f, -55.0f, -55.0f, -65.0f},     // reference - 10 is lower
        {-119.0f, 5.9f, -120.0f, 5.9f, 5.9f, -200.0f},        // -119 is no floor; 5.9 a reference
        {-118.9f, 6.0f, -118.9f, -100.0f, -200.0f, -90.0f},   // 6 is no reference; -108.9 limited to -90
        {0.0f, -99.0f, -120.0f, -100.0f, -200.0f, -200.0f},
        {NAN, NAN, -120.0f, -100.0f, -200.0f, -200.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "floor " << c.floor << ", reference " << c.reference);
        auto gate = gateWith(gateSettings({}));
        gainsFor(*gate, tone(-30.0, 0.5));  // something learned to replace
        gate->restoreLearned(c.floor, c.reference);
        EXPECT_EQ(gate->profileFloorDb(), c.wantFloor);
        EXPECT_EQ(gate->profileReferenceDb(), c.wantReference);
        EXPECT_EQ(gate->heldLevelDb(), c.wantHeld);
        EXPECT_EQ(gate->lastBlockLevelDb(), -200.0f);
        EXPECT_FLOAT_EQ(gate->thresholdInUseDb(), c.wantThreshold);
    }
}

TEST(NoiseGate, ReductionMeterCountsOnlyWhileLiveAndEmptiesOnCollection) {
    qm::suite::Rack rack;
    rack.prepare(0, 48, kRate);
    SuiteSettings s = gateSettings({{"gate_auto", 0}, {"gate_thr", -50}});
    s[qm::suite_index::kGateOn] = 0.0f;
    rack.applySettings(s);
    const auto quiet = tone(-70.0, 1.5);
    std::vector<float> block(256);
    const auto feed = [&] {
        for (std::size_t pos = 0; pos + 256 <= quiet.size(); pos += 256) {
            rack.analyzeInput(quiet.data() + pos, quiet.data() + pos, 256);
            std::copy(quiet.begin() + static_cast<std::ptrdiff_t>(pos), quiet.begin() + static_cast<std::ptrdiff_t>(pos) + 256, block.begin());
            rack.processBeforeRoom({block.data(), block.data()}, 256);
        }
    };
    feed();
    EXPECT_GT(rack.gate().smoothedReductionDb(), 17.0f) << "the detector runs while the gate is off";
    EXPECT_EQ(rack.gate().reductionMaxDb.value, 0.0f);

    s[qm::suite_index::kGateOn] = 1.0f;
    rack.applySettings(s);
    feed();
    EXPECT_NEAR(rack.gate().reductionMaxDb.value, 18.0f, 0.01f);
    qm::RackMeters meters;
    rack.collectMeters(meters);
    EXPECT_NEAR(meters.gateDb, 18.0f, 0.01f);
    EXPECT_EQ(rack.gate().reductionMaxDb.value, 0.0f);
}

// Speech-like material with 0.1 s pauses 40 dB down, so the gate opens and closes all the time.
test::Audio gatedMaterial() {
    test::Audio a = test::moduleInput(2, kRate, 7, 24000);
    for (auto& ch : a)
        for (std::size_t i = 0; i < ch.size(); ++i)
            if ((i / 4800) % 2 == 1) ch[i] *= 0.01f;
    return a;
}

TEST(NoiseGate, PassesTheSharedModuleChecks) {
    test::ModuleHooks<NoiseGate> hooks;
    hooks.prepare = [](NoiseGate& g) {
        g.prepare(0, kRate);
        g.applySettings(gateSettings({{"gate_auto", 0}, {"gate_thr", -30}, {"gate_hold", 20}, {"gate_range", 30}}), true);
        g.ramp.current = 1.0f;
    };
    hooks.process = [](NoiseGate& g, float* const* ch, int n) {
        g.detect(ch[0], ch[1], n);
        if (g.ramp.live()) g.applyGain({ch[0], ch[1]}, n);
    };
    hooks.clear = [](NoiseGate& g) { g.reset(); };
    hooks.switchOff = [](NoiseGate& g) {
        g.applySettings(gateSettings({{"gate_on", 0}}), false);
        g.ramp.current = 0.0f;
    };
    hooks.learned = [](NoiseGate& g) {
        return std::vector<float>{g.floorDb(), g.referenceDb(), g.heldLevelDb(), g.thresholdInUseDb(), g.smoothedReductionDb()};
    };
    hooks.recoversWithoutClear = true;
    hooks.maxBlock = 256;
    test::runModuleChecks(hooks, gatedMaterial());

    // The same with the learned threshold, but for the reset check, which learned floors survive.
    hooks.prepare = [](NoiseGate& g) {
        g.prepare(0, kRate);
        g.applySettings(gateSettings({{"gate_auto", 1}}), true);
        g.ramp.current = 1.0f;
    };
    test::expectSplitInvariant(hooks, gatedMaterial());
    test::expectRecoveryWithoutClear(hooks, gatedMaterial());
}

TEST(NoiseGate, AliasedBlockIsScaledOnce) {
    auto gate = gateWith(gateSettings({{"gate_auto", 0}, {"gate_thr", -50}}));
    const auto x = tone(-70.0, 0.2);
    gainsFor(*gate, x);
    std::vector<float> mono(256, 0.5f);
    gate->detect(x.data(), x.data(), 256);
    gate->applyGain({mono.data(), mono.data()}, 256);
    ASSERT_LT(gate->gainCurve[255], 0.9f);
    EXPECT_EQ(mono[255], 0.5f * gate->gainCurve[255]);
}

}  // namespace
