#include "rack/MicEq.h"

#include <algorithm>
#include <cmath>
#include "rack/dsp/BiquadCascade.h"
#include "rack/dsp/Constants.h"

namespace qm::suite {

namespace {

using constants::kButterworthQ;

constexpr int kControlFrames = 32;

float automaticLowCutHz(float pitchHz) noexcept {
    return pitchHz > 0.0f ? std::clamp(0.75f * pitchHz, 60.0f, 180.0f) : 80.0f;
}

// A non-finite sample enters the filters as 0, so one NaN cannot poison their states.
inline float finiteOrZero(float x) noexcept {
    return std::isfinite(x) ? x : 0.0f;
}

}  // namespace

void MicEq::prepare(double sampleRateHz) noexcept {
    sampleRateHz_ = sampleRateHz;
    ramp.setFadeSeconds(0.015, sampleRateHz);
    smoothing_ = static_cast<float>(1.0 - std::exp(-1.0 / ((sampleRateHz / kControlFrames) * 0.025)));
    current_[kGain] = target_[kGain] = 1.0f;
    for (int v = kProximity; v <= kAir; ++v) current_[v] = target_[v] = 0.0f;
    current_[kLowCut] = target_[kLowCut] = static_cast<float>(std::log2(20.0));
    lowCutActive_ = false;
    design();
    reset();
}

void MicEq::reset() noexcept {
    for (auto& stage : states_)
        for (auto& s : stage) s.reset();
}

float MicEq::lowCutInUseHz() const noexcept {
    return autoCut_ ? automaticLowCutHz(voicePitchHz_) : manualLowCutHz_;
}

float MicEq::targetLowCutLog2() const noexcept {
    return static_cast<float>(std::log2(static_cast<double>(lowCutInUseHz())));
}

void MicEq::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    using namespace suite_index;
    const bool fullyOff = !(ramp.current > 0.0f) && !(ramp.target > 0.0f);
    ramp.target = enabled ? 1.0f : 0.0f;
    target_[kGain] = static_cast<float>(std::pow(10.0, s[kMicGain] / 20.0));
    target_[kProximity] = s[kMicProx];
    target_[kLowMid] = s[kMicMud];
    target_[kPresence] = s[kMicPres];
    target_[kAir] = s[kMicAir];
    manualLowCutHz_ = s[kMicHpf];
    autoCut_ = s.on(kMicAutocut);
    target_[kLowCut] = targetLowCutLog2();
    if (fullyOff && enabled) {
        for (int v = 0; v < kValues; ++v) current_[v] = target_[v];
        design();
        reset();
    }
}

void MicEq::setVoicePitch(float pitchHz) noexcept {
    voicePitchHz_ = pitchHz;
    if (autoCut_) target_[kLowCut] = targetLowCutLog2();
}

void MicEq::design() noexcept {
    const double fc = std::exp2(static_cast<double>(current_[kLowCut]));
    const bool active = fc > 20.5;
    if (active && !lowCutActive_) {
        for (auto& s : states_[0]) s.reset();
    }
    lowCutActive_ = active;
    // designCookbookBiquad limits the corner to 5 Hz .. 0.4995 fs, as this stage wants.
    filters_[0] = designCookbookBiquad(kBiquadHighPass, sampleRateHz_, fc, kButterworthQ, 0.0);
    filters_[1] = designBiquad(kBiquadLowShelf, sampleRateHz_, 160.0, 0.7, current_[kProximity], grids_);
    filters_[2] = designBiquad(kBiquadPeak, sampleRateHz_, 320.0, 0.9, current_[kLowMid], grids_);
    filters_[3] = designBiquad(kBiquadPeak, sampleRateHz_, 4200.0, 0.7, current_[kPresence], grids_);
    filters_[4] = designBiquad(kBiquadHighShelf, sampleRateHz_, std::min(0.42 * sampleRateHz_, 11000.0), 0.7,
                               current_[kAir], grids_);
}

bool MicEq::passesUnchanged(int channels) const noexcept {
    // A section with b0 = 1, b1 = a1, b2 = a2 and zero states gives y = x and keeps its states at 0.
    for (int f = lowCutActive_ ? 0 : 1; f < kStages; ++f) {
        const BiquadCoeffs& q = filters_[f];
        if (!(q.b0 == 1.0 && q.b1 == q.a1 && q.b2 == q.a2)) return false;
        for (int c = 0; c < channels; ++c)
            if (states_[f][c].s1 != 0.0 || states_[f][c].s2 != 0.0) return false;
    }
    return true;
}

double MicEq::magnitudeDb(double frequencyHz) const noexcept {
    double db = 20.0 * std::log10(std::max(static_cast<double>(current_[kGain]), 1e-30));
    for (int k = lowCutActive_ ? 0 : 1; k < kStages; ++k) db += filters_[k].magnitudeDb(sampleRateHz_, frequencyHz);
    return db;
}

// One control-rate step of a value toward its target; true when it moved.
bool MicEq::glide(int v, float tolerance) noexcept {
    if (current_[v] == target_[v]) return false;
    if (std::fabs(target_[v] - current_[v]) <= tolerance) current_[v] = target_[v];
    else current_[v] += (target_[v] - current_[v]) * smoothing_;
    return true;
}

void MicEq::process(StereoBlock block, int frames) noexcept {
    if (frames <= 0 || !ramp.live()) return;
    const ActivityRamp::Span span = ramp.advance(frames);
    const int channels = block.aliased() ? 1 : 2;
    for (int start = 0; start < frames; start += kControlFrames) {
        const int m = std::min(kControlFrames, frames - start);
        const float gain0 = current_[kGain];
        bool bandsMoving = false;
        for (int v = kProximity; v <= kAir; ++v) bandsMoving = bandsMoving || current_[v] != target_[v];
        glide(kGain, 1e-6f);
        for (int v = kProximity; v <= kAir; ++v) glide(v, 0.001f);
        const bool lowCutMoved = glide(kLowCut, 0.0001f);
        if (lowCutMoved || bandsMoving) design();
        // Within a control block the gain moves linearly; the filters hold their new design.
        const float gain1 = current_[kGain];
        if (gain0 == 1.0f && gain1 == 1.0f && passesUnchanged(channels)) {
            // Unit gain through stages at rest that pass their input as it is: y is the input.
            for (int c = 0; c < channels; ++c) {
                float* x = block.channel(c) + start;
                for (int k = 0; k < m; ++k) x[k] = ActivityRamp::mix(x[k], finiteOrZero(x[k]), span.weight(start + k));
            }
            continue;
        }
        // The gained input of both channels, then the stages as one cascade over the control block
        // (both channels side by side, the same bits as stage after stage frame by frame).
        float y[2][kControlFrames];
        for (int k = 0; k < m; ++k) {
            const float gain = gain0 + (gain1 - gain0) * static_cast<float>(k + 1) / static_cast<float>(m);
            for (int c = 0; c < channels; ++c) y[c][k] = gain * finiteOrZero(block.channel(c)[start + k]);
        }
        const int first = lowCutActive_ ? 0 : 1;
        const BiquadCoeffs* coeffs[kStages];
        BiquadState* states[kStages];
        for (int f = first; f < kStages; ++f) coeffs[f - first] = &filters_[f], states[f - first] = states_[f];
        float* const pieces[2] = {y[0], y[1]};
        processBoundedCascade(kStages - first, coeffs, states, pieces, channels, m);
        for (int c = 0; c < channels; ++c) {
            float* x = block.channel(c) + start;
            for (int k = 0; k < m; ++k) x[k] = ActivityRamp::mix(x[k], y[c][k], span.weight(start + k));
        }
    }
}

}  // namespace qm::suite
