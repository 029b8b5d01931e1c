#pragma once
// Counts the mutex locks, try-locks and condition waits the current thread makes while armed. The
// test binaries interpose pthread_mutex_lock and _trylock and pthread_cond_wait, _timedwait and
// _clockwait (std::mutex, std::condition_variable and everything else that goes through the pthread
// entry points reach them), so an audio-thread call that locks or waits is caught. Under TSan, which
// owns those entry points, nothing is interposed and available() is false.
#include <cstddef>

namespace test {

class LockCounter {
public:
    LockCounter();   // arms counting on this thread
    ~LockCounter();  // disarms
    LockCounter(const LockCounter&) = delete;
    LockCounter& operator=(const LockCounter&) = delete;
    std::size_t count() const;     // every lock, try-lock and wait
    std::size_t tryLocks() const;  // the try-locks among them (they never block)
    static bool available();

private:
    std::size_t start_;
    std::size_t tryStart_;
};

}  // namespace test
