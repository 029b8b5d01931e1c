#pragma once
// The designed corrective EQ: bands "Low", "Body", "Mud", "Box", "Presence", "Air".
#include "engine/BandedEq.h"

namespace qm {

class CorrectiveEq : public BandedEq<6> {
public:
    CorrectiveEq() noexcept {
        for (int i = 0; i < kBands; ++i) current_[i] = target_[i] = restBand();
    }
};

}  // namespace qm
