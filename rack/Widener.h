#pragma once
// Placeholder for the widener (module 8, "wid_*"): passes audio through; 20 ms fade. Keeps the
// effects-level target the rack hands it.
#include "rack/PlaceholderModule.h"

namespace qm::suite {
class Widener : public PlaceholderModule<20000> {
public:
    float effectsLevel = 1.0f;  // target of the wet level, 0..1
    void setEffectsLevel(float level) noexcept { effectsLevel = level; }
};
}  // namespace qm::suite
