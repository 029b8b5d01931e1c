#pragma once
// The rack's widener (module 8, "wid_*" rows 74..82): two pitch-shifted, delayed copies of the
// band-limited mono sum, one detuned down for the left, one up for the right, with a left/right delay
// offset, a width matrix and a mono-safe mode that keeps the added signal out of the mono sum. The wet
// level follows the rack's effects level; 20 ms on/off fade, no latency. Settings glide once per
// 32-frame stretch, the stretches starting at each call's first frame.
#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/BandLimit.h"
#include "rack/dsp/DelayPitchShifter.h"
#include "rack/dsp/StereoBlock.h"

namespace qm::suite {

class Widener {
public:
    static constexpr int kRowOn = 74;
    static constexpr int kRowDetune = 75;  // cents
    static constexpr int kRowDelay = 76;   // ms, mean delay
    static constexpr int kRowOffset = 77;  // ms, added to the right
    static constexpr int kRowWidth = 78;   // %
    static constexpr int kRowMono = 79;    // switch
    static constexpr int kRowLowCut = 80;  // Hz
    static constexpr int kRowHighCut = 81; // Hz
    static constexpr int kRowMix = 82;     // %

    ActivityRamp ramp;

    void prepare(double sampleRateHz);
    void applySettings(const SuiteSettings& s, bool enabled) noexcept;
    void reset() noexcept;
    void process(StereoBlock block, int frames) noexcept;
    void setEffectsLevel(float level) noexcept { effectsTarget_ = level; }
    float effectsLevelTarget() const noexcept { return effectsTarget_; }
    int latency() const noexcept { return 0; }

    // Inspection for tests.
    float monoSafeBlend() const noexcept { return blend_; }
    float leftDelay() const noexcept { return previousLeft_; }
    float rightDelay() const noexcept { return previousRight_; }

private:
    bool off() const noexcept { return ramp.current <= 0.0f && ramp.target <= 0.0f; }
    void processStretch(StereoBlock block, int start, int n, const ActivityRamp::Span& fade) noexcept;

    double sampleRate_ = 48000.0;
    DelayPitchShifter shifter_[2];
    BandLimit band_;
    BiquadState highPassState_, lowPassState_;
    float effectsCurrent_ = 1.0f, effectsTarget_ = 1.0f, effectsCoeff_ = 1.0f;
    GlidedValue mix_, width_, detune_, delay_, offset_;
    bool monoSafe_ = false;
    float blend_ = 0.0f, blendStep_ = 1.0f;
    float previousLeft_ = -1.0f, previousRight_ = -1.0f;
    float settingsCoeff_ = 1.0f;
};

}  // namespace qm::suite
