#include "rack/InputBandAnalyzer.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/SampleBoundsSpan.h"
#include "rack/dsp/LearnerLanes.h"
#include "rack/dsp/SvfLanes.h"

namespace qm::suite {

namespace {

// Band centres and Qs: two sections per band give a steeper skirt than one.
constexpr double kCentreHz[InputBandAnalyzer::kBands] = {126.0, 316.0, 1000.0, 3162.0, 6708.0, 12000.0};
constexpr double kQ[InputBandAnalyzer::kBands] = {1.05, 1.05, 0.67, 1.05, 1.68, 1.71};

// Histogram bin of a peak level, clamped in float before the conversion (not a number: bin 0).
int histogramBin(float peakDb) noexcept {
    const float v = std::floor(peakDb + InputBandAnalyzer::kHistogramOffsetDb);
    if (!(v > 0.0f)) return 0;
    return v >= float(InputBandAnalyzer::kHistogramBins - 1) ? InputBandAnalyzer::kHistogramBins - 1 : static_cast<int>(v);
}

float powerDb(double power) noexcept { return static_cast<float>(10.0 * std::log10(std::max(power, 1e-30))); }

}  // namespace

InputBandAnalyzer::InputBandAnalyzer() noexcept { prepare(48000.0); }

void InputBandAnalyzer::prepare(double sampleRateHz) noexcept {
    sampleRateHz_ = sampleRateHz;
    blockLength_ = std::max(32, static_cast<int>(std::min(0.02 * sampleRateHz, 1e6)));
    for (int j = 0; j < kBands; ++j) {
        double f = std::min(kCentreHz[j], 0.42 * sampleRateHz);
        if (f < 5.0) f = 5.0;
        const double g = std::tan(3.14159265358979323846 * f / sampleRateHz);
        const double k = 1.0 / std::max(kQ[j], 0.05);
        const double a1 = 1.0 / (1.0 + g * (g + k));
        for (SvfSection* s : {&bands_[j].a, &bands_[j].b}) {
            s->g = static_cast<float>(g);
            s->k = static_cast<float>(k);
            s->a1 = static_cast<float>(a1);
            s->a2 = static_cast<float>(a1 * g);
            s->a3 = static_cast<float>(a1 * g * g);
        }
    }
    // The low bands' sections for half the rate, where their top centre lies within a twelfth of it.
    halfRateLow_ = kCentreHz[2] <= sampleRateHz / 24.0;
    for (int j = 0; j < 3; ++j) lowRate_[j] = svfAtLowerRate(bands_[j].a, sampleRateHz, 2);
    reset();
    tracker_.emptySlots();
}

void InputBandAnalyzer::reset() noexcept {
    for (Band& b : bands_) {
        b.a.reset();
        b.b.reset();
    }
    framesInBlock_ = 0;
    blockPeak_ = 0.0f;
    midSum_ = 0.0;
    for (double& s : bandSum_) s = 0.0;
    toHalf_.reset();
}

void InputBandAnalyzer::process(const float* left, const float* right, int frames, float* midsOut) noexcept {
#if defined(QM_VECTOR_LANES)
    // The twelve sections in three vectors, each lane its section's scalar steps: bands 0..3's first
    // sections, then their second sections, then {first 4, first 5, second 4, second 5} as a pipeline
    // (the second sections work on frame s - 1 at step s, from what the first gave one step earlier;
    // the first and last steps of a run keep the states of the lanes without a frame). Runs end on a
    // block's end: within a run the squares of the second sections' band-pass gather in float lanes
    // (at most one block; their gain squared is applied once), the mid power and peak in locals, and
    // all reach the block's sums at the run's end.
    SvfLanes first, second, tail;
    for (int j = 0; j < 4; ++j) {
        first.load(j, bands_[j].a);
        second.load(j, bands_[j].b);
    }
    for (int j = 0; j < 2; ++j) {
        tail.load(j, bands_[4 + j].a);
        tail.load(2 + j, bands_[4 + j].b);
    }
    Float4 gainB[2] = {second.k * second.k, Float4{1.0f, 1.0f, tail.k[2] * tail.k[2], tail.k[3] * tail.k[3]}};
    tail.k[2] = tail.k[3] = 1.0f;
#if defined(QM_FUSED_LEARNERS)
    // The steps that return 2 bp: the first and tail sections' k halved, the second's squares of
    // 2 bp a quarter.
    const SvfTwice firstTwice(first), secondTwice(second), tailTwice(tail);
    gainB[0] = gainB[0] * 0.25f;
    // The first and second sections' states as named locals: GCC kept the lanes' members in memory,
    // storing them every frame.
    Float4 firstIc1 = first.ic1, firstIc2 = first.ic2, secondIc1 = second.ic1, secondIc2 = second.ic2;
    const auto firstSecond = [&](float m) {
        const Float4 x = firstTwice.halfK * svfBandPassTwice(firstTwice, firstIc1, firstIc2, Float4{m, m, m, m});
        return svfBandPassTwice(secondTwice, secondIc1, secondIc2, x);
    };
    const auto tailPass = [&](Float4 x) { return tailTwice.halfK * svfBandPassTwice(tailTwice, tail.ic1, tail.ic2, x); };
#else
    const auto firstSecond = [&](float m) {
        Float4 y, lp;  // the second sections' band-pass unscaled (1 x bp)
        svfStepLanesLearn(second.a1, second.a2, second.a3, second.ic1, second.ic2,
                          svfBandPassLanesLearn(first, Float4{m, m, m, m}), y, lp);
        return y;
    };
    const auto tailPass = [&](Float4 x) { return svfBandPassLanesLearn(tail, x); };
#endif
    Float4 tailOut = {};
    for (int i = 0; i < frames;) {
        const int n = std::max(1, std::min(frames - i, blockLength_ - framesInBlock_));
        Float4 power[2] = {};
        double midSum = midSum_;
        float peak = blockPeak_;
        // The mids and the peak a piece ahead in lanes (detectorMidsPeak): the per-frame branches
        // cost more than a section.
        constexpr int kPiece = 64;
        float mids[kPiece];
        int pieceStart = i, pieceEnd = i;  // the piece in mids
        // The next piece's mids from frame f on (the call stays out of the frames' loop, whose
        // vectors then live in registers across it).
        const auto nextPiece = [&](int f) {
            pieceStart = f;
            pieceEnd = std::min(f + kPiece, i + n);
            detectorMidsPeak(left + f, right + f, mids, static_cast<std::size_t>(pieceEnd - f), peak);
            if (midsOut != nullptr) std::copy(mids, mids + (pieceEnd - f), midsOut + f);
        };
        const auto frame = [&](float m) {
            midSum += double(m) * m;
            const Float4 y = firstSecond(m);
            power[0] = learnMulAdd(power[0], y, y);
        };
        // Step 0: the second sections of the tail have no frame yet.
        {
            nextPiece(i);
            const float m = mids[0];
            frame(m);
            const Float4 ic1 = tail.ic1, ic2 = tail.ic2;
            tailOut = tailPass(Float4{m, m, 0.0f, 0.0f});
            tail.ic1 = __builtin_shufflevector(tail.ic1, ic1, 0, 1, 6, 7);
            tail.ic2 = __builtin_shufflevector(tail.ic2, ic2, 0, 1, 6, 7);
        }
        for (int f = i + 1; f < i + n;) {
            if (f == pieceEnd) nextPiece(f);
            for (const int end = pieceEnd; f < end; ++f) {
                const float m = mids[f - pieceStart];
                frame(m);
                tailOut = tailPass(__builtin_shufflevector(Float4{m, m, m, m}, tailOut, 0, 1, 4, 5));
                power[1] = learnMulAdd(power[1], tailOut, tailOut);
            }
        }
        // Step n: only the tail's second sections, on the run's last frame.
        {
            const Float4 ic1 = tail.ic1, ic2 = tail.ic2;
            const Float4 y = tailPass(__builtin_shufflevector(Float4{}, tailOut, 0, 1, 4, 5));
            power[1] = learnMulAdd(power[1], y, y);
            tail.ic1 = __builtin_shufflevector(ic1, tail.ic1, 0, 1, 6, 7);
            tail.ic2 = __builtin_shufflevector(ic2, tail.ic2, 0, 1, 6, 7);
        }
        midSum_ = midSum;
        blockPeak_ = peak;
        for (int j = 0; j < 4; ++j) bandSum_[j] += double(gainB[0][j] * power[0][j]);
        for (int j = 4; j < kBands; ++j) bandSum_[j] += double(gainB[1][j - 2] * power[1][j - 2]);
        i += n;
        framesInBlock_ += n;
        if (framesInBlock_ >= blockLength_) updateStatistics();
    }
#if defined(QM_FUSED_LEARNERS)
    first.ic1 = firstIc1, first.ic2 = firstIc2, second.ic1 = secondIc1, second.ic2 = secondIc2;
#endif
    for (int j = 0; j < 4; ++j) {
        first.store(j, bands_[j].a);
        second.store(j, bands_[j].b);
    }
    for (int j = 0; j < 2; ++j) {
        tail.store(j, bands_[4 + j].a);
        tail.store(2 + j, bands_[4 + j].b);
    }
#else
    // Bands 0..2 and 3..5 as two groups of lanes, each its bands' two sections as two stages, each
    // lane its band's scalar steps, in runs that end on a block's end: within a run the squares of
    // the last section's band-pass gather in float lanes (at most one block; its gain squared is
    // applied once), the mid power and peak in locals, and all reach the block's sums at the run's
    // end. The low group (up to 1 kHz) runs at half the rate behind a half-band decimator where the
    // rate allows (its squares standing for two frames each): 32-bit ARM has neither fused
    // multiply-adds nor the registers to keep both groups' states, so each group takes its own pass
    // over a piece and the low one's pass costs half.
    SvfLanes stageA[2], stageB[2];
    for (int j = 0; j < kBands; ++j) {
        stageA[j / 3].load(j % 3, bands_[j].a);
        stageB[j / 3].load(j % 3, bands_[j].b);
        if (j < 3 && halfRateLow_) {
            for (SvfLanes* stage : {&stageA[0], &stageB[0]}) {
                stage->a1[j] = lowRate_[j].a1;
                stage->a2[j] = lowRate_[j].a2;
                stage->a3[j] = lowRate_[j].a3;
                stage->k[j] = lowRate_[j].k;
            }
        }
    }
    const Float4 gainB[2] = {stageB[0].k * stageB[0].k, stageB[1].k * stageB[1].k};
    const float lowWeight = halfRateLow_ ? 2.0f : 1.0f;
    for (int i = 0; i < frames;) {
        const int n = std::max(1, std::min(frames - i, blockLength_ - framesInBlock_));
        Float4 power[2] = {};
        double midSum = midSum_;
        float peak = blockPeak_;
        constexpr int kPiece = DecimatingHalfband::kMaxRun;
        for (int from = i; from < i + n; from += kPiece) {
            const int count = std::min(kPiece, i + n - from);
            float mid[kPiece], half[kPiece / 2 + 1];
            detectorMidsPeak(left + from, right + from, mid, static_cast<std::size_t>(count), peak);
            if (midsOut != nullptr) std::copy(mid, mid + count, midsOut + from);
            for (int f = 0; f < count; ++f) midSum += double(mid[f]) * mid[f];
            // The second stage's band-pass is taken unscaled (its gain is applied at the run's end):
            // what 1 x bp gives, one multiply and one register fewer.
            Float4 y, lp;
            for (int f = 0; f < count; ++f) {
                svfStepLanesLearn(stageB[1].a1, stageB[1].a2, stageB[1].a3, stageB[1].ic1, stageB[1].ic2,
                                  svfBandPassLanesLearn(stageA[1], Float4{mid[f], mid[f], mid[f], mid[f]}), y, lp);
                power[1] = learnMulAdd(power[1], y, y);
            }
            const int lowCount = halfRateLow_ ? toHalf_.run(mid, count, half) : count;
            const float* low = halfRateLow_ ? half : mid;
            for (int f = 0; f < lowCount; ++f) {
                svfStepLanesLearn(stageB[0].a1, stageB[0].a2, stageB[0].a3, stageB[0].ic1, stageB[0].ic2,
                                  svfBandPassLanesLearn(stageA[0], Float4{low[f], low[f], low[f], low[f]}), y, lp);
                power[0] = learnMulAdd(power[0], y, y);
            }
        }
        midSum_ = midSum;
        blockPeak_ = peak;
        power[0] = lowWeight * power[0];
        for (int j = 0; j < kBands; ++j) bandSum_[j] += double(gainB[j / 3][j % 3] * power[j / 3][j % 3]);
        i += n;
        framesInBlock_ += n;
        if (framesInBlock_ >= blockLength_) updateStatistics();
    }
    for (int j = 0; j < kBands; ++j) {
        stageA[j / 3].store(j % 3, bands_[j].a);
        stageB[j / 3].store(j % 3, bands_[j].b);
    }
#endif
}

void InputBandAnalyzer::updateStatistics() noexcept {
    const double n = framesInBlock_;
    const float x = powerDb(midSum_ / n);
    const float peakDb = static_cast<float>(20.0 * std::log10(std::max(double(blockPeak_), 1e-15)));
    const double midBlockMean = midSum_ / n;
    double bandBlockMean[kBands];
    for (int j = 0; j < kBands; ++j) {
        bandBlockMean[j] = bandSum_[j] / n;
        bandSum_[j] = 0.0;
    }
    midSum_ = 0.0;
    framesInBlock_ = 0;
    blockPeak_ = 0.0f;

    // The floor may rise only while it stays well below the voice's mean level.
    const float riseBelowDb = activeCount_ == 0 ? FloorTracker::kNoLimit : stats_.meanLevelDb - 15.0f;
    const bool counted = tracker_.update(x, riseBelowDb);
    stats_.floorDb = tracker_.floorDb();
    if (!counted) return;

    // Activity: clearly above the floor (or above -60 dB before there is one) and within reach of the
    // loudest recent level.
    float marginDb;
    if (!tracker_.floorValid()) {
        if (x <= -60.0f) return;
        marginDb = -25.0f;
    } else {
        if (x <= tracker_.floorDb() + 12.0f) return;
        marginDb = -40.0f;
    }
    if (x <= tracker_.heldDb() + marginDb) return;

    ++activeCount_;
    const double w = 1.0 / static_cast<double>(std::min<std::int64_t>(activeCount_, kFullWeightBlocks));
    midMean_ += (midBlockMean - midMean_) * w;
    for (int j = 0; j < kBands; ++j) bandMean_[j] += (bandBlockMean[j] - bandMean_[j]) * w;

    histogram_[histogramBin(peakDb)] += 1.0f;
    histogramTotal_ += 1.0f;
    if (histogramTotal_ > float(kFullWeightBlocks)) {
        for (float& h : histogram_) h *= 0.999f;
        histogramTotal_ *= 0.999f;
    }

    stats_.activeSeconds = static_cast<float>(double(activeCount_) * blockLength_ / sampleRateHz_);
    stats_.meanLevelDb = powerDb(midMean_);
    for (int j = 0; j < kBands; ++j) stats_.bandLevelDb[j] = powerDb(bandMean_[j]) - stats_.meanLevelDb;
    refreshPeakPercentile();
}

void InputBandAnalyzer::refreshPeakPercentile() noexcept {
    const float t = 0.95f * histogramTotal_;
    float sum = 0.0f;
    for (int b = 0; b < kHistogramBins; ++b) {
        const float before = sum;
        sum += histogram_[b];
        if (sum >= t) {
            const float fraction = histogram_[b] > 0.0f ? (t - before) / histogram_[b] : 0.5f;
            stats_.peakLevelDb = static_cast<float>(b) - kHistogramOffsetDb + fraction;
            return;
        }
    }
    stats_.peakLevelDb = 6.0f;  // rounding left the walk short of the target
}

void InputBandAnalyzer::restore(const float* s) noexcept {
    stats_ = InputStats{};
    tracker_.clear();
    midMean_ = 0.0;
    for (double& m : bandMean_) m = 0.0;
    activeCount_ = 0;
    for (float& h : histogram_) h = 0.0f;
    histogramTotal_ = 0.0f;
    if (!(s[0] > 0.0f)) return;

    stats_.activeSeconds = std::min(s[0], 100000.0f);
    stats_.meanLevelDb = s[1];
    stats_.peakLevelDb = s[2];
    stats_.floorDb = s[3];
    for (int j = 0; j < kBands; ++j) stats_.bandLevelDb[j] = s[4 + j];
    activeCount_ = static_cast<std::int64_t>(double(stats_.activeSeconds) / 0.02);  // at most 5e6

    midMean_ = std::pow(10.0, stats_.meanLevelDb / 10.0);
    for (int j = 0; j < kBands; ++j) bandMean_[j] = std::pow(10.0, stats_.bandLevelDb[j] / 10.0) * midMean_;

    tracker_.setHeldDb(stats_.meanLevelDb);
    tracker_.setFloor(stats_.floorDb, stats_.floorDb > -119.0f);
    histogram_[histogramBin(stats_.peakLevelDb)] = 50.0f;
    histogramTotal_ = 50.0f;
}

}  // namespace qm::suite
