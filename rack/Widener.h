#pragma once
// Placeholder for the widener (module 8, "wid_*"): passes audio through; 20 ms fade; keeps the
// effects level the rack hands it.
#include "rack/PlaceholderModule.h"

namespace qm::suite {
class Widener : public WetPlaceholderModule<20000> {};
}  // namespace qm::suite
