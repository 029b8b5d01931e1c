#include "rack/dsp/Saturator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"

namespace qm {

namespace {
struct CurveRow {
    float bias;
    float driveMultiplier;
};
constexpr CurveRow kCurves[3] = {{0.12f, 1.0f}, {0.0f, 0.85f}, {0.05f, 1.7f}};

// Air curve: r = (tanh(q) - tanh(0.24)) / 6 with q = 6 (p + 0.04), zero at p = 0; its slope at p = 0
// is 1 - tanh^2(0.24) = 0.944541, removed so only harmonics remain.
// tanh(0.24) / 6 = 0.0392493, taken from the same float expression as the run-time r so that r is
// exactly 0 for p = 0 (silence in, silence out).
constexpr float kAirOffset = tanhPade(6.0f * (0.0f + 0.04f)) * 0.16666667f;
static_assert(kAirOffset > 0.0392492f && kAirOffset < 0.0392494f);
constexpr float kAirHigh = 0.12741737f;        // (1 - tanh(0.24)) / 6
constexpr float kAirLow = -0.20591597f;        // (-1 - tanh(0.24)) / 6
constexpr float kAirSlope = 0.944541f;

// Input of the oversampled (wet) path only. Near the float limit the interpolators' overshoot
// (2 x the taps' sum at each stage) overflows to inf, and inf - inf in the decimator leaves NaN in the
// DC blocker for good; +600 dB is far above any real signal and keeps every stage finite. NaN enters
// as 0, so one bad sample cannot stay in the DC blocker or the air filters either. The dry path
// takes the sample as it is.
float wetInput(float x) noexcept { return wetPathSample(x); }

// The curve of type 2 or of the other two. Beyond |v| = 1e4 type 2 equals sign(v) to float precision;
// the guard keeps v^4 from overflowing to inf (which would return 0) on hostile input.
template <bool Curve2>
inline float shapeOf(float v) noexcept {
    if constexpr (!Curve2) {
        return tanhPade(v);
    } else {
        if (v > 1e4f) return 1.0f;
        if (v < -1e4f) return -1.0f;
        const float v2 = v * v;
        return v / std::sqrt(std::sqrt(1.0f + v2 * v2));
    }
}
}  // namespace

float Saturator::shape(int type, float v) noexcept { return type != 2 ? shapeOf<false>(v) : shapeOf<true>(v); }

void Saturator::setDrive(float drive) noexcept {
    const CurveRow& row = kCurves[type_];
    rawDrive = drive;
    bias = row.bias;
    effectiveDrive = std::clamp(drive * row.driveMultiplier, 0.2f, 6.0f);
    offset = shape(type_, bias * effectiveDrive);
    // d/dbias of shape(bias x drive): the shaper's gain for u is drive x 2.5 x shape', and norm x 0.4
    // cancels both, giving unit small-signal gain.
    const float slope = (shape(type_, (bias + 0.001f) * effectiveDrive) -
                         shape(type_, (bias - 0.001f) * effectiveDrive)) / 0.002f;
    norm = 1.0f / std::max(slope, 0.001f);
}

void Saturator::setType(int type) noexcept {
    const int t = std::clamp(type, 0, 2);
    if (t == type_) return;
    type_ = t;
    setDrive(rawDrive);
}

void Saturator::setTone(float hz) noexcept {
    const double oversampledRate = sampleRate_ * factor_;
    // Max then min: below about 4.3 kHz sample rate the bounds cross (0.35 fs < 1500 Hz) and the
    // upper one wins, where std::clamp would be undefined.
    const double tone = std::min(std::max(double(hz), 1500.0), 0.35 * sampleRate_);
    const double upper = std::min(0.45 * sampleRate_, 1.7 * tone);
    toneHz_ = static_cast<float>(tone);
    airHarmonicHz_ = static_cast<float>(upper);
    // Cookbook high pass with Q 0.7071: alpha = sin w / (2 x 0.7071), second-order Butterworth.
    airBand_ = designCookbookBiquad(kBiquadHighPass, oversampledRate, tone, 0.7071, 0.0);
    airHarmonic_ = designCookbookBiquad(kBiquadHighPass, oversampledRate, upper, 0.7071, 0.0);
}

void Saturator::prepare(int channels, bool light, double sampleRate) noexcept {
    sampleRate_ = sampleRate;
    channels_ = std::clamp(channels, 1, 2);
    light_ = light;
    factor_ = light ? 2 : 8;
    clearState();
    dcPole_ = static_cast<float>(std::exp(-2.0 * std::numbers::pi * 8.0 / sampleRate));  // 8 Hz high pass
    glideCoeff_ = onePoleControlCoeff(0.05, sampleRate, kChunkFrames);
    type_ = 0;
    mixCurrent = mixTarget = airCurrent = airTarget = 0.0f;
    setDrive(1.0f);
    setTone(3200.0f);
}

void Saturator::clearState() noexcept {
    for (int c = 0; c < 2; ++c) {
        up_[c].clear();
        down_[c].clear();
        up2_[c].clear();
        down2_[c].clear();
        dry_[c] = DryLine{};
        trim_[c] = TrimLine{};
        airBandState_[c].reset();
        airHarmonicState_[c].reset();
        dcPrevOut_[c] = dcPrevIn_[c] = 0.0f;
        silentFrames_[c] = 0;
    }
}

void Saturator::glide() noexcept {
    auto step = [this](float& current, float target) {
        if (current == target) return;
        if (std::fabs(target - current) <= 0.0001f) current = target;
        else current += (target - current) * glideCoeff_;
    };
    step(mixCurrent, mixTarget);
    step(airCurrent, airTarget);
}

float Saturator::wet(int ch, float u) noexcept {
    float w = 0.0f;
    if (mixCurrent > 0.0f) {
        const float v = effectiveDrive * (2.5f * u + bias);
        w += mixCurrent * ((shape(type_, v) - offset) * norm * 0.4f - u);
    }
    if (airCurrent > 0.0f) {
        const float p = airBandState_[ch].process(airBand_, u);
        const float q = 6.0f * (p + 0.04f);
        const float r = q > 4.97f ? kAirHigh : (q < -4.97f ? kAirLow : tanhPade(q) * 0.16666667f - kAirOffset);
        const float e = r - kAirSlope * p;
        w += 2.5f * airCurrent * airHarmonicState_[ch].process(airHarmonic_, e);
    }
    return w;
}

template <bool Mix, bool Air, bool Curve2>
void Saturator::wetFramesWith(int ch, const float u[8], float w[8]) noexcept {
    const float drive = effectiveDrive, curveBias = bias, curveOffset = offset, curveNorm = norm;
    const float mix = mixCurrent, air = airCurrent;
    BiquadState band = airBandState_[ch], harmonic = airHarmonicState_[ch];
    for (int k = 0; k < 8; ++k) {
        float x = 0.0f;
        if constexpr (Mix) {
            const float v = drive * (2.5f * u[k] + curveBias);
            x += mix * ((shapeOf<Curve2>(v) - curveOffset) * curveNorm * 0.4f - u[k]);
        }
        if constexpr (Air) {
            const float p = band.process(airBand_, u[k]);
            const float q = 6.0f * (p + 0.04f);
            const float r = q > 4.97f ? kAirHigh : (q < -4.97f ? kAirLow : tanhPade(q) * 0.16666667f - kAirOffset);
            const float e = r - kAirSlope * p;
            x += 2.5f * air * harmonic.process(airHarmonic_, e);
        }
        w[k] = x;
    }
    airBandState_[ch] = band;
    airHarmonicState_[ch] = harmonic;
}

void Saturator::wetFrames(int ch, const float u[8], float w[8]) noexcept {
    const bool mix = mixCurrent > 0.0f, air = airCurrent > 0.0f, curve2 = type_ == 2;
    if (mix && air)
        curve2 ? wetFramesWith<true, true, true>(ch, u, w) : wetFramesWith<true, true, false>(ch, u, w);
    else if (mix)
        curve2 ? wetFramesWith<true, false, true>(ch, u, w) : wetFramesWith<true, false, false>(ch, u, w);
    else if (air)
        wetFramesWith<false, true, false>(ch, u, w);
    else
        wetFramesWith<false, false, false>(ch, u, w);
}

float Saturator::finish(int ch, float x, float d) noexcept {
    const float y = dcPole_ * dcPrevOut_[ch] + d - dcPrevIn_[ch];
    dcPrevIn_[ch] = d;
    dcPrevOut_[ch] = y;
    DryLine& dl = dry_[ch];
    dl.ring[dl.index] = x;
    dl.index = (dl.index + 1) & 63;
    return y + dl.ring[(dl.index - (kLatencyFrames + 1)) & 63];
}

template <class FrameFn>
void Saturator::runChunks(StereoBlock& block, int frames, FrameFn&& frame) noexcept {
    // One channel passed twice is one channel: processing it twice would saturate it twice.
    const int channels = block.aliased() ? 1 : channels_;
    for (int start = 0; start < frames; start += kChunkFrames) {
        const int n = std::min(kChunkFrames, frames - start);
        glide();
        const bool isQuiet = quiet();
        for (int ch = 0; ch < channels; ++ch) {
            float* x = block.channel(ch) + start;
            for (int i = 0; i < n; ++i) x[i] = finish(ch, x[i], frame(ch, x[i], isQuiet));
        }
    }
}

void Saturator::process(StereoBlock& block, int frames) noexcept {
    if (light_) {
        process2x(block, frames);
        return;
    }
    runChunks(block, frames, [this](int ch, float x, bool isQuiet) {
        float u[8], w[8] = {};
        up_[ch].process(wetInput(x), u);  // its histories must be current when the wet path wakes
        if (!isQuiet) {
            wetFrames(ch, u, w);
            silentFrames_[ch] = 0;
        } else if (silentFrames_[ch] >= kDrainFrames) {
            return 0.0f;  // what the drained decimator returns, without its products
        } else {
            ++silentFrames_[ch];
        }
        return down_[ch].process(w);
    });
}

void Saturator::process2x(StereoBlock& block, int frames) noexcept {
    runChunks(block, frames, [this](int ch, float x, bool isQuiet) {
        up2_[ch].push(wetInput(x));
        float we = 0.0f, wf = 0.0f;
        bool drained = false;
        if (!isQuiet) {  // in quiet chunks the interpolating sum is skipped, the history kept
            we = wet(ch, up2_[ch].interpolated());
            wf = wet(ch, up2_[ch].delayed());
            silentFrames_[ch] = 0;
        } else if (silentFrames_[ch] >= kDrainFrames) {
            drained = true;
        } else {
            ++silentFrames_[ch];
        }
        // 31 frames through the 2x pair plus 8 here make the same 39 as the 8x path.
        TrimLine& t = trim_[ch];
        t.ring[t.index] = drained ? 0.0f : down2_[ch].process(we, wf);
        t.index = (t.index + 1) & 15;
        return t.ring[(t.index - 9) & 15];
    });
}

}  // namespace qm
