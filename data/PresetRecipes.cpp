// The EQ and FX preset tables, made by rule from two small authoring tables.
//
// How the 600 rows are made: each base name has one recipe written out below that says what its name
// says ("Telephone" a narrow band, "Half-Note Hall" a long reverb and a half-note echo). Each group of
// rows (an EQ voice type, an FX category) has a fixed list of variants; one of them, the anchor, is the
// base recipe as written, and every other variant moves only its group's characteristic fields, the
// same way for every base of the group. A move computes in double, rounds the field to its grid
// (0.01 for ratios, factors, mixes, seconds and dB; 0.1 ms; 10 Hz) and clamps it to the field's range.
// A return level that is off in the base (-99 dB or below) stays off, unless the variant's name asks for
// space (Spacey, Airy, Wet, Drenched): then it gets the level the variant states.
#include "data/PresetRecipes.h"

#include <cmath>

namespace qm {
namespace {

// One hand-written base of the EQ table. buildEqPresets turns it into kEqVariants finished rows,
// so a change to one number here reaches the whole group of rows, apart from fields that a variant
// sets outright or that end up at a range limit.
struct EqBase {
    // Read by eqBaseName only. The finished rows take their names from eqPresetNames and nothing
    // compares the two, so a base that is renamed or moved here needs the same change in that
    // table.
    const char* name;
    // First half of the description. It has to be a complete sentence with its full stop, because
    // joinDescription adds just a space before the variant's sentence.
    const char* sentence;
    // Copied unchanged to floats 0..12 of a row. The position in the array is the field index, so
    // the order must stay in step with kToneRules and with the eqf constants used by the variants.
    std::array<float, 13> tone;
    // The order is that of kEqRecipeField, not that of an FxRecipe: an EQ row carries 28 of the 37
    // recipe fields, and eqPresetRecipe later spreads them out to their full places.
    std::array<float, 28> recipe;  // EQ floats 13..40
};

// One hand-written base of the FX table, expanded by buildFxPresets into kFxVariants rows. Unlike
// an EQ base it has no tone part, so the whole row is one recipe.
struct FxBase {
    const char* name;
    const char* sentence;
    // Already in full recipe order with all 37 floats, so the builder copies it in one assignment
    // and the fxr constants index it directly, without a mapping table in between.
    FxRecipe recipe;
};

// The position of a base decides where it ends up: base b makes rows 4b to 4b+3, and the voice
// type is that row divided by 100, so each type needs exactly 25 bases in a run. "Telephone" is
// base 65, which gives rows 260..263 and voice type 2. Inserting a base in the middle shifts every
// later row against eqPresetNames. Some names, such as "Drill", occur under two voice types with
// different values, so a name alone does not identify a base.
constexpr std::array<EqBase, kEqBaseCount> kEqBases = {{
    // Columns: name; sentence;
    //   tone: low, body, mud, box, presence, air (dB), presence Hz, air Hz, low-cut factor, low-cut slope, high-cut Hz,
    //         high-cut slope, dynamics factor;
    //   recipe: comp 1 ratio, attack ms, release ms, reduction dB, mix; comp 2 ratio, reduction dB; rider factor;
    //           sibilance offset dB; saturation air, type, drive, mix; reverb size, decay s, pre-delay ms, level dB,
    //           damping, low cut Hz; delay note, slap ms, feedback, level dB, cross-feed, high cut Hz; ducking dB;
    //           voices level dB; output offset dB.
    // Voice type 0 ("Male").
    {"Trap Lead", "Aggressive modern trap lead: tight low end, forward 3-4 kHz, 8:1 fast peak control, short plate, 1/4 echo.",
     {-1, 0.5, -2.5, -1.5, 2.5, 3, 0, 0, 1.15, 0, 0, 24, 1},
     {8, 5, 60, 7, 1, 3, 3, 1, -1, 0.15, 0, 1.2, 0.25, 1, 1, 20, -22, 0.35, 250, 4, 0, 0.25, -24, 0.3, 8000, 0, -100, 0}},
    {"Melodic Trap", "Smooth sung trap: open top at 12 kHz, gentle 5:1 control, warm tape, a longer plate, dotted-eighth echo and light doubling.",
     {-0.5, 0.5, -2, -1, 1.5, 3.5, 0, 12000, 1.1, 0, 0, 24, 1},
     {5, 8, 80, 5, 1, 2.5, 2.5, 1, -1.5, 0.2, 1, 1.1, 0.2, 1.1, 1.8, 30, -20, 0.4, 250, 3, 0, 0.3, -22, 0.3, 7000, 4, -22, 0}},
    {"Drill", "Dark, punchy drill: weight kept, steep low cut, bite at 3.2 kHz, 10:1 grab, grit, a small dark room and eighth echoes.",
     {0.5, 1, -2, -1.5, 2, 1.5, 3200, 0, 1, 24, 0, 24, 1.2},
     {10, 3, 50, 8, 1, 3, 3, 1.1, -1.5, 0.1, 2, 1.4, 0.3, 0.8, 0.9, 15, -26, 0.45, 300, 2, 0, 0.2, -24, 0.2, 6000, 3, -100, 0}},
    {"Boom Bap", "Warm, dry boom bap: full low mids, rolled top, slow 4:1 compression, tape colour and a 90 ms slap.",
     {1, 1, -1.5, -1, 1.5, 1, 0, 0, 1, 12, 14000, 12, 0.8},
     {4, 10, 100, 5, 1, 2.5, 2, 1, -1, 0.05, 1, 1.3, 0.3, 0.8, 0.8, 10, -30, 0.5, 300, 1, 90, 0.1, -24, 0, 5000, 0, -100, 0}},
    {"West Coast", "Laid-back West Coast: smooth body, bright top, 6:1 control, a plate and a quarter echo.",
     {0, 0.5, -2, -1, 2, 2.5, 0, 0, 1.1, 0, 0, 24, 1},
     {6, 6, 70, 6, 1, 3, 2.5, 1, -1, 0.15, 0, 1.2, 0.2, 1, 1.3, 25, -24, 0.4, 250, 4, 0, 0.25, -26, 0.2, 7000, 3, -100, 0}},
    {"Southern Bounce", "Southern bounce: big low end, forward mids, 8:1 punch, a short plate and eighth echoes.",
     {1.5, 1, -2, -1.5, 2, 2, 0, 0, 0.95, 0, 0, 24, 1.1},
     {8, 4, 60, 7, 1, 3, 3, 1.1, -1, 0.1, 0, 1.3, 0.25, 0.9, 1, 15, -26, 0.4, 250, 2, 0, 0.25, -22, 0.2, 6500, 3, -100, 0}},
    {"Conscious Lyrical", "Clear lyrical read: every word forward at 3 kHz, gentle 3.5:1 compression, a wide rider and a small room.",
     {-0.5, 0.5, -1.5, -1, 1.5, 1.5, 3000, 0, 1.1, 0, 0, 24, 0.9},
     {3.5, 12, 120, 4, 1, 2, 2, 1.2, -1, 0.1, 0, 1, 0.15, 0.8, 0.9, 15, -28, 0.45, 300, 4, 0, 0.15, -30, 0, 6000, 2, -100, 0}},
    {"Emo Rap", "Emotional, airy rap: thin low end, open air at 12 kHz, a long plate, dotted-quarter echo and wide doubles.",
     {-1, 0, -2, -1, 1.5, 3.5, 0, 12000, 1.2, 0, 0, 24, 1},
     {5, 8, 90, 5, 1, 2.5, 2.5, 1, -1.5, 0.2, 1, 1.2, 0.25, 1.2, 2.4, 35, -18, 0.4, 250, 5, 0, 0.35, -22, 0.4, 6000, 5, -20, 0}},
    {"Cloud Rap", "Hazy cloud rap: soft top cut at 12 kHz, loose 4:1 control, a large dark hall, half-note echo and doubles.",
     {0, 0.5, -1.5, -1, 0.5, 1, 0, 0, 1.1, 0, 12000, 12, 0.8},
     {4, 10, 120, 4, 0.8, 2, 2, 1, -2, 0.1, 1, 1.1, 0.2, 1.3, 3.5, 40, -16, 0.5, 300, 6, 0, 0.4, -20, 0.5, 4500, 6, -18, 0}},
    {"Hard Street", "Hard street vocal: in your face at 3.5 kHz, 12:1 fast grab, grit drive and a dry 80 ms slap.",
     {0.5, 1, -2.5, -2, 3, 1.5, 3500, 0, 1.1, 24, 0, 24, 1.2},
     {12, 2, 50, 9, 1, 3, 3.5, 1.1, -1.5, 0.05, 2, 1.6, 0.35, 0.7, 0.7, 10, -30, 0.5, 300, 1, 80, 0.1, -26, 0, 5000, 2, -100, 0}},
    {"Battle Freestyle", "Raw freestyle: live mids at 2.8 kHz, 8:1 peak control, a wide rider, almost no room and a 70 ms slap.",
     {0, 0.5, -1.5, -1, 2.5, 1, 2800, 0, 1.2, 0, 0, 24, 1},
     {8, 3, 60, 8, 1, 3, 3, 1.3, -1, 0, 0, 1.2, 0.2, 0.7, 0.6, 5, -30, 0.5, 350, 1, 70, 0.05, -28, 0, 5000, 0, -100, 0}},
    {"Old School 90s", "Nineties sampler vocal: warm body, dull top at 12 kHz, tape, 4:1 and a 100 ms slap.",
     {1, 1.5, -1, 0, 1, -0.5, 0, 0, 1, 12, 12000, 12, 0.8},
     {4, 10, 100, 5, 1, 2.5, 2, 1, -0.5, 0, 1, 1.5, 0.35, 0.8, 0.8, 10, -28, 0.5, 300, 1, 100, 0.15, -24, 0, 4000, 0, -100, 0}},
    {"Jazz Rap", "Mellow jazz rap: warm and soft, 3:1 slow compression, a roomy plate and a soft quarter echo.",
     {0.5, 1, -1, -0.5, 0.5, 0.5, 0, 0, 1, 12, 14000, 12, 0.7},
     {3, 15, 150, 3.5, 1, 2, 1.8, 1, -0.5, 0.05, 0, 1.2, 0.25, 0.9, 1.2, 20, -24, 0.5, 250, 4, 0, 0.2, -30, 0, 4500, 2, -100, 0}},
    {"Gangsta Dark", "Dark menace: heavy low end, top cut at 14 kHz, 8:1 control, tape, a dark plate and a quarter echo.",
     {1.5, 1, -2, -1, 1.5, 0, 0, 0, 0.9, 0, 14000, 24, 1},
     {8, 5, 80, 7, 1, 3, 3, 1, -1.5, 0, 1, 1.4, 0.3, 1, 1.4, 25, -24, 0.55, 250, 4, 0, 0.3, -22, 0.3, 4500, 4, -100, 0}},
    {"Club Banger", "Loud club lead: bright 3.5 and 11 kHz, 10:1 control, a plate, loud quarter echo and a touch under full level.",
     {0.5, 0.5, -2.5, -1.5, 3, 3, 3500, 11000, 1.15, 24, 0, 24, 1.2},
     {10, 3, 50, 9, 1, 3.5, 3.5, 1.1, -1.5, 0.2, 2, 1.5, 0.3, 1, 1.2, 20, -22, 0.4, 300, 4, 0, 0.3, -20, 0.3, 7000, 5, -100, -0.5}},
    {"Rage", "Rage lead: thin and bright, 12:1 with heavy grit, a big plate, eighth echoes and wide doubles.",
     {0, 0, -2.5, -2, 3, 3.5, 4000, 12000, 1.3, 24, 0, 24, 1.3},
     {12, 2, 50, 10, 1, 3.5, 4, 1.1, -2, 0.25, 2, 2.2, 0.45, 1.1, 1.6, 20, -20, 0.4, 300, 2, 0, 0.35, -20, 0.5, 7000, 6, -20, -0.5}},
    {"Lo-Fi", "Lo-fi tape vocal: band-limited with steep cuts and an 8 kHz top, driven tape and a long 110 ms slap.",
     {0.5, 1, -1, 0.5, 1, -3, 0, 0, 1.5, 24, 8000, 24, 0.6},
     {4, 10, 100, 6, 1, 2.5, 2.5, 1, -0.5, 0, 1, 1.8, 0.45, 0.8, 1, 15, -26, 0.55, 350, 1, 110, 0.2, -24, 0, 3500, 0, -100, 0}},
    {"Phonk", "Phonk: dark and gritty, 10 kHz top, 8:1, grit drive, a dark plate and dotted-eighth echoes.",
     {1, 1, -1.5, -0.5, 1.5, -1, 0, 0, 1, 0, 10000, 24, 1},
     {8, 4, 70, 8, 1, 3, 3, 1, -1, 0, 2, 1.8, 0.4, 1, 1.5, 20, -22, 0.55, 250, 3, 0, 0.35, -20, 0.3, 4000, 4, -100, 0}},
    {"Grime", "Fast grime: light low end, bite at 3.8 kHz, 8:1 fast control, grit and a tight eighth echo.",
     {-0.5, 0, -2, -1.5, 2.5, 2.5, 3800, 0, 1.25, 24, 0, 24, 1.1},
     {8, 2, 50, 8, 1, 3, 3, 1.2, -1.5, 0.1, 2, 1.3, 0.25, 0.7, 0.7, 10, -28, 0.45, 350, 2, 0, 0.2, -26, 0.2, 6000, 3, -100, 0}},
    {"Afro Melodic", "Afro melodic: warm and silky, air at 11 kHz, 4:1, tape, a medium plate, dotted echoes and soft doubles.",
     {0, 0.5, -1.5, -1, 1.5, 2.5, 0, 11000, 1.1, 0, 0, 24, 0.9},
     {4, 8, 90, 5, 1, 2.5, 2.5, 1, -1.5, 0.15, 1, 1.2, 0.2, 1.1, 1.8, 30, -20, 0.45, 250, 3, 0, 0.3, -22, 0.3, 6500, 4, -24, 0}},
    {"Storyteller", "Close storyteller: full body, soft 3.5:1, a wide rider and a faint 90 ms slap.",
     {0, 1, -1.5, -1, 1.5, 1, 0, 0, 1, 0, 0, 24, 0.8},
     {3.5, 12, 120, 4, 1, 2, 2, 1.3, -1, 0.05, 0, 1, 0.15, 0.7, 0.7, 10, -30, 0.5, 300, 1, 90, 0.1, -30, 0, 5000, 0, -100, 0}},
    {"Auto-Tune Lead", "Tuned lead: thin and bright with air at 12 kHz, 8:1, a plate, a quarter echo and doubles.",
     {-1, 0, -2.5, -1.5, 2.5, 3.5, 0, 12000, 1.2, 24, 0, 24, 1.1},
     {8, 4, 60, 7, 1, 3, 3, 1, -2, 0.2, 0, 1.1, 0.2, 1, 1.4, 25, -21, 0.4, 250, 4, 0, 0.3, -22, 0.3, 7500, 4, -24, 0}},
    {"Hook Stack", "Stacked hook: lean low end, bright top, 6:1 glue, a wide plate, quarter echo and loud doubles.",
     {-2, -0.5, -2, -1, 1.5, 3, 0, 0, 1.5, 24, 0, 24, 1},
     {6, 6, 70, 6, 1, 3, 3, 0.9, -2, 0.2, 0, 1.1, 0.2, 1.1, 1.8, 25, -20, 0.4, 300, 4, 0, 0.25, -24, 0.4, 7000, 4, -18, 0}},
    {"Ad-Libs", "Ad-lib layer: thin and band-limited at 10 kHz, 8:1 with grit, loud plate and dotted echoes that throw.",
     {-3, -1, -2, 0, 2, 1, 2500, 0, 2, 24, 10000, 24, 0.8},
     {8, 3, 60, 8, 1, 3, 3, 0.9, -1.5, 0.1, 2, 1.4, 0.3, 1.1, 1.6, 20, -18, 0.45, 400, 3, 0, 0.35, -18, 0.5, 5500, 6, -100, -0.5}},
    {"Doubles", "Double track: tucked under the lead, lean low end, softer presence, extra de-essing and soft doubling voices.",
     {-2.5, -0.5, -2, -1, 0.5, 1.5, 0, 0, 1.6, 24, 14000, 24, 0.8},
     {6, 8, 80, 6, 1, 3, 3, 0.9, -2.5, 0.1, 0, 1.1, 0.15, 1, 1.2, 20, -24, 0.45, 300, 4, 0, 0.2, -28, 0.3, 6000, 3, -20, -0.5}},
    // Voice type 1 ("Female").
    {"Trap Queen Lead", "Confident trap lead: clean low mids, bright 4 kHz, 8:1 peak control, a short plate and a quarter echo.",
     {-1, 0, -2.5, -1.5, 2, 2.5, 4000, 0, 1.1, 24, 0, 24, 1},
     {8, 4, 60, 7, 1, 3, 3, 1, -1.5, 0.15, 0, 1.2, 0.25, 1, 1.1, 20, -22, 0.4, 300, 4, 0, 0.25, -24, 0.3, 7500, 3, -100, 0}},
    {"Melodic R&B Rap", "Melodic R&B rap: warm body, silky top at 12 kHz, 5:1, tape, a plate and dotted-eighth echoes.",
     {0, 0.5, -2, -1, 1, 2.5, 0, 12000, 1.05, 0, 0, 24, 1},
     {5, 8, 80, 5, 1, 2.5, 2.5, 1, -2, 0.2, 1, 1.1, 0.2, 1.1, 1.8, 30, -20, 0.45, 250, 3, 0, 0.3, -22, 0.3, 7000, 4, -24, 0}},
    {"Drill", "Cold drill: firm low mids, bite at 3.5 kHz, 10:1, grit, a dark small room and eighth echoes.",
     {0.5, 0.5, -2, -1.5, 2, 1.5, 3500, 0, 1, 24, 0, 24, 1.2},
     {10, 3, 50, 8, 1, 3, 3, 1.1, -2, 0.1, 2, 1.4, 0.3, 0.8, 0.9, 15, -26, 0.45, 300, 2, 0, 0.2, -24, 0.2, 6000, 3, -100, 0}},
    {"Boom Bap", "Classic boom bap: warm and round, soft top, 4:1, tape and a 90 ms slap.",
     {1, 1, -1.5, -1, 1, 0.5, 0, 0, 1, 12, 14000, 12, 0.8},
     {4, 10, 100, 5, 1, 2.5, 2, 1, -1.5, 0.05, 1, 1.3, 0.3, 0.8, 0.8, 10, -30, 0.5, 300, 1, 90, 0.1, -24, 0, 5000, 0, -100, 0}},
    {"Southern Bounce", "Bouncy southern lead: body kept, forward mids, 8:1 punch, a short plate and eighth echoes.",
     {1, 1, -2, -1.5, 2, 2, 0, 0, 1, 0, 0, 24, 1.1},
     {8, 4, 60, 7, 1, 3, 3, 1.1, -1.5, 0.1, 0, 1.3, 0.25, 0.9, 1, 15, -26, 0.4, 250, 2, 0, 0.25, -22, 0.2, 6500, 3, -100, 0}},
    {"Club Party", "Party lead: bright 4 kHz and 11 kHz, 10:1, grit, a plate and a loud quarter echo.",
     {0, 0.5, -2.5, -1.5, 2.5, 2.5, 4000, 11000, 1.15, 24, 0, 24, 1.2},
     {10, 3, 50, 9, 1, 3.5, 3.5, 1.1, -2, 0.2, 2, 1.5, 0.3, 1, 1.2, 20, -22, 0.4, 300, 4, 0, 0.3, -20, 0.3, 7000, 5, -100, -0.5}},
    {"Conscious Spoken", "Spoken and conscious: clear 3 kHz, gentle 3.5:1, a wide rider and a small room.",
     {-0.5, 0.5, -1.5, -1, 1.5, 1, 3000, 0, 1.1, 0, 0, 24, 0.9},
     {3.5, 12, 120, 4, 1, 2, 2, 1.2, -1.5, 0.1, 0, 1, 0.15, 0.8, 0.9, 15, -28, 0.45, 300, 4, 0, 0.15, -30, 0, 6000, 2, -100, 0}},
    {"Soulful Hook", "Soulful hook: warm body, soft presence, 4:1 tube glue, a lush plate and a quarter echo.",
     {0.5, 1, -1.5, -1, 1, 2, 0, 0, 1, 0, 0, 24, 0.9},
     {4, 10, 100, 5, 1, 2.5, 2.5, 1, -1.5, 0.15, 0, 1.3, 0.25, 1.1, 2, 30, -20, 0.45, 250, 4, 0, 0.25, -24, 0.3, 6500, 3, -22, 0}},
    {"Sultry Intimate", "Sultry and close: full low mids, soft top, slow 3:1, warm tape and a quiet short plate.",
     {1, 1, -1, -0.5, 0, 1, 0, 0, 0.9, 12, 16000, 12, 0.7},
     {3, 15, 150, 3.5, 1, 2, 1.8, 1.1, -2, 0.1, 1, 1.2, 0.2, 0.8, 1, 15, -26, 0.5, 250, 4, 0, 0.15, -30, 0, 5000, 2, -100, 0}},
    {"Hard Bars", "Hard bars: tight and forward at 3.5 kHz, 12:1 fast grab, grit and a dry 80 ms slap.",
     {0, 0.5, -2.5, -2, 3, 1.5, 3500, 0, 1.1, 24, 0, 24, 1.2},
     {12, 2, 50, 9, 1, 3, 3.5, 1.1, -2, 0.05, 2, 1.6, 0.35, 0.7, 0.7, 10, -30, 0.5, 300, 1, 80, 0.1, -26, 0, 5000, 2, -100, 0}},
    {"Pop Rap", "Polished pop rap: clean low mids, bright 12 kHz air, 6:1, a plate, quarter echo and light doubles.",
     {-0.5, 0.5, -2, -1, 2, 3, 0, 12000, 1.1, 0, 0, 24, 1},
     {6, 5, 70, 6, 1, 3, 3, 1, -1.5, 0.2, 0, 1.1, 0.2, 1, 1.4, 25, -22, 0.4, 250, 4, 0, 0.25, -24, 0.3, 7500, 3, -24, 0}},
    {"Afro Dancehall", "Afro dancehall: warm and bright, 5:1, tape, a medium plate and dotted-eighth echoes.",
     {0.5, 0.5, -1.5, -1, 1.5, 2, 0, 0, 1.05, 0, 0, 24, 1},
     {5, 6, 80, 5, 1, 2.5, 2.5, 1, -1.5, 0.15, 1, 1.3, 0.25, 1, 1.5, 25, -21, 0.45, 250, 3, 0, 0.3, -21, 0.4, 6500, 4, -100, 0}},
    {"Emo Alt", "Emo alt lead: lean and airy at 12 kHz, 6:1, grit, a long plate and dotted-quarter echo.",
     {-1, 0, -2, -1, 1.5, 3, 0, 12000, 1.2, 0, 0, 24, 1},
     {6, 5, 80, 6, 1, 3, 3, 1, -2, 0.2, 2, 1.3, 0.25, 1.2, 2.2, 30, -19, 0.4, 300, 5, 0, 0.35, -22, 0.4, 6000, 5, -22, 0}},
    {"Cloud Dreamy", "Dreamy cloud vocal: soft top cut, loose 4:1, a big hall, half-note echo and wide doubles.",
     {0, 0.5, -1.5, -1, 0.5, 1.5, 0, 0, 1.1, 0, 13000, 12, 0.8},
     {4, 10, 120, 4, 0.8, 2, 2, 1, -2.5, 0.15, 1, 1.1, 0.2, 1.3, 3.5, 45, -16, 0.5, 300, 6, 0, 0.4, -20, 0.5, 4500, 6, -18, 0}},
    {"Old School", "Old-school vocal: warm body, dull top at 12 kHz, tape, 4:1 and a 100 ms slap.",
     {1, 1, -1, 0, 1, -0.5, 0, 0, 1, 12, 12000, 12, 0.8},
     {4, 10, 100, 5, 1, 2.5, 2, 1, -1, 0, 1, 1.5, 0.35, 0.8, 0.8, 10, -28, 0.5, 300, 1, 100, 0.15, -24, 0, 4000, 0, -100, 0}},
    {"Fast Flow", "Fast flow: lean low end, crisp 3.8 kHz, 8:1 fast, a wide rider, tight room and eighth echo.",
     {-0.5, 0, -2, -1.5, 2.5, 2, 3800, 0, 1.2, 24, 0, 24, 1.1},
     {8, 2, 50, 8, 1, 3, 3, 1.2, -2, 0.1, 0, 1.2, 0.2, 0.7, 0.7, 10, -28, 0.45, 350, 2, 0, 0.2, -26, 0.2, 6000, 3, -100, 0}},
    {"Gritty", "Gritty lead: pushed mids, 10:1, heavy grit drive, a small room and a 90 ms slap.",
     {0.5, 0.5, -2, -1, 2.5, 1, 3000, 0, 1.1, 0, 14000, 24, 1.1},
     {10, 3, 60, 8, 1, 3, 3, 1, -1.5, 0, 2, 2, 0.45, 0.8, 0.8, 10, -28, 0.5, 300, 1, 90, 0.15, -26, 0, 4500, 2, -100, -0.5}},
    {"Breathy Whisper", "Breathy whisper: soft low end, gentle 3:1, extra de-essing, lifted air, a soft plate and quiet echo.",
     {-1, 0, -1.5, -1, 0.5, 2.5, 0, 10000, 1.2, 0, 0, 24, 0.7},
     {3, 15, 150, 3, 1, 2, 1.5, 1.2, -3, 0.1, 1, 1, 0.15, 1, 1.6, 25, -22, 0.5, 300, 4, 0, 0.2, -28, 0.2, 6000, 2, -100, 0}},
    {"Lo-Fi", "Lo-fi tape: band-limited with steep cuts and an 8 kHz top, driven tape and a long 110 ms slap.",
     {0.5, 1, -1, 0.5, 1, -3, 0, 0, 1.5, 24, 8000, 24, 0.6},
     {4, 10, 100, 6, 1, 2.5, 2.5, 1, -1, 0, 1, 1.8, 0.45, 0.8, 1, 15, -26, 0.55, 350, 1, 110, 0.2, -24, 0, 3500, 0, -100, 0}},
    {"Hook Stack", "Stacked hook: lean low end, bright top, 6:1 glue, a wide plate, quarter echo and loud doubles.",
     {-2, -0.5, -2, -1, 1.5, 2.5, 0, 0, 1.5, 24, 0, 24, 1},
     {6, 6, 70, 6, 1, 3, 3, 0.9, -2.5, 0.2, 0, 1.1, 0.2, 1.1, 1.8, 25, -20, 0.4, 300, 4, 0, 0.25, -24, 0.4, 7000, 4, -18, 0}},
    {"Harmonies", "Harmony stack: lean low end, soft presence, 4:1, extra de-essing, a lush plate and wide voices.",
     {-2, -0.5, -2, -1, 0.5, 2, 0, 0, 1.6, 24, 15000, 24, 0.8},
     {4, 10, 100, 4, 1, 2.5, 2.5, 0.9, -3, 0.15, 1, 1.1, 0.15, 1.2, 2.2, 30, -18, 0.45, 300, 5, 0, 0.3, -26, 0.4, 5000, 3, -18, -1}},
    {"Ad-Libs", "Ad-lib layer: thin and band-limited at 10 kHz, 8:1 with grit, loud plate and dotted echoes that throw.",
     {-3, -1, -2, 0, 2, 1, 2500, 0, 2, 24, 10000, 24, 0.8},
     {8, 3, 60, 8, 1, 3, 3, 0.9, -2, 0.1, 2, 1.4, 0.3, 1.1, 1.6, 20, -18, 0.45, 400, 3, 0, 0.35, -18, 0.5, 5500, 6, -100, -0.5}},
    {"Doubles", "Double track: tucked under the lead, lean low end, softer presence, extra de-essing and soft doubling voices.",
     {-2.5, -0.5, -2, -1, 0.5, 1.5, 0, 0, 1.6, 24, 14000, 24, 0.8},
     {6, 8, 80, 6, 1, 3, 3, 0.9, -3, 0.1, 0, 1.1, 0.15, 1, 1.2, 20, -24, 0.45, 300, 4, 0, 0.2, -28, 0.3, 6000, 3, -20, -0.5}},
    {"Auto-Tune Lead", "Tuned lead: thin and bright with air at 12 kHz, 8:1, a plate, a quarter echo and doubles.",
     {-1, 0, -2.5, -1.5, 2, 3, 0, 12000, 1.2, 24, 0, 24, 1.1},
     {8, 4, 60, 7, 1, 3, 3, 1, -2.5, 0.2, 0, 1.1, 0.2, 1, 1.4, 25, -21, 0.4, 250, 4, 0, 0.3, -22, 0.3, 7500, 4, -24, 0}},
    {"Live Performance", "Live stage vocal: steep low cut against handling noise, forward mids, 6:1, a wide rider and a small hall.",
     {-1, 0.5, -1.5, -1, 2, 1, 3000, 0, 1.4, 36, 15000, 24, 1.2},
     {6, 4, 70, 6, 1, 3, 3, 1.3, -1.5, 0.05, 0, 1.2, 0.2, 1.1, 1.6, 20, -22, 0.45, 300, 4, 0, 0.2, -28, 0.2, 5000, 4, -100, 0}},
    // Voice type 2 ("Industry").
    {"FET into Opto", "Studio standard chain: a fast 6:1 FET grab into a slow opto, clean EQ and a short plate.",
     {0, 0.5, -2, -1, 1.5, 2, 0, 0, 1.05, 0, 0, 24, 1},
     {6, 2, 60, 6, 1, 3, 3, 1, -1, 0.1, 0, 1.1, 0.15, 1, 1.2, 20, -24, 0.45, 300, 4, 0, 0.2, -100, 0, 5000, 0, -100, 0}},
    {"Fast FET Grab", "Fast FET: 10:1 at 0.5 ms grabs every peak, a forward 3.5 kHz and a dry sound.",
     {0, 0.5, -2, -1.5, 2, 1.5, 3500, 0, 1.1, 24, 0, 24, 1.1},
     {10, 0.5, 50, 8, 1, 3, 3, 1, -1.5, 0.05, 2, 1.4, 0.25, 0.8, 0.8, 10, -30, 0.5, 300, 1, 80, 0.1, -100, 0, 5000, 0, -100, 0}},
    {"NY Parallel Punch", "New York parallel: 12:1 crushed and mixed in at 55 %, body and bite, grit and a short room.",
     {0.5, 1, -2, -1, 2, 2, 0, 0, 1, 0, 0, 24, 1},
     {12, 1, 60, 12, 0.55, 3, 3, 1, -1.5, 0.1, 2, 1.5, 0.3, 0.8, 0.9, 15, -28, 0.45, 300, 4, 0, 0.2, -30, 0, 5000, 0, -100, 0}},
    {"British Console", "British console: warm mids, a musical 4:1, tube drive and a medium plate.",
     {0.5, 1, -1, 0, 1.5, 1.5, 3000, 0, 1, 0, 0, 24, 0.9},
     {4, 10, 100, 5, 1, 2.5, 2.5, 1, -1, 0.1, 0, 1.6, 0.35, 1, 1.4, 25, -24, 0.45, 250, 4, 0, 0.2, -28, 0, 5000, 2, -100, 0}},
    {"Vintage Console", "Vintage console: thick body, dull top at 14 kHz, 4:1, tape drive and a dark plate.",
     {1, 1.5, -1, 0, 1, 0, 0, 0, 0.95, 12, 14000, 12, 0.8},
     {4, 12, 120, 5, 1, 2.5, 2.5, 1, -0.5, 0, 1, 1.7, 0.4, 1, 1.5, 25, -24, 0.55, 250, 4, 0, 0.2, -28, 0, 4500, 2, -100, 0}},
    {"Tube EQ Air Lift", "Tube EQ air lift: a broad lift at 12 kHz, smooth 3:1 tube compression and a clean plate.",
     {0, 0.5, -1.5, -0.5, 1, 3.5, 0, 12000, 1.05, 0, 0, 24, 0.9},
     {3, 15, 120, 4, 1, 2, 2, 1, -1.5, 0.3, 0, 1.3, 0.3, 1, 1.4, 25, -24, 0.4, 250, 4, 0, 0.2, -100, 0, 5000, 0, -100, 0}},
    {"Radio Ready", "Radio ready: lean low end, bright 4 and 12 kHz, hard 10:1, firm second stage and a short plate.",
     {-0.5, 0.5, -2.5, -1.5, 2.5, 3, 4000, 12000, 1.15, 24, 0, 24, 1.2},
     {10, 2, 50, 9, 1, 4, 4, 1.1, -2, 0.2, 0, 1.3, 0.25, 0.9, 1, 15, -26, 0.4, 300, 4, 0, 0.2, -30, 0, 6000, 3, -100, -0.5}},
    {"Classic Plate", "Classic plate: a clean 5:1 chain into a bright 2 s plate with 30 ms pre-delay.",
     {0, 0.5, -1.5, -1, 1.5, 2, 0, 0, 1.05, 0, 0, 24, 1},
     {5, 5, 80, 5, 1, 3, 2.5, 1, -1, 0.1, 0, 1.1, 0.15, 1.1, 2, 30, -19, 0.4, 250, 4, 0, 0.2, -100, 0, 5000, 2, -100, 0}},
    {"Slapback", "Slapback: a 5:1 chain with a 110 ms slap and a touch of tape.",
     {0.5, 0.5, -1.5, -1, 1.5, 1.5, 0, 0, 1, 0, 0, 24, 1},
     {5, 5, 80, 5, 1, 3, 2.5, 1, -1, 0.05, 1, 1.3, 0.25, 0.8, 0.8, 10, -30, 0.5, 300, 1, 110, 0.15, -20, 0, 4000, 0, -100, 0}},
    {"Echo Throw", "Echo throw: a quarter-note echo that rises between the words, ducked 8 dB under the voice.",
     {0, 0.5, -1.5, -1, 1.5, 2, 0, 0, 1.05, 0, 0, 24, 1},
     {6, 4, 70, 6, 1, 3, 3, 1, -1.5, 0.1, 0, 1.2, 0.2, 1, 1.2, 20, -26, 0.45, 300, 4, 0, 0.4, -17, 0.4, 4500, 8, -100, 0}},
    {"Dotted Eighth Bounce", "Dotted-eighth bounce: ping-pong echoes on the dotted eighth and a light plate.",
     {0, 0.5, -1.5, -1, 1.5, 2, 0, 0, 1.05, 0, 0, 24, 1},
     {6, 4, 70, 6, 1, 3, 3, 1, -1.5, 0.1, 0, 1.2, 0.2, 1, 1.1, 20, -25, 0.45, 300, 3, 0, 0.35, -19, 0.6, 5000, 5, -100, 0}},
    {"Tape Warmth", "Tape warmth: rounded top at 15 kHz, slow 4:1 and saturated tape.",
     {0.5, 1, -1, 0, 1, 0.5, 0, 0, 1, 12, 15000, 12, 0.8},
     {4, 10, 100, 5, 1, 2.5, 2.5, 1, -0.5, 0, 1, 1.8, 0.4, 0.9, 1, 15, -28, 0.5, 250, 1, 90, 0.1, -28, 0, 4000, 0, -100, 0}},
    {"Vari-Mu Glue", "Vari-mu glue: a slow 3:1 that never grabs, a soft second stage and a gentle plate.",
     {0.5, 0.5, -1.5, -0.5, 1, 1.5, 0, 0, 1, 0, 0, 24, 0.8},
     {3, 20, 150, 4, 1, 2, 2, 1, -1, 0.1, 0, 1.2, 0.2, 1, 1.4, 25, -25, 0.45, 250, 4, 0, 0.2, -100, 0, 5000, 0, -100, 0}},
    {"Modern Hit", "Modern hit: lean and bright, 8:1 into a firm second stage, a plate, quarter echo and doubles.",
     {-0.5, 0.5, -2.5, -1.5, 2.5, 3, 0, 12000, 1.15, 24, 0, 24, 1.1},
     {8, 3, 60, 7, 1, 3.5, 3.5, 1, -2, 0.2, 0, 1.2, 0.2, 1, 1.4, 25, -21, 0.4, 250, 4, 0, 0.3, -23, 0.3, 7000, 4, -24, -0.5}},
    {"Big Hook", "Big hook: wide and bright, 6:1 glue, a lush plate, quarter echo and loud doubling voices.",
     {-1, 0, -2, -1, 2, 3, 0, 12000, 1.2, 24, 0, 24, 1},
     {6, 5, 70, 6, 1, 3, 3, 0.9, -2, 0.2, 0, 1.2, 0.2, 1.2, 2, 30, -19, 0.4, 300, 4, 0, 0.3, -22, 0.4, 7000, 4, -16, -0.5}},
    {"Telephone", "Telephone: a narrow band between steep 48 dB cuts with a 3.5 kHz top, boxy mids and grit.",
     {-6, -3, 0, 3, 2, -6, 2000, 0, 5, 48, 3500, 48, 0},
     {8, 3, 60, 8, 1, 3, 3, 1, 0, 0, 2, 2, 0.5, 0.7, 0.6, 5, -30, 0.5, 400, 1, 80, 0.1, -30, 0, 3000, 0, -100, -1}},
    {"Megaphone", "Megaphone: a narrow honking band up to 4.5 kHz, hard 12:1 and heavy grit.",
     {-6, -2, 1, 4, 3, -6, 2500, 0, 4, 48, 4500, 36, 0},
     {12, 2, 50, 10, 1, 3, 4, 1, 0, 0, 2, 2.6, 0.65, 0.8, 0.8, 10, -28, 0.5, 450, 1, 90, 0.15, -26, 0, 3000, 0, -100, -1}},
    {"Lo-Fi Tape", "Lo-fi tape: band-limited with a 7 kHz top, driven tape and a wobbly 100 ms slap.",
     {0, 1, -0.5, 1, 1, -4, 0, 0, 2, 24, 7000, 24, 0.5},
     {4, 10, 100, 6, 1, 2.5, 2.5, 1, -0.5, 0, 1, 2, 0.5, 0.8, 1, 15, -26, 0.55, 350, 1, 100, 0.25, -22, 0, 3500, 0, -100, -0.5}},
    {"Dark Moody", "Dark and moody: a soft top at 11 kHz, 5:1, tape, a long dark hall and slow echoes.",
     {1, 1, -1.5, -0.5, 0.5, -1.5, 0, 0, 0.95, 0, 11000, 24, 0.9},
     {5, 8, 100, 5, 1, 2.5, 2.5, 1, -1.5, 0, 1, 1.4, 0.3, 1.2, 2.6, 35, -19, 0.55, 250, 6, 0, 0.35, -24, 0.4, 3500, 5, -100, 0}},
    {"Intimate Close-Mic", "Intimate close mic: proximity kept in check, soft top, slow 3:1 and almost no room.",
     {-1, 0.5, -1.5, -1, 0.5, 1.5, 0, 0, 1.1, 12, 0, 24, 0.8},
     {3, 15, 150, 3.5, 1, 2, 1.8, 1.1, -2, 0.1, 1, 1.1, 0.15, 0.7, 0.6, 5, -32, 0.5, 300, 4, 0, 0.15, -100, 0, 5000, 0, -100, 0}},
    {"Live Room", "Live room: a natural room of 1 s with early pre-delay and a loose 4:1.",
     {0, 0.5, -1, -0.5, 1, 1.5, 0, 0, 1, 0, 0, 24, 0.9},
     {4, 8, 100, 5, 1, 2.5, 2.5, 1.1, -1, 0.05, 0, 1.1, 0.15, 0.85, 1, 10, -21, 0.5, 250, 4, 0, 0.15, -100, 0, 5000, 0, -100, 0}},
    {"Stadium Hall", "Stadium hall: a huge 3.5 s hall with long pre-delay, slow echoes and wide voices.",
     {-0.5, 0.5, -1.5, -1, 1.5, 2.5, 0, 0, 1.1, 0, 0, 24, 1},
     {5, 6, 90, 5, 1, 3, 3, 1, -1.5, 0.15, 0, 1.1, 0.15, 1.3, 3.5, 60, -17, 0.45, 250, 6, 0, 0.3, -24, 0.4, 4500, 6, -20, -0.5}},
    {"Slowed Reverb", "Slowed and reverbed: a dark top, a 5 s wash, half-note echoes and doubles.",
     {0.5, 1, -1.5, -0.5, 0, 0, 0, 0, 1, 0, 12000, 12, 0.7},
     {4, 10, 120, 4, 0.8, 2, 2, 1, -2, 0.05, 1, 1.1, 0.2, 1.35, 5, 50, -14, 0.55, 300, 6, 0, 0.45, -20, 0.5, 3500, 6, -18, -0.5}},
    {"Dry Upfront", "Dry and upfront: forward 3 kHz, 8:1, and no returns at all.",
     {0, 0.5, -2, -1.5, 2.5, 2, 3000, 0, 1.1, 24, 0, 24, 1.1},
     {8, 3, 60, 7, 1, 3, 3, 1, -1.5, 0.1, 0, 1.2, 0.2, 0.8, 0.8, 10, -100, 0.5, 300, 4, 0, 0.2, -100, 0, 5000, 0, -100, 0}},
    {"Full Chain Max", "Full chain at its limit: bright and hard, 16:1 into 4:1, grit, plate, echo and wide voices.",
     {0, 0.5, -2.5, -1.5, 3, 3.5, 3800, 12000, 1.2, 24, 0, 24, 1.4},
     {16, 1, 50, 10, 1, 4, 5, 1.2, -2.5, 0.25, 2, 2, 0.4, 1.1, 1.6, 20, -19, 0.4, 300, 4, 0, 0.35, -20, 0.4, 7000, 6, -18, -1}},
}};

// Base b makes rows 5b to 5b+4 and the category is the row divided by 50, so each category is a
// run of ten bases. "Quarter Throw" is base 43, which gives rows 215..219 and category 4. A return
// written as -100 is off; several Space and Dynamics bases rely on this to have no echo, and
// applyMove treats such a level specially.
constexpr std::array<FxBase, kFxBaseCount> kFxBases = {{
    // Columns (the processing recipe): comp 1 ratio, attack ms, release ms, reduction dB, mix; comp 2 ratio, reduction dB;
    //   rider, expander and plosive factors; sibilance offset dB; top-band, dynamic band 2 and 1 depths dB;
    //   saturation air, type, drive, mix; reverb size, decay s, pre-delay ms, level dB, damping, low cut Hz, high cut Hz;
    //   delay note, slap ms, feedback, level dB, cross-feed, low cut Hz, high cut Hz; ducking dB; voices level dB,
    //   width; output offset dB; (unused).
    // Category 0 ("VORN"): problem voices; the variants raise the strength of the fix.
    {"Hard S", "Hard sibilance: de-essing 2 dB deeper, a 4.5 dB top band and both dynamic bands working.",
     {4, 3, 60, 5, 1, 3, 2, 1, 1, 1, -2.25, 4.5, 1.5, 4, 0, 0, 1, 0.18, 1, 1.1, 25, -23, 0.35, 400, 6500, 4, 0, 0.22, -26, 0.3, 400, 4500, 0, -100, 1, 0, 0}},
    {"Whistle S", "Whistling esses: deep de-essing and a 6 dB top band, a darker reverb.",
     {4, 3, 60, 5, 1, 3, 2, 1, 1, 1, -3, 6, 1, 2, 0, 0, 1, 0.15, 1, 1.1, 25, -24, 0.4, 400, 6000, 4, 0, 0.2, -28, 0.3, 400, 4500, 0, -100, 1, 0, 0}},
    {"Bright Mic", "Bright microphone: a 3 dB top band, a working presence band and warm tape.",
     {4, 4, 70, 5, 1, 3, 2, 1, 1, 1, -1.5, 3, 2.5, 2, 0, 1, 1.1, 0.2, 1, 1.1, 25, -24, 0.45, 400, 6000, 4, 0, 0.2, -28, 0.3, 400, 4500, 0, -100, 1, 0, 0}},
    {"Proximity Boom", "Too close to the mic: a 5 dB low dynamic band and a firmer plosive guard.",
     {4, 4, 70, 5, 1, 3, 2, 1, 1, 1.2, -0.5, 1, 1, 5, 0.05, 0, 1, 0.15, 1, 1.1, 25, -24, 0.4, 450, 7000, 4, 0, 0.2, -28, 0.3, 450, 4500, 0, -100, 1, 0, 0}},
    {"Boxy Room", "Boxy room sound: both dynamic bands, a firmer expander and a small dry return.",
     {4, 4, 70, 5, 1, 3, 2, 1, 1.1, 1, -1, 1.5, 2.5, 3, 0.05, 0, 1, 0.15, 0.8, 0.8, 15, -28, 0.5, 400, 6000, 4, 0, 0.15, -30, 0.2, 400, 4500, 0, -100, 1, 0, 0}},
    {"Chesty Baritone", "Chesty low voice: a 4.5 dB low dynamic band, a firmer plosive guard, gentle de-essing.",
     {4, 5, 80, 5, 1, 3, 2, 1, 1, 1.1, -1, 2, 1, 4.5, 0.1, 0, 1, 0.15, 1, 1.2, 25, -24, 0.45, 450, 7000, 4, 0, 0.2, -28, 0.3, 450, 4500, 0, -100, 1, 0, 0}},
    {"Bright Soprano", "Bright high voice: deep de-essing, a 5 dB top band and a 3 dB presence band.",
     {4, 4, 70, 5, 1, 3, 2, 1, 1, 1, -2.5, 5, 3, 1.5, 0, 1, 1, 0.15, 1.1, 1.5, 30, -22, 0.45, 350, 6000, 4, 0, 0.25, -26, 0.3, 400, 4500, 0, -100, 1, 0, 0}},
    {"Spitfire", "Fast rapper: a 6:1 fast grab, de-essing 2 dB deeper and a 4 dB top band.",
     {6, 2, 50, 6, 1, 3, 2.5, 1.1, 1, 1.1, -2, 4, 2, 2.5, 0.05, 0, 1.1, 0.2, 0.8, 0.8, 15, -28, 0.45, 400, 6500, 2, 0, 0.15, -28, 0.2, 400, 4500, 0, -100, 1, 0, 0}},
    {"Melodic Silk", "Silky singer: soft de-essing and top band, a little air and a plate.",
     {4, 6, 80, 5, 1, 3, 2, 1, 1, 1, -1.75, 3, 2, 2, 0.1, 0, 1, 0.15, 1.1, 1.6, 30, -20, 0.4, 300, 0, 4, 0, 0.25, -24, 0.3, 350, 5000, 0, -100, 1, 0, 0}},
    {"Night Haze", "Hazy night vocal: gentle de-essing, a 3 dB low band and a long dark reverb.",
     {4, 6, 90, 5, 1, 3, 2, 1, 1, 1, -1.5, 2.5, 1.5, 3, 0, 1, 1.1, 0.2, 1.2, 2, 35, -20, 0.5, 300, 5000, 5, 0, 0.3, -24, 0.4, 350, 4000, 0, -100, 1, 0, 0}},
    // Category 1 ("Lead"): the variants move the returns and the doubling voices.
    {"Raspy Storyteller", "Raspy storyteller: 5:1, a wide rider, tape grit, a small room and a 90 ms slap.",
     {5, 6, 80, 5, 1, 2.5, 2, 1.2, 1.1, 1.1, -1, 2, 1.5, 2, 0.05, 1, 1.4, 0.3, 0.8, 0.9, 15, -28, 0.5, 300, 7000, 1, 90, 0.1, -30, 0, 350, 4000, 4, -26, 0.85, 0, 0}},
    {"Night Drive", "Night drive: 6:1 at 90 % mix, a long plate, dotted-eighth echoes and soft doubles.",
     {6, 5, 70, 6, 0.9, 3, 2.5, 1, 1, 1.1, -1.5, 3, 1.5, 3, 0.1, 0, 1.2, 0.2, 1.1, 2, 30, -21, 0.45, 250, 0, 3, 0, 0.3, -24, 0.4, 300, 4500, 5, -22, 0.9, 0, 0}},
    {"Trap Room Squeeze", "Trap room squeeze: 10:1 fast, grit, a tight room and short eighth echoes.",
     {10, 2, 50, 9, 1, 3.5, 3.5, 1, 1.1, 1.2, -2, 3.5, 2, 3, 0.15, 2, 1.5, 0.3, 0.7, 0.6, 10, -26, 0.45, 350, 0, 2, 0, 0.15, -28, 0.2, 400, 5000, 6, -24, 0.85, -0.5, 0}},
    {"Neon Drip", "Neon drip: 6:1, a bright long plate, dotted-quarter echoes and wide doubles.",
     {6, 5, 70, 6, 1, 3, 3, 1, 1, 1, -2, 3, 1.5, 2.5, 0.25, 0, 1.2, 0.2, 1.2, 2.2, 35, -19, 0.4, 250, 0, 5, 0, 0.35, -22, 0.5, 300, 5500, 4, -20, 0.95, 0, 0}},
    {"Bronx Bark", "Barking lead: 8:1, grit drive, a firm plosive guard, a dry room and an 80 ms slap.",
     {8, 3, 60, 8, 1, 3, 3, 1.1, 1.1, 1.2, -1.5, 3, 2, 3, 0, 2, 1.6, 0.3, 0.7, 0.7, 10, -28, 0.5, 350, 6000, 1, 80, 0.1, -28, 0, 400, 4000, 3, -28, 0.85, 0, 0}},
    {"Glide Lead", "Gliding sung lead: 5:1, tape sheen, a plate, quarter echoes and doubles.",
     {5, 6, 80, 5, 1, 2.5, 2.5, 1, 1, 1, -1.5, 2.5, 1.5, 2, 0.2, 1, 1.1, 0.15, 1.1, 1.8, 30, -20, 0.4, 250, 0, 4, 0, 0.3, -22, 0.3, 350, 5500, 4, -20, 0.9, 0, 0}},
    {"Half-Time Rage", "Half-time rage: 12:1 with heavy grit, a big reverb, half-note echoes and wide voices.",
     {12, 1.5, 50, 10, 1, 3.5, 4, 1, 1.2, 1.3, -2, 4, 2.5, 3.5, 0.2, 2, 2, 0.4, 1.2, 2.4, 25, -20, 0.4, 300, 0, 6, 0, 0.3, -22, 0.5, 350, 5000, 6, -20, 0.95, -0.5, 0}},
    {"Villain Arc", "Villain arc: 8:1, tape drive, a dark plate and a dark quarter echo.",
     {8, 4, 70, 7, 1, 3, 3, 1, 1.1, 1.1, -1.5, 2.5, 1.5, 3, 0, 1, 1.5, 0.3, 1.1, 2.2, 30, -21, 0.5, 250, 5000, 4, 0, 0.3, -23, 0.3, 350, 3500, 5, -24, 0.9, 0, 0}},
    {"Uptown Classic", "Uptown classic: a clean 4:1, a medium plate and a quiet quarter echo.",
     {4, 8, 90, 5, 1, 2.5, 2.5, 1, 1, 1, -1, 2, 1.5, 2, 0.1, 0, 1.1, 0.2, 1, 1.3, 25, -23, 0.4, 250, 0, 4, 0, 0.2, -26, 0.3, 350, 5000, 3, -26, 0.9, 0, 0}},
    {"Double-Track Bars", "Double-tracked bars: 6:1, a short room, a 60 ms slap and loud doubling voices.",
     {6, 4, 70, 6, 1, 3, 3, 1, 1, 1.1, -2, 3, 1.5, 2.5, 0.05, 0, 1.2, 0.2, 0.8, 0.8, 15, -27, 0.45, 300, 0, 1, 60, 0.1, -28, 0, 400, 4500, 3, -18, 1, 0, 0}},
    // Category 2 ("Hook"): the variants move the returns and the voices.
    {"Anthem Hook", "Anthem hook: 5:1, a big plate, quarter echoes and doubling voices.",
     {5, 6, 80, 6, 1, 3, 3, 0.9, 1, 1, -2, 3, 1.5, 2, 0.2, 0, 1.2, 0.2, 1.2, 2.2, 30, -19, 0.4, 250, 0, 4, 0, 0.3, -22, 0.3, 350, 5500, 4, -20, 0.9, 0, 0}},
    {"Stack Glue", "Stack glue: a slow 4:1 that glues the stack, tape, deeper de-essing and a plate.",
     {4, 10, 100, 5, 1, 3, 3, 0.9, 1, 1, -2.5, 3.5, 1, 2, 0.15, 1, 1.2, 0.25, 1, 1.5, 25, -22, 0.45, 300, 0, 4, 0, 0.2, -26, 0.3, 400, 5000, 3, -22, 0.95, -0.5, 0}},
    {"Ad-Lib Grit", "Gritty ad-libs: 8:1, heavy grit, a small reverb and eighth echoes.",
     {8, 3, 60, 8, 1, 3, 3, 1, 1.1, 1.2, -2, 3, 2, 2.5, 0, 2, 1.8, 0.4, 0.9, 1.2, 20, -24, 0.45, 400, 6000, 2, 0, 0.25, -24, 0.4, 400, 4500, 4, -24, 0.85, -0.5, 0}},
    {"Ad-Lib Throw", "Thrown ad-libs: a loud quarter echo with long feedback, ducked 6 dB, and a plate.",
     {6, 4, 70, 6, 1, 3, 3, 1, 1, 1.1, -2, 3, 1.5, 2, 0.1, 0, 1.2, 0.2, 1.1, 2, 30, -20, 0.45, 350, 0, 4, 0, 0.4, -18, 0.5, 400, 4500, 6, -22, 0.9, 0, 0}},
    {"Harmony Bed", "Harmony bed: a soft 4:1, deep de-essing, a lush reverb and wide voices.",
     {4, 10, 100, 4, 1, 2.5, 2.5, 0.9, 1, 1, -3, 3.5, 1, 1.5, 0.15, 1, 1.1, 0.15, 1.2, 2.5, 35, -18, 0.45, 300, 0, 5, 0, 0.3, -26, 0.4, 350, 5000, 3, -18, 1, -0.5, 0}},
    {"Melodic Chorus", "Melodic chorus: 5:1, a bright plate, dotted-eighth echoes and doubles.",
     {5, 6, 80, 5, 1, 3, 3, 1, 1, 1, -2, 3, 1.5, 2, 0.2, 0, 1.1, 0.2, 1.2, 2.2, 30, -19, 0.4, 250, 0, 3, 0, 0.3, -22, 0.4, 350, 5500, 4, -20, 0.9, 0, 0}},
    {"Gang Chant", "Gang chant: 8:1, grit, a short room, eighth echoes and loud wide voices.",
     {8, 3, 60, 8, 1, 3.5, 3.5, 1, 1.1, 1.2, -2, 3, 2, 3, 0.1, 2, 1.5, 0.3, 0.9, 1.1, 15, -22, 0.5, 350, 0, 2, 0, 0.15, -28, 0.3, 400, 4500, 3, -18, 1, -0.5, 0}},
    {"Call & Response", "Call and response: 6:1, a medium plate and a ping-pong quarter echo.",
     {6, 4, 70, 6, 1, 3, 3, 1, 1, 1.1, -1.5, 2.5, 1.5, 2.5, 0.1, 0, 1.2, 0.2, 1, 1.4, 25, -22, 0.45, 300, 0, 4, 0, 0.3, -22, 0.6, 350, 5000, 5, -22, 0.9, 0, 0}},
    {"Background Oohs", "Background oohs: a soft 4:1, deep de-essing, a long hall and wide voices, set back.",
     {4, 12, 120, 4, 1, 2.5, 2, 0.9, 1, 1, -3, 4, 1, 1.5, 0.2, 1, 1, 0.15, 1.3, 3, 40, -16, 0.45, 300, 0, 5, 0, 0.3, -26, 0.5, 350, 4500, 2, -18, 1, -1, 0}},
    {"Vox Throw FX", "Vocal throw: grit, a long bright reverb and a dark, heavily fed dotted-quarter echo, ducked 8 dB.",
     {6, 4, 70, 6, 1, 3, 3, 1, 1, 1, -2, 3, 1.5, 2, 0.15, 2, 1.4, 0.3, 1.2, 2.8, 40, -18, 0.4, 400, 0, 5, 0, 0.45, -18, 0.6, 500, 3500, 8, -20, 0.95, -0.5, 0}},
    // Category 3 ("Dynamics"): the variants move the two compressors.
    {"FET Into Opto", "FET into opto: a fast 6:1 grab into a slow second stage.",
     {6, 2, 60, 6, 1, 3, 3, 1, 1, 1, -1, 2, 1, 2, 0.05, 0, 1.1, 0.15, 1, 1.2, 20, -26, 0.45, 300, 0, 4, 0, 0.2, -30, 0.3, 350, 5000, 0, -100, 1, 0, 0}},
    {"All Buttons", "All buttons in: 20:1 at 0.5 ms, 12 dB of reduction, grit and a hard second stage.",
     {20, 0.5, 50, 12, 1, 4, 5, 1.1, 1.1, 1.2, -2, 3, 2, 3, 0.1, 2, 1.8, 0.35, 0.8, 0.9, 15, -28, 0.5, 350, 0, 1, 80, 0.1, -100, 0, 350, 4000, 0, -100, 1, -0.5, 0}},
    {"Rear Parallel", "Rear parallel: 12:1 with 10 dB of reduction mixed in at half.",
     {12, 1, 60, 10, 0.5, 3, 3, 1, 1, 1, -1.5, 2, 1, 2, 0.05, 0, 1.2, 0.2, 1, 1.2, 20, -26, 0.45, 300, 0, 4, 0, 0.2, -30, 0.3, 350, 5000, 0, -100, 1, 0, 0}},
    {"Vari-Mu Glue", "Vari-mu glue: a slow 3:1 at 15 ms with a soft second stage.",
     {3, 15, 150, 3, 1, 2, 2, 1, 1, 1, -0.5, 1, 0.5, 1, 0.1, 0, 1, 0.1, 1, 1.5, 25, -26, 0.5, 250, 0, 4, 0, 0.2, -100, 0.3, 350, 5000, 0, -100, 1, 0, 0}},
    {"Double Stage", "Double stage: 8:1 into a 4:1 that takes 5 dB more.",
     {8, 3, 60, 7, 1, 4, 5, 1, 1, 1, -1.5, 2.5, 1.5, 2.5, 0.05, 0, 1.1, 0.15, 1, 1.2, 20, -26, 0.45, 300, 0, 4, 0, 0.2, -28, 0.3, 350, 5000, 0, -100, 1, 0, 0}},
    {"Tube Leveler", "Tube leveler: a slow 3:1 with a wide rider and tube warmth.",
     {3, 20, 200, 4, 1, 2, 3, 1.2, 1, 1, -1, 1.5, 1, 1.5, 0.1, 0, 1.3, 0.25, 1, 1.3, 20, -26, 0.5, 250, 0, 4, 0, 0.2, -100, 0.3, 350, 5000, 0, -100, 1, 0, 0}},
    {"Auto Rider", "Auto rider: the widest rider range with a light 4:1 behind it.",
     {4, 10, 120, 3, 1, 2, 2, 1.5, 1, 1, -1, 1.5, 1, 1.5, 0, 0, 1, 0.1, 1, 1.2, 20, -28, 0.45, 300, 0, 4, 0, 0.2, -100, 0.3, 350, 5000, 0, -100, 1, 0, 0}},
    {"Peak Bark", "Peak bark: 16:1 at 0.3 ms catches every bark, a firmer plosive guard and a dry slap.",
     {16, 0.3, 40, 8, 1, 3, 2, 1, 1.1, 1.3, -1.5, 2.5, 2, 3, 0, 2, 1.5, 0.25, 0.8, 0.8, 10, -30, 0.5, 350, 0, 1, 70, 0.1, -30, 0, 400, 4000, 0, -100, 1, -0.5, 0}},
    {"Gentle Touch", "Gentle touch: a 3:1 taking 2 dB and a light second stage.",
     {3, 20, 150, 2, 1, 2, 1.5, 1, 1, 1, -0.5, 1, 0.5, 1, 0.05, 0, 1, 0.1, 1, 1.3, 25, -26, 0.45, 250, 0, 4, 0, 0.2, -100, 0.3, 350, 5000, 0, -100, 1, 0, 0}},
    {"Radio Squash", "Radio squash: 12:1 with 12 dB of reduction into a hard 4:1, grit and a dry slap.",
     {12, 1, 50, 12, 1, 4, 6, 1.1, 1.1, 1.2, -2.5, 3.5, 2.5, 3, 0.1, 2, 1.8, 0.35, 0.8, 0.8, 10, -30, 0.5, 400, 6000, 1, 60, 0.1, -100, 0, 400, 4000, 0, -100, 1, -1, 0}},
    // Category 4 ("Space"): the variants move the reverb, the levels of the returns and the ducking.
    {"Vintage Plate", "Vintage plate: a 1.75 s plate behind 87 ms of pre-delay, no echo.",
     {4, 3, 60, 5, 1, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0.06, 0, 1, 0.2, 1, 1.75, 87, -22, 0.35, 180, 0, 4, 0, 0.2, -100, 0.3, 0, 5000, 0, -100, 1, 0, 0}},
    {"Filtered Plate", "Filtered plate: a plate band-limited between 500 Hz and 5 kHz, no echo.",
     {4, 3, 60, 5, 1, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0.06, 0, 1, 0.2, 1, 1.5, 60, -21, 0.4, 500, 5000, 4, 0, 0.2, -100, 0.3, 0, 4500, 0, -100, 1, 0, 0}},
    {"Medium Room", "Medium room: a 0.8 s room close behind the voice.",
     {4, 3, 60, 5, 1, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0.06, 0, 1, 0.2, 0.8, 0.8, 10, -24, 0.5, 250, 0, 4, 0, 0.2, -100, 0.3, 0, 5000, 0, -100, 1, 0, 0}},
    {"Quarter Throw", "Quarter throw: a loud quarter echo over a small plate.",
     {4, 3, 60, 5, 1, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0.06, 0, 1, 0.2, 1, 1.2, 30, -26, 0.45, 300, 0, 4, 0, 0.35, -20, 0.3, 400, 4500, 0, -100, 1, 0, 0}},
    {"Dotted Bounce", "Dotted bounce: ping-pong dotted-eighth echoes over a small plate.",
     {4, 3, 60, 5, 1, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0.06, 0, 1, 0.2, 1, 1.1, 25, -27, 0.45, 300, 0, 3, 0, 0.3, -21, 0.5, 350, 5000, 0, -100, 1, 0, 0}},
    {"Half-Note Hall", "Half-note hall: a 2.4 s hall and a half-note echo.",
     {4, 3, 60, 5, 1, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0.06, 0, 1, 0.2, 1.3, 2.4, 40, -20, 0.45, 250, 0, 6, 0, 0.35, -22, 0.4, 350, 4500, 0, -100, 1, 0, 0}},
    {"Ducked Wash", "Ducked wash: a loud 2 s reverb and a quarter echo, ducked 8 dB under the voice.",
     {4, 3, 60, 5, 1, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0.06, 0, 1, 0.2, 1.2, 2, 30, -17, 0.45, 250, 0, 4, 0, 0.3, -24, 0.3, 350, 5000, 8, -100, 1, 0, 0}},
    {"Tape Slap", "Tape slap: a 110 ms slap with a dark top over a faint room.",
     {4, 3, 60, 5, 1, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0.06, 1, 1.2, 0.25, 0.8, 0.7, 10, -30, 0.5, 300, 0, 1, 110, 0.15, -20, 0, 400, 3500, 0, -100, 1, 0, 0}},
    {"Ensemble Hall", "Ensemble hall: a 2.2 s hall with wide doubling voices, no echo.",
     {4, 3, 60, 5, 1, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0.06, 0, 1, 0.2, 1.25, 2.2, 35, -20, 0.45, 250, 0, 4, 0, 0.2, -100, 0.3, 0, 5000, 0, -22, 0.9, 0, 0}},
    {"Chamber Glue", "Chamber glue: a dense 1.1 s chamber that binds the voice, no echo.",
     {4, 3, 60, 5, 1, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0.06, 0, 1, 0.2, 0.9, 1.1, 20, -24, 0.5, 250, 7000, 4, 0, 0.2, -100, 0.3, 0, 5000, 0, -100, 1, 0, 0}},
    // Category 5 ("Color"): the variants move the saturation.
    {"Tape Glue", "Tape glue: tape saturation at drive 1.4 and 30 % mix.",
     {4, 8, 90, 5, 1, 3, 3, 1, 1, 1, -1, 1, 0.5, 1, 0.05, 1, 1.4, 0.3, 1, 1.2, 20, -26, 0.45, 300, 0, 4, 0, 0.2, -28, 0.3, 350, 4500, 0, -100, 1, 0, 0}},
    {"Tube Warmth", "Tube warmth: tube saturation at drive 1.5 and 35 % mix.",
     {4, 8, 90, 5, 1, 3, 3, 1, 1, 1, -1, 1, 0.5, 1, 0.1, 0, 1.5, 0.35, 1, 1.2, 20, -26, 0.45, 300, 0, 4, 0, 0.2, -28, 0.3, 350, 4500, 0, -100, 1, 0, 0}},
    {"Grit Drive", "Grit drive: grit saturation at drive 1.8 and 40 % mix.",
     {6, 4, 70, 6, 1, 3, 3, 1, 1, 1, -1.5, 1.5, 1, 1.5, 0.05, 2, 1.8, 0.4, 0.9, 1, 15, -28, 0.5, 350, 0, 2, 0, 0.2, -28, 0.3, 400, 4500, 0, -100, 1, -0.5, 0}},
    {"Bite & Presence", "Bite and presence: grit with extra air that pushes the upper mids.",
     {6, 4, 70, 6, 1, 3, 3, 1, 1, 1, -1.5, 2, 1, 1.5, 0.25, 2, 1.3, 0.25, 1, 1.1, 20, -26, 0.45, 300, 0, 4, 0, 0.2, -28, 0.3, 350, 5000, 0, -100, 1, 0, 0}},
    {"Amp Crunch", "Amp crunch: grit at drive 2 and half mix, like a small guitar amp.",
     {6, 4, 70, 6, 1, 3, 3, 1, 1, 1, -1, 1, 1, 1.5, 0, 2, 2, 0.5, 0.8, 0.8, 10, -28, 0.5, 400, 6000, 1, 80, 0.15, -26, 0, 400, 3500, 0, -100, 1, -0.5, 0}},
    {"Bad Speaker", "Bad speaker: grit at drive 2.2 and 60 % mix, no air.",
     {6, 4, 70, 6, 1, 3, 3, 1, 1, 1, -0.5, 0, 1, 1, 0, 2, 2.2, 0.6, 0.7, 0.6, 5, -30, 0.5, 450, 5000, 1, 70, 0.1, -28, 0, 450, 3000, 0, -100, 1, -1, 0}},
    {"Voice Note", "Voice note: tape at drive 1.6 and 45 % mix, like a phone message.",
     {6, 4, 70, 6, 1, 3, 3, 1, 1, 1, -0.5, 0.5, 1, 1, 0, 1, 1.6, 0.45, 0.7, 0.6, 5, -30, 0.5, 450, 5000, 1, 60, 0.1, -100, 0, 450, 3000, 0, -100, 1, -1, 0}},
    {"Air Shine", "Air shine: tube saturation with the most air, light drive.",
     {4, 6, 80, 5, 1, 3, 3, 1, 1, 1, -1.5, 2, 0.5, 1, 0.3, 0, 1.1, 0.2, 1.1, 1.5, 25, -23, 0.4, 300, 0, 4, 0, 0.2, -26, 0.3, 350, 5500, 0, -100, 1, 0, 0}},
    {"Console Drive", "Console drive: tube saturation at drive 1.6 and 30 % mix.",
     {4, 8, 90, 5, 1, 3, 3, 1, 1, 1, -1, 1, 0.5, 1, 0.1, 0, 1.6, 0.3, 1, 1.2, 20, -26, 0.45, 300, 0, 4, 0, 0.2, -28, 0.3, 350, 4500, 0, -100, 1, 0, 0}},
    {"Shimmer Comp", "Shimmer comp: 6:1 into tape sheen with air, a plate and doubling voices.",
     {6, 3, 60, 6, 1, 3, 3, 1, 1, 1, -1.5, 1.5, 1, 1, 0.2, 1, 1.2, 0.25, 1.1, 1.8, 30, -21, 0.4, 250, 0, 4, 0, 0.25, -24, 0.3, 350, 5000, 0, -22, 0.9, 0, 0}},
}};

// Keeps the row arithmetic exact: the last row, 299, divided by 4 gives base 74, the last one.
// With a mismatch the builder would index past kEqBases or leave its last bases unused.
static_assert(kEqBaseCount * kEqVariants == kPresetCount, "four EQ variants per base");
// The same guard for the FX table, where row 299 divided by 5 gives base 59. Adding a base or a
// variant therefore means changing the preset count and the name tables as well.
static_assert(kFxBaseCount * kFxVariants == kPresetCount, "five FX variants per base");
// The recipe part must end exactly where the row ends, since the builder writes 28 floats from
// kRecipeStart onwards and eqPresetRecipe reads the same 28 back.
static_assert(eqf::kRecipeStart + 28 == kEqPresetFloats, "an EQ row is 13 tone floats and 28 recipe floats");

// Where EQ floats 13..40 sit in a processing recipe.
constexpr std::array<int, 28> kEqRecipeField = {
    fxr::kComp1Ratio,      fxr::kComp1AttackMs,   fxr::kComp1ReleaseMs,  fxr::kComp1ReductionDb,
    fxr::kComp1Mix,        fxr::kComp2Ratio,      fxr::kComp2ReductionDb, fxr::kRiderFactor,
    fxr::kSibilanceOffsetDb, fxr::kSatAir,        fxr::kSatType,         fxr::kSatDrive,
    fxr::kSatMix,          fxr::kReverbSize,      fxr::kReverbDecayS,    fxr::kReverbPreDelayMs,
    fxr::kReverbLevelDb,   fxr::kReverbDamping,   fxr::kReverbLowCutHz,  fxr::kDelayNote,
    fxr::kSlapMs,          fxr::kDelayFeedback,   fxr::kDelayLevelDb,    fxr::kDelayCrossFeed,
    fxr::kDelayHighCutHz,  fxr::kDuckingDb,       fxr::kVoicesLevelDb,   fxr::kOutputOffsetDb,
};

// Grid and range of a field that a variant may move.
struct FieldRule {
    // Both limits are inclusive and belong to the rounded value. A rule is applied only when a
    // move really changes a field; the numbers written in the base tables are never rounded or
    // clamped by it.
    double grid, min, max;
};

// kDb serves as the 0.01 grid for ratios, factors, mixes and seconds too, not just for decibels.
// kUnit is for fields that hold whole numbers, such as the saturation type, the delay note and the
// filter slopes.
constexpr double kDb = 0.01, kMs = 0.1, kHz = 10.0, kUnit = 1.0;

// Indexed by recipe field, so the entries follow the column order of the FX bases: entry 0 is the
// first compressor's ratio, entry 21 the reverb level with its range of -100 to -11. A new recipe
// field needs its rule at the same position. A left-out entry at the end would still compile but
// be all zeros, and applyMove would then divide by a grid of zero.
constexpr std::array<FieldRule, kFxRecipeFloats> kRecipeRules = {{
    {kDb, 3, 30},        {kMs, 0.2, 20},     {kMs, 30, 200},     {kDb, 1.2, 16},      {kDb, 0.35, 1},
    {kDb, 2, 4},         {kDb, 1.2, 8},      {kDb, 0.8, 1.5},    {kDb, 1, 1.4},       {kDb, 1, 1.6},
    {kDb, -8, 0},        {kDb, 0, 14},       {kDb, 0, 9.6},      {kDb, 0, 12},        {kDb, 0, 0.35},
    {kUnit, 0, 2},       {kDb, 0.9, 3},      {kDb, 0.075, 0.75}, {kDb, 0.6, 1.35},    {kDb, 0.42, 6},
    {kMs, 5, 97},        {kDb, -100, -11},   {kDb, 0.35, 0.55},  {kHz, 180, 600},     {kHz, 0, 10000},
    {kUnit, 1, 6},       {kMs, 0, 110},      {kDb, 0.05, 0.53},  {kDb, -100, -14},    {kDb, 0, 0.9},
    {kHz, 0, 500},       {kHz, 2900, 6000},  {kDb, 0, 14},       {kDb, -100, -10},    {kDb, 0.8, 1},
    {kDb, -1, 0},        {kUnit, 0, 0},
}};

// The tone part of an EQ row (no range is given for it elsewhere: these are ours).
constexpr std::array<FieldRule, 13> kToneRules = {{
    {kDb, -6, 6}, {kDb, -6, 6}, {kDb, -6, 6}, {kDb, -6, 6}, {kDb, -6, 6}, {kDb, -6, 6},
    {kHz, 0, 6000}, {kHz, 0, 16000}, {kDb, 0.6, 5}, {kUnit, 0, 48}, {kHz, 0, 20000}, {kUnit, 0, 48},
    {kDb, 0, 2},
}};

// Finds the rule for an EQ float index. Tone fields look it up directly; a recipe field is first
// translated through kEqRecipeField. Field 29, for example, is entry 16 of that map, the reverb
// level, and so gets the range -100 to -11. The index must lie in 0..40, as nothing here checks
// it.
FieldRule eqFieldRule(int field) {
    if (field < eqf::kRecipeStart) return kToneRules[static_cast<size_t>(field)];
    const int r = kEqRecipeField[static_cast<size_t>(field - eqf::kRecipeStart)];
    // Taken as a copy because the next line may widen it. The shared table has to keep the
    // narrower limit that FX rows use for the same field.
    FieldRule rule = kRecipeRules[static_cast<size_t>(r)];
    // Raises the upper limit from 6000 to 10000 Hz for EQ rows alone. With the FX limit, a move on
    // an EQ base written at 8000 Hz would pull it down to 6000 even if the move was meant to raise
    // it.
    if (r == fxr::kDelayHighCutHz) rule.max = 10000;  // EQ row 1 already sets 8 kHz
    return rule;
}

// Tells which levels have an off state. The argument must be a recipe index, not an EQ float
// index: 21 is the reverb level in a recipe, but the sibilance offset in an EQ row. That is why
// buildEqPresets translates the field before it asks.
bool isReturnLevel(int recipeField) {
    return recipeField == fxr::kReverbLevelDb || recipeField == fxr::kDelayLevelDb ||
           recipeField == fxr::kVoicesLevelDb;
}

// What a move does to a field. The four differ mainly in how they treat a return that is off: Add
// and Scale leave it off, Set overwrites it without looking, and Space is the one that switches it
// on at a chosen level.
enum class Op : unsigned char {
    Add,    // value += amount
    Scale,  // value *= amount
    Set,    // value = amount
    Space,  // a return level: += amount, or the stated level when the return is off
};

// One change to one field. A variant is a short list of these, and the same list is applied to
// every base of its group, so a move has to make sense for the quietest and the strongest base
// alike.
struct Move {
    // The numbering depends on the table that holds the move: kEqVariantTable uses EQ float
    // indices, kFxVariantTable uses recipe indices. EQ moves on recipe fields therefore go through
    // eqRecipe, and an fxr constant put there directly would hit a different field.
    int field;  // EQ float (0..40) or recipe float (0..36)
    Op op;
    double amount;
    // Every Space move needs this written out. With the default of 0 dB, a return that is off
    // would be woken at 0 and then clamped to the loudest level its range allows, for instance -11
    // for the reverb.
    double stated = 0.0;  // Space only
};

// Six is what vornStep needs, the longest list in the tables. A longer list does not compile until
// this is raised.
inline constexpr int kMaxMoves = 6;

// A named set of moves. The anchor of a group is a variant with no moves, so its rows carry the
// base recipe exactly as written.
struct Variant {
    // Holds the name, the second half of the description and a flag that is true for the anchor.
    // Each group in the two tables has one entry with the flag set, and that entry also has a move
    // count of 0.
    PresetVariantInfo info;
    std::array<Move, kMaxMoves> moves;
    // Written by hand and used as the loop limit by the builders and by groupMoves, so it must
    // equal the number of moves listed. If it is too small, the last moves are silently skipped.
    // If it is too large, the empty entries leave the values alone, being an Add of 0 on field 0,
    // but groupMoves then reports field 0 as moved.
    int moveCount;
};

// The reverse of kEqRecipeField: it takes a recipe index and returns the place of that field in an
// EQ row. The reverb decay is entry 14 of the map, so the result is 13 + 14 = 27. Being constexpr,
// the linear search costs nothing at run time when the variant table is built by the compiler.
constexpr int eqRecipe(int recipeField) {
    for (int i = 0; i < 28; ++i) {
        if (kEqRecipeField[static_cast<size_t>(i)] == recipeField) return eqf::kRecipeStart + i;
    }
    // Reached for recipe fields that an EQ row does not carry, such as the plosive factor or the
    // band depths. A move must not be built from such a field, because the builder would turn -1
    // into a huge array index.
    return -1;
}

// Variants of the EQ groups, by voice type, in table order.
using namespace eqf;
// Indexed by voice type and then by row % 4, so the order of the entries has to match the order of
// the names. The anchor is entry 0 for the first two types and entry 1 for the third. Row 1 is
// "Trap Lead" with "Thick": low goes from -1 to 0.5, body from 0.5 to 2, and the low-cut factor
// from 1.15 to 1.15 * 0.85 = 0.9775, which is stored as 0.98.
constexpr std::array<std::array<Variant, kEqVariants>, 3> kEqVariantTable = {{
    {{
        {{"Clean", "Clean: the recipe as designed.", true}, {}, 0},
        {{"Thick", "Thick: more low and body, a lower low cut.", false},
         {{{kLowDb, Op::Add, 1.5}, {kBodyDb, Op::Add, 1.5}, {kLowCutFactor, Op::Scale, 0.85}}}, 3},
        {{"Crisp", "Crisp: more presence and air.", false},
         {{{kPresenceDb, Op::Add, 1.5}, {kAirDb, Op::Add, 2.0}}}, 2},
        {{"Spacey", "Spacey: a louder, longer reverb and a louder echo.", false},
         {{{eqRecipe(fxr::kReverbLevelDb), Op::Space, 6.0, -20.0},
           {eqRecipe(fxr::kDelayLevelDb), Op::Space, 5.0, -24.0},
           {eqRecipe(fxr::kReverbDecayS), Op::Scale, 1.4}}}, 3},
    }},
    {{
        {{"Clean", "Clean: the recipe as designed.", true}, {}, 0},
        {{"Silky", "Silky: softer presence, a touch more air, more de-essing.", false},
         {{{kPresenceDb, Op::Add, -1.0}, {kAirDb, Op::Add, 0.5},
           {eqRecipe(fxr::kSibilanceOffsetDb), Op::Add, -1.5}}}, 3},
        {{"Bright", "Bright: more presence and air.", false},
         {{{kPresenceDb, Op::Add, 1.5}, {kAirDb, Op::Add, 1.5}}}, 2},
        {{"Airy", "Airy: lifted air and saturation sheen, a louder, longer reverb.", false},
         {{{kAirDb, Op::Add, 2.5}, {eqRecipe(fxr::kSatAir), Op::Add, 0.08},
           {eqRecipe(fxr::kReverbLevelDb), Op::Space, 4.0, -22.0},
           {eqRecipe(fxr::kReverbDecayS), Op::Scale, 1.25}}}, 4},
    }},
    {{
        {{"Light", "Light: gentler compression and drive.", false},
         {{{eqRecipe(fxr::kComp1Ratio), Op::Scale, 0.75}, {eqRecipe(fxr::kComp1ReductionDb), Op::Scale, 0.6},
           {eqRecipe(fxr::kComp2ReductionDb), Op::Scale, 0.7}, {eqRecipe(fxr::kSatDrive), Op::Scale, 0.85},
           {eqRecipe(fxr::kSatMix), Op::Scale, 0.7}}}, 5},
        {{"Medium", "Medium: the recipe as designed.", true}, {}, 0},
        {{"Heavy", "Heavy: harder compression and more drive.", false},
         {{{eqRecipe(fxr::kComp1Ratio), Op::Scale, 1.5}, {eqRecipe(fxr::kComp1ReductionDb), Op::Scale, 1.4},
           {eqRecipe(fxr::kComp2ReductionDb), Op::Scale, 1.3}, {eqRecipe(fxr::kSatDrive), Op::Scale, 1.25},
           {eqRecipe(fxr::kSatMix), Op::Scale, 1.3}}}, 5},
        {{"Wet", "Wet: a louder, longer reverb and a louder echo.", false},
         {{{eqRecipe(fxr::kReverbLevelDb), Op::Space, 6.0, -20.0},
           {eqRecipe(fxr::kDelayLevelDb), Op::Space, 5.0, -24.0},
           {eqRecipe(fxr::kReverbDecayS), Op::Scale, 1.4}}}, 3},
    }},
}};

// One strength step of the problem-voice fixes: deeper de-essing, deeper top and dynamic bands, firmer
// plosive guard and expander.
constexpr Variant vornStep(const char* name, const char* sentence, int s) {
    // The amounts grow in a straight line with s and start from the base each time; the steps do
    // not build on one another. "Hard S" at s = 4 goes from -2.25 to -7.25 dB sibilance offset and
    // from 4.5 to 10.5 dB top band. The factors can meet their limits: "Proximity Boom" has a
    // plosive factor of 1.2, and 1.2 * 1.48 = 1.776 is held at 1.6.
    return {{name, sentence, false},
            {{{fxr::kSibilanceOffsetDb, Op::Add, -1.25 * s}, {fxr::kTopBandDepthDb, Op::Add, 1.5 * s},
              {fxr::kDynamic2DepthDb, Op::Add, 0.9 * s}, {fxr::kDynamic1DepthDb, Op::Add, 1.2 * s},
              {fxr::kPlosiveFactor, Op::Scale, 1.0 + 0.12 * s}, {fxr::kExpanderFactor, Op::Scale, 1.0 + 0.08 * s}}},
            6};
}

// Shared by the Lead and Hook categories, so an edit changes both. Its level moves are plain Adds,
// which keep an off return off. "Night Drive" goes from -21 to -25 dB reverb and from -24 to -28
// dB echo, and its decay from 2 s to 1.7 s.
constexpr Variant kLeadTight = {{"Tight", "Tight: slightly quieter, shorter returns.", false},
                                {{{fxr::kReverbLevelDb, Op::Add, -4.0}, {fxr::kDelayLevelDb, Op::Add, -4.0},
                                  {fxr::kReverbDecayS, Op::Scale, 0.85}}}, 3};
// The width is Set, not added to, so that every base ends at 1 whatever it started from. "Raspy
// Storyteller" goes from -26 to -22 dB and from 0.85 to 1, while "Double-Track Bars" already has
// full width and keeps its value.
constexpr Variant kLeadWide = {{"Wide", "Wide: louder doubling voices at full width.", false},
                               {{{fxr::kVoicesLevelDb, Op::Add, 4.0}, {fxr::kVoicesWidth, Op::Set, 1.0}}}, 2};
// The second number of a Space move counts only when the return is off; otherwise the first is
// added. "Background Oohs" goes from -16 to -11 dB reverb and "Vox Throw FX" from -18 to -14 dB
// echo. Both land exactly on the upper limits, so larger amounts here would be cut off for these
// bases.
constexpr Variant kLeadWet = {{"Wet", "Wet: a louder, longer reverb and a louder echo.", false},
                              {{{fxr::kReverbLevelDb, Op::Space, 5.0, -20.0},
                                {fxr::kDelayLevelDb, Op::Space, 4.0, -22.0},
                                {fxr::kReverbDecayS, Op::Scale, 1.3}}}, 3};
// The anchor for both Lead and Hook. It stands third in the one group and second in the other, so
// code that looks for the unchanged recipe must use the flag and not a fixed position.
constexpr Variant kClassic = {{"Classic", "Classic: the recipe as designed.", true}, {}, 0};

// Indexed by category and then by row % 5, in the order of the names. The anchor sits at entry 0,
// 2, 1, 1, 0 and 1 of the six groups. Strong moves lean on the clamp: "All Buttons" under "Slam"
// would reach a ratio of 20 * 2.5 = 50 and 24 dB of reduction, and is stored with 30 and 16.
// "Vintage Plate" under "Drenched" goes from -22 to -14 dB reverb, and its missing echo comes in
// at -20.
constexpr std::array<std::array<Variant, kFxVariants>, 6> kFxVariantTable = {{
    {{
        {{"Light", "Light: the recipe as designed.", true}, {}, 0},
        vornStep("Firm", "Firm: one step more de-essing, band depth and plosive control.", 1),
        vornStep("Heavy", "Heavy: two steps more de-essing, band depth and plosive control.", 2),
        vornStep("Extreme", "Extreme: three steps more de-essing, band depth and plosive control.", 3),
        vornStep("Max", "Max: four steps more de-essing, band depth and plosive control.", 4),
    }},
    {{
        {{"Dry", "Dry: quieter, shorter returns and quieter voices.", false},
         {{{fxr::kReverbLevelDb, Op::Add, -8.0}, {fxr::kDelayLevelDb, Op::Add, -8.0},
           {fxr::kReverbDecayS, Op::Scale, 0.7}, {fxr::kVoicesLevelDb, Op::Add, -6.0}}}, 4},
        kLeadTight,
        kClassic,
        kLeadWide,
        kLeadWet,
    }},
    {{
        kLeadTight,
        kClassic,
        kLeadWide,
        {{"Huge", "Huge: loud voices at full width and a bigger reverb.", false},
         {{{fxr::kVoicesLevelDb, Op::Add, 6.0}, {fxr::kVoicesWidth, Op::Set, 1.0},
           {fxr::kReverbLevelDb, Op::Add, 3.0}, {fxr::kReverbDecayS, Op::Scale, 1.2}}}, 4},
        kLeadWet,
    }},
    {{
        {{"Light", "Light: a lower ratio and less reduction.", false},
         {{{fxr::kComp1Ratio, Op::Scale, 0.75}, {fxr::kComp1ReductionDb, Op::Scale, 0.6},
           {fxr::kComp2ReductionDb, Op::Scale, 0.7}}}, 3},
        {{"Medium", "Medium: the recipe as designed.", true}, {}, 0},
        {{"Heavy", "Heavy: higher ratios and more reduction on both stages.", false},
         {{{fxr::kComp1Ratio, Op::Scale, 1.5}, {fxr::kComp1ReductionDb, Op::Scale, 1.4},
           {fxr::kComp2Ratio, Op::Add, 0.5}, {fxr::kComp2ReductionDb, Op::Scale, 1.3}}}, 4},
        {{"Parallel", "Parallel: a harder compressor mixed in at half.", false},
         {{{fxr::kComp1Ratio, Op::Scale, 2.0}, {fxr::kComp1ReductionDb, Op::Scale, 1.8},
           {fxr::kComp1Mix, Op::Set, 0.5}}}, 3},
        {{"Slam", "Slam: a very high ratio, a fast attack and deep reduction on both stages.", false},
         {{{fxr::kComp1Ratio, Op::Scale, 2.5}, {fxr::kComp1AttackMs, Op::Scale, 0.5},
           {fxr::kComp1ReductionDb, Op::Scale, 2.0}, {fxr::kComp2Ratio, Op::Set, 4.0},
           {fxr::kComp2ReductionDb, Op::Scale, 1.6}}}, 5},
    }},
    {{
        {{"Short", "Short: the recipe as designed.", true}, {}, 0},
        {{"Medium", "Medium: a longer, larger reverb with more pre-delay.", false},
         {{{fxr::kReverbDecayS, Op::Scale, 1.6}, {fxr::kReverbPreDelayMs, Op::Add, 10.0},
           {fxr::kReverbSize, Op::Add, 0.1}}}, 3},
        {{"Long", "Long: a much longer, larger reverb with late pre-delay.", false},
         {{{fxr::kReverbDecayS, Op::Scale, 2.5}, {fxr::kReverbPreDelayMs, Op::Add, 25.0},
           {fxr::kReverbSize, Op::Add, 0.25}}}, 3},
        {{"Ducked", "Ducked: the returns duck 6 dB more under the voice and sit a little louder.", false},
         {{{fxr::kDuckingDb, Op::Add, 6.0}, {fxr::kReverbLevelDb, Op::Add, 2.0},
           {fxr::kDelayLevelDb, Op::Add, 2.0}}}, 3},
        {{"Drenched", "Drenched: loud, long returns.", false},
         {{{fxr::kReverbLevelDb, Op::Space, 8.0, -16.0}, {fxr::kDelayLevelDb, Op::Space, 6.0, -20.0},
           {fxr::kReverbDecayS, Op::Scale, 2.0}}}, 3},
    }},
    {{
        {{"Subtle", "Subtle: lighter drive, less mix.", false},
         {{{fxr::kSatDrive, Op::Scale, 0.7}, {fxr::kSatMix, Op::Scale, 0.5}}}, 2},
        {{"Medium", "Medium: the recipe as designed.", true}, {}, 0},
        {{"Driven", "Driven: more drive and mix.", false},
         {{{fxr::kSatDrive, Op::Scale, 1.5}, {fxr::kSatMix, Op::Scale, 1.4}}}, 2},
        {{"Crushed", "Crushed: grit saturation, heavy drive and mix.", false},
         {{{fxr::kSatType, Op::Set, 2.0}, {fxr::kSatDrive, Op::Scale, 2.2}, {fxr::kSatMix, Op::Scale, 2.0}}}, 3},
        {{"Vintage", "Vintage: tape saturation, less air, a little more drive and mix.", false},
         {{{fxr::kSatType, Op::Set, 1.0}, {fxr::kSatAir, Op::Add, -0.05}, {fxr::kSatDrive, Op::Scale, 1.2},
           {fxr::kSatMix, Op::Scale, 1.2}}}, 4},
    }},
}};

// Returns the new value of one field and changes nothing itself; the caller stores the result. The
// steps are: apply the operation, return early if nothing changed, round to the grid, clamp to the
// range. Both builders use it, so EQ and FX rows follow the same rules.
float applyMove(float value, const Move& move, const FieldRule& rule, bool returnLevel) {
    // Widening a float to double is exact, so the comparison further down can tell a real change
    // from none, and the arithmetic adds no float rounding of its own before the value is put on
    // the grid.
    const double v = value;
    // Without this test an ordinary Add would bring back a return that the base leaves out.
    // "Ducked" adds 2 dB to the echo, and -100 + 2 = -98 would no longer count as off. The flag
    // matters because a low number means off only for the three return levels.
    const bool off = returnLevel && v <= kReturnOffDb;
    double out = v;
    switch (move.op) {
        case Op::Add: out = off ? v : v + move.amount; break;
        // The guard is needed here as well, since scaling a negative level by less than 1 makes it
        // louder: -100 * 0.7 would give -70. For the same reason the tables change levels by
        // adding and keep Scale for ratios, reductions, times and the like.
        case Op::Scale: out = off ? v : v * move.amount; break;
        // Ignores both the old value and the off state. The tables use it where a variant wants
        // one fixed result for all bases, such as a mix of 0.5 or a given saturation type.
        case Op::Set: out = move.amount; break;
        // "Dry Upfront" has both its returns at -100, so under "Wet" the reverb becomes -20 dB and
        // the echo -24 dB. A base with a reverb at -24 dB gets -18 from the same move. The stated
        // level still passes through the rounding and the clamp below.
        case Op::Space: out = off ? move.stated : v + move.amount; break;
    }
    // The exact comparison is intended: it catches an off return, a Set to the value already there
    // and a Scale of zero. Returning the original float skips the rounding and the clamp, so a
    // written value that lies between grid steps or outside the range is not altered by a move
    // that does nothing.
    if (out == v) return value;  // an untouched field keeps its written value
    // std::round sends halves away from zero. A low-cut factor of 0.9775 is 97.75 steps of 0.01,
    // which becomes 98 steps and so 0.98.
    out = std::round(out / rule.grid) * rule.grid;
    // Clamping comes after rounding so that a limit between two grid steps is kept exactly: the
    // lower limit of the saturation mix is 0.075, which the 0.01 grid cannot hold. "Slowed Reverb"
    // under "Wet" shows the upper side: 5 s * 1.4 = 7 is held at 6, and -14 + 6 = -8 dB is held at
    // -11.
    out = out < rule.min ? rule.min : (out > rule.max ? rule.max : out);
    return static_cast<float>(out);
}

std::array<EqPreset, kPresetCount> buildEqPresets() {
    std::array<EqPreset, kPresetCount> rows{};
    for (int row = 0; row < kPresetCount; ++row) {
        // Integer division gives four neighbouring rows the same base, and the remainder used
        // below picks the variant. Both depend on the variants of a base being stored next to each
        // other.
        const EqBase& base = kEqBases[static_cast<size_t>(row / kEqVariants)];
        // The voice type is worked out from the row number and is not stored with the base, so a
        // base placed in the wrong run of 25 would get the wrong group's variants and label.
        const int group = eqVoiceType(row);
        const Variant& variant = kEqVariantTable[static_cast<size_t>(group)][static_cast<size_t>(row % kEqVariants)];
        EqPreset& p = rows[static_cast<size_t>(row)];
        // The full row name comes from the name table, so that the text shown for a choice and the
        // name in its row have a single source.
        p.name = eqPresetNames[static_cast<size_t>(row)];
        // The two sentences are kept apart and joined only when a description is asked for, so the
        // 300 rows need no string of their own.
        p.baseSentence = base.sentence;
        p.variantSentence = variant.info.sentence;
        p.voiceType = group;
        // The base is copied in full before any move runs, because the moves read the current
        // value of a field and write the result back over it.
        for (size_t i = 0; i < base.tone.size(); ++i) p.floats[i] = base.tone[i];
        for (size_t i = 0; i < base.recipe.size(); ++i) p.floats[eqf::kRecipeStart + i] = base.recipe[i];
        // Moves run in the order written. No variant in the tables moves the same field twice; if
        // one did, the second move would start from the rounded and clamped result of the first.
        for (int m = 0; m < variant.moveCount; ++m) {
            const Move& move = variant.moves[static_cast<size_t>(m)];
            // The index is compared first because a tone field would make the subtraction negative
            // and the cast to size_t would turn that into a huge index. Tone fields have no off
            // state, so false is the right answer for them.
            const bool ret = move.field >= eqf::kRecipeStart &&
                             isReturnLevel(kEqRecipeField[static_cast<size_t>(move.field - eqf::kRecipeStart)]);
            // A reference into the row, so that the assignment on the next line updates the preset
            // in place.
            float& f = p.floats[static_cast<size_t>(move.field)];
            f = applyMove(f, move, eqFieldRule(move.field), ret);
        }
    }
    return rows;
}

// Builds all FX rows in the same way as the EQ rows, but without any translation of indices, since
// bases, moves and rules all use recipe positions. Row 219 is base 43 ("Quarter Throw") with
// variant 4 ("Drenched"): the reverb goes from -26 to -18 dB, the echo from -20 to -14 and the
// decay from 1.2 s to 2.4 s.
std::array<FxPreset, kPresetCount> buildFxPresets() {
    std::array<FxPreset, kPresetCount> rows{};
    for (int row = 0; row < kPresetCount; ++row) {
        const FxBase& base = kFxBases[static_cast<size_t>(row / kFxVariants)];
        // Ten bases with five variants make the 50 rows of a category, which is why the row number
        // is enough to choose the group of variants.
        const int group = fxCategory(row);
        const Variant& variant = kFxVariantTable[static_cast<size_t>(group)][static_cast<size_t>(row % kFxVariants)];
        FxPreset& p = rows[static_cast<size_t>(row)];
        p.name = fxPresetNames[static_cast<size_t>(row)];
        p.baseSentence = base.sentence;
        p.variantSentence = variant.info.sentence;
        p.category = group;
        // Copies the base, so the moves below work on the row's own floats and the next variant of
        // the same base starts from the written numbers again.
        p.recipe = base.recipe;
        for (int m = 0; m < variant.moveCount; ++m) {
            const Move& move = variant.moves[static_cast<size_t>(m)];
            float& f = p.recipe[static_cast<size_t>(move.field)];
            // One index serves the value, its rule and the off test. A field added to the recipe
            // therefore needs its rule at the same position in kRecipeRules before a variant may
            // move it.
            f = applyMove(f, move, kRecipeRules[static_cast<size_t>(move.field)], isReturnLevel(move.field));
        }
    }
    return rows;
}

// A template because EQ groups have four variants and FX groups five. It answers whether at least
// one variant of the group names the field; it does not look at the bases, so the answer is also
// true where the move leaves a given base unchanged.
template <size_t N>
bool groupMoves(const std::array<Variant, N>& variants, int field) {
    for (const Variant& v : variants) {
        // Stops at moveCount because the unused entries of the array hold field 0, which would
        // otherwise be reported as moved for nearly every group.
        for (int m = 0; m < v.moveCount; ++m) {
            if (v.moves[static_cast<size_t>(m)].field == field) return true;
        }
    }
    return false;
}

// Works for both preset types, since it needs nothing but their two sentence members. For the
// first row of "Quarter Throw" it gives "Quarter throw: a loud quarter echo over a small plate.
// Short: the recipe as designed."
template <typename Row>
std::string joinDescription(const Row& row) {
    // Starting from a std::string makes a copy that can grow, and leaves the sentences in the
    // tables as they are.
    std::string s = row.baseSentence;
    s += ' ';
    s += row.variantSentence;
    return s;
}

}  // namespace

// Made once when the library loads (the name tables they point into are constant-initialised).
const std::array<EqPreset, kPresetCount> eqPresets = buildEqPresets();
// Filled by a run-time call during static initialisation, after eqPresets, which stands before it
// in the same source file. The order against other source files is not fixed by the language, so
// their own static initialisers must not read these rows.
const std::array<FxPreset, kPresetCount> fxPresets = buildFxPresets();

// Takes the value of the host parameter, which counts from 1, and not a table row. Choice 0 is
// "None" and gives a null pointer, as does anything below 0 or above 300, so a caller has to test
// the result. Choice 1 is element 0 and choice 300 is element 299.
const EqPreset* eqPresetRow(int row) noexcept {
    return row >= 1 && row <= kPresetCount ? &eqPresets[static_cast<size_t>(row - 1)] : nullptr;
}

const FxPreset* fxPresetRow(int row) noexcept {
    // The range is tested before 1 is subtracted, so choice 0 cannot turn into index -1. Choice
    // 216 gives element 215, the "Short" version of "Quarter Throw". The pointer refers to the
    // static table; the caller does not own it, and it stays usable as long as the table does.
    return row >= 1 && row <= kPresetCount ? &fxPresets[static_cast<size_t>(row - 1)] : nullptr;
}

// Turns an EQ preset into the same recipe form that FX presets use, so that both can be handled
// alike from there on. The tone floats 0..12 are not part of the result and must be read from the
// preset itself. The map fills 28 fields and the assignments after it fill the other nine, which
// makes up all 37.
FxRecipe eqPresetRecipe(const EqPreset& preset) noexcept {
    FxRecipe r{};
    for (size_t i = 0; i < kEqRecipeField.size(); ++i) {
        // Spreads the packed floats out to their recipe positions. Entry 16 of the map, for
        // example, takes float 29 of the row to the reverb level. The variant's moves are already
        // contained in these floats, so nothing is rounded or clamped again here.
        r[static_cast<size_t>(kEqRecipeField[i])] = preset.floats[eqf::kRecipeStart + i];
    }
    // What an EQ row does not carry: neutral factors, no band depths, the reverb high cut chosen by size,
    // a 350 Hz delay low cut and full-width voices.
    r[fxr::kExpanderFactor] = 1.0f;
    // Has to be set explicitly, because the zero from the initialiser lies outside the range of 1
    // to 1.6 that this factor has in the FX rules. The same goes for the expander factor above,
    // whose range also starts at 1.
    r[fxr::kPlosiveFactor] = 1.0f;
    // This zero and the ones for the other two bands repeat what the initialiser gave. Writing
    // them out keeps the list of fields that an EQ row does not carry complete.
    r[fxr::kTopBandDepthDb] = 0.0f;
    r[fxr::kDynamic2DepthDb] = 0.0f;
    r[fxr::kDynamic1DepthDb] = 0.0f;
    r[fxr::kReverbHighCutHz] = 0.0f;
    // Not zero, unlike the reverb high cut above, so this field cannot be left to the initialiser.
    // The value lies inside the 0 to 500 Hz range that the FX rules give the same field.
    r[fxr::kDelayLowCutHz] = 350.0f;
    // The upper end of the 0.8 to 1 range. It is set even when the voices are off at -100 dB, so
    // the width does not depend on whether the preset uses them.
    r[fxr::kVoicesWidth] = 1.0f;
    r[fxr::kUnused] = 0.0f;
    return r;
}

// The two public overloads are thin wrappers, needed because the shared template lives in the
// unnamed namespace and cannot be called from other source files. Each call builds a new string.
std::string presetDescription(const EqPreset& preset) {
    return joinDescription(preset);
}

std::string presetDescription(const FxPreset& preset) {
    return joinDescription(preset);
}

// Takes a base index that counts from 0, unlike eqPresetRow, whose choices count from 1. The base
// of choice c is (c - 1) / 4, so choice 261 belongs to base 65, "Telephone". An index outside the
// table gives a null pointer.
const char* eqBaseName(int base) noexcept {
    return base >= 0 && base < kEqBaseCount ? kEqBases[static_cast<size_t>(base)].name : nullptr;
}

// As for the EQ bases, but with five rows to a base: choice 216 belongs to base (216 - 1) / 5 =
// 43, "Quarter Throw". Here too the index counts from 0 and a null pointer marks one outside the
// table.
const char* fxBaseName(int base) noexcept {
    return base >= 0 && base < kFxBaseCount ? kFxBases[static_cast<size_t>(base)].name : nullptr;
}

// Returns a reference into the constant table, so it stays valid for the whole run. There is no
// way to report a bad index: the caller must keep the voice type in 0..2 and the variant in 0..3,
// for instance by deriving both from a checked row.
const PresetVariantInfo& eqVariantInfo(int voiceType, int variant) noexcept {
    return kEqVariantTable[static_cast<size_t>(voiceType)][static_cast<size_t>(variant)].info;
}

// The same contract with a category in 0..5 and a variant in 0..4. The row behind choice 216 is
// 215, which gives category 215 / 50 = 4 and variant 215 % 5 = 0.
const PresetVariantInfo& fxVariantInfo(int category, int variant) noexcept {
    return kFxVariantTable[static_cast<size_t>(category)][static_cast<size_t>(variant)].info;
}

// The field is an EQ float index from 0 to 40, as in the moves of that table. Voice type 2 changes
// only compression, saturation and return fields, so for it the answer is false for all tone
// fields. The voice type itself must be in 0..2.
bool eqGroupMovesField(int voiceType, int field) noexcept {
    return groupMoves(kEqVariantTable[static_cast<size_t>(voiceType)], field);
}

// The field here is a recipe index from 0 to 36, so the two functions cannot share an argument.
// The voices width gives true for categories 1 and 2, through "Wide" and "Huge", and false for the
// other four. The category must be in 0..5.
bool fxGroupMovesField(int category, int field) noexcept {
    return groupMoves(kFxVariantTable[static_cast<size_t>(category)], field);
}

}  // namespace qm
