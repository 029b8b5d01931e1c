#pragma once
// Key of a recorded take, for "find_key": the take's pitch track (fractional MIDI note numbers from
// the rack's pitch detector), the singer's overall tuning offset (circular mean of the fractional
// parts), a pitch-class histogram of the stable notes, and its correlation with the Krumhansl-Kessler
// major and minor key profiles in all twelve transpositions.
//
// Offline code for the analysis thread: it allocates (the detector, the track reserved once) and
// keeps no state between calls. The track and the key-from-track are separate so each can be checked
// on its own.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm {

struct KeyResult {
    std::int32_t tonic = 0;        // pitch class of the tonic, 0 C .. 11 B ("tune_key" order)
    std::int32_t mode = 1;         // 1 major, 2 minor ("tune_scale" choice numbers)
    float pitchedSeconds = 0.0f;   // detector hop / rate x track values
    // Set only when the key came from a correlation over a histogram that is not flat. Without it the
    // result is the C major stand-in, never a key that was heard.
    bool found = false;
};

// Probe-tone profiles, index 0 the tonic, then ascending semitones.
inline constexpr double kMajorKeyProfile[12] = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
inline constexpr double kMinorKeyProfile[12] = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

inline constexpr int kKeyTrackChunk = 256;          // samples per chunk; at most one track value each
inline constexpr std::size_t kKeyMinTrackValues = 20;
inline constexpr int kKeyMinStableNotes = 10;
inline constexpr double kKeyStableStep = 0.35;      // semitones to each neighbour, at most
inline constexpr float kKeyMinPitchedSeconds = 2.0f;  // less than this is never applied

struct PitchTrack {
    std::vector<float> notes;  // 69 + 12 log2(f / 440), one per chunk with an analysis and a pitch
    int hop = 0;               // the detector's hop, samples
};

// The detector fed sample by sample in chunks of 256; after a chunk in which it analysed, its
// three-frame median pitch, when above 0, becomes one track value. Reserved once for count / hop + 8
// values. A rate that is not finite and positive gives an empty track with hop 0.
PitchTrack pitchTrack(const float* samples, std::int64_t count, double rateHz);

// Circular mean of the fractional parts, in semitones (-0.5..0.5). Non-finite values are left out.
double tuningOffset(const float* notes, std::size_t count) noexcept;

// The key of a track whose values each stand for `secondsPerValue` of pitched audio.
KeyResult keyFromTrack(const float* notes, std::size_t count, double secondsPerValue) noexcept;

// The key of a mono take at its own rate.
KeyResult detectKey(const float* samples, std::int64_t count, double rateHz);

// The caller sets the pitch correction only from a found key over at least 2 s of pitched audio.
inline bool keyWorthApplying(const KeyResult& k) noexcept {
    return k.found && k.pitchedSeconds >= kKeyMinPitchedSeconds;
}

}  // namespace qm
