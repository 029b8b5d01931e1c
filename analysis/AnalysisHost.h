#pragma once
// The narrow face the plug-in object shows its analysis thread and the design jobs: the shared worker
// state, the design slots, the tone-profile and live blocks under the settings mutex, the few
// parameters they read or press, and the analysis thread's side of the take recorder. The plug-in
// implements it; nothing below the plug-in knows the plug-in itself.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "analysis/AnalysisWorkerState.h"
#include "analysis/ToneProfile.h"
#include "engine/ChainRequests.h"
#include "engine/ChainSettings.h"

namespace qm {

// Fixed host indices of the parameters the analysis thread presses or reads.
inline constexpr std::int32_t kListenHostIndex = 1;
inline constexpr std::int32_t kStyleHostIndex = 2;
inline constexpr std::int32_t kLowLatencyHostIndex = 17;
inline constexpr std::int32_t kFindKeyHostIndex = 21;

// Live chain block with the four keys it was composed from (-1, -1, -1, 0: not composed yet).
struct LiveBlock {
    ChainSettings block;
    std::int32_t styleSlot = -1;
    std::int32_t eqPreset = -1;
    std::int32_t fxPreset = -1;
    std::int32_t intentCode = 0;
    std::int32_t takeGeneration = 0;  // the slot epoch the block was composed from
};

// A captured take as the recorder holds it (valid while the recorder is in state 3).
struct CapturedTake {
    const float* samples = nullptr;
    std::int64_t count = 0;
    double rate = 48000.0;        // Hz
    std::int32_t stopReason = 0;  // 1 heard-time limit, 2 buffer full, 3 released
};

class AnalysisHost {
public:
    // ---- shared records ----
    virtual AnalysisWorkerState& worker() noexcept = 0;
    virtual DesignSlots& designs() noexcept = 0;
    virtual std::mutex& settingsMutex() noexcept = 0;
    // Under the settings mutex.
    virtual ToneProfile& toneProfileBlock() noexcept = 0;
    virtual LiveBlock& liveBlockShared() noexcept = 0;
    // Moved (after a write of the live block under the settings mutex) so the audio thread applies it.
    virtual void liveBlockChanged() noexcept = 0;

    // ---- parameters ----
    virtual float parameterPlain(std::int32_t index) const noexcept = 0;
    virtual void releaseButton(std::int32_t index) = 0;
    virtual void setParameterAndNotify(std::int32_t index, float plain) = 0;
    // Host index of a descriptor row ("tune_key", "tune_scale"); -1 when it is not exposed.
    virtual std::int32_t hostIndexOfDescriptor(std::int32_t descriptor) const noexcept = 0;
    // Plain values of "intent_tone", "intent_dens", "intent_dist" times 0.01 (0 when not exposed).
    virtual DesignIntents intents() const noexcept = 0;
    virtual bool designModeWanted() const noexcept = 0;
    virtual void invalidateDesignsOnModeChange() = 0;
    virtual DesignRequest readDesignRequest() const noexcept = 0;
    virtual EqRequest readEqRequest() const noexcept = 0;
    virtual double tempoBpm() const noexcept = 0;
    virtual double hostSampleRate() const noexcept = 0;
    virtual void publishReadySlots() noexcept = 0;

    // ---- the take recorder, analysis side ----
    // State 2 -> 3; true when a captured take is now held.
    virtual bool takeOverCapture() noexcept = 0;
    // True when a state was loaded after the held take was armed.
    virtual bool captureOutdated() const noexcept = 0;
    virtual CapturedTake capturedTake() const noexcept = 0;
    // State 3 -> 0.
    virtual void returnCapture() noexcept = 0;
    // Under the recorder's spin flag: while the take is still held, not cancelled and at least
    // `minRoomSamples` of buffer are left, recording resumes (state 1) with 30 s more to hear.
    virtual bool resumeCapture(std::int64_t minRoomSamples) noexcept = 0;

protected:
    ~AnalysisHost() = default;
};

}  // namespace qm
