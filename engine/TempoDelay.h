#pragma once
// Tempo-synced stereo delay: two lines of up to 3 s whose times glide per sample with a 120 ms time
// constant, so a tempo change bends the echoes instead of clicking; a high-pass and a low-pass (Q 0.6) and
// a soft limit in each feedback path, cross-feed between the lines and an input balance. The first echo
// is unfiltered; every repeat passes the filters once more.
#include "engine/ReturnRing.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/FloatBiquadPair.h"

namespace qm {

class TempoDelay {
public:
    // --- Settings, written by the engine's delay-time update (times in samples, at most maxSamples()).
    float targetLeftSamples = 0.0f;
    float targetRightSamples = 0.0f;
    float currentLeftSamples = 0.0f;  // glide toward the targets; set equal to them to snap
    float currentRightSamples = 0.0f;
    float feedback = 0.2f;   // 0..0.9
    float crossFeed = 0.0f;  // w, 0..1: 1 swaps the repeats between the lines
    float balance = 0.5f;    // A, 0..1: 1 feeds only the left line, 0 only the right
    // Feedback-path corners of both channels, Hz.
    void setFilters(float lowCutHz, float highCutHz) noexcept;
    // Longest time in samples: (unsigned)(rate x maximum seconds) + 4.
    int maxSamples() const noexcept { return maxSamples_; }

    // --- Lifecycle: rings for the longest time (allocates); clear: rings, filters (O(1) rings).
    void prepare(double rateHz, double maxSeconds);
    void clear() noexcept;

    // --- Processing: one sample, or n of them (in may not alias the outputs).
    void process(float& left, float& right, float x) noexcept;
    void process(const float* in, float* left, float* right, int n) noexcept;

    // The soft limit of the feedback path: |y| >= 0.5 bends toward 1.
    static float softLimit(float y) noexcept;
    // The feedback filters' response of one channel at a frequency, dB.
    double feedbackResponseDb(double frequencyHz) const noexcept;

private:
    int processChunk(const float* in, float* left, float* right, int n) noexcept;

    double rateHz_ = 48000.0;
    int maxSamples_ = 144004;
    float glide_ = 0.0f;
    ReturnRing rings_[2];
    BiquadCoeffs highPass_, lowPass_;
    BiquadState hpState_[2], lpState_[2];
#if defined(QM_FLOAT_BAND_PAIR)
    FloatBandPair band_;  // the high-pass and its states on 32-bit ARM (lpState_ keeps the low-pass's)
#endif
};

}  // namespace qm
