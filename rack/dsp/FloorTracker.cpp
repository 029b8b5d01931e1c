/*
 * Turns successive block levels into a noise-floor estimate by filing stable levels into a ring of
 * slot minima. Each update then lets the lowest minimum establish, lower or raise the floor. The
 * ring and its counters carry over between calls, so blocks must arrive in time order.
 */
#include "rack/dsp/FloorTracker.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace qm {

void FloorTracker::emptySlots() noexcept {
    for (float& m : slotMinDb_) m = kNoLimit;
    currentSlotMinDb_ = kNoLimit;
    slotIndex_ = 0;
    blocksInSlot_ = 0;
    stableCount_ = 0;
}

void FloorTracker::clear() noexcept {
    emptySlots();
    floorDb_ = kEmptyFloorDb;
    valid_ = false;
    heldDb_ = kEmptyLevelDb;
    lastDb_ = kEmptyLevelDb;
}

float FloorTracker::candidateDb() const noexcept {
    float lowest = currentSlotMinDb_;
    // Empty slots hold +inf, so right after emptySlots() the candidate is +inf and cannot pull a
    // valid floor down.
    for (float m : slotMinDb_) lowest = std::min(lowest, m);
    return lowest + 1.0f;
}

bool FloorTracker::update(float x, float riseBelowDb) noexcept {
    if (x != x) return false;  // a level that is not a number is no block at all
    const float previous = lastDb_;
    lastDb_ = x;
    if (x < kSilenceDb) return false;  // digital silence

    // Silent blocks also set lastDb_, so going from -120 to -60 is a 60 dB jump and that block
    // stays out of the slots.
    if (std::fabs(x - previous) <= kStableDeltaDb) {
        currentSlotMinDb_ = std::min(currentSlotMinDb_, x);
        if (stableCount_ < INT_MAX) ++stableCount_;
        if (++blocksInSlot_ >= variant_.blocksPerSlot) {
            slotMinDb_[slotIndex_] = currentSlotMinDb_;
            currentSlotMinDb_ = kNoLimit;
            slotIndex_ = (slotIndex_ + 1) % kSlots;
            blocksInSlot_ = 0;
        }
    }
    heldDb_ = x > heldDb_ ? x : heldDb_ - kHeldDecayDb;

    const float candidate = candidateDb();
    if (valid_) {
        if (candidate < floorDb_) {
            floorDb_ += (candidate - floorDb_) * 0.5f;
        } else if (stableCount_ >= kSlots * variant_.blocksPerSlot && candidate < riseBelowDb) {
            // Capped at the candidate: with a 0.3 dB step, floor -60 and candidate -59.9 give
            // -59.9.
            floorDb_ = std::min(floorDb_ + variant_.riseStepDb, candidate);
        }
    } else if (stableCount_ >= variant_.establishStableBlocks &&
               (heldDb_ - candidate > variant_.establishGapDb || stableCount_ >= variant_.establishAnywayBlocks)) {
        floorDb_ = candidate;
        valid_ = true;
    }
    return true;
}

}  // namespace qm
