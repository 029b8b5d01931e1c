#pragma once
// Counts heap allocations made by the current thread while armed. The test binaries replace the
// global operator new/delete (and malloc through the interposer in the offline host), so a process
// call that allocates is caught without a profiler.
#include <cstddef>

namespace test {

class AllocCounter {
public:
    AllocCounter();   // arms counting on this thread
    ~AllocCounter();  // disarms
    std::size_t count() const;

private:
    std::size_t start_;
};

}  // namespace test
