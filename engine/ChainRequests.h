#pragma once
// Front-panel snapshots and manual overrides that the shell writes into the engine (and that the
// designer and the composer read). Fixed-size plain records, copied whole.
#include <cstddef>
#include <cstdint>

namespace qm {

// The front-panel macros and switches plus the stored design factor (60 bytes).
struct DesignRequest {
    float toneAmount = 1.0f;     // "tone" * 0.01
    float compAmount = 1.0f;     // "comp" * 0.01
    float deessAmount = 1.0f;    // "deess" * 0.01
    float airDb = 0.0f;          // "air"
    float warmthAmount = 0.0f;   // "warmth" * 0.01
    float cleanupAmount = 1.0f;  // "cleanup" * 0.01
    float riderAmount = 1.0f;    // "rider" * 0.01
    float reverbAmount = 0.0f;   // "reverb" * 0.01
    float delayAmount = 0.0f;    // "delay" * 0.01
    float outputDb = 0.0f;       // "output"
    std::int32_t delayTime = 0;  // 0 "Auto", 1 "Slap", 2 "1/8", 3 "1/8 dotted", 4 "1/4", 5 "1/4 dotted",
                                 // 6 "1/2", 7 "1/16", 8 "1/8 triplet"
    std::int32_t ringNotches = 1;
    std::int32_t eqOn = 1;
    std::int32_t fxOn = 1;
    float designFactor = 0.5f;   // 0.5..1
};
static_assert(sizeof(DesignRequest) == 60, "DesignRequest is fifteen 32-bit fields");

// The eight-band user EQ as six arrays indexed by band ("Low Cut", "Low", "Body", "Mud", "Box",
// "Presence", "Air", "High Cut") (192 bytes). All zero = every band as designed.
struct EqRequest {
    static constexpr int kBands = 8;
    std::int32_t bandOn[kBands] = {};    // 0 automatic, 1 on, 2 off
    std::int32_t bandType[kBands] = {};  // 0 automatic; cuts 1..4 = 12..48 dB/oct; others 1 bell,
                                         // 2 low shelf, 3 high shelf, 4 notch
    float freqOffset[kBands] = {};       // octaves -4..4
    float gainOffset[kBands] = {};       // dB -24..24
    float qOffset[kBands] = {};          // octaves -3..3
    std::int32_t dynMode[kBands] = {};   // 0 automatic, 1 off
};
static_assert(sizeof(EqRequest) == 192, "EqRequest is six arrays of eight 32-bit values");

// The chain's manual overrides: nine switches, then the manual values (108 bytes).
struct ChainOverrides {
    std::uint8_t inputManual = 0;
    std::uint8_t cleanupManual = 0;
    std::uint8_t riderManual = 0;
    std::uint8_t plosiveManual = 0;
    std::uint8_t comp1Manual = 0;
    std::uint8_t comp2Manual = 0;
    std::uint8_t deEsserManual = 0;
    std::uint8_t saturationManual = 0;
    std::uint8_t outputManual = 0;
    float trimDb = 0.0f;
    float expanderThresholdDb = -45.0f;
    float expanderRangeDb = 12.0f;
    float riderRangeDb = 6.0f;
    float riderSpeedMs = 300.0f;
    float plosiveRangeDb = 10.0f;
    float comp1ThresholdDb = -24.0f;
    float comp1Ratio = 4.0f;
    float comp1AttackMs = 1.0f;
    float comp1ReleaseMs = 60.0f;
    float comp1MakeupDb = 0.0f;
    float comp2ThresholdDb = -22.0f;
    float comp2Ratio = 3.0f;
    float comp2AttackMs = 10.0f;
    float comp2ReleaseMs = 200.0f;
    float comp2Mix = 1.0f;
    float deEsserFrequencyHz = 6500.0f;
    float deEsserThresholdDb = -14.0f;
    float deEsserRangeDb = 10.0f;
    std::int32_t saturationType = -1;  // -1 as designed, 0 tube, 1 tape, 2 grit
    float saturationDrive = 1.15f;
    float saturationMix = 0.35f;
    float saturationAir = 0.06f;
    float outputGainDb = 0.0f;
};
static_assert(sizeof(ChainOverrides) == 108, "ChainOverrides is nine bytes, padding, 24 values");
static_assert(offsetof(ChainOverrides, trimDb) == 12 && offsetof(ChainOverrides, saturationType) == 88,
              "the 24 four-byte values follow the nine switches from byte 12");

}  // namespace qm
