/*
 * Checks the flat float layout of the settings block and the slot bookkeeping built on it. One
 * test compares each float of a defaulted block with a sparse table of expected values. Another
 * writes typed band records and reads them back through raw indices, so a shifted field or stride
 * shows up. The last one fills slots by hand and recomputes the ready mask from them.
 */
#include "engine/ChainSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

namespace {

using qm::ChainSettings;

// The default block, transcribed row by row from the index map (first index, values...). Every index
// not listed here must be 0.
std::map<int, float> expectedDefaults() {
    std::map<int, float> e;
    auto run = [&e](int first, std::initializer_list<float> values) {
        for (float x : values) e[first++] = x;
    };
    run(3, {-60, 2, 6, -20, 6, -45, 300, 150, 40});
    // Eleven records of eight floats, the last covering 93 to 100, so the next row starts at 101
    // without a gap.
    for (int b = 13; b <= 93; b += 8) run(b, {0, 0, 1000, 0, 0.7f, 24, 0, 0});
    run(101, {0, 4, 6, 1, 70, 0, 0, 1});
    run(109, {0, 3, 8, 12, 80, 900, 0, 0});
    run(117, {6500, 4500, 0, 5, 10, 0});
    run(123, {0, 1, 0, 0, 3200});
    run(129, {1, 1.5f, 25, 300, 8000, 0.35f, -100, 4, 1, 1, 0, 0.2f, 0, 0.5f, 300, 5000, -100, 6, -100, 1,
              90, -18, -40, 0, -40, 0, 6, 0.5f, 3, 0.8f, 13});
    run(180, {-20});
    run(221, {320, 1.2f, -5, 0, 3500, 1.4f, -16.5f, 0, 9000, 6750, -6, 0, -5, -16.5f, -6});
    for (int b = 351; b <= 455; b += 8) run(b, {1000, 2, 40, 0, 0.6f, 40, 0, 0.8f});
    run(467, {-99, -99});
    run(473, {150, 0, 5, 150, 16000, 0, 0.5f, 0, -70, 0, 0, 0, 0.5f, 0, -40, 0.2f});
    run(597, {-99});
    run(607, {-99, -99});
    run(615, {-99, -99, -99, -99});
    run(679, {-45, -99});
    return e;
}

TEST(ChainSettings, DefaultsMatchTheIndexMap) {
    ChainSettings s;
    // The fill makes each float about 3.4e38, which equals no expected default, so a skipped index
    // fails the comparison.
    std::memset(&s, 0x7f, sizeof s);  // garbage first: setDefaults must write every float
    ChainSettings::setDefaults(s);
    const auto expected = expectedDefaults();
    for (int i = 0; i < ChainSettings::kCount; ++i) {
        const auto it = expected.find(i);
        const float want = it == expected.end() ? 0.0f : it->second;
        EXPECT_EQ(s[i], want) << "float " << i;
    }
    EXPECT_FALSE(s.valid());
    // 2740 bytes is 685 four-byte floats; an added member or padding breaks this.
    EXPECT_EQ(sizeof(ChainSettings), 2740u);
}

TEST(ChainSettings, BandRecordsRoundTripAtTheirIndices) {
    ChainSettings s;
    ChainSettings::setDefaults(s);
    const qm::EqBandSpec band{1, 5, 250, 6, 0.7f, 17, 3, -20};
    s.setEqBand(qm::cs::kBandMud, band);
    EXPECT_EQ(s[qm::cs::kBandMud + 2], 250.0f);
    EXPECT_EQ(s[qm::cs::kBandMud + 7], -20.0f);
    EXPECT_EQ(s.eqBand(qm::cs::kBandMud).slopeDbPerOct, 17.0f);
    EXPECT_EQ(s[qm::cs::kBandBox], 0.0f);  // neighbour untouched

    const qm::BankBandSpec bank{4200, 3, 10, 6, 0.5f, 12, 4, 0.9f};
    // The eighth record ends right before kBankWorking, so a wrong stride or record length would
    // miss the 0.9 or spill into the next region.
    const int last = qm::cs::kSibilanceBank + 7 * qm::cs::kBankBandStride;
    s.setBankBand(last, bank);
    EXPECT_EQ(s[qm::cs::kBankWorking - 1], 0.9f);
    EXPECT_EQ(s.bankBand(last).frequencyHz, 4200.0f);
    EXPECT_EQ(s[qm::cs::kBankWorking], 0.0f);
}

TEST(DesignSlots, StartEmptyAndTrackValidity) {
    qm::DesignSlots d;
    EXPECT_EQ(d.slotEpoch, 1);
    EXPECT_EQ(d.designFactor.load(), 0.5f);
    EXPECT_EQ(d.designStateFlag.load(), 1.0f);
    EXPECT_EQ(d.slots[4][qm::cs::kExpanderThresholdDb], -60.0f);
    d.recomputeReadyMask();
    EXPECT_EQ(d.readyMask.load(), 0u);
    d.slots[1][0] = 1.0f;
    d.slots[4][0] = 0.6f;
    d.slots[2][0] = 0.5f;  // not above 0.5
    d.recomputeReadyMask();
    // Bit i stands for slot i: slots 1 and 4 give 2 + 16, while slot 2 at exactly 0.5 stays out.
    EXPECT_EQ(d.readyMask.load(), 0b10010u);
}

}  // namespace
