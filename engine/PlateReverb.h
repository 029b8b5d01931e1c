#pragma once
// Plate reverb of the figure-of-eight tank kind: a pre-delay, four input all-passes, then two cross-
// coupled tank halves, each a modulated all-pass (0.9 Hz), a delay, a damping one-pole, the decay gain, a
// second all-pass and a second delay, read by fourteen output taps. Lengths are given at 29761 Hz and
// scaled by rate / 29761 x size. Used by the chain's returns and, alone, by the designer's impulse renders.
#include "engine/ReturnRing.h"
#include "rack/dsp/Phasor.h"

namespace qm {

class PlateReverb {
public:
    static constexpr double kReferenceRateHz = 29761.0;

    // --- Settings
    // size 0.5..1.5; a change of 1e-4 or more recomputes the lengths and clears the tank.
    void setSize(float size) noexcept;
    // decay (RT60) 0.2..8 s: the decay gain and the second diffusion coefficient.
    void setDecay(float decayS) noexcept;
    // damping 0..0.95 at the reference rate, scaled to this rate.
    void setDamping(float damping) noexcept;
    // Pre-delay in samples, at most 0.19 s.
    void setPreDelaySamples(int samples) noexcept;
    float size() const noexcept { return size_; }
    float decayGain() const noexcept { return decayGain_; }

    // --- Lifecycle
    // Sizes every ring for size 1.5 (allocates), size 1, decay 1.5 s, no damping, no pre-delay; clears.
    void prepare(double rateHz);
    // Zeroes every ring, index, damping state and the LFO phase (O(1) for the rings).
    void clear() noexcept;

    // --- Processing: one input sample, two output samples; or n of them (in may not alias the outputs).
    void process(float& left, float& right, float x) noexcept;
    void process(const float* in, float* left, float* right, int n) noexcept;

    // The two modulated all-passes at size 1.5: the farthest sample a read reaches back (the last
    // Catmull-Rom point) and the ring length. Checks the ring sizing without allocating.
    struct ModulatedReach {
        int reach[2];
        int length[2];
    };
    static ModulatedReach modulatedReach(double rateHz) noexcept;

private:
    struct AllPass {
        ReturnRing ring;
        int length = 2;
    };
    void updateLengths() noexcept;
    void updateDecay() noexcept;
    void updateChunk() noexcept;
    const ReturnRing& tapRing(int t) const noexcept;
    void processChunk(const float* in, float* left, float* right, int m) noexcept;
    static void allPass(AllPass& a, float* v, int m, float k) noexcept;
    static void modulatedAllPass(AllPass& a, const double* delay, float* v, int m) noexcept;

    double rateHz_ = 48000.0;
    float size_ = 1.0f;
    float decayS_ = 1.5f;
    float decayGain_ = 0.0f;
    float diffusion2_ = 0.5f;
    float damping_ = 0.0f;  // coefficient at this rate
    int preDelay_ = 0;
    double excursion_ = 0.0;
    double modulatedLength_[2] = {};  // s x 672, s x 908 (fractional)

    ReturnRing preDelayRing_;
    AllPass input_[4];
    AllPass modulated_[2];
    AllPass delayA_[2];  // 4453 / 4217
    AllPass diffuser_[2];  // 1800 / 2656
    AllPass delayB_[2];  // 3720 / 3163
    int taps_[14] = {};
    // Samples per chunk: no more than any line reads back before its write, so every read but the
    // taps' comes from before the chunk, and few enough that the taps' and the pre-delay's reads after
    // the chunk's writes stay inside their rings.
    int chunk_ = 1;
    float dampState_[2] = {};
    float tankOut_[2] = {};
    Phasor lfo_;
};

}  // namespace qm
