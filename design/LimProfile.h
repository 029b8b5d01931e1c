#pragma once
// The landing's view of a take against a peak limiter it does not render: 1 ms segments of sample
// peak and K-weighted power, from which the gated loudness after a gain and a simulated limiter
// (instant attack with one segment of look-ahead, 80 ms release) follows without another pass over
// the samples.
#include <vector>

namespace qm {

struct LimProfile {
    std::vector<float> peaks;         // per segment, largest |x|
    std::vector<float> meanSquares;   // per segment, mean of the K-weighted squares
    double segmentSeconds = 0.001;
    int segmentsPer100Ms = 100;       // at least 1

    // Gated loudness (LUFS) of the take gained by `gainDb` through the simulated limiter at `ceilingDb`.
    float limitedLoudness(float gainDb, float ceilingDb) const;
};

// Segments of lround(0.001 x rate) samples (8 when that is below 9); a partial last segment is dropped.
LimProfile limProfile(const std::vector<float>& take, double rateHz);
// The same with the take's K-weighted copy (kWeightTake) given.
LimProfile limProfile(const std::vector<float>& take, const std::vector<float>& kWeighted, double rateHz);

}  // namespace qm
