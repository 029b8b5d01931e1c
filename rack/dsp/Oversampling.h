#pragma once
// Polyphase half-band interpolators and decimators of the saturator (2x and 8x) and of any other
// decimating reader of the shared tables. Each stage is a half-band filter h run only on its non-zero
// taps (32 + 12 + 8 products per output pair). Histories are rings stored twice (every sample at k
// and k + N), so each stage reads one contiguous window with no wrap test. Every stage's input is a
// float; its history holds it widened to double once on the way in (exact), so the sums, accumulated
// in double precision, read it with no conversion per tap. Outputs are stored as floats.
//
// Delays: the 63-tap stage 31 samples at 2x, the 25-tap 12 at 4x, the 17-tap 8 at 8x; an up/down pair
// therefore delays by 2 x (15.5 + 3 + 1) = 39 base frames (8x) or 31 base frames (2x).
#include <cstdint>

#include "rack/dsp/HalfbandFir.h"

namespace qm {

// History of one float stream, newest sample contiguous with the N - 1 before it.
template <int N>
struct DoubledRing {
    static_assert((N & (N - 1)) == 0, "power of two");
    double data[2 * N] = {};
    std::int32_t index = 0;

    void clear() noexcept { *this = DoubledRing{}; }
    void push(float x) noexcept {
        const double widened = x;
        index = (index + 1) & (N - 1);
        data[index] = widened;
        data[index + N] = widened;
    }
    // newest()[-j] is the sample j steps back (j < N), exactly the float pushed.
    const double* newest() const noexcept { return data + index + N; }
};

// Stage 1 alone (63 taps, base rate to 2x): x stuffed with zeros and scaled by 2, filtered.
class Upsampler2x {
public:
    Upsampler2x() noexcept;
    void clear() noexcept { ring_.clear(); }
    void push(float x) noexcept { ring_.push(x); }
    float interpolated() const noexcept;  // even output: 2 sum_j c63[j] x[n - j]
    // odd output: 2 x 0.5 x[n - 15]
    float delayed() const noexcept { return static_cast<float>(ring_.newest()[-15]); }
    void process(float x, float out[2]) noexcept {
        push(x);
        out[0] = interpolated();
        out[1] = delayed();
    }

private:
    const HalfbandTables* tables_;
    DoubledRing<64> ring_;
};

// Stage 1 alone (63 taps, 2x to base rate): one output per pair (a at 2m, b at 2m + 1), the filter's
// output at the time of a: sum_j c63[j] a[m - j] + 0.5 b[m - 16].
class Downsampler2x {
public:
    Downsampler2x() noexcept;
    void clear() noexcept {
        a_.clear();
        b_.clear();
    }
    float process(float a, float b) noexcept;

private:
    const HalfbandTables* tables_;
    DoubledRing<64> a_, b_;
};

class Upsampler8x {
public:
    Upsampler8x() noexcept;
    void clear() noexcept;
    // One base-rate frame in, eight frames at 8x out in time order.
    void process(float x, float out[8]) noexcept;

private:
    void interpolateHalfband25(float v, float out[2]) noexcept;
    void interpolateHalfband17(float w, float out[2]) noexcept;

    const HalfbandTables* tables_;
    Upsampler2x stage1_;
    DoubledRing<32> stage2_, stage3_;
};

class Downsampler8x {
public:
    Downsampler8x() noexcept;
    void clear() noexcept;
    // Eight frames at 8x in, one base-rate frame out.
    float process(const float in[8]) noexcept;

private:
    float decimateHalfband17(float a, float b) noexcept;
    float decimateHalfband25(float a, float b) noexcept;

    const HalfbandTables* tables_;
    DoubledRing<32> stage3A_, stage3B_, stage2A_, stage2B_;
    Downsampler2x stage1_;
};

}  // namespace qm
