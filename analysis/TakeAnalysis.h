#pragma once
// What the take analyser measures of one mono take: a class for every analysis frame, pitch statistics,
// levels, class spectra on a twelfth-octave grid and the sibilance figures. Shared by the analysis thread,
// the tone profile and the whole designer. A default-constructed record is the "nothing measured" record.
#include <cstdint>
#include <utility>
#include <vector>

namespace qm {

enum class FrameClass : std::uint8_t {
    Silent = 0,
    Voiced = 1,    // pitched voice
    Sibilant = 2,
    Breath = 3,
    Other = 4,     // other active sound
};

// Voiced, sibilant and other: every measure that asks whether a stretch is voice counts these.
inline bool isVoiceClass(FrameClass c) noexcept {
    return c == FrameClass::Voiced || c == FrameClass::Sibilant || c == FrameClass::Other;
}

// A fixed resonance of the voiced spectrum and the cut that tames it.
struct ResonancePeak {
    float hz = 0.0f;      // centre frequency
    float depth = 0.0f;   // cut to apply, dB (at most 8)
    float q = 0.0f;       // 3..10
    float excess = 0.0f;  // height above the surrounding spectrum, dB
};

// The pace of a take's phrases: runs of voiced or sibilant frames (two frames or more).
struct PhraseStats {
    float runsPerSecond = 0.0f;   // runs per active second; 0 when the take is active 1 s or less
    float sustainSeconds = 0.0f;  // the run length at index min(n - 1, trunc(0.75 n)) of the sorted lengths
    std::int32_t runs = 0;
};

// Levels in dB re full scale (1.0 = 0 dB) unless stated; spectra in dB with 0 dB at 1 kHz of the voice.
// Band-indexed vectors have the length of bandCentres; frame-indexed ones the number of frames.
struct TakeAnalysis {
    bool valid = false;             // at least 20 voiced frames and every field measured
    double sampleRate = 48000.0;    // Hz
    std::int64_t sampleCount = 0;
    float durationSeconds = 0.0f;
    float activeSeconds = 0.0f;     // frames whose own class is not silent
    float voicedSeconds = 0.0f;     // frames used as voiced
    float voicedLoudness = -30.0f;  // median K-weighted frame loudness of the voiced frames, LUFS
    float voiceLevel = -30.0f;      // median RMS level of the voiced frames
    float noiseLevel = -90.0f;      // median RMS level of the silent frames
    float breathLevel = -60.0f;     // median RMS level of the breath frames
    float breathLevelHigh = -60.0f; // 80th percentile of the same
    std::int32_t breathEvents = 0;
    std::vector<std::uint8_t> breathMarks;  // 1 on the breath frames of a breath event
    float pitchMedian = 0.0f;       // Hz, clearly pitched frames above the gate (150 when none)
    float pitchP5 = 0.0f;           // Hz, voiced frames
    float pitchP10 = 0.0f;
    float pitchP90 = 0.0f;
    std::vector<float> bandCentres;      // 50 x 2^(k/12) Hz up to min(0.46 x rate, 20 kHz)
    std::vector<float> voiceSpectrum;    // third-octave power around each centre
    std::vector<float> harmonicSpectrum; // harmonic envelope on the voice scale; -200 where unknown
    std::vector<float> toneSpectrum;     // harmonic envelope low, voice spectrum high
    std::vector<float> silenceSpectrum;  // silent frames on the voice scale
    float topFrequency = 8000.0f;        // Hz, highest centre >= 2 kHz where the voice clears the silences
    float sibilanceFrequency = 6500.0f;  // Hz
    float essGap = 0.0f;                 // dB, sibilant over voiced band energy
    std::int32_t sibilantFrames = 0;
    std::vector<ResonancePeak> resonances;  // up to three
    float crest = 10.0f;                 // median crest factor of voice blocks, dB
    float levelSpread = 6.0f;            // momentary loudness spread of the voice, LU
    std::int32_t fftSize = 4096;         // analysis FFT size N
    std::int32_t hopSize = 2048;         // N / 2
    std::vector<FrameClass> frameClasses;  // the analyser's own class of every frame
    std::vector<float> sibilanceEnergy;    // per frame, linear power around sibilanceFrequency

    // The pace of the phrases from the frame classes (analysis/PhraseStats.cpp).
    PhraseStats phraseStats() const;

    // Copies the scalars and takes over every vector of other, leaving them empty there; the vectors
    // held before are released.
    void moveAssign(TakeAnalysis& other) noexcept;
};

// No frame: a take without classes (or without a frame grid) has no frame at any sample.
inline constexpr std::int64_t kNoFrame = -1;

// The analysis frame nearest to sample position s, trunc((s + hop/2 - N/2) / hop), clamped to the frames
// of a's class list. The block measures map their block edges with it. kNoFrame when the list is empty
// or the hop is not above 0: callers never index with it.
inline std::int64_t frameOf(const TakeAnalysis& a, std::int64_t s) noexcept {
    if (a.frameClasses.empty() || a.hopSize <= 0) return kNoFrame;
    const std::int64_t hop = a.hopSize;
    const std::int64_t m = (s + hop / 2 - a.fftSize / 2) / hop;
    const std::int64_t last = static_cast<std::int64_t>(a.frameClasses.size()) - 1;
    return m < 0 ? 0 : (m > last ? last : m);
}

// The class of the frame nearest to sample position s; Silent where the analysis has no frames.
inline FrameClass classAt(const TakeAnalysis& a, std::int64_t s) noexcept {
    const std::int64_t f = frameOf(a, s);
    return f == kNoFrame ? FrameClass::Silent : a.frameClasses[static_cast<std::size_t>(f)];
}

inline void TakeAnalysis::moveAssign(TakeAnalysis& other) noexcept {
    if (&other == this) return;
    *this = std::move(other);
    // A moved-from vector is only "valid but unspecified": make the promised emptiness explicit.
    other.breathMarks = {};
    other.bandCentres = {};
    other.voiceSpectrum = {};
    other.harmonicSpectrum = {};
    other.toneSpectrum = {};
    other.silenceSpectrum = {};
    other.resonances = {};
    other.frameClasses = {};
    other.sibilanceEnergy = {};
}

}  // namespace qm
