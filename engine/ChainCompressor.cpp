#include "engine/ChainCompressor.h"

#include <algorithm>

namespace qm {

void ChainCompressor::prepare(int channels, double rateHz, int mode) noexcept {
    channels_ = channels;
    rateHz_ = rateHz;
    mode_ = mode;
    mixCurrent_ = mixTarget_ = 1.0f;
    clear();
}

void ChainCompressor::configure(float thresholdDb, float ratio, float kneeDb, float /*attackMs*/,
                                float /*release1Ms*/, float /*release2Ms*/, float makeupDb, float mix,
                                bool snap) noexcept {
    thresholdDb_ = thresholdDb;
    slope_ = 1.0f - 1.0f / std::max(ratio, 1.0f);
    kneeDb_ = std::max(kneeDb, 0.0f);
    makeupDb_ = makeupDb;
    mixTarget_ = std::clamp(mix, 0.0f, 1.0f);
    if (snap) mixCurrent_ = mixTarget_;
}

void ChainCompressor::clear() noexcept { peakReductionDb_.value = 0.0f; }

float ChainCompressor::process(StereoBlock /*block*/, int /*frames*/) noexcept { return 0.0f; }

}  // namespace qm
