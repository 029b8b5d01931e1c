#pragma once
// Plosive guard: compares a low band (a fourth-order low-pass at the detector frequency) with a 900 Hz
// reference band and, when the low band stands more than the threshold above it, pulls down only the
// part of the signal under the split frequency (x + (g - 1) lp), fast (0.3 ms) and by at most the range,
// releasing over 70 ms. An extra reduction adds up over the first 3 dB of excess. The detector hears the
// mono input, or a key when one is given.
#include <cstddef>
#include <vector>

#include "rack/dsp/Biquad.h"
#include "rack/dsp/PeakHold.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

class PlosiveGuard {
public:
    // Settings: split clamped 60..400 Hz, detector 40..400 Hz (both redesigned, states kept), range
    // kept at 0 or more.
    void set(float splitHz, float detectorHz, float thresholdDb, float rangeDb) noexcept;
    float extraReductionDb = 0.0f;  // written directly, 0..24

    // Lifecycle: split 150 Hz, detector 80 Hz, threshold 40 dB, range 0; all state cleared.
    void prepare(int channels, double rateHz);
    void clear() noexcept;

    // Processing: in place; key (frames samples) replaces the mono input as the detector source. Does
    // nothing while no reduction is left and the range is 0.
    void process(StereoBlock block, int frames, const float* key) noexcept;
    // The same in two steps with a key and a positive range, for a renderer that reuses one key's
    // gains: keyGains writes the gain each key sample gives (the detector moves on), applyGains pulls
    // the signal down by such gains. Run in step over the same frames they give what process gives.
    void keyGains(const float* key, float* gains, int frames) noexcept;
    void applyGains(StereoBlock block, int frames, const float* gains) noexcept;
    float takePeakReductionDb() noexcept { return peakReductionDb_.take(); }
    float currentReductionDb() const noexcept { return reductionDb_; }
    // Complex response of the split low-pass at a frequency (for the band that loses gain).
    const BiquadCoeffs& splitLowPass() const noexcept { return split_; }

    // The detector, shared with the designer's burst measure: the fourth-order low-pass at the
    // detector frequency as two sections, the 900 Hz reference band-pass (0 dB peak), and the
    // envelope poles (0.5 ms attack, 25 ms release, single precision).
    static void designDetectorLowPass(double rateHz, double detectorHz, BiquadCoeffs& first,
                                      BiquadCoeffs& second) noexcept;
    static BiquadCoeffs designReferenceBandPass(double rateHz) noexcept;
    static float envelopeAttackPole(double rateHz) noexcept;
    static float envelopeReleasePole(double rateHz) noexcept;

private:
    static constexpr int kChunk = 64;  // samples per pass of the processing loop

    void design() noexcept;
    // One chunk (n <= kChunk) of the detector on bounded source samples, and of the split and gain.
    void detectChunk(const float* source, float* gains, int n) noexcept;
    // Inlined into each caller, so that the wider clones reach it too.
    template <class Beside>
    [[gnu::always_inline]] inline void detectWith(const float* source, float* gains, int n, int besideCount, Beside&& beside) noexcept;
    void applyChunk(StereoBlock block, int start, int n, const float* gains) noexcept;
    // A frame whose gain lies within 2^-19 of 1 applies no cut. A chunk of such frames passes without
    // its split (true); any other chunk first brings the split's states up to date and writes the
    // gains to apply (false).
    bool parkSplit(StereoBlock block, int start, int n, int outChannels, const float* gains, float* applied) noexcept;
    static int primingFrames(float splitHz, double rateHz) noexcept;

    int channels_ = 2;
    double rateHz_ = 48000.0;
    float splitHz_ = 150.0f;
    float detectorHz_ = 80.0f;
    float thresholdDb_ = 40.0f;
    float quietRatio_ = 0.0f;  // see quietRatioFor
    float rangeDb_ = 0.0f;
    BiquadCoeffs detectorA_, detectorB_, reference_, split_;
    BiquadState detectorStateA_, detectorStateB_, referenceState_, splitState_[2];
    std::vector<float> history_[2];  // the split's inputs, a ring per channel (sized by prepare)
    std::size_t written_ = 0;        // ring position of the next input
    int run_ = 0;                    // resting frames since the last frame that cut
    int stale_ = 0;                  // frames passed without the split since its states were current
    int priming_ = 64;               // frames that bring a split state from rest up to date
    float envelopeAttack_ = 0.0f, envelopeRelease_ = 0.0f;  // poles, 0.5 / 25 ms
    float reductionAttack_ = 0.0f, reductionRelease_ = 0.0f;  // 0.3 / 70 ms
    float lowEnvelope_ = 0.0f;
    float referenceEnvelope_ = 0.0f;
    float reductionDb_ = 0.0f;
    float restingGain_ = 1.0f;  // the gain of a 0 dB cut (set by prepare)
    PeakHold peakReductionDb_;
};

}  // namespace qm
