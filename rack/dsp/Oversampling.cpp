#include "rack/dsp/Oversampling.h"

namespace qm {

Upsampler2x::Upsampler2x() noexcept : tables_(&halfbandTables()) {}

float Upsampler2x::interpolated() const noexcept {
    const float* x = ring_.newest();
    const double* c = tables_->c63;
    double acc = 0.0;
    for (int j = 0; j < 32; ++j) acc += c[j] * x[-j];
    return static_cast<float>(2.0 * acc);
}

Downsampler2x::Downsampler2x() noexcept : tables_(&halfbandTables()) {}

float Downsampler2x::process(float a, float b) noexcept {
    a_.push(a);
    b_.push(b);
    const float* pa = a_.newest();
    const double* c = tables_->c63;
    double acc = 0.0;
    for (int j = 0; j < 32; ++j) acc += c[j] * pa[-j];
    acc += 0.5 * b_.newest()[-16];
    return static_cast<float>(acc);
}

Upsampler8x::Upsampler8x() noexcept : tables_(&halfbandTables()) {}

void Upsampler8x::clear() noexcept {
    stage1_.clear();
    stage2_.clear();
    stage3_.clear();
}

void Upsampler8x::interpolateHalfband25(float v, float out[2]) noexcept {
    stage2_.push(v);
    const float* p = stage2_.newest();
    const double* c = tables_->c25;
    double acc = 0.0;
    for (int j = 0; j < 12; ++j) acc += c[j] * p[-j];
    out[0] = p[-6];
    out[1] = static_cast<float>(2.0 * acc);
}

void Upsampler8x::interpolateHalfband17(float w, float out[2]) noexcept {
    stage3_.push(w);
    const float* p = stage3_.newest();
    const double* c = tables_->c17;
    double acc = 0.0;
    for (int j = 0; j < 8; ++j) acc += c[j] * p[-j];
    out[0] = p[-4];
    out[1] = static_cast<float>(2.0 * acc);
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

// Output at the time of a: c17[8] a[m - 4] + sum_j c17[j] b[m - 1 - j] (the pair is stored first,
// so the offsets count from the current pair).
float Downsampler8x::decimateHalfband17(float a, float b) noexcept {
    stage3A_.push(a);
    stage3B_.push(b);
    const float* pb = stage3B_.newest() - 1;
    const double* c = tables_->c17;
    double acc = c[8] * stage3A_.newest()[-4];
    for (int j = 0; j < 8; ++j) acc += c[j] * pb[-j];
    return static_cast<float>(acc);
}

float Downsampler8x::decimateHalfband25(float a, float b) noexcept {
    stage2A_.push(a);
    stage2B_.push(b);
    const float* pb = stage2B_.newest() - 1;
    const double* c = tables_->c25;
    double acc = c[12] * stage2A_.newest()[-6];
    for (int j = 0; j < 12; ++j) acc += c[j] * pb[-j];
    return static_cast<float>(acc);
}

float Downsampler8x::process(const float in[8]) noexcept {
    float s3[4];
    for (int i = 0; i < 4; ++i) s3[i] = decimateHalfband17(in[2 * i], in[2 * i + 1]);
    const float s2a = decimateHalfband25(s3[0], s3[1]);
    const float s2b = decimateHalfband25(s3[2], s3[3]);
    return stage1_.process(s2a, s2b);
}

}  // namespace qm
