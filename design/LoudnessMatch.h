#pragma once
// Loudness match of the live block against the designed slot it was composed from (analysis thread):
// a preset laid over a design must not win a comparison by being louder, and the user's EQ strength
// ("tone") must not move the designed level. The take's excerpt is rendered through both blocks with
// the effect returns off, the design as designed and the live block at the user's EQ strength; the
// live block's output gain moves toward the design's loudness, at most 6 dB per match and within
// +-24 dB, and its level offsets are measured.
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
    std::shared_ptr<const Take> take;  // the excerpt is read from it (the caller checked its bounds)
    ChainSettings live;           // in and out: the adjusted live block
    ChainSettings slot;           // the designed slot of the live block's style
    ToneProfile tone;             // in and out: an invalid profile is replaced by the default voice target
    float referenceLufs = 0.0f;   // in and out: the slot's dry loudness, cached between matches
    DesignRequest design;         // the front panel at the job's start, for the level offsets
    EqRequest eq;
    bool recompute = true;        // the slot or its epoch changed: measure the reference again
    double hostRateHz = 48000.0;  // for the level offsets
    float designStateFlag = 1.0f; // below 0.5: the default voice target takes the alternate record
    bool spectral = true;         // the design mode in force for the take: the renders run the spectral stage
    bool lowLatency = false;      // the plug-in's low-latency switch, for the level offsets' renders
};

// The caller holds its lock of Life's mutex on entry and on return (also when an allocation fails
// and the exception leaves). Returns the alive flag read after relocking: false means the thread
// must end, touching nothing. The caller writes the live copy back and caches the reference.
bool matchLoudness(oxl::Life& life, std::unique_lock<std::mutex>& lock, LoudnessMatchJob& job);

// Floats 237-239 of the live block measured on the whole take: the voice's loudness (the take's
// active windows) with both switches on against that with the EQ, the effects or both off, at the
// user's panel (output at 0 dB) and user EQ, with the plug-in's low-latency switch. A switch whose
// chain reaches the safety limiter is heard once more at its offset. Without samples or voice the
// offsets stay.
void measureLevelOffsets(ChainSettings& live, const Take& take, const DesignRequest& panel, const EqRequest& eq,
                         bool spectral, bool lowLatency);

// Integrated loudness (LUFS, left channel alone) of a mono take rendered through a private chain with
// the effect returns off, driven as the designer's peak render drives it. A request given replaces
// the engine's default one. No samples: the loudness of an empty buffer (-100).
float renderDryLoudness(const ChainSettings& settings, const float* samples, std::int64_t count,
                        const DesignRequest* design, const EqRequest* eq, double rateHz, bool spectral);

// ---- test seams (no effect unless a test sets them) ----
// Called inside each match without Life's mutex: the first at the job's start, the second after the
// renders and the level offsets, before the relock (it may hold the job, or change what the caller
// finds when it writes back).
using LoudnessMatchSeam = void (*)(const LoudnessMatchJob&);
void setLoudnessMatchSeam(LoudnessMatchSeam seam) noexcept;
void setLoudnessMatchRenderedSeam(LoudnessMatchSeam seam) noexcept;
// Renders of samples made by renderDryLoudness in this process.
std::uint64_t dryLoudnessRenders() noexcept;

}  // namespace qm
