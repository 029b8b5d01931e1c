#pragma once
// The soft knee shared by every static gain curve (compressors, dynamic EQ bands and banks, de-essers):
// the part of a level's excess over the threshold that the curve's slope acts on. Inside the knee of
// width W around the threshold the excess bends as (over + W/2)^2 / (2W), which meets 0 at -W/2 and
// `over` at +W/2 with matching slope; W <= 0 is a hard knee. A NaN excess counts as none.

namespace qm {

inline float softKneeExcessDb(float overDb, float kneeDb) noexcept {
    if (!(kneeDb > 0.0f)) return overDb > 0.0f ? overDb : 0.0f;
    if (!(2.0f * overDb > -kneeDb)) return 0.0f;
    if (2.0f * overDb < kneeDb) {
        const float t = overDb + 0.5f * kneeDb;
        return t * t / (2.0f * kneeDb);
    }
    return overDb;
}

// Reduction in dB of a curve of the given slope (1 - 1/ratio) at `overDb` above its threshold.
inline float softKneeReductionDb(float overDb, float kneeDb, float slope) noexcept {
    return slope * softKneeExcessDb(overDb, kneeDb);
}

}  // namespace qm
