#pragma once
// One dynamic EQ band; two instances sit around the compressors.
#include "engine/BandedEq.h"

namespace qm {

class DynamicEqBand : public BandedEq<1> {};

}  // namespace qm
