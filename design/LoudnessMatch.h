#pragma once
// Loudness match of the live block against the designed slot it was composed from (analysis thread).
#include <cstdint>
#include <memory>
#include <mutex>

#include "analysis/AnalysisWorkerState.h"
#include "analysis/ToneProfile.h"
#include "engine/ChainRequests.h"
#include "engine/ChainSettings.h"
#include "platform/Life.h"

namespace qm {

// One match, on private copies: the job may run without Life's mutex.
struct LoudnessMatchJob {
    std::shared_ptr<const Take> take;
    ChainSettings live;           // in and out: the adjusted live block
    ChainSettings slot;           // the designed slot of the live block's style
    ToneProfile tone;
    float referenceLufs = 0.0f;   // in and out: the slot's dry loudness, cached between matches
    DesignRequest design;
    EqRequest eq;
    bool recompute = true;        // the slot or its epoch changed: measure the reference again
    double hostRateHz = 48000.0;
    float designStateFlag = 1.0f;
};

// The caller holds its lock of Life's mutex on entry and on return. Returns the alive flag read
// after relocking: false means the thread must end, touching nothing.
bool matchLoudness(oxl::Life& life, std::unique_lock<std::mutex>& lock, LoudnessMatchJob& job);

// ---- test seam: called with each job (no effect unless a test sets it) ----
using LoudnessMatchSeam = void (*)(const LoudnessMatchJob&);
void setLoudnessMatchSeam(LoudnessMatchSeam seam) noexcept;

}  // namespace qm
