#include "design/LevelEstimates.h"

namespace qm {

float curveLevelChange(const ToneProfile&, const EqBandSpec*, const EqBandSpec*, int, std::uint32_t, bool,
                       double) noexcept {
    return 0.0f;
}

float saturationLevelChange(const ChainSettings&, int, float, float) noexcept { return 0.0f; }

float reverbResponse(float, float, float, float, float, float) noexcept { return 0.0f; }

float delayResponse(float, float, float, float) noexcept { return 0.0f; }

}  // namespace qm
