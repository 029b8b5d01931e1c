#include "design/TakeCheck.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/Percentile.h"
#include "analysis/SpectralStats.h"
#include "analysis/TakeMeasurements.h"
#include "design/DesignCache.h"
#include "design/GenreProfile.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

float clamp01(float x) noexcept { return std::clamp(x, 0.0f, 1.0f); }

constexpr float kNoEsses = -90.0f;          // essVsVoice reads -99 when it has nothing to judge
constexpr float kEssRangeDb = 3.0f;         // tame at the style's limit, not tame 3 dB above it
constexpr std::size_t kMinVoiceSamples = 1001;
constexpr double kPeakQuantile = 0.999;

// The 99.9th-percentile magnitude of the voice samples over the voice level; 99 with 1000 voice samples
// or fewer.
float peaksOverVoice(const TakeAnalysis& a, const float* x, std::int64_t count) {
    // Room for every sample at once: growing by copies would stall between two cancel points.
    std::vector<float> magnitudes;
    magnitudes.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        if ((i & 1023) == 0) oxl::cancelPoint();
        const std::int64_t h = frameOf(a, i);
        if (h != kNoFrame && isVoiceClass(a.frameClasses[static_cast<std::size_t>(h)]))
            magnitudes.push_back(std::fabs(x[i]));
    }
    if (magnitudes.size() < kMinVoiceSamples) return 99.0f;
    const float peak = pct::selectMagnitude(magnitudes, pct::quantileIndex(magnitudes.size(), kPeakQuantile));
    return 20.0f * std::log10(peak + 1e-9f) - a.voiceLevel;
}

// How clean the band under the lowest notes is: 0 with the level there 22 dB or less below the voice,
// 1 from 27 dB.
float underClean(const TakeAnalysis& a) {
    const float m = a.pitchMedian > 50.0f ? a.pitchMedian : 150.0f;
    const float low = a.pitchP5 > 50.0f ? std::max(a.pitchP5, 0.55f * m) : 0.8f * m;
    const float under = bandLevelAt(a.bandCentres, a.voiceSpectrum, std::max(0.55f * low, 45.0f));
    const float voice = bandLevelAt(a.bandCentres, a.toneSpectrum, std::max(low, 90.0f));
    return clamp01((voice - under - 22.0f) / 5.0f);
}

// What the check finds whatever the style: the esses and peaks against the voice and how mixed the
// take sounds (tame and finished stay at their defaults).
TakeCheck styleFreeCheck(const TakeAnalysis& analysis, const float* samples, std::int64_t count, double rateHz,
                         TakeDesignCache* kept) {
    TakeCheck check;
    check.essesVsVoice = essVsVoice(analysis, samples, count, rateHz, analysis.sibilanceFrequency);
    check.peaksOverVoice = peaksOverVoice(analysis, samples, count);
    bool clipped = false;
    if (kept && kept->flatTopsHeld) {
        clipped = kept->flatTopsFound;
    } else {
        float clipLevel = 0.0f, clipPercent = 0.0f;
        clipped = findFlatTops(analysis, samples, count, clipLevel, clipPercent, nullptr, rateHz);
        // The de-clip stage searches the take with its non-finite samples silenced: the same search
        // when it has none.
        if (kept && std::all_of(samples, samples + count, [](float x) { return std::isfinite(x); })) {
            kept->flatTopsFound = clipped;
            kept->flatTopLevel = clipLevel;
            kept->flatTopPercent = clipPercent;
            kept->flatTopsHeld = true;
        }
    }

    // Even dynamics: a moderate crest with no peaks far above the voice, and a narrow loudness spread.
    const float crest = analysis.crest;
    const float peakEven = clipped ? 0.0f
                                   : std::min(clamp01((crest - 10.0f) / 0.6f),
                                              clamp01((12.4f - check.peaksOverVoice) / 0.6f));
    const float crestEven = clamp01((12.6f - crest) / 0.8f);
    const float spreadEven = clamp01(6.0f - analysis.levelSpread);
    const float even = std::min({peakEven, crestEven, spreadEven});

    // A clean floor from 50 dB under the voice, dirty at 45 dB or less.
    const float floorClean = clamp01((analysis.voiceLevel - analysis.noiseLevel - 45.0f) / 5.0f);

    check.mixed = std::min({underClean(analysis), floorClean, even});
    return check;
}

}  // namespace

TakeCheck checkTake(const TakeAnalysis& analysis, const float* samples, std::int64_t count, int style,
                    double rateHz, TakeDesignCache* kept) {
    if (!samples || count < 1 || !analysis.valid) return TakeCheck{};
    TakeCheck check;
    if (kept && kept->takeCheckHeld) {
        check = kept->takeCheck;
    } else {
        check = styleFreeCheck(analysis, samples, count, rateHz, kept);
        if (kept) {
            kept->takeCheck = check;
            kept->takeCheckHeld = true;
        }
    }

    const float limitDb = trebleRow(style).t[GenreTreble::kEssVsVoiceDb];
    check.tame = check.essesVsVoice <= kNoEsses
                     ? 1.0f
                     : clamp01((limitDb + kEssRangeDb - check.essesVsVoice) / kEssRangeDb);
    check.finished = std::min(check.mixed, check.tame);
    return check;
}

}  // namespace qm
