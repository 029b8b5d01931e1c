#pragma once
// A bank of up to eight dynamic cuts that blends a tonal and a sibilant cut set by a detector's
// class value. For now it passes audio through unchanged; the bands are kept.
#include "engine/ChainSettings.h"
#include "engine/PeakHold.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

// The detector's timing for one bank.
struct BankDetectorSettings {
    float bandAttackMs = 0.5f;
    float bandReleaseMs = 25.0f;
    float referenceAttackMs = 0.5f;
    float referenceReleaseMs = 150.0f;
    float cutAttackMs = 1.5f;
    float cutReleaseMs = 60.0f;
    float kneeDb = 6.0f;
    float traceQ = 3.78f;    // read only by the bank design's trace
    int crossfade = 1;       // tonal/sibilant crossfade on
};

class DynamicEqBank {
public:
    static constexpr int kMaxBands = 8;

    DynamicEqBank() noexcept;

    // Settings: count clamped 0..8; depth scales and threshold offset as the settings give them.
    void setBands(const BankBandSpec* bands, int count, float depth1Scale, float depth2Scale,
                  float threshold2OffsetDb) noexcept;

    // Lifecycle.
    void prepare(int channels, const BankDetectorSettings& detector, double rateHz) noexcept;
    void clear() noexcept;

    // Processing: in place.
    void process(StereoBlock block, int frames) noexcept;
    float takePeakReductionDb() noexcept { return peakReductionDb_.take(); }
    int bandCount() const noexcept { return count_; }

private:
    int channels_ = 2;
    double rateHz_ = 48000.0;
    BankDetectorSettings detector_;
    BankBandSpec bands_[kMaxBands];
    int count_ = 0;
    PeakHold peakReductionDb_;
};

}  // namespace qm
