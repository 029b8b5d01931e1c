#pragma once
// Work a design repeats without need, done once: what depends on the take alone (kept with the held
// take for all five styles and every redesign) and what the tone passes of one style share (stages
// up to the spectral cleanup and the cleaned take's analysis; they hear neither the tone offsets nor
// the make-up carry). Every kept result is the very value the plain design computes, so the blocks
// stay bit-identical with the caches off. Analysis thread only: filled and read under the design mutex.
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/LearningPass.h"
#include "analysis/TakeAnalysis.h"
#include "design/BankDesign.h"
#include "design/DeEsserCalibration.h"
#include "design/LimProfile.h"
#include "design/StaticStages.h"
#include "design/TakeCheck.h"
#include "engine/ChainSettings.h"
#include "engine/NotchBank.h"

namespace qm {

struct Take;

// The process-wide switch (for tests and the benchmark): off, every design computes everything.
bool designCachesOn() noexcept;
void setDesignCaches(bool on) noexcept;

// One spectral stage's outcome: the cleanup floats it rendered with (floats 0, 472-592 and 675, as
// bits), its working take before (empty: the take itself) and after, and what it wrote besides.
struct SpectralStageMemo {
    static constexpr int kKeyFloats = 1 + (cs::kResonanceMap + cs::kCurvePoints - cs::kSpectralOn) + 1;
    float key[kKeyFloats] = {};
    std::vector<float> input;
    std::vector<float> output;
    float renderStats[3] = {};
    float makeup[cs::kCurvePoints] = {};
    bool changed = false;
    int usesLeft = 0;               // styles still to come with the same floats
    bool cleanedHeld = false;       // the tone fit's analysis of the output, once it made one
    TakeAnalysis cleaned;
};

// The grid cells (of 512 on -70..0 dB) comp 2's spread and bound searches last ended in.
struct Comp2Hint {
    bool spreadHeld = false;
    int spreadCell = 0;
    bool boundHeld = false;
    int boundCell = 0;
};

// Results that depend on the take's samples and first analysis only.
struct TakeDesignCache {
    bool notchesHeld = false;
    NotchSpec notches[cs::kMaxNotches] = {};
    int notchCount = 0;
    float humSearch = 0.0f;

    bool flatTopsHeld = false;
    bool flatTopsFound = false;
    float flatTopLevel = 0.0f;
    float flatTopPercent = 0.0f;

    bool voiceBandHeld = false;
    BankWindows voiceBand;          // the sibilance bank's vowel and ess windows of the take

    // The spectral stage's learning pass and room fit. learn() writes floats 478, 479, 482, 488, the
    // noise curve and resonance map (489-592) and the click count (676) over their defaults, reading
    // only the fundamental the take's analysis gives: those floats are kept as it left them.
    bool learnHeld = false;
    LearnStats learnStats;
    RoomFit room;
    float learnedFloats[4 + 104 + 1] = {};

    bool inputCardHeld = false;     // the scorecard's style-free measures of the take itself
    float inputCard[6] = {};        // ess, ring, spread, loud, floor, pop

    bool inputLoudnessHeld = false; // the take's active loudness after the de-clip stage, and the
    float inputLoudness = 0.0f;     // de-clip threshold (as bits) that stage worked with
    std::uint32_t inputLoudnessKey = 0;

    bool takeCheckHeld = false;     // the take check's style-free measures (ess and peak levels, mixed)
    TakeCheck takeCheck;

    // Spectral stages kept for the other styles whose cleanup floats come out with the same bits
    // (at most 12 MB of take copies; dropped once those styles have taken them).
    std::vector<SpectralStageMemo> spectralStages;
    // Whether the last style's first cleanup render of the take asked for a make-up (-1: none yet).
    int spectralMadeUp = -1;

    // Where the last de-esser threshold search on this take ended: the first tone pass of the next
    // style starts from it (the styles' answers lie within a few dozen cells of each other when their
    // split is the same).
    DeEsserHint deEsser;
    // Likewise where the last style's compressor searches ended: comp 1's threshold cell (-1: none)
    // and comp 2's spread and bound cells. The styles' answers differ by their ratios and targets, so a
    // loop's first pass only looks there first; it reaches out from it to the same cell.
    int comp1Cell = -1;
    Comp2Hint comp2;
};

// The take's cache, made on first use (null with the caches off).
TakeDesignCache* takeDesignCache(const Take& take);

// The front end's work up to the expander, which hears neither the tone offsets nor the make-up carry:
// the trimmed take's profile and the plosive measure keyed by the trimmed take, for the floats they
// were made with (as bits: trim, low cut, notch count and bands; then the plosive corner). Nothing
// take-long: the guard's gains are made a block at a time by the pass that renders them.
struct FrontEndMemo {
    static constexpr int kKeyFloats = 4 + 3 * cs::kMaxNotches;
    bool held = false;
    float key[kKeyFloats] = {};
    std::size_t takeLength = 0;     // of the take the profile was made from
    LimProfile trimmedProfile;
    bool levelsHeld = false;        // the plosive measure of the delayed trimmed take, at this corner
    float detectorHz = 0.0f;
    PlosiveLevels levels;
};

// What the passes of one tone loop share: the state after the spectral stage and the analysis of the
// cleaned take the tone fit makes when the cleanup changed it.
struct PassPrefix {
    bool held = false;
    ChainSettings block;
    std::vector<float> work;        // the working take after the spectral stage (the breath copy too)
    float lowNote = 0.0f;
    bool spectralChanged = false;
    bool cleanedHeld = false;
    TakeAnalysis cleaned;           // with the take's classes and sibilance, as the tone fit uses it
    FrontEndMemo front;             // of the last pass whose front end differed
    DeEsserHint deEsser;            // where the last pass's de-esser threshold search ended
    Comp2Hint comp2;                // where the last pass's comp 2 searches ended
    int comp1Cell = -1;             // the grid cell comp 1's threshold search last ended in (-1: none)
};

}  // namespace qm
