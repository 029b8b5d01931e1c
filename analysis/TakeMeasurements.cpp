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

// Sections in cascade from rest over the take into out, each section's output rounded to float. A
// sample goes through every section before the next sample: each section's recurrence waits only on
// itself, so the sections run side by side.
template <std::size_t N>
void runCascade(const std::array<BiquadCoeffs, N>& c, const float* in, std::int64_t count, std::vector<float>& out) {
    std::array<BiquadState, N> states;
    out.clear();
    out.reserve(static_cast<std::size_t>(count));  // filled as it goes: the pages fault in between polls
    for (std::int64_t i = 0; i < count; ++i) {
        if ((i & 1023) == 0) oxl::cancelPoint();
        float v = in[i];
        for (std::size_t k = 0; k < N; ++k) v = states[k].process(c[k], v);
        out.push_back(v);
    }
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
    std::vector<float> energies(analysis.frameClasses.size(), 0.0f);
    if (analysis.hopSize <= 0 || analysis.fftSize <= 0 || !x) return energies;
    for (std::size_t p = 0; p < energies.size(); ++p) {
        oxl::cancelPoint();
        const std::int64_t begin = static_cast<std::int64_t>(p) * analysis.hopSize;
        const std::int64_t end = std::min(begin + analysis.fftSize, count);
        double sum = 0.0;
        for (std::int64_t k = begin; k < end; ++k) sum += static_cast<double>(x[k]) * x[k];
        energies[p] = static_cast<float>(sum);
    }
    return energies;
}

BiquadCoeffs essBandSection(double rateHz, float frequencyHz) {
    return designCookbookBiquad(kBiquadBandPass, rateHz, bandEdgeHz(rateHz, frequencyHz), kEssBandQ, 0.0);
}

std::vector<float> bandFilterTake(const float* take, std::int64_t count, double rateHz, float frequencyHz) {
    if (!usable(take, count, rateHz)) return {};
    const BiquadCoeffs band = essBandSection(rateHz, frequencyHz);
    std::vector<float> y;
    runCascade(std::array{band, band}, take, count, y);
    return y;
}

std::vector<float> sibBand(const TakeAnalysis& analysis, const float* take, std::int64_t count, double rateHz,
                           float frequencyHz) {
    const std::vector<float> band = bandFilterTake(take, count, rateHz, frequencyHz);
    return hopEnergies(analysis, band.data(), static_cast<std::int64_t>(band.size()));
}

float voiceFrameDb(const TakeAnalysis& analysis, const float* take, std::int64_t count, double rateHz) {
    if (!usable(take, count, rateHz)) return 0.0f;
    const BiquadCoeffs high = designCookbookBiquad(kBiquadHighPass, rateHz, std::min(0.4995 * rateHz, double(kVoiceLowHz)),
                                                   kRoundedButterworthQ, 0.0);
    const BiquadCoeffs low =
        designCookbookBiquad(kBiquadLowPass, rateHz, bandEdgeHz(rateHz, kVoiceHighHz), kRoundedButterworthQ, 0.0);
    std::vector<float> y;
    runCascade(std::array{high, high, low, low}, take, count, y);
    const std::vector<float> energies = hopEnergies(analysis, y.data(), count);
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
