/*
 * Runs a low or high cut as a cascade of second-order sections whose corner and wet share glide
 * towards targets. prepare() comes first, since it fixes the rate, the filter type and the glide
 * coefficients; set() then only moves targets, unless it snaps. process() advances both glides
 * piece by piece, redesigns the sections while the corner moves and blends the filtered signal
 * with the dry one during a fade. Once both glides have landed at full strength it takes a shorter
 * path without pieces or blending, and processPair() can run two such filters together.
 */
#include "engine/CutFilter.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "rack/dsp/BiquadCascade.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/OnePole.h"

namespace qm {

namespace {

// Section Qs of the Butterworth filter of order 2S, ascending: Q_k = 1 / (2 cos((2k - 1) pi / (4S))).
// Written out so every target designs the same sections.
constexpr double kSectionQ[CutFilter::kMaxSections][CutFilter::kMaxSections] = {
    {0.7071067811865475},
    {0.541196100146197, 1.3065629648763764},
    {0.5176380902050415, 0.7071067811865475, 1.9318516525781368},
    {0.5097955791041592, 0.6013448869350453, 0.8999762231364156, 2.5629154477415055}};

constexpr double kLowCutStartLog2 = 6.321928094887363;   // log2(80 Hz)
constexpr double kHighCutStartLog2 = 14.1357092861044;   // log2(18 kHz)
// A glide that covers a fraction of the remaining distance per step only creeps up on its target.
// These snaps end it on the exact value, which the equality tests in settledFull() and process()
// rely on.
constexpr double kCornerSnap = 0.0001;                   // log2 units (0.007 %)
constexpr float kGainSnap = 0.0001f;

int sectionsForSlope(float slopeDbPerOct) noexcept {
    if (slopeDbPerOct < 18.0f) return 1;
    if (slopeDbPerOct < 30.0f) return 2;
    if (slopeDbPerOct < 42.0f) return 3;
    return 4;  // also NaN: the steepest cut is still a valid filter
}

}  // namespace

void CutFilter::prepare(int channels, bool lowCut, double rateHz) noexcept {
    channels_ = std::clamp(channels, 1, 2);
    lowCut_ = lowCut;
    rateHz_ = rateHz;
    cornerCoeff_ = onePoleControlCoeff(0.060, rateHz);
    gainCoeff_ = onePoleControlCoeff(0.015, rateHz);
    sections_ = 2;
    cornerCurrent_ = cornerTarget_ = lowCut ? kLowCutStartLog2 : kHighCutStartLog2;
    gainCurrent_ = gainTarget_ = 0.0f;
    // design() reads the rate, the type, the section count and the coefficients' corner, so it has
    // to follow the assignments above.
    design(cornerCurrent_);
    clear();
}

void CutFilter::clear() noexcept {
    for (auto& section : state_)
        for (BiquadState& s : section) s.reset();
}

void CutFilter::design(double cornerLog2) noexcept {
    const double hz = std::exp2(cornerLog2);
    const int type = lowCut_ ? kBiquadHighPass : kBiquadLowPass;
    for (int i = 0; i < sections_; ++i)
        coeffs_[i] = designCookbookBiquad(type, rateHz_, hz, kSectionQ[sections_ - 1][i], 0.0);
}

void CutFilter::set(bool on, bool snap, float frequencyHz, float slopeDbPerOct) noexcept {
    // NaN lands on the lowest corner rather than in the coefficients.
    const double top = 0.45 * rateHz_;
    // At 48 kHz the upper limit is 21600 Hz, which keeps the corner below half the rate.
    const double f = frequencyHz > 20.0f ? std::min(static_cast<double>(frequencyHz), top) : 20.0;
    const double l = std::log2(f);
    const int count = sectionsForSlope(slopeDbPerOct);
    // Compared before sections_ is overwritten. Without the redesign below, a changed count would
    // run with Qs from another row, and with a settled corner process() would not correct that.
    const bool countChanged = count != sections_;
    sections_ = count;
    cornerTarget_ = l;
    const float gain = on ? 1.0f : 0.0f;
    if (!snap) {
        gainTarget_ = gain;
        if (countChanged) design(cornerCurrent_);  // states kept: a slope change does not restart the filter
        return;
    }
    cornerCurrent_ = l;
    gainCurrent_ = gainTarget_ = gain;
    design(l);
}

double CutFilter::cornerHz() const noexcept { return std::exp2(cornerCurrent_); }

void CutFilter::process(StereoBlock block, int frames) noexcept {
    // Testing the larger of the two lets a fade-in start from 0 and a fade-out run until it lands
    // on exactly 0. The corner does not glide while the filter is faded out.
    if (!(std::max(gainCurrent_, gainTarget_) > 0.0f) || frames < 1) return;  // faded out: state frozen
    const int channels = block.aliased() ? 1 : channels_;
    const BiquadCoeffs* coeffs[kMaxSections];
    BiquadState* states[kMaxSections];
    // Gathered once for the whole call: design() rewrites coeffs_ in place, so these pointers also
    // see the coefficients of later pieces.
    for (int i = 0; i < sections_; ++i) coeffs[i] = &coeffs_[i], states[i] = state_[i];
    if (settledFull()) {
        // Settled at full strength: no piece would change the filter or blend, so the block runs as one.
        float* x[2] = {block.left, channels > 1 ? block.right : nullptr};
        processBoundedCascade(sections_, coeffs, states, x, channels, frames);
        return;
    }
    for (int start = 0; start < frames; start += kControlPeriod) {
        // The last piece may be shorter but still advances the glides by a full step: 100 frames
        // run as 32, 32, 32 and 4, four steps.
        const int m = std::min(kControlPeriod, frames - start);
        if (cornerCurrent_ != cornerTarget_) {
            const double d = cornerTarget_ - cornerCurrent_;
            cornerCurrent_ = std::fabs(d) <= kCornerSnap ? cornerTarget_ : cornerCurrent_ + d * cornerCoeff_;
            design(cornerCurrent_);
        }
        const float g0 = gainCurrent_;
        float g1 = g0;
        if (gainCurrent_ != gainTarget_) {
            const float d = gainTarget_ - gainCurrent_;
            g1 = std::fabs(d) <= kGainSnap ? gainTarget_ : gainCurrent_ + d * gainCoeff_;
            gainCurrent_ = g1;
        }
        const bool full = g0 == 1.0f && g1 == 1.0f;
        float* x[2] = {block.left + start, channels > 1 ? block.right + start : nullptr};
        float dry[2][kControlPeriod];
        // The cascade works in place, so the dry samples must be saved before it runs.
        if (!full)
            for (int c = 0; c < channels; ++c) std::copy_n(x[c], m, dry[c]);
        processBoundedCascade(sections_, coeffs, states, x, channels, m);
        if (full) continue;
        for (int c = 0; c < channels; ++c) {
            for (int k = 1; k <= m; ++k) {
                // The blend in double, held to the float range: x and y of opposite signs near
                // full-scale floats would overflow their difference in float.
                const double in = dry[c][k - 1];
                // Counting k from 1 to m ends the ramp exactly on g1, where the next piece starts,
                // so the gain has no jump between pieces. From 0.5 to 0.6 over 32 frames, the
                // first sample gets 0.503125 and the last 0.6.
                const float g = g0 + (g1 - g0) * static_cast<float>(k) / static_cast<float>(m);
                const double out = in + g * (static_cast<double>(x[c][k - 1]) - in);
                x[c][k - 1] = static_cast<float>(std::clamp(out, -3.4028234663852886e38, 3.4028234663852886e38));
            }
        }
    }
}

void CutFilter::processPair(CutFilter& a, StereoBlock blockA, CutFilter& b, StereoBlock blockB, int frames) noexcept {
    const auto oneChannel = [](const CutFilter& f, StereoBlock block) { return block.aliased() || f.channels_ < 2; };
    // The two lanes share one section count and have no blend, hence the demands for equal counts
    // and full strength. Corners and cut types may differ, because each lane brings its own
    // coefficients.
    if (frames < 1 || !a.settledFull() || !b.settledFull() || a.sections_ != b.sections_ || !oneChannel(a, blockA) ||
        !oneChannel(b, blockB)) {
        a.process(blockA, frames);
        b.process(blockB, frames);
        return;
    }
    const BiquadCoeffs* coeffs[2][kMaxSections];
    BiquadState* states[2][kMaxSections];
    for (int i = 0; i < a.sections_; ++i) {
        coeffs[0][i] = &a.coeffs_[i], states[0][i] = a.state_[i];
        coeffs[1][i] = &b.coeffs_[i], states[1][i] = b.state_[i];
    }
    const BiquadCoeffs* const* laneCoeffs[2] = {coeffs[0], coeffs[1]};
    BiquadState* const* laneStates[2] = {states[0], states[1]};
    float* x[2] = {blockA.left, blockB.left};
    processBoundedCascadePair(a.sections_, laneCoeffs, laneStates, x, frames);
}

double CutFilter::magnitudeDb(double frequencyHz) const noexcept {
    if (!(gainCurrent_ > 0.0f)) return 0.0;
    double sumDb = 0.0;
    // Adding decibels equals multiplying the sections' magnitudes, which is enough while no dry
    // signal is mixed in.
    for (int i = 0; i < sections_; ++i) sumDb += coeffs_[i].magnitudeDb(rateHz_, frequencyHz);
    if (gainCurrent_ >= 1.0f) return sumDb;
    // Mid-fade: |1 - g + g H| needs H's phase, so the cascade is evaluated as a complex product.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequencyHz / rateHz_);
    const std::complex<double> z2 = z1 * z1;
    std::complex<double> h = 1.0;
    for (int i = 0; i < sections_; ++i) {
        const BiquadCoeffs& c = coeffs_[i];
        h *= (c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2);
    }
    const double g = gainCurrent_;
    // With g = 0.5 and H = i the blend is about -3 dB although H alone is 0 dB. With H = -1 it
    // cancels to 0, and the tiny addend keeps the logarithm finite at -6000 dB.
    return 20.0 * std::log10(std::abs((1.0 - g) + g * h) + 1e-300);
}

}  // namespace qm
