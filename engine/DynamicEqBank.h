#pragma once
// A bank of up to eight dynamic band cuts in series. Each band measures its level against a
// reference band (150 Hz .. 2.5 kHz) and, above a soft-knee threshold, cuts a band-pass portion of
// the signal by up to its depth. Every band has a tonal and a sibilant set; with the crossfade on the
// bank blends them by how bright the sound is (a 4.2 kHz high-pass against a 2.5 kHz low-pass).
//
// Per sample: x = the mono input; ref dB = dB(envelope of LP(HP150(x))); band level j =
// dB(envelope of BP_j(x)) - ref dB (detector band-pass at Q 2q); wanted cut j = (1 - blend) x tonal
// + blend x sibilant, each min(depth, soft knee of slope over the threshold); the cut state follows
// with the cut attack / release; each channel becomes y + (10^(-cut/20) - 1) BP'_j(y), BP'_j the cut
// band-pass at Q q, band after band. f is held to 20 Hz .. 0.45 rate, q to at least 0.3.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/ChainSettings.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BrightnessDetector.h"
#include "rack/dsp/Envelope.h"
#include "rack/dsp/PeakHold.h"
#include "rack/dsp/SoftKnee.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

// The detector's timing for one bank.
struct BankDetectorSettings {
    float bandAttackMs = 0.5f;
    float bandReleaseMs = 25.0f;
    float referenceAttackMs = 0.5f;
    float referenceReleaseMs = 150.0f;
    float cutAttackMs = 1.5f;
    float cutReleaseMs = 60.0f;
    float kneeDb = 6.0f;
    float traceQ = 3.78f;    // read only by the bank design's trace, as the Q of its band filters
    int crossfade = 1;       // tonal/sibilant crossfade on
};

// The engine's two banks; the designer's bank trace reads the same records.
inline constexpr BankDetectorSettings kHighBankDetector{4, 60, 4, 150, 8, 90, 6, 1.89f, 0};
inline constexpr BankDetectorSettings kSibilanceBankDetector{0.5f, 25, 0.5f, 150, 1.5f, 60, 6, 3.78f, 1};

class DynamicEqBank {
public:
    static constexpr int kMaxBands = 8;

    // Rate 48 kHz, two channels, the sibilance record, eight default bands (no cut), nothing
    // designed, inactive.
    DynamicEqBank() noexcept;

    // The static cut of one set at a band level: 0 when depthDb <= 0, else the soft knee of `slope`
    // dB per dB over the threshold, at most depthDb. The designer replays the bank with it.
    // Inline: the designer's searches call it once per trace position and band.
    static float setCutDb(float levelDb, float thresholdDb, float depthDb, float slope, float kneeDb) noexcept {
        if (!(depthDb > 0.0f)) return 0.0f;
        return std::min(depthDb, softKneeReductionDb(levelDb - thresholdDb, kneeDb, slope));
    }

    // --- settings -------------------------------------------------------------------------------
    // count clamped 0..8; per band: tonal depth = max(depth1Scale x depth, 0), sibilant threshold +=
    // threshold2OffsetDb, sibilant depth = max(depth2Scale x depth, 0). A band's filters are
    // redesigned only when its frequency moves by more than 0.01 Hz or its Q by more than 1e-4, or
    // after a prepare. Count 0 stops the bank at once; the cut states freeze until it comes back.
    void setBands(const BankBandSpec* bands, int count, float depth1Scale, float depth2Scale,
                  float threshold2OffsetDb) noexcept;
    // For an offline render whose bands never change after setBands: a band without any depth then
    // skips its detector in process (its level could only matter once a depth came). Off after prepare.
    void setFixedBands(bool fixed) noexcept { fixedBands_ = fixed; }
    // For offline renders of one input, again and again: from the next process call on, frame k's
    // reference level (dB) and blend are written to referenceDb[k] and blend[k] (replay false) or read
    // from them instead of running those detectors (replay true), for k below length. Null buffers
    // turn it off; so does prepare.
    void shareDetector(float* referenceDb, float* blend, std::int64_t length, bool replay) noexcept;
    // For an offline render read only in places: while muted, process runs the detectors and cut states
    // (the mean cut and peak as before) but leaves the block as it came and the cut filters where they
    // stood; unmuting puts the cut filters to rest, so the output settles within a few ms of filter
    // memory. Off after prepare.
    void setAudioMuted(bool muted) noexcept;

    // --- lifecycle ------------------------------------------------------------------------------
    // Copies the record, computes every coefficient and the fixed filters; count 0; every state
    // cleared; every band to be designed again at the next setBands.
    void prepare(int channels, const BankDetectorSettings& detector, double rateHz) noexcept;
    // Envelopes, cut states and filter states to rest; bands, designs and coefficients kept.
    void clear() noexcept;

    // --- processing -----------------------------------------------------------------------------
    // One detector step on a mono sample: each band's level in dB against the reference band, the
    // tonal (0) / sibilant (1) blend, and, when bandSamples is not null, each detector band-pass
    // output. Only bands below the count are measured.
    void detect(float* bandLevelsDb, float& blend, float* bandSamples, float x) noexcept;
    // detect over n samples, without the band-pass outputs: band j's level after sample k goes to
    // levelsDb[j * stride + k], the blend to blend[k]. The same values as n calls of detect. With
    // every > 1 only the levels after samples every - 1, 2 every - 1, ... are formed, band j's i-th of
    // them at levelsDb[j * stride + i] (the blends all as before): for a reader that keeps no others.
    void detectFrames(const float* x, int n, float* levelsDb, std::size_t stride, float* blend,
                      int every = 1) noexcept;
    // detectFrames with the reference levels of the kept frames shared between runs over one input:
    // the i-th kept frame's reference level goes to keptReferenceDb[i] (replay false) or is read from
    // there instead of running the reference band (replay true; no blend is formed then, blend is not
    // written). The same levels as detectFrames.
    void detectFramesSharing(const float* x, int n, float* levelsDb, std::size_t stride, float* blend, int every,
                             float* keptReferenceDb, bool replay) noexcept;

    // In place. An inactive bank whose cut states have all decayed to 1e-4 dB or less returns at
    // once without filtering.
    void process(StereoBlock block, int frames) noexcept;

    // Read-outs: the largest cut since last taken, the mean cut over bands and frames of the last
    // call (0 when the call did not filter or had no frames), each band's cut state.
    float takePeakReductionDb() noexcept { return peakReductionDb_.take(); }
    float meanReductionDb() const noexcept { return meanReductionDb_; }
    float cutDb(int band) const noexcept { return bands_[band].cutDb; }

    int bandCount() const noexcept { return count_; }
    bool active() const noexcept { return active_; }
    const BankBandSpec& band(int i) const noexcept { return bands_[i].spec; }
    // The designed filters: the cut band-pass (Q q) and the detector band-pass (Q 2q). Both run in
    // float (the coefficients rounded to float once): the bands lie well inside the circle at the
    // rates the engine runs, and four float lanes fit a vector where double lanes took two or one.
    const BiquadCoeffs& cutFilter(int i) const noexcept { return bands_[i].cut; }
    const BiquadCoeffs& detectorFilter(int i) const noexcept { return bands_[i].detector; }

    // A band-pass section as the bank runs it: transposed direct form II in float, without the b1
    // term (0 in a band-pass), every runner (one sample, lanes of bands) with the same operations in
    // the same order.
    struct Section {
        float b0 = 1.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    };
    struct SectionState {
        float s1 = 0.0f, s2 = 0.0f;
        void reset() noexcept { s1 = s2 = 0.0f; }
        float process(const Section& c, float x) noexcept {
            const float y = c.b0 * x + s1;
            s1 = s2 - c.a1 * y;
            s2 = c.b2 * x - c.a2 * y;
            return y;
        }
    };

private:
    // Frames per pass of process: each pass runs over this many frames before the next one starts.
    static constexpr int kChunk = 64;

    struct Band {
        BankBandSpec spec;                // as applied: depths scaled, threshold offset added
        BiquadCoeffs detector, cut;       // as designed
        Section detectorSection, cutSection;  // as run
        SectionState detectorState, cutState[2];
        bool designed = false;
        float envelope = 0.0f;            // linear
        float cutDb = 0.0f;
        bool idle = true;                 // no depth in either set
    };

    void design(Band& b) noexcept;
    float cutOf(const Band& b, float levelDb, float blend) const noexcept;
    // levelsDb[k] becomes cutOf(b, levelsDb[k], blend[k]); blendsInRange tells that every blend lies in 0..1.
    void wantedCuts(const Band& b, float* levelsDb, const float* blend, int n, bool blendsInRange) const noexcept;
    // The reference band's filters and envelope one sample on; its level is referenceDbOf(envelope).
    float referenceEnvelopeStep(float s) noexcept;
    // The reference level and blend of n frames from frame `at` on: replayed, or detected (and
    // recorded) as shareDetector asked.
    void detectorInputs(const float* s, float* referenceDb, float* blend, std::int64_t at, int n) noexcept;
    // The reference levels and blends of n bounded samples, detected.
    void referenceAndBlend(const float* s, float* referenceDb, float* blend, int n) noexcept;
    // The detector envelopes of the listed bands over n bounded samples: lane[j][k] band j's after sample k.
    void detectEnvelopes(const int* bands, int count, const float* s, float (*lane)[kChunk], int n) noexcept;

    int channels_ = 2;
    double rateHz_ = 48000.0;
    BankDetectorSettings detector_;
    Band bands_[kMaxBands];
    int count_ = 0;
    bool active_ = false;
    bool fixedBands_ = false;
    bool audioMuted_ = false;
    float* sharedReferenceDb_ = nullptr;
    float* sharedBlend_ = nullptr;
    std::int64_t sharedLength_ = 0;
    std::int64_t sharedFrame_ = 0;        // frame of the next process call
    bool replayShared_ = false;

    AttackReleasePoles bandPoles_, referencePoles_;
    float cutAttack_ = 1.0f, cutRelease_ = 1.0f;  // one-pole steps of the cut state
    float restingGainLess1_ = 0.0f;                // the cut's gain - 1 of a cut state of 0 dB

    BiquadCoeffs referenceHigh_, referenceLow_;
    BiquadState referenceHighState_, referenceLowState_;
    float referenceEnv_ = 0.0f;           // linear
    BrightnessDetector brightness_;       // the tonal/sibilant blend

    PeakHold peakReductionDb_;
    float meanReductionDb_ = 0.0f;
};

}  // namespace qm
