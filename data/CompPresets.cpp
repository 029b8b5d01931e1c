// The compressor presets, made by rule from one recipe per base name.
//
// How the 300 rows are made: each base name has one recipe below, its "Mid" row, the setting as
// described, chosen to do what the name and its group say ("76 Fastest Catch" attacks at 0.02 ms,
// "EL 1:1 Color" has ratio 1, the parallel group blends with the dry voice). "Light" and "Heavy"
// come from it the same way in every group: ratio 1 + (R - 1) x 0.85 and min(20, 1 + (R - 1) x 1.3),
// release x 1.1 and x 0.9, target x 0.6 and x 1.5; a range of 40 dB (no limit) stays, a smaller one
// goes x 0.75 and x 1.25 within 8..39; colour stays, except in the MU and DIST groups, where it goes
// x 0.75 and x 1.25 within 0..100; everything else is shared. Computed in double, then ratio
// rounded to 0.01, release to 0.1 ms, target, range and colour to 0.1, and stored as float.
// Authoring bounds, so that every row stays inside the table's ranges: Mid releases 40..2727 ms,
// Mid targets 0..18 dB, Mid ranges 40 or 8..39 dB.
#include "data/CompPresets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace qm {
namespace {

// The values run from 0 for kCleanVca to 7 for kDistress, and the number is what a preset row
// carries. Inserting or reordering names changes the number stored for every recipe after that
// point, so whatever reads CompPreset::model has to agree with this order.
enum Model : std::int32_t { kCleanVca, kFet76, kOpto2A, kTubeOpto1B, kVca160, kBusGlue, kVariMu, kDistress };
// Numbered 0, 1 and 2 in this order and stored as plain numbers, like the models. The three
// variants of a recipe share its detector.
enum Detector : std::int32_t { kModelDet, kPeakDet, kRmsDet };

// One recipe. The table fills it by position, so the field order here has to match the column
// order there. Swapping two neighbouring float fields would still compile and quietly give every
// recipe the wrong settings.
struct CompBase {
    // Must not be null, because descriptionOf builds a std::string from it. A recipe left out of
    // the table would be zero-filled and leave a null here. It ends with its own full stop, since
    // the variant's text follows after a single space.
    const char* sentence;
    // Holds a Model value as a plain integer, so the compiler would also accept a Detector value
    // here; the column order is the only guard.
    std::int32_t model;
    // Of these six, only ratio and release differ between the variants. Ratio is at least 1, as
    // the rules scale the part above 1: a recipe at exactly 1 stays at 1 in Light and Heavy too.
    float ratio, attackMs, releaseMs, kneeDb, autoReleasePct, mixPct;
    std::int32_t detector;
    // The two key settings are shared by the variants, while range, colour and target can move.
    // The target is also the figure quoted in the description, so changing it changes the text.
    float keyLowCutHz, keyPresenceDb, rangeDb, colourPct, targetReductionDb;
};

// Columns: sentence; model, ratio, attack ms, release ms, knee dB, auto release %, mix %, detector,
// key low cut Hz, key presence dB, range dB, colour %, target dB.
constexpr std::array<CompBase, kCompPresetBases> kCompBases = {{
    // LEAD
    {"Fast FET that catches every peak: the modern trap lead that never moves.",
     kFet76, 8, 0.2f, 80, 3, 0, 100, kModelDet, 100, 0, 40, 30, 7},
    {"A punchy VCA that lets the consonants through before it grabs: a boom bap verse with bite.",
     kVca160, 4, 10, 120, 2, 0, 100, kModelDet, 90, 0, 40, 30, 6},
    {"A tube opto that levels the lead smoothly and adds a little warmth.",
     kTubeOpto1B, 3, 8, 300, 8, 40, 100, kModelDet, 100, 1, 40, 40, 5},
    {"Smooth opto levelling for sung trap hooks: even, never pumping.",
     kOpto2A, 4, 5, 200, 6, 50, 100, kModelDet, 110, 1.5f, 40, 25, 6},
    {"Hard, gritty control for drill: fast, dense and a little dirty.",
     kDistress, 10, 0.5f, 60, 2, 0, 100, kModelDet, 120, 2, 40, 50, 9},
    {"Gentle, transparent control that keeps a lyrical read natural.",
     kCleanVca, 2.5f, 15, 150, 6, 30, 100, kModelDet, 90, 0, 40, 10, 4},
    {"Bus-style glue that holds a laid-back lead together.",
     kBusGlue, 4, 10, 150, 4, 50, 100, kModelDet, 100, 0, 40, 20, 5},
    {"Loud and upfront for radio: heavy FET control with presence in the key.",
     kFet76, 12, 0.1f, 60, 2, 0, 100, kModelDet, 120, 2, 40, 40, 10},
    {"A peak detector and a fast release keep up with double-time flows.",
     kCleanVca, 6, 0.5f, 50, 2, 0, 100, kPeakDet, 120, 0, 40, 10, 7},
    {"Warm tube control that keeps a storyteller's voice close and even.",
     kVariMu, 3, 20, 400, 6, 40, 100, kModelDet, 80, 0, 40, 40, 4},
    // STACK
    {"Ad-libs smashed flat, so that they sit as one texture behind the lead.",
     kFet76, 20, 0.1f, 50, 0, 0, 100, kModelDet, 150, 2, 40, 60, 14},
    {"Tight control for ad-libs: every shout at the same level.",
     kVca160, 6, 2, 80, 2, 0, 100, kModelDet, 120, 1, 40, 25, 8},
    {"Tucks a double under the lead: even and a little soft.",
     kOpto2A, 4, 10, 250, 8, 30, 100, kModelDet, 150, 0, 40, 20, 6},
    {"An RMS leveller that evens out a stack of harmonies.",
     kCleanVca, 3, 20, 300, 8, 60, 100, kRmsDet, 120, 0, 40, 10, 5},
    {"Glues layered hooks into one wall of voices.",
     kBusGlue, 6, 5, 120, 4, 40, 100, kModelDet, 150, 1, 40, 30, 9},
    {"Clamps gang vocals and crowd shouts hard, with grit.",
     kDistress, 12, 0.5f, 60, 1, 0, 100, kModelDet, 180, 2, 40, 50, 12},
    {"Lifts whispered layers: gentle opto levelling with the key listening to the breath.",
     kOpto2A, 3, 15, 300, 10, 50, 100, kModelDet, 200, 3, 40, 15, 6},
    {"Hype-man barks held tight and in the face.",
     kFet76, 10, 0.2f, 60, 2, 0, 100, kModelDet, 130, 2, 40, 45, 10},
    {"Soft, slow levelling that turns backing vocals into a pad.",
     kVariMu, 2, 30, 600, 10, 70, 100, kRmsDet, 100, 0, 40, 30, 4},
    {"A hard-knee VCA slap for call-and-response lines.",
     kVca160, 8, 1, 70, 0, 0, 100, kModelDet, 140, 1, 40, 30, 9},
    // SUNG
    {"Silky opto levelling for an R&B lead.",
     kOpto2A, 3, 10, 250, 10, 50, 100, kModelDet, 100, 0, 40, 30, 5},
    {"A polished, consistent pop lead: controlled but still open.",
     kCleanVca, 4, 3, 100, 6, 30, 100, kModelDet, 110, 1, 40, 15, 7},
    {"A ballad's dynamics kept, its loudest lines eased down.",
     kOpto2A, 2.5f, 15, 400, 12, 60, 100, kModelDet, 90, 0, 40, 25, 4},
    {"Catches a belter's big notes without dulling the quiet ones.",
     kFet76, 6, 1, 100, 3, 20, 100, kModelDet, 120, 1.5f, 40, 30, 9},
    {"Holds a thin falsetto steady and fills it out a little.",
     kTubeOpto1B, 3, 8, 250, 8, 40, 100, kModelDet, 150, 0, 40, 30, 5},
    {"Vintage tube compression for a soulful lead.",
     kVariMu, 4, 15, 300, 6, 40, 100, kModelDet, 90, 0, 40, 50, 6},
    {"Pushes a top-line forward in a busy track.",
     kVca160, 4, 5, 120, 3, 20, 100, kModelDet, 120, 2, 40, 20, 7},
    {"Light, transparent control for an airy pop voice.",
     kCleanVca, 2, 20, 200, 8, 40, 100, kModelDet, 100, 0, 40, 5, 3},
    {"Room for gospel's swells: the peaks tamed, the build kept.",
     kOpto2A, 3, 10, 300, 10, 50, 100, kModelDet, 90, 0, 40, 25, 6},
    {"An even level ahead of pitch correction: the tuner hears every note alike.",
     kCleanVca, 3, 10, 150, 6, 40, 100, kRmsDet, 110, 0, 40, 10, 5},
    // FET
    {"The classic 4:1 starting point: a medium attack and a brisk release.",
     kFet76, 4, 0.4f, 100, 0, 0, 100, kModelDet, 80, 0, 40, 40, 6},
    {"The slowest attack and the fastest release: transients through, then quickly back up.",
     kFet76, 4, 0.8f, 50, 0, 0, 100, kModelDet, 80, 0, 40, 40, 5},
    {"12:1 with a fast attack: stops the peaks before they land.",
     kFet76, 12, 0.05f, 100, 0, 0, 100, kModelDet, 80, 0, 40, 30, 8},
    {"All buttons in: the famous over-driven, aggressive FET sound.",
     kFet76, 20, 0.2f, 60, 0, 0, 100, kModelDet, 80, 0, 40, 60, 12},
    {"All buttons, blended half and half with the dry voice.",
     kFet76, 20, 0.2f, 60, 0, 0, 50, kModelDet, 80, 0, 40, 60, 12},
    {"8:1 for a rock vocal: up front and biting.",
     kFet76, 8, 0.3f, 80, 1, 0, 100, kModelDet, 100, 1, 40, 40, 9},
    {"4:1 with a slow attack and release: light FET control.",
     kFet76, 4, 0.6f, 150, 3, 20, 100, kModelDet, 90, 0, 40, 25, 4},
    {"The older blue-stripe character: more grit and colour.",
     kFet76, 8, 0.2f, 80, 0, 0, 100, kModelDet, 100, 0, 40, 80, 8},
    {"The fastest attack there is: nothing gets past it.",
     kFet76, 12, 0.02f, 50, 0, 0, 100, kModelDet, 100, 0, 40, 30, 8},
    {"A slow release that rides the level rather than grabbing it.",
     kFet76, 4, 0.5f, 1100, 3, 30, 100, kModelDet, 80, 0, 40, 30, 5},
    // OPTO
    {"The opto in compress mode: soft, program-dependent levelling.",
     kOpto2A, 3, 10, 300, 10, 50, 100, kModelDet, 80, 0, 40, 25, 5},
    {"The opto in limit mode: a firmer ratio, still smooth.",
     kOpto2A, 10, 10, 300, 6, 50, 100, kModelDet, 80, 0, 40, 25, 8},
    {"Leans hard on the opto: big, slow, even levelling.",
     kOpto2A, 4, 10, 500, 10, 70, 100, kModelDet, 80, 0, 40, 30, 10},
    {"A solid-state opto: faster and cleaner than the tube one.",
     kOpto2A, 3, 2, 150, 6, 30, 100, kModelDet, 90, 0, 40, 10, 6},
    {"The tube opto with its fixed curve: warm, simple levelling.",
     kTubeOpto1B, 3, 10, 300, 6, 40, 100, kModelDet, 80, 0, 40, 40, 5},
    {"The tube opto set up for a lead vocal: a touch firmer, a touch brighter.",
     kTubeOpto1B, 4, 6, 250, 6, 30, 100, kModelDet, 100, 1, 40, 40, 7},
    {"The tube opto as a slow leveller for long takes.",
     kTubeOpto1B, 2.5f, 20, 800, 8, 80, 100, kModelDet, 80, 0, 40, 35, 5},
    {"A channel-strip tube opto with plenty of colour.",
     kTubeOpto1B, 3, 8, 200, 6, 40, 100, kModelDet, 90, 0, 40, 50, 6},
    {"A tube levelling amplifier: smooth gain riding and warmth.",
     kOpto2A, 3, 12, 400, 10, 60, 100, kModelDet, 80, 0, 40, 45, 6},
    {"The opto pushed into limiting: dense, thick control.",
     kOpto2A, 20, 5, 200, 4, 40, 100, kModelDet, 100, 0, 40, 25, 12},
    // VCA
    {"The classic hard-knee VCA at 4:1: punchy and direct.",
     kVca160, 4, 5, 120, 0, 0, 100, kModelDet, 80, 0, 40, 25, 6},
    {"8:1 with the VCA's thump on every word.",
     kVca160, 8, 8, 100, 0, 0, 100, kModelDet, 80, 0, 40, 35, 9},
    {"The soft-knee mode: the ratio comes in gradually.",
     kVca160, 3, 10, 150, 10, 20, 100, kModelDet, 80, 0, 40, 20, 5},
    {"A console channel compressor with a slow attack: the consonants stay sharp.",
     kCleanVca, 4, 30, 150, 4, 20, 100, kModelDet, 90, 0, 40, 15, 6},
    {"The same channel compressor with a fast attack: dense and even.",
     kCleanVca, 4, 1, 100, 4, 0, 100, kModelDet, 90, 0, 40, 15, 7},
    {"Bus compressor at 4:1 with auto release: glue without pumping.",
     kBusGlue, 4, 10, 300, 4, 100, 100, kModelDet, 80, 0, 40, 20, 4},
    {"Bus compressor at 2:1 with slow times: gentle glue.",
     kBusGlue, 2, 30, 600, 6, 50, 100, kModelDet, 80, 0, 40, 20, 3},
    {"Bus compressor at 10:1 with a fast attack: it grabs.",
     kBusGlue, 10, 1, 100, 2, 30, 100, kModelDet, 100, 0, 40, 25, 8},
    {"The key filtered so that the low end no longer drives it: punch without pumping.",
     kVca160, 4, 3, 80, 2, 0, 100, kModelDet, 200, 2, 40, 20, 6},
    {"A diode-bridge style: thick, coloured control.",
     kCleanVca, 3, 10, 200, 6, 30, 100, kModelDet, 90, 0, 40, 60, 5},
    // MU
    {"The variable-mu limiter at its fastest time constant.",
     kVariMu, 6, 0.2f, 300, 4, 0, 100, kModelDet, 80, 0, 40, 40, 6},
    {"The second time constant: a quick attack, a release under a second.",
     kVariMu, 6, 0.2f, 800, 4, 0, 100, kModelDet, 80, 0, 40, 40, 6},
    {"The third time constant: the release stretches over a couple of seconds.",
     kVariMu, 6, 0.4f, 2000, 4, 0, 100, kModelDet, 80, 0, 40, 40, 6},
    {"The slow time constant: the level rides over whole phrases.",
     kVariMu, 6, 0.8f, 2700, 4, 0, 100, kModelDet, 80, 0, 40, 40, 6},
    {"The program-dependent time constant: fast on peaks, slow on phrases.",
     kVariMu, 6, 0.4f, 1500, 4, 100, 100, kModelDet, 80, 0, 40, 40, 6},
    {"A gentle tube squeeze: a few decibels of warmth.",
     kVariMu, 2, 20, 400, 8, 50, 100, kModelDet, 80, 0, 40, 35, 3},
    {"The tube compressor as a limiter: thick and dense.",
     kVariMu, 20, 2, 300, 2, 30, 100, kModelDet, 90, 0, 40, 50, 10},
    {"One pass of slow tube levelling.",
     kVariMu, 3, 20, 600, 8, 60, 100, kRmsDet, 80, 0, 40, 30, 5},
    {"Three levellers' worth: heavy, slow and thick.",
     kVariMu, 3, 10, 300, 8, 60, 100, kModelDet, 80, 0, 40, 45, 9},
    {"Heavy tube compression blended with the dry voice for thickness.",
     kVariMu, 8, 5, 300, 4, 40, 60, kModelDet, 90, 0, 40, 70, 10},
    // DIST
    {"The 6:1 setting that suits most vocals: firm and present.",
     kDistress, 6, 1, 100, 0, 0, 100, kModelDet, 100, 0, 40, 40, 8},
    {"10:1 in opto mode: a smooth release, a firm hold.",
     kDistress, 10, 5, 300, 4, 50, 100, kModelDet, 100, 0, 40, 40, 9},
    {"4:1 with the warm distortion mode.",
     kDistress, 4, 5, 150, 2, 20, 100, kModelDet, 90, 0, 40, 60, 5},
    {"2:1 for gentle glue with a little grain.",
     kDistress, 2, 10, 200, 4, 30, 100, kModelDet, 80, 0, 40, 30, 3},
    {"3:1 for a lead that stays natural.",
     kDistress, 3, 3, 120, 2, 20, 100, kModelDet, 100, 1, 40, 40, 5},
    {"Brick-wall and heavily coloured: everything flattened.",
     kDistress, 20, 0.1f, 50, 0, 0, 100, kModelDet, 120, 2, 40, 90, 18},
    {"20:1 as a limiter: the loudest lines held.",
     kDistress, 20, 0.5f, 80, 0, 0, 100, kModelDet, 100, 0, 40, 40, 12},
    {"1:1: no compression at all, only the circuit's colour.",
     kDistress, 1, 5, 150, 0, 0, 100, kModelDet, 100, 0, 40, 80, 0},
    {"The British mode: the all-buttons sound, aggressive and bright.",
     kDistress, 20, 0.3f, 100, 0, 0, 100, kModelDet, 100, 1, 40, 70, 14},
    {"A fast attack and release for rapid rap lines.",
     kDistress, 8, 0.2f, 50, 0, 0, 100, kModelDet, 120, 1, 40, 50, 9},
    // PAR
    {"New York compression: a crushed copy mixed in at 30 % under the untouched voice.",
     kFet76, 20, 0.1f, 100, 0, 0, 30, kModelDet, 80, 0, 40, 60, 15},
    {"New York compression with the crushed copy at half level.",
     kFet76, 20, 0.1f, 100, 0, 0, 50, kModelDet, 80, 0, 40, 60, 15},
    {"A heavily levelled opto copy tucked under the voice.",
     kOpto2A, 10, 5, 300, 6, 50, 40, kModelDet, 80, 0, 40, 30, 12},
    {"Quiet words lifted: a heavily compressed copy under the dry one.",
     kCleanVca, 4, 5, 150, 6, 30, 50, kModelDet, 80, 0, 40, 10, 12},
    {"A fat tube-compressed copy blended in for body.",
     kVariMu, 6, 10, 300, 6, 40, 40, kModelDet, 80, 0, 40, 70, 12},
    {"A gritty, distorted copy mixed in for edge.",
     kDistress, 10, 0.5f, 80, 0, 0, 35, kModelDet, 100, 2, 40, 90, 14},
    {"A compressed copy that fills out the body of the voice.",
     kVca160, 8, 10, 150, 2, 0, 45, kModelDet, 60, 0, 40, 30, 12},
    {"A copy compressed mostly on its top end, mixed in for air.",
     kCleanVca, 8, 1, 100, 2, 0, 30, kModelDet, 300, 6, 40, 20, 12},
    {"Bus glue at half mix: cohesion without losing the punch.",
     kBusGlue, 4, 10, 200, 4, 50, 50, kModelDet, 80, 0, 40, 20, 8},
    {"Smashed hard and tucked well under: density with the dynamics kept.",
     kFet76, 20, 0.05f, 60, 0, 0, 25, kModelDet, 100, 0, 40, 70, 18},
    // FIX
    {"Only the loudest peaks: nothing else is touched.",
     kCleanVca, 10, 0.1f, 50, 0, 0, 100, kPeakDet, 80, 0, 12, 10, 4},
    {"A gentle, slow leveller for a natural performance.",
     kOpto2A, 2, 20, 600, 10, 60, 100, kRmsDet, 80, 0, 40, 20, 3},
    {"The key listens to the harsh upper mids: only the harsh moments are pulled down.",
     kVca160, 3, 2, 80, 4, 0, 100, kModelDet, 400, 9, 20, 10, 4},
    {"The key ignores the low end, so that plosives and boom do not pump the voice.",
     kCleanVca, 4, 5, 120, 4, 20, 100, kModelDet, 250, 0, 40, 15, 6},
    {"Even, broadcast-ready speech: RMS levelling for a podcast host.",
     kOpto2A, 4, 10, 300, 8, 60, 100, kRmsDet, 100, 0, 40, 20, 7},
    {"A loud, dense broadcast sound: everything at one level.",
     kVca160, 10, 1, 150, 2, 50, 100, kModelDet, 100, 1, 40, 20, 12},
    {"Holds a performance that goes from a whisper to a shout.",
     kCleanVca, 6, 2, 200, 6, 70, 100, kModelDet, 80, 0, 40, 10, 12},
    {"A safety net while tracking: catches the odd overload.",
     kCleanVca, 4, 0.5f, 100, 4, 0, 100, kPeakDet, 80, 0, 10, 5, 3},
    {"A limiter: a hard ceiling and a fast recovery.",
     kCleanVca, 20, 0.05f, 60, 0, 30, 100, kModelDet, 80, 0, 20, 10, 6},
    {"For a close-talked dynamic microphone: the key ignores the proximity low end, the opto evens the level.",
     kOpto2A, 4, 12, 220, 8, 50, 100, kModelDet, 110, 0, 40, 25, 6},
}};

// A position among the table's groups of ten, counted from 0: LEAD is 0, MU is 6 and DIST is 7.
// These happen to equal kVariMu and kDistress in Model but are compared with a category, not a
// model. Moving a group in the table means changing them.
constexpr int kMuCategory = 6;
constexpr int kDistCategory = 7;
// A range at or above this is copied as it is. Scaled ranges are held to 39 at most, so a limited
// range cannot grow into the value that means no limit: 39 x 1.25 = 48.75 is stored as 39.
constexpr double kNoRangeLimitDb = 40.0;

// How one variant is derived from a recipe, applied by variantOf; the label and the asWritten flag
// also shape the text made by descriptionOf.
struct VariantRule {
    const char* label;
    // When true, variantOf returns the recipe's values before it reads any factor, and the
    // description says that this is the setting as described.
    bool asWritten;     // the recipe itself
    // Scales the distance from 1:1, not the ratio itself, so that Light cannot fall below 1. For R
    // = 8, Light gives 1 + 7 x 0.85 = 6.95 and Heavy 1 + 7 x 1.3 = 10.1.
    double ratioSlope;  // ratio = 1 + (R - 1) x slope, at most 20
    double release, target, range, colour;  // factors
};
// The order is part of the row numbering: buildCompPresets picks the rule with row %
// kCompPresetVariants, so each recipe yields Light, Mid, Heavy in turn, and the preset names have
// to follow the same order. Mid's factors of 1.0 are not read, because asWritten ends the work
// first.
constexpr std::array<VariantRule, kCompPresetVariants> kVariants = {{
    {"Light", false, 0.85, 1.1, 0.6, 0.75, 0.75},
    {"Mid", true, 1.0, 1.0, 1.0, 1.0, 1.0},
    {"Heavy", false, 1.3, 0.9, 1.5, 1.25, 1.25},
}};

// Rounds to the nearest multiple of grid, which must not be zero; std::round sends halves away
// from zero. A result halfway in decimal, such as ratio 2.275 (R = 2.5 at Light), goes whichever
// way its binary quotient falls.
double onGrid(double v, double grid) {
    return std::round(v / grid) * grid;
}
// Clamps v to lo..hi, both ends included; lo must not be above hi.
double within(double v, double lo, double hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Copies the whole recipe first, then overwrites the five moving values unless the rule is
// asWritten. The first recipe (ratio 8, release 80 ms, target 7 dB) gives 6.95, 88 ms and 4.2 dB
// as Light, and 10.1, 72 ms and 10.5 dB as Heavy. Name and description are left empty here;
// buildCompPresets fills them.
CompPreset variantOf(const CompBase& b, const VariantRule& rule, int category) {
    CompPreset p{};
    p.category = category;
    p.model = b.model;
    p.attackMs = b.attackMs;
    p.kneeDb = b.kneeDb;
    p.autoReleasePct = b.autoReleasePct;
    p.mixPct = b.mixPct;
    p.detector = b.detector;
    p.keyLowCutHz = b.keyLowCutHz;
    p.keyPresenceDb = b.keyPresenceDb;
    p.ratio = b.ratio;
    p.releaseMs = b.releaseMs;
    p.targetReductionDb = b.targetReductionDb;
    p.rangeDb = b.rangeDb;
    p.colourPct = b.colourPct;
    // Mid leaves here with the recipe's floats untouched, so neither the rounding nor the clamps
    // below apply to it. A Mid value outside the authoring bounds would go straight into the
    // table.
    if (rule.asWritten) return p;
    // The cap matters for steep recipes: R = 20 would give 25.7 as Heavy and is held at 20, the
    // same ratio as its Mid, so such a pair differs by release and target instead. Light gives
    // 17.15.
    p.ratio = static_cast<float>(onGrid(std::min(20.0, 1.0 + (double(b.ratio) - 1.0) * rule.ratioSlope), 0.01));
    // There is no clamp here; the bounds on Mid releases do that work. The longest allowed, 2727
    // ms, becomes 2999.7 ms as Light, and the shortest, 40 ms, becomes 36 ms as Heavy.
    p.releaseMs = static_cast<float>(onGrid(double(b.releaseMs) * rule.release, 0.1));
    // Also unclamped: the highest Mid target, 18 dB, becomes 27 dB as Heavy, and a target of 0
    // stays 0 in all three variants.
    p.targetReductionDb = static_cast<float>(onGrid(double(b.targetReductionDb) * rule.target, 0.1));
    const double range = b.rangeDb;
    // A range of 12 dB becomes 9 and 15. A range of 10 dB gives 7.5 as Light, which is lifted to
    // 8, and 12.5 as Heavy.
    p.rangeDb = static_cast<float>(range >= kNoRangeLimitDb ? range : within(onGrid(range * rule.range, 0.1), 8.0, 39.0));
    // The group decides, not the model: the kVariMu recipe in LEAD keeps its colour of 40 in every
    // variant, while one with the same colour in MU goes to 30 and 50.
    const bool colourMoves = category == kMuCategory || category == kDistCategory;
    // In DIST a colour of 90 becomes 67.5 as Light, and as Heavy 112.5 is held at 100. In PAR the
    // same 90 stays 90.
    p.colourPct = static_cast<float>(colourMoves ? within(onGrid(double(b.colourPct) * rule.colour, 0.1), 0.0, 100.0)
                                                 : double(b.colourPct));
    return p;
}

// "<sentence> Light: about 4.2 dB on loud passages." (Mid adds " - the setting as described").
std::string descriptionOf(const CompBase& b, const CompPreset& p, int variant) {
    // Ample for one decimal of a target that is at most 27 dB; snprintf is given the size, so a
    // longer number would be cut short rather than written past the end.
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.1f", double(p.targetReductionDb));
    std::string shortest = amount;
    // Drops a trailing ".0", so 7.0 reads "7" while 10.5 stays. The test expects a dot as decimal
    // sign, which holds in the "C" locale a program starts with; this code runs during static
    // initialisation.
    if (shortest.size() > 2 && shortest.compare(shortest.size() - 2, 2, ".0") == 0) shortest.resize(shortest.size() - 2);
    // The variant is used as an index without a check and must be 0 to 2; the caller gets it from
    // a remainder.
    const VariantRule& rule = kVariants[static_cast<std::size_t>(variant)];
    // The first operand has to be a std::string, since two C strings cannot be joined with +.
    return std::string(b.sentence) + " " + rule.label + ": about " + shortest + " dB on loud passages" +
           (rule.asWritten ? " - the setting as described." : ".");
}

// Built before the rows that point into them (definition order within this file).
std::array<std::string, kPresetCount> compDescriptions;

// Makes all rows in order and, as a side effect, fills compDescriptions, which the rows point
// into. It is meant to run once: a second run would assign to those strings again and could leave
// the earlier rows with dangling pointers.
std::array<CompPreset, kPresetCount> buildCompPresets() {
    std::array<CompPreset, kPresetCount> rows{};
    for (int row = 0; row < kPresetCount; ++row) {
        // Row 182, counted from 0, gives 182 / 3 = 60 and 182 % 3 = 2: the first MU recipe as
        // Heavy, with ratio 7.5, release 270 ms, target 9 dB and colour 50.
        const CompBase& base = kCompBases[static_cast<std::size_t>(row / kCompPresetVariants)];
        const int variant = row % kCompPresetVariants;
        CompPreset& p = rows[static_cast<std::size_t>(row)];
        // Replaces the whole row, so name and description have to be set after it.
        p = variantOf(base, kVariants[static_cast<std::size_t>(variant)], compCategory(row));
        p.name = compPresetNames[static_cast<std::size_t>(row)];
        // Needs the finished p, because the text quotes the variant's own target and not the
        // recipe's.
        compDescriptions[static_cast<std::size_t>(row)] = descriptionOf(base, p, variant);
        // Taken from the string in its final place. A short string may keep its characters inside
        // the object, so a pointer taken from a temporary or from a string that later moves would
        // not last.
        p.description = compDescriptions[static_cast<std::size_t>(row)].c_str();
    }
    // Returning the rows by value is fine: their description pointers lead to compDescriptions,
    // not into this local array.
    return rows;
}

}  // namespace

// Filled at run time during static initialisation, after compDescriptions above. The order against
// other source files is not fixed, so a static initialiser elsewhere must not rely on these rows
// being ready.
const std::array<CompPreset, kPresetCount> compPresets = buildCompPresets();

// Rows are counted from 1 here but from 0 in the array: 1 returns the first recipe's Light and 300
// the last one's Heavy. Zero, negative numbers and anything above kPresetCount return null, which
// the caller has to check. The pointer leads into the static table and must not be freed.
const CompPreset* compPresetRow(int row) noexcept {
    return row >= 1 && row <= kPresetCount ? &compPresets[static_cast<std::size_t>(row - 1)] : nullptr;
}

}  // namespace qm
