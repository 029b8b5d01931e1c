// The tone-fit stage in the design pass: which analysis it fits (the cleaned take's, on the first
// analysis's frames, only when the cleanup changed the take and its analysis is valid), the two EQ
// renders into the working take and the EQ reference stream, and a whole pass on tilted speech that
// ends closer to the style's curve than it started.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "analysis/TakeAnalyser.h"
#include "design/DesignPass.h"
#include "design/StyleDesign.h"
#include "design/ToneFit.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/Signals.h"
#include "support/StaticEqs.h"

namespace {

using namespace qm;

using test::kRate;

// Synthesised once per process and handed out by reference, so the tests share one buffer. It is
// empty when the speech tools are missing, which is why callers test for that and skip before
// analysing.
const std::vector<float>& speechTake() {
    static const std::vector<float> x = test::speech(
        "Every morning the baker opens the shop before the sun, and the smell of warm bread fills the street.",
        48000);
    return x;
}

// Takes the samples by value, so the caller's take stays untouched. The filter starts from a zero
// state and gives one output per input; the equal length lets a filtered copy be analysed on the
// original's frame classes.
std::vector<float> throughToneBiquad(std::vector<float> x, int type, double hz, double q, double gainDb) {
    const BiquadCoeffs k = designCookbookBiquad(type, kRate, hz, q, gainDb);
    BiquadState s;
    for (float& v : x) v = s.process(k, v);
    return x;
}

// Defaults plus the two values set by hand here: the style, and the low cut's frequency, which
// sits at offset 2 of its band record.
ChainSettings startBlock(int style) {
    ChainSettings s;
    ChainSettings::setDefaults(s);
    s[cs::kStyleIndex] = static_cast<float>(style);
    s[cs::kBandLowCut + 2] = 80.0f;
    return s;
}

// The floats the tone fit writes.
bool sameFit(const ChainSettings& a, const ChainSettings& b) {
    // Compares bit patterns over the half-open range [from, to), without tolerance: even 0.0
    // against -0.0 counts as a difference. The first range below therefore stops just before the
    // high cut's record.
    auto same = [&](int from, int to) { return std::memcmp(a.v + from, b.v + from, (to - from) * sizeof(float)) == 0; };
    return same(cs::kBandLow, cs::kBandHighCut) && same(cs::kToneBands, cs::kComp1) &&
           same(cs::kToneFitTopHz, cs::kToneFitTopHz + 1) && same(cs::kRingNotchCount, cs::kRingNotchCount + 1) &&
           same(cs::kToneFitResults, cs::kToneFitResults + 3);
}

// Fits both analyses directly to get two reference blocks, then runs the stage on three pass
// states and checks which reference each one reproduces.
TEST(ToneFitStage, FitsTheCleanedTakeOnlyWhenTheCleanupChangedIt) {
    const std::vector<float>& x = speechTake();
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    const TakeAnalysis first = analyze(x.data(), n, nullptr, kRate);
    ASSERT_TRUE(first.valid);
    const std::vector<float> cleaned = throughToneBiquad(x, kBiquadHighShelf, 4000.0, 0.7, -8.0);
    // The filtered copy has the same length as the original, so the first analysis's frame classes
    // line up with it.
    TakeAnalysis second = analyze(cleaned.data(), n, &first.frameClasses, kRate);
    ASSERT_TRUE(second.valid);
    second.frameClasses = first.frameClasses;
    second.sibilanceEnergy = first.sibilanceEnergy;

    const int style = 1;
    // Each call starts from a fresh block and an empty grid cache, so the second fit can't inherit
    // anything from the first.
    auto direct = [&](const TakeAnalysis& a) {
        ChainSettings s = startBlock(style);
        FitGridCache grids;
        fitTone(a, styleProfile(style), nullptr, s, nullptr, grids);
        return s;
    };
    const ChainSettings fitFirst = direct(first);
    const ChainSettings fitSecond = direct(second);
    // If both analyses led to the same fit, the cases below would pass whichever one the stage
    // picked.
    ASSERT_FALSE(sameFit(fitFirst, fitSecond));

    struct Case { const char* name; bool changed; std::vector<float> work; const ChainSettings* want; };
    // The "unchanged" case still carries the cleaned samples, so it shows that the flag decides,
    // not the audio. In the last case 2000 samples are too few for a valid analysis, and the stage
    // must fall back to the first one.
    const Case cases[] = {
        {"changed", true, cleaned, &fitSecond},
        {"unchanged", false, cleaned, &fitFirst},
        {"changed, too short to analyse", true, std::vector<float>(cleaned.begin(), cleaned.begin() + 2000), &fitFirst},
    };
    for (const Case& c : cases) {
        DesignContext context;
        PassState pass(first, x.data(), n, style, nullptr, kRate, 120.0, 0.0f, context);
        // Replaces the working take after construction; the pass itself is still built on the
        // uncleaned samples and their full length.
        pass.work = c.work;
        pass.spectralChanged = c.changed;
        ChainSettings block = startBlock(style);
        designToneFitStage(pass, block);
        EXPECT_TRUE(sameFit(block, *c.want)) << c.name;
        EXPECT_EQ(pass.work, c.work) << c.name << ": the fit renders nothing";
    }
}

TEST(ToneFitStage, EqRendersReachTheTakeAndTheReferenceStream) {
    // Mixes shelves and peaks across both EQs, so a band dropped by either render shows up against
    // the direct one.
    ChainSettings block = startBlock(1);
    auto band = [&](int first, float type, float hz, float gain, float q) {
        EqBandSpec b;
        b.on = 1.0f;
        b.type = type;
        b.frequencyHz = hz;
        b.gainDb = gain;
        b.q = q;
        block.setEqBand(first, b);
    };
    band(cs::kBandLow, 1, 120, 3, 0.7f);
    band(cs::kBandMud, 0, 400, -5, 1.4f);
    band(cs::kBandBox, 0, 1000, 2, 1.5f);
    band(cs::kToneBands, 0, 1800, -4, 8.0f);
    // This is the third tone record; the second keeps its defaults, so the render has to reach
    // past it.
    band(cs::kToneBands + 2 * cs::kEqBandStride, 0, 700, -3, 6.0f);
    band(cs::kBandBody, 0, 220, 2.5f, 1.0f);
    band(cs::kBandPresence, 0, 3500, 3, 0.9f);
    band(cs::kBandAir, 2, 12000, 2, 0.7f);

    const std::size_t frames = 48000;
    // The sine sits on the centre of the Mud cut, so its level change reads the EQ response at one
    // frequency, while the noise exercises the whole spectrum.
    const std::vector<float> take = test::sine(400.0, kRate, frames, 0.25);
    const std::vector<float> reference = test::pinkNoise(frames, 0.1, 7);
    TakeAnalysis analysis;
    DesignContext context;
    PassState pass(analysis, take.data(), static_cast<std::int64_t>(frames), 1, nullptr, kRate, 120.0, 0.0f, context);
    pass.work = take;
    pass.eqReference = reference;
    // Both stages work in place on the take and the reference stream, so the comparison below
    // holds only after the two have run.
    designCorrectiveEq(pass, block);
    designToneEq(pass, block);

    // A direct render of each stream through the chain's two EQs alone, in one piece.
    double response = 0.0;
    // Builds new EQs per call, so no filter state leaks between streams. It also sets the response
    // at 400 Hz, which depends on the block alone and is the same after either call.
    auto direct = [&](const std::vector<float>& x) {
        test::StaticEqs eqs(block, kRate);
        std::vector<float> y = eqs.render(x);
        response = eqs.magnitudeDb(400.0);
        return y;
    };
    const std::vector<float> wantReference = direct(reference);
    const std::vector<float> wantTake = direct(take);
    // The design renders in float: within its precision of the chain's double sections.
    EXPECT_LT(test::eqRenderDifferenceDb(pass.eqReference, wantReference), -70.0);
    EXPECT_LT(test::eqRenderDifferenceDb(pass.work, wantTake), -70.0);
    // The take heard the EQ: the sine's level changed by the EQs' own response at 400 Hz.
    const std::size_t settled = frames / 2;
    // Only the second half, 24000 samples, is measured, which leaves the filters' start-up
    // transient out of the level.
    const double changeDb = test::rmsDb(pass.work.data() + settled, frames - settled) -
                            test::rmsDb(take.data() + settled, frames - settled);
    // Guards the next check: with a response near 0 dB, a take that was not rendered at all would
    // pass it.
    EXPECT_LT(response, -3.0);
    EXPECT_NEAR(changeDb, response, 0.05);
}

// The scorecard's tone measure: RMS deviation of the take's tone spectrum from the style curve over
// the voice's range, after matching the two at 500-2000 Hz; measured on the given frame classes.
double toneDeviationDb(const std::vector<float>& x, const TakeAnalysis& take, int style) {
    // Reusing the given frame classes measures the takes before and after the pass over the same
    // frames.
    const TakeAnalysis m = analyze(x.data(), static_cast<std::int64_t>(x.size()), &take.frameClasses, kRate);
    const float* curve = styleProfile(style).curve();
    const std::vector<float>& spectrum = m.toneSpectrum.empty() ? m.voiceSpectrum : m.toneSpectrum;
    double g = 0.0;
    int count = 0;
    for (std::size_t i = 0; i < m.bandCentres.size(); ++i)
        if (m.bandCentres[i] >= 500.0f && m.bandCentres[i] <= 2000.0f) {
            g += spectrum[i] - curveAt(curve, m.bandCentres[i]);
            ++count;
        }
    // The mean offset from the curve, so a plain level change doesn't count as a tone error.
    g = count ? g / count : 0.0;
    // A 200 Hz voice starts at 230 Hz; a 110 Hz one would give 126.5 and is held at 150. A 16 kHz
    // top is limited to 10 kHz.
    const double low = std::max(1.15 * m.pitchMedian, 150.0), high = std::min<double>(m.topFrequency, 10000.0);
    double sum = 0.0;
    count = 0;
    for (std::size_t i = 0; i < m.bandCentres.size(); ++i) {
        const double c = m.bandCentres[i];
        if (c < low || c > high) continue;
        const double d = spectrum[i] - g - curveAt(curve, m.bandCentres[i]);
        sum += d * d;
        ++count;
    }
    // With no band in range the result is 0, the same as a perfect match.
    return count ? std::sqrt(sum / count) : 0.0;
}

TEST(ToneFitStage, APassOnTiltedSpeechEndsCloserToTheCurve) {
    const std::vector<float>& x = speechTake();
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const int style = 1;
    struct Case { const char* name; std::vector<float> take; };
    // One tilt at each end of the spectrum, so the fit is tried on excess lows and on missing
    // highs.
    const Case cases[] = {
        {"low shelf +6 dB at 250 Hz", throughToneBiquad(x, kBiquadLowShelf, 250.0, 0.7, 6.0)},
        {"high shelf -6 dB at 5 kHz", throughToneBiquad(x, kBiquadHighShelf, 5000.0, 0.7, -6.0)},
    };
    for (const Case& c : cases) {
        const std::int64_t n = static_cast<std::int64_t>(c.take.size());
        const TakeAnalysis a = analyze(c.take.data(), n, nullptr, kRate);
        ASSERT_TRUE(a.valid) << c.name;
        DesignContext context;
        std::vector<float> out;
        const ChainSettings block = designPass(a, c.take.data(), n, style, nullptr, out, nullptr, kRate, 120.0, 0.0f,
                                               context);
        // The output is measured on the input's frame classes, which needs equal lengths.
        ASSERT_EQ(out.size(), c.take.size()) << c.name;
        const double before = toneDeviationDb(c.take, a, style);
        const double after = toneDeviationDb(out, a, style);
        // Requires an improvement of more than 0.5 dB: a deviation of 4.0 must end below 3.5.
        EXPECT_LT(after, before - 0.5) << c.name;
        // Sums the on switches at offset 0 of each record, so at least one of these four bands
        // must be in use.
        EXPECT_GT(block[cs::kBandBody] + block[cs::kBandMud] + block[cs::kBandPresence] + block[cs::kBandAir], 0.0f);
    }
}

}  // namespace
