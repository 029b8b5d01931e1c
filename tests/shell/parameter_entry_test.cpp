// The host's view of the parameter list, through the plug-in's exported entry and the dispatcher:
// names, display texts, properties, automation flags, defaults and text entry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "data/ParameterDescriptors.h"
#include "platform/Vst2.h"
#include "shell/ParameterLayout.h"
#include "TestHost.h"

// Declared by hand with C linkage, so the linker looks for the plain exported name. The signature
// has to match the definition exactly, since the symbol carries no types for the linker to check.
extern "C" oxl::vst::AEffect* VSTPluginMain(oxl::vst::HostCallback host);

namespace {

namespace vst = oxl::vst;
using qm::DescriptorKind;

// GoogleTest builds a new fixture for each test, so each opens its own plug-in instance and values
// set in one test don't reach the next. The helpers go through the AEffect function pointers, as a
// host does, and not through the plug-in's C++ class.
class ParameterEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        effect = VSTPluginMain(testhost::Host::callback);
        // A fatal failure here skips the test body, so the tests can use the pointer unchecked.
        ASSERT_NE(effect, nullptr);
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, hence the null check. After the close the effect
        // must not be used again.
        if (effect) effect->dispatcher(effect, vst::kEffClose, 0, 0, nullptr, 0.0f);
    }

    // The buffer is zeroed first, so an opcode that writes nothing reads back as an empty string
    // and not as stack garbage. The return copies the text up to its first zero byte.
    std::string text(std::int32_t opcode, int index) {
        char buf[256];
        std::memset(buf, 0, sizeof buf);
        effect->dispatcher(effect, opcode, index, 0, buf, 0.0f);
        return buf;
    }
    std::string name(int index) { return text(vst::kEffGetParamName, index); }
    std::string display(int index) { return text(vst::kEffGetParamDisplay, index); }
    float get(int index) { return effect->getParameter(effect, index); }
    void set(int index, float normalized) { effect->setParameter(effect, index, normalized); }
    // Returns the dispatcher's own result: 1 when the text was accepted, 0 when it was refused.
    // The cast is there because the dispatcher's pointer argument is not const.
    std::intptr_t fromText(int index, const char* s) {
        return effect->dispatcher(effect, vst::kEffString2Parameter, index, 0, const_cast<char*>(s), 0.0f);
    }
    vst::ParameterProperties properties(int index) {
        vst::ParameterProperties p;
        // The struct is filled with a non-zero pattern so that a field the plug-in leaves
        // unwritten can't pass as 0. A check such as flags == 0 then proves that the field was
        // really written.
        std::memset(&p, 0x5a, sizeof p);
        effect->dispatcher(effect, vst::kEffGetParameterProperties, index, 0, &p, 0.0f);
        return p;
    }

    // A fixture member, so it exists before SetUp hands over the callback and outlives the close
    // in TearDown.
    testhost::Host host;
    vst::AEffect* effect = nullptr;
};

TEST_F(ParameterEntryTest, Names) {
    // The same total bounds the loop in AutomationAndDefaultsMatchTheTables; a change to the list
    // has to reach both places.
    EXPECT_EQ(effect->numParams, 506);
    const struct {
        int index;
        const char* name;
    } cases[] = {
        {0, "Output"},
        {3, "Status"},
        {14, "A/B Original"},
        {26, "EQ Low Cut On"},
        {27, "EQ Low Cut Slope"},
        {29, "EQ Low On"},
        {32, "EQ Low Gain"},
        {68, "Suite On"},
        {105, "Comp Preset"},
        {379, "Stutter Step 1"},
        {395, "Tape Stop Step 1"},
        {490, "Pitch Bend Step 16"},
        {492, "Tune Note C#"},
        {503, "Engine"},
        {504, "Engine In Use"},
        {505, "Effects"},
    };
    for (const auto& c : cases) EXPECT_EQ(name(c.index), c.name) << c.index;
}

TEST_F(ParameterEntryTest, DisplayAtDefaults) {
    const struct {
        int index;
        const char* text;
    } cases[] = {
        {0, "+0.0 dB"},  {2, "Hip-Hop"},     {4, "50%"},      {13, "Auto"},     {17, "On"},
        {18, "None"},    {23, "-60 dB"},     {68, "On"},      {71, "-50.0 dB"}, {74, "4.0:1"},
        {93, "5.00 ms"}, {94, "120 ms"},     {152, "Studio"}, {154, "0.70 s"},  {171, "-1.0 dB"},
        {220, "C"},      {221, "Chromatic"}, {224, "+0 st"},  {274, "6.5 kHz"}, {503, "Auto"},
    };
    for (const auto& c : cases) EXPECT_EQ(display(c.index), c.text) << c.index;
}

TEST_F(ParameterEntryTest, DisplayAfterSetParameter) {
    const struct {
        int index;
        float normalized;
        const char* text;
    } cases[] = {
        {92, 1.0f, "Limit"},
        {74, 0.5f, "4.9:1"},
        {224, 0.375f, "-3 st"},
        {0, (-0.06f + 12.0f) / 24.0f, "-0.1 dB"},
        {0, (0.03f + 12.0f) / 24.0f, "+0.0 dB"},
        // Preset lists: row k is plain value k of 300.
        {18, 1.0f / 300.0f, "Male: Trap Lead - Clean"},
        {18, 1.0f, "Industry: Full Chain Max - Wet"},
        {19, 51.0f / 300.0f, "Lead: Raspy Storyteller - Dry"},
        {19, 1.0f, "Color: Shimmer Comp - Vintage"},
        {105, 2.0f / 300.0f, "LEAD: Trap Lead Tight - Mid"},
        {218, 17.0f / 25.0f, "Hall - Cathedral"},
    };
    // Parameters 0, 18 and 19 occur more than once, so each text is read back before a later row
    // sets the same parameter again. The two Output rows check rounding to one decimal: -0.06
    // shows as -0.1, while 0.03 shows as +0.0 with its plus sign.
    for (const auto& c : cases) {
        set(c.index, c.normalized);
        EXPECT_EQ(display(c.index), c.text) << c.index << " at " << c.normalized;
    }
}

TEST_F(ParameterEntryTest, Properties) {
    const vst::ParameterProperties style = properties(2);
    EXPECT_EQ(style.flags, 0x0A);
    EXPECT_EQ(style.minInteger, 0);
    EXPECT_EQ(style.maxInteger, 4);
    EXPECT_STREQ(style.label, "Style");
    EXPECT_EQ(properties(1).flags, 0x01);
    const vst::ParameterProperties output = properties(0);
    EXPECT_EQ(output.flags, 0);
    EXPECT_STREQ(output.label, "Output");
    const vst::ParameterProperties compare = properties(14);
    // The short label holds just the first seven characters of "A/B Original". The bounded length
    // keeps the read inside the array even if no terminator was written over the fill pattern.
    EXPECT_EQ(std::string(compare.shortLabel, strnlen(compare.shortLabel, sizeof compare.shortLabel)), "A/B Ori");
}

// Automation flag and default value of every host parameter against the tables they come from.
TEST_F(ParameterEntryTest, AutomationAndDefaultsMatchTheTables) {
    struct Expected {
        bool automatable;
        float normalized;
    };
    // Real defaults lie in 0..1, so the negative values -1 and -2 can serve as markers that the
    // loop below replaces before comparing.
    const auto expectedAt = [](int index) -> Expected {
        // Front panel: (automatable, default normalised); continuous defaults are default/range.
        static const Expected frontPanel[oxl::kFrontPanelCount] = {
            {true, 0.5f},
            {false, 0.0f},
            {true, 0.0f},
            {false, 0.0f},
            {true, 50.0f / 150.0f},
            {true, 0.5f},
            {true, 0.5f},
            {true, 0.5f},
            {true, 0.0f},
            {true, 100.0f / 150.0f},
            {true, 100.0f / 150.0f},
            {true, 0.0f},
            {true, 0.0f},
            {true, 0.0f},
            {true, 0.0f},
            {true, 1.0f},
            {true, 1.0f},
            {false, 1.0f},
            {true, 0.0f},
            {true, 0.0f},
            {true, 1.0f},
            {false, 0.0f},
            {false, 0.0f},
            {false, 0.0f},
            {false, 0.0f},
            {false, 0.0f},
        };
        if (index < oxl::kFirstEqHost) return frontPanel[index];
        if (index < oxl::kFirstDescriptorHost) return {true, -1.0f};  // checked by field below
        // Tested before the step range, because an engine index also passes that test and would
        // then be expected to be automatable.
        if (index >= oxl::kEngineHost) return {false, 0.0f};
        if (index >= oxl::kFirstStepHost) return {true, 0.0f};
        return {true, -2.0f};  // descriptor: from the row
    };

    // Starts one before the first row because the walk below advances before it looks.
    int descriptor = -1;
    // The indices must run upwards without gaps: the descriptor row is not computed from the index
    // but advanced once for each descriptor parameter met.
    for (int index = 0; index < 506; ++index) {
        SCOPED_TRACE("host " + std::to_string(index) + " " + name(index));
        Expected e = expectedAt(index);
        if (e.normalized == -1.0f) {
            // User EQ: choices default to "Auto" (0), offsets to the middle of their symmetric range.
            const std::string n = name(index);
            // The leading space makes the suffix match a whole word: "EQ Low Gain" is an offset
            // and expects 0.5, while "EQ Low On" and "EQ Low Cut Slope" are choices and expect 0.
            const bool offset = n.ends_with(" Freq") || n.ends_with(" Gain") || n.ends_with(" Q");
            e.normalized = offset ? 0.5f : 0.0f;
        } else if (e.normalized == -2.0f) {
            // Steps at least once, then past rows the host list leaves out. The loop has no bound
            // of its own, so it relies on an exposed row remaining for each descriptor index.
            do ++descriptor;
            while (!oxl::isDescriptorExposed(descriptor));
            const auto& row = qm::parameterDescriptors[static_cast<std::size_t>(descriptor)];
            // Ties the row to the host index by name. Once the two are out of step every later
            // comparison would be meaningless, so this stops the test.
            ASSERT_EQ(name(index), row.longName);
            e.automatable = row.automatable != 0;
            const float span = row.maximum - row.minimum;
            // The two preset lists expect their first entry whatever default the row holds, so
            // they are picked out before the general cases. A log row needs a minimum above zero:
            // from 20 to 20000 with default 200 it gives log 10 / log 1000, or one third.
            if (descriptor == oxl::kCompPresetDescriptor || descriptor == oxl::kRoomPresetDescriptor)
                e.normalized = 0.0f;
            else if (row.descriptorKind() == DescriptorKind::kSwitch)
                e.normalized = row.defaultValue > 0.5f ? 1.0f : 0.0f;
            else if (row.logScale)
                e.normalized = std::log(row.defaultValue / row.minimum) / std::log(row.maximum / row.minimum);
            else
                e.normalized = (row.defaultValue - row.minimum) / span;
        }
        EXPECT_EQ(effect->dispatcher(effect, vst::kEffCanBeAutomated, index, 0, nullptr, 0.0f), e.automatable ? 1 : 0);
        EXPECT_NEAR(get(index), e.normalized, 1e-6f);
    }
    // The last exposed row must be 367, which shows that the walk consumed the table as far as
    // expected and did not stop early.
    EXPECT_EQ(descriptor, 367);
}

TEST_F(ParameterEntryTest, StringToParameter) {
    EXPECT_EQ(fromText(2, "Pop/R&B"), 1);
    // Five styles, 0 to 4, spread over 0..1, so the second one sits at 1/4.
    EXPECT_EQ(get(2), 0.25f);
    EXPECT_EQ(fromText(2, "pop/r&b"), 0);  // choice texts match exactly
    EXPECT_EQ(get(2), 0.25f);
    // Leading blanks and a missing space before the unit are accepted. On the -12 to +12 dB range,
    // -6.5 becomes 5.5 / 24, about 0.229, and the display puts the usual spacing back.
    EXPECT_EQ(fromText(0, "  -6.5dB"), 1);
    EXPECT_NEAR(get(0), (-6.5f + 12.0f) / 24.0f, 1e-6f);
    EXPECT_EQ(display(0), "-6.5 dB");
    EXPECT_EQ(fromText(0, "loud"), 0);
    // Refused text must leave the earlier value in place, not reset it to the default or to zero.
    EXPECT_NEAR(get(0), (-6.5f + 12.0f) / 24.0f, 1e-6f);
    EXPECT_EQ(fromText(105, "FET: 76 Dr Pepper - Mid"), 1);
    EXPECT_EQ(display(105), "FET: 76 Dr Pepper - Mid");
}

}  // namespace
