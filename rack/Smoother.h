#pragma once
// Placeholder for the smoother (module 4, "smooth_*"): passes audio through; 15 ms fade.
#include "rack/PlaceholderModule.h"

namespace qm::suite {
class Smoother : public PlaceholderModule<15000> {};
}  // namespace qm::suite
