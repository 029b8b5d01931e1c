/*
 * Keeps a fading, weighted picture of the pitches heard and caches its median, so reading the
 * typical pitch needs no walk over the bins.
 */
#include "rack/PitchHistogram.h"

#include <cmath>

namespace qm::suite {

void PitchHistogram::add(float pitchHz, float weight) noexcept {
    if (!(pitchHz > 50.0f && pitchHz < 1600.0f && weight > 0.0f)) return;
    // 200 Hz gives 4 x log2(4) = bin 8; 1600 Hz would give 20, one past the last bin.
    int bin = static_cast<int>(4.0 * std::log2(pitchHz / 50.0));  // quarter octaves above 50 Hz
    bin = bin < 0 ? 0 : (bin >= kBins ? kBins - 1 : bin);
    bins_[bin] += weight;
    total_ += weight;
    if (total_ > 4000.0f) {
        for (float& b : bins_) b *= 0.5f;
        total_ *= 0.5f;
    }
    if (++addCount_ >= 16) {
        addCount_ = 0;
        typicalHz_ = typical();
    }
}

// Weighted median, interpolated inside its bin: 50 x 2^((b + fraction) / 4) Hz.
float PitchHistogram::typical() const noexcept {
    // Too little weight: the cached value stands.
    if (total_ < 8.0f) return typicalHz_;
    const float half = total_ * 0.5f;
    float below = 0.0f;
    for (int b = 0; b < kBins; ++b) {
        if (below + bins_[b] >= half) {
            const float fraction = bins_[b] > 0.0f ? (half - below) / bins_[b] : 0.5f;
            return static_cast<float>(50.0 * std::exp2((b + fraction) / 4.0));
        }
        below += bins_[b];
    }
    return typicalHz_;  // rounding left the walk short of the half
}

void PitchHistogram::restore(float pitchHz) noexcept {
    for (float& b : bins_) b = 0.0f;
    total_ = 0.0f;
    typicalHz_ = 0.0f;
    addCount_ = 0;
    if (pitchHz > 50.0f && pitchHz < 1600.0f) {
        add(pitchHz, 60.0f);
        // Set after add, whose count is only 1 here: the median of a lone 200 Hz would read
        // mid-bin, 50 x 2^2.125 = 218 Hz.
        typicalHz_ = pitchHz;
    }
}

}  // namespace qm::suite
