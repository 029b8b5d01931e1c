#include "rack/dsp/Oversampling.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "rack/dsp/VectorLanes.h"
#include "rack/dsp/WideClones.h"

namespace qm {

namespace {
// The most inputs one stage takes at once: the 8x chain's third stage on a full block.
constexpr int kMaxStageInputs = 4 * Upsampler8x::kBlockFrames;

// sum_j c[j] x[-j] over Sides taps that are exactly symmetric (c[j] == c[Sides - 1 - j], the tables'
// linear phase): each pair of samples is added first, halving the products, and four partial sums
// give the pipeline independent work. Accumulated in double like the plain sum, so the result differs
// from it only in the order of roundings far below float precision.
// Each partial sum starts from its first product; the final + 0.0 makes a sum of zeros +0, as partial
// sums started from +0.0 would: the same value and bits with four additions fewer.
template <int Sides>
double symmetricDot(const double* c, const double* x) noexcept {
    static_assert(Sides % 2 == 0 && Sides / 2 >= 4);
    double acc[4];
    for (int j = 0; j < 4; ++j) acc[j] = c[j] * (x[-j] + x[-(Sides - 1 - j)]);
    for (int j = 4; j < Sides / 2; ++j) acc[j & 3] += c[j] * (x[-j] + x[-(Sides - 1 - j)]);
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + 0.0;
}

#if defined(QM_WIDE_VECTORS)
// Where the processor has AVX, eight neighbouring outputs at once, four per 256-bit vector, each lane
// again the scalar sum's operations in its order (so the same bits as the narrower loops). Returns
// the outputs formed, a multiple of eight.
typedef double Double4 __attribute__((vector_size(32)));

template <int Sides>
__attribute__((target("avx"))) int symmetricDotsWide(const double* c, const double* x, int count,
                                                     double* sums) noexcept {
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const double* p = x + i;
        Double4 lo[4], hi[4];
#pragma GCC unroll 16
        for (int j = 0; j < Sides / 2; ++j) {
            const Double4 cj = {c[j], c[j], c[j], c[j]};
            Double4 a, b, e, f;
            std::memcpy(&a, p - j, sizeof a);
            std::memcpy(&b, p - (Sides - 1 - j), sizeof b);
            std::memcpy(&e, p + 4 - j, sizeof e);
            std::memcpy(&f, p + 4 - (Sides - 1 - j), sizeof f);
            const Double4 l = cj * (a + b), h = cj * (e + f);
            lo[j & 3] = j < 4 ? l : lo[j & 3] + l;
            hi[j & 3] = j < 4 ? h : hi[j & 3] + h;
        }
        const Double4 sumLo = ((lo[0] + lo[1]) + (lo[2] + lo[3])) + 0.0;
        const Double4 sumHi = ((hi[0] + hi[1]) + (hi[2] + hi[3])) + 0.0;
        std::memcpy(sums + i, &sumLo, sizeof sumLo);
        std::memcpy(sums + i + 4, &sumHi, sizeof sumHi);
    }
    return i;
}

#endif

// sums[i] = symmetricDot<Sides>(c, x + i) for i < count. Four neighbouring outputs run at once, two
// per vector: each lane performs exactly the scalar sum's operations in its order.
template <int Sides>
void symmetricDots(const double* c, const double* x, int count, double* sums) noexcept {
    int i = 0;
#if defined(QM_WIDE_VECTORS)
    if (wideVectorsReady) i = symmetricDotsWide<Sides>(c, x, count, sums);
#endif
#if defined(QM_VECTOR_LANES)
    for (; i + 4 <= count; i += 4) {
        const double* p = x + i;
        Double2 lo[4], hi[4];
#pragma GCC unroll 16
        for (int j = 0; j < Sides / 2; ++j) {
            const Double2 cj = {c[j], c[j]};
            const Double2 l = cj * (loadLanes<Double2>(p - j) + loadLanes<Double2>(p - (Sides - 1 - j)));
            const Double2 h = cj * (loadLanes<Double2>(p + 2 - j) + loadLanes<Double2>(p + 2 - (Sides - 1 - j)));
            lo[j & 3] = j < 4 ? l : lo[j & 3] + l;
            hi[j & 3] = j < 4 ? h : hi[j & 3] + h;
        }
        storeLanes(sums + i, ((lo[0] + lo[1]) + (lo[2] + lo[3])) + 0.0);
        storeLanes(sums + i + 2, ((hi[0] + hi[1]) + (hi[2] + hi[3])) + 0.0);
    }
#endif
    for (; i < count; ++i) sums[i] = symmetricDot<Sides>(c, x + i);
}

// The float sums of the 8x pair: symmetricDot's operations in float. The vector loops form eight or
// four neighbouring outputs at once, each lane the scalar sum's operations in its order, so an
// output does not depend on where a block was cut.
template <int Sides>
float symmetricDotFloat(const float* c, const float* x) noexcept {
    static_assert(Sides % 2 == 0 && Sides / 2 >= 4);
    float acc[4];
    for (int j = 0; j < 4; ++j) acc[j] = c[j] * (x[-j] + x[-(Sides - 1 - j)]);
    for (int j = 4; j < Sides / 2; ++j) acc[j & 3] += c[j] * (x[-j] + x[-(Sides - 1 - j)]);
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + 0.0f;
}

template <int Sides, int Groups>
inline void symmetricDotsFloat4(const float* c, const float* p, float* sums) noexcept {
    Float4 acc[Groups][4];
#pragma GCC unroll 16
    for (int j = 0; j < Sides / 2; ++j) {
        const Float4 cj = splat4(c[j]);
        for (int g = 0; g < Groups; ++g) {
            const Float4 t = cj * (loadLanes<Float4>(p + 4 * g - j) + loadLanes<Float4>(p + 4 * g - (Sides - 1 - j)));
            acc[g][j & 3] = j < 4 ? t : acc[g][j & 3] + t;
        }
    }
    for (int g = 0; g < Groups; ++g)
        storeLanes(sums + 4 * g, ((acc[g][0] + acc[g][1]) + (acc[g][2] + acc[g][3])) + splat4(0.0f));
}

template <int Sides>
void symmetricDots(const float* c, const float* x, int count, float* sums) noexcept {
    int i = 0;
    for (; i + 8 <= count; i += 8) symmetricDotsFloat4<Sides, 2>(c, x + i, sums + i);
    for (; i + 4 <= count; i += 4) symmetricDotsFloat4<Sides, 1>(c, x + i, sums + i);
    for (; i < count; ++i) sums[i] = symmetricDotFloat<Sides>(c, x + i);
}

// Half-band interpolation of `count` inputs, x[i] the newest sample of input i's window: two outputs
// each, the side taps' 2 sum_j c[j] x[i - j] and the centre tap's 2 x 0.5 x[i - Delay], in the order
// SumFirst gives. The outputs are floats in a float buffer: a next stage widens them as it appends
// them. (GCC 12 at -O2 was seen to drop the rounding to float when such a float went straight into a
// double store in this loop.)
// T is double (sums in double) or float (the 8x pair's float sums).
template <int Sides, int Delay, bool SumFirst, class T>
void interpolate(const T* c, const T* x, int count, float* out) noexcept {
    T sums[kMaxStageInputs];
    symmetricDots<Sides>(c, x, count, sums);
    for (int i = 0; i < count; ++i) {
        const float sum = static_cast<float>(T{2} * sums[i]);
        const float centre = static_cast<float>(x[i - Delay]);
        out[2 * i] = SumFirst ? sum : centre;
        out[2 * i + 1] = SumFirst ? centre : sum;
    }
}

// Half-band decimation of `count` pairs, a[i] and b[i] the newest samples of pair i's two streams:
// c[Sides] a[i - Sides/2] + sum_j c[j] b[i - 1 - j].
template <int Sides, class T>
void decimate(const T* c, const T* a, const T* b, int count, float* out) noexcept {
    T sums[kMaxStageInputs];
    symmetricDots<Sides>(c, b - 1, count, sums);
    for (int i = 0; i < count; ++i) out[i] = static_cast<float>(c[Sides] * a[i - Sides / 2] + sums[i]);
}

// Splits n pairs (2n samples in time order) into the two streams' histories; a and b receive the
// slots of the first new pair.
template <class HistoryA, class HistoryB, class T>
void appendPairs(HistoryA& ha, HistoryB& hb, const float* in, int n, const T*& a, const T*& b) noexcept {
    T* sa = ha.reserve(n);
    T* sb = hb.reserve(n);
    for (int i = 0; i < n; ++i) {
        sa[i] = in[2 * i];
        sb[i] = in[2 * i + 1];
    }
    ha.commit(n);
    hb.commit(n);
    a = sa;
    b = sb;
}

// Runs fn(start, count) over [0, n) in pieces of at most Block.
template <int Block, class Fn>
void inPieces(int n, Fn&& fn) noexcept {
    for (int start = 0; start < n; start += Block) fn(start, std::min(Block, n - start));
}
}  // namespace

namespace {
// The 63-tap table in the precision of the sums.
template <class T>
const T* taps63(const HalfbandTables& t) noexcept {
    if constexpr (std::is_same_v<T, float>) return t.f63;
    else return t.c63;
}
}  // namespace

template <class T>
void BasicUpsampler2x<T>::process(const float* x, int n, float* out) noexcept {
    inPieces<kBlockFrames>(n, [&](int start, int count) {
        const T* p = history_.append(x + start, count);
        interpolate<32, 15, true>(taps63<T>(*tables_), p, count, out + 2 * start);
    });
}

template <class T>
void BasicUpsampler2x<T>::advance(const float* x, int n) noexcept {
    inPieces<kBlockFrames>(n, [&](int start, int count) { history_.append(x + start, count); });
}

template <class T>
void BasicDownsampler2x<T>::process(const float* in, int n, float* out) noexcept {
    inPieces<kBlockFrames>(n, [&](int start, int count) {
        const T *a, *b;
        appendPairs(a_, b_, in + 2 * start, count, a, b);
        T sums[kBlockFrames];
        symmetricDots<32>(taps63<T>(*tables_), a, count, sums);
        for (int i = 0; i < count; ++i) out[start + i] = static_cast<float>(sums[i] + T{0.5} * b[i - 16]);
    });
}

template class BasicUpsampler2x<double>;
template class BasicUpsampler2x<float>;
template class BasicDownsampler2x<double>;
template class BasicDownsampler2x<float>;

void Upsampler8x::clear() noexcept {
    stage1_.clear();
    stage2_.clear();
    stage3_.clear();
}

void Upsampler8x::processBlock(const float* x, int n, float* out) noexcept {
    float s1[2 * kBlockFrames], s2[4 * kBlockFrames];
    interpolate<32, 15, true>(tables_->f63, stage1_.append(x, n), n, s1);
    interpolate<12, 6, false>(tables_->f25, stage2_.append(s1, 2 * n), 2 * n, s2);
    interpolate<8, 4, false>(tables_->f17, stage3_.append(s2, 4 * n), 4 * n, out);
}

void Upsampler8x::process(const float* x, int n, float* out) noexcept {
    inPieces<kBlockFrames>(n, [&](int start, int count) { processBlock(x + start, count, out + 8 * start); });
}

void Upsampler8x::advance(const float* x, int n) noexcept {
    // The third stage's history holds its last 7 inputs: the outputs of the second stage's last 4,
    // whose windows reach 11 further back: 15 outputs of the first stage, from its last 8 frames.
    constexpr int kStage2Inputs = 4, kStage1Frames = 8;
    static_assert(2 * kStage2Inputs >= 7 && 2 * kStage1Frames >= kStage2Inputs + 11);
    inPieces<kBlockFrames>(n, [&](int start, int count) {
        if (count < kStage1Frames) {
            float unused[8 * kStage1Frames];
            processBlock(x + start, count, unused);
            return;
        }
        // The later stages get only those inputs: the slots before them are left as they were, and
        // no sum formed here or later reads them.
        float s1[2 * kStage1Frames], s2[2 * kStage2Inputs];
        const float* p1 = stage1_.append(x + start, count);
        interpolate<32, 15, true>(tables_->f63, p1 + count - kStage1Frames, kStage1Frames, s1);
        const float* p2 = stage2_.append(s1, 2 * kStage1Frames);
        interpolate<12, 6, false>(tables_->f25, p2 + 2 * kStage1Frames - kStage2Inputs, kStage2Inputs, s2);
        stage3_.append(s2, 2 * kStage2Inputs);
    });
}

void Downsampler8x::clear() noexcept {
    stage3A_.clear();
    stage3B_.clear();
    stage2A_.clear();
    stage2B_.clear();
    stage1_.clear();
}

void Downsampler8x::processBlock(const float* in, int n, float* out) noexcept {
    const float *a, *b;
    float s3[4 * kBlockFrames], s2[2 * kBlockFrames];
    appendPairs(stage3A_, stage3B_, in, 4 * n, a, b);
    decimate<8>(tables_->f17, a, b, 4 * n, s3);
    appendPairs(stage2A_, stage2B_, s3, 2 * n, a, b);
    decimate<12>(tables_->f25, a, b, 2 * n, s2);
    stage1_.process(s2, n, out);
}

void Downsampler8x::process(const float* in, int n, float* out) noexcept {
    inPieces<kBlockFrames>(n, [&](int start, int count) { processBlock(in + 8 * start, count, out + start); });
}

}  // namespace qm
