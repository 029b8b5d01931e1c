#include "design/TopBand.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "analysis/Percentile.h"
#include "design/BlockRender.h"
#include "design/StyleDesign.h"
#include "rack/dsp/Saturator.h"
#include "rack/dsp/SplitBandDynamics.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

constexpr std::int64_t kStride = 8;          // every 8th detector step is classified
constexpr std::size_t kMinMoments = 51;
constexpr float kDefaultThresholdDb = -6.0f;
constexpr float kBinOffsetDb = 12.0f;        // the distribution's 24 1-dB bins span -12..+12 dB around h
}  // namespace

namespace {

constexpr std::int64_t kPiece = 256;  // the detector runs over pieces of this many samples (a cancel point each)
static_assert(kPiece % kStride == 0);
// Before each stretch of read pieces the saturation runs this long from rest: its slowest state (the
// 8 Hz DC blocker on the wet part, 20 ms) has then forgotten where it started.
constexpr double kLeadInSeconds = 0.3;

bool sibilantAt(const TakeAnalysis& analysis, std::int64_t at) noexcept {
    const std::int64_t f = frameOf(analysis, at);
    return f != kNoFrame && analysis.frameClasses[static_cast<std::size_t>(f)] == FrameClass::Sibilant;
}

// Whether a piece holds a classified step in a sibilant frame: only those pieces' levels are read.
bool pieceRead(const TakeAnalysis& analysis, std::int64_t from, std::int64_t count) noexcept {
    const std::int64_t n = std::min(kPiece, count - from);
    if (n > 0 && analysis.hopSize >= kStride) {
        // Frames follow the position in order, and a frame of kStride samples or more holds a step: the
        // steps meet every frame from the first step's to the last's.
        const std::int64_t first = frameOf(analysis, from);
        if (first == kNoFrame) return false;
        const std::int64_t last = frameOf(analysis, from + (n - 1) / kStride * kStride);
        for (std::int64_t f = first; f <= last; ++f)
            if (analysis.frameClasses[static_cast<std::size_t>(f)] == FrameClass::Sibilant) return true;
        return false;
    }
    for (std::int64_t k = 0; k < n; k += kStride)
        if (sibilantAt(analysis, from + k)) return true;
    return false;
}

SplitBandDynamics topDetector(const ChainSettings& block, double rateHz) {
    SplitBandDynamics detector;
    detector.prepare(1, rateHz, 0.0f);
    detector.configure(block[cs::kTopBand], block[cs::kTopBand + 1], 0.0f, 1.0f, 0.0f, false);
    return detector;
}

// The detector over take positions [from, to) (from a piece's start), x[k] holding position from + k:
// the levels of the classified bright steps in sibilant frames go to `levels`, in order. A piece without
// such a step only moves the detector on: its levels' logarithms, most of the detector's work, are left out.
void detectPieces(const TakeAnalysis& analysis, SplitBandDynamics& detector, const float* x, std::int64_t from,
                  std::int64_t to, std::vector<float>& levels) {
    float pieceDb[kPiece], pieceWeight[kPiece];
    for (std::int64_t at = from; at < to; at += kPiece) {
        oxl::cancelPoint();
        const int n = static_cast<int>(std::min(kPiece, to - at));
        const float* piece = x + (at - from);
        if (!pieceRead(analysis, at, to)) {
            float lastDb = 0.0f, lastWeight = 0.0f;
            detector.detectLast(piece, n, lastDb, lastWeight);
            continue;
        }
        detector.detect(piece, pieceDb, pieceWeight, n);
        for (int k = 0; k < n; k += kStride) {
            if (!(pieceWeight[k] > 0.5f)) continue;
            if (sibilantAt(analysis, at + k)) levels.push_back(pieceDb[k]);
        }
    }
}

// The stretches of pieces [first, last] designTopBandSaturating renders: each read piece with its
// lead-in, joined where the lead-ins meet.
std::vector<std::pair<std::int64_t, std::int64_t>> saturatedStretches(const TakeAnalysis& analysis, std::int64_t count,
                                                                      double rateHz) {
    const auto leadIn = static_cast<std::int64_t>(std::ceil(kLeadInSeconds * rateHz / static_cast<double>(kPiece)));
    const std::int64_t pieces = (count + kPiece - 1) / kPiece;
    std::vector<std::pair<std::int64_t, std::int64_t>> stretches;
    for (std::int64_t p = 0; p < pieces; ++p) {
        if ((p & 255) == 0) oxl::cancelPoint();
        if (!pieceRead(analysis, p * kPiece, count)) continue;
        const std::int64_t first = std::max<std::int64_t>(p - leadIn, 0);
        if (!stretches.empty() && first <= stretches.back().second + 1) stretches.back().second = p;
        else stretches.emplace_back(first, p);
    }
    return stretches;
}

void writeTopBand(const std::vector<float>& levels, ChainSettings& block) {
    using namespace cs;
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

}  // namespace

void designTopBand(const TakeAnalysis& analysis, const float* take, std::int64_t count, ChainSettings& block,
                   double rateHz) {
    block[cs::kTopBand + 3] = 0.0f;
    topBandFrequencies(block, rateHz);
    SplitBandDynamics detector = topDetector(block, rateHz);
    std::vector<float> levels;
    if (take && count > 0) detectPieces(analysis, detector, take, 0, count, levels);
    writeTopBand(levels, block);
}

void designTopBandSaturating(const TakeAnalysis& analysis, const float* take, std::int64_t count,
                             std::int64_t blockSize, const float* saturation, float mix, float air,
                             ChainSettings& block, double rateHz) {
    block[cs::kTopBand + 3] = 0.0f;
    topBandFrequencies(block, rateHz);
    SplitBandDynamics detector = topDetector(block, rateHz);
    std::vector<float> levels;
    if (!take || count < 1) {
        writeTopBand(levels, block);
        return;
    }
    const std::vector<std::pair<std::int64_t, std::int64_t>> stretches = saturatedStretches(analysis, count, rateHz);
    // The detector runs over the whole take as before: between stretches (no level is read there) on the
    // take as the saturation's latency delays it, each stretch saturated from rest.
    constexpr std::int64_t kDelay = Saturator::kLatencyFrames;
    std::vector<float> piece;
    Saturator saturator;
    const std::int64_t partFrames = kPiece * std::max<std::int64_t>(blockSize, 1);
    const auto unsaturated = [&](std::int64_t from, std::int64_t to) {
        if (from >= to) return;
        if (from < kDelay) {
            // The delay's first samples are silence.
            const std::int64_t end = std::min(from + kPiece, to);
            piece.assign(static_cast<std::size_t>(end - from), 0.0f);
            for (std::int64_t k = std::max(from, kDelay); k < end; ++k) piece[static_cast<std::size_t>(k - from)] = take[k - kDelay];
            detectPieces(analysis, detector, piece.data(), from, end, levels);
            from = end;
        }
        if (from < to) detectPieces(analysis, detector, take + (from - kDelay), from, to, levels);
    };
    std::int64_t at = 0;
    for (const auto& [first, last] : stretches) {
        const std::int64_t from = first * kPiece, to = std::min((last + 1) * kPiece, count);
        unsaturated(at, from);
        // A stretch in parts of partFrames samples, the saturator's blocks running on across them: the
        // stage holds no take-long copy.
        setUpSaturator(saturator, saturation, mix, air, rateHz);
        for (std::int64_t part = from; part < to; part += partFrames) {
            const std::int64_t end = std::min(part + partFrames, to);
            piece.assign(take + part, take + end);
            forBlocks(piece, blockSize, [&](StereoBlock b, int frames) { saturator.process(b, frames); });
            detectPieces(analysis, detector, piece.data(), part, end, levels);
        }
        at = to;
    }
    unsaturated(at, count);
    writeTopBand(levels, block);
}

}  // namespace qm
