// Display texts of the plug-in's own: the front panel, meters and user EQ by host index, and the
// suite-value texts of descriptor rows by kind and unit.
#include <gtest/gtest.h>

#include <string>

#include "data/ParameterDescriptors.h"
#include "shell/FenoForOxl.h"
#include "shell/HostParameter.h"
#include "shell/ParameterText.h"

namespace {

class ParameterTextTest : public ::testing::Test {
protected:
    oxl::FenoForOxl plugin;

    // Asks the plug-in for a text first and falls back to the record's own formatting when it
    // answers false. The value is passed in, so no parameter has to be set before its text can be
    // checked.
    std::string hostText(int index, float plain) {
        std::string text;
        return plugin.formatParameter(index, text, plain) ? text : plugin.parameter(index).defaultText(plain);
    }
    // Calls the formatter by descriptor row without going through a host index, which is why it
    // needs no plug-in and can be static.
    static std::string suiteText(const char* id, float value) {
        char buf[64];
        oxl::formatSuiteValue(qm::findDescriptor(id), buf, sizeof buf, value);
        return buf;
    }
};

// Texts of parameters that mirror no descriptor, by host index.
TEST_F(ParameterTextTest, FrontPanelMetersAndEq) {
    struct Case {
        int index;
        float plain;
        const char* text;
    };
    // Values that round to zero must show a plus sign: -0.049 and -0.04 give "+0.0 dB", while
    // -0.06 gives "-0.1 dB". Hosts 22 to 25 take a fraction that is scaled for display: at host
    // 23, 0 shows "-60 dB" and 1 shows "0 dB".
    const Case cases[] = {
        {0, 0.03f, "+0.0 dB"},   {0, -0.06f, "-0.1 dB"},   {0, -0.049f, "+0.0 dB"},   {0, 6.5f, "+6.5 dB"},
        {7, -6.0f, "-6.0 dB"},   {4, 50.0f, "50%"},        {12, 199.6f, "200%"},      {22, 0.5f, "15 s"},
        {23, 1.0f, "0 dB"},      {23, 0.0f, "-60 dB"},     {24, 0.5f, "-30 dB"},      {25, 0.5f, "-12.0 dB"},
        {26, 1.0f, "On"},        {27, 2.0f, "24 dB/oct"},  {28, 0.004f, "+0.00 oct"}, {28, -1.5f, "-1.50 oct"},
        {32, -0.04f, "+0.0 dB"}, {32, 3.0f, "+3.0 dB"},    {33, 0.25f, "+0.25 oct"},  {34, 1.0f, "Off"},
        {30, 4.0f, "Notch"},     {67, -4.0f, "-4.00 oct"}, {2, 1.0f, "Pop/R&B"},      {3, 10.0f, "MIXED: SPOKEN"},
        {1, 1.0f, "On"},         {503, 2.0f, "Light"},     {505, 4.0f, "Own"},        {379, 0.0f, "Off"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hostText(c.index, c.plain), c.text) << "host " << c.index << " value " << c.plain;
}

// Descriptor texts by kind and by the unit's leading characters.
TEST_F(ParameterTextTest, SuiteValues) {
    struct Case {
        const char* id;
        float value;
        const char* text;
    };
    // Many cases sit on a formatting boundary. A switch is on only above 0.5, and 2.5 voices round
    // up to 3. Frequencies from 1000 change to kHz, and 9950 drops the decimal where 9949 still
    // shows "9.9 kHz". Times lose decimals as they grow: 1.5 gives "1.50 ms", 15 gives "15.0 ms",
    // 150 gives "150 ms" and 1500 turns into "1.50 s". A ratio of 20 reads "Limit".
    const Case cases[] = {
        {"suite_on", 0.5f, "Off"},           {"suite_on", 0.51f, "On"},        {"dbl_voices", 2.5f, "3"},
        {"tune_shift", -3.0f, "-3 st"},      {"tune_shift", 0.0f, "+0 st"},    {"tune_formant", 2.5f, "2.5 st"},
        {"room_size", 45.4f, "45%"},         {"comp_ratio", 20.0f, "Limit"},   {"comp_ratio", 19.9f, "19.9:1"},
        {"de_ratio", 5.0f, "5.0:1"},         {"gate_sclp", 9950.0f, "10 kHz"}, {"gate_sclp", 9949.0f, "9.9 kHz"},
        {"gate_schp", 999.0f, "999 Hz"},     {"de_freq", 6500.0f, "6.5 kHz"},  {"master_lufs", -14.0f, "-14.0 LUFS"},
        {"alp_res", 1.2f, "Q 1.2"},          {"dbl_detune", 9.0f, "9.0 ct"},   {"pan_phase", 90.0f, "90 deg"},
        {"master_ceil", -1.0f, "-1.0 dBTP"}, {"gate_thr", -50.0f, "-50.0 dB"}, {"mic_gain", 3.0f, "+3.0 dB"},
        {"gate_rel", 1500.0f, "1.50 s"},     {"gate_rel", 150.0f, "150 ms"},   {"gate_hold", 15.0f, "15.0 ms"},
        {"gate_att", 1.5f, "1.50 ms"},       {"room_decay", 0.7f, "0.70 s"},   {"sat_drive", 1.0f, "x1.00"},
        {"intent_tone", 12.5f, "12.50"},
    };
    for (const Case& c : cases) EXPECT_EQ(suiteText(c.id, c.value), c.text) << c.id << " " << c.value;

    // Room for five characters and the terminator, so "-50.0 dB" must be cut after the number.
    char small[6];
    oxl::formatSuiteValue(qm::findDescriptor("gate_thr"), small, sizeof small, -50.0f);
    EXPECT_STREQ(small, "-50.0");  // truncated, still terminated
    char clamped[16];
    oxl::formatSuiteValue(9999, clamped, sizeof clamped, 3.0f);  // clamps to the last row, "tune_formant"
    EXPECT_STREQ(clamped, "3.0 st");
}

// Choice rows and the two preset lists show their choice texts, never a number.
TEST_F(ParameterTextTest, ChoiceDescriptorsShowTheirTexts) {
    const auto& toHost = plugin.descriptorToHost();
    for (int d = 0; d < qm::kDescriptorCount; ++d) {
        const int host = toHost[static_cast<std::size_t>(d)];
        if (host < 0) continue;
        const auto& row = qm::parameterDescriptors[static_cast<std::size_t>(d)];
        std::string text;
        // The value is irrelevant here; what counts is whether the plug-in writes a text itself.
        // It must decline for list rows, so that the record's choice text is used, and accept for
        // the others.
        const bool own = plugin.formatParameter(host, text, 1.0f);
        const bool isList = row.descriptorKind() == qm::DescriptorKind::kChoice || d == oxl::kCompPresetDescriptor ||
                            d == oxl::kRoomPresetDescriptor;
        EXPECT_EQ(own, !isList) << row.id;
        if (isList) {
            const auto& choices = plugin.parameter(host).choices;
            // For a list the plain value is the choice index. It is checked against the list size
            // before it is used to index, and parameterDisplay must then arrive at the same entry.
            const auto shown = static_cast<std::size_t>(plugin.plainValue(host));
            ASSERT_LT(shown, choices.size());
            EXPECT_EQ(plugin.parameterDisplay(host), choices[shown]) << row.id;
        }
    }
    EXPECT_EQ(hostText(toHost[oxl::kCompPresetDescriptor], 2.0f), "LEAD: Trap Lead Tight - Mid");
    EXPECT_EQ(hostText(toHost[oxl::kRoomPresetDescriptor], 17.0f), "Hall - Cathedral");
    std::string unused;
    // The first index below the list and the first above it, since 505 is the last host parameter.
    // Both must be refused.
    EXPECT_FALSE(plugin.formatParameter(-1, unused, 0.0f));
    EXPECT_FALSE(plugin.formatParameter(506, unused, 0.0f));
}

}  // namespace
