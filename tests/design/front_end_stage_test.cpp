// The front-end stage of a pass: trim, low cut and notches rendered into the working take, the side
// streams taken at their points, the expander and rider with only the rider's look-ahead taken out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "design/DesignCache.h"
#include "design/DesignPass.h"
#include "engine/CutFilter.h"
#include "support/ClassedTake.h"
#include "support/Signals.h"

namespace {

namespace cs = qm::cs;
using test::kRate;
constexpr int kExpanderDelay = 72;  // round(0.0015 x 48000)
constexpr int kRiderLookAhead = 1200;  // round(0.025 x 48000)

// A block that leaves the dynamics alone: zero expander and rider ranges, no notches.
qm::ChainSettings frontEndBlock(float trimDb, float lowCutHz) {
    qm::ChainSettings block;
    qm::ChainSettings::setDefaults(block);
    block[cs::kInputTrimDb] = trimDb;
    block[cs::kBandLowCut + 2] = lowCutHz;
    block[cs::kBandLowCut + 5] = 24.0f;
    block[cs::kExpanderRangeDb] = 0.0f;
    block[cs::kRiderRangeDb] = 0.0f;
    return block;
}

// The plug-in at full latency unless asked for low latency: the rider then rides without look-ahead.
struct FrontEnd {
    qm::TakeAnalysis analysis;
    qm::ProbeRequest played;
    qm::DesignContext context;
    qm::PassState pass;

    FrontEnd(const std::vector<float>& take, float makeupCarry, bool lowLatency = false)
        : pass(analysis, take.data(), static_cast<std::int64_t>(take.size()), 0, nullptr, kRate, 100.0, makeupCarry,
               context) {
        played.lowLatency = lowLatency ? 1 : 0;
        context.probe.record = &played;
        pass.work = take;
    }
};

std::vector<float> gained(const std::vector<float>& x, float db) {
    std::vector<float> y(x);
    const float g = static_cast<float>(std::pow(10.0, db / 20.0));
    for (float& v : y) v *= g;
    return y;
}

std::vector<float> lowCut(std::vector<float> x, float hz, float slope) {
    qm::CutFilter f;
    f.prepare(1, true, kRate);
    f.set(true, true, hz, slope);
    f.process({x.data(), x.data()}, static_cast<int>(x.size()));
    return x;
}

// The lag (0..maxLag) at which y best matches x.
int bestLag(const std::vector<float>& x, const std::vector<float>& y, int maxLag) {
    int best = 0;
    double bestSum = -1e300;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double sum = 0.0;
        for (std::size_t i = 0; i + static_cast<std::size_t>(lag) < y.size(); ++i) sum += double(x[i]) * y[i + lag];
        if (sum > bestSum) {
            bestSum = sum;
            best = lag;
        }
    }
    return best;
}

TEST(FrontEndStage, WithoutDynamicsTheTakeLeavesTrimmedAndLowCutAndLateByTheExpanderLookAhead) {
    std::vector<float> take = test::pinkNoise(48000, 0.05, 3);
    const std::vector<float> tone = test::sine(60.0, kRate, take.size(), 0.1);
    for (std::size_t i = 0; i < take.size(); ++i) take[i] += tone[i];
    FrontEnd fe(take, 0.0f);
    qm::ChainSettings block = frontEndBlock(6.0f, 120.0f);
    const qm::ChainSettings before = block;
    qm::designFrontEnd(fe.pass, block);
    EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0) << "the front end decides nothing";

    const std::vector<float> trimmed = gained(take, 6.0f);
    const std::vector<float> filtered = lowCut(trimmed, 120.0f, 24.0f);
    const std::vector<float>& out = fe.pass.work;
    ASSERT_EQ(out.size(), take.size());
    EXPECT_EQ(bestLag(filtered, out, 300), kExpanderDelay);
    double err = 0.0;
    for (std::size_t i = kExpanderDelay; i < out.size() - kRiderLookAhead; ++i)
        err = std::max(err, double(std::fabs(out[i] - filtered[i - kExpanderDelay])));
    for (std::size_t i = out.size() - kRiderLookAhead; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
    // Zero ranges still multiply by the fast 2^x of 0 dB, a few 1e-7 off 1.
    EXPECT_LT(err, 1e-5 * test::peakAbs(filtered.data(), filtered.size()));

    // The side streams: the key is the trimmed take exactly D late; the EQ reference is the low-cut
    // take on time; the profile is the trimmed take's.
    ASSERT_EQ(fe.pass.plosiveKey.size(), take.size());
    for (std::size_t i = 0; i < take.size(); ++i)
        ASSERT_EQ(fe.pass.plosiveKey[i], i < kExpanderDelay ? 0.0f : trimmed[i - kExpanderDelay]) << i;
    EXPECT_EQ(fe.pass.eqReference, filtered);
    const qm::LimProfile expected = qm::limProfile(trimmed, kRate);
    EXPECT_EQ(fe.pass.trimmedProfile.peaks, expected.peaks);
    EXPECT_EQ(fe.pass.trimmedProfile.meanSquares, expected.meanSquares);
}

TEST(FrontEndStage, TheNotchesOfTheBlockCutTheirFrequenciesInTakeAndReference) {
    // Two notches of 20 dB at 1 kHz and 2.5 kHz; a 6 kHz line above them passes.
    const std::vector<float> take = [] {
        std::vector<float> x = test::sine(1000.0, kRate, 48000, 0.1);
        const std::vector<float> b = test::sine(2500.0, kRate, x.size(), 0.1);
        const std::vector<float> c = test::sine(6000.0, kRate, x.size(), 0.1);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += b[i] + c[i];
        return x;
    }();
    FrontEnd fe(take, 0.0f);
    qm::ChainSettings block = frontEndBlock(0.0f, 20.0f);
    block[cs::kNotchCount] = 2.0f;
    const float notches[2][3] = {{1000.0f, 20.0f, 8.0f}, {2500.0f, 20.0f, 8.0f}};
    for (int i = 0; i < 2; ++i) {
        block[cs::kNotchFrequencies + i] = notches[i][0];
        block[cs::kNotchGains + i] = notches[i][1];
        block[cs::kNotchQs + i] = notches[i][2];
    }
    qm::designFrontEnd(fe.pass, block);
    for (const std::vector<float>* stream : {&fe.pass.work, &fe.pass.eqReference}) {
        // The last 0.5 s (minus the rider's zeros) holds whole cycles of every line.
        const float* tail = stream->data() + 24000 - 2000;
        for (const auto& [hz, db] : {std::pair{1000.0, -20.0}, std::pair{2500.0, -20.0}, std::pair{6000.0, 0.0}})
            EXPECT_NEAR(20.0 * std::log10(std::abs(test::dftAt(tail, 24000, hz, kRate)) / 0.1), db, 0.3) << hz;
    }
}

TEST(FrontEndStage, TheExpanderRangeTakesMostOfTheMakeUpCarried) {
    // A -20 dBFS tone, then a -70 dBFS floor far under the -40 dB threshold: the floor drops by the range.
    struct Case {
        float rangeDb, carryDb, expectedDb;
    };
    for (const Case c : {Case{6, 0, 6}, Case{6, 10, 14.5f}, Case{6, -5, 6}, Case{20, 10, 24}, Case{-3, 0, 0}}) {
        SCOPED_TRACE(::testing::Message() << "range " << c.rangeDb << ", carry " << c.carryDb);
        std::vector<float> take = test::sine(1000.0, kRate, 96000, 0.1);
        for (std::size_t i = 24000; i < take.size(); ++i) take[i] *= 0.0031623f;  // -50 dB
        FrontEnd fe(take, c.carryDb);
        qm::ChainSettings block = frontEndBlock(0.0f, 20.0f);
        block[cs::kExpanderThresholdDb] = -40.0f;
        block[cs::kExpanderRangeDb] = c.rangeDb;
        qm::designFrontEnd(fe.pass, block);
        // Steady state well after the hold and the 45 ms closing.
        const float* tail = fe.pass.work.data() + 60000;
        const double level = std::abs(test::dftAt(tail, 24000, 1000.0, kRate)) / (0.1 * 0.0031623);
        EXPECT_NEAR(20.0 * std::log10(level), -c.expectedDb, 0.1);
    }
}

TEST(FrontEndStage, TheRiderLookAheadComesOutOnlyWhenTheTakeIsLonger) {
    // An impulse at 100 leaves at 100 + D when R is taken out; a take of R samples is never shifted, so
    // what comes out is still the rider's empty look-ahead. At low latency the rider has none: the
    // impulse leaves at 100 + D whatever the take's length.
    struct Case {
        int n, at;
        bool lowLatency;
    };
    for (const Case& c : {Case{1400, 100 + kExpanderDelay, false}, Case{kRiderLookAhead, -1, false},
                          Case{1400, 100 + kExpanderDelay, true}, Case{kRiderLookAhead, 100 + kExpanderDelay, true}}) {
        const auto [n, at, lowLatency] = c;
        SCOPED_TRACE(std::to_string(n) + (lowLatency ? ", low latency" : ""));
        std::vector<float> take(static_cast<std::size_t>(n), 0.0f);
        take[100] = 0.5f;
        FrontEnd fe(take, 0.0f, lowLatency);
        qm::ChainSettings block = frontEndBlock(0.0f, 20.0f);
        qm::designFrontEnd(fe.pass, block);
        ASSERT_EQ(fe.pass.work.size(), take.size());
        const auto peak = std::max_element(fe.pass.work.begin(), fe.pass.work.end(),
                                           [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        if (at < 0)
            EXPECT_EQ(std::fabs(*peak), 0.0f);
        else
            EXPECT_EQ(peak - fe.pass.work.begin(), at);
    }
}

TEST(FrontEndStage, AToneLoopsSharedProfileAndPlosiveMeasureGiveThePlainPassBitForBit) {
    // Passes of one loop start from the same take; the shared work must follow each pass's floats: the
    // same trim and filters (kept), another carry (kept, the expander differs), another low note (the
    // plosive measure made again), another low cut, another trim, and back.
    // Partials of 150 Hz rising toward the plosive reference band, a noise floor and six 40 Hz thumps:
    // the plosive threshold is measured (not clamped) and moves with the trim through the detector's floor.
    std::vector<float> take = test::pinkNoise(96000, 0.005, 7);
    for (int h = 1; h <= 8; ++h) {
        const std::vector<float> partial = test::sine(150.0 * h, kRate, take.size(), 0.015 * h);
        for (std::size_t i = 0; i < take.size(); ++i) take[i] += partial[i];
    }
    const std::vector<float> thump = test::sine(40.0, kRate, 1440, 0.3);
    for (int k = 0; k < 6; ++k)
        for (std::size_t i = 0; i < thump.size(); ++i) take[12000 + 15000 * k + i] += thump[i];
    const qm::TakeAnalysis analysis = test::uniformAnalysis(take.size());
    struct Pass {
        float trimDb, lowCutHz, carryDb, lowNoteHz;
    };
    const Pass passes[] = {{2, 80, 0, 150}, {2, 80, 5, 150}, {2, 80, 5, 120},
                           {2, 120, 5, 120}, {-50, 120, 5, 120}, {2, 80, 0, 150}};
    qm::PassPrefix prefix;
    for (const Pass& p : passes) {
        SCOPED_TRACE(::testing::Message() << "trim " << p.trimDb << ", low cut " << p.lowCutHz << ", carry "
                                          << p.carryDb << ", low note " << p.lowNoteHz);
        qm::ChainSettings blocks[2];
        std::vector<float> works[2], references[2];
        qm::LimProfile profiles[2];
        for (int shared = 0; shared < 2; ++shared) {
            qm::DesignContext context;
            context.prefix = shared ? &prefix : nullptr;
            qm::PassState pass(analysis, take.data(), static_cast<std::int64_t>(take.size()), 0, nullptr, kRate,
                               100.0, p.carryDb, context);
            pass.work = take;
            pass.lowNote = p.lowNoteHz;
            qm::ChainSettings& block = blocks[shared];
            block = frontEndBlock(p.trimDb, p.lowCutHz);
            block[cs::kExpanderThresholdDb] = -30.0f;
            block[cs::kExpanderRangeDb] = 6.0f;
            qm::designFrontEnd(pass, block);
            references[shared] = pass.eqReference;
            profiles[shared] = pass.trimmedProfile;
            qm::designPlosiveStage(pass, block);
            works[shared] = pass.work;
        }
        EXPECT_GT(blocks[0][cs::kPlosiveRangeDb], 0.0f) << "the guard renders";
        EXPECT_EQ(std::memcmp(&blocks[0], &blocks[1], sizeof blocks[0]), 0);
        EXPECT_TRUE(works[0] == works[1]);
        EXPECT_TRUE(references[0] == references[1]);
        EXPECT_TRUE(profiles[0].peaks == profiles[1].peaks && profiles[0].meanSquares == profiles[1].meanSquares);
    }
}

}  // namespace
