#pragma once
// The plug-in object: embeds the vocal chain engine and the effects rack and owns what connects them
// to the host and to its two worker threads (housekeeping, analysis). Members are laid out, and
// built, in the order below; the destructor stops the workers without blocking the host for long
// and never leaves a thread running inside an unloaded library.
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analysis/AnalysisHost.h"
#include "analysis/AnalysisWorkerState.h"
#include "analysis/ToneProfile.h"
#include "engine/ChainEngine.h"
#include "engine/ChainRequests.h"
#include "engine/ChainSettings.h"
#include "rack/LearnedProfile.h"
#include "rack/Rack.h"
#include "rack/SuiteSettings.h"
#include "rack/dsp/TruePeakTable.h"
#include "platform/Life.h"
#include "shell/ParameterLayout.h"
#include "shell/Plugin.h"
#include "shell/TakeRecorder.h"

namespace oxl {

// Host indices the change tracking and the worker threads use directly.
inline constexpr std::int32_t kListenHost = qm::kListenHostIndex;
inline constexpr std::int32_t kStyleHost = qm::kStyleHostIndex;
inline constexpr std::int32_t kStatusHost = 3;
inline constexpr std::int32_t kWarmthHost = 8;
inline constexpr std::int32_t kReverbHost = 11;
inline constexpr std::int32_t kDelayHost = 12;
inline constexpr std::int32_t kDelayTimeHost = 13;
inline constexpr std::int32_t kFxOnHost = 16;
inline constexpr std::int32_t kLowLatencyHost = 17;
inline constexpr std::int32_t kFindKeyHost = qm::kFindKeyHostIndex;
inline constexpr std::int32_t kHeardHost = 22;
inline constexpr std::int32_t kMeterInHost = 23;
inline constexpr std::int32_t kMeterOutHost = 24;
inline constexpr std::int32_t kMeterGrHost = 25;

// Read-outs the plug-in's own threads write many times a second (status, heard, the meters, the
// engine in use): never the user's edits.
inline constexpr bool isReadOutHost(std::int32_t index) noexcept {
    return index == kStatusHost || index == kHeardHost || (index >= kMeterInHost && index <= kMeterGrHost) ||
           index == kEngineNowHost;
}

using LiveBlock = qm::LiveBlock;

class FenoForOxl final : public Plugin, public qm::AnalysisHost {
public:
    // Builds everything and starts both worker threads. Throws std::system_error when a worker
    // thread cannot start (everything built so far is released; the entry catches).
    FenoForOxl();
    ~FenoForOxl() override;

    // ---- oxl::Plugin ----
    void prepare(double sampleRate, std::int32_t maxBlockSize) override;
    void reset() override;
    void process(const ProcessContext& context) override;
    // Counts and stamps the change; acts on nothing (the worker threads and the audio thread do).
    void parameterChanged(std::int32_t index, float plain) override;
    void getExtraState(std::vector<std::uint8_t>& out) override;
    void setExtraState(const std::uint8_t* data, std::size_t size) override;
    bool formatParameter(std::int32_t index, std::string& text, float plain) override;

    // ---- parameters as the shell itself reads and writes them ----
    // Plain value rounded half away from zero. The index must be valid.
    std::int32_t parameterInt(std::int32_t index) const noexcept;
    // Sets a parameter from inside the plug-in and tells the host (automate). Never from the audio
    // thread. A value within (|v| + 1) * 1e-6 of the current one changes nothing.
    void setParameterAndNotify(std::int32_t index, float plain) override;
    // Switches a switch parameter off and tells the host; a switch already off is left alone.
    void releaseButton(std::int32_t index) override;

    // ---- change tracking (atomic; read by the audio thread and the workers) ----
    std::uint32_t editCount() const noexcept { return editCounter_.load(std::memory_order_acquire); }
    std::uint32_t eqEditCount() const noexcept { return eqEditCounter_.load(std::memory_order_acquire); }
    qm::AnalysisWorkerState& worker() noexcept override { return worker_; }
    const qm::AnalysisWorkerState& worker() const noexcept { return worker_; }

    // ---- design state ----
    // Full design mode: "low_latency" off and "engine" absent or not "Light". Off in the 32-bit build.
    bool designModeWanted() const noexcept override;
    // Analysis thread, every poll: after the design mode has differed from the one in force for
    // 1.5 s it takes the new mode and, while a take is held, throws the designs away.
    void invalidateDesignsOnModeChange() override;
    void invalidateDesignsOnModeChange(std::int64_t nowMs);
    // Housekeeping: the "engine" choice must differ from the engine in use for 250 ms before a
    // rebuild is wanted; keeps "engine_now" showing the engine in use.
    void trackEngineMode(std::int64_t nowMs);
    // Housekeeping: serves a rebuild the audio thread requested (state 1 -> 2 -> 3 under the engine
    // mutex). A rebuild that came from the engine choice asks the audio thread to give the rack back
    // what it had learned.
    void serviceRebuildRequest();
    // Status code 0..10 (index into qm::statusTexts) from the recorder, analysis and design state.
    std::int32_t statusCode(std::int64_t nowMs) const noexcept;
    // Publishes "status" and the "heard" progress (thirtieths of the 30 s take) when they moved.
    void publishStatus(std::int64_t nowMs);
    bool rebuildWanted() const noexcept { return rebuildWanted_.load(std::memory_order_acquire) != 0; }
    // Ready mask from the five slots' validity.
    void publishReadySlots() noexcept override;
    qm::DesignSlots& designs() noexcept override { return designs_; }
    std::mutex& settingsMutex() noexcept override { return settingsMutex_; }
    const qm::ToneProfile& toneProfile() const noexcept { return toneProfile_; }
    const LiveBlock& liveBlock() const noexcept { return live_; }

    // ---- the analysis thread's view (qm::AnalysisHost) ----
    qm::ToneProfile& toneProfileBlock() noexcept override { return toneProfile_; }
    qm::LiveBlock& liveBlockShared() noexcept override { return live_; }
    void liveBlockChanged() noexcept override;
    float parameterPlain(std::int32_t index) const noexcept override { return plainValue(index); }
    std::int32_t hostIndexOfDescriptor(std::int32_t descriptor) const noexcept override {
        return descriptor >= 0 && descriptor < kDescriptorToHostSize ? descriptorToHost_[static_cast<std::size_t>(descriptor)]
                                                                     : -1;
    }
    qm::DesignIntents intents() const noexcept override;
    double tempoBpm() const noexcept override { return hostTempoBpm_.load(std::memory_order_acquire); }
    double hostSampleRate() const noexcept override { return sharedSampleRateHz_.load(std::memory_order_acquire); }
    bool takeOverCapture() noexcept override { return recorder_.take(); }
    bool captureOutdated() const noexcept override {
        return captureCounter_.load(std::memory_order_acquire) != captureCounterCopy();
    }
    qm::CapturedTake capturedTake() const noexcept override;
    void returnCapture() noexcept override { recorder_.release(); }
    bool resumeCapture(std::int64_t minRoomSamples) noexcept override { return recorder_.resumeWithRoom(minRoomSamples); }

    // ---- LISTEN and the take ----
    // Housekeeping, once per pass: pops LISTEN back up when a take has ended, arms a deferred take,
    // and answers a settled press or release of LISTEN.
    void serviceListenButton(std::int64_t nowMs);
    // Arms the recorder at the current rate when it is idle.
    void startTake();
    TakeRecorder& recorder() noexcept { return recorder_; }
    std::atomic<std::int32_t>& captureCounter() noexcept { return captureCounter_; }
    std::int32_t captureCounterCopy() const noexcept { return captureCounterCopy_.load(std::memory_order_acquire); }
    // ---- suite settings and front-panel requests (shell/SuiteSettingsCollect.cpp) ----
    // All 368 rack settings from the host parameters: unexposed rows at their defaults, non-numbers
    // at the default, clamped, stepped kinds rounded; step lanes and tune notes as masks.
    void collectSuiteSettings(qm::SuiteSettings& out) const noexcept;
    // Audio thread (force off, every block) and chain rebuild (force on): brings a parameter edit
    // into the rack and the engine, and a style change into the tonal balance's style target.
    void applyParameters(bool force) noexcept;
    // Lock-free snapshots of the front panel and the user EQ; never carry a non-finite value.
    qm::DesignRequest readDesignRequest() const noexcept override;
    qm::EqRequest readEqRequest() const noexcept override;

    // ---- audio path (shell/AudioPath.cpp) ----
    // Meter holds (falling 20 dB/s, reduction 40 dB/s) written to "meter_in", "meter_out" and
    // "meter_gr" 30 times a second, without a host message.
    void publishMeters(std::int32_t frames, float inputPeak, float outputPeak, float reductionDb) noexcept;
    // Latency in samples the host is to be told (housekeeping reports a change).
    std::int32_t latencyWord() const noexcept { return latencyWord_.load(std::memory_order_acquire); }
    std::int32_t rebuildState() const noexcept { return rebuildState_.load(std::memory_order_acquire); }
    std::int32_t faultCount() const noexcept { return faultCount_; }
    // Test hook: the next `blocks` blocks get a NaN written into the chain's output, as a fault inside
    // the chain would leave it. One relaxed load per block when unused.
    void injectChainFaultForTest(std::int32_t blocks) noexcept { testFaultBlocks_.store(blocks, std::memory_order_relaxed); }

    // ---- host parameter maps (filled by buildParameters, read-only afterwards) ----
    // Host index of each descriptor row (-1: not exposed), then step 1 of each step lane, the two
    // preset lists and the first tune-note switch (see ParameterLayout.h).
    const std::array<std::int32_t, kDescriptorToHostSize>& descriptorToHost() const noexcept { return descriptorToHost_; }
    // Descriptor row of each host parameter, -1 for those that mirror none.
    const std::vector<std::int32_t>& hostToDescriptor() const noexcept { return hostToDescriptor_; }
    // EqFieldKind of host parameters 26..67.
    const std::array<std::int32_t, kEqParameterCount>& eqFieldKinds() const noexcept { return eqFieldKinds_; }
    std::int32_t engineIndex() const noexcept { return engineIndex_; }
    std::int32_t engineNowIndex() const noexcept { return engineNowIndex_; }
    std::int32_t fxLevelIndex() const noexcept { return fxLevelIndex_; }

    // ---- process-wide pin decision (shared by every object) ----
    enum PinDecision : int { kPinUndecided = 0, kPinnable = 1, kNotPinnable = 2 };
    // Decides once per process whether this library can be kept mapped after the host unloads it,
    // and when it can, keeps it mapped from then on. The constructor decides before it starts any
    // worker, so a host that unloads the library without closing every object never unmaps code a
    // worker is running.
    static int decidePin() noexcept;
    static int pinDecision() noexcept;
    static void setPinDecisionForTest(int decision) noexcept;

private:
    // The 506 host parameters in their fixed order, and the maps above (shell/ParameterList.cpp).
    void buildParameters();
    void housekeepingLoop();
    // One pass of the housekeeping loop, its steps in order.
    void housekeepingPass(std::int64_t nowMs);
    // "engine" asks for the light engine: "Light"; in the 32-bit edition also "Auto" or no choice.
    bool engineChoiceLight() const noexcept;
    // Prepares the engine (and the rack) for the chosen engine at the stored rate and applies the
    // parameters with force. Caller holds the engine mutex.
    void rebuildChain();
    // Tells the host a latency change once: the base's and the record's initial delay, then
    // audioMasterIOChanged.
    void reportLatency(std::int32_t latency) noexcept;
    // The live chain block from designs, presets and the front panel (shell/LiveSettingsComposer.cpp).
    void composeLiveSettings();
    // What a composition is keyed by: the style slot, the two preset choices (0: none), the intents'
    // code, and the hash of the front panel and the user EQ.
    struct CompositionKey {
        std::int32_t style = 0, eqChoice = 0, fxChoice = 0, intentCode = 0;
        std::uint32_t hash = 0;
        float intents[3] = {0.0f, 0.0f, 0.0f};
        qm::DesignRequest request;
        qm::EqRequest eq;
    };
    CompositionKey compositionKey() const noexcept;
    // Compressor, room and effects-level choices (shell/PresetChoices.cpp), each once its choice has
    // settled; then "fx_level" follows the three effect controls.
    void servicePresetChoices(std::int64_t nowMs);
    void serviceCompPreset(std::int64_t nowMs);
    void serviceRoomPreset(std::int64_t nowMs);
    void syncEffectsLevel(std::int64_t nowMs);
    // The preset number of a choice in edit slot `slot` once it has settled as the user's change;
    // 0 otherwise ("None", a state load, not settled yet, or no such parameter).
    std::int32_t settledPreset(int slot, int mapEntry, std::int64_t nowMs);
    // Last-seen takes the slot's counter: the handler's own write of its choice is no new choice.
    void markSlotSeen(int slot) noexcept;
    // Sends the descriptor rows first..last of `settings` to their host parameters (choice rows
    // counted from 0); unchanged values send nothing.
    void pushDescriptors(const qm::SuiteSettings& settings, int first, int last);
    // Engine contributions plus the rack's pitch corrector and saturate module.
    std::int32_t computeLatency() const noexcept;
    // Hands the block to a running take (the take recorder's hook).
    void recordBlock(const float* left, const float* right, std::int32_t frames) noexcept;
    void applyStyleTarget(bool force) noexcept;
    void startWorkers();
    // First step of every state load: edit baselines refreshed, the running take cancelled and a
    // captured one dropped (shell/ExtraState.cpp).
    void cancelTakeForStateLoad() noexcept;
    void stopHousekeeping() noexcept;
    // Shutdown in three steps, shared by the destructor and the unload hook: raise the stop and
    // cancel flags, clear `alive` and wake both workers; join the housekeeping thread; then wait for
    // the analysis thread until `deadline` and join it, or detach it (pinned), or join it at normal
    // priority (not pinnable). Each step may run again without effect.
    void signalWorkersToStop() noexcept;
    void stopAnalysis(std::chrono::steady_clock::time_point deadline) noexcept;
    // The process-wide list of open objects. Joining fails once the unload hook has run.
    bool joinOpenObjects() noexcept;
    void leaveOpenObjects() noexcept;
    // The unload hook (at exit, or at the host's dlclose when the library could not be pinned):
    // stops the workers of every object the host never closed, before the host's own teardown and
    // before anything of this library goes away. The objects themselves stay for the host.
    static void stopOpenObjects() noexcept;
    // The host's callback, only while the object is alive (never once it is closing).
    void notifyHost(std::int32_t opcode, std::int32_t index, float opt) noexcept;
    // Audio thread, while the A/B comparison plays the original: takes in the host block's input and
    // returns the highest dry level in dB that keeps every peak heard so far under -1 dBTP.
    float compareCeilingDb(const float* left, const float* right, std::int32_t n) noexcept;

    // ---- members in construction order ----
    qm::ChainEngine engine_;
    qm::suite::Rack rack_;  // the engine's insert
    TakeRecorder recorder_;
    qm::DesignRequest sentDesignRequest_{};
    qm::EqRequest sentEqRequest_{};
    std::uint8_t designRequestSent_ = 0;
    std::uint8_t eqRequestSent_ = 0;
    qm::SuiteSettings suite_;  // the rack's settings as last collected
    // What applyParameters last applied: edit count, overrides block, style and design-state flag.
    std::uint32_t editsApplied_ = 0;
    qm::ChainOverrides appliedOverrides_{};
    std::int32_t targetStyle_ = -1;
    float targetDesignFlag_ = -1.0f;
    std::uint32_t eqEditsApplied_ = 0;
    double sampleRateHz_ = 0.0;                  // 0 until the first prepare
    std::atomic<double> sharedSampleRateHz_{0.0};
    std::atomic<double> hostTempoBpm_{90.0};
    std::int64_t chainOffSamples_ = 0;
    float inputHoldDb_ = -120.0f;
    float outputHoldDb_ = -120.0f;
    float reductionHoldDb_ = 0.0f;
    std::int32_t meterSampleCount_ = 0;
    std::int64_t profileCaptureSamples_ = 0;
    std::atomic<std::int32_t> latencyWord_{0};   // samples; written by the audio thread and prepare
    // Exchanged by prepare and the housekeeping thread, so a change is told to the host once.
    std::atomic<std::int32_t> reportedLatency_{0};
    std::int32_t faultCount_ = 0;
    std::atomic<std::int32_t> rebuildState_{0};
    std::int32_t engineIndex_ = -1;
    std::int32_t engineNowIndex_ = -1;
    std::int32_t fxLevelIndex_ = -1;
    std::array<std::int32_t, 3> intentHosts_{-1, -1, -1};  // "intent_tone", "intent_dens", "intent_dist"
    std::atomic<std::uint8_t> lightEngineInUse_{0};
    std::atomic<std::uint8_t> rebuildWanted_{0};
    std::int64_t engineChoiceStampMs_ = 0;       // housekeeping thread only
    std::int32_t pendingEngineChoice_ = 0;       // housekeeping thread only
    std::mutex engineMutex_;
    std::int64_t probationCleanSamples_ = 0;
    std::uint32_t editsAtFault_ = 0;
    std::uint32_t liveAtFault_ = 0;
    std::int32_t spectralListenWanted_ = 0;
    std::int32_t spectralListenApplied_ = 0;
    // The input's largest true peak heard while the A/B comparison played the original (linear; 0
    // after a rebuild), and the estimator's history.
    float compareInputPeak_ = 0.0f;
    qm::TruePeakState compareTruePeak_;
    std::array<std::int32_t, kDescriptorToHostSize> descriptorToHost_{};
    std::vector<std::int32_t> hostToDescriptor_;
    std::array<std::int32_t, kEqParameterCount> eqFieldKinds_{};
    std::atomic<std::uint32_t> editCounter_{0};
    std::atomic<std::uint32_t> eqEditCounter_{0};
    std::mutex settingsMutex_;
    // The ready and failed masks, the failure time, the design generation, the take generation
    // (slotEpoch) and the two design-state floats (designFactor, designStateFlag) live in DesignSlots.
    qm::DesignSlots designs_;
    qm::ToneProfile toneProfile_;
    LiveBlock live_;
    qm::ChainSettings liveCopy_;  // audio thread: the live block taken under the try-lock
    std::atomic<std::uint8_t> forceApply_{0};
    std::atomic<std::uint8_t> liveValid_{0};
    std::atomic<std::uint32_t> liveCounter_{0};
    // Front panel and user EQ of the last composition (the composer's; atomic only so that a test can
    // stand in for it).
    std::atomic<std::uint32_t> composedHash_{0};
    std::atomic<std::int32_t> captureCounter_{0};
    std::atomic<std::int32_t> captureCounterCopy_{0};  // at arming; the analysis thread compares
    std::uint32_t liveCounterApplied_ = 0;
    std::mutex profileMutex_;
    qm::LearnedProfile currentProfile_;
    qm::LearnedProfile pendingProfile_;
    std::atomic<std::uint8_t> profilePending_{0};
    std::atomic<std::uint8_t> restoreRequested_{0};
    std::atomic<std::uint8_t> armPending_{0};
    // Held take, take-held/state-reset/capturing/analysing/loudness-match flags, slot in progress,
    // design-mode flag and stamp, and the five change slots (counters, baselines, stamps, last seen).
    qm::AnalysisWorkerState worker_;
    std::shared_ptr<Life> life_;
    std::thread housekeeping_;
    pthread_t analysis_{};
    bool analysisJoinable_ = false;
    std::mutex housekeepingMutex_;
    std::condition_variable housekeepingWake_;
    std::atomic<std::uint8_t> stopHousekeeping_{0};
    // Links of the process-wide list of open objects, under its mutex.
    FenoForOxl* previousOpen_ = nullptr;
    FenoForOxl* nextOpen_ = nullptr;
    bool listedOpen_ = false;

    friend struct FenoForOxlTestAccess;  // tests: stand in for the audio thread, stop the loop
    std::atomic<std::int32_t> testFaultBlocks_{0};
    // Test hook: runs on the housekeeping thread between a preset's collection and its push, where
    // a racing host edit would land.
    void (*presetRaceHookForTest_)(FenoForOxl&) = nullptr;
    // Test hook: sees every block the composer publishes, under the settings mutex, before the audio
    // thread can take it.
    std::atomic<void (*)(const qm::ChainSettings&)> publishHookForTest_{nullptr};

    friend struct AudioPathTestAccess;  // tests: stand in for the housekeeping thread's rebuild
};

// Shared with the worker threads without a lock; a plain 64-bit store can tear on 32-bit ARM.
static_assert(std::atomic<double>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free);

}  // namespace oxl
