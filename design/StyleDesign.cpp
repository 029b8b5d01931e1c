/*
 * Builds a complete set of chain settings from a style, a voice type and a tempo, with no measured
 * take as input. The voice type gives a corner and a sibilance frequency from which the band
 * positions follow, while the genre record supplies the amounts, ratios and times. Everything is
 * written in place into the caller's ChainSettings, and later steps read back entries that earlier
 * ones wrote. The EQ bands and the de-esser must therefore be set before the dynamic bands are
 * derived, and the echo settings before their response is estimated. A synthetic tone target, made
 * from a reference curve, stands for the voice when the level change of the EQ is estimated.
 */
#include "design/StyleDesign.h"

#include <algorithm>
#include <cmath>

#include "analysis/ToneProfile.h"
#include "design/GenreProfile.h"
#include "design/LevelEstimates.h"
#include "rack/dsp/FloatRange.h"

namespace qm {

namespace {

// Default level histogram: share of frames per 2.5 dB bin from -94 dBFS (a typical sung take).
constexpr float kDefaultLevelHistogram[cs::kLevelHistogramBins] = {
    0.0003f, 0.0004f, 0.0005f, 0.0007f, 0.0009f, 0.0012f, 0.0017f, 0.0022f, 0.0028f, 0.0036f,
    0.0048f, 0.0061f, 0.0077f, 0.01f,   0.0123f, 0.0149f, 0.0181f, 0.0213f, 0.0244f, 0.0282f,
    0.0322f, 0.0383f, 0.0456f, 0.0543f, 0.0653f, 0.079f,  0.093f,  0.1032f, 0.1055f, 0.0889f,
    0.058f,  0.0367f, 0.0233f, 0.0109f, 0.003f,  0.0004f, 0.0001f, 0.0f,    0.0f,    0.0f};

// 2^-0.8: the make-up share at half the designed gain reduction.
constexpr float kHalfMakeup = 0.57434916f;


void writeWeighting(ChainSettings& s, int first, float offset, float scale) noexcept {
    bellWeighting(&s[first], offset, scale);
}

void setBand(ChainSettings& s, int first, float on, float type, float frequencyHz, float q, float slope,
             float depthDb, float thresholdDb) noexcept {
    EqBandSpec b;
    b.on = on;
    b.type = type;
    b.frequencyHz = frequencyHz;
    // The gain starts flat for whichever band is written; callers choose only placement, slope and
    // dynamics.
    b.gainDb = 0.0f;
    b.q = q;
    b.slopeDbPerOct = slope;
    b.dynamicDepthDb = depthDb;
    b.dynamicThresholdDb = thresholdDb;
    s.setEqBand(first, b);
}

}  // namespace

// Reads a 24-point curve at f, linear in level over log2 of frequency. Outside the centres the end
// values hold, so nothing is extrapolated. c must hold 24 values.
float curveAt(const float* c, float f) noexcept {
    const auto& hz = kCurveCentresHz;
    if (!(f > hz[0])) return c[0];  // also NaN
    if (f >= hz[23]) return c[23];
    // The search needs no bound of its own: f is already known to lie below the last centre.
    int k = 1;
    while (f > hz[static_cast<std::size_t>(k)]) ++k;
    const float l0 = std::log2(hz[static_cast<std::size_t>(k - 1)]);
    const float l1 = std::log2(hz[static_cast<std::size_t>(k)]);
    return c[k - 1] + (c[k] - c[k - 1]) * (std::log2(f) - l0) / (l1 - l0);
}

void bellWeighting(float* out, float offset, float scale) noexcept {
    float sum = 0.0f;
    for (int i = 0; i < cs::kDistributionSteps; ++i) {
        const double x = (i - 11.5 + static_cast<double>(offset)) * static_cast<double>(scale);
        out[i] = static_cast<float>(std::exp(-0.5 * x * x));
        sum += out[i];
    }
    for (int i = 0; i < cs::kDistributionSteps; ++i) out[i] /= sum;
}

// Places the dynamic bands relative to EQ and de-esser entries already in the settings, so those
// must be final before the call. After a later change to them it has to run again.
void ChainSettings::deriveDynamicBands(double rate) noexcept {
    using namespace cs;
    ChainSettings& s = *this;
    // Mud band at least 1.75 x the Body band; the Presence band; the top band above the de-esser.
    s[kDynBand1] = clampf(std::max(s[kBandMud + 2], 1.75f * s[kBandBody + 2]), 200.0f, 650.0f);
    s[kDynBand1 + 1] = 1.4f;
    s[kDynBand1 + 2] = -5.0f;
    s[kDynBand1 + 3] = 0.0f;
    s[kDynBand2] = clampf(s[kBandPresence + 2], 2500.0f, 4800.0f);
    s[kDynBand2 + 1] = 1.4f;
    s[kDynBand2 + 2] = -16.5f;
    s[kDynBand2 + 3] = 0.0f;
    topBandFrequencies(s, rate);
    s[kTopBand + 2] = -6.0f;
    s[kTopBand + 3] = 0.0f;
    // These repeat the levels written into the three bands above (-5, -16.5 and -6); change both
    // places together.
    s[kDynBand1LevelDb] = -5.0f;
    s[kDynBand2LevelDb] = -16.5f;
    s[kTopBandLevelDb] = -6.0f;
    // Clears by index range, so an entry placed between these two names is zeroed as well.
    for (int i = kFxPreset; i <= kOffsetBothOffDb; ++i) s[i] = 0.0f;
    // Level distributions: 0.9 dB and 2.9 dB below the measured level (spread 3.5 dB), and on it (4 dB).
    writeWeighting(s, kDynBand1Distribution, 0.9f, 1.0f / 3.5f);
    writeWeighting(s, kDynBand2Distribution, 2.9f, 1.0f / 3.5f);
    defaultTopBandWeighting(s);
}

void topBandFrequencies(ChainSettings& s, double rate) noexcept {
    using namespace cs;
    const float top = static_cast<float>(std::min(std::max(rate, 44100.0) * 0.42, 11500.0));
    // The lower bound is itself limited to top, which keeps the clamp's bounds in order. A
    // de-esser at 6300 Hz gives 9135 Hz here and about 6851 Hz for the next entry.
    s[kTopBand] = clampf(1.45f * s[kDeEsser], std::min(top, 7000.0f), top);
    s[kTopBand + 1] = clampf(0.75f * s[kTopBand], 5000.0f, 9000.0f);
}

void defaultTopBandWeighting(ChainSettings& s) noexcept { writeWeighting(s, cs::kTopBandDistribution, 0.0f, 0.25f); }

// Types other than 0 and 1 take the middle corner of 160 Hz.
float voiceCornerHz(int voiceType) noexcept { return voiceType == 0 ? 125.0f : (voiceType == 1 ? 215.0f : 160.0f); }

float voiceSibilanceHz(int voiceType) noexcept { return voiceType == 1 ? 7800.0f : 6300.0f; }

// Starts from the profile's defaults and overwrites the pitch, range and level entries, with the
// pitch percentiles as fixed ratios of the corner.
void defaultToneTarget(int voiceType, float designedFlag, ToneProfile& target) noexcept {
    // The reference curve with a 12 dB/oct roll-off below the voice corner; only points from
    // 0.8 x the corner to 14 kHz count.
    const float e = voiceCornerHz(voiceType);
    const float* reference = genreProfiles[designedFlag < 0.5f ? kDefaultGenreRecord : 1].curve();
    ToneProfile::setDefaults(target);
    target[ToneProfile::kValid] = 0.0f;
    target[ToneProfile::kPitchMedianHz] = e;
    target[ToneProfile::kPitchP5Hz] = 0.78f * e;
    target[ToneProfile::kPitchP10Hz] = 0.82f * e;
    target[ToneProfile::kPitchP90Hz] = 1.45f * e;
    target[ToneProfile::kSibilanceHz] = voiceSibilanceHz(voiceType);
    target[ToneProfile::kTopHz] = 14000.0f;
    target[ToneProfile::kActiveSeconds] = 0.0f;
    for (int i = 0; i < ToneProfile::kPoints; ++i) {
        const float fi = ToneProfile::pointHz(i);
        // One octave below the corner costs 12 dB: with a 160 Hz corner, the curve at 80 Hz is
        // lowered by 12 dB. Such a point also falls under the 128 Hz limit and is marked 0.
        const float rollOff = fi < e ? 12.0f * std::log2(e / fi) : 0.0f;
        target[ToneProfile::kLevels + i] = curveAt(reference, fi) - rollOff;
        target[ToneProfile::kMarks + i] = (fi >= 0.8f * e && fi <= 14000.0f) ? 1.0f : 0.0f;
    }
}

// Resets b to its defaults first, so nothing the caller had stored there is meant to survive. The
// order of the blocks below matters, because several read entries of b written above them.
void defaultDesign(int style, int voiceType, double tempoBpm, float designedFlag, ChainSettings& b) noexcept {
    using namespace cs;
    const float e = voiceCornerHz(voiceType);
    const float upper = voiceSibilanceHz(voiceType);

    ToneProfile target;
    defaultToneTarget(voiceType, designedFlag, target);

    const float* g = genreProfileFor(style, designedFlag).g;
    ChainSettings::setDefaults(b);
    b[kValid] = 1.0f;
    b[kStyleDefault] = 1.0f;
    b[kInputTrimDb] = 0.0f;
    b[kExpanderThresholdDb] = -62.0f;
    b[kExpanderRatio] = 2.0f;
    b[kExpanderRangeDb] = 0.6f * g[29];
    b[kRiderTargetDb] = -20.0f;
    b[kRiderRangeDb] = g[30];
    b[kRiderGateDb] = -48.0f;
    b[kRiderSpeedMs] = g[31];
    // 0.78 x the corner is the low pitch that the default tone target uses too. A 125 Hz corner
    // gives 136.5 Hz; a 215 Hz corner would give about 235 Hz and is held at 220 Hz.
    b[kPlosiveSplitHz] = clampf(1.4f * 0.78f * e, 120.0f, 220.0f);
    b[kPlosiveThresholdDb] = 0.0f;
    b[kPlosiveRangeDb] = 8.0f;

    // Designed EQ: only the low cut is on; the other bands wait at their voice-relative places.
    setBand(b, kBandLowCut, 1, 3, clampf(g[25] * 0.82f * e, g[26], g[27]), 0.7071f, g[68], 0, 0);
    setBand(b, kBandLow, 0, 1, clampf(1.1f * 0.82f * e, 70.0f, 260.0f), 0.7f, 24, 0, 0);
    setBand(b, kBandBody, 0, 0, clampf(1.5f * e, 110.0f, 420.0f), 1.0f, 24, 0, 0);
    setBand(b, kBandMud, 0, 0, clampf(2.7f * e, 220.0f, 700.0f), 1.4f, 24, 3.0f * g[69], -5.0f);
    setBand(b, kBandBox, 0, 0, clampf(6.5f * e, 650.0f, 1500.0f), 1.5f, 24, 0, 0);
    setBand(b, kBandPresence, 0, 0, 3500.0f, 0.9f, 24, 2.0f * g[69], -14.0f);
    setBand(b, kBandAir, 0, 2, 11000.0f, 0.7f, 24, 0, 0);
    setBand(b, kBandHighCut, 0, 4, 20000.0f, 0.7071f, 12, 0, 0);

    // Compressors: thresholds put the designed gain reduction on a voice 6 dB (comp 1) and 15 dB
    // (comp 2) below full scale: threshold = level - GR / (1 - 1/ratio).
    const float gr1 = g[36];
    // With ratio 4 and 3 dB of reduction the threshold is -6 - 3 / 0.75 = -10 dB: a voice at -6 dB
    // is 4 dB over and comes out 1 dB over. The floor of 0.1 keeps a ratio near 1 from dividing by
    // zero.
    b[kComp1] = -6.0f - gr1 / std::max(1.0f - 1.0f / g[32], 0.1f);
    for (int i = 0; i < 4; ++i) b[kComp1 + 1 + i] = g[32 + i];
    // Must follow the loop, which has just copied the uncapped g[34] into this entry.
    b[kComp1 + 3] = std::min(g[34], kComp1PeakAttackMs);
    b[kComp1 + 5] = 0.6f * gr1;
    b[kComp1 + 6] = gr1;
    b[kComp1 + 7] = 1.0f;
    // The second compressor aims at the middle of the record's two reduction figures.
    const float gr2 = (g[45] + g[46]) / 2.0f;
    b[kComp2] = -15.0f - gr2 / std::max(1.0f - 1.0f / g[39], 0.1f);
    for (int i = 0; i < 4; ++i) b[kComp2 + 1 + i] = g[39 + i];
    b[kComp2 + 3] = std::min(g[41], kComp2OnsetAttackMs);
    // The layout differs from the first compressor: this entry comes from the record, and make-up
    // and designed reduction sit one place later.
    b[kComp2 + 5] = g[43];
    b[kComp2 + 6] = 1.2f * gr2;
    b[kComp2 + 7] = gr2;

    b[kDeEsser] = upper;
    b[kDeEsser + 1] = clampf(upper / 1.5f, 3000.0f, 8000.0f);
    b[kDeEsser + 2] = (g[47] - 14.0f) * 0.8f - 6.0f;
    b[kDeEsser + 3] = 5.0f;
    b[kDeEsser + 4] = g[48];
    b[kDeEsser + 5] = 4.0f;

    b[kDesignTempoBpm] = static_cast<float>(tempoBpm);
    b[kComp1GrTargetDb] = gr1;
    b[kComp1MakeupPerDb] = 0.6f;
    b[kComp2GrTargetDb] = gr2;
    b[kComp2MakeupPerDb] = 1.2f;
    b[kSibilanceTargetDb] = g[47];
    b[kVoicePitchHz] = e;
    b[kComp1DesignedGrDb] = gr1;
    b[kComp2DesignedGrDb] = gr2;
    b[kStyleIndex] = static_cast<float>(style);
    b[kInputLufs] = -20.0f;

    // Make-up curve points: at half the GR (x 2^-0.8) and at a high GR (power 0.8 law).
    b[kComp1MakeupHalf] = 0.6f * gr1 * kHalfMakeup;
    b[kComp1HighGrDb] = std::max(2.0f * gr1, 10.0f);
    b[kComp1MakeupHigh] = 0.6f * gr1 * std::pow(b[kComp1HighGrDb] / std::max(gr1, 0.5f), 0.8f);
    b[kComp2MakeupHalf] = 1.2f * gr2 * kHalfMakeup;
    b[kComp2HighGrDb] = std::max(2.0f * gr2, 8.0f);
    b[kComp2MakeupHigh] = 1.2f * gr2 * std::pow(b[kComp2HighGrDb] / std::max(gr2, 0.5f), 0.8f);

    // Runs only now because it reads the Body, Mud and Presence frequencies and the de-esser
    // frequency set above.
    b.deriveDynamicBands(48000.0);

    b[kSaturation] = 0.0f;
    b[kSaturation + 1] = g[49];
    b[kSaturation + 2] = g[50];
    b[kSaturation + 3] = g[70];
    b[kSaturation + 4] = 3400.0f;
    for (int i = 0; i < kLevelHistogramBins; ++i) b[kLevelHistogram + i] = kDefaultLevelHistogram[i];
    b[kOutputGainDb] = 3.0f;

    const float satChange = saturationLevelChange(b, 0, g[49], g[50]);
    EqBandSpec bands[8];
    EqBandSpec bandsOff[8];
    // The two sets differ only in their on switch, so comparing them gives the level change caused
    // by the EQ itself, here that of the low cut.
    for (int k = 0; k < 8; ++k) {
        bands[k] = b.eqBand(kBandLowCut + k * kEqBandStride);
        bandsOff[k] = bands[k];
        bandsOff[k].on = 0.0f;
    }
    b[kSatLevelChangeDb] = satChange;
    b[kSatLevelReferenceDb] = satChange;
    b[kSatEqLevelChangeDb] = satChange + curveLevelChange(target, bandsOff, bands, 8, 0xFFu, true, 48000.0);
    b[kComposerDynChangeDb] = 0.0f;
    b[kComposerEqChangeDb] = 0.0f;
    b[kLoudnessMatchSumDb] = 0.0f;

    // Returns, calibrated so that a return target in dB lands relative to the voice.
    b[kReverb] = g[71];
    for (int i = 0; i < 5; ++i) b[kReverb + 1 + i] = g[51 + i];
    for (int i = 0; i < 8; ++i) b[kReverbDuckDb + i] = g[57 + i];
    b[kDelayHighCutHz] = g[65];
    b[kDelayDuckDb] = g[67];
    b[kReferenceLufs] = -18.0f;
    b[kReverbResponseDb] = reverbResponse(g[71], g[51], g[52], g[53], g[54], g[55]);
    // Takes its arguments from b rather than from the record, so the copies above must come first.
    b[kDelayResponseDb] = delayResponse(b[kDelayFeedback], b[kDelayCrossFeed], b[kDelayLowCutHz], b[kDelayHighCutHz]);
    b[kReverbLufsAt0Db] = b[kReverbResponseDb] - 24.0f;
    b[kDelayLufsAt0Db] = b[kDelayResponseDb] - 32.0f;
    // A target of -99 or lower switches the return off at -100, below the clamp's floor of -60.
    // The 6 is 24 - 18, from the 24 subtracted above and the voice at -18 LUFS. With a target of
    // -20 and a response of -10 the return is -4 dB, and the reverb lands at -34 - 4 = -38, which
    // is 20 below the voice.
    b[kReverbReturnDb] = g[56] <= -99.0f ? -100.0f : clampf(g[56] - b[kReverbResponseDb] + 6.0f, -60.0f, 12.0f);
    // Works the same way with 14 = 32 - 18, so these offsets, the two levels at 0 dB and the
    // active loudness below must change together.
    b[kDelayReturnDb] = g[66] <= -99.0f ? -100.0f : clampf(g[66] - b[kDelayResponseDb] + 14.0f, -60.0f, 12.0f);
    b[kActiveLufs] = -18.0f;
}

}  // namespace qm
