#pragma once
// Style records: a name and 72 floats G0..G71 that steer a style's designs; G0-G23 are the style's
// target curve in dB at the 24 third-octave centres (kCurveCentresHz), read with curveAt.
#include <array>

namespace qm {

struct GenreProfile {
    static constexpr int kValues = 72;
    static constexpr int kCurvePoints = 24;
    const char* name;
    float g[kValues];

    const float* curve() const noexcept { return g; }
};

// Nominal third-octave centres of every 24-point style curve.
inline constexpr std::array<float, GenreProfile::kCurvePoints> kCurveCentresHz = {
    100, 125, 160, 200, 250, 315, 400, 500, 630, 800, 1000, 1250,
    1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};

// The default record, then styles 0..4 in the order of the "style" choice ("Hip-Hop / Rap",
// "Pop / R&B", "Rock / Worship / Country", "Acoustic / Singer-Songwriter", "Spoken Word / Podcast").
inline constexpr int kGenreProfileCount = 6;
inline constexpr int kDefaultGenreRecord = 0;
extern const GenreProfile genreProfiles[kGenreProfileCount];

// Tone-fit limits per style (rows 0..4, the style order above), nine columns: 0-3 the Low, Body, Mud
// and Box cut limits dB, 4 the Box boost limit dB, 5 and 6 the Presence and Air cut limits dB, 7 the
// dead band dB (also read by the tone loop's residual), 8 the minimum air lift dB.
inline constexpr int kGenreToneFitColumns = 9;
extern const float genreToneFit[5][kGenreToneFitColumns];

// Record of a style (clamped to 0..4); style 0 takes the default record while the designed flag is
// below 0.5.
inline const GenreProfile& genreProfileFor(int style, float designedFlag) noexcept {
    if (style < 1 && designedFlag < 0.5f) return genreProfiles[kDefaultGenreRecord];
    const int s = style < 0 ? 0 : (style > 4 ? 4 : style);
    return genreProfiles[1 + s];
}

// The designer's record of a style, clamped to 0..4; never the default record.
inline const GenreProfile& styleProfile(int style) noexcept { return genreProfileFor(style, 1.0f); }

// Treble bounds and ess limits of a style, twelve columns T0..T11: T0-T6 and T11 bound the tone fit
// (Low, Body, Mud, Presence boost limits, presence search ceiling Hz, Air boost limit, air search floor
// Hz; T11 treble boost floor above 11 kHz), T10 the ceiling of its Low search in Hz (0: none), T7 the
// esses' 95th percentile against the voice band's median in dB that a finished take stays under, T8
// the lowest de-esser detector frequency in Hz (0: none), T9 the lowest de-esser split frequency in Hz.
struct GenreTreble {
    static constexpr int kColumns = 12;
    static constexpr int kEssVsVoiceDb = 7;
    static constexpr int kDetectorFloorHz = 8;
    static constexpr int kSplitFloorHz = 9;
    float t[kColumns];
};
inline constexpr int kGenreTrebleRows = 5;
extern const GenreTreble genreTreble[kGenreTrebleRows];

// The row of a style, clamped to 0..4.
inline const GenreTreble& trebleRow(int style) noexcept {
    return genreTreble[style < 0 ? 0 : (style > 4 ? 4 : style)];
}

}  // namespace qm

namespace qm {

// Spectral cleanup limits of styles 0..4, five columns: largest resonance reduction dB, the resonance
// threshold dB the spectral design stores, largest noise reduction dB, breath level wanted under the
// voice dB (the breath stage's), largest de-room reduction dB.
inline constexpr int kGenreCleanupColumns = 5;
extern const float genreCleanup[5][kGenreCleanupColumns];

// The cleanup row of a style, clamped to 0..4.
inline const float* genreCleanupRow(int style) noexcept { return genreCleanup[style < 0 ? 0 : (style > 4 ? 4 : style)]; }

}  // namespace qm

namespace qm {

// Sibilance-bank targets of styles 0..4, one value per bank band (2.5 .. 12.5 kHz), five arrays: the
// vowel spread target dB, the tonal depth dB, the ess target against the vowel level dB, the sibilant
// depth dB and the largest planned lowering of a band's ess level dB.
struct GenreBankTargets {
    float vowelSpreadDb[8];
    float tonalDepthDb[8];
    float essTargetDb[8];
    float sibilantDepthDb[8];
    float essLoweringDb[8];
};
extern const GenreBankTargets genreBankTargets[5];

// The bank row of a style, clamped to 0..4.
inline const GenreBankTargets& bankTargetsRow(int style) noexcept {
    return genreBankTargets[style < 0 ? 0 : (style > 4 ? 4 : style)];
}

}  // namespace qm
