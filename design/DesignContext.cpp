#include "design/DesignContext.h"

namespace qm {

bool DesignCancel::requested() const {
    if (!alive) return false;
    if (alive->load(std::memory_order_acquire) == 0) return true;
    if (!generation) return false;
    // The flag is cleared under the guard before the object goes: while it is seen set under the
    // guard, the generation is still there to read.
    std::unique_lock<std::mutex> lock;
    if (guard) lock = std::unique_lock<std::mutex>(*guard);
    if (alive->load(std::memory_order_acquire) == 0) return true;
    return generation->load(std::memory_order_acquire) != startGeneration;
}

bool DesignCancel::poll(const void* cancel) { return static_cast<const DesignCancel*>(cancel)->requested(); }

void DesignCancel::check() const {
    if (requested()) throw DesignCancelled{};
}

}  // namespace qm
