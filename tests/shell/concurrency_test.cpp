// Values the audio thread, the worker threads and the host's thread share: each case runs the real
// threads against each other and checks the outcome. Under ThreadSanitizer (-DFENO_TSAN=ON) a plain
// field shared without order between them fails the case even when the values happen to come out right.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "FenoAccess.h"
#include "data/ParameterDescriptors.h"
#include "design/DesignStore.h"
#include "design/StyleDesign.h"
#include "shell/VstEntry.h"
#include "support/Signals.h"

namespace {

namespace vst = oxl::vst;
using testhost::OpenPlugin;
using testhost::within;

constexpr std::int32_t kHostBlock = 256;

// The analysis thread hands designs over (design factor and designed flag) while the audio thread
// reads both in every block for the front-panel request and the style target.
TEST(Concurrency, DesignHandOverWhileBlocksRun) {
    OpenPlugin p;
    p.setRate(48000.0f);
    qm::ChainSettings design;
    qm::defaultDesign(1, 0, 90.0, 1.0f, design);
    const std::vector<float> x = test::sine(330.0, 48000.0, kHostBlock, 0.3);
    std::atomic<bool> done{false};
    std::thread analysis([&] {
        for (int k = 0; k < 200; ++k) {
            qm::storeDesign(*p.fx, k % 5, design, p.fx->designs().generation.load());
            std::this_thread::yield();
        }
        done.store(true);
    });
    int blocks = 0;
    while (!done.load() || blocks < 50) {
        p.run(x, kHostBlock);
        ++blocks;
    }
    analysis.join();
    EXPECT_EQ(p.fx->designs().readyMask.load(), 0x1Fu);
    EXPECT_EQ(p.fx->designs().designFactor.load(), 0.5f);
    EXPECT_EQ(p.fx->faultCount(), 0);
}

// The entry binds the record after the constructor has started the housekeeping thread, which may
// already be reporting to a host it does not have yet. Once bound, its notices reach the host.
TEST(Concurrency, HostBoundWhileTheHousekeepingThreadRuns) {
    testhost::Host host;
    auto plugin = std::make_unique<oxl::FenoForOxl>();
    oxl::FenoForOxl* fx = plugin.get();
    // A status that differs from the one the housekeeping thread computes makes it publish (and try
    // to notify) at its next pass.
    const auto disturbStatus = [fx] { fx->storeNormalized(oxl::kStatusHost, 1.0f); };
    disturbStatus();
    ASSERT_TRUE(within(2000, [fx] { return fx->parameterInt(oxl::kStatusHost) == 0; }));
    vst::AEffect* effect = oxl::bindEffect(std::move(plugin), testhost::Host::callback);
    ASSERT_NE(effect, nullptr);
    disturbStatus();
    const auto statusNotices = [&host] {
        std::size_t n = 0;
        for (const testhost::Call& c : host.snapshot())
            n += (c.opcode == vst::kHostAutomate && c.index == oxl::kStatusHost) ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(within(2000, [&] { return statusNotices() >= 1; }));
    testhost::dispatch(effect, vst::kEffClose);
}

// Latency changes told alternately by the housekeeping thread (the audio thread's latency word) and by
// prepare on the host's thread: the base and the record follow each one.
TEST(Concurrency, LatencyReportedFromPrepareAndHousekeeping) {
    OpenPlugin p;
    p.setRate(48000.0f);
    const std::int32_t satOn =
        p.fx->descriptorToHost()[static_cast<std::size_t>(qm::findDescriptor("sat_on"))];
    // The record's field is read as the housekeeping thread writes it: atomically.
    const auto recordDelay = [&p] { return std::atomic_ref<std::int32_t>(p.effect->initialDelay).load(); };
    const auto word = [&p] { return oxl::FenoForOxlTestAccess::latencyWord(*p.fx).load(); };
    const std::int32_t base = recordDelay();
    const std::vector<float> x(kHostBlock, 0.0f);
    for (int k = 0; k < 8; ++k) {
        p.setPlain(satOn, static_cast<float>(k % 2));
        p.run(x, kHostBlock);
        ASSERT_TRUE(within(2000, [&] { return p.fx->initialDelay() == word() && recordDelay() == word(); })) << k;
        p.setRate(k % 4 < 2 ? 44100.0f : 48000.0f);
        EXPECT_EQ(p.fx->initialDelay(), word()) << k;
        EXPECT_EQ(recordDelay(), word()) << k;
    }
    EXPECT_EQ(recordDelay(), base + 39);  // 48 kHz, saturate on
}

// A host that reconfigures synchronously inside audioMasterIOChanged (mains off, rate, mains on) makes
// the plug-in prepare again on the same thread, inside the prepare that told it: the engine mutex
// must not still be held then.
std::atomic<int> reentries{0};
std::intptr_t reconfiguringHost(vst::AEffect* e, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
    if (opcode == vst::kHostVersion) return vst::kVstVersion;
    if (opcode == vst::kHostIoChanged && e && reentries.fetch_add(1) == 0) {
        testhost::dispatch(e, vst::kEffMainsChanged, 0, 0);
        testhost::dispatch(e, vst::kEffSetSampleRate, 0, 0, nullptr, 48000.0f);
        testhost::dispatch(e, vst::kEffMainsChanged, 0, 1);
    }
    return 0;
}

TEST(Concurrency, HostReconfiguringInsideTheLatencyNoticeDoesNotDeadlock) {
    reentries.store(0);
    auto plugin = std::make_unique<oxl::FenoForOxl>();
    oxl::FenoForOxl* fx = plugin.get();
    vst::AEffect* effect = oxl::bindEffect(std::move(plugin), reconfiguringHost);
    ASSERT_NE(effect, nullptr);
    const std::int32_t satOn = fx->descriptorToHost()[static_cast<std::size_t>(qm::findDescriptor("sat_on"))];
    const std::int32_t base = fx->initialDelay();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The host's thread; a deadlock would keep it forever, so the test only waits for it.
    std::thread hostThread([effect, satOn, fx, done] {
        effect->setParameter(effect, satOn, fx->parameter(satOn).toNormalized(1.0f));
        testhost::dispatch(effect, vst::kEffMainsChanged, 0, 0);
        testhost::dispatch(effect, vst::kEffSetSampleRate, 0, 0, nullptr, 44100.0f);
        testhost::dispatch(effect, vst::kEffMainsChanged, 0, 1);
        done->store(true);
    });
    const bool finished = within(10000, [&] { return done->load(); });
    if (!finished) {
        hostThread.detach();
        FAIL() << "prepare deadlocked inside the host's reconfiguration";
    }
    hostThread.join();
    EXPECT_GE(reentries.load(), 1);
    EXPECT_EQ(fx->sampleRate(), 48000.0);
    EXPECT_NE(fx->initialDelay(), base);
    EXPECT_EQ(fx->initialDelay(), oxl::FenoForOxlTestAccess::latencyWord(*fx).load());
    testhost::dispatch(effect, vst::kEffClose);
}

}  // namespace
