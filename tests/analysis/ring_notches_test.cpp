// The hum and ring finder: the pause spectrum (which windows count, which size), the prominence of a
// frequency, the notch choice on synthetic spectra whose peaks are known exactly, and the whole finder on
// generated takes with a class list that marks the voice and the pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "analysis/AnalysisFft.h"
#include "analysis/RingNotches.h"
#include "support/Signals.h"

namespace {

using qm::FrameClass;
using qm::NotchSpec;

// ---- synthetic spectra: a flat floor of power 1 (0 dB) with lines on it ----

constexpr double kBinHz = 48000.0 / 16384.0;

std::vector<double> flat(std::size_t bins = 8193) { return std::vector<double>(bins, 1.0); }

// A line whose log power is a parabola in the bin position (a Gaussian, sigma 0.6 bins), so the
// finder's parabolic refinement reads its centre back; its top stands aboveDb over the floor.
void addLine(std::vector<double>& s, double hz, double aboveDb, double binHz = kBinHz) {
    const double centre = hz / binHz;
    const double top = std::pow(10.0, aboveDb / 10.0);
    for (int k = static_cast<int>(centre) - 6; k <= static_cast<int>(centre) + 6; ++k) {
        const double x = k - centre;
        if (k > 0 && k < static_cast<int>(s.size())) s[static_cast<std::size_t>(k)] += top * std::exp(-x * x / 0.72);
    }
}

struct Placed {
    std::vector<NotchSpec> notches;
    float humHz = -1.0f;
};

Placed place(const std::vector<double>& s, int room = 8, double binHz = kBinHz, double rate = 48000.0) {
    Placed p;
    p.notches.resize(static_cast<std::size_t>(std::max(room, 0)) + 1);
    p.notches.resize(static_cast<std::size_t>(qm::placeNotches(s, binHz, rate, p.notches.data(), room, p.humHz)));
    return p;
}

// ---- generated takes: voice stretches and pauses, with a class list that says which is which ----

using test::kRate;
constexpr std::int32_t kHop = 2048;

struct NotchTake {
    std::vector<float> x;
    std::vector<FrameClass> classes;
};

// Alternating voice and pause stretches (voice first) over a -70 dBFS pink floor. The voice is a
// 10-harmonic 140 Hz tone with noise at about -20 dBFS; a frame is voiced when any voice lies within a
// hop of it.
NotchTake voiceAndPauses(double voiceSeconds, double pauseSeconds, double totalSeconds, double rate = kRate) {
    const std::size_t n = static_cast<std::size_t>(totalSeconds * rate);
    NotchTake t;
    t.x = test::pinkNoise(n, std::pow(10.0, -70.0 / 20.0), 7);
    const std::vector<float> breath = test::whiteNoise(n, 0.02, 3);
    const double cycle = voiceSeconds + pauseSeconds;
    std::vector<bool> voiced(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double s = static_cast<double>(i) / rate;
        voiced[i] = std::fmod(s, cycle) < voiceSeconds;
        if (!voiced[i]) continue;
        double v = 0.0;
        for (int h = 1; h <= 10; ++h) v += 0.1 / h * std::sin(2.0 * M_PI * 140.0 * h * s);
        t.x[i] += static_cast<float>(v) + breath[i];
    }
    const std::size_t frames = n / kHop;
    t.classes.assign(frames, FrameClass::Silent);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t from = f > 0 ? (f - 1) * kHop : 0, to = std::min(n, (f + 2) * kHop);
        for (std::size_t i = from; i < to; ++i)
            if (voiced[i]) {
                t.classes[f] = FrameClass::Voiced;
                break;
            }
    }
    return t;
}

// A mains series: harmonic k of f0 at a peak level falling from -50 dBFS (k = 1) to -65 dBFS (k = 8).
void addSeries(std::vector<float>& x, double f0, double rate, int harmonics = 8) {
    for (int k = 1; k <= harmonics; ++k) {
        const double amplitude = std::pow(10.0, (-50.0 - 15.0 * (k - 1) / 7.0) / 20.0);
        const double w = 2.0 * M_PI * f0 * k / rate;
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += static_cast<float>(amplitude * std::sin(w * double(i) + k));
    }
}

Placed find(const NotchTake& t, int room = 8, double rate = kRate) {
    Placed p;
    p.notches.resize(static_cast<std::size_t>(std::max(room, 0)) + 1);
    p.notches.resize(static_cast<std::size_t>(qm::findRingNotches(t.x.data(), static_cast<std::int64_t>(t.x.size()),
                                                                  t.classes, kHop, p.notches.data(), room, p.humHz,
                                                                  rate)));
    return p;
}

// ---- the pause spectrum ----

// 24576 samples (12 frames of 2048): three windows of 16384 at 0, 4096 and 8192, nine of 8192 every
// 2048. A window [s, s + size) touches frames trunc((s - 1024) / 2048) (at least 0) to
// trunc((s + size - 1) / 2048); one loud or voiced frame rules out the windows that touch it.
TEST(LongTermSpectrum, TakesTheWindowsWhoseFramesAreAllPauseFullSizeFirst) {
    struct Case {
        const char* what;
        int marked;         // frame marked voiced (or loud), -1 for none
        bool loudInstead;   // every frame is "other"; the marked one is 40 dB louder
        std::size_t frames; // class list length
        int windows;
        std::int32_t size;
    } cases[] = {
        {"all silent: three full windows", -1, false, 12, 3, 16384},
        {"frame 8 ends the first full window's reach: half size, five", 8, false, 12, 5, 8192},
        {"frame 1 is touched from 4096 on (first frame truncates toward zero)", 1, false, 12, 6, 8192},
        {"frame 5 is in every full window", 5, false, 12, 4, 8192},
        {"a window touching a frame past the list is not taken", -1, false, 11, 8, 8192},
        {"no silent frame: quiet windows, all within 6 dB of the low levels", -1, true, 12, 3, 16384},
        {"a loud frame rules out what a voiced one would", 8, true, 12, 5, 8192},
        {"no frames: nothing", -1, false, 0, 0, 16384},
    };
    const std::vector<float> x = test::pinkNoise(24576, 0.001, 5);
    for (const Case& c : cases) {
        std::vector<float> take = x;
        std::vector<FrameClass> classes(c.frames, c.loudInstead ? FrameClass::Other : FrameClass::Silent);
        if (c.marked >= 0) {
            if (c.loudInstead)
                for (std::size_t i = std::size_t(c.marked) * kHop; i < std::size_t(c.marked + 1) * kHop; ++i) take[i] *= 100.0f;
            else
                classes[std::size_t(c.marked)] = FrameClass::Voiced;
        }
        std::int32_t size = 0;
        std::vector<double> spectrum;
        const int windows = qm::longTermSpectrum(take.data(), static_cast<std::int64_t>(take.size()), classes, kHop,
                                                 size, spectrum, kRate);
        EXPECT_EQ(windows, c.windows) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
        if (windows > 2) {
            EXPECT_EQ(spectrum.size(), std::size_t(size / 2 + 1)) << c.what;
        }
    }
}

TEST(LongTermSpectrum, SizeFollowsTheRateAndHalvesForShortPauses) {
    struct Case {
        double rate;
        double pauseSeconds;
        std::int32_t size;
    } cases[] = {{44100.0, 1.5, 16384}, {48000.0, 1.5, 16384}, {96000.0, 1.5, 32768}, {48000.0, 0.45, 8192},
                 {96000.0, 0.45, 16384}};
    for (const Case& c : cases) {
        const NotchTake t = voiceAndPauses(1.0, c.pauseSeconds, 8.0, c.rate);
        std::int32_t size = 0;
        std::vector<double> spectrum;
        EXPECT_GT(qm::longTermSpectrum(t.x.data(), static_cast<std::int64_t>(t.x.size()), t.classes, kHop, size,
                                       spectrum, c.rate),
                  2)
            << c.rate << " Hz, pauses of " << c.pauseSeconds << " s";
        EXPECT_EQ(size, c.size) << c.rate << " Hz, pauses of " << c.pauseSeconds << " s";
    }
}

// The sum against a direct evaluation: the first 40 Hann windows of a silent take, every size / 4.
TEST(LongTermSpectrum, SumsFortyHannWindowsOfThePauses) {
    const std::vector<float> x = test::whiteNoise(16384 + 45 * 4096, 0.1, 9);
    const std::vector<FrameClass> classes(x.size() / kHop, FrameClass::Silent);
    std::int32_t size = 0;
    std::vector<double> spectrum;
    ASSERT_EQ(qm::longTermSpectrum(x.data(), static_cast<std::int64_t>(x.size()), classes, kHop, size, spectrum, kRate), 40);
    ASSERT_EQ(size, 16384);
    for (const int bin : {0, 1, 517, 8192}) {
        double sum = 0.0;
        for (int w = 0; w < 40; ++w) {
            std::complex<double> acc = 0.0;
            for (int k = 0; k < 16384; ++k) {
                const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * k / 16384.0);
                acc += double(x[std::size_t(w) * 4096 + std::size_t(k)]) * hann *
                       std::polar(1.0, -2.0 * M_PI * double(bin) * k / 16384.0);
            }
            sum += std::norm(acc);
        }
        EXPECT_NEAR(spectrum[std::size_t(bin)], sum, 1e-9 * sum + 1e-12) << "bin " << bin;
    }
}

// ---- prominence ----

TEST(PeakProminence, RefinesASineBetweenBinsToATenthOfABin) {
    const double binHz = kRate / 16384.0;
    qm::AnalysisFft fft;
    fft.plan(16384);
    std::vector<double> frame(16384), power(8193);
    for (const double offset : {0.0, 0.2, 0.37, 0.5, 0.81}) {
        const double hz = (1000.0 + offset) * binHz;
        for (int k = 0; k < 16384; ++k)
            frame[std::size_t(k)] = std::sin(2.0 * M_PI * hz * k / kRate) * (0.5 - 0.5 * std::cos(2.0 * M_PI * k / 16384.0));
        fft.powerSpectrum(frame.data(), power.data());
        for (double& p : power) p += 1e-6;
        double refined = 0.0;
        bool narrow = false;
        const double prominence = qm::peakProminence({power.data(), 8193, binHz}, hz, refined, narrow);
        EXPECT_NEAR(refined, hz, 0.1 * binHz) << "offset " << offset;
        EXPECT_TRUE(narrow) << "offset " << offset;
        EXPECT_GT(prominence, 40.0) << "offset " << offset;  // over the window's own side lobes
    }
}

TEST(PeakProminence, MeasuresAgainstTheMedianAroundAndFlagsWidePeaks) {
    std::vector<double> s = flat();
    s[1000] = 1000.0;  // 30 dB, one bin: narrow
    for (int k = 2998; k <= 3002; ++k) s[std::size_t(k)] = 1000.0 * (k == 3000 ? 1.0 : 0.5);  // wide
    double refined = 0.0;
    bool narrow = false;
    const qm::ProminenceContext context{s.data(), 8193, kBinHz};
    EXPECT_NEAR(qm::peakProminence(context, 1000 * kBinHz * 1.005, refined, narrow), 30.0, 1e-9);  // found within 1.2 %
    EXPECT_TRUE(narrow);
    EXPECT_DOUBLE_EQ(refined, 1000 * kBinHz);
    EXPECT_NEAR(qm::peakProminence(context, 3000 * kBinHz, refined, narrow), 30.0, 1e-9);
    EXPECT_FALSE(narrow);

    // Frequencies whose peak range or context falls outside the spectrum stay inside it.
    for (const double hz : {0.0, -100.0, kBinHz * 8192.0, 1e12, std::numeric_limits<double>::quiet_NaN()}) {
        const double p = qm::peakProminence(context, hz, refined, narrow);
        EXPECT_TRUE(std::isfinite(p)) << hz;
        EXPECT_FALSE(narrow) << hz;
    }
}

// ---- the notch choice on synthetic spectra ----

TEST(PlaceNotches, HumNeedsTwoClearHarmonicsAndATieGoesToFifty) {
    {
        std::vector<double> s = flat();
        addLine(s, 50.0, 40.0);  // only the fundamental: no series
        const Placed p = place(s);
        EXPECT_EQ(p.humHz, 0.0f);
        EXPECT_TRUE(p.notches.empty());  // and 50 Hz is below every ring
    }
    {
        std::vector<double> s = flat();
        for (int k = 1; k <= 3; ++k) {
            addLine(s, 50.0 * k, 30.0);
            addLine(s, 60.0 * k, 30.0);
        }
        const Placed p = place(s);
        EXPECT_EQ(p.humHz, 50.0f);
        ASSERT_GE(p.notches.size(), 3u);
        for (int k = 1; k <= 3; ++k) EXPECT_NEAR(p.notches[std::size_t(k - 1)].frequencyHz, 50.0 * k, 0.01) << k;
    }
    {
        std::vector<double> s = flat();
        for (int k = 1; k <= 3; ++k) addLine(s, 60.0 * k, 30.0);
        addLine(s, 100.0, 30.0);
        EXPECT_EQ(place(s).humHz, 60.0f);
    }
}

TEST(PlaceNotches, MeasuredFundamentalIsTrustedWithinOnePercent) {
    struct Case {
        double measuredHz;
        double usedHz;
        bool atRefinedPeaks;  // within 0.5 % of the targets, so the peaks themselves are notched
    } cases[] = {{50.4, 50.4, true}, {51.0, 50.5, false}, {49.0, 49.5, false}, {59.5, 59.5, true}};
    for (const Case& c : cases) {
        std::vector<double> s = flat();
        for (int k = 1; k <= 8; ++k) addLine(s, c.measuredHz * k, 40.0);
        const Placed p = place(s);
        ASSERT_EQ(p.notches.size(), 8u) << c.measuredHz;
        for (int k = 1; k <= 8; ++k) {
            const double want = (c.atRefinedPeaks ? c.measuredHz : c.usedHz) * k;
            EXPECT_NEAR(p.notches[std::size_t(k - 1)].frequencyHz, want, 2e-4 * want) << c.measuredHz << " k " << k;
        }
    }
}

// 100 Hz, the second harmonic, 30 dB over its context: depth 30 dB, Q = 100 / (3 x 10^-0.75).
TEST(PlaceNotches, DepthFollowsProminenceAndQFollowsDepth) {
    const double binHz = 3.125;  // 50 and 100 Hz on bins 16 and 32
    std::vector<double> s = flat();
    s[16] = 1000.0;
    s[32] = 1000.0;
    s[48] = std::pow(10.0, 0.95);  // 9.5 dB: a notch of 12.5 dB
    s[64] = std::pow(10.0, 0.85);  // 8.5 dB: none
    const Placed p = place(s, 8, binHz, 51200.0);
    EXPECT_EQ(p.humHz, 50.0f);
    ASSERT_EQ(p.notches.size(), 3u);
    EXPECT_FLOAT_EQ(p.notches[1].frequencyHz, 100.0f);
    EXPECT_FLOAT_EQ(p.notches[1].depthDb, 30.0f);
    EXPECT_NEAR(p.notches[1].q, 187.4, 0.1);
    EXPECT_NEAR(p.notches[2].depthDb, 12.5, 1e-4);
    EXPECT_FLOAT_EQ(p.notches[2].frequencyHz, 150.0f);  // under 15 dB: the target, not the peak
    EXPECT_NEAR(p.notches[2].q, 150.0 / (3.0 * std::pow(10.0, -12.5 / 40.0)), 1e-3);
}

TEST(PlaceNotches, HumStopsAtTheSixteenthHarmonicAndTwelveHundredHertz) {
    std::vector<double> s = flat();
    for (int k = 1; k <= 30; ++k) addLine(s, 50.0 * k, 30.0);
    const Placed p = place(s, 20);
    EXPECT_EQ(p.humHz, 50.0f);
    ASSERT_EQ(p.notches.size(), 20u);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(p.notches[std::size_t(i)].frequencyHz, 50.0 * (i + 1), 0.01) << i;
    for (std::size_t i = 16; i < 20; ++i) EXPECT_GT(p.notches[i].frequencyHz, 800.0f) << "ring " << i;

    // At 2.1 kHz the highest frequency is 945 Hz, so is the hum ceiling: 60 Hz harmonics 1..15.
    std::vector<double> low = flat(4097);
    const double lowBin = 2100.0 / 8192.0;
    for (int k = 1; k <= 16; ++k) addLine(low, 60.0 * k, 30.0, lowBin);
    const Placed q = place(low, 20, lowBin, 2100.0);
    EXPECT_EQ(q.humHz, 60.0f);
    ASSERT_EQ(q.notches.size(), 15u);
    EXPECT_NEAR(q.notches.back().frequencyHz, 900.0, 0.01);
}

TEST(PlaceNotches, RingsNeedTwelveDecibelsOverTheirSurroundings) {
    struct Case {
        double aboveDb;
        bool notched;
    } cases[] = {{8.0, false}, {11.9, false}, {12.001, true}, {20.0, true}};
    for (const Case& c : cases) {
        std::vector<double> s = flat();
        s[1058] = std::pow(10.0, c.aboveDb / 10.0);  // 3.1 kHz, one bin
        const Placed p = place(s);
        EXPECT_EQ(p.humHz, 0.0f);
        ASSERT_EQ(p.notches.size(), c.notched ? 1u : 0u) << c.aboveDb;
        if (!c.notched) continue;
        EXPECT_FLOAT_EQ(p.notches[0].frequencyHz, static_cast<float>(1058 * kBinHz)) << c.aboveDb;
        EXPECT_NEAR(p.notches[0].depthDb, c.aboveDb + 3.0, 1e-4) << c.aboveDb;
    }
}

TEST(PlaceNotches, RingsGoByProminenceAfterTheHumAndNeverTwice) {
    std::vector<double> s = flat();
    for (int k = 1; k <= 6; ++k) addLine(s, 60.0 * k, 25.0);  // hum 60..360 Hz, also ring candidates
    addLine(s, 248.0, 35.0);  // 8 Hz from the 240 Hz hum notch, within 2 bins + 2 %
    // Twelve rings from 1 to 6.5 kHz, 35 dB down to 13 dB; the strongest is wide.
    const double ringDb[12] = {35, 33, 31, 29, 27, 25, 23, 21, 19, 17, 15, 13};
    for (int i = 0; i < 12; ++i) {
        const std::size_t bin = std::size_t(345 + 170 * i);
        if (i == 0) {
            for (std::size_t k = bin - 2; k <= bin + 2; ++k) s[k] = std::pow(10.0, ringDb[i] / 10.0) * (k == bin ? 1.0 : 0.6);
        } else {
            s[bin] = std::pow(10.0, ringDb[i] / 10.0);
        }
    }
    const Placed p = place(s, 14);
    EXPECT_EQ(p.humHz, 60.0f);
    ASSERT_EQ(p.notches.size(), 14u);
    for (int k = 1; k <= 6; ++k) EXPECT_NEAR(p.notches[std::size_t(k - 1)].frequencyHz, 60.0 * k, 0.3 * k) << k;
    // The rings that pass, most prominent first: 2..9 of the twelve (the wide one is passed over).
    for (int i = 1; i <= 8; ++i)
        EXPECT_FLOAT_EQ(p.notches[std::size_t(5 + i)].frequencyHz, static_cast<float>((345 + 170 * i) * kBinHz)) << i;
    for (std::size_t i = 0; i < p.notches.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_GE(std::fabs(p.notches[i].frequencyHz - p.notches[j].frequencyHz),
                      2.0 * kBinHz + 0.02 * std::min(p.notches[i].frequencyHz, p.notches[j].frequencyHz))
                << i << " and " << j;
}

TEST(PlaceNotches, NoRoomNoNotches) {
    std::vector<double> s = flat();
    for (int k = 1; k <= 8; ++k) addLine(s, 50.0 * k, 30.0);
    for (const int room : {0, -3}) {
        float hum = -1.0f;
        NotchSpec out[1];
        EXPECT_EQ(qm::placeNotches(s, kBinHz, kRate, out, room, hum), 0);
        EXPECT_EQ(hum, 0.0f);
    }
}

// ---- the whole finder on generated takes ----

TEST(FindRingNotches, NotchesASteadyRingInThePauses) {
    NotchTake t = voiceAndPauses(1.2, 1.0, 9.0);
    const std::vector<float> ring = test::sine(3100.0, kRate, t.x.size(), std::pow(10.0, -50.0 / 20.0));
    for (std::size_t i = 0; i < t.x.size(); ++i) t.x[i] += ring[i];
    const Placed p = find(t);
    EXPECT_EQ(p.humHz, 0.0f);
    ASSERT_EQ(p.notches.size(), 1u);
    EXPECT_NEAR(p.notches[0].frequencyHz, 3100.0, 0.02 * 3100.0);
    EXPECT_GT(p.notches[0].depthDb, 12.0f);
    EXPECT_LE(p.notches[0].depthDb, 30.0f);
}

TEST(FindRingNotches, FollowsAMainsSeriesOffItsNominalFrequency) {
    NotchTake t = voiceAndPauses(1.2, 1.0, 9.0);
    addSeries(t.x, 50.4, kRate);
    const Placed p = find(t);
    EXPECT_EQ(p.humHz, 50.0f);
    ASSERT_EQ(p.notches.size(), 8u);
    for (int k = 1; k <= 8; ++k)
        EXPECT_NEAR(p.notches[std::size_t(k - 1)].frequencyHz, 50.4 * k, 0.005 * 50.4 * k) << k;
}

TEST(FindRingNotches, FindsNothingWithoutPausesOrRoom) {
    {
        NotchTake t = voiceAndPauses(1.0, 0.15, 9.0);  // pauses shorter than one window of 8192
        addSeries(t.x, 50.0, kRate);
        const Placed p = find(t);
        EXPECT_EQ(p.humHz, 0.0f);
        EXPECT_TRUE(p.notches.empty());
    }
    {
        NotchTake t = voiceAndPauses(1.2, 1.0, 9.0);
        addSeries(t.x, 50.0, kRate);
        EXPECT_EQ(find(t, 8).humHz, 50.0f);
        const Placed p = find(t, 0);
        EXPECT_EQ(p.humHz, 0.0f);
        EXPECT_TRUE(p.notches.empty());
    }
}

}  // namespace
