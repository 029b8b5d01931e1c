#pragma once
// The tone loop around the design passes: up to three passes, each measured against the style's
// target curve, with the misses carried into the next pass as corrections. Also the real-chain peak
// probe the landing asks once per design.
#include <cstdint>
#include <vector>

#include "analysis/AnalysisWorkerState.h"
#include "analysis/TakeAnalysis.h"
#include "design/DesignContext.h"
#include "design/DesignPass.h"
#include "design/GenreProfile.h"
#include "engine/ChainSettings.h"

namespace qm {

inline constexpr int kToneBandsPerCurve = GenreProfile::kCurvePoints;

// passLimit 0: the default of three passes. intents null: none. The context's probe is used by the
// landing; its pass cache and take check are set here for the loop and restored afterwards.
// "QM_DUMP_MODEL" in the environment names a file that receives the final rendered take (raw
// native floats); a file that cannot be written is ignored. The take and the kept pass's render are
// scored into floats 600-618 (design/Scorecard.h).
ChainSettings runToneLoop(const TakeAnalysis& analysis, const float* samples, std::int64_t count, int style,
                          int passLimit, const DesignIntents* intents, double rateHz, double tempoBpm,
                          DesignContext& context);

// The tone offsets the intents ask for, dB on kCurveCentresHz: tone tilts around 1 kHz, dist takes
// presence and air down. False (offsets left alone) when no intent reaches 0.005 in magnitude.
bool intentToneOffsets(const DesignIntents* intents, float (&offsetsDb)[kToneBandsPerCurve]) noexcept;

// How far the rendered take misses the style's curve, dB (0 when within the dead bands or not
// measurable); band misses per third-octave centre into bandMisses; ring records may be added to design.
float toneResidual(const TakeAnalysis& analysis, const std::vector<float>& rendered, int style, ChainSettings& design,
                   float* bandMisses, const float* toneOffsets, double rateHz);

// toneResidual that also hands back the rendered take's analysis in `measured` (invalid when none was
// made; its tone scope: what the scorecard reads of it), so the scorecard need not make it again.
float measuredResidual(const TakeAnalysis& analysis, const std::vector<float>& rendered, int style,
                       ChainSettings& design, float* bandMisses, const float* toneOffsets, double rateHz,
                       TakeAnalysis* measured);

// The two measures of toneResidual, on the rendered take's analysis (made with the take's own frame
// classes). Ring records 77-100: a ring the chain left or made below 2.5 kHz gets a narrow cut unless the
// take already rang there or a record sits on it; float 171 counts the records in use.
void addRingRecords(const TakeAnalysis& take, const TakeAnalysis& rendered, ChainSettings& design);
// The weighted RMS of the band misses beyond their dead bands (0 at or under 0.2 dB); bandMisses gets
// the 24 clamped misses (positive: the rendered take lies under the curve), 0 where not measured.
float toneMiss(const TakeAnalysis& take, const TakeAnalysis& rendered, int style, const ChainSettings& design,
               float* bandMisses, const float* toneOffsets);

// The peak of a take through a private real chain (no effect returns), plus the safety limiter's
// largest reduction: the peak the chain would reach without it. -180 without samples. The probe
// renders with the plug-in's low-latency switch as its record holds it.
float renderDryPeak(const ChainSettings& settings, const float* samples, std::int64_t count,
                    const DesignRequest* design, const EqRequest* eq, double rateHz, bool lowLatency = false);
float probeDryPeak(const ChainSettings& settings, const float* samples, std::int64_t count,
                   const ProbeRequest& record, double rateHz);

// ---- test seam ----
// The two steps of every tone pass. runToneLoop uses the real ones; a test hands in its own to drive
// the loop's rules with designs and misses it chooses.
struct ToneLoopSteps {
    decltype(&designPass) pass = &designPass;
    decltype(&toneResidual) residual = &toneResidual;
};
ChainSettings runToneLoopWith(const ToneLoopSteps& steps, const TakeAnalysis& analysis, const float* samples,
                              std::int64_t count, int style, int passLimit, const DesignIntents* intents,
                              double rateHz, double tempoBpm, DesignContext& context);

}  // namespace qm
