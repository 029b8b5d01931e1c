#pragma once
// Mic EQ (module 2, "mic_*", "mic_autocut"): a corrective microphone stage of gain, a 12 dB/oct low
// cut, a proximity low shelf at 160 Hz, a low-mid bell at 320 Hz, a presence bell at 4200 Hz and an air
// shelf at min(0.42 fs, 11 kHz). Values glide once per 32 frames (25 ms time constant) and move linearly
// across each control block; the filters run in double and are rounded to float between stages. The low
// cut is manual ("mic_hpf") or three quarters of the voice's typical pitch within 60..180 Hz. 15 ms fade.
#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/StereoBlock.h"

namespace qm::suite {

class MicEq {
public:
    ActivityRamp ramp;

    // --- Settings
    // Reads "mic_gain" (dB), "mic_hpf" (Hz), "mic_prox", "mic_mud", "mic_pres", "mic_air" (dB) and
    // "mic_autocut"; enabled = "suite_on" and "mic_on". Switching on from fully off snaps every value.
    void applySettings(const SuiteSettings& s, bool enabled) noexcept;
    // Typical voice pitch in Hz (0: none); retargets the automatic low cut, which then glides there.
    void setVoicePitch(float pitchHz) noexcept;
    float voicePitchHz() const noexcept { return voicePitchHz_; }
    // The low cut the settings ask for, from the stored pitch (not the gliding corner): the input of
    // the compressor's detector offset.
    float lowCutInUseHz() const noexcept;

    // --- Lifecycle
    // Gain 1, bands 0 dB, low cut 20 Hz (inactive), filters cleared; ramp, pitch and switches kept.
    void prepare(double sampleRateHz) noexcept;
    // Zeroes the filter states, keeps the coefficients.
    void reset() noexcept;

    // --- Processing
    // In place, any frame count; an aliased block is one channel.
    void process(StereoBlock block, int frames) noexcept;
    int latency() const noexcept { return 0; }
    // Recomputes the five filters from the current (gliding) values.
    void design() noexcept;
    // Response of the current filters and gain at a frequency, dB.
    double magnitudeDb(double frequencyHz) const noexcept;

private:
    static constexpr int kStages = 5;  // low cut, proximity, low-mid, presence, air
    enum Value { kGain, kProximity, kLowMid, kPresence, kAir, kLowCut, kValues };

    float targetLowCutLog2() const noexcept;
    bool glide(int index, float tolerance) noexcept;

    double sampleRateHz_ = 48000.0;
    float smoothing_ = 0.0f;  // per control block, 25 ms time constant
    bool lowCutActive_ = false;
    bool autoCut_ = false;
    float manualLowCutHz_ = 20.0f;
    float voicePitchHz_ = 0.0f;
    // Gain linear, bands dB, low cut log2 Hz.
    float current_[kValues] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 4.321928f};
    float target_[kValues] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 4.321928f};
    BiquadCoeffs filters_[kStages];
    BiquadState states_[kStages][2];  // per stage, left and right

    // The stages in use (channels 0 .. channels - 1) pass their input unchanged: identity sections
    // whose states are at rest.
    bool passesUnchanged(int channels) const noexcept;
    FitGridCache grids_;
};

}  // namespace qm::suite
