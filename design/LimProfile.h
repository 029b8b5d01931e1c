#pragma once
// The landing's view of a take against a peak limiter it does not render: 1 ms segments of sample
// peak and K-weighted power, from which the gated loudness after a gain and a simulated limiter
// (instant attack with one segment of look-ahead, 80 ms release) follows without another pass over
// the samples.
#include <cstdint>
#include <utility>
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

// The largest 8x-interpolated peak of `take`, as the safety limiter's detector reads it (its true
// peak), found around the segments of `profile` (the take's own) that could hold one above
// `samplePeak`, the take's largest |x|. A sample peak that is 0, infinite or NaN comes back as it is.
float takeTruePeak(const std::vector<float>& take, const LimProfile& profile, float samplePeak, double rateHz);

// The same profile made a piece at a time from the take's samples and their K-weighted values, for a
// take weighed elsewhere; it also finds the take's peak on the way.
class LimProfileMaker {
public:
    // count: the take's length, if known, to size the profile at once.
    explicit LimProfileMaker(double rateHz, std::int64_t count = 0);
    // The next n samples of the take and their K-weighted values.
    void add(const float* samples, const float* weighted, std::int64_t n);
    // The largest |x| of all samples added, a partial last segment's too (a NaN never wins; 0 for none).
    float peak() const noexcept;
    LimProfile finish() noexcept { return std::move(p_); }

private:
    template <class Weighted>
    void feed(const float* samples, std::int64_t n, Weighted&& weighted);
    friend LimProfile limProfile(const std::vector<float>& take, double rateHz);

    LimProfile p_;
    std::int64_t segment_ = 0;  // samples per segment; 0: no usable rate, no segments
    std::int64_t filled_ = 0;   // of the segment under way
    float segmentPeak_ = 0.0f;
    double sum_ = 0.0;
    float peak_ = 0.0f;         // of the finished segments (of every sample without segments)
};

}  // namespace qm
