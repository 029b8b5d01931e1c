#pragma once
// Tonal balance (module 17, "bal_*"): a 16-band automatic equaliser at half-octave centres
// 80 Hz x 2^(k/2) (80 Hz .. about 14.5 kHz, held below 0.45 fs). Every 20 ms block the mid signal's
// band levels relative to their mean feed a short-term average ("bal_speed") and a long-term one
// (90 s). Once 51 blocks were accepted, each band's automatic gain moves 8 % per block toward
// amount x weight x (target - short-term), within +-"bal_max" (bands 0, 14 and 15 weigh 0.5); the
// target is the style target the shell writes ("Style", "Reference") or the voice's own long-term
// spectrum ("Even"). Offsets add in every mode; the total is held to +-18 dB. Peaking sections
// (Q 1.4) glide 0.25 dB per design interval (1.33 ms) and are skipped at exactly 0 dB.
//
// Silent blocks (under -60 dB or 30 dB under the running maximum), sibilant ones (bands 12..15
// above 2.5 x bands 2..9) and blocks under the learning hold are not learned from. What is learned
// survives prepare and reset and keeps learning while the module is off (the designs then jump to
// their gains). 20 ms on/off fade.
#include <cstdint>

#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/DecimatingHalfband.h"
#include "rack/dsp/StereoBlock.h"
#include "rack/dsp/SvfSection.h"
#include "rack/dsp/VectorLanes.h"

namespace qm::suite_index {
inline constexpr int kBalManual = 249;  // switch
inline constexpr int kBalTarget = 250;  // choice: 0 "Style", 1 "Even", 2 "Reference"
inline constexpr int kBalAmount = 251;  // %
inline constexpr int kBalSpeed = 252;   // s
inline constexpr int kBalMax = 253;     // dB
inline constexpr int kBalOff1 = 254;    // dB, "bal_off1" .. "bal_off16" in band order
}  // namespace qm::suite_index

namespace qm::suite {

class TonalBalance {
public:
    static constexpr int kBands = 16;
    static constexpr std::int64_t kMaxAcceptedBlocks = 100000;  // learning then goes on by moving averages
    static constexpr int kStartBlocks = 51;                      // accepted blocks before gains move

    ActivityRamp ramp;
    float styleTargetDb[kBands] = {};  // written by the shell; prepare, reset and restore keep it
    bool referenceFlag = false;        // cleared by the shell with each style target
    bool learningHold = false;         // set by the rack: no block is accepted
    float longTermDb[kBands] = {};     // long-term band levels relative to their mean (learned)
    std::int64_t acceptedBlocks = 0;   // learned, at most kMaxAcceptedBlocks

    // --- settings -------------------------------------------------------------------------------
    // Reads "bal_manual", "bal_target", "bal_amount" (%), "bal_speed" (s, at least 0.3), "bal_max"
    // (dB) and "bal_off1" .. "bal_off16" (dB); enabled = "suite_on" and "bal_on". Switching on from
    // fully off clears the filter states.
    void applySettings(const SuiteSettings& s, bool enabled) noexcept;
    // Learned long-term levels and accepted count from a profile: a count of 0 or less clears both
    // averages and the count; levels of 40 dB or more in magnitude are skipped; the count is held to
    // kMaxAcceptedBlocks. The short-term averages start from the long-term ones.
    void restoreGains(const float* levelsDb, float count) noexcept;

    // --- lifecycle ------------------------------------------------------------------------------
    // Block and design lengths, analysis filters, flat sections, gains 0, descriptor defaults,
    // switched off, states cleared. The averages, the running maximum and the count stay.
    void prepare(double sampleRateHz) noexcept;
    // Analysis and section states, block sums and block counter to 0.
    void reset() noexcept;

    // --- processing -----------------------------------------------------------------------------
    // In place, any frame count; an aliased block is one channel. Fully off: analysis only.
    void process(StereoBlock block, int frames) noexcept;
    int latency() const noexcept { return 0; }
    // The analysis alone (the rack's detector-only pass, and process while off). The bands well below
    // the Nyquist frequency run at half the rate behind a half-band decimator;
    // process while on runs every band at the full rate.
    void analyze(const float* left, const float* right, int frames) noexcept;

    // Read-outs, dB.
    double bandCentreHz(int band) const noexcept;  // 80 x 2^(k/2), at most 0.45 fs
    float shortTermDb(int band) const noexcept { return shortTermDb_[band]; }
    float autoGainDb(int band) const noexcept { return autoGainDb_[band]; }
    float finalGainDb(int band) const noexcept { return finalGainDb_[band]; }
    float designedGainDb(int band) const noexcept { return designedGainDb_[band]; }
    int designInterval() const noexcept { return designInterval_; }
    int blockLength() const noexcept { return blockLength_; }
    // The equaliser's response at a frequency: the sum of the sections in use.
    double responseDb(double frequencyHz) const noexcept;

private:
    void readSettings(const SuiteSettings& s) noexcept;
    int runLength(int left) const noexcept;
    void afterFrame() noexcept;
    struct Lanes;
    void updateGains() noexcept;
    void designFilters() noexcept;

    double sampleRateHz_ = 48000.0;
    FitGridCache grids_;
    std::int32_t blockLength_ = 960;
    std::int32_t blockCounter_ = 0;
    std::int32_t targetChoice_ = 0;
    bool manual_ = false;
    float amount_ = 0.5f;
    float speedSeconds_ = 3.0f;
    float maxDb_ = 4.0f;

    SvfSection analysis_[kBands];
    // The analysis sections' coefficients and states as lanes (the analysis keeps its states here).
    float laneA1_[kBands] = {}, laneA2_[kBands] = {}, laneA3_[kBands] = {}, laneK_[kBands] = {};
    float laneIc1_[kBands] = {}, laneIc2_[kBands] = {};
    // analyze's coefficients: each group of four bands designed at its own rate.
    float rateA1_[kBands] = {}, rateA2_[kBands] = {}, rateA3_[kBands] = {}, rateK_[kBands] = {};
    std::int32_t vectorFactor_[kBands / 4] = {1, 1, 1, 1};
    DecimatingHalfband toHalf_;
    // process ran the full-rate analysis since analyze last fed the decimator. The section states pass
    // between the two rates as they are: they hold twice the band- and low-pass values, which no rate
    // changes.
    bool decimatorsStale_ = false;
    BiquadCoeffs sections_[kBands];
    BiquadState sectionState_[kBands][2];

    double fullSum_ = 0.0;
    double bandSum_[kBands] = {};
    float shortTermDb_[kBands] = {};
    float autoGainDb_[kBands] = {};
    float designedGainDb_[kBands] = {};
    float offsetDb_[kBands] = {};
    float finalGainDb_[kBands] = {};

    std::int32_t designInterval_ = 63;
    std::int32_t designCounter_ = 0;
    bool designPending_ = false;
    bool sectionsInUse_ = false;  // some designed gain is not exactly 0
    float runningMaxDb_ = -200.0f;
};

}  // namespace qm::suite
