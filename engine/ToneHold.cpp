#include "engine/ToneHold.h"

namespace qm {

void ToneHold::prepare(int channels, double rateHz) noexcept {
    channels_ = channels;
    rateHz_ = rateHz;
    targetDb = 0.0f;
    reachDb = 0.0f;
    gateDb = -45.0f;
    clear();
}

void ToneHold::clear() noexcept { gainDb_ = 0.0f; }

void ToneHold::process(StereoBlock /*block*/, int /*frames*/) noexcept {}

}  // namespace qm
