#pragma once
// The wet-path band limit of the modulation effects (doubler, chorus, widener): a second-order
// high-pass at the low cut and a low-pass at min(0.45 fs, high cut), both Q 1/sqrt(2), whose corner
// frequencies glide geometrically once per 32-frame control tick; plus the snapping one-pole glide
// those modules use for their settings.
#include <algorithm>
#include <cmath>

#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/OnePole.h"

namespace qm {

// One control-rate glide step: value moves toward target by coeff and lands on it once within snap.
inline float glideSnap(float value, float target, float coeff, float snap) noexcept {
    value += (target - value) * coeff;
    return std::fabs(target - value) < snap ? target : value;
}

// A setting's present value and the value it glides toward.
struct GlidedValue {
    float current = 0.0f, target = 0.0f;
    void glide(float coeff, float snap) noexcept { current = glideSnap(current, target, coeff, snap); }
};

struct BandLimit {
    static constexpr double kQ = 0.70710678118654752;

    double sampleRate = 48000.0;
    float lowCurrent = -1.0f, lowTarget = 120.0f;
    float highCurrent = -1.0f, highTarget = 12000.0f;
    float coeff = 1.0f;  // geometric glide per tick, 8 ms time constant
    BiquadCoeffs highPass, lowPass;

    // Lifecycle: the glide coefficient; both currents unset (-1) so the next snap designs the filters.
    void prepare(double sampleRateHz) noexcept {
        sampleRate = sampleRateHz;
        coeff = onePoleControlCoeff(0.008, sampleRateHz);
        lowCurrent = highCurrent = -1.0f;
    }

    void setTargets(float lowHz, float highHz) noexcept {
        lowTarget = lowHz;
        highTarget = highHz;
    }

    // Currents take their targets at once; the filters are redesigned when either changed.
    void snap() noexcept {
        if (lowCurrent == lowTarget && highCurrent == highTarget) return;
        lowCurrent = lowTarget;
        highCurrent = highTarget;
        design();
    }

    // One control tick of the geometric glide; redesigns and returns true when a frequency moved.
    bool glide() noexcept {
        const bool moved = lowCurrent != lowTarget || highCurrent != highTarget;
        if (!moved) return false;
        lowCurrent = glideOne(lowCurrent, lowTarget);
        highCurrent = glideOne(highCurrent, highTarget);
        design();
        return true;
    }

    void design() noexcept {
        highPass = designCookbookBiquad(kBiquadHighPass, sampleRate, lowCurrent, kQ, 0.0);
        lowPass = designCookbookBiquad(kBiquadLowPass, sampleRate, std::min(0.45 * sampleRate, double(highCurrent)), kQ,
                                       0.0);
    }

    // x through the high-pass, then (rounded to float) the low-pass.
    float process(BiquadState& hp, BiquadState& lp, float x) const noexcept {
        return lp.processBounded(lowPass, hp.processBounded(highPass, x));
    }

private:
    float glideOne(float current, float target) const noexcept {
        if (current == target) return current;
        if (current > 0.0f && target > 0.0f) {
            const double octaves = std::log2(double(target) / double(current));
            if (std::fabs(octaves) >= 0.003) return float(current * std::exp2(coeff * octaves));
        }
        return target;
    }
};

}  // namespace qm
