#pragma once
// The chain's own effect returns: a plate reverb, a tempo-synced stereo delay and two modulated voices,
// fed from one mono send of the processed voice and added to the block. The send opens only while the
// voice's envelope is well above the reference level (from reference - 40 dB, fully at reference - 30 dB)
// and follows the engine's send gain; the reverb and delay returns duck while the voice is loud (fully
// at reference - 16 dB). Work runs in chunks of 32 samples from each call's start: the return gains glide
// at that rate (60 ms), the send gain ramps linearly across each chunk (2 ms); an effect whose current
// return gain is 0 is not run at all, so its state stays as it was.
#include "engine/ModulatedVoices.h"
#include "engine/PlateReverb.h"
#include "engine/TempoDelay.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

class FxReturns {
public:
    // --- Settings written by the settings application and the engine.
    float sendTarget = 1.0f;          // linear 0..1, from the expander's reduction, every piece
    float referenceDb = -18.0f;       // the send opens while the voice is well above this
    float reverbDuckDb = 4.0f;
    float delayDuckDb = 6.0f;
    float reverbReturnTarget = 0.0f;  // linear
    float delayReturnTarget = 0.0f;   // linear
    float voicesReturnTarget = 0.0f;  // linear
    // Current return gains (linear, 0 after prepare); the settings application sets them with snap.
    float reverbReturnCurrent = 0.0f;
    float delayReturnCurrent = 0.0f;
    float voicesReturnCurrent = 0.0f;
    // The delay's times, feedback, cross-feed and balance live in the delay itself; the voices' width in
    // the voices.
    TempoDelay delay;
    ModulatedVoices voices;

    // size 0.5..1.5, decay 0.2..8 s, pre-delay ms (at most 0.19 s), send filter corners Hz, damping
    // 0..0.95. A real size change clears the plate's tank; the rest change smoothly.
    void setReverb(float size, float decayS, float preDelayMs, float lowCutHz, float highCutHz,
                   float damping) noexcept;
    // The send's filters: a high-pass at the low cut and a low-pass at min(high cut, 0.45 rate), both
    // Butterworth (Q 0.7071), then a -4 dB high shelf at min(5 kHz, 0.4 rate), Q 0.7, so the plate hears
    // neither rumble nor harsh top. The designer's impulse renders filter their send with the same three.
    struct SendFilters {
        BiquadCoeffs highPass, lowPass, shelf;
    };
    static SendFilters designSendFilters(double rateHz, float lowCutHz, float highCutHz, FitGridCache& grids) noexcept;
    // The delay's feedback-path filters (both channels).
    void setDelayFilters(float lowCutHz, float highCutHz) noexcept { delay.setFilters(lowCutHz, highCutHz); }
    // Longest delay-line time in samples: (unsigned)(rate * 3 s) + 4.
    int delayMaxSamples() const noexcept { return delay.maxSamples(); }
    const PlateReverb& plate() const noexcept { return plate_; }

    // --- Lifecycle. prepare sizes the rings (allocates); clear: every ring and state of the three
    // effects (without touching the rings' memory), send gain back to 1.
    void prepare(double rateHz);
    void clear() noexcept;

    // --- Processing: adds the returns to the first `channels` channels of the block in place; one
    // channel receives half of each stereo return.
    void process(StereoBlock block, int channels, int frames) noexcept;
    // The reverb and the delay heard apart, for the designer: a mono input on both channels, and each
    // effect's own output pair as process() would leave a copy of the input with only that effect's
    // return on (the voices are not run). Same bits as two such renders, at the cost of one send.
    void processApart(const float* in, StereoBlock reverbOut, StereoBlock delayOut, int frames) noexcept;

private:
    static constexpr double kDelayMaxSeconds = 3.0;
    static constexpr int kRun = 256;  // samples the effects run over at once
    enum : unsigned { kReverb = 1, kDelay = 2, kVoices = 4 };
    // One chunk's envelope; for the effects on, its sends and return gains into the run from `at`.
    // Where a run's returns go: added to the block, or (apart) each effect's to its own output pair.
    struct Outputs {
        const float* left;  // the input
        const float* right;
        StereoBlock sum;       // all returns added to the input: the block itself (left null: apart)
        StereoBlock apart[2];  // reverb, delay: each alone added to the input (left null: not kept)
    };
    void run(Outputs out, int channels, int frames) noexcept;
    void sendChunk(const float* left, const float* right, int channels, int count, float sendFrom, float sendTo,
                   unsigned effects, int at) noexcept;
    void addReturns(const Outputs& out, int channels, int start, int count, unsigned effects) noexcept;

    double rateHz_ = 48000.0;
    PlateReverb plate_;
    float sendCurrent_ = 1.0f;
    float sendGlide_ = 0.0f;    // per chunk, 2 ms
    float returnGlide_ = 0.0f;  // per chunk, 60 ms
    float envelopeRise_ = 0.0f;  // pole of the 5 ms rise
    float envelopeFall_ = 0.0f;  // pole of the 300 ms fall
    float envelope_ = 0.0f;
    SendFilters sendFilters_;
    BiquadState sendStates_[3];
    float send_[kRun] = {};
    double returnGain_[3][kRun] = {};  // reverb, delay, voices: linear, per sample of the run
    FitGridCache grids_;
};

}  // namespace qm
