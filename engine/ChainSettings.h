#pragma once
// ChainSettings: one designed vocal chain as a flat block of 685 floats (2740 bytes), addressed by
// index. Written by the designer and the settings composer, applied by the engine, stored in the state.
// The block has no pointers, so it is copied whole with one memcpy and published by a counter.
//
// Conventions inside the block: switches are floats compared with 0.5; integer-valued fields are
// rounded to the nearest integer by their reader; gains and levels in dB, frequencies in Hz, times in
// ms unless a name says otherwise, loudness in LUFS.
#include <array>
#include <atomic>
#include <cstdint>

namespace qm {

struct DesignRequest;
struct EqRequest;
struct EqPreset;
struct ToneProfile;

// One EQ band as eight consecutive floats of the block.
struct EqBandSpec {
    float on = 0.0f;                  // > 0.5 = on
    float type = 0.0f;                // 0 bell (any value outside 1..5 too), 1 low shelf, 2 high shelf,
                                      // 3 low cut, 4 high cut, 5 narrow cut (-30 dB bell, Q >= 2)
    float frequencyHz = 1000.0f;
    float gainDb = 0.0f;              // ignored by cuts and by type 5
    float q = 0.7f;
    float slopeDbPerOct = 24.0f;      // cuts only: <18 one 12 dB/oct section, <30 two, <42 three, else four
    float dynamicDepthDb = 0.0f;      // most the band's dynamics may take away; 0 = static band
    float dynamicThresholdDb = 0.0f;

    // Static magnitude response in dB at a frequency, evaluated as the engine renders the band (its
    // fields held to the engine's ranges); exactly 0 when off or a bell or shelf under 0.005 dB.
    // Defined with the designer's estimates (design/LevelEstimates.cpp).
    double responseDb(double sampleRateHz, double frequencyHz) const noexcept;
};
static_assert(sizeof(EqBandSpec) == 8 * sizeof(float), "EqBandSpec is eight packed floats");

// One band of a dynamic bank as eight floats: two cut sets (tonal and sibilant), each
// slope * (level - threshold) with a soft knee, at most its depth, blended by the detector's class.
struct BankBandSpec {
    float frequencyHz = 1000.0f;
    float q = 2.0f;                   // used at least 0.3
    float threshold1Db = 40.0f;
    float depth1Db = 0.0f;
    float slope1 = 0.6f;
    float threshold2Db = 40.0f;
    float depth2Db = 0.0f;
    float slope2 = 0.8f;
};
static_assert(sizeof(BankBandSpec) == 8 * sizeof(float), "BankBandSpec is eight packed floats");

struct ChainSettings {
    static constexpr int kCount = 685;
    float v[kCount];

    float& operator[](int i) noexcept { return v[i]; }
    float operator[](int i) const noexcept { return v[i]; }

    bool valid() const noexcept { return v[0] > 0.5f; }  // also the chain's enable switch

    EqBandSpec eqBand(int first) const noexcept;
    void setEqBand(int first, const EqBandSpec& band) noexcept;
    BankBandSpec bankBand(int first) const noexcept;
    void setBankBand(int first, const BankBandSpec& band) noexcept;

    // Fills all 685 floats with their defaults: an invalid block (float 0 = 0), every band off, every
    // return off (-100 dB), every derived field empty. Constants only; safe on any thread.
    static void setDefaults(ChainSettings& block) noexcept;

    // Recomputes floats 221-311 (the dynamic bands, their designed levels and level weightings) from
    // the EQ bands and the de-esser. Defined with the designer (design/StyleDesign.cpp).
    void deriveDynamicBands(double sampleRateHz) noexcept;
    // Writes the default bands of both dynamic banks for a sample rate: the high bank at 180-1000 Hz,
    // the sibilance bank at 2.5-12.5 kHz held under 0.42 x the rate; no band cuts yet. Defined with the
    // designer (design/CompDesign.cpp).
    static void resetBanks(ChainSettings& settings, double sampleRateHz) noexcept;

    // Completes a block stored with fewer floats (an older layout): up to 221 floats also re-derives
    // the dynamic bands; up to 312 recomputes the make-up points and level terms 312-323. Defined with
    // the state reader (shell/ExtraState.cpp).
    void upgradeLayout(int storedFloats, double sampleRateHz) noexcept;

    // The composer's operations (defined with it, shell/LiveSettingsComposer.cpp and
    // shell/PresetApplication.cpp). This block is the output; `base` is the design before any preset,
    // read for every reference value.
    // Moves the designed EQ by an EQ preset's tone recipe (gains held to -12..12 dB).
    void applyEqPreset(const ChainSettings& base, const EqPreset& preset) noexcept;
    // Rebuilds dynamics, saturation, de-essing and returns from a processing recipe of 37 floats, keeping
    // the level: thresholds from the stored level distributions, make-up from the stored make-up model,
    // output gain and return levels re-levelled by estimates.
    void applyFxPreset(const ChainSettings& base, const std::array<float, 37>& recipe, const ToneProfile& tone,
                       double sampleRateHz) noexcept;
    // Approximates a redesign for the three design intents (each -1..1) from what the block holds
    // (floats 619-621), and marks the block as moved by the composer (float 622).
    void applyIntents(float tone, float dens, float dist) noexcept;
    // Output offsets that keep the A/B level fair with the EQ, the effects or both switched off:
    // writes floats 237-239 and returns them.
    std::array<float, 3> estimateLevelOffsets(const DesignRequest& request, const EqRequest& eq,
                                              const ToneProfile& tone, double sampleRateHz) noexcept;
    // Loudness (LUFS, stereo as the channel mean) of the block's reverb (or delay) return alone over a
    // mono take, rendered at full return gain through a private set of the chain's returns set from
    // floats 129-146 and 684. Defined with the designer (design/SpaceDesign.cpp); allocates.
    float renderWet(const float* take, std::int64_t count, bool reverb, double sampleRateHz, double tempoBpm) const;
    // Both at once, from one render that runs each effect once: the values of the two renderWet calls.
    void renderWets(const float* take, std::int64_t count, double sampleRateHz, double tempoBpm, float& reverbLufs,
                    float& delayLufs) const;
};
static_assert(sizeof(ChainSettings) == 2740, "ChainSettings is 685 packed floats");

// Index map of the block. Runs of records give their first index; a record of eight floats is an
// EqBandSpec or BankBandSpec as noted.
namespace cs {
constexpr int kValid = 0;                 // > 0.5: valid block and chain on
constexpr int kStyleDefault = 1;          // 1 = style default design built without a take
constexpr int kInputTrimDb = 2;
constexpr int kExpanderThresholdDb = 3;
constexpr int kExpanderRatio = 4;
constexpr int kExpanderRangeDb = 5;
constexpr int kRiderTargetDb = 6;
constexpr int kRiderRangeDb = 7;
constexpr int kRiderGateDb = 8;
constexpr int kRiderSpeedMs = 9;
constexpr int kPlosiveSplitHz = 10;
constexpr int kPlosiveThresholdDb = 11;
constexpr int kPlosiveRangeDb = 12;
// Designed EQ, eight EqBandSpec records.
constexpr int kBandLowCut = 13;
constexpr int kBandLow = 21;
constexpr int kBandBody = 29;
constexpr int kBandMud = 37;
constexpr int kBandBox = 45;
constexpr int kBandPresence = 53;
constexpr int kBandAir = 61;
constexpr int kBandHighCut = 69;
constexpr int kToneBands = 77;            // three EqBandSpec records (77..100)
constexpr int kToneBandCount = 3;
constexpr int kEqBandStride = 8;
// Compressor 1: threshold dB, ratio, knee dB, attack ms, release ms, make-up dB, designed GR dB, mix.
constexpr int kComp1 = 101;
// Compressor 2: threshold dB, ratio, knee dB, attack ms, first release ms, second release ms,
// make-up dB, designed GR dB.
constexpr int kComp2 = 109;
// De-esser: detector Hz, split Hz, threshold dB, ratio, range dB, designed GR dB.
constexpr int kDeEsser = 117;
// Saturation: type 0..2, drive, mix, air, tone Hz.
constexpr int kSaturation = 123;
constexpr int kOutputGainDb = 128;
// Reverb: size, decay s, pre-delay ms, low cut Hz, high cut Hz, damping.
constexpr int kReverb = 129;
constexpr int kReverbReturnDb = 135;      // <= -99 = off
constexpr int kReverbDuckDb = 136;
constexpr int kDelayBeatsLeft = 137;
constexpr int kDelayBeatsRight = 138;
constexpr int kSlapMs = 139;
constexpr int kDelayFeedback = 140;
constexpr int kDelayCrossFeed = 141;
constexpr int kDelayBalance = 142;
constexpr int kDelayLowCutHz = 143;
constexpr int kDelayHighCutHz = 144;
constexpr int kDelayReturnDb = 145;       // <= -99 = off
constexpr int kDelayDuckDb = 146;
constexpr int kVoicesReturnDb = 147;      // <= -99 = off
constexpr int kVoicesWidth = 148;
constexpr int kDesignTempoBpm = 149;
constexpr int kReferenceLufs = 150;
constexpr int kReverbLufsAt0Db = 151;
constexpr int kReverbResponseDb = 152;
constexpr int kDelayLufsAt0Db = 153;
constexpr int kDelayResponseDb = 154;
constexpr int kComp1GrTargetDb = 155;
constexpr int kComp1MakeupPerDb = 156;
constexpr int kComp2GrTargetDb = 157;
constexpr int kComp2MakeupPerDb = 158;
constexpr int kSibilanceTargetDb = 159;
constexpr int kVoicePitchHz = 160;
constexpr int kEssBeforeDb = 161;
constexpr int kEssAfterDb = 162;
constexpr int kLevelSpreadDb = 163;
constexpr int kLoudnessSpreadLu = 164;
constexpr int kComp1DesignedGrDb = 165;
constexpr int kComp2DesignedGrDb = 166;
constexpr int kDeEsserMedianGrDb = 167;
constexpr int kActiveLufs = 168;
constexpr int kToneFitTopHz = 169;
constexpr int kVoicedSeconds = 170;
constexpr int kRingNotchCount = 171;
constexpr int kStyleIndex = 172;
constexpr int kReferenceTake = 173;
constexpr int kEqPreset = 174;
constexpr int kToneFitResults = 175;      // 175..177
constexpr int kPlosiveBursts = 178;
constexpr int kDesignerWorking = 179;
constexpr int kInputLufs = 180;
constexpr int kLevelHistogram = 181;      // 40 bins of 2.5 dB from -94 dBFS (181..220)
constexpr int kLevelHistogramBins = 40;
constexpr int kDynBand1 = 221;            // Hz, Q, threshold dB, depth dB
constexpr int kDynBand2 = 225;            // Hz, Q, threshold dB, depth dB
constexpr int kTopBand = 229;             // detector Hz, split Hz, threshold dB, depth dB
constexpr int kDynBand1LevelDb = 233;
constexpr int kDynBand2LevelDb = 234;
constexpr int kTopBandLevelDb = 235;
constexpr int kFxPreset = 236;
// Output offsets that keep the A/B level fair while the front panel's switches are off.
constexpr int kOffsetEqOffDb = 237;       // EQ off, effects ("fx_on") on
constexpr int kOffsetFxOffDb = 238;       // EQ on, effects ("fx_on") off
constexpr int kOffsetBothOffDb = 239;
constexpr int kDynBand1Distribution = 240;  // 24 steps each
constexpr int kDynBand2Distribution = 264;
constexpr int kTopBandDistribution = 288;
constexpr int kDistributionSteps = 24;
constexpr int kComp1MakeupHalf = 312;
constexpr int kComp1HighGrDb = 313;
constexpr int kComp1MakeupHigh = 314;
constexpr int kComp2MakeupHalf = 315;
constexpr int kComp2HighGrDb = 316;
constexpr int kComp2MakeupHigh = 317;
constexpr int kSatLevelChangeDb = 318;
constexpr int kSatEqLevelChangeDb = 319;
constexpr int kSatLevelReferenceDb = 320;
constexpr int kComposerDynChangeDb = 321;
constexpr int kComposerEqChangeDb = 322;
constexpr int kLoudnessMatchSumDb = 323;
constexpr int kNotchSearch = 324;
constexpr int kNotchCount = 325;          // the chain uses at most 8
constexpr int kNotchFrequencies = 326;    // 8 each
constexpr int kNotchGains = 334;
constexpr int kNotchQs = 342;
constexpr int kMaxNotches = 8;
constexpr int kBanksOn = 350;
constexpr int kHighBank = 351;            // 6 BankBandSpec
constexpr int kHighBankBands = 6;
constexpr int kSibilanceBank = 399;       // 8 BankBandSpec
constexpr int kSibilanceBankBands = 8;
constexpr int kBankBandStride = 8;
constexpr int kBankWorking = 463;         // 463..465
constexpr int kPlosiveDetectorHz = 466;   // <= 0: min(split / 2, 80); > 0 also keys the guard
constexpr int kDeEsserReferenceDb = 467;
constexpr int kEssAfterMeasureDb = 468;
constexpr int kReturnsInUse = 469;
constexpr int kTonePasses = 470;
constexpr int kToneResidualDb = 471;
constexpr int kSpectralOn = 472;
constexpr int kSpectralPitchHz = 473;
constexpr int kResonanceDepthDb = 474;
constexpr int kSpectralStyleValue = 475;
constexpr int kSpectralLowEdgeHz = 476;
constexpr int kSpectralHighEdgeHz = 477;
constexpr int kResonanceMapOn = 478;
constexpr int kResonanceThresholdDb = 479;
constexpr int kNoiseDepthDb = 480;
constexpr int kQuietLevelDb = 481;
constexpr int kNoiseCurveOn = 482;
constexpr int kRoomDepthDb = 483;
constexpr int kRoomRatio = 484;
constexpr int kRoomDecayS = 485;
constexpr int kBreathDepthDb = 486;
constexpr int kClickLevelDb = 487;
constexpr int kBreathFlatness = 488;
constexpr int kNoiseCurve = 489;          // 52 points
constexpr int kResonanceMap = 541;        // 52 points
constexpr int kCurvePoints = 52;
constexpr int kSpectralRenderStats = 593; // 593..595
constexpr int kRoomDecayFitS = 596;
constexpr int kRoomTailDb = 597;
constexpr int kSnrDb = 598;
constexpr int kBreathEvents = 599;
constexpr int kScorecardPresent = 600;
constexpr int kScorecard = 601;           // nine (take, result) pairs: tone, mud, pres, ess, ring,
                                          // spread, floor, pop, loud
constexpr int kIntents = 619;             // tone, dens, dist
constexpr int kComposerIntents = 622;
constexpr int kResonanceMakeup = 623;     // 52 points
constexpr int kDeClickDepthDb = 675;
constexpr int kClickCount = 676;          // mouth clicks the learning pass found (not read by the chain)
constexpr int kToneHoldTargetDb = 677;
constexpr int kToneHoldReachDb = 678;
constexpr int kToneHoldGateDb = 679;
constexpr int kBalanceUnevennessDb = 680;
constexpr int kDeClipThreshold = 681;     // linear; 0 = off
constexpr int kClippedShare = 682;
constexpr int kPlosiveDepthDb = 683;
constexpr int kLandingTrimDb = 684;
static_assert(kLandingTrimDb + 1 == ChainSettings::kCount);
static_assert(kSibilanceBank + kSibilanceBankBands * kBankBandStride == kBankWorking);
static_assert(kToneBands + kToneBandCount * kEqBandStride == kComp1);
}  // namespace cs

// The five style designs kept by the top class. The blocks and the slot epoch are guarded by the
// settings mutex; the masks, failure time, generation and the two design-state floats are also read
// lock-free (the floats by the audio thread, every block).
struct DesignSlots {
    static constexpr int kStyles = 5;  // 0 Hip-Hop, 1 Pop/R&B, 2 Rock, 3 Acoustic, 4 Spoken

    ChainSettings slots[kStyles];
    std::atomic<std::uint32_t> readyMask{0};   // bit k: slot k valid
    std::atomic<std::uint32_t> failedMask{0};  // bit k: last design of slot k came back invalid
    std::atomic<std::int64_t> failureMs{0};    // monotonic ms of the last failure, 0 = none
    std::atomic<std::int32_t> generation{0};   // moved by every event that invalidates the designs
    std::int32_t slotEpoch = 1;                // moved at every change of the slots
    std::atomic<float> designFactor{0.5f};
    std::atomic<float> designStateFlag{1.0f};

    DesignSlots() noexcept;
    // Ready mask from the five blocks' validity; call after every change of a slot.
    void recomputeReadyMask() noexcept;
};

}  // namespace qm
