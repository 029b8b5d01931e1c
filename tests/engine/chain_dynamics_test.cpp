// The chain's dynamics stages through the engine, with the settings application in between: the
// compressors, the de-esser and its second stage, and the two banks report on their meters and
// those meters clear; the de-esser's look-ahead is part of the chain's latency whether it is on or
// not.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "EngineDriver.h"
#include "engine/ChainEngine.h"
#include "support/Signals.h"

namespace {

namespace cs = qm::cs;
using test::Stereo;

using test::kRate;

// A transparent block with every dynamics stage set to work on a loud voice with esses. The bank
// thresholds lie above -20 dB, the level silence reads (the band floor against the reference floor).
qm::ChainSettings dynamicsBlock() {
    qm::ChainSettings s = test::transparentBlock();
    const float comp1[8] = {-30.0f, 4.0f, 6.0f, 1.0f, 80.0f, 0.0f, 6.0f, 1.0f};
    const float comp2[8] = {-30.0f, 3.0f, 6.0f, 10.0f, 80.0f, 300.0f, 0.0f, 4.0f};
    const float deEsser[6] = {6500.0f, 4500.0f, -20.0f, 5.0f, 10.0f, 4.0f};
    const float topBand[4] = {8000.0f, 6000.0f, -20.0f, 6.0f};
    std::copy(comp1, comp1 + 8, &s.v[cs::kComp1]);
    std::copy(comp2, comp2 + 8, &s.v[cs::kComp2]);
    std::copy(deEsser, deEsser + 6, &s.v[cs::kDeEsser]);
    std::copy(topBand, topBand + 4, &s.v[cs::kTopBand]);
    s[cs::kBanksOn] = 1.0f;
    for (int k = 0; k < cs::kHighBankBands; ++k)
        s.setBankBand(cs::kHighBank + cs::kBankBandStride * k,
                      {180.0f * float(k + 1), 1.5f, -15.0f, 4.0f, 0.6f, 40.0f, 0.0f, 0.8f});
    for (int k = 0; k < cs::kSibilanceBankBands; ++k)
        s.setBankBand(cs::kSibilanceBank + cs::kBankBandStride * k,
                      {2500.0f + 1250.0f * float(k), 3.0f, 40.0f, 0.0f, 0.6f, -15.0f, 8.0f, 0.8f});
    return s;
}

// A loud vowel with bursts of ess, both channels.
Stereo voiceWithEsses(std::size_t frames) {
    auto x = test::sine(220.0, kRate, frames, 0.25);
    const auto ess = test::periodicBandNoise(4000.0, 10000.0, kRate, 2400, frames, 0.3, 17);
    const auto hum = test::sine(660.0, kRate, frames, 0.1);
    for (std::size_t i = 0; i < frames; ++i) x[i] += hum[i] + ((i / 4800) % 2 ? ess[i] : 0.0f);
    return test::stereoOf(x);
}

// Runs the block in pieces of 256 with the meters cleared before each, as the shell does; returns
// the meters of the last piece.
qm::ChainMeters lastPieceMeters(qm::ChainEngine& e, Stereo in) {
    qm::ChainMeters meters;
    for (std::size_t pos = 0; pos < in.left.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, in.left.size() - pos));
        meters = {};
        e.frameCounter += n;
        e.process({in.left.data() + pos, in.right.data() + pos}, n, meters);
    }
    return meters;
}

float dynamicsMeter(const qm::ChainMeters& m, int k) {
    const float v[6] = {m.comp1Db, m.comp2Db, m.deEsserDb, m.secondStageDb, m.highBankDb, m.sibilanceBankDb};
    return v[k];
}
const char* const kMeterNames[6] = {"comp 1", "comp 2", "de-esser", "second stage", "high bank", "sibilance bank"};

TEST(ChainDynamics, SixMetersReportTheirStagesAndClear) {
    qm::ChainEngine e;
    test::prepareEnabled(e, kRate, dynamicsBlock());
    e.wetCurrent = e.wetTarget;
    e.snap = false;

    // Every stage works on the loud voice: the running peak of a piece inside an ess shows it.
    const Stereo loud = voiceWithEsses(48000);
    qm::ChainMeters maxima;
    for (std::size_t pos = 0; pos < loud.left.size(); pos += 256) {
        Stereo piece{{loud.left.begin() + pos, loud.left.begin() + std::min(pos + 256, loud.left.size())},
                     {loud.right.begin() + pos, loud.right.begin() + std::min(pos + 256, loud.right.size())}};
        const qm::ChainMeters m = lastPieceMeters(e, piece);
        maxima.comp1Db = std::max(maxima.comp1Db, m.comp1Db);
        maxima.comp2Db = std::max(maxima.comp2Db, m.comp2Db);
        maxima.deEsserDb = std::max(maxima.deEsserDb, m.deEsserDb);
        maxima.secondStageDb = std::max(maxima.secondStageDb, m.secondStageDb);
        maxima.highBankDb = std::max(maxima.highBankDb, m.highBankDb);
        maxima.sibilanceBankDb = std::max(maxima.sibilanceBankDb, m.sibilanceBankDb);
    }
    for (int k = 0; k < 6; ++k) EXPECT_GT(dynamicsMeter(maxima, k), 1.0f) << kMeterNames[k];

    // After 3 s of silence nothing is left to report: each stage's own peak was taken and cleared
    // with every piece, so no old maximum comes back.
    const qm::ChainMeters quiet = lastPieceMeters(e, test::stereoOf(test::silence(144000)));
    for (int k = 0; k < 6; ++k) EXPECT_LT(dynamicsMeter(quiet, k), 0.01f) << kMeterNames[k];
}

// The de-esser's 0.8 ms look-ahead (38 frames at 48 kHz) is in the chain's latency whether the
// de-esser is on or off, so switching it moves nothing in time.
TEST(ChainDynamics, DeEsserLookAheadStaysInTheLatencyOnOrOff) {
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "de-esser on" : "de-esser off");
        qm::ChainSettings s = test::transparentBlock();
        const float deEsser[6] = {6500.0f, 4500.0f, 60.0f, 5.0f, 10.0f, 4.0f};  // never reducing
        std::copy(deEsser, deEsser + 6, &s.v[cs::kDeEsser]);
        qm::ChainEngine e;
        e.designRequest.deessAmount = on ? 1.0f : 0.0f;  // amount 0 switches the de-esser off
        test::prepareEnabled(e, kRate, s);
        EXPECT_EQ(e.chainLatency(), 72 + 38 + 1200 + 39);  // expander + de-esser + rider + saturation
        const Stereo out = test::render(e, test::stereoOf(test::impulse(4096, 100)));
        EXPECT_EQ(test::firstNonZero(out.left), 100 + e.latency());
        EXPECT_NEAR(out.left[static_cast<std::size_t>(100 + e.latency())], 0.5f, 1e-4f);
    }
}

}  // namespace
