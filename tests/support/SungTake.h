#pragma once
// A deterministic sung take with its ground truth, for testing what the analysis hears.
//
// Voice: a band-limited glottal pulse train whose harmonics fall at -12 dB per octave, through one of
// five vowel formant sets per note (cascaded two-pole resonators), with 5.5 Hz vibrato; notes walk the
// scale of a key inside a pitch range, tuned off A = 440 Hz by a number of cents, in phrases of legato
// notes with a short dip between notes. Events: "s" noise bursts (band-passed white noise) right before
// a phrase, breaths (pink noise that swells and fades) in the gaps between phrases, low plosive thumps at
// note onsets, and a pink noise floor under everything. The same settings (seed included) give the same
// samples on every run. Clicks, hum and clipping come from Signals.h.
#include <cstdint>
#include <string>
#include <vector>

namespace test {

struct SungTakeSpec {
    double rateHz = 48000.0;
    double seconds = 20.0;        // the take runs at least this long (longer when the events need room)
    int tonic = 9;                // pitch class of the key: 0 C, 1 C#, ... 9 A, 11 B
    bool minor = true;            // natural minor, else major
    double tuningCents = 0.0;     // every note this far off equal temperament at A = 440 Hz
    double lowHz = 110.0;         // melody range (notes of the key inside it)
    double highHz = 440.0;
    double voiceRmsDb = -20.0;    // RMS of the voice over the notes, dBFS
    double vibratoHz = 5.5;
    double vibratoCents = 30.0;   // peak deviation
    int notesPerPhrase = 4;
    // Lines that dwell on the key's home notes: each phrase starts on a tonic or fifth and ends on the
    // tonic nearest to where it went, held twice as long. Off: a free walk through the scale.
    bool homeNotes = false;
    double noteSeconds = 0.6;     // mean note length (each note 0.75..1.25 times it)
    double gapSeconds = 0.7;      // floor only between phrases (widened to hold a breath)
    int sibilants = 0;            // "s" bursts, one before each of the first phrases
    double sibilantHz = 6500.0;   // centre of the burst
    double sibilantSeconds = 0.14;
    double sibilantDb = -12.0;    // burst RMS re the voice RMS
    int breaths = 0;              // one in the middle of each of the first gaps
    double breathSeconds = 0.3;
    double breathDb = -30.0;      // breath RMS re the voice RMS
    int plosives = 0;             // thumps at the onset of the first notes of the phrases
    double plosiveDb = -6.0;      // thump RMS re the voice RMS
    double floorDb = -70.0;       // pink floor RMS, dBFS; -200 or below for none
    std::uint32_t seed = 1;
};

struct NoteSpan {
    std::int64_t start = 0;       // first sample
    std::int64_t end = 0;         // one past the last sample
    int midi = 0;                 // equal-tempered note number before the tuning offset
    double hz = 0.0;              // centre pitch with the tuning offset
};

struct EventSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;
    double rmsDb = 0.0;           // RMS over the span as inserted, dBFS
};

struct SungTake {
    std::vector<float> samples;
    double rateHz = 0.0;
    static constexpr double kF0StepSeconds = 0.01;
    std::vector<float> f0Hz;      // instantaneous pitch at k x 10 ms; 0 outside the notes
    std::vector<NoteSpan> notes;
    std::vector<EventSpan> sibilants, breaths, plosives;
    double voiceRmsDb = 0.0;      // RMS of the voice alone over the notes
    double floorRmsDb = -400.0;   // RMS of the floor alone over the take

    // True when samples [first, last) lie inside one note.
    bool insideNote(std::int64_t first, std::int64_t last) const;
    // True when [first, last) overlaps any span of the list.
    static bool overlaps(const std::vector<EventSpan>& spans, std::int64_t first, std::int64_t last);
};

SungTake sungTake(const SungTakeSpec& spec);

// Takes a learner should learn alike by two routes: espeak's text in its default and en-us voices and a
// 20 s sung take with sibilants and breaths over a -62 dB floor, all at kRate. Speech is empty without
// espeak-ng or sox.
struct NamedTake {
    const char* what;
    std::vector<float> samples;
};
std::vector<NamedTake> speechAndSungTakes(const std::string& text);

// Pitch of a take by the aubiopitch tool (YIN on 2048-sample buffers, 1024 below 32 kHz, every 10 ms;
// quieter than -60 dBFS reads 0), each value timed at the middle of what YIN compared. Empty when the
// tool is missing; callers skip then.
struct PitchPoint {
    double seconds = 0.0;
    float hz = 0.0f;
};
std::vector<PitchPoint> aubioPitch(const std::vector<float>& samples, double rateHz);

}  // namespace test
