/*
 * Checks the arithmetic that turns a host's normalized 0..1 value into a plain value and back, and
 * the text shown for a plain value. Small builders make parameters of the continuous, integer and
 * switch kinds, while choices come from the library's own factory. The tests call the mapping
 * functions directly and share no state, so they can run in any order. Known points come first,
 * then empty ranges and NaN, random round trips, texts, and copying and moving.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shell/HostParameter.h"
#include "support/Signals.h"

namespace {

using oxl::HostParameter;

// With the default arguments this is a straight line from lo to hi shown with two decimals; a skew
// of 1 leaves the curve linear.
HostParameter continuous(float lo, float hi, float skew = 1.0f, bool log = false, unsigned decimals = 2) {
    HostParameter p;
    p.kind = HostParameter::kContinuous;
    p.minimum = lo;
    p.maximum = hi;
    p.skew = skew;
    p.logScale = log;
    p.decimals = decimals;
    return p;
}

HostParameter integer(float lo, float hi) {
    HostParameter p = continuous(lo, hi);
    p.kind = HostParameter::kInteger;
    return p;
}

HostParameter toggle() {
    HostParameter p;
    p.kind = HostParameter::kSwitch;
    return p;
}

TEST(HostParameter, MappingsAtTheirAnchorPoints) {
    const HostParameter freq = continuous(20.0f, 2000.0f, 1.0f, true);
    // The logarithmic scale puts the geometric mean in the middle: 20 * (2000 / 20)^0.5 = 200. The
    // tolerance is relative because the power is rounded in float.
    EXPECT_NEAR(freq.toPlain(0.5f), 200.0f, 200.0f * 1e-6f);
    EXPECT_NEAR(freq.toNormalized(200.0f), 0.5f, 1e-6f);
    EXPECT_FLOAT_EQ(freq.toPlain(0.0f), 20.0f);
    EXPECT_NEAR(freq.toPlain(1.0f), 2000.0f, 2000.0f * 1e-6f);

    const HostParameter steps = integer(1.0f, 4.0f);
    EXPECT_EQ(steps.toPlain(0.5f), 3.0f);  // 2.5 rounds away from zero
    // 1 + 0.16 * 3 = 1.48, which rounds down to 1.
    EXPECT_EQ(steps.toPlain(0.16f), 1.0f);
    EXPECT_NEAR(steps.toNormalized(3.0f), 2.0f / 3.0f, 1e-6f);

    const HostParameter negative = integer(-4.0f, 0.0f);
    // -4 + 0.375 * 4 = -2.5. A negative half is tested separately because floor(x + 0.5) would
    // also turn 2.5 into 3, but would give -2 here.
    EXPECT_EQ(negative.toPlain(0.375f), -3.0f);  // -2.5 rounds away from zero

    const HostParameter skewed = continuous(0.0f, 100.0f, 2.0f);
    EXPECT_NEAR(skewed.toPlain(0.25f), 50.0f, 1e-4f);  // 100 * 0.25^(1/2)
    // The inverse raises to the skew instead of its reciprocal: (50 / 100)^2 = 0.25.
    EXPECT_NEAR(skewed.toNormalized(50.0f), 0.25f, 1e-6f);

    const HostParameter sw = toggle();
    EXPECT_EQ(sw.toPlain(0.5f), 1.0f);
    EXPECT_EQ(sw.toPlain(0.49f), 0.0f);
    // A switch snaps in this direction as well, with 0.5 itself counting as on.
    EXPECT_EQ(sw.toNormalized(0.5f), 1.0f);
    EXPECT_EQ(sw.toNormalized(0.2f), 0.0f);

    // Five choices span 0 to 4, so a normalized value is multiplied by 4 before rounding, and
    // choice 3 maps back to 3 / 4 = 0.75.
    const HostParameter style = oxl::makeChoiceParameter("style", "Style", {"A", "B", "C", "D", "E"}, 2);
    EXPECT_EQ(style.toPlain(0.6f), 2.0f);   // 2.4 -> 2
    EXPECT_EQ(style.toPlain(0.65f), 3.0f);  // 2.6 -> 3
    EXPECT_EQ(style.toNormalized(3.0f), 0.75f);
    EXPECT_EQ(style.toNormalized(-2.0f), 0.0f);
}

TEST(HostParameter, DegenerateRangesAndOutOfRangeInput) {
    // A single choice gives a range of width zero, where dividing by the width would yield NaN or
    // infinity; both directions have to answer 0 instead.
    const HostParameter one = oxl::makeChoiceParameter("c", "C", {"only"}, 0);
    for (float v : {-1.0f, 0.0f, 0.3f, 1.0f, 5.0f}) {
        EXPECT_EQ(one.toPlain(v), 0.0f);
        EXPECT_EQ(one.toNormalized(v), 0.0f);
    }
    // An empty list must not produce a maximum of -1.
    const HostParameter none = oxl::makeChoiceParameter("c", "C", {}, 0);
    EXPECT_EQ(none.maximum, 0.0f);
    EXPECT_EQ(none.defaultText(0.0f), "");

    const HostParameter flat = continuous(3.0f, 3.0f);
    EXPECT_EQ(flat.toNormalized(3.0f), 0.0f);
    EXPECT_EQ(flat.toPlain(0.7f), 3.0f);

    for (const HostParameter& p : {continuous(-12.0f, 12.0f), continuous(20.0f, 2000.0f, 1.0f, true),
                                   continuous(0.0f, 10.0f, 3.0f), integer(1.0f, 4.0f)}) {
        EXPECT_EQ(p.toPlain(1.7f), p.toPlain(1.0f));
        EXPECT_EQ(p.toPlain(-0.5f), p.toPlain(0.0f));
        // Above the maximum for each of these ranges, for example 121 for the one ending at 12.
        EXPECT_EQ(p.toNormalized(p.maximum * 10.0f + 1.0f), 1.0f);
        // A NaN never survives into a value: it maps into the range.
        const float n = p.toNormalized(std::numeric_limits<float>::quiet_NaN());
        // Comparisons with NaN are false, so a NaN result fails here too.
        EXPECT_TRUE(n >= 0.0f && n <= 1.0f);
        const float x = p.toPlain(std::numeric_limits<float>::quiet_NaN());
        EXPECT_TRUE(std::isfinite(x));
    }
}

// toPlain and toNormalized are inverses within float rounding for every continuous mapping.
TEST(HostParameter, RoundTripWithinFloatRounding) {
    // One parameter per curve shape: linear, logarithmic, skew below 1 and skew above 1.
    const HostParameter params[] = {continuous(-12.0f, 12.0f), continuous(20.0f, 20000.0f, 1.0f, true),
                                    continuous(0.0f, 1000.0f, 0.3f), continuous(0.1f, 10.0f, 2.5f)};
    // The fixed seed makes a failing case repeatable; the message gives its number.
    test::Rng rng(77u);
    for (const HostParameter& p : params) {
        for (int i = 0; i < 2000; ++i) {
            const auto v = static_cast<float>(rng.uniform());
            EXPECT_NEAR(p.toNormalized(p.toPlain(v)), v, 2e-5f) << "seed 77 case " << i << " min " << p.minimum;
        }
    }
    // Integer and choice kinds snap to steps and then survive the round trip exactly.
    const HostParameter steps = integer(-24.0f, 24.0f);
    // The range has 48 steps, so -23 becomes 1/48 and has to come back as exactly -23.
    for (int k = -24; k <= 24; ++k) EXPECT_EQ(steps.toPlain(steps.toNormalized(static_cast<float>(k))), k);
}

TEST(HostParameter, DefaultTexts) {
    const HostParameter two = continuous(-1.0f, 1.0f, 1.0f, false, 2);
    // The value rounds to zero at two decimals, and the text must then lose its minus sign; -0.006
    // still rounds to -0.01 and keeps it.
    EXPECT_EQ(two.defaultText(-0.004f), "0.00");
    EXPECT_EQ(two.defaultText(-0.006f), "-0.01");
    EXPECT_EQ(two.defaultText(0.5f), "0.50");
    EXPECT_EQ(continuous(0.0f, 1.0f, 1.0f, false, 0).defaultText(-0.4f), "0");
    EXPECT_EQ(integer(-5.0f, 5.0f).defaultText(-2.5f), "-3");
    EXPECT_EQ(toggle().defaultText(0.5f), "On");
    EXPECT_EQ(toggle().defaultText(0.0f), "Off");
    const HostParameter style = oxl::makeChoiceParameter("s", "S", {"Hip-Hop", "Pop/R&B", "Rock"}, 0);
    EXPECT_EQ(style.defaultText(1.0f), "Pop/R&B");
    // An index outside the list is clamped to the nearest end, not answered with an empty text.
    EXPECT_EQ(style.defaultText(7.0f), "Rock");
    EXPECT_EQ(style.defaultText(-3.0f), "Hip-Hop");
}

TEST(HostParameter, ChoiceFactoryAndValueSemantics) {
    // The last argument is the index of the default choice, and three choices make the maximum 2.
    HostParameter p = oxl::makeChoiceParameter("engine", "Engine", {"Auto", "Full", "Light"}, 1);
    EXPECT_EQ(p.kind, HostParameter::kChoice);
    EXPECT_EQ(p.label, "");
    EXPECT_EQ(p.minimum, 0.0f);
    EXPECT_EQ(p.maximum, 2.0f);
    EXPECT_EQ(p.defaultValue, 1.0f);
    EXPECT_EQ(p.skew, 1.0f);
    EXPECT_FALSE(p.logScale);
    EXPECT_EQ(p.decimals, 2u);
    EXPECT_TRUE(p.automatable);

    const HostParameter copy = p;
    // The copy is taken before the move, so comparing the two shows that both carry the full list
    // of choices.
    const HostParameter moved = std::move(p);
    EXPECT_EQ(copy.choices, moved.choices);
    EXPECT_TRUE(p.choices.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_TRUE(p.id.empty());
}

}  // namespace
