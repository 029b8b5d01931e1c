#pragma once
// The sibilance bank fitted to a take. Every measure runs on quarter-rate traces of the take (detector
// levels, band energies, blend and voice energy); each threshold is found by bisection, replaying only
// one band's cut on the trace. The searches trace two bands at a time, so no more than two bands'
// levels and energies are ever held. The designed bank is then rendered over the take at the full rate
// and its thresholds corrected from what the render measures (traced as it is rendered, not kept); a
// second correction reads that measure shifted by what the searches' trace says the first correction's
// moves change, and the bank is rendered again, in place, only as it then stands: two renders at most.
// The 10 ms vowel and ess windows come from the unprocessed take and stay fixed.
#include <cstdint>
#include <vector>

#include "analysis/TakeAnalysis.h"
#include "design/GenreProfile.h"
#include "engine/ChainSettings.h"
#include "engine/DynamicEqBank.h"

namespace qm {

// One trace of a take at a quarter of its rate. Band j's values for trace position k lie at
// j x count + k; trace position k stands for sample 4k.
struct BankTrace {
    static constexpr int kDecimation = 4;
    int bands = 0;
    std::int64_t count = 0;            // trunc(samples / 4)
    double traceRate = 12000.0;        // rate / 4
    std::vector<float> levels;         // bands x count, dB against the reference band; empty when levels are off
    std::vector<float> bandEnergy;     // bands x count, band-pass energy of each group of four samples
    std::vector<float> blend;          // count, mean tonal/sibilant blend; empty when levels are off
    std::vector<float> voiceEnergy;    // count, energy of the 200 Hz - 5 kHz voice band

    bool hasLevels() const noexcept { return !levels.empty(); }
};

// The 10 ms classification of a take.
struct BankWindows {
    std::uint64_t windowLength = 1;          // trace values per window
    std::vector<std::uint64_t> essWindows;   // trace positions where ess windows start, in order, apart
    std::vector<std::uint64_t> vowelWindows;
    float vowelLevel = 0.0f;                 // voice band on the vowel windows, dB
};

// The trace. With levelsOff the detector is not run: no levels and no blend are kept. Only the bands
// whose bit is set in energyBands get their band energy traced; the others' stay 0.
BankTrace bankTrace(const float* take, std::int64_t samples, const BankBandSpec* bands, int bandCount,
                    const BankDetectorSettings& record, bool levelsOff, double rateHz,
                    std::uint32_t energyBands = ~0u);
// The same into t, whose buffers are reused where they are of the size wanted (others are given back).
void bankTrace(BankTrace& t, const float* take, std::int64_t samples, const BankBandSpec* bands, int bandCount,
               const BankDetectorSettings& record, bool levelsOff, double rateHz, std::uint32_t energyBands = ~0u);

// Vowel and ess windows of the take (no bands traced; the blend and voice band only).
BankWindows traceVoiceBand(const TakeAnalysis& analysis, const float* samples, std::int64_t count, double rateHz);
BankWindows classifyBankWindows(const TakeAnalysis& analysis, const BankTrace& trace);

// Median voice-band level of the vowel windows in dB; 0 with fewer than 21 windows that hold energy.
float vowelWindowLevel(const BankTrace& trace, const BankWindows& windows);

// 95th percentile of band j's ess-window levels (each trace value weighted by gain squared when gain is
// given) minus the vowel level; -99 with fewer than 20 ess windows.
float bandEssLevel(const BankTrace& trace, const BankWindows& windows, int band, const std::vector<float>* gain);

// The bank's cut of band j replayed at the trace rate as a linear gain per trace position.
void bankGains(const BankTrace& trace, int band, const BankBandSpec& spec, const BankDetectorSettings& record,
               std::vector<float>& gain);

// Band j's level per analysis frame in dB, with the gain applied when given.
std::vector<float> frameBandLevels(const TakeAnalysis& analysis, const BankTrace& trace, int band,
                                   const std::vector<float>* gain);

// Percentile (percent, truncated position) of v[f] - offset over the frames of one class with
// v[f] > -190; -99 with five values or fewer.
float classPercentile(const TakeAnalysis& analysis, const std::vector<float>& v, FrameClass frameClass,
                      float percent, float offset = 0.0f);

// How far the loud vowels stand above the median vowel: 97th minus 50th percentile on voiced frames.
float vowelSpread(const TakeAnalysis& analysis, const std::vector<float>& frameLevels);

// The trace positions that are multiples of four and lie in voiced frames, in order.
std::vector<std::uint32_t> voicedTracePositions(const TakeAnalysis& analysis, const BankTrace& trace);

// The two objectives of the tonal search for one band.
struct TonalSearch {
    // Thresholds vowelCutsAt takes in one sweep.
    static constexpr int kSideBySide = 8;

    const TakeAnalysis& analysis;
    const BankTrace& trace;
    int band;
    BankBandSpec spec;                 // its tonal threshold is set by each call
    const BankDetectorSettings& record;
    const std::vector<std::uint32_t>& voiced;  // voicedTracePositions of the trace

    // Spread of the band's voiced frame levels with the cut: what vowelSpread gives for frameBandLevels
    // with bankGains's gains, without a take-long gain (only the gains voiced frames read are formed).
    float vowelSpreadAt(float thresholdDb);
    // Whether the median cut on voiced positions (0 below 51 values) lies above limitDb, for n
    // thresholds at once (at most kSideBySide): over[i] for thresholdsDb[i]. Their cut states run side
    // by side over the trace, so n cost little more than one; the median is found by counting. With
    // firstGains given, the sweep also leaves there what bankGains gives for thresholdsDb[0] and returns
    // true; false where no sweep ran (firstGains then as it was).
    bool vowelCutsOver(const float* thresholdsDb, int n, float limitDb, bool* over,
                       std::vector<float>* firstGains = nullptr);
};

// Instrumentation of one design.
struct BankDesignStats {
    int renders = 0;                         // full-rate renders (the measured one and the last)
    float essTargetDb[DynamicEqBank::kMaxBands] = {};  // T: the ess level each band is brought to
    float vowelLevelDb = 0.0f;               // the vowel level the searches measured on the take
    std::vector<BankBandSpec> afterSearch;   // the bands as the searches left them, before any correction
};

// Designs bands[0 .. bandCount - 1] in place and replaces take by its rendering through the designed
// bank. vowelCutDb and essCutDb receive the median block cut on voiced and sibilant blocks.
void designBank(const TakeAnalysis& analysis, std::vector<float>& take, std::int64_t blockSize, BankBandSpec* bands,
                int bandCount, const BankDetectorSettings& record, const GenreBankTargets& targets, double rateHz,
                float& vowelCutDb, float& essCutDb, const BankWindows& windows, BankDesignStats* stats = nullptr);

// The correction rule for one threshold: err above 0.25 dB lowers it by 1.2 dB per dB (not below
// lower), err below -1 dB raises it by 0.6 dB per dB (not above upper).
float correctedThreshold(float thresholdDb, float errDb, float lowerDb, float upperDb) noexcept;

}  // namespace qm
