#pragma once
// Counts heap allocations made by the current thread while armed, and the bytes it holds: live bytes
// (allocated less freed since arming) and the peak of the live bytes since arming. The test binaries replace the
// global operator new/delete (and malloc through the interposer in the offline host), so a process
// call that allocates is caught without a profiler. Also fails a chosen allocation on demand.
#include <cstddef>

namespace test {

class AllocCounter {
public:
    AllocCounter();   // arms counting on this thread
    ~AllocCounter();  // disarms
    std::size_t count() const;
    long long liveBytes() const;    // negative when the thread freed more than it allocated
    std::size_t peakBytes() const;  // highest live bytes above those held at arming

private:
    std::size_t start_;
    long long liveStart_;
    long long outerPeak_;
};

// Fault injection on the calling thread: the n-th allocation (1-based) from now on fails, once, as the
// allocator would fail it (std::bad_alloc; null from the nothrow forms). Counts every allocation of the
// thread, armed counter or not. Arm from inside a seam to reach a worker thread.
void armAllocationFailure(std::size_t nth);
// Ends the mode on this thread; returns the allocations seen since arming (the failed one included).
std::size_t disarmAllocationFailure();
// Whether the armed failure has happened on this thread.
bool allocationFailureFired();

}  // namespace test
