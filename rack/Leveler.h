#pragma once
// Placeholder for the leveler (module 15, "lev_*"): rides no gain, passes audio through; 20 ms
// fade. Holds the settings the rack writes and the learned level.
#include <algorithm>
#include <cmath>

#include "rack/PlaceholderModule.h"

namespace qm::suite {

class Leveler : public PlaceholderModule<20000> {
public:
    // Settings.
    float targetDb = -20.0f;
    float rangeDb = 6.0f;
    bool automatic = true;
    float speedMs = 400.0f;
    float speedCoefficient = 0.0f;  // one-pole step per 16-frame update
    float gateDb = -45.0f;
    float amount = 1.0f;  // fraction

    // Learned level.
    float learnedLevelDb = -200.0f;
    float levelEnvelopeDb = -200.0f;
    double meanPower = 0.0;
    int updateCount = 0;
    bool learningHold = false;

    void prepare(double sampleRateHz) noexcept {
        PlaceholderModule::prepare(sampleRateHz);
        sampleRateHz_ = sampleRateHz;
    }

    // Part of the rack's settings application. Switching on from fully off clears the detector and
    // gain state.
    void applySettings(const SuiteSettings& s, bool enabled) noexcept {
        using namespace suite_index;
        const bool wasOff = !ramp.live();
        ramp.target = enabled ? 1.0f : 0.0f;
        targetDb = s[kLevTarget];
        rangeDb = s[kLevRange];
        automatic = s.on(kLevAuto);
        speedMs = std::max(s[kLevSpeed], 50.0f);
        // One-pole time constant of the speed at one update per 16 frames.
        speedCoefficient = static_cast<float>(1.0 - std::exp(-1.0 / (sampleRateHz_ * 0.0625 * speedMs * 0.001)));
        gateDb = s[kLevGate];
        amount = s[kLevAmount] * 0.01f;
        if (enabled && wasOff) clearState();
    }

    void detectFrame(float /*mid*/) noexcept {}
    // Detector and gain state back to the start (gain 0 dB); the learned level stays.
    void clearState() noexcept {}

    // Only a level strictly inside (-90, 10) dB is taken, as 500 updates' worth of learning.
    void restoreLearned(float levelDb) noexcept {
        learnedLevelDb = -200.0f;
        levelEnvelopeDb = -200.0f;
        meanPower = 0.0;
        updateCount = 0;
        if (levelDb > -90.0f && levelDb < 10.0f) {
            learnedLevelDb = levelDb;
            levelEnvelopeDb = levelDb + 6.0f;
            meanPower = std::pow(10.0, levelDb / 10.0);
            updateCount = 500;
        }
    }

private:
    double sampleRateHz_ = 48000.0;
};

}  // namespace qm::suite
