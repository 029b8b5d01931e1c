#pragma once
// The frame around one design on the analysis thread: designs are serialised across the whole
// process, run without the plug-in's Life mutex on private copies, and hand back a block for one
// style slot. Also the process-wide spectral switch the design passes obey.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "analysis/AnalysisHost.h"
#include "analysis/AnalysisWorkerState.h"
#include "design/DesignContext.h"
#include "engine/ChainRequests.h"
#include "engine/ChainSettings.h"
#include "platform/Life.h"

namespace qm {

ProbeRequest probeRequestFrom(const AnalysisHost& owner) noexcept;

// 1 while design passes run their spectral-cleanup stage (1 at load). Written under the design mutex.
std::atomic<std::uint8_t>& spectralSwitch() noexcept;

// One design of `slot` (0..4) with the caller's lock of Life's mutex held on entry and on return;
// released for the design itself. `intents` null: none. Sets `out` to the defaults first; an
// exception inside the design (an allocation failure) leaves it invalid, so the slot fails. The design
// is abandoned, also invalid, when the object starts closing or its slots' generation moves; the wait
// for the design mutex ends as soon as the object closes.
// Returns the alive flag read after relocking: false means the thread must end, touching nothing.
bool runDesignJob(AnalysisHost& owner, oxl::Life& life, std::unique_lock<std::mutex>& lock, int slot, bool preferred,
                  const DesignIntents* intents, ChainSettings& out);

// One style's design of a held take as the job runs it once the design mutex is held: the tone loop
// with the real-chain probe, three passes for the preferred slot and two for the others. The take's
// design cache is filled and used (analysis thread only). The spectral switch is the caller's; a
// cancel request unwinds it with DesignCancelled (null: nothing cancels).
ChainSettings designTakeSlot(const Take& take, int slot, bool preferred, const DesignIntents* intents,
                             double tempoBpm, const ProbeRequest& probe, DesignClock* clock = nullptr,
                             const DesignCancel* cancel = nullptr);

// ---- test seam (no effect unless a test sets it) ----
// Called inside each design, under the design mutex with Life released, after the design was made:
// it may wait, rewrite or invalidate the block, or throw.
struct DesignSeamContext {
    int slot;
    bool preferred;
    int passLimit;                  // 0: the default of three passes
    const DesignIntents* intents;   // null: none
    const ProbeRequest* probe;
    std::uint8_t spectral;          // the spectral switch as the design saw it
    ChainSettings* out;
};
using DesignTestSeam = void (*)(DesignSeamContext&);
void setDesignTestSeam(DesignTestSeam seam) noexcept;

}  // namespace qm
