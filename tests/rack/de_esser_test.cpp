// The rack's de-esser: its static curve measured on the sound, what split band, wide band and
// listen do to a voice with sibilant bursts, how it learns a voice's sibilance (also while off and
// from a fresh module), what a restore and the automatic switches choose, and the shared checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "rack/DeEsser.h"
#include "rack/dsp/SplitBandDynamics.h"
#include "support/ModuleChecks.h"
#include "support/RackModuleRun.h"
#include "support/Signals.h"

namespace {

namespace idx = qm::suite_index;
using qm::suite::DeEsser;

using test::kRate;
constexpr std::size_t kPeriod = 2400;  // 20 Hz bins; every fixture repeats in it

// A sung vowel: partials of 200 Hz up to 2 kHz falling as 1/k, at the given RMS.
std::vector<float> vowel(std::size_t frames, double rms) {
    std::vector<float> x(frames, 0.0f);
    for (int k = 1; k <= 10; ++k) {
        const auto p = test::sine(200.0 * k, kRate, frames, 1.0 / k);
        for (std::size_t i = 0; i < frames; ++i) x[i] += p[i];
    }
    const double scale = rms / test::rms(x.data(), kPeriod);
    for (float& v : x) v = static_cast<float>(v * scale);
    return x;
}

// Band noise between loHz and hiHz at the given RMS, in bursts of `burst` frames every 2 x burst,
// the first after `burst` frames of silence.
std::vector<float> bursts(double loHz, double hiHz, std::size_t frames, double rms, std::size_t burst,
                          std::uint32_t seed) {
    auto x = test::tiled(test::periodicBandNoise(loHz, hiHz, kRate, kPeriod, kPeriod, rms, seed), frames);
    for (std::size_t i = 0; i < frames; ++i)
        if ((i / burst) % 2 == 0) x[i] = 0.0f;
    return x;
}

std::vector<float> sum(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> s(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) s[i] = a[i] + b[i];
    return s;
}

// Output over input in dB: summed power of the 20 Hz bins in [loHz, hiHz], over two periods.
double bandChangeDb(const float* in, const float* out, double loHz, double hiHz) {
    double pin = 0.0, pout = 0.0;
    for (double f = loHz; f <= hiHz; f += kRate / kPeriod) {
        pin += std::norm(test::dftAt(in, 2 * kPeriod, f, kRate));
        pout += std::norm(test::dftAt(out, 2 * kPeriod, f, kRate));
    }
    return 10.0 * std::log10(pout / pin);
}

DeEsser preparedDeEsser() {
    DeEsser d;
    d.prepare(kRate);
    return d;
}

// Manual settings: threshold, ratio 5, range 10, the given mode.
qm::SuiteSettings manual(float thresholdDb, float mode = 0.0f, float listen = 0.0f) {
    return test::suiteSettings({{idx::kDeOn, 1.0f},
                                {idx::kDeAuto, 0.0f},
                                {idx::kDeThr, thresholdDb},
                                {idx::kDeRatio, 5.0f},
                                {idx::kDeRange, 10.0f},
                                {idx::kDeMode, mode},
                                {idx::kDeListen, listen}});
}

// The static curve as the sound shows it: a 6.5 kHz sine (bright: weight 1) in wide band mode with
// the threshold d dB under the detector's own steady reading loses 0 at d = -3 (under the 4 dB
// knee), 0.5 x slope at the threshold, 2 x slope where the knee meets the line, slope x d above, at
// most the range. Ratio 5: slope 0.8.
TEST(DeEsserCurve, SteadyReductionFollowsTheSoftKneeAboveTheDetectorsReading) {
    const std::size_t frames = 24000;
    const auto tone = test::sine(6500.0, kRate, frames, 0.1);

    // The detector's steady reading of this tone, averaged over the last 0.1 s.
    qm::SplitBandDynamics probe;
    probe.prepare(2, kRate, 0.0f);
    double readingDb = 0.0;
    float weight = 0.0f;
    for (std::size_t i = 0; i < frames; ++i) {
        float level;
        probe.detect(level, weight, tone[i]);
        if (i >= frames - 4800) readingDb += level / 4800.0;
    }
    ASSERT_EQ(weight, 1.0f);

    struct Case {
        float aboveDb, reductionDb;
    };
    for (const Case c : {Case{-3.0f, 0.0f}, Case{0.0f, 0.4f}, Case{2.0f, 1.6f}, Case{10.0f, 8.0f}, Case{30.0f, 10.0f}}) {
        SCOPED_TRACE(testing::Message() << "reading " << c.aboveDb << " dB above the threshold");
        DeEsser d = preparedDeEsser();
        test::switchOnSettled(d, manual(static_cast<float>(readingDb) - c.aboveDb, 1.0f));
        auto y = tone;
        const std::size_t tail = frames - 4800;
        test::runPieces(d, y, y, 0, tail);
        d.reductionMaxDb.take();  // the onset: the whole-band envelope rises slower than the band's
        test::runPieces(d, y, y, tail, frames);
        const double changeDb = test::rmsDb(y.data() + tail, 4800) - test::rmsDb(tone.data() + tail, 4800);
        EXPECT_NEAR(-changeDb, c.reductionDb, 0.3);
        EXPECT_NEAR(d.reductionMaxDb.take(), c.reductionDb, 0.3) << "the meter";
    }

    // A 1 kHz tone is dull (weight 0): once the detector has heard it, never reduced, however low
    // the threshold; bit-exact.
    DeEsser d = preparedDeEsser();
    test::switchOnSettled(d, manual(-30.0f, 1.0f));
    const auto dull = test::sine(1000.0, kRate, 2 * frames, 0.5);
    auto y = dull;
    test::runPieces(d, y, y, 0, frames);  // the onset's reduction runs out with 45 ms
    d.reductionMaxDb.take();
    test::runPieces(d, y, y, frames, 2 * frames);
    EXPECT_TRUE(std::equal(y.begin() + frames, y.end(), dull.begin() + frames));
    EXPECT_LT(d.reductionMaxDb.take(), 1e-4f) << "the last of the onset's release, below the gain's step";
}

// A vowel at -20 dBFS with 6-9 kHz bursts at -20 dBFS, threshold -20: split band turns the bursts
// down and leaves the vowel's partials; wide band turns both down alike. The reduction stands at
// its 10 dB range, so split band leaves each burst bin at |H + g (1 - H)| of the input, H the split
// low-pass (4550 Hz, 0.7 x the centre): above the split the two paths are out of phase, which takes
// the band a little further down than g.
TEST(DeEsserSound, SplitBandLowersTheEssesAndLeavesTheVoiceWideBandLowersBoth) {
    const std::size_t frames = 4 * 14400;
    const auto voice = vowel(frames, 0.1);
    const auto ess = bursts(6000.0, 9000.0, frames, 0.1, 14400, 3);
    const auto x = sum(voice, ess);
    const std::size_t at = 14400 + 7200;  // 0.15 s into the first burst

    DeEsser split = preparedDeEsser();
    test::switchOnSettled(split, manual(-20.0f, 0.0f));
    auto y = x;
    test::runPieces(split, y, y, 0, at);
    split.reductionMaxDb.take();
    test::runPieces(split, y, y, at, frames);
    EXPECT_NEAR(split.reductionMaxDb.take(), 10.0f, 1e-3f) << "held at the range";

    qm::SplitBandDynamics probe;  // the same design: centre 6500 Hz, split 4550 Hz
    probe.prepare(2, kRate, 0.0f);
    probe.configure(6500.0f, 4550.0f, -20.0f, 5.0f, 10.0f, true);
    const qm::BiquadCoeffs& lp = probe.splitFilter();
    const double g = std::pow(10.0, -10.0 / 20.0);
    double pin = 0.0, pwant = 0.0;
    for (double f = 6000.0; f <= 9000.0; f += kRate / kPeriod) {
        const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / kRate);
        const std::complex<double> h = (lp.b0 + lp.b1 * z + lp.b2 * z * z) / (1.0 + lp.a1 * z + lp.a2 * z * z);
        const double p = std::norm(test::dftAt(x.data() + at, 2 * kPeriod, f, kRate));
        pin += p;
        pwant += p * std::norm(h + g * (1.0 - h));
    }
    const double essDb = bandChangeDb(x.data() + at, y.data() + at, 6000.0, 9000.0);
    EXPECT_NEAR(essDb, 10.0 * std::log10(pwant / pin), 0.3);
    EXPECT_LE(essDb, -6.0);
    for (double f = 200.0; f <= 1000.0; f += 200.0) {
        SCOPED_TRACE(testing::Message() << "partial " << f << " Hz");
        EXPECT_LT(std::fabs(bandChangeDb(x.data() + at, y.data() + at, f, f)), 0.3);
    }

    DeEsser wide = preparedDeEsser();
    test::switchOnSettled(wide, manual(-20.0f, 1.0f));
    auto w = x;
    test::runPieces(wide, w, w);
    const double wideEssDb = bandChangeDb(x.data() + at, w.data() + at, 6000.0, 9000.0);
    const double wideVoiceDb = bandChangeDb(x.data() + at, w.data() + at, 200.0, 2000.0);
    EXPECT_NEAR(wideEssDb, -10.0, 0.3);
    EXPECT_NEAR(wideVoiceDb, wideEssDb, 0.5);
}

// Listen plays what is removed: nothing for a vowel (once the detector has settled from the
// silence before it), and with esses exactly the difference between the input and the normal
// output.
TEST(DeEsserSound, ListenPlaysWhatIsRemoved) {
    const std::size_t frames = 4 * 14400, settled = 28800;
    const auto voice = vowel(frames, 0.1);
    for (const float mode : {0.0f, 1.0f}) {
        SCOPED_TRACE(mode > 0.5f ? "wide band" : "split band");
        DeEsser quiet = preparedDeEsser();
        test::switchOnSettled(quiet, manual(-20.0f, mode, 1.0f));
        auto v = voice;
        test::runPieces(quiet, v, v);
        EXPECT_LE(test::rmsDb(v.data() + settled, frames - settled),
                  test::rmsDb(voice.data() + settled, frames - settled) - 60.0);

        const auto x = sum(voice, bursts(6000.0, 9000.0, frames, 0.1, 14400, 4));
        DeEsser normal = preparedDeEsser(), listen = preparedDeEsser();
        test::switchOnSettled(normal, manual(-20.0f, mode));
        test::switchOnSettled(listen, manual(-20.0f, mode, 1.0f));
        auto a = x, b = x;
        test::runPieces(normal, a, a);
        test::runPieces(listen, b, b);
        std::vector<float> error(frames);
        for (std::size_t i = 0; i < frames; ++i) error[i] = a[i] + b[i] - x[i];
        EXPECT_LE(test::rmsDb(error.data(), frames), test::rmsDb(x.data(), frames) - 60.0);
        EXPECT_GT(test::rmsDb(b.data(), frames), test::rmsDb(x.data(), frames) - 20.0) << "the esses are heard";
    }
}

// Speech-like material: vowel phrases and esses (7-9 kHz unless given), with quiet gaps.
std::vector<float> sibilantTake(std::size_t frames, std::uint32_t seed, double essLoHz = 7000.0,
                                double essHiHz = 9000.0) {
    const auto voice = vowel(frames, 0.05);
    const auto ess = bursts(essLoHz, essHiHz, frames, 0.08, 4800, seed);
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t phrase = (i / 9600) % 5;  // vowel, ess + vowel, vowel, ess, gap
        x[i] = phrase == 4 ? 0.0f : (phrase != 3 ? voice[i] : 0.0f) + (phrase == 1 || phrase == 3 ? ess[i] : 0.0f);
    }
    return x;
}

// A fresh module learns the sibilance while switched off, passing the audio untouched; the rack's
// detector-only pass learns exactly the same; a learning hold keeps the statistics as they are.
TEST(DeEsserLearning, AFreshModuleLearnsTheSibilanceWhileOff) {
    const std::size_t frames = 3 * 48000;
    const auto x = sibilantTake(frames, 7);

    DeEsser off = preparedDeEsser();
    auto y = x;
    test::runPieces(off, y, y);
    EXPECT_EQ(y, x) << "off passes the audio bit-exact";
    EXPECT_GE(off.sibilanceFrequencyHz, 6500.0f);
    EXPECT_LE(off.sibilanceFrequencyHz, 9500.0f);
    EXPECT_GT(off.sibilanceLevelDb, -12.0f) << "only sibilant ticks count";
    EXPECT_LT(off.sibilanceLevelDb, 6.0f);

    DeEsser observed = preparedDeEsser();
    for (float v : x) observed.detectFrame(v);
    EXPECT_EQ(observed.sibilanceFrequencyHz, off.sibilanceFrequencyHz);
    EXPECT_EQ(observed.sibilanceLevelDb, off.sibilanceLevelDb);

    // The rack's detector pass, in runs that do and do not line up with the ticks: the same bits.
    // 256: the rack's runs, several ticks a call.
    for (const std::size_t length :
         {std::size_t{1}, std::size_t{5}, std::size_t{16}, std::size_t{37}, std::size_t{64}, std::size_t{256}}) {
        SCOPED_TRACE(length);
        DeEsser run = preparedDeEsser();
        for (std::size_t from = 0; from < frames; from += length)
            run.detectRun(x.data() + from, static_cast<int>(std::min(length, frames - from)));
        EXPECT_EQ(run.sibilanceFrequencyHz, off.sibilanceFrequencyHz);
        EXPECT_EQ(run.sibilanceLevelDb, off.sibilanceLevelDb);
        EXPECT_EQ(run.histogramSeconds(), off.histogramSeconds());
    }

    DeEsser held = preparedDeEsser();
    held.learningHold = true;
    for (float v : x) held.detectFrame(v);
    EXPECT_EQ(held.sibilanceFrequencyHz, 0.0f);
    EXPECT_EQ(held.sibilanceLevelDb, -200.0f);
    EXPECT_EQ(held.histogramSeconds(), 0.0f);
}

// The learned frequency follows where the esses lie.
TEST(DeEsserLearning, LearnedFrequencyFollowsTheEsses) {
    struct Case {
        double loHz, hiHz;
        float lowestHz, highestHz;
    };
    for (const Case c : {Case{4500.0, 5500.0, 4500.0f, 6000.0f}, Case{7000.0, 9000.0, 7000.0f, 9000.0f},
                         Case{9500.0, 11500.0, 8500.0f, 11000.0f}}) {
        SCOPED_TRACE(testing::Message() << "esses " << c.loHz << " .. " << c.hiHz << " Hz");
        DeEsser d = preparedDeEsser();
        for (float v : sibilantTake(3 * 48000, 5, c.loHz, c.hiHz)) d.detectFrame(v);
        EXPECT_GE(d.sibilanceFrequencyHz, c.lowestHz);
        EXPECT_LE(d.sibilanceFrequencyHz, c.highestHz);
    }
}

// What the band centre and the threshold come from, for each pair of automatic switches, with and
// without something learned; a restore moves them at once, an out-of-range one is ignored.
TEST(DeEsserLearning, AutomaticSwitchesChooseCentreAndThreshold) {
    auto settings = [](float automatic, float autoFrequency) {
        return test::suiteSettings({{idx::kDeOn, 1.0f},
                                    {idx::kDeAuto, automatic},
                                    {idx::kDeAfreq, autoFrequency},
                                    {idx::kDeFreq, 5000.0f},
                                    {idx::kDeThr, -15.0f},
                                    {idx::kDeSens, 2.0f}});
    };
    struct Case {
        const char* what;
        float restoreHz, restoreDb;
        float automatic, autoFrequency;
        float centreHz, thresholdDb;
    };
    const Case cases[] = {
        {"nothing learned", 0.0f, -200.0f, 1.0f, 1.0f, 6500.0f, -10.0f},
        {"learned", 7000.0f, -10.0f, 1.0f, 1.0f, 7000.0f, -12.0f},
        {"learned, manual frequency", 7000.0f, -10.0f, 1.0f, 0.0f, 5000.0f, -12.0f},
        {"learned, manual", 7000.0f, -10.0f, 0.0f, 1.0f, 5000.0f, -15.0f},
        {"restore out of range", 2999.0f, -61.0f, 1.0f, 1.0f, 6500.0f, -10.0f},
        {"restore at the edges", 12000.0f, 39.5f, 1.0f, 1.0f, 12000.0f, 37.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeEsser d = preparedDeEsser();
        d.applySettings(settings(c.automatic, c.autoFrequency), true);
        d.restoreLearned(c.restoreHz, c.restoreDb);
        EXPECT_EQ(d.centreHz(), c.centreHz);
        EXPECT_EQ(d.thresholdDb(), c.thresholdDb);
    }

    // A restored frequency counts as 20 estimates: new material moves it only gradually.
    DeEsser d = preparedDeEsser();
    d.applySettings(settings(1.0f, 1.0f), false);
    d.restoreLearned(7000.0f, -10.0f);
    const auto x = sibilantTake(48000, 9);
    float lowest = 7000.0f, highest = 7000.0f;
    for (std::size_t i = 0; i < x.size(); ++i) {
        d.detectFrame(x[i]);
        lowest = std::min(lowest, d.centreHz());
        highest = std::max(highest, d.centreHz());
    }
    EXPECT_GT(lowest, 6000.0f);
    EXPECT_LT(highest, 9000.0f);
    EXPECT_NE(d.sibilanceFrequencyHz, 7000.0f) << "but it does move";
}

TEST(DeEsserStructure, ANaNSampleCountsAsSilence) {
    for (const float mode : {0.0f, 1.0f}) {
        DeEsser a = preparedDeEsser(), b = preparedDeEsser();
        test::switchOnSettled(a, manual(-30.0f, mode));
        test::switchOnSettled(b, manual(-30.0f, mode));
        const auto in = test::moduleInput(2, kRate, 29, 12000);
        test::expectNaNCountsAsSilence(a, b, in[0], in[1], 3000, 0);
        EXPECT_EQ(a.sibilanceLevelDb, b.sibilanceLevelDb);
    }
}

TEST(DeEsserStructure, PassesTheSharedModuleChecks) {
    for (const int channels : {1, 2}) {
        for (const float mode : {0.0f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << channels << " channel(s), mode " << mode);
            test::ModuleHooks<DeEsser> hooks;
            hooks.prepare = [mode](DeEsser& m) {
                m.prepare(kRate);
                // Automatic mode off: what is learned survives a reset by design.
                test::switchOnSettled(m, manual(-30.0f, mode));
            };
            hooks.process = [channels](DeEsser& m, float* const* ch, int n) {
                m.process({ch[0], channels == 2 ? ch[1] : ch[0]}, n);
            };
            hooks.clear = [](DeEsser& m) { m.reset(); };
            hooks.switchOff = [mode](DeEsser& m) { test::switchOffSettled(m, manual(-30.0f, mode)); };
            hooks.maxBlock = 256;
            test::runModuleChecks(hooks, test::moduleInput(channels, kRate, 17));
        }
    }
}

}  // namespace
