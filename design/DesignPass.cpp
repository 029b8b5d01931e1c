#include "design/DesignPass.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "analysis/FiniteTake.h"
#include "analysis/Loudness.h"
#include "analysis/RingNotches.h"
#include "analysis/SpectralStats.h"
#include "analysis/TakeMeasurements.h"
#include "design/BlockRender.h"
#include "design/DesignCache.h"
#include "design/ReturnsStage.h"
#include "engine/DeClip.h"
#include "engine/NotchBank.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

constexpr float kDesignedLowCutSlope = 12.0f;  // dB/oct
// The rider rides without look-ahead at the plug-in's default low latency: a phrase's loudness starts
// from the gate's level, so it opens every phrase with a boost that a loud first word carries onto its
// first pulses. A take's design gives the rider this share of the style's reach.
constexpr float kDesignedRiderReach = 0.5f;

float clampIntent(float x) noexcept { return std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f; }

void writeBand(ChainSettings& block, int first, const EqBandSpec& band) noexcept {
    static_assert(sizeof(EqBandSpec) == cs::kEqBandStride * sizeof(float));
    const float* f = &band.on;
    for (int i = 0; i < cs::kEqBandStride; ++i) block[first + i] = f[i];
}

}  // namespace

void removeLatency(std::vector<float>& take, std::int64_t latency) {
    const std::int64_t n = static_cast<std::int64_t>(take.size());
    const std::int64_t d = std::min(std::max<std::int64_t>(latency, 0), n);
    if (d == 0) return;
    std::move(take.begin() + d, take.end(), take.begin());
    std::fill(take.end() - d, take.end(), 0.0f);
}

void designStart(PassState& pass, ChainSettings& block) {
    const TakeAnalysis& a = pass.analysis;
    const float* gp = pass.row.g;
    const float trim = std::clamp(-20.0f - a.voicedLoudness, -30.0f, 40.0f);
    const float voice = a.voiceLevel + trim;
    const float floorLevel = a.noiseLevel + trim;
    const float spread = a.levelSpread;
    block[cs::kValid] = 1.0f;
    block[cs::kInputTrimDb] = trim;

    // The singer's low note: the 5th percentile of the pitch, held up by the median.
    const float median = a.pitchMedian > 50.0f ? a.pitchMedian : 0.0f;
    const float p10 = a.pitchP10 > 50.0f ? std::max(a.pitchP10, 0.6f * median) : 110.0f;
    const float low = a.pitchP5 > 50.0f ? std::max(a.pitchP5, 0.55f * median) : 0.9f * p10;
    pass.lowNote = low;

    // Low cut at the style's lowest corner, raised toward the low note only when rumble sits under the
    // voice: a corner close under the low notes turns the phase of the fundamental against the partials
    // above it and piles them onto each glottal pulse (a low speaking voice came out 1 dB peakier).
    float corner = gp[26];
    const float rumble = bandLevelAt(a.bandCentres, a.voiceSpectrum, std::max(0.55f * low, 45.0f));
    const float toneAtLow = bandLevelAt(a.bandCentres, a.toneSpectrum, std::max(low, 90.0f));
    if (rumble > toneAtLow - 18.0f) corner = std::max(corner, std::min(gp[27], 0.85f * low));

    EqBandSpec lowCut;
    const float* defaults = &block[cs::kBandLowCut];
    lowCut.on = 1.0f;
    lowCut.type = 3.0f;
    lowCut.frequencyHz = corner;
    lowCut.gainDb = defaults[3];
    lowCut.q = 0.7071f;
    // A steeper cut rotates the phase of the partials just above it enough to pile them onto each
    // glottal pulse: the voice leaves it up to 3 dB peakier for the same loudness. A take's design cuts at
    // most this steep (the style's own slope stays for its default design).
    lowCut.slopeDbPerOct = std::min(gp[68], kDesignedLowCutSlope);
    lowCut.dynamicDepthDb = defaults[6];
    lowCut.dynamicThresholdDb = defaults[7];
    writeBand(block, cs::kBandLowCut, lowCut);
    block[cs::kBandHighCut + 0] = 0.0f;
    block[cs::kBandHighCut + 1] = 4.0f;
    block[cs::kBandHighCut + 2] = static_cast<float>(std::min(0.45 * pass.rate, 20000.0));
    block[cs::kBandHighCut + 4] = 0.7071f;
    block[cs::kBandHighCut + 5] = 12.0f;

    // Expander under the voice, above the floor; half the range when the floor is close.
    block[cs::kExpanderThresholdDb] =
        floorLevel + 6.0f > voice - gp[28] ? std::min(voice - 12.0f, floorLevel + 6.0f) : voice - gp[28];
    block[cs::kExpanderRatio] = 2.0f;
    float expanderRange = (1.0f + 0.3f * pass.dens) * gp[29];
    if (floorLevel > voice - 18.0f) expanderRange *= 0.5f;
    block[cs::kExpanderRangeDb] = expanderRange;

    // Rider: a wider reach and a lower gate for a take whose loudness moves a lot.
    const float wide = std::clamp((spread - 10.0f) / 10.0f, 0.0f, 1.0f);
    block[cs::kRiderTargetDb] = -20.0f;
    block[cs::kRiderRangeDb] = kDesignedRiderReach * (1.0f + 0.3f * pass.dens) * gp[30] * (1.0f + wide);
    block[cs::kRiderGateDb] = std::min(std::max(voice - 18.0f - 8.0f * wide, floorLevel + 6.0f), voice - 10.0f);
    block[cs::kRiderSpeedMs] = gp[31];

    block[cs::kDesignTempoBpm] = static_cast<float>(pass.tempo);
    block[cs::kVoicePitchHz] = a.pitchMedian;
    block[cs::kVoicedSeconds] = a.activeSeconds;
    block[cs::kStyleIndex] = static_cast<float>(pass.style);
    block[cs::kReferenceTake] = 0.0f;
    block[cs::kIntents + 0] = pass.tone;
    block[cs::kIntents + 1] = pass.dens;
    block[cs::kIntents + 2] = pass.dist;
    block[cs::kComposerIntents] = 0.0f;
}

void designNotches(PassState& pass, ChainSettings& block) {
    NotchSpec notches[cs::kMaxNotches];
    float hum = 0.0f;
    int k = 0;
    TakeDesignCache* kept = pass.context.takeCache;
    if (kept && kept->notchesHeld) {
        std::copy(std::begin(kept->notches), std::end(kept->notches), notches);
        hum = kept->humSearch;
        k = kept->notchCount;
    } else {
        k = std::clamp(findRingNotches(pass.samples, pass.count, pass.analysis.frameClasses, pass.analysis.hopSize,
                                       notches, cs::kMaxNotches, hum, pass.rate),
                       0, cs::kMaxNotches);
        if (kept) {
            std::copy(std::begin(notches), std::end(notches), kept->notches);
            kept->humSearch = hum;
            kept->notchCount = k;
            kept->notchesHeld = true;
        }
    }
    block[cs::kNotchSearch] = hum;
    block[cs::kNotchCount] = static_cast<float>(k);
    for (int i = 0; i < cs::kMaxNotches; ++i) {
        const NotchSpec spec = i < k ? notches[i] : NotchSpec{0.0f, 0.0f, 30.0f};
        block[cs::kNotchFrequencies + i] = spec.frequencyHz;
        block[cs::kNotchFrequencies + cs::kMaxNotches + i] = spec.depthDb;
        block[cs::kNotchFrequencies + 2 * cs::kMaxNotches + i] = spec.q;
    }
}

void designDeClip(PassState& pass, ChainSettings& block) {
    block[cs::kDeClipThreshold] = 0.0f;
    block[cs::kClippedShare] = 0.0f;
    float level = 0.0f;
    float percent = 0.0f;
    // The working take is still the take itself here, so the search belongs to the take.
    TakeDesignCache* kept = pass.context.takeCache;
    bool found = false;
    if (kept && kept->flatTopsHeld) {
        found = kept->flatTopsFound;
        level = kept->flatTopLevel;
        percent = kept->flatTopPercent;
    } else {
        found = findFlatTops(pass.analysis, pass.work.data(), static_cast<std::int64_t>(pass.work.size()), level,
                             percent, nullptr, pass.rate);
        if (kept) {
            kept->flatTopsFound = found;
            kept->flatTopLevel = level;
            kept->flatTopPercent = percent;
            kept->flatTopsHeld = true;
        }
    }
    if (found) {
        block[cs::kDeClipThreshold] = level;
        block[cs::kClippedShare] = percent;
    }
    if (!(block[cs::kDeClipThreshold] > 0.0f)) return;
    DeClip deClip;
    deClip.prepare(1, pass.rate);
    deClip.clipLevel = std::max(block[cs::kDeClipThreshold], 0.01f);
    forBlocks(pass.work, pass.blockSize, [&](StereoBlock b, int frames) {
        float* channels[1] = {b.left};
        deClip.process(channels, frames);
    });
    removeLatency(pass.work, deClip.window());
}

namespace {

// The working take's loudness before the spectral stage. The stages before it leave the take as it is
// but for the de-clip, whose threshold comes from the take alone: kept with the take for the other
// styles, for the threshold it was measured after.
float passInputLoudness(const PassState& pass, const ChainSettings& block) {
    TakeDesignCache* kept = pass.context.takeCache;
    const auto key = std::bit_cast<std::uint32_t>(block[cs::kDeClipThreshold]);
    if (kept && kept->inputLoudnessHeld && kept->inputLoudnessKey == key) return kept->inputLoudness;
    const float lufs = activeLoudness(pass.analysis, pass.work, pass.rate);
    if (kept) {
        kept->inputLoudness = lufs;
        kept->inputLoudnessKey = key;
        kept->inputLoudnessHeld = true;
    }
    return lufs;
}

}  // namespace

ChainSettings designPass(const TakeAnalysis& analysis, const float* samples, std::int64_t count, int style,
                         const float* toneOffsets, std::vector<float>& outTake, const DesignIntents* intents,
                         double rateHz, double tempoBpm, float makeupCarry, DesignContext& context) {
    std::vector<float> finiteCopy;
    samples = finiteTake(samples, count, finiteCopy);
    ChainSettings block;
    ChainSettings::setDefaults(block);
    PassState pass(analysis, samples, count, style, toneOffsets, rateHz, tempoBpm, makeupCarry, context);
    if (intents) {
        pass.tone = clampIntent(intents->tone);
        pass.dens = clampIntent(intents->dens);
        pass.dist = clampIntent(intents->dist);
    }
    pass.blockSize = std::max<std::int64_t>(64, static_cast<std::int64_t>(0.01 * rateHz));

    // Between stages (each a few renders of the take at most) the design may be abandoned.
    const DesignCancel& cancel = pass.context.cancel;
    DesignClock* clock = context.clock;
    const auto stage = [&](int slot, auto&& step) {
        clocked(clock, slot, step);
        if (context.stageTap) context.stageTap(context.stageTapUser, slot, pass.work, block);
        cancel.check();
    };
    cancel.check();
    PassPrefix* prefix = context.prefix;
    if (prefix && prefix->held) {
        // A later tone pass of the same loop: stages 1-5 come out as they did in the first.
        block = prefix->block;
        oxl::copyInPieces(pass.work, prefix->work.data(), prefix->work.size());
        pass.breathKept = &prefix->work;
        pass.lowNote = prefix->lowNote;
        pass.spectralChanged = prefix->spectralChanged;
    } else {
        if (samples && pass.count > 0) pass.work.assign(samples, samples + pass.count);
        stage(kClockStart, [&] { designStart(pass, block); });
        stage(kClockNotches, [&] { designNotches(pass, block); });
        stage(kClockDeClip, [&] { designDeClip(pass, block); });
        stage(kClockInputLoudness, [&] { block[cs::kInputLufs] = passInputLoudness(pass, block); });
        stage(kClockSpectral, [&] { designSpectralStage(pass, block); });
        if (prefix) {
            prefix->block = block;
            // The spectral stage's copy of the working take is what the loop keeps: the breath stage
            // of every pass reads it there.
            if (!pass.work.empty() && pass.breath.size() == pass.work.size() &&
                std::memcmp(pass.breath.data(), pass.work.data(), pass.work.size() * sizeof(float)) == 0) {
                prefix->work.swap(pass.breath);
                std::vector<float>().swap(pass.breath);
                pass.breathKept = &prefix->work;
            } else {
                oxl::copyInPieces(prefix->work, pass.work.data(), pass.work.size());
            }
            prefix->lowNote = pass.lowNote;
            prefix->spectralChanged = pass.spectralChanged;
            prefix->held = true;
        }
    }
    stage(kClockToneFit, [&] { designToneFitStage(pass, block); });
    stage(kClockFrontEnd, [&] {
        pass.blockMask = voicedBlockMask(analysis, static_cast<std::int64_t>(pass.work.size()), pass.blockSize);
        designFrontEnd(pass, block);
    });
    stage(kClockPlosive, [&] { designPlosiveStage(pass, block); });
    stage(kClockCorrectiveEq, [&] { designCorrectiveEq(pass, block); });
    stage(kClockToneHold, [&] { designToneHoldStage(pass, block); });
    stage(kClockComp1, [&] { designComp1Stage(pass, block); });
    stage(kClockComp2, [&] { designComp2Stage(pass, block); });
    stage(kClockToneEq, [&] {
        designToneEq(pass, block);
        // The EQ reference hears nothing after the tone EQ: its profile is all the landing reads of it.
        measureEqReference(pass);
    });
    stage(kClockDeEsser, [&] { designDeEsserStage(pass, block); });
    stage(kClockSibilance, [&] { designSibilanceStage(pass, block); });
    // The played tail replaces the working take after the top band (it renders the take before the
    // de-esser again): then the saturated take is read only by the top band's detector, which reads the
    // sibilant stretches alone. A stage tap sees every stage's render whole.
    if (playedTailFollows(pass)) {
        stage(kClockSaturation, [&] { designSaturationSettings(pass, block); });
        stage(kClockTopBand, [&] {
            designTopBandSaturating(pass, block);
            renderPlayedTail(pass, block);
        });
    } else {
        stage(kClockSaturation, [&] { designSaturation(pass, block); });
        stage(kClockTopBand, [&] {
            designTopBand(pass, block);
            renderPlayedTail(pass, block);
        });
    }
    stage(kClockLanding, [&] { landOutput(pass, block); });
    if (!context.lastStagesLater) {
        stage(kClockBreath, [&] { designBreathStage(pass, block); });
        stage(kClockReturns, [&] { calibrateReturnsStage(pass, block); });
    }

    outTake.swap(pass.work);
    std::vector<float>().swap(pass.work);
    return block;
}

void designBreathsOfKept(const TakeAnalysis& analysis, int style, std::vector<float>& take,
                         const std::vector<float>& stream, double rateHz, ChainSettings& block,
                         DesignContext& context) {
    PassState pass(analysis, nullptr, 0, style, nullptr, rateHz, 0.0, 0.0f, context);
    pass.blockSize = std::max<std::int64_t>(64, static_cast<std::int64_t>(0.01 * rateHz));
    pass.breathKept = &stream;
    pass.work.swap(take);
    designBreathStage(pass, block);
    take.swap(pass.work);
}

void designReturnsOfKept(const TakeAnalysis& analysis, int style, const DesignIntents* intents,
                         const std::vector<float>& take, double rateHz, double tempoBpm, ChainSettings& block) {
    calibrateReturns(analysis, styleProfile(style), block, take.data(), static_cast<std::int64_t>(take.size()),
                     intents ? clampIntent(intents->dist) : 0.0f, rateHz, tempoBpm);
}

}  // namespace qm
