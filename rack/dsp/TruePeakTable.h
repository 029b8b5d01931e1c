#pragma once
// True-peak estimation shared by the rack's peak limiter and the engine's safety limiter: a
// process-wide table of Kaiser-windowed sinc interpolators and an 8x-oversampled peak estimate of a
// stereo stream with early exits for signals well below the caller's bound (BS.1770-style true peak,
// estimated around the frame 12 frames back, so a user delays what it compares against by 12).
#include <cstdint>

namespace qm {

// The estimate describes the frame pushed this many calls earlier (half the 24-tap interpolator).
inline constexpr int kTruePeakDelayFrames = 12;
// Smallest look-ahead either limiter runs with: the detector's delay of 12 plus three frames for the
// gain to settle, so a detected peak is always pulled down before it leaves the delay line.
inline constexpr int kMinLimiterLookAhead = kTruePeakDelayFrames + 3;

struct TruePeakTable {
    // Row i (i = 1..7) interpolates at i/8 of a period after the centre frame; tap j weighs the
    // frame j back from the newest: sinc(a / 8) x Kaiser(beta 8, half-width 12), a = i + 8j - 96,
    // each row normalised to sum 1.
    float taps8[7][24] = {};
    // Row i (i = 1..3) at i/4 of a period: sinc(a / 4) x Kaiser(beta 7, half-width 6), a = i + 4j - 24,
    // reading the frames 6 .. 17 back.
    float taps4[3][12] = {};
    // 1.01 x the largest sum of |taps| over the ten rows, at least 1.01: no interpolated value can
    // exceed the 24-frame maximum by more than this.
    float maxGain = 1.01f;
    // The same taps phase-major, one lane per row (the last lane 0), so that the estimate runs all
    // rows of a tap at once in vector lanes while each row keeps its own summation order.
    float lanes8[24][8] = {};
    float lanes4[12][4] = {};

    void build() noexcept;

    // The process-wide table, built on first use under the language's thread-safe one-time guard
    // (function-local static); read-only afterwards. Limiters call it from prepare.
    static const TruePeakTable& instance() noexcept;
};

struct TruePeakState {
    float left[32] = {};
    float right[32] = {};
    std::int32_t index = 0;  // where the next frame goes (mask 31)

    void reset() noexcept { *this = TruePeakState{}; }
};

// Pushes one frame and returns the largest magnitude, over both channels, of the frame pushed 12
// calls earlier and of the 8x-interpolated signal between it and the next frame. With bound > 0 it
// may return a cheaper, smaller estimate when that lies well below the bound; bound <= 0 always
// gives the full estimate. Mono users pass the same sample twice.
float truePeak8x(TruePeakState& state, float left, float right, float bound) noexcept;
// The same for `frames` frames at once: out[t] is what the t-th of as many truePeak8x calls returns
// (out may not alias the inputs). The early exit is judged a run of frames at a time.
void truePeak8xRun(TruePeakState& state, const float* left, const float* right, int frames, float* out,
                   float bound) noexcept;

}  // namespace qm
