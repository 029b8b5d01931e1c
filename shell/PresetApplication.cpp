#include "shell/PresetApplication.h"

#include <algorithm>
#include <cmath>

#include "data/PresetRecipes.h"
#include "design/LevelEstimates.h"
#include "rack/dsp/FloatRange.h"

namespace qm {

namespace {

using designed_eq::kBands;
using designed_eq::kLowCut, designed_eq::kLow, designed_eq::kBody, designed_eq::kMud, designed_eq::kBox;
using designed_eq::kPresence, designed_eq::kAir, designed_eq::kHighCut;

// Offsets inside a band record.
constexpr int kOn = 0, kFrequency = 2, kGain = 3, kSlope = 5, kDepth = 6;

int bandFloat(int band, int field) noexcept { return cs::kBandLowCut + band * cs::kEqBandStride + field; }

void designedBands(const ChainSettings& s, EqBandSpec out[kBands]) noexcept {
    for (int k = 0; k < kBands; ++k) out[k] = s.eqBand(cs::kBandLowCut + k * cs::kEqBandStride);
}

// Make-up for a new gain reduction G from the design's make-up model: the designed point (g0, M) and a
// lower and an upper point, joined by power laws whose exponent is heldTo to 0.3..1.6.
float makeupFor(float reductionDb, float makeupDb, float designedDb, float lowerMakeup, float upperReductionDb,
                float upperMakeup) noexcept {
    const float g = reductionDb, m = makeupDb;
    if (!(g > 0.0f) || m <= 0.05f) return 0.0f;
    const float j = std::max(designedDb, 0.5f);
    if (g <= j) {
        // The designed half-reduction point, or 2^-0.8 of the make-up at half of J.
        const bool stored = lowerMakeup > 0.02f && designedDb / 2.0f > 0.1f && designedDb / 2.0f < j;
        const float gl = stored ? designedDb / 2.0f : j / 2.0f;
        const float ml = stored ? lowerMakeup : 0.574f * m;
        const float exponent = heldTo(std::log(m / ml) / std::log(j / gl), 0.3f, 1.6f);
        return ml * std::pow(g / gl, exponent);
    }
    // The designed high-reduction point, or 2^0.8 of the make-up at twice J.
    const bool stored = m < upperMakeup && j < upperReductionDb;
    const float gu = stored ? upperReductionDb : 2.0f * j;
    const float mu = stored ? upperMakeup : 1.741f * m;
    const float exponent = heldTo(std::log(mu / m) / std::log(gu / j), 0.3f, 1.6f);
    return m * std::pow(g / j, exponent);
}

// Static cut in dB of a level d dB above the threshold (the caller limits it to the depth).
float cutAt(CutKnee knee, float d) noexcept {
    if (knee == CutKnee::Bell) {
        if (d <= -3.0f) return 0.0f;
        return d < 3.0f ? (d + 3.0f) * (d + 3.0f) * 0.75f / 12.0f : 0.75f * d;
    }
    if (d <= -2.0f) return 0.0f;
    return d < 2.0f ? (d + 2.0f) * (d + 2.0f) * 0.8f / 8.0f : 0.8f * d;
}

}  // namespace

float thresholdForAverageReduction(const float* w, CutKnee knee, float measuredDb, float depthDb,
                                   float wantedDb) noexcept {
    float sum = 0.0f;
    for (int k = 0; k < cs::kDistributionSteps; ++k) sum += w[k];
    if (depthDb <= 0.01f || sum < 0.5f) return measuredDb;
    float low = measuredDb - 30.0f, high = measuredDb + 30.0f;
    for (int step = 0; step < 32; ++step) {
        const float t = (low + high) / 2.0f;
        float average = 0.0f;
        for (int k = 0; k < cs::kDistributionSteps; ++k)
            average += w[k] * std::min(depthDb, cutAt(knee, measuredDb + static_cast<float>(k) - 11.5f - t));
        // A higher threshold cuts less.
        if (wantedDb < average) low = t;
        else high = t;
    }
    return (low + high) / 2.0f;
}

float dynamicCutLevelChange(const ToneProfile& tone, bool kWeighted, double rateHz, float frequencyHz, float q,
                            float depthDb) noexcept {
    if (depthDb <= 0.01f) return 0.0f;
    EqBandSpec off[kBands], cut[kBands];
    for (int k = 0; k < kBands; ++k) off[k] = cut[k] = EqBandSpec{0.0f, 0.0f, 1000.0f, 0.0f, 0.7f, 24.0f, 0.0f, 0.0f};
    cut[kMud] = EqBandSpec{1.0f, 0.0f, frequencyHz, -depthDb, q, 24.0f, 0.0f, 0.0f};
    return curveLevelChange(tone, off, cut, kBands, 0xFFu, kWeighted, rateHz);
}

double bandSetDeltaDb(const EqBandSpec* a, const EqBandSpec* b, double rateHz, double frequencyHz) noexcept {
    double from = 0.0, to = 0.0;
    for (int k = 0; k < kBands; ++k) {
        from += a[k].responseDb(rateHz, frequencyHz);
        to += b[k].responseDb(rateHz, frequencyHz);
    }
    return to - from;
}

void ChainSettings::applyEqPreset(const ChainSettings& base, const EqPreset& preset) noexcept {
    ChainSettings& out = *this;
    const auto& p = preset.floats;
    auto gainBand = [&out](int band, float offsetDb) {
        float& gain = out[bandFloat(band, kGain)];
        gain = heldTo(gain + offsetDb, -12.0f, 12.0f);
        out[bandFloat(band, kOn)] = out[bandFloat(band, kDepth)] > 0.01f || std::fabs(gain) > 0.05f ? 1.0f : 0.0f;
    };

    out[bandFloat(kLowCut, kFrequency)] = heldTo(base[bandFloat(kLowCut, kFrequency)] * p[eqf::kLowCutFactor], 30.0f, 600.0f);
    if (p[eqf::kLowCutSlope] > 0.0f) out[bandFloat(kLowCut, kSlope)] = p[eqf::kLowCutSlope];
    out[bandFloat(kLowCut, kOn)] = 1.0f;

    gainBand(kLow, p[eqf::kLowDb]);
    gainBand(kBody, p[eqf::kBodyDb]);
    gainBand(kMud, p[eqf::kMudDb]);
    gainBand(kBox, p[eqf::kBoxDb]);
    gainBand(kPresence, p[eqf::kPresenceDb]);
    gainBand(kAir, p[eqf::kAirDb]);
    if (p[eqf::kPresenceHz] > 0.0f) out[bandFloat(kPresence, kFrequency)] = p[eqf::kPresenceHz];
    if (p[eqf::kAirHz] > 0.0f) out[bandFloat(kAir, kFrequency)] = p[eqf::kAirHz];

    // More body wants less mud: a body lift above 1 dB takes 0.4 of it out of the mud band.
    if (p[eqf::kBodyDb] > 1.0f && p[eqf::kMudDb] >= 0.0f) {
        float& mud = out[bandFloat(kMud, kGain)];
        mud = heldTo(std::min(mud, -0.4f * p[eqf::kBodyDb]), -12.0f, 12.0f);
        out[bandFloat(kMud, kOn)] = 1.0f;
    }

    for (const int band : {kLow, kMud, kPresence}) {
        float& depth = out[bandFloat(band, kDepth)];
        depth = heldTo(depth * p[eqf::kDynamicsFactor], 0.0f, 9.0f);
        if (depth > 0.01f) out[bandFloat(band, kOn)] = 1.0f;
    }

    if (p[eqf::kHighCutHz] > 0.0f) {
        out[bandFloat(kHighCut, kOn)] = 1.0f;
        out[bandFloat(kHighCut, kFrequency)] = p[eqf::kHighCutHz];
        out[bandFloat(kHighCut, kSlope)] = p[eqf::kHighCutSlope] > 0.0f ? p[eqf::kHighCutSlope] : 24.0f;
    }
}

void ChainSettings::applyFxPreset(const ChainSettings& base, const std::array<float, 37>& r, const ToneProfile& tone,
                                  double sampleRateHz) noexcept {
    using namespace cs;
    ChainSettings& out = *this;
    const double rate = std::max(sampleRateHz, 44100.0);
    const float top = static_cast<float>(0.45 * rate);
    EqBandSpec baseBands[kBands], outBands[kBands];
    designedBands(base, baseBands);
    designedBands(out, outBands);
    // What the preset's EQ moved at a frequency, relative to 1 kHz (where the levels are measured).
    const double eqAt1k = bandSetDeltaDb(baseBands, outBands, rate, 1000.0);
    auto eqChange = [&](float hz) {
        return static_cast<float>(bandSetDeltaDb(baseBands, outBands, rate, std::min(hz, top)) - eqAt1k);
    };

    // Dynamic bands and the top band: thresholds that give the recipe's average cut on the stored
    // level distributions, moved by what the EQ did at their frequencies.
    const float depth1 = heldTo(r[fxr::kDynamic1DepthDb], 0.0f, 12.0f);
    out[kDynBand1 + 3] = depth1;
    out[kDynBand1 + 2] = thresholdForAverageReduction(base.v + kDynBand1Distribution, CutKnee::Bell, base[kDynBand1LevelDb],
                                                      depth1, 0.55f * depth1) + eqChange(out[kDynBand1]);
    const float depth2 = heldTo(r[fxr::kDynamic2DepthDb], 0.0f, 10.0f);
    out[kDynBand2 + 3] = depth2;
    out[kDynBand2 + 2] = thresholdForAverageReduction(base.v + kDynBand2Distribution, CutKnee::Bell, base[kDynBand2LevelDb],
                                                      depth2, 0.3f * depth2) + eqChange(out[kDynBand2]);
    const float depthTop = heldTo(r[fxr::kTopBandDepthDb], 0.0f, 14.0f);
    out[kTopBand + 3] = depthTop;
    out[kTopBand + 2] = thresholdForAverageReduction(base.v + kTopBandDistribution, CutKnee::SplitBand,
                                                     base[kTopBandLevelDb], depthTop, 0.5f * depthTop) +
                        eqChange(out[kTopBand]);

    // The level change the compressors see: the low EQ bands and the mud band's dynamics.
    constexpr std::uint32_t kLowBands = (1u << kLowCut) | (1u << kLow) | (1u << kMud) | (1u << kBox);
    const float e = curveLevelChange(tone, baseBands, outBands, kBands, kLowBands, false, rate) +
                    dynamicCutLevelChange(tone, false, rate, out[kDynBand1], out[kDynBand1 + 1], 0.55f * depth1);

    // Compressor 1: the threshold keeps the recipe's reduction on the design's level.
    const float ratio1 = r[fxr::kComp1Ratio];
    const float g1 = r[fxr::kComp1ReductionDb];
    const float mix = heldTo(r[fxr::kComp1Mix], 0.0f, 1.0f);
    out[kComp1 + 1] = ratio1;
    out[kComp1 + 2] = ratio1 >= 8.0f ? 3.0f : (ratio1 >= 5.0f ? 4.0f : 6.0f);
    out[kComp1 + 3] = r[fxr::kComp1AttackMs];
    out[kComp1 + 4] = r[fxr::kComp1ReleaseMs];
    out[kComp1 + 6] = out[kComp1GrTargetDb] = out[kComp1DesignedGrDb] = g1;
    out[kComp1 + 7] = mix;
    out[kComp1] = e + base[kComp1] + base[kComp1GrTargetDb] / reductionSlope(base[kComp1 + 1]) - g1 / reductionSlope(ratio1);
    const float b = makeupFor(g1, base[kComp1 + 5], base[kComp1GrTargetDb], base[kComp1MakeupHalf], base[kComp1HighGrDb],
                              base[kComp1MakeupHigh]);
    out[kComp1 + 5] = heldTo(b * (0.65f * mix + 0.35f), 0.0f, 18.0f);
    // Parallel compression: the dry share keeps the level the make-up scaling took away. The make-up
    // difference enters as an amplitude ratio inside a power sum, as the composer's model has it.
    const float h = mix < 0.999f
                        ? static_cast<float>(10.0 * std::log10(mix * std::pow(10.0, (out[kComp1 + 5] - b) / 20.0) + 1.0 - mix))
                        : 0.0f;

    // Compressor 2, the same way, its make-up not scaled by a mix.
    const float ratio2 = r[fxr::kComp2Ratio];
    const float g2 = r[fxr::kComp2ReductionDb];
    out[kComp2 + 1] = ratio2;
    out[kComp2 + 7] = out[kComp2GrTargetDb] = out[kComp2DesignedGrDb] = g2;
    out[kComp2] = e + base[kComp2] + base[kComp2GrTargetDb] / reductionSlope(base[kComp2 + 1]) - g2 / reductionSlope(ratio2);
    out[kComp2 + 6] = heldTo(makeupFor(g2, base[kComp2 + 6], base[kComp2GrTargetDb], base[kComp2MakeupHalf],
                                     base[kComp2HighGrDb], base[kComp2MakeupHigh]),
                           0.0f, 18.0f);

    out[kRiderRangeDb] = heldTo(base[kRiderRangeDb] * r[fxr::kRiderFactor], 0.0f, 12.0f);
    out[kExpanderRangeDb] = heldTo(base[kExpanderRangeDb] * r[fxr::kExpanderFactor], 0.0f, 20.0f);
    out[kPlosiveRangeDb] = heldTo(base[kPlosiveRangeDb] * r[fxr::kPlosiveFactor], 0.0f, 18.0f);

    // De-esser: a negative offset asks for more de-essing (a lower threshold, a wider range).
    const float o = r[fxr::kSibilanceOffsetDb];
    out[kSibilanceTargetDb] = base[kSibilanceTargetDb] + o;
    out[kDeEsser + 2] = base[kDeEsser + 2] + eqChange(out[kDeEsser]) + o / 0.8f;
    out[kDeEsser + 4] = heldTo(base[kDeEsser + 4] + std::max(-o, 0.0f), 4.0f, 16.0f);

    // Saturation; a voice without a bright top gets half the air.
    out[kSaturation] = r[fxr::kSatType];
    out[kSaturation + 1] = r[fxr::kSatDrive];
    out[kSaturation + 2] = r[fxr::kSatMix];
    const bool dullTop = tone[ToneProfile::kValid] > 0.5f && tone[ToneProfile::kTopHz] < 9000.0f;
    out[kSaturation + 3] = r[fxr::kSatAir] * (dullTop ? 0.5f : 1.0f);

    out[kComposerDynChangeDb] =
        h + 0.8f * dynamicCutLevelChange(tone, true, rate, out[kDynBand1], out[kDynBand1 + 1], 0.55f * depth1) +
        dynamicCutLevelChange(tone, true, rate, out[kDynBand2], out[kDynBand2 + 1], 0.3f * depth2) -
        0.045f * std::max(-o, 0.0f) - 0.02f * depthTop;
    const float s = curveLevelChange(tone, baseBands, outBands, kBands, 0xFFu, true, rate);
    out[kComposerEqChangeDb] = s;
    out[kLoudnessMatchSumDb] = 0.0f;

    // Output gain: the recipe's offset, less what the EQ, the dynamics and the saturation now add.
    auto typeOf = [](float t) { return static_cast<int>(std::lround(heldTo(t, -1.0f, 3.0f))); };
    const float saturationChange =
        saturationLevelChange(base, typeOf(out[kSaturation]), out[kSaturation + 1], out[kSaturation + 2]) -
        saturationLevelChange(base, typeOf(base[kSaturation]), base[kSaturation + 1], base[kSaturation + 2]);
    out[kOutputGainDb] = heldTo(r[fxr::kOutputOffsetDb] + base[kOutputGainDb] - (s + out[kComposerDynChangeDb]) - saturationChange,
                              -24.0f, 24.0f);

    if (r[fxr::kDuckingDb] > 0.0f) {
        out[kReverbDuckDb] = r[fxr::kDuckingDb];
        out[kDelayDuckDb] = r[fxr::kDuckingDb] + 2.0f;
    }

    // Returns: each level is set against the design's reference through the change of the response's
    // energy, with half of the ducking's change.
    if (r[fxr::kReverbLevelDb] <= kReturnOffDb) {
        out[kReverbReturnDb] = -100.0f;
    } else {
        const float size = r[fxr::kReverbSize];
        out[kReverb] = size;
        out[kReverb + 1] = r[fxr::kReverbDecayS];
        out[kReverb + 2] = r[fxr::kReverbPreDelayMs];
        out[kReverb + 5] = r[fxr::kReverbDamping];
        out[kReverb + 3] = r[fxr::kReverbLowCutHz];
        out[kReverb + 4] = r[fxr::kReverbHighCutHz] > 0.0f ? r[fxr::kReverbHighCutHz]
                                                            : (size < 0.7f ? 6500.0f : (size > 1.2f ? 7500.0f : 8000.0f));
        out[kReverbResponseDb] = reverbResponse(out[kReverb], out[kReverb + 1], out[kReverb + 2], out[kReverb + 3],
                                                out[kReverb + 4], out[kReverb + 5]);
        out[kReverbLufsAt0Db] = base[kReverbLufsAt0Db] + (out[kReverbResponseDb] - base[kReverbResponseDb]) -
                                0.5f * (out[kReverbDuckDb] - base[kReverbDuckDb]);
        out[kReverbReturnDb] = heldTo(base[kReferenceLufs] + r[fxr::kReverbLevelDb] - out[kReverbLufsAt0Db], -60.0f, 12.0f);
    }

    if (r[fxr::kDelayLevelDb] <= kReturnOffDb) {
        out[kDelayReturnDb] = -100.0f;
    } else {
        const int note = static_cast<int>(std::lround(heldTo(r[fxr::kDelayNote], 0.0f, 100.0f)));
        if (note == 1) {
            out[kSlapMs] = r[fxr::kSlapMs] > 0.0f ? r[fxr::kSlapMs] : 100.0f;
            out[kDelayBeatsLeft] = out[kDelayBeatsRight] = 1.0f;
        } else {
            // Notes 2..8: 1/8, 1/8 dotted, 1/4, 1/4 dotted, 1/2, 1/16, 1/8 triplet, in beats.
            static constexpr float kBeats[7] = {0.5f, 0.75f, 1.0f, 1.5f, 2.0f, 0.25f, 1.0f / 3.0f};
            out[kSlapMs] = 0.0f;
            out[kDelayBeatsLeft] = out[kDelayBeatsRight] = note >= 2 && note <= 8 ? kBeats[note - 2] : 1.0f;
        }
        out[kDelayFeedback] = r[fxr::kDelayFeedback];
        out[kDelayCrossFeed] = r[fxr::kDelayCrossFeed];
        out[kDelayHighCutHz] = r[fxr::kDelayHighCutHz];
        out[kDelayBalance] = r[fxr::kDelayCrossFeed] > 0.3f ? 0.75f : 0.5f;
        out[kDelayLowCutHz] = r[fxr::kDelayLowCutHz] > 0.0f ? r[fxr::kDelayLowCutHz] : 350.0f;
        out[kDelayResponseDb] =
            delayResponse(out[kDelayFeedback], out[kDelayCrossFeed], out[kDelayLowCutHz], out[kDelayHighCutHz]);
        out[kDelayLufsAt0Db] = base[kDelayLufsAt0Db] + (out[kDelayResponseDb] - base[kDelayResponseDb]) -
                               0.5f * (out[kDelayDuckDb] - base[kDelayDuckDb]);
        out[kDelayReturnDb] = heldTo(base[kReferenceLufs] + r[fxr::kDelayLevelDb] - out[kDelayLufsAt0Db], -60.0f, 12.0f);
    }

    out[kVoicesReturnDb] = r[fxr::kVoicesLevelDb] <= kReturnOffDb ? -100.0f : r[fxr::kVoicesLevelDb];
    out[kVoicesWidth] = r[fxr::kVoicesWidth] > 0.0f ? r[fxr::kVoicesWidth] : 1.0f;
}

}  // namespace qm
