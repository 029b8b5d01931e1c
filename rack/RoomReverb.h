#pragma once
// Placeholder for the room reverb (module 9, "room_*"): adds nothing to the block; 25 ms fade.
#include "rack/PlaceholderModule.h"

namespace qm::suite {
class RoomReverb : public PlaceholderModule<25000> {
public:
    // Adds the reverb of `send` into `block`; the stand-in adds nothing.
    void process(StereoBlock /*send*/, StereoBlock block, int frames) noexcept {
        PlaceholderModule::process(block, frames);
    }
};
}  // namespace qm::suite
