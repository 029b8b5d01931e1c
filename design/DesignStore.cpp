#include "design/DesignStore.h"

#include <mutex>

#include "platform/MonotonicClock.h"

namespace qm {

void storeDesign(AnalysisHost& owner, int slot, const ChainSettings& design, std::int32_t generation) {
    if (slot < 0 || slot >= DesignSlots::kStyles) return;
    DesignSlots& d = owner.designs();
    std::lock_guard<std::mutex> lock(owner.settingsMutex());
    // A state load or a design-mode change since the job began: its take is no longer the one held.
    if (d.generation.load(std::memory_order_acquire) != generation) return;
    if (design.valid()) {
        d.slots[slot] = design;
        d.designFactor.store(0.5f, std::memory_order_release);
        d.designStateFlag.store(1.0f, std::memory_order_release);
        ++d.slotEpoch;
    } else {
        d.failedMask.fetch_or(1u << slot, std::memory_order_acq_rel);
        d.failureMs.store(oxl::monotonicMs(), std::memory_order_release);
    }
    owner.publishReadySlots();
}

}  // namespace qm
