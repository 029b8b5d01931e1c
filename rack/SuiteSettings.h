#pragma once
// The rack's settings: 368 plain values, entry i belonging to parameterDescriptors row i. The shell
// fills it from the host parameters (every entry within its row's range, stepped kinds whole); the
// rack reads it by the index constants below.
#include <array>

#include "rack/InputStats.h"

namespace qm {

namespace suite_index {
// Rows the rack frame reads itself; each module reads its own rows.
inline constexpr int kSuiteOn = 0;
inline constexpr int kGateOn = 1;
inline constexpr int kMicOn = 14;
inline constexpr int kMicGain = 15;
inline constexpr int kMicHpf = 16;
inline constexpr int kMicProx = 17;
inline constexpr int kMicMud = 18;
inline constexpr int kMicPres = 19;
inline constexpr int kMicAir = 20;
inline constexpr int kCompOn = 21;
inline constexpr int kCompSchp = 33;
inline constexpr int kCompScemph = 34;
inline constexpr int kSmoothOn = 39;
inline constexpr int kSoftOn = 48;
inline constexpr int kDblOn = 55;
inline constexpr int kChoOn = 64;
inline constexpr int kWidOn = 74;
inline constexpr int kRoomOn = 83;
inline constexpr int kLimOn = 99;
inline constexpr int kVfxOn = 109;  // first of the vocal effects' rows, which run to the end
inline constexpr int kHissOn = 149;
inline constexpr int kTuneOn = 172;
inline constexpr int kMbOn = 179;
inline constexpr int kMbBands = 181;
inline constexpr int kDeOn = 225;
inline constexpr int kLevOn = 234;
inline constexpr int kLevAuto = 235;
inline constexpr int kLevTarget = 236;
inline constexpr int kLevRange = 237;
inline constexpr int kLevSpeed = 238;
inline constexpr int kLevGate = 239;
inline constexpr int kLevAmount = 240;
inline constexpr int kSatOn = 241;
inline constexpr int kBalOn = 248;
inline constexpr int kMicAutocut = 303;
inline constexpr int kOutLevel = 319;
inline constexpr int kBotOn = 327;
inline constexpr int kOrder1 = 347;  // order_1 .. order_17
inline constexpr int kTracking = 364;  // "tracking": follows "low_latency"
}  // namespace suite_index

struct SuiteSettings {
    static constexpr int kCount = 368;
    std::array<float, kCount> values{};

    float operator[](int i) const noexcept { return values[static_cast<std::size_t>(i)]; }
    float& operator[](int i) noexcept { return values[static_cast<std::size_t>(i)]; }
    // Switch rows count as on above 0.5.
    bool on(int i) const noexcept { return (*this)[i] > 0.5f; }

    // Every row at its descriptor default.
    static SuiteSettings defaults() noexcept;

    // Response in dB of the mic stage at one frequency; autoLowCutHz replaces "mic_hpf" when
    // "mic_autocut" is on and it is above 0.
    double micCurveDb(double sampleRate, double frequencyHz, double autoLowCutHz) const noexcept;
    // Level change of the mic stage on the voice as the compressor's detector hears it.
    float detectorOffsetDb(const InputStats& stats, double sampleRate, double autoLowCutHz) const noexcept;
};
static_assert(sizeof(SuiteSettings) == 368 * sizeof(float));

// Settings holding the descriptor defaults in rows first..last, zero elsewhere.
SuiteSettings descriptorDefaults(int first, int last) noexcept;

}  // namespace qm
