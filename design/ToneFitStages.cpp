#include <algorithm>
#include <cstdint>
#include <cstring>

#include "analysis/TakeAnalyser.h"
#include "design/BlockRender.h"
#include "design/DesignCache.h"
#include "design/DesignPass.h"
#include "design/StaticStages.h"
#include "design/ToneFit.h"
#include "engine/CorrectiveEq.h"
#include "engine/ToneEq.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

// The chain's corrective EQ holds the six designed bands.
constexpr int kCorrectiveRecords[CorrectiveEq::kBands] = {cs::kBandLow, cs::kBandBody, cs::kBandMud,
                                                          cs::kBandBox, cs::kBandPresence, cs::kBandAir};

// Two instances of one EQ set from the same records, snapped: one renders the working take, the other
// the EQ reference stream, which hears only the static EQs of the chain.
template <class Eq>
void renderStaticEq(PassState& pass, const ChainSettings& block, const int* records) {
    Eq eqs[2];
    for (Eq& eq : eqs) {
        eq.prepare(1, pass.rate);
        eq.floatSections = true;
        for (int b = 0; b < Eq::kBands; ++b) eq.setBand(b, block.eqBand(records[b]), true);
    }
    if (pass.eqReference.size() != pass.work.size() || pass.blockSize < 1) {
        forBlocks(pass.work, pass.blockSize, [&](StereoBlock piece, int frames) { eqs[0].process(piece, frames); });
        forBlocks(pass.eqReference, pass.blockSize,
                  [&](StereoBlock piece, int frames) { eqs[1].process(piece, frames); });
        return;
    }
    // The two streams in lock step: the EQs' sections and detectors run side by side.
    const std::int64_t total = static_cast<std::int64_t>(pass.work.size());
    for (std::int64_t start = 0; start < total; start += pass.blockSize) {
        oxl::cancelPoint();
        const int frames = static_cast<int>(std::min(pass.blockSize, total - start));
        Eq::processPair(eqs[0], pass.work.data() + start, eqs[1], pass.eqReference.data() + start, frames);
    }
}

// The spectral stage kept this cleaned take for styles still to come with the same cleanup: they
// take its analysis too.
void keepForSharers(const PassState& pass, const TakeAnalysis& cleaned) {
    TakeDesignCache* kept = pass.context.takeCache;
    if (!kept) return;
    const std::size_t bytes = pass.work.size() * sizeof(float);
    for (SpectralStageMemo& m : kept->spectralStages) {
        if (m.cleanedHeld || m.output.size() != pass.work.size() ||
            std::memcmp(m.output.data(), pass.work.data(), bytes) != 0)
            continue;
        m.cleaned = cleaned;
        m.cleanedHeld = true;
    }
}

// The EQ reference a tone-loop pass left out: the loop's take through the front end's trim, low cut
// and notches and the corrective EQ, each as the pass rendered it.
void makeEqReference(PassState& pass) {
    pass.eqReferenceLater = false;
    const PassPrefix* prefix = pass.context.prefix;
    if (!prefix || prefix->work.size() != pass.work.size()) return;
    std::vector<float>& reference = pass.eqReference;
    oxl::copyInPieces(reference, prefix->work.data(), prefix->work.size());
    const std::int64_t front = pass.blockSize * kFrontBlocks;
    renderTrim(reference, pass.frontSettings, pass.rate, front);
    renderLowCutAndNotches(reference, pass.frontSettings, pass.rate, front);
    CorrectiveEq eq;
    eq.prepare(1, pass.rate);
    eq.floatSections = true;
    for (int b = 0; b < CorrectiveEq::kBands; ++b) eq.setBand(b, pass.correctiveSettings.eqBand(kCorrectiveRecords[b]), true);
    forBlocks(reference, pass.blockSize, [&](StereoBlock piece, int frames) { eq.process(piece, frames); });
}

}  // namespace

void designToneFitStage(PassState& pass, ChainSettings& block) {
    const TakeCheck* check = &pass.context.takeCheck;
    // A cleanup that changed the take is fitted on the cleaned take, measured on the first
    // analysis's frames and with its sibilance, so the classes and esses stay those of the take.
    if (pass.spectralChanged) {
        // The cleaned take is the same in every pass of a loop: analysed once.
        PassPrefix* prefix = pass.context.prefix;
        TakeAnalysis fresh;
        if (!prefix || !prefix->cleanedHeld) {
            // The fit reads only the tone of it.
            fresh = analyze(pass.work.data(), static_cast<std::int64_t>(pass.work.size()), &pass.analysis.frameClasses,
                            pass.rate, AnalysisScope::Tone);
            if (fresh.valid) {
                fresh.frameClasses = pass.analysis.frameClasses;
                fresh.sibilanceEnergy = pass.analysis.sibilanceEnergy;
            }
            keepForSharers(pass, fresh);
            if (prefix) {
                prefix->cleaned.moveAssign(fresh);
                prefix->cleanedHeld = true;
            }
        }
        const TakeAnalysis& cleaned = prefix ? prefix->cleaned : fresh;
        if (cleaned.valid) {
            fitTone(cleaned, pass.row, pass.toneOffsets, block, check, pass.context.fitGrids);
            return;
        }
    }
    fitTone(pass.analysis, pass.row, pass.toneOffsets, block, check, pass.context.fitGrids);
}

void designCorrectiveEq(PassState& pass, ChainSettings& block) {
    // The Low and Mud bands turn dynamic when they only sometimes poke out; the render hears it.
    const std::int64_t n = static_cast<std::int64_t>(pass.work.size());
    calibrateDynamicPair(pass.analysis, pass.work.data(), n, pass.blockSize, pass.blockMask, kDynamicLow, kDynamicMud,
                         block, pass.rate, pass.row.g[69]);
    // The corrective EQ runs before the compressors, so they hear the lifts too.
    renderStaticEq<CorrectiveEq>(pass, block, kCorrectiveRecords);
    if (pass.eqReferenceLater) pass.correctiveSettings = block;
}

void designToneEq(PassState& pass, ChainSettings& block) {
    if (pass.eqReferenceLater) makeEqReference(pass);
    // The tone bands (the ring cuts among them), after the compressors as in the chain.
    static constexpr int kRecords[ToneEq::kBands] = {cs::kToneBands, cs::kToneBands + cs::kEqBandStride,
                                                     cs::kToneBands + 2 * cs::kEqBandStride};
    renderStaticEq<ToneEq>(pass, block, kRecords);
}

}  // namespace qm
