#pragma once
// The tone loop around the design passes: up to three passes, each measured against the style's
// target curve, with the misses carried into the next pass as corrections. Also the real-chain peak
// probe the landing asks once per design.
#include <cstdint>
#include <vector>

#include "analysis/AnalysisWorkerState.h"
#include "analysis/TakeAnalysis.h"
#include "design/DesignContext.h"
#include "engine/ChainSettings.h"

namespace qm {

// passLimit 0: the default of three passes. intents null: none. The context's probe is used by the
// landing; its pass cache and take check are set here for the loop and restored afterwards.
ChainSettings runToneLoop(const TakeAnalysis& analysis, const float* samples, std::int64_t count, int style,
                          int passLimit, const DesignIntents* intents, double rateHz, double tempoBpm,
                          DesignContext& context);

// How far the rendered take misses the style's curve, dB (0 when within the dead bands or not
// measurable); band misses per third-octave centre into bandMisses; ring records may be added to design.
float toneResidual(const TakeAnalysis& analysis, const std::vector<float>& rendered, int style, ChainSettings& design,
                   float* bandMisses, const float* toneOffsets, double rateHz);

// The peak of a take through a private real chain (no effect returns), plus the safety limiter's
// largest reduction: the peak the chain would reach without it. -180 without samples.
float renderDryPeak(const ChainSettings& settings, const float* samples, std::int64_t count,
                    const DesignRequest* design, const EqRequest* eq, double rateHz);
float probeDryPeak(const ChainSettings& settings, const float* samples, std::int64_t count,
                   const ProbeRequest& record, double rateHz);

}  // namespace qm
