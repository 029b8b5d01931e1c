#pragma once
// Short-time Fourier cleanup of resonances, noise, room tail and breaths, with a de-click in the time
// domain; latency one frame of N samples. For now it passes audio through, delayed by N so the
// chain's latency holds, and derives only whether it has anything to do (the active flag).
#include <cstdint>

#include "engine/ChainSettings.h"
#include "rack/dsp/DelayRing.h"

namespace qm {

class SpectralCleanup {
public:
    // Settings: the stage's own copy of the chain block (written by the owner before update()), the
    // on switch, four amounts 0..1.5 and the listen mode (0 off, 1 resonance, 2 noise and room,
    // 3 breath, 4 clicks). enabled = chain valid and float 472 > 0.5, written by the owner.
    ChainSettings settings;
    std::int32_t onSwitch = 0;
    float resonanceAmount = 0.0f;
    float noiseAmount = 0.0f;
    float roomAmount = 0.0f;
    float breathAmount = 0.0f;
    std::int32_t listenMode = 0;
    std::uint8_t enabled = 0;

    // Derives the working values from the settings copy and the amounts.
    void update() noexcept;
    bool active() const noexcept { return active_; }

    // Lifecycle. prepare allocates (the stage's only allocation); reset clears frames, rings and
    // read-outs.
    SpectralCleanup() noexcept;
    void prepare(int channels, double rateHz);
    void reset() noexcept;

    // Processing: the given channels in place, delayed by latency() samples.
    void process(float* const* channels, int frames) noexcept;
    int latency() const noexcept { return fftSize_; }

    // Read-outs since the owner last cleared them: largest resonance cut, noise and room cut, breath
    // cut, deepest click cut (dB); the breath-hold flag; clicks found.
    float readouts[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::uint8_t flag = 0;
    std::int32_t clickCount = 0;
    void clearReadouts() noexcept;

private:
    int channels_ = 2;
    double rateHz_ = 48000.0;
    int fftSize_ = 2048;
    DelayRing rings_[2];
    bool active_ = false;
};

}  // namespace qm
