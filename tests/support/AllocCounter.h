#pragma once
// Counts heap allocations made by the current thread while armed, and the bytes it holds: live bytes
// (allocated less freed since arming) and the peak of the live bytes since arming. The test binaries replace the
// global operator new/delete (and malloc through the interposer in the offline host), so a process
// call that allocates is caught without a profiler.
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

}  // namespace test
