#pragma once
// The tonal EQ of a chain fitted to the take: the six corrective bands ("Low", "Body", "Mud", "Box",
// "Presence", "Air") set so that the take follows the style's target curve within the style's bounds,
// plus up to three narrow resonance cuts in the tone bands. Four phases: a correction curve on the
// analysis grid, per-band gain bounds read off that curve and the style tables, a search over band
// positions and widths whose gains the least-squares solver sets, and the write-out with its
// finishing rules.
#include <vector>

#include "analysis/TakeAnalysis.h"
#include "design/GenreProfile.h"
#include "design/TakeCheck.h"
#include "design/ToneFitSolver.h"
#include "engine/ChainSettings.h"

namespace qm {

// Everything the search starts from: the correction curve, the band list with its bounds (gains 0)
// and what the candidate generators and the write-out read.
struct ToneFitPlan {
    double sampleRate = 48000.0;
    int styleIndex = 0;            // float 172 towards zero (unclamped)
    int row = 0;                   // style row of the tables, 0..4
    double p50 = 150.0, p10 = 123.0;
    double topHz = 8000.0;
    double gainScale = 1.0;        // the style's tone-fit gain scale
    bool airOk = true;             // the top octave is not far under the curve
    bool airFitted = false;
    ToneFitData data;
    ToneFitContext context;
    std::vector<ToneFitBand> bands;  // kind order; Air last when fitted
};

// The correction curve, bounds and band list for an analysis; check null counts as mixed 0,
// finished 0; toneOffsets null as no offsets. Reads the style index (float 172) of settings.
ToneFitPlan planToneFit(const TakeAnalysis& analysis, const GenreProfile& profile, const float* toneOffsets,
                        const ChainSettings& settings, const TakeCheck* check);

// The search: one solve, then two sweeps over the bands in list order, each band trying its
// candidates (the first of equal costs wins). Leaves the fitted gains in plan.bands.
void searchToneFit(ToneFitPlan& plan, FitGridCache& grids);

// A fitted gain as written: scaled by the style's gain scale up to 3 dB, 1:1 beyond; under 0.4 dB
// it goes to 0.
float scaledToneGain(float fittedDb, double gainScale) noexcept;

// The whole fit into settings: floats 21-67 (the six bands), 169, 171, 175-177 and 77-100.
void fitTone(const TakeAnalysis& analysis, const GenreProfile& profile, const float* toneOffsets,
             ChainSettings& settings, const TakeCheck* check, FitGridCache& grids);

}  // namespace qm
