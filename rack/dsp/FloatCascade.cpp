#include "rack/dsp/FloatCascade.h"

#include "rack/dsp/MulAddLanes.h"
#include "rack/dsp/VectorLanes.h"

namespace qm {

namespace {

constexpr int kLanes = 4;
constexpr int kMostSections = 8;  // two vectors

#if !defined(__ARM_NEON) || defined(__aarch64__)
// {in[3], o[0], o[1], o[2]}: lane j's input is lane j - 1's last output, lane 0's the carry in.
inline Float4 shiftedIn(Float4 in, Float4 o) noexcept { return __builtin_shufflevector(in, o, 3, 4, 5, 6); }
#else
inline Float4 shiftedIn(Float4 in, Float4 o) noexcept { return vextq_f32(in.v, o.v, 3); }
#endif

// Up to kMostSections sections in V vectors; lanes past count are identities that nothing reads. At
// step t section j takes sample t - j: the first and last count - 1 steps, where some sections have
// no sample, run section by section; the steps between run every lane at once.
template <int V>
void runGroup(int count, const BiquadCoeffs* const* coeffs, BiquadState* const* states, float* x, int n) noexcept {
    constexpr int kSections = V * kLanes;
    alignas(16) float b0[kSections], b1[kSections], b2[kSections], a1[kSections], a2[kSections];
    alignas(16) float s1[kSections], s2[kSections], out[kSections];
    for (int j = 0; j < kSections; ++j) {
        const bool real = j < count;
        const BiquadCoeffs c = real ? *coeffs[j] : BiquadCoeffs{};
        b0[j] = static_cast<float>(c.b0), b1[j] = static_cast<float>(c.b1), b2[j] = static_cast<float>(c.b2);
        a1[j] = static_cast<float>(c.a1), a2[j] = static_cast<float>(c.a2);
        s1[j] = real ? static_cast<float>(states[j][0].s1) : 0.0f;
        s2[j] = real ? static_cast<float>(states[j][0].s2) : 0.0f;
        out[j] = 0.0f;
    }
    const int last = count - 1;
    // Step t, section by section from the last (each reads the output its predecessor left a step ago).
    const auto sectionStep = [&](int t) {
        for (int j = last; j >= 0; --j) {
            const int i = t - j;
            if (i < 0 || i >= n) continue;
            const float u = j == 0 ? x[i] : out[j - 1];
            const float y = b0[j] * u + s1[j];
            s1[j] = b1[j] * u - a1[j] * y + s2[j];
            s2[j] = b2[j] * u - a2[j] * y;
            out[j] = y;
            if (j == last) x[i] = y;
        }
    };
    const int steps = n + last;
    const int firstFull = last, endFull = n;  // steps where every section has a sample
    int t = 0;
    for (; t < firstFull && t < steps; ++t) sectionStep(t);
    if (t < endFull) {
        Float4 cb0[V], cb1[V], cb2[V], ca1[V], ca2[V], v1[V], v2[V], o[V];
        for (int v = 0; v < V; ++v) {
            cb0[v] = loadLanes<Float4>(b0 + kLanes * v), cb1[v] = loadLanes<Float4>(b1 + kLanes * v);
            cb2[v] = loadLanes<Float4>(b2 + kLanes * v), ca1[v] = loadLanes<Float4>(a1 + kLanes * v);
            ca2[v] = loadLanes<Float4>(a2 + kLanes * v);
            v1[v] = loadLanes<Float4>(s1 + kLanes * v), v2[v] = loadLanes<Float4>(s2 + kLanes * v);
            o[v] = loadLanes<Float4>(out + kLanes * v);
        }
        const int lastVector = last / kLanes, lastLane = last % kLanes;
        for (; t < endFull; ++t) {
            Float4 u[V];
            u[0] = shiftedIn(splat4(x[t]), o[0]);
#pragma GCC unroll 2
            for (int v = 1; v < V; ++v) u[v] = shiftedIn(o[v - 1], o[v]);
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) {
                const Float4 y = mulAddLanes(v1[v], cb0[v], u[v]);
                v1[v] = mulSubLanes(mulAddLanes(v2[v], cb1[v], u[v]), ca1[v], y);
                v2[v] = mulSubLanes(cb2[v] * u[v], ca2[v], y);
                o[v] = y;
            }
            x[t - last] = o[lastVector][lastLane];
        }
        for (int v = 0; v < V; ++v) {
            storeLanes(s1 + kLanes * v, v1[v]), storeLanes(s2 + kLanes * v, v2[v]);
            storeLanes(out + kLanes * v, o[v]);
        }
    }
    for (; t < steps; ++t) sectionStep(t);
    for (int j = 0; j < count; ++j) states[j][0].s1 = s1[j], states[j][0].s2 = s2[j];
}

}  // namespace

void processFloatCascade(int count, const BiquadCoeffs* const* coeffs, BiquadState* const* states, float* x,
                         int n) noexcept {
    for (; count > 0; count -= kMostSections, coeffs += kMostSections, states += kMostSections) {
        const int group = count < kMostSections ? count : kMostSections;
        if (group <= kLanes) runGroup<1>(group, coeffs, states, x, n);
        else runGroup<2>(group, coeffs, states, x, n);
    }
}

}  // namespace qm
