#include "rack/GrainShifter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "rack/dsp/FloatRange.h"
#include "rack/dsp/Rounding.h"

namespace qm::suite {

void GrainShifter::prepare(int lookAhead, int longestPeriod, double sampleRateHz) {
    sampleRate_ = sampleRateHz;
    preparedLookAhead_ = std::max(lookAhead, 0);
    longestPeriod_ = std::max(longestPeriod, 1);
    shortestPeriod_ = std::max(8, static_cast<int>(std::floor(std::clamp(sampleRateHz / 1200.0, 0.0, 1e6))));
    const long needed = 2L * (preparedLookAhead_ + 6L * longestPeriod_) + 576L;
    int size = 1024;
    while (size < needed) size *= 2;
    mask_ = size - 1;
    const auto n = static_cast<std::size_t>(size);
    inLeft_.assign(n, 0.0f);
    inRight_.assign(n, 0.0f);
    outLeft_.assign(n, 0.0);
    outRight_.assign(n, 0.0);
    weight_.assign(n, 0.0);
    futureReads_ = 0;
    lookAhead_ = preparedLookAhead_;
    unvoicedPeriod_ = std::max(16, nearestInt(sampleRateHz * 0.01));
    reset();
}

void GrainShifter::reset() noexcept {
    std::fill(inLeft_.begin(), inLeft_.end(), 0.0f);
    std::fill(inRight_.begin(), inRight_.end(), 0.0f);
    std::fill(outLeft_.begin(), outLeft_.end(), 0.0);
    std::fill(outRight_.begin(), outRight_.end(), 0.0);
    std::fill(weight_.begin(), weight_.end(), 0.0);
    writeCount_ = 0;
    outputHeld_ = false;
    restartTimeLine();
}

void GrainShifter::setLookAhead(int frames) noexcept {
    lookAhead_ = std::clamp(frames, 0, preparedLookAhead_);
    // Without look-ahead every grain reads the past: short unvoiced grains keep that delay small.
    unvoicedPeriod_ = std::max(16, nearestInt(sampleRate_ * (lookAhead_ == 0 ? 0.0025 : 0.01)));
    restartTimeLine();
}

void GrainShifter::restartTimeLine() noexcept {
    synthesisTime_ = writeCount_ - lookAhead_;
    nextMark_ = static_cast<double>(synthesisTime_);
    markCount_ = markHead_ = 0;
    offset_ = lastVoicedOffset_ = 0.0;
    if (outputHeld_) {
        std::fill(outLeft_.begin(), outLeft_.end(), 0.0);
        std::fill(outRight_.begin(), outRight_.end(), 0.0);
        std::fill(weight_.begin(), weight_.end(), 0.0);
    }
    outputHeld_ = false;
}

namespace {
// x, or 0 where x is not finite; an integer test of the exponent, so the loop vectorises (a float
// comparison may trap and stays a branch).
void ringCopyFinite(const float* in, float* out, int n) noexcept {
    for (int i = 0; i < n; ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(in[i]);
        out[i] = (bits & 0x7f800000u) == 0x7f800000u ? 0.0f : in[i];
    }
}
}  // namespace

void GrainShifter::write(const float* left, const float* right, int frames) noexcept {
    if (frames <= 0) return;
    // In pieces that end where the ring wraps.
    for (int i = 0; i < frames;) {
        const auto idx = static_cast<int>((writeCount_ + i) & mask_);
        const int n = std::min(frames - i, mask_ + 1 - idx);
        ringCopyFinite(left + i, inLeft_.data() + idx, n);
        ringCopyFinite(right + i, inRight_.data() + idx, n);
        i += n;
    }
    writeCount_ += frames;
}

double GrainShifter::inputEnergy(std::int64_t start, int frames, bool mono) const noexcept {
    double sum = 0.0;
    for (int i = 0; i < frames; ++i) {
        const auto idx = static_cast<std::size_t>((start + i) & mask_);
        const double l = inLeft_[idx];
        sum += l * l;
        if (!mono) {
            const double r = inRight_[idx];
            sum += r * r;
        }
    }
    return sum;
}

void GrainShifter::process(float* outLeft, float* outRight, int frames, float periodSamples, float ratio, float formant) noexcept {
    if (frames <= 0) return;
    const std::int64_t t0 = synthesisTime_;
    const bool mono = outRight == nullptr;

    const bool voiced = periodSamples > 0.0f && periodSamples <= static_cast<float>(longestPeriod_);
    const double d = voiced ? std::max(static_cast<double>(periodSamples), static_cast<double>(shortestPeriod_))
                            : static_cast<double>(unvoicedPeriod_);
    const double r = voiced && ratio > 0.0f ? std::clamp(static_cast<double>(ratio), 0.5, 4.0) : 1.0;
    int length = nearestInt(2.0 * d);
    if (length < 5) length = 4;
    const int half = length / 2;
    const double c = formant >= 0.5f ? std::min(static_cast<double>(formant), 2.0) : 0.5;  // NaN reads as 0.5
    double g = std::min(static_cast<double>(lookAhead_ - half) - half * std::max(c, 1.0) - 1.0, 0.0);
    if (voiced) lastVoicedOffset_ = g;
    else g = std::min(g, lastVoicedOffset_);

    const double end = static_cast<double>(t0 + frames);
    while (nextMark_ - half < end) {
        const double h = nextMark_;
        // The centre never passes u = h + g: a later one would read input not yet written.
        const double centre = std::min(placeMark(h, g, d, voiced, r, c), h + g);
        addGrain(h, centre, length, half, c, mono);
        nextMark_ = h + d / r;
    }

    for (int i = 0; i < frames; ++i) {
        const auto idx = static_cast<std::size_t>((t0 + i) & mask_);
        const double w = weight_[idx];
        const double norm = w > 0.05 ? 1.0 / w : (w > 0.0 ? 20.0 : 0.0);
        outLeft[i] = toStorableFloat(outLeft_[idx] * norm);
        outLeft_[idx] = 0.0;
        if (!mono) outRight[i] = toStorableFloat(outRight_[idx] * norm);
        outRight_[idx] = 0.0;
        weight_[idx] = 0.0;
    }
    synthesisTime_ += frames;
    outputHeld_ = true;
}

// Centre of the input grain for the output mark h. Unvoiced: the offset eases half-way to g per grain.
// Unshifted: the offset in force (at most g). Shifted: the latest analysis mark at or before u = h + g,
// marks spaced d apart, so marks are repeated (ratio > 1) or skipped (ratio < 1).
double GrainShifter::placeMark(double h, double g, double d, bool voiced, double ratio, double formant) noexcept {
    if (!voiced) {
        offset_ += (g - offset_) * 0.5;
        if (std::fabs(offset_ - g) < 0.5) offset_ = g;
        marks_[0] = h + offset_;
        markHead_ = 0;
        markCount_ = 1;
        return h + offset_;
    }
    if (std::fabs(ratio - 1.0) < 1e-5 && std::fabs(formant - 1.0) < 1e-5) {
        offset_ = std::min(offset_, g);
        return h + offset_;
    }

    const double u = h + g;
    const auto at = [this](int i) -> double& { return marks_[(markHead_ + i) % kMarkCapacity]; };
    const auto push = [&](double m) {
        if (markCount_ == kMarkCapacity) {
            markHead_ = (markHead_ + 1) % kMarkCapacity;
            --markCount_;
        }
        at(markCount_++) = m;
    };
    if (markCount_ == 0) push(u);
    // Marks more than the queue's capacity behind u would be overwritten anyway: jump over them, so
    // a long unshifted stretch costs no burst of marks.
    const double behind = (u - at(markCount_ - 1)) / d;
    if (behind > kMarkCapacity) {
        const double restart = at(markCount_ - 1) + (std::floor(behind) - kMarkCapacity) * d;
        markCount_ = markHead_ = 0;
        push(restart);
    }
    while (at(markCount_ - 1) < u) push(at(markCount_ - 1) + d);

    double centre = at(0);
    for (int i = markCount_ - 1; i >= 0; --i) {
        if (at(i) <= u + 1e-9) {
            centre = at(i);
            break;
        }
    }
    offset_ = std::min(centre - h, g);
    while (markCount_ > 2 && at(0) < u - 2.0 * d) {
        markHead_ = (markHead_ + 1) % kMarkCapacity;
        --markCount_;
    }
    return centre;
}

// Adds one Hann-windowed grain of `length` samples starting at round(h) - half, skipping samples
// already produced. The window runs as a rotation (two cosines per grain, not one per sample).
void GrainShifter::addGrain(double h, double centre, int length, int half, double formant, bool mono) noexcept {
    const std::int64_t start = static_cast<std::int64_t>(std::round(h)) - half;
    const int first = static_cast<int>(std::clamp<std::int64_t>(synthesisTime_ - start, 0, length));
    if (first >= length) return;

    const double theta = 2.0 * std::numbers::pi / length;
    const double twoCos = 2.0 * std::cos(theta);
    double cosNow = std::cos(theta * (first + 0.5));
    double cosPrev = std::cos(theta * (first - 0.5));

    if (std::fabs(formant - 1.0) < 1e-5) {
        const std::int64_t source = static_cast<std::int64_t>(std::round(centre)) - half;
        const std::int64_t lastRead = source + length - 1;
        if (lastRead >= writeCount_) futureReads_ += lastRead - std::max(writeCount_, source + first) + 1;
        for (int k = first; k < length; ++k) {
            const double w = 0.5 - 0.5 * cosNow;
            const auto out = static_cast<std::size_t>((start + k) & mask_);
            const auto in = static_cast<std::size_t>((source + k) & mask_);
            outLeft_[out] += w * inLeft_[in];
            if (!mono) outRight_[out] += w * inRight_[in];
            weight_[out] += w;
            const double next = twoCos * cosNow - cosPrev;
            cosPrev = cosNow;
            cosNow = next;
        }
        return;
    }

    // Stretched read for the formant: 4-point Catmull-Rom around centre + (k - half) x formant. The top
    // tap is held below the write count (it can reach it only at the grain's silent tail).
    const std::int64_t newest = writeCount_ - 1;
    for (int k = first; k < length; ++k) {
        const double w = 0.5 - 0.5 * cosNow;
        const double x = centre + (k - half) * formant;
        const double base = std::floor(x);
        const double t = x - base;
        const auto i = static_cast<std::int64_t>(base);
        std::size_t tap[4];
        for (int j = 0; j < 4; ++j) tap[j] = static_cast<std::size_t>(std::min(i - 1 + j, newest) & mask_);
        const auto interpolate = [t, &tap](const std::vector<float>& ring) {
            const double p0 = ring[tap[0]], p1 = ring[tap[1]], p2 = ring[tap[2]], p3 = ring[tap[3]];
            return p1 + 0.5 * t * (p2 - p0 + t * (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3 + t * (3.0 * (p1 - p2) + p3 - p0)));
        };
        const auto out = static_cast<std::size_t>((start + k) & mask_);
        outLeft_[out] += w * interpolate(inLeft_);
        if (!mono) outRight_[out] += w * interpolate(inRight_);
        weight_[out] += w;
        const double next = twoCos * cosNow - cosPrev;
        cosPrev = cosNow;
        cosNow = next;
    }
}

}  // namespace qm::suite
