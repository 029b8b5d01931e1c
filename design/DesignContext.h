#pragma once
// What one design hands down its tone passes: the real-chain peak probe, the landing's
// once-per-design peak correction, the take check and the biquad fit grids. One explicit context per
// design instead of per-thread slots: designs on different threads never share one, and a library
// that hosts load and unload keeps no thread_local state.
#include <cstdint>

#include "design/TakeCheck.h"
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

struct DesignContext {
    ChainProbe probe;
    PassCache cache;
    TakeCheck takeCheck;     // how finished the take already sounds; the tone loop sets it per design
    FitGridCache fitGrids;   // for every biquad the stages design
};

}  // namespace qm
