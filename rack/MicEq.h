#pragma once
// Placeholder for the mic EQ (module 2, "mic_*", "mic_autocut"): passes audio through; 15 ms fade.
// Keeps what the rack reads of it: the voice pitch and the low cut in use.
#include <algorithm>

#include "rack/PlaceholderModule.h"

namespace qm::suite {

class MicEq : public PlaceholderModule<15000> {
public:
    void applySettings(const SuiteSettings& s, bool enabled) noexcept {
        PlaceholderModule::applySettings(s, enabled);
        autoCut_ = s.on(suite_index::kMicAutocut);
        manualLowCutHz_ = s[suite_index::kMicHpf];
    }

    // Typical voice pitch handed over by the rack (0: none).
    void setVoicePitch(float pitchHz) noexcept { voicePitchHz_ = pitchHz; }
    float voicePitchHz() const noexcept { return voicePitchHz_; }

    // With the automatic cut: 0.75 x pitch within 60..180 Hz, 80 Hz without a pitch; else "mic_hpf".
    float lowCutInUseHz() const noexcept {
        if (!autoCut_) return manualLowCutHz_;
        if (voicePitchHz_ <= 0.0f) return 80.0f;
        return std::clamp(0.75f * voicePitchHz_, 60.0f, 180.0f);
    }

private:
    bool autoCut_ = false;
    float manualLowCutHz_ = 20.0f;
    float voicePitchHz_ = 0.0f;
};

}  // namespace qm::suite
