#include "engine/DynamicEqBank.h"

#include <algorithm>

namespace qm {

DynamicEqBank::DynamicEqBank() noexcept = default;

void DynamicEqBank::prepare(int channels, const BankDetectorSettings& detector, double rateHz) noexcept {
    channels_ = channels;
    detector_ = detector;
    rateHz_ = rateHz;
    count_ = 0;
    clear();
}

void DynamicEqBank::setBands(const BankBandSpec* bands, int count, float depth1Scale, float depth2Scale,
                             float threshold2OffsetDb) noexcept {
    count_ = std::clamp(count, 0, kMaxBands);
    for (int i = 0; i < count_; ++i) {
        BankBandSpec b = bands[i];
        b.depth1Db = std::max(depth1Scale * b.depth1Db, 0.0f);
        b.threshold2Db += threshold2OffsetDb;
        b.depth2Db = std::max(depth2Scale * b.depth2Db, 0.0f);
        bands_[i] = b;
    }
}

void DynamicEqBank::clear() noexcept { peakReductionDb_.value = 0.0f; }

void DynamicEqBank::process(StereoBlock /*block*/, int /*frames*/) noexcept {}

}  // namespace qm
