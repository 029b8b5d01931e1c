#pragma once
// Saturate module (module 16, "sat_*"): one stereo Saturator at 8x oversampling, its air band at the
// 3200 Hz it is prepared with. The output is delayed by the Saturator's 39 frames (the rack reports
// them while "sat_on" is on). 15 ms on/off fade, against the undelayed input.
//
// Automatic drive: the 90th percentile of the voice's 20 ms peaks (a histogram of 1 dB bins that
// forgets 0.1 % per window beyond 1500 windows) is the learned level L, and the drive is set so that
// a peak at L meets the curve at 2.5 x drive x 10^(L/20) = 0.35 + 0.0165 x amount (%), within
// 0.2 .. 6: gentle at 0 %, near the knee at 40 %, well into it at 100 %. The drive glides once per
// block with 80 ms. What is learned survives prepare and reset and keeps learning while the module
// is off.
#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/Saturator.h"
#include "rack/dsp/StereoBlock.h"

namespace qm::suite_index {
inline constexpr int kSatAuto = 242;
inline constexpr int kSatType = 243;   // 0 "Tube", 1 "Tape", 2 "Grit"
inline constexpr int kSatDrive = 244;
inline constexpr int kSatAmount = 245;
inline constexpr int kSatMix = 246;
inline constexpr int kSatAir = 247;
}  // namespace qm::suite_index

namespace qm::suite {

class SaturateModule {
public:
    static constexpr int kBins = 100;        // bin b holds 20 ms peaks in [b - 94, b - 93) dB
    static constexpr int kMaxFrames = 256;   // the rack's piece; longer calls run in pieces

    ActivityRamp ramp;
    bool learningHold = false;               // freezes the peak statistics
    float learnedLevelDb = -200.0f;          // 90th percentile of the 20 ms peaks; -200 when none
    float runningMaxDb = -200.0f;            // falls 1 dB/s; peaks 30 dB under it are ignored
    float peakHistogram[kBins] = {};
    float histogramTotal = 0.0f;
    float driveCurrent = 0.0f;               // given to the Saturator, gliding to driveTarget
    float driveTarget = 0.0f;

    // --- settings -------------------------------------------------------------------------------
    // Reads "sat_auto", "sat_type" (0..2), "sat_drive" (x), "sat_amount" (%), "sat_mix" (%),
    // "sat_air" (%); enabled = "suite_on" and "sat_on". Switching on from fully off jumps mix, air
    // and drive to their values and restarts the Saturator; otherwise they glide.
    void applySettings(const SuiteSettings& s, bool enabled) noexcept;
    // Only a level strictly inside (-90, 10) dB is taken, as three counts in its bin; the drive target
    // follows at once.
    void restoreLearned(float levelDb) noexcept;
    // driveTarget from the learned level (automatic drive) or the manual drive.
    void refreshDriveTarget() noexcept;
    // The drive that brings a 20 ms peak at levelDb to the amount's point of the curve.
    float automaticDrive(float levelDb) const noexcept;

    // --- lifecycle ------------------------------------------------------------------------------
    // Descriptor defaults, switched off, drive 1, the Saturator prepared (2 channels, 8x) and
    // cleared; what is learned stays.
    void prepare(double sampleRateHz) noexcept;
    // The Saturator's histories and filter states and the 20 ms window; settings, drive and what is
    // learned kept.
    void reset() noexcept;

    // --- processing -----------------------------------------------------------------------------
    // In place, any frame count; an aliased block is one channel. Off, only the peak tracking runs
    // and the audio passes undelayed.
    void process(StereoBlock block, int frames) noexcept;
    int latency() const noexcept { return Saturator::kLatencyFrames; }
    // The 20 ms peak tracking of one frame, for the rack's detector-only pass.
    void trackFrame(float left, float right) noexcept;
    // trackFrame over n frames, the window's peak in a local between window ends.
    void trackRun(const float* left, const float* right, int n) noexcept;
    // One 20 ms window: its peak enters the statistics, and a new percentile may move the drive.
    void updateAutoDrive() noexcept;

    const Saturator& saturator() const noexcept { return saturator_; }

private:
    double sampleRateHz_ = 48000.0;
    Saturator saturator_;
    bool automatic_ = true;
    int windowFrames_ = 960;      // trunc(0.02 fs)
    int frameCounter_ = 0;
    float manualDrive_ = 1.0f;
    float amountPercent_ = 40.0f;
    float windowPeak_ = 0.0f;     // linear
    float dry_[2][kMaxFrames] = {};
};

}  // namespace qm::suite
