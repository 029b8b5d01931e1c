#pragma once
// ToneProfile: the analysed take's tone as 112 floats; the same layout carries a style's target.
//   0 valid (> 0.5); 1-4 pitch median, 5th, 10th and 90th percentile in Hz; 5 sibilance frequency
//   in Hz; 6 top frequency in Hz; 7 active seconds (frames of any class but silent); 8-59 levels in
//   dB at 50 * 2^(i/6) Hz (i = 0..51), 0 dB at 1 kHz of the voice; 60-111 the validity marks (1 or 0)
//   of those levels.
#include <cmath>

namespace qm {

struct ToneProfile {
    static constexpr int kCount = 112;
    static constexpr int kValid = 0;
    static constexpr int kPitchMedianHz = 1;
    static constexpr int kPitchP5Hz = 2;
    static constexpr int kPitchP10Hz = 3;
    static constexpr int kPitchP90Hz = 4;
    static constexpr int kSibilanceHz = 5;
    static constexpr int kTopHz = 6;
    static constexpr int kActiveSeconds = 7;
    static constexpr int kLevels = 8;
    static constexpr int kMarks = 60;
    static constexpr int kPoints = 52;

    float v[kCount];

    float& operator[](int i) noexcept { return v[i]; }
    float operator[](int i) const noexcept { return v[i]; }

    // Frequency of point i (0..51) in single precision: 50 Hz to about 18.1 kHz in sixth octaves.
    static float pointHz(int i) noexcept { return 50.0f * std::exp2(static_cast<float>(i) / 6.0f); }

    // Nothing analysed yet: invalid, a middle voice (150 Hz median), no level data.
    static void setDefaults(ToneProfile& p) noexcept {
        for (float& x : p.v) x = 0.0f;
        p[kPitchMedianHz] = 150.0f;
        p[kPitchP5Hz] = 100.0f;
        p[kPitchP10Hz] = 110.0f;
        p[kPitchP90Hz] = 220.0f;
        p[kSibilanceHz] = 6500.0f;
        p[kTopHz] = 12000.0f;
    }
};
static_assert(sizeof(ToneProfile) == 112 * sizeof(float));
static_assert(ToneProfile::kMarks + ToneProfile::kPoints == ToneProfile::kCount);

}  // namespace qm
