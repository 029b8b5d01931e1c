#pragma once
// One design pass: a take and a style in, a complete ChainSettings block out. The chain is set stage
// by stage in the engine's order; after each stage that changes the sound the take is rendered
// through that stage's own module, so every later stage measures what the chain designed so far
// produces. Each stage is a function of its own over the pass state below.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "analysis/AnalysisWorkerState.h"
#include "analysis/TakeAnalysis.h"
#include "design/DesignContext.h"
#include "design/GenreProfile.h"
#include "design/LimProfile.h"
#include "engine/ChainSettings.h"

namespace qm {

struct PassState {
    PassState(const TakeAnalysis& a, const float* x, std::int64_t n, int styleIndex, const float* offsets,
              double rateHz, double tempoBpm, float carry, DesignContext& designContext) noexcept
        : analysis(a), samples(x), count(n < 0 ? 0 : n), style(styleIndex), row(styleProfile(styleIndex)),
          toneOffsets(offsets), rate(rateHz), tempo(tempoBpm), makeupCarry(carry), context(designContext),
          wildness(std::clamp((a.levelSpread - 10.0f) / 20.0f + 1.0f, 1.0f, 1.5f)) {}

    // ---- inputs ----
    const TakeAnalysis& analysis;   // the first analysis; every stage after the tone fit works with it
    const float* samples;           // the unprocessed take, mono; never modified
    std::int64_t count;
    int style;                      // unclamped; the row is styleProfile(style)
    const GenreProfile& row;
    const float* toneOffsets;       // 24 dB offsets on kCurveCentresHz, or null
    float tone = 0.0f;              // intents, clamped to -1..1 (zeros without)
    float dens = 0.0f;
    float dist = 0.0f;
    double rate;
    double tempo;                   // BPM
    float makeupCarry;              // the make-up gains of both compressors of the pass before
    DesignContext& context;

    // ---- derived once ----
    std::int64_t blockSize = 480;   // max(64, trunc(0.01 x rate)): every render and block statistic
    float wildness;                 // clamp((levelSpread - 10) / 20 + 1, 1, 1.5), for comp 2
    float lowNote = 99.0f;          // Hz, the singer's low note L
    std::vector<std::uint8_t> blockMask;  // voicedBlockMask of the working take, made after the tone fit

    // ---- buffers (mono, at the take's rate) ----
    std::vector<float> work;        // the take with every rendered stage applied so far
    std::vector<float> breath;      // after the spectral stage, only while that stage runs
    const std::vector<float>* breathKept = nullptr;  // the same take held by the tone loop, when the
                                                     // pass holds none of its own
    std::vector<float> plosiveKey;  // the trimmed take delayed by the expander's look-ahead
    bool plosiveKeySkipped = false; // the front end left the key out: the loop's memo has what it gives
    std::vector<float> eqReference; // after the low cut and notches, then only the two static EQs;
                                    // released once its profile is made, after the tone EQ
    bool eqReferenceLater = false;  // left out by the front end, made at the tone EQ from the loop's
                                    // take with the settings the front end and corrective EQ rendered
    ChainSettings frontSettings, correctiveSettings;
    LimProfile referenceProfile;    // of the EQ reference, for the landing
    bool referenceMeasured = false;
    std::vector<float> compScratch; // a take-long work buffer the compressors hand to the de-esser (its
                                    // pages warm): the detector's levels, then beforeDeEsser
    std::vector<float> beforeComps;   // the working take as comp 1 met it, until comp 2 has decided the
                                      // Presence band's dynamics
    // Comp 2's input as comp 1's stage left it, measured on comp 1's render (asked for by that stage):
    // the take's loudness and its K-weighted energy per envelope group, with comp 1's make-up.
    bool comp2InputWanted = false;
    bool comp2InputHeld = false;
    float comp2InputLufs = 0.0f;
    std::vector<float> comp2Key;
    std::vector<float> beforeDeEsser; // the working take as the de-esser met it, for the played tail
    LimProfile trimmedProfile;      // of the trimmed take before any filter, for the landing
    bool spectralChanged = false;   // the spectral cleanup changed the take enough to re-analyse
};

// Whether the played tail replaces the working take after the top band (the pass taps no stage, and
// holds the take as the de-esser met it): the later stages then read only what the top band reads.
inline bool playedTailFollows(const PassState& pass) noexcept {
    return !pass.context.stageTap && pass.beforeDeEsser.size() == pass.work.size();
}

// The take as the spectral stage left it, for the breath stage: the pass's own or its tone loop's.
inline const std::vector<float>& breathStream(const PassState& pass) noexcept {
    return pass.breathKept ? *pass.breathKept : pass.breath;
}

// The whole pass. outTake receives the processed take (its old storage is released).
ChainSettings designPass(const TakeAnalysis& analysis, const float* samples, std::int64_t count, int style,
                         const float* toneOffsets, std::vector<float>& outTake, const DesignIntents* intents,
                         double rateHz, double tempoBpm, float makeupCarry, DesignContext& context);

// The breath stage of a pass that left it to its tone loop: `take` is the pass's processed take (only
// read; handed back as it came), `stream` the take as the loop's spectral stage left it, the block the
// pass's design, written as the pass itself would have.
void designBreathsOfKept(const TakeAnalysis& analysis, int style, std::vector<float>& take,
                         const std::vector<float>& stream, double rateHz, ChainSettings& block,
                         DesignContext& context);

// The returns stage of a pass that left it to its tone loop: `take` is the pass's processed take, the
// block its design, written as the pass itself would have.
void designReturnsOfKept(const TakeAnalysis& analysis, int style, const DesignIntents* intents,
                         const std::vector<float>& take, double rateHz, double tempoBpm, ChainSettings& block);

// Renders a module with a processing latency, then takes the latency out: the first min(latency, n)
// samples go and as many zeros are appended, so the take keeps its length and alignment.
void removeLatency(std::vector<float>& take, std::int64_t latency);

class Rider;
// A one-channel rider set from the designed floats with the chain's 25 ms look-ahead (held to its cap),
// or none at low latency, for every render that must ride as the chain does.
// The front end's trim, and its low cut and notches, as the block sets them, over blocks of `front`.
void renderTrim(std::vector<float>& take, const ChainSettings& block, double rate, std::int64_t front);
void renderLowCutAndNotches(std::vector<float>& take, const ChainSettings& block, double rate, std::int64_t front);
void prepareDesignRider(Rider& rider, const ChainSettings& block, double rateHz, bool lowLatency = false);

// ---- the stages, in the order designPass runs them ----
void designStart(PassState& pass, ChainSettings& block);           //  1 start values
void designNotches(PassState& pass, ChainSettings& block);         //  2 hum and ring notches
void designDeClip(PassState& pass, ChainSettings& block);          //  3 de-clip
                                                                   //  4 input loudness (in designPass)
void designSpectralStage(PassState& pass, ChainSettings& block);   //  5 spectral cleanup
void designToneFitStage(PassState& pass, ChainSettings& block);    //  6 tone fit (with a re-analysis)
void designFrontEnd(PassState& pass, ChainSettings& block);        //  7 trim, low cut, notches, expander, rider
void designPlosiveStage(PassState& pass, ChainSettings& block);    //  8 plosive guard
void designCorrectiveEq(PassState& pass, ChainSettings& block);    //  9 corrective EQ
void designToneHoldStage(PassState& pass, ChainSettings& block);   // 10 tone hold
void designComp1Stage(PassState& pass, ChainSettings& block);      // 11 comp 1
void designComp2Stage(PassState& pass, ChainSettings& block);      // 12 comp 2
void designToneEq(PassState& pass, ChainSettings& block);          // 13 tone EQ
void designDeEsserStage(PassState& pass, ChainSettings& block);    // 14 de-esser
void designSibilanceStage(PassState& pass, ChainSettings& block);  // 15 sibilance bank
void designSaturation(PassState& pass, ChainSettings& block);      // 16 saturation
void designTopBand(PassState& pass, ChainSettings& block);         // 17 top band
// The saturation's settings alone, and the top band designed on the saturated stretches it reads: for a
// pass whose played tail replaces the working take after the top band.
void designSaturationSettings(PassState& pass, ChainSettings& block);
void designTopBandSaturating(PassState& pass, ChainSettings& block);
void landOutput(PassState& pass, ChainSettings& block);            // 18 landing
// After the top band: the de-esser, sibilance bank, saturation and top band rendered again as the chain
// plays them at the probe's front panel (de-ess amount x design factor, warmth), over the take as the
// de-esser met it, so the landing measures what is heard. The stages above design at the full amount.
void renderPlayedTail(PassState& pass, const ChainSettings& block);
void designBreathStage(PassState& pass, ChainSettings& block);     // 19 breaths
void calibrateReturnsStage(PassState& pass, ChainSettings& block); // 20 effect returns

// The EQ reference's limiter profile for the landing, made once its last EQ has run; the reference
// itself is released (no later stage reads it).
void measureEqReference(PassState& pass);

}  // namespace qm
