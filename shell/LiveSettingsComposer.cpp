// The live settings composer: builds the live chain block from the chosen style's design, the EQ
// and FX presets, the design intents and the front panel, and publishes it for the audio thread.
#include "shell/LiveSettingsComposer.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "design/LevelEstimates.h"
#include "design/StyleDesign.h"
#include "engine/ChainRequests.h"
#include "engine/EqBandResolution.h"
#include "rack/dsp/Rounding.h"
#include "shell/FenoForOxl.h"
#include "rack/dsp/FloatRange.h"
#include "shell/PresetApplication.h"

namespace qm {

namespace {

using designed_eq::kBands;
using designed_eq::kLowCut, designed_eq::kLow, designed_eq::kBody, designed_eq::kMud, designed_eq::kBox;
using designed_eq::kPresence, designed_eq::kAir, designed_eq::kHighCut;

// Moves a band's gain by delta: a band that is on takes any move of 0.05 dB or more; a band that is off
// is switched on only for a move of 0.5 dB or more. Gains stay within -12..12 dB.
void nudgeBand(ChainSettings& s, int band, float deltaDb) noexcept {
    if (!(std::fabs(deltaDb) >= 0.05f)) return;
    const int first = cs::kBandLowCut + band * cs::kEqBandStride;
    float& on = s[first];
    float& gain = s[first + 3];
    if (on > 0.5f) {
        gain = heldTo(gain + deltaDb, -12.0f, 12.0f);
    } else if (std::fabs(deltaDb) >= 0.5f) {
        on = 1.0f;
        gain = heldTo(deltaDb, -12.0f, 12.0f);
    }
}

// A return level moved by delta, unless the return is off.
void nudgeReturn(float& levelDb, float deltaDb) noexcept {
    if (levelDb > -99.0f) levelDb = heldTo(levelDb + deltaDb, -60.0f, 12.0f);
}

}  // namespace

std::uint32_t fnv1a(const void* data, std::size_t size) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

std::int32_t intentCode(float tone, float dens, float dist) noexcept {
    auto hundredths = [](float v) { return nearestInt(heldTo(v, -1.0f, 1.0f) * 100.0f); };
    return hundredths(dens) * 200 + hundredths(tone) * 40000 + hundredths(dist) + 4060301;
}

ChainSettings composeChainSettings(const ChainSettings& base, const EqPreset* eqPreset, int eqNumber,
                                   const FxPreset* fxPreset, int fxNumber, const ToneProfile& tone,
                                   double sampleRateHz) noexcept {
    ChainSettings out = base;
    out[cs::kEqPreset] = eqPreset != nullptr ? static_cast<float>(eqNumber) : 0.0f;
    out[cs::kFxPreset] = fxPreset != nullptr ? static_cast<float>(fxNumber) : 0.0f;
    if (eqPreset != nullptr) out.applyEqPreset(base, *eqPreset);
    if (fxPreset != nullptr) out.applyFxPreset(base, fxPreset->recipe, tone, sampleRateHz);
    else if (eqPreset != nullptr) out.applyFxPreset(base, eqPresetRecipe(*eqPreset), tone, sampleRateHz);
    return out;
}

void ChainSettings::applyIntents(float tone, float dens, float dist) noexcept {
    using namespace cs;
    ChainSettings& s = *this;
    tone = heldTo(tone, -1.0f, 1.0f);
    dens = heldTo(dens, -1.0f, 1.0f);
    dist = heldTo(dist, -1.0f, 1.0f);

    // Brighter: less low, mud and body, more presence and air.
    const float dt = tone - s[kIntents];
    nudgeBand(s, kLow, -1.2f * dt);
    nudgeBand(s, kMud, -0.6f * dt);
    nudgeBand(s, kBody, -0.4f * dt);
    nudgeBand(s, kPresence, 1.2f * dt);
    nudgeBand(s, kAir, 1.8f * dt);

    // Farther: less presence and air, more reverb and delay.
    const float dd = dist - s[kIntents + 2];
    nudgeBand(s, kPresence, -2.0f * dd);
    nudgeBand(s, kAir, -1.5f * dd);
    nudgeReturn(s[kReverbReturnDb], 3.0f * dd);
    nudgeReturn(s[kDelayReturnDb], 2.0f * dd);
    s[kIntents] += dt;
    s[kIntents + 2] += dd;
    s[kComposerIntents] = 1.0f;

    // Denser: more reduction from both compressors (lower thresholds, their make-up models' share
    // of make-up) and wider expander and rider ranges.
    const float dn = dens - s[kIntents + 1];
    s[kIntents + 1] += dn;
    const float v = dn * std::max(s[kComp1 + 6], 2.0f) * 0.6f;
    s[kComp1 + 5] = heldTo(s[kComp1 + 5] + v * s[kComp1MakeupPerDb], 0.0f, 24.0f);
    s[kComp1] -= v / reductionSlope(s[kComp1 + 1]);
    s[kExpanderRangeDb] = std::max(s[kExpanderRangeDb] * (1.0f + 0.3f * dn), 0.0f);
    s[kRiderRangeDb] = std::max(s[kRiderRangeDb] * (1.0f + 0.3f * dn), 0.0f);
    const float a = dn * std::max(s[kComp2 + 7], 1.5f) * 0.5f;
    s[kComp2 + 6] = heldTo(s[kComp2 + 6] + a * s[kComp2MakeupPerDb], 0.0f, 24.0f);
    s[kComp2] -= a / reductionSlope(s[kComp2 + 1]);
}

std::array<float, 3> ChainSettings::estimateLevelOffsets(const DesignRequest& request, const EqRequest& eq,
                                                         const ToneProfile& tone, double sampleRateHz) noexcept {
    using namespace cs;
    ChainSettings& s = *this;
    const double rate = std::max(sampleRateHz, 44100.0);
    EqBandSpec resolved[kResolvedEqBands];
    resolveEqBands(s, request, eq, rate, resolved);
    EqBandSpec resolvedOff[kBands], designed[kBands];
    for (int k = 0; k < kBands; ++k) {
        resolvedOff[k] = resolved[k];
        resolvedOff[k].on = 0.0f;
        designed[k] = s.eqBand(kBandLowCut + k * kEqBandStride);
    }
    // What the upper EQ adds (heard when the EQ is switched off), the saturation's change with the
    // warmth macro, and the whole EQ as the user has it against the design.
    constexpr std::uint32_t kUpperBands = (1u << kBody) | (1u << kPresence) | (1u << kAir) | (1u << kHighCut);
    const float e = curveLevelChange(tone, resolvedOff, resolved, kBands, kUpperBands, true, rate);
    const int type = nearestInt(heldTo(s[kSaturation], -1.0f, 3.0f));
    const float sat = saturationLevelChange(s, type, s[kSaturation + 1],
                                            s[kSaturation + 2] * heldTo(request.warmthAmount, 0.0f, 2.0f)) -
                      s[kSatLevelReferenceDb];
    const float m = curveLevelChange(tone, designed, resolved, kBands, 0xFFu, true, rate);

    s[kOffsetEqOffDb] = heldTo(0.8f * e - 0.6f * s[kLoudnessMatchSumDb] - 0.4f, -12.0f, 12.0f);
    s[kOffsetFxOffDb] = heldTo(sat + s[kSatLevelChangeDb] + s[kComposerDynChangeDb], -12.0f, 12.0f);
    s[kOffsetBothOffDb] = heldTo(m + s[kSatEqLevelChangeDb] + s[kComposerEqChangeDb] + s[kComposerDynChangeDb] + sat -
                                   s[kLoudnessMatchSumDb],
                               -12.0f, 12.0f);
    return {s[kOffsetEqOffDb], s[kOffsetFxOffDb], s[kOffsetBothOffDb]};
}

}  // namespace qm

namespace oxl {

namespace {

constexpr std::int32_t kEqPresetHost = 18;
constexpr std::int32_t kFxPresetHost = 19;
constexpr int kIntentDescriptors[3] = {344, 345, 346};  // "intent_tone", "intent_dens", "intent_dist"

}  // namespace

FenoForOxl::CompositionKey FenoForOxl::compositionKey() const noexcept {
    CompositionKey k;
    // 1. What the user chose; a preset choice of 0 is none.
    k.style = std::clamp(parameterInt(kStyleHost), 0, 4);
    k.eqChoice = std::clamp(parameterInt(kEqPresetHost), 0, 300);
    k.fxChoice = std::clamp(parameterInt(kFxPresetHost), 0, 300);
    for (int i = 0; i < 3; ++i) {
        const std::int32_t host = descriptorToHost_[static_cast<std::size_t>(kIntentDescriptors[i])];
        if (host >= 0) k.intents[i] = plainValue(host) * 0.01f;
    }
    // 2-4. The front panel and the user EQ hash to one word; the intents to a code.
    k.request = readDesignRequest();
    k.eq = readEqRequest();
    k.hash = qm::fnv1a(&k.eq, sizeof k.eq) + qm::fnv1a(&k.request, sizeof k.request) * 520106189u;
    k.intentCode = qm::intentCode(k.intents[0], k.intents[1], k.intents[2]);
    return k;
}

void FenoForOxl::composeLiveSettings() {
    const CompositionKey key = compositionKey();
    const std::int32_t style = key.style, eqChoice = key.eqChoice, fxChoice = key.fxChoice, code = key.intentCode;
    const std::uint32_t hash = key.hash;
    const float* intents = key.intents;
    const qm::DesignRequest& request = key.request;
    const qm::EqRequest& eq = key.eq;
    const qm::EqPreset* eqPreset = qm::eqPresetRow(eqChoice);
    const qm::FxPreset* fxPreset = qm::fxPresetRow(fxChoice);
    const double rate = sharedSampleRateHz_.load(std::memory_order_acquire);

    // 5. Local copies, under the settings mutex only while copying.
    qm::ChainSettings slot, live;
    qm::ToneProfile profile;
    bool sameKey = false, anySlotValid = false;
    std::int32_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        generation = designs_.slotEpoch;
        sameKey = live_.styleSlot == style && live_.eqPreset == eqChoice && live_.fxPreset == fxChoice &&
                  live_.intentCode == code && live_.takeGeneration == generation;
        slot = designs_.slots[style];
        profile = toneProfile_;
        live = live_.block;
        for (const qm::ChainSettings& s : designs_.slots) anySlotValid = anySlotValid || s.valid();
    }
    const bool slotValid = slot.valid();
    const bool profileValid = profile[qm::ToneProfile::kValid] > 0.5f;
    const float designedFlag = designs_.designStateFlag.load(std::memory_order_acquire);
    const int presetVoice = eqPreset != nullptr ? eqPreset->voiceType : -1;
    auto publish = [&](const qm::ChainSettings& block, bool requestMatch) {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        live_.block = block;
        live_.styleSlot = style;
        live_.eqPreset = eqChoice;
        live_.fxPreset = fxChoice;
        live_.intentCode = code;
        live_.takeGeneration = generation;
        liveValid_.store(block.valid() ? 1 : 0, std::memory_order_release);
        if (requestMatch) worker_.matchRequest.store(1, std::memory_order_release);
        if (auto hook = publishHookForTest_.load(std::memory_order_acquire)) hook(block);
        liveCounter_.fetch_add(1, std::memory_order_release);  // last: whoever sees it sees the rest
    };

    // 6. Same key: only the front panel or the user EQ moved; re-level the block in place.
    if (sameKey) {
        if (hash == composedHash_.load(std::memory_order_relaxed) || !live.valid()) return;
        composedHash_.store(hash, std::memory_order_relaxed);
        qm::ToneProfile tone = profile;
        if (!(slotValid && profileValid))
            qm::defaultToneTarget(presetVoice >= 0 ? presetVoice : (slotValid ? 0 : 2), designedFlag, tone);
        live.estimateLevelOffsets(request, eq, tone, rate);
        // The estimates stand in until the analysis thread has heard the panel on the take.
        const bool takeHeld = worker_.takeReady.load(std::memory_order_acquire) != 0;
        publish(live, takeHeld && slotValid && slot[qm::cs::kStyleDefault] < 0.5f);
        return;
    }

    // 7. New key.
    const bool takeHeld = worker_.takeReady.load(std::memory_order_acquire) != 0;
    const bool slotFailed = ((designs_.failedMask.load(std::memory_order_acquire) >> style) & 1u) != 0;
    const bool pending = worker_.capturing.load(std::memory_order_acquire) != 0 ||
                         worker_.analysing.load(std::memory_order_acquire) != 0 ||
                         (takeHeld && !slotValid && !slotFailed);
    const bool presetChosen = eqPreset != nullptr || fxPreset != nullptr;
    qm::ChainSettings base;
    qm::ToneProfile tone;
    bool compose = true;
    if (!slotValid) {
        if (pending && (anySlotValid || !presetChosen)) return;  // wait for the design
        if (presetChosen) {
            const int voice = presetVoice >= 0 ? presetVoice : 2;
            qm::defaultDesign(style, voice, hostTempoBpm_.load(std::memory_order_acquire), designedFlag, base);
            qm::defaultToneTarget(voice, designedFlag, tone);
        } else {
            if (anySlotValid || takeHeld) return;
            compose = false;  // nothing to play: the chain goes off
        }
    } else {
        base = slot;
        tone = profile;
        if (!profileValid) qm::defaultToneTarget(presetVoice >= 0 ? presetVoice : 0, designedFlag, tone);
        // Without a take the analysis thread cannot redesign for new intents: approximate.
        if (base[qm::cs::kStyleDefault] < 0.5f && !takeHeld) {
            bool moved = false;
            for (int i = 0; i < 3; ++i) moved = moved || std::fabs(intents[i] - base[qm::cs::kIntents + i]) > 0.015f;
            if (moved) base.applyIntents(intents[0], intents[1], intents[2]);
        }
    }

    qm::ChainSettings next;
    qm::ChainSettings::setDefaults(next);
    bool requestMatch = false;
    if (compose) {
        next = qm::composeChainSettings(base, eqPreset, eqChoice, fxPreset, fxChoice, tone, rate);
        if (next.valid()) next.estimateLevelOffsets(request, eq, tone, rate);
        // A design from a take is matched and its level offsets measured on that take, with or
        // without presets: the estimates above only stand in until then.
        requestMatch = base.valid() && base[qm::cs::kStyleDefault] < 0.5f && takeHeld;
    }
    composedHash_.store(hash, std::memory_order_relaxed);
    publish(next, requestMatch);
}

}  // namespace oxl
