#include "engine/CutFilter.h"

namespace qm {

void CutFilter::prepare(int channels, bool lowCut, double rateHz) noexcept {
    channels_ = channels;
    lowCut_ = lowCut;
    rateHz_ = rateHz;
    frequencyHz_ = lowCut ? 80.0f : 18000.0f;
    clear();
}

void CutFilter::set(bool on, bool /*snap*/, float frequencyHz, float slopeDbPerOct) noexcept {
    on_ = on;
    frequencyHz_ = frequencyHz;
    slopeDbPerOct_ = slopeDbPerOct;
}

void CutFilter::clear() noexcept {}

void CutFilter::process(StereoBlock /*block*/, int /*frames*/) noexcept {}

}  // namespace qm
