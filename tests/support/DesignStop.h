#pragma once
// A design's stop on demand: its alive flag cleared at the n-th poll of the cancel points, and the
// polls counted, so a test can stop one design at any point of its job.
#include <atomic>
#include <cstdint>
#include <limits>

#include "design/DesignContext.h"

namespace test {

struct StopAtPoll {
    qm::DesignCancel cancel;
    std::atomic<std::uint8_t> alive{1};
    std::uint64_t stopAt = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t polls = 0;

    StopAtPoll() { cancel.alive = &alive; }
    StopAtPoll(const StopAtPoll&) = delete;
    StopAtPoll& operator=(const StopAtPoll&) = delete;

    // For oxl::CancelPointScope, with the StopAtPoll as its token.
    static bool poll(const void* self) {
        auto* s = static_cast<StopAtPoll*>(const_cast<void*>(self));
        if (++s->polls >= s->stopAt) s->alive = 0;
        return s->cancel.requested();
    }
};

}  // namespace test
