#pragma once
// Everything the rack has learned about the voice, as one fixed record of 213 floats that the state
// stores byte for byte (little-endian): a reopened project starts from it instead of from nothing.
#include <array>

namespace qm {

struct LearnedProfile {
    static constexpr int kCount = 213;

    // First float of each group; a group runs to the next one.
    static constexpr int kInputStats = 0;        // 10: active s, mean, peak, floor dB, six band levels
    static constexpr int kGateFloor = 10;        // dB, -120 when none
    static constexpr int kGateReference = 11;    // dB, -100 when none
    static constexpr int kLimiterBaseline = 12;  // dB, -100 when none
    static constexpr int kCompMakeup = 13;       // make-up factor
    static constexpr int kChainOn = 14;          // 1 when learned behind a running chain
    static constexpr int kCompTotal = 15;        // histogram total
    static constexpr int kCompBins = 16;         // 100 one-decibel bins
    static constexpr int kCompBinCount = 100;
    static constexpr int kHissFloors = 116;      // 8 band floors dB, -120 when none
    static constexpr int kMultiband = 124;       // 16 band levels dB, -200 when none
    static constexpr int kDeEssFrequency = 140;  // Hz
    static constexpr int kDeEssLevel = 141;      // dB
    static constexpr int kLevelerLevel = 142;    // dB
    static constexpr int kSaturateLevel = 143;   // dB
    static constexpr int kBalance = 144;         // 16 long-term band levels dB
    static constexpr int kBalanceCount = 160;    // accepted blocks
    static constexpr int kPitch = 161;           // typical voice pitch Hz, 0 when none
    static constexpr int kReserved = 162;        // 17 values
    static constexpr int kReservedCount = 179;
    static constexpr int kBottom = 180;          // six sets of five percentile levels dB
    static constexpr int kBottomSeconds = 210;
    static constexpr int kBottomBoom = 211;      // Hz, 0 when none
    static constexpr int kBottomMud = 212;       // Hz

    std::array<float, kCount> values{};

    float operator[](int i) const noexcept { return values[static_cast<std::size_t>(i)]; }
    float& operator[](int i) noexcept { return values[static_cast<std::size_t>(i)]; }

    // The record of a rack that has learned nothing: every group at its empty value.
    static LearnedProfile empty() noexcept;

    // Replaces every group that holds a value out of its range or not a number by its empty value;
    // groups are independent, so one bad value empties only its own group.
    void sanitize() noexcept;
};
static_assert(sizeof(LearnedProfile) == 852);

}  // namespace qm
