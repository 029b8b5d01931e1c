#pragma once
// The last stage of a design pass: the style's reverb and delay, adapted to the take's phrasing, each
// return levelled so that the wet signal alone sits the style's wanted number of dB from the landed
// voice (moved by 3 x dist for the reverb, 2 x dist for the delay).
#include <cstdint>

#include "analysis/TakeAnalysis.h"
#include "design/GenreProfile.h"
#include "engine/ChainSettings.h"

namespace qm {

// Writes floats 129-148 (the returns), 150-154 (the excerpt's loudness, each return's loudness at 0 dB
// and both responses) and 469 (some return on). take is the landed take; only its first 25 s are used.
void calibrateReturns(const TakeAnalysis& analysis, const GenreProfile& style, ChainSettings& block,
                      const float* take, std::int64_t count, float dist, double rateHz, double tempoBpm);

// The return level in dB that puts a return whose loudness at 0 dB is wetLufs wantedDb from a voice of
// voiceLufs: -100 (off) when wantedDb is -99 or less, else held to -60..+12 dB.
float returnLevelDb(float voiceLufs, float wantedDb, float wetLufs);

// The samples of a take the calibration uses: the first min(count, trunc(25 x rate)).
std::int64_t returnsExcerptLength(std::int64_t count, double rateHz);

}  // namespace qm
