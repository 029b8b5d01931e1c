// Flat-top detection on small generated takes: a quiet carrier with pairs (or runs) of samples placed at
// the peak, so the number, shape and share of the tops are known exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "analysis/TakeAnalyser.h"
#include "analysis/TakeMeasurements.h"
#include "support/ClassedTake.h"
#include "support/Signals.h"
#include "support/SungTake.h"

namespace {

using test::kRate;
constexpr float kPeak = 0.8f;

struct Tops {
    int pairs = 40;        // two-sample tops at the peak, alternating in sign
    int singles = 0;       // lone samples at the peak
    int spreadRuns = 0;    // two-sample runs whose magnitudes differ by 0.7 % of the peak
    double seconds = 1.0;
    float scale = 1.0f;
};

std::vector<float> take(const Tops& t) {
    std::vector<float> x = test::sine(220.0, kRate, static_cast<std::size_t>(t.seconds * kRate), 0.3);
    std::size_t at = 100;
    auto place = [&](float a, float b) {
        const float sign = (at / 100) % 2 ? -1.0f : 1.0f;
        x[at] = sign * a;
        x[at + 1] = sign * b;
        at += 100;
    };
    for (int i = 0; i < t.pairs; ++i) place(kPeak, kPeak);
    for (int i = 0; i < t.singles; ++i) place(kPeak, 0.0f);
    for (int i = 0; i < t.spreadRuns; ++i) place(kPeak, kPeak * (1.0f - 0.007f));
    for (float& v : x) v *= t.scale;
    return x;
}

TEST(FindFlatTops, CountsTwoSampleTopsAndNeedsFortyAtThreeHundredthsOfAPercent) {
    struct Case {
        const char* what;
        Tops tops;
        float activeSeconds;
        bool clipped;
    } cases[] = {
        {"40 pairs", {}, 1.0f, true},
        {"39 pairs and a lone peak sample", {39, 1}, 1.0f, false},
        {"39 pairs and a spread run", {39, 0, 1}, 1.0f, false},
        {"39 pairs, a large share", {39}, 0.01f, false},
        // 80 clipped samples: 0.0303 % of 5.5 s, 0.0298 % of 5.6 s.
        {"40 pairs at 0.0303 %", {}, 5.5f, true},
        {"40 pairs at 0.0298 %", {}, 5.6f, false},
        {"under one second", {40, 0, 0, 0.99}, 1.0f, false},
        {"peak below 0.05", {40, 0, 0, 1.0, 0.06f}, 1.0f, false},
    };
    for (const Case& c : cases) {
        const std::vector<float> x = take(c.tops);
        qm::TakeAnalysis a;
        a.activeSeconds = c.activeSeconds;
        float level = -1.0f, percent = -1.0f;
        std::int32_t count = -1;
        const bool clipped =
            qm::findFlatTops(a, x.data(), static_cast<std::int64_t>(x.size()), level, percent, &count, kRate);
        EXPECT_EQ(clipped, c.clipped) << c.what;
        if (clipped) {
            EXPECT_FLOAT_EQ(level, 0.995f * kPeak * c.tops.scale) << c.what;
            EXPECT_NEAR(percent, 100.0 * 80.0 / (kRate * c.activeSeconds), 1e-4) << c.what;
            EXPECT_EQ(count, 40) << c.what;
        } else {
            EXPECT_EQ(level, 0.0f) << c.what;
            EXPECT_EQ(percent, 0.0f) << c.what;
            EXPECT_EQ(count, -1) << c.what;
        }
    }
}

TEST(FindFlatTops, HardClippedSineIsClippedAtItsLevel) {
    // A -6 dB clip of a full-scale sine: every half cycle is one flat top at 0.5.
    std::vector<float> x = test::hardClip(test::sine(220.0, kRate, static_cast<std::size_t>(2 * kRate), 1.0), 0.5f);
    qm::TakeAnalysis a;
    a.activeSeconds = 2.0f;
    float level = 0.0f, percent = 0.0f;
    ASSERT_TRUE(qm::findFlatTops(a, x.data(), static_cast<std::int64_t>(x.size()), level, percent, nullptr, kRate));
    EXPECT_FLOAT_EQ(level, 0.995f * 0.5f);
    // Two thirds of each cycle lie above half the amplitude; a top whose edge sample lands just under
    // the clip (within 1.5 % but more than 0.6 % below it) is not flat and does not count.
    EXPECT_LE(percent, 100.0f * 2.0f / 3.0f + 0.1f);
    EXPECT_GE(percent, 40.0f);
    // Non-finite samples do not count as peaks.
    x[10] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(qm::findFlatTops(a, x.data(), static_cast<std::int64_t>(x.size()), level, percent, nullptr, kRate));
}

}  // namespace

namespace {

TEST(FrameOf, MapsSamplesToTheNearestFrameAndAnEmptyGridToNone) {
    qm::TakeAnalysis a;
    a.fftSize = 4096;
    a.hopSize = 2048;
    a.frameClasses.assign(10, qm::FrameClass::Voiced);
    struct Case {
        std::int64_t sample;
        std::int64_t frame;
    } cases[] = {{0, 0}, {-5000, 0}, {3071, 0}, {3072, 1}, {4095, 1}, {1 << 30, 9}};
    for (const Case& c : cases) EXPECT_EQ(qm::frameOf(a, c.sample), c.frame) << c.sample;
    a.frameClasses.clear();
    for (const Case& c : cases) EXPECT_EQ(qm::frameOf(a, c.sample), qm::kNoFrame) << c.sample;
    a.frameClasses.assign(10, qm::FrameClass::Voiced);
    a.hopSize = 0;
    EXPECT_EQ(qm::frameOf(a, 100), qm::kNoFrame);
}

}  // namespace

namespace {

using qm::FrameClass;

// Power gain in dB of the textbook band-pass (0 dB peak, Q 1) at centreHz, at f.
double textbookBandPassDb(double centreHz, double f, double rate) {
    const double w0 = 2.0 * std::numbers::pi * centreHz / rate, alpha = std::sin(w0) / 2.0;
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / rate), z2 = z1 * z1;
    const std::complex<double> h = alpha * (1.0 - z2) / ((1.0 + alpha) - 2.0 * std::cos(w0) * z1 + (1.0 - alpha) * z2);
    return 10.0 * std::log10(std::norm(h));
}

std::int64_t size(const std::vector<float>& x) { return static_cast<std::int64_t>(x.size()); }

// Every window's energy is its own sum of squares in sample order, whatever the grid: windows of two
// hops (the analysis grid), one hop, three, a window shorter than the hop (gaps) or not a whole number
// of hops, with the last windows clipped by the take's end.
TEST(HopEnergies, AreEachWindowsOwnSumOnAnyGrid) {
    const std::vector<float> x = test::pinkNoise(20011, 0.3, 17);
    struct Grid {
        int hop, window;
    };
    for (const Grid g : {Grid{1024, 2048}, Grid{1000, 1000}, Grid{500, 1500}, Grid{1200, 700}, Grid{400, 1000}}) {
        SCOPED_TRACE(testing::Message() << "hop " << g.hop << " window " << g.window);
        qm::TakeAnalysis a;
        a.hopSize = g.hop;
        a.fftSize = g.window;
        a.frameClasses.assign(x.size() / g.hop + 1, qm::FrameClass::Voiced);
        const std::vector<float> e = qm::hopEnergies(a, x.data(), size(x));
        ASSERT_EQ(e.size(), a.frameClasses.size());
        for (std::size_t p = 0; p < e.size(); ++p) {
            double sum = 0.0;
            for (std::size_t i = p * g.hop; i < std::min(p * g.hop + g.window, x.size()); ++i)
                sum += static_cast<double>(x[i]) * x[i];
            ASSERT_EQ(e[p], static_cast<float>(sum)) << p;
        }
    }
}

TEST(EssBand, FollowsTwoTextbookBandPassesAndStopsAtFortyFivePercentOfTheRate) {
    // A steady sine: the energy of a middle frame against the same window unfiltered. Long windows
    // (8192 samples) keep the partial last cycle's share of the energy under 0.02 dB.
    struct Case {
        double toneHz, bandHz, tunedHz;
    } cases[] = {{6500, 6500, 6500}, {3250, 6500, 6500}, {13000, 6500, 6500},
                 {21600, 30000, 21600}, {15000, 30000, 21600}, {15000, 21600, 21600}};
    for (const Case& c : cases) {
        const std::vector<test::ClassedFrame> frames(8, {FrameClass::Voiced, c.toneHz, 0.5});
        const test::ClassedTake t = test::classedTake(frames, kRate, 4096);
        const std::vector<float> e = qm::sibBand(t.analysis, t.samples.data(), size(t.samples), kRate, float(c.bandHz));
        ASSERT_EQ(e.size(), frames.size());
        double raw = 0.0;
        for (std::size_t i = 4 * 4096; i < 6 * 4096; ++i) raw += double(t.samples[i]) * t.samples[i];
        EXPECT_NEAR(10.0 * std::log10(e[4] / raw), 2.0 * textbookBandPassDb(c.tunedHz, c.toneHz, kRate), 0.02)
            << c.toneHz << " Hz in the band at " << c.bandHz;
    }
    EXPECT_TRUE(qm::sibBand(test::classedTake({}, kRate).analysis, nullptr, 0, kRate, 6500.0f).empty());
}

TEST(VoiceFrameDb, IsTheLowerMiddleVoicedFrameAndNeedsMoreThanTwentyOfThem) {
    // Vowel frames 1 dB apart in a shuffled order (each followed by silence, so each window holds one
    // level): the lower middle of 22 is the 11th quietest; an upper middle or a mean would be 0.5-1 dB off.
    auto levelOf = [](double amplitude) { return 10.0 * std::log10(512.0 * amplitude * amplitude / 2.0); };
    std::vector<test::ClassedFrame> frames;
    for (int k = 0; k < 22; ++k) {
        frames.push_back({FrameClass::Voiced, test::kVowelHz, 0.25 * std::pow(10.0, -((k * 7) % 22) / 20.0)});
        frames.push_back({});
    }
    const test::ClassedTake t = test::classedTake(frames, kRate);
    EXPECT_NEAR(qm::voiceFrameDb(t.analysis, t.samples.data(), size(t.samples), kRate),
                levelOf(0.25 * std::pow(10.0, -11.0 / 20.0)), 0.2);

    for (int vowels : {20, 21}) {
        const test::ClassedTake v = test::classedTake(test::vowelsAndEsses(vowels, {0, 0, 0, 0, 0, 0}), kRate);
        const float voice = qm::voiceFrameDb(v.analysis, v.samples.data(), size(v.samples), kRate);
        const float esses = qm::essVsVoice(v.analysis, v.samples.data(), size(v.samples), kRate, 6500.0f);
        if (vowels == 20) {
            EXPECT_EQ(voice, 0.0f);
            EXPECT_EQ(esses, -99.0f);
        } else {
            EXPECT_NEAR(voice, levelOf(0.25), 0.2);
            EXPECT_NEAR(esses, 0.0f, 0.2);
        }
    }
}

// The one-pass measure gives both measures' own bits: on a sung take at a few ess bands (one past 0.45
// rate), and with samples near the float limit whose filtered values overflow to inf and NaN.
TEST(VoiceAndEss, GiveVoiceFrameDbAndSibBandBitForBit) {
    test::SungTakeSpec spec;
    spec.seconds = 6.0;
    spec.sibilants = 4;
    const test::SungTake sung = test::sungTake(spec);
    const qm::TakeAnalysis a = qm::analyze(sung.samples.data(), size(sung.samples), nullptr, spec.rateHz);
    ASSERT_TRUE(a.valid);
    std::vector<float> huge = sung.samples;
    for (std::size_t i = huge.size() / 2; i < huge.size() / 2 + 40; ++i) huge[i] = (i % 3 ? 1.0f : -1.0f) * 3.0e38f;
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    for (const std::vector<float>* x : {&sung.samples, static_cast<const std::vector<float>*>(&huge)}) {
        for (float hz : {a.sibilanceFrequency, 4000.0f, 30000.0f}) {
            SCOPED_TRACE(testing::Message() << hz << " Hz" << (x == &huge ? ", huge samples" : ""));
            const qm::VoiceAndEss both = qm::voiceAndEss(a, x->data(), size(*x), spec.rateHz, hz);
            EXPECT_EQ(bits(both.voiceDb), bits(qm::voiceFrameDb(a, x->data(), size(*x), spec.rateHz)));
            const std::vector<float> ess = qm::sibBand(a, x->data(), size(*x), spec.rateHz, hz);
            ASSERT_EQ(both.essEnergies.size(), ess.size());
            for (std::size_t p = 0; p < ess.size(); ++p) ASSERT_EQ(bits(both.essEnergies[p]), bits(ess[p])) << p;
        }
    }
    EXPECT_EQ(qm::voiceAndEss(a, nullptr, 0, spec.rateHz, 6500.0f).essEnergies, std::vector<float>(a.frameClasses.size()));
}

TEST(EssVsVoice, ReadsTheNinetyFifthPercentileOfMoreThanFiveEssFrames) {
    // Six esses 2 dB apart, shuffled: index trunc(0.95 x 5) = 4 of the six is 2 dB under the loudest
    // (a nearest-rank or rounded rule would read the loudest). Five esses are too few.
    const test::ClassedTake six = test::classedTake(test::vowelsAndEsses(24, {-6, 0, -10, -2, -8, -4}), kRate);
    EXPECT_NEAR(qm::essVsVoice(six.analysis, six.samples.data(), size(six.samples), kRate, 6500.0f), -2.0f, 0.2);
    const test::ClassedTake five = test::classedTake(test::vowelsAndEsses(24, {-6, 0, -10, -2, -8}), kRate);
    EXPECT_EQ(qm::essVsVoice(five.analysis, five.samples.data(), size(five.samples), kRate, 6500.0f), -99.0f);
}

TEST(EssVsVoice, SungEssesRaisedSixDbReadSixDbHigher) {
    test::SungTakeSpec spec;
    spec.seconds = 20.0;
    spec.sibilants = 8;
    spec.sibilantDb = -12.0;
    const test::SungTake base = test::sungTake(spec);
    spec.sibilantDb += 6.0;
    const test::SungTake raised = test::sungTake(spec);
    const qm::TakeAnalysis a = qm::analyze(base.samples.data(), size(base.samples), nullptr, spec.rateHz);
    ASSERT_TRUE(a.valid);
    const float before = qm::essVsVoice(a, base.samples.data(), size(base.samples), spec.rateHz, a.sibilanceFrequency);
    const float after = qm::essVsVoice(a, raised.samples.data(), size(raised.samples), spec.rateHz, a.sibilanceFrequency);
    ASSERT_GT(before, -90.0f);
    EXPECT_NEAR(after - before, 6.0f, 1.0f);
}

}  // namespace
