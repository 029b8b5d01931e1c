#include "engine/DeClip.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rack/dsp/Rounding.h"

namespace qm {

void DeClip::prepare(int channels, double sampleRate) {
    channels_ = std::clamp(channels, 0, kMaxChannels);
    // 3 ms: long enough to look back over runs of a few milliseconds, short enough for tracking.
    window_ = std::max(16, nearestInt(0.003 * sampleRate));
    ringSize_ = window_ + kRingExtra;
    for (Channel& ch : state_) ch.ring.assign(static_cast<std::size_t>(ringSize_), 0.0f);
    clear();
}

void DeClip::clear() noexcept {
    for (Channel& ch : state_) {
        std::fill(ch.ring.begin(), ch.ring.end(), 0.0f);
        ch.write = 0;
        ch.runLength = 0;
        ch.runSign = 0;
        ch.countdown = -1;
        ch.pendingLength = 0;
    }
    repairCount_ = 0;
}

int DeClip::takeRepairCount() noexcept {
    const int n = repairCount_;
    repairCount_ = 0;
    return n;
}

void DeClip::process(float* const* channels, int frames) noexcept {
    const float clip = clipLevel;
    if (!(clip > 0.0f) || ringSize_ == 0 || frames <= 0) return;
    for (int c = 0; c < channels_; ++c) processChannel(state_[c], channels[c], frames, clip);
}

void DeClip::processChannel(Channel& ch, float* x, int frames, float clip) noexcept {
    float* const ring = ch.ring.data();
    const int r = ringSize_;
    const int maxRepairLength = window_ - 10;
    for (int i = 0; i < frames; ++i) {
        const float in = x[i];
        ring[ch.write] = in;

        const bool above = std::fabs(in) >= clip;  // false for NaN
        const std::uint8_t sign = in >= 0.0f ? 1 : 0;
        if (ch.runLength > 0) {
            if (above && sign == ch.runSign) {
                // Longer runs are never repaired; saturating keeps a held DC level from overflowing.
                if (ch.runLength <= maxRepairLength) ++ch.runLength;
            } else {
                const int length = ch.runLength;
                if (length >= 2 && length <= maxRepairLength && ch.countdown < 0) {
                    ch.countdown = 3;
                    ch.pendingLength = length;
                }
                ch.runLength = 0;
            }
        }
        if (ch.runLength == 0 && above) {
            ch.runLength = 1;
            ch.runSign = sign;
        }

        ch.write = ch.write + 1 == r ? 0 : ch.write + 1;

        if (ch.countdown == 0) {
            repair(ch, ch.pendingLength, clip);
            ++repairCount_;
            ch.countdown = -1;
        } else if (ch.countdown > 0) {
            --ch.countdown;
        }

        // The sample written W samples before this one sits at write - W - 1; W + 1 < R, so one
        // add of R is enough.
        int read = ch.write - window_ - 1;
        if (read < 0) read += r;
        x[i] = ring[read];
    }
}

void DeClip::repair(Channel& ch, int length, float clip) noexcept {
    float* const ring = ch.ring.data();
    const int w = ch.write;  // newest sample at w - 1, run at w - 4 - L .. w - 5
    const double t = clip;
    const double yEnd = ring[wrap(w - 4)];
    const double slopeEnd = (double(ring[wrap(w - 1)]) - yEnd) / 3.0;
    const double yBegin = ring[wrap(w - 5 - length)];
    const double slopeBegin = (yBegin - double(ring[wrap(w - 8 - length)])) / 3.0;
    const double sigma = ring[wrap(w - 5)] < 0.0f ? -1.0 : 1.0;

    // Peak estimate: the mean of the two slopes carried a quarter of the run (0.85 for the
    // rounding of a real crest), never above three times the clip level.
    const double peak =
        std::min(t + (std::fabs(slopeEnd) + std::fabs(slopeBegin)) * 0.5 * 0.85 * length * 0.25, 3.0 * t);

    // Cubic Hermite over L + 1 steps from (yBegin, slopeBegin) to (yEnd, slopeEnd), held at or
    // beyond the clip level on the run's side.
    constexpr double kFloatMax = std::numeric_limits<float>::max();
    const double steps = length + 1.0;
    double largest = t;
    for (int k = 1; k <= length; ++k) {
        const double u = k / steps;
        const double u2 = u * u, u3 = u2 * u;
        double v = yBegin * (2.0 * u3 - 3.0 * u2 + 1.0) + yEnd * (3.0 * u2 - 2.0 * u3) +
                   slopeBegin * (u3 - 2.0 * u2 + u) * steps + slopeEnd * (u3 - u2) * steps;
        // Keeps a hump from huge input finite, so the rescale below stays finite too.
        v = std::clamp(v, -kFloatMax, kFloatMax);
        const float stored = static_cast<float>(sigma * v >= t ? v : sigma * t);
        ring[wrap(w - 5 - length + k)] = stored;
        largest = std::max(largest, double(std::fabs(stored)));
    }

    // Rescale so the hump's top becomes the estimated peak: |s| -> T + (P - T) / (M - T) (|s| - T).
    if (largest > t + 1e-6) {
        const double gain = (peak - t) / (largest - t);
        for (int k = 1; k <= length; ++k) {
            float& s = ring[wrap(w - 5 - length + k)];
            s = static_cast<float>(sigma * (t + gain * (std::fabs(double(s)) - t)));
        }
    }
}

}  // namespace qm
