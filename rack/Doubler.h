#pragma once
// Placeholder for the doubler (module 6, "dbl_*"): passes audio through; 20 ms fade; keeps the
// effects level the rack hands it.
#include "rack/PlaceholderModule.h"

namespace qm::suite {
class Doubler : public WetPlaceholderModule<20000> {};
}  // namespace qm::suite
