#pragma once
// The rack's input gate: a downward expander keyed by the input's mid signal through a high-pass and a
// low-pass. detect runs on the engine's input (before its chain) and writes one gain per frame into
// gainCurve, delayed through a ring so that it lines up with the engine's processed, delayed signal,
// leading it by the look-ahead; applyGain multiplies the processed block by that curve.
// The threshold is manual ("gate_thr") or follows a floor the gate learns itself (floor + margin, at
// most the voice's reference level - 10 dB). 15 ms on/off fade.
//
// Settings ("gate_*", rows 1..13): threshold, margin, range, hysteresis dB; ratio :1 (19.95 and up
// acts as 100); attack, hold, release, look-ahead ms (the attack's time constant is a third of the
// setting); key low and high cut Hz.
#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/DelayRing.h"
#include "rack/dsp/FloorTracker.h"
#include "rack/dsp/PeakHold.h"
#include "rack/dsp/StereoBlock.h"

namespace qm::suite {

class NoiseGate {
public:
    static constexpr int kMaxFrames = 256;   // frames of one detect call (the engine's piece)
    static constexpr int kRingMargin = 268;  // ring frames beyond the latency: a piece and some spare
    static constexpr float kUnlearnedThresholdDb = -200.0f;  // auto without a floor: never closes

    ActivityRamp ramp;
    float gainCurve[kMaxFrames] = {};  // gain of each frame of the last detect call
    PeakHold reductionMaxDb;           // largest smoothed reduction while live, since the meters took it

    NoiseGate();  // prepared at 48 kHz with no latency

    // --- lifecycle ---------------------------------------------------------------------------------
    // chainLatency: frames between the detector (before the engine's chain) and applyGain (after it);
    // negative counts as 0. The ring also holds latencyHeadroom frames more, for setChainLatency.
    // Takes the descriptor defaults with the gate off and clears what reset clears; the learned floor,
    // reference and held level stay, the tracker's slots start again. Allocates the ring.
    void prepare(int chainLatency, double sampleRateHz, int latencyHeadroom = 0);
    // Re-targets the ring's read delay for a new chain latency (0 .. the latency the ring was sized
    // for); nothing else changes.
    void setChainLatency(int frames) noexcept;
    // Gain ring, key filter states, envelopes, current block, smoothed reduction and hold; the gate
    // opens and its curve is 1. Floor, reference, tracker and settings stay.
    void reset() noexcept;

    // --- settings ----------------------------------------------------------------------------------
    // enabled: "suite_on" and "gate_on". Never resets; key filters are redesigned only on a change.
    void applySettings(const SuiteSettings& settings, bool enabled) noexcept;

    // --- processing --------------------------------------------------------------------------------
    // Fills gainCurve[0 .. frames-1] (frames at most kMaxFrames; aliased pointers allowed). Off, the
    // floor and reference learn per frame as on, the reduction follows once per call.
    // mids, when given, holds each frame's detectorMid (the input analyser's): learning while off
    // reads it instead of forming it again.
    void detect(const float* left, const float* right, int frames, const float* mids = nullptr) noexcept;
    // Multiplies the block by the curve, weighted by the fade; an aliased block is scaled once.
    void applyGain(StereoBlock block, int frames) noexcept;

    // --- learned state -----------------------------------------------------------------------------
    // floor counts only within (-119, 0) dB, reference only within (-99, 6) dB (it also becomes the
    // held level); everything else learned is emptied, and the threshold in use recomputed.
    void restoreLearned(float floorDb, float referenceDb) noexcept;
    // Profile floats 10 and 11: -120 and -100 when there is none.
    float profileFloorDb() const noexcept { return tracker_.floorValid() ? tracker_.floorDb() : -120.0f; }
    float profileReferenceDb() const noexcept { return referenceValid_ ? referenceDb_ : -100.0f; }

    // --- read-outs ---------------------------------------------------------------------------------
    float floorDb() const noexcept { return tracker_.floorDb(); }
    bool floorValid() const noexcept { return tracker_.floorValid(); }
    float referenceDb() const noexcept { return referenceDb_; }
    bool referenceValid() const noexcept { return referenceValid_; }
    float heldLevelDb() const noexcept { return tracker_.heldDb(); }
    float lastBlockLevelDb() const noexcept { return tracker_.lastBlockDb(); }
    float thresholdInUseDb() const noexcept { return thresholdInUseDb_; }
    float smoothedReductionDb() const noexcept { return reductionDb_; }
    bool isOpen() const noexcept { return open_; }
    int chainLatency() const noexcept { return latency_; }
    int readDelay() const noexcept { return readDelay_; }
    int blockLength() const noexcept { return blockLength_; }

private:
    void updateFloor() noexcept;
    void followWhileOff(int frames, float threshold, float hysteresis) noexcept;
    void learnRuns(const float* left, const float* right, int frames, const float* shared) noexcept;
    void keyRun(const float* left, const float* right, int n, float* key) noexcept;
    float computeThresholdDb() const noexcept;

    double sampleRateHz_ = 48000.0;
    int latency_ = 0;
    int maxLatency_ = 0;
    int blockLength_ = 960;
    int framesInBlock_ = 0;
    int holdLength_ = 0;
    int holdCounter_ = 0;
    int lookAhead_ = 0;
    int readDelay_ = 0;
    BiquadCoeffs keyHighPass_, keyLowPass_;
    BiquadState keyHighPassState_, keyLowPassState_;
    DelayRing ring_;  // gain - 1 per frame, so a cleared ring means gain 1
    FloorTracker tracker_{kVoiceFloorVariant};
    float peak_ = 0.0f;      // peak follower of the key
    float envelope_ = 0.0f;  // smoothed peak
    float peakDecay_ = 0.0f;
    float envelopeStep_ = 0.0f;
    float reductionDb_ = 0.0f;  // smoothed
    float attackStep_ = 1.0f;
    float releaseStep_ = 1.0f;
    bool open_ = true;
    bool curveRunning_ = false;  // the gain curve was formed in the last detect
    bool auto_ = true;
    bool referenceValid_ = false;
    float manualThresholdDb_ = -50.0f;
    float marginDb_ = 10.0f;
    float rangeDb_ = 18.0f;
    float ratio_ = 4.0f;  // effective
    float hysteresisDb_ = 4.0f;
    float keyLowCutHz_ = -1.0f;  // last designed
    float keyHighCutHz_ = -1.0f;
    float thresholdInUseDb_ = kUnlearnedThresholdDb;
    float referenceDb_ = -100.0f;
    double envelopeSum_ = 0.0;
};

}  // namespace qm::suite
