// The live block's hand-over: while the composer publishes a new block on every housekeeping pass
// (the style and the front panel move on a host thread), the audio thread only ever takes whole
// published blocks, and processReplacing allocates nothing. Run under TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "FenoAccess.h"
#include "design/StyleDesign.h"
#include "support/AllocCounter.h"
#include "support/Signals.h"

namespace {

using Access = oxl::FenoForOxlTestAccess;
using testhost::OpenPlugin;

constexpr std::int32_t kHandOverToneHost = 4;  // a front-panel knob: moving it re-levels the live block

// Every distinct block the composer published while the hook was in.
struct Published {
    static inline std::mutex mutex;
    static inline std::vector<qm::ChainSettings> blocks;

    static void record(const qm::ChainSettings& b) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const qm::ChainSettings& x : blocks)
            if (std::memcmp(x.v, b.v, sizeof b.v) == 0) return;
        blocks.push_back(b);
    }
    static bool contains(const qm::ChainSettings& b) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const qm::ChainSettings& x : blocks)
            if (std::memcmp(x.v, b.v, sizeof b.v) == 0) return true;
        return false;
    }
};

TEST(HandOver, TheAudioThreadTakesOnlyWholePublishedBlocksAndAllocatesNothing) {
    constexpr float kRate = 48000.0f;
    constexpr int kBlock = 480;
    OpenPlugin p;
    oxl::FenoForOxl& fx = *p.fx;
    p.setRate(kRate);
    {
        // Five designs that differ in most of their floats, so a torn copy could not match any block.
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        for (int s = 0; s < qm::DesignSlots::kStyles; ++s)
            qm::defaultDesign(s, s % 3, 90.0 + 10.0 * s, 1.0f, fx.designs().slots[s]);
        ++fx.designs().slotEpoch;
        fx.designs().recomputeReadyMask();
    }
    {
        std::lock_guard<std::mutex> lock(Published::mutex);
        Published::blocks.clear();
    }
    Access::setPublishHook(fx, &Published::record);
    {
        // Whatever was published before the hook went in.
        std::lock_guard<std::mutex> lock(fx.settingsMutex());
        Published::record(Access::live(fx).block);
    }

    std::atomic<bool> stop{false};
    std::thread host([&] {
        for (int k = 0; !stop.load(); ++k) {
            p.effect->setParameter(p.effect, oxl::kStyleHost, static_cast<float>(k / 7 % 5) / 4.0f);
            p.effect->setParameter(p.effect, kHandOverToneHost, static_cast<float>(k % 11) / 10.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    const std::vector<float> voice = test::sine(220.0, kRate, kBlock, 0.3);
    std::vector<float> l(voice), r(voice), ol(kBlock), orr(kBlock);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    p.effect->processReplacing(p.effect, in, out, kBlock);  // the first block may prepare lazily
    qm::ChainSettings last = Access::liveCopy(fx);
    int taken = 0, wrong = 0;
    std::size_t allocations = 0;
    // Until 30 hand-overs were seen; a hang of the housekeeping thread ends the loop after 120 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (taken < 30 && std::chrono::steady_clock::now() < end) {
        {
            test::AllocCounter counter;
            p.effect->processReplacing(p.effect, in, out, kBlock);
            allocations += counter.count();
        }
        const qm::ChainSettings& now = Access::liveCopy(fx);
        if (std::memcmp(now.v, last.v, sizeof last.v) != 0) {
            ++taken;
            if (!Published::contains(now)) ++wrong;
            last = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    host.join();
    Access::setPublishHook(fx, nullptr);

    EXPECT_GE(taken, 30);
    EXPECT_EQ(wrong, 0) << "blocks taken that the composer never published";
    EXPECT_EQ(allocations, 0u);
    std::lock_guard<std::mutex> lock(Published::mutex);
    EXPECT_GE(Published::blocks.size(), 5u) << "one composition per style at least";
}

}  // namespace
