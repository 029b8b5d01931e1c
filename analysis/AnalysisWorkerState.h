#pragma once
// What the analysis thread shares with the shell: the held take and the flags, counters and stamps
// through which the two meet. One per plug-in object (a member of FenoForOxl).
//
// The shell's change tracking keeps its per-slot "change counters", "change stamps", "baselines"
// and "last seen" copies here, as editCounters, editStampsMs, editBaselines and handledCounters.
// Likewise the shell's "take-held" flag is takeReady, its "state-reset request" dropTakeRequest,
// its "loudness-match request" matchRequest, its "slot in progress" slotInDesign, and its
// design-mode flag and stamp are fullDesign and modeChangeMs.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/TakeAnalysis.h"
#include "platform/Settle.h"

namespace qm {

// One captured take, shared by reference count between the worker state and the jobs that run on it.
struct Take {
    std::vector<float> samples;  // mono, at sampleRate
    TakeAnalysis analysis;
    double sampleRate = 48000.0;
    std::int64_t excerptStart = 0;
    std::int64_t excerptLength = 0;
    // The designer's take-invariant work, opaque here: made, read and released with the take on the
    // analysis thread only (under the design mutex).
    mutable std::shared_ptr<void> designCache;
};

// The three design intents, each -1..1 (host plain value * 0.01).
struct DesignIntents {
    float tone = 0.0f;
    float dens = 0.0f;
    float dist = 0.0f;
};

// Edit slots of the change tracking, in the order of the arrays below.
enum EditSlot : int { kEditListen = 0, kEditFindKey = 1, kEditCompPreset = 2, kEditRoomPreset = 3, kEditFxLevel = 4 };
inline constexpr int kEditSlots = 5;

struct AnalysisWorkerState {
    std::shared_ptr<Take> take;          // analysis thread only
    float matchReferenceLufs = 0.0f;     // analysis thread only
    std::int32_t matchKey = -1;          // analysis thread only
    // The last intents key seen and when it last changed (the intents key and its change time):
    // analysis thread only.
    oxl::RestingKey intentsRest;
    std::int64_t modeChangeMs = 0;       // analysis thread only; 0: no design-mode change pending
    std::uint8_t fullDesign = 0;         // analysis thread only; 1: designs run their spectral stage
    std::atomic<std::uint8_t> startPending{0};
    std::atomic<std::uint8_t> takeReady{0};
    std::atomic<std::uint8_t> dropTakeRequest{0};
    std::atomic<std::uint8_t> capturing{0};
    std::atomic<std::uint8_t> analysing{0};
    std::atomic<std::uint8_t> matchRequest{0};
    std::atomic<std::int32_t> slotInDesign{-1};
    std::array<std::atomic<std::int32_t>, kEditSlots> editCounters{};
    std::array<std::atomic<std::int32_t>, kEditSlots> editBaselines{};
    // Written before the counter's increment (release) and read after it (acquire). Atomic: a plain
    // 64-bit store can tear on 32-bit ARM.
    std::array<std::atomic<std::int64_t>, kEditSlots> editStampsMs{};
    std::array<std::int32_t, kEditSlots> handledCounters{};  // one owner per entry
};

static_assert(std::atomic<std::int64_t>::is_always_lock_free, "edit stamps must not take a lock");

}  // namespace qm
