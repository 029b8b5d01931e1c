#pragma once
// The smaller dynamic stages the pass sets from level statistics of the working take: the plosive
// guard (low thumps above what the vowels carry), the dynamics of one designed EQ band (a band that
// only sometimes pokes out cuts only then) and the tone hold (body against mids kept steady).
#include <cstdint>
#include <vector>

#include "analysis/TakeAnalysis.h"
#include "engine/ChainSettings.h"
#include "rack/dsp/Biquad.h"

namespace qm {

struct FrontEndMemo;

// ---- plosive guard ----

// Block length of the burst measure: 5 ms, 16 samples below 17.
std::int64_t plosiveBlockLength(double rateHz) noexcept;
// Blocks two bursts must lie apart: 60 ms of blocks.
int plosiveBurstGap(double rateHz) noexcept;
// Bursts in a list of per-block levels: a block above the threshold starts a burst when at least gap
// blocks at or under it precede it since the last block above.
int countPlosiveBursts(const std::vector<float>& blockLevels, float thresholdDb, int gap) noexcept;
// The guard's detector: the largest low-over-reference level (dB) in each whole block of the source,
// and the same for the blocks whose last sample lies in a voiced frame.
struct PlosiveLevels {
    std::vector<float> all;
    std::vector<float> vowels;
};
PlosiveLevels plosiveLevels(const TakeAnalysis& analysis, const std::vector<float>& source, double rateHz,
                            float detectorHz);
// The guard's detector corner for the singer's low note.
float plosiveDetectorHz(float lowNote) noexcept;
// Writes the guard's split, detector, threshold, range, burst count and burst setting. The key (the
// trimmed take delayed like the expander) is the source when it is as long as the take.
void designPlosiveGuard(const TakeAnalysis& analysis, const std::vector<float>& take,
                        const std::vector<float>& key, ChainSettings& block, double rateHz, float lowNote);
// The same from the levels plosiveLevels gives for the source.
void designPlosiveGuard(const PlosiveLevels& levels, ChainSettings& block, double rateHz, float lowNote);
// Whether the plosive stage, with a memo made from this pass's key, would read the key: not when the
// memo holds its levels at this note's corner and the guard they decide renders without a key.
bool plosiveStageReadsKey(const FrontEndMemo& memo, const ChainSettings& block, double rateHz, float lowNote);

// ---- dynamic EQ bands ----

struct DynamicDetector {
    BiquadCoeffs filter;
    BiquadState state;
    float attack = 0.0f;   // 2 ms
    float release = 0.0f;  // 50 ms
};

// Band type 2: high-pass at hz / 1.2; type 1: low-pass at min(0.45 rate, 1.2 hz); other: band-pass at
// hz with Q clamped 0.7..4. State cleared.
void setupDetector(DynamicDetector& detector, int bandType, double rateHz, double hz, double q) noexcept;

// Band kinds: the Low, Mud and Presence bands of the designed EQ.
enum DynamicBandKind : int { kDynamicLow = 1, kDynamicMud = 3, kDynamicPresence = 5 };

// Mean band-over-signal level (dB) of each whole block whose mask byte is set and whose last sample
// lies in a voiced frame, by a detector set up before (its state carries on from there).
std::vector<float> detectorLevels(const TakeAnalysis& analysis, const float* signal, std::int64_t count,
                                  std::int64_t blockLength, const std::vector<std::uint8_t>& blockMask,
                                  DynamicDetector& detector);
// The same for two detectors over the same signal in one pass: each one's levels bit for bit what the
// call above gives it alone.
void detectorLevels(const TakeAnalysis& analysis, const float* signal, std::int64_t count, std::int64_t blockLength,
                    const std::vector<std::uint8_t>& blockMask, DynamicDetector& first, DynamicDetector& second,
                    std::vector<float>& firstLevels, std::vector<float>& secondLevels);
// The same for one designed EQ band's own detector.
std::vector<float> dynamicBandLevels(const TakeAnalysis& analysis, const float* signal, std::int64_t count,
                                     std::int64_t blockLength, const std::vector<std::uint8_t>& blockMask,
                                     int kind, const ChainSettings& block, double rateHz);
// The detector dynamicBandLevels runs for that band.
void setupBandDetector(DynamicDetector& detector, int kind, const ChainSettings& block, double rateHz) noexcept;
// Sets the band's depth and threshold from those levels (reordered); too few leave it static.
void setDynamicBand(std::vector<float>& levels, int kind, ChainSettings& block, float depthScale) noexcept;
// Both of the above.
void calibrateDynamic(const TakeAnalysis& analysis, const float* signal, std::int64_t count,
                      std::int64_t blockLength, const std::vector<std::uint8_t>& blockMask, int kind,
                      ChainSettings& block, double rateHz, float depthScale);
// The same for two bands over the same signal, their detectors in one pass, then the first band set,
// then the second: as the two calls one after the other where neither band's detector reads what the
// other's setting writes (Low and Mud).
void calibrateDynamicPair(const TakeAnalysis& analysis, const float* signal, std::int64_t count,
                          std::int64_t blockLength, const std::vector<std::uint8_t>& blockMask, int firstKind,
                          int secondKind, ChainSettings& block, double rateHz, float depthScale);

// ---- tone hold ----

// Per-frame body and mids energies of the first frames of a take, with what the windows need.
struct HoldFrames {
    std::vector<double> body;
    std::vector<double> mids;
    const std::vector<FrameClass>* classes = nullptr;
    std::int64_t hop = 0;
    double rate = 48000.0;
};

struct HoldStats {
    double medianDb = 0.0;
    double unevennessDb = -99.0;
    int windows = 0;
};

// Balance of body over mids in half-overlapping windows of the given length.
HoldStats holdWindowStats(const HoldFrames& frames, double windowSeconds);
// The reach override text: a number clamped 0..6; unreadable or not finite reads 0.
float holdReachOverride(const char* text) noexcept;
void designToneHold(const TakeAnalysis& analysis, const std::vector<float>& take, ChainSettings& block,
                    double rateHz);

}  // namespace qm
