#pragma once
// The take analyser: one mono take in, a TakeAnalysis out. Frames of N = 2048 samples (rates up to
// 30 kHz) or 4096 at a hop of N / 2; frame m covers samples m x hop .. m x hop + N - 1. Each frame gets
// a K-weighted loudness, an RMS level, a YIN pitch on a ~12 kHz decimated copy, a Hann-windowed power
// spectrum and from these a class (silent, voiced, sibilant, breath, other); the class spectra, levels
// and pitch statistics follow. A pure function of its arguments: no state between calls, working buffers
// allocated per call (offline code on the analysis thread; allocation failure propagates).
// With QM_AN_DEBUG set in the environment each call that gets as far as the class means prints one
// summary line to standard error.
#include <array>
#include <cstdint>
#include <vector>

#include "analysis/TakeAnalysis.h"

namespace qm {

// What a caller reads of the record. Whole: every field. Tone: what a rendered take's tone is measured
// by; the breath fields, the per-frame sibilance energy, essGap, crest and levelSpread keep their
// defaults, and frameClasses holds the own classes before the breath steps (no frame is a breath).
// Every other field is the whole record's, bit for bit.
enum class AnalysisScope : std::uint8_t { Whole, Tone };

// givenClasses (null for none) replaces the own classes in the class sums, the vowel choice and the
// loudness spread when its length equals this take's frame count; the designer passes the take's classes
// so that a rendered take is measured on the same frames. A rate that is not finite and positive gives
// the default record.
TakeAnalysis analyze(const float* samples, std::int64_t count, const std::vector<FrameClass>* givenClasses,
                     double rateHz, AnalysisScope scope = AnalysisScope::Whole);

// Mains hum and its low harmonics: a steady pitch within tolerance of one of these is not a voice.
struct HumLine {
    float hz;
    float toleranceHz;  // 2 % of hz
};
inline constexpr std::array<HumLine, 11> kHumLines{{
    {50.0f, 1.0f}, {60.0f, 1.2f}, {100.0f, 2.0f}, {120.0f, 2.4f}, {150.0f, 3.0f}, {180.0f, 3.6f},
    {200.0f, 4.0f}, {240.0f, 4.8f}, {250.0f, 5.0f}, {300.0f, 6.0f}, {360.0f, 7.2f},
}};

// The steps below are exposed for the tests; analyze runs them in this form.

// What the class decision reads of one frame.
struct FrameMeasures {
    float loudness = -100.0f;      // K-weighted, LUFS
    float levelDb = -100.0f;       // unweighted RMS
    float f0Hz = 0.0f;             // 0 when unpitched
    float aperiodicity = 1.0f;     // 1 when unmeasured
    float highBandRatio = 0.0f;    // power 4.5..12 kHz over 80 Hz..12 kHz
};

// The take-wide references of the class decision.
struct ClassGates {
    float gate = -70.0f;           // loudness at or below it is silence: max(p98 - 45, -70)
    float loudnessP98 = 0.0f;      // 98th percentile of the frame loudnesses
    float floorReference = -1000.0f;  // a steady tone at or below this + 2 dB is silence; -1000 none
};

// True when a pitched frame is a steady tone (out of the voice range, or mains hum that holds its pitch
// within 0.3 % across both neighbours), before the floor-reference test. Neighbour F0s are read only
// when hasNeighbours (the frame is neither the first nor the last).
bool isSteadyPitch(float f0Hz, float aperiodicity, bool hasNeighbours, float prevF0Hz, float nextF0Hz);

// The own class of a frame.
FrameClass classifyFrame(const FrameMeasures& frame, bool steadyPitch, const ClassGates& gates);

// Steady broadband hiss between words is bright and, in a noisy take, within 40 dB of its loudest
// frames: the sibilance test alone calls it an ess. A sibilant frame is taken for that hiss when its
// spectrum is flat (flatness over 300 Hz..8 kHz above 0.3) and its power above 4.5 kHz stands less than
// 6 dB over the take's high-band floor; it is then other sound. A real ess peaks in its band, or stands
// clear of the floor.
bool isFloorHiss(float highBandDb, float flatness, float highFloorDb);

// The take's high-band floor: the 5th percentile of the power above 4.5 kHz (dB) over the frames whose
// loudness is above the gate; -300 when there is none.
float highBandFloorOf(const std::vector<float>& highDb, const std::vector<float>& loudness, float gate);

// Breath clean-up on the classes, in frame order: a breath run right after a voiced frame and shorter
// than 4 frames, or right before one and shorter than 2, becomes other sound; the levels of the runs kept
// are appended to breathLevels.
void cleanBreathRuns(std::vector<FrameClass>& classes, const std::vector<float>& levelsDb,
                     std::vector<float>& breathLevels);

// Breath events: stretches of breath frames (a single non-voiced frame between two breath frames is
// bridged) 2..20 frames long whose breath levels span at least 5 dB. Marks their breath frames in marks
// (resized to the frame count) and returns their number.
std::int32_t markBreathEvents(const std::vector<FrameClass>& classes, const std::vector<float>& levelsDb,
                              std::vector<std::uint8_t>& marks);

// The last centre of at least 2 kHz whose voice level is above -50 dB and more than 10 dB over the
// silence level; 2000 when none.
float topFrequencyOf(const std::vector<float>& centres, const std::vector<float>& voiceDb,
                     const std::vector<float>& silenceDb);

}  // namespace qm
