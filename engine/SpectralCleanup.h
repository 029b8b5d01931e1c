#pragma once
// Short-time Fourier cleanup of the voice: overlapping frames of N samples (hop N/4, square-root Hann
// analysis and synthesis windows), one gain per bin that combines noise and room-tail reduction (a
// log-spectral amplitude estimator against a learned noise profile plus a running late-reverberation
// estimate), a broadband breath dip in pauses, and resonance smoothing: narrow peaks of the harmonic
// envelope that stand above its smoothed envelope are pulled down where the learned resonance map
// allows. Beside the spectrum a time-domain de-click finds mouth clicks in quiet passages and writes
// a per-sample gain that meets them on output. Latency: exactly N samples; with every reduction off
// the stage is a pure delay of N up to the transform's rounding.
//
// The engine owns one two-channel instance; the learning pass and the designer run one-channel
// instances and read the frame geometry below. Each instance is used by one thread only.
#include <cstdint>
#include <vector>

#include "engine/ChainSettings.h"
#include "engine/RealFft.h"
#include "engine/SpectralKernels.h"

namespace qm {

class SpectralCleanup {
public:
    // --- Settings -------------------------------------------------------------------------------
    // The stage's own copy of the chain block (written by the owner before update()), the on switch,
    // four amounts 0..1.5 (host parameter x 0.01) and the listen mode (0 normal, 1 resonance, 2 noise
    // and room, 3 breath, 4 clicks: modes 1-4 output what that reduction removes). enabled = chain
    // valid and float 472 > 0.5, written by the owner.
    ChainSettings settings;
    std::int32_t onSwitch = 0;
    float resonanceAmount = 0.0f;
    float noiseAmount = 0.0f;
    float roomAmount = 0.0f;
    float breathAmount = 0.0f;
    std::int32_t listenMode = 0;
    std::uint8_t enabled = 0;

    // Derives the working values from the copy and the amounts; while enabled also the per-bin
    // tables (on the audio thread: allocates nothing). Until a frame has been learned since the last
    // reset it also reloads a valid stored noise profile. The resonance map is loaded by the first
    // update after a reset and again whenever its flag or points in the copy differ from the ones
    // loaded (a new design reaching a running stage); the make-up curve is held to 0..24 dB.
    void update() noexcept;
    bool active() const noexcept { return active_; }
    // Harmonic half-width (bins) and the per-band smoothing widths for a voice fundamental F0 (Hz).
    void setPitchWidths(double f0Hz) noexcept;

    // --- Lifecycle ------------------------------------------------------------------------------
    // prepare computes the frame geometry for the rate, allocates every buffer and the transform (the
    // stage's only allocation), then resets and updates. reset clears frames, rings, estimates and
    // read-outs and reloads the noise profile.
    SpectralCleanup() noexcept;
    void prepare(int channels, double rateHz);
    void reset() noexcept;

    // --- Processing -----------------------------------------------------------------------------
    // The given channels in place, delayed by latency() samples. Two channel pointers may alias.
    void process(float* const* channels, int frames) noexcept;
    int latency() const noexcept { return fftSize_; }

    // Read-outs since the owner last cleared them: largest resonance cut, noise and room cut, breath
    // cut, deepest click cut (dB); the breath-hold flag; clicks found.
    float readouts[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::uint8_t flag = 0;
    std::int32_t clickCount = 0;
    void clearReadouts() noexcept;

    // Since the last reset, per point band: the sum over cleaned voice frames (neither silent, breath
    // nor sibilant) of the mean smoothed resonance cut over the point's bins (dB), and the number of
    // such frames. The designer turns them into the make-up curve.
    const float* resonanceSums() const noexcept { return resonanceSums_; }
    std::int32_t resonanceFrames() const noexcept { return resonanceFrames_; }
    // The smoothed resonance cut of the last frame, per bin (dB).
    const float* resonanceCutDb() const noexcept { return resonanceCutDb_.data(); }

    // --- Designer renders (analysis thread; the engine never sets a log) --------------------------
    // What each frame multiplies into its gains of bins 1..N/2, in frame order: the resonance cut as a
    // gain (before the make-up), the noise and room gain Z, the breath gain, each only when that
    // reduction runs. The analysis never hears the make-up, so replaying a log on an instance that
    // differs only in its make-up curve gives the very samples its full render gives, without the
    // analysis.
    struct GainLog {
        bool resonance = false, noise = false, breath = false;  // the factors the frames hold
        std::int64_t capacity = 0;  // frames the vectors hold
        std::int64_t frames = 0;    // frames analyse wrote
        std::vector<float> cut, noiseGain;  // capacity x bins each when held (bin 0 unused)
        std::vector<float> breathGain;      // capacity when held
    };
    // Sizes the log for `frames` frames of this instance's reductions and rewinds it (allocates).
    void prepareLog(GainLog& log, std::int64_t frames) const;
    // The analysis of process() without its output: the channels are read, not written, and each
    // frame's factors go into the log (frames past its capacity are counted, not kept).
    void analyse(const float* const* channels, int frames, GainLog& log) noexcept;
    // process() also writes each frame's factors into the log, as analyse does (null: no log).
    void logInto(GainLog* log) noexcept { log_ = log; }
    // process() takes its frames' factors from the log, in order, instead of analysing (null: analyses).
    // The read-outs and the resonance sums stay as they were.
    void replayFrom(const GainLog* log) noexcept {
        replay_ = log;
        replayFrame_ = 0;
    }

    // --- Frame geometry (read by the learning pass and the designer) -----------------------------
    static constexpr int kPoints = 52;  // point bands at 50 * 2^(i/6) Hz
    // Frame size N for a rate: one frame of about 43 ms, 2048 up to 50 kHz, 4096 up to 100 kHz, else 8192.
    static int frameSizeFor(double rateHz) noexcept { return rateHz <= 50000.0 ? 2048 : (rateHz <= 100000.0 ? 4096 : 8192); }
    int channels() const noexcept { return channels_; }
    int fftSize() const noexcept { return fftSize_; }
    int hop() const noexcept { return hop_; }
    int bins() const noexcept { return bins_; }
    double binWidthHz() const noexcept { return binWidthHz_; }
    const float* window() const noexcept { return window_.data(); }  // sqrt(0.5 - 0.5 cos(2 pi i / N))
    double windowEnergy() const noexcept { return windowEnergy_; }   // sum of w^2 = N / 2
    RealFft& fft() noexcept { return fft_; }
    int pointLowBin(int i) const noexcept { return pointLo_[static_cast<std::size_t>(i)]; }   // inclusive
    int pointHighBin(int i) const noexcept { return pointHi_[static_cast<std::size_t>(i)]; }  // inclusive
    // The 1/24-octave bands of the smooth envelope: bins [lo, hi) around 50 * 2^(b/24) Hz.
    int bandCount() const noexcept { return static_cast<int>(bandLo_.size()); }
    int bandLowBin(int b) const noexcept { return bandLo_[static_cast<std::size_t>(b)]; }
    int bandHighBin(int b) const noexcept { return bandHi_[static_cast<std::size_t>(b)]; }
    int bandWidth(int b) const noexcept { return bandWidth_[static_cast<std::size_t>(b)]; }  // 6..12 bands
    float bandPosition(int k) const noexcept { return bandPos_[static_cast<std::size_t>(k)]; }
    int harmonicHalfWidth() const noexcept { return harmonicHalfWidth_; }  // bins
    struct FeatureBins {
        int low80 = 1;      // 80 Hz: start of the level sums
        int top = 1;        // min(0.45 rate, 12 kHz): end of the level sums
        int high4500 = 1;   // 4.5 kHz: start of the sibilant share
        int low300 = 1;     // 300 Hz .. flatTop: flatness range
        int flatTop = 1;    // min(0.45 rate, 8 kHz)
    };
    const FeatureBins& featureBins() const noexcept { return feature_; }
    double breathRelease() const noexcept { return breathRelease_; }  // exp(-hop time / 60 ms)
    // Noise power per bin (same scale as |X|^2 of a windowed frame): the learned or loaded profile.
    const float* noiseProfile() const noexcept { return noise_.data(); }

private:
    friend void binPeakDb(SpectralCleanup&, const float*, float*, float*) noexcept;

    // One frame; without synthesis only the analysis and the input shift run.
    void processFrame(bool synthesise) noexcept;
    // Every channel's next n input samples from channels[c] + offset.
    void takeInput(const float* const* channels, int offset, int n) noexcept;
    void replayGains() noexcept;
    void logGains(GainLog& log) const noexcept;
    // gain *= make-up x cut, gain *= Z, gain *= breath over bins 1..N/2, as a frame applies them.
    void applyCut(const float* cutGain) noexcept;
    void applyNoise(const float* z) noexcept;
    void applyBreath(float b) noexcept;
    // Mouth clicks in quiet passages of the hop before last, written into the click gain ring on
    // the output samples of the same input samples.
    void detectClicks() noexcept;
    void loadNoiseProfile() noexcept;
    void loadResonanceMap() noexcept;
    // A 52-point curve of the copy (dB) at bin k: point 0 below 50 Hz, 51 above, linear between.
    double curveAt(const float* points, int k) const noexcept;
    // Frame decisions of processFrame steps 3-6.
    struct FrameFeatures {
        float levelDb;
        bool silent;
        bool breath;
        bool sibilant;
    };
    // Resonance gains per bin; returns the frame's largest smoothed cut in dB.
    float resonanceGains(const FrameFeatures& frame) noexcept;
    FrameFeatures analyseFrame(double sumSquares) noexcept;
    // Noise and room gain Z per bin; returns the frame's deepest cut in dB.
    float noiseAndRoomGains(float levelDb, bool silent) noexcept;
    float breathGain(bool breath) noexcept;
    void applyListenMode() noexcept;

    // Geometry.
    int channels_ = 2;
    double rateHz_ = 48000.0;
    int fftSize_ = 2048;
    int hop_ = 512;
    int bins_ = 1025;
    double binWidthHz_ = 48000.0 / 2048.0;
    double hopSeconds_ = 512.0 / 48000.0;
    double windowEnergy_ = 1024.0;
    std::vector<float> window_;
    RealFft fft_;
    std::vector<int> pointLo_, pointHi_;
    std::vector<int> bandLo_, bandHi_, bandWidth_;
    std::vector<float> bandPos_;
    std::vector<float> binFraction_;    // bins: clamp(position - its interval, 0, 1)
    std::vector<int> bandRunStart_;     // B: the first bin of each band interval i (B - 1: bins)
    int harmonicHalfWidth_ = 1;
    FeatureBins feature_;
    double resonanceRelease_ = 0.0;
    double breathRelease_ = 0.0;
    int roomDelayHops_ = 1;  // U: the room ring holds U + 1 spectra

    // Working values (update).
    float resonanceDepthDb_ = 0.0f;
    float resonanceThresholdDb_ = 0.0f;
    float mapThresholdDb_ = 0.3f;
    float noiseDepthDb_ = 0.0f;
    float roomDepthDb_ = 0.0f;
    float roomWeight_ = 0.0f;
    float breathDepthDb_ = 0.0f;
    float clickDepthDb_ = 0.0f;
    double roomDecay_ = 0.0;   // per hop: -60 dB in T60
    float floorGain_ = 1.0f;   // linear
    bool noiseActive_ = false;
    bool roomActive_ = false;
    bool active_ = false;

    // Per-bin vectors.
    std::vector<float> power_;          // mean of the channels' |X|^2
    std::vector<float> noise_;          // noise profile (power)
    std::vector<float> room_;           // late-reverberation estimate (power)
    std::vector<float> roomRing_;       // (U + 1) x bins power spectra
    int roomIndex_ = 0;
    std::vector<float> prevGain_;       // estimator gain of the previous frame
    std::vector<float> prevPower_;
    std::vector<float> noiseGain_;      // Z: after frequency smoothing and the quiet pull
    std::vector<float> gain_;           // final gain of the frame
    std::vector<float> resonanceCutDb_; // smoothed resonance cut (dB)
    std::vector<float> rawCutDb_;       // before the 5-tap smoothing
    std::vector<float> resonanceGainScratch_;  // the cut as a gain, per bin
    std::vector<double> priorRatio_, snrProduct_;  // the estimator's r and v per bin
    std::vector<float> peakDb_, smoothDb_;  // the two envelopes of binPeakDb
    std::vector<float> resonanceWeight_;    // 0..1: fundamental region and the two edges
    std::vector<float> resonanceMap_;       // dB, 0 without a valid map
    std::vector<float> makeupGain_;         // linear
    float loadedMap_[1 + kPoints] = {};     // float 478 and the points the map was loaded from
    bool mapLoaded_ = false;
    float resonanceSums_[kPoints] = {};
    std::int32_t resonanceFrames_ = 0;

    // binPeakDb scratch.
    std::vector<float> rawPeakDb_;      // bins
    std::vector<float> maxPadded_, maxForward_, maxBackward_;  // 3 x bins: the windowed maxima
    std::vector<double> prefixSums_;    // bins + 1
    std::vector<float> bandMeans_, bandEnvelope_;  // B each
    float medianScratch_[32] = {};
    float medianWindow_[32] = {};  // the sliding half-octave window, kept sorted

    // De-click: 3 kHz high-pass (Q 0.7071) of the channel mean, slices of L samples.
    double clickB0_ = 1.0, clickB1_ = 0.0, clickB2_ = 0.0, clickA1_ = 0.0, clickA2_ = 0.0;
    double clickS1_ = 0.0, clickS2_ = 0.0;
    std::vector<float> clickFiltered_;  // N: the high-passed frame
    int sliceLength_ = 51;
    static constexpr int kMaxSlices = 64;
    float sliceHistory_[kMaxSlices] = {};  // filtered mean squares of past context slices
    int historyIndex_ = 0;
    int historyCount_ = 0;
    std::int32_t clickState_ = 0;
    float clickConfidence_ = 1.0f;

    // Frame buffers.
    std::vector<float> input_[2];       // N: the last N input samples
    std::vector<float> accumulator_[2]; // N: overlap-add
    std::vector<float> outRing_[2];     // 2N
    std::vector<float> re_[2], im_[2];  // bins
    std::vector<float> scratch_;        // N
    std::vector<float> clickGain_;      // 2N, 1 where no click is cut
    int writePos_ = 0;
    int readPos_ = 0;
    int fill_ = 0;

    const GainLog* replay_ = nullptr;
    std::int64_t replayFrame_ = 0;
    GainLog* log_ = nullptr;  // while analyse runs, or set by logInto

    // Frame state.
    std::int32_t frameCount_ = 0;
    std::int32_t nonVoiceFrames_ = 0;
    std::int32_t learnedFrames_ = 0;
    std::int32_t breathHold_ = 0;
    float breathGain_ = 1.0f;
};

}  // namespace qm
