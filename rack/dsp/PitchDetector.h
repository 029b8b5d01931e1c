#pragma once
// Frame pitch estimate of a mono signal, shared by the pitch corrector (live mid signal) and the key
// finder (a recorded take).
//
// Method: cumulative-mean-normalised difference q(tau) over a frame of N samples (window W = N/2,
// lags up to W), with the correlation part through FFTs and the energy part from running sums; the
// first dip under 0.12 (else the deepest dip if under 0.35), octave checks at half and a third of
// that lag, parabolic refinement, and a median over the last three frames.
//
// Sizes follow the rate: N = 2048 up to 50 kHz, 4096 up to 100 kHz, else 8192; hop H = N/8;
// lags floor(fs/1100) (at least 2) .. min(N/2, ceil(fs/45)), so 45..1100 Hz.
//
// Use:
//   PitchDetector d;  d.prepare(48000.0);                      // allocates
//   for each sample x:  d.feed(x);   // = if (d.push(x)) d.analyzeFrame();  audio thread safe
//   d.pitchHz(), d.confidence(), d.periodSamples(), d.levelDb()
// The first analysis comes when the N-th sample arrives on a hop boundary, then one every H samples.
#include <complex>
#include <cstdint>
#include <vector>

#include "rack/dsp/PitchFft.h"
#include "rack/dsp/SplitFft.h"

namespace qm {

class PitchDetector {
public:
    // Thresholds of the lag choice on the normalised difference q.
    static constexpr double kDipThreshold = 0.12;      // first dip under this is the candidate
    static constexpr double kFallbackThreshold = 0.35;  // else the deepest dip, if under this
    static constexpr double kOctaveThreshold = 0.3;    // a dip at 1/2 or 1/3 the lag must be under this
    static constexpr double kOctaveMargin = 0.08;      // and within this of the candidate's q
    static constexpr double kSilenceDb = -60.0;        // frames at or below this are unvoiced
    static constexpr float kRestLevelDb = -120.0f;     // level after prepare and reset

    // --- lifecycle ------------------------------------------------------------------------------
    // Sets the sizes for the rate, plans the FFT and sizes every buffer (allocates); ends in a reset.
    void prepare(double sampleRateHz);
    // Float correlation: the transforms in float vector lanes (four to a vector where double has two
    // or, on 32-bit ARM, none), and the lags the choice ends on (the chosen one and its two neighbours) summed directly in
    // double, so that the refined lag and q there are the double analysis's but for rounding. The
    // rest of q moves by float rounding (about 1e-6), which only matters where a comparison of the
    // lag choice is that close. Off by default; may change at any time.
    void setFloatCorrelation(bool on) noexcept { floatCorrelation_ = on; }
    bool floatCorrelation() const noexcept { return floatCorrelation_; }
    // Zeroes the ring and its counters, the results and the history (level back to -120 dB).
    void reset() noexcept;

    // --- feeding --------------------------------------------------------------------------------
    // Writes one sample into the frame ring (a non-finite sample counts as 0). Returns true when an
    // analysis is due: the ring holds N samples and H have arrived since the last one. The caller then
    // runs analyzeFrame before the next push. While the ring fills, the hop count restarts every H
    // samples without an analysis.
    bool push(float sample) noexcept;

    // Analyses the ring's last N samples (oldest first) and updates the results. Allocates nothing.
    void analyzeFrame() noexcept;
    // push, then analyzeFrame when due; true when an analysis ran.
    bool feed(float sample) noexcept {
        if (!push(sample)) return false;
        analyzeFrame();
        return true;
    }
    // Samples pushed since the last analysis (or hop boundary while the ring fills), 0..H-1.
    int samplesSinceAnalysis() const noexcept { return sinceLast_; }

    // --- results of the last analysis ------------------------------------------------------------
    float pitchHz() const noexcept { return medianHz_; }         // three-frame median, 0 unvoiced
    float rawPitchHz() const noexcept { return rawHz_; }          // this frame, 0 unvoiced
    float confidence() const noexcept { return confidence_; }     // 1 - q at the lag, 0..1
    float periodSamples() const noexcept { return periodSamples_; }  // fs / median, 0 unvoiced
    float levelDb() const noexcept { return levelDb_; }           // mean square of the window, dB
    int framesSeen() const noexcept { return framesSeen_; }      // analyses since reset, up to 3

    // --- sizes ----------------------------------------------------------------------------------
    double sampleRateHz() const noexcept { return sampleRate_; }
    int frameSize() const noexcept { return frameSize_; }   // N
    int windowSize() const noexcept { return window_; }     // W = N/2
    int hopSize() const noexcept { return hop_; }           // H = N/8
    int shortestLag() const noexcept { return shortestLag_; }
    int longestLag() const noexcept { return longestLag_; }

    // --- the lag choice, on its own -------------------------------------------------------------
    // Lag (refined, fractional) and q at the chosen integer lag; lag 0 means unvoiced.
    struct LagChoice {
        double lag = 0.0;
        double q = 1.0;
        int index = 0;  // the chosen integer lag, 0 unvoiced
    };
    // q: the normalised difference q(0..window); searches shortestLag..longestLag (<= window).
    static LagChoice chooseLag(const double* q, int window, int shortestLag, int longestLag) noexcept;

    // Work buffers of the last analysis, for inspection: the frame x[0..N-1], the correlation
    // r(tau) = sum_{j<W} x[j] x[j+tau] and the normalised difference q(tau), tau = 0..W.
    const double* frame() const noexcept { return frame_.data(); }
    double correlation(int lag) const noexcept { return correlation_[static_cast<std::size_t>(lag)]; }
    const double* normalizedDifference() const noexcept { return q_.data(); }

private:
    void computeNormalizedDifference() noexcept;
    void computeFloatCorrelation() noexcept;
    // q from the correlation r(tau) in correlation_ (tau = 1..W), its running sums kept.
    void normalizeDifference() noexcept;
    // q at the choice's lag and neighbours from direct double sums, then the choice again.
    LagChoice refineWithDirectSums(const LagChoice& choice) noexcept;
    void finishFrame(float rawHz, float confidence) noexcept;

    double sampleRate_ = 44100.0;
    int frameSize_ = 0, window_ = 0, hop_ = 0;
    int shortestLag_ = 2, longestLag_ = 2;

    std::vector<float> ring_;  // N samples
    int writeIndex_ = 0;
    int filled_ = 0;      // samples written since reset, up to N
    int sinceLast_ = 0;   // samples since the last analysis (or hop boundary while filling)

    PitchFft fft_;
    PitchFft halfFft_;                              // N/2: the correlation's inverse
    std::vector<double> frame_;                     // N
    std::vector<std::complex<double>> spectrumA_;   // N: packed transform
    std::vector<std::complex<double>> spectrumB_;   // N/2: the product packed for the half-size inverse
    std::vector<std::complex<double>> unpack_;      // N/2: exp(2 pi i k / N)
    std::vector<double> correlation_;               // N: r(tau)
    std::vector<double> energy_;                    // N + 1 running sums of x^2
    std::vector<double> q_;                         // W + 1
    std::vector<double> running_;                   // W + 1: the running sums of d behind q

    bool floatCorrelation_ = false;
    SplitFft floatFft_;                // N
    SplitFft floatHalfFft_;            // N/2
    std::vector<float> floatRe_, floatIm_;          // N: the frame's transform
    std::vector<float> floatHalfRe_, floatHalfIm_;  // N/2: the product packed for the inverse
    std::vector<float> floatUnpackRe_, floatUnpackIm_;  // N/2: exp(2 pi i k / N)

    float medianHz_ = 0.0f, rawHz_ = 0.0f, confidence_ = 0.0f, periodSamples_ = 0.0f;
    float levelDb_ = kRestLevelDb;
    float history_[3] = {};  // last three raw pitches, newest first
    int framesSeen_ = 0;
};

}  // namespace qm
