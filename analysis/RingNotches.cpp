#include "analysis/RingNotches.h"

namespace qm {

// Interim until the finder exists: no hum, no ring.
int findRingNotches(const float*, std::int64_t, const std::vector<FrameClass>&, std::int32_t, NotchSpec*, int,
                    float& humHz, double) {
    humHz = 0.0f;
    return 0;
}

}  // namespace qm
