#pragma once
// The rack's multiband dynamics (module 13, "mb_*" rows 179..224): a stereo compressor of 3, 4, 6, 8
// or 16 bands split by a CrossoverBank between a low and a high edge. Every band runs the shared gain
// computer with the character of one compressorModels row ("mb_model"); attack and release scale with
// the band's centre (longer below 500 Hz, shorter above). 15 ms on/off fade, no latency.
//
// Thresholds: manual ("mb_thr1..16") or automatic, where each band's threshold follows its learned
// level (the 90th percentile of a 1 dB histogram of its 16-frame levels, weighted in seconds and
// forgetting 1.5 % per counted second) plus the model's crest, minus "mb_amount", plus its trim.
// Before anything is learned a frequency-dependent default level stands in. The learned levels travel
// with the rack's profile and keep learning while the module is off.
//
// Crossover edges glide at the 16-frame rate; a band-count change while the module sounds is handed
// over through `pendingSettings` and crossfaded out to the input and back in (10 ms each way).
#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/CrossoverBank.h"
#include "rack/dsp/GainComputer.h"
#include "rack/dsp/StereoBlock.h"

namespace qm::suite {

class MultibandDynamics {
public:
    static constexpr int kMaxBands = 16;
    static constexpr int kBins = 100;  // bin b counts levels in [b - 94, b - 93) dB
    static constexpr int kControlFrames = 16;

    static constexpr int kRowAuto = 180;
    static constexpr int kRowBands = 181;
    static constexpr int kRowModel = 182;
    static constexpr int kRowAmount = 183;   // dB under the learned level
    static constexpr int kRowRatio = 184;    // 20 is a limit
    static constexpr int kRowAttack = 185;   // ms
    static constexpr int kRowRelease = 186;  // ms
    static constexpr int kRowKnee = 187;     // dB
    static constexpr int kRowMakeup = 188;   // dB
    static constexpr int kRowMix = 189;      // %
    static constexpr int kRowLow = 190;      // Hz
    static constexpr int kRowHigh = 191;     // Hz
    static constexpr int kRowRange = 192;    // dB; 40 sets no limit
    static constexpr int kRowTrim = 193;     // 16 rows, dB
    static constexpr int kRowThreshold = 209;  // 16 rows, dB

    // --- learned statistics (the rack's profile) ---------------------------------------------------
    float learnedLevelDb[kMaxBands] = {};  // 90th-percentile band levels, valid when hasLearned
    bool hasLearned = false;
    float histogram[kMaxBands][kBins] = {};  // seconds of counted signal per band and bin
    float histogramTotal[kMaxBands] = {};
    bool learningHold = false;  // set by the rack: freezes the histograms
    // Off, four bands whose top split lies at most a sixth of the rate run their lower two splits at
    // half the rate (analyzeHalfRate); false keeps every split at the full rate (a reference for tests).
    bool halfRateAnalysis = true;

    // --- band-count hand-over, written by the rack ---------------------------------------------
    SuiteSettings pendingSettings;
    bool pending = false;

    ActivityRamp ramp;  // 15 ms

    // "mb_bands" choice 0..4 gives 3, 4, 6, 8 or 16 bands.
    static int bandsForChoice(float choice) noexcept;

    // --- lifecycle ------------------------------------------------------------------------------
    // Rate-dependent steps, 4 bands at 150 / 8000 Hz, the descriptor defaults with the module off and
    // cleared audio state. Learned statistics stay.
    void prepare(double sampleRateHz) noexcept;
    // Crossover states, detectors, envelopes, the 16-frame counter. Glides and statistics stay.
    void reset() noexcept;
    // levels: profile floats 124..139. Each level is taken on its own when inside (-150, 20) dB; the
    // others read -17 dB. With none valid nothing counts as learned.
    void restoreProfile(const float* levels) noexcept;

    // --- settings -------------------------------------------------------------------------------
    // Rows 180..224; enabled = "suite_on" and "mb_on". Switching on from fully off snaps the glides and
    // clears the audio state; a band-count change redesigns at once (crossfaded when it comes from
    // the pending hand-over); edge changes glide while the module runs.
    void applySettings(const SuiteSettings& s, bool enabled) noexcept;

    // --- processing -----------------------------------------------------------------------------
    // In place; any frame count; aliased one-channel blocks allowed. Fully off: statistics only.
    void process(StereoBlock block, int frames) noexcept;
    // Statistics only (the module off, or the rack's detector-only pass); the audio is not touched.
    void analyze(const float* left, const float* right, int frames) noexcept;
    int latency() const noexcept { return 0; }

    // --- read-outs ------------------------------------------------------------------------------
    int bandCount() const noexcept { return bands_; }
    float bandCentreHz(int band) const noexcept;
    float thresholdDb(int band) const noexcept { return thresholdDb_[band]; }
    float bandLevelDb(int band) const noexcept { return bandLevelDb_[band]; }
    const GainEnvelopeCoeffs& bandTimes(int band) const noexcept { return envelope_[band]; }
    const GainCurve& curve() const noexcept { return curve_; }
    float lowEdgeHz() const noexcept { return edgeHz_[0]; }
    float highEdgeHz() const noexcept { return edgeHz_[1]; }
    float crossfadePosition() const noexcept { return crossfade_; }
    float mixInUse() const noexcept { return mixCurrent_; }
    float makeupInUse() const noexcept { return makeupCurrentDb_; }
    float finalReductionDb(int band) const noexcept { return gain_[band].finalDb; }
    const CrossoverBank& crossover() const noexcept { return crossover_; }

private:
    void updateStatistics() noexcept;
    void glideEdges() noexcept;
    void updateThresholds() noexcept;
    void updateBandTimes() noexcept;
    void clearBandStates() noexcept;
    void countFrame() noexcept;  // statistics tick of analyze
    // analyze for four bands with the top split's low side as the lower splits' half-rate input.
    bool halfRateApplies() const noexcept;
    void designHalfRate() noexcept;
    void analyzeHalfRate(const float* left, const float* right, int frames) noexcept;
    // process's two forms, the same results: frame by frame (through a band-count hand-over), and
    // in runs that end on a control tick, the bands' detectors and gains a run at a time.
    void processFrames(StereoBlock block, int frames, const ActivityRamp::Span& span) noexcept;
    void processRuns(StereoBlock block, int frames, const ActivityRamp::Span& span) noexcept;
    void controlTick() noexcept;  // statistics, edges, mix and make-up glides
    // processRuns' detectors over a run's split frames (n <= kControlFrames): the band statistics,
    // each band's level, curve and envelope; frame j's band k gain at gain[j * lanes + k], lanes the
    // band count rounded up to four. Clears the bands past the last to the lanes' end.
    void detectRun(float (*bands)[kMaxBands][2], int n, float* gain) noexcept;

    double sampleRateHz_ = 48000.0;
    CrossoverBank crossover_;
    int bands_ = 4;
    int model_ = 0;
    int frameCounter_ = 0;
    // Frames the analysis waits after a redesign of the crossover before it takes the float lanes.
    static constexpr int kLanesWaitFrames = 9600;
    int lanesWait_ = kLanesWaitFrames;
    bool stereoRan_ = false;  // the last block ran the stereo split: its states pass to the analysis

    // The half-rate analysis's own sections (trapezoidal state-variable Butterworth pairs, g = tan(w/2),
    // k = sqrt 2), as a pipeline: each lane takes what the lane before it gave one step earlier.
    //   [0] full rate: {top split's first section, its low second, its high second, -}
    //   [1] half rate: {split 0's first, its low second, its high second, split 1's first}
    //   [2] half rate: {split 1's low second, its high second, -, -}
    // The top split's low side, every second frame, feeds [1]: it keeps what would fold below
    // a quarter of the rate at least 24 dB down.
    struct HalfRateSplit {
        Float4 a1[3], a2[3], a3[3], k[3];
        Float4 ic1[3], ic2[3];
        Float4 lp[3], hp[3];  // the last step's outputs
        float splitHz[3] = {-1.0f, -1.0f, -1.0f};  // the splits designed
        bool odd = false;  // the next frame feeds the half-rate lanes
    };
    HalfRateSplit half_;
    bool halfRan_ = false;     // the last analysis ran the half-rate split (the bank's states are stale)
    bool halfFresh_ = true;    // the half-rate split starts from rest at its next run
    float halfStatisticsStep_ = 1.0f;  // 10 ms at half the rate
    bool auto_ = true;
    bool rmsDetector_ = false;

    float edgeTargetHz_[2] = {-1.0f, -1.0f};
    float edgeHz_[2] = {-1.0f, -1.0f};
    float amountDb_ = 6.0f;
    float attackMs_ = 8.0f;
    float releaseMs_ = 120.0f;

    GainCurve curve_;
    GainEnvelopeCoeffs envelope_[kMaxBands];  // per band: attack and release; the slow part shared
    GainEnvelopeCoeffs slow_;
    float rmsStep_ = 1.0f;
    float statisticsStep_ = 1.0f;  // 10 ms
    float glideStep_ = 1.0f;       // 60 ms at the 16-frame rate
    float crossfadeStep_ = 0.0f;   // 10 ms
    float controlSeconds_ = 0.0f;  // 16 / fs

    float rmsMeanSquare_[kMaxBands] = {};
    float bandMeanSquare_[kMaxBands] = {};
    GainEnvelope gain_[kMaxBands];
    float bandLevelDb_[kMaxBands] = {};
    float fullMeanSquare_ = 0.0f;
    float runningMaxDb_ = -200.0f;
    float clockSeconds_ = 0.0f;
    float crossfade_ = 1.0f;

    float thresholdDb_[kMaxBands] = {};
    float thresholdSettingDb_[kMaxBands] = {};
    float trimDb_[kMaxBands] = {};

    float mixCurrent_ = 1.0f, mixTarget_ = 1.0f;  // 0..1
    float makeupCurrentDb_ = 0.0f, makeupTargetDb_ = 0.0f;
};

}  // namespace qm::suite
