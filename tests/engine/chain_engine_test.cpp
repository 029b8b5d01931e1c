#include "engine/ChainEngine.h"

#include "rack/dsp/Rounding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/AllocCounter.h"
#include "support/FusedArithmetic.h"
#include "support/ModuleChecks.h"
#include "EngineDriver.h"
#include "RecordingInsert.h"
#include "rack/Rack.h"
#include "support/Signals.h"
#include "platform/FloatMode.h"

namespace {

using qm::ChainEngine;
using qm::ChainSettings;
namespace cs = qm::cs;
using test::firstNonZero;
using test::impulse;
using test::prepareEnabled;
using test::render;
using test::Stereo;
using test::stereoOf;
using test::transparentBlock;

// Residual of a delta output against the input, in dB, after the chain has filled.
double deltaDb(const Stereo& in, const Stereo& delta, std::size_t skip) {
    const double r = test::rms(delta.left.data() + skip, delta.left.size() - skip);
    const double ref = test::rms(in.left.data(), in.left.size());
    return 20.0 * std::log10(std::max(r, 1e-30) / ref);
}

// --- latency --------------------------------------------------------------------------------------

struct RateCase {
    double rate;
    int latency;
};

// Without it the test list prints the case's raw bytes, padding included, and the test names change
// from run to run.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.rate << " Hz"; }

class ChainLatency : public ::testing::TestWithParam<RateCase> {};

TEST_P(ChainLatency, DisabledEngineIsTheInputDelayedByTheChainLatency) {
    const RateCase rc = GetParam();
    ChainEngine e;
    e.prepare(rc.rate);
    ASSERT_EQ(e.chainAndLimiterLatency(), rc.latency);
    EXPECT_EQ(e.latency(), rc.latency);
    EXPECT_EQ(e.chainLatency() + e.safetyLookAhead(), rc.latency);

    const Stereo in{test::whiteNoise(20000, 0.3, 11), test::whiteNoise(20000, 0.3, 12)};
    const Stereo out = render(e, in, {1, 31, 256, 32, 33, 200, 7});  // odd splits must not matter
    for (std::size_t i = 0; i < in.left.size(); ++i) {
        const float wantL = i >= static_cast<std::size_t>(rc.latency) ? in.left[i - rc.latency] : 0.0f;
        const float wantR = i >= static_cast<std::size_t>(rc.latency) ? in.right[i - rc.latency] : 0.0f;
        ASSERT_EQ(out.left[i], wantL) << "sample " << i;
        ASSERT_EQ(out.right[i], wantR) << "sample " << i;
    }
}

TEST_P(ChainLatency, TransparentChainPassesAnImpulseAtTheLatencyAndNullsAgainstDry) {
    const RateCase rc = GetParam();
    ChainEngine e;
    prepareEnabled(e, rc.rate, transparentBlock());
    ASSERT_TRUE(e.enabled);
    const Stereo out = render(e, stereoOf(impulse(4096, 100)));
    EXPECT_EQ(firstNonZero(out.left), 100 + rc.latency);
    EXPECT_EQ(firstNonZero(out.right), 100 + rc.latency);

    ChainEngine d;
    prepareEnabled(d, rc.rate, transparentBlock());
    d.deltaWholeChain = true;
    const auto pink = test::pinkNoise(static_cast<std::size_t>(rc.rate), 0.1, 5);  // -20 dBFS RMS
    const Stereo in = stereoOf(pink);
    const Stereo delta = render(d, in, {256, 64, 255});
    EXPECT_LT(deltaDb(in, delta, 4096), -80.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, ChainLatency, ::testing::Values(RateCase{48000.0, 1397}, RateCase{44100.0, 1287}),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param.rate)); });

TEST(ChainEngine, LowLatencyDropsTheRiderLookAheadAndStillNulls) {
    ChainEngine e;
    prepareEnabled(e, 48000.0, transparentBlock());
    e.setLowLatency(true);
    EXPECT_EQ(e.chainAndLimiterLatency(), 197);
    EXPECT_EQ(e.latency(), 197);

    const Stereo out = render(e, stereoOf(impulse(2048, 10)));
    EXPECT_EQ(firstNonZero(out.left), 10 + 197);

    e.deltaWholeChain = true;
    const Stereo in = stereoOf(test::pinkNoise(48000, 0.1, 9));
    EXPECT_LT(deltaDb(in, render(e, in), 2048), -80.0);

    // Back and forth restores the full latency; the swing is the rider's 25 ms cap the rack allows for.
    const int lowChain = e.chainLatency();
    e.setLowLatency(false);
    EXPECT_EQ(e.latency(), 1397);
    EXPECT_EQ(e.riderLookAheadCap(), 1200);
    EXPECT_EQ(e.chainLatency() - lowChain, e.riderLookAheadCap());
}

TEST(ChainEngine, SettingTheSameLowLatencyModeTwiceChangesNothing) {
    const Stereo in{test::whiteNoise(12000, 0.3, 3), test::whiteNoise(12000, 0.3, 4)};
    ChainEngine once, twice;
    for (ChainEngine* e : {&once, &twice}) {
        prepareEnabled(*e, 48000.0, transparentBlock());
        e->setLowLatency(true);
    }
    const Stereo head{std::vector<float>(in.left.begin(), in.left.begin() + 6000),
                      std::vector<float>(in.right.begin(), in.right.begin() + 6000)};
    const Stereo tail{std::vector<float>(in.left.begin() + 6000, in.left.end()),
                      std::vector<float>(in.right.begin() + 6000, in.right.end())};
    const Stereo a1 = render(once, head), a2 = render(once, tail);
    const Stereo b1 = render(twice, head);
    twice.setLowLatency(true);
    const Stereo b2 = render(twice, tail);
    EXPECT_EQ(a1.left, b1.left);
    EXPECT_EQ(a2.left, b2.left);
    EXPECT_EQ(a2.right, b2.right);
    EXPECT_EQ(twice.latency(), 197);
}

// --- wet / dry ------------------------------------------------------------------------------------

TEST(ChainEngine, WetToDryFadesLinearlyOverPoint3SecondsThenIsExactlyTheAlignedDry) {
    const double rate = 48000.0;
    ChainSettings s = transparentBlock();
    s[cs::kOutputGainDb] = -6.0206f;  // processed = half the dry signal, so the fade is visible
    ChainEngine e;
    prepareEnabled(e, rate, s);
    const int A = e.latency();
    const std::size_t total = 48000;
    const Stereo in = stereoOf(std::vector<float>(total, 0.25f));  // DC: ratio out / dry is the mix
    Stereo warm = render(e, stereoOf(std::vector<float>(8192, 0.25f)));
    EXPECT_NEAR(warm.left.back(), 0.125f, 1e-4f);

    e.wetTarget = 0.0f;
    const Stereo out = render(e, in);
    // Mix = dry * (1 - 0.5 * w) with w falling 1 -> 0 over 0.3 s in 32-frame steps.
    const std::size_t fade = static_cast<std::size_t>(0.3 * rate);
    for (std::size_t t : {std::size_t{0}, fade / 4, fade / 2, 3 * fade / 4}) {
        const double w = 1.0 - static_cast<double>(t + 1) / static_cast<double>(fade);
        EXPECT_NEAR(out.left[t], 0.25 * (1.0 - 0.5 * w), 2e-4) << "sample " << t;
    }
    for (std::size_t i = 1; i < fade; ++i) ASSERT_GE(out.left[i], out.left[i - 1]) << i;
    // Once faded: bit-exact aligned dry (the input is DC, aligned or not; A shows in the next check).
    for (std::size_t i = fade + 32; i < total; ++i) ASSERT_EQ(out.left[i], 0.25f) << i;
    EXPECT_EQ(e.wetCurrent, 0.0f);

    // And it is aligned: after the DC has left the rings, an impulse leaves at A untouched.
    render(e, stereoOf(std::vector<float>(4096, 0.0f)));
    const Stereo imp = render(e, stereoOf(impulse(4096, 5)));
    EXPECT_EQ(firstNonZero(imp.left), 5 + A);
    EXPECT_EQ(imp.left[5 + A], 0.5f);
}

TEST(ChainEngine, DeltaOfADisabledChainIsSilenceAndListenModeOverridesEverything) {
    ChainEngine e;
    e.prepare(48000.0);
    e.deltaWholeChain = true;
    const Stereo in = stereoOf(test::whiteNoise(8000, 0.5, 21));
    Stereo out = render(e, in);
    EXPECT_EQ(test::peakAbs(out.left.data(), out.left.size()), 0.0);

    ChainEngine l;
    prepareEnabled(l, 48000.0, transparentBlock());
    l.spectralListenMode = 2;  // the spectral stage does not run: its listen signal is silence
    out = render(l, in);
    EXPECT_EQ(test::peakAbs(out.left.data(), out.left.size()), 0.0);
    EXPECT_EQ(test::peakAbs(out.right.data(), out.right.size()), 0.0);
}

TEST(ChainEngine, SpectralStageAddsItsFrameWhileItRunsAndKeepsTheNull) {
    ChainSettings s = transparentBlock();
    s[cs::kSpectralOn] = 1.0f;
    s[cs::kResonanceDepthDb] = 4.0f;
    ChainEngine e;
    prepareEnabled(e, 48000.0, s);
    EXPECT_EQ(e.spectralLatencyInUse(), 0);  // the stage's on switch is still off
    e.spectral().onSwitch = 1;
    e.spectral().resonanceAmount = 1.0f;
    e.spectral().update();
    e.updateLatency();
    ASSERT_EQ(e.spectralLatencyInUse(), 2048);
    EXPECT_EQ(e.latency(), 1397 + 2048);

    Stereo out = render(e, stereoOf(impulse(8192, 11)));
    EXPECT_EQ(test::firstAbove(out.left, 1e-4f), 11 + 1397 + 2048);
    EXPECT_NEAR(out.left[11 + 1397 + 2048], 0.5f, 1e-5f);  // the chain's neutral gains round too

    // Listen: the stage's own output, aligned like the chain (A later), whatever the delta says. The
    // noise reduction, with the impulse's frames below the silence floor, removes 1 - 10^(-10/20) of
    // every bin but 0 (the frame's mean, spread thinly over the frame: under 3e-4 here).
    ChainSettings n = s;
    n[cs::kNoiseDepthDb] = 10.0f;
    n[cs::kQuietLevelDb] = -10.0f;
    e.setSettings(n, true);
    e.spectral().noiseAmount = 1.0f;
    e.spectral().update();
    e.spectralListenMode = 2;
    e.spectral().listenMode = 2;
    e.deltaWholeChain = true;
    out = render(e, stereoOf(impulse(8192, 11)));
    EXPECT_EQ(test::firstAbove(out.left, 1e-2f), 11 + 1397 + 2048);
    EXPECT_NEAR(out.left[11 + 1397 + 2048], 0.5f * (1.0f - std::pow(10.0f, -0.5f)), 1e-3f);
    e.spectralListenMode = 0;
    e.spectral().listenMode = 0;
    e.spectral().noiseAmount = 0.0f;
    e.setSettings(s, true);

    const Stereo in = stereoOf(test::pinkNoise(48000, 0.1, 23));
    EXPECT_LT(deltaDb(in, render(e, in), 8192), -80.0);

    e.setLowLatency(true);
    EXPECT_EQ(e.spectralLatencyInUse(), 0);
    e.setLowLatency(false);
    EXPECT_EQ(e.spectralLatencyInUse(), 2048);
    e.spectralAllowed = false;
    e.updateLatency();
    EXPECT_EQ(e.spectralLatencyInUse(), 0);
}

TEST(ChainEngine, DeClipSwitchesInWithItsWindowAndReportsRepairs) {
    ChainSettings s = transparentBlock();
    s[cs::kDeClipThreshold] = 0.9f;
    ChainEngine e;
    prepareEnabled(e, 48000.0, s);
    const int w = qm::nearestInt(0.003 * 48000.0);
    ASSERT_EQ(e.deClipLatencyInUse(), w);
    EXPECT_EQ(e.latency(), 1397 + w);

    const Stereo out = render(e, stereoOf(impulse(4096, 13)));
    EXPECT_EQ(firstNonZero(out.left), 13 + 1397 + w);

    e.deltaWholeChain = true;
    const Stereo in = stereoOf(test::pinkNoise(48000, 0.1, 41));  // peaks stay below 0.9
    ASSERT_LT(test::peakAbs(in.left.data(), in.left.size()), 0.9);
    EXPECT_LT(deltaDb(in, render(e, in), 4096), -80.0);
    e.deltaWholeChain = false;

    // A sine clipped flat at the threshold: the stage repairs its tops and the meter counts them.
    qm::ChainMeters meters;
    auto clipped = test::hardClip(test::sine(220.0, 48000.0, 4800, 1.0), 0.9f);
    std::vector<float> r = clipped;
    for (std::size_t pos = 0; pos < clipped.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, clipped.size() - pos));
        e.process({clipped.data() + pos, r.data() + pos}, n, meters);
    }
    EXPECT_GT(meters.deClipEvents, 0);

    e.setLowLatency(true);
    EXPECT_EQ(e.deClipLatencyInUse(), 0);
    s[cs::kDeClipThreshold] = 0.0f;
    e.setLowLatency(false);
    e.setSettings(s, false);
    EXPECT_EQ(e.deClipLatencyInUse(), 0);
}

// The designer's clip level 0.4975 through the engine: the meter adds exactly the stage's repaired
// runs of each block (a count left standing would be added again block after block), and a switch
// back in after low latency starts from empty rings: the flat tops seen before the switch-out never
// come out again.
TEST(ChainEngine, DeClipMeterCountsEachRepairOnceAndSwitchInStartsClean) {
    ChainSettings s = transparentBlock();
    s[cs::kDeClipThreshold] = 0.4975f;
    ChainEngine e;
    prepareEnabled(e, 48000.0, s);
    const int base = e.chainAndLimiterLatency();
    ASSERT_EQ(e.deClipLatencyInUse(), 144);
    EXPECT_EQ(e.latency(), base + 144);

    const Stereo clipped{test::hardClip(test::sine(220.0, 48000.0, 9600, 1.0), 0.4975f),
                         test::hardClip(test::sine(330.0, 48000.0, 9600, 0.9), 0.4975f)};
    qm::DeClip reference;  // the stage alone over the same blocks
    reference.prepare(2, 48000.0);
    reference.clipLevel = 0.4975f;
    Stereo refCopy = clipped, work = clipped;
    qm::ChainMeters meters;
    for (std::size_t pos = 0; pos < work.left.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, work.left.size() - pos));
        float* ref[2] = {refCopy.left.data() + pos, refCopy.right.data() + pos};
        reference.process(ref, n);
        e.process({work.left.data() + pos, work.right.data() + pos}, n, meters);
    }
    const int repairs = reference.takeRepairCount();
    EXPECT_GT(repairs, 150);  // two tops per period on both channels
    EXPECT_EQ(meters.deClipEvents, repairs);

    // Out in low latency (its latency leaves the sum), long enough for every other stage to fall silent.
    e.setLowLatency(true);
    EXPECT_EQ(e.deClipLatencyInUse(), 0);
    EXPECT_EQ(e.latency(), e.chainAndLimiterLatency());
    const Stereo quiet = stereoOf(std::vector<float>(24000, 0.0f));
    render(e, quiet);
    e.setLowLatency(false);
    ASSERT_EQ(e.deClipLatencyInUse(), 144);
    EXPECT_EQ(e.latency(), base + 144);
    const Stereo after = render(e, quiet);
    EXPECT_EQ(firstNonZero(after.left), -1);
    EXPECT_EQ(firstNonZero(after.right), -1);
}

TEST(ChainEngine, NoAudioFromBeforeAResetOrAnEnableEdgeLeaksOut) {
    const Stereo noise = stereoOf(test::whiteNoise(6000, 0.5, 31));
    const Stereo quiet = stereoOf(std::vector<float>(6000, 0.0f));
    for (const int listen : {0, 3}) {
        ChainSettings s = transparentBlock();
        s[cs::kSpectralOn] = 1.0f;
        s[cs::kNoiseDepthDb] = 10.0f;
        ChainEngine e;
        prepareEnabled(e, 48000.0, s);
        e.spectral().onSwitch = 1;
        e.spectral().noiseAmount = 1.0f;
        e.spectral().update();
        e.updateLatency();
        e.spectralListenMode = listen;
        render(e, noise);
        e.reset();
        const Stereo out = render(e, quiet);
        EXPECT_EQ(test::peakAbs(out.left.data(), out.left.size()), 0.0) << "listen " << listen;
    }

    // Off -> on without a rack starts from clean rings.
    ChainEngine e;
    e.prepare(48000.0);
    render(e, noise);
    e.setSettings(transparentBlock(), false);
    e.wetTarget = 1.0f;
    const Stereo out = render(e, quiet);
    EXPECT_EQ(test::peakAbs(out.left.data(), out.left.size()), 0.0);
}

TEST(ChainEngine, LightMonoCopiesTheChainsLeftChannelToTheRight) {
    ChainEngine e;
    e.lightMono = true;
    e.lightProcessing = true;
    prepareEnabled(e, 48000.0, transparentBlock());
    const Stereo in{test::whiteNoise(6000, 0.3, 1), test::whiteNoise(6000, 0.3, 2)};
    const Stereo out = render(e, in);
    const int A = e.latency();
    // The final wet mix (dry + (chain - dry) * 1) rounds each side against its own dry sample, so
    // the channels agree to a few ulp, not bit for bit.
    for (std::size_t i = 0; i < out.left.size(); ++i) ASSERT_NEAR(out.left[i], out.right[i], 1e-6f) << i;
    EXPECT_NEAR(out.left[3000], 0.5f * (in.left[3000 - A] + in.right[3000 - A]), 1e-6f);
}

// A mono take on both channels through the full chain, once with both channels run and once with the
// left one run and copied (as the designer's renders do): outputs and meters must agree bit for bit,
// also where the two-channel mid overflows (samples near the float limit) and where it meets
// subnormals, with and without flush-to-zero.
TEST(ChainEngine, TwinInputRendersWhatTheTwoChannelChainRenders) {
    std::vector<float> speech = test::speech("The quick brown fox jumps over the lazy dog, twice.", 48000);
    if (speech.empty()) speech = fixture::speechLike().left;
    speech.resize(std::min<std::size_t>(speech.size(), 60000));  // 1.25 s: every stage has acted by then
    std::vector<float> clipped = speech;  // driven 30 dB into hard clipping
    for (float& x : clipped) x = std::clamp(31.6f * x, -1.0f, 1.0f);
    std::vector<float> hostile = speech;  // bursts at the float limit and subnormal stretches
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        if (i % 9000 < 40) hostile[i] = (i % 2 ? 3.0e38f : -3.0e38f);
        else if (i % 7000 < 500) hostile[i] *= 1e-39f;
    }
    ChainSettings keyed = fixture::everyStageBlock();
    keyed[cs::kPlosiveDetectorHz] = 180.0f;
    keyed[cs::kInputTrimDb] = 6.0f;           // the key reads the trimmed channels
    keyed[cs::kPlosiveThresholdDb] = -20.0f;  // and the guard acts on most of the voice
    const struct {
        const char* name;
        const std::vector<float>* take;
        ChainSettings block;
    } cases[] = {{"speech, every stage", &speech, fixture::everyStageBlock()},
                 {"speech, keyed plosive guard", &speech, keyed},
                 {"clipped, every stage", &clipped, fixture::everyStageBlock()},
                 {"clipped, busy", &clipped, fixture::busyBlock()},
                 {"hostile, keyed plosive guard", &hostile, keyed}};
    const auto run = [](const ChainSettings& block, const std::vector<float>& take, bool twin,
                        qm::ChainMeters& meters) {
        auto e = fixture::runningEngine(block, fixture::EngineMode::Full);
        e->twinInput = twin;
        Stereo io = stereoOf(take);
        for (std::size_t pos = 0; pos < take.size(); pos += 512) {
            const std::size_t chunk = std::min<std::size_t>(512, take.size() - pos);
            e->frameCounter += static_cast<std::int64_t>(chunk);
            for (std::size_t piece = pos; piece < pos + chunk; piece += ChainEngine::kMaxFrames) {
                const int m = static_cast<int>(std::min<std::size_t>(ChainEngine::kMaxFrames, pos + chunk - piece));
                e->process({io.left.data() + piece, io.right.data() + piece}, m, meters);
            }
        }
        return io;
    };
    for (const bool ftz : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (ftz ? ", flush-to-zero" : ""));
            std::optional<oxl::ScopedFlushToZero> flush;
            if (ftz) flush.emplace();
            qm::ChainMeters both, once;
            const Stereo a = run(c.block, *c.take, false, both);
            const Stereo b = run(c.block, *c.take, true, once);
            for (const auto* pair : {&a.left, &a.right}) {
                const std::vector<float>& twin = pair == &a.left ? b.left : b.right;
                ASSERT_TRUE(test::sameOrFusedClose(*pair, twin, -90.0));
            }
            for (float qm::ChainMeters::* m :
                 {&qm::ChainMeters::outputPeak, &qm::ChainMeters::riderGainDb, &qm::ChainMeters::expanderDb,
                  &qm::ChainMeters::comp1Db, &qm::ChainMeters::comp2Db, &qm::ChainMeters::deEsserDb,
                  &qm::ChainMeters::safetyLimiterDb, &qm::ChainMeters::plosiveDb, &qm::ChainMeters::correctiveBand1Db,
                  &qm::ChainMeters::toneBand1Db, &qm::ChainMeters::dynamicBand2Db, &qm::ChainMeters::secondStageDb,
                  &qm::ChainMeters::highBankDb, &qm::ChainMeters::sibilanceBankDb, &qm::ChainMeters::toneHoldGainDb,
                  &qm::ChainMeters::spectral1})
                EXPECT_TRUE(test::sameOrFusedClose(both.*m, once.*m, 1e-2f));
        }
    }
}

TEST(ChainEngine, MetersTakeEachBlocksLargestMagnitudeANaNNeverWinning) {
    // A disabled engine passes the input delayed: each block's two meters against the largest magnitude
    // in and out, with the loudest sample and a NaN moved through every lane and the tails of odd blocks.
    ChainEngine e;
    e.prepare(48000.0);
    Stereo in{test::whiteNoise(12000, 0.25, 3), test::whiteNoise(12000, 0.25, 4)};
    const std::vector<int> sizes{1, 7, 8, 9, 31, 33, 64, 200, 256, 17};
    std::size_t pos = 0;
    for (int b = 0; pos + 256 <= in.left.size(); ++b) {
        const int n = sizes[static_cast<std::size_t>(b) % sizes.size()];
        std::vector<float>& ch = b % 2 == 0 ? in.left : in.right;
        ch[pos + static_cast<std::size_t>(b % n)] = b % 3 == 0 ? -0.9f : 0.9f;
        if (n > 1) ch[pos + static_cast<std::size_t>((b + 3) % n)] = std::numeric_limits<float>::quiet_NaN();
        const Stereo before = in;
        qm::ChainMeters meters;
        e.process({in.left.data() + pos, in.right.data() + pos}, n, meters);
        float wantIn = 0.0f, wantOut = 0.0f;
        const auto note = [](float& want, float x) {
            if (want < std::fabs(x)) want = std::fabs(x);
        };
        for (std::size_t i = pos; i < pos + static_cast<std::size_t>(n); ++i) {
            note(wantIn, before.left[i]);
            note(wantIn, before.right[i]);
            note(wantOut, in.left[i]);
            note(wantOut, in.right[i]);
        }
        ASSERT_EQ(meters.inputPeak, wantIn) << "block " << b;
        ASSERT_EQ(meters.outputPeak, wantOut) << "block " << b;
        pos += static_cast<std::size_t>(n);
    }
}

TEST(ChainEngine, TempoClampsAndIgnoresTinyChanges) {
    ChainEngine e;
    EXPECT_EQ(e.tempoBpm(), 90.0);
    e.setTempo(300.0);
    e.setTempo(500.0);
    EXPECT_EQ(e.tempoBpm(), 300.0);
    e.setTempo(120.0);
    e.setTempo(120.005);
    EXPECT_EQ(e.tempoBpm(), 120.0);
    e.setTempo(1.0);
    EXPECT_EQ(e.tempoBpm(), 30.0);
}

// --- the rack hook --------------------------------------------------------------------------------

TEST(ChainRack, DryPathFollowsTheRackLatencyUpToItsMaximum) {
    for (const auto& [reported, used] : {std::pair{1920, 1920}, std::pair{5000, 2016 + 39}, std::pair{-7, 0}}) {
        ChainEngine e;
        test::RecordingInsert rack;
        rack.reportedLatency = reported;
        e.prepare(48000.0);
        e.insert = &rack;
        const Stereo out = render(e, stereoOf(impulse(8192, 3)));
        EXPECT_EQ(e.rackLatencyInUse(), used) << reported;
        EXPECT_EQ(firstNonZero(out.left), 3 + 1397 + used) << reported;
        EXPECT_EQ(rack.countOf(test::InsertCall::BeforeRoom), 0u);  // idle rack, disabled chain
        EXPECT_GT(rack.countOf(test::InsertCall::Observe), 0u);
    }
}

// An enabled engine at 48 kHz with an active rack double attached.
struct EngineWithRack {
    ChainEngine e;
    test::RecordingInsert rack;
    explicit EngineWithRack(int rackLatency, const ChainSettings& block = transparentBlock()) {
        rack.active = true;
        rack.reportedLatency = rackLatency;
        prepareEnabled(e, 48000.0, block);
        e.insert = &rack;
    }
};

TEST(ChainRack, CallOrderPerPieceWithAnActiveRack) {
    EngineWithRack f(1920);
    f.rack.clearLog();
    render(f.e, stereoOf(std::vector<float>(512, 0.1f)));
    const std::vector<std::string> piece = {"latency", "isActive", "analyzeInput", "setEffectsLevel",
                                            "processBeforeRoom", "processFromRoom", "processLimiter"};
    std::vector<std::string> expected = {"latency", "isActive", "reset"};
    expected.insert(expected.end(), piece.begin() + 2, piece.end());
    expected.insert(expected.end(), piece.begin(), piece.end());
    EXPECT_EQ(f.rack.log(), expected);
}

struct LimiterCase {
    bool answer;
    bool rackRunsSafety;
    int expectedShift;  // relative to A + rack latency
};

TEST(ChainRack, TheEnginesLimiterRunsOnlyWhenTheRackDoesNotLimit) {
    for (const LimiterCase lc : {LimiterCase{false, false, 0}, LimiterCase{true, true, 0},
                                 LimiterCase{true, false, -48}}) {
        EngineWithRack f(1920);
        f.rack.limiterAnswer = lc.answer;
        f.rack.runSafetyWhenLimiting = lc.rackRunsSafety;
        const Stereo out = render(f.e, stereoOf(impulse(8192, 7)));
        EXPECT_EQ(firstNonZero(out.left), 7 + 1397 + 1920 + lc.expectedShift)
            << "answer " << lc.answer << " rack runs safety " << lc.rackRunsSafety;
    }
}

TEST(ChainRack, RackDoubleWithAChainNullsAgainstTheDryPath) {
    EngineWithRack f(1920);
    f.e.deltaWholeChain = true;
    const Stereo in = stereoOf(test::pinkNoise(48000, 0.1, 17));
    EXPECT_LT(deltaDb(in, render(f.e, in, {128, 256, 3}), 8192), -80.0);
}

TEST(ChainRack, ChainOffWhileTheRackRunsFadesToTheUnprocessedSignalAndKeepsTheRack) {
    const double rate = 48000.0;
    ChainSettings on = transparentBlock();
    on[cs::kOutputGainDb] = -6.0206f;  // the chain halves the voice
    EngineWithRack f(300, on);
    ChainEngine& e = f.e;
    test::RecordingInsert& rack = f.rack;
    const std::vector<float> dc(24000, 0.25f);
    const Stereo before = render(e, stereoOf(dc));
    EXPECT_NEAR(before.left.back(), 0.125f, 1e-4f);

    ChainSettings off = on;
    off[cs::kValid] = 0.0f;
    e.setSettings(off, false);
    ASSERT_FALSE(e.enabled);
    rack.clearLog();
    const Stereo out = render(e, stereoOf(std::vector<float>(48000, 0.25f)));
    // The chain's share falls linearly to 0 over 0.3 s (per 256-frame piece), so the output rises
    // from 0.125 to 0.25; the crossfade sits before the rack (300) and the safety limiter (48).
    const std::size_t fade = static_cast<std::size_t>(0.3 * rate);
    const std::size_t after = 300 + 48;
    EXPECT_NEAR(out.left[fade / 2 + after], 0.1875f, 2e-3f);
    for (std::size_t i = 1; i < fade + after; ++i) ASSERT_GE(out.left[i], out.left[i - 1]) << i;
    for (std::size_t i = fade + after + 256; i < out.left.size(); ++i) ASSERT_EQ(out.left[i], 0.25f) << i;
    EXPECT_EQ(e.rackCrossfade(), 0.0f);
    // The rack path ran for every piece, with the effects level of an unprocessed signal.
    EXPECT_EQ(rack.countOf(test::InsertCall::BeforeRoom), 48000u / 256u + 1u);
    EXPECT_EQ(rack.countOf(test::InsertCall::Reset), 0u);
    EXPECT_EQ(rack.lastEffectsLevel, 1.0f);

    // Aligned, not just level-matched: an impulse leaves at A + rack latency.
    render(e, stereoOf(std::vector<float>(4096, 0.0f)));
    const Stereo imp = render(e, stereoOf(impulse(4096, 9)));
    EXPECT_EQ(firstNonZero(imp.left), 9 + 1397 + 300);
}

TEST(ChainRack, SwitchingTheChainBackOnDuringTheRackCrossfadeKeepsTheChainsState) {
    // Both paths carry the same aligned signal here, so any cleared module state (a look-ahead ring
    // emptied mid-stream) would show as a gap against an engine that never switched.
    const Stereo in{test::whiteNoise(12288, 0.3, 51), test::whiteNoise(12288, 0.3, 52)};
    const auto part = [&in](std::size_t from, std::size_t to) {
        return Stereo{std::vector<float>(in.left.begin() + static_cast<std::ptrdiff_t>(from), in.left.begin() + static_cast<std::ptrdiff_t>(to)),
                      std::vector<float>(in.right.begin() + static_cast<std::ptrdiff_t>(from), in.right.begin() + static_cast<std::ptrdiff_t>(to))};
    };
    EngineWithRack steady(500), toggled(500);
    ChainSettings off = transparentBlock();
    off[cs::kValid] = 0.0f;
    const Stereo a = render(steady.e, in);
    Stereo b = render(toggled.e, part(0, 4096));
    toggled.e.setSettings(off, false);
    const Stereo mid = render(toggled.e, part(4096, 4096 + 512));
    ASSERT_GT(toggled.e.rackCrossfade(), 0.0f);
    ASSERT_LT(toggled.e.rackCrossfade(), 1.0f);
    toggled.e.setSettings(transparentBlock(), false);
    const Stereo tail = render(toggled.e, part(4096 + 512, in.left.size()));
    b.left.insert(b.left.end(), mid.left.begin(), mid.left.end());
    b.left.insert(b.left.end(), tail.left.begin(), tail.left.end());
    for (std::size_t i = 0; i < a.left.size(); ++i) ASSERT_NEAR(a.left[i], b.left[i], 1e-6f) << i;
    EXPECT_EQ(toggled.rack.countOf(test::InsertCall::Reset), steady.rack.countOf(test::InsertCall::Reset));
}

// --- real-time safety -----------------------------------------------------------------------------

TEST(ChainEngine, NoAllocationInProcessSetSettingsOrReset) {
    for (const bool withRack : {false, true}) {
        ChainEngine e;
        test::RecordingInsert rack;
        rack.active = true;
        rack.reportedLatency = 100;
        prepareEnabled(e, 48000.0, transparentBlock());
        if (withRack) e.insert = &rack;
        std::vector<float> l(256, 0.1f), r(256, -0.1f);
        qm::ChainMeters meters;
        const ChainSettings on = transparentBlock();
        ChainSettings off = on;
        off[cs::kValid] = 0.0f;
        for (const int n : {0, 1, 31, 32, 33, 256}) {
            test::AllocCounter counter;
            e.process({l.data(), r.data()}, n, meters);
            e.setSettings(off, false);
            e.process({l.data(), r.data()}, n, meters);
            e.setSettings(on, false);
            e.deltaWholeChain = true;
            e.process({l.data(), r.data()}, n, meters);
            e.deltaWholeChain = false;
            e.spectralListenMode = 1;
            e.process({l.data(), r.data()}, n, meters);
            e.spectralListenMode = 0;
            e.setLowLatency(n % 2 == 1);
            e.reset();
            e.process({l.data(), r.data()}, n, meters);
            EXPECT_EQ(counter.count(), 0u) << "frames " << n << " rack " << withRack;
        }
    }
}

// Random sequences of everything the shell does between and around blocks (enable edges, low
// latency, resets, listen and delta, the spectral switch, the rack attached, detached, swapped,
// switched and reporting any latency) must keep the output finite, every ring read in bounds (the
// sanitizer build checks) and the heap untouched.
TEST(ChainEngine, RandomCallSequencesStayFiniteWithoutAllocating) {
    for (int variant = 0; variant < 4; ++variant) {
        const std::uint32_t seed = 77u + static_cast<std::uint32_t>(variant);
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        test::Rng rng(seed);
        const bool light = (variant & 1) != 0;
        const double rate = variant < 2 ? 48000.0 : 96000.0;
        ChainEngine e;
        e.lightMono = e.lightProcessing = light;
        e.spectralAllowed = e.rackAnalysis = !light;
        e.prepare(rate);
        qm::suite::Rack rack;
        rack.prepare(e.chainLatency(), e.safetyLookAhead(), rate);
        qm::SuiteSettings suite = qm::SuiteSettings::defaults();
        rack.applySettings(suite);
        test::RecordingInsert dbl;
        ChainSettings on = transparentBlock();
        on[cs::kSpectralOn] = 1.0f;
        on[cs::kNoiseDepthDb] = 5.0f;
        on[cs::kDeClipThreshold] = 0.7f;
        ChainSettings off = on;
        off[cs::kValid] = 0.0f;
        std::vector<float> l(256), r(256);
        qm::ChainMeters meters;
        auto coin = [&rng] { return rng.uniform() < 0.5; };

        test::AllocCounter allocs;
        for (int call = 0; call < 4000; ++call) {
            switch (rng.range(0, 12)) {
                case 0: e.setSettings(coin() ? on : off, coin()); break;
                case 1: e.setLowLatency(coin()); break;
                case 2: e.reset(); break;
                case 3: e.spectralListenMode = rng.range(0, 4); break;
                case 4: e.deltaWholeChain = coin(); break;
                case 5:
                    e.spectral().onSwitch = rng.range(0, 1);
                    e.spectral().noiseAmount = 1.0f;
                    e.spectral().update();
                    e.updateLatency();
                    break;
                case 6: e.insert = rng.uniform() < 0.3 ? nullptr : (coin() ? static_cast<qm::ChainInsert*>(&rack) : &dbl); break;
                case 7:
                    dbl.active = coin();
                    dbl.reportedLatency = rng.range(-100, 9000);
                    dbl.limiterAnswer = coin();
                    break;
                case 8:
                    for (int i : {1, 14, 21, 83, 99, 109, 241}) suite[i] = coin() ? 1.0f : 0.0f;
                    suite[0] = rng.uniform() < 0.8 ? 1.0f : 0.0f;
                    rack.applySettings(suite);
                    break;
                case 9:
                    e.wetTarget = static_cast<float>(rng.uniform());
                    e.dryGainTarget = static_cast<float>(2.0 * rng.uniform());
                    break;
                case 10: e.setTempo(20.0 + 400.0 * rng.uniform()); break;
                default: {
                    const int n = rng.range(0, 256);
                    for (int i = 0; i < n; ++i) {
                        l[i] = static_cast<float>(rng.bipolar());
                        r[i] = static_cast<float>(rng.bipolar());
                    }
                    e.frameCounter += n;
                    if (e.snap) {
                        e.wetCurrent = e.wetTarget;
                        e.snap = false;
                    }
                    e.process({l.data(), r.data()}, n, meters);
                    for (int i = 0; i < n; ++i)
                        ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << "call " << call << " frame " << i;
                }
            }
        }
        EXPECT_EQ(allocs.count(), 0u);
    }
}

TEST(ChainEngine, PassesTheSharedModuleChecks) {
    for (const bool withDelta : {false, true}) {
        SCOPED_TRACE(withDelta ? "delta" : "mix");
        test::ModuleHooks<ChainEngine> hooks;
        hooks.maxBlock = ChainEngine::kMaxFrames;
        hooks.prepare = [withDelta](ChainEngine& e) {
            ChainSettings s = transparentBlock();
            s[cs::kOutputGainDb] = -3.0f;
            s[cs::kDeClipThreshold] = 0.6f;
            prepareEnabled(e, 48000.0, s);
            e.deltaWholeChain = withDelta;
        };
        hooks.process = [](ChainEngine& e, float* const* ch, int n) {
            e.frameCounter += n;
            if (e.snap) {
                e.wetCurrent = e.wetTarget;
                e.snap = false;
            }
            qm::ChainMeters meters;
            e.process({ch[0], ch[1]}, n, meters);
        };
        hooks.clear = [](ChainEngine& e) { e.reset(); };
        test::runModuleChecks(hooks, test::moduleInput(2, 48000.0, 7));
    }
}

TEST(ChainEngine, MetersHoldRunningPeaks) {
    ChainEngine e;
    prepareEnabled(e, 48000.0, transparentBlock());
    std::vector<float> l(256, 0.0f), r(256, 0.0f);
    l[10] = -0.75f;
    r[20] = 0.5f;
    qm::ChainMeters meters;
    e.process({l.data(), r.data()}, 256, meters);
    EXPECT_EQ(meters.inputPeak, 0.75f);
    std::fill(l.begin(), l.end(), 0.0f);
    std::fill(r.begin(), r.end(), 0.0f);
    for (int i = 0; i < 10; ++i) e.process({l.data(), r.data()}, 256, meters);
    EXPECT_EQ(meters.inputPeak, 0.75f);
    // The two compressors at ratio 1 each apply their neutral gain fastPow2(0) = 1 - 1.1e-6.
    EXPECT_NEAR(meters.outputPeak, 0.75f, 0.75f * 4e-6f);
    EXPECT_EQ(meters.deClipEvents, 0);
    EXPECT_EQ(meters.spectralRan, 0);
}

}  // namespace
