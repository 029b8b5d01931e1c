#pragma once
// Long-term statistics of the active input as the input analyser keeps them; floats 0..9 of the
// learned profile, in this order.
namespace qm {

struct InputStats {
    float activeSeconds = 0.0f;    // seconds of input judged as voice
    float meanLevelDb = -100.0f;   // mean level of the active blocks
    float peakLevelDb = -100.0f;   // 95th percentile of block peaks
    float floorDb = -120.0f;       // tracked noise floor
    float bandLevelDb[6] = {};     // levels at 126, 316, 1000, 3162, 6708, 12000 Hz relative to the mean
};
static_assert(sizeof(InputStats) == 10 * sizeof(float));

}  // namespace qm
