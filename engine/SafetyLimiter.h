#pragma once
// The chain's last stage: a look-ahead peak limiter that keeps the output under a ceiling (-1 dB in
// the engine), estimating inter-sample peaks by 8x interpolation, with a hard clip 1.2 % above the
// ceiling as a last guard. The light path watches sample peaks only. Both delay the audio by
// lookAhead() frames: N = nearest(rate / 1000), at least 15 so that the true-peak detector's delay
// of 12 frames always lands inside the look-ahead.
//
// Per frame: m = max(the last N + 1 sample peaks, the last N - 11 true peaks); target reduction
// t* = 1 - ceiling / m above the ceiling; t glides toward t* (attack over about the look-ahead left
// after the detector, release 80 ms); out = clamp(delayed x (1 - t), +-1.012 ceiling).
//
// A lone spike, one sample standing 14 dB over the level around it (a 5 ms mean square of what went
// out before it and a 1 ms one of what follows it in the look-ahead, the louder) off the line between
// its two neighbours, goes out as the mean of its neighbours: a one-sample click in a voice is no peak
// of the voice (the chain's EQ lifts it further over the voice), and limiting it would ride the voice
// for the release. After less than -70 dBFS nothing is a spike (a click in silence is a signal).
#include <vector>

#include "rack/dsp/DelayRing.h"
#include "rack/dsp/PeakHold.h"
#include "rack/dsp/SlidingExtremum.h"
#include "rack/dsp/StereoBlock.h"
#include "rack/dsp/TruePeakTable.h"

namespace qm {

// Running maximum of the last W values with one stored maximum and its age: a new value at or above
// it takes over; when it ages out of the window the window is scanned again from the newest value
// back (between equal values the newest wins). Cheap when peaks are rare, as in a limiter's input.
class RescanMaximum {
public:
    void prepare(int window);  // allocates
    void reset() noexcept;
    float push(float p) noexcept;  // returns the maximum of the last W values (zeros before them)
    // The state n pushes of values leave (none NaN), without their results: the ring written, then
    // scanned once.
    void pushRun(const float* values, int n) noexcept;

private:
    std::vector<float> ring_;
    int window_ = 1;
    int index_ = 0;  // where the next value goes
    float maximum_ = 0.0f;
    int age_ = 0;  // pushes since the maximum was pushed
};

// The running maximum of RunningMaximum (the newest of equal values, fewer values right after a reset)
// over a piece of up to kPieceFrames values at once: the last W - 1 values before the piece and the
// piece sit in one line, and every frame's window maximum comes from window maxima built by doubling
// (exact: a maximum rounds nothing). A NaN anywhere in a piece's windows leaves the queue's results,
// which are no plain maximum there, to the queue itself, rebuilt from the values before the piece: its
// state depends on the last W - 1 of them alone.
class WindowMaximum {
public:
    static constexpr int kPieceFrames = 64;

    void prepare(int window);  // allocates
    void reset() noexcept;
    // out[i] = what RunningMaximum::push(values[i]) returns, for n <= kPieceFrames values (out may be
    // values).
    void pushPiece(const float* values, int n, float* out) noexcept;
    // What pushPiece leaves for the pieces after it, without the piece's results (values not NaN).
    void pushQuiet(const float* values, int n) noexcept;

private:
    std::vector<float> line_;    // the last W - 1 values (-inf before the first), then the piece
    std::vector<float> table_;   // window maxima of the line by doubling
    RunningMaximum queue_;       // for pieces with a NaN in their windows
    int window_ = 1;
    int pushed_ = 0;             // values since the reset, up to W - 1
    int sinceNan_ = 0;           // values since the last NaN (or the reset), up to W - 1
};

class SafetyLimiter {
public:
    static constexpr float kClipMargin = 1.012f;  // last-guard clip, relative to the ceiling

    // Lifecycle: channels 1 or 2; light takes the sample-peak path. Builds the shared true-peak
    // table on first use, sizes everything, gain 1.
    void prepare(int channels, bool light, double rateHz, float ceilingDb);
    void clear() noexcept;  // look-ahead buffers and windows emptied, gain back to 1, meter 0

    // Processing: in place, delayed by lookAhead(); goes to the light path when prepared light.
    void process(StereoBlock block, int frames) noexcept;
    void processLight(StereoBlock block, int frames) noexcept;
    // The state process would leave, the block unchanged, for a caller that discards the output (the
    // rack's limiter fully in its place): the detector and the reduction run; the spike guard, which
    // only the output reads, is brought up to date from the kept input when process next runs. The
    // meter notes nothing here: there is no output whose reduction it would show.
    void follow(StereoBlock block, int frames) noexcept;
    int lookAhead() const noexcept { return lookAhead_; }
    float ceiling() const noexcept { return ceiling_; }  // linear
    // Largest reduction in dB since the last call (a running maximum the caller clears by reading).
    float takePeakReductionDb() noexcept { return peakReductionDb_.take(); }

    // Look-ahead for a rate: nearest(rate / 1000), at least 15 (shared with the rack's limiter).
    static int lookAheadFor(double rateHz) noexcept;

private:
    int activeChannels(StereoBlock block) const noexcept;
    // Both paths; without output only the detector and the reduction move.
    template <bool kOutput>
    void run(StereoBlock block, int frames) noexcept;
    template <bool kOutput>
    void runLight(StereoBlock block, int frames) noexcept;
    // Steps 5-7 shared by both paths over frames from .. from + n - 1 (n up to kPiece), given each
    // frame's target reduction: glide the reduction, then (with output) delay, apply, clip, meter.
    template <bool kOutput>
    void applyGains(StereoBlock block, int from, int n, int channels, const float* targets, float attack) noexcept;
    // The spike guard as process would have left it, from the input follow kept.
    void catchUpGuard() noexcept;
    // Whether a piece of n frames, whose last detector value above the ceiling is at lastAbove (-1:
    // none), has every window maximum at or under the ceiling; counts the quiet frames on.
    bool noteQuiet(int lastAbove, int n) noexcept;
    void delayOnly(StereoBlock block, int from, int n, int channels) noexcept;  // the resting gain

    // The delayed samples x[0..n) of channel c, each with the input's mean square `ahead` of it.
    void repairSpikes(int c, float* x, int n, const float* ahead) noexcept;
    // repairSpikes' test of a piece whose past mean squares (before each sample) and the state after it
    // are known: true, with the guard moved on, when it holds no spike; false with nothing moved.
    bool passedWithoutSpike(int c, const float* x, int n, const float* ahead, const float* past,
                            float pastAfter) noexcept;
    // Channel c's n input samples x (n up to kPiece) replaced by its delayed, spike-repaired samples.
    void delayRepaired(int c, float* x, int n) noexcept;

    static constexpr int kPiece = 64;  // frames detected before their gains are applied
    static_assert(kPiece <= WindowMaximum::kPieceFrames);

    int channels_ = 2;
    bool light_ = false;
    float ceiling_ = 0.891251f;  // linear
    int lookAhead_ = kMinLimiterLookAhead;
    DelayRing rings_[2];
    WindowMaximum samplePeaks_;   // full path: the last N + 1 sample peaks
    WindowMaximum truePeaks_;     // full path: the last max(1, N - 11) true peaks
    RescanMaximum lightPeaks_;    // light path: the last N + 1 sample peaks
    TruePeakState truePeakState_;
    float attack_ = 0.0f, lightAttack_ = 0.0f, release_ = 0.0f;
    float reduction_ = 0.0f;  // t, 0..1; gain = 1 - t
    // Frames since the last detector value above the ceiling (or NaN), up to the look-ahead: a piece
    // of values at or under the ceiling after a full look-ahead of them has every window maximum at or
    // under it, so every target is 0 and the maxima need not be formed.
    int quietFrames_ = 0;

    // Spike repair, per channel: the last sample out (before the gain), the mean square of what went
    // out and of the input (what is coming), and their one-pole coefficients.
    struct SpikeGuard {
        float previous = 0.0f;
        float pastSquare = 0.0f;
        float aheadSquare = 0.0f;
    };
    SpikeGuard spikes_[2];
    float pastCoeff_ = 0.0f, aheadCoeff_ = 0.0f;
    // The least mean squares from which a piece's steps run without keptSquare's bounds.
    float pastFloor_ = 0.0f, aheadFloor_ = 0.0f;
    PeakHold peakReductionDb_;

    // The input follow saw, per channel (the last guardHistory_ frames), and how many frames it holds
    // since the guard last ran. Up to guardHistory_ frames the guard takes them from where it stopped,
    // bit for bit; after more it starts again from rest that many frames back: what it forgets then is
    // the mean squares' share from before, e^-34 of the past one (the ahead one's less), under a
    // float's resolution, and its look-ahead line and neighbours are whole again.
    DelayRing kept_[2];
    long long keptFrames_[2] = {};
    int guardHistory_ = 0;
    bool guardBehind_ = false;
};

}  // namespace qm
