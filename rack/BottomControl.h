#pragma once
// Placeholder for the bottom control (module 18, "bot_*"): analyses and shapes nothing, passes
// audio through; 15 ms fade. Holds the learned percentile block as one record.
#include "rack/PlaceholderModule.h"

namespace qm::suite {

class BottomControl : public PlaceholderModule<15000> {
public:
    static constexpr int kPercentileFloats = 33;  // six sets of five levels, seconds, boom and mud Hz
    bool learningHold = false;

    // One frame into the analysis; true on every 16th frame, when analyze is due.
    bool capture(float /*left*/, float /*right*/) noexcept {
        captured_ = (captured_ + 1) & 15;
        return captured_ == 0;
    }
    void analyze() noexcept {}

    void setVoicePitch(float pitchHz) noexcept { voicePitchHz_ = pitchHz; }
    float voicePitchHz() const noexcept { return voicePitchHz_; }
    void retune() noexcept {}

    void capturePercentiles(float* out) const noexcept {
        for (int i = 0; i < kPercentileFloats; ++i) out[i] = percentiles_[i];
    }
    void restorePercentiles(const float* in) noexcept {
        for (int i = 0; i < kPercentileFloats; ++i) percentiles_[i] = in[i];
    }

private:
    float percentiles_[kPercentileFloats] = {};
    float voicePitchHz_ = 0.0f;
    int captured_ = 0;
};

}  // namespace qm::suite
