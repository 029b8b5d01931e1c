/*
 * One process-wide slot pairs a job's scope with its thread, so deep loops reach the poll without
 * being passed it.
 */
#include "platform/CancelPoint.h"

#include <pthread.h>

#include <atomic>

namespace oxl {

namespace {

// The registered scope, dereferenced only by its owner thread; other threads read only the owner.
constinit std::atomic<CancelPointScope*> activeScope{nullptr};
constinit std::atomic<pthread_t> activeOwner{0};

}  // namespace

CancelPointScope::CancelPointScope(CancelPoll poll, const void* token) noexcept : poll_(poll), token_(token) {
    CancelPointScope* expected = nullptr;
    // If the slot is taken, registered_ stays false and the destructor leaves the slot alone.
    registered_ = activeScope.compare_exchange_strong(expected, this, std::memory_order_acq_rel);
    if (registered_) activeOwner.store(pthread_self(), std::memory_order_release);
}

CancelPointScope::~CancelPointScope() {
    if (!registered_) return;
    // Owner first: once the slot is free another thread may register, and clearing afterwards
    // would erase its owner.
    activeOwner.store(0, std::memory_order_release);
    activeScope.store(nullptr, std::memory_order_release);
}

void cancelPoint() {
    const pthread_t owner = activeOwner.load(std::memory_order_acquire);
    if (owner == 0 || !pthread_equal(owner, pthread_self())) return;
    CancelPointScope* scope = activeScope.load(std::memory_order_acquire);
    // Only the owner thread gets here, so calls_ needs no atomic; calls 1 to 3 return, the 4th
    // polls.
    if (!scope || ++scope->calls_ % CancelPointScope::kStride != 0) return;
    if (scope->poll_ && scope->poll_(scope->token_)) throw JobCancelled{};
}

}  // namespace oxl
