#include "rack/RoomReverb.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "platform/FloatMode.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/DelayPitchShifter.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathLanes.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/Log2Lanes.h"
#include "rack/dsp/FloatBiquadPair.h"
#include "rack/dsp/FloatCubicRead.h"
#include "rack/dsp/FloatRange.h"
#include "rack/dsp/FractionalRead.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/SampleBoundsSpan.h"
#include "rack/dsp/Constants.h"

namespace qm::suite {
namespace {

using constants::kPi;


struct RoomShape {
    double earliestMs, latestMs;  // first and last reflection at size factor 1
    double lineScale;             // of the base line lengths
};
constexpr RoomShape kShapes[RoomReverb::kTypeCount] = {
    {1.5, 14.0, 0.35},  {3.0, 28.0, 0.55},  {5.0, 45.0, 0.8},
    {8.0, 70.0, 1.1},   {12.0, 85.0, 1.4},  {18.0, 120.0, 1.9},
};
// Mutually prime-ish lengths, so the lines' echoes do not line up.
constexpr double kBaseLineMs[RoomReverb::kLines] = {23.1, 27.7, 31.3, 36.7, 41.1, 44.9, 50.3, 55.7};
constexpr double kDiffuserSeconds[RoomReverb::kDiffusers] = {0.00477, 0.00359, 0.01273, 0.00931};
constexpr double kLfoHz[RoomReverb::kLfos] = {0.31, 0.47, 0.71, 0.93};
constexpr float kInvSqrt8 = 0.35355339f;  // 1 / sqrt(8): keeps the Hadamard feedback orthonormal
// The cubic reads never come closer than two samples: the read needs one sample on the near side.
constexpr double kNearestRead = 2.0;

#if defined(QM_VECTOR_LANES)
// toStorableFloat in each lane, held as doubles: within +-FLT_MAX, rounded to float; NaN passes.
Double2 storable(Double2 y) noexcept {
    constexpr double kMax = std::numeric_limits<float>::max();
    const Double2 high = {kMax, kMax}, low = {-kMax, -kMax};
    return roundToFloat(y > high ? high : (y < low ? low : y));
}
#endif

// Cubic read whose four taps must lie inside the ring.
float readRing(const DelayRing& ring, double delay) noexcept {
    assert(delay >= kNearestRead && delay + 2.0 <= double(ring.mask()));
    return readHermite(ring, delay);
}

float readRing(const DelayRing& ring, int offset) noexcept {
    assert(offset >= 0 && offset <= ring.mask());
    return ring.back(offset);
}

// acc + a b with the product rounded first, as the operators give: on 32-bit ARM one NEON
// multiply-accumulate (not fused: the same bits as a multiply and an add).
Float4 accumulate(Float4 acc, Float4 a, Float4 b) noexcept {
#if defined(__ARM_NEON) && !defined(__aarch64__)
    return vmlaq_f32(acc.v, a.v, b.v);
#else
    return acc + a * b;
#endif
}

float accumulate(float acc, float a, float b) noexcept { return acc + a * b; }

// Least and greatest lane (NaN lanes aside; the caller keeps them out).
#if defined(__ARM_NEON) && !defined(__aarch64__)
Float4 lanesMin(Float4 a, Float4 b) noexcept { return vminq_f32(a.v, b.v); }
Float4 lanesMax(Float4 a, Float4 b) noexcept { return vmaxq_f32(a.v, b.v); }
#else
Float4 lanesMin(Float4 a, Float4 b) noexcept { return b < a ? b : a; }
Float4 lanesMax(Float4 a, Float4 b) noexcept { return b > a ? b : a; }
#endif

// Cubic read of a line at a fractional delay of at least two samples (NaN reads one back, as the
// shared fractional read does), in float: a line holds floats and its tail sits far above float's
// rounding. The run of a stretch (below) forms the same operations four frames a vector.
float readLine(const DelayRing& ring, double delay) noexcept {
    if (!(delay >= 1.0)) delay = 1.0;
    assert(delay + 2.0 <= double(ring.mask()));
    const int k = static_cast<int>(delay);
    const float u = static_cast<float>(delay - k);
    return storableFloat(cubicFloat(ring.back(k - 1), ring.back(k), ring.back(k + 1), ring.back(k + 2), u));
}

#if defined(__ARM_NEON) && !defined(__aarch64__)
// cubicFloat over the whole vectors of a run, frame f's taps seg[f + 3] .. seg[f] and its fraction
// wobble[f] - below, held storable: the same operations in the same order (NEON's multiply-accumulate
// and -subtract round the product first), with the constants held in registers across the loop (GCC
// rebuilds scalar operands of a multiply by lane on every pass otherwise).
void cubicRunLanes(const float* seg, const float* wobble, float below, float* out, int n) noexcept {
    float32x4_t k = {0.5f, 2.5f, 2.0f, 1.5f};
    float32x4_t highest = vdupq_n_f32(std::numeric_limits<float>::max());
    float32x4_t lowest = vdupq_n_f32(-std::numeric_limits<float>::max());
    float32x4_t floor4 = vdupq_n_f32(below);
    asm("" : "+w"(k), "+w"(highest), "+w"(lowest), "+w"(floor4));
    const float32x2_t halfAnd25 = vget_low_f32(k), twoAnd15 = vget_high_f32(k);
    for (int f = 0; f + 4 <= n; f += 4) {
        const float32x4_t x0 = vld1q_f32(seg + f + 3), x1 = vld1q_f32(seg + f + 2);
        const float32x4_t x2 = vld1q_f32(seg + f + 1), x3 = vld1q_f32(seg + f);
        const float32x4_t u = vsubq_f32(vld1q_f32(wobble + f), floor4);
        // x1 + u ((x2 - x0) 0.5 + u ((x0 - 2.5 x1 + 2 x2 - 0.5 x3) + u ((x3 - x0) 0.5 + 1.5 (x1 - x2))))
        const float32x4_t a = vmulq_lane_f32(vsubq_f32(x2, x0), halfAnd25, 0);
        const float32x4_t b = vmlsq_lane_f32(vmlaq_lane_f32(vmlsq_lane_f32(x0, x1, halfAnd25, 1), x2, twoAnd15, 0), x3,
                                             halfAnd25, 0);
        const float32x4_t c = vmlaq_lane_f32(vmulq_lane_f32(vsubq_f32(x3, x0), halfAnd25, 0), vsubq_f32(x1, x2), twoAnd15, 1);
        const float32x4_t y = vmlaq_f32(x1, u, vmlaq_f32(a, u, vmlaq_f32(b, u, c)));
        vst1q_f32(out + f, vminq_f32(vmaxq_f32(y, lowest), highest));
    }
}
#endif

// Eight rows of a stretch's frames (rows[k][f]) as its frames of eight (frames[f][k]), and back: the
// network's frame loop then reads and writes each frame's lines as two vectors.
constexpr int kRows = 8;
void rowsToFrames(const float* const* rows, float (*frames)[kRows], int n) noexcept {
    int f = 0;
    for (; f + 4 <= n; f += 4) {
        for (int h = 0; h < kRows; h += 4) {
            Float4 a = loadLanes<Float4>(rows[h] + f), b = loadLanes<Float4>(rows[h + 1] + f);
            Float4 c = loadLanes<Float4>(rows[h + 2] + f), d = loadLanes<Float4>(rows[h + 3] + f);
            transpose4(a, b, c, d);
            storeLanes(frames[f] + h, a);
            storeLanes(frames[f + 1] + h, b);
            storeLanes(frames[f + 2] + h, c);
            storeLanes(frames[f + 3] + h, d);
        }
    }
    for (; f < n; ++f)
        for (int k = 0; k < kRows; ++k) frames[f][k] = rows[k][f];
}
void framesToRows(const float (*frames)[kRows], float* const* rows, int n) noexcept {
    int f = 0;
    for (; f + 4 <= n; f += 4) {
        for (int h = 0; h < kRows; h += 4) {
            Float4 a = loadLanes<Float4>(frames[f] + h), b = loadLanes<Float4>(frames[f + 1] + h);
            Float4 c = loadLanes<Float4>(frames[f + 2] + h), d = loadLanes<Float4>(frames[f + 3] + h);
            transpose4(a, b, c, d);
            storeLanes(rows[h] + f, a);
            storeLanes(rows[h + 1] + f, b);
            storeLanes(rows[h + 2] + f, c);
            storeLanes(rows[h + 3] + f, d);
        }
    }
    for (; f < n; ++f)
        for (int k = 0; k < kRows; ++k) rows[k][f] = frames[f][k];
}

#if defined(QM_FLOAT4_LANES)
// The lines' bands of n frames whose line reads (y[f]) are known up front: the eight lines as two
// four-wide halves, each lane the scalar loop's operations in its order, so the same bits. v[f] is the
// frame's mix of its bands before the Hadamard; damp and bass carry the filter states through.
void lineBands(const float (*y)[kRows], float (*v)[kRows], float* damp, float* bass, const float* highGain,
               const float* midOverHigh, const float* lowOverMid, float dampingCoeff, float bassCoeff, int n) noexcept {
    const Float4 dampC = splat4(dampingCoeff), bassC = splat4(bassCoeff);
    const Float4 high0 = loadLanes<Float4>(highGain), high1 = loadLanes<Float4>(highGain + 4);
    const Float4 mid0 = loadLanes<Float4>(midOverHigh), mid1 = loadLanes<Float4>(midOverHigh + 4);
    const Float4 low0 = loadLanes<Float4>(lowOverMid), low1 = loadLanes<Float4>(lowOverMid + 4);
    Float4 damp0 = loadLanes<Float4>(damp), damp1 = loadLanes<Float4>(damp + 4);
    Float4 bass0 = loadLanes<Float4>(bass), bass1 = loadLanes<Float4>(bass + 4);
    for (int f = 0; f < n; ++f) {
        const Float4 y0 = loadLanes<Float4>(y[f]), y1 = loadLanes<Float4>(y[f] + 4);
        damp0 = accumulate(damp0, dampC, y0 - damp0);
        damp1 = accumulate(damp1, dampC, y1 - damp1);
        bass0 = accumulate(bass0, bassC, y0 - bass0);
        bass1 = accumulate(bass1, bassC, y1 - bass1);
        storeLanes(v[f], accumulate(accumulate(high0 * y0, mid0, damp0), low0, bass0));
        storeLanes(v[f] + 4, accumulate(accumulate(high1 * y1, mid1, damp1), low1, bass1));
    }
    storeLanes(damp, damp0);
    storeLanes(damp + 4, damp1);
    storeLanes(bass, bass0);
    storeLanes(bass + 4, bass1);
}
#endif

// The natural-order 8-point Hadamard of z[0..7] (entry (k, j) has the sign (-1)^popcount(k & j); the
// butterflies of span 1, 2 and 4), scaled, plus the feed d on lines 0, 1, 4, 5 and -d on 2, 3, 6, 7:
// a frame's writes to its lines. V is a float or four frames' lanes of each line.
template <class V>
void hadamardWithFeed(V* z, V d, V scale) noexcept {
    const auto butterfly = [z](int a, int b) {
        const V p = z[a], q = z[b];
        z[a] = p + q;
        z[b] = p - q;
    };
    for (int a = 0; a < 8; a += 2) butterfly(a, a + 1);
    for (int a : {0, 1, 4, 5}) butterfly(a, a + 2);
    for (int a = 0; a < 4; ++a) butterfly(a, a + 4);
    const V minusD = d * -1.0f;  // -d, exact
    for (int k = 0; k < 8; ++k) z[k] = accumulate((k & 2) != 0 ? minusD : d, z[k], scale);
}

// 60 dB of decay after `seconds`, as a gain per pass through a line of n samples; below 1 so that
// no line can hold its energy.
float decayGain(double lengthSamples, double seconds, double rateHz) noexcept {
    return static_cast<float>(std::min(std::pow(10.0, -3.0 * lengthSamples / (seconds * rateHz)), 0.9995));
}

// Envelope levels past which the ducking's clamp holds whatever fastLog2's error (it lies within
// -1.7e-4 .. +3.0e-5 of log2): 2^(-36 / 6.0206 + 1e-3) reaches the full depth, 2^(-50 / 6.0206 - 1e-3)
// none.
const float kDuckFullLevel = static_cast<float>(std::exp2(-36.0 / 6.0206 + 1e-3));
const float kDuckNoLevel = static_cast<float>(std::exp2(-50.0 / 6.0206 - 1e-3));

// envelope[f] (n of them) becomes the ducking gain of that level: 2^(perDb x (dB over -50, at most
// 14)), 1 under -50 dB.
void duckingGains(float* envelope, int n, float perDb) noexcept {
    int f = 0;
#if defined(QM_VECTOR_LANES)
    for (; f + 4 <= n; f += 4) {
        const Float4 levelDb = 6.0206f * fastLog2Lanes(loadLanes<Float4>(envelope + f));
        // std::clamp's comparisons, so a NaN level passes through as it does there.
        const Float4 over = levelDb + 50.0f;
        const Float4 clamped = over < 0.0f ? Float4{} : (14.0f < over ? Float4{} + 14.0f : over);
        const Float4 exponent = perDb * clamped;
        storeLanes(envelope + f, exponent == 0.0f ? Float4{} + 1.0f : fastExp2Lanes(exponent));
    }
#elif defined(__ARM_NEON)
    // 32-bit ARM: the logarithms four a pass and the exponents as a span (the scalar bits; the audio
    // thread flushes subnormals as its NEON does), the clamp per frame.
    if (n <= kControlPeriod) {
        float levelDb[kControlPeriod];
        bool unit[kControlPeriod] = {};
        for (; f + 4 <= n; f += 4) vst1q_f32(levelDb + f, vmulq_n_f32(fastLog2Lanes(vld1q_f32(envelope + f)), 6.0206f));
        for (; f < n; ++f) levelDb[f] = 6.0206f * fastLog2(envelope[f]);
        for (f = 0; f < n; ++f) {
            envelope[f] = perDb * std::clamp(levelDb[f] + 50.0f, 0.0f, 14.0f);
            unit[f] = envelope[f] == 0.0f;
        }
        exp2_lanes_detail::exp2Of<true>(envelope, static_cast<std::size_t>(n), [](float32x4_t x) { return x; },
                                        [](float x) { return x; });
        for (f = 0; f < n; ++f)
            if (unit[f]) envelope[f] = 1.0f;
        return;
    }
#endif
    for (; f < n; ++f) {
        const float levelDb = 6.0206f * fastLog2(envelope[f]);
        const float exponent = perDb * std::clamp(levelDb + 50.0f, 0.0f, 14.0f);
        envelope[f] = exponent == 0.0f ? 1.0f : fastExp2(exponent);
    }
}

}  // namespace

void RoomReverb::prepare(double sampleRateHz) {
    sampleRate_ = sampleRateHz;
    highPassHz_ = -1.0f;  // redesigned for the rate at the first stretch
    ramp.setFadeSeconds(0.025, sampleRateHz);
    ramp.current = ramp.target = 0.0f;

    input_.resize(std::max(32, static_cast<int>(0.42 * sampleRateHz) + 24));
    for (DelayRing& line : lines_) line.resize(std::max(32, static_cast<int>(0.19 * sampleRateHz) + 24));
    for (int j = 0; j < kDiffusers; ++j) {
        diffuserLength_[j] = std::max(2, nearestInt(sampleRateHz * kDiffuserSeconds[j]));
        diffusers_[j].resize(std::max(32, diffuserLength_[j] + 12));
    }
    for (int j = 0; j < kLfos; ++j) {
        lfoCoeff_[j] = static_cast<float>(2.0 * std::sin(kPi * kLfoHz[j] / sampleRateHz));
        lfoSin_[j] = 0.0f;
        lfoCos_[j] = 1.0f;
    }
    attackCoeff_ = onePoleCoeff(0.005, sampleRateHz);
    releaseCoeff_ = onePoleCoeff(0.25, sampleRateHz);
    frameCoeff_ = onePoleCoeff(0.06, sampleRateHz);
    stretchCoeff_ = onePoleControlCoeff(0.04, sampleRateHz);
    bassCoeff_ = static_cast<float>(1.0 - std::exp(-2.0 * kPi * 250.0 / sampleRateHz));
    band_.prepare(sampleRateHz);

    // Unset, so that the first settings generate the room and design every filter for this rate.
    type_ = -1;
    dampingHz_ = -1.0f;
    applySettings(SuiteSettings::defaults(), false);
    rebuild();
    reset();
}

void RoomReverb::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    const bool wasOff = off();
    ramp.target = enabled ? 1.0f : 0.0f;

    const int type = nearestIntClamped(s[kRowType], 0, kTypeCount - 1);
    const float size = s[kRowSize] * 0.01f * 1.1f + 0.5f;
    if (type != type_ || size != sizeFactor_) {
        type_ = type;
        sizeFactor_ = size;
        generateRoom();
    }

    decaySeconds_ = s[kRowDecay];
    damping_ = s[kRowDamping] * 0.01f;
    bassMultiplier_ = s[kRowBass];
    if (s[kRowDampingFreq] != dampingHz_) {
        dampingHz_ = s[kRowDampingFreq];
        const double hz = std::min(0.45 * sampleRate_, double(dampingHz_));
        dampingCoeff_ = static_cast<float>(1.0 - std::exp(-2.0 * kPi * hz / sampleRate_));
    }
    preDelayTarget_ = double(s[kRowPreDelay]) * 0.001 * sampleRate_;
    const double angle = double(s[kRowEarly]) * 0.01 * (kPi / 2.0);
    early_.target = static_cast<float>(std::sin(angle));
    late_.target = static_cast<float>(std::cos(angle));
    diffusion_ = s[kRowDiffusion] * 0.01f;
    modulationSamples_ = static_cast<float>(double(s[kRowModulation]) * 0.01 * 0.0006 * sampleRate_);
    width_.target = s[kRowWidth] * 0.01f;
    duckingDb_ = s[kRowDucking];
    mix_.target = s[kRowMix] * 0.01f;
    band_.setTargets(s[kRowLowCut], s[kRowHighCut]);
    if (!enabled || wasOff) band_.snap();

    updateDecayGains();
    if (enabled && wasOff) {
        rebuild();
        reset();
    }
}

// The reflection pattern and the line lengths of the type and size: seeded from the type, so a room
// always sounds the same.
void RoomReverb::generateRoom() noexcept {
    const RoomShape& shape = kShapes[type_];
    const double size = sizeFactor_;
    std::uint32_t state = static_cast<std::uint32_t>(type_) * 7919u + 12648430u;
    auto draw = [&state] {
        state = xorshift32(state);
        return double(state >> 8) * (1.0 / 16777216.0);
    };

    double level[kReflections], angle[kReflections];
    double energy = 0.0;
    for (int i = 0; i < kReflections; ++i) {
        const double u1 = draw(), u2 = draw(), u3 = draw();
        const double t = (i + 0.25 + 0.5 * u1) / kReflections;
        const double ms = size * (shape.earliestMs + (shape.latestMs - shape.earliestMs) * std::pow(t, 1.4));
        // +-2 dB of random level over a fall with the time; odd reflections inverted.
        const double b = std::pow(10.0, (2.0 * u2 - 1.0) * 0.1) / (ms / (4.0 * size * shape.earliestMs) + 1.0);
        level[i] = i % 2 == 0 ? b : -b;
        energy += b * b;
        // Later reflections spread wider.
        const double pan = std::clamp((0.65 * t + 0.35) * (2.0 * u3 - 1.0), -1.0, 1.0);
        angle[i] = (pan + 1.0) * (kPi / 4.0);
        reflectionMs_[i] = static_cast<float>(ms);
        positionTarget_[i] = double(reflectionMs_[i]) * sampleRate_ / 1000.0;
    }
    // Energy of both channels together 2, whatever the type and size.
    const double scale = std::sqrt(2.0) / std::sqrt(std::max(energy, 1e-9));
    for (int i = 0; i < kReflections; ++i) {
        leftGain_[i] = static_cast<float>(std::cos(angle[i]) * level[i] * scale);
        rightGain_[i] = static_cast<float>(std::sin(angle[i]) * level[i] * scale);
    }

    for (int k = 0; k < kLines; ++k) {
        const double n = nearest(kBaseLineMs[k] * shape.lineScale * size * sampleRate_ / 1000.0);
        lineTarget_[k] = std::max(std::min(n, 0.185 * sampleRate_), 8.0);
    }
}

void RoomReverb::updateDecayGains() noexcept {
    const double t = std::max(double(decaySeconds_), 0.05);
    double midEnergy = 0.0;
    for (int k = 0; k < kLines; ++k) {
        const double n = lineLength_[k];
        midGain_[k] = decayGain(n, t, sampleRate_);
        highGain_[k] = decayGain(n, t * (1.0 - 0.9 * double(damping_)), sampleRate_);
        lowGain_[k] = decayGain(n, t * double(bassMultiplier_), sampleRate_);
        midEnergy += double(midGain_[k]) * midGain_[k];
    }
    // What the feedback keeps of each pass is made up at the input: the tail's level does not grow
    // with the decay time.
    inputGain_ = static_cast<float>(std::sqrt(std::max(1.0 - midEnergy / kLines, 1e-6)));
}

void RoomReverb::rebuild() noexcept {
    for (int k = 0; k < kLines; ++k) lineLength_[k] = lineTarget_[k];
    for (int i = 0; i < kReflections; ++i) position_[i] = positionTarget_[i];
    preDelay_ = preDelayTarget_;
    for (GlidedValue* p : {&early_, &late_, &width_, &mix_}) p->current = p->target;
    updateDecayGains();
}

void RoomReverb::reset() noexcept {
    // About 0.65 MB at 48 kHz: a plain clear, measured in the benchmarks.
    input_.clear();
    for (DelayRing& line : lines_) line.clear();
    for (DelayRing& d : diffusers_) d.clear();
    for (int k = 0; k < kLines; ++k) dampState_[k] = bassState_[k] = 0.0f;
    for (int c = 0; c < 2; ++c) {
        highPassState_[c].reset();
        lowPassState_[c].reset();
    }
    highPassLanes_ = {};
    envelope_ = 0.0f;
}

void RoomReverb::process(StereoBlock send, StereoBlock block, int frames) noexcept {
    if (off() || frames <= 0) return;
    const ActivityRamp::Span fade = ramp.advance(frames);
    for (int start = 0; start < frames; start += kControlPeriod)
        processStretch(send, block, start, std::min(kControlPeriod, frames - start), fade);
}

void RoomReverb::processStretch(StereoBlock send, StereoBlock block, int start, int n,
                                const ActivityRamp::Span& fade) noexcept {
    for (GlidedValue* p : {&early_, &late_, &width_, &mix_}) p->glide(stretchCoeff_, 0.0001f);
    band_.glide();

    bool linesGlide = false;
    for (int k = 0; k < kLines; ++k) linesGlide = linesGlide || lineLength_[k] != lineTarget_[k];
    if (linesGlide) updateDecayGains();
    // A settled line of a whole length that no LFO moves is read at that whole delay: the cubic read
    // there returns the same sample, at a fraction of the cost. -1: the gliding or modulated read.
    int wholeDelay[kLines];
    for (int k = 0; k < kLines; ++k) {
        const double length = lineLength_[k];
        const bool still = !linesGlide && ((k & 1) == 0 || modulationSamples_ == 0.0f);
        wholeDelay[k] = still && length == std::floor(length) ? static_cast<int>(length) - 1 : -1;
    }

    bool gliding = std::fabs(preDelay_ - preDelayTarget_) > 0.01;
    for (int i = 0; i < kReflections; ++i) gliding = gliding || std::fabs(position_[i] - positionTarget_[i]) > 0.01;
    int offset[kReflections] = {};
    int lateOffset = 0;
    if (!gliding) {
        preDelay_ = preDelayTarget_;
        for (int i = 0; i < kReflections; ++i) {
            position_[i] = positionTarget_[i];
            offset[i] = nearestInt(position_[i] + preDelay_);
        }
        // Never nearer than the gliding read, so a glide that starts or ends at pre-delay 0 does not
        // shift the late send.
        lateOffset = nearestInt(std::max(preDelay_, kNearestRead));
    }

    const bool aliased = block.aliased();
    const float frameCoeff = frameCoeff_;
    const float earlyGain = early_.current, lateGain = late_.current * inputGain_ * 0.5f;
    const float width = width_.current, mix = mix_.current;
    float diffuserGain[kDiffusers];
    for (int j = 0; j < kDiffusers; ++j) diffuserGain[j] = (j < 2 ? 0.72f : 0.62f) * diffusion_;
    // Ducking starts at -50 dB and reaches its depth at -36 dB; as a base-2 exponent per dB of level.
    const float duckPerDb = -duckingDb_ * 0.1660964f / 14.0f;

    // At whole offsets the reflections and the late send of the stretch need nothing from the network:
    // the send goes into the ring first and each reflection adds its run of the stretch's frames as
    // one contiguous pass (each frame's sum in the same order as frame by frame).
    static_assert(kControlPeriod % 4 == 0, "the reflection runs take whole vectors");
    float earlyRun[2][kControlPeriod], lateScratch[kControlPeriod];
    const float* lateRun = lateScratch;
    int farthest = lateOffset;
    for (int r = 0; r < kReflections; ++r) farthest = std::max(farthest, offset[r]);
    const bool runs = !gliding && farthest + n <= input_.mask();
    if (runs) {
        // The runs are read and written in the ring itself where they lie in one piece of it (the
        // library's copies of 32 floats cost several times the loads).
        float midScratch[kControlPeriod];
        float* const mids = input_.runToWrite(n, midScratch);
        detectorMids(send.left + start, send.right + start, mids, static_cast<std::size_t>(n));
        input_.commitRun(mids, n);
        // Frame f's read of `offset` back is now offset + n - 1 - f back: ascending in f.
        float tapScratch[kReflections][kControlPeriod];
        const float* taps[kReflections];
        for (int r = 0; r < kReflections; ++r) taps[r] = input_.viewRun(offset[r], n, tapScratch[r]);
        // Four frames a vector (32-bit ARM does not vectorise float loops by itself), the reflections
        // summed in order in registers.
#if defined(__ARM_NEON) && !defined(__aarch64__)
        // The gains as lanes of pairs (a multiply-accumulate by a lane is the same product and sum), so
        // they stay in registers across the frames.
        static_assert(kReflections % 2 == 0, "the gains in pairs");
        float32x2_t gainL[kReflections / 2], gainR[kReflections / 2];
        for (int r = 0; r < kReflections; r += 2) {
            gainL[r / 2] = vld1_f32(leftGain_ + r);
            gainR[r / 2] = vld1_f32(rightGain_ + r);
        }
        int f = 0;
        for (; f + 4 <= n; f += 4) {
            float32x4_t sumL = vdupq_n_f32(0.0f), sumR = sumL;
            for (int r = 0; r < kReflections; r += 2) {
                const float32x4_t t0 = vld1q_f32(taps[r] + f), t1 = vld1q_f32(taps[r + 1] + f);
                sumL = vmlaq_lane_f32(sumL, t0, gainL[r / 2], 0);
                sumR = vmlaq_lane_f32(sumR, t0, gainR[r / 2], 0);
                sumL = vmlaq_lane_f32(sumL, t1, gainL[r / 2], 1);
                sumR = vmlaq_lane_f32(sumR, t1, gainR[r / 2], 1);
            }
            vst1q_f32(earlyRun[0] + f, sumL);
            vst1q_f32(earlyRun[1] + f, sumR);
        }
#else
        int f = 0;
        for (; f + 4 <= n; f += 4) {
            Float4 sumL = splat4(0.0f), sumR = splat4(0.0f);
            for (int r = 0; r < kReflections; ++r) {
                const Float4 t = loadLanes<Float4>(taps[r] + f);
                sumL = accumulate(sumL, splat4(leftGain_[r]), t);
                sumR = accumulate(sumR, splat4(rightGain_[r]), t);
            }
            storeLanes(earlyRun[0] + f, sumL);
            storeLanes(earlyRun[1] + f, sumR);
        }
#endif
        for (; f < n; ++f) {
            float sumL = 0.0f, sumR = 0.0f;
            for (int r = 0; r < kReflections; ++r) {
                sumL = accumulate(sumL, leftGain_[r], taps[r][f]);
                sumR = accumulate(sumR, rightGain_[r], taps[r][f]);
            }
            earlyRun[0][f] = sumL;
            earlyRun[1][f] = sumR;
        }
        lateRun = input_.viewRun(lateOffset, n, lateScratch);
    }
    // With the late send known for the stretch, the all-passes run one after the other over it: each
    // reaches back further than the stretch, so its reads are one run of its ring taken before its
    // writes (each frame's operations as frame by frame).
    float diffused[kControlPeriod];
    bool diffusedRuns = runs;
    for (int j = 0; j < kDiffusers; ++j) diffusedRuns = diffusedRuns && diffuserLength_[j] >= n;
    if (diffusedRuns) {
        std::copy(lateRun, lateRun + n, diffused);
        for (int j = 0; j < kDiffusers; ++j) {
            // Frame f writes the slot that frame f - (ring length - diffuser length) read, at least 12
            // frames before it: in the ring, each read still comes before the write over it.
            float readScratch[kControlPeriod], writeScratch[kControlPeriod];
            const float* const v = diffusers_[j].viewRun(diffuserLength_[j] - n, n, readScratch);
            float* const stored = diffusers_[j].runToWrite(n, writeScratch);
            const float g = diffuserGain[j];
            const Float4 g4 = splat4(g);
            int f = 0;
            for (; f + 4 <= n; f += 4) {
                const Float4 x4 = loadLanes<Float4>(diffused + f);
                const Float4 w = loadLanes<Float4>(v + f) - g4 * x4;
                storeLanes(stored + f, x4 + g4 * w);
                storeLanes(diffused + f, w);
            }
            for (; f < n; ++f) {
                const float w = v[f] - g * diffused[f];
                stored[f] = diffused[f] + g * w;
                diffused[f] = w;
            }
            diffusers_[j].commitRun(stored, n);
        }
    }

    // The lines' filter states and band gains held locally for the stretch.
    float damp[kLines], bass[kLines], highGain[kLines], midOverHigh[kLines], lowOverMid[kLines];
    for (int k = 0; k < kLines; ++k) {
        damp[k] = dampState_[k];
        bass[k] = bassState_[k];
        highGain[k] = highGain_[k];
        midOverHigh[k] = midGain_[k] - highGain_[k];
        lowOverMid[k] = lowGain_[k] - midGain_[k];
    }
    const float dampingCoeff = dampingCoeff_, bassCoeff = bassCoeff_;

    // The LFOs of the stretch stepped up front: lfo[j][f] is the sine after frame f's step.
    float lfo[kLfos][kControlPeriod];
    {
        // The four oscillators side by side in lanes (each lane the scalar steps), then by oscillator.
        static_assert(kLfos == 4, "one oscillator a lane");
        float steps[kControlPeriod][kLfos];
        const Float4 coeff = loadLanes<Float4>(lfoCoeff_);
        Float4 sine = loadLanes<Float4>(lfoSin_), cosine = loadLanes<Float4>(lfoCos_);
        for (int f = 0; f < n; ++f) {
            sine = accumulate(sine, coeff, cosine);
            cosine -= coeff * sine;
            storeLanes(steps[f], sine);
        }
        storeLanes(lfoSin_, sine);
        storeLanes(lfoCos_, cosine);
        int f = 0;
        for (; f + 4 <= n; f += 4) {
            Float4 a = loadLanes<Float4>(steps[f]), b = loadLanes<Float4>(steps[f + 1]);
            Float4 c = loadLanes<Float4>(steps[f + 2]), d = loadLanes<Float4>(steps[f + 3]);
            transpose4(a, b, c, d);
            storeLanes(lfo[0] + f, a);
            storeLanes(lfo[1] + f, b);
            storeLanes(lfo[2] + f, c);
            storeLanes(lfo[3] + f, d);
        }
        for (; f < n; ++f)
            for (int j = 0; j < kLfos; ++j) lfo[j][f] = steps[f][j];
    }
    // A modulated line of a settled whole length whose read stays between the same two samples for
    // the whole stretch, and reaches back past the stretch's own writes, reads one contiguous run of
    // the ring: its cubic reads are formed up front, four frames a vector, with the same operations
    // as the per-frame read (whose delay is the whole length plus the wobble, exact in double, so its
    // fraction is the wobble less its floor rounded once to float, as here).
    float lineRun[kLines][kControlPeriod];
    const float* lineRow[kLines];  // the run of line k: in its ring or in lineRun[k]
    bool fromRun[kLines] = {};
    for (int k = 0; k < kLines && !linesGlide; ++k) {
        if (wholeDelay[k] >= 0) {
            // A whole delay at least the stretch's length reads only samples written before it:
            // frame f's back(d) is back(d - f) at the start.
            if (wholeDelay[k] >= n - 1) {
                lineRow[k] = lines_[k].viewRun(wholeDelay[k] + 1 - n, n, lineRun[k]);
                fromRun[k] = true;
            }
            continue;
        }
        const double length = lineLength_[k] - 1.0;
        if ((k & 1) == 0 || length != std::floor(length) || std::fabs(length) > 1e6) continue;
        float wobble[kControlPeriod];
        const float depth = modulationSamples_;
        int f = 0;
        for (; f + 4 <= n; f += 4) storeLanes(wobble + f, splat4(depth) * loadLanes<Float4>(lfo[k / 2] + f));
        for (; f < n; ++f) wobble[f] = depth * lfo[k / 2][f];
        const float below = std::floor(wobble[0]);
        if (!(std::fabs(below) < 1e6f)) continue;  // NaN or out of reach: the per-frame read
        const int whole = static_cast<int>(length) + static_cast<int>(below);
        // Frame f's taps w - 1 .. w + 2 back are w - 1 - f .. w + 2 - f back at the stretch's start.
        if (whole < std::max(n, static_cast<int>(kNearestRead)) || whole + 3 > lines_[k].length()) continue;
        // The wobble is finite in every frame when it is in the first (a finite depth times a sine).
        float least = wobble[0], most = wobble[0];
        f = 0;
        if (n >= 4) {
            Float4 low = loadLanes<Float4>(wobble), high = low;
            for (f = 4; f + 4 <= n; f += 4) {
                const Float4 w = loadLanes<Float4>(wobble + f);
                low = lanesMin(low, w);
                high = lanesMax(high, w);
            }
            least = std::min({low[0], low[1], low[2], low[3]});
            most = std::max({high[0], high[1], high[2], high[3]});
        }
        for (; f < n; ++f) {
            least = std::min(least, wobble[f]);
            most = std::max(most, wobble[f]);
        }
        if (!(least >= below && most < below + 1.0f)) continue;
        float segScratch[kControlPeriod + 3];  // seg[i]: w + 2 - i back at the start
        const float* const seg = lines_[k].viewRun(whole - n, n + 3, segScratch);
        const Float4 floor4 = splat4(below);
        f = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
        cubicRunLanes(seg, wobble, below, lineRun[k], n);
        f = n & ~3;
#endif
        for (; f + 4 <= n; f += 4) {
            const Float4 u = loadLanes<Float4>(wobble + f) - floor4;
            storeLanes(lineRun[k] + f, storableLanes(cubicFloat(loadLanes<Float4>(seg + f + 3), loadLanes<Float4>(seg + f + 2),
                                                                loadLanes<Float4>(seg + f + 1), loadLanes<Float4>(seg + f), u)));
        }
        for (; f < n; ++f)
            lineRun[k][f] = storableFloat(cubicFloat(seg[f + 3], seg[f + 2], seg[f + 1], seg[f], wobble[f] - below));
        lineRow[k] = lineRun[k];
        fromRun[k] = true;
    }
    // Every line read from a run: the lines' writes wait for the end of the stretch as well (no read
    // in it reaches them), and a frame reads and writes its lines with no branch per line.
    bool allRuns = true;
    for (int k = 0; k < kLines; ++k) allRuns = allRuns && fromRun[k];
    static_assert(kLines == kRows, "the lines are the rows");
    float lineFrames[kControlPeriod][kLines], writeFrames[kControlPeriod][kLines];
    if (allRuns) rowsToFrames(lineRow, lineFrames, n);
    // Ducking under the dry voice (the block before the room is added, which frame f reads before it
    // writes): the envelope frame by frame, then its level and gain.
    float duck[kControlPeriod] = {};
    detectorMids(block.left + start, block.right + start, duck, static_cast<std::size_t>(n));
    float envelope = envelope_, least = envelope_, most = envelope_;
    const float attack = attackCoeff_, release = releaseCoeff_;
    int from = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
    // 32-bit ARM: the envelope in lane 0 of NEON's two-lane registers, where VFP's comparisons would
    // each move their flags to the core. The same bits where the thread flushes subnormals, as NEON
    // does, and the levels are finite (the mids are; a NaN envelope takes the loop below).
    if ((oxl::readFloatMode() & oxl::flushToZeroBits()) != 0 && std::isfinite(envelope)) {
        const float32x2_t attackV = vdup_n_f32(attack), releaseV = vdup_n_f32(release);
        float32x2_t envelopeV = vdup_n_f32(envelope), leastV = envelopeV, mostV = envelopeV;
        for (; from < n; ++from) {
            const float32x2_t dry = vabs_f32(vld1_dup_f32(duck + from));
            envelopeV = vmla_f32(envelopeV, vsub_f32(dry, envelopeV), vbsl_f32(neonGreater(dry, envelopeV), attackV, releaseV));
            vst1_lane_f32(duck + from, envelopeV, 0);
            leastV = vmin_f32(leastV, envelopeV);
            mostV = vmax_f32(mostV, envelopeV);
        }
        envelope = vget_lane_f32(envelopeV, 0);
        least = vget_lane_f32(leastV, 0);
        most = vget_lane_f32(mostV, 0);
    }
#endif
    for (int f = from; f < n; ++f) {
        const float dry = std::fabs(duck[f]);
        envelope += (dry - envelope) * (dry > envelope ? attack : release);
        duck[f] = envelope;
        least = std::min(least, envelope);
        most = std::max(most, envelope);
    }
    envelope_ = envelope;
    // A stretch whose levels all lie past one end of the ducking's range (by more than fastLog2's
    // error) takes that end's gain in every frame: the first frame's gain, formed as usual.
    if (least >= kDuckFullLevel || most <= kDuckNoLevel) {
        duckingGains(duck, 1, duckPerDb);
        std::fill(duck + 1, duck + n, duck[0]);
    } else {
        duckingGains(duck, n, duckPerDb);
    }
    // The wet of the stretch before its band limit: the network's frame loop stays lean (32-bit ARM
    // runs out of registers otherwise), the band limit and the output follow in their own loops.
    float wetRun[2][kControlPeriod];
#if defined(QM_FLOAT4_LANES)
    if (runs && diffusedRuns && allRuns) {
        // Every input of the network known for the stretch and no line read reaching its writes: the
        // network's frames run on their own, the late and early sums as rows four frames a vector
        // (each lane the frame loop's operations in its order).
        lineBands(lineFrames, writeFrames, damp, bass, highGain, midOverHigh, lowOverMid, dampingCoeff, bassCoeff, n);
        const Float4 early4 = splat4(earlyGain), late4 = splat4(lateGain);
        int f = 0;
        for (; f + 4 <= n; f += 4) {
            const auto row = [&](int k) { return loadLanes<Float4>(lineRow[k] + f); };
            const Float4 lateL = (row(0) - row(2) + row(4) - row(6)) * late4;
            const Float4 lateR = (row(1) - row(3) + row(5) - row(7)) * late4;
            storeLanes(wetRun[0] + f, accumulate(lateL, loadLanes<Float4>(earlyRun[0] + f), early4));
            storeLanes(wetRun[1] + f, accumulate(lateR, loadLanes<Float4>(earlyRun[1] + f), early4));
        }
        for (; f < n; ++f) {
            const float lateL = (lineRow[0][f] - lineRow[2][f] + lineRow[4][f] - lineRow[6][f]) * lateGain;
            const float lateR = (lineRow[1][f] - lineRow[3][f] + lineRow[5][f] - lineRow[7][f]) * lateGain;
            wetRun[0][f] = earlyRun[0][f] * earlyGain + lateL;
            wetRun[1][f] = earlyRun[1][f] * earlyGain + lateR;
        }
    }
    for (int f = 0; f < n && !(runs && diffusedRuns && allRuns); ++f) {
#else
    for (int f = 0; f < n; ++f) {
#endif
        const int i = start + f;

        // Pre-delay, reflections and the late send, read from the mono send.
        float earlyL = 0.0f, earlyR = 0.0f, x;
        if (runs) {
            earlyL = earlyRun[0][f];
            earlyR = earlyRun[1][f];
            x = lateRun[f];
        } else {
            input_.write(detectorMid(send.left[i], send.right[i]));
            if (gliding) {
                preDelay_ += (preDelayTarget_ - preDelay_) * frameCoeff;
                for (int r = 0; r < kReflections; ++r) {
                    position_[r] += (positionTarget_[r] - position_[r]) * frameCoeff;
                    const float v = readRing(input_, std::max(position_[r] + preDelay_, kNearestRead));
                    earlyL += leftGain_[r] * v;
                    earlyR += rightGain_[r] * v;
                }
                x = readRing(input_, std::max(preDelay_, kNearestRead));
            } else {
                for (int r = 0; r < kReflections; ++r) {
                    const float v = readRing(input_, offset[r]);
                    earlyL += leftGain_[r] * v;
                    earlyR += rightGain_[r] * v;
                }
                x = readRing(input_, lateOffset);
            }
        }

        // Four Schroeder all-passes: w = v - g x, store x + g w.
        float d = x;
        if (diffusedRuns) d = diffused[f];
        for (int j = 0; j < kDiffusers && !diffusedRuns; ++j) {
            const float v = readRing(diffusers_[j], diffuserLength_[j] - 1);
            const float w = v - diffuserGain[j] * d;
            diffusers_[j].write(d + diffuserGain[j] * w);
            d = w;
        }


        // The lines: read before the write, so the delay equals the length; odd lines modulated.
        float yFrame[kLines], zFrame[kLines];
        float* const y = allRuns ? lineFrames[f] : yFrame;
        float* const z = allRuns ? writeFrames[f] : zFrame;
        for (int k = 0; k < kLines && !allRuns; ++k) {
            if (wholeDelay[k] >= 0 && !fromRun[k]) {
                y[k] = lines_[k].back(wholeDelay[k]);
            } else if (fromRun[k]) {
                y[k] = lineRow[k][f];
            } else {
                double& length = lineLength_[k];
                if (linesGlide) {
                    length += (lineTarget_[k] - length) * double(frameCoeff);
                    if (std::fabs(lineTarget_[k] - length) < 0.01) length = lineTarget_[k];
                }
                const double wobble = (k & 1) != 0 ? double(modulationSamples_ * lfo[k / 2][f]) : 0.0;
                y[k] = readLine(lines_[k], std::max(length - 1.0 + wobble, kNearestRead));
            }
        }
#if defined(QM_FLOAT4_LANES)
        // The same bands and Hadamard on the lines in two four-wide halves: each lane performs the
        // scalar loop's operations in its order (p + q and p - q alike), so the same bits.
        const Float4 dampC = splat4(dampingCoeff), bassC = splat4(bassCoeff);
        Float4 half[2];
        for (int h = 0; h < 2; ++h) {
            const Float4 yh = loadLanes<Float4>(y + 4 * h);
            Float4 dh = loadLanes<Float4>(damp + 4 * h), bh = loadLanes<Float4>(bass + 4 * h);
            dh = accumulate(dh, dampC, yh - dh);
            bh = accumulate(bh, bassC, yh - bh);
            storeLanes(damp + 4 * h, dh);
            storeLanes(bass + 4 * h, bh);
            Float4 v = accumulate(accumulate(loadLanes<Float4>(highGain + 4 * h) * yh, loadLanes<Float4>(midOverHigh + 4 * h), dh),
                              loadLanes<Float4>(lowOverMid + 4 * h), bh);
            // Spans 1 and 2 inside the half: (a, b) -> (a + b, a - b).
            half[h] = butterflyHalves(butterflyPairs(v));
        }
        const Float4 scale = splat4(kInvSqrt8);
        const Float4 feed = splat4(d) * Float4{1.0f, 1.0f, -1.0f, -1.0f};  // (d, d, -d, -d), exact
        storeLanes(z, accumulate(feed, half[0] + half[1], scale));
        storeLanes(z + 4, accumulate(feed, half[0] - half[1], scale));
#else
        // Three bands: high above the damping low-pass, mid between, low under 250 Hz.
        for (int k = 0; k < kLines; ++k) {
            damp[k] += dampingCoeff * (y[k] - damp[k]);
            bass[k] += bassCoeff * (y[k] - bass[k]);
            z[k] = highGain[k] * y[k] + midOverHigh[k] * damp[k] + lowOverMid[k] * bass[k];
        }
        // Natural-order 8-point Hadamard: entry (k, j) has the sign (-1)^popcount(k & j); the
        // butterflies of span 1, 2 and 4 written out.
        const auto butterfly = [&z](int a, int b) {
            const float p = z[a], q = z[b];
            z[a] = p + q;
            z[b] = p - q;
        };
        for (int a = 0; a < kLines; a += 2) butterfly(a, a + 1);
        for (int a : {0, 1, 4, 5}) butterfly(a, a + 2);
        for (int a = 0; a < 4; ++a) butterfly(a, a + 4);
        for (int k = 0; k < kLines; ++k) z[k] = z[k] * kInvSqrt8 + ((k & 2) != 0 ? -d : d);
#endif
        if (!allRuns)
            for (int k = 0; k < kLines; ++k) lines_[k].write(z[k]);

        const float lateL = (y[0] - y[2] + y[4] - y[6]) * lateGain;
        const float lateR = (y[1] - y[3] + y[5] - y[7]) * lateGain;
        wetRun[0][f] = earlyL * earlyGain + lateL;
        wetRun[1][f] = earlyR * earlyGain + lateR;
    }
#if defined(QM_VECTOR_LANES)
    {
        // The band limit of both channels side by side, bit for bit as BandLimit::process runs each.
        BiquadPair highPass(band_.highPass, band_.highPass, highPassState_[0], highPassState_[1]);
        BiquadPair lowPass(band_.lowPass, band_.lowPass, lowPassState_[0], lowPassState_[1]);
        for (int f = 0; f < n; ++f) {
            const Double2 band = storable(lowPass.step(storable(highPass.step(Double2{double(wetRun[0][f]), double(wetRun[1][f])}))));
            wetRun[0][f] = static_cast<float>(band[0]);
            wetRun[1][f] = static_cast<float>(band[1]);
        }
        highPass.store(highPassState_[0], highPassState_[1]);
        lowPass.store(lowPassState_[0], lowPassState_[1]);
    }
#elif defined(__ARM_NEON)
    {
        // 32-bit ARM has no double lanes: both channels side by side in two float lanes, the high-pass
        // as a state-variable filter (a float direct form loses a low cut near 20 Hz in its rounding;
        // this one stays some 95 dB under its output even on brown noise), then the low-pass (its corner
        // lies at 1 kHz or above, where float's rounding sits some 110 dB under the wet), each section's
        // output held within +-FLT_MAX as in double.
        float pairs[2 * kControlPeriod];
        int f = 0;
        for (; f + 4 <= n; f += 4) {
            const float32x4x2_t v = vzipq_f32(vld1q_f32(wetRun[0] + f), vld1q_f32(wetRun[1] + f));
            vst1q_f32(pairs + 2 * f, v.val[0]);
            vst1q_f32(pairs + 2 * f + 4, v.val[1]);
        }
        for (; f < n; ++f) pairs[2 * f] = wetRun[0][f], pairs[2 * f + 1] = wetRun[1][f];
        if (highPassHz_ != band_.lowCurrent) {
            highPassHz_ = band_.lowCurrent;
            highPass_.design(highPassHz_, sampleRate_, BandLimit::kQ);
        }
        highPass_.run(pairs, n, highPassLanes_);
        FloatBiquadPair lowPass(band_.lowPass, lowPassState_[0], lowPassState_[1]);
        lowPass.run<true>(pairs, n);
        lowPass.store(lowPassState_[0], lowPassState_[1]);
        f = 0;
        for (; f + 4 <= n; f += 4) {
            const float32x4x2_t v = vld2q_f32(pairs + 2 * f);
            vst1q_f32(wetRun[0] + f, v.val[0]);
            vst1q_f32(wetRun[1] + f, v.val[1]);
        }
        for (; f < n; ++f) wetRun[0][f] = pairs[2 * f], wetRun[1][f] = pairs[2 * f + 1];
    }
#else
    for (int c = 0; c < 2; ++c) {
        BiquadState highPass = highPassState_[c], lowPass = lowPassState_[c];
        for (int f = 0; f < n; ++f) wetRun[c][f] = band_.process(highPass, lowPass, wetRun[c][f]);
        highPassState_[c] = highPass;
        lowPassState_[c] = lowPass;
    }
#endif
    // The sum with the block in float: the sum of two floats rounded once to float is what rounding it
    // to double first and then to float gives, so the same bits as a sum in double.
    int f = 0;
#if defined(QM_FLOAT4_LANES)
    for (; f + 4 <= n; f += 4) {
        const int i = start + f;
        const Float4 wetL = loadLanes<Float4>(wetRun[0] + f), wetR = loadLanes<Float4>(wetRun[1] + f);
        const Float4 mid = (wetL + wetR) * 0.5f;
        const Float4 side = width * (wetL - wetR) * 0.5f;
        const Float4 frame = {float(i + 1), float(i + 2), float(i + 3), float(i + 4)};
        const Float4 g = (splat4(fade.start) + frame * fade.increment) * mix * loadLanes<Float4>(duck + f);
        storeLanes(block.left + i, storableLanes(loadLanes<Float4>(block.left + i) + (mid + side) * g));
        if (!aliased) storeLanes(block.right + i, storableLanes(loadLanes<Float4>(block.right + i) + (mid - side) * g));
    }
#endif
    for (; f < n; ++f) {
        const int i = start + f;
        const float wetL = wetRun[0][f], wetR = wetRun[1][f];
        const float mid = (wetL + wetR) * 0.5f;
        const float side = width * (wetL - wetR) * 0.5f;
        const float g = fade.weight(i) * mix * duck[f];
        block.left[i] = storableFloat(block.left[i] + (mid + side) * g);
        if (!aliased) block.right[i] = storableFloat(block.right[i] + (mid - side) * g);
    }
    duckGain_ = duck[n - 1];
    if (allRuns) {
        // No line read of the stretch reaches its writes (the reads above are all done).
        float writeScratch[kLines][kControlPeriod];
        float* lineWrites[kLines];
        for (int k = 0; k < kLines; ++k) lineWrites[k] = lines_[k].runToWrite(n, writeScratch[k]);
        framesToRows(writeFrames, lineWrites, n);
#if defined(QM_FLOAT4_LANES)
        if (runs && diffusedRuns) {
            // The bands' mixes of the stretch through the Hadamard and the feed, four frames a vector.
            int f = 0;
            for (; f + 4 <= n; f += 4) {
                Float4 z[kLines];
                for (int k = 0; k < kLines; ++k) z[k] = loadLanes<Float4>(lineWrites[k] + f);
                hadamardWithFeed(z, loadLanes<Float4>(diffused + f), splat4(kInvSqrt8));
                for (int k = 0; k < kLines; ++k) storeLanes(lineWrites[k] + f, z[k]);
            }
            for (; f < n; ++f) {
                float z[kLines];
                for (int k = 0; k < kLines; ++k) z[k] = lineWrites[k][f];
                hadamardWithFeed(z, diffused[f], kInvSqrt8);
                for (int k = 0; k < kLines; ++k) lineWrites[k][f] = z[k];
            }
        }
#endif
        for (int k = 0; k < kLines; ++k) lines_[k].commitRun(lineWrites[k], n);
    }
    std::copy(damp, damp + kLines, dampState_);
    std::copy(bass, bass + kLines, bassState_);
}

}  // namespace qm::suite
