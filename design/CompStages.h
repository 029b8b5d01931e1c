#pragma once
// The two compressor stages of the pass: comp 1 catches peaks by a gain-reduction target that follows
// the take's crest factor; comp 2 evens the voice to a target spread of its momentary loudness, its
// reduction kept inside the style's bounds. Each renders its compressor with make-up into the
// working take; the two dynamic EQ bands around them are measured on the take they see.
#include "design/DesignPass.h"

namespace qm {

// How comp 2's threshold was found.
struct Comp2Search {
    float targetSpread = 0.0f;   // St, LU
    float lowBound = 0.0f;       // Rlo, dB
    float highBound = 0.0f;      // Rhi, dB
    float spreadReduction = 0.0f;  // R at the end of the spread search
    bool boundSearch = false;    // the reduction fell outside the bounds and was searched again
    int probes = 0;              // spread evaluations
};

void designComp1(PassState& pass, ChainSettings& block);
Comp2Search designComp2(PassState& pass, ChainSettings& block);

}  // namespace qm
