#include "analysis/TakeMeasurements.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "analysis/Percentile.h"
#include "platform/CancelPoint.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"

namespace qm {

namespace {
constexpr float kMinimumPeak = 0.05f;       // about -26 dBFS: too quiet to have clipped
constexpr float kRunThreshold = 0.985f;     // a run stays within 1.5 % of the peak
constexpr float kFlatSpread = 0.006f;       // a flat top spreads by at most 0.6 % of the peak
constexpr float kClippedPercent = 0.03f;
constexpr std::size_t kClippedTops = 40;
constexpr float kLevelMargin = 0.995f;      // just under the clip level, so the repair reaches it

constexpr double kEssBandQ = 1.0;
constexpr double kRoundedButterworthQ = 1.0 / 1.4142;
constexpr float kVoiceLowHz = 200.0f, kVoiceHighHz = 5000.0f;
constexpr std::size_t kMeasureMinVoicedFrames = 21;  // the voice level needs more than 20 voiced frames
constexpr std::size_t kMinSibilantFrames = 6;

// hopEnergies of a signal that next() makes sample by sample, in order, with no buffer: each window's
// sum runs in sample order as the samples arrive, the windows that overlap side by side. The take goes
// in stretches between window bounds (and polls), over which the same windows stay open: their sums
// stay in registers there, and the common case of two open windows runs as two chains in one loop.
template <class Next>
std::vector<float> streamHopEnergies(const TakeAnalysis& a, std::int64_t count, Next&& next) {
    const std::size_t hops = a.frameClasses.size();
    std::vector<float> energies(hops, 0.0f);
    if (a.hopSize <= 0 || a.fftSize <= 0) return energies;
    const std::int64_t hop = a.hopSize, window = a.fftSize;
    std::vector<double> sums(hops, 0.0);
    std::size_t open = 0, opened = 0;  // windows [open, opened) hold the current sample
    std::int64_t opens = 0, closes = window;  // where window `opened` begins and window `open` ends
    for (std::int64_t k = 0; k < count;) {
        if ((k & 1023) == 0) oxl::cancelPoint();
        for (; opened < hops && opens <= k; opens += hop) ++opened;
        for (; open < opened && closes <= k; closes += hop) ++open;
        // The stretch up to the next bound or poll.
        std::int64_t end = std::min(count, (k | 1023) + 1);
        if (opened < hops) end = std::min(end, opens);
        if (open < opened) end = std::min(end, closes);
        switch (opened - open) {
            case 0:
                for (; k < end; ++k) next();
                break;
            case 1: {
                double s0 = sums[open];
                for (; k < end; ++k) {
                    const float v = next();
                    s0 += static_cast<double>(v) * v;
                }
                sums[open] = s0;
                break;
            }
            case 2: {
                double s0 = sums[open], s1 = sums[open + 1];
                for (; k < end; ++k) {
                    const float v = next();
                    const double term = static_cast<double>(v) * v;
                    s0 += term;
                    s1 += term;
                }
                sums[open] = s0;
                sums[open + 1] = s1;
                break;
            }
            default:
                for (; k < end; ++k) {
                    const float v = next();
                    const double term = static_cast<double>(v) * v;
                    for (std::size_t p = open; p < opened; ++p) sums[p] += term;
                }
        }
    }
    for (std::size_t p = 0; p < hops; ++p) energies[p] = static_cast<float>(sums[p]);
    return energies;
}

// The hop energies of the take through sections in cascade from rest, each section's output rounded
// to float. A sample goes through every section before the next sample: each section's recurrence
// waits only on itself, so the sections run side by side.
template <std::size_t N>
std::vector<float> cascadeHopEnergies(const TakeAnalysis& a, const std::array<BiquadCoeffs, N>& c, const float* take,
                                      std::int64_t count) {
    std::array<BiquadState, N> states;
    std::int64_t i = 0;
    return streamHopEnergies(a, count, [&] {
        float v = take[i++];
        for (std::size_t k = 0; k < N; ++k) v = states[k].process(c[k], v);
        return v;
    });
}

// Tuning of the take's band filters: min(0.45 rate, f); the cookbook design then holds it within
// 5 Hz .. 0.4995 rate.
double bandEdgeHz(double rateHz, float frequencyHz) {
    return static_cast<double>(std::min(static_cast<float>(0.45 * rateHz), frequencyHz));
}

bool usable(const float* take, std::int64_t count, double rateHz) {
    return take && count > 0 && rateHz > 0.0 && std::isfinite(rateHz);
}

}  // namespace

std::vector<float> hopEnergies(const TakeAnalysis& analysis, const float* x, std::int64_t count) {
    if (!x) return std::vector<float>(analysis.frameClasses.size(), 0.0f);
    std::int64_t i = 0;
    return streamHopEnergies(analysis, count, [&] { return x[i++]; });
}

BiquadCoeffs essBandSection(double rateHz, float frequencyHz) {
    return designCookbookBiquad(kBiquadBandPass, rateHz, bandEdgeHz(rateHz, frequencyHz), kEssBandQ, 0.0);
}

std::vector<float> sibBand(const TakeAnalysis& analysis, const float* take, std::int64_t count, double rateHz,
                           float frequencyHz) {
    if (!usable(take, count, rateHz)) return std::vector<float>(analysis.frameClasses.size(), 0.0f);
    const BiquadCoeffs band = essBandSection(rateHz, frequencyHz);
    return cascadeHopEnergies(analysis, std::array{band, band}, take, count);
}

float voiceFrameDb(const TakeAnalysis& analysis, const float* take, std::int64_t count, double rateHz) {
    if (!usable(take, count, rateHz)) return 0.0f;
    const double highEdgeHz = std::min(0.4995 * rateHz, double(kVoiceLowHz));
    const BiquadCoeffs high = designCookbookBiquad(kBiquadHighPass, rateHz, highEdgeHz, kRoundedButterworthQ, 0.0);
    const BiquadCoeffs low =
        designCookbookBiquad(kBiquadLowPass, rateHz, bandEdgeHz(rateHz, kVoiceHighHz), kRoundedButterworthQ, 0.0);
    const std::vector<float> energies = cascadeHopEnergies(analysis, std::array{high, high, low, low}, take, count);
    std::vector<float> levels;
    for (std::size_t p = 0; p < energies.size(); ++p)
        if (analysis.frameClasses[p] == FrameClass::Voiced && energies[p] > 0.0f)
            levels.push_back(10.0f * std::log10(energies[p]));
    if (levels.size() < kMeasureMinVoicedFrames) return 0.0f;
    return pct::selectInPlace(levels, pct::lowerMiddleIndex(levels.size()));
}

float essVsVoice(const TakeAnalysis& analysis, const float* take, std::int64_t count, double rateHz,
                 float frequencyHz) {
    const float voiceDb = voiceFrameDb(analysis, take, count, rateHz);
    if (voiceDb == 0.0f) return -99.0f;
    return essVsVoice(analysis, voiceDb, sibBand(analysis, take, count, rateHz, frequencyHz));
}

float essVsVoice(const TakeAnalysis& analysis, float voiceDb, const std::vector<float>& energies) {
    if (voiceDb == 0.0f) return -99.0f;
    std::vector<float> levels;
    for (std::size_t p = 0; p < energies.size(); ++p)
        if (analysis.frameClasses[p] == FrameClass::Sibilant && energies[p] > 0.0f)
            levels.push_back(10.0f * std::log10(energies[p]));
    if (levels.size() < kMinSibilantFrames) return -99.0f;
    return pct::selectInPlace(levels, pct::p95Index(levels.size())) - voiceDb;
}

bool findFlatTops(const TakeAnalysis& analysis, const float* take, std::int64_t count, float& levelOut,
                  float& percentOut, std::int32_t* topsOut, double rateHz) {
    levelOut = 0.0f;
    percentOut = 0.0f;
    if (!take || count <= 0 || !(rateHz > 0.0) || !std::isfinite(rateHz)) return false;
    if (static_cast<double>(count) < std::trunc(std::min(rateHz, 9.0e15))) return false;
    float peak = 0.0f;
    for (std::int64_t i = 0; i < count; ++i) {
        if ((i & 1023) == 0) oxl::cancelPoint();
        const float m = std::fabs(take[i]);
        if (m > peak) peak = m;  // NaN never compares greater
    }
    if (!(peak >= kMinimumPeak) || !std::isfinite(peak)) return false;

    const float threshold = kRunThreshold * peak;
    std::vector<float> levels;
    std::int64_t clipped = 0;
    std::int64_t i = 0;
    while (i < count) {
        if ((i & 1023) == 0) oxl::cancelPoint();  // a run may step over one: a longer gap, no harm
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
