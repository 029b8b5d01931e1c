#pragma once
// Stereo state-variable EQ filter whose coefficients move in a straight line from one control tick's
// target to the next: output x + m1 bp + m2 lp (the general SVF mix with m0 = 1), so a bell is
// m1 = k (A^2 - 1), m2 = 0 and a low shelf m1 = k (A - 1), m2 = A^2 - 1 with g scaled by 1 / sqrt(A).
// The trapezoidal form stays stable while g and k change every sample.
#include "rack/dsp/SvfSection.h"
#include "rack/dsp/VectorLanes.h"

namespace qm {

// 1 / d in each lane (32-bit NEON has no divide: VFP lane by lane there).
inline Float4 reciprocalLanes(Float4 d) noexcept {
#if defined(QM_VECTOR_LANES)
    return 1.0f / d;
#else
    for (int i = 0; i < 4; ++i) d[i] = 1.0f / d[i];
    return d;
#endif
}

struct RampedSvf {
    static constexpr int kRampFrames = 16;

    // g, k, m1, m2 in that order.
    float current[4] = {0.0f, 1.0f, 0.0f, 0.0f};
    float increment[4] = {};
    float target[4] = {0.0f, 1.0f, 0.0f, 0.0f};
    float a1 = 1.0f, a2 = 0.0f, a3 = 0.0f;  // from the current g and k
    float ic1[2] = {}, ic2[2] = {};          // left, right

    // A new target reached in 16 frames. The ramp starts from the previous target rather than from
    // where the last ramp had got to, so each ramp is exactly 16 frames long and ramps never compound.
    void setTarget(float g, float k, float m1, float m2) noexcept {
        const float next[4] = {g, k, m1, m2};
        for (int i = 0; i < 4; ++i) {
            current[i] = target[i];
            increment[i] = (next[i] - current[i]) * (1.0f / kRampFrames);
            target[i] = next[i];
        }
        updateCoefficients();
    }

    // Straight to the target, no ramp.
    void settle() noexcept {
        for (int i = 0; i < 4; ++i) {
            current[i] = target[i];
            increment[i] = 0.0f;
        }
        updateCoefficients();
    }

    bool ramping() const noexcept {
        return increment[0] != 0.0f || increment[1] != 0.0f || increment[2] != 0.0f || increment[3] != 0.0f;
    }

    // One frame of the ramp, shared by both channels (one division per frame, not per channel).
    void advance() noexcept {
        if (!ramping()) return;
        for (int i = 0; i < 4; ++i) current[i] += increment[i];
        updateCoefficients();
    }

    // n <= kRampFrames frames of advance at once: frame j's a1, a2, a3, m1, m2 (after its step) into
    // the arrays, the same values frame by frame, the divisions four frames a vector.
    void advanceRun(int n, float* a1s, float* a2s, float* a3s, float* m1s, float* m2s) noexcept {
        float steps[kRampFrames][4];
        Float4 c = loadLanes<Float4>(current);
        const Float4 inc = loadLanes<Float4>(increment);
        for (int j = 0; j < n; ++j) {
            c += inc;
            storeLanes(steps[j], c);
        }
        storeLanes(current, c);
        int j = 0;
        for (; j + 4 <= n; j += 4) {
            Float4 g = loadLanes<Float4>(steps[j]), k = loadLanes<Float4>(steps[j + 1]);
            Float4 m1 = loadLanes<Float4>(steps[j + 2]), m2 = loadLanes<Float4>(steps[j + 3]);
            transpose4(g, k, m1, m2);
            const Float4 a1 = reciprocalLanes(splat4(1.0f) + g * (g + k));
            const Float4 a2 = g * a1;
            storeLanes(a1s + j, a1);
            storeLanes(a2s + j, a2);
            storeLanes(a3s + j, g * a2);
            storeLanes(m1s + j, m1);
            storeLanes(m2s + j, m2);
        }
        for (; j < n; ++j) {
            const float g = steps[j][0], k = steps[j][1];
            a1s[j] = 1.0f / (1.0f + g * (g + k));
            a2s[j] = g * a1s[j];
            a3s[j] = g * a2s[j];
            m1s[j] = steps[j][2];
            m2s[j] = steps[j][3];
        }
        if (n > 0) a1 = a1s[n - 1], a2 = a2s[n - 1], a3 = a3s[n - 1];
    }

    void updateCoefficients() noexcept {
        const float g = current[0], k = current[1];
        a1 = 1.0f / (1.0f + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }

    float process(int channel, float x) noexcept {
        float bp, lp;
        svfStep(a1, a2, a3, ic1[channel], ic2[channel], x, bp, lp);
        return x + current[2] * bp + current[3] * lp;
    }

    void resetStates() noexcept { ic1[0] = ic1[1] = ic2[0] = ic2[1] = 0.0f; }

    // Response of the current coefficients in dB at w = 2 pi f / fs: the trapezoidal SVF is the
    // bilinear transform of (s^2 + (k + m1) s + 1 + m2) / (s^2 + k s + 1), s = j tan(w/2) / g.
    double magnitudeDb(double sampleRate, double frequencyHz) const noexcept;
};

}  // namespace qm
