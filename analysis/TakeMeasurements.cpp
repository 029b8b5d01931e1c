#include "analysis/TakeMeasurements.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qm {

namespace {
constexpr float kMinimumPeak = 0.05f;       // about -26 dBFS: too quiet to have clipped
constexpr float kRunThreshold = 0.985f;     // a run stays within 1.5 % of the peak
constexpr float kFlatSpread = 0.006f;       // a flat top spreads by at most 0.6 % of the peak
constexpr float kClippedPercent = 0.03f;
constexpr std::size_t kClippedTops = 40;
constexpr float kLevelMargin = 0.995f;      // just under the clip level, so the repair reaches it
}  // namespace

bool findFlatTops(const TakeAnalysis& analysis, const float* take, std::int64_t count, float& levelOut,
                  float& percentOut, std::int32_t* topsOut, double rateHz) {
    levelOut = 0.0f;
    percentOut = 0.0f;
    if (!take || count <= 0 || !(rateHz > 0.0) || !std::isfinite(rateHz)) return false;
    if (static_cast<double>(count) < std::trunc(std::min(rateHz, 9.0e15))) return false;
    float peak = 0.0f;
    for (std::int64_t i = 0; i < count; ++i) {
        const float m = std::fabs(take[i]);
        if (m > peak) peak = m;  // NaN never compares greater
    }
    if (!(peak >= kMinimumPeak) || !std::isfinite(peak)) return false;

    const float threshold = kRunThreshold * peak;
    std::vector<float> levels;
    std::int64_t clipped = 0;
    std::int64_t i = 0;
    while (i < count) {
        const float first = take[i];
        if (!(std::fabs(first) >= threshold)) {
            ++i;
            continue;
        }
        const bool positive = first >= 0.0f;
        float lo = std::fabs(first);
        float hi = lo;
        std::int64_t j = i + 1;
        while (j < count && std::fabs(take[j]) >= threshold && (take[j] >= 0.0f) == positive) {
            lo = std::min(lo, std::fabs(take[j]));
            hi = std::max(hi, std::fabs(take[j]));
            ++j;
        }
        const std::int64_t length = j - i;
        if (length >= 2 && hi - lo <= kFlatSpread * peak) {
            levels.push_back(0.5f * (hi + lo));
            clipped += length;
        }
        i = j;
    }
    const double active = std::max(rateHz * static_cast<double>(analysis.activeSeconds), 1.0);
    const float percent = static_cast<float>(100.0 * static_cast<double>(clipped) / active);
    if (!(percent >= kClippedPercent) || levels.size() < kClippedTops) return false;
    std::sort(levels.begin(), levels.end());
    levelOut = kLevelMargin * levels[levels.size() / 2];
    percentOut = percent;
    if (topsOut) *topsOut = static_cast<std::int32_t>(levels.size());
    return true;
}

}  // namespace qm
