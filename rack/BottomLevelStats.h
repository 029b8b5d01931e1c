#pragma once
// Level statistics behind the low-end control's noise floor: 25 ms periods of the voice band's power,
// runs of periods that stay within 3 dB, floor candidates that reach the floor seven quarter-second
// shifts after they were seen, and rings of the minima per second (12 s) and per quarter (2 s).
// A level becomes a candidate after 150 ms of steadiness, or 2 s when it lies more than 3 dB under a
// floor already known well below the peaks; silence (a tick of the caller's choosing) clears the
// candidates and holds the next 60 ms out.
namespace qm::suite {

struct BottomLevelStats {
    static constexpr float kEmptyMin = 1000.0f;   // marks an empty minimum
    static constexpr float kEmptyMax = -1000.0f;  // marks an empty maximum
    static constexpr int kSeconds = 12;
    static constexpr int kQuarters = 8;
    static constexpr int kCandidates = 7;

    float secondMinima[kSeconds] = {};
    float quarterMinima[kQuarters] = {};
    float quarterMaxima[kQuarters] = {};
    float candidates[kCandidates] = {};       // newest first
    float cleanCandidates[kCandidates] = {};  // newest first; only levels above -85 dB that were not far
    float secondMin = kEmptyMin, quarterMin = kEmptyMin, quarterMax = kEmptyMax;
    // The rings' extremes, formed when a ring changes (once a second or quarter) for the reads of
    // every tick.
    float secondMinimaLow = kEmptyMin, quarterMinimaLow = kEmptyMin, quarterMaximaHigh = kEmptyMax;
    int secondIndex = 0, secondTicks = 0, ticksPerSecond = 1;
    int quarterIndex = 0, quarterTicks = 0, ticksPerQuarter = 1;
    int ticksPerPeriod = 1, periodTicks = 0;
    double periodSum = 0.0;
    bool hold = true;
    int runLength = 0;  // periods
    float runMin = kEmptyMin, runMax = kEmptyMax;
    int ticksPerShift = 1, shiftTicks = 0;
    int holdCountdown = 0, holdLength = 1;
    int longRunPeriods = 80;  // 2 s
    bool floorDropped = false;

    // Tick counts from the ticks per second (at least 1), then cleared.
    void prepare(int ticksPerSecondIn) noexcept;
    // Empty minima, maxima and candidates, counters at 0, the hold started; tick counts kept.
    void reset() noexcept;
    // One tick: the voice band power (linear) and the slow peak (dB) of this tick.
    void update(bool silent, float power, float slowPeakDb) noexcept;

    // Lowest level of about the last 12 s of sound, and of the last 2 s of clean candidates.
    float twelveSecondFloor() const noexcept;
    float twoSecondFloor() const noexcept;
    float twoSecondMax() const noexcept;
};

}  // namespace qm::suite
