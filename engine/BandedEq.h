#pragma once
// The shared shape of the chain's parametric EQs: N bands, each a bell, shelf or narrow cut whose
// gain, frequency and Q glide once per 32 samples, each with its own dynamics. CorrectiveEq (6 bands),
// ToneEq (3) and DynamicEqBand (1) are this shape. For now it passes audio through unchanged; the
// band targets are kept.
#include "engine/ChainSettings.h"
#include "engine/PeakHold.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

template <int N>
class BandedEq {
public:
    static constexpr int kBands = N;

    // Settings: index 0..N-1; snap makes the target current at once.
    void setBand(int index, const EqBandSpec& band, bool snap) noexcept {
        if (index < 0 || index >= N) return;
        target_[index] = band;
        if (snap) current_[index] = band;
    }
    // Designs the band's detector section from its target.
    void updateBand(int /*index*/) noexcept {}

    // Lifecycle.
    void prepare(int channels, double rateHz) noexcept {
        channels_ = channels;
        rateHz_ = rateHz;
        for (int i = 0; i < N; ++i) {
            target_[i] = restBand();
            current_[i] = restBand();
        }
        clear();
    }
    void clear() noexcept {
        for (PeakHold& p : peakReductionDb_) p.value = 0.0f;
    }

    // Processing: in place.
    void process(StereoBlock /*block*/, int /*frames*/) noexcept {}

    // Peak dynamic reduction of one band since last taken (dB).
    float takePeakReductionDb(int index) noexcept { return peakReductionDb_[index].take(); }

protected:
    // {bell, 1000 Hz, 0 dB, Q 1, off, no dynamics}
    static EqBandSpec restBand() noexcept { return EqBandSpec{0, 0, 1000, 0, 1, 24, 0, 0}; }

    int channels_ = 2;
    double rateHz_ = 48000.0;
    EqBandSpec current_[N] = {};
    EqBandSpec target_[N] = {};
    PeakHold peakReductionDb_[N] = {};
};

}  // namespace qm
