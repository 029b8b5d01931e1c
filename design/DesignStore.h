#pragma once
// Hand-over of a finished design into the plug-in's design slots (analysis thread).
#include <cstdint>

#include "analysis/AnalysisHost.h"

#include "engine/ChainSettings.h"

namespace qm {

// Under the settings mutex, and only while the design generation still equals `generation` (read
// before the job): a valid design goes into slot `slot`, the design factor becomes 0.5, the designed
// flag 1 and the take generation moves; an invalid one marks the slot failed with the failure time.
// The ready mask is recomputed either way.
void storeDesign(AnalysisHost& owner, int slot, const ChainSettings& design, std::int32_t generation);

}  // namespace qm
