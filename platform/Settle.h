#pragma once
// Settle rules: a change is acted on only after it has rested for a while, so that a host sweeping
// a control, or a button pressed and released quickly, costs one action, not dozens. Every function
// takes the current time so that callers (and tests) choose the clock; 0 is never a valid stamp.
#include <atomic>
#include <cstdint>

namespace oxl {

inline constexpr std::int64_t kButtonSettleMs = 150;        // buttons and preset choices
inline constexpr std::int64_t kEngineChoiceSettleMs = 250;  // "engine" before a rebuild
inline constexpr std::int64_t kIntentSettleMs = 600;        // design intents before a redesign
inline constexpr std::int64_t kDesignModeSettleMs = 1500;   // design mode before designs are dropped

enum class SettledChange : std::uint8_t {
    kNone,     // counter equals last seen
    kPending,  // moved, but the last change is younger than the settle time
    kUser,     // settled; a user's change (counter differs from the load baseline)
    kLoaded,   // settled; the value came from a state load (counter equals the baseline)
};

// The settle protocol over one change slot. The stamp is read after the counter (acquire), so it
// belongs to that change or a later one. On a settled change `lastSeen` takes the counter.
inline SettledChange takeSettledChange(const std::atomic<std::int32_t>& counter,
                                       const std::atomic<std::int64_t>& stampMs,
                                       const std::atomic<std::int32_t>& baseline, std::int32_t& lastSeen,
                                       std::int64_t nowMs) noexcept {
    const std::int32_t c = counter.load(std::memory_order_acquire);
    if (c == lastSeen) return SettledChange::kNone;
    if (nowMs - stampMs.load(std::memory_order_acquire) < kButtonSettleMs) return SettledChange::kPending;
    lastSeen = c;
    return c != baseline.load(std::memory_order_acquire) ? SettledChange::kUser : SettledChange::kLoaded;
}

// A wanted state that must differ from the one in force, unchanged, for `settleMs` before it is
// taken. A change of the wanted state restarts the wait; going back to the state in force cancels it.
// Returns true once, when the wait is over (the stamp is then cleared). `stampMs` 0: nothing pending.
inline bool settleWanted(std::int64_t& stampMs, std::int32_t& pending, std::int32_t wanted, std::int32_t inForce,
                         std::int64_t nowMs, std::int64_t settleMs) noexcept {
    if (wanted == inForce) {
        stampMs = 0;
        return false;
    }
    if (stampMs == 0 || pending != wanted) {
        stampMs = nowMs;
        pending = wanted;
        return false;
    }
    if (nowMs - stampMs < settleMs) return false;
    stampMs = 0;
    return true;
}

// A key (for example the packed design intents) that counts as rested once it has not changed for
// the settle time; it stays rested until it changes again.
struct RestingKey {
    std::int32_t key = 0;
    std::int64_t changedMs = 0;

    bool rested(std::int32_t newKey, std::int64_t nowMs, std::int64_t settleMs) noexcept {
        if (newKey != key) {
            key = newKey;
            changedMs = nowMs;
        }
        return nowMs - changedMs >= settleMs;
    }
};

}  // namespace oxl
