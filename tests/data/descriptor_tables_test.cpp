// Consistency of the constant tables: the descriptor rows against the id order hosts and saved states
// depend on, their ranges and kinds, and the preset name tables against known rows.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "data/ParameterDescriptors.h"
#include "data/PresetNames.h"
#include "data/RoomPresets.h"

namespace {

using qm::DescriptorKind;
using qm::parameterDescriptors;

// Ids in row order, written down separately from the rows themselves.
const char* const kExpectedIds[qm::kDescriptorCount] = {
    "suite_on",      "gate_on",      "gate_auto",    "gate_thr",      "gate_margin",  "gate_range",   "gate_ratio",
    "gate_att",      "gate_hold",    "gate_rel",     "gate_hyst",     "gate_look",    "gate_schp",    "gate_sclp",
    "mic_on",        "mic_gain",     "mic_hpf",      "mic_prox",      "mic_mud",      "mic_pres",     "mic_air",
    "comp_on",       "comp_model",   "comp_thr",     "comp_ratio",    "comp_att",     "comp_rel",     "comp_autorel",
    "comp_knee",     "comp_makeup",  "comp_automk",  "comp_mix",      "comp_det",     "comp_schp",    "comp_scemph",
    "comp_range",    "comp_color",   "comp_preset",  "comp_fit",      "smooth_on",    "smooth_depth", "smooth_focus",
    "smooth_speed",  "smooth_lo",    "smooth_hi",    "smooth_tilt",   "smooth_mix",   "smooth_delta", "soft_on",
    "soft_amount",   "soft_focus",   "soft_trans",   "soft_warm",     "soft_air",     "soft_mix",     "dbl_on",
    "dbl_voices",    "dbl_detune",   "dbl_delay",    "dbl_var",       "dbl_width",    "dbl_lo",       "dbl_hi",
    "dbl_mix",       "cho_on",       "cho_mode",     "cho_rate",      "cho_depth",    "cho_delay",    "cho_fb",
    "cho_width",     "cho_lo",       "cho_hi",       "cho_mix",       "wid_on",       "wid_detune",   "wid_delay",
    "wid_offset",    "wid_width",    "wid_mono",     "wid_lo",        "wid_hi",       "wid_mix",      "room_on",
    "room_type",     "room_size",    "room_decay",   "room_pre",      "room_early",   "room_diff",    "room_damp",
    "room_dampf",    "room_bass",    "room_mod",     "room_lo",       "room_hi",      "room_width",   "room_duck",
    "room_mix",      "lim_on",       "lim_auto",     "lim_amount",    "lim_thr",      "lim_ceil",     "lim_rel",
    "lim_autorel",   "lim_makeup",   "lim_knee",     "lim_tp",        "vfx_on",       "vfx_len",      "tape_on",
    "tape_time",     "tape_curve",   "tape_start",   "tape_steps",    "stut_on",      "stut_div",     "stut_gate",
    "stut_decay",    "stut_mix",     "stut_steps",   "alp_on",        "alp_shape",    "alp_rate",     "alp_from",
    "alp_to",        "alp_res",      "alp_steps",    "ahp_on",        "ahp_shape",    "ahp_rate",     "ahp_from",
    "ahp_to",        "ahp_res",      "ahp_steps",    "fade_on",       "fade_shape",   "fade_rate",    "fade_depth",
    "fade_steps",    "pan_on",       "pan_sig",      "pan_rate",      "pan_shape",    "pan_depth",    "pan_phase",
    "pan_smooth",    "pan_steps",    "hiss_on",      "hiss_auto",     "hiss_depth",   "hiss_sens",    "hiss_rel",
    "hiss_floor",    "hiss_from",    "master_on",    "master_target", "master_lufs",  "master_ceil",  "master_tone",
    "master_tonea",  "master_dyn",   "master_dyna",  "master_low",    "master_width", "master_harsh", "master_glue",
    "master_gluea",  "master_limit", "master_trim",  "room_preset",   "tune_on",      "tune_key",     "tune_scale",
    "tune_amount",   "tune_speed",   "tune_shift",   "tune_range",    "mb_on",        "mb_auto",      "mb_bands",
    "mb_model",      "mb_amount",    "mb_ratio",     "mb_attack",     "mb_release",   "mb_knee",      "mb_makeup",
    "mb_mix",        "mb_low",       "mb_high",      "mb_range",      "mb_trim1",     "mb_trim2",     "mb_trim3",
    "mb_trim4",      "mb_trim5",     "mb_trim6",     "mb_trim7",      "mb_trim8",     "mb_trim9",     "mb_trim10",
    "mb_trim11",     "mb_trim12",    "mb_trim13",    "mb_trim14",     "mb_trim15",    "mb_trim16",    "mb_thr1",
    "mb_thr2",       "mb_thr3",      "mb_thr4",      "mb_thr5",       "mb_thr6",      "mb_thr7",      "mb_thr8",
    "mb_thr9",       "mb_thr10",     "mb_thr11",     "mb_thr12",      "mb_thr13",     "mb_thr14",     "mb_thr15",
    "mb_thr16",      "de_on",        "de_auto",      "de_freq",       "de_thr",       "de_sens",      "de_range",
    "de_ratio",      "de_mode",      "de_listen",    "lev_on",        "lev_auto",     "lev_target",   "lev_range",
    "lev_speed",     "lev_gate",     "lev_amount",   "sat_on",        "sat_auto",     "sat_type",     "sat_drive",
    "sat_amount",    "sat_mix",      "sat_air",      "bal_on",        "bal_manual",   "bal_target",   "bal_amount",
    "bal_speed",     "bal_max",      "bal_off1",     "bal_off2",      "bal_off3",     "bal_off4",     "bal_off5",
    "bal_off6",      "bal_off7",     "bal_off8",     "bal_off9",      "bal_off10",    "bal_off11",    "bal_off12",
    "bal_off13",     "bal_off14",    "bal_off15",    "bal_off16",     "ch_trim_man",  "ch_trim",      "ch_clean_man",
    "ch_exp_thr",    "ch_exp_range", "ch_rider_man", "ch_rider_rng",  "ch_rider_spd", "ch_pop_man",   "ch_pop_range",
    "ch_c1_man",     "ch_c1_thr",    "ch_c1_ratio",  "ch_c1_att",     "ch_c1_rel",    "ch_c1_mk",     "ch_c2_man",
    "ch_c2_thr",     "ch_c2_ratio",  "ch_c2_att",    "ch_c2_rel",     "ch_c2_mix",    "ch_ds_man",    "ch_ds_freq",
    "ch_ds_thr",     "ch_ds_range",  "ch_sat_man",   "ch_sat_type",   "ch_sat_drive", "ch_sat_mix",   "ch_sat_air",
    "ch_out_man",    "ch_out_gain",  "mic_autocut",  "ctx_on",        "ctx_role",     "ctx_lev_on",   "ctx_lev_auto",
    "ctx_lev_tgt",   "ctx_lev_rng",  "ctx_lev_trim", "ctx_clr_on",    "ctx_clr_amt",  "ctx_clr_max",  "ctx_clr_spd",
    "ctx_crv_depth", "ctx_crv_duck", "ctx_crv_spd",  "ctx_crv_low",   "out_level",    "bend_on",      "bend_shape",
    "bend_depth",    "bend_time",    "bend_mix",     "bend_steps",    "de_afreq",     "bot_on",       "bot_auto",
    "bot_cut",       "bot_boom",     "bot_boom_hz",  "bot_body",      "bot_mud",      "bot_mud_hz",   "bot_even",
    "bot_warmth",    "bot_mix",      "spec_on",      "spec_res",      "spec_noise",   "spec_room",    "spec_breath",
    "spec_delta",    "intent_tone",  "intent_dens",  "intent_dist",   "order_1",      "order_2",      "order_3",
    "order_4",       "order_5",      "order_6",      "order_7",       "order_8",      "order_9",      "order_10",
    "order_11",      "order_12",     "order_13",     "order_14",      "order_15",     "order_16",     "order_17",
    "tracking",      "tune_sustain", "tune_notes",   "tune_formant",
};

// Looks a row up by id for the tests below. A missing id records a failure and falls back to row
// 0, since -1 cast to an unsigned index would point far outside the table. It uses EXPECT because
// the ASSERT macros return without a value and do not compile in a function that must return one.
const qm::ParameterDescriptor& row(const char* id) {
    const int i = qm::findDescriptor(id);
    EXPECT_GE(i, 0) << id;
    return parameterDescriptors[static_cast<std::size_t>(i < 0 ? 0 : i)];
}

// The comparison goes by position, so a row inserted in the middle shifts the ids after it and
// fails from there on. The expected array has a fixed size: too many ids do not compile, and too
// few leave null pointers at the end, which EXPECT_STREQ reports as a mismatch.
TEST(ParameterDescriptors, IdsFollowTheFixedOrder) {
    for (int i = 0; i < qm::kDescriptorCount; ++i)
        EXPECT_STREQ(parameterDescriptors[static_cast<std::size_t>(i)].id, kExpectedIds[i]) << "row " << i;
    // tune_formant is the last id listed, at 0-based position 367, so the table holds 368 rows.
    // The -1 for an unknown id is what row() tests for before it indexes.
    EXPECT_EQ(qm::findDescriptor("tune_formant"), 367);
    EXPECT_EQ(qm::findDescriptor("no_such_row"), -1);
}

// The checks that hold for any row come first; those after them depend on the row's kind. Except
// for the choice count they are EXPECT, so one bad row does not hide the next, and SCOPED_TRACE
// puts the row number and id in the message.
TEST(ParameterDescriptors, EveryRowIsWellFormed) {
    // The units a descriptor may use, matched by exact text, so a new unit has to be added here as
    // well. ":" and ":1" are separate entries: de_ratio uses the first and gate_ratio the second.
    const std::set<std::string> units = {"",  "dB", "%",  "Hz", "ms",  "s",    ":",    ":1",
                                         "x", "ct", "st", "Q",  "deg", "dBTP", "LUFS", "LU"};
    std::set<std::string> ids;
    for (int i = 0; i < qm::kDescriptorCount; ++i) {
        const auto& d = parameterDescriptors[static_cast<std::size_t>(i)];
        SCOPED_TRACE(std::string("row ") + std::to_string(i) + " " + d.id);
        // insert gives false in second when the id is already in the set. Ids must be unique
        // because findDescriptor takes nothing but the id and can return just one row.
        EXPECT_TRUE(ids.insert(d.id).second) << "duplicate id";
        EXPECT_GT(std::strlen(d.longName), 0u);
        EXPECT_GT(std::strlen(d.shortName), 0u);
        EXPECT_GT(std::strlen(d.caption), 0u);
        EXPECT_EQ(units.count(d.unit), 1u) << "unit '" << d.unit << "'";
        // The default may sit on either limit, as in suite_on with 0, 1, 1, but the limits
        // themselves must differ, so a range has some width.
        EXPECT_LE(d.minimum, d.defaultValue);
        EXPECT_LE(d.defaultValue, d.maximum);
        EXPECT_LT(d.minimum, d.maximum);
        EXPECT_LE(d.kind, 4);
        EXPECT_EQ(d.spare, 0);
        // No dash other than '-' and no stray markup may survive in any text.
        for (const char* text : {d.longName, d.shortName, d.id, d.caption, d.unit})
            for (const char* c = text; *c != 0; ++c) EXPECT_TRUE(*c >= 0x20 && *c < 0x7f && *c != '`') << text;
        // A logarithmic scale needs a minimum above zero, because zero has no logarithm, and it is
        // limited to continuous rows. gate_ratio, from 1.2 to 20, is one of them.
        if (d.logScale) {
            EXPECT_EQ(d.descriptorKind(), DescriptorKind::kContinuous);
            EXPECT_GT(d.minimum, 0.0f);
        }
        if (d.descriptorKind() == DescriptorKind::kChoice) {
            // Both ends of the range count, hence the added 1: spec_delta runs from 0 to 5 and
            // must have 5 - 0 + 1 = 6 labels. With the count right, each whole number in the range
            // has its own label.
            ASSERT_EQ(d.choices.size(), static_cast<std::size_t>(d.maximum - d.minimum + 1.0f));
            for (const char* c : d.choices) EXPECT_GT(std::strlen(c), 0u);
        } else {
            EXPECT_TRUE(d.choices.empty());
        }
        // A switch is stored as 0 or 1, and its default may be either: suite_on starts at 1,
        // smooth_delta at 0.
        if (d.descriptorKind() == DescriptorKind::kSwitch) {
            EXPECT_EQ(d.minimum, 0.0f);
            EXPECT_EQ(d.maximum, 1.0f);
        }
        // The cast to int and back drops a fraction, so 2.5 would come back as 2 and fail. A limit
        // as large as 65535 still passes, because float holds whole numbers exactly up to 2 to the
        // 24th.
        if (d.descriptorKind() != DescriptorKind::kContinuous) {
            // Whole-numbered kinds hold whole-numbered limits and defaults.
            for (float v : {d.minimum, d.defaultValue, d.maximum})
                EXPECT_EQ(v, static_cast<float>(static_cast<int>(v)));
        }
    }
}

// The loop tests just the rows whose kind is step pattern, and would test nothing if there were
// none. Collecting their positions and comparing the whole set at the end catches both a lane that
// lost its kind and a row that gained it.
TEST(ParameterDescriptors, StepPatternRowsAreTheSevenLanes) {
    // Positions in kExpectedIds, counted from 0: tape_steps, stut_steps, alp_steps, ahp_steps,
    // fade_steps, pan_steps and bend_steps, in that order.
    const std::set<int> expected = {115, 121, 128, 135, 140, 148, 325};
    std::set<int> found;
    for (int i = 0; i < qm::kDescriptorCount; ++i) {
        const auto& d = parameterDescriptors[static_cast<std::size_t>(i)];
        if (d.descriptorKind() != DescriptorKind::kStepPattern) continue;
        found.insert(i);
        EXPECT_EQ(d.minimum, 0.0f);
        // 65535 is 2 to the 16th minus 1, so the range covers the values of a sixteen-bit pattern,
        // from no bits set to all of them.
        EXPECT_EQ(d.maximum, 65535.0f);
        EXPECT_EQ(d.defaultValue, 0.0f);
        EXPECT_FALSE(d.automatable) << d.id;
    }
    EXPECT_EQ(found, expected);
}

// Rows whose values the rest of the plug-in leans on, one per shape of source table.
TEST(ParameterDescriptors, KnownRows) {
    // The three numbers stand in the order minimum, default, maximum, with the default in the
    // middle: gate_thr runs from -90 to 0 and starts at -50.
    struct Case {
        const char* id;
        DescriptorKind kind;
        float minimum, defaultValue, maximum;
        bool logScale, automatable;
        const char* unit;
    };
    // For the preset selectors, value k stands for row k counted from 1, which leaves 0 without a
    // row: comp_preset runs from 0 to 300 for 300 presets. tune_notes ends at 4095, which is 2 to
    // the 12th minus 1.
    const Case cases[] = {
        {"suite_on", DescriptorKind::kSwitch, 0, 1, 1, false, true, ""},
        {"gate_thr", DescriptorKind::kContinuous, -90, -50, 0, false, true, "dB"},
        {"gate_ratio", DescriptorKind::kContinuous, 1.2f, 4, 20, true, true, ":1"},
        {"comp_att", DescriptorKind::kContinuous, 0.02f, 5, 200, true, true, "ms"},
        {"comp_preset", DescriptorKind::kInteger, 0, 0, 300, false, false, ""},
        {"comp_fit", DescriptorKind::kSwitch, 0, 1, 1, false, false, ""},
        {"smooth_delta", DescriptorKind::kSwitch, 0, 0, 1, false, false, ""},
        {"dbl_voices", DescriptorKind::kInteger, 1, 2, 4, false, true, ""},
        {"cho_fb", DescriptorKind::kContinuous, -70, 0, 70, false, true, "%"},
        {"room_decay", DescriptorKind::kContinuous, 0.1f, 0.7f, 8, true, true, "s"},
        {"lim_thr", DescriptorKind::kContinuous, -30, -6, 0, false, true, "dB"},
        {"pan_phase", DescriptorKind::kContinuous, 0, 0, 360, false, true, "deg"},
        {"master_lufs", DescriptorKind::kContinuous, -24, -14, -6, false, true, "LUFS"},
        {"room_preset", DescriptorKind::kInteger, 0, 0, 25, false, false, ""},
        {"tune_shift", DescriptorKind::kInteger, -12, 0, 12, false, true, "st"},
        {"mb_trim16", DescriptorKind::kContinuous, -12, 0, 12, false, true, "dB"},
        {"mb_thr1", DescriptorKind::kContinuous, -60, -24, 0, false, true, "dB"},
        {"de_listen", DescriptorKind::kSwitch, 0, 0, 1, false, false, ""},
        {"de_ratio", DescriptorKind::kContinuous, 1.5f, 5, 20, true, true, ":"},
        {"sat_drive", DescriptorKind::kContinuous, 0.2f, 1, 6, true, true, "x"},
        {"bal_off9", DescriptorKind::kContinuous, -12, 0, 12, false, true, "dB"},
        {"ch_sat_drive", DescriptorKind::kContinuous, 0.2f, 1.15f, 6, true, true, "x"},
        {"spec_delta", DescriptorKind::kChoice, 0, 0, 5, false, false, ""},
        {"intent_dist", DescriptorKind::kContinuous, -100, 0, 100, false, false, ""},
        {"order_1", DescriptorKind::kInteger, 0, 1, 18, false, false, ""},
        {"tracking", DescriptorKind::kSwitch, 0, 0, 1, false, false, ""},
        {"tune_notes", DescriptorKind::kInteger, 0, 0, 4095, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // If an id is missing, row() has already recorded it and the comparisons below run against
        // row 0, so the failures that follow share that one cause.
        const auto& d = row(c.id);
        EXPECT_EQ(d.descriptorKind(), c.kind);
        EXPECT_EQ(d.minimum, c.minimum);
        EXPECT_EQ(d.defaultValue, c.defaultValue);
        EXPECT_EQ(d.maximum, c.maximum);
        EXPECT_EQ(d.logScale != 0, c.logScale);
        EXPECT_EQ(d.automatable != 0, c.automatable);
        EXPECT_STREQ(d.unit, c.unit);
    }
    EXPECT_STREQ(row("bal_off9").caption, "1.3k");
    EXPECT_STREQ(row("mb_thr16").shortName, "MB Th16");
    // Labels are found by 0-based index, and the presets store that number: the compressor preset
    // test requires model 1 for its FET 76 rows, so swapping two labels would leave those presets
    // pointing at another model.
    EXPECT_STREQ(row("comp_model").choices[1], "FET 76");
    EXPECT_STREQ(row("mb_model").choices[7], "Distress");
    EXPECT_STREQ(row("room_type").choices[2], "Studio");
    EXPECT_STREQ(row("stut_div").choices[6], "1/64");
    EXPECT_STREQ(row("ahp_rate").choices[0], "4 bars");
    EXPECT_STREQ(row("pan_shape").choices[3], "Ramp L>R");
    EXPECT_STREQ(row("tune_scale").choices[9], "Custom");
}

// The probes include the first and last index of each table and some in between. A name dropped or
// added between two probes shifts the later ones, so the next probe fails.
TEST(PresetNames, TablesHoldTheirKnownRows) {
    // Row k of each table is choice k of its host parameter; the name array is 0-based.
    EXPECT_STREQ(qm::eqPresetNames[0], "Trap Lead - Clean");
    EXPECT_STREQ(qm::eqPresetNames[200], "FET into Opto - Light");
    EXPECT_STREQ(qm::eqPresetNames[299], "Full Chain Max - Wet");
    EXPECT_STREQ(qm::fxPresetNames[0], "Hard S - Light");
    EXPECT_STREQ(qm::fxPresetNames[50], "Raspy Storyteller - Dry");
    EXPECT_STREQ(qm::fxPresetNames[200], "Vintage Plate - Short");
    EXPECT_STREQ(qm::fxPresetNames[299], "Shimmer Comp - Vintage");
    EXPECT_STREQ(qm::compPresetNames[0], "Trap Lead Tight - Light");
    EXPECT_STREQ(qm::compPresetNames[103], "76 All Buttons Mix - Mid");
    EXPECT_STREQ(qm::compPresetNames[242], "NY Crush 30 - Heavy");
    EXPECT_STREQ(qm::compPresetNames[298], "SM7B Even Out - Mid");
    EXPECT_STREQ(qm::compPresetNames[299], "SM7B Even Out - Heavy");
    // The probes look at group sizes. 99 and 100 show the EQ voice type changing after 100 rows;
    // 50 in FX category 1 and 299 in category 5 fit groups of 50; 29 in compressor category 0 and
    // 299 in category 9 fit groups of 30.
    EXPECT_EQ(qm::eqVoiceType(99), 0);
    EXPECT_EQ(qm::eqVoiceType(100), 1);
    EXPECT_EQ(qm::fxCategory(50), 1);
    EXPECT_EQ(qm::fxCategory(299), 5);
    EXPECT_EQ(qm::compCategory(29), 0);
    EXPECT_EQ(qm::compCategory(299), 9);

    // Names repeat across groups ("Drill - Clean" is both a male and a female row); within a group
    // (the prefix of the choice text) they must not.
    std::set<std::string> texts;
    // The set is captured by reference so that names pile up across the three tables. Table and
    // group go in front, which makes the last compressor row "comp9: SM7B Even Out - Heavy", so
    // equal names clash only inside one group of one table.
    const auto add = [&texts](const char* table, int group, const char* name) {
        const std::string text = std::string(table) + std::to_string(group) + ": " + name;
        // Finding " - " shows that the name has both a base and a variant part.
        EXPECT_NE(text.find(" - "), std::string::npos) << text;
        EXPECT_TRUE(texts.insert(text).second) << "duplicate " << text;
    };
    for (int r = 0; r < qm::kPresetCount; ++r) {
        const auto i = static_cast<std::size_t>(r);
        add("eq", qm::eqVoiceType(r), qm::eqPresetNames[i]);
        add("fx", qm::fxCategory(r), qm::fxPresetNames[i]);
        add("comp", qm::compCategory(r), qm::compPresetNames[i]);
    }
}

// Ties the room table to the descriptors: a preset's type must be a valid choice index of
// room_type, and its numbers must fit the ranges of the rows that receive them.
TEST(RoomPresets, TableMatchesTheRoomRows) {
    const auto& type = row("room_type");
    for (const qm::RoomPreset& p : qm::roomPresets) {
        SCOPED_TRACE(p.name);
        EXPECT_GE(p.roomType, 0);
        EXPECT_LT(p.roomType, static_cast<int>(type.choices.size()));
        // The fourteen values are written into rows 85..98 and must lie in their ranges.
        for (int k = 0; k < 14; ++k) {
            // Value k goes with row 85 + k in the fixed order: k = 0 is room_size, k = 1
            // room_decay, k = 13 room_mix at row 98. room_type is row 84 and is held in roomType
            // instead. A row inserted before 85 would break this pairing, so the 85 has to move
            // with it.
            const auto& d = parameterDescriptors[static_cast<std::size_t>(85 + k)];
            EXPECT_GE(p.values[static_cast<std::size_t>(k)], d.minimum) << d.id;
            EXPECT_LE(p.values[static_cast<std::size_t>(k)], d.maximum) << d.id;
        }
    }
    // Reading a few values of one known preset also pins the order inside the array: index 1 is
    // the decay, 2 the pre-delay and 13 the mix, matching rows 86, 87 and 98.
    const qm::RoomPreset& cathedral = qm::roomPresets[16];
    EXPECT_STREQ(cathedral.name, "Hall - Cathedral");
    EXPECT_EQ(cathedral.roomType, 5);
    EXPECT_EQ(cathedral.values[1], 5.0f);    // decay s
    EXPECT_EQ(cathedral.values[2], 60.0f);   // pre-delay ms
    EXPECT_EQ(cathedral.values[13], 30.0f);  // mix %
    // room_preset goes up to 25, so with 0 left free its top value stands for this row, index 24.
    EXPECT_STREQ(qm::roomPresets[24].name, "Whisper - Intimate");
}

}  // namespace
