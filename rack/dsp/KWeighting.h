#pragma once
// K-weighting of ITU-R BS.1770: a +4 dB high shelf near 1.68 kHz followed by a 38 Hz high-pass, each a
// transposed direct form II section in double precision. The shelf output is rounded to float before
// the high-pass and the result is a float, so the offline loudness meter and the live rider weight a
// signal identically. Coefficients are designed for any rate from the analogue prototype (bilinear
// transform with prewarped corners), which reproduces the published 48 kHz table.
#include <cstddef>

#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/VectorLanes.h"

namespace qm {

struct KWeightingPair;
struct KWeightingSkewed;

struct KWeightingCoeffs {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;  // high shelf, normalised by a0
    double hpA1 = 0.0, hpA2 = 0.0;                            // high-pass; numerator 1, -2, 1 (not normalised)
};

KWeightingCoeffs designKWeighting(double rateHz) noexcept;

class KWeighting {
public:
    // Lifecycle: prepare designs for the rate and ends in a reset; reset clears both sections' states.
    void prepare(double rateHz) noexcept;
    void reset() noexcept;

    // Processing: one sample, or a buffer (in and out may alias).
    float process(float x) noexcept { return highPass(shelf(x)); }
    void process(const float* in, float* out, std::size_t count) noexcept;

    // Response of the two sections at a frequency (float rounding between them ignored).
    double magnitudeDb(double freqHz) const noexcept;
    const KWeightingCoeffs& coeffs() const noexcept { return c_; }

private:
    friend struct KWeightingPair;
    friend struct KWeightingSkewed;

    // The shelf's output rounded to float (held as a double), and the high-pass of it.
    double shelf(float x) noexcept {
        const auto toFloat = [](double y) { return static_cast<double>(static_cast<float>(y)); };
        return biquadStep(c_, s1_, s2_, static_cast<double>(x), toFloat);
    }
    float highPass(double u) noexcept {
        const double y2 = u + t1_;
        t1_ = -2.0 * u - c_.hpA1 * y2 + t2_;
        t2_ = u - c_.hpA2 * y2;
        return static_cast<float>(y2);
    }

    KWeightingCoeffs c_{};
    double rateHz_ = 48000.0;
    double s1_ = 0.0, s2_ = 0.0;  // shelf state
    double t1_ = 0.0, t2_ = 0.0;  // high-pass state
};

#if defined(QM_VECTOR_LANES)
// Two K-weightings of the same rate side by side, one stream in each lane of a vector of two doubles:
// each lane repeats KWeighting::process's operations in the same order, so its output and state are bit
// for bit those of its filter, and the two recurrences run at once.
struct KWeightingPair {
    using Float2 = qm::Float2;

    BiquadLanes<Double2> shelf;
    Double2 hpA1, hpA2;
    Double2 s1, s2, t1, t2;

    KWeightingPair(const KWeighting& p, const KWeighting& q) noexcept
        : shelf(pairLanes(p.c_, q.c_)), hpA1{p.c_.hpA1, q.c_.hpA1}, hpA2{p.c_.hpA2, q.c_.hpA2}, s1{p.s1_, q.s1_},
          s2{p.s2_, q.s2_}, t1{p.t1_, q.t1_}, t2{p.t2_, q.t2_} {}

    Float2 process(Float2 in) noexcept {
        const Double2 x = widen(in);
        const Double2 u = biquadStep(shelf, s1, s2, x, [](Double2 y) { return roundThroughFloat(y); });
        const Double2 y2 = u + t1;
        t1 = Double2{-2.0, -2.0} * u - hpA1 * y2 + t2;
        t2 = u - hpA2 * y2;
        return __builtin_convertvector(y2, Float2);
    }

    // Writes the lanes' states back to their filters.
    void store(KWeighting& p, KWeighting& q) const noexcept {
        p.s1_ = s1[0], p.s2_ = s2[0], p.t1_ = t1[0], p.t2_ = t2[0];
        q.s1_ = s1[1], q.s2_ = s2[1], q.t1_ = t1[1], q.t2_ = t2[1];
    }
};

// One K-weighting's two sections side by side a frame apart: lane 0 runs the shelf on a frame while
// lane 1 runs the high-pass on the shelf's output of the frame before. The high-pass is a section with
// numerator 1, -2, 1, whose products with those are exact, so each lane repeats its section's
// operations in order: the outputs and states are KWeighting::process's bit for bit, and the two
// serial chains overlap. A run of frames starts with the shelf alone and ends with the high-pass alone.
struct KWeightingSkewed {
    Double2 b0, b1, b2, a1, a2;
    Double2 s1, s2;       // shelf's state in lane 0, high-pass's in lane 1
    double pending = 0.0;  // the shelf's output (rounded to float) that the high-pass takes next

    explicit KWeightingSkewed(const KWeighting& k) noexcept
        : b0{k.c_.b0, 1.0}, b1{k.c_.b1, -2.0}, b2{k.c_.b2, 1.0}, a1{k.c_.a1, k.c_.hpA1}, a2{k.c_.a2, k.c_.hpA2},
          s1{k.s1_, k.t1_}, s2{k.s2_, k.t2_} {}

    // The shelf of a run's first frame (the high-pass's lane steps on nothing and keeps its state).
    void start(float x) noexcept {
        Double2 t1 = s1, t2 = s2;
        const Double2 y = section(Double2{static_cast<double>(x), 0.0}, t1, t2);
        s1 = __builtin_shufflevector(t1, s1, 0, 3);
        s2 = __builtin_shufflevector(t2, s2, 0, 3);
        pending = static_cast<double>(static_cast<float>(y[0]));
    }
    // The shelf of the next frame x beside the high-pass of the pending one: returns the weighting of
    // the frame before x.
    float step(float x) noexcept {
        const Double2 y = section(Double2{static_cast<double>(x), pending}, s1, s2);
        const Float2 out = __builtin_convertvector(y, Float2);
        pending = static_cast<double>(out[0]);
        return out[1];
    }
    // The high-pass of a run's last frame: its weighting (the shelf's lane keeps its state).
    float finish() noexcept {
        Double2 t1 = s1, t2 = s2;
        const Double2 y = section(Double2{0.0, pending}, t1, t2);
        s1 = __builtin_shufflevector(s1, t1, 0, 3);
        s2 = __builtin_shufflevector(s2, t2, 0, 3);
        return static_cast<float>(y[1]);
    }
    Double2 section(Double2 in, Double2& t1, Double2& t2) const noexcept {
        const Double2 y = b0 * in + t1;
        t1 = b1 * in - a1 * y + t2;
        t2 = b2 * in - a2 * y;
        return y;
    }
    // Writes the states back (after a finish).
    void store(KWeighting& k) const noexcept {
        k.s1_ = s1[0], k.s2_ = s2[0], k.t1_ = s1[1], k.t2_ = s2[1];
    }
};
#endif

}  // namespace qm
