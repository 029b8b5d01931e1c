#include "design/LimProfile.h"

#include <algorithm>
#include <cmath>

#include "analysis/Loudness.h"
#include "platform/CancelPoint.h"
#include "rack/dsp/KWeighting.h"

namespace qm {

namespace {

constexpr double kReleaseSeconds = 0.08;

// The profile's segments: peaks of the take and mean squares of `weighted(i)`, which the segments ask
// for in order, sample by sample (0, 1, 2, ... up to the last whole segment).
template <class Weighted>
LimProfile profileOf(const std::vector<float>& take, double rateHz, Weighted&& weighted) {
    LimProfile p;
    if (!(rateHz > 0.0) || !std::isfinite(rateHz)) return p;
    long n = std::lround(std::min(0.001 * rateHz, 1.0e9));
    if (n < 9) n = 8;
    p.segmentSeconds = static_cast<double>(n) / rateHz;
    p.segmentsPer100Ms = static_cast<int>(std::max(1L, std::lround(std::min(0.1 / p.segmentSeconds, 1.0e9))));
    const std::size_t segment = static_cast<std::size_t>(n);
    const std::size_t segments = take.size() / segment;
    p.peaks.resize(segments);
    p.meanSquares.resize(segments);
    for (std::size_t j = 0; j < segments; ++j) {
        if (j % 64 == 0) oxl::cancelPoint();
        float peak = 0.0f;
        double sum = 0.0;
        for (std::size_t i = j * segment; i < (j + 1) * segment; ++i) {
            peak = std::max(peak, std::fabs(take[i]));
            const float w = weighted(i);
            sum += static_cast<double>(w) * w;
        }
        p.peaks[j] = peak;
        p.meanSquares[j] = static_cast<float>(sum / static_cast<double>(segment));
    }
    return p;
}

}  // namespace

LimProfile limProfile(const std::vector<float>& take, double rateHz) {
    if (!(rateHz > 0.0) || !std::isfinite(rateHz)) return LimProfile{};
    // K-weighted as the segments go: no weighted copy of the take, and the segments' sums overlap the
    // filter's recurrence.
    KWeighting k;
    k.prepare(rateHz);
    return profileOf(take, rateHz, [&](std::size_t i) { return k.process(take[i]); });
}

LimProfile limProfile(const std::vector<float>& take, const std::vector<float>& weighted, double rateHz) {
    return profileOf(take, rateHz, [&](std::size_t i) { return weighted[i]; });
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

}  // namespace qm
