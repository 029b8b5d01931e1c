#pragma once
// Placeholder for the softener (module 5, "soft_*"): passes audio through; 15 ms fade.
#include "rack/PlaceholderModule.h"

namespace qm::suite {
class Softener : public PlaceholderModule<15000> {};
}  // namespace qm::suite
