#include "support/LockCounter.h"

#include <dlfcn.h>
#include <pthread.h>

#if defined(__SANITIZE_THREAD__)
#define FENO_NO_LOCK_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FENO_NO_LOCK_HOOKS 1
#endif
#endif

namespace {
// Initial-exec TLS in the executable: reading it never allocates or locks (no recursion).
__thread int tArmed __attribute__((tls_model("initial-exec"))) = 0;
__thread std::size_t tCount __attribute__((tls_model("initial-exec"))) = 0;
__thread std::size_t tTries __attribute__((tls_model("initial-exec"))) = 0;
}  // namespace

#ifndef FENO_NO_LOCK_HOOKS
namespace {
inline void note() noexcept {
    if (tArmed > 0) ++tCount;
}

// The next definition after the executable's: libc's (or a sanitizer's interceptor). Looked up on
// first use, since static constructors of other files may lock before this file's run.
template <class Fn>
Fn next(const char* name) noexcept {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
using LockFn = int (*)(pthread_mutex_t*);
using WaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*);
using TimedWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
using ClockWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
}  // namespace

extern "C" {
__attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
    static const LockFn real = next<LockFn>("pthread_mutex_lock");
    note();
    return real(m);
}
__attribute__((visibility("default"))) int pthread_mutex_trylock(pthread_mutex_t* m) noexcept {
    static const LockFn real = next<LockFn>("pthread_mutex_trylock");
    note();
    if (tArmed > 0) ++tTries;
    return real(m);
}
__attribute__((visibility("default"))) int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    // The versioned lookup: an unversioned one may find the old condition-variable ABI.
    static const WaitFn real = reinterpret_cast<WaitFn>(dlvsym(RTLD_NEXT, "pthread_cond_wait", "GLIBC_2.3.2"));
    note();
    return (real ? real : next<WaitFn>("pthread_cond_wait"))(c, m);
}
__attribute__((visibility("default"))) int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m,
                                                                  const struct timespec* t) {
    static const TimedWaitFn real =
        reinterpret_cast<TimedWaitFn>(dlvsym(RTLD_NEXT, "pthread_cond_timedwait", "GLIBC_2.3.2"));
    note();
    return (real ? real : next<TimedWaitFn>("pthread_cond_timedwait"))(c, m, t);
}
// What std::condition_variable's timed waits on the steady clock use.
__attribute__((visibility("default"))) int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m,
                                                                  clockid_t clock, const struct timespec* t) {
    static const ClockWaitFn real = next<ClockWaitFn>("pthread_cond_clockwait");
    note();
    return real(c, m, clock, t);
}
}
#endif

namespace test {
LockCounter::LockCounter() : start_(tCount), tryStart_(tTries) { ++tArmed; }
LockCounter::~LockCounter() { --tArmed; }
std::size_t LockCounter::count() const { return tCount - start_; }
std::size_t LockCounter::tryLocks() const { return tTries - tryStart_; }
bool LockCounter::available() {
#ifdef FENO_NO_LOCK_HOOKS
    return false;
#else
    return true;
#endif
}
}  // namespace test
