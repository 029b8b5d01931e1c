#include "rack/VoicePitchTracker.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <numbers>

#include "rack/dsp/Biquad.h"
#include "rack/dsp/VectorLanes.h"

namespace qm::suite {

void VoicePitchTracker::prepare(double fs, bool groupMeans) noexcept {
    decimation_ = std::max(1, static_cast<int>(std::lround(fs / 4000.0)));
    decimatedRateHz_ = fs / decimation_;
    // The largest group of at most 4 frames that divides the decimation and leaves the low-pass at
    // least 10 kHz to run at.
    group_ = 1;
    if (groupMeans)
        for (int g = 4; g > 1 && group_ == 1; --g)
            if (decimation_ % g == 0 && fs / g >= 10000.0) group_ = g;
    groupScale_ = 1.0f / static_cast<float>(group_);
    groupSum_ = 0.0f;
    groupFill_ = 0;
    const double filterRate = fs / group_;
    double f = std::min(0.4 * decimatedRateHz_, 1000.0);
    f = std::min(f, 0.4995 * filterRate);
    if (f < 5.0) f = 5.0;
    const double w = 2.0 * std::numbers::pi * f / filterRate;
    const double alpha = std::sin(w) / 1.4142135624;
    const double cw = std::cos(w);
    Section s;
    s.b0 = s.b2 = (1.0 - cw) / (2.0 * (1.0 + alpha));
    s.b1 = (1.0 - cw) / (1.0 + alpha);
    s.a1 = -2.0 * cw / (1.0 + alpha);
    s.a2 = (1.0 - alpha) / (1.0 + alpha);
    lowPassA_ = s;
    lowPassB_ = s;
    shortestLag_ = std::max(2, static_cast<int>(decimatedRateHz_ / 500.0));
    longestLag_ = std::min(kMaxLag, static_cast<int>(decimatedRateHz_ / 60.0));
    phase_ = 0;
    fill_ = 0;
    std::fill(std::begin(frame_), std::end(frame_), 0.0f);
    lastPitchHz_ = 0.0f;
}

bool VoicePitchTracker::process(const float* left, const float* right, int frames) noexcept {
    bool found = false;
    // Every (decimation / group)-th output of the second section goes into the frame.
    const int outputsPerTake = decimation_ / group_;
    const auto take = [&](double y2) {
        if (++phase_ < outputsPerTake) return;
        phase_ = 0;
        frame_[fill_++] = static_cast<float>(y2);
        if (fill_ < kFrame) return;
        found = analyzeFrame() || found;
        std::copy(frame_ + kHop, frame_ + kFrame, frame_);
        fill_ = kFrame - kHop;
    };
    const auto midAt = [&](int i) {
        const float mid = (left[i] + right[i]) * 0.5f;
        return std::isfinite(mid) ? mid : 0.0f;  // a non-finite sample counts as silence in the filters
    };
    if (frames <= 0) return false;
    if (group_ > 1) {
        // Group means; the two sections run once a group, in series.
        float sum = groupSum_;
        int fill = groupFill_;
        const auto endGroup = [&]() {
            take(lowPassB_.step(static_cast<float>(lowPassA_.step(sum * groupScale_))));
            sum = 0.0f;
            fill = 0;
        };
        int i = 0;
        for (; i < frames && fill > 0; ++i) {
            sum += midAt(i);
            if (++fill == group_) endGroup();
        }
        if (group_ == 4) {
            // Whole groups in pieces, summed in frame order as one frame at a time would: the two
            // sections over a piece's means with their states in locals (a frame analysed between
            // two groups would have them reloaded every group), then the outputs taken in order.
            constexpr int kPieceGroups = 32;
            while (i + 4 <= frames) {
                const int groups = std::min(kPieceGroups, (frames - i) / 4);
                double out[kPieceGroups];
                Section a = lowPassA_, b = lowPassB_;
                const float scale = groupScale_;
                for (int g = 0; g < groups; ++g, i += 4) {
                    const float mean = (((midAt(i) + midAt(i + 1)) + midAt(i + 2)) + midAt(i + 3)) * scale;
                    out[g] = b.step(static_cast<float>(a.step(mean)));
                }
                lowPassA_ = a, lowPassB_ = b;
                for (int g = 0; g < groups; ++g) take(out[g]);
                sum = 0.0f;
            }
        }
        for (; i < frames; ++i) {
            sum += midAt(i);
            if (++fill == group_) endGroup();
        }
        groupSum_ = sum;
        groupFill_ = fill;
        return found;
    }
#if defined(QM_VECTOR_LANES)
    // The two low-pass sections in series as one pair: the first takes frame i while the second takes
    // frame i - 1's first output, each lane its section's steps in order (bit for bit).
    float first = static_cast<float>(lowPassA_.step(midAt(0)));
    const BiquadLanes<Double2> c = {Double2{lowPassA_.b0, lowPassB_.b0}, Double2{lowPassA_.b1, lowPassB_.b1},
                                    Double2{lowPassA_.b2, lowPassB_.b2}, Double2{lowPassA_.a1, lowPassB_.a1},
                                    Double2{lowPassA_.a2, lowPassB_.a2}};
    Double2 s1 = {lowPassA_.s1, lowPassB_.s1}, s2 = {lowPassA_.s2, lowPassB_.s2};
    for (int i = 1; i < frames; ++i) {
        const Double2 y = biquadStep(c, s1, s2, Double2{midAt(i), first});
        first = static_cast<float>(y[0]);
        take(y[1]);
    }
    lowPassA_.s1 = s1[0], lowPassA_.s2 = s2[0];
    lowPassB_.s1 = s1[1], lowPassB_.s2 = s2[1];
    take(lowPassB_.step(first));
#else
    for (int i = 0; i < frames; ++i) take(lowPassB_.step(static_cast<float>(lowPassA_.step(midAt(i)))));
#endif
    return found;
}

double VoicePitchTracker::refineLag(int tau, float before, float at, float after) noexcept {
    const double q = static_cast<double>(before) - 2.0 * at + after;
    if (!(std::fabs(q) > 1e-9)) return tau;
    const double offset = (static_cast<double>(before) - after) / (2.0 * q);
    return tau + std::clamp(offset, -1.0, 1.0);
}

bool VoicePitchTracker::analyzeFrame() noexcept {
    constexpr int kWindow = kHop;  // differences over the first 256 samples
    double energy = 0.0;
    for (int j = 0; j < kWindow; ++j) energy += static_cast<double>(frame_[j]) * frame_[j];
    if (energy / kWindow < 1e-6) return false;

    // The normalised differences are formed only as far as the scan below reads them (it stops just
    // past the first dip, so up to three lags more), four lags at a time: each lane sums its lag's
    // squares in j order, so every value is the one-lag loop's bit for bit.
    double wide[kFrame];  // the frame in double once, for every lag
    for (int j = 0; j < kFrame; ++j) wide[j] = frame_[j];
    lagTable_[0] = 0.0f;
    double cumulative = 0.0;
    int formed = 0;  // lagTable_[1..formed] hold their values
    const auto formUpTo = [&](int last) {
        while (formed < last) {
            const int tau = formed + 1;
            double d[4] = {0.0, 0.0, 0.0, 0.0};
            int count = 1;
#if defined(QM_VECTOR_LANES)
            if (tau + 3 <= longestLag_) {
                Double2 low = {0.0, 0.0}, high = {0.0, 0.0};
                for (int j = 0; j < kWindow; ++j) {
                    const Double2 x = {wide[j], wide[j]};
                    const Double2 e0 = x - Double2{wide[j + tau], wide[j + tau + 1]};
                    const Double2 e1 = x - Double2{wide[j + tau + 2], wide[j + tau + 3]};
                    low += e0 * e0;
                    high += e1 * e1;
                }
                d[0] = low[0], d[1] = low[1], d[2] = high[0], d[3] = high[1];
                count = 4;
            } else if (tau < longestLag_) {
                Double2 sum = {0.0, 0.0};
                for (int j = 0; j < kWindow; ++j) {
                    const double x = wide[j];
                    const Double2 e = Double2{x, x} - Double2{wide[j + tau], wide[j + tau + 1]};
                    sum += e * e;
                }
                d[0] = sum[0], d[1] = sum[1];
                count = 2;
            } else
#else
            // Without double lanes, four lags a pass in four sums: one load of the frame's sample
            // for all four and no conversions.
            if (tau + 3 <= longestLag_) {
                double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
                for (int j = 0; j < kWindow; ++j) {
                    const double x = wide[j];
                    const double e0 = x - wide[j + tau], e1 = x - wide[j + tau + 1];
                    const double e2 = x - wide[j + tau + 2], e3 = x - wide[j + tau + 3];
                    s0 += e0 * e0;
                    s1 += e1 * e1;
                    s2 += e2 * e2;
                    s3 += e3 * e3;
                }
                d[0] = s0, d[1] = s1, d[2] = s2, d[3] = s3;
                count = 4;
            } else
#endif
            {
                for (int j = 0; j < kWindow; ++j) {
                    const double e = static_cast<double>(frame_[j]) - frame_[j + tau];
                    d[0] += e * e;
                }
            }
            for (int k = 0; k < count; ++k) {
                cumulative += d[k];
                lagTable_[tau + k] = cumulative > 0.0 ? static_cast<float>(d[k] * (tau + k) / cumulative) : 1.0f;
            }
            formed += count;
        }
    };

    int candidate = -1;
    float best = 0.0f;
    // The first dip below 0.15, followed to its bottom. The scan ends once it has left that dip (a lag
    // more than two past the candidate that lies above it), whether or not that lag is below 0.15:
    // letting only lags below 0.15 end it would carry a clean 150 Hz frame on to a slightly deeper
    // dip at twice the period and report half the pitch.
    for (int tau = shortestLag_; tau <= longestLag_; ++tau) {
        formUpTo(tau);
        const float c = lagTable_[tau];
        if (c < 0.15f && (candidate < 0 || c < best)) {
            candidate = tau;
            best = c;
        }
        if (candidate >= 0 && tau > candidate + 2 && best < c) break;
    }
    // A candidate at the longest lag is a slope still falling toward a period beyond the range (a 55 Hz
    // tone ends there at 60.6 Hz), not a dip: no pitch.
    if (candidate < 0 || candidate >= longestLag_) return false;

    double lag = candidate;
    if (candidate >= 2)
        lag = refineLag(candidate, lagTable_[candidate - 1], lagTable_[candidate], lagTable_[candidate + 1]);
    lastPitchHz_ = static_cast<float>(decimatedRateHz_ / lag);
    return lastPitchHz_ > 55.0f && lastPitchHz_ < 550.0f;
}

}  // namespace qm::suite
