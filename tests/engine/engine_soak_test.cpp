// The engine under random call sequences (a short soak; tests/slow/ holds the long one), and the lock
// counter the soak relies on.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/EngineSoak.h"
#include "support/LockCounter.h"

namespace {

// A zero count means nothing unless the counter sees what it claims to: every entry point, on this
// thread only.
TEST(LockCounter, CountsLocksTryLocksAndWaitsOnThisThreadOnly) {
    if (!test::LockCounter::available()) GTEST_SKIP() << "the thread sanitizer owns the pthread entry points";
    std::mutex m;
    std::condition_variable cv;
    test::LockCounter locks;
    { std::lock_guard<std::mutex> g(m); }
    EXPECT_EQ(locks.count(), 1u);
    EXPECT_EQ(locks.tryLocks(), 0u);
    ASSERT_TRUE(m.try_lock());
    m.unlock();
    EXPECT_EQ(locks.count(), 2u);
    EXPECT_EQ(locks.tryLocks(), 1u);  // told apart: the audio thread may try, never wait
    {
        std::unique_lock<std::mutex> g(m);  // 3
        cv.wait_for(g, std::chrono::microseconds(10));  // 4: the wait (it may relock inside libc, uncounted)
    }
    EXPECT_GE(locks.count(), 4u);
    const std::size_t before = locks.count();
    std::thread other([&m] { std::lock_guard<std::mutex> g(m); });
    other.join();
    // The thread's start and join may lock inside libc, which the counter does not see; the other
    // thread's own lock is not this thread's.
    EXPECT_EQ(locks.count(), before);
}

struct SoakCase {
    std::uint32_t seed;
    double rateHz;
    bool light;
};

TEST(EngineSoak, RandomCallsStayFiniteWithoutAllocatingOrLocking) {
    const SoakCase cases[] = {{101u, 48000.0, false}, {102u, 44100.0, true}, {103u, 96000.0, false}};
    for (const SoakCase& c : cases) test::runEngineSoak({c.seed, 2000, c.rateHz, c.light});
}

}  // namespace
