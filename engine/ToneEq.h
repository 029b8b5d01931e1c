#pragma once
// The three tone bands after the compressors, where the designer also places ring notches.
#include "engine/BandedEq.h"

namespace qm {

class ToneEq : public BandedEq<3> {};

}  // namespace qm
