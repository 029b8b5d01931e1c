#pragma once
// De-esser (module 14, "de_*", "de_afreq"): the split-band detector runs on the mid signal; its
// soft-knee reduction (4 dB knee, weighted by how bright the sound is, 0.4 ms up, 45 ms down, at most
// "de_range") turns down either the part above a split low-pass at 0.7 x the band centre ("Split
// band") or the whole signal ("Wide band"). Listen crossfades (10 ms) to what is being removed.
// 10 ms on/off fade.
//
// Automatic mode learns the voice's sibilance: a tracker of six band-passes (4.2 .. 11.5 kHz, Q 2)
// gives an energy-weighted mean log2 frequency per sibilant tick (16 frames), and a histogram of the
// detector's band level in sibilant seconds gives its 60th percentile. Every 50 sibilant ticks, once
// 0.3 s are counted, they become the band centre (held to 4..11 kHz) and the threshold (minus
// "de_sens"). What is learned survives prepare and reset; it keeps learning while the module is off.
#include <cstdint>

#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/PeakHold.h"
#include "rack/dsp/SplitBandDynamics.h"
#include "rack/dsp/StereoBlock.h"
#include "rack/dsp/SvfSection.h"

namespace qm::suite_index {
inline constexpr int kDeAuto = 226;
inline constexpr int kDeFreq = 227;
inline constexpr int kDeThr = 228;
inline constexpr int kDeSens = 229;
inline constexpr int kDeRange = 230;
inline constexpr int kDeRatio = 231;
inline constexpr int kDeMode = 232;    // 0 split band, 1 wide band
inline constexpr int kDeListen = 233;
inline constexpr int kDeAfreq = 326;
}  // namespace qm::suite_index

namespace qm::suite {

class DeEsser {
public:
    static constexpr int kCandidates = 6;
    static constexpr int kBins = 100;  // bin b holds band levels in [b - 94, b - 93) dB

    ActivityRamp ramp;
    bool learningHold = false;           // freezes the sibilance statistics
    float sibilanceFrequencyHz = 0.0f;   // learned; 0 when none
    float sibilanceLevelDb = -200.0f;    // learned; -200 when none
    PeakHold reductionMaxDb;             // largest reduction since the meters took it, dB

    // --- settings -------------------------------------------------------------------------------
    // Reads "de_freq" (Hz), "de_thr" (dB), "de_sens" (dB), "de_range" (dB), "de_ratio" (:1),
    // "de_auto", "de_afreq", "de_mode", "de_listen"; enabled = "suite_on" and "de_on". Switching on
    // from fully off restarts the detector and jumps listen to its switch.
    void applySettings(const SuiteSettings& s, bool enabled) noexcept;
    // A stored sibilance frequency (taken within 3000..12000 Hz, as 20 estimates) and level (taken
    // strictly inside -60..40 dB, as 5 counts around it); the band is redesigned at once.
    void restoreLearned(float frequencyHz, float levelDb) noexcept;

    // --- lifecycle ------------------------------------------------------------------------------
    // Descriptor defaults, switched off, every state cleared; what is learned stays.
    void prepare(double sampleRateHz);
    // Detector, tracker and split filter states, reduction and counters to rest; coefficients and
    // what is learned kept.
    void reset() noexcept;

    // --- processing -----------------------------------------------------------------------------
    // In place, any frame count; an aliased block is one channel. Off, only the detector and the
    // tracker run.
    void process(StereoBlock block, int frames) noexcept;
    int latency() const noexcept { return 0; }
    // The detector and the tracker on one mid sample, for the rack's detector-only pass.
    void detectFrame(float mid) noexcept;
    // detectFrame over a run of mid samples, bit for bit.
    void detectRun(const float* mid, int frames) noexcept;
    // One tracker sample: the six band energies, and every 16th sample a statistics tick.
    void trackFrequency(float x, float levelDb, float weight) noexcept;

    // Read-outs: the band centre and the threshold in use.
    float centreHz() const noexcept { return designedHz_; }
    float thresholdDb() const noexcept { return thresholdInUseDb_; }
    float histogramSeconds() const noexcept { return histogramTotal_; }

private:
    void readSettings(const SuiteSettings& s) noexcept;
    void designBands() noexcept;
    void statisticsTick(float levelDb, float weight) noexcept;
    void trackEnergies(const float* mid, int n) noexcept;
    static void gainsOfReductions(float* reduction, int n, float& largest) noexcept;
    void applyGains(StereoBlock block, int from, int f0, int f1, const float* gain, const ActivityRamp::Span& span) noexcept;
    void takePercentile() noexcept;
    void clearStates() noexcept;

    double sampleRateHz_ = 48000.0;
    SplitBandDynamics detector_;
    SvfSection tracker_[kCandidates];
    float energy_[kCandidates] = {};
    float candidateLog2_[kCandidates] = {};
    BiquadState splitState_[2];  // split low-pass per channel; coefficients are the detector's own

    bool automatic_ = true;
    bool automaticFrequency_ = true;
    bool wideBand_ = false;
    bool listen_ = false;
    float listenPosition_ = 0.0f;  // 0 processed .. 1 removed part
    float listenStep_ = 0.0f;      // per frame, 10 ms

    float frequencyHz_ = 6500.0f;
    float thresholdSettingDb_ = -8.0f;
    float sensitivityDb_ = 0.0f;
    float rangeDb_ = 10.0f;
    float ratio_ = 5.0f;
    float designedHz_ = -1.0f;
    float thresholdInUseDb_ = -8.0f;

    std::int32_t frameCounter_ = 0;     // 0..15
    std::int32_t percentileTicks_ = 0;  // 0..49 sibilant ticks
    double frequencySum_ = 0.0;         // of per-tick mean log2 frequencies
    double frequencyCount_ = 0.0;
    float histogram_[kBins] = {};       // sibilant seconds per level bin
    float histogramTotal_ = 0.0f;
};

}  // namespace qm::suite
