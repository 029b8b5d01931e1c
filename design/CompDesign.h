#pragma once
// What the two compressor stages measure: a band detector's level over the voiced blocks, decimated
// level envelopes of the take, the gain reduction a compressor produces block by block, the loudness a
// trial compressor removes, and the momentary loudness spread of the take under comp 2 at a threshold.
// The threshold searches call these some thirty times a pass, so the repeated ones run the
// compressor's gain computer over decimated envelopes instead of rendering.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/TakeAnalysis.h"
#include "engine/ChainCompressor.h"
#include "engine/ChainSettings.h"

namespace qm {

// ---- band detector ----

inline constexpr int kDetectorBins = 24;

// Level (dB) of a band-pass at hz against the whole signal over the voiced blocks, at a percentile
// (percent); histogram receives its 24 one-decibel bins from 12 dB under the level, as shares. With
// fewer than 100 voiced blocks: the fallback and a bell-shaped histogram.
// Histogram bin of a block level against the measured level: clamp(floor(value - level + 12), 0, 23).
int detectorBin(float value, float level) noexcept;

float bandDetectorLevel(const TakeAnalysis& analysis, const float* signal, std::int64_t count,
                        std::int64_t blockLength, const std::vector<std::uint8_t>& blockMask, float* histogram,
                        double rateHz, double hz, double q, float percentile, float fallback);
// The same from the levels of that band-pass's detector (detectorLevels with setupDetector(detector, 0,
// rateHz, hz, q)), which it reorders.
float bandDetectorLevel(std::vector<float>& levels, float* histogram, float percentile, float fallback);

// ---- decimated envelopes ----

struct CompEnvelopes {
    std::int32_t factor = 4;        // 4 at 32 kHz and above, else 2
    double rate = 12000.0;          // the sample rate over the factor
    std::size_t groups = 0;         // whole groups of the signal
    std::vector<float> peak;        // largest |x| of each group of factor samples
    std::vector<float> meanSquare;  // sum of x^2 over the group / factor
    std::vector<float> keyEnergy;   // sum of k^2 over the group of the key signal (empty without one)
    // The detector's level in dB of each group, for the searches that run compressor after compressor
    // over the same envelopes (empty until made by addDetectorLevels): the peak detector's, and the
    // power detector's as a fresh compressor at `rate` hears the groups.
    std::vector<float> peakLevelDb;
    std::vector<float> powerLevelDb;
};

std::int32_t envelopeFactor(double rateHz) noexcept;
// One pass over the signal; a trailing partial group is dropped. key may be shorter (zeros past its
// end) or null (keyEnergy left empty: only comp 2's spread reads it).
void decimateEnvelopes(CompEnvelopes& out, const std::vector<float>& signal, const std::vector<float>* key,
                       double rateHz);
// Makes the detector levels of the mode (0 peak, 1 power): one detector pass that blockGainReduction
// (a peak compressor) and spreadAtThreshold then read instead of running their own.
void addDetectorLevels(CompEnvelopes& envelopes, int mode);
// What a search of the mode reads and nothing else: the detector levels addDetectorLevels makes, formed
// group by group as the signal is decimated, and the key's energy (with a key); peak and meanSquare stay
// empty. Fewer take-long buffers: fresh pages cost more than the pass.
void decimateDetectorLevels(CompEnvelopes& out, const std::vector<float>& signal, const std::vector<float>* key,
                            double rateHz, int mode);

// ---- gain reduction ----

// Per-block mean reduction of the compressor (prepared at the envelope rate) fed the envelopes' peak
// and mean square, over blocks of blockLength / factor groups; p95 and mean of the blocks whose mask
// byte is set (both 0 when none). The compressor keeps the state the walk leaves.
void blockGainReduction(const CompEnvelopes& envelopes, std::int64_t blockLength,
                        const std::vector<std::uint8_t>& blockMask, ChainCompressor& compressor, float& p95,
                        float& mean);
// Whether blockGainReduction's p95 lies above target, walking only as far as the blocks settle it (the
// compressor's state is then left where the walk stopped).
bool blockP95Above(const CompEnvelopes& envelopes, std::int64_t blockLength,
                   const std::vector<std::uint8_t>& blockMask, ChainCompressor& compressor, float target);
// The same at the full rate on the signal itself, fed |x| and x^2.
void blockGainReductionFullRate(const float* signal, std::int64_t count, std::int64_t blockLength,
                                const std::vector<std::uint8_t>& blockMask, ChainCompressor& compressor,
                                float& p95, float& mean);
// p95 and mean of the per-block values whose mask byte is set (both 0 when none), as the two above
// give them from their blocks' mean reductions.
void maskedBlockStats(const std::vector<float>& blockValues, const std::vector<std::uint8_t>& blockMask, float& p95,
                      float& mean);

// ---- rendering and its loudness ----

// Active loudness of signal, activeLoudness bit for bit, and the K-weighted signal's energy per envelope
// group (decimateEnvelopes' keyEnergy with the weighted signal as key, bit for bit) in keyEnergy.
float activeLoudnessAndKeyEnergy(const TakeAnalysis& analysis, const std::vector<float>& signal,
                                 std::vector<float>& keyEnergy, double rateHz);

// ---- trial compressors ----

// The four trials that measure how much loudness a lighter and a heavier setting of each compressor
// would take away; the composer reads the make-up a preset needs from them.
enum class CompTrialKind : int { Comp1Lighter, Comp1Heavier, Comp2Lighter, Comp2Heavier };

struct CompTrial {
    CompTrialKind kind = CompTrialKind::Comp1Lighter;
    const ChainSettings* settings = nullptr;  // the compressor's layout and the heavier trial's target
    float reductionDb = 0.0f;                 // G: comp 1's target, comp 2's found reduction
    float slope = 0.1f;                       // s: the stage's 1 - 1/ratio, at least 0.1
    float thresholdDb = 0.0f;                 // T: comp 2's found threshold (comp 1 reads float 101)
};

// One channel at rateHz, states cleared, make-up 0 dB, mix 1 reached. The lighter trials sit 0.5 G / s
// above the threshold, the heavier ones (H - G) / s below it, H the trial range of floats 313 / 316.
void setupCompTrial(const CompTrial& trial, ChainCompressor& out, double rateHz) noexcept;
// Loudness the trial takes off a copy of the signal rendered in blocks: clamp(input - after, 0, 30).
float compTrialDrop(const TakeAnalysis& analysis, const std::vector<float>& signal, std::int64_t blockLength,
                    const CompTrial& trial, double rateHz, float inputLoudness);

// The stage's render and both its trials in one walk over the take: the trials' drops as compTrialDrop
// gives them (trial's kind picks the stage), signal rendered in place by `render` block by block, with
// the rendered take's active loudness. The take's own loudness, when not given, is measured on the way.
// render comes fresh from prepare and configure (its detector at rest), of the trials' detector mode
// and at rateHz: one detector pass serves it and the trials. blockMeans,
// when given, receives process's mean reduction of each block: for a fresh one-channel compressor the
// block means blockGainReductionFullRate reads from the same signal. renderedKey, when given, receives the
// rendered take's K-weighted energy per envelope group, as activeLoudnessAndKeyEnergy gives it (left
// empty for blocks longer than ActiveWindows::kKept). levels, when given, holds the search's detector
// levels of the signal for the trials' mode (and the K-weighted key's group energies, if it kept them):
// the trials then step once per envelope group on those levels instead of rendering, their loudness
// weighed from the groups' K-weighted energies (within a few hundredths of a dB of compTrialDrop's;
// comp 1's heavier drop scaled by how the render's own drop weighed at the groups' rate misses its
// full-rate one, as its peak detector moves the gain within a group: comp 1's render is the layout's
// compressor, floats 101-105, as its stage sets it); the render, its loudness and
// blockMeans stay as they were, bit for bit.
struct StageTrials {
    float lighterDrop = 0.0f;
    float heavierDrop = 0.0f;
    float renderedLoudness = 0.0f;
    float inputLoudness = 0.0f;
};
StageTrials renderWithTrials(const TakeAnalysis& analysis, std::vector<float>& signal, std::int64_t blockLength,
                             const CompTrial& trial, ChainCompressor& render, std::vector<float>* blockMeans,
                             double rateHz, const float* inputLoudness, std::vector<float>* renderedKey = nullptr,
                             const CompEnvelopes* levels = nullptr);

// ---- comp 2's spread ----

// Mean reduction over the masked blocks and the loudness spread (90th minus 10th percentile of the
// voice windows' momentary loudness, 400 ms every 100 ms) of the key under the compressor, from the
// decimated envelopes. Spread 6 with fewer than four groups or eight windows.
// Decimated samples per 100 ms group: max(1, floor(0.1 rate) / factor).
std::int64_t spreadGroupLength(const CompEnvelopes& envelopes, double rateHz) noexcept;

void spreadUnderCompGroups(const TakeAnalysis& analysis, const CompEnvelopes& envelopes, std::int64_t blockLength,
                           const std::vector<std::uint8_t>& blockMask, ChainCompressor& compressor,
                           float& meanReduction, float& spread, double rateHz);

// What comp 2's threshold search holds fixed: the take's envelopes (key = the K-weighted take) and the
// comp 2 layout (floats 110-114 of settings).
struct SpreadSearch {
    const TakeAnalysis* analysis = nullptr;
    const CompEnvelopes* envelopes = nullptr;
    const ChainSettings* settings = nullptr;
    std::int64_t blockLength = 480;
    const std::vector<std::uint8_t>* blockMask = nullptr;
    double rate = 48000.0;
};

// A fresh comp 2 at the threshold, prepared at the envelope rate, through spreadUnderCompGroups.
void spreadAtThreshold(const SpreadSearch& search, float& meanReduction, float& spread, float thresholdDb);

}  // namespace qm
