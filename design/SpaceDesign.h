#pragma once
// The space of a take: the reverb and delay of a style adapted to the pace of the take's phrases, and
// the loudness of a block's reverb or delay return alone over a take (ChainSettings::renderWet, defined
// in SpaceDesign.cpp).
#include "analysis/TakeAnalysis.h"
#include "design/GenreProfile.h"
#include "engine/ChainSettings.h"

namespace qm {

// A wanted return level at or below this: the style has no such return, and it stays off.
inline constexpr float kNoReturnDb = -99.0f;

// Fast, choppy phrasing gets a shorter, smaller, tighter space and a slapback or short echoes; slow,
// sustained phrasing a longer, larger space and longer echoes. Changes the reverb floats 129-133, the
// delay floats 137-141 and 144 and both wanted return levels (dB under the voice; -99 or less = none).
// Does nothing for a style without returns or a take of fewer than 6 phrases.
void designSpace(const TakeAnalysis& analysis, const GenreProfile& style, ChainSettings& block, float& reverbDb,
                 float& delayDb, double tempoBpm);

}  // namespace qm
