#pragma once
// One dynamic EQ band; two instances sit around the compressors. The engine feeds it a 0 dB bell, so
// its filter acts only while its reduction is above 0.005 dB and passes the signal untouched otherwise.
#include "engine/BandedEq.h"

namespace qm {

class DynamicEqBand : public BandedEq<1> {};

}  // namespace qm
