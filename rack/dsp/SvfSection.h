#pragma once
// State-variable filter section in the trapezoidal (zero-delay feedback) form: stable under
// per-sample coefficient changes, with low-, band- and high-pass outputs from one step.
// g = tan(pi f / fs), k = 1 / Q; a1 = 1 / (1 + g (g + k)), a2 = g a1, a3 = g a2.
namespace qm {

// Frequency rule of every section: below 5 Hz use 5 Hz, above 0.49 fs use 0.49 fs; tan in double.
float svfTangent(double frequencyHz, double sampleRate) noexcept;

struct SvfSection;
// A band-pass section designed at sampleRate, redesigned for a run at sampleRate / factor (the
// signal decimated) with its -3 dB edges where they were: designed from its centre alone, the
// lower rate's warping would narrow the band (by 0.7 dB of power at 3.6 kHz and half of 48 kHz).
// Its states are 0.
SvfSection svfAtLowerRate(const SvfSection& full, double sampleRate, int factor) noexcept;

struct SvfOutputs {
    float lp, bp, hp;
};

// One step on the states (shared with ramped SVF banks that keep their own coefficients):
// d = x - ic2; bp = a1 ic1 + a2 d; lp = ic2 + a2 ic1 + a3 d; ic1 = 2 bp - ic1; ic2 = 2 lp - ic2.
inline void svfStep(float a1, float a2, float a3, float& ic1, float& ic2, float x, float& bp, float& lp) noexcept {
    const float d = x - ic2;
    bp = a1 * ic1 + a2 * d;
    lp = ic2 + a2 * ic1 + a3 * d;
    ic1 = 2.0f * bp - ic1;
    ic2 = 2.0f * lp - ic2;
}

struct SvfSection {
    float g = 0.0f, k = 1.0f, a1 = 1.0f, a2 = 0.0f, a3 = 0.0f;
    float ic1 = 0.0f, ic2 = 0.0f;

    // Coefficients from a tangent and 1/Q; states kept.
    void setTangent(float tangent, float kValue) noexcept {
        g = tangent;
        k = kValue;
        a1 = 1.0f / (1.0f + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }
    void design(double frequencyHz, double sampleRate, float kValue) noexcept {
        setTangent(svfTangent(frequencyHz, sampleRate), kValue);
    }
    void reset() noexcept { ic1 = ic2 = 0.0f; }

    SvfOutputs process(float x) noexcept {
        float bp, lp;
        svfStep(a1, a2, a3, ic1, ic2, x, bp, lp);
        return {lp, bp, x - k * bp - lp};
    }
};

}  // namespace qm
