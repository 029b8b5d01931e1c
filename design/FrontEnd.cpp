// The front end of a pass: input trim, low cut, hum and ring notches, expander and rider rendered into
// the working take, with the three side streams the later stages need taken at their points.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "design/BlockRender.h"
#include "design/DesignCache.h"
#include "design/DesignPass.h"
#include "design/StaticStages.h"
#include "engine/CutFilter.h"
#include "engine/Expander.h"
#include "engine/NotchBank.h"
#include "engine/Rider.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

constexpr double kRiderLookAheadSeconds = 0.025;

// The compressors of the pass before lifted the floor by their make-up; the expander takes most of it back.
float expanderRangeDb(float rangeDb, float makeupCarryDb) noexcept {
    const float carry = makeupCarryDb > 0.0f ? makeupCarryDb : 0.0f;
    const float range = rangeDb + 0.85f * carry;
    if (!(range > 0.0f)) return 0.0f;  // NaN too
    return std::min(range, 24.0f);
}

}  // namespace

void prepareDesignRider(Rider& rider, const ChainSettings& block, double rate, bool lowLatency) {
    rider.prepare(1, rate);
    rider.setSpeed(block[cs::kRiderSpeedMs]);
    rider.targetDb = block[cs::kRiderTargetDb];
    rider.rangeDb = std::max(block[cs::kRiderRangeDb], 0.0f);
    rider.gateDb = block[cs::kRiderGateDb];
    const long wanted = lowLatency ? 0 : std::lround(kRiderLookAheadSeconds * rate);
    rider.setLookAhead(static_cast<int>(std::max<long>(0, std::min<long>(wanted, rider.maxLookAhead()))));
}

void renderTrim(std::vector<float>& take, const ChainSettings& block, double rate, std::int64_t front) {
    // Current and target gain alike, so the glide never moves and every sample gets the gain.
    GainRamp trim;
    trim.setChannels(1);
    trim.setCoefficient(static_cast<float>(1.0 - std::exp(-1.0 / (kTrimGlideSeconds * rate / GainRamp::kChunk))));
    trim.setGainLinear(static_cast<float>(std::pow(10.0, block[cs::kInputTrimDb] / 20.0)));
    forBlocks(take, front, [&](StereoBlock b, int frames) { trim.process(b, frames); });
}

void renderLowCutAndNotches(std::vector<float>& take, const ChainSettings& block, double rate, std::int64_t front) {
    CutFilter lowCut;
    lowCut.prepare(1, true, rate);
    lowCut.set(true, true, block[cs::kBandLowCut + 2], block[cs::kBandLowCut + 5]);
    NotchSpec notches[cs::kMaxNotches];
    const float countValue = block[cs::kNotchCount];
    const int count = std::isfinite(countValue)
                          ? static_cast<int>(std::clamp(countValue, 0.0f, static_cast<float>(cs::kMaxNotches)))
                          : 0;
    for (int i = 0; i < count; ++i)
        notches[i] = {block[cs::kNotchFrequencies + i], block[cs::kNotchGains + i], block[cs::kNotchQs + i]};
    NotchBank notchBank;
    notchBank.prepare(1, rate);
    notchBank.setBands(notches, count, true, 1.0f);
    forBlocks(take, front, [&](StereoBlock b, int frames) {
        lowCut.process(b, frames);
        notchBank.process(b, frames);
    });
}

void designFrontEnd(PassState& pass, ChainSettings& block) {
    std::vector<float>& take = pass.work;
    const std::int64_t n = static_cast<std::int64_t>(take.size());
    const double rate = pass.rate;
    // The modules here give the chain's output however the take is split (the trim holds its gain), and
    // a group of blocks a call costs less than one block at a time.
    const std::int64_t front = pass.blockSize * kFrontBlocks;

    // 1. Trim.
    renderTrim(take, block, rate, front);

    // The passes of a tone loop start the front end from the same take: with the same trim and filter
    // floats the profile is that of the loop's earlier pass. The filtered take is made again: a copy
    // kept for the next pass would stay take-long through every later stage.
    FrontEndMemo* memo = pass.context.prefix ? &pass.context.prefix->front : nullptr;
    float key[FrontEndMemo::kKeyFloats];
    key[0] = block[cs::kInputTrimDb];
    key[1] = block[cs::kBandLowCut + 2];
    key[2] = block[cs::kBandLowCut + 5];
    for (int i = 0; i < 1 + 3 * cs::kMaxNotches; ++i) key[3 + i] = block[cs::kNotchCount + i];
    const bool reuse = memo && memo->held && memo->takeLength == take.size() &&
                       std::memcmp(memo->key, key, sizeof key) == 0;

    // 2. What the trimmed input would sound like at a gain, for the landing.
    if (reuse) pass.trimmedProfile = memo->trimmedProfile;
    else pass.trimmedProfile = limProfile(take, rate);

    // 3. The plosive key: the trimmed take late by the expander's look-ahead D, as the chain keys the guard.
    // Left out when the loop's memo, made from this very key, holds all the plosive stage makes of it.
    Expander expander;
    expander.prepare(1, rate, kExpanderLookAheadMs);
    const std::int64_t d = std::min<std::int64_t>(expander.lookAhead(), n);
    std::vector<float>& plosiveKey = pass.plosiveKey;  // D zeros, then the take: one sweep over its pages
    plosiveKey.clear();
    pass.plosiveKeySkipped = reuse && !plosiveStageReadsKey(*memo, block, rate, pass.lowNote);
    if (!pass.plosiveKeySkipped) {
        plosiveKey.reserve(static_cast<std::size_t>(n));
        plosiveKey.insert(plosiveKey.end(), static_cast<std::size_t>(d), 0.0f);
        for (std::int64_t i = 0; i < n - d; i += static_cast<std::int64_t>(oxl::kFillPiece)) {
            oxl::cancelPoint();
            const std::int64_t m = std::min(static_cast<std::int64_t>(oxl::kFillPiece), n - d - i);
            plosiveKey.insert(plosiveKey.end(), take.begin() + i, take.begin() + i + m);
        }
    }

    // 4. Low cut, then the notches.
    {
        renderLowCutAndNotches(take, block, rate, front);
        if (memo && !reuse) {
            std::memcpy(memo->key, key, sizeof key);
            memo->takeLength = take.size();
            memo->trimmedProfile = pass.trimmedProfile;
            memo->levelsHeld = false;  // keyed by the trimmed take of other floats
            memo->held = true;
        }
    }

    // 5. The EQ reference: from here on it only gets the two static EQs. A pass of a tone loop makes it
    //    when the tone EQ is designed, from the loop's take it started from: it is not held through the
    //    dynamics stages in between.
    const PassPrefix* prefix = pass.context.prefix;
    if (prefix && prefix->held && prefix->work.size() == take.size()) {
        pass.eqReferenceLater = true;
        pass.frontSettings = block;
    } else {
        oxl::copyInPieces(pass.eqReference, take.data(), take.size());
    }

    // 6. Expander, then the rider with its look-ahead.
    expander.thresholdDb = block[cs::kExpanderThresholdDb];
    expander.ratio = std::max(block[cs::kExpanderRatio], 1.0f);
    expander.rangeDb = expanderRangeDb(block[cs::kExpanderRangeDb], pass.makeupCarry);
    Rider rider;
    // The rider rides as the plug-in plays it: without look-ahead at low latency (its default).
    const ProbeRequest* record = pass.context.probe.record;
    prepareDesignRider(rider, block, rate, record ? record->lowLatency != 0 : ProbeRequest{}.lowLatency != 0);
    forBlocks(take, front, [&](StereoBlock b, int frames) {
        expander.process(b, frames);
        rider.process(b, frames);
    });

    // 7. Only the rider's look-ahead comes out: the take stays D late, as the plosive key is.
    if (rider.lookAhead() > 0 && rider.lookAhead() < n) removeLatency(take, rider.lookAhead());
}

}  // namespace qm
