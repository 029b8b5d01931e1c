#pragma once
// Stand-in for a rack module whose processing is not written yet: it has the module's lifecycle and
// on/off ramp, so the rack frame can switch, fade, reset and order it, and it leaves the audio
// untouched. Each module's own class replaces its stand-in.
#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/StereoBlock.h"

namespace qm::suite {

template <int kFadeMicroseconds>
class PlaceholderModule {
public:
    ActivityRamp ramp;

    // Lifecycle: the ramp's step for the module's fade time; the module starts off.
    void prepare(double sampleRateHz) noexcept {
        ramp.setFadeSeconds(kFadeMicroseconds * 1e-6, sampleRateHz);
        ramp.current = 0.0f;
        ramp.target = 0.0f;
    }
    void reset() noexcept {}

    // Settings: enabled = "suite_on" and the module's own switch.
    void applySettings(const SuiteSettings&, bool enabled) noexcept { ramp.target = enabled ? 1.0f : 0.0f; }

    // Processing: any frame count, aliased one-channel blocks allowed; the samples pass unchanged.
    void process(StereoBlock, int frames) noexcept {
        if (ramp.live()) ramp.advance(frames);
    }
    int latency() const noexcept { return 0; }
};

}  // namespace qm::suite

namespace qm::suite {

// Stand-in for a module with a wet return that follows the rack's effects level.
template <int kFadeMicroseconds>
class WetPlaceholderModule : public PlaceholderModule<kFadeMicroseconds> {
public:
    float effectsLevel = 1.0f;  // target of the wet level, 0..1
    void setEffectsLevel(float level) noexcept { effectsLevel = level; }
};

}  // namespace qm::suite
