#include "design/TopBand.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/Percentile.h"
#include "design/StyleDesign.h"
#include "rack/dsp/SplitBandDynamics.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {
constexpr std::int64_t kStride = 8;          // every 8th detector step is classified
constexpr std::size_t kMinMoments = 51;
constexpr float kDefaultThresholdDb = -6.0f;
constexpr float kBinOffsetDb = 12.0f;        // the distribution's 24 1-dB bins span -12..+12 dB around h
}  // namespace

void designTopBand(const TakeAnalysis& analysis, const float* take, std::int64_t count, ChainSettings& block,
                   double rateHz) {
    using namespace cs;
    block[kTopBand + 3] = 0.0f;
    topBandFrequencies(block, rateHz);

    SplitBandDynamics detector;
    detector.prepare(1, rateHz, 0.0f);
    detector.configure(block[kTopBand], block[kTopBand + 1], 0.0f, 1.0f, 0.0f, false);
    std::vector<float> levels;
    // The detector runs over pieces of 256 samples (a cancel point each), then its steps are read.
    constexpr std::int64_t kPiece = 256;
    static_assert(kPiece % kStride == 0);
    float pieceDb[kPiece], pieceWeight[kPiece];
    const auto sibilantAt = [&](std::int64_t at) {
        const std::int64_t f = frameOf(analysis, at);
        return f != kNoFrame && analysis.frameClasses[static_cast<std::size_t>(f)] == FrameClass::Sibilant;
    };
    for (std::int64_t from = 0; take && from < count; from += kPiece) {
        oxl::cancelPoint();
        const int n = static_cast<int>(std::min(kPiece, count - from));
        // A piece without a classified step in a sibilant frame only moves the detector on: its levels'
        // logarithms, most of the detector's work, are left out.
        bool read = false;
        for (int k = 0; k < n && !read; k += kStride) read = sibilantAt(from + k);
        if (!read) {
            float lastDb = 0.0f, lastWeight = 0.0f;
            detector.detectLast(take + from, n, lastDb, lastWeight);
            continue;
        }
        detector.detect(take + from, pieceDb, pieceWeight, n);
        for (int k = 0; k < n; k += kStride) {
            if (!(pieceWeight[k] > 0.5f)) continue;
            if (sibilantAt(from + k)) levels.push_back(pieceDb[k]);
        }
    }

    float h = kDefaultThresholdDb;
    if (levels.size() >= kMinMoments) {
        h = pct::quantile(levels, 0.5);
        float* bins = &block[kTopBandDistribution];
        std::fill(bins, bins + kDistributionSteps, 0.0f);
        for (float level : levels) {
            const float at = std::floor(std::clamp(level - h + kBinOffsetDb, 0.0f, kDistributionSteps - 1.0f));
            bins[static_cast<int>(at)] += 1.0f;
        }
        const float count = static_cast<float>(levels.size());
        for (int i = 0; i < kDistributionSteps; ++i) bins[i] /= count;
    } else {
        defaultTopBandWeighting(block);
    }
    block[kTopBandLevelDb] = h;
    block[kTopBand + 2] = h;
}

}  // namespace qm
