#pragma once
// Placeholder for the multiband dynamics (module 13, "mb_*"): passes audio through; 15 ms fade.
// Holds the band count, the pending settings of a band-count change and the learned band levels.
#include "rack/PlaceholderModule.h"
#include "rack/dsp/Rounding.h"

namespace qm::suite {

class MultibandDynamics : public PlaceholderModule<15000> {
public:
    static constexpr int kMaxBands = 16;
    float learnedLevelDb[kMaxBands] = {};
    bool hasLearned = false;
    bool learningHold = false;
    SuiteSettings pendingSettings;
    bool pending = false;

    // "mb_bands" choice 0..4 gives 3, 4, 6, 8 or 16 bands.
    static int bandsForChoice(float choice) noexcept {
        static constexpr int kBands[5] = {3, 4, 6, 8, 16};
        return kBands[nearestIntClamped(choice, 0, 4)];
    }
    int bandCount() const noexcept { return bandCount_; }

    void applySettings(const SuiteSettings& s, bool enabled) noexcept {
        PlaceholderModule::applySettings(s, enabled);
        bandCount_ = bandsForChoice(s[suite_index::kMbBands]);
    }
    void analyze(const float* /*left*/, const float* /*right*/, int /*frames*/) noexcept {}

    // levels: profile floats 124..139; all -200 when nothing was learned.
    void restoreProfile(const float* levels) noexcept {
        hasLearned = levels[0] > -200.0f;
        for (int b = 0; b < kMaxBands; ++b) learnedLevelDb[b] = hasLearned ? levels[b] : 0.0f;
    }

private:
    int bandCount_ = 4;
};

}  // namespace qm::suite
