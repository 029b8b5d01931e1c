#pragma once
// The rack's tempo-synced vocal effects (module 10, rows 109..148 and 320..325): seven effect lanes,
// each switched on by itself and optionally gated by its own 16-step pattern over a lane cycle of half
// a bar to four bars. Per frame the lanes run in the order stutter, tape stop, pitch bend, auto
// high-pass, auto low-pass, auto pan, auto fade.
//
// Timing follows the transport the shell writes before each block (tempo, signature and, while the host
// plays, song position and bar start); without a host position the module's own beat clock runs on,
// also while the module is off, so re-enabling lands in the right step. Steps, shapes and targets are
// worked out once per 16-frame tick counted across calls; glides and filters run per frame.
//
// No settings operation: the rack copies rows 109..367 into `settings` and drives the ramp (20 ms fade,
// no latency). Any frame count; an aliased (one-channel) block is processed as the left channel of a
// stereo block with two identical channels.
#include <cstdint>
#include <vector>

#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/DelayPitchShifter.h"
#include "rack/dsp/StereoBlock.h"
#include "rack/dsp/SvfSection.h"

namespace qm::suite {

// Written by the shell before each block.
struct VocalFxTransport {
    double positionBeats = 0.0;   // song position in quarter notes
    double barStartBeats = 0.0;   // start of the current bar in quarter notes
    double tempoBpm = 120.0;      // 20..400
    int numerator = 4;            // time signature, each 1..64
    int denominator = 4;
};

class VocalFx {
public:
    // Settings rows.
    static constexpr int kRowOn = 109;
    static constexpr int kRowLaneLength = 110;  // 0 "1/2 bar", 1 "1 bar", 2 "2 bars", 3 "4 bars"
    static constexpr int kRowTapeOn = 111;
    static constexpr int kRowTapeTime = 112;
    static constexpr int kRowTapeCurve = 113;   // %
    static constexpr int kRowTapeStart = 114;
    static constexpr int kRowTapeSteps = 115;
    static constexpr int kRowStutterOn = 116;
    static constexpr int kRowStutterDiv = 117;
    static constexpr int kRowStutterGate = 118;   // %
    static constexpr int kRowStutterDecay = 119;  // dB per repeat
    static constexpr int kRowStutterMix = 120;    // %
    static constexpr int kRowStutterSteps = 121;
    static constexpr int kRowLowPassOn = 122;
    static constexpr int kRowLowPassShape = 123;
    static constexpr int kRowLowPassRate = 124;
    static constexpr int kRowLowPassFrom = 125;  // Hz
    static constexpr int kRowLowPassTo = 126;    // Hz
    static constexpr int kRowLowPassRes = 127;   // Q
    static constexpr int kRowLowPassSteps = 128;
    static constexpr int kRowHighPassOn = 129;
    static constexpr int kRowHighPassShape = 130;
    static constexpr int kRowHighPassRate = 131;
    static constexpr int kRowHighPassFrom = 132;  // Hz
    static constexpr int kRowHighPassTo = 133;    // Hz
    static constexpr int kRowHighPassRes = 134;   // Q
    static constexpr int kRowHighPassSteps = 135;
    static constexpr int kRowFadeOn = 136;
    static constexpr int kRowFadeShape = 137;
    static constexpr int kRowFadeRate = 138;
    static constexpr int kRowFadeDepth = 139;  // %
    static constexpr int kRowFadeSteps = 140;
    static constexpr int kRowPanOn = 141;
    static constexpr int kRowPanSig = 142;     // 0 "Song" (the host's), then 2/4 .. 12/8
    static constexpr int kRowPanRate = 143;
    static constexpr int kRowPanShape = 144;
    static constexpr int kRowPanDepth = 145;   // %
    static constexpr int kRowPanPhase = 146;   // degrees
    static constexpr int kRowPanSmooth = 147;  // %
    static constexpr int kRowPanSteps = 148;
    static constexpr int kRowBendOn = 320;
    static constexpr int kRowBendShape = 321;
    static constexpr int kRowBendDepth = 322;  // semitones
    static constexpr int kRowBendTime = 323;
    static constexpr int kRowBendMix = 324;    // %
    static constexpr int kRowBendSteps = 325;

    // Lanes in processing order of their tick decisions.
    enum Lane { kStutter = 0, kTape = 1, kHighPass = 2, kLowPass = 3, kPan = 4, kFade = 5, kBend = 6, kLaneCount = 7 };
    // Filter shapes ("alp_shape", "ahp_shape").
    enum FilterShape { kSweep = 0, kSweepBack, kSine, kTriangle, kSquare, kRandom, kEnvelope };
    // Fade shapes ("fade_shape").
    enum FadeShape { kFadeOut = 0, kFadeIn, kSwell, kDuck, kChop, kTremolo };
    // Pan shapes ("pan_shape").
    enum PanShape { kPanSine = 0, kPanTriangle, kPanSquare, kRampLeftRight, kRampRightLeft, kPanRandom, kBeatWalk };
    // Bend shapes ("bend_shape").
    enum BendShape { kDrop = 0, kRise, kDip, kScoop, kWobble };
    // Tape states.
    enum TapeState { kTapeIdle = 0, kTapeStopping, kTapeStarting, kTapeReleasing };

    static constexpr int kTickFrames = 16;

    ActivityRamp ramp;
    VocalFxTransport transport;
    SuiteSettings settings;  // rows 109..367 in use

    // Lifecycle: coefficients for the rate, the stutter's capture buffers (2 s), the tape rings (at least
    // 6.6 s, 4 MB at 48 kHz) and the bend's shifters, the settings copy at the descriptor defaults, the
    // module off; ends in a reset. The transport keeps its values.
    void prepare(double sampleRateHz);
    // Clears every lane's state and the tick phase; the beat clock runs on. The tape rings are not
    // cleared: what was written before the reset simply counts as silence.
    void reset() noexcept;

    // Processing, in place. While off only the beat clock advances.
    void process(StereoBlock block, int frames) noexcept;
    int latency() const noexcept { return 0; }

    // The deterministic "Random" value in [0, 1) of a cycle id (wrapped to 32 bits) and a salt.
    static float randomValue(std::int64_t cycleId, std::uint32_t salt) noexcept;

    // Where a rate cycle stands: its id (for "Random") and its phase.
    struct RatePhase {
        std::int64_t cycleId = 0;
        double phase = 0.0;
    };

    // Inspection for tests: what the last tick decided.
    struct LaneState {
        bool active = false;
        bool hasPattern = false;
        float runFraction = 0.0f;
        std::int64_t runId = -1;
    };
    const LaneState& lane(int index) const noexcept { return lanes_[index]; }
    double stepPosition() const noexcept { return stepPosition_; }  // 0..15.999
    std::int64_t cycleIndex() const noexcept { return cycle_; }
    float cutoffLog2(int filterLane) const noexcept { return filter(filterLane).cutoffLog2; }
    float panTarget() const noexcept { return panTarget_; }
    int stutterSlice() const noexcept { return slice_; }
    int stutterCapacity() const noexcept { return captureCapacity_; }
    int tapeState() const noexcept { return tapeState_; }
    float tapeSpeed() const noexcept { return speed_; }
    int tapeStopLength() const noexcept { return stopLength_; }
    float tapeExponent() const noexcept { return exponent_; }
    float bendSemitones() const noexcept { return semitones_; }
    float bendMix() const noexcept { return bendMix_; }
    // Test hook: the tape replays from 4 frames back at a held speed, fully mixed in, until a tape
    // lane activity changes it.
    void holdTapeSpeed(float speed) noexcept;

private:
    // One auto filter (high-pass or low-pass): shared coefficients, one section per channel.
    struct AutoFilter {
        SvfSection section[2];
        float cutoffLog2 = 0.0f, targetLog2 = 0.0f;  // log2 of Hz
        float mix = 0.0f, mixTarget = 0.0f;          // 0..1
        float k = 1.0f;                              // 1 / resonance
    };
    AutoFilter& filter(int lane) noexcept { return lane == kHighPass ? highPass_ : lowPass_; }
    const AutoFilter& filter(int lane) const noexcept { return lane == kHighPass ? highPass_ : lowPass_; }

    static RatePhase ratePhase(int rate, std::int64_t bar, double inBar, double barBeats, double beatBeats) noexcept;

    bool off() const noexcept { return ramp.current <= 0.0f && ramp.target <= 0.0f; }
    double beatsPerFrame() const noexcept;
    void updateSteps(int tickFrames) noexcept;
    void updateLanes(double phase) noexcept;
    void updateFilter(int laneIndex, std::int64_t bar, double inBar, double barBeats) noexcept;
    void designFilter(int laneIndex) noexcept;
    void updatePan(std::int64_t bar, double inBar, double positionBeats) noexcept;
    void updateFade(std::int64_t bar, double inBar, double barBeats) noexcept;
    void updateStutter(double beatFrames) noexcept;
    void updateTape(double beatFrames, double barBeats) noexcept;
    void updateBend(double lanePhase, double beatFrames, double barBeats) noexcept;
    void stutterFrame(int channels, float* y) noexcept;
    void tapeFrame(int channels, float* y) noexcept;
    float tapeRead(int channel) const noexcept;
    void bendRun(int channels, float (*y)[kTickFrames], int n) noexcept;

    double sampleRate_ = 48000.0;
    int controlPhase_ = 0;  // frame within the 16-frame tick

    // Last tick.
    LaneState lanes_[kLaneCount];
    double stepPosition_ = 0.0;
    std::int64_t cycle_ = 0;

    AutoFilter highPass_, lowPass_;
    float cutoffGlide_ = 1.0f;  // per tick, 6 ms
    float mixGlide_ = 1.0f;     // per tick, 12 ms

    float panTarget_ = 0.0f, panCurrent_ = 0.0f, panGlide_ = 1.0f;
    float panSmoothPercent_ = -1.0f;  // the smoothing the glide was computed for
    float fadeTarget_ = 1.0f, fadeCurrent_ = 1.0f, fadeGlide_ = 1.0f;

    // Stutter: a slice captured from the live input at its first pass, then repeated with a gate.
    std::vector<float> capture_[2];
    int captureCapacity_ = 8;      // frames
    int slice_ = 1, gate_ = 8, edge_ = 2;  // frames
    std::int64_t stutterFrames_ = 0;
    std::int64_t repeat_ = -1;     // index of the repeat the gain was computed for
    bool stutterOn_ = false;
    float stutterMix_ = 0.0f;      // 0..1, the on/off glide
    float repeatGain_ = 1.0f;      // linear
    float decayDb_ = 0.0f;         // per repeat
    float stutterWet_ = 0.0f;      // "stut_mix", 0..1
    float stutterGlide_ = 1.0f;    // per frame, 1.5 ms

    // Tape: rings addressed by absolute frame counters; a read behind the live write at a varying speed.
    std::vector<float> tape_[2];
    std::int64_t tapeMask_ = 0;
    std::int64_t writeCounter_ = 16;
    std::int64_t oldestValid_ = 0;   // frames before it read as silence
    int tapeState_ = kTapeIdle;
    std::int64_t tapeFrames_ = 0;    // since the stop or the start began
    int stopLength_ = 64, startLength_ = 64;  // frames
    float exponent_ = 1.0f;
    float tapeMix_ = 0.0f, tapeMixTarget_ = 0.0f, tapeMixStep_ = 0.0f;  // per frame
    float speed_ = 1.0f;             // read frames per written frame
    std::int64_t readWhole_ = 0;     // read position = readWhole_ + readFraction_, in counter units
    double readFraction_ = 0.0;      // 0..1; kept apart so that the result does not depend on the counter
    bool tapeWasActive_ = false;

    // Pitch bend.
    DelayPitchShifter bendShifter_[2];
    float bendMix_ = 0.0f, bendMixTarget_ = 0.0f;
    float semitones_ = 0.0f, semitoneTarget_ = 0.0f;
    float bendMixGlide_ = 1.0f, semitoneGlide_ = 1.0f;  // per frame, 8 ms and 2 ms
    bool bendOn_ = false, bendWasOn_ = false;
    std::int64_t bendFrames_ = 0;    // since the segment started
    std::int64_t segment_ = -1;

    float followerAttack_ = 1.0f, followerRelease_ = 1.0f;
    float follower_ = 0.0f;      // linear level of the mono sum
    float envelope_ = 0.0f;      // 0..1 over -45..-10 dB
};

}  // namespace qm::suite
