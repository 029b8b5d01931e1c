// The scorecard: when a design gets one, what each of the nine measures reads on takes whose answer is
// known, and what a design's card says about the chain it scored.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "analysis/Percentile.h"
#include "analysis/TakeAnalyser.h"
#include "analysis/TakeMeasurements.h"
#include "design/GenreProfile.h"
#include "design/Scorecard.h"
#include "design/StyleDesign.h"
#include "design/ToneLoop.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/ClassedTake.h"
#include "support/Signals.h"
#include "support/SungTake.h"

namespace {

namespace cs = qm::cs;
using qm::FrameClass;

constexpr float kUnset = 123.0f;  // what floats 600-618 hold before a test's scorecard

std::vector<float> cardFloats(const qm::ChainSettings& s) {
    return std::vector<float>(s.v + cs::kScorecardPresent, s.v + cs::kIntents);
}

qm::ChainSettings unsetCard() {
    qm::ChainSettings s;
    qm::ChainSettings::setDefaults(s);
    for (int i = cs::kScorecardPresent; i < cs::kIntents; ++i) s[i] = kUnset;
    return s;
}

// ---- frame-grid fixtures at 8 kHz (hop 512: 2 s is 31.25 hops) ----

constexpr double kGridRate = 8000.0;
constexpr double kVoiceAmp = 0.25;
constexpr double kFloorAmp = 0.0025;  // 40 dB under the voice

struct FrameRun {
    FrameClass frameClass;
    int frames;
    double amplitude;
};

// Runs of 1 kHz frames (a whole number of cycles per hop), then silent frames of no energy up to 32.
test::ClassedTake gridTake(const std::vector<FrameRun>& runs) {
    std::vector<test::ClassedFrame> frames;
    for (const FrameRun& r : runs)
        for (int i = 0; i < r.frames; ++i) frames.push_back({r.frameClass, 1000.0, r.amplitude});
    while (frames.size() < 32) frames.push_back({});
    return test::classedTake(frames, kGridRate);
}

TEST(Scorecard, WrittenForTakesOfTwoSecondsOrMoreWithARenderOfTheirLength) {
    const test::ClassedTake t = gridTake({{FrameClass::Voiced, 20, kVoiceAmp}, {FrameClass::Silent, 5, kFloorAmp}});
    struct Case {
        const char* name;
        std::int64_t count;
        std::int64_t renderCount;
        bool written;
    };
    const Case cases[] = {
        {"exactly 2 s", 16000, 16000, true},
        {"one sample short of 2 s", 15999, 15999, false},
        {"a longer render", 16000, 16001, false},
        {"a shorter render", 16000, 15999, false},
    };
    for (const Case& c : cases) {
        const std::vector<float> take(t.samples.begin(), t.samples.begin() + c.count);
        std::vector<float> render(t.samples.begin(), t.samples.begin() + c.renderCount);
        qm::ChainSettings s = unsetCard();
        qm::writeScorecard(t.analysis, take.data(), c.count, render, 0, s, kGridRate);
        const std::vector<float> card = cardFloats(s);
        if (!c.written) {
            EXPECT_EQ(card, std::vector<float>(card.size(), kUnset)) << c.name;
            continue;
        }
        EXPECT_EQ(s[cs::kScorecardPresent], 1.0f) << c.name;
        for (std::size_t i = 1; i < card.size(); ++i) EXPECT_NE(card[i], kUnset) << c.name << " float " << 600 + i;
        EXPECT_NEAR(s[cs::kScorecard + 12], 40.0f, 0.01f) << c.name << ": the take's floor, before";
    }

    // An invalid measured analysis on both sides (a silent render has no voice): the initial cards.
    qm::TakeAnalysis invalid = t.analysis;
    invalid.valid = false;
    qm::ChainSettings s = unsetCard();
    qm::writeScorecard(invalid, t.samples.data(), static_cast<std::int64_t>(t.samples.size()),
                       std::vector<float>(t.samples.size(), 0.0f), 0, s, kGridRate);
    const float initial[] = {0, 0, 0, -99, 0, 0, 0, -99, -99};
    EXPECT_EQ(s[cs::kScorecardPresent], 1.0f);
    for (int m = 0; m < 9; ++m) {
        EXPECT_EQ(s[cs::kScorecard + 2 * m], initial[m]) << "measure " << m << " before";
        EXPECT_EQ(s[cs::kScorecard + 2 * m + 1], initial[m]) << "measure " << m << " after";
    }
}

TEST(Scorecard, FloorIsTheMedianVoicedOverTheMedianSilentFrameEnergy) {
    // Every case ends in silent frames of no energy: counted, they would pull the silent median to -inf.
    struct Case {
        const char* name;
        std::vector<FrameRun> runs;
        float floorDb;
    };
    const Case cases[] = {
        {"20 voiced, 5 silent", {{FrameClass::Voiced, 20, kVoiceAmp}, {FrameClass::Silent, 5, kFloorAmp}}, 40.0f},
        {"19 voiced", {{FrameClass::Voiced, 19, kVoiceAmp}, {FrameClass::Silent, 5, kFloorAmp}}, 0.0f},
        {"4 silent", {{FrameClass::Voiced, 20, kVoiceAmp}, {FrameClass::Silent, 4, kFloorAmp}}, 0.0f},
        // Loud other sound counted as voice would read 52 dB, quiet breaths counted as silence 20 dB.
        {"other classes left out",
         {{FrameClass::Other, 25, 1.0}, {FrameClass::Breath, 10, 0.025}, {FrameClass::Voiced, 20, kVoiceAmp},
          {FrameClass::Silent, 5, kFloorAmp}},
         40.0f},
    };
    for (const Case& c : cases) {
        const test::ClassedTake t = gridTake(c.runs);
        const qm::ScoreCard card = qm::score(t.analysis, t.samples.data(), static_cast<std::int64_t>(t.samples.size()),
                                             0, true, kGridRate);
        EXPECT_NEAR(card.floor, c.floorDb, 0.01f) << c.name;
        // 20 voiced frames are too few for a voice level: no ess measure.
        EXPECT_EQ(card.ess, -99.0f) << c.name;
    }
}

// ---- the spectral measures, read off a measured analysis built here ----

std::vector<float> twelfthOctaveCentres() {
    std::vector<float> c;
    for (int k = 0; 50.0 * std::pow(2.0, k / 12.0) <= 20000.0; ++k) c.push_back(static_cast<float>(50.0 * std::pow(2.0, k / 12.0)));
    return c;
}

TEST(Scorecard, ToneMudAndPresenceAgainstTheStyleCurveOverTheVoicesRange) {
    const int style = 2;
    const float* curve = qm::styleProfile(style).curve();
    // 7 dB over the curve (the level match takes it out), mud +3 dB, presence -2 dB, and +20 dB outside
    // the measured range: under 1.15 x the 200 Hz pitch and above the 6 kHz top frequency.
    auto deviation = [](float c) {
        if (c < 230.0f || c > 6000.0f) return 20.0f;
        if (c >= 250.0f && c <= 500.0f) return 3.0f;
        if (c >= 2000.0f && c <= 5000.0f) return -2.0f;
        return 0.0f;
    };
    qm::TakeAnalysis a;
    a.valid = true;
    a.pitchMedian = 200.0f;
    a.topFrequency = 6000.0f;
    a.bandCentres = twelfthOctaveCentres();
    double squares = 0.0;
    int counted = 0;
    for (const float c : a.bandCentres) {
        a.toneSpectrum.push_back(qm::curveAt(curve, c) + 7.0f + deviation(c));
        if (c >= 230.0f && c <= 6000.0f) squares += deviation(c) * deviation(c), ++counted;
    }
    const float tone = static_cast<float>(std::sqrt(squares / counted));
    const std::vector<float> silence(16000, 0.0f);

    auto card = [&](const qm::TakeAnalysis& m) { return qm::score(m, silence.data(), 16000, style, true, kGridRate); };
    const qm::ScoreCard own = card(a);
    EXPECT_NEAR(own.tone, tone, 1e-4f);
    EXPECT_NEAR(own.mud, 3.0f, 1e-4f);
    EXPECT_NEAR(own.pres, -2.0f, 1e-4f);

    // Without a tone spectrum the voice spectrum stands in; without band centres nothing is measured.
    qm::TakeAnalysis voiceOnly = a;
    voiceOnly.voiceSpectrum.swap(voiceOnly.toneSpectrum);
    const qm::ScoreCard fallback = card(voiceOnly);
    EXPECT_EQ(fallback.tone, own.tone);
    EXPECT_EQ(fallback.mud, own.mud);
    qm::TakeAnalysis noCentres = a;
    noCentres.bandCentres.clear();
    const qm::ScoreCard none = card(noCentres);
    EXPECT_EQ(none.tone, 0.0f);
    EXPECT_EQ(none.mud, 0.0f);
    EXPECT_EQ(none.pres, 0.0f);

    // Rings: the largest excess under 6 kHz; none there reads 0.
    a.resonances = {{1000.0f, 2.0f, 5.0f, 4.0f}, {5999.0f, 4.0f, 6.0f, 7.5f}, {6000.0f, 6.0f, 8.0f, 12.0f},
                    {9000.0f, 8.0f, 8.0f, 15.0f}};
    EXPECT_EQ(card(a).ring, 7.5f);
    a.resonances = {{7000.0f, 6.0f, 8.0f, 12.0f}};
    EXPECT_EQ(card(a).ring, 0.0f);
}

// ---- plosives ----

struct Burst {
    double lowHz, lowAmp;  // the thump
    double midHz, midAmp;  // the voice over it
};

// Bursts that start on a block boundary at full level and decay with time constant tau, one every
// `spacingBlocks` blocks from block 4, after silence.
std::vector<float> burstTake(const std::vector<Burst>& bursts, double rate, std::int64_t block, int spacingBlocks,
                             std::int64_t count, double tauSeconds = 0.05) {
    std::vector<float> x(static_cast<std::size_t>(count), 0.0f);
    for (std::size_t b = 0; b < bursts.size(); ++b) {
        const std::int64_t start = (4 + static_cast<std::int64_t>(b) * spacingBlocks) * block;
        for (std::int64_t i = start; i < count && i < start + spacingBlocks * block; ++i) {
            const double t = static_cast<double>(i - start) / rate;
            const double w = 2.0 * std::numbers::pi * t;
            x[static_cast<std::size_t>(i)] += static_cast<float>(
                std::exp(-t / tauSeconds) * (bursts[b].lowAmp * std::sin(w * bursts[b].lowHz) +
                                       bursts[b].midAmp * std::sin(w * bursts[b].midHz)));
        }
    }
    return x;
}

// Power gain in dB of n cascaded Butterworth-like sections (Q 0.7071) at f: the textbook response.
double sectionsDb(double f, double cornerHz, bool highPass, int n) {
    const double r = std::pow(f / cornerHz, 4.0);
    return n * 10.0 * std::log10(highPass ? r / (1.0 + r) : 1.0 / (1.0 + r));
}

// The low-to-mid ratio a burst of two sines should read: the amplitudes through the bands' responses.
double expectedRatioDb(const Burst& b, double lowPassHz) {
    const double low = 20.0 * std::log10(b.lowAmp) + sectionsDb(b.lowHz, 50.0, true, 2) + sectionsDb(b.lowHz, lowPassHz, false, 2);
    const double mid = 20.0 * std::log10(b.midAmp) + sectionsDb(b.midHz, 300.0, true, 2) + sectionsDb(b.midHz, 3000.0, false, 2);
    return low - mid;
}

qm::TakeAnalysis voiceAt(float pitchHz) {
    qm::TakeAnalysis a;
    a.valid = true;
    a.pitchMedian = pitchHz;
    return a;
}

TEST(ScorecardPop, NinetiethPercentileOfFiveOnsetsAndNoneWithFour) {
    const double rate = 48000.0;
    // Thumps 6 dB apart in their low-to-mid ratio, out of order; the fourth smallest is the 18 dB one.
    std::vector<Burst> bursts;
    for (const double ratioDb : {12.0, 0.0, 24.0, 18.0, 6.0})
        bursts.push_back({80.0, 0.3, 1000.0, 0.3 * std::pow(10.0, -ratioDb / 20.0)});
    const qm::TakeAnalysis a = voiceAt(200.0f);  // low band to 160 Hz
    const std::int64_t count = 2 * 48000 + 9600;
    const std::vector<float> five = burstTake(bursts, rate, 480, 40, count);
    const qm::ScoreCard card = qm::score(a, five.data(), count, 1, true, rate);
    EXPECT_NEAR(card.pop, expectedRatioDb(bursts[3], 160.0), 1.0);

    bursts.pop_back();
    const std::vector<float> four = burstTake(bursts, rate, 480, 40, count);
    EXPECT_EQ(qm::score(a, four.data(), count, 1, true, rate).pop, -99.0f);
}

TEST(ScorecardPop, TenMillisecondBlocksAndMoreThanFiftyOfThem) {
    // Five thumps in 51 blocks: measured; a sample less leaves 50 blocks and no measure.
    const std::vector<Burst> bursts(5, Burst{80.0, 0.3, 1000.0, 0.03});
    const qm::TakeAnalysis a = voiceAt(200.0f);
    for (const auto& [rate, block] : {std::pair{48000.0, std::int64_t{480}}, std::pair{8000.0, std::int64_t{80}}}) {
        const std::vector<float> x = burstTake(bursts, rate, block, 8, 51 * block);
        EXPECT_NEAR(qm::plosiveOnsetRatioDb(a, x.data(), 51 * block, rate), expectedRatioDb(bursts[0], 160.0), 1.0)
            << rate;
        EXPECT_EQ(qm::plosiveOnsetRatioDb(a, x.data(), 51 * block - 1, rate), -99.0f) << rate;
    }
}

TEST(ScorecardPop, TheLowBandEndsUnderTheVoicesPitch) {
    // A steady 200 Hz thump (two whole cycles per block) next to an equal 1 kHz tone: the low band's
    // corner, clamp(0.8 x pitch, 120, 180) Hz, sets how much of it the low band keeps. The onsets'
    // transients leave up to half a dB; the corners lie 4 dB and more apart.
    struct Case {
        float pitchHz;
        double cornerHz;
    };
    for (const Case c : {Case{300.0f, 180.0}, Case{187.5f, 150.0}, Case{100.0f, 120.0}}) {
        const std::vector<Burst> bursts(5, Burst{200.0, 0.3, 1000.0, 0.3});
        const std::vector<float> x = burstTake(bursts, 48000.0, 480, 40, 2 * 48000 + 9600, 1.0);
        const float pop = qm::plosiveOnsetRatioDb(voiceAt(c.pitchHz), x.data(), static_cast<std::int64_t>(x.size()), 48000.0);
        EXPECT_NEAR(pop, expectedRatioDb(bursts[0], c.cornerHz), 1.0) << c.pitchHz;
    }
}

// The three bands' filters run side by side in vector lanes: on speech at two rates the measure must be
// what plain sections give, bit for bit.
TEST(ScorecardPop, TheBandsReadAsPlainSectionsBitForBit) {
    const std::vector<float> x = test::speech("Put the big paper bag by the back door, Bob.", 48000, "en-us");
    for (const double rate : {48000.0, 44100.0}) {
        const qm::TakeAnalysis a = voiceAt(130.0f);  // low band to 120 Hz
        const auto block = static_cast<std::int64_t>(std::round(0.01 * rate));
        const auto section = [&](int type, double hz) { return qm::designCookbookBiquad(type, rate, hz, 0.7071, 0.0); };
        const double edges[3][2] = {{50.0, 120.0}, {300.0, 3000.0}, {20.0, std::min(0.45 * rate, 20000.0)}};
        std::vector<double> energies[3];
        for (int b = 0; b < 3; ++b) {
            const qm::BiquadCoeffs hp = section(qm::kBiquadHighPass, edges[b][0]);
            const qm::BiquadCoeffs lp = section(qm::kBiquadLowPass, edges[b][1]);
            qm::BiquadState s[4];
            for (std::size_t i = 0; i + block <= x.size(); i += static_cast<std::size_t>(block)) {
                double e = 0.0;
                for (std::int64_t j = 0; j < block; ++j) {
                    const double y = s[3].process(lp, s[2].process(lp, s[1].process(hp, s[0].process(hp, x[i + j]))));
                    e += y * y;
                }
                energies[b].push_back(e);
            }
        }
        const auto db = [](double e) { return 10.0 * std::log10(std::max(e, 1e-30)); };
        const auto ratio = [&](std::size_t k) { return db(energies[0][k] + 1e-20) - db(energies[1][k] + 1e-20); };
        std::vector<float> levels;
        for (const double f : energies[2]) levels.push_back(static_cast<float>(db(f / static_cast<double>(block))));
        const float reference = qm::pct::quantile(levels, 0.95) - 32.0f;
        std::vector<float> onsets;
        for (std::size_t k = 2; k < levels.size(); ++k) {
            if (levels[k] >= reference && levels[k] > levels[k - 1] && levels[k] > levels[k - 2])
                onsets.push_back(static_cast<float>(std::max(ratio(k), k + 1 < levels.size() ? ratio(k + 1) : -99.0)));
        }
        ASSERT_GE(onsets.size(), 5u) << rate;
        const float plain = qm::pct::quantile(onsets, 0.9);
        const float pop = qm::plosiveOnsetRatioDb(a, x.data(), static_cast<std::int64_t>(x.size()), rate);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(pop), std::bit_cast<std::uint32_t>(plain)) << rate;
    }
}

// ---- real takes ----

using test::kRate;

const std::vector<float>& speech() {
    static const std::vector<float> x = test::speech(
        "Every morning the baker opens the shop before the sun, and the smell of warm bread fills the street.",
        48000, "en-us");
    return x;
}

std::vector<float> throughBiquad(std::vector<float> x, int type, double hz, double q, double gainDb) {
    const qm::BiquadCoeffs k = qm::designCookbookBiquad(type, kRate, hz, q, gainDb);
    qm::BiquadState s;
    for (float& v : x) v = s.process(k, v);
    return x;
}

qm::TakeAnalysis analysed(const std::vector<float>& x, double rate = kRate) {
    return qm::analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, rate);
}

qm::ScoreCard ownCard(const std::vector<float>& x, int style) {
    return qm::score(analysed(x), x.data(), static_cast<std::int64_t>(x.size()), style, true, kRate);
}

TEST(ScorecardOfATake, AWarmShelfReadsAsMudAndAFixedPeakAsARing) {
    const std::vector<float>& x = speech();
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const qm::ScoreCard plain = ownCard(x, 1);
    // The shelf lifts 250-500 Hz by 1-3 dB and the level match by a fraction of that.
    EXPECT_GT(ownCard(throughBiquad(x, qm::kBiquadLowShelf, 250.0, 0.7, 6.0), 1).mud, plain.mud + 0.5f);
    // A fixed peak in the voice's range rings; the same peak among the esses does not count.
    EXPECT_GE(ownCard(throughBiquad(x, qm::kBiquadPeak, 2500.0, 8.0, 10.0), 1).ring, 4.0f);
    EXPECT_LE(ownCard(throughBiquad(x, qm::kBiquadPeak, 7000.0, 8.0, 10.0), 1).ring, plain.ring + 0.05f);
}

// A design's card: the take as recorded against the take through the chain of one tone pass.
qm::ChainSettings designOnce(const std::vector<float>& x, const qm::TakeAnalysis& a, int style, double rate = kRate) {
    qm::DesignContext context;
    return qm::runToneLoop(a, x.data(), static_cast<std::int64_t>(x.size()), style, 1, nullptr, rate, 120.0, context);
}

float before(const qm::ChainSettings& d, int measure) { return d[cs::kScorecard + 2 * measure]; }
float after(const qm::ChainSettings& d, int measure) { return d[cs::kScorecard + 2 * measure + 1]; }
enum Measure { kTone, kMud, kPres, kEss, kRing, kSpread, kFloor, kPop, kLoud };

TEST(ScorecardOfADesign, NoisySpeechFloorAndTheLoudnessTheDesignLanded) {
    const std::vector<float>& voice = speech();
    if (voice.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    // The voiced frames' median level at -20 dBFS over white noise at -60 dBFS RMS.
    const float gain = std::pow(10.0f, (-20.0f - analysed(voice).voiceLevel) / 20.0f);
    const std::vector<float> noise = test::whiteNoise(voice.size(), std::sqrt(3.0) * 0.001, 5);
    std::vector<float> x(voice.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = gain * voice[i] + noise[i];
    const qm::TakeAnalysis a = analysed(x);
    ASSERT_TRUE(a.valid);

    const qm::ChainSettings d = designOnce(x, a, 1);
    ASSERT_GT(d[cs::kValid], 0.5f);
    EXPECT_EQ(d[cs::kScorecardPresent], 1.0f);
    for (int i = cs::kScorecard; i < cs::kIntents; ++i) EXPECT_TRUE(std::isfinite(d[i])) << i;
    EXPECT_NEAR(before(d, kFloor), 40.0f, 1.5f);
    // The expander and the spectral cleanup take the floor further down than the voice. The design's
    // render lifts the floor again by the compressors' make-up (the chain widens its expander by that
    // make-up; the design's render, whose expander comes first, does not), so only the direction holds.
    EXPECT_GT(after(d, kFloor), before(d, kFloor));
    // The same loudness the design measured on the take it came in with and on the take it landed.
    EXPECT_EQ(before(d, kLoud), d[cs::kInputLufs]);
    EXPECT_EQ(after(d, kLoud), d[cs::kActiveLufs]);
    EXPECT_EQ(d[cs::kDeClipThreshold], 0.0f);
}

TEST(ScorecardOfADesign, TiltedSpeechEndsCloserToTheCurve) {
    const std::vector<float>& x = speech();
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    for (const auto& [name, take] :
         {std::pair{"low shelf +6 dB at 250 Hz", throughBiquad(x, qm::kBiquadLowShelf, 250.0, 0.7, 6.0)},
          std::pair{"high shelf -6 dB at 5 kHz", throughBiquad(x, qm::kBiquadHighShelf, 5000.0, 0.7, -6.0)}}) {
        const qm::ChainSettings d = designOnce(take, analysed(take), 1);
        EXPECT_LT(after(d, kTone), before(d, kTone)) << name;
    }
}

TEST(ScorecardOfADesign, LoudEssesComeDown) {
    const int style = 1;
    const float limit = qm::trebleRow(style).t[qm::GenreTreble::kEssVsVoiceDb];
    test::SungTakeSpec spec;
    spec.seconds = 8.0;
    spec.notesPerPhrase = 2;
    spec.sibilants = 4;
    spec.sibilantDb = -12.0;
    auto essOf = [](const std::vector<float>& x, const qm::TakeAnalysis& a) {
        return qm::essVsVoice(a, x.data(), static_cast<std::int64_t>(x.size()), kRate, a.sibilanceFrequency);
    };
    // Esses 10 dB over the style's limit: the first take tells how far to move them.
    const std::vector<float> first = test::sungTake(spec).samples;
    const float firstEss = essOf(first, analysed(first));
    ASSERT_GT(firstEss, -90.0f);
    spec.sibilantDb += limit + 10.0f - firstEss;
    const std::vector<float> x = test::sungTake(spec).samples;
    const qm::TakeAnalysis a = analysed(x);
    ASSERT_TRUE(a.valid);

    const qm::ChainSettings d = designOnce(x, a, style);
    EXPECT_NEAR(before(d, kEss), limit + 10.0f, 1.5f);
    EXPECT_LE(after(d, kEss), before(d, kEss) - 3.0f);
}

}  // namespace
