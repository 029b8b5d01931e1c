#include <algorithm>
#include <cmath>

#include "design/BlockRender.h"
#include "design/DeEsserCalibration.h"
#include "design/DesignCache.h"
#include "design/DesignPass.h"
#include "design/TopBand.h"
#include "engine/DynamicEqBank.h"
#include "rack/dsp/Saturator.h"
#include "rack/dsp/SplitBandDynamics.h"

namespace qm {

// The de-esser fitted to the take as the chain so far leaves it, with the style's ess gap target and
// range; the take leaves de-essed (and delayed by the look-ahead, as in the engine).
void designDeEsserStage(PassState& pass, ChainSettings& block) {
    // Comp 2's scratch (its pages warm) holds the detector levels, then the take as the de-esser met it.
    pass.beforeDeEsser.swap(pass.compScratch);
    std::vector<float>().swap(pass.compScratch);
    // The threshold search starts where the loop's pass before ended, or in a loop's first pass where
    // the last style's ended on this take: only where it looks first, not what it finds.
    DeEsserHint* hint = pass.context.prefix ? &pass.context.prefix->deEsser : nullptr;
    TakeDesignCache* kept = pass.context.takeCache;
    if (hint && !hint->held && kept && kept->deEsser.held) *hint = kept->deEsser;
    calibrateDeEsser(pass.analysis, pass.work, pass.blockSize, block, pass.rate, pass.row.g[47] /* ess gap target */,
                     pass.row.g[48] /* de-esser range */,
                     pass.context.takeCheck, nullptr, &pass.beforeDeEsser, hint);
    if (hint && hint->held && kept) kept->deEsser = *hint;
}

void designTopBand(PassState& pass, ChainSettings& block) {
    designTopBand(pass.analysis, pass.work.data(), static_cast<std::int64_t>(pass.work.size()), block, pass.rate);
}

void designTopBandSaturating(PassState& pass, ChainSettings& block) {
    const int c = cs::kSaturation;
    designTopBandSaturating(pass.analysis, pass.work.data(), static_cast<std::int64_t>(pass.work.size()),
                            pass.blockSize, &block.v[c], std::clamp(block[c + 2], 0.0f, 1.0f),
                            std::clamp(block[c + 3], 0.0f, 1.0f), block, pass.rate);
}

void renderPlayedTail(PassState& pass, const ChainSettings& block) {
    std::vector<float>& take = pass.beforeDeEsser;
    if (take.size() != pass.work.size()) {
        std::vector<float>().swap(take);
        return;
    }
    const DesignRequest played = pass.context.probe.record ? pass.context.probe.record->design : DesignRequest{};
    const bool fxOn = played.fxOn != 0;
    const float E = std::clamp(played.deessAmount, 0.0f, 2.0f) * std::clamp(played.designFactor, 0.5f, 1.0f);
    const float W = std::clamp(played.warmthAmount, 0.0f, 2.0f);
    const auto finite = [](float v, float fallback) { return std::isfinite(v) ? v : fallback; };

    // De-esser: the amount raises the threshold and widens the range beyond 1, as the chain sets it;
    // delayed by its look-ahead as the design's own render is.
    {
        const int d = cs::kDeEsser;
        const float ratio = std::max(finite(block[d + 3], 1.0f), 1.0f);
        const float slope = 1.0f - 1.0f / ratio;
        SplitBandDynamics deEsser;
        deEsser.prepare(1, pass.rate, 0.8f);
        deEsser.configure(block[d], block[d + 1],
                          block[d + 2] + (1.0f - E) * std::max(block[d + 5], 4.0f) / std::max(slope, 0.1f), ratio,
                          std::max(std::max(E, 1.0f) * block[d + 4], 0.0f), E > 0.0f && fxOn);
        forBlocks(take, pass.blockSize, [&](StereoBlock piece, int frames) { deEsser.process(piece, frames); });
    }
    // Sibilance bank: the amount scales its sibilant cut and offsets its thresholds.
    if (fxOn && block[cs::kBanksOn] > 0.5f) {
        // Only the bands that cut at the amount played: a band without depth adds its resting gain's
        // -1.1e-6 of its band-pass and nothing else, so the render plays the cutting bands alone, in
        // their order, and their detectors alone.
        const float depth2Scale = E > 0.0f ? std::max(E, 1.0f) : 0.0f;
        BankBandSpec bands[cs::kSibilanceBankBands];
        int cutting = 0;
        for (int j = 0; j < cs::kSibilanceBankBands; ++j) {
            const BankBandSpec band = block.bankBand(cs::kSibilanceBank + cs::kBankBandStride * j);
            if (band.depth1Db > 0.0f || depth2Scale * band.depth2Db > 0.0f) bands[cutting++] = band;
        }
        if (cutting > 0) {
            DynamicEqBank bank;
            bank.prepare(1, kSibilanceBankDetector, pass.rate);
            bank.setBands(bands, cutting, 1.0f, depth2Scale, (1.0f - E) * 5.0f);
            bank.setFixedBands(true);
            forBlocks(take, pass.blockSize, [&](StereoBlock piece, int frames) { bank.process(piece, frames); });
        }
    }
    // Saturation at the warmth played; without any, only its delay.
    {
        const int c = cs::kSaturation;
        const float mix = fxOn ? std::clamp(W * finite(block[c + 2], 0.0f), 0.0f, 1.0f) : 0.0f;
        const float air = fxOn ? std::clamp(std::min(W, 1.5f) * finite(block[c + 3], 0.0f), 0.0f, 1.0f) : 0.0f;
        if (mix > 0.0f || air > 0.0f) {
            saturateTake(take, pass.blockSize, &block.v[c], mix, air, pass.rate);
        } else {
            const auto n = static_cast<std::ptrdiff_t>(take.size());
            const std::ptrdiff_t delay = std::min<std::ptrdiff_t>(Saturator::kLatencyFrames, n);
            std::move_backward(take.begin(), take.end() - delay, take.end());
            std::fill(take.begin(), take.begin() + delay, 0.0f);
        }
    }
    // Top band: the amount raises its threshold.
    {
        const int t = cs::kTopBand;
        if (fxOn && block[t + 3] > 0.01f && E > 0.0f) {
            SplitBandDynamics top;
            top.prepare(1, pass.rate, 0.0f);
            top.configure(block[t], block[t + 1], block[t + 2] + (1.0f - E) * 5.0f, 5.0f,
                          std::max(E, 1.0f) * block[t + 3], true);
            forBlocks(take, pass.blockSize, [&](StereoBlock piece, int frames) { top.process(piece, frames); });
        }
    }
    pass.work.swap(take);
    std::vector<float>().swap(take);
}

}  // namespace qm
