#pragma once
// Two short, slowly modulated delay voices that widen the voice: 12.5 ms swung by 0.31 Hz and 18.5 ms
// by 0.43 Hz, each band-limited to 220 Hz .. 9 kHz, spread across the stereo field by the width.
#include "engine/ReturnRing.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/FloatBiquadPair.h"
#include "rack/dsp/Phasor.h"

namespace qm {

class ModulatedVoices {
public:
    // --- Settings: width c, -1..1 in use (0 both voices in the middle, 1 voice 1 left and voice 2 right).
    float width = 1.0f;

    // --- Lifecycle: rings of 40 ms (allocates); clear: rings, filters, LFO phases.
    void prepare(double rateHz);
    void clear() noexcept;

    // --- Processing: one sample, or n of them (in may not alias the outputs).
    void process(float& left, float& right, float x) noexcept;
    void process(const float* in, float* left, float* right, int n) noexcept;

private:
    struct Voice {
        ReturnRing ring;
        double baseSamples = 0.0;
        double depthSamples = 0.0;
        double startPhase = 0.0;
        Phasor lfo;
        BiquadState hp, lp;
    };
    void processChunk(const float* in, float* left, float* right, int m) noexcept;

    double rateHz_ = 48000.0;
    int chunk_ = 1;  // samples written before a chunk's reads, all still inside the rings
    Voice voices_[2];
    BiquadCoeffs highPass_, lowPass_;
#if defined(QM_FLOAT_BAND_PAIR)
    FloatBandPair band_;  // the high-pass and its states on 32-bit ARM (the voices' lp keep the low-pass's)
#endif
};

}  // namespace qm
