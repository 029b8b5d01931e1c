#include "design/DeEsserCalibration.h"

#include <algorithm>
#include <cmath>

#include "analysis/Percentile.h"
#include "analysis/SpectralStats.h"
#include "analysis/TakeMeasurements.h"
#include "design/BlockRender.h"
#include "design/GenreProfile.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/SplitBandDynamics.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

constexpr float kLookAheadMs = 0.8f;     // the chain's de-esser
constexpr float kRatio = 5.0f;
constexpr float kMaxRangeDb = 20.0f;
constexpr float kSplitPerDetector = 1.5f;  // the split sits a fifth below the detector
constexpr float kSplitCeilingHz = 8000.0f;
constexpr float kSplitFloorHz = 3000.0f;   // for every style but the first
constexpr float kSplitStep = 0.85f;
constexpr int kSplitMoves = 4;
constexpr int kThresholdSteps = 9;
constexpr int kVowelGuardSteps = 8;
constexpr float kVowelLossDb = 2.0f;
constexpr std::int64_t kDirectStride = 8;  // the direct threshold reads every 8th detector step
constexpr std::size_t kMinDirectValues = 21;
constexpr std::size_t kMinVowelHops = 11;

// The style index as float 172 holds it, truncated toward zero; 0 when it is not a number.
int styleIndex(const ChainSettings& s) noexcept {
    const float v = s[cs::kStyleIndex];
    return std::isfinite(v) ? static_cast<int>(std::clamp(v, -1000.0f, 1000.0f)) : 0;
}


}  // namespace

void splitEssBand(const std::vector<float>& x, double rateHz, float detectorHz, float splitHz,
                  std::vector<float>& below, std::vector<float>& above) {
    const double edge = std::min(0.45 * rateHz, static_cast<double>(splitHz));
    const BiquadCoeffs lowPass = designCookbookBiquad(kBiquadLowPass, rateHz, edge, 0.7071, 0.0);
    BiquadState state;
    // Filled as it goes, so the fresh pages fault in between the cancel points.
    std::vector<float> low, high;
    low.reserve(x.size());
    high.reserve(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        if ((i & 1023) == 0) oxl::cancelPoint();
        low.push_back(state.process(lowPass, x[i]));
        high.push_back(x[i] - low[i]);
    }
    const auto n = static_cast<std::int64_t>(x.size());
    below = bandFilterTake(low.data(), n, rateHz, detectorHz);
    above = bandFilterTake(high.data(), n, rateHz, detectorHz);
}

float percentileLevel(const TakeAnalysis& analysis, float voiceDb, const std::vector<float>& energies) {
    std::vector<float> levels;
    const std::size_t hops = std::min(energies.size(), analysis.frameClasses.size());
    for (std::size_t p = 0; p < hops; ++p)
        if (analysis.frameClasses[p] == FrameClass::Sibilant && energies[p] > 0.0f)
            levels.push_back(10.0f * std::log10(energies[p]));
    if (levels.size() <= 5) return -99.0f;
    return pct::selectInPlace(levels, pct::quantileIndex(levels.size(), 0.95)) - voiceDb;
}

float classBlockMedian(const TakeAnalysis& analysis, const std::vector<float>& values, std::int64_t blockSize,
                       FrameClass frameClass) {
    std::vector<float> picked;
    for (std::size_t j = 0; j < values.size(); ++j) {
        const std::int64_t centre = static_cast<std::int64_t>(j) * blockSize + blockSize / 2;
        if (classAt(analysis, centre) == frameClass && frameOf(analysis, centre) != kNoFrame)
            picked.push_back(values[j]);
    }
    return pct::quantile(picked, 0.5, 0.0f);
}

float searchDeEsser(DeEsserSearch& s, float thresholdDb) {
    ++s.calls;
    const ChainSettings& cfg = s.settings;
    SplitBandDynamics law;  // only its static curve and reduction timing are used
    law.prepare(1, s.rateHz, kLookAheadMs);
    law.configure(cfg[cs::kDeEsser], cfg[cs::kDeEsser + 1], thresholdDb, cfg[cs::kDeEsser + 3],
                  cfg[cs::kDeEsser + 4], true);

    const auto n = static_cast<std::int64_t>(s.take.size());
    const std::int64_t lead = s.lookAhead;
    std::fill(s.gain.begin(), s.gain.end(), 1.0f);
    // The reductions first (a running state), then their gains over whole pieces.
    for (std::int64_t i = 0; i < n; ++i) {
        if ((i & 1023) == 0) oxl::cancelPoint();
        const auto k = static_cast<std::size_t>(i);
        const float r = law.followReductionDb(law.wantedReductionDb(s.levelDb[k], s.weight[k]));
        if (i >= lead) s.gain[static_cast<std::size_t>(i - lead)] = r;
    }
    constexpr std::int64_t kPiece = 1 << 14;
    for (std::int64_t i = 0; i < n - lead; i += kPiece) {
        oxl::cancelPoint();
        cutDbToGainInPlace(s.gain.data() + i, static_cast<std::size_t>(std::min(kPiece, n - lead - i)));
    }

    // Ess-band energy per hop with the gain on the part above the split; the gain lost inside vowels
    // (a hop and both neighbours voiced).
    const TakeAnalysis& a = s.analysis;
    const std::size_t hops = a.frameClasses.size();
    std::vector<float> energies(hops, 0.0f);
    std::vector<float> vowelLossDb;
    const auto finishHop = [&](std::size_t p, double sum, double gainSum) {
        energies[p] = static_cast<float>(sum);
        const std::int64_t begin = static_cast<std::int64_t>(p) * a.hopSize;
        const std::int64_t end = std::min(begin + a.fftSize, n);
        const bool inVowel = p >= 1 && p + 1 < hops && a.frameClasses[p - 1] == FrameClass::Voiced &&
                             a.frameClasses[p] == FrameClass::Voiced && a.frameClasses[p + 1] == FrameClass::Voiced;
        if (inVowel && end > begin) {
            const double g = gainSum / static_cast<double>(end - begin);
            vowelLossDb.push_back(static_cast<float>(-20.0 * std::log10(std::max(g, 1e-6))));
        }
    };
    if (a.hopSize > 0 && a.fftSize == 2 * a.hopSize) {
        // Every sample lies in two hops: the later half of one and the first half of the next. Both
        // sums run side by side over it, each still in its own order from its own start.
        double openSum = 0.0, openGain = 0.0;  // the hop begun a half earlier
        for (std::size_t q = 0; q <= hops; ++q) {
            oxl::cancelPoint();
            const std::int64_t begin = std::min(static_cast<std::int64_t>(q) * a.hopSize, n);
            const std::int64_t end = std::min(begin + a.hopSize, n);
            double sum = 0.0, gainSum = 0.0;
            for (std::int64_t k = begin; k < end; ++k) {
                const auto i = static_cast<std::size_t>(k);
                const float v = s.below[i] + s.gain[i] * s.above[i];
                const double term = static_cast<double>(v) * v;
                openSum += term;
                sum += term;
                openGain += s.gain[i];
                gainSum += s.gain[i];
            }
            if (q >= 1) finishHop(q - 1, openSum, openGain);
            openSum = sum;
            openGain = gainSum;
        }
    } else {
        for (std::size_t p = 0; p < hops; ++p) {
            oxl::cancelPoint();
            const std::int64_t begin = static_cast<std::int64_t>(p) * a.hopSize;
            const std::int64_t end = std::min(begin + a.fftSize, n);
            double sum = 0.0, gainSum = 0.0;
            for (std::int64_t k = begin; k < end; ++k) {
                const auto i = static_cast<std::size_t>(k);
                const float v = s.below[i] + s.gain[i] * s.above[i];
                sum += static_cast<double>(v) * v;
                gainSum += s.gain[i];
            }
            finishHop(p, sum, gainSum);
        }
    }
    s.vowelP90Db = vowelLossDb.size() < kMinVowelHops
                       ? 0.0f
                       : pct::selectInPlace(vowelLossDb, pct::quantileIndex(vowelLossDb.size(), 0.9));
    s.essAfterDb = s.loud ? percentileLevel(a, s.voiceDb, energies) : -99.0f;
    s.excessDb = essVoiceGap(a.frameClasses, energies);
    return s.excessDb;
}

void calibrateDeEsser(const TakeAnalysis& analysis, std::vector<float>& take, std::int64_t blockSize,
                      ChainSettings& settings, double rateHz, float essTarget, float rangeDb, const TakeCheck& check,
                      int* searchCalls) {
    using namespace cs;
    ChainSettings& out = settings;
    const auto n = static_cast<std::int64_t>(take.size());
    const int style = styleIndex(settings);
    const GenreTreble& row = trebleRow(style);
    const float limitDb = row.t[GenreTreble::kEssVsVoiceDb];  // esses against the voice band

    out[kDeEsser + 4] = rangeDb;
    out[kSibilanceTargetDb] = essTarget;
    out[kDeEsser + 3] = kRatio;

    const float detectorHz = std::max(analysis.sibilanceFrequency, row.t[GenreTreble::kDetectorFloorHz]);
    out[kDeEsser] = detectorHz;
    const float splitFloorHz = style < 1 ? row.t[GenreTreble::kSplitFloorHz] : kSplitFloorHz;
    float splitHz = detectorHz / kSplitPerDetector;
    splitHz = splitHz < splitFloorHz ? splitFloorHz : std::min(splitHz, kSplitCeilingHz);
    out[kDeEsser + 1] = splitHz;

    // How the esses stand before: the ess gap against the style's target, and the esses' 95th
    // percentile against the voice band against the style's limit.
    const std::vector<float> essEnergies = sibBand(analysis, take.data(), n, rateHz, detectorHz);
    out[kEssBeforeDb] = essVoiceGap(analysis.frameClasses, essEnergies);
    const float voiceDb = voiceFrameDb(analysis, take.data(), n, rateHz);
    const float essesDb = voiceDb == 0.0f ? -99.0f : percentileLevel(analysis, voiceDb, essEnergies);
    out[kDeEsserReferenceDb] = essesDb;
    const bool loud = essesDb > limitDb + 0.5f;

    // A take whose esses already sound tame keeps more of its own gap.
    float targetDb = essTarget;
    if (check.tame > 0.0f && !loud) {
        targetDb = essTarget + check.tame * std::max(out[kEssBeforeDb] - essTarget, 0.0f);
        out[kSibilanceTargetDb] = targetDb;
    }
    if (loud) {
        const float v = essesDb - limitDb + 5.0f;
        out[kDeEsser + 4] = v < rangeDb ? rangeDb : std::min(v, kMaxRangeDb);
    }

    // One detector pass over the take.
    std::vector<float> levelDb(take.size()), weight(take.size());
    {
        SplitBandDynamics detector;
        detector.prepare(1, rateHz, kLookAheadMs);
        detector.configure(detectorHz, splitHz, 0.0f, kRatio, out[kDeEsser + 4], false);
        for (std::size_t i = 0; i < take.size(); ++i) {
            if ((i & 255) == 0) oxl::cancelPoint();
            detector.detect(levelDb[i], weight[i], take[i]);
        }
    }
    const std::int64_t lookAhead = std::lround(rateHz * 0.001 * kLookAheadMs);

    int calls = 0;
    if (analysis.sibilantFrames > 2 && (out[kEssBeforeDb] > targetDb + 0.5f || loud)) {
        std::vector<float> below, above, gain(take.size(), 1.0f);
        splitEssBand(take, rateHz, detectorHz, splitHz, below, above);
        DeEsserSearch search{rateHz, out,   take,  levelDb, weight, lookAhead, gain,
                             analysis, below, above, voiceDb, loud};
        auto S = [&](float thresholdDb) { return searchDeEsser(search, thresholdDb); };

        // Excess goal; a loud take first moves the split down while the esses stay above the limit.
        float floorExcess = S(-30.0f);
        const float moveAboveDb = limitDb + 1.0f;
        if (loud && search.essAfterDb > moveAboveDb) {
            for (int move = 0; move < kSplitMoves; ++move) {
                const float lower = std::max(kSplitStep * splitHz, splitFloorHz);
                if (lower >= splitHz - 1.0f) break;
                splitHz = lower;
                out[kDeEsser + 1] = splitHz;
                splitEssBand(take, rateHz, detectorHz, splitHz, below, above);
                floorExcess = S(-30.0f);
                if (search.essAfterDb <= moveAboveDb) break;
            }
        }
        const float excessGoal = floorExcess > targetDb - 0.25f ? floorExcess + 0.5f : targetDb;
        float essGoal = limitDb;
        if (loud && search.essAfterDb > limitDb - 0.25f) essGoal = search.essAfterDb + 0.5f;
        auto needsMore = [&](float thresholdDb) {
            return S(thresholdDb) > excessGoal || (loud && search.essAfterDb > essGoal);
        };

        // Bisection on the threshold: above the goal needs more reduction (a lower threshold).
        float lo = -10.0f, hi = 10.0f;
        if (needsMore(-10.0f)) lo = -30.0f, hi = -10.0f;
        for (int step = 0; step < kThresholdSteps; ++step) {
            const float mid = 0.5f * (lo + hi);
            (needsMore(mid) ? hi : lo) = mid;
        }
        out[kDeEsser + 2] = 0.5f * (lo + hi);

        // Vowel guard: raise the threshold until the vowels lose no more than 2 dB.
        S(out[kDeEsser + 2]);
        if (search.vowelP90Db > kVowelLossDb) {
            lo = out[kDeEsser + 2];
            hi = 10.0f;
            for (int step = 0; step < kVowelGuardSteps; ++step) {
                const float mid = 0.5f * (lo + hi);
                S(mid);
                (search.vowelP90Db > kVowelLossDb ? lo : hi) = mid;
            }
            out[kDeEsser + 2] = hi;
        }
        calls = search.calls;
    } else {
        // Direct threshold: just above nearly every bright ess moment, so the de-esser barely acts.
        std::vector<float> essLevels;
        for (std::int64_t i = 0; i < n; i += kDirectStride) {
            const auto k = static_cast<std::size_t>(i);
            if (weight[k] > 0.5f && classAt(analysis, i) == FrameClass::Sibilant)
                essLevels.push_back(levelDb[k]);
        }
        out[kDeEsser + 2] = essLevels.size() < kMinDirectValues ? 0.0f : pct::quantile(essLevels, 0.97) + 1.0f;
    }
    if (searchCalls) *searchCalls = calls;

    // Render, delayed by the look-ahead as the engine's de-esser is.
    SplitBandDynamics deEsser;
    deEsser.prepare(1, rateHz, kLookAheadMs);
    deEsser.configure(out[kDeEsser], out[kDeEsser + 1], out[kDeEsser + 2], out[kDeEsser + 3], out[kDeEsser + 4], true);
    std::vector<float> reductions;
    reductions.reserve(static_cast<std::size_t>(blockSize > 0 ? n / blockSize + 1 : 0));
    // The detector pass above saw the same input: its levels and weights drive the render.
    std::size_t rendered = 0;
    forBlocks(take, blockSize, [&](StereoBlock block, int frames) {
        deEsser.processDetected(block, frames, levelDb.data() + rendered, weight.data() + rendered);
        rendered += static_cast<std::size_t>(frames);
        reductions.push_back(deEsser.meanReductionDb());
    });

    out[kEssAfterDb] = essVoiceGap(analysis.frameClasses, sibBand(analysis, take.data(), n, rateHz, out[kDeEsser]));
    out[kEssAfterMeasureDb] = essVsVoice(analysis, take.data(), n, rateHz, out[kDeEsser]);
    const float medianReductionDb = classBlockMedian(analysis, reductions, blockSize, FrameClass::Sibilant);
    out[kDeEsserMedianGrDb] = medianReductionDb;
    out[kDeEsser + 5] = medianReductionDb;
}

}  // namespace qm
