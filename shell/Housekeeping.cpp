// The housekeeping thread's steps: everything that may lock, compute for a while or talk to the
// host runs here, every 40 ms, so that the audio thread never has to.
#include <algorithm>
#include <cmath>

#include "data/StatusTexts.h"
#include "platform/Edition.h"
#include "shell/FenoForOxl.h"

namespace oxl {

namespace {
constexpr std::int32_t kEngineChoiceLight = 2;  // "engine": "Auto", "Full", "Light"
constexpr std::int32_t kEngineChoiceAuto = 0;
constexpr std::int32_t kStyleCount = 5;
constexpr std::int32_t kFirstMixedStatus = 6;         // "MIXED: HIP-HOP" .. "MIXED: SPOKEN"
constexpr std::int64_t kFailureShownMs = 8000;        // "NO VOCAL FOUND" after a failed design
constexpr float kHeardSpanSeconds = 30.0f;            // "heard" 0..1 spans the 30 s take
constexpr float kHeardStep = 0.004f;                  // below an eighth of a one-second step: unchanged

enum StatusCode : std::int32_t {
    kPressListen = 0,
    kHearing = 1,
    kAnalyzing = 2,
    kMixing = 3,
    kNoVocalFound = 4,
    kListenAgain = 5,
};
static_assert(qm::statusTexts.size() == kFirstMixedStatus + kStyleCount);
}  // namespace

void FenoForOxl::housekeepingPass(std::int64_t nowMs) {
    trackEngineMode(nowMs);
    serviceRebuildRequest();
    serviceListenButton(nowMs);
    composeLiveSettings();
    servicePresetChoices(nowMs);
    reportLatency(latencyWord_.load(std::memory_order_acquire));
    publishStatus(nowMs);
}

bool FenoForOxl::engineChoiceLight() const noexcept {
    // The 32-bit edition runs "Auto" (and an absent choice) on the light engine.
    if (engineIndex_ < 0) return kEdition32;
    const std::int32_t choice = parameterInt(engineIndex_);
    return choice == kEngineChoiceLight || (kEdition32 && choice == kEngineChoiceAuto);
}

void FenoForOxl::serviceRebuildRequest() {
    if (rebuildState_.load(std::memory_order_acquire) != 1) return;
    std::lock_guard<std::mutex> engineLock(engineMutex_);
    std::int32_t expected = 1;
    // The audio thread may have withdrawn the request meanwhile.
    if (!rebuildState_.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) return;
    const bool fromEngineChoice = rebuildWanted_.exchange(0, std::memory_order_acq_rel) != 0;
    rebuildChain();
    if (fromEngineChoice) {
        // Give the rack back what it learned before the rebuild; a rebuild after a fault does not.
        std::lock_guard<std::mutex> profileLock(profileMutex_);
        if (profilePending_.load(std::memory_order_acquire) == 0) {
            pendingProfile_ = currentProfile_;
            profilePending_.store(1, std::memory_order_release);
        }
        restoreRequested_.store(1, std::memory_order_release);
    }
    rebuildState_.store(3, std::memory_order_release);
}

std::int32_t FenoForOxl::statusCode(std::int64_t nowMs) const noexcept {
    if (worker_.analysing.load(std::memory_order_acquire) != 0) return kAnalyzing;
    if (worker_.capturing.load(std::memory_order_acquire) != 0) return kHearing;
    const std::int32_t s = std::clamp(parameterInt(kStyleHost), 0, kStyleCount - 1);
    if (worker_.slotInDesign.load(std::memory_order_acquire) == s) return kMixing;
    const std::uint32_t readyMask = designs_.readyMask.load(std::memory_order_acquire);
    const bool ready = (readyMask >> s) & 1u;
    const std::int64_t failureMs = designs_.failureMs.load(std::memory_order_acquire);
    if (failureMs != 0) return (ready && nowMs - failureMs >= kFailureShownMs) ? kFirstMixedStatus + s : kNoVocalFound;
    if (ready) return kFirstMixedStatus + s;
    const bool slotFailed = (designs_.failedMask.load(std::memory_order_acquire) >> s) & 1u;
    if (worker_.takeReady.load(std::memory_order_acquire) != 0 && !slotFailed) return kMixing;
    return readyMask != 0 ? kListenAgain : kPressListen;
}

void FenoForOxl::publishStatus(std::int64_t nowMs) {
    const std::int32_t code = statusCode(nowMs);
    if (code != parameterInt(kStatusHost)) setParameterAndNotify(kStatusHost, static_cast<float>(code));

    float progress = 0.0f;
    if (code == kHearing)
        progress = std::clamp(recorder_.heardSeconds.load(std::memory_order_acquire) / kHeardSpanSeconds, 0.0f, 1.0f);
    else if (code == kAnalyzing || code == kMixing || code >= kFirstMixedStatus)
        progress = 1.0f;
    // Whole seconds of the 30 s take (std::round: halves away from zero).
    const float shown = std::round(progress * kHeardSpanSeconds) / kHeardSpanSeconds;
    if (std::fabs(plainValue(kHeardHost) - shown) > kHeardStep) setParameterAndNotify(kHeardHost, shown);
}

}  // namespace oxl
