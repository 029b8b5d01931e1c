#pragma once
// What one design hands down its tone passes: the real-chain peak probe, the landing's
// once-per-design peak correction, the take check and the biquad fit grids. One explicit context per
// design instead of per-thread slots: designs on different threads never share one, and a library
// that hosts load and unload keeps no thread_local state.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "design/TakeCheck.h"
#include "platform/CancelPoint.h"
#include "engine/ChainRequests.h"
#include "engine/ChainSettings.h"
#include "rack/dsp/BiquadDesign.h"

namespace qm {

// The front panel as the real-chain probe hears it: output 0 dB, EQ on, FX on, design factor 0.5,
// then the user EQ as it stands.
struct ProbeRequest {
    DesignRequest design;
    EqRequest eq;
};
static_assert(sizeof(ProbeRequest) == 60 + 192, "the probe record is a design request and an EQ request");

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

struct DesignContext {
    DesignCancel cancel;     // checked between stages and inside long loops
    ChainProbe probe;
    PassCache cache;
    TakeCheck takeCheck;     // how finished the take already sounds; the tone loop sets it per design
    FitGridCache fitGrids;   // for every biquad the stages design
};

}  // namespace qm
