/*
 * Estimates the noise floor under a voice from its band power, one control tick at a time. Ticks
 * are averaged into periods, periods that stay close in level form runs, and the minimum of a long
 * enough run becomes a candidate that must outlive seven shifts before it enters the minima per
 * second and per quarter. The read-outs join the extremes of the finished spans with the span
 * still being filled. prepare must come before update, since it sets the tick counts and then
 * calls reset.
 */
#include "rack/BottomLevelStats.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "rack/dsp/Rounding.h"

namespace qm::suite {

void BottomLevelStats::prepare(int ticksPerSecondIn) noexcept {
    const int r = std::max(1, ticksPerSecondIn);
    ticksPerSecond = r;
    ticksPerQuarter = std::max(1, nearestInt(r * 0.25));
    ticksPerPeriod = std::max(1, nearestInt(r * 0.025));  // 25 ms
    ticksPerShift = std::max(1, nearestInt(r / 4.0));
    holdLength = std::max(1, nearestInt(r * 0.06));       // 60 ms
    longRunPeriods = 80;                                   // 2 s of periods
    reset();
}

void BottomLevelStats::reset() noexcept {
    std::fill(std::begin(secondMinima), std::end(secondMinima), kEmptyMin);
    std::fill(std::begin(quarterMinima), std::end(quarterMinima), kEmptyMin);
    std::fill(std::begin(quarterMaxima), std::end(quarterMaxima), kEmptyMax);
    std::fill(std::begin(candidates), std::end(candidates), kEmptyMin);
    std::fill(std::begin(cleanCandidates), std::end(cleanCandidates), kEmptyMin);
    secondMin = quarterMin = kEmptyMin;
    quarterMax = kEmptyMax;
    secondMinimaLow = quarterMinimaLow = kEmptyMin;
    quarterMaximaHigh = kEmptyMax;
    secondIndex = secondTicks = quarterIndex = quarterTicks = periodTicks = shiftTicks = 0;
    periodSum = 0.0;
    hold = true;
    runLength = 0;
    runMin = kEmptyMin;
    runMax = kEmptyMax;
    holdCountdown = holdLength;
    floorDropped = false;
}

float BottomLevelStats::twelveSecondFloor() const noexcept {
    return std::min(secondMin, secondMinimaLow);
}

float BottomLevelStats::twoSecondFloor() const noexcept {
    return std::min(quarterMin, quarterMinimaLow);
}

float BottomLevelStats::twoSecondMax() const noexcept {
    return std::max(quarterMax, quarterMaximaHigh);
}

void BottomLevelStats::update(bool silent, float power, float slowPeakDb) noexcept {
    // A silent tick returns before the counters move, so the rings measure seconds of sound, not
    // of clock time. Wiping the candidates means that a level seen within the last 1.5 s before a
    // silence, such as a fade into it, cannot become the floor.
    if (silent) {
        runLength = 0;
        hold = true;
        std::fill(std::begin(candidates), std::end(candidates), kEmptyMin);
        std::fill(std::begin(cleanCandidates), std::end(cleanCandidates), kEmptyMin);
        holdCountdown = holdLength;
        return;
    }
    // A period that overlaps the hold is dropped whole. At 3000 ticks a second the hold is 180
    // ticks and a period 75, so after reset the periods ending at ticks 75, 150 and 225 are
    // dropped and the first that counts ends at tick 300.
    if (holdCountdown >= 1) {
        --holdCountdown;
        hold = true;
    }

    periodSum += power;
    if (++periodTicks >= ticksPerPeriod) {
        const float level = static_cast<float>(10.0 * std::log10(periodSum / periodTicks + 1e-30));
        if (hold) {
            runLength = 0;
        } else {
            quarterMax = std::max(quarterMax, level);
            float lo = level, hi = level;
            if (runLength >= 1) {
                lo = std::min(runMin, level);
                hi = std::max(runMax, level);
            }
            if (hi - lo > 3.0f) {
                lo = hi = level;
                runLength = 1;
            } else {
                ++runLength;
            }
            runMin = lo;
            runMax = hi;

            // A level far under a known floor (a dip, a gap) has to hold for 2 s before it counts.
            const float known = twelveSecondFloor();
            bool far = false;
            bool counts = runLength >= 6;
            // A floor of 1000 means none is known yet, so the first one needs just six periods.
            // With the floor at -60 dB and the slow peak at -30 dB, a run down to -62 dB counts
            // after six periods, one down to -64 dB after 80.
            if (known < 999.0f && known <= slowPeakDb - 20.0f) {
                far = lo < known - 3.0f;
                counts = runLength >= (far ? longRunPeriods : 6);
            }
            if (counts) {
                const float t = std::max(lo, -100.0f);
                candidates[0] = std::min(candidates[0], t);
                if (t > -85.0f && !far) cleanCandidates[0] = std::min(cleanCandidates[0], t);
            }
        }
        periodSum = 0.0;
        periodTicks = 0;
        hold = false;
    }

    if (++shiftTicks >= ticksPerShift) {
        shiftTicks = 0;
        const float oldest = candidates[kCandidates - 1], oldestClean = cleanCandidates[kCandidates - 1];
        // This comparison has to come before secondMin takes the oldest candidate, or that
        // candidate could no longer lie below the floor. update does not lower the flag again.
        if (oldest < oldestClean - 0.5f && oldest < twelveSecondFloor()) floorDropped = true;
        secondMin = std::min(secondMin, oldest);
        quarterMin = std::min(quarterMin, oldestClean);
        for (int i = kCandidates - 1; i > 0; --i) {
            candidates[i] = candidates[i - 1];
            cleanCandidates[i] = cleanCandidates[i - 1];
        }
        candidates[0] = cleanCandidates[0] = kEmptyMin;
    }
    if (++secondTicks >= ticksPerSecond) {
        secondTicks = 0;
        secondMinima[secondIndex] = secondMin;
        secondMin = kEmptyMin;
        secondIndex = (secondIndex + 1) % kSeconds;
        secondMinimaLow = *std::min_element(std::begin(secondMinima), std::end(secondMinima));
    }
    if (++quarterTicks >= ticksPerQuarter) {
        quarterTicks = 0;
        quarterMinima[quarterIndex] = quarterMin;
        quarterMaxima[quarterIndex] = quarterMax;
        quarterIndex = (quarterIndex + 1) % kQuarters;
        quarterMinimaLow = *std::min_element(std::begin(quarterMinima), std::end(quarterMinima));
        quarterMaximaHigh = *std::max_element(std::begin(quarterMaxima), std::end(quarterMaxima));
        quarterMin = kEmptyMin;
        quarterMax = kEmptyMax;
    }
}

}  // namespace qm::suite
