#include "shell/FenoForOxl.h"

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <type_traits>

#include "analysis/AnalysisThread.h"
#include "data/ParameterDescriptors.h"
#include "platform/Edition.h"
#include "platform/FloatMode.h"
#include "platform/MonotonicClock.h"
#include "rack/dsp/Rounding.h"
#include "platform/Settle.h"

// The loader functions are weak imports: a host process without them leaves the library unpinnable.
#pragma weak dladdr
#pragma weak dlopen

namespace oxl {

namespace {
// 'FeOx', first character in the most significant byte.
constexpr std::int32_t kUniqueId = ('F' << 24) | ('e' << 16) | ('O' << 8) | 'x';
constexpr std::int32_t kVersion = 10201;
static_assert(kUniqueId == 0x46654F78);

constexpr auto kHousekeepingPeriod = std::chrono::milliseconds(40);
// How long the destructor waits for an idle analysis thread to notice the close.
constexpr auto kAnalysisStopWait = std::chrono::milliseconds(60);

// Process-wide: 0 undecided, 1 pinnable, 2 not pinnable.
std::atomic<int> pinState{FenoForOxl::kPinUndecided};
// Any object inside this library will do for the address lookup.
const char pinAnchor = 0;

// Every object the host has opened and not closed yet, for the unload hook. Constant-initialised
// and without a destructor, so it is still there while the process exits.
struct OpenObjects {
    std::mutex mutex;
    FenoForOxl* first = nullptr;
    bool hookRan = false;
};
constinit OpenObjects openObjects{};
static_assert(std::is_trivially_destructible_v<OpenObjects>);

float clamp01(float x) noexcept { return std::clamp(x, 0.0f, 1.0f); }
}  // namespace

FenoForOxl::FenoForOxl() {
    effectName_ = "FENO for OXL";
    vendorName_ = "Quendral";
    uniqueId_ = kUniqueId;
    version_ = kVersion;
    isSynth_ = 0;
    numInputs_ = 2;
    numOutputs_ = 2;
    midiInput_ = 0;
    midiOutput_ = 0;
    initialDelay_ = 0;
    tailSize_ = 0;

    // The engine and the rack are built. The design slots took their defaults when they were built;
    // then the tone profile, the live block and the learned profiles. Counters, flags, indices and
    // request copies start at their member defaults.
    qm::ToneProfile::setDefaults(toneProfile_);
    qm::ChainSettings::setDefaults(live_.block);
    currentProfile_ = qm::LearnedProfile::empty();
    pendingProfile_ = qm::LearnedProfile::empty();
    life_ = std::make_shared<Life>();

    buildParameters();
    {
        const char* ids[3] = {"intent_tone", "intent_dens", "intent_dist"};
        for (int i = 0; i < 3; ++i) {
            const int row = qm::findDescriptor(ids[i]);
            if (row >= 0) intentHosts_[static_cast<std::size_t>(i)] = descriptorToHost_[static_cast<std::size_t>(row)];
        }
    }
    suite_ = qm::SuiteSettings::defaults();
    engine_.insert = &rack_;
    prepare(44100.0, 512);
    worker_.fullDesign = designModeWanted() ? 1 : 0;
    // Before any worker exists: a host may unload the library without closing this object.
    decidePin();
    startWorkers();
    if (!joinOpenObjects()) {
        // The process is already past its unload hook: nothing would ever stop these workers.
        signalWorkersToStop();
        stopHousekeeping();
        stopAnalysis(std::chrono::steady_clock::now() + kAnalysisStopWait);
        throw std::system_error(ECANCELED, std::generic_category(), "library unloading");
    }
}

void FenoForOxl::startWorkers() {
    housekeeping_ = std::thread(&FenoForOxl::housekeepingLoop, this);  // std::system_error on failure
    const int error = qm::startAnalysisThread(*this, life_, analysis_);
    if (error != 0) {
        // A joinable std::thread destroyed while unwinding would terminate the host.
        stopHousekeeping();
        throw std::system_error(error, std::generic_category(), "thread constructor failed");
    }
    analysisJoinable_ = true;
}

void FenoForOxl::stopHousekeeping() noexcept {
    stopHousekeeping_.store(1, std::memory_order_release);
    {
        // Taking the mutex orders the flag against a loop that has checked it but not yet waited.
        std::lock_guard<std::mutex> lock(housekeepingMutex_);
    }
    housekeepingWake_.notify_all();
    if (housekeeping_.joinable()) housekeeping_.join();
}

FenoForOxl::~FenoForOxl() {
    // An unload hook stopping this object right now finishes first; after that the steps below
    // find the workers stopped.
    leaveOpenObjects();
    signalWorkersToStop();
    stopHousekeeping();  // ends within one 40 ms wait plus one pass
    stopAnalysis(std::chrono::steady_clock::now() + kAnalysisStopWait);
}

void FenoForOxl::signalWorkersToStop() noexcept {
    // A take in progress ends at its next block; the loop ends at its next check.
    stopHousekeeping_.store(1, std::memory_order_release);
    recorder_.requestCancel();
    {
        std::lock_guard<std::mutex> lock(life_->mutex);
        life_->alive.store(0, std::memory_order_release);
    }
    life_->wake.notify_all();
    {
        std::lock_guard<std::mutex> lock(housekeepingMutex_);
    }
    housekeepingWake_.notify_all();
}

void FenoForOxl::stopAnalysis(std::chrono::steady_clock::time_point deadline) noexcept {
    if (!analysisJoinable_) return;
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(life_->mutex);
        finished = life_->wake.wait_until(lock, deadline, [this] { return life_->finished != 0; });
    }
    if (finished) {
        pthread_join(analysis_, nullptr);
    } else if (decidePin() == kPinnable) {
        // The thread is inside a long job. The library stays mapped (pinned), the thread holds its
        // own reference to Life, sees `alive` cleared at its next check and ends by itself.
        pthread_detach(analysis_);
    } else {
        // The host has to wait for the job: do not leave the thread starved at idle priority. Leaving
        // the idle policy can be refused without privileges; the join then waits at idle priority.
        sched_param normal{};
        normal.sched_priority = 0;
        const int lowered = pthread_setschedparam(analysis_, SCHED_OTHER, &normal);
        (void)lowered;
        pthread_join(analysis_, nullptr);
    }
    analysisJoinable_ = false;
}

bool FenoForOxl::joinOpenObjects() noexcept {
    std::lock_guard<std::mutex> lock(openObjects.mutex);
    if (openObjects.hookRan) return false;
    // The unload hook, made at the first open: the destructor of a static object of this library runs
    // at exit, before the exit handlers the host registered earlier (its own objects are still
    // there), or at the dlclose that really unloads the library. (A plain atexit entry would not do:
    // under a sanitizer runtime it belongs to no library and is left to run after the unload.)
    struct UnloadHook {
        ~UnloadHook() { stopOpenObjects(); }
    };
    static UnloadHook hook;
    (void)hook;
    nextOpen_ = openObjects.first;
    if (nextOpen_) nextOpen_->previousOpen_ = this;
    previousOpen_ = nullptr;
    openObjects.first = this;
    listedOpen_ = true;
    return true;
}

void FenoForOxl::leaveOpenObjects() noexcept {
    std::lock_guard<std::mutex> lock(openObjects.mutex);
    if (!listedOpen_) return;
    if (previousOpen_) previousOpen_->nextOpen_ = nextOpen_;
    else openObjects.first = nextOpen_;
    if (nextOpen_) nextOpen_->previousOpen_ = previousOpen_;
    previousOpen_ = nextOpen_ = nullptr;
    listedOpen_ = false;
}

void FenoForOxl::stopOpenObjects() noexcept {
    // Held throughout, so a close on another thread waits until its object is fully stopped.
    std::lock_guard<std::mutex> lock(openObjects.mutex);
    openObjects.hookRan = true;
    // All objects at once, so the waits overlap: from here on no worker calls the host.
    for (FenoForOxl* f = openObjects.first; f; f = f->nextOpen_) f->signalWorkersToStop();
    for (FenoForOxl* f = openObjects.first; f; f = f->nextOpen_) f->stopHousekeeping();
    const auto deadline = std::chrono::steady_clock::now() + kAnalysisStopWait;
    for (FenoForOxl* f = openObjects.first; f; f = f->nextOpen_) f->stopAnalysis(deadline);
    while (FenoForOxl* f = openObjects.first) {
        openObjects.first = f->nextOpen_;
        f->previousOpen_ = f->nextOpen_ = nullptr;
        f->listedOpen_ = false;
    }
}

int FenoForOxl::decidePin() noexcept {
    const int known = pinState.load(std::memory_order_acquire);
    if (known != kPinUndecided) return known;
    int decided = kNotPinnable;
    if (&dladdr != nullptr && &dlopen != nullptr) {
        Dl_info info{};
        if (dladdr(&pinAnchor, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
            // NOLOAD: only the object already loaded is referenced, no new code is ever mapped.
            // NODELETE: that reference keeps it mapped after the host's dlclose. The handle is
            // deliberately kept.
            if (dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr) decided = kPinnable;
        }
    }
    int expected = kPinUndecided;
    if (!pinState.compare_exchange_strong(expected, decided, std::memory_order_acq_rel, std::memory_order_acquire))
        return expected;  // another object decided first
    return decided;
}

int FenoForOxl::pinDecision() noexcept { return pinState.load(std::memory_order_acquire); }

void FenoForOxl::setPinDecisionForTest(int decision) noexcept { pinState.store(decision, std::memory_order_release); }

void FenoForOxl::housekeepingLoop() {
    ScopedFlushToZero ftz;
    while (stopHousekeeping_.load(std::memory_order_acquire) == 0) {
        {
            std::unique_lock<std::mutex> lock(housekeepingMutex_);
            housekeepingWake_.wait_for(lock, kHousekeepingPeriod,
                                       [this] { return stopHousekeeping_.load(std::memory_order_acquire) != 0; });
        }
        if (stopHousekeeping_.load(std::memory_order_acquire) != 0) break;
        housekeepingPass(monotonicMs());
    }
}

void FenoForOxl::notifyHost(std::int32_t opcode, std::int32_t index, float opt) noexcept {
    // A closing object never calls the host: the host may be inside its close call, holding locks.
    if (!life_ || !life_->isAlive()) return;
    const vst::HostCallback host = hostCallback();
    vst::AEffect* e = effect();
    if (host && e) host(e, opcode, index, 0, nullptr, opt);
}

// ---- change tracking ----

void FenoForOxl::parameterChanged(std::int32_t index, float plain) {
    if (!validParameter(index)) return;
    const HostParameter& p = parameter(index);
    if (!std::isfinite(plain) || !std::isfinite(normalizedValue(index)))
        storeNormalized(index, clamp01(p.toNormalized(p.defaultValue)));

    // Read-outs the plug-in writes itself many times a second are not edits.
    if (isReadOutHost(index)) return;
    editCounter_.fetch_add(1, std::memory_order_release);
    if (index >= kFirstEqHost && index < kFirstEqHost + kEqParameterCount)
        eqEditCounter_.fetch_add(1, std::memory_order_release);

    int slot = -1;
    if (index == kListenHost) slot = qm::kEditListen;
    else if (index == kFindKeyHost) slot = qm::kEditFindKey;
    else if (index == descriptorToHost_[kCompPresetMapEntry]) slot = qm::kEditCompPreset;
    else if (index == descriptorToHost_[kRoomPresetMapEntry]) slot = qm::kEditRoomPreset;
    else if (index == fxLevelIndex_) slot = qm::kEditFxLevel;
    if (slot < 0) return;
    // Stamp first: a reader that sees the new count (acquire) sees this stamp or a later one.
    worker_.editStampsMs[static_cast<std::size_t>(slot)].store(monotonicMs(), std::memory_order_relaxed);
    worker_.editCounters[static_cast<std::size_t>(slot)].fetch_add(1, std::memory_order_release);
}

std::int32_t FenoForOxl::parameterInt(std::int32_t index) const noexcept { return qm::nearestInt(plainValue(index)); }

void FenoForOxl::setParameterAndNotify(std::int32_t index, float plain) {
    if (!validParameter(index)) return;
    if (std::fabs(plainValue(index) - plain) <= (std::fabs(plain) + 1.0f) * 1e-6f) return;
    const HostParameter& p = parameter(index);
    storeNormalized(index, clamp01(p.toNormalized(plain)));
    parameterChanged(index, p.toPlain(normalizedValue(index)));
    notifyHost(vst::kHostAutomate, index, normalizedValue(index));
}

void FenoForOxl::releaseButton(std::int32_t index) {
    if (!validParameter(index) || plainValue(index) < 0.5f) return;
    const HostParameter& p = parameter(index);
    storeNormalized(index, clamp01(p.toNormalized(0.0f)));
    parameterChanged(index, p.toPlain(normalizedValue(index)));
    notifyHost(vst::kHostAutomate, index, normalizedValue(index));
}

// ---- design state ----

bool FenoForOxl::designModeWanted() const noexcept {
    if (kEdition32) return false;
    if (plainValue(kLowLatencyHost) >= 0.5f) return false;
    return engineIndex_ < 0 || parameterInt(engineIndex_) != 2;
}

void FenoForOxl::invalidateDesignsOnModeChange() { invalidateDesignsOnModeChange(monotonicMs()); }

void FenoForOxl::invalidateDesignsOnModeChange(std::int64_t nowMs) {
    const std::int32_t wanted = designModeWanted() ? 1 : 0;
    std::int32_t pending = wanted;  // two states only: no second pending value to restart on
    if (!settleWanted(worker_.modeChangeMs, pending, wanted, worker_.fullDesign, nowMs, kDesignModeSettleMs)) return;
    worker_.fullDesign = static_cast<std::uint8_t>(wanted);
    if (worker_.takeReady.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> lock(settingsMutex_);
    if (worker_.takeReady.load(std::memory_order_acquire) == 0) return;
    ++designs_.slotEpoch;
    for (qm::ChainSettings& s : designs_.slots) s[qm::cs::kValid] = 0.0f;
    designs_.generation.fetch_add(1, std::memory_order_acq_rel);
    designs_.failedMask.store(0, std::memory_order_release);
    publishReadySlots();
}

void FenoForOxl::publishReadySlots() noexcept { designs_.recomputeReadyMask(); }

// ---- the analysis thread's view ----

void FenoForOxl::liveBlockChanged() noexcept {
    liveValid_.store(live_.block.valid() ? 1 : 0, std::memory_order_release);
    liveCounter_.fetch_add(1, std::memory_order_release);
}

qm::DesignIntents FenoForOxl::intents() const noexcept {
    float v[3] = {0.0f, 0.0f, 0.0f};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::int32_t host = intentHosts_[i];
        if (host >= 0) v[i] = plainValue(host) * 0.01f;
        if (!std::isfinite(v[i])) v[i] = 0.0f;
    }
    return {v[0], v[1], v[2]};
}

qm::CapturedTake FenoForOxl::capturedTake() const noexcept {
    return {recorder_.samples(), recorder_.sampleCount(), recorder_.captureRate, recorder_.stopReason};
}

void FenoForOxl::trackEngineMode(std::int64_t nowMs) {
    const bool wantedLight = engineChoiceLight();
    const std::int32_t inUse = lightEngineInUse_.load(std::memory_order_acquire);
    if (engineNowIndex_ >= 0 && parameterInt(engineNowIndex_) != inUse)
        setParameterAndNotify(engineNowIndex_, static_cast<float>(inUse));
    if (settleWanted(engineChoiceStampMs_, pendingEngineChoice_, wantedLight ? 1 : 0, inUse, nowMs,
                     kEngineChoiceSettleMs))
        rebuildWanted_.store(1, std::memory_order_release);
}

}  // namespace oxl
