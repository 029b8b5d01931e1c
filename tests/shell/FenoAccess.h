#pragma once
// Test access to the top class: stand in for the audio thread's side of the rebuild handshake and
// the latency word, and stop the housekeeping loop so a test can run its passes on a fake clock.
#include "shell/FenoForOxl.h"

namespace oxl {

// How long a test waits for a design job. Designs run on the analysis thread at the idle policy: on a
// busy machine it waits long for a core (at a load of four per core five designs took over two minutes).
// Only a hang should run into this; it stays under every test's own time limit.
constexpr int kDesignWaitMs = 480000;

struct FenoForOxlTestAccess {
    static void stopHousekeeping(FenoForOxl& f) { f.stopHousekeeping(); }
    static void pass(FenoForOxl& f, std::int64_t nowMs) { f.housekeepingPass(nowMs); }
    static std::atomic<std::int32_t>& rebuildState(FenoForOxl& f) { return f.rebuildState_; }
    static std::atomic<std::int32_t>& latencyWord(FenoForOxl& f) { return f.latencyWord_; }
    static std::atomic<std::uint8_t>& armPending(FenoForOxl& f) { return f.armPending_; }
    static std::atomic<std::uint8_t>& profilePending(FenoForOxl& f) { return f.profilePending_; }
    static std::atomic<std::uint8_t>& restoreRequested(FenoForOxl& f) { return f.restoreRequested_; }
    static bool lightEngineInUse(const FenoForOxl& f) { return f.lightEngineInUse_.load() != 0; }
    static const qm::ChainEngine& engine(const FenoForOxl& f) { return f.engine_; }
    static qm::suite::Rack& rack(FenoForOxl& f) { return f.rack_; }
    static const qm::LearnedProfile& pendingProfile(const FenoForOxl& f) { return f.pendingProfile_; }
    // Queues a learned profile as a state load does.
    static void queueProfile(FenoForOxl& f, const qm::LearnedProfile& profile) {
        std::lock_guard<std::mutex> lock(f.profileMutex_);
        f.pendingProfile_ = profile;
        f.profilePending_.store(1, std::memory_order_release);
    }
    static void setPresetRaceHook(FenoForOxl& f, void (*hook)(FenoForOxl&)) { f.presetRaceHookForTest_ = hook; }
    static void setPublishHook(FenoForOxl& f, void (*hook)(const qm::ChainSettings&)) { f.publishHookForTest_ = hook; }
    // The block the audio thread took last: read it on the thread that calls processReplacing.
    static const qm::ChainSettings& liveCopy(const FenoForOxl& f) { return f.liveCopy_; }
    static std::uint32_t liveCounter(const FenoForOxl& f) { return f.liveCounter_.load(); }
    static bool liveValid(const FenoForOxl& f) { return f.liveValid_.load() != 0; }
    static bool forceApply(const FenoForOxl& f) { return f.forceApply_.load() != 0; }
    static std::int32_t captureCount(const FenoForOxl& f) { return f.captureCounter_.load(); }
    // Holding Life's mutex keeps the analysis thread out of its next cycle, so a test can stand in for
    // it. Release before the plug-in closes.
    static std::unique_lock<std::mutex> pauseAnalysis(FenoForOxl& f) { return std::unique_lock<std::mutex>(f.life_->mutex); }
    static std::atomic<std::int32_t>& captureCounterCopy(FenoForOxl& f) { return f.captureCounterCopy_; }
    // The object's Life block, kept by the test past a close to watch a detached analysis thread end.
    static std::shared_ptr<Life> life(FenoForOxl& f) { return f.life_; }
    static LiveBlock& live(FenoForOxl& f) { return f.live_; }
    // Publishes a live chain block as the composer does.
    static void publishLive(FenoForOxl& f, const qm::ChainSettings& block) {
        const FenoForOxl::CompositionKey key = f.compositionKey();
        std::lock_guard<std::mutex> lock(f.settingsMutex_);
        f.live_.block = block;
        // Keyed and hashed as the composer keys the choices of this moment: it keeps the block until
        // the user changes something.
        f.live_.styleSlot = key.style;
        f.live_.eqPreset = key.eqChoice;
        f.live_.fxPreset = key.fxChoice;
        f.live_.intentCode = key.intentCode;
        f.live_.takeGeneration = f.designs_.slotEpoch;
        f.composedHash_.store(key.hash, std::memory_order_relaxed);
        f.liveValid_.store(block.valid() ? 1 : 0, std::memory_order_release);
        f.liveCounter_.fetch_add(1, std::memory_order_release);
    }
};

}  // namespace oxl

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestHost.h"
#include "analysis/AnalysisThread.h"
#include "platform/MonotonicClock.h"
#include "shell/VstEntry.h"

namespace testhost {

// The instances these tests open run their analysis thread at normal priority: at the idle policy a
// machine loaded by other work (a parallel build) starves it for minutes, and a test waiting for five
// designs fails on how busy the machine is. The lifecycle test checks the idle policy on the built
// plug-in, which keeps it.
inline const bool analysisAtNormalPriority = (qm::setAnalysisIdlePolicy(false), true);

// Wall-clock limits of the live-thread tests stretch under the sanitizers, which slow every thread
// several times over (the limits themselves are the product's promises in an optimised build).
#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimeScale = 2;
#else
inline constexpr int kTimeScale = 1;
#endif

inline std::chrono::milliseconds scaledMs(int ms) { return std::chrono::milliseconds(ms * kTimeScale); }

// The shortest wait for a live thread: on a loaded machine an idle-policy or plain thread can wait
// seconds for a core, so a limit is how long to wait for what must come, never a promise checked.
inline constexpr int kShortestThreadWaitMs = 30000;

// Polls `done` every 5 ms until it comes true (true) or `limitMs` (at least kShortestThreadWaitMs,
// scaled) have passed (false). A test never asserts how soon it came.
template <class F>
bool within(int limitMs, F done) {
    const auto end = std::chrono::steady_clock::now() + scaledMs(std::max(limitMs, kShortestThreadWaitMs));
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// The plug-in bound to its effect record through the real glue, with a scripted host; the object is
// kept at hand for the test access above.
struct OpenPlugin {
    Host host;
    oxl::FenoForOxl* fx = nullptr;
    oxl::vst::AEffect* effect = nullptr;

    OpenPlugin() {
        auto plugin = std::make_unique<oxl::FenoForOxl>();
        fx = plugin.get();
        effect = oxl::bindEffect(std::move(plugin), Host::callback);
    }
    ~OpenPlugin() { close(); }
    void close() {
        if (effect) dispatch(effect, oxl::vst::kEffClose);
        effect = nullptr;
    }

    void setPlain(std::int32_t index, float plain) {
        effect->setParameter(effect, index, fx->parameter(index).toNormalized(plain));
    }
    std::string display(std::int32_t index) {
        char text[64] = {};
        dispatch(effect, oxl::vst::kEffGetParamDisplay, index, 0, text);
        return text;
    }
    // Sample-rate change as a host makes it: mains off, rate, mains on.
    void setRate(float rate) {
        dispatch(effect, oxl::vst::kEffMainsChanged, 0, 0);
        dispatch(effect, oxl::vst::kEffSetSampleRate, 0, 0, nullptr, rate);
        dispatch(effect, oxl::vst::kEffMainsChanged, 0, 1);
    }
    // Runs a mono signal on both channels through processReplacing in blocks.
    void run(const std::vector<float>& x, std::size_t block) {
        std::vector<float> l(block), r(block), ol(block), orr(block);
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        for (std::size_t i = 0; i < x.size(); i += block) {
            const std::size_t n = std::min(block, x.size() - i);
            std::memcpy(l.data(), x.data() + i, n * sizeof(float));
            std::memcpy(r.data(), x.data() + i, n * sizeof(float));
            effect->processReplacing(effect, in, out, static_cast<std::int32_t>(n));
        }
    }
    // Automate messages for one parameter.
    std::size_t automations(std::int32_t index) const {
        std::size_t n = 0;
        for (const Call& c : host.snapshot()) n += (c.opcode == oxl::vst::kHostAutomate && c.index == index) ? 1 : 0;
        return n;
    }
};

}  // namespace testhost
