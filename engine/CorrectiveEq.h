#pragma once
// The designed corrective EQ: bands "Low", "Body", "Mud", "Box", "Presence", "Air". Constructed (and
// prepared) with every band a 0 dB bell at 1 kHz, Q 1, off, without dynamics.
#include "engine/BandedEq.h"

namespace qm {

class CorrectiveEq : public BandedEq<6> {};

}  // namespace qm
