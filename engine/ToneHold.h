#pragma once
// Tone hold: keeps the body (100-400 Hz) against mids (500 Hz-2 kHz) balance of vowel sounds near a
// target with a slow 300 Hz low shelf whose gain stays within +-reach. A sample counts as a vowel when
// its top (above 4.5 kHz) lies more than 12 dB under body plus mids; the balance of the vowels is
// smoothed over 0.6 s, a +-0.75 dB dead band keeps it still near the target, the gain moves over 0.25 s,
// holds 2 s below the gate and then returns to 0 dB over 3 s. The shelf is redesigned every 32 samples
// when the gain has moved by more than 0.1 dB (states kept).
#include <cstdint>

#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

class ToneHold {
public:
    // Settings, written directly by the settings application.
    float targetDb = 0.0f;
    float reachDb = 0.0f;   // 0..6, 0 = off
    float gateDb = -45.0f;

    // Lifecycle. clear: envelopes, balance, gain, shelves identity, hold counter expired.
    void prepare(int channels, double rateHz) noexcept;
    void clear() noexcept;

    // Processing: in place; nothing happens while the reach is 0. An aliased block is one channel.
    void process(StereoBlock block, int frames) noexcept;
    float gainDb() const noexcept { return gain_.gainDb; }
    // Response of the shelf as designed now, dB.
    double magnitudeDb(double frequencyHz) const noexcept { return shelf_.magnitudeDb(rateHz_, frequencyHz); }

private:
    static constexpr int kChunk = 32;  // the shelf check period: samples per pass at most

    enum Band { kBodyHigh, kBodyLow, kMidsHigh, kMidsLow, kTopHigh, kFilters };

    // Inlined into process, so that its wider clone reaches the filters too.
    template <class Beside>
    [[gnu::always_inline]] inline void filterChunk(float* full, float* body, float* mids, float* top, int n, int besideCount,
                     Beside&& beside) noexcept;

    // The gate and vowel tests of n frames (see the definition).
    [[gnu::always_inline]] inline void decideLevels(const float* full, const float* body, const float* mids,
                                                    const float* top, std::uint8_t* open, std::uint8_t* vowel, int n,
                                                    float gate) const noexcept;

    int channels_ = 2;
    double rateHz_ = 48000.0;
    BiquadCoeffs bands_[kFilters];
    BiquadState bandStates_[kFilters];
    float envelopeCoeff_ = 0.0f;  // 20 ms
    float balanceCoeff_ = 0.0f;   // 0.6 s
    float gainCoeff_ = 0.0f;      // 0.25 s
    float releaseCoeff_ = 0.0f;   // 3 s
    int holdLength_ = 0;          // trunc(2 rate)
    // Powers that decide the tests without a logarithm: at least openAtLeast_ is open, at most
    // closedAtMost_ shut (for the gate boundsGateDb_); a top under the voice times vowelUnder_ is a vowel,
    // over it times vowelOver_ not.
    float boundsGateDb_ = 0.0f, openAtLeast_ = 0.0f, closedAtMost_ = 0.0f;
    float vowelUnder_ = 0.0f, vowelOver_ = 0.0f;
    float full_ = 0.0f, body_ = 0.0f, mids_ = 0.0f, top_ = 0.0f;  // powers
    // The gain loop's serial state: each chunk's loop runs on a copy held in registers.
    struct GainState {
        int hold = 0;
        int check = 0;
        float smoothBody = 0.0f, smoothMids = 0.0f;
        bool smoothed = false;
        float gainDb = 0.0f;
        float designedDb = 0.0f;
    };
    GainState gain_;
    BiquadCoeffs shelf_;
    BiquadState shelfStates_[2];
    FitGridCache grids_;
};

}  // namespace qm
