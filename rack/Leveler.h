#pragma once
// Leveler (module 15, "lev_*"): a slow rider that moves one broadband gain, within +-"lev_range" dB,
// so that the voice's 200 ms level approaches a goal: "lev_target" in manual mode, in automatic mode
// the voice's own learned long-term level (the power mean of its 200 ms levels over up to the last
// 30 s of voice; -23 dB until 2 s are counted). The gain follows at "lev_speed" and freezes while
// the 20 ms level lies at or below "lev_gate". 20 ms on/off fade.
//
// Levels of the mid signal, per 16-frame tick: L = 10 log10 of the 200 ms mean square, F the same
// over 20 ms. ride += (clamp((goal - L) x amount, -range, range) - ride) x speed coefficient; the
// applied gain glides to the ride with 15 ms per sample. What is learned survives prepare and reset
// and keeps learning while the module is off.
#include <cstdint>

#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/StereoBlock.h"

namespace qm::suite {

class Leveler {
public:
    ActivityRamp ramp;

    // Settings as applied.
    float targetDb = -20.0f;
    float rangeDb = 6.0f;
    bool automatic = true;
    float speedMs = 400.0f;          // at least 50
    float speedCoefficient = 0.0f;   // one-pole step per 16-frame update
    float gateDb = -45.0f;
    float amount = 1.0f;             // fraction

    // Learned level: the power mean of the accepted 200 ms levels, its count, and a running maximum
    // (falling 0.5 dB/s) that rejects levels 30 dB or more below it.
    float learnedLevelDb = -200.0f;  // -200 when none
    float levelEnvelopeDb = -200.0f;
    double meanPower = 0.0;
    std::int64_t updateCount = 0;
    bool learningHold = false;

    // --- settings -------------------------------------------------------------------------------
    // Reads "lev_target" (dB), "lev_range" (dB), "lev_auto", "lev_speed" (ms), "lev_gate" (dB),
    // "lev_amount" (%); enabled = "suite_on" and "lev_on". Switching on from fully off starts the
    // ride at 0 dB.
    void applySettings(const SuiteSettings& s, bool enabled) noexcept;
    // Only a level strictly inside (-90, 10) dB is taken, as 500 updates' worth of learning.
    void restoreLearned(float levelDb) noexcept;

    // --- lifecycle ------------------------------------------------------------------------------
    // Descriptor defaults (the range excepted, which keeps its value), switched off, states cleared;
    // what is learned stays.
    void prepare(double sampleRateHz) noexcept;
    // Detector and gain state back to the start (gain 0 dB); the learned level stays.
    void clearState() noexcept;
    void reset() noexcept { clearState(); }

    // --- processing -----------------------------------------------------------------------------
    // In place, any frame count; an aliased block is one channel. Off, only the detector runs.
    void process(StereoBlock block, int frames) noexcept;
    int latency() const noexcept { return 0; }
    // The level detector on one mid sample (learning only), for the rack's detector-only pass.
    void detectFrame(float mid) noexcept;
    // detectFrame over n mid samples, in runs that end on a tick.
    void detectRun(const float* mid, int n) noexcept;
    // One 16-frame tick: learning, and with apply the ride.
    void updateLevel(bool apply) noexcept;

    float gainDb() const noexcept { return gainCurrentDb_; }  // the applied gain

private:
    // Feeds both mean squares; true on every 16th sample.
    bool feed(float mid) noexcept;

    double sampleRateHz_ = 48000.0;
    float slowStep_ = 0.0f;   // 200 ms mean square
    float fastStep_ = 0.0f;   // 20 ms mean square
    float glideStep_ = 0.0f;  // 15 ms per sample
    std::int64_t averageTicks_ = 1;  // 30 s of ticks: the plain mean becomes a moving one
    std::int64_t warmTicks_ = 1;     // 2 s of ticks before the learned level is used
    float slowMeanSquare_ = 0.0f;
    float fastMeanSquare_ = 0.0f;
    float rideDb_ = 0.0f;
    std::int32_t tick_ = 0;
    float gainCurrentDb_ = 0.0f;
    float gainTargetDb_ = 0.0f;
};

}  // namespace qm::suite
