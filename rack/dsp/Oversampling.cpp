#include "rack/dsp/Oversampling.h"

namespace qm {

namespace {
// sum_j c[j] x[-j] over Sides taps that are exactly symmetric (c[j] == c[Sides - 1 - j], the tables'
// linear phase): each pair of samples is added first, halving the products, and four partial sums
// give the pipeline independent work. Accumulated in double like the plain sum, so the result differs
// from it only in the order of roundings far below float precision.
template <int Sides>
double symmetricDot(const double* c, const double* x) noexcept {
    static_assert(Sides % 2 == 0);
    double acc[4] = {};
    for (int j = 0; j < Sides / 2; ++j) acc[j & 3] += c[j] * (x[-j] + x[-(Sides - 1 - j)]);
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}
}  // namespace

Upsampler2x::Upsampler2x() noexcept : tables_(&halfbandTables()) {}

float Upsampler2x::interpolated() const noexcept {
    const double* x = ring_.newest();
    return static_cast<float>(2.0 * symmetricDot<32>(tables_->c63, x));
}

Downsampler2x::Downsampler2x() noexcept : tables_(&halfbandTables()) {}

float Downsampler2x::process(float a, float b) noexcept {
    a_.push(a);
    b_.push(b);
    const double* pa = a_.newest();
    return static_cast<float>(symmetricDot<32>(tables_->c63, pa) + 0.5 * b_.newest()[-16]);
}

Upsampler8x::Upsampler8x() noexcept : tables_(&halfbandTables()) {}

void Upsampler8x::clear() noexcept {
    stage1_.clear();
    stage2_.clear();
    stage3_.clear();
}

namespace {
// Half-band interpolation step on a ring: even output the centre tap (2 x centre x v[m - lag] with a
// centre of 0.5), odd output 2 sum_j c[j] v[m - j] over the side taps.
template <int Sides, int N>
void interpolateStep(DoubledRing<N>& ring, const double* c, float v, float out[2]) noexcept {
    ring.push(v);
    const double* p = ring.newest();
    out[0] = static_cast<float>(p[-Sides / 2]);
    out[1] = static_cast<float>(2.0 * symmetricDot<Sides>(c, p));
}

// Half-band decimation step on a pair (a at 2m, b at 2m + 1), stored first: the output at the time of
// a is c[Sides] a[m - Sides/2] + sum_j c[j] b[m - 1 - j].
template <int Sides, int N>
float decimateStep(DoubledRing<N>& ringA, DoubledRing<N>& ringB, const double* c, float a, float b) noexcept {
    ringA.push(a);
    ringB.push(b);
    const double* pb = ringB.newest() - 1;
    return static_cast<float>(c[Sides] * ringA.newest()[-Sides / 2] + symmetricDot<Sides>(c, pb));
}
}  // namespace

void Upsampler8x::interpolateHalfband25(float v, float out[2]) noexcept {
    interpolateStep<12>(stage2_, tables_->c25, v, out);
}

void Upsampler8x::interpolateHalfband17(float w, float out[2]) noexcept {
    interpolateStep<8>(stage3_, tables_->c17, w, out);
}

void Upsampler8x::process(float x, float out[8]) noexcept {
    float s1[2], s2[4];
    stage1_.process(x, s1);
    interpolateHalfband25(s1[0], s2);
    interpolateHalfband25(s1[1], s2 + 2);
    for (int i = 0; i < 4; ++i) interpolateHalfband17(s2[i], out + 2 * i);
}

Downsampler8x::Downsampler8x() noexcept : tables_(&halfbandTables()) {}

void Downsampler8x::clear() noexcept {
    stage3A_.clear();
    stage3B_.clear();
    stage2A_.clear();
    stage2B_.clear();
    stage1_.clear();
}

float Downsampler8x::decimateHalfband17(float a, float b) noexcept {
    return decimateStep<8>(stage3A_, stage3B_, tables_->c17, a, b);
}

float Downsampler8x::decimateHalfband25(float a, float b) noexcept {
    return decimateStep<12>(stage2A_, stage2B_, tables_->c25, a, b);
}

float Downsampler8x::process(const float in[8]) noexcept {
    float s3[4];
    for (int i = 0; i < 4; ++i) s3[i] = decimateHalfband17(in[2 * i], in[2 * i + 1]);
    const float s2a = decimateHalfband25(s3[0], s3[1]);
    const float s2b = decimateHalfband25(s3[2], s3[3]);
    return stage1_.process(s2a, s2b);
}

}  // namespace qm
