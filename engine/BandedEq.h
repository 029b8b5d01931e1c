#pragma once
// The shared shape of the chain's parametric EQs: N bands, each a bell, shelf or narrow cut whose
// gain, frequency and Q glide once per 32 samples, each with its own dynamics that lower the band's
// gain while the band's level stands out above the broadband level. CorrectiveEq (6 bands), ToneEq (3)
// and DynamicEqBand (1) are this shape.
//
// Per band:
//   - main section: designBiquad of (type, current Hz, current Q, current gain - reduction); type 1 a
//     low shelf, 2 a high shelf, 5 a narrow cut (-30 dB, Q at least 2), anything else a bell;
//   - detector section (mono): a high-pass at f / 1.2 for a high shelf, a low-pass at 1.2 f for a low
//     shelf, else a constant 0 dB peak band-pass at f with Q held to 0.7..4;
//   - dynamics: over = band level - broadband level - threshold (envelopes 2 ms attack, 50 ms
//     release); reduction wanted = the shared soft knee (6 dB wide, slope 0.75) capped at the depth,
//     reached with 6 ms going up and 110 ms coming down.
// Control updates run every 32 samples with the phase kept across calls, so the output does not depend
// on the block split. Gains glide linearly, frequencies geometrically, Q linearly (40 ms at control
// rate); a type change or a snap jumps. A band that neither boosts, cuts nor reduces is inactive: it
// costs nothing but its control update, keeps its state frozen and is cleared when it becomes active.
#include "engine/ChainSettings.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/PeakHold.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

template <int N>
class BandedEq {
public:
    static constexpr int kBands = N;

    // Settings: index 0..N-1 (others ignored). The band's type is read by eqTypeCode; frequency held
    // to 20 Hz .. 0.45 rate, Q to 0.1..18; gain counts only while on (> 0.5); the dynamics (depth dB,
    // threshold dB over the broadband level) only while on, with a positive depth and not for a narrow
    // cut. snap makes the new values current at once.
    void setBand(int index, const EqBandSpec& band, bool snap) noexcept;
    // Designs the band's detector section from its target (setBand calls it when it matters).
    void updateBand(int index) noexcept;

    // Lifecycle. prepare: every band a 0 dB bell at 1 kHz, Q 1, off, no dynamics; all state 0.
    // clear: filter and detector states, envelopes, reductions, peaks and the control phase to rest;
    // the band settings and their glides are kept.
    void prepare(int channels, double rateHz) noexcept;
    void clear() noexcept;

    // Processing: in place on the prepared channels (an aliased block counts once). No latency.
    void process(StereoBlock block, int frames) noexcept;
    // Two EQs prepared for one channel at one rate, each over its own stream, in lock step: each
    // stream comes out bit for bit as its EQ's process() leaves it. Their dynamic bands' detectors run
    // side by side and, while each has as many active bands, their sections run as one two-lane cascade.
    static void processPair(BandedEq& a, float* xa, BandedEq& b, float* xb, int frames) noexcept;

    // A designer's render of one channel runs the main sections in float (processFloatCascade), over
    // runs of control periods whose sections stay the same: its measures need no more, and the chain
    // never sets this (its sections stay double). A pair runs each EQ so when both are set.
    bool floatSections = false;

    // Response in dB at frequencyHz of the active bands' main sections as they stand.
    double magnitudeDb(double frequencyHz) const noexcept;

    // Dynamic reduction of one band in dB: now (as of the last control update), and its peak since
    // last taken (taking clears it).
    float reductionDb(int index) const noexcept { return bands_[index].reductionOutDb; }
    float takePeakReductionDb(int index) noexcept { return peakReductionDb_[index].take(); }
    bool active(int index) const noexcept { return bands_[index].active; }

private:
    struct Params {
        int type = 0;  // EqBandSpec codes
        float frequencyHz = 1000.0f;
        float gainDb = 0.0f;
        float q = 1.0f;
        bool on = false;
        float depthDb = 0.0f;
        float thresholdDb = 0.0f;
    };
    struct Band {
        Params current, target;
        bool active = false;
        BiquadCoeffs main;
        BiquadState mainState[2];
        float designedGainDb = 0.0f;  // the gain main was last designed with
        BiquadCoeffs detector;
        BiquadState detectorState;
        float envelope = 0.0f;        // linear
        float reduction = 0.0f;       // dB, per sample
        float reductionOutDb = 0.0f;  // dB, copied at the control update
    };

    void designMain(Band& b, float gainDb) noexcept;
    void controlUpdate() noexcept;
    void detect(StereoBlock block, int start, int frames) noexcept;
    void processFloat(float* x, int frames) noexcept;
    template <class Detect, class RunCascade>
    void processInHeldRuns(int frames, Detect detectPeriod, RunCascade runCascade) noexcept;
    // detect up to its dynamic bands: fills the detector input and broadband level, runs the bands
    // whose dynamics went off, and returns how many bands with dynamics it put in `together`.
    int detectStart(const float* left, const float* right, int frames, float* input, float* broadband,
                    Band** together) noexcept;
    // Band group[j] hears input[j] against broadband[j].
    template <int K>
    void detectTogether(Band* const* group, const float* const* input, const float* const* broadband,
                        int frames) noexcept;
    void detectGroups(Band* const* bands, const float* const* input, const float* const* broadband, int count,
                      int most, int frames) noexcept;
    int activeSections(const BiquadCoeffs** coeffs, BiquadState** states) noexcept;

    int channels_ = 2;
    double rateHz_ = 48000.0;
    float glideCoeff_ = 0.0f;                        // 40 ms at control rate
    float attackPole_ = 0.0f, releasePole_ = 0.0f;   // envelopes: exp(-1 / (T rate)), 2 and 50 ms
    float riseCoeff_ = 0.0f, fallCoeff_ = 0.0f;      // reduction: 6 and 110 ms
    Band bands_[N];
    float broadbandEnvelope_ = 0.0f;
    int controlPhase_ = 0;  // 0..31, position in the control period
    PeakHold peakReductionDb_[N] = {};
    FitGridCache grids_;
};

extern template class BandedEq<1>;
extern template class BandedEq<3>;
extern template class BandedEq<6>;

}  // namespace qm
