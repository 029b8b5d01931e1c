#pragma once
// What one design hands down its tone passes: the real-chain peak probe, the landing's
// once-per-design peak correction, the take check and the biquad fit grids. One explicit context per
// design instead of per-thread slots: designs on different threads never share one, and a library
// that hosts load and unload keeps no thread_local state.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "design/TakeCheck.h"
#include "platform/CancelPoint.h"
#include "engine/ChainRequests.h"
#include "engine/ChainSettings.h"
#include "rack/dsp/BiquadDesign.h"

namespace qm {

// The front panel as the real-chain probe hears it: output 0 dB, EQ on, FX on, design factor 0.5,
// then the user EQ as it stands, and whether the plug-in plays with low latency (its default: the
// rider without look-ahead lets peaks through that the full chain catches).
struct ProbeRequest {
    DesignRequest design;
    EqRequest eq;
    std::int32_t lowLatency = 1;
};
static_assert(sizeof(ProbeRequest) == 60 + 192 + 4, "the probe record is a design request, an EQ request and a switch");

// The peak in dBFS the real chain reaches for a take without its safety limiter.
using DryPeakProbe = float (*)(const ChainSettings& settings, const float* samples, std::int64_t count,
                               const ProbeRequest& record, double rateHz);

struct ChainProbe {
    DryPeakProbe peak = nullptr;          // null: nobody to ask, the landing keeps its estimate
    const ProbeRequest* record = nullptr;
};

// The landing asks the real chain once per design and reuses the correction in later passes.
struct PassCache {
    bool asked = false;
    float correctionDb = 0.0f;
};

// Why a design may stop early: its plug-in object closing (the alive flag cleared) or the designs it
// works for invalidated (the slots' generation moved since the job read it). The generation lives in
// the object, so it is read only under `guard` while `alive` is still set: the object outlives both.
// Without an alive flag nothing cancels (tests, benchmarks).
struct DesignCancel {
    std::mutex* guard = nullptr;
    const std::atomic<std::uint8_t>* alive = nullptr;
    const std::atomic<std::int32_t>* generation = nullptr;  // null: only the alive flag counts
    std::int32_t startGeneration = 0;

    bool requested() const;
    // Unwinds the design to its job's boundary, which hands back an invalid block.
    void check() const;
    // For oxl::CancelPointScope: the long loops below the stages ask through it.
    static bool poll(const void* cancel);
};

// Thrown by DesignCancel::check and by the cancel points of the loops a design runs.
using DesignCancelled = oxl::JobCancelled;

// The design's own stages and the tone loop's steps, for a per-stage time table.
enum DesignClockSlot : int {
    kClockStart, kClockNotches, kClockDeClip, kClockInputLoudness, kClockSpectral, kClockToneFit, kClockFrontEnd,
    kClockPlosive, kClockCorrectiveEq, kClockToneHold, kClockComp1, kClockComp2, kClockToneEq, kClockDeEsser,
    kClockSibilance, kClockSaturation, kClockTopBand, kClockLanding, kClockBreath, kClockReturns,
    kClockTakeCheck, kClockResidual, kClockScorecard, kClockSlots
};
inline constexpr const char* kDesignClockNames[kClockSlots] = {
    "start", "notches", "de-clip", "input loudness", "spectral", "tone fit", "front end", "plosive",
    "corrective eq", "tone hold", "comp 1", "comp 2", "tone eq", "de-esser", "sibilance bank", "saturation",
    "top band", "landing", "breaths", "returns", "take check", "tone residual", "scorecard"};

// Seconds spent per slot, summed over every pass; `now` is the caller's clock (the benchmark's CPU time).
struct DesignClock {
    double (*now)() = nullptr;
    double seconds[kClockSlots] = {};
};

// Runs step() and, with a clock given, adds its time to the slot.
template <class Step>
void clocked(DesignClock* clock, int slot, Step&& step) {
    if (!clock || !clock->now) {
        step();
        return;
    }
    const double start = clock->now();
    step();
    clock->seconds[slot] += clock->now() - start;
}

struct TakeDesignCache;
struct PassPrefix;

struct DesignContext {
    DesignCancel cancel;     // checked between stages and inside long loops
    ChainProbe probe;
    PassCache cache;
    TakeCheck takeCheck;     // how finished the take already sounds; the tone loop sets it per design
    FitGridCache fitGrids;   // for every biquad the stages design
    DesignClock* clock = nullptr;  // null: no time table (the plug-in)
    // design/DesignCache.h; null: computed afresh. The take's cache belongs to the samples and analysis
    // the design was handed; the prefix to one tone loop.
    TakeDesignCache* takeCache = nullptr;
    PassPrefix* prefix = nullptr;
    // Set by the tone loop: a pass leaves out its last two stages (the breaths and the effect returns),
    // which read only the pass's final take, its spectral stream and block floats nothing after them
    // touches, and render nothing into the take; the loop runs them once, for the pass it keeps
    // (designBreathsOfKept, designReturnsOfKept).
    bool lastStagesLater = false;
    // Called after each stage of a pass with the working take as the stages so far rendered it (a
    // stage-by-stage look from the bench tools); null in the plug-in.
    void (*stageTap)(void* user, int slot, const std::vector<float>& work, const ChainSettings& block) = nullptr;
    void* stageTapUser = nullptr;
};

}  // namespace qm
