// FenoForOxl::buildParameters: the 506 host parameters in their fixed order, and the maps between
// host indices and descriptor rows (layout in shell/ParameterLayout.h).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "data/ParameterDescriptors.h"
#include "data/PresetNames.h"
#include "data/RoomPresets.h"
#include "data/StatusTexts.h"
#include "rack/dsp/Rounding.h"
#include "shell/FenoForOxl.h"
#include "shell/ParameterLayout.h"

namespace oxl {

namespace {

// Shared builder for numeric parameters, giving them the continuous kind. descriptorParameter
// reuses it for integer rows and then overwrites the kind. addParameter normalizes defaultValue to
// fill the value cell, so the range and default must be complete before the parameter is handed
// over.
HostParameter continuous(const char* id, const char* name, const char* unit, float minimum, float maximum,
                         float defaultValue, std::uint32_t decimals, bool automatable) {
    HostParameter p;
    p.kind = HostParameter::kContinuous;
    p.id = id;
    p.name = name;
    p.label = unit;
    p.minimum = minimum;
    p.maximum = maximum;
    p.defaultValue = defaultValue;
    p.decimals = decimals;
    p.automatable = automatable;
    return p;
}

// Strings are taken by value so that callers with temporaries or built ids can have them moved in;
// the char buffers in buildParameters are copied here and may be overwritten after the call.
HostParameter toggle(std::string id, std::string name, float defaultValue, bool automatable) {
    HostParameter p;
    p.kind = HostParameter::kSwitch;
    p.id = std::move(id);
    p.name = std::move(name);
    p.minimum = 0.0f;
    p.maximum = 1.0f;
    p.defaultValue = defaultValue;
    p.decimals = 2;
    p.automatable = automatable;
    return p;
}

// The first choice is the default for every list built here, so it has to be the neutral or
// starting entry. The automation flag is set afterwards because makeChoiceParameter does not take
// one.
HostParameter fixedChoice(const char* id, const char* name, std::vector<std::string> choices, bool automatable) {
    HostParameter p = makeChoiceParameter(id, name, std::move(choices), 0);
    p.automatable = automatable;
    return p;
}

// "None", then "<group label>: <name>" for each of the 300 rows.
template <std::size_t LabelCount, typename GroupOf>
std::vector<std::string> presetChoices(const std::array<const char*, qm::kPresetCount>& names,
                                       const std::array<const char*, LabelCount>& labels, GroupOf groupOf) {
    // "None" takes choice 0, so preset row r is choice r + 1: row 0 is choice 1 and row 299 is
    // choice 300. Code that turns the choice back into a row has to subtract one and treat 0 as no
    // preset.
    std::vector<std::string> out;
    out.reserve(qm::kPresetCount + 1);
    out.emplace_back("None");
    for (int row = 0; row < qm::kPresetCount; ++row) {
        // A group outside the labels takes the nearest one.
        const auto g = static_cast<std::size_t>(std::clamp(groupOf(row), 0, static_cast<int>(LabelCount) - 1));
        out.push_back(std::string(labels[g]) + ": " + names[static_cast<std::size_t>(row)]);
    }
    return out;
}

// The descriptor's host parameter (for an exposed row), named after its long name with id "s_" + id.
HostParameter descriptorParameter(int index) {
    // The row is used unchecked, so index must lie inside the table; buildParameters passes only
    // rows accepted by isDescriptorExposed.
    const qm::ParameterDescriptor& d = qm::parameterDescriptors[static_cast<std::size_t>(index)];
    const std::string id = std::string("s_") + d.id;
    // The two preset rows are recognised by number before the kind is looked at, so their
    // descriptor kind and automatable field have no effect: both become lists that hosts cannot
    // automate.
    if (index == kCompPresetDescriptor)
        return fixedChoice(id.c_str(), d.longName,
                           presetChoices(qm::compPresetNames, qm::compCategoryLabels, qm::compCategory), false);
    // Choice numbers are shifted by one here as well: the first room preset is choice 1.
    if (index == kRoomPresetDescriptor) {
        std::vector<std::string> choices{"None"};
        for (const qm::RoomPreset& r : qm::roomPresets) choices.emplace_back(r.name);
        return fixedChoice(id.c_str(), d.longName, std::move(choices), false);
    }
    HostParameter p;
    switch (d.descriptorKind()) {
        case qm::DescriptorKind::kChoice: {
            // A choice row without texts would show the index numbers.
            const int count = qm::nearestInt(d.maximum - d.minimum) + 1;
            std::vector<std::string> choices;
            for (int k = 0; k < count; ++k)
                choices.emplace_back(static_cast<std::size_t>(k) < d.choices.size()
                                         ? std::string(d.choices[static_cast<std::size_t>(k)])
                                         : std::to_string(k));
            // The list counts from 0 while the row may start elsewhere, so the default is made
            // relative to the minimum. A row from 1 to 5 with default 3 gets 5 choices and default
            // choice 2.
            p = makeChoiceParameter(id, d.longName, std::move(choices), qm::nearestInt(d.defaultValue - d.minimum));
            break;
        }
        case qm::DescriptorKind::kSwitch:
            // The default is reduced to exactly 0 or 1, with the same 0.5 threshold that
            // formatSuiteValue uses for On and Off.
            p = toggle(id, d.longName, d.defaultValue > 0.5f ? 1.0f : 0.0f, true);
            break;
        case qm::DescriptorKind::kInteger:
            // Limits and default are rounded so that an integer parameter starts and ends on whole
            // numbers.
            p = continuous(id.c_str(), d.longName, d.unit, static_cast<float>(qm::nearest(d.minimum)),
                           static_cast<float>(qm::nearest(d.maximum)), static_cast<float>(qm::nearest(d.defaultValue)),
                           0, true);
            p.kind = HostParameter::kInteger;
            break;
        default:
            p = continuous(id.c_str(), d.longName, d.unit, d.minimum, d.maximum, d.defaultValue, 2, true);
            // A logarithmic scale needs a positive lower end, so a row asking for one with a
            // minimum of 0 or less stays linear.
            p.logScale = d.logScale != 0 && d.minimum > 0.0f;
            break;
    }
    // Overrides the flag set by the builders above, so the descriptor table alone decides
    // automation for rows that reach this point.
    p.automatable = d.automatable != 0;
    return p;
}

// One band of the user EQ. The cut flag decides how many host parameters the band takes, 3 or 6,
// and therefore where the following bands start.
struct EqBand {
    const char* name;
    bool cut;  // cut bands have only on, type and freq
};
// The order fixes both the band number in the ids (eq1 to eq8) and the host indices. Low Cut takes
// 26-28, Low starts at 29, and High Cut takes 65-67.
constexpr EqBand kEqBands[8] = {{"Low Cut", true}, {"Low", false},      {"Body", false}, {"Mud", false},
                                {"Box", false},    {"Presence", false}, {"Air", false},  {"High Cut", true}};

// The id is the first part of each switch's host id: lane "stut" gives "stut_s1" to "stut_s16".
struct StepLane {
    const char* name;
    const char* id;
};
// Lane order of the step switches and of descriptorToHost entries 368..374.
constexpr StepLane kStepLanes[kStepLaneCount] = {{"Stutter", "stut"},   {"Tape Stop", "tape"}, {"Auto HP", "ahp"},
                                                 {"Auto LP", "alp"},    {"Auto Pan", "pan"},   {"Auto Fade", "fade"},
                                                 {"Pitch Bend", "bend"}};

// Chromatic from C, in step with kNoteNames, so a note's position is its distance from C in
// semitones: A is entry 9 and lands on host index 500.
constexpr const char* kNoteIds[kTuneNoteCount] = {"c", "cs", "d", "ds", "e", "f", "fs", "g", "gs", "a", "as", "b"};
constexpr const char* kNoteNames[kTuneNoteCount] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

}  // namespace

// A parameter's host index is simply its turn among the addParameter calls, so inserting, removing
// or swapping a call moves everything behind it. The constants in ParameterLayout.h and the
// literal indices in formatParameter have to agree with this order.
void FenoForOxl::buildParameters() {
    // ---- front panel, status and meters (0-25) ----
    addParameter(continuous("output", "Output", "dB", -12.0f, 12.0f, 0.0f, 1, true));
    addParameter(toggle("listen", "LISTEN", 0.0f, false));
    addParameter(fixedChoice("style", "Style", {"Hip-Hop", "Pop/R&B", "Rock", "Acoustic", "Spoken"}, true));
    // Choice k is entry k of statusTexts, so the order of that table is part of the parameter's
    // meaning.
    addParameter(fixedChoice("status", "Status", {qm::statusTexts.begin(), qm::statusTexts.end()}, false));
    addParameter(continuous("tone", "Tone", "%", 0.0f, 150.0f, 50.0f, 0, true));
    addParameter(continuous("comp", "Comp", "%", 0.0f, 200.0f, 100.0f, 0, true));
    addParameter(continuous("deess", "De-ess", "%", 0.0f, 200.0f, 100.0f, 0, true));
    addParameter(continuous("air", "Air", "dB", -6.0f, 6.0f, 0.0f, 1, true));
    addParameter(continuous("warmth", "Warmth", "%", 0.0f, 200.0f, 0.0f, 0, true));
    addParameter(continuous("cleanup", "Cleanup", "%", 0.0f, 150.0f, 100.0f, 0, true));
    addParameter(continuous("rider", "Rider", "%", 0.0f, 150.0f, 100.0f, 0, true));
    addParameter(continuous("reverb", "Reverb", "%", 0.0f, 200.0f, 0.0f, 0, true));
    addParameter(continuous("delay", "Delay", "%", 0.0f, 200.0f, 0.0f, 0, true));
    addParameter(fixedChoice("delaytime", "Delay Time",
                             {"Auto", "Slap", "1/8", "1/8 dotted", "1/4", "1/4 dotted", "1/2", "1/16", "1/8 triplet"},
                             true));
    addParameter(toggle("compare", "A/B Original", 0.0f, true));
    addParameter(toggle("eq_on", "EQ On", 1.0f, true));
    addParameter(toggle("fx_on", "FX Rack On", 1.0f, true));
    addParameter(toggle("low_latency", "Low Latency", 1.0f, false));
    addParameter(fixedChoice("eq_preset", "EQ Preset",
                             presetChoices(qm::eqPresetNames, qm::eqVoiceTypeLabels, qm::eqVoiceType), true));
    addParameter(fixedChoice("fx_preset", "FX Preset",
                             presetChoices(qm::fxPresetNames, qm::fxCategoryLabels, qm::fxCategory), true));
    addParameter(toggle("notches", "Ring Notches", 1.0f, true));
    addParameter(toggle("find_key", "Find Key", 0.0f, false));
    // These four hold fractions from 0 to 1; formatParameter scales them for display, so a "heard"
    // value of 0.5 reads as 15 s.
    addParameter(continuous("heard", "Heard", "", 0.0f, 1.0f, 0.0f, 2, false));
    addParameter(continuous("meter_in", "Input Level", "", 0.0f, 1.0f, 0.0f, 2, false));
    addParameter(continuous("meter_out", "Output Level", "", 0.0f, 1.0f, 0.0f, 2, false));
    addParameter(continuous("meter_gr", "Gain Reduction", "", 0.0f, 1.0f, 0.0f, 2, false));

    // ---- user EQ (26-67): band by band, fields on, type, freq[, gain, q, dyn] ----
    std::size_t eqField = 0;
    char id[32];
    char name[64];
    for (int band = 0; band < 8; ++band) {
        const EqBand& b = kEqBands[band];
        // Prepares id and name in the shared buffers for the addParameter call that follows, and
        // records the field kind. Calls must pair one to one: an extra or missing one would shift
        // eqFieldKinds_ against the host indices. Band 0 with "on" gives "eq1_on" and "EQ Low Cut
        // On".
        const auto field = [&](const char* fieldId, const char* label, EqFieldKind kind) {
            std::snprintf(id, sizeof id, "eq%d_%s", band + 1, fieldId);
            std::snprintf(name, sizeof name, "EQ %s %s", b.name, label);
            eqFieldKinds_[eqField++] = static_cast<std::int32_t>(kind);
        };
        field("on", "On", EqFieldKind::kOn);
        addParameter(makeChoiceParameter(id, name, {"Auto", "On", "Off"}, 0));
        field("type", b.cut ? "Slope" : "Type", EqFieldKind::kType);
        addParameter(makeChoiceParameter(
            id, name,
            b.cut ? std::vector<std::string>{"Auto", "12 dB/oct", "24 dB/oct", "36 dB/oct", "48 dB/oct"}
                  : std::vector<std::string>{"Auto", "Bell", "Low Shelf", "High Shelf", "Notch"},
            0));
        field("freq", "Freq", EqFieldKind::kFreq);
        // Frequency is held in octaves with 0 in the middle, not in hertz, and formatParameter
        // prints it signed, such as "+1.00 oct".
        addParameter(continuous(id, name, "oct", -4.0f, 4.0f, 0.0f, 2, true));
        // Cut bands stop after three fields. Two bands of 3 and six of 6 make the 42 entries of
        // this block.
        if (b.cut) continue;
        field("gain", "Gain", EqFieldKind::kGain);
        addParameter(continuous(id, name, "dB", -24.0f, 24.0f, 0.0f, 1, true));
        field("q", "Q", EqFieldKind::kQ);
        addParameter(continuous(id, name, "oct", -3.0f, 3.0f, 0.0f, 2, true));
        field("dyn", "Dynamics", EqFieldKind::kDyn);
        addParameter(makeChoiceParameter(id, name, {"Auto", "Off"}, 0));
    }

    // ---- one parameter per exposed descriptor (68-378) ----
    descriptorToHost_.fill(-1);
    // Rows are added in table order, but skipped rows take no host index, so a row number cannot
    // be turned into a host index by a fixed offset. Skipped rows keep the -1 from the fill.
    for (int d = 0; d < qm::kDescriptorCount; ++d)
        if (isDescriptorExposed(d))
            descriptorToHost_[static_cast<std::size_t>(d)] = addParameter(descriptorParameter(d));
    // These aliases copy what the loop has just stored, so they must come after it; earlier they
    // would copy -1.
    descriptorToHost_[kCompPresetMapEntry] = descriptorToHost_[kCompPresetDescriptor];
    descriptorToHost_[kRoomPresetMapEntry] = descriptorToHost_[kRoomPresetDescriptor];

    // ---- step switches (379-490) ----
    for (int lane = 0; lane < kStepLaneCount; ++lane) {
        for (int step = 1; step <= kStepsPerLane; ++step) {
            std::snprintf(id, sizeof id, "%s_s%d", kStepLanes[lane].id, step);
            std::snprintf(name, sizeof name, "%s Step %d", kStepLanes[lane].name, step);
            const std::int32_t host = addParameter(toggle(id, name, 0.0f, true));
            // Only step 1 is recorded, because a lane's steps are consecutive: step s is at that
            // host index plus s - 1. Auto HP is lane 2, so it starts at 379 + 2 x 16 = 411 and its
            // step 5 is 415.
            if (step == 1) descriptorToHost_[static_cast<std::size_t>(kStepLaneMapEntry + lane)] = host;
        }
    }

    // ---- tune-note switches (491-502) ----
    for (int note = 0; note < kTuneNoteCount; ++note) {
        const std::int32_t host = addParameter(
            toggle(std::string("tune_n_") + kNoteIds[note], std::string("Tune Note ") + kNoteNames[note], 0.0f, true));
        // As with the step lanes, the first index is enough: note n is n places after it.
        if (note == 0) descriptorToHost_[kFirstTuneNoteMapEntry] = host;
    }

    // ---- engine and effects level (503-505) ----
    engineIndex_ = addParameter(fixedChoice("engine", "Engine", {"Auto", "Full", "Light"}, false));
    engineNowIndex_ = addParameter(fixedChoice("engine_now", "Engine In Use", {"FULL ENGINE", "LIGHT ENGINE"}, false));
    fxLevelIndex_ = addParameter(fixedChoice("fx_level", "Effects", {"Dry", "Slight", "Mid", "Full", "Own"}, false));

    // The reverse map is sized from the final parameter count, so this must follow the last
    // addParameter call. Entries left at -1 mark parameters without a descriptor row of their own.
    hostToDescriptor_.assign(static_cast<std::size_t>(parameterCount()), -1);
    // Stops at the descriptor rows and leaves out the extra map entries, so step and tune-note
    // switches stay at -1 and the preset aliases are not taken for rows.
    for (int d = 0; d < qm::kDescriptorCount; ++d) {
        const std::int32_t host = descriptorToHost_[static_cast<std::size_t>(d)];
        if (host >= 0) hostToDescriptor_[static_cast<std::size_t>(host)] = d;
    }
}

}  // namespace oxl
