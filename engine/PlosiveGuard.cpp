#include "engine/PlosiveGuard.h"

#include <algorithm>

namespace qm {

void PlosiveGuard::prepare(int channels, double rateHz) noexcept {
    channels_ = channels;
    rateHz_ = rateHz;
    splitHz_ = 150.0f;
    detectorHz_ = 80.0f;
    thresholdDb_ = 40.0f;
    rangeDb_ = 0.0f;
    clear();
}

void PlosiveGuard::set(float splitHz, float detectorHz, float thresholdDb, float rangeDb) noexcept {
    splitHz_ = std::clamp(splitHz, 60.0f, 400.0f);
    detectorHz_ = std::clamp(detectorHz, 40.0f, 400.0f);
    thresholdDb_ = thresholdDb;
    rangeDb_ = std::max(rangeDb, 0.0f);
}

void PlosiveGuard::clear() noexcept { peakReductionDb_.value = 0.0f; }

void PlosiveGuard::process(StereoBlock /*block*/, int /*frames*/, const float* /*key*/) noexcept {}

}  // namespace qm
