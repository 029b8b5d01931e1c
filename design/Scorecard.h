#pragma once
// The scorecard of a design: the take measured twice with the same nine measures, as recorded and as
// rendered through the designed chain, and stored with the design (floats 600-618). Nothing in the
// engine reads it: it is the record of what the chain did to this voice, so both sides are measured on
// the take's own frame grid and classes.
#include <cstdint>
#include <vector>

#include "analysis/TakeAnalysis.h"
#include "engine/ChainSettings.h"

namespace qm {

// Nine measures; the initial values stay when a measure cannot be taken.
struct ScoreCard {
    float tone = 0.0f;     // dB, RMS deviation of the voice spectrum from the style curve
    float mud = 0.0f;      // dB, mean deviation from the curve at 250-500 Hz (positive: above it)
    float pres = 0.0f;     // dB, the same at 2-5 kHz
    float ess = -99.0f;    // dB, esses against the voice (essVsVoice)
    float ring = 0.0f;     // dB, largest resonance excess below 6 kHz
    float spread = 0.0f;   // LU, loudnessSpread
    float floor = 0.0f;    // dB, median voiced-frame energy over median silent-frame energy
    float pop = -99.0f;    // dB, 90th percentile of the low-to-mid energy ratio at onsets
    float loud = -99.0f;   // LUFS, activeLoudness
};

// A plain copy of an analysis, every scalar and vector: the measured analysis of the take itself.
inline TakeAnalysis copyTakeContext(const TakeAnalysis& take) { return take; }

// One card. `take` is the take's own analysis (classes, grid, pitch, sibilance frequency); `input`
// says that the samples are the take itself, whose spectrum and rings that analysis already holds;
// otherwise they are analysed with the take's classes. The initial card for less than 2 s of samples or
// an invalid measured analysis. Non-finite samples are measured as silence.
ScoreCard score(const TakeAnalysis& take, const float* samples, std::int64_t count, int style, bool input,
                double rateHz);

struct TakeDesignCache;

// The render's active loudness and spread as measured over the same samples with the take's classes
// (the landing's measure of the landed take, left unchanged by the stages after it).
struct RenderedLoudness {
    float loud = 0.0f;
    float spread = 0.0f;
};

// The take and its rendered version scored into floats 600 (1: present) and the (before, after) pairs
// 601-618. Nothing is written when the render's length differs from count or count is under 2 s.
// A design hands in what it already holds: the render's analysis with the take's classes, its loudness
// and spread, and the take's cache (design/DesignCache.h) for the take's own side; the card comes out
// the same.
void writeScorecard(const TakeAnalysis& take, const float* samples, std::int64_t count,
                    const std::vector<float>& rendered, int style, ChainSettings& design, double rateHz,
                    const TakeAnalysis* renderedAnalysis = nullptr, TakeDesignCache* kept = nullptr,
                    const RenderedLoudness* renderedLoudness = nullptr);

// ---- the plosive measure on its own, for the tests ----
// Onsets of 10 ms blocks (at least 8 samples) that rise above both blocks before them and reach the
// 95th percentile of the block levels less 32 dB; at each, the larger of its and the next block's
// low-band over mid-band energy ratio. The 90th percentile of those ratios, dB; -99 with 50 blocks or
// fewer, or fewer than 5 onsets. The low band ends at clamp(0.8 x the take's pitch median, 120, 180) Hz.
float plosiveOnsetRatioDb(const TakeAnalysis& take, const float* samples, std::int64_t count, double rateHz);

}  // namespace qm
