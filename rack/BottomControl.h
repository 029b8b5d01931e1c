#pragma once
// Low-end control (module 18, "bot_*"): shapes the bottom of the voice around its chest frequency.
// Signal path: a 12 dB/oct low cut (Q 0.75), a boom bell at the boom frequency, a body bell an
// octave up (at most 420 Hz), four mud bells spread by 1.3x around the mud centre, an even low shelf
// at 1.7 x boom, warmth harmonics from the low band, and a dry/wet mix. With "bot_auto" on the three
// frequencies follow the voice's typical pitch; otherwise they are the user's.
//
// Control rate: every 16 frames (a tick) the frequencies glide (120 ms), the gains follow the
// decisions, and the seven bell and shelf filters ramp their coefficients linearly to the new targets
// over the next 16 frames. 15 ms on/off fade, 30 ms low-cut fade.
//
// Listening: on every frame the module sees, on or off (the rack also runs it from its detector pass),
// the mid (or the side, when it is four times stronger) goes through an analysis bank: the voice band
// (90 Hz .. 6 kHz), the low band under it (eighth-order Butterworth at 1.45 x boom), the body band and
// the four mud bands. Off (analysisRun), the mud bands hear means of four frames at a quarter of the
// rate: their levels feed half-decibel histograms, which the decimated bands fill alike; on
// (analysisStep), where the levels also steer the cuts, they run at the full rate. Each tick finds
// the noise floor and whether a voice is present, and the levels of the three regions against the
// rest of the voice. Those levels are learned (30 s memory) in one of two
// slots tied to the frequencies they were learned at; the boosts back off and the mud and even cuts
// come in only when the present level leaves its usual range. Confidence grows from 0.5 to 2 s of
// learned voice. The analysis and the slots survive reset; prepare restarts the analysis only.
#include "rack/BandHistogram.h"
#include "rack/BottomLevelStats.h"
#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/RampedSvf.h"
#include "rack/dsp/StereoBlock.h"
#include "rack/dsp/SvfSection.h"

namespace qm::suite_index {
inline constexpr int kBotAuto = 328;
inline constexpr int kBotCut = 329;     // Hz, 20..200; 20.5 or less: no low cut
inline constexpr int kBotBoom = 330;    // dB, 0..9
inline constexpr int kBotBoomHz = 331;  // Hz, 60..300
inline constexpr int kBotBody = 332;    // dB, 0..9
inline constexpr int kBotMud = 333;     // dB, 0..12: deepest combined mud cut
inline constexpr int kBotMudHz = 334;   // Hz, 200..800
inline constexpr int kBotEven = 335;    // %
inline constexpr int kBotWarmth = 336;  // %
inline constexpr int kBotMix = 337;     // %
}  // namespace qm::suite_index

namespace qm::suite {

class BottomControl {
public:
    static constexpr int kPercentileFloats = 33;  // six sets of five levels, seconds, boom and mud Hz
    static constexpr int kTickFrames = 16;
    // The low band hears the voice band's mean over groups of this many frames (a tick ends a group):
    // its level needs nothing above 400 Hz, and its eighth order runs at a quarter of the rate.
    static constexpr int kLowBandDecimation = 4;
    static constexpr int kMudBands = 4;
    static constexpr int kSettingCount = 11;      // rows kBotOn .. kBotMix

    ActivityRamp ramp;
    bool learningHold = false;  // freezes what the module learns about the voice

    static constexpr int kPercentiles = 8;        // low P80, P95, body P80, P95, mud 0..3 P90
    static constexpr float kMemorySeconds = 30.0f;

    // --- Settings
    // Reads rows kBotOn .. kBotMix; enabled = "suite_on" and "bot_on". Switching on from fully off
    // snaps every glide to its target and clears the signal path.
    void applySettings(const SuiteSettings& s, bool enabled) noexcept;
    // Typical voice pitch in Hz (0: none), then retune to take it up.
    void setVoicePitch(float pitchHz) noexcept { voicePitchHz_ = pitchHz; }
    float voicePitchHz() const noexcept { return voicePitchHz_; }
    // Frequency targets from the settings and the voice pitch; a faded-out low cut moves at once.
    void retune() noexcept;

    // --- Lifecycle
    // Coefficients for the rate, the last applied settings (descriptor defaults before any) with
    // every glide at its target and the ramp target 0 (the current weight is kept); the analysis
    // restarts, what the module learned stays.
    void prepare(double sampleRateHz) noexcept;
    // Zeroes the signal path and the decisions' smoothing, mix and warmth at their targets, filters
    // at their targets without a ramp. The analysis and what is learned stay.
    void reset() noexcept;

    // --- Processing
    // In place, any frame count; an aliased block is one channel (it gets what the left channel of two
    // identical channels would). Fully off, only the analysis step runs.
    void process(StereoBlock block, int frames) noexcept;
    int latency() const noexcept { return 0; }
    // One frame of the analysis, counting the tick: the control-rate work runs on every 16th frame.
    void analysisStep(float left, float right) noexcept;
    // analysisStep over a run of frames, but for the mud bands, which run at a quarter of the rate on
    // means of four frames (kLowBandDecimation) with each band's gain at its centre restored.
    void analysisRun(const float* left, const float* right, int frames) noexcept;
    // One frame of analysisRun's bank, counting the tick; analysisRun is these steps bit for bit.
    void learningStep(float left, float right) noexcept;

    // --- Learned profile
    // From the established slot: five levels (10, 50, 80, 90, 95 %) of each of the six histograms,
    // the seconds learned, and the boom and mud frequencies learned at (0 when the slot is not valid).
    void capturePercentiles(float* out) const noexcept;
    // Into slot 0 (both slots cleared first): histograms of min(seconds, 30) weight rebuilt from the
    // levels; frequencies outside 40..500 / 100..1200 Hz leave the slot to be tied at the next learning.
    void restorePercentiles(const float* in) noexcept;
    // The combined depth of four overlapping mud bells, estimated at the band centres and half-way
    // points with the bell weights, held to maxDb by scaling all four cuts alike.
    static void capMudCuts(const float* smoothedDb, const float* weights, float maxDb, float* appliedDb) noexcept;

    // --- Read-outs
    // Current (gliding) and target frequencies in Hz.
    float lowCutHz() const noexcept;
    float boomHz() const noexcept;
    float mudCentreHz() const noexcept;
    float targetLowCutHz() const noexcept;
    float targetBoomHz() const noexcept;
    float targetMudCentreHz() const noexcept;
    float lowCutFade() const noexcept { return lowCutFade_; }
    const BiquadCoeffs& lowCut() const noexcept { return lowCut_; }
    float boomGainDb() const noexcept { return boomGainDb_; }
    float bodyGainDb() const noexcept { return bodyGainDb_; }
    float appliedMudCutDb(int band) const noexcept { return mudApplied_[band]; }
    float evenShelfDb() const noexcept { return evenShelfDb_; }
    float voicePresence() const noexcept { return presence_; }
    bool voiceActive() const noexcept { return voiceActive_; }
    bool voiced() const noexcept { return voiced_; }
    bool floorValid() const noexcept { return floorValid_; }
    float floorDb() const noexcept { return floorDb_; }
    bool sideSelected() const noexcept { return sideSelected_; }
    float lowBackOff() const noexcept { return lowBackOff_; }
    const BottomLevelStats& levelStats() const noexcept { return stats_; }
    // Relative levels of this tick (dB against the rest of the voice band): low, body, mud 0..3.
    const float* relativeLevels() const noexcept { return relative_; }
    // The working slot's percentiles: low P80, P95, body P80, P95, mud 0..3 P90.
    const float* percentiles() const noexcept { return percentiles_; }
    const BandHistogramSlot& slot(int index) const noexcept { return slots_[index]; }
    int establishedSlot() const noexcept { return established_; }
    int workingSlot() const noexcept { return working_; }
    // The four low band sections of the analysis bank (at the rate / kLowBandDecimation).
    const SvfSection* analysisLowBand() const noexcept { return lowBand_; }
    // The bell bank in signal order: boom, body, mud 0..3, even shelf.
    const RampedSvf& bankFilter(int index) const noexcept { return bank_[index]; }
    float harmonicsPostLowPassHz() const noexcept { return postLowPassHz_; }
    // Weights of a mud bell's depth at 1.3^(i/2) times its centre, i = 0..6.
    const float* bellWeights() const noexcept { return bellWeights_; }
    // Response in dB of the EQ chain as it stands (low cut with its fade, bells, shelf; no harmonics,
    // no mix).
    double magnitudeDb(double frequencyHz) const noexcept;

private:
    enum Bank { kBoomBell, kBodyBell, kMudBell0, kEvenShelf = kMudBell0 + kMudBands, kBankSize };

    void storeValues(const float* raw) noexcept;
    void snapGlides() noexcept;
    void designFilters() noexcept;
    void designAnalysisFilters() noexcept;
    static void designQuarterBand(SvfSection& band, float& gain, double hz, double fs) noexcept;
    void resetAnalysis() noexcept;
    // groupEnd: this frame ends a group of the low band's decimation. kQuarterMud: the mud bands on
    // the group means (analysisRun's bank).
    template <bool kQuarterMud = false>
    void capture(float left, float right, bool groupEnd) noexcept;
    // The mud bands of the path about to run (quarter rate or full): switching paths starts the other
    // path's sections from rest.
    void useQuarterMud(bool quarter) noexcept;
    // The silence count and the mid/side powers a step on; the channel the analysis listens to.
    float analysedSignal(float left, float right) noexcept;
    // n at most kTickFrames.
    void captureRun(const float* left, const float* right, int n) noexcept;
    // The analysed signal e[0..n) of a run (and each frame's silent-run count when kKeepSilence).
    template <bool kKeepSilence>
    void analysedRun(const float* left, const float* right, int n, float* e, int* silent) noexcept;
    // analysisRun for up to kPipelineFrames frames while no tick redesigns the analysis filters.
    static constexpr int kPipelineFrames = 128;
    void pipelinedRun(const float* left, const float* right, int n) noexcept;
    void analyze() noexcept;
    void manageSlots() noexcept;
    void analyzeLevels() noexcept;
    void updatePercentiles() noexcept;
    void decide() noexcept;
    void updateEqTargets() noexcept;
    float harmonicsPreLowPassHz() const noexcept;
    double blowUpSum() const noexcept;
    // Frames from .. from + n - 1 through the EQ chain and the harmonics, mixed into the block (n at
    // most kTickFrames; their analysis steps have run, a tick only at the first). Stage by stage over
    // the run, both channels side by side; each frame meets the steps it would one at a time. When
    // aliased the right channel's states must equal the left's.
    void processRun(StereoBlock block, int from, int n, const ActivityRamp::Span& span) noexcept;

    // 1-3: rate, ramp, timing coefficients.
    double sampleRateHz_ = 48000.0;
    float tickSeconds_ = 16.0f / 48000.0f;
    float envelopeRelease_ = 0.0f;  // per sample, 80 ms
    float slowCoef_ = 0.0f;         // per sample, 10 Hz one-pole
    float mixCoef_ = 0.0f;          // per sample, 20 ms
    float lowCutFadeStep_ = 0.0f;   // per sample, 30 ms
    // Per tick: frequency and boom/body glide 120 ms, mud maximum 40 ms, mud cut attack 4 / release
    // 120 ms, even cut attack 4 / release 80 ms, back-off rise 6 / fall 60 ms, presence 5 / 120 ms.
    float glideCoef_ = 0.0f, mudMaxCoef_ = 0.0f, mudAttack_ = 0.0f, mudRelease_ = 0.0f;
    float evenAttack_ = 0.0f, evenRelease_ = 0.0f, backOffRise_ = 0.0f, backOffFall_ = 0.0f;
    float presenceAttack_ = 0.0f, presenceRelease_ = 0.0f;

    // 4-8: settings.
    float raw_[kSettingCount] = {};
    bool settingsApplied_ = false;
    bool automatic_ = true;
    float manualLowCutHz_ = 70.0f, manualBoomHz_ = 120.0f, manualMudHz_ = 350.0f;
    float mudMaxTargetDb_ = 6.0f, mudMaxDb_ = 6.0f;
    float even_ = 0.5f;           // 0..1
    float warmth_ = 0.828f;       // 0..2.76
    float mix_ = 1.0f;            // 0..1
    float voicePitchHz_ = 0.0f;   // 0 while none is known

    // 10-12: smoothed values and glides (frequencies as natural logarithms of Hz).
    float mixSmoothed_ = 1.0f, warmthSmoothed_ = 0.828f;
    float lnLowCut_ = 4.2484951f, lnLowCutTarget_ = 4.2484951f;  // ln 70
    float lnBoom_ = 4.7874917f, lnBoomTarget_ = 4.7874917f;      // ln 120
    float lnMud_ = 5.8579332f, lnMudTarget_ = 5.8579332f;        // ln 350
    float boomDb_ = 4.0f, boomTargetDb_ = 4.0f;
    float bodyDb_ = 3.0f, bodyTargetDb_ = 3.0f;
    float lowCutFade_ = 1.0f, lowCutFadeTarget_ = 1.0f;

    // 13: signal path.
    BiquadCoeffs lowCut_;
    BiquadState lowCutState_[2];
    float tangent_[kBankSize] = {};
    RampedSvf bank_[kBankSize];
    bool harmonicsOn_ = true;
    float boomGainDb_ = 0.0f, bodyGainDb_ = 0.0f;
    float lowBackOff_ = 0.0f, bodyBackOff_ = 0.0f;
    float presence_ = 0.0f;
    float mudSmoothed_[kMudBands] = {}, mudApplied_[kMudBands] = {};
    float evenShelfDb_ = 0.0f;
    float bellWeights_[7] = {};
    SvfSection preLowPass_[2], highPass_[2], postLowPass_[2];
    float slow_[2] = {};
    float envelope_ = 0.0f;
    float postLowPassHz_ = 2500.0f;

    // 14: analysis.
    float bandPowerCoef_ = 0.0f;  // per sample, 8 ms
    float lowPowerCoef_ = 0.0f;   // per group of kLowBandDecimation frames, 8 ms
    float lowSum_ = 0.0f;         // the voice band summed over the group so far
    float midSideCoef_ = 0.0f;    // per sample, 300 ms
    SvfSection voiceHighPass_, voiceLowPass_, lowBand_[4], bodyBand_, mudBand_[kMudBands];
    // The mud bands at a quarter of the rate, the analysed signal summed over the group so far, and
    // each band's gain that undoes the group mean's loss at its centre.
    SvfSection mudQuarter_[kMudBands];
    float mudSum_ = 0.0f;
    float mudGroupGain_[kMudBands] = {1.0f, 1.0f, 1.0f, 1.0f};
    bool quarterMud_ = false;  // the mud bands' states are the quarter-rate ones
    float voicePower_ = 0.0f, lowPower_ = 0.0f, bodyPower_ = 0.0f, mudPower_[kMudBands] = {};
    float midPower_ = 0.0f, sidePower_ = 0.0f;
    bool sideSelected_ = false;
    int silentRun_ = 0;  // frames with both inputs under 1e-7
    BottomLevelStats stats_;
    int tickCount_ = 0, percentileTicks_ = 0;
    float slowPeakDb_ = -200.0f;  // falls 0.5 dB/s
    double activeSeconds_ = 0.0;
    float floorDb_ = 1000.0f;     // 1000: none
    float fastPeakDb_ = -200.0f;  // falls 10 dB/s
    float continuousActiveSeconds_ = 0.0f;
    bool voiceActive_ = false, floorValid_ = false;
    // This tick's results.
    bool settled_ = false, voiced_ = false;
    float relative_[BandHistogramSlot::kHistograms] = {};  // low, body, mud 0..3

    // 15: learning.
    BandHistogramSlot slots_[2];
    int established_ = 0, working_ = 0;
    float percentiles_[kPercentiles] = {};
};

}  // namespace qm::suite
