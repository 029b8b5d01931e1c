#pragma once
// Hiss reducer (module 1, "hiss_*"): an eight-band downward expander against steady broadband noise.
// The bands are differences of seven parallel low-passes (150, 350, 800, 1600, 3000, 5500, 9000 Hz),
// so with every band at unity gain they add up to the input. Each band learns its own floor; a band
// whose level comes within "hiss_sens" + 8 dB of its floor loses 2 dB per dB below that, up to
// "hiss_depth". analyze runs on the engine's input and writes one gain curve per band, delayed by the
// chain latency; process splits the block the same way and sums the bands weighted by the curves.
// 20 ms on/off fade.
//
// Settings (rows 149..155): auto switch; depth dB (0..0.01 switches every band off); sensitivity dB;
// release ms; manual floor dB (total white-noise power, placed into each band by its share); from Hz
// (bands whose upper edge lies above it take part; the top band always does).
#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/DelayRing.h"
#include "rack/dsp/FloorTracker.h"
#include "rack/dsp/StereoBlock.h"

namespace qm::suite {

class HissReducer {
public:
    static constexpr int kBands = 8;
    static constexpr int kLowPasses = kBands - 1;
    static constexpr int kMaxFrames = 256;   // frames of one analyze call (the engine's piece)
    static constexpr int kRingMargin = 268;  // ring frames beyond the latency
    static constexpr double kEdgesHz[kLowPasses] = {150.0, 350.0, 800.0, 1600.0, 3000.0, 5500.0, 9000.0};

    ActivityRamp ramp;
    float gainCurve[kBands][kMaxFrames] = {};  // band gains of each frame of the last analyze call

    HissReducer();  // prepared at 48 kHz with no latency

    // --- lifecycle ---------------------------------------------------------------------------------
    // chainLatency: frames between analyze (before the engine's chain) and process (after it);
    // negative counts as 0; the rings hold latencyHeadroom frames more, for setChainLatency. Designs
    // the filters, takes the descriptor defaults with the module off, resets and forgets the learned
    // floors. Allocates the rings.
    void prepare(int chainLatency, double sampleRateHz, int latencyHeadroom = 0);
    // Re-targets the gain curves' delay (0 .. the latency the rings were sized for).
    void setChainLatency(int frames) noexcept;
    // Filter states, rings, smoothed powers and reductions, the current block; curves at 1. Learned
    // floors, trackers and settings stay.
    void reset() noexcept;
    // Forgets every band's floor.
    void clearLearned() noexcept;

    // --- settings ----------------------------------------------------------------------------------
    // enabled: "suite_on" and "hiss_on". Never resets.
    void applySettings(const SuiteSettings& settings, bool enabled) noexcept;

    // --- processing --------------------------------------------------------------------------------
    // The detector: fills the gain curves for frames 0 .. frames-1 (at most kMaxFrames).
    // mids, when given, holds each frame's detectorMid (the input analyser's): learning while off
    // reads it instead of forming it again.
    void analyze(const float* left, const float* right, int frames, const float* mids = nullptr) noexcept;
    // In place, with the curves of the last analyze; nothing while the fade is at 0 and switched off.
    // An aliased block is processed once.
    void process(StereoBlock block, int frames) noexcept;

    // --- learned state -----------------------------------------------------------------------------
    // floors: profile floats 116..123. A band's floor counts only within (-119, 0) dB; its held level
    // becomes the floor + 20 dB.
    void restoreLearned(const float* floorsDb) noexcept;
    // Profile float 116 + band: -120 without a floor.
    float profileFloorDb(int band) const noexcept {
        return trackers_[band].floorValid() ? trackers_[band].floorDb() : -120.0f;
    }

    // --- read-outs ---------------------------------------------------------------------------------
    const FloorTracker& floorTracker(int band) const noexcept { return trackers_[band]; }
    bool bandEnabled(int band) const noexcept { return bandEnabled_[band]; }
    // Level of each band for white noise of 0 dB power; places the manual floor into the bands.
    float whiteNoiseLevelDb(int band) const noexcept { return whiteNoiseDb_[band]; }
    float smoothedReductionDb(int band) const noexcept { return reductionDb_[band]; }
    int chainLatency() const noexcept { return latency_; }
    int blockLength() const noexcept { return blockLength_; }
    const BiquadCoeffs& lowPass(int k) const noexcept { return lowPass_[k]; }

private:
    void updateFloors() noexcept;
    void splitBands(float mid, float band[kBands]) noexcept;
    void learnRuns(const float* left, const float* right, int frames, const float* shared) noexcept;
    float reductionTargetDb(int band) const noexcept;
    void thresholdsInto(float* thresholdDb) const noexcept;
    void processPieces(float* x, BiquadState* state, int frames, const ActivityRamp::Span& span) noexcept;

    double sampleRateHz_ = 48000.0;
    int latency_ = 0;
    int maxLatency_ = 0;
    int blockLength_ = 4800;
    int framesInBlock_ = 0;
    BiquadCoeffs lowPass_[kLowPasses];  // analysis and processing share the design
    BiquadState analysisState_[kLowPasses];
#if defined(QM_VECTOR_LANES)
    BiquadLanes<Double2> lanes_[kBands / 2];  // the analysis low-passes in pairs
    Double2 laneS1_[kBands / 2] = {}, laneS2_[kBands / 2] = {};
#endif
    bool curvesRunning_ = false;  // the gain curves were formed in the last analyze
    BiquadState processState_[2][kLowPasses];
    float whiteNoiseDb_[kBands] = {};
    DelayRing rings_[kBands];  // gain - 1 per frame, so a cleared ring means gain 1
    FloorTracker trackers_[kBands] = {
        FloorTracker(kHissFloorVariant), FloorTracker(kHissFloorVariant), FloorTracker(kHissFloorVariant),
        FloorTracker(kHissFloorVariant), FloorTracker(kHissFloorVariant), FloorTracker(kHissFloorVariant),
        FloorTracker(kHissFloorVariant), FloorTracker(kHissFloorVariant)};
    float power_[kBands] = {};        // smoothed band power
    float reductionDb_[kBands] = {};  // smoothed
    double blockSum_[kBands] = {};    // of the smoothed power over the current block
    bool bandEnabled_[kBands] = {};
    float powerStep_ = 0.0f;
    float attackStep_ = 0.0f;
    float releaseStep_ = 1.0f;
    bool auto_ = true;
    float depthDb_ = 12.0f;
    float sensitivityDb_ = 0.0f;
    float manualFloorDb_ = -70.0f;
};

}  // namespace qm::suite
