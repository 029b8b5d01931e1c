#pragma once
// The rack's pitch corrector (module 12, "tune_*", "tracking"): pulls the sung pitch towards the
// nearest allowed note of a key and scale (or a custom note set), with a retune speed, an amount, a
// range limit, a sustain that keeps a share of the vibrato, a whole-semitone transposition and a
// formant shift.
//
// Per detector hop (N/8 samples: 256 up to 50 kHz) the mid signal's pitch picks a target note and
// moves the shift; the new ratio takes effect at that sample of the block (up to 4 changes per block).
// The grain shifter reads the input through a 40 ms look-ahead W, so each correction is decided
// before the audio it applies to is played: the module delays by W (0 in tracking mode, which reads
// grains from the past). Past 0.5 semitone of shift or formant the output level follows the delayed
// input's (fully from 2 semitones on).
//
// The rack calls analyze then process when it runs the module, analyze alone when it only observes.
#include <cstdint>

#include "rack/GrainShifter.h"
#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/PitchDetector.h"
#include "rack/dsp/StereoBlock.h"

namespace qm::suite {

class PitchCorrector {
public:
    // Settings rows ("tune_on", row 172, is read by the rack).
    static constexpr int kRowKey = 173;       // "tune_key": 0..11, C first
    static constexpr int kRowScale = 174;     // "tune_scale": 0..9, 9 = Custom
    static constexpr int kRowAmount = 175;    // "tune_amount": %
    static constexpr int kRowSpeed = 176;     // "tune_speed": ms, 0 = at once
    static constexpr int kRowShift = 177;     // "tune_shift": semitones
    static constexpr int kRowRange = 178;     // "tune_range": cents
    static constexpr int kRowTracking = 364;  // "tracking": no look-ahead
    static constexpr int kRowSustain = 365;   // "tune_sustain": % of the vibrato kept
    static constexpr int kRowNotes = 366;     // "tune_notes": 12-bit mask of the Custom scale, bit 0 = C
    static constexpr int kRowFormant = 367;   // "tune_formant": semitones

    static constexpr int kMaxFrames = 256;  // work areas; longer blocks run in pieces
    static constexpr int kMaxEvents = 4;    // ratio changes per block
    static constexpr int kNoNote = -1000;

    // Scale masks, bit k = k semitones above the key: Chromatic, Major, Minor, Harmonic minor, Major
    // pentatonic, Minor pentatonic, Blues, Dorian, Mixolydian (Custom uses "tune_notes").
    static constexpr std::uint16_t kScaleMasks[9] = {0xFFF, 0xAB5, 0x5AD, 0x9AD, 0x295, 0x4A9, 0x4E9, 0x6AD, 0x6B5};

    ActivityRamp ramp;  // 20 ms

    // --- settings -------------------------------------------------------------------------------
    // Rows above; enabled = "suite_on" and "tune_on". Ends with setTracking("tracking").
    void applySettings(const SuiteSettings& settings, bool enabled) noexcept;
    // Tracking mode: look-ahead 0 instead of W; restarts the shifter's time line when it changes (the
    // rack's latency changes with it). The detector keeps its state.
    void setTracking(bool on) noexcept;
    // Allowed pitch classes (bit k = pitch class k, C = 0): the scale's mask rotated to the key, or for
    // Custom the notes when 1..4094, else all twelve.
    static int noteMask(int key, int scale, int customNotes) noexcept;
    // The allowed note nearest a fractional MIDI note among round(note) -6 .. +6, ties to the higher
    // one; round(note) when none is allowed.
    static int chooseNote(double note, int mask) noexcept;

    // --- lifecycle ------------------------------------------------------------------------------
    // Sizes the detector and the shifter (allocates), descriptor defaults with the module off, reset.
    void prepare(double sampleRateHz);
    // The detector's float correlation (PitchDetector::setFloatCorrelation), which prepare turns on: it
    // costs under half (32-bit ARM: no double lanes), about half (x86-64) or two thirds (AArch64) of the
    // double one.
    void setFloatCorrelation(bool on) noexcept { detector_.setFloatCorrelation(on); }
    static constexpr bool kFloatCorrelation = true;
    // Clears every signal state (detector, rings, time line, notes, shift, energies); keeps settings.
    void reset() noexcept;

    // --- processing -----------------------------------------------------------------------------
    // Writes the input into the look-ahead rings and runs the detector on the mid signal.
    void analyze(const float* left, const float* right, int frames) noexcept;
    // Replaces the block (analysed just before) with the corrected signal; aliased blocks run as one
    // channel. Off and faded out: the block is left untouched.
    void process(StereoBlock block, int frames) noexcept;
    // Frames of delay while on: W = round(0.04 fs), or 0 in tracking mode.
    int lookAhead() const noexcept { return shifter_.lookAhead(); }

    // --- read-outs ------------------------------------------------------------------------------
    int noteMask() const noexcept { return noteMask_; }
    bool tracking() const noexcept { return tracking_; }
    double retuneCoefficient() const noexcept { return retuneCoefficient_; }
    double shiftOctaves() const noexcept { return shift_; }
    double ratio() const noexcept { return ratio_; }
    int targetNote() const noexcept { return targetNote_; }       // MIDI number, kNoNote when none
    double smoothedNote() const noexcept { return smoothedNote_; }  // fractional MIDI number
    float levelGain() const noexcept { return gain_; }            // level compensation of the last block
    const PitchDetector& detector() const noexcept { return detector_; }
    const GrainShifter& shifter() const noexcept { return shifter_; }

private:
    struct Event {
        int position = 0;  // frame within the block from which it holds
        float ratio = 1.0f;
        float periodSamples = 0.0f;
    };

    void updateTarget() noexcept;
    static bool allowed(int note, int mask) noexcept { return (mask >> (((note % 12) + 12) % 12)) & 1; }
    void restartFromRest() noexcept;
    void processPiece(StereoBlock block, int offset, int frames, int blockFrames, int& nextEvent) noexcept;

    // Constants of prepare.
    int lookAheadFrames_ = 0;  // W with tracking off
    double hopSeconds_ = 0.0;
    double energyCoefficient_ = 0.0;  // per sample, 100 ms
    double noteCoefficient_ = 0.0;    // per hop, 180 ms

    // Settings.
    int noteMask_ = 0xFFF;
    double amount_ = 1.0;             // 0..1
    double retuneCoefficient_ = 1.0;  // per hop
    int transposition_ = 0;           // semitones
    double rangeCents_ = 100.0;
    double sustain_ = 0.6;            // 0..1
    float formantRatio_ = 1.0f;       // 2^(st / 12)
    double formantOctaves_ = 0.0;
    bool tracking_ = false;

    // State.
    int targetNote_ = kNoNote;
    double smoothedNote_ = 0.0;
    double shift_ = 0.0;  // octaves, transposition plus correction
    double ratio_ = 1.0;  // 2^shift
    Event events_[kMaxEvents];
    int eventCount_ = 0;
    float pairRatio_ = 1.0f, pairPeriod_ = 0.0f;  // in force
    double dryEnergy_ = 0.0, wetEnergy_ = 0.0;    // smoothed; double, since squares of 3e38 overflow a float
    float gain_ = 1.0f;                           // linear, last block's level compensation
    bool rested_ = true;  // the detector was cleared since the module went fully off

    PitchDetector detector_;
    GrainShifter shifter_;
    float wet_[2][kMaxFrames] = {};
};

}  // namespace qm::suite
