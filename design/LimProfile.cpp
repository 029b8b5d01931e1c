#include "design/LimProfile.h"

#include <algorithm>
#include <cmath>

#include "analysis/Loudness.h"
#include "platform/CancelPoint.h"
#include "rack/dsp/KWeighting.h"
#include "rack/dsp/TruePeakTable.h"

namespace qm {

namespace {
constexpr double kReleaseSeconds = 0.08;
constexpr std::int64_t kCancelSegments = 64;  // segments between cancel points
}  // namespace

LimProfileMaker::LimProfileMaker(double rateHz, std::int64_t count) {
    if (!(rateHz > 0.0) || !std::isfinite(rateHz)) return;
    long n = std::lround(std::min(0.001 * rateHz, 1.0e9));
    if (n < 9) n = 8;
    p_.segmentSeconds = static_cast<double>(n) / rateHz;
    p_.segmentsPer100Ms = static_cast<int>(std::max(1L, std::lround(std::min(0.1 / p_.segmentSeconds, 1.0e9))));
    segment_ = n;
    if (count > 0) {
        p_.peaks.reserve(static_cast<std::size_t>(count / n));
        p_.meanSquares.reserve(static_cast<std::size_t>(count / n));
    }
}

// The segments' peaks of the samples and mean squares of `weighted(i)`, which they ask for in order,
// sample by sample; a segment's sums run on across the pieces.
template <class Weighted>
void LimProfileMaker::feed(const float* samples, std::int64_t n, Weighted&& weighted) {
    if (segment_ == 0) {
        for (std::int64_t i = 0; i < n; ++i) peak_ = std::max(peak_, std::fabs(samples[i]));
        return;
    }
    // The running sums in locals, so that they stay in registers.
    float peak = segmentPeak_;
    double sum = sum_;
    std::int64_t filled = filled_;
    for (std::int64_t i = 0; i < n;) {
        const std::int64_t end = std::min(n, i + segment_ - filled);
        filled += end - i;
        for (; i < end; ++i) {
            peak = std::max(peak, std::fabs(samples[i]));
            const float w = weighted(i);
            sum += static_cast<double>(w) * w;
        }
        if (filled < segment_) break;
        if (p_.peaks.size() % kCancelSegments == 0) oxl::cancelPoint();
        p_.peaks.push_back(peak);
        p_.meanSquares.push_back(static_cast<float>(sum / static_cast<double>(segment_)));
        peak_ = std::max(peak_, peak);
        peak = 0.0f;
        sum = 0.0;
        filled = 0;
    }
    segmentPeak_ = peak, sum_ = sum, filled_ = filled;
}

void LimProfileMaker::add(const float* samples, const float* weighted, std::int64_t n) {
    feed(samples, n, [&](std::int64_t i) { return weighted[i]; });
}

float LimProfileMaker::peak() const noexcept { return std::max(peak_, segmentPeak_); }

LimProfile limProfile(const std::vector<float>& take, double rateHz) {
    const auto count = static_cast<std::int64_t>(take.size());
    LimProfileMaker maker(rateHz, count);
    if (maker.segment_ == 0) return LimProfile{};
    // K-weighted as the segments go: no weighted copy of the take, and the segments' sums overlap the
    // filter's recurrence.
    KWeighting k;
    k.prepare(rateHz);
    maker.feed(take.data(), count, [&](std::int64_t i) { return k.process(take[static_cast<std::size_t>(i)]); });
    return maker.finish();
}

float LimProfile::limitedLoudness(float gainDb, float ceilingDb) const {
    const double g = std::pow(10.0, static_cast<double>(gainDb) / 20.0);
    const double c = std::pow(10.0, static_cast<double>(ceilingDb) / 20.0);
    const double r = std::exp(-segmentSeconds / kReleaseSeconds);
    const int group = std::max(1, segmentsPer100Ms);
    double m = 1.0;
    double sum = 0.0;
    int inGroup = 0;
    std::vector<double> blocks;
    blocks.reserve(peaks.size() / static_cast<std::size_t>(group) + 1);
    for (std::size_t j = 0; j < peaks.size(); ++j) {
        const double ahead = j + 1 < peaks.size() ? peaks[j + 1] : 0.0;
        const double p = g * std::max(static_cast<double>(peaks[j]), ahead);
        const double wanted = p > c ? c / p : 1.0;
        if (wanted < m) m = wanted;
        else m += (wanted - m) * (1.0 - r);
        sum += m * m * g * g * meanSquares[j];
        if (++inGroup == group) {
            blocks.push_back(sum / group);
            sum = 0.0;
            inGroup = 0;
        }
    }
    return gatedLoudness(blocks);
}

// Only the frames within 12 of a segment loud enough to hold a peak over the sample peak are
// interpolated: no interpolated value passes its 24-frame window's peak by more than the table's
// largest gain.
float takeTruePeak(const std::vector<float>& take, const LimProfile& profile, float samplePeak, double rateHz) {
    if (!(samplePeak > 0.0f) || !std::isfinite(samplePeak)) return samplePeak;
    const TruePeakTable& table = TruePeakTable::instance();
    const auto count = static_cast<std::int64_t>(take.size());
    const auto segments = static_cast<std::int64_t>(profile.peaks.size());
    const std::int64_t segment =
        segments > 0 ? std::max<std::int64_t>(1, std::llround(profile.segmentSeconds * rateHz)) : count;
    constexpr std::int64_t kReach = 12;  // frames a window reaches to either side of its centre
    constexpr int kRun = 64;
    float best = samplePeak;
    // Frames from .. to - 1: fed from 24 frames before, and 12 frames (zeros past the end) after.
    const auto around = [&](std::int64_t from, std::int64_t to) {
        from = std::max<std::int64_t>(from, 0);
        to = std::min(to, count);
        TruePeakState state;
        float in[kRun], out[kRun];
        for (std::int64_t i = std::max<std::int64_t>(from - 2 * kReach, 0); i < to + kTruePeakDelayFrames; i += kRun) {
            const int n = static_cast<int>(std::min<std::int64_t>(kRun, to + kTruePeakDelayFrames - i));
            for (int j = 0; j < n; ++j) in[j] = i + j < count ? take[static_cast<std::size_t>(i + j)] : 0.0f;
            truePeak8xRun(state, in, in, n, out, samplePeak);
            for (int j = 0; j < n; ++j)
                if (i + j - kTruePeakDelayFrames >= from && out[j] > best) best = out[j];
        }
    };
    const float floor = samplePeak / table.maxGain;
    for (std::int64_t s = 0; s < segments; ++s) {
        if (!(profile.peaks[static_cast<std::size_t>(s)] >= floor)) continue;
        // Loud neighbours run as one stretch.
        std::int64_t last = s;
        while (last + 1 < segments && profile.peaks[static_cast<std::size_t>(last + 1)] >= floor) ++last;
        around(s * segment - kReach, (last + 1) * segment + kReach);
        s = last;
    }
    if (segments * segment < count) around(segments * segment - kReach, count);  // the partial last segment
    return best;
}

}  // namespace qm
