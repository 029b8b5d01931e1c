// The host parameter list: its fixed order, the records made from descriptor rows, and the maps
// between host indices and descriptor rows.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "data/ParameterDescriptors.h"
#include "shell/FenoForOxl.h"
#include "shell/ParameterLayout.h"

namespace {

using oxl::HostParameter;
using qm::DescriptorKind;

// GoogleTest builds a new fixture for each test, so the plug-in starts from its constructor's
// values and no test sees changes made by another.
class ParameterListTest : public ::testing::Test {
protected:
    oxl::FenoForOxl plugin;

    // The row found is used as an index without a check, so pass ids that exist in the descriptor
    // table. A result of -1 means the row has no host parameter.
    int hostOf(const char* descriptorId) const {
        return plugin.descriptorToHost()[static_cast<std::size_t>(qm::findDescriptor(descriptorId))];
    }
    // A fatal ASSERT cannot be used in a function that returns a value, so a missing id is
    // recorded as a failure and parameter 0 stands in. That keeps the returned reference valid and
    // lets the rest of the test run.
    const HostParameter& byId(const std::string& id) const {
        const std::int32_t i = plugin.findParameter(id.c_str(), id.size());
        EXPECT_GE(i, 0) << id;
        return plugin.parameter(i < 0 ? 0 : i);
    }
};

TEST_F(ParameterListTest, FixedOrderAndUniqueIds) {
    // Fatal on a mismatch, because the anchors below index up to 505 and would read past a shorter
    // list.
    ASSERT_EQ(plugin.parameterCount(), oxl::kHostParameterCount);
    // Anchors sit mostly where one group ends and the next begins, so an inserted or removed
    // parameter shifts at least one of them. The step lanes are 16 apart: 379 + 16 = 395, and so
    // on up to the bend lane at 475, whose step 16 is 475 + 15 = 490. The twelve tune notes then
    // run from 491 to 502.
    const struct {
        int index;
        const char* id;
        const char* name;
    } anchors[] = {
        {0, "output", "Output"},
        {25, "meter_gr", "Gain Reduction"},
        {26, "eq1_on", "EQ Low Cut On"},
        {28, "eq1_freq", "EQ Low Cut Freq"},
        {29, "eq2_on", "EQ Low On"},
        {34, "eq2_dyn", "EQ Low Dynamics"},
        {65, "eq8_on", "EQ High Cut On"},
        {67, "eq8_freq", "EQ High Cut Freq"},
        {68, "s_suite_on", "Suite On"},
        {105, "s_comp_preset", "Comp Preset"},
        {218, "s_room_preset", "Room Preset"},
        {373, "s_spec_delta", "Delta"},
        {374, "s_intent_tone", "Intent Tone"},
        {376, "s_intent_dist", "Intent Distance"},
        {377, "s_tune_sustain", "Tune Sustain"},
        {378, "s_tune_formant", "Tune Formant"},
        {379, "stut_s1", "Stutter Step 1"},
        {395, "tape_s1", "Tape Stop Step 1"},
        {411, "ahp_s1", "Auto HP Step 1"},
        {427, "alp_s1", "Auto LP Step 1"},
        {443, "pan_s1", "Auto Pan Step 1"},
        {459, "fade_s1", "Auto Fade Step 1"},
        {490, "bend_s16", "Pitch Bend Step 16"},
        {491, "tune_n_c", "Tune Note C"},
        {492, "tune_n_cs", "Tune Note C#"},
        {502, "tune_n_b", "Tune Note B"},
        {503, "engine", "Engine"},
        {504, "engine_now", "Engine In Use"},
        {505, "fx_level", "Effects"},
    };
    for (const auto& a : anchors) {
        EXPECT_EQ(plugin.parameter(a.index).id, a.id) << a.index;
        EXPECT_EQ(plugin.parameter(a.index).name, a.name) << a.index;
    }
    // insert() reports false in .second when the id is already in the set. A duplicate would leave
    // a lookup by id, such as byId, with two candidates.
    std::set<std::string> ids;
    for (int i = 0; i < plugin.parameterCount(); ++i)
        EXPECT_TRUE(ids.insert(plugin.parameter(i).id).second) << plugin.parameter(i).id;
    // These accessors must agree with the anchors for "engine", "engine_now" and "fx_level"; if
    // the order changes, both places change together.
    EXPECT_EQ(plugin.engineIndex(), 503);
    EXPECT_EQ(plugin.engineNowIndex(), 504);
    EXPECT_EQ(plugin.fxLevelIndex(), 505);
}

TEST_F(ParameterListTest, DescriptorMapsAreInverse) {
    const auto& toHost = plugin.descriptorToHost();
    const auto& toDescriptor = plugin.hostToDescriptor();
    // One entry per host parameter. Fatal because the loops below index this map with host numbers
    // up to the last one.
    ASSERT_EQ(toDescriptor.size(), static_cast<std::size_t>(oxl::kHostParameterCount));
    int exposed = 0;
    // Advances only for rows that have a host parameter, so hidden rows leave no gap. With
    // "suite_on" at 68 and "tune_formant" at 378, the block holds 378 - 68 + 1 = 311 parameters.
    int expectedHost = oxl::kFirstDescriptorHost;
    for (int d = 0; d < qm::kDescriptorCount; ++d) {
        const int host = toHost[static_cast<std::size_t>(d)];
        if (host < 0) continue;
        ++exposed;
        EXPECT_EQ(host, expectedHost++) << "descriptors take consecutive host indices, row " << d;
        EXPECT_EQ(toDescriptor[static_cast<std::size_t>(host)], d);
        EXPECT_EQ(plugin.parameter(host).id,
                  std::string("s_") + qm::parameterDescriptors[static_cast<std::size_t>(d)].id);
    }
    EXPECT_EQ(exposed, oxl::kExposedDescriptorCount);
    // Host parameters before and after the descriptor block mirror no row and must read -1,
    // otherwise a change to one of them could be taken for a change to a descriptor.
    for (int h = 0; h < oxl::kFirstDescriptorHost; ++h) EXPECT_EQ(toDescriptor[static_cast<std::size_t>(h)], -1) << h;
    for (int h = oxl::kFirstStepHost; h < oxl::kHostParameterCount; ++h)
        EXPECT_EQ(toDescriptor[static_cast<std::size_t>(h)], -1) << h;

    // Literal positions are checked besides the constants, so a constant and the map moving
    // together would still be noticed.
    EXPECT_EQ(hostOf("suite_on"), 68);
    // These rows stay out of the host list. Tape stop and pitch bend steps reach the host as
    // single parameters instead, for example "tape_s1" at 395.
    for (const char* hidden : {"master_on", "master_trim", "ctx_on", "ctx_crv_low", "out_level", "order_1", "order_17",
                               "tracking", "tune_notes", "tape_steps", "bend_steps"})
        EXPECT_EQ(hostOf(hidden), -1) << hidden;
    EXPECT_EQ(hostOf("comp_preset"), 105);
    EXPECT_EQ(hostOf("room_preset"), 218);
    EXPECT_EQ(hostOf("spec_delta"), 373);
    EXPECT_EQ(hostOf("intent_tone"), 374);
    EXPECT_EQ(hostOf("intent_dist"), 376);
    EXPECT_EQ(hostOf("tune_sustain"), 377);
    EXPECT_EQ(hostOf("tune_formant"), 378);
    // The two constants are row numbers in the descriptor table, not host indices, so they have to
    // follow any reordering of the rows.
    EXPECT_EQ(qm::findDescriptor("comp_preset"), oxl::kCompPresetDescriptor);
    EXPECT_EQ(qm::findDescriptor("room_preset"), oxl::kRoomPresetDescriptor);

    // Extra entries: step 1 of each lane (stutter, tape stop, auto HP, auto LP, auto pan, auto fade,
    // pitch bend), the two preset lists and the first tune-note switch.
    const int lanes[] = {379, 395, 411, 427, 443, 459, 475};
    // An entry holds the host index of step 1 only; later steps follow from it by addition. Lane 6
    // starts at 379 + 6 * 16 = 475. The table above needs one number for each of the
    // kStepLaneCount lanes.
    for (int lane = 0; lane < oxl::kStepLaneCount; ++lane)
        EXPECT_EQ(toHost[static_cast<std::size_t>(oxl::kStepLaneMapEntry + lane)], lanes[lane]) << lane;
    // The preset lists can be reached in two ways, through their own rows and through these extra
    // entries, and both must give the same host index.
    EXPECT_EQ(toHost[oxl::kCompPresetMapEntry], 105);
    EXPECT_EQ(toHost[oxl::kRoomPresetMapEntry], 218);
    EXPECT_EQ(toHost[oxl::kFirstTuneNoteMapEntry], 491);
}

TEST_F(ParameterListTest, EqFieldKindsFollowTheBands) {
    // A kind is a position in fieldIds, so the order of that array is part of what is tested: 0 is
    // "on" and 5 is "dyn".
    const auto& kinds = plugin.eqFieldKinds();
    const char* const fieldIds[] = {"on", "type", "freq", "gain", "q", "dyn"};
    // The field is the part of the id after the first underscore, so "eq2_dyn" gives "dyn" and
    // must have kind 5. Bands differ in size, three parameters at hosts 26 to 28 but six at 29 to
    // 34, so the kind cannot be worked out as k modulo 6.
    for (int k = 0; k < oxl::kEqParameterCount; ++k) {
        const std::string& id = plugin.parameter(oxl::kFirstEqHost + k).id;
        const std::string field = id.substr(id.find('_') + 1);
        EXPECT_EQ(field, fieldIds[kinds[static_cast<std::size_t>(k)]]) << id;
    }
}

// Every descriptor record against its row.
TEST_F(ParameterListTest, DescriptorRecordsMirrorTheirRows) {
    for (int d = 0; d < qm::kDescriptorCount; ++d) {
        const int host = plugin.descriptorToHost()[static_cast<std::size_t>(d)];
        if (host < 0) continue;
        const auto& row = qm::parameterDescriptors[static_cast<std::size_t>(d)];
        const HostParameter& p = plugin.parameter(host);
        // Adds the row id to any failure in this pass of the loop, since the checks below carry no
        // message of their own.
        SCOPED_TRACE(row.id);
        EXPECT_EQ(p.name, row.longName);
        EXPECT_EQ(p.automatable, row.automatable != 0);
        // A logarithmic range is carried by the logScale flag, so skew stays at 1 for all mirrored
        // rows.
        EXPECT_EQ(p.skew, 1.0f);
        // The preset records are long choice lists, checked against literal texts after the loop.
        if (d == oxl::kCompPresetDescriptor || d == oxl::kRoomPresetDescriptor) continue;
        switch (row.descriptorKind()) {
            case DescriptorKind::kContinuous:
                EXPECT_EQ(p.kind, HostParameter::kContinuous);
                EXPECT_EQ(p.label, row.unit);
                EXPECT_EQ(p.minimum, row.minimum);
                EXPECT_EQ(p.maximum, row.maximum);
                EXPECT_EQ(p.defaultValue, row.defaultValue);
                EXPECT_EQ(p.decimals, 2u);
                EXPECT_EQ(p.logScale, row.logScale != 0);
                break;
            case DescriptorKind::kInteger:
                EXPECT_EQ(p.kind, HostParameter::kInteger);
                EXPECT_EQ(p.label, row.unit);
                EXPECT_EQ(p.minimum, row.minimum);
                EXPECT_EQ(p.maximum, row.maximum);
                EXPECT_EQ(p.decimals, 0u);
                break;
            case DescriptorKind::kSwitch:
                EXPECT_EQ(p.kind, HostParameter::kSwitch);
                EXPECT_EQ(p.label, "");
                // The default is reduced to exactly 0 or 1. The comparison is strict, so a row
                // default of 0.5 counts as off.
                EXPECT_EQ(p.defaultValue, row.defaultValue > 0.5f ? 1.0f : 0.0f);
                break;
            case DescriptorKind::kChoice:
                EXPECT_EQ(p.kind, HostParameter::kChoice);
                // Fatal on a size mismatch, because the loop that follows indexes both lists.
                ASSERT_EQ(p.choices.size(), row.choices.size());
                for (std::size_t c = 0; c < row.choices.size(); ++c) EXPECT_EQ(p.choices[c], row.choices[c]);
                // Host choices count from 0 while a row may start elsewhere, so the default is
                // shifted by the minimum: a row with minimum 1 and default 3 would become choice
                // 2.
                EXPECT_EQ(p.defaultValue, row.defaultValue - row.minimum);
                break;
            // Reached only if a step pattern row was given a host index, which is itself the
            // error.
            case DescriptorKind::kStepPattern:
                ADD_FAILURE() << "step patterns are never host parameters";
                break;
        }
    }

    const HostParameter& compPreset = byId("s_comp_preset");
    EXPECT_EQ(compPreset.kind, HostParameter::kChoice);
    // "None" at 0 plus 300 presets. The last index is probed as well as the first ones, so a lost
    // or added entry in between shows up as a shifted text.
    ASSERT_EQ(compPreset.choices.size(), 301u);
    EXPECT_EQ(compPreset.choices[0], "None");
    EXPECT_EQ(compPreset.choices[1], "LEAD: Trap Lead Tight - Light");
    EXPECT_EQ(compPreset.choices[31], "STACK: Ad-lib Smash - Light");
    EXPECT_EQ(compPreset.choices[300], "FIX: SM7B Even Out - Heavy");
    EXPECT_FALSE(compPreset.automatable);
    const HostParameter& roomPreset = byId("s_room_preset");
    ASSERT_EQ(roomPreset.choices.size(), 26u);
    EXPECT_EQ(roomPreset.choices[1], "Booth - Dry Air");
    EXPECT_EQ(roomPreset.choices[25], "Whisper - Intimate");
    EXPECT_FALSE(roomPreset.automatable);

    const HostParameter& voices = byId("s_dbl_voices");
    EXPECT_EQ(voices.kind, HostParameter::kInteger);
    EXPECT_EQ(voices.minimum, 1.0f);
    EXPECT_EQ(voices.maximum, 4.0f);
    EXPECT_EQ(voices.defaultValue, 2.0f);
    EXPECT_TRUE(byId("s_gate_ratio").logScale);
    EXPECT_FALSE(byId("s_gate_thr").logScale);
    // Reads the live value in the plug-in rather than the default stored in the record.
    EXPECT_EQ(plugin.plainValue(68), 1.0f);  // "s_suite_on" starts on
}

TEST_F(ParameterListTest, PresetChoiceLists) {
    // Hosts 18 and 19 hold lists of "None" plus 300 presets. The probes at 1, 101 and 201 land on
    // different name prefixes, so reordered groups fail here even when the total stays 301.
    const HostParameter& eq = plugin.parameter(18);
    ASSERT_EQ(eq.choices.size(), 301u);
    EXPECT_EQ(eq.choices[0], "None");
    EXPECT_EQ(eq.choices[1], "Male: Trap Lead - Clean");
    EXPECT_EQ(eq.choices[101], "Female: Trap Queen Lead - Clean");
    EXPECT_EQ(eq.choices[201], "Industry: FET into Opto - Light");
    EXPECT_EQ(eq.choices[300], "Industry: Full Chain Max - Wet");
    const HostParameter& fx = plugin.parameter(19);
    ASSERT_EQ(fx.choices.size(), 301u);
    EXPECT_EQ(fx.choices[1], "VORN: Hard S - Light");
    EXPECT_EQ(fx.choices[51], "Lead: Raspy Storyteller - Dry");
    EXPECT_EQ(fx.choices[201], "Space: Vintage Plate - Short");
    EXPECT_EQ(fx.choices[300], "Color: Shimmer Comp - Vintage");
}

}  // namespace
