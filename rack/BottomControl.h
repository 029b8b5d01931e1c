#pragma once
// Low-end control (module 18, "bot_*"): shapes the bottom of the voice around its chest frequency.
// Signal path: a 12 dB/oct low cut (Q 0.75), a boom bell at the boom frequency, a body bell an
// octave up (at most 420 Hz), four mud bells spread by 1.3x around the mud centre, an even low shelf
// at 1.7 x boom, warmth harmonics from the low band, and a dry/wet mix. With "bot_auto" on the three
// frequencies follow the voice's typical pitch; otherwise they are the user's.
//
// Control rate: every 16 frames (a tick) the frequencies glide (120 ms), the gains follow the
// decisions, and the seven bell and shelf filters ramp their coefficients linearly to the new targets
// over the next 16 frames. The analysis step runs on every frame the module sees, on or off, and the
// rack also runs it from its detector pass. 15 ms on/off fade, 30 ms low-cut fade.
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
    static constexpr int kMudBands = 4;
    static constexpr int kSettingCount = 11;      // rows kBotOn .. kBotMix

    ActivityRamp ramp;
    bool learningHold = false;  // freezes what the module learns about the voice

    // Stand-in for the voice analysis until it is built: the targets the decisions follow each
    // tick (a present voice, no back-off, no mud or even cut). Tests may set them.
    struct DecisionTargets {
        bool voiceActive = true;
        float lowBackOff = 0.0f, bodyBackOff = 0.0f;  // 0..1
        float mudCutDb[kMudBands] = {};               // 0 or more, before the mud cap
        float evenShelfDb = 0.0f;                      // 0 or less
    };
    DecisionTargets decisionTargets;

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

    // --- Learned profile
    void capturePercentiles(float* out) const noexcept;
    void restorePercentiles(const float* in) noexcept;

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
    void resetAnalysis() noexcept;
    void capture(float left, float right) noexcept;
    void analyze() noexcept;
    void decide() noexcept;
    void updateEqTargets() noexcept;
    float harmonicsPreLowPassHz() const noexcept;
    double blowUpSum() const noexcept;
    // One frame of both channels (the same channel twice when aliased) through the EQ chain and the
    // harmonics; writes the two wet samples.
    void processFrame(float left, float right, bool aliased, float& wetLeft, float& wetRight) noexcept;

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
    float presence_ = 1.0f;
    float mudSmoothed_[kMudBands] = {}, mudApplied_[kMudBands] = {};
    float evenShelfDb_ = 0.0f;
    float bellWeights_[7] = {};
    SvfSection preLowPass_[2], highPass_[2], postLowPass_[2];
    float slow_[2] = {};
    float envelope_ = 0.0f;
    float postLowPassHz_ = 2500.0f;

    // 14: analysis.
    int tickCount_ = 0;

    // 15: learned percentiles, as one record until the band learning is built.
    float percentiles_[kPercentileFloats] = {};
};

}  // namespace qm::suite
