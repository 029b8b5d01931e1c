#pragma once
// Minimum-statistics noise-floor tracker, run once per block on the block's level in dB. Stable
// blocks (within 4 dB of the one before) feed ten slots of minima; the floor is 1 dB above the
// quietest slot. It falls half way to a lower candidate at once, rises slowly and only after ten
// full slots of stable blocks, and is first set once a clear gap shows between the loudest recent
// level (the held level) and the candidate, or after a fixed amount of stable signal.
// The input analyser and the gate run it on 20 ms blocks, the hiss reducer on 100 ms blocks per band.
#include <limits>

namespace qm {

struct FloorTrackerVariant {
    int blocksPerSlot;          // stable blocks per slot (ten slots)
    int establishStableBlocks;  // first floor: at least this many stable blocks ...
    float establishGapDb;       // ... with the held level more than this above the candidate,
    int establishAnywayBlocks;  // or this many stable blocks whatever the gap
    float riseStepDb;           // per block, once ten slots of stable blocks were seen
};

// 20 ms blocks: a slot is 1 s of stable signal; first floor after 0.5 s with a 22 dB gap, or 8 s.
inline constexpr FloorTrackerVariant kVoiceFloorVariant{50, 25, 22.0f, 400, 0.06f};
// 100 ms blocks: a slot is 1 s; first floor after 0.5 s with a 12 dB gap, or 8 s.
inline constexpr FloorTrackerVariant kHissFloorVariant{10, 5, 12.0f, 80, 0.3f};

class FloorTracker {
public:
    static constexpr int kSlots = 10;
    static constexpr float kSilenceDb = -110.0f;   // blocks below this change only the last level
    static constexpr float kStableDeltaDb = 4.0f;  // |x - previous block| for a stable block
    static constexpr float kHeldDecayDb = 0.002f;  // per block
    static constexpr float kEmptyFloorDb = -120.0f;
    static constexpr float kEmptyLevelDb = -200.0f;
    static constexpr float kNoLimit = std::numeric_limits<float>::infinity();

    explicit FloorTracker(const FloorTrackerVariant& variant = kVoiceFloorVariant) noexcept : variant_(variant) {
        clear();
    }

    // Empties the slots and the stable count; the floor, its flag and the held and last levels stay.
    void emptySlots() noexcept;
    // Forgets everything: empty slots, floor -120 and not valid, held and last block level -200.
    void clear() noexcept;
    void setFloor(float floorDb, bool valid) noexcept {
        floorDb_ = floorDb;
        valid_ = valid;
    }
    void setHeldDb(float heldDb) noexcept { heldDb_ = heldDb; }

    // One block level in dB. Returns false, changing only the last block level, for a block below
    // -110 dB. The floor may rise only while the candidate lies below riseBelowDb (kNoLimit: always).
    bool update(float levelDb, float riseBelowDb) noexcept;

    float floorDb() const noexcept { return floorDb_; }
    bool floorValid() const noexcept { return valid_; }
    float heldDb() const noexcept { return heldDb_; }
    float lastBlockDb() const noexcept { return lastDb_; }
    int stableCount() const noexcept { return stableCount_; }
    // 1 dB above the quietest stable block of the current slot and the ten full slots; +inf when none.
    float candidateDb() const noexcept;

private:
    FloorTrackerVariant variant_;
    float slotMinDb_[kSlots] = {};
    float currentSlotMinDb_ = kNoLimit;
    int slotIndex_ = 0;
    int blocksInSlot_ = 0;
    int stableCount_ = 0;
    float heldDb_ = kEmptyLevelDb;
    float lastDb_ = kEmptyLevelDb;
    float floorDb_ = kEmptyFloorDb;
    bool valid_ = false;
};

}  // namespace qm
