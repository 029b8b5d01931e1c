// The top class's audio path as a host drives it (VSTPluginMain, dispatcher, processReplacing):
// pass-through with the chain off, the input and output guards, meters, latency reports, real-time
// safety under parameter changes, the fault and rebuild states; and the suite settings and requests
// built from the host parameters.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "FenoAccess.h"
#include "TestHost.h"
#include "data/ParameterDescriptors.h"
#include "design/StyleDesign.h"
#include "platform/Vst2.h"
#include "shell/FenoForOxl.h"
#include "shell/ParameterLayout.h"
#include "support/AllocCounter.h"
#include "support/Signals.h"
#include "support/TruePeakMeter.h"

extern "C" oxl::vst::AEffect* VSTPluginMain(oxl::vst::HostCallback host);

namespace oxl {
// Stands in for the housekeeping thread's rebuild service and reads what the host cannot see.
struct AudioPathTestAccess {
    // Moves a requested rebuild (state 1) through 2 to 3 as the housekeeping thread does; when that
    // thread got there first, waits for it. True once the state is 3.
    static bool serviceRebuild(FenoForOxl& p) {
        {
            std::lock_guard<std::mutex> lock(p.engineMutex_);
            std::int32_t expected = 1;
            if (p.rebuildState_.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
                p.rebuildChain();
                p.rebuildState_.store(3, std::memory_order_release);
            }
        }
        // Up to 20 s: on a loaded machine (or under a sanitizer) that thread can wait long for a core.
        for (int i = 0; i < 4000 && p.rebuildState() != 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return p.rebuildState() == 3;
    }
    static const qm::ChainOverrides& overrides(FenoForOxl& p) { return p.engine_.overrides; }
    static const qm::SuiteSettings& suite(FenoForOxl& p) { return p.suite_; }
    static const float* styleTarget(FenoForOxl& p) { return p.rack_.tonalBalance().styleTargetDb; }
    static bool deltaWholeChain(FenoForOxl& p) { return p.engine_.deltaWholeChain; }
    static std::int32_t listenWanted(FenoForOxl& p) { return p.spectralListenWanted_; }
    static bool lowLatency(FenoForOxl& p) { return p.engine_.lowLatency(); }
    static qm::DesignSlots& designs(FenoForOxl& p) { return p.designs_; }
    // Publishes a live block as the composer does.
    static void publishLive(FenoForOxl& p, const qm::ChainSettings& block) { FenoForOxlTestAccess::publishLive(p, block); }
    static const qm::ChainEngine& engine(FenoForOxl& p) { return p.engine_; }
    static void markLiveValid(FenoForOxl& p) { p.liveValid_.store(1, std::memory_order_release); }
    static bool learningHeld(FenoForOxl& p) { return p.rack_.compressor().learningHold; }
    static const qm::suite::VocalFxTransport& vocalFxTransport(FenoForOxl& p) { return p.rack_.vocalFx().transport; }
};
}  // namespace oxl

namespace {

namespace vst = oxl::vst;
using oxl::AudioPathTestAccess;

using test::kRate;
constexpr std::int32_t kCompareHost = 14;
constexpr std::int32_t kToneHost = 4;

struct AudioPath : ::testing::Test {
    testhost::Host host;
    vst::AEffect* effect = nullptr;
    oxl::FenoForOxl* plugin = nullptr;

    void SetUp() override {
        effect = VSTPluginMain(testhost::Host::callback);
        ASSERT_NE(effect, nullptr);
        plugin = static_cast<oxl::FenoForOxl*>(static_cast<oxl::Plugin*>(effect->object));
    }
    void TearDown() override {
        if (effect) effect->dispatcher(effect, vst::kEffClose, 0, 0, nullptr, 0.0f);
    }

    void dispatch(std::int32_t opcode, std::intptr_t value = 0, float opt = 0.0f) {
        effect->dispatcher(effect, opcode, 0, value, nullptr, opt);
    }
    // Rate and block size, then mains on: the prepare runs here, on the host's thread.
    void start(double rate = kRate, std::int32_t block = 480) {
        dispatch(vst::kEffSetSampleRate, 0, static_cast<float>(rate));
        dispatch(vst::kEffSetBlockSize, block);
        dispatch(vst::kEffMainsChanged, 1);
    }
    std::int32_t descriptorHost(const char* id) const {
        return plugin->descriptorToHost()[static_cast<std::size_t>(qm::findDescriptor(id))];
    }
    void setPlain(std::int32_t index, float plain) {
        effect->setParameter(effect, index, plugin->parameter(index).toNormalized(plain));
    }
    // One stereo block through processReplacing; separate input and output buffers.
    void run(const float* left, const float* right, float* outLeft, float* outRight, std::int32_t frames) {
        float* in[2] = {const_cast<float*>(left), const_cast<float*>(right)};
        float* out[2] = {outLeft, outRight};
        effect->processReplacing(effect, in, out, frames);
    }
    // Runs a mono signal through in blocks; returns the left output.
    std::vector<float> render(const std::vector<float>& x, std::int32_t block) {
        std::vector<float> y(x.size()), r(x.size());
        for (std::size_t at = 0; at < x.size(); at += static_cast<std::size_t>(block)) {
            const auto n = static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(block), x.size() - at));
            run(&x[at], &x[at], &y[at], &r[at], n);
        }
        return y;
    }
    float meterDb(std::int32_t index) const { return effect->getParameter(effect, index) * 60.0f - 60.0f; }
};

// ---- pass-through, guards ----

TEST_F(AudioPath, ASinePassesDelayedByTheReportedLatencyWithTheChainOff) {
    const std::vector<float> sine = test::sine(1000.0, kRate, 24000, 0.5);
    for (const std::int32_t block : {480, 1, 1000, 4096}) {
        TearDown();
        SetUp();
        start(kRate, block);
        const std::int32_t delay = effect->initialDelay;
        ASSERT_GT(delay, 0);
        ASSERT_EQ(plugin->latencyWord(), delay);
        const std::vector<float> y = render(sine, block);
        for (std::size_t i = 0; i < y.size(); ++i) {
            const float expected = i >= static_cast<std::size_t>(delay) ? sine[i - static_cast<std::size_t>(delay)] : 0.0f;
            ASSERT_NEAR(y[i], expected, 1e-6) << "block " << block << " frame " << i;
        }
    }
}

TEST_F(AudioPath, HostileInputSamplesBecomeSilenceAndTheOutputStaysWithinFour) {
    start();
    const std::int32_t delay = effect->initialDelay;
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        float out;  // 99999 passes the input guard; the output guard clamps it to +4
    } cases[] = {{std::numeric_limits<float>::quiet_NaN(), 0.0f}, {inf, 0.0f}, {-inf, 0.0f}, {200000.0f, 0.0f},
                 {-100001.0f, 0.0f}, {99999.0f, 4.0f}, {-5.0f, -4.0f}, {0.25f, 0.25f}};
    std::vector<float> x(4800, 0.0f);
    for (std::size_t k = 0; k < std::size(cases); ++k) x[100 + 300 * k] = cases[k].in;
    const std::vector<float> y = render(x, 480);
    for (std::size_t k = 0; k < std::size(cases); ++k)
        EXPECT_EQ(y[100 + 300 * k + static_cast<std::size_t>(delay)], cases[k].out) << "input " << cases[k].in;
    EXPECT_EQ(plugin->faultCount(), 0);
}

TEST_F(AudioPath, ASingleInputFeedsBothSidesAndNoInputIsSilence) {
    start();
    std::vector<float> x(480, 0.3f), l(480), r(480);
    float* in[2] = {x.data(), nullptr};  // a null second input: the first feeds both sides
    float* out[2] = {l.data(), r.data()};
    for (int b = 0; b < 10; ++b) effect->processReplacing(effect, in, out, 480);
    EXPECT_FLOAT_EQ(l[479], 0.3f);
    EXPECT_FLOAT_EQ(r[479], 0.3f);
    effect->processReplacing(effect, nullptr, out, 480);
    for (int b = 0; b < 10; ++b) effect->processReplacing(effect, nullptr, out, 480);
    EXPECT_EQ(test::peakAbs(l.data(), l.size()), 0.0);
    EXPECT_EQ(test::peakAbs(r.data(), r.size()), 0.0);
}

// ---- meters ----

TEST_F(AudioPath, MetersReadTheLevelFallAtTheirRateAndNeverNotify) {
    start(kRate, 160);
    const std::int32_t delay = effect->initialDelay;
    const std::vector<float> sine = test::sine(1000.0, kRate, 48000, 0.5);  // -6.02 dBFS peak
    render(sine, 160);
    // 1 s = 30 writes of 1600 frames; the peak of a 1 kHz sine sampled at 48 kHz is exact.
    EXPECT_NEAR(meterDb(oxl::kMeterInHost), -6.02, 0.01);
    EXPECT_NEAR(meterDb(oxl::kMeterOutHost), -6.02, 0.01);
    EXPECT_EQ(effect->getParameter(effect, oxl::kMeterGrHost), 0.0f);

    // Silence: the holds fall 20 dB/s, written every 1600 frames = 10 blocks of 160.
    const std::vector<float> silence(160, 0.0f);
    std::vector<float> l(160), r(160);
    float last = effect->getParameter(effect, oxl::kMeterInHost);
    std::vector<int> changedAt;
    for (int b = 0; b < 300; ++b) {
        run(silence.data(), silence.data(), l.data(), r.data(), 160);
        const float now = effect->getParameter(effect, oxl::kMeterInHost);
        if (now != last) changedAt.push_back(b);
        last = now;
    }
    ASSERT_EQ(changedAt.size(), 30u);
    for (std::size_t k = 0; k < changedAt.size(); ++k) EXPECT_EQ(changedAt[k], 9 + 10 * static_cast<int>(k));
    EXPECT_NEAR(meterDb(oxl::kMeterInHost), -6.02 - 20.0, 0.05);
    // The output still carried the sine for the latency's frames into the silence; peaks are taken per
    // block, so the hold restarts at a block end: up to one block's fall (0.067 dB) off.
    EXPECT_NEAR(meterDb(oxl::kMeterOutHost), -6.02 - 20.0 * (48000 - delay) / 48000.0, 0.08);

    for (const testhost::Call& c : host.snapshot())
        EXPECT_FALSE(c.opcode == vst::kHostAutomate && c.index >= oxl::kMeterInHost && c.index <= oxl::kMeterGrHost);
}

// ---- latency ----

TEST_F(AudioPath, SaturateAddsItsLatencyAndTheHostIsToldOnceOffTheAudioThread) {
    EXPECT_FALSE(plugin->prepared()) << "the constructor's prepare leaves the base to prepare again";
    start();
    const std::int32_t base = effect->initialDelay;
    const std::size_t told = host.count(vst::kHostIoChanged);
    EXPECT_EQ(plugin->initialDelay(), base);

    // Through prepare on the host's thread: the new latency and one I/O-changed message.
    setPlain(descriptorHost("sat_on"), 1.0f);
    dispatch(vst::kEffMainsChanged, 0);
    start();
    EXPECT_EQ(effect->initialDelay, base + 39);
    EXPECT_EQ(host.count(vst::kHostIoChanged), told + 1);
    for (const testhost::Call& c : host.snapshot())
        if (c.opcode == vst::kHostIoChanged) {
            EXPECT_EQ(c.thread, std::this_thread::get_id());
        }

    // The lazy prepare inside a block (rate changed, no mains-on) and the per-block latency word never
    // call the host from the audio thread: they store the latency for the housekeeping thread.
    setPlain(descriptorHost("sat_on"), 0.0f);
    dispatch(vst::kEffSetSampleRate, 0, static_cast<float>(kRate));
    std::thread audio([&] {
        std::vector<float> x(480, 0.1f), l(480), r(480);
        for (int b = 0; b < 4; ++b) run(x.data(), x.data(), l.data(), r.data(), 480);
    });
    const std::thread::id audioId = audio.get_id();
    audio.join();
    EXPECT_EQ(plugin->latencyWord(), base);
    for (const testhost::Call& c : host.snapshot())
        if (c.thread == audioId) {
            EXPECT_EQ(c.opcode, vst::kHostGetTime) << "host called from the audio thread";
        }

    // Switched on while blocks run: the word follows at the end of the block.
    setPlain(descriptorHost("sat_on"), 1.0f);
    std::vector<float> x(480, 0.1f), l(480), r(480);
    run(x.data(), x.data(), l.data(), r.data(), 480);
    EXPECT_EQ(plugin->latencyWord(), base + 39);
}

TEST_F(AudioPath, ARateOutsideTheRangeRunsAt44100) {
    start(44100.0);
    const std::int32_t at44 = effect->initialDelay;
    start(1000000.0);
    EXPECT_EQ(effect->initialDelay, at44);
    start(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(effect->initialDelay, at44);
}

// ---- real time ----

TEST_F(AudioPath, NoAllocationInAnyBlockAfterTheFirstWhileParametersMove) {
    start();
    const std::vector<float> voice = test::sine(220.0, kRate, 480 * 1000, 0.3);
    const std::int32_t style = oxl::kStyleHost;
    const std::int32_t gateThreshold = descriptorHost("gate_thr");
    const std::int32_t satOn = descriptorHost("sat_on");
    std::vector<float> l(480), r(480);
    qm::ChainSettings block;
    qm::defaultDesign(2, 0, 90.0, 1.0f, block);
    AudioPathTestAccess::publishLive(*plugin, block);  // the chain runs
    {
        // Designs for every style, so the compositions that the moving style and panel cause while the
        // blocks run keep the chain on.
        std::lock_guard<std::mutex> lock(plugin->settingsMutex());
        for (qm::ChainSettings& s : plugin->designs().slots) s = block;
        plugin->designs().recomputeReadyMask();
    }
    run(voice.data(), voice.data(), l.data(), r.data(), 480);  // the first block may prepare lazily
    std::size_t allocations = 0;
    for (int b = 1; b < 1000; ++b) {  // 10 s at 48 kHz
        effect->setParameter(effect, oxl::kFirstEqHost + b % oxl::kEqParameterCount, static_cast<float>(b % 7) / 7.0f);
        effect->setParameter(effect, style, static_cast<float>(b % 5) / 4.0f);
        effect->setParameter(effect, kToneHost, static_cast<float>(b % 11) / 10.0f);
        effect->setParameter(effect, gateThreshold, static_cast<float>(b % 13) / 12.0f);
        if (b % 100 == 0) effect->setParameter(effect, satOn, (b / 100) % 2 ? 1.0f : 0.0f);
        if (b % 250 == 0) AudioPathTestAccess::publishLive(*plugin, block);
        const float* in = &voice[static_cast<std::size_t>(b) * 480];
        test::AllocCounter counter;
        run(in, in, l.data(), r.data(), 480);
        allocations += counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(plugin->faultCount(), 0);
    EXPECT_TRUE(AudioPathTestAccess::engine(*plugin).enabled);
}

// ---- faults ----

TEST_F(AudioPath, AFaultSilencesUntilTheRebuildAndASecondOneInProbationBypasses) {
    start();
    const std::vector<float> x = test::sine(440.0, kRate, 480, 0.4);
    std::vector<float> l(480), r(480);
    const auto block = [&] {
        run(x.data(), x.data(), l.data(), r.data(), 480);
        return test::peakAbs(l.data(), 480) + test::peakAbs(r.data(), 480);
    };
    // Requested (1), or already taken up by the housekeeping thread (2, 3).
    const auto rebuildUnderWay = [&] { return plugin->rebuildState() >= 1 && plugin->rebuildState() <= 3; };
    for (int b = 0; b < 20; ++b) block();
    ASSERT_GT(block(), 0.0);

    plugin->injectChainFaultForTest(1);
    EXPECT_EQ(block(), 0.0) << "the faulty block is silenced";
    EXPECT_EQ(plugin->faultCount(), 1);
    EXPECT_TRUE(rebuildUnderWay()) << plugin->rebuildState();
    for (int b = 0; b < 10 && plugin->rebuildState() <= 2; ++b) EXPECT_EQ(block(), 0.0) << "silent until the rebuild";

    ASSERT_TRUE(AudioPathTestAccess::serviceRebuild(*plugin));
    block();
    EXPECT_EQ(plugin->rebuildState(), 4) << "probation";
    for (int b = 0; b < 10; ++b) block();
    EXPECT_GT(block(), 0.0);

    // A second fault within two seconds of the rebuild: the dry input passes, unprocessed and undelayed.
    plugin->injectChainFaultForTest(1);
    EXPECT_EQ(block(), 0.0);
    EXPECT_EQ(plugin->rebuildState(), 5);
    for (int b = 0; b < 5; ++b) {
        block();
        for (int i = 0; i < 480; ++i) ASSERT_EQ(l[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(plugin->rebuildState(), 5);
    // Meters are read-outs, not edits: they do not end the bypass; a parameter move does.
    setPlain(kToneHost, 80.0f);
    EXPECT_EQ(block(), 0.0);
    EXPECT_TRUE(rebuildUnderWay()) << plugin->rebuildState();
    ASSERT_TRUE(AudioPathTestAccess::serviceRebuild(*plugin));

    // Two clean seconds end the probation; a fault after that asks for a rebuild again.
    for (int b = 0; b < 201; ++b) block();
    EXPECT_EQ(plugin->rebuildState(), 0);
    plugin->injectChainFaultForTest(1);
    block();
    EXPECT_TRUE(rebuildUnderWay()) << plugin->rebuildState();
    EXPECT_EQ(plugin->faultCount(), 3);
}

// ---- live block and A/B ----

TEST_F(AudioPath, ALiveBlockSwitchesTheChainOnAndCompareLevelMatchesTheDryPath) {
    start();
    qm::ChainSettings block;
    qm::defaultDesign(1, 0, 90.0, 1.0f, block);
    block[qm::cs::kLandingTrimDb] = -2.0f;
    block[qm::cs::kInputLufs] = -30.0f;
    AudioPathTestAccess::publishLive(*plugin, block);

    const std::vector<float> x = test::sine(440.0, kRate, 480, 0.2);
    std::vector<float> l(480), r(480);
    run(x.data(), x.data(), l.data(), r.data(), 480);
    const qm::ChainEngine& engine = AudioPathTestAccess::engine(*plugin);
    ASSERT_TRUE(engine.enabled);
    EXPECT_EQ(engine.wetTarget, 1.0f);
    EXPECT_EQ(engine.dryGainTarget, 1.0f);

    // Landing trim -2 dB, output 0 dB, input loudness -30 LUFS: the original at -2 - 18 + 0 + 30 dB.
    setPlain(kCompareHost, 1.0f);
    run(x.data(), x.data(), l.data(), r.data(), 480);
    EXPECT_EQ(engine.wetTarget, 0.0f);
    EXPECT_NEAR(engine.dryGainTarget, std::pow(10.0f, 0.5f), 1e-5);
    // L = 55 dB would be clamped to 40, but the sine's peak of -14 dBFS caps it at 13 dB (-1 dBTP).
    block[qm::cs::kInputLufs] = -75.0f;
    AudioPathTestAccess::publishLive(*plugin, block);
    run(x.data(), x.data(), l.data(), r.data(), 480);
    EXPECT_NEAR(20.0 * std::log10(engine.dryGainTarget), -1.0 - 20.0 * std::log10(0.2), 0.02);

    // An invalid block switches the chain off; with compare off the wet path follows the rack.
    setPlain(kCompareHost, 0.0f);
    qm::ChainSettings off;
    qm::ChainSettings::setDefaults(off);
    AudioPathTestAccess::publishLive(*plugin, off);
    run(x.data(), x.data(), l.data(), r.data(), 480);
    EXPECT_FALSE(engine.enabled);
    EXPECT_EQ(engine.dryGainTarget, 1.0f);
}

#ifdef FENO_HAVE_EBUR128
// A quiet, peaky take is matched up to the design's loudness: the original never passes -1 dBTP, from
// its first peak on, and a take with headroom keeps its full match gain.
TEST_F(AudioPath, CompareCapsTheOriginalsMatchGainUnderMinusOneDbtp) {
    const std::vector<float> voice = test::speechOverFloor("Check one two, the quick brown fox jumps over the lazy dog.",
                                                           6.0, static_cast<int>(kRate), 1e-4, 5);
    if (voice.empty()) GTEST_SKIP() << "espeak-ng missing";
    const double voicePeak = test::peakAbs(voice.data(), voice.size());
    struct Case {
        const char* what;
        double peakDbfs;      // the take's sample peak
        float matchDb;        // the uncapped match gain L
        bool capped;
    } cases[] = {
        {"hot peaks, +8 dB match", -3.0, 8.0f, true},
        {"peaks at -0.3 dBFS, no match gain", -0.3, 0.0f, true},
        {"headroom, +4 dB match", -12.0, 4.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        start();
        std::vector<float> x(voice);
        const double scale = std::pow(10.0, c.peakDbfs / 20.0) / voicePeak;
        for (float& v : x) v = static_cast<float>(v * scale);
        qm::ChainSettings block;
        qm::defaultDesign(1, 0, 90.0, 1.0f, block);
        block[qm::cs::kLandingTrimDb] = 0.0f;
        block[qm::cs::kInputLufs] = -18.0f - c.matchDb;
        AudioPathTestAccess::publishLive(*plugin, block);
        setPlain(kCompareHost, 1.0f);
        // Compare is on from the first block: the original is heard at once, gliding to its level.
        const std::vector<float> y = render(x, 480);
        const double truePeak = test::ebur128TruePeakDb(y, y, static_cast<unsigned>(kRate));
        EXPECT_LE(truePeak, -1.0 + 0.05);
        const float gainDb = 20.0f * std::log10(AudioPathTestAccess::engine(*plugin).dryGainTarget);
        if (c.capped) EXPECT_LT(gainDb, c.matchDb - 0.5f);
        else EXPECT_NEAR(gainDb, c.matchDb, 1e-3f);
    }
}
#endif

// The chain switched off while the last published block was valid: the rack's statistics are held for
// two seconds of audio (the chain is likely coming back), then learning resumes.
TEST_F(AudioPath, SwitchingTheChainOffHoldsTheRacksLearningForTwoSeconds) {
    start();
    qm::ChainSettings block;
    qm::defaultDesign(0, 0, 90.0, 1.0f, block);
    AudioPathTestAccess::publishLive(*plugin, block);
    const std::vector<float> x = test::sine(220.0, kRate, 480, 0.2);
    std::vector<float> l(480), r(480);
    for (int b = 0; b < 5; ++b) run(x.data(), x.data(), l.data(), r.data(), 480);
    EXPECT_FALSE(AudioPathTestAccess::learningHeld(*plugin));

    // Still "valid" as far as the hold is concerned: the engine is switched off behind it.
    block[qm::cs::kValid] = 0.0f;
    AudioPathTestAccess::publishLive(*plugin, block);
    AudioPathTestAccess::markLiveValid(*plugin);
    int heldBlocks = 0;
    for (int b = 0; b < 300; ++b) {
        run(x.data(), x.data(), l.data(), r.data(), 480);
        heldBlocks += AudioPathTestAccess::learningHeld(*plugin) ? 1 : 0;
    }
    EXPECT_EQ(heldBlocks, 199) << "held while fewer than 96000 frames have passed";
    EXPECT_FALSE(AudioPathTestAccess::learningHeld(*plugin));
}

// ---- suite settings and requests ----

TEST_F(AudioPath, SuiteSettingsFollowTheHostParameters) {
    start();
    const std::int32_t stutterFirst = plugin->descriptorToHost()[oxl::kStepLaneMapEntry];
    effect->setParameter(effect, stutterFirst, 1.0f);
    effect->setParameter(effect, stutterFirst + 15, 1.0f);
    const std::int32_t noteC = plugin->descriptorToHost()[oxl::kFirstTuneNoteMapEntry];
    for (int k : {0, 4, 7}) effect->setParameter(effect, noteC + k, 1.0f);  // C, E, G
    setPlain(descriptorHost("ch_sat_type"), 3.0f);                            // "Grit"
    setPlain(descriptorHost("spec_delta"), 5.0f);                             // "Clicks"
    setPlain(oxl::kLowLatencyHost, 1.0f);
    // A cell holding a non-number (a state written around the host's setter) reads as the default.
    plugin->storeNormalized(descriptorHost("gate_thr"), std::numeric_limits<float>::quiet_NaN());
    setPlain(kToneHost, 60.0f);  // any edit: applyParameters acts on the next block

    std::vector<float> x(480, 0.0f), l(480), r(480);
    run(x.data(), x.data(), l.data(), r.data(), 480);
    const qm::SuiteSettings& s = AudioPathTestAccess::suite(*plugin);
    EXPECT_EQ(s[121], 32769.0f) << "stut_steps: steps 1 and 16";
    EXPECT_EQ(s[366], 145.0f) << "tune_notes: C, E, G";
    EXPECT_EQ(s[364], 1.0f) << "tracking follows low_latency";
    const int gate = qm::findDescriptor("gate_thr");
    EXPECT_EQ(s[gate], qm::parameterDescriptors[static_cast<std::size_t>(gate)].defaultValue);
    for (int d : {347, 319, 156}) EXPECT_EQ(s[d], qm::parameterDescriptors[static_cast<std::size_t>(d)].defaultValue) << d;
    EXPECT_EQ(AudioPathTestAccess::overrides(*plugin).saturationType, 2);
    EXPECT_TRUE(AudioPathTestAccess::lowLatency(*plugin));
    EXPECT_FALSE(AudioPathTestAccess::deltaWholeChain(*plugin));
    EXPECT_EQ(AudioPathTestAccess::listenWanted(*plugin), 4);

    const struct {
        float delta;
        bool whole;
        std::int32_t listen;
        float satType;
        std::int32_t type;
    } cases[] = {{0.0f, false, 0, 0.0f, -1}, {1.0f, true, 0, 1.0f, 0}, {3.0f, false, 2, 2.0f, 1}};
    for (const auto& c : cases) {
        setPlain(descriptorHost("spec_delta"), c.delta);
        setPlain(descriptorHost("ch_sat_type"), c.satType);
        run(x.data(), x.data(), l.data(), r.data(), 480);
        EXPECT_EQ(AudioPathTestAccess::deltaWholeChain(*plugin), c.whole) << c.delta;
        EXPECT_EQ(AudioPathTestAccess::listenWanted(*plugin), c.listen) << c.delta;
        EXPECT_EQ(AudioPathTestAccess::overrides(*plugin).saturationType, c.type) << c.satType;
    }
}

TEST_F(AudioPath, TheVocalEffectsClockRunsOnUnlessTheHostPlays) {
    // 120 BPM at 48 kHz: a 480-frame block is 0.02 beats.
    host.answerTime = true;
    host.time = vst::TimeInfo{};
    host.time.flags = vst::kTimeTempoValid;
    host.time.tempo = 120.0;
    start();
    setPlain(descriptorHost("suite_on"), 1.0f);
    setPlain(descriptorHost("vfx_on"), 1.0f);
    const auto& transport = AudioPathTestAccess::vocalFxTransport(*plugin);
    std::vector<float> x(480, 0.1f), l(480), r(480);
    const auto runBlocks = [&](int blocks) {
        for (int b = 0; b < blocks; ++b) run(x.data(), x.data(), l.data(), r.data(), 480);
    };

    // No host position, then a position with the host stopped: the module's own clock advances
    // across blocks, the stopped host's position is not taken.
    runBlocks(100);
    const double ownClock = transport.positionBeats;
    EXPECT_GT(ownClock, 50 * 0.02) << "the clock restarted at every block";
    host.time.flags |= vst::kTimePpqValid | vst::kTimeBarsValid;
    host.time.ppqPos = 33.0;
    host.time.barStartPos = 32.0;
    runBlocks(10);
    EXPECT_NEAR(transport.positionBeats, ownClock + 10 * 0.02, 0.01);
    EXPECT_EQ(transport.tempoBpm, 120.0);

    // Playing: position and bar start come from the host at every block.
    host.time.flags |= vst::kTimePlaying;
    runBlocks(1);
    EXPECT_NEAR(transport.positionBeats, 33.0 + 0.02, 0.01);
    EXPECT_EQ(transport.barStartBeats, 32.0);
    host.time.ppqPos = 7.5;
    host.time.barStartPos = 4.0;
    runBlocks(1);
    EXPECT_NEAR(transport.positionBeats, 7.5 + 0.02, 0.01);
    EXPECT_EQ(transport.barStartBeats, 4.0);
}

TEST_F(AudioPath, TheStyleTargetSumsToZeroAndFollowsTheStyleAndTheDesignFlag) {
    start();
    std::vector<float> x(480, 0.0f), l(480), r(480);
    const auto target = [&] {
        run(x.data(), x.data(), l.data(), r.data(), 480);
        const float* t = AudioPathTestAccess::styleTarget(*plugin);
        return std::vector<float>(t, t + 16);
    };
    std::vector<std::vector<float>> seen;
    for (int style = 0; style < 5; ++style) {
        setPlain(oxl::kStyleHost, static_cast<float>(style));
        seen.push_back(target());
        double sum = 0.0;
        for (float v : seen.back()) sum += v;
        EXPECT_NEAR(sum, 0.0, 1e-4) << "style " << style;
    }
    EXPECT_NE(seen[0], seen[2]);
    // Style 0 without a design takes the alternate record.
    setPlain(oxl::kStyleHost, 0.0f);
    AudioPathTestAccess::designs(*plugin).designStateFlag.store(0.0f);
    const std::vector<float> alternate = target();
    AudioPathTestAccess::designs(*plugin).designStateFlag.store(1.0f);
    EXPECT_EQ(target(), seen[0]);
    EXPECT_NE(alternate, seen[0]);
}

TEST_F(AudioPath, RequestsCarryTheFrontPanelAndNeverANonNumber) {
    setPlain(kToneHost, 120.0f);
    setPlain(13, 8.0f);   // "delaytime" "1/8 triplet"
    setPlain(20, 0.0f);   // "notches" off
    setPlain(oxl::kFirstEqHost + 3 * 0 + 0, 2.0f);  // band 0 on: "Off"
    setPlain(29 + 3, -6.5f);                        // band 1 gain
    setPlain(65 + 1, 4.0f);                         // band 7 slope 48 dB/oct
    qm::DesignRequest d = plugin->readDesignRequest();
    EXPECT_FLOAT_EQ(d.toneAmount, 1.2f);
    EXPECT_EQ(d.delayTime, 8);
    EXPECT_EQ(d.ringNotches, 0);
    EXPECT_EQ(d.eqOn, 1);
    qm::EqRequest e = plugin->readEqRequest();
    EXPECT_EQ(e.bandOn[0], 2);
    EXPECT_FLOAT_EQ(e.gainOffset[1], -6.5f);
    EXPECT_EQ(e.bandType[7], 4);
    EXPECT_EQ(e.gainOffset[7], 0.0f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::int32_t i = 0; i < 26; ++i) plugin->storeNormalized(i, nan);
    for (std::int32_t i = oxl::kFirstEqHost; i < oxl::kFirstDescriptorHost; ++i) plugin->storeNormalized(i, nan);
    AudioPathTestAccess::designs(*plugin).designFactor.store(nan);
    d = plugin->readDesignRequest();
    e = plugin->readEqRequest();
    for (float v : {d.toneAmount, d.compAmount, d.deessAmount, d.airDb, d.warmthAmount, d.cleanupAmount, d.riderAmount,
                    d.reverbAmount, d.delayAmount, d.outputDb, d.designFactor})
        EXPECT_TRUE(std::isfinite(v));
    EXPECT_FLOAT_EQ(d.toneAmount, 0.5f) << "the default";
    EXPECT_EQ(d.designFactor, 0.5f);
    for (int b = 0; b < 8; ++b) {
        EXPECT_TRUE(std::isfinite(e.freqOffset[b]) && std::isfinite(e.gainOffset[b]) && std::isfinite(e.qOffset[b])) << b;
    }
}

// ---- suspend and resume ----

// Mono x on both channels in blocks of 441 frames; the left output.
std::vector<float> renderThrough(testhost::OpenPlugin& p, const std::vector<float>& x) {
    constexpr std::size_t kBlock = 441;
    std::vector<float> l(kBlock), r(kBlock), ol(kBlock), orr(kBlock), y;
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    for (std::size_t i = 0; i < x.size(); i += kBlock) {
        const std::size_t n = std::min(kBlock, x.size() - i);
        std::copy_n(x.data() + i, n, l.data());
        std::copy_n(x.data() + i, n, r.data());
        p.effect->processReplacing(p.effect, in, out, static_cast<std::int32_t>(n));
        y.insert(y.end(), ol.begin(), ol.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return y;
}

// A host's mains off and on clears what the audio left behind (a reverb tail, filter and envelope
// states, delay rings) and keeps what the rack has learned: the instance then sounds as a fresh one
// given its saved state does. The room's modulation is off: its LFOs run on through a reset, so a
// resumed room is modulated in another phase than a fresh one (about 30 dB under the signal).
TEST(SuspendResume, SoundsAsAFreshInstanceLoadedWithTheSameState) {
    const std::vector<float> voice = test::speechOverFloor("The quick brown fox jumps over the lazy dog.", 4.0, 44100, 0.003, 5);
    if (voice.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    // The take ends on a loud word, and the second starts from the take's start, on the floor.
    const std::vector<float> next(voice.begin(), voice.begin() + 44100);
    const auto host = [](testhost::OpenPlugin& p, const char* id) {
        return p.fx->descriptorToHost()[static_cast<std::size_t>(qm::findDescriptor(id))];
    };
    for (const char* module : {"room_on", "hiss_on"}) {
        SCOPED_TRACE(module);
        std::vector<std::uint8_t> chunk;
        std::vector<float> resumed, fresh;
        {
            testhost::OpenPlugin a;
            oxl::FenoForOxlTestAccess::stopHousekeeping(*a.fx);
            testhost::dispatch(a.effect, vst::kEffMainsChanged, 0, 1);
            a.setPlain(host(a, module), 1.0f);
            a.setPlain(host(a, "room_mod"), 0.0f);
            renderThrough(a, voice);  // 4 s: the learned profile was captured on its last block
            void* data = nullptr;
            const auto size = testhost::dispatch(a.effect, vst::kEffGetChunk, 0, 0, &data);
            chunk.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
            testhost::dispatch(a.effect, vst::kEffMainsChanged, 0, 0);
            testhost::dispatch(a.effect, vst::kEffMainsChanged, 0, 1);
            resumed = renderThrough(a, next);
        }
        {
            testhost::OpenPlugin b;
            oxl::FenoForOxlTestAccess::stopHousekeeping(*b.fx);
            testhost::dispatch(b.effect, vst::kEffMainsChanged, 0, 1);
            ASSERT_EQ(testhost::dispatch(b.effect, vst::kEffSetChunk, 0, static_cast<std::intptr_t>(chunk.size()), chunk.data()), 1);
            fresh = renderThrough(b, next);
        }
        std::vector<float> difference(fresh.size());
        for (std::size_t i = 0; i < fresh.size(); ++i) difference[i] = resumed[i] - fresh[i];
        const double signalDb = test::rmsDb(fresh.data(), fresh.size());
        // The hiss reducer's learned floors come back from the saved record, not its trackers' whole
        // state: for the first 30 ms its gains differ slightly (about 75 dB under the signal). A tail
        // or a filter state left over from before the suspend differs by 30 dB or less.
        EXPECT_LT(test::rmsDb(difference.data(), difference.size()), signalDb - 60.0);
        // From 100 ms on, the two are the same.
        EXPECT_LT(test::rmsDb(difference.data() + 4410, difference.size() - 4410), signalDb - 110.0);
    }
}

}  // namespace
