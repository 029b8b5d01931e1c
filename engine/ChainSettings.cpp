/*
 * Moves EQ and dynamic-bank bands in and out of the flat float block and fills blocks with their
 * defaults. The record accessors copy eight consecutive floats from a starting index, and
 * setDefaults uses the two setters to lay down whole runs of default bands. The slot container
 * starts its blocks from these defaults, and recomputeReadyMask condenses their validity into one
 * atomic word for readers that hold no lock.
 */
#include "engine/ChainSettings.h"

#include <cstring>
#include <type_traits>

static_assert(std::is_trivially_copyable_v<qm::EqBandSpec> && std::is_trivially_copyable_v<qm::BankBandSpec>);

namespace qm {

// Reads v[first] to v[first + 7] without a range check, so first must be the index where a record
// starts, such as 13 for the low cut. The result is a copy: edits reach the block only through
// setEqBand.
EqBandSpec ChainSettings::eqBand(int first) const noexcept {
    EqBandSpec b;
    std::memcpy(static_cast<void*>(&b), &v[first], sizeof b);  // trivially copyable, packed
    return b;
}

void ChainSettings::setEqBand(int first, const EqBandSpec& band) noexcept {
    std::memcpy(&v[first], &band, sizeof band);
}

BankBandSpec ChainSettings::bankBand(int first) const noexcept {
    BankBandSpec b;
    std::memcpy(static_cast<void*>(&b), &v[first], sizeof b);  // trivially copyable, packed
    return b;
}

void ChainSettings::setBankBand(int first, const BankBandSpec& band) noexcept {
    std::memcpy(&v[first], &band, sizeof band);
}

void ChainSettings::setDefaults(ChainSettings& s) noexcept {
    // Zeroing comes first because the assignments below name only the nonzero defaults. Float 0
    // stays 0, so valid() is false afterwards.
    for (float& x : s.v) x = 0.0f;
    using namespace cs;

    s[kExpanderThresholdDb] = -60.0f;
    s[kExpanderRatio] = 2.0f;
    s[kExpanderRangeDb] = 6.0f;
    s[kRiderTargetDb] = -20.0f;
    s[kRiderRangeDb] = 6.0f;
    s[kRiderGateDb] = -45.0f;
    s[kRiderSpeedMs] = 300.0f;
    s[kPlosiveSplitHz] = 150.0f;
    s[kPlosiveThresholdDb] = 40.0f;

    const EqBandSpec eqDefault{};  // {0, 0, 1000, 0, 0.7, 24, 0, 0}
    // Visits 13, 21, ... 93: the eight designed bands and the three tone bands stored directly
    // behind them, stopping where compressor 1 begins at 101.
    for (int i = kBandLowCut; i < kComp1; i += kEqBandStride) s.setEqBand(i, eqDefault);

    constexpr float comp1[8] = {0, 4, 6, 1, 70, 0, 0, 1};
    constexpr float comp2[8] = {0, 3, 8, 12, 80, 900, 0, 0};
    constexpr float deEsser[6] = {6500, 4500, 0, 5, 10, 0};
    constexpr float saturation[5] = {0, 1, 0, 0, 3200};
    constexpr float reverb[6] = {1, 1.5f, 25, 300, 8000, 0.35f};
    for (int i = 0; i < 8; ++i) s[kComp1 + i] = comp1[i];
    for (int i = 0; i < 8; ++i) s[kComp2 + i] = comp2[i];
    for (int i = 0; i < 6; ++i) s[kDeEsser + i] = deEsser[i];
    for (int i = 0; i < 5; ++i) s[kSaturation + i] = saturation[i];
    for (int i = 0; i < 6; ++i) s[kReverb + i] = reverb[i];

    // The zero fill alone would leave this return at 0 dB; -100 lies under the -99 mark that means
    // off.
    s[kReverbReturnDb] = -100.0f;
    s[kReverbDuckDb] = 4.0f;
    s[kDelayBeatsLeft] = 1.0f;
    s[kDelayBeatsRight] = 1.0f;
    s[kDelayFeedback] = 0.2f;
    s[kDelayBalance] = 0.5f;
    s[kDelayLowCutHz] = 300.0f;
    s[kDelayHighCutHz] = 5000.0f;
    s[kDelayReturnDb] = -100.0f;
    s[kDelayDuckDb] = 6.0f;
    s[kVoicesReturnDb] = -100.0f;
    s[kVoicesWidth] = 1.0f;
    s[kDesignTempoBpm] = 90.0f;
    s[kReferenceLufs] = -18.0f;
    s[kReverbLufsAt0Db] = -40.0f;
    s[kDelayLufsAt0Db] = -40.0f;
    s[kComp1GrTargetDb] = 6.0f;
    s[kComp1MakeupPerDb] = 0.5f;
    s[kComp2GrTargetDb] = 3.0f;
    s[kComp2MakeupPerDb] = 0.8f;
    s[kSibilanceTargetDb] = 13.0f;
    s[kInputLufs] = -20.0f;

    constexpr float dynBand1[4] = {320, 1.2f, -5, 0};
    constexpr float dynBand2[4] = {3500, 1.4f, -16.5f, 0};
    constexpr float topBand[4] = {9000, 6750, -6, 0};
    for (int i = 0; i < 4; ++i) {
        s[kDynBand1 + i] = dynBand1[i];
        s[kDynBand2 + i] = dynBand2[i];
        s[kTopBand + i] = topBand[i];
    }
    s[kDynBand1LevelDb] = -5.0f;
    s[kDynBand2LevelDb] = -16.5f;
    s[kTopBandLevelDb] = -6.0f;

    const BankBandSpec bankDefault{};  // {1000, 2, 40, 0, 0.6, 40, 0, 0.8}
    // One loop covers both banks because they adjoin: 351 + 6 x 8 = 399, and eight more records
    // end at 463.
    for (int i = kHighBank; i < kBankWorking; i += kBankBandStride) s.setBankBand(i, bankDefault);

    s[kDeEsserReferenceDb] = -99.0f;
    s[kEssAfterMeasureDb] = -99.0f;
    s[kSpectralPitchHz] = 150.0f;
    s[kSpectralStyleValue] = 5.0f;
    s[kSpectralLowEdgeHz] = 150.0f;
    s[kSpectralHighEdgeHz] = 16000.0f;
    s[kResonanceThresholdDb] = 0.5f;
    s[kQuietLevelDb] = -70.0f;
    s[kRoomDecayS] = 0.5f;
    s[kClickLevelDb] = -40.0f;
    s[kBreathFlatness] = 0.2f;
    s[kRoomTailDb] = -99.0f;

    // Scorecard values that default to "not measured": ess (607, 608), pop and loud (615..618).
    s[kScorecard + 6] = -99.0f;
    s[kScorecard + 7] = -99.0f;
    for (int i = 14; i < 18; ++i) s[kScorecard + i] = -99.0f;

    s[kToneHoldGateDb] = -45.0f;
    s[kBalanceUnevennessDb] = -99.0f;
}

DesignSlots::DesignSlots() noexcept {
    // readyMask keeps its initial 0, which already agrees with blocks that are all invalid.
    for (ChainSettings& s : slots) ChainSettings::setDefaults(s);
}

void DesignSlots::recomputeReadyMask() noexcept {
    std::uint32_t mask = 0;
    for (int k = 0; k < kStyles; ++k)
        if (slots[k].valid()) mask |= 1u << k;
    // Storing the finished mask once means a lock-free reader never sees a partly built one. Slots
    // 0 and 3 valid give 1 + 8 = 9.
    readyMask.store(mask, std::memory_order_release);
}

}  // namespace qm
