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

}  // namespace qm
