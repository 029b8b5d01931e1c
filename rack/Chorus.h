#pragma once
// Placeholder for the chorus (module 7, "cho_*"): passes audio through; 20 ms fade; keeps the
// effects level the rack hands it.
#include "rack/PlaceholderModule.h"

namespace qm::suite {
class Chorus : public WetPlaceholderModule<20000> {};
}  // namespace qm::suite
