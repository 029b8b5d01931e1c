#include "engine/NotchBank.h"

namespace qm {

void NotchBank::prepare(int channels, double rateHz) noexcept {
    channels_ = channels;
    rateHz_ = rateHz;
    count_ = 0;
    amountTarget_ = 0.0f;
    clear();
}

void NotchBank::setBands(const NotchSpec* notches, int count, bool /*snap*/, float amount) noexcept {
    count_ = count < 0 ? 0 : (count > kMaxNotches ? kMaxNotches : count);
    for (int i = 0; i < count_; ++i) notches_[i] = notches[i];
    amountTarget_ = amount;
}

void NotchBank::clear() noexcept {}

void NotchBank::process(StereoBlock /*block*/, int /*frames*/) noexcept {}

}  // namespace qm
