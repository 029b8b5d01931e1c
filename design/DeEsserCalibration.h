#pragma once
// The chain's de-esser fitted to a take: detector and split frequencies from the take's sibilance, then
// the threshold that brings the esses to the style's target against the vowels without pulling the
// vowels' top down. The detector runs over the take once; the parts below and above the split as heard
// through the ess band are made again by each sweep, over the pieces it sums only, from the sections'
// states marked once per split frequency. Each candidate threshold then only recomputes the gain and
// the band energies.
#include <cstdint>
#include <vector>

#include "analysis/TakeAnalysis.h"
#include "design/TakeCheck.h"
#include "engine/ChainSettings.h"
#include "rack/dsp/Biquad.h"

namespace qm {

// The take split into the ess band's two parts (see splitEssBand) without holding them: the sections'
// states where each run of the halves a sweep sums begins, so a sweep makes the parts of the pieces it
// reads as it goes, bit for bit those splitEssBand gives.
struct EssBandMarks {
    struct Mark {
        std::int64_t from = 0;  // the run's first sample; the states before it
        BiquadState split, low[2], high[2];
    };
    BiquadCoeffs lowPass, band;
    std::vector<Mark> marks;
};

// The take split into the ess band's two parts, traced over runs of kRun samples within each half hop
// (the last run of a half may be shorter): per run the sums of below², below x above and above², so a run
// under a gain g holds below² + 2 g below x above + g² above². Only the halves the sweeps sum are traced
// (the others hold zeros). 0.75 bytes a sample.
struct EssBandTrace {
    static constexpr int kRun = 16;
    std::int64_t hopSize = 0;
    std::int64_t runsPerHalf = 0;
    std::vector<float> terms;  // 3 per run, the halves in order
};

// What one candidate threshold is judged on; built once per calibration, read by every search.
struct DeEsserSearch {
    double rateHz;
    const ChainSettings& settings;       // floats 117-121: frequencies, ratio, maximum reduction
    const std::vector<float>& take;
    const std::vector<float>& levelDb;   // detector level per sample
    const std::vector<float>& weight;    // detector brightness weight per sample
    std::int64_t lookAhead;              // samples the gain leads the audio by
    std::vector<float>& gain;            // per sample, sized and written by searchDeEsser alone
    const TakeAnalysis& analysis;
    const std::vector<float>& below;     // ess band of the part below the split
    const std::vector<float>& above;     // ess band of the part above the split
    float voiceDb;                       // voiceFrameDb of the take
    bool loud;                           // esses well above the style's limit: also judged against it
    // When given, the sweeps make the split parts from the take and these marks instead of reading below
    // and above (searchDeEsser always reads those).
    const EssBandMarks* marks = nullptr;
    // When given (and the analysis has half hops), the sweeps weigh this trace's runs by each run's gain
    // instead of summing the parts a sample at a time: the run's gain is that of its mean reduction in
    // dB. Close to the sample-wise figures, not bit for bit.
    const EssBandTrace* trace = nullptr;
    // When given with the trace: loudestLevels of levelDb and weight. The traced sweeps skip the curves
    // of samples no threshold's knee reaches (they want no reduction) and feed the followers nothing.
    const std::vector<float>* loudestDb = nullptr;

    // Outputs of the last search.
    float vowelP90Db = 0.0f;             // 90th percentile of the gain lost inside vowels
    float essAfterDb = -99.0f;           // esses against the voice after (only when loud)
    float excessDb = 0.0f;               // ess gap after: the result
    int calls = 0;
};

// The take through the ess band at detectorHz, split at splitHz: `below` is the ess band of the take's
// low-passed part (Q 0.7071, at min(0.45 rate, splitHz)), `above` that of the rest.
void splitEssBand(const std::vector<float>& take, double rateHz, float detectorHz, float splitHz,
                  std::vector<float>& below, std::vector<float>& above);

// The marks of splitEssBand's parts for the sweeps over `analysis`'s half hops.
void markEssBand(const std::vector<float>& take, const TakeAnalysis& analysis, double rateHz, float detectorHz,
                 float splitHz, EssBandMarks& marks);

// splitEssBand's parts traced for the sweeps over `analysis`'s half hops: empty without half hops.
void traceEssBand(const std::vector<float>& take, const TakeAnalysis& analysis, double rateHz, float detectorHz,
                  float splitHz, EssBandTrace& trace);

// The highest detector level of each kLoudBlock samples from the first, over the samples whose
// brightness weight is not 0 (-inf where there are none; +inf where a weight or level is not a number
// or a level is infinite, which the curve may reduce anyway).
constexpr std::int64_t kLoudBlock = 64;
std::vector<float> loudestLevels(const std::vector<float>& levelDb, const std::vector<float>& weight);

// The ess gap (sibilant minus voiced medians) of the ess band after the de-esser at thresholdDb.
float searchDeEsser(DeEsserSearch& search, float thresholdDb);

// One candidate threshold and what searchDeEsser leaves in the search for it.
struct DeEsserProbe {
    float thresholdDb = 0.0f;
    float excessDb = 0.0f;
    float vowelP90Db = 0.0f;
    float essAfterDb = -99.0f;
};

// searchDeEsser's figures for thresholdDb from one sweep over the take a piece at a time (the
// calibration's search): the gain is made and summed as it goes, bit for bit searchDeEsser's figures
// unless the search holds a trace (then close to them). Leaves the same outputs in the search and
// counts in calls, but leaves gain alone.
DeEsserProbe sweepDeEsser(DeEsserSearch& search, float thresholdDb);

// sweepDeEsser of count thresholds, probes[l] bit for bit sweepDeEsser's for thresholdsDb[l]: up to
// kSweepLanes of them in one sweep, whose serial followers overlap (a bisection tries the next levels'
// thresholds at once).
// Counts every threshold in calls; leaves the search's outputs at the last threshold's.
constexpr int kSweepLanes = 4;
void sweepDeEsserTogether(DeEsserSearch& search, const float* thresholdsDb, int count, DeEsserProbe* probes);

// The 95th percentile (trunc(0.95 (n - 1))) of the sibilant hops' energies in dB minus voiceDb; -99
// with five values or fewer.
float percentileLevel(const TakeAnalysis& analysis, float voiceDb, const std::vector<float>& energies);

// Median of per-block values over the blocks whose centre sample lies in a frame of class `frameClass`;
// 0 when none.
float classBlockMedian(const TakeAnalysis& analysis, const std::vector<float>& values, std::int64_t blockSize,
                       FrameClass frameClass);

// Writes floats 117-122, 159, 161, 162, 167, 467 and 468 and renders the de-esser into take, which
// leaves delayed by the de-esser's look-ahead (as in the engine). essTarget is the style's ess gap
// target and rangeDb its de-esser range; a take check with tame esses eases the target toward the take's
// own gap. searchCalls, when given, receives the number of candidate thresholds the search rendered.
// metTake, when given, receives the take as the de-esser met it (before its render). Its storage holds
// the detector levels first (a caller's buffer of the take's size keeps its warm pages); the render
// leaves the take there as it reads each level the last time, so no further take-long copy is made.
//
// hint, when given, carries the threshold search's result from one calibration to the next of the same
// style (the tone passes of one loop, whose takes differ by a little EQ and dynamics): the next search
// first tries the grid points around it and bisects only the bracket they find. For a search whose
// answer moves monotonically with the threshold the result is the one the full bisection gives.
struct DeEsserHint {
    bool held = false;
    int cell = 0;          // the grid cell the last search ended in
    float splitHz = 0.0f;  // at this split (a moved split starts afresh)
};
void calibrateDeEsser(const TakeAnalysis& analysis, std::vector<float>& take, std::int64_t blockSize,
                      ChainSettings& settings, double rateHz, float essTarget, float rangeDb, const TakeCheck& check,
                      int* searchCalls = nullptr, std::vector<float>* metTake = nullptr,
                      DeEsserHint* hint = nullptr);

}  // namespace qm
