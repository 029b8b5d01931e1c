#pragma once
// Loudness after ITU-R BS.1770: K-weighting, gated integrated loudness and the momentary loudness of a
// take's active windows. LUFS = 10 log10(mean square of K-weighted samples) - 0.691. A stereo buffer's
// power per sample is the mean of its two channels' squares (not the BS.1770 sum), so a mono signal and
// the same signal on two channels read alike, 3.01 dB below a BS.1770 stereo meter. Offline, re-entrant,
// no state between calls. Too little audio gives the fixed fallbacks -100 LUFS, -30 LUFS and 6 LU.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/TakeAnalysis.h"
#include "rack/dsp/KWeighting.h"

namespace qm {

// The K-weighted take (same length; empty for an empty take).
std::vector<float> kWeightTake(const std::vector<float>& samples, double rateHz);
// The same into out[0..count), in pieces that are each a cancel point of a running design.
void kWeightInto(const float* samples, float* out, std::size_t count, double rateHz);

// Integrated loudness of count samples per channel; right may be null (mono). 100 ms blocks from the
// start, a last partial block dropped, then gatedLoudness.
float integratedLoudness(const float* left, const float* right, std::int64_t count, double rateHz);

// integratedLoudness fed piece by piece (same blocks, same sums): for a signal made a piece at a time.
class IntegratedLoudness {
public:
    IntegratedLoudness(double rateHz);
    void add(const float* left, const float* right, std::int64_t count);  // right null: mono
    float value() const;

private:
    KWeighting left_, right_;
    std::int64_t block_ = 0;  // samples per 100 ms block, 0: too low a rate
    std::int64_t seen_ = 0;
    std::int64_t filled_ = 0;
    double sum_ = 0.0;
    std::vector<double> powers_;
};

// BS.1770 gating of 100 ms block powers: 400 ms blocks at 75 % overlap, absolute gate -70 LUFS (strictly
// above), relative gate 10 LU below the absolute-gated mean. Fewer than 4 powers or nothing gated in: -100.
float gatedLoudness(const std::vector<double>& blockPowers);

// Momentary loudnesses (400 ms windows every 100 ms, running sum) of the windows whose frames are at
// least 70 % voice classes; strict also needs half of them voiced or sibilant.
void momentaryActive(const float* kWeighted, std::int64_t count, const TakeAnalysis& analysis,
                     std::vector<float>& out, bool strict, double rateHz);

// Power mean of the non-strict active momentary loudnesses of the take; -30 when no window counts.
float activeLoudness(const TakeAnalysis& analysis, const std::vector<float>& samples, double rateHz);
// The same for a take already K-weighted (kWeightTake), for a caller that needs the weighted take anyway.
float activeLoudnessOfWeighted(const TakeAnalysis& analysis, const std::vector<float>& kWeighted, double rateHz);

// 90th minus 10th percentile of the strict active momentary loudnesses within 25 LU of their median;
// 6 with fewer than 8 values.
float momentarySpread(const float* kWeighted, std::int64_t count, const TakeAnalysis& analysis, double rateHz);

// activeLoudnessOfWeighted and momentarySpread of one K-weighted take, from one pass over its windows.
void activeLoudnessAndSpread(const TakeAnalysis& analysis, const std::vector<float>& kWeighted, double rateHz,
                             float& loudness, float& spreadLu);

// kWeightInto(samples, weighted, count) and activeLoudnessOfWeighted of what it wrote, in one pass (the
// same values, faster than the two in turn).
float kWeightActiveLoudness(const float* samples, float* weighted, std::size_t count, const TakeAnalysis& analysis,
                            double rateHz);
// kWeightInto and activeLoudnessAndSpread of what it wrote, in one pass.
void kWeightActiveLoudnessAndSpread(const float* samples, float* weighted, std::size_t count,
                                    const TakeAnalysis& analysis, double rateHz, float& loudness, float& spreadLu);

// The momentary spread of a rendered take, K-weighted here: how much its loudness still moves, LU.
float loudnessSpread(const TakeAnalysis& analysis, const std::vector<float>& take, double rateHz);
// activeLoudness and loudnessSpread of one take from one pass, K-weighted on the way.
void activeLoudnessAndSpreadOfTake(const TakeAnalysis& analysis, const float* samples, std::int64_t count, double rateHz,
                                   float& loudness, float& spreadLu);

}  // namespace qm
