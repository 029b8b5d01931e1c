#pragma once
// The rack's room (module 9, "room_*" rows 83..98): fourteen seeded early reflections and an
// eight-line feedback delay network with a three-band decay (damping low-pass, 250 Hz bass split),
// behind a pre-delay and four all-pass diffusers; band-limited output, width, ducking under the dry
// voice and a mix. It reads the rack's room send (the block before the room, scaled by the effects
// level) and adds its output to the block. 25 ms on/off fade, no latency.
//
// Settings glide: line lengths, reflection positions and the pre-delay per frame (60 ms), early/late,
// width and mix per 32-frame stretch (40 ms), the cuts geometrically (8 ms); the stretches are
// counted from each block's first frame. While no position moves the input ring is read at whole
// offsets, otherwise with the cubic read.
//
// Memory: the input ring holds 0.42 s and each line 0.19 s (about 0.65 MB at 48 kHz); reset clears
// them all.
#include <cstdint>

#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/BandLimit.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/DelayRing.h"
#include "rack/dsp/FloatBiquadPair.h"
#include "rack/dsp/StereoBlock.h"

namespace qm::suite {

class RoomReverb {
public:
    static constexpr int kRowOn = 83;
    static constexpr int kRowType = 84;         // choice, kVocalBooth .. kHall
    static constexpr int kRowSize = 85;         // %
    static constexpr int kRowDecay = 86;        // s, 0.1 .. 8
    static constexpr int kRowPreDelay = 87;     // ms, 0 .. 200
    static constexpr int kRowEarly = 88;        // %, early/late balance (0 late only, 100 early only)
    static constexpr int kRowDiffusion = 89;    // %
    static constexpr int kRowDamping = 90;      // %
    static constexpr int kRowDampingFreq = 91;  // Hz
    static constexpr int kRowBass = 92;         // decay multiplier below 250 Hz, 0.3 .. 2
    static constexpr int kRowModulation = 93;   // %
    static constexpr int kRowLowCut = 94;       // Hz
    static constexpr int kRowHighCut = 95;      // Hz
    static constexpr int kRowWidth = 96;        // %, 0 .. 150
    static constexpr int kRowDucking = 97;      // dB
    static constexpr int kRowMix = 98;          // %

    enum Type { kVocalBooth = 0, kSmallRoom, kStudio, kLiveRoom, kChamber, kHall, kTypeCount };
    static constexpr int kReflections = 14;
    static constexpr int kLines = 8;
    static constexpr int kDiffusers = 4;
    static constexpr int kLfos = 4;

    ActivityRamp ramp;

    // Lifecycle. prepare sizes and clears the rings, sets the coefficients and applies the descriptor
    // defaults (disabled), then rebuilds and resets. rebuild puts every gliding value of the network on
    // its target. reset clears the rings, the filter states and the ducking envelope; the LFOs run on.
    void prepare(double sampleRateHz);
    void applySettings(const SuiteSettings& s, bool enabled) noexcept;
    void rebuild() noexcept;
    void reset() noexcept;

    // Processing: reads `send` (the room input of both channels) and adds the room to `block`.
    // Aliased blocks (one channel twice, send and block alike) get what the left channel of two equal
    // channels would get. Non-finite send samples count as silence.
    void process(StereoBlock send, StereoBlock block, int frames) noexcept;
    int latency() const noexcept { return 0; }

    // Inspection for tests.
    struct DecayGains {
        float mid, high, low;  // linear gain per pass through the line
    };
    int type() const noexcept { return type_; }
    float sizeFactor() const noexcept { return sizeFactor_; }
    double lineLength(int k) const noexcept { return lineLength_[k]; }         // samples
    double lineLengthTarget(int k) const noexcept { return lineTarget_[k]; }   // samples
    DecayGains decayGains(int k) const noexcept { return {midGain_[k], highGain_[k], lowGain_[k]}; }
    float reflectionMs(int i) const noexcept { return reflectionMs_[i]; }
    float reflectionLeftGain(int i) const noexcept { return leftGain_[i]; }
    float reflectionRightGain(int i) const noexcept { return rightGain_[i]; }
    float duckGain() const noexcept { return duckGain_; }  // of the last frame processed
    int inputRingLength() const noexcept { return input_.length(); }
    int lineRingLength() const noexcept { return lines_[0].length(); }

private:
    bool off() const noexcept { return ramp.current <= 0.0f && ramp.target <= 0.0f; }
    void generateRoom() noexcept;
    void updateDecayGains() noexcept;
    void processStretch(StereoBlock send, StereoBlock block, int start, int n, const ActivityRamp::Span& fade) noexcept;

    double sampleRate_ = 48000.0;
    int type_ = -1;
    float sizeFactor_ = 0.0f;  // 0.5 .. 1.6

    DelayRing input_;               // mono send
    DelayRing lines_[kLines];
    DelayRing diffusers_[kDiffusers];
    int diffuserLength_[kDiffusers] = {2, 2, 2, 2};  // samples

    float reflectionMs_[kReflections] = {};
    double position_[kReflections] = {}, positionTarget_[kReflections] = {};  // samples
    float leftGain_[kReflections] = {}, rightGain_[kReflections] = {};

    // Lengths and positions glide in double: in float the 60 ms step stalls short of a target of
    // tens of thousands of samples.
    double lineTarget_[kLines] = {}, lineLength_[kLines] = {};  // samples
    float midGain_[kLines] = {}, highGain_[kLines] = {}, lowGain_[kLines] = {};
    float dampState_[kLines] = {}, bassState_[kLines] = {};

    // Coupled-form oscillators: sine += k cosine, cosine -= k sine, k = 2 sin(pi f / rate).
    float lfoCoeff_[kLfos] = {}, lfoSin_[kLfos] = {}, lfoCos_[kLfos] = {1.0f, 1.0f, 1.0f, 1.0f};

    float decaySeconds_ = 0.7f;
    float damping_ = 0.0f;         // 0..1
    float bassMultiplier_ = 1.0f;
    float dampingHz_ = -1.0f;
    float dampingCoeff_ = 1.0f;    // one-pole at min(0.45 rate, damping frequency)
    float bassCoeff_ = 1.0f;       // one-pole at 250 Hz
    double preDelay_ = 0.0, preDelayTarget_ = 0.0;  // samples
    float diffusion_ = 0.0f;       // 0..1
    float modulationSamples_ = 0.0f;
    float duckingDb_ = 0.0f;
    float inputGain_ = 1.0f;       // network input gain, applied at its output

    BandLimit band_;
    BiquadState highPassState_[2], lowPassState_[2];
    // 32-bit ARM's high-pass in float lanes, designed for highPassHz_.
    FloatHighPassPair highPass_;
    FloatHighPassPair::State highPassLanes_;
    float highPassHz_ = -1.0f;
    float frameCoeff_ = 1.0f;    // 60 ms per frame
    float stretchCoeff_ = 1.0f;  // 40 ms per 32-frame stretch
    GlidedValue early_, late_, width_, mix_;

    float attackCoeff_ = 1.0f, releaseCoeff_ = 1.0f;  // 5 ms, 250 ms
    float envelope_ = 0.0f;
    float duckGain_ = 1.0f;
};

}  // namespace qm::suite
