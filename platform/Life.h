#pragma once
// Liveness block of one plug-in object, shared by the object and its analysis thread through a
// shared pointer so that it outlives whichever of the two ends last. The destructor clears `alive`
// under the mutex; the analysis thread, which holds the mutex except around long jobs, sees it at
// its next check, sets `finished` as its last act and broadcasts.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace oxl {

struct Life {
    std::mutex mutex;
    std::condition_variable wake;
    // Written only under `mutex`; atomic so that a worker can check it without the mutex right
    // before it calls the host.
    std::atomic<std::uint8_t> alive{1};
    std::uint8_t finished = 0;  // under `mutex`

    bool isAlive() const noexcept { return alive.load(std::memory_order_acquire) != 0; }
};

}  // namespace oxl
