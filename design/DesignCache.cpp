/*
 * Gates each lookup of a take's lazily made cache behind one atomic flag, on from the start.
 */
#include "design/DesignCache.h"

#include <atomic>

#include "analysis/AnalysisWorkerState.h"

namespace qm {

namespace {
constinit std::atomic<bool> cachesOn{true};
}  // namespace

bool designCachesOn() noexcept { return cachesOn.load(std::memory_order_acquire); }
void setDesignCaches(bool on) noexcept { cachesOn.store(on, std::memory_order_release); }

// Switching off only hides a cache already made: the take keeps it, and it returns still filled
// once switched on.
TakeDesignCache* takeDesignCache(const Take& take) {
    if (!designCachesOn()) return nullptr;
    if (!take.designCache) take.designCache = std::make_shared<TakeDesignCache>();
    return static_cast<TakeDesignCache*>(take.designCache.get());
}

}  // namespace qm
