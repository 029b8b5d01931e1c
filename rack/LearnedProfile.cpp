/*
 * Builds the record of a rack that knows nothing and repairs a record group by group. Both draw on
 * the same empty values. Many of these lie outside the range their group accepts, so sanitize
 * overwrites such a group with the value it already holds, and running it twice changes nothing
 * more. The range tests are phrased so that a NaN fails them, and floats that depend on each other
 * are emptied together.
 */
#include "rack/LearnedProfile.h"

#include <cmath>

namespace qm {

namespace {

// Inclusive bounds; a value that is not a number is never inside.
bool within(float x, float lo, float hi) noexcept { return x >= lo && x <= hi; }

bool allWithin(const LearnedProfile& p, int first, int count, float lo, float hi) noexcept {
    for (int i = first; i < first + count; ++i)
        if (!within(p[i], lo, hi)) return false;
    return true;
}

void fill(LearnedProfile& p, int first, int count, float value) noexcept {
    for (int i = first; i < first + count; ++i) p[i] = value;
}

void emptyInputStats(LearnedProfile& p) noexcept {
    p[0] = 0.0f;     // active seconds
    p[1] = -100.0f;  // mean level
    p[2] = -100.0f;  // peak level
    p[3] = -120.0f;  // floor
    fill(p, 4, 6, 0.0f);
}

// Each set of five percentiles must not decrease.
bool percentileSetsOrdered(const LearnedProfile& p) noexcept {
    // The sets start at floats 180, 185 and so on up to 205; equal neighbours pass. A NaN would
    // pass too, since comparing with it gives false, so sanitize runs the range test first.
    for (int set = 0; set < 6; ++set) {
        const int base = LearnedProfile::kBottom + 5 * set;
        for (int k = 1; k < 5; ++k)
            if (p[base + k] < p[base + k - 1]) return false;
    }
    return true;
}

}  // namespace

LearnedProfile LearnedProfile::empty() noexcept {
    LearnedProfile p;
    emptyInputStats(p);
    p[kGateFloor] = -120.0f;
    p[kGateReference] = -100.0f;
    p[kLimiterBaseline] = -100.0f;
    fill(p, kHissFloors, 8, -120.0f);
    fill(p, kMultiband, 16, -200.0f);
    p[kDeEssLevel] = -200.0f;
    p[kLevelerLevel] = -200.0f;
    p[kSaturateLevel] = -200.0f;
    return p;  // every other float 0
}

void LearnedProfile::sanitize() noexcept {
    LearnedProfile& p = *this;

    // The band levels are relative to the mean, so a bad time, mean, peak or floor empties them as
    // well, while a bad band level zeroes only the six bands.
    if (!within(p[0], 0.0f, 1e6f) || !allWithin(p, 1, 3, -130.0f, 30.0f)) emptyInputStats(p);
    if (!allWithin(p, 4, 6, -120.0f, 40.0f)) fill(p, 4, 6, 0.0f);

    if (!within(p[kGateFloor], -130.0f, 30.0f)) p[kGateFloor] = -120.0f;
    if (!within(p[kGateReference], -130.0f, 30.0f)) p[kGateReference] = -100.0f;
    if (!within(p[kLimiterBaseline], -130.0f, 30.0f)) p[kLimiterBaseline] = -100.0f;
    if (!within(p[kCompMakeup], 0.0f, 10.0f)) p[kCompMakeup] = 0.0f;
    if (!within(p[kChainOn], 0.0f, 1.0f)) p[kChainOn] = 0.0f;

    // The total is checked after the bins, against the sum of the bins that survived.
    if (!allWithin(p, kCompBins, kCompBinCount, 0.0f, 1e9f)) fill(p, kCompBins, kCompBinCount, 0.0f);
    // Bins adding up to 200 accept a total within 10.01 of that: 195 stays, 180 becomes 200. After
    // the bins were zeroed, a total above 0.01 becomes 0.
    double sum = 0.0;
    for (int i = kCompBins; i < kCompBins + kCompBinCount; ++i) sum += p[i];
    const float binSum = static_cast<float>(sum);
    if (!within(p[kCompTotal], 0.0f, 1e9f) || !(std::fabs(p[kCompTotal] - binSum) <= 0.05f * binSum + 0.01f))
        p[kCompTotal] = binSum;

    if (!allWithin(p, kHissFloors, 8, -119.0f, 0.0f)) fill(p, kHissFloors, 8, -120.0f);
    if (!allWithin(p, kMultiband, 16, -150.0f, 20.0f)) fill(p, kMultiband, 16, -200.0f);
    if (!within(p[kDeEssFrequency], 3000.0f, 12000.0f)) p[kDeEssFrequency] = 0.0f;
    if (!within(p[kDeEssLevel], -60.0f, 40.0f)) p[kDeEssLevel] = -200.0f;
    if (!within(p[kLevelerLevel], -90.0f, 10.0f)) p[kLevelerLevel] = -200.0f;
    if (!within(p[kSaturateLevel], -90.0f, 10.0f)) p[kSaturateLevel] = -200.0f;

    // The count follows directly after the 16 levels, so filling 17 floats clears both; a count of
    // 0 also discards the levels.
    if (!allWithin(p, kBalance, 16, -40.0f, 40.0f) || !(p[kBalanceCount] > 0.0f && p[kBalanceCount] <= 1e7f))
        fill(p, kBalance, 17, 0.0f);

    if (!within(p[kPitch], 50.0f, 1600.0f)) p[kPitch] = 0.0f;

    if (!allWithin(p, kReserved, 17, -60.0f, 60.0f) || !(p[kReservedCount] > 0.0f && p[kReservedCount] <= 1e8f))
        fill(p, kReserved, 18, 0.0f);

    const bool percentilesValid = allWithin(p, kBottom, 30, -45.0f, 25.0f) && percentileSetsOrdered(p) &&
                                  p[kBottomSeconds] > 0.0f && p[kBottomSeconds] <= 1e6f;
    if (!percentilesValid) fill(p, kBottom, 31, 0.0f);
    // The two frequencies stand or fall together: boom 120 Hz with mud 1500 Hz zeroes both, yet
    // the percentiles stay.
    if (!percentilesValid || !within(p[kBottomBoom], 40.0f, 500.0f) || !within(p[kBottomMud], 100.0f, 1200.0f)) {
        p[kBottomBoom] = 0.0f;
        p[kBottomMud] = 0.0f;
    }
}

}  // namespace qm
