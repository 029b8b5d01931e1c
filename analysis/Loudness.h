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

// The momentary windows of a take (400 ms every 100 ms, a running sum of K-weighted squares), each
// judged by its frames' classes: kept as `loose` when at least 70 % of them are voice classes, and as
// `strict` when half of them are also voiced or sibilant. The take comes a piece at a time, in order:
// add K-weights it here, into `weighted` when given (count samples, the caller keeps them) or else into a
// ring holding what the windows reach back to (at least the last 4096 samples, kept for copyWeighted
// also when there are no windows); addWeighted reads pieces already K-weighted in `weighted`.
// The window sums run in the loop that weighs the step after their window, which they do not read (both
// are serial recurrences bound by latency, so they overlap); every sum is the same operations in the
// same order however the take is fed and cut. No classes, no frame grid or less than a window: no window.
class ActiveWindows {
public:
    static constexpr std::int64_t kKept = 4096;  // the fewest weighted samples the ring keeps
    ActiveWindows(const TakeAnalysis& analysis, std::int64_t count, double rateHz, float* weighted = nullptr);
    void add(const float* samples, std::int64_t n);  // the next n samples of the take
    void addWeighted(std::int64_t n);                // the next n samples, already K-weighted in `weighted`
    // a.add(x, n) and b.add(y, n) in one loop, the two weightings side by side: for two measures through
    // their rings of takes as long at the same rate, fed alike so far (else one after the other).
    static void addTogether(ActiveWindows& a, const float* x, ActiveWindows& b, const float* y, std::int64_t n);
    // windows[j]->add(samples[j], n) for j < count (at most four) in one loop, as addTogether does two.
    static void addSideBySide(ActiveWindows* const* windows, const float* const* samples, int count, std::int64_t n);
    // The K-weighted samples from .. from + n of the take, out of what add has weighed and still keeps:
    // all of it in `weighted`, the last kKept at least in the ring.
    void copyWeighted(std::int64_t from, std::int64_t n, float* out) const;

    // Once the whole take is in: the power mean of the loose windows' loudnesses (-30 for none), and the
    // 90th minus 10th percentile of the strict ones within 25 LU of their median (6 with fewer than 8).
    float loudness() const;
    float spread() const;
    // Every window's loudness moved by db: the windows of the take times 10^(db / 20), up to the rounding
    // of weighing it again (the windows are chosen by the frames' classes, not by level).
    void shift(float db);
    const std::vector<float>& loose() const noexcept { return loose_; }
    const std::vector<float>& strict() const noexcept { return strict_; }

private:
    template <class Lanes>
    void run(Lanes& lanes, std::int64_t n);
    void judge(std::int64_t m, double sum);

    const TakeAnalysis& analysis_;
    std::int64_t count_ = 0;
    std::int64_t window_ = 0, step_ = 0;  // 0: no windows
    float* weighted_ = nullptr;
    std::vector<float> ring_;
    KWeighting weighting_;
    std::int64_t made_ = 0;  // samples taken so far
    std::int64_t next_ = 0;  // the next window to judge
    ActiveWindows* partners_[3] = {};  // the other streams while addTogether or addSideBySide runs
    double sum_ = 0.0;
    std::vector<float> loose_, strict_;
};

// The loudness of a take, K-weighted on the way: ActiveWindows::loudness.
float activeLoudness(const TakeAnalysis& analysis, const std::vector<float>& samples, double rateHz);

}  // namespace qm
