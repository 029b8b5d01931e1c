#pragma once
// Polyphase half-band interpolators and decimators of the saturator (2x and 8x) and of any other
// decimating reader of the shared tables. Each stage is a half-band filter h run only on its non-zero
// taps (32 + 12 + 8 products per output pair). Every stage's input is a float. The double 2x pair
// (the take recorder's decimator) holds it widened to double once on the way in (exact) and
// accumulates in double; the saturator's pairs, which only carry its wet difference, sum in float,
// four neighbouring outputs per vector: their rounding lies some 120 dB under the signal. Outputs are
// stored as floats.
//
// Work runs over blocks: each stage takes the whole block before the next one, its inputs laid end to
// end after the samples they need from before, so the sums of neighbouring outputs run side by side.
// Each output's sum is formed with the same operations in the same order as one computed alone, so
// the results do not depend on how a stream is cut into blocks. The one-frame calls are blocks of one.
//
// Delays: the 63-tap stage 31 samples at 2x, the 25-tap 12 at 4x, the 17-tap 8 at 8x; an up/down pair
// therefore delays by 2 x (15.5 + 3 + 1) = 39 base frames (8x) or 31 base frames (2x).
#include <cstring>

#include "rack/dsp/HalfbandFir.h"

namespace qm {

// The History samples before a block followed by the block, as T (double or float): a stage reads
// every input's window as one contiguous run ending at it. Blocks are appended up to Capacity samples
// after the history before the last History slide back to the front.
template <int History, int Capacity, class T = double>
class SlidingHistory {
public:
    void clear() noexcept { *this = SlidingHistory{}; }
    // Slots for the next n (<= Capacity) samples; slot[-k] (k <= History) is the sample k before the
    // first of them.
    T* reserve(int n) noexcept {
        if (end_ + n > History + Capacity) {
            std::memmove(data_, data_ + end_ - History, sizeof(T) * History);
            end_ = History;
        }
        return data_ + end_;
    }
    void commit(int n) noexcept { end_ += n; }
    // reserve and commit, the n floats widened into the slots.
    const T* append(const float* x, int n) noexcept {
        T* slot = reserve(n);
        for (int i = 0; i < n; ++i) slot[i] = x[i];
        commit(n);
        return slot;
    }
    // newest()[-k] is the sample k before the newest (k <= History - 1).
    const T* newest() const noexcept { return data_ + end_ - 1; }

private:
    T data_[History + Capacity] = {};
    int end_ = History;
};

// Stage 1 alone (63 taps, base rate to 2x): x stuffed with zeros and scaled by 2, filtered. Output
// pair per frame: 2 sum_j c63[j] x[n - j], then 2 x 0.5 x[n - 15]. T: the precision of the sums.
template <class T>
class BasicUpsampler2x {
public:
    static constexpr int kBlockFrames = 32;
    void clear() noexcept { history_.clear(); }
    // n frames in, 2n out in time order.
    void process(const float* x, int n, float* out) noexcept;
    void process(float x, float out[2]) noexcept { process(&x, 1, out); }
    // The history as process leaves it, without the outputs.
    void advance(const float* x, int n) noexcept;

private:
    const HalfbandTables* tables_ = &halfbandTables();
    SlidingHistory<31, kBlockFrames, T> history_;
};

// Stage 1 alone (63 taps, 2x to base rate): one output per pair (a at 2m, b at 2m + 1), the filter's
// output at the time of a: sum_j c63[j] a[m - j] + 0.5 b[m - 16]. T: the precision of the sums.
template <class T>
class BasicDownsampler2x {
public:
    static constexpr int kBlockFrames = 32;
    void clear() noexcept {
        a_.clear();
        b_.clear();
    }
    // n pairs in (2n samples in time order), n out.
    void process(const float* in, int n, float* out) noexcept;
    float process(float a, float b) noexcept {
        const float in[2] = {a, b};
        float out;
        process(in, 1, &out);
        return out;
    }

private:
    const HalfbandTables* tables_ = &halfbandTables();
    SlidingHistory<31, kBlockFrames, T> a_;
    SlidingHistory<16, kBlockFrames, T> b_;
};

// Double sums for readers whose results are stored (the take recorder); float sums for the
// saturator's wet difference, as in the 8x pair.
using Upsampler2x = BasicUpsampler2x<double>;
using Downsampler2x = BasicDownsampler2x<double>;
using Upsampler2xFloat = BasicUpsampler2x<float>;
using Downsampler2xFloat = BasicDownsampler2x<float>;

class Upsampler8x {
public:
    static constexpr int kBlockFrames = 32;
    void clear() noexcept;
    // n base-rate frames in, 8n frames at 8x out in time order.
    void process(const float* x, int n, float* out) noexcept;
    void process(float x, float out[8]) noexcept { process(&x, 1, out); }
    // The histories as process leaves them, without the outputs: only the last few frames' sums that
    // the next outputs still read are formed.
    void advance(const float* x, int n) noexcept;

private:
    void processBlock(const float* x, int n, float* out) noexcept;

    const HalfbandTables* tables_ = &halfbandTables();
    SlidingHistory<31, kBlockFrames, float> stage1_;
    SlidingHistory<11, 2 * kBlockFrames, float> stage2_;
    SlidingHistory<7, 4 * kBlockFrames, float> stage3_;
};

class Downsampler8x {
public:
    static constexpr int kBlockFrames = 32;
    void clear() noexcept;
    // 8n frames at 8x in, n base-rate frames out.
    void process(const float* in, int n, float* out) noexcept;
    float process(const float in[8]) noexcept {
        float out;
        process(in, 1, &out);
        return out;
    }

private:
    void processBlock(const float* in, int n, float* out) noexcept;

    const HalfbandTables* tables_ = &halfbandTables();
    SlidingHistory<4, 4 * kBlockFrames, float> stage3A_;
    SlidingHistory<8, 4 * kBlockFrames, float> stage3B_;
    SlidingHistory<6, 2 * kBlockFrames, float> stage2A_;
    SlidingHistory<12, 2 * kBlockFrames, float> stage2B_;
    Downsampler2xFloat stage1_;
};

}  // namespace qm
