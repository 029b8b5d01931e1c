#pragma once
// The vocal chain engine: runs one designed vocal channel in real time from a ChainSettings block,
// around the effects rack (reached through qm::ChainInsert). It keeps a dry copy of the input aligned
// with the processed signal, crossfades between them (A/B, chain on/off), crossfades the rack path
// between processed and unprocessed signal when the chain switches while the rack runs, and offers a
// delta (dry - mix) and the spectral stage's listen signals.
//
// Latency, with A the chain-and-limiter latency:
//   A = expander look-ahead + de-esser look-ahead + rider look-ahead + 39 (saturator) + limiter look-ahead
// plus, while they run, the spectral stage (one FFT frame) and the de-clip window (about 3 ms); the dry path is
// also delayed by the rack's reported latency (clamped to nearest(0.042 * rate) + 39).
//
// Threading: no member is atomic and there are no locks; the owner serialises every call. prepare
// allocates; setSettings, applySettings, reset and process do not.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/ChainCompressor.h"
#include "engine/ChainRequests.h"
#include "engine/ChainSettings.h"
#include "engine/CorrectiveEq.h"
#include "engine/CutFilter.h"
#include "engine/DeClip.h"
#include "engine/DynamicEqBand.h"
#include "engine/DynamicEqBank.h"
#include "engine/EqBandResolution.h"
#include "engine/Expander.h"
#include "engine/FxReturns.h"
#include "engine/NotchBank.h"
#include "engine/PlosiveGuard.h"
#include "engine/Rider.h"
#include "engine/SafetyLimiter.h"
#include "engine/SpectralCleanup.h"
#include "engine/ToneEq.h"
#include "engine/ToneHold.h"
#include "rack/ChainInsert.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/DelayRing.h"
#include "rack/dsp/Saturator.h"
#include "rack/dsp/SplitBandDynamics.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

// Running maxima that process fills and the caller clears before each host block. Reductions in dB.
struct ChainMeters {
    float inputPeak = 0.0f;   // linear
    float outputPeak = 0.0f;  // linear
    float riderGainDb = 0.0f; // copied after each piece, not maximised
    float expanderDb = 0.0f;
    float comp1Db = 0.0f;
    float comp2Db = 0.0f;
    float deEsserDb = 0.0f;
    float safetyLimiterDb = 0.0f;
    float plosiveDb = 0.0f;
    float correctiveBand1Db = 0.0f;
    float toneBand1Db = 0.0f;
    float correctiveBand2Db = 0.0f;
    float correctiveBand3Db = 0.0f;
    float toneBand2Db = 0.0f;
    float toneBand3Db = 0.0f;
    float dynamicBand1Db = 0.0f;
    float dynamicBand2Db = 0.0f;
    float secondStageDb = 0.0f;
    float highBankDb = 0.0f;
    float sibilanceBankDb = 0.0f;
    float toneHoldGainDb = 0.0f;  // copied, not maximised
    std::int32_t deClipEvents = 0;
    float spectral1 = 0.0f;
    float spectral2 = 0.0f;
    float spectral3 = 0.0f;
    std::uint8_t spectralRan = 0;
    std::uint8_t spectralFlag = 0;
};

class ChainEngine {
public:
    static constexpr int kMaxFrames = 256;

    // --- fields the owner writes directly between blocks ------------------------------------------
    DesignRequest designRequest;   // follow a change with applySettings(false)
    EqRequest eqRequest;           // follow a change with applySettings(false)
    ChainOverrides overrides;      // follow a change with applySettings(false)
    bool enabled = false;          // float 0 of the last block > 0.5; the owner clears it for an invalid block
    // Mode flags: the rebuild sets the last four together before prepare; setLowLatency owns the first.
    bool lightMono = false;        // the chain runs one channel, right copied from left
    // The owner promises equal input channels (a mono take on both): the chain runs the left one only,
    // its detectors still forming the two-channel mid and peak, and the right is copied from it. Every
    // module treats the channels alike, so the output is the two-channel render's, bit for bit.
    bool twinInput = false;
    bool lightProcessing = false;  // saturator and safety limiter take their light paths
    bool spectralAllowed = true;   // a change is followed by updateLatency()
    bool rackAnalysis = true;
    // Listen controls.
    bool deltaWholeChain = false;  // output aligned dry - mix ("Whole chain" delta)
    std::int32_t spectralListenMode = 0;  // 0 off, 1..4 the spectral stage's listen signals
    ChainInsert* insert = nullptr;  // the rack; null while there is none
    // Wet level (0 dry .. 1 processed) moving at 1 / (0.3 * rate) per sample toward the target.
    float wetCurrent = 0.0f;
    float wetTarget = 0.0f;
    bool snap = true;               // set by prepare and reset: the owner takes the wet target at once
    float dryGainTarget = 1.0f;     // linear; glides with 120 ms at control rate
    // A dry gain above its target drops to it at once (a cap on the dry level holds from the next
    // sample instead of gliding down); one below it keeps gliding up.
    void dropDryGainToTarget() noexcept { dryGainCurrent_ = std::min(dryGainCurrent_, dryGainTarget); }
    std::int64_t frameCounter = 0;  // the owner adds each block's frames before process

    // --- lifecycle ----------------------------------------------------------------------------------
    ChainEngine();
    // Sizes and clears everything (allocates), leaves the engine disabled with wet level 0, applies
    // the current settings with snap.
    void prepare(double sampleRateHz);
    // Copies a block; on the disabled-to-enabled edge clears module state (see the .cpp); applies.
    void setSettings(const ChainSettings& block, bool snapValues);
    // Maps the settings, requests and overrides onto the modules; snap makes glided values jump.
    void applySettings(bool snapValues) noexcept;
    void setTempo(double bpm) noexcept;              // clamps 30..300; ignores changes of 0.01 or less
    void updateDelayTimes(bool snapValues) noexcept;
    void updateLatency() noexcept;                   // spectral and de-clip stages in or out
    void setLowLatency(bool on) noexcept;            // rider look-ahead 0 when on
    void clearModules() noexcept;                    // running state of the chain's modules to rest
    void clearAll() noexcept;                        // clearModules and the safety limiter
    void reset() noexcept;                           // the host's reset: modules, rings, rack, crossfades

    // --- processing ---------------------------------------------------------------------------------
    // In place on two distinct channels, 0..256 frames.
    void process(StereoBlock block, int frames, ChainMeters& meters) noexcept;

    // --- read-outs ----------------------------------------------------------------------------------
    double sampleRate() const noexcept { return rateHz_; }
    double tempoBpm() const noexcept { return tempoBpm_; }
    const ChainSettings& settings() const noexcept { return settings_; }
    bool lowLatency() const noexcept { return lowLatency_; }
    int chainLatency() const noexcept { return chainLatency_; }
    // How far setLowLatency can move chainLatency() without a prepare: the rider's look-ahead cap.
    int riderLookAheadCap() const noexcept { return riderLookAheadCap_; }
    int chainAndLimiterLatency() const noexcept { return chainAndLimiterLatency_; }
    int spectralLatencyInUse() const noexcept { return spectralLatency_; }
    int deClipLatencyInUse() const noexcept { return deClipLatency_; }
    int rackLatencyInUse() const noexcept { return rackLatency_; }
    int rackLatencyMax() const noexcept { return rackLatencyMax_; }
    int safetyLookAhead() const noexcept { return safetyLimiter_.lookAhead(); }
    // The engine's share of the host latency.
    int latency() const noexcept { return chainAndLimiterLatency_ + spectralLatency_ + deClipLatency_; }
    float rackCrossfade() const noexcept { return rackCrossfade_; }
    float dryGainCurrent() const noexcept { return dryGainCurrent_; }
    SpectralCleanup& spectral() noexcept { return spectral_; }
    SafetyLimiter& safetyLimiter() noexcept { return safetyLimiter_; }
    // What the last applySettings handed on: the eleven resolved EQ entries, the sibilance bank's
    // corrected records, the effect returns' parameters.
    const EqBandSpec* resolvedEqBands() const noexcept { return resolvedEq_; }
    const BankBandSpec* sibilanceBankRecords() const noexcept { return sibilanceRecords_; }
    const FxReturns& fxReturns() const noexcept { return fxReturns_; }

private:
    // A gain that glides once per 32-frame piece (one-pole toward the target, snapping within a
    // tolerance) and is ramped linearly across the piece.
    struct GainGlide {
        int channels = 2;
        float coeff = 0.0f;
        float current = 1.0f;
        float target = 1.0f;
        void prepare(int channelCount, float coefficient) noexcept;
        void apply(StereoBlock block, int frames) noexcept;
    };

    // The arguments a setter last received. applySettings runs on the audio thread whenever a macro
    // moves, so a setter that redesigns filters or recomputes coefficients runs again only when its
    // arguments changed, or on snap.
    template <int N>
    struct AppliedArgs {
        float last[N] = {};
        bool valid = false;
        bool update(const float (&args)[N], bool force) noexcept {
            if (!force && valid && std::memcmp(args, last, sizeof last) == 0) return false;
            std::memcpy(last, args, sizeof last);
            valid = true;
            return true;
        }
    };

    void applyEq(bool snapValues, bool eqOn, bool fxOn) noexcept;
    void applyDynamics(bool snapValues, bool fxOn) noexcept;
    void applySibilanceBank(bool snapValues, bool eqOn, bool fxOn) noexcept;
    void applySaturation(bool snapValues, bool fxOn) noexcept;
    void applyReturns(bool snapValues, bool fxOn) noexcept;
    void computeLatencies() noexcept;
    void clearDelayRings() noexcept;  // dry and post-spectral rings
    void runChain(StereoBlock block, int frames) noexcept;
    void collectMeters(ChainMeters& meters) noexcept;

    double rateHz_ = 48000.0;
    double tempoBpm_ = 90.0;
    ChainSettings settings_;
    GainGlide inputTrim_;

    // Modules in chain order.
    CutFilter lowCut_;
    NotchBank notches_;
    Expander expander_;
    Rider rider_;
    PlosiveGuard plosive_;
    DelayRing keyRing_;
    float keyBuffer_[kMaxFrames] = {};
    CorrectiveEq correctiveEq_;
    ToneHold toneHold_;
    DynamicEqBank highBank_;
    DynamicEqBand dynamicBand1_;
    ChainCompressor comp1_;
    ChainCompressor comp2_;
    DynamicEqBand dynamicBand2_;
    ToneEq toneEq_;
    CutFilter highCut_;
    SplitBandDynamics deEsser_;
    DynamicEqBank sibilanceBank_;
    Saturator saturator_;
    SplitBandDynamics secondStage_;
    GainGlide outputGain_;
    FxReturns fxReturns_;
    SafetyLimiter safetyLimiter_;
    DeClip deClip_;
    SpectralCleanup spectral_;

    // Latencies in samples.
    int chainAndLimiterLatency_ = 0;
    int rackLatency_ = 0;
    int rackLatencyMax_ = 0;
    int spectralLatency_ = 0;
    int deClipLatency_ = 0;
    int riderLookAheadCap_ = 0;
    int chainLatency_ = 0;
    bool lowLatency_ = false;

    // Delay compensation.
    DelayRing dryRing_[2];
    DelayRing postSpectralRing_[2];
    DelayRing listenRing_[2];
    float alignedDry_[2][kMaxFrames] = {};
    float rackScratch_[2][kMaxFrames] = {};
    float rackCrossfade_ = 0.0f;
    bool rackPathActive_ = false;

    // Settings application.
    EqBandSpec resolvedEq_[kResolvedEqBands] = {};
    BankBandSpec sibilanceRecords_[cs::kSibilanceBankBands] = {};
    FitGridCache fitGrids_;
    AppliedArgs<8> spectralArgs_;
    AppliedArgs<3 * NotchBank::kMaxNotches + 2> notchArgs_;
    AppliedArgs<1> riderSpeedArgs_;
    AppliedArgs<4> plosiveArgs_;
    AppliedArgs<3> lowCutArgs_, highCutArgs_;
    AppliedArgs<8> correctiveArgs_[6], toneArgs_[3], dynamicBandArgs_[2];
    AppliedArgs<8> comp1Args_, comp2Args_;
    AppliedArgs<6> deEsserArgs_, secondStageArgs_;
    AppliedArgs<cs::kHighBankBands * cs::kBankBandStride + 1> highBankArgs_;
    AppliedArgs<6 * 8 + cs::kSibilanceBankBands * cs::kBankBandStride + 2> sibilanceKey_;  // the correction's inputs
    AppliedArgs<cs::kSibilanceBankBands * cs::kBankBandStride + 3> sibilanceBankArgs_;
    AppliedArgs<2> saturatorArgs_;
    AppliedArgs<1> saturatorToneArgs_;
    AppliedArgs<6> reverbArgs_;
    AppliedArgs<2> delayFilterArgs_;

    float wetStep_ = 0.0f;
    float dryGainCurrent_ = 1.0f;
    float dryGainCoeff_ = 0.0f;
};

}  // namespace qm
