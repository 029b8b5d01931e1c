// The learning pass, the room fit and the mouth-click finder on generated takes: a noise floor under a
// sung take, a fixed resonance, mouth clicks in the pauses, and speech in rooms of known decay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/LearningPass.h"
#include "analysis/TakeAnalyser.h"
#include "design/GenreProfile.h"
#include "design/SpectralDesign.h"
#include "engine/RealFft.h"
#include "engine/SpectralCleanup.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/Signals.h"
#include "support/SungTake.h"
#include "support/DefaultSettings.h"

namespace {

namespace cs = qm::cs;
using test::kRate;

using test::defaults;

struct Take {
    std::vector<float> samples;
    qm::TakeAnalysis analysis;
    std::vector<double> clickSeconds;  // where clicks were put
};

qm::TakeAnalysis analysed(const std::vector<float>& x) {
    return qm::analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, kRate);
}

void addNoise(std::vector<float>& x, double rmsDb, std::uint32_t seed) {
    // Uniform white noise: RMS = amplitude / sqrt(3).
    const std::vector<float> n = test::whiteNoise(x.size(), std::pow(10.0, rmsDb / 20.0) * std::sqrt(3.0), seed);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += n[i];
}

// A voice without formants: harmonics at -6 dB per octave of a fundamental with vibrato (110-170 Hz,
// clear of the mains hum lines), in
// notes of 0.5 s and gaps of 0.5 s, at about -20 dBFS over a -80 dB floor.
std::vector<float> plainVoice(double seconds) {
    const std::size_t n = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> x(n, 0.0f);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double inNote = std::fmod(t, 1.0);
        if (inNote > 0.5) continue;
        const int note = static_cast<int>(t);
        const double f0 = (110.0 + 15.0 * (note % 5)) * (1.0 + 0.01 * std::sin(2.0 * M_PI * 5.5 * t));
        phase += f0 / kRate;
        const double envelope = std::min({1.0, inNote / 0.005, (0.5 - inNote) / 0.005});
        double v = 0.0;
        for (int k = 1; k * f0 < 12000.0; ++k) v += std::sin(2.0 * M_PI * k * phase) / k;
        x[i] = static_cast<float>(0.06 * envelope * v);
    }
    addNoise(x, -80.0, 4);
    return x;
}

Take sungWithNoise(double noiseDb) {
    test::SungTakeSpec spec;
    spec.seconds = 10.0;
    spec.floorDb = -200.0;
    Take t;
    t.samples = test::sungTake(spec).samples;
    addNoise(t.samples, noiseDb, 9);
    t.analysis = analysed(t.samples);
    return t;
}

TEST(Learn, AWhiteFloorUnderTheVoiceIsLearnedAsTheNoiseProfile) {
    // A voice whose every frame reaches above 1 kHz, so that no frame of it passes for a pause.
    Take t;
    t.samples = plainVoice(10.0);
    addNoise(t.samples, -60.0, 9);
    t.analysis = analysed(t.samples);
    qm::ChainSettings s = defaults();
    const qm::LearnStats st = qm::learn(t.samples.data(), static_cast<std::int64_t>(t.samples.size()), t.analysis, s, kRate);
    EXPECT_GE(st.pauseFrames, 5);
    EXPECT_GE(st.voicedFrames, 20);
    EXPECT_LT(st.noiseSpread, 16.0f);
    EXPECT_GE(st.snr, 9.0f);
    EXPECT_EQ(s[cs::kNoiseCurveOn], 1.0f);
    // Power per bin re the window's energy: the noise's own power, at every point from 200 Hz to 16 kHz.
    for (int i = 12; i <= 49; ++i) EXPECT_NEAR(s[cs::kNoiseCurve + i], -60.0f, 3.0f) << "point " << i;
    // The quiet level is the floor, the gap to the voice about 40 dB.
    EXPECT_NEAR(st.quietLevel, -60.0f, 3.0f);
    EXPECT_GT(st.voicedMedianLevel - st.quietLevel, 30.0f);
    EXPECT_EQ(s[cs::kClickCount], static_cast<float>(st.clicks));
}

TEST(Learn, WithoutClearPausesNothingIsAPause) {
    // The floor only 10 dB under the voice: no frame is quiet enough to learn the noise from.
    const Take t = sungWithNoise(-30.0);
    qm::ChainSettings s = defaults();
    const qm::LearnStats st = qm::learn(t.samples.data(), static_cast<std::int64_t>(t.samples.size()), t.analysis, s, kRate);
    EXPECT_GE(st.quietLevel, st.voicedMedianLevel - 12.0f);
    EXPECT_EQ(st.pauseFrames, 0);
    EXPECT_EQ(st.noiseSpread, 0.0f);
    EXPECT_EQ(st.snr, 0.0f);
    EXPECT_EQ(s[cs::kNoiseCurveOn], 0.0f);
    for (int i = 0; i < qm::SpectralCleanup::kPoints; ++i) EXPECT_EQ(s[cs::kNoiseCurve + i], -200.0f) << i;
}

TEST(Learn, FewerThanEightFramesLeaveTheBlockAlone) {
    // Eight frames of 2048 at a hop of 512 need 5632 samples.
    qm::TakeAnalysis a;
    a.frameClasses.assign(6, qm::FrameClass::Voiced);
    for (const std::int64_t n : {std::int64_t{0}, std::int64_t{1000}, std::int64_t{5631}, std::int64_t{5632}}) {
        const std::vector<float> x = test::whiteNoise(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0.1, 2);
        qm::ChainSettings s = defaults();
        s[cs::kResonanceMap + 10] = 123.0f;
        const qm::ChainSettings before = s;
        const qm::LearnStats st = qm::learn(x.data(), n, a, s, kRate);
        const bool untouched = std::memcmp(s.v, before.v, sizeof(s.v)) == 0;
        EXPECT_EQ(untouched, n < 5632) << n;
        if (n < 5632) {
            const qm::LearnStats start;
            EXPECT_EQ(std::memcmp(&st, &start, sizeof(st)), 0) << n;
        }
    }
    // No classes: nothing to learn either.
    const std::vector<float> x = test::whiteNoise(48000, 0.1, 2);
    qm::ChainSettings s = defaults();
    const qm::ChainSettings before = s;
    qm::learn(x.data(), 48000, qm::TakeAnalysis{}, s, kRate);
    EXPECT_EQ(std::memcmp(s.v, before.v, sizeof(s.v)), 0);
}

TEST(Learn, AFixedResonanceLandsOnTheMap) {
    std::vector<float> x = plainVoice(10.0);
    const qm::BiquadCoeffs peak = qm::designBiquad(0, kRate, 2500.0, 8.0, 10.0);
    qm::BiquadState state;
    for (float& v : x) v = state.process(peak, v);
    const qm::TakeAnalysis a = analysed(x);
    qm::ChainSettings s = defaults();
    s[cs::kSpectralPitchHz] = a.pitchMedian;
    const qm::LearnStats st = qm::learn(x.data(), static_cast<std::int64_t>(x.size()), a, s, kRate);
    EXPECT_GE(st.voicedFrames, 20);
    EXPECT_EQ(s[cs::kResonanceMapOn], 1.0f);
    EXPECT_NEAR(std::log2(st.mapMaxFrequency / 2500.0), 0.0, 1.0 / 6.0) << st.mapMaxFrequency;
    EXPECT_GT(st.mapMax, s[cs::kResonanceThresholdDb]);
    // The design cuts it, within the style's largest depth.
    for (const int style : {0, 1, 4}) {
        qm::ChainSettings block = defaults();
        qm::designSpectral(a, x.data(), static_cast<std::int64_t>(x.size()), style, block, kRate);
        EXPECT_GT(block[cs::kResonanceDepthDb], 0.0f) << style;
        EXPECT_LE(block[cs::kResonanceDepthDb], qm::genreCleanupRow(style)[0]) << style;
        EXPECT_EQ(block[cs::kSpectralOn], 1.0f) << style;
    }
    // The same voice without the peak has no such maximum.
    const std::vector<float> dry = plainVoice(10.0);
    qm::ChainSettings d = defaults();
    const qm::LearnStats dryStats = qm::learn(dry.data(), static_cast<std::int64_t>(dry.size()), analysed(dry), d, kRate);
    EXPECT_LT(dryStats.mapMax, st.mapMax - 3.0f);
}

TEST(Learn, FewVoicedFramesGiveNoValidMapButStillWriteIt) {
    std::vector<float> x = plainVoice(4.0);
    qm::TakeAnalysis a = analysed(x);
    // Keep the classes of the first 5 frames of the analysis only; the rest count as silence.
    for (std::size_t f = 5; f < a.frameClasses.size(); ++f) a.frameClasses[f] = qm::FrameClass::Silent;
    qm::ChainSettings s = defaults();
    for (int i = 0; i < qm::SpectralCleanup::kPoints; ++i) s[cs::kResonanceMap + i] = 123.0f;
    const qm::LearnStats st = qm::learn(x.data(), static_cast<std::int64_t>(x.size()), a, s, kRate);
    EXPECT_GT(st.voicedFrames, 0);
    EXPECT_LT(st.voicedFrames, 20);
    EXPECT_EQ(s[cs::kResonanceMapOn], 0.0f);
    for (int i = 0; i < qm::SpectralCleanup::kPoints; ++i) EXPECT_NE(s[cs::kResonanceMap + i], 123.0f) << i;
}

// Mouth clicks: decaying bursts of 1-2 ms at 3-8 kHz, three in each long pause of a sung take.
Take sungWithClicks(int clicks) {
    test::SungTakeSpec spec;
    spec.seconds = 20.0;
    spec.gapSeconds = 1.6;
    spec.floorDb = -70.0;
    const test::SungTake sung = test::sungTake(spec);
    Take t;
    t.samples = sung.samples;
    test::Rng rng(17);
    // The pauses: from the end of a note to the start of the next one, at least 1.5 s long.
    std::vector<double> starts;
    for (std::size_t i = 0; i + 1 < sung.notes.size() && static_cast<int>(t.clickSeconds.size()) < clicks; ++i) {
        const double from = sung.notes[i].end / kRate, to = sung.notes[i + 1].start / kRate;
        if (to - from < 1.5) continue;
        for (const double at : {from + 0.35, from + 0.75, from + 1.15}) {
            if (static_cast<int>(t.clickSeconds.size()) == clicks) break;
            t.clickSeconds.push_back(at);
        }
    }
    for (const double at : t.clickSeconds) {
        const double ms = 1.0 + rng.uniform(), hz = 3000.0 + 5000.0 * rng.uniform();
        const std::size_t first = static_cast<std::size_t>(at * kRate);
        const std::size_t length = static_cast<std::size_t>(ms * 1e-3 * kRate);
        for (std::size_t i = 0; i < length; ++i) {
            const double time = static_cast<double>(i) / kRate;
            t.samples[first + i] += static_cast<float>(0.2 * std::exp(-time / (ms * 2e-4)) * std::sin(2.0 * M_PI * hz * time));
        }
    }
    t.analysis = analysed(t.samples);
    return t;
}

const Take& clickTake() {
    static const Take t = sungWithClicks(10);
    return t;
}

TEST(MouthClicks, TenClicksInThePausesAreCounted) {
    const Take& t = clickTake();
    ASSERT_EQ(t.clickSeconds.size(), 10u) << "the take has too few long pauses";
    const std::int64_t n = static_cast<std::int64_t>(t.samples.size());
    const int found = qm::findMouthClicks(t.samples.data(), n, kRate, t.analysis.voiceLevel - 18.0f);
    EXPECT_NEAR(found, 10, 2);
    qm::ChainSettings block = defaults();
    qm::designSpectral(t.analysis, t.samples.data(), n, 1, block, kRate);
    EXPECT_EQ(block[cs::kClickCount], static_cast<float>(found));
    EXPECT_EQ(block[cs::kDeClickDepthDb], 18.0f);
    EXPECT_EQ(block[cs::kSpectralOn], 1.0f);

    const Take none = sungWithClicks(0);
    EXPECT_EQ(qm::findMouthClicks(none.samples.data(), static_cast<std::int64_t>(none.samples.size()), kRate,
                                  none.analysis.voiceLevel - 18.0f),
              0);
    // Clicks louder than the limit allows are not mouth clicks in the quiet.
    EXPECT_EQ(qm::findMouthClicks(t.samples.data(), n, kRate, -90.0f), 0);
}

TEST(MouthClicks, FewerThanNineHopsCountNothing) {
    // Nine hops of 512: a click in the middle of 4607 samples is too short a take.
    std::vector<float> x = test::whiteNoise(4608, 1e-4, 3);
    for (int i = 0; i < 48; ++i) x[3000 + i] += static_cast<float>(0.3 * std::exp(-i / 10.0) * std::sin(i * 0.8));
    EXPECT_EQ(qm::findMouthClicks(x.data(), 4607, kRate, -20.0f), 0);
    EXPECT_EQ(qm::findMouthClicks(x.data(), 0, kRate, -20.0f), 0);
}

TEST(MouthClicks, TheDumpPrintsOneFixedLinePerClickHop) {
    const Take& t = clickTake();
    const std::int64_t n = static_cast<std::int64_t>(t.samples.size());
    ::setenv("QM_CLICK_DUMP", "%s%n%s", 1);  // the value never reaches a format
    ::testing::internal::CaptureStderr();
    const int found = qm::findMouthClicks(t.samples.data(), n, kRate, t.analysis.voiceLevel - 18.0f);
    const std::string out = ::testing::internal::GetCapturedStderr();
    ::unsetenv("QM_CLICK_DUMP");
    // Each line in the fixed format: read back and printed again, it comes out the same.
    std::istringstream lines(out);
    std::string text;
    int count = 0;
    while (std::getline(lines, text)) {
        double at = 0.0, peakDb = 0.0, hpDb = 0.0, crestDb = 0.0, hopDb = 0.0, futureDb = 0.0, ceilingDb = 0.0;
        int slices = 0;
        ASSERT_EQ(std::sscanf(text.c_str(),
                              "      click at %lf s: %d slices, peak %lf dB over the context (%lf dBFS hp), crest %lf "
                              "dB, hop %lf dBFS, future %lf, ceiling %lf",
                              &at, &slices, &peakDb, &hpDb, &crestDb, &hopDb, &futureDb, &ceilingDb),
                  8)
            << text;
        char again[256];
        std::snprintf(again, sizeof(again),
                      "      click at %.2f s: %d slices, peak %.0f dB over the context (%.0f dBFS hp), crest %.1f dB, "
                      "hop %.0f dBFS, future %.0f, ceiling %.0f",
                      at, slices, peakDb, hpDb, crestDb, hopDb, futureDb, ceilingDb);
        EXPECT_EQ(text, again);
        EXPECT_GT(slices, 0) << text;
        // Each line names a hop within 50 ms of a click put there.
        double nearest = 1e9;
        for (const double c : t.clickSeconds) nearest = std::min(nearest, std::fabs(c - at));
        EXPECT_LT(nearest, 0.05) << text;
        ++count;
    }
    EXPECT_GE(count, 1);
    EXPECT_LE(count, found);
    // Without the variable nothing is printed.
    ::testing::internal::CaptureStderr();
    qm::findMouthClicks(t.samples.data(), n, kRate, t.analysis.voiceLevel - 18.0f);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- the room ----

// Linear convolution by FFT.
std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
    std::size_t size = 2;
    while (size < x.size() + h.size()) size *= 2;
    qm::RealFft fft;
    fft.setup(static_cast<int>(size));
    const std::size_t bins = size / 2 + 1;
    std::vector<float> a(size, 0.0f), b(size, 0.0f), re1(bins), im1(bins), re2(bins), im2(bins);
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(h.begin(), h.end(), b.begin());
    fft.forward(a.data(), re1.data(), im1.data());
    fft.forward(b.data(), re2.data(), im2.data());
    for (std::size_t k = 0; k < bins; ++k) {
        const double r = double(re1[k]) * re2[k] - double(im1[k]) * im2[k];
        const double i = double(re1[k]) * im2[k] + double(im1[k]) * re2[k];
        re1[k] = static_cast<float>(r);
        im1[k] = static_cast<float>(i);
    }
    fft.inverse(re1.data(), im1.data(), a.data());
    a.resize(x.size());
    return a;
}

// A direct impulse and an exponentially decaying noise tail of the given T60, the tail's energy
// ratioDb against the direct sound.
std::vector<float> roomResponse(double t60, double ratioDb) {
    const std::size_t n = static_cast<std::size_t>(std::min(1.6 * t60, 2.5) * kRate);
    std::vector<float> h = test::whiteNoise(n, 1.0, 21);
    double energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        h[i] *= static_cast<float>(std::exp(-6.907755 * static_cast<double>(i) / (t60 * kRate)));
        energy += double(h[i]) * h[i];
    }
    const double scale = std::sqrt(std::pow(10.0, ratioDb / 10.0) / energy);
    for (float& v : h) v = static_cast<float>(v * scale);
    h[0] = 1.0f;
    return h;
}

// T20 by Schroeder's backward integration of the response's tail (direct sound left out): the time
// from -5 to -25 dB of the decay curve, times three.
double schroederT20(const std::vector<float>& h) {
    std::vector<double> edc(h.size() + 1, 0.0);
    for (std::size_t i = h.size(); i-- > 1;) edc[i] = edc[i + 1] + double(h[i]) * h[i];
    const double total = edc[1];
    double t5 = -1.0, t25 = -1.0;
    for (std::size_t i = 1; i < h.size(); ++i) {
        const double db = 10.0 * std::log10(edc[i] / total);
        if (t5 < 0.0 && db <= -5.0) t5 = static_cast<double>(i) / kRate;
        if (t25 < 0.0 && db <= -25.0) t25 = static_cast<double>(i) / kRate;
    }
    return 3.0 * (t25 - t5);
}

// Six spoken phrases, each followed by 1.5 s of silence, over a -75 dB floor.
std::vector<float> spokenTake() {
    static const std::vector<float> dry = [] {
        const char* phrases[] = {"The quick brown fox jumps over the lazy dog",
                                 "She sells sea shells by the sea shore",
                                 "A stitch in time saves nine, they say",
                                 "Every morning the light comes back again",
                                 "We walked along the river until sunset",
                                 "Nothing is lost while the music plays on"};
        std::vector<float> x(static_cast<std::size_t>(0.5 * kRate), 0.0f);
        for (const char* p : phrases) {
            const std::vector<float> s = test::speech(p, static_cast<int>(kRate));
            if (s.empty()) return std::vector<float>{};
            const double gain = std::pow(10.0, -20.0 / 20.0) / std::max(test::rms(s.data(), s.size()), 1e-9);
            for (const float v : s) x.push_back(static_cast<float>(v * gain));
            x.resize(x.size() + static_cast<std::size_t>(1.5 * kRate), 0.0f);
        }
        return x;
    }();
    return dry;
}

TEST(RoomFit, DecayOfTheRoomAfterEachPhrase) {
    const std::vector<float> dry = spokenTake();
    if (dry.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    struct Case {
        double t60, ratioDb;
    };
    // Tails mixed so that 100 ms after an offset they sit roughly 6-24 dB under the voice.
    for (const Case c : {Case{0.5, -4.0}, Case{0.8, -7.0}, Case{1.2, -9.0}}) {
        const std::vector<float> h = roomResponse(c.t60, c.ratioDb);
        std::vector<float> wet = convolve(dry, h);
        addNoise(wet, -75.0, 8);
        const qm::TakeAnalysis a = analysed(wet);
        const std::int64_t n = static_cast<std::int64_t>(wet.size());
        const qm::RoomFit fit = qm::fitRoom(wet.data(), n, a, kRate);
        const double reference = schroederT20(h);
        SCOPED_TRACE(::testing::Message() << "T60 " << c.t60 << " T20 " << reference << " fit " << fit.t60 << " tail "
                                          << fit.tailLevel << " offsets " << fit.offsets << " spread " << fit.spread);
        EXPECT_NEAR(fit.t60, reference, 0.2 * reference);
        EXPECT_GT(fit.tailLevel, -24.0f);
        EXPECT_LE(fit.tailLevel, -6.0f);
        if (c.t60 >= 0.8) {
            for (const int style : {1, 3}) {
                qm::ChainSettings block = defaults();
                qm::designSpectral(a, wet.data(), n, style, block, kRate);
                EXPECT_GE(block[cs::kRoomDepthDb], 6.0f) << style;
                EXPECT_LE(block[cs::kRoomDepthDb], qm::genreCleanupRow(style)[4]) << style;
                EXPECT_GT(block[cs::kRoomRatio], 0.0f) << style;
                EXPECT_EQ(block[cs::kSpectralOn], 1.0f) << style;
            }
        }
    }
    // The dry take has no room to reduce.
    std::vector<float> floorOnly = dry;
    addNoise(floorOnly, -75.0, 8);
    const qm::TakeAnalysis a = analysed(floorOnly);
    qm::ChainSettings block = defaults();
    qm::designSpectral(a, floorOnly.data(), static_cast<std::int64_t>(floorOnly.size()), 1, block, kRate);
    EXPECT_EQ(block[cs::kRoomDepthDb], 0.0f);
    EXPECT_EQ(block[cs::kRoomRatio], 0.0f);
    EXPECT_EQ(block[cs::kRoomDecayS], 0.5f);
}

TEST(RoomFit, ShortOrFloorLevelTakesGiveTheEmptyFit) {
    auto isEmpty = [](const qm::RoomFit& f) {
        return f.t60 == 0.0f && f.tailLevel == -99.0f && f.offsets == 0.0f && f.spread == 99.0f;
    };
    const std::vector<float> dry = spokenTake();
    if (dry.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    // Under 2 s.
    std::vector<float> shortTake(dry.begin(), dry.begin() + static_cast<std::ptrdiff_t>(1.99 * kRate));
    EXPECT_TRUE(isEmpty(qm::fitRoom(shortTake.data(), static_cast<std::int64_t>(shortTake.size()), analysed(dry), kRate)));
    // The voice less than 20 dB above a noise floor.
    std::vector<float> noisy = dry;
    addNoise(noisy, -32.0, 6);
    EXPECT_TRUE(isEmpty(qm::fitRoom(noisy.data(), static_cast<std::int64_t>(noisy.size()), analysed(noisy), kRate)));
    // No classes.
    EXPECT_TRUE(isEmpty(qm::fitRoom(dry.data(), static_cast<std::int64_t>(dry.size()), qm::TakeAnalysis{}, kRate)));
}

}  // namespace
