#pragma once
// Three offline measures of one mono take that the spectral cleanup design runs before it sets the
// spectral stage of a chain block:
//   learn            plays the take through the cleanup's own frame analysis (frame size, window,
//                    transform and envelopes of a private SpectralCleanup) and learns the resonance
//                    map, the noise profile of the pauses, the voice/pause statistics, the flatness
//                    between vowels and breaths and the mouth-click count;
//   fitRoom          fits the decay of the 300 Hz..4 kHz band after each voice offset;
//   findMouthClicks  counts mouth clicks in the quiet passages with the cleanup's click detector.
// Analysis thread only; pure functions of their arguments, allocating freely.
//
// Percentiles follow vectorPercentile (index trunc(p/100 (n - 1)) of the ascending list); filters "Q
// 0.7071" are cookbook Butterworth sections run in double, each output rounded to float.
#include <cstdint>

#include "analysis/TakeAnalysis.h"
#include "engine/ChainSettings.h"

namespace qm {

struct LearnStats {
    std::int32_t voicedFrames = 0;   // class 1 with class-1 neighbours
    std::int32_t pauseFrames = 0;
    std::int32_t breathFrames = 0;   // class 3 and not a pause
    std::int32_t clicks = 0;         // findMouthClicks
    float quietLevel = -120.0f;      // 3rd percentile of the frame levels above -110 dB
    float noiseSpread = 0.0f;        // mean per-bin standard deviation of the pause level, dB (99: none)
    float snr = 0.0f;                // median per-bin voice minus pause level, dB
    float voicedMedianLevel = -120.0f;
    float mapMax = 0.0f;             // largest map value between 150 Hz and 8 kHz, dB
    float mapMaxFrequency = 0.0f;    // its point's centre, Hz
    float mapMedian = 0.0f;
    float vowelFlatnessP50 = 0.0f;
    float vowelFlatnessP90 = 0.0f;
    float vowelFlatnessP98 = 0.0f;
    float breathFlatnessP10 = 0.0f;
    float breathFlatnessP50 = 0.0f;
};
static_assert(sizeof(LearnStats) == 16 * 4, "sixteen 4-byte fields");

struct RoomFit {
    float t60 = 0.0f;         // median fitted reverberation time, s (0: fewer than 3 fits)
    float tailLevel = -99.0f; // median tail 100 ms after the offsets re the voice level, dB
    float offsets = 0.0f;     // voice offsets whose tail was measured
    float spread = 99.0f;     // interquartile range of the fits over max(t60, 0.05)
};

// Writes floats 478, 479, 482, 488, the noise profile (489-540), the resonance map (541-592) and the
// click count (676) into settings, reading the voice fundamental (473). A take of fewer than 8
// frames of the cleanup's size, or an analysis without classes, leaves settings untouched and returns
// the start values.
LearnStats learn(const float* samples, std::int64_t count, const TakeAnalysis& analysis, ChainSettings& settings,
                 double rateHz);

// {0, -99, 0, 99} for a take under 2 s, fewer than 8 frame classes, too few levels or a voice less
// than 20 dB above the floor.
RoomFit fitRoom(const float* samples, std::int64_t count, const TakeAnalysis& analysis, double rateHz);

// Clicks in the quiet passages whose level stays under limitDb. With QM_CLICK_DUMP set in the
// environment each hop with clicks prints one line to standard error. 0 below 9 hops.
int findMouthClicks(const float* samples, std::int64_t count, double rateHz, float limitDb);

}  // namespace qm
