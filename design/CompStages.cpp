#include "design/CompStages.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>

#include "analysis/Loudness.h"
#include "design/BlockRender.h"
#include "design/CompDesign.h"
#include "design/DesignCache.h"
#include "design/StaticStages.h"
#include "design/StyleDesign.h"
#include "engine/DynamicEqBand.h"

namespace qm {

namespace {

constexpr float kLowestThresholdDb = -70.0f;
constexpr float kMaxMakeupDb = 18.0f;

// The dens intent's scale of the reduction targets and bounds: 1 + 0.7 dens up, 1 + 0.5 dens down.
float densFactor(float dens) noexcept { return dens >= 0.0f ? 1.0f + 0.7f * dens : 1.0f + 0.5f * dens; }

float sliderSlope(float ratio) noexcept { return std::max(1.0f - 1.0f / ratio, 0.1f); }

// The make-up for the loudness the render took off the working take (before - after), 0..18 dB,
// applied to the take.
float applyMakeup(PassState& pass, float before, float after) {
    const float drop = before - after;
    const float makeup = std::isfinite(drop) ? std::clamp(drop, 0.0f, kMaxMakeupDb) : 0.0f;
    const float gain = std::pow(10.0f, makeup / 20.0f);
    for (float& x : pass.work) x *= gain;
    return makeup;
}

std::int64_t workCount(const PassState& pass) noexcept { return static_cast<std::int64_t>(pass.work.size()); }

// Comp 2's searches halve -70..0 dB nine times: 512 cells, every point exact in a float.
constexpr int kThresholdCells = 512;
constexpr float kThresholdCellDb = -kLowestThresholdDb / kThresholdCells;
float thresholdCellDb(int j) noexcept { return kLowestThresholdDb + static_cast<float>(j) * kThresholdCellDb; }
int thresholdCell(float gridPoint) noexcept {
    return static_cast<int>((gridPoint - kLowestThresholdDb) / kThresholdCellDb);
}

// The cell the bisection ends in for an up(j) that holds below some grid point and fails above it
// (the lowest point taken as holding, 0 dB as failing, neither asked), searched from a hinted cell:
// the hint and the point above it, then reaching out 2, 4, 8 ... points to the side the answers point,
// then halving what lies between.
template <class Up>
int searchCells(int hint, Up&& up) {
    int lo = 0, hi = kThresholdCells;
    const auto ask = [&](int j) { (up(j) ? lo : hi) = j; };
    const int start = std::clamp(hint, 1, kThresholdCells - 2);
    ask(start);
    if (lo == start) {
        ask(start + 1);
        for (int reach = 2; hi == kThresholdCells && lo + reach < hi; reach *= 2) ask(lo + reach);
    } else {
        for (int reach = 1; lo == 0 && hi - reach > lo; reach *= 2) ask(hi - reach);
    }
    while (hi - lo > 1) ask(lo + (hi - lo) / 2);
    return lo;
}

// The chain plays the Presence band's dynamics inside its corrective EQ, ahead of both compressors, but
// comp 2 decides them. Left out of the working take, the later stages and the landing heard a take up
// to 1.2 dB over the chain's true peak; cut in after comp 2, they took off about twice the loudness the
// chain loses (there the compressors give part of it back). So once they are on, the take as comp 1 met
// it is played again through them and both compressors as designed (thresholds and make-up kept). Only
// the dynamic part is added: the static gain is in that take already.
void replayWithPresenceDynamics(PassState& pass, const ChainSettings& block) {
    EqBandSpec band = block.eqBand(cs::kBandPresence);
    std::vector<float>& take = pass.beforeComps;
    if (!(band.on > 0.5f) || !(band.dynamicDepthDb > 0.01f) || take.size() != pass.work.size()) return;
    band.gainDb = 0.0f;
    DynamicEqBand dynamics;
    dynamics.prepare(1, pass.rate);
    dynamics.setBand(0, band, true);
    const float* c1 = block.v + cs::kComp1;
    const float* c2 = block.v + cs::kComp2;
    ChainCompressor comp1, comp2;
    comp1.prepare(1, pass.rate, 0);
    comp1.configure(c1[0], c1[1], c1[2], c1[3], c1[4], c1[4], 0.0f, 1.0f, true);
    comp2.prepare(1, pass.rate, 1);
    comp2.configure(c2[0], c2[1], c2[2], c2[3], c2[4], c2[5], 0.0f, 1.0f, true);
    const float makeup1 = std::pow(10.0f, c1[5] / 20.0f), makeup2 = std::pow(10.0f, c2[6] / 20.0f);
    forBlocks(take, pass.blockSize, [&](StereoBlock piece, int frames) {
        dynamics.process(piece, frames);
        comp1.process(piece, frames);
        for (int i = 0; i < frames; ++i) piece.left[i] *= makeup1;
        comp2.process(piece, frames);
        for (int i = 0; i < frames; ++i) piece.left[i] *= makeup2;
    });
    pass.work.swap(take);
}

}  // namespace

void designComp1(PassState& pass, ChainSettings& block) {
    const float* gp = pass.row.g;
    const float f = densFactor(pass.dens);
    const float fHigh = std::max(f, 1.0f), fLow = std::min(f, 1.0f);

    ChainSettings::resetBanks(block, pass.rate);
    block[cs::kBanksOn] = 1.0f;

    // The Mud-side dynamic band at least 1.75 x Body; the Presence side decided here, measured after comp 2.
    block[cs::kDynBand1] = std::clamp(std::max(block[cs::kBandMud + 2], 1.75f * block[cs::kBandBody + 2]), 200.0f, 650.0f);
    block[cs::kDynBand1 + 1] = 1.4f;
    block[cs::kDynBand2] = std::clamp(block[cs::kBandPresence + 2], 2500.0f, 4800.0f);
    block[cs::kDynBand2 + 1] = 1.4f;
    const float band1 = bandDetectorLevel(pass.analysis, pass.work.data(), workCount(pass), pass.blockSize,
                                          pass.blockMask, &block[cs::kDynBand1Distribution], pass.rate,
                                          block[cs::kDynBand1], 1.4, 60.0f, -5.0f);
    block[cs::kDynBand1 + 2] = band1;
    block[cs::kDynBand1LevelDb] = band1;
    block[cs::kDynBand1 + 3] = 0.0f;

    for (int i = 0; i < 4; ++i) block[cs::kComp1 + 1 + i] = gp[32 + i];
    block[cs::kComp1 + 3] = std::min(gp[34], kComp1PeakAttackMs);
    block[cs::kComp1 + 7] = 1.0f;
    const float ratio = block[cs::kComp1 + 1], knee = block[cs::kComp1 + 2];
    const float attack = block[cs::kComp1 + 3], release = block[cs::kComp1 + 4];

    // Target reduction: more for a peakier take, within the style's bounds as dens widens them.
    const float raw = f * (gp[36] + 0.5f * (pass.analysis.crest - 11.0f));
    float target = std::min(raw, fHigh * gp[38]);
    if (raw < fLow * gp[37]) target = fLow * gp[37];
    block[cs::kComp1GrTargetDb] = target;

    CompEnvelopes envelopes;
    // The search's compressors differ only past their detector: its levels are made once.
    decimateDetectorLevels(envelopes, pass.work, nullptr, pass.rate, 0);
    const auto above = [&](float t) {
        ChainCompressor trial;
        trial.prepare(1, envelopes.rate, 0);
        trial.configure(t, ratio, knee, attack, release, release, 0.0f, 1.0f, true);
        return blockP95Above(envelopes, pass.blockSize, pass.blockMask, trial, target);
    };
    float lo = kLowestThresholdDb, hi = 0.0f;
    PassPrefix* prefix = pass.context.prefix;
    TakeDesignCache* kept = pass.context.takeCache;
    // A loop's first pass looks first where the last style's search ended on this take.
    if (prefix && prefix->comp1Cell < 0 && kept) prefix->comp1Cell = kept->comp1Cell;
    if (prefix && prefix->comp1Cell >= 0) {
        // A later pass of the loop starts where the pass before ended (a little EQ and dynamics apart):
        // the bisection's own grid, so the same cell wherever the reduction falls as the threshold rises.
        const int cell = searchCells(prefix->comp1Cell, [&](int j) { return above(thresholdCellDb(j)); });
        lo = thresholdCellDb(cell);
        hi = thresholdCellDb(cell + 1);
    } else {
        for (int step = 0; step < 9; ++step) {
            const float t = 0.5f * (lo + hi);
            (above(t) ? lo : hi) = t;
        }
    }
    if (prefix) prefix->comp1Cell = thresholdCell(lo);
    if (kept) kept->comp1Cell = thresholdCell(lo);
    const float threshold = 0.5f * (lo + hi);
    block[cs::kComp1] = threshold;

    // The lighter and heavier trials, the take's loudness and the render; the designed reduction is the
    // full-rate block reduction at the threshold: the render's own.
    block[cs::kComp1HighGrDb] = std::max(2.0f * target, 10.0f);
    const CompTrial trial{CompTrialKind::Comp1Lighter, &block, target, sliderSlope(ratio), threshold};
    ChainCompressor render;
    render.prepare(1, pass.rate, 0);
    render.configure(threshold, ratio, knee, attack, release, release, 0.0f, 1.0f, true);
    std::vector<float> blockMeans;
    std::vector<float>& key = pass.comp2Key;
    pass.comp2InputHeld = false;
    // Both trials step on the search's levels beside the render.
    const StageTrials trials = renderWithTrials(pass.analysis, pass.work, pass.blockSize, trial, render, &blockMeans,
                                                pass.rate, nullptr, pass.comp2InputWanted ? &key : nullptr, &envelopes);
    const float before = trials.inputLoudness;
    block[cs::kComp1MakeupHalf] = trials.lighterDrop;
    block[cs::kComp1MakeupHigh] = trials.heavierDrop;
    const float makeup = applyMakeup(pass, before, trials.renderedLoudness);
    // What comp 2 measures first is this render times the make-up: its loudness and K-weighted energies
    // scaled by the gain (up to the rounding of weighing it again), no second weighting of the take.
    if (pass.comp2InputWanted && key.size() == static_cast<std::size_t>(workCount(pass) / envelopeFactor(pass.rate))) {
        const double gain = std::pow(10.0f, makeup / 20.0f);
        if (gain != 1.0)
            for (float& e : key) e = static_cast<float>(static_cast<double>(e) * (gain * gain));
        pass.comp2InputLufs = trials.renderedLoudness + static_cast<float>(20.0 * std::log10(gain));
        pass.comp2InputHeld = true;
    } else {
        std::vector<float>().swap(key);
    }
    float reduction = 0.0f, meanReduction = 0.0f;
    maskedBlockStats(blockMeans, pass.blockMask, reduction, meanReduction);
    block[cs::kComp1 + 6] = reduction;
    block[cs::kComp1DesignedGrDb] = reduction;
    block[cs::kComp1 + 5] = makeup;
    block[cs::kComp1MakeupPerDb] = makeup / std::max(reduction, 0.5f);
}

Comp2Search designComp2(PassState& pass, ChainSettings& block) {
    const float* gp = pass.row.g;
    const float f = densFactor(pass.dens);
    const float fHigh = std::max(f, 1.0f), fLow = std::min(f, 1.0f);
    for (int i = 0; i < 5; ++i) block[cs::kComp2 + 1 + i] = gp[39 + i];
    block[cs::kComp2 + 3] = std::min(gp[41], kComp2OnsetAttackMs);
    block[cs::kComp2 + 4] = std::max(gp[42], kComp2PauseReleaseMs);

    Comp2Search out;
    out.targetSpread = (pass.dens >= 0.0f ? 1.0f - 0.3f * pass.dens : 1.0f - 0.4f * pass.dens) * gp[44];

    // The take's loudness before comp 2 (the search below leaves the take as it is) and the energy of
    // the K-weighted take per group, the envelopes' key.
    std::vector<float> keyEnergy;
    float before = 0.0f;
    if (pass.comp2InputHeld) {
        keyEnergy.swap(pass.comp2Key);
        before = pass.comp2InputLufs;
    } else {
        before = activeLoudnessAndKeyEnergy(pass.analysis, pass.work, keyEnergy, pass.rate);
    }
    pass.comp2InputHeld = false;
    std::vector<float>().swap(pass.comp2Key);
    CompEnvelopes envelopes;
    // Every probe's detector hears the same groups: their levels are made once.
    decimateDetectorLevels(envelopes, pass.work, nullptr, pass.rate, 1);
    envelopes.keyEnergy.swap(keyEnergy);
    const SpreadSearch search{&pass.analysis, &envelopes, &block, pass.blockSize, &pass.blockMask, pass.rate};
    float reduction = 0.0f, spread = 0.0f;
    // A threshold probed before (the bound search starts where the spread search did) is not rendered
    // again: a probe is a function of its threshold alone.
    struct Probed {
        float threshold, reduction, spread;
    };
    std::vector<Probed> probed;
    const bool memo = designCachesOn();
    auto probe = [&](float t) {
        ++out.probes;
        if (memo) {
            for (const Probed& p : probed) {
                if (std::bit_cast<std::uint32_t>(p.threshold) == std::bit_cast<std::uint32_t>(t)) {
                    reduction = p.reduction;
                    spread = p.spread;
                    return;
                }
            }
        }
        spreadAtThreshold(search, reduction, spread, t);
        if (memo) probed.push_back({t, reduction, spread});
    };
    probe(100.0f);
    block[cs::kLevelSpreadDb] = spread;

    // Where the loop's pass before ended each search (the passes differ by a little EQ and dynamics).
    Comp2Hint* hint = pass.context.prefix ? &pass.context.prefix->comp2 : nullptr;
    // A loop's first pass looks first where the last style's searches ended on this take.
    TakeDesignCache* kept = pass.context.takeCache;
    if (hint && kept) {
        if (!hint->spreadHeld && kept->comp2.spreadHeld) {
            hint->spreadHeld = true;
            hint->spreadCell = kept->comp2.spreadCell;
        }
        if (!hint->boundHeld && kept->comp2.boundHeld) {
            hint->boundHeld = true;
            hint->boundCell = kept->comp2.boundCell;
        }
    }

    // Spread search: a lower threshold evens the take more.
    float lo = kLowestThresholdDb, hi = 0.0f;
    if (hint && hint->spreadHeld) {
        const int cell = searchCells(hint->spreadCell, [&](int j) {
            probe(thresholdCellDb(j));
            return !(spread > out.targetSpread);
        });
        lo = thresholdCellDb(cell);
        hi = thresholdCellDb(cell + 1);
    } else {
        probe(-35.0f);
        lo = spread > out.targetSpread ? kLowestThresholdDb : -35.0f;
        hi = spread > out.targetSpread ? -35.0f : 0.0f;
        for (int step = 0; step < 8; ++step) {
            const float t = 0.5f * (lo + hi);
            probe(t);
            (spread > out.targetSpread ? hi : lo) = t;
        }
    }
    if (hint) {
        hint->spreadHeld = true;
        hint->spreadCell = thresholdCell(lo);
    }
    float threshold = 0.5f * (lo + hi);
    probe(threshold);
    out.spreadReduction = reduction;

    // A reduction outside the style's bounds is searched again for the bound it crossed.
    out.lowBound = fLow * gp[45];
    out.highBound = kComp2ReductionShare * pass.wildness * fHigh * gp[46];
    if (reduction < out.lowBound || reduction > out.highBound) {
        out.boundSearch = true;
        const float wanted = reduction < out.lowBound ? out.lowBound : out.highBound;
        if (hint && hint->boundHeld) {
            const int cell = searchCells(hint->boundCell, [&](int j) {
                probe(thresholdCellDb(j));
                return reduction > wanted;
            });
            lo = thresholdCellDb(cell);
            hi = thresholdCellDb(cell + 1);
        } else {
            probe(-35.0f);
            lo = reduction > wanted ? -35.0f : kLowestThresholdDb;
            hi = reduction > wanted ? 0.0f : -35.0f;
            for (int step = 0; step < 8; ++step) {
                const float t = 0.5f * (lo + hi);
                probe(t);
                (reduction > wanted ? lo : hi) = t;
            }
        }
        if (hint) {
            hint->boundHeld = true;
            hint->boundCell = thresholdCell(lo);
        }
        threshold = 0.5f * (lo + hi);
        probe(threshold);
    }
    if (hint && kept) kept->comp2 = *hint;  // it holds what it took from the cache
    block[cs::kComp2] = threshold;
    block[cs::kComp2 + 7] = reduction;
    block[cs::kComp2GrTargetDb] = reduction;
    block[cs::kComp2DesignedGrDb] = reduction;

    block[cs::kComp2HighGrDb] = std::max(2.0f * reduction, 8.0f);
    const CompTrial trial{CompTrialKind::Comp2Lighter, &block, reduction, sliderSlope(block[cs::kComp2 + 1]),
                          threshold};
    ChainCompressor render;
    render.prepare(1, pass.rate, 1);
    render.configure(threshold, block[cs::kComp2 + 1], block[cs::kComp2 + 2], block[cs::kComp2 + 3],
                     block[cs::kComp2 + 4], block[cs::kComp2 + 5], 0.0f, 1.0f, true);
    // The trials step on the searches' detector levels and key: their drops are make-up estimates.
    const StageTrials trials = renderWithTrials(pass.analysis, pass.work, pass.blockSize, trial, render, nullptr,
                                                pass.rate, &before, nullptr, &envelopes);
    std::vector<float>().swap(envelopes.keyEnergy);
    std::vector<float>().swap(envelopes.powerLevelDb);
    block[cs::kComp2MakeupHalf] = trials.lighterDrop;
    block[cs::kComp2MakeupHigh] = trials.heavierDrop;
    const float makeup = applyMakeup(pass, before, trials.renderedLoudness);
    block[cs::kComp2 + 6] = makeup;
    block[cs::kComp2MakeupPerDb] = makeup / std::max(reduction, 0.5f);

    // The Presence side of the dynamic bands and the Presence band's own dynamics, on the evened take:
    // their two detectors in one pass (neither reads what the other writes).
    DynamicDetector sideDetector, presenceDetector;
    setupDetector(sideDetector, 0, pass.rate, block[cs::kDynBand2], block[cs::kDynBand2 + 1]);
    setupBandDetector(presenceDetector, kDynamicPresence, block, pass.rate);
    std::vector<float> sideLevels, presenceLevels;
    detectorLevels(pass.analysis, pass.work.data(), workCount(pass), pass.blockSize, pass.blockMask, sideDetector,
                   presenceDetector, sideLevels, presenceLevels);
    const float band2 = bandDetectorLevel(sideLevels, &block[cs::kDynBand2Distribution], 80.0f, -16.5f);
    block[cs::kDynBand2 + 2] = band2;
    block[cs::kDynBand2LevelDb] = band2;
    block[cs::kDynBand2 + 3] = 0.0f;
    setDynamicBand(presenceLevels, kDynamicPresence, block, gp[69]);
    return out;
}

void designComp1Stage(PassState& pass, ChainSettings& block) {
    pass.beforeComps.assign(pass.work.begin(), pass.work.end());
    // Comp 2's stage comes next and meets the take as comp 1 leaves it.
    pass.comp2InputWanted = true;
    designComp1(pass, block);
    pass.comp2InputWanted = false;
}

void designComp2Stage(PassState& pass, ChainSettings& block) {
    designComp2(pass, block);
    replayWithPresenceDynamics(pass, block);
    // The copy's take-long storage (its pages warm) becomes the de-esser's scratch.
    pass.compScratch.swap(pass.beforeComps);
    std::vector<float>().swap(pass.beforeComps);
}

}  // namespace qm
