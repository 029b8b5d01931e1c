#pragma once
// Input analyser: measures the voice entering the rack and never changes it. In blocks of 20 ms it
// tracks the noise floor, tells voice ("active" blocks) from pauses and keeps long-term statistics of
// the active input: seconds, mean level, the 95th percentile of block peaks, the floor and the levels
// of six bands (126 Hz .. 12 kHz, each two band-pass sections deep) relative to the mean.
// The statistics are floats 0..9 of the learned profile; the compressor's detector offset reads them.
#include <cstdint>

#include "rack/InputStats.h"
#include "rack/dsp/DecimatingHalfband.h"
#include "rack/dsp/FloorTracker.h"
#include "rack/dsp/SvfSection.h"

namespace qm::suite {

class InputBandAnalyzer {
public:
    static constexpr int kBands = 6;
    static constexpr int kHistogramBins = 100;  // bin b: block peaks from b - 94 dB up to b - 93 dB
    static constexpr float kHistogramOffsetDb = 94.0f;
    static constexpr int kFullWeightBlocks = 1500;  // exact mean over 30 s of blocks, exponential after

    InputBandAnalyzer() noexcept;

    // Lifecycle. prepare: block length max(32, trunc(0.02 fs)), the twelve sections designed and
    // cleared, the current block and the tracker's slots emptied. What was learned (floor, statistics,
    // histogram, held level) stays.
    void prepare(double sampleRateHz) noexcept;
    // Section states and the current block; the statistics stay. Run by every rack reset.
    void reset() noexcept;

    // Processing: reads both channels (aliased pointers allowed), any frame count. mids, when given
    // (room for frames floats), receives each frame's sanitised mid (detectorMid), which the rack's
    // other input detectors then read instead of forming it again.
    void process(const float* left, const float* right, int frames, float* mids = nullptr) noexcept;

    const InputStats& stats() const noexcept { return stats_; }
    float heldLevelDb() const noexcept { return tracker_.heldDb(); }
    bool floorValid() const noexcept { return tracker_.floorValid(); }
    int blockLength() const noexcept { return blockLength_; }
    std::int64_t activeBlocks() const noexcept { return activeCount_; }

    // Replaces what was learned by a stored record (profile floats 0..9). activeSeconds <= 0 (or not a
    // number) leaves the analyser empty; otherwise the means, held level and floor come back and the
    // peak histogram is seeded with 50 counts in the stored peak's bin.
    void restore(const float* values) noexcept;

private:
    struct Band {
        SvfSection a, b;  // identical sections in series
    };

    void updateStatistics() noexcept;
    void refreshPeakPercentile() noexcept;

    double sampleRateHz_ = 48000.0;
    int blockLength_ = 960;
    int framesInBlock_ = 0;
    float blockPeak_ = 0.0f;  // largest |left| or |right| of the block
    double midSum_ = 0.0;     // block sums of squares
    double bandSum_[kBands] = {};
    double midMean_ = 0.0;  // running means over the active blocks
    double bandMean_[kBands] = {};
    std::int64_t activeCount_ = 0;
    Band bands_[kBands];
    // 32-bit ARM: bands 0..2's sections at half the rate (coefficients; their states stay in bands_).
    bool halfRateLow_ = false;
    SvfSection lowRate_[3];
    DecimatingHalfband toHalf_;
    FloorTracker tracker_{kVoiceFloorVariant};  // its floor is stats_.floorDb
    float histogram_[kHistogramBins] = {};
    float histogramTotal_ = 0.0f;
    InputStats stats_;
};

}  // namespace qm::suite
