/*
 * Merges a block's stored EQ with live requests into one flat array of band entries, then turns a
 * single band into filter coefficients. Entries 0 to 7 take the tone amount and the per-band
 * offsets and overrides, while the tone bands follow only the tone amount and the ring-notch
 * switch. Offsets and overrides come first and clamps last, so a request cannot push an entry out
 * of range. Nothing is kept between calls.
 */
#include "engine/EqBandResolution.h"

#include <algorithm>
#include <cmath>


namespace qm {

namespace {

constexpr float kBandTop = kEqBandTopHz;
constexpr float kMaxDepthDb = 40.0f;
constexpr float kMaxThresholdDb = 100.0f;

}  // namespace

// NaN fails type == type and becomes 0; std::clamp alone would hand it back unchanged.
float clampedEqType(float type) noexcept { return type == type ? std::clamp(type, -1.0f, 16.0f) : 0.0f; }

int eqTypeCode(float type) noexcept { return static_cast<int>(clampedEqType(type)); }

void resolveEqBands(const ChainSettings& block, const DesignRequest& request, const EqRequest& eq, double rateHz,
                    EqBandSpec out[kResolvedEqBands]) noexcept {
    for (int i = 0; i < kResolvedEqBands; ++i) out[i] = EqBandSpec{0, 0, 1000, 0, 0.7f, 24, 0, 0};

    // Gains may scale up to 1.5, but dynamic depth stops at the designed amount: at 1.2 a 3 dB
    // gain becomes 3.6 dB while a 3 dB depth stays 3 dB.
    const float v = std::clamp(request.toneAmount, 0.0f, 1.5f);
    const float a = std::min(v, 1.0f);
    // At 44.1 kHz this is 19845 Hz; at 48 kHz the 20 kHz cap wins over 21600 Hz.
    const float top = static_cast<float>(std::min(0.45 * rateHz, static_cast<double>(kBandTop)));

    for (int j = 0; j < EqRequest::kBands; ++j) {
        const EqBandSpec d = block.eqBand(cs::kBandLowCut + cs::kEqBandStride * j);
        EqBandSpec& e = out[j];
        const float freqScale = std::exp2(std::clamp(eq.freqOffset[j], -4.0f, 4.0f));
        e.frequencyHz = d.frequencyHz * freqScale;
        e.slopeDbPerOct = d.slopeDbPerOct;
        e.dynamicThresholdDb = d.dynamicThresholdDb;
        const int choice = eq.bandType[j];
        if (j == kResolvedLowCut || j == kResolvedHighCut) {
            e.on = d.on;
            e.type = j == kResolvedLowCut ? 3.0f : 4.0f;
            // Choices 1 to 4 give 12, 24, 36 and 48 dB/oct; any other value keeps the designed
            // slope.
            if (choice >= 1 && choice <= 4) e.slopeDbPerOct = 12.0f * static_cast<float>(choice);
            e.gainDb = 0.0f;
            e.q = d.q;
            e.dynamicDepthDb = 0.0f;
        } else {
            // Only the designed gain scales with the tone amount: 4 dB at 1.5 with an offset of -2
            // gives 4 dB.
            e.gainDb = v * d.gainDb + (j == 6 ? request.airDb : 0.0f) + eq.gainOffset[j];
            static constexpr float kChoiceType[5] = {0, 0, 1, 2, kEqNarrowCut};  // "Bell", shelves, "Notch"
            e.type = choice >= 1 && choice <= 4 ? kChoiceType[choice] : d.type;
            const bool narrow = eqTypeCode(e.type) == kEqNarrowCut;
            e.dynamicDepthDb = eq.dynMode[j] != 0 || narrow ? 0.0f : a * d.dynamicDepthDb;
            // The stored on flag is not consulted here: a band is on when it has something to do,
            // and a narrow cut counts even at 0 dB gain.
            e.on = std::fabs(e.gainDb) > 0.01f || e.dynamicDepthDb > 0.01f || narrow ? 1.0f : 0.0f;
            e.q = d.q * std::exp2(std::clamp(eq.qOffset[j], -3.0f, 3.0f));
        }
        // Comes after the automatic choice so that it overrides it, for the cuts too; values other
        // than 1 and 2 leave it alone.
        if (eq.bandOn[j] == 1) e.on = 1.0f;
        if (eq.bandOn[j] == 2) e.on = 0.0f;

        e.frequencyHz = std::clamp(e.frequencyHz, kEqBandLowestHz, top);
        e.gainDb = std::clamp(e.gainDb, -kEqBandMaxGainDb, kEqBandMaxGainDb);
        e.q = std::clamp(e.q, kEqBandMinQ, kEqBandMaxQ);
        e.slopeDbPerOct = std::clamp(e.slopeDbPerOct, kEqCutMinSlope, kEqCutMaxSlope);
        e.dynamicDepthDb = std::clamp(e.dynamicDepthDb, 0.0f, kMaxDepthDb);
        e.dynamicThresholdDb = std::clamp(e.dynamicThresholdDb, -kMaxThresholdDb, kMaxThresholdDb);
    }

    const bool ringNotches = request.ringNotches != 0;
    // Unlike top, this has no 20 kHz cap: at 96 kHz it is 43200 Hz.
    const float toneTop = static_cast<float>(0.45 * rateHz);
    for (int k = 0; k < cs::kToneBandCount; ++k) {
        const EqBandSpec d = block.eqBand(cs::kToneBands + cs::kEqBandStride * k);
        EqBandSpec& e = out[kResolvedToneFirst + k];
        e = d;
        // Tone bands scale less far than the others: at an amount of 1.5, 4 dB becomes 5 dB, not
        // 6.
        const float g = std::min(v, 1.25f) * d.gainDb;
        e.gainDb = std::clamp(g, -kEqBandMaxGainDb, kEqBandMaxGainDb);
        e.on = ringNotches && std::fabs(g) >= 0.05f ? d.on : 0.0f;
        e.frequencyHz = std::clamp(d.frequencyHz, 20.0f, toneTop);
        // Held to what a filter can be built from; a designed tone band is well inside these.
        e.type = clampedEqType(e.type);
        e.q = std::clamp(e.q, kEqBandMinQ, kEqBandMaxQ);
        e.slopeDbPerOct = std::clamp(e.slopeDbPerOct, 0.0f, 48.0f);
        e.dynamicDepthDb = std::clamp(e.dynamicDepthDb, 0.0f, kMaxDepthDb);
        e.dynamicThresholdDb = std::clamp(e.dynamicThresholdDb, -kMaxThresholdDb, kMaxThresholdDb);
    }
}

bool designBandBiquad(const EqBandSpec& band, double rateHz, FitGridCache& grids, BiquadCoeffs& out) noexcept {
    // The comparisons are negated so that a NaN flag or gain also returns false.
    if (!(band.on >= 0.5f) || !(std::fabs(band.gainDb) >= 0.001f)) return false;
    const int t = eqTypeCode(band.type);
    const int type = t == 1 ? kBiquadLowShelf : (t == 2 ? kBiquadHighShelf : kBiquadPeak);
    // The clamps of the resolved entries, so a designed band and its unmoved resolved entry agree.
    const double top = std::min(0.45 * rateHz, static_cast<double>(kBandTop));
    const double hz = std::clamp(static_cast<double>(band.frequencyHz), 20.0, top);
    const double q = std::clamp(band.q, kEqBandMinQ, kEqBandMaxQ);
    const double gainDb = std::clamp(band.gainDb, -kEqBandMaxGainDb, kEqBandMaxGainDb);
    out = designBiquad(type, rateHz, hz, q, gainDb, grids);
    return true;
}

}  // namespace qm
