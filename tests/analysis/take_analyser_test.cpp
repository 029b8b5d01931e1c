// The take analyser against ground truth: generated sung takes (known notes, "s" bursts and breaths),
// espeak-ng speech against the aubiopitch tool, steady tones, and the class, breath and given-class rules
// on small tables.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "analysis/Loudness.h"
#include "analysis/Percentile.h"
#include "analysis/TakeAnalyser.h"
#include "support/Signals.h"
#include "support/SungTake.h"

namespace {

using qm::FrameClass;
using qm::TakeAnalysis;

TakeAnalysis analyseTake(const std::vector<float>& x, double rate, const std::vector<FrameClass>* given = nullptr) {
    return qm::analyze(x.data(), static_cast<std::int64_t>(x.size()), given, rate);
}

// The summary line the analyser prints with QM_AN_DEBUG set (empty when it prints none).
template <typename Call>
std::string debugLine(Call call) {
    ::setenv("QM_AN_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    call();
    const std::string line = testing::internal::GetCapturedStderr();
    ::unsetenv("QM_AN_DEBUG");
    return line;
}

std::vector<FrameClass> classesOf(const std::string& digits) {
    std::vector<FrameClass> c;
    for (const char d : digits) c.push_back(static_cast<FrameClass>(d - '0'));
    return c;
}

// n copies of inner between two copies of end.
std::string framed(char end, std::size_t n, char inner) {
    std::string s(n + 2, inner);
    s.front() = s.back() = end;
    return s;
}

std::string digitsOf(const std::vector<FrameClass>& classes) {
    std::string s;
    for (const FrameClass c : classes) s += static_cast<char>('0' + static_cast<int>(c));
    return s;
}

// An A-minor melody over 110..440 Hz with six "s" bursts at 6.5 kHz, eight breaths 30 dB under the
// voice, three plosives and a -70 dBFS pink floor; analysed once per rate.
struct Sung {
    test::SungTake take;
    TakeAnalysis analysis;
};
const Sung& sung(double rate) {
    static std::map<double, Sung> cache;
    auto it = cache.find(rate);
    if (it == cache.end()) {
        test::SungTakeSpec spec;
        spec.rateHz = rate;
        spec.seconds = 25.0;
        spec.tonic = 9;
        spec.minor = true;
        spec.lowHz = 110.0;
        spec.highHz = 440.0;
        spec.sibilants = 6;
        spec.sibilantHz = 6500.0;
        spec.breaths = 8;
        spec.breathDb = -30.0;
        spec.plosives = 3;
        Sung s;
        s.take = test::sungTake(spec);
        s.analysis = analyseTake(s.take.samples, rate);
        it = cache.emplace(rate, std::move(s)).first;
    }
    return it->second;
}

TEST(TakeAnalyser, FrameGridAndShortTakes) {
    struct Case {
        double rate;
        std::int64_t count;
        std::int32_t fftSize;
        std::size_t frames;  // 0: too short, invalid
    };
    const Case cases[] = {
        {44100.0, 16383, 4096, 0}, {44100.0, 16384, 4096, 7}, {22050.0, 8191, 2048, 0}, {22050.0, 8192, 2048, 7},
        {30000.0, 8192, 2048, 7},  {30001.0, 16383, 4096, 0}, {30001.0, 16384, 4096, 7}, {96000.0, 16384 + 2047, 4096, 7},
    };
    for (const Case& c : cases) {
        const std::vector<float> x = test::pinkNoise(static_cast<std::size_t>(c.count), 0.1, 3);
        const TakeAnalysis a = analyseTake(x, c.rate);
        const std::string what = std::to_string(c.count) + " samples at " + std::to_string(c.rate);
        EXPECT_EQ(a.fftSize, c.fftSize) << what;
        EXPECT_EQ(a.hopSize, c.fftSize / 2) << what;
        EXPECT_EQ(a.frameClasses.size(), c.frames) << what;
        EXPECT_EQ(a.sampleCount, c.count) << what;
        EXPECT_FLOAT_EQ(a.durationSeconds, static_cast<float>(c.count / c.rate)) << what;
        EXPECT_FALSE(a.valid) << what;
    }
    // A rate that is no rate gives the default record.
    const std::vector<float> x = test::pinkNoise(40000, 0.1, 3);
    for (const double rate : {0.0, -48000.0, std::nan(""), HUGE_VAL}) {
        const TakeAnalysis a = analyseTake(x, rate);
        EXPECT_EQ(a.sampleCount, 0) << rate;
        EXPECT_EQ(a.sampleRate, 48000.0) << rate;
        EXPECT_EQ(a.fftSize, 4096) << rate;
        EXPECT_TRUE(a.frameClasses.empty()) << rate;
    }
}

TEST(TakeAnalyser, SungTakeClassesPitchAndSibilance) {
    for (const double rate : {44100.0, 48000.0}) {
        const Sung& s = sung(rate);
        const TakeAnalysis& a = s.analysis;
        ASSERT_TRUE(a.valid) << rate;

        int inside = 0, voicedInside = 0, sibilant = 0, sibilantOnBurst = 0;
        for (std::size_t m = 0; m < a.frameClasses.size(); ++m) {
            const std::int64_t first = static_cast<std::int64_t>(m) * a.hopSize;
            const std::int64_t last = first + a.fftSize;
            if (s.take.insideNote(first, last)) {
                ++inside;
                voicedInside += a.frameClasses[m] == FrameClass::Voiced;
            }
            if (a.frameClasses[m] == FrameClass::Sibilant) {
                ++sibilant;
                sibilantOnBurst += test::SungTake::overlaps(s.take.sibilants, first, last);
            }
        }
        ASSERT_GT(inside, 100) << rate;
        EXPECT_GE(voicedInside, 0.85 * inside) << rate;
        ASSERT_GE(sibilant, 3) << rate;
        EXPECT_GE(sibilantOnBurst, 0.8 * sibilant) << rate;
        EXPECT_EQ(a.sibilantFrames, sibilant) << rate;
        EXPECT_LT(std::fabs(std::log2(a.sibilanceFrequency / 6500.0)), 1.0 / 3.0) << rate << ": " << a.sibilanceFrequency;

        std::vector<float> truth;
        for (const float f : s.take.f0Hz)
            if (f > 0.0f) truth.push_back(f);
        EXPECT_NEAR(a.pitchMedian, qm::pct::quantile(truth, 0.5), 0.01 * qm::pct::quantile(truth, 0.5)) << rate;
        EXPECT_NEAR(a.pitchP10, qm::pct::quantile(truth, 0.1), 0.03 * qm::pct::quantile(truth, 0.1)) << rate;
        EXPECT_NEAR(a.pitchP90, qm::pct::quantile(truth, 0.9), 0.03 * qm::pct::quantile(truth, 0.9)) << rate;
        EXPECT_LE(a.pitchP5, a.pitchP10);

        // Record shape: every band vector on the centres, every frame vector on the frames.
        const double topCentre = std::min(0.46 * rate, 20000.0);
        EXPECT_NEAR(a.bandCentres.back(), 50.0 * std::pow(2.0, std::floor(12.0 * std::log2(topCentre / 50.0)) / 12.0), 0.01);
        for (const auto* v : {&a.voiceSpectrum, &a.harmonicSpectrum, &a.toneSpectrum, &a.silenceSpectrum})
            EXPECT_EQ(v->size(), a.bandCentres.size()) << rate;
        EXPECT_EQ(a.breathMarks.size(), a.frameClasses.size()) << rate;
        // The voice clears a -70 dB floor well into the top formants; the noise level is that floor.
        EXPECT_GE(a.topFrequency, 3000.0f) << rate;
        EXPECT_NEAR(a.noiseLevel, s.take.floorRmsDb, 3.0) << rate;
    }
}

TEST(TakeAnalyser, SungTakeBreaths) {
    for (const double rate : {44100.0, 48000.0}) {
        const Sung& s = sung(rate);
        const TakeAnalysis& a = s.analysis;
        ASSERT_EQ(s.take.breaths.size(), 8u);
        EXPECT_NEAR(a.breathEvents, 8, 1) << rate;
        EXPECT_NEAR(a.breathLevel, s.take.breaths[0].rmsDb, 3.0) << rate;
        EXPECT_GE(a.breathLevelHigh, a.breathLevel) << rate;
        // Every marked frame is a breath frame and lies on an inserted breath.
        for (std::size_t m = 0; m < a.breathMarks.size(); ++m) {
            if (!a.breathMarks[m]) continue;
            const std::int64_t first = static_cast<std::int64_t>(m) * a.hopSize;
            EXPECT_EQ(a.frameClasses[m], FrameClass::Breath) << rate << " frame " << m;
            EXPECT_TRUE(test::SungTake::overlaps(s.take.breaths, first, first + a.fftSize)) << rate << " frame " << m;
        }
    }
}

TEST(TakeAnalyser, SpeechAgainstAubioPitch) {
    const int rate = 48000;
    const std::string text =
        "Press listen and sing the first verse of the song. The plug-in hears the take, works out the voice, "
        "and builds a chain for every style. Sing it again a little softer this time, then louder on the "
        "chorus. A good take has room before the first word and after the last one. Keep the microphone "
        "close and steady, and let every line breathe. When the status reads mixed, play it back and listen "
        "to the vocal against the track. Try another style if the tone is not right for this song.";
    std::vector<float> x = test::speech(text, rate, "en-us");
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    x.resize(30 * rate, 0.0f);  // its pauses and the padding are digital zeros: a floor goes under all
    const std::vector<float> floor = test::pinkNoise(x.size(), std::pow(10.0, -70.0 / 20.0), 77);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += floor[i];

    const TakeAnalysis a = analyseTake(x, rate);
    ASSERT_TRUE(a.valid);
    EXPECT_GE(a.voicedSeconds, 0.4f * a.activeSeconds);
    EXPECT_NEAR(a.noiseLevel, test::rmsDb(floor.data(), floor.size()), 3.0);

    const std::vector<test::PitchPoint> ref = test::aubioPitch(x, rate);
    if (ref.empty()) GTEST_SKIP() << "aubiopitch missing";
    std::vector<float> both;
    for (std::size_t m = 0; m < a.frameClasses.size(); ++m) {
        if (a.frameClasses[m] != FrameClass::Voiced) continue;
        const double centre = (static_cast<double>(m) * a.hopSize + a.fftSize / 2) / rate;
        const test::PitchPoint* nearest = &ref.front();
        for (const test::PitchPoint& p : ref)
            if (std::fabs(p.seconds - centre) < std::fabs(nearest->seconds - centre)) nearest = &p;
        if (nearest->hz > 55.0f && nearest->hz < 1100.0f) both.push_back(nearest->hz);
    }
    ASSERT_GE(both.size(), 50u);
    const float median = qm::pct::quantile(both, 0.5);
    EXPECT_NEAR(a.pitchMedian, median, 0.05 * median);
}

// Steady broadband hiss between the words of a take whose ends are digital zeros (so no floor reference
// makes it silence): bright and within 40 dB of the voice, it is not sibilant, while the esses the clean
// take has stay sibilant and the take's loudness does not count the hiss.
TEST(TakeAnalyser, HissBetweenWordsIsNoSibilance) {
    const int rate = 48000;
    const std::vector<float> words = test::speech(
        "Sixty sisters sat still. Sam says the sauce is super sour. Somebody sees six small snakes, "
        "so stop, and listen to the silence, said Susan.",
        rate, "en-us");
    if (words.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const std::size_t pad = rate / 2;
    std::vector<float> clean(pad, 0.0f);
    clean.insert(clean.end(), words.begin(), words.end());
    clean.resize(clean.size() + pad, 0.0f);
    std::vector<float> hissy = clean;
    const std::vector<float> hiss = test::whiteNoise(words.size(), 0.01 * std::sqrt(3.0), 5);  // -40 dBFS RMS
    for (std::size_t i = 0; i < hiss.size(); ++i) hissy[pad + i] += hiss[i];

    const TakeAnalysis a = analyseTake(clean, rate);
    const TakeAnalysis b = analyseTake(hissy, rate);
    ASSERT_TRUE(a.valid);
    ASSERT_TRUE(b.valid);
    ASSERT_EQ(a.frameClasses.size(), b.frameClasses.size());
    const std::size_t first = pad / static_cast<std::size_t>(a.hopSize) + 1;
    const std::size_t last = (pad + words.size()) / static_cast<std::size_t>(a.hopSize) - 2;
    int pauseFrames = 0, hissSibilant = 0, esses = 0, essesKept = 0;
    for (std::size_t m = first; m <= last; ++m) {
        // A pause frame: silent in the clean take, and so are both its neighbours.
        const bool pause = a.frameClasses[m - 1] == FrameClass::Silent && a.frameClasses[m] == FrameClass::Silent &&
                           a.frameClasses[m + 1] == FrameClass::Silent;
        pauseFrames += pause ? 1 : 0;
        hissSibilant += pause && b.frameClasses[m] == FrameClass::Sibilant ? 1 : 0;
        if (a.frameClasses[m] == FrameClass::Sibilant) {
            ++esses;
            essesKept += b.frameClasses[m] == FrameClass::Sibilant ? 1 : 0;
        }
    }
    ASSERT_GE(pauseFrames, 10);
    ASSERT_GE(esses, 10);
    EXPECT_EQ(hissSibilant, 0);
    EXPECT_GE(essesKept, esses * 8 / 10) << essesKept << " of " << esses;
    EXPECT_NEAR(qm::activeLoudness(b, hissy, rate), qm::activeLoudness(a, clean, rate), 0.5);
}

TEST(TakeAnalyser, HissRuleTable) {
    struct Case {
        const char* what;
        float highDb, flatness;
        bool hiss;
    };
    const float floorDb = -60.0f;
    const Case cases[] = {
        {"flat, at the floor", -59.0f, 0.55f, true},
        {"flat, under the floor", -80.0f, 0.55f, true},
        {"flat, 5.9 dB over the floor", -54.1f, 0.55f, true},
        {"flat, 6 dB over the floor", -54.0f, 0.55f, false},
        {"peaked, at the floor", -59.0f, 0.15f, false},
        {"flatness 0.3 is peaked enough", -59.0f, 0.3f, false},
    };
    for (const Case& c : cases) EXPECT_EQ(qm::isFloorHiss(c.highDb, c.flatness, floorDb), c.hiss) << c.what;

    // The floor reads only the frames above the gate; none gives -300.
    std::vector<float> highDb, loudness;
    for (int i = 0; i < 40; ++i) {
        highDb.push_back(-100.0f + static_cast<float>(i));  // the quietest ten lie at the gate
        loudness.push_back(i < 10 ? -70.0f : -30.0f);
    }
    EXPECT_EQ(qm::highBandFloorOf(highDb, loudness, -70.0f), -89.0f);  // 5th percentile of -90..-61
    EXPECT_EQ(qm::highBandFloorOf(highDb, loudness, 0.0f), -300.0f);
}

TEST(TakeAnalyser, SteadyTonesCountAsSilenceOnlyNearTheFloor) {
    const double rate = 48000.0;
    // Alone, the steady 100 Hz is the floor: all but the first and last frames are silent.
    const std::vector<float> tone = test::sine(100.0, rate, 3 * 48000, 0.3);
    const TakeAnalysis alone = analyseTake(tone, rate);
    EXPECT_FALSE(alone.valid);
    const std::string classes = digitsOf(alone.frameClasses);
    EXPECT_EQ(classes, framed('1', classes.size() - 2, '0'));
    // After a second of digital silence (frames under the gate) the same tone is voice.
    std::vector<float> padded(48000, 0.0f);
    padded.insert(padded.end(), tone.begin(), tone.end());
    const TakeAnalysis after = analyseTake(padded, rate);
    EXPECT_TRUE(after.valid);
    EXPECT_NEAR(after.pitchMedian, 100.0f, 0.5f);
    EXPECT_NEAR(after.voicedSeconds, 3.0f, 0.3f);
}

TEST(TakeAnalyser, FrameClassTable) {
    qm::ClassGates g;
    g.gate = -60.0f;
    g.loudnessP98 = -10.0f;
    g.floorReference = -50.0f;
    struct Case {
        const char* what;
        float loudness, level, f0, aperiodicity, high;
        bool neighbours;
        float prevF0, nextF0;
        bool steady;
        FrameClass expected;
    };
    const Case cases[] = {
        {"1150 Hz tone near the floor", -40, -49, 1150, 0.1f, 0.5f, true, 1150, 1150, true, FrameClass::Silent},
        {"1150 Hz tone above it, bright", -40, -47, 1150, 0.1f, 0.5f, true, 1150, 1150, true, FrameClass::Sibilant},
        {"1150 Hz tone above it, dull", -40, -47, 1150, 0.1f, 0.1f, true, 1150, 1150, true, FrameClass::Other},
        {"60 Hz below the voice", -40, -49, 60, 0.1f, 0.0f, false, 0, 0, true, FrameClass::Silent},
        {"100 Hz hum held", -40, -48, 100, 0.1f, 0.0f, true, 100.2f, 99.8f, true, FrameClass::Silent},
        {"100 Hz hum held, loud", -20, -30, 100, 0.1f, 0.0f, true, 100.2f, 99.8f, true, FrameClass::Voiced},
        {"100 Hz moving 1 %", -40, -49, 100, 0.1f, 0.0f, true, 101, 100, false, FrameClass::Voiced},
        {"100 Hz on the first frame", -40, -49, 100, 0.1f, 0.0f, false, 0, 0, false, FrameClass::Voiced},
        {"365 Hz near the 360 Hz line", -40, -49, 365, 0.1f, 0.0f, true, 365, 365, true, FrameClass::Silent},
        {"220 Hz is no hum line", -40, -49, 220, 0.1f, 0.0f, true, 220, 220, false, FrameClass::Voiced},
        {"hum but aperiodic", -40, -49, 100, 0.3f, 0.0f, true, 100, 100, false, FrameClass::Silent},
        {"noise above the floor, bright", -40, -30, 0, 1.0f, 0.5f, true, 0, 0, false, FrameClass::Sibilant},
        {"bright but 40 dB under the top", -55, -30, 0, 1.0f, 0.5f, true, 0, 0, false, FrameClass::Other},
        {"at the gate", -60, -30, 210, 0.1f, 0.0f, true, 210, 210, false, FrameClass::Silent},
        {"pitched but bright", -30, -30, 210, 0.1f, 0.4f, true, 210, 210, false, FrameClass::Sibilant},
    };
    for (const Case& c : cases) {
        const bool steady = qm::isSteadyPitch(c.f0, c.aperiodicity, c.neighbours, c.prevF0, c.nextF0);
        EXPECT_EQ(steady, c.steady) << c.what;
        qm::FrameMeasures m;
        m.loudness = c.loudness;
        m.levelDb = c.level;
        m.f0Hz = c.f0;
        m.aperiodicity = c.aperiodicity;
        m.highBandRatio = c.high;
        EXPECT_EQ(qm::classifyFrame(m, steady, g), c.expected) << c.what;
    }
}

TEST(TakeAnalyser, BreathRunRules) {
    struct Clean {
        const char* before;
        const char* after;
        int keptLevels;
    };
    const Clean cleans[] = {
        {"1333000", "1444000", 0},     // three frames after a voiced frame: its release
        {"13333000", "13333000", 4},   // four are a breath
        {"0003100", "0004100", 0},     // one frame before a voiced frame: its onset
        {"0033100", "0033100", 2},     // two before (and not after) one stay
        {"1331", "1441", 0},
        {"3300330", "3300330", 4},
    };
    for (const Clean& c : cleans) {
        std::vector<FrameClass> classes = classesOf(c.before);
        const std::vector<float> levels(classes.size(), -50.0f);
        std::vector<float> kept;
        qm::cleanBreathRuns(classes, levels, kept);
        EXPECT_EQ(digitsOf(classes), c.after) << c.before;
        EXPECT_EQ(static_cast<int>(kept.size()), c.keptLevels) << c.before;
    }

    struct Events {
        std::string classes;
        const char* marks;  // nullptr: no marks expected
        int events;
    };
    const Events cases[] = {
        {"0330", "0110", 1},
        {"030", nullptr, 0},
        {"03430", "01010", 1},                  // one frame of other sound inside is bridged
        {"03130", nullptr, 0},                  // a voiced frame is not
        {"0344330", "0000110", 1},              // two frames are not
        {framed('0', 20, '3'), "0" "11111111111111111111" "0", 1},
        {framed('0', 21, '3'), nullptr, 0},  // too long for a breath
    };
    for (const Events& c : cases) {
        const std::vector<FrameClass> classes = classesOf(c.classes);
        // Breath frames alternate -50 and -44 dB: a 6 dB swing.
        std::vector<float> levels(classes.size(), -60.0f);
        bool up = false;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            if (classes[i] != FrameClass::Breath) continue;
            levels[i] = up ? -44.0f : -50.0f;
            up = !up;
        }
        std::vector<std::uint8_t> marks;
        EXPECT_EQ(qm::markBreathEvents(classes, levels, marks), c.events) << c.classes;
        std::string got;
        for (const std::uint8_t v : marks) got += static_cast<char>('0' + v);
        EXPECT_EQ(got, c.marks ? std::string(c.marks) : std::string(classes.size(), '0')) << c.classes;
        // The same stretch at a steady level is a steady noise, no breath.
        std::vector<float> flat(classes.size(), -47.0f);
        flat[0] = -42.9f;
        EXPECT_EQ(qm::markBreathEvents(classes, flat, marks), 0) << c.classes;
    }
}

TEST(TakeAnalyser, TopFrequencyTable) {
    const std::vector<float> centres{1000, 2000, 4000, 8000};
    struct Case {
        std::vector<float> voice, silence;
        float top;
    };
    const Case cases[] = {
        {{0, -10, -20, -40}, {-60, -60, -60, -60}, 8000},
        {{0, -10, -20, -55}, {-60, -60, -60, -60}, 4000},   // under -50 re 1 kHz
        {{0, -10, -20, -40}, {-60, -60, -60, -30}, 4000},   // exactly 10 dB over the silence is not clear
        {{0, -10, -60, -40}, {-60, -60, -60, -60}, 8000},   // the last qualifying band wins over a gap
        {{0, -60, -60, -60}, {-80, -60, -60, -60}, 2000},   // none from 2 kHz up
    };
    for (const Case& c : cases) EXPECT_EQ(qm::topFrequencyOf(centres, c.voice, c.silence), c.top);
    EXPECT_EQ(qm::topFrequencyOf({}, {}, {}), 2000.0f);
}

TEST(TakeAnalyser, GivenClassesMeasureTheSameFrames) {
    const double rate = 48000.0;
    const Sung& s = sung(rate);
    const TakeAnalysis& first = s.analysis;
    std::vector<float> louder(s.take.samples);
    for (float& v : louder) v *= static_cast<float>(std::pow(10.0, 6.0 / 20.0));
    const TakeAnalysis again = analyseTake(louder, rate, &first.frameClasses);
    ASSERT_TRUE(again.valid);
    EXPECT_NEAR(again.voicedLoudness, first.voicedLoudness + 6.0f, 0.01f);
    EXPECT_NEAR(again.voiceLevel, first.voiceLevel + 6.0f, 0.01f);
    for (const auto member : {&TakeAnalysis::voiceSpectrum, &TakeAnalysis::silenceSpectrum,
                              &TakeAnalysis::toneSpectrum, &TakeAnalysis::harmonicSpectrum}) {
        const std::vector<float>& a = first.*member;
        const std::vector<float>& b = again.*member;
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 0.01f) << "band " << i;
    }

    // A frame given silent whose own class is other adds to no sum; one given other whose own class is
    // silent still adds to the silence sum.
    const TakeAnalysis base = analyseTake(s.take.samples, rate, &first.frameClasses);
    std::size_t other = 0, silent = 0;
    for (std::size_t m = 1; m < first.frameClasses.size(); ++m) {
        if (!other && first.frameClasses[m] == FrameClass::Other) other = m;
        if (!silent && first.frameClasses[m] == FrameClass::Silent) silent = m;
    }
    ASSERT_TRUE(other && silent);
    for (const auto& [frame, given] : {std::pair{other, FrameClass::Silent}, std::pair{silent, FrameClass::Other}}) {
        std::vector<FrameClass> classes = first.frameClasses;
        classes[frame] = given;
        const TakeAnalysis changed = analyseTake(s.take.samples, rate, &classes);
        EXPECT_EQ(changed.silenceSpectrum, base.silenceSpectrum) << "frame " << frame;
        EXPECT_EQ(changed.voiceSpectrum, base.voiceSpectrum) << "frame " << frame;
        EXPECT_EQ(changed.noiseLevel, base.noiseLevel) << "frame " << frame;
        EXPECT_EQ(changed.frameClasses, base.frameClasses) << "the own classes stay";
    }

    // Everything given as voiced leaves no silent frame: the noise is the quiet end of the levels, at
    // most 30 dB under the voice, and the silence spectrum the mean of the quietest frames, the floor.
    const std::vector<FrameClass> allVoiced(first.frameClasses.size(), FrameClass::Voiced);
    TakeAnalysis noSilence;
    const std::string noSilenceLine = debugLine([&] { noSilence = analyseTake(s.take.samples, rate, &allVoiced); });
    EXPECT_NE(noSilenceLine.find("; 0 silent,"), std::string::npos) << noSilenceLine;
    EXPECT_LE(noSilence.noiseLevel, noSilence.voiceLevel - 30.0f);
    EXPECT_NEAR(noSilence.noiseLevel, s.take.floorRmsDb, 3.0);
    for (std::size_t i = 0; i < noSilence.bandCentres.size(); i += 12)
        EXPECT_NEAR(noSilence.silenceSpectrum[i], first.silenceSpectrum[i], 3.0) << noSilence.bandCentres[i] << " Hz";

    // Classes of another length are ignored, though the line still says they were given.
    const std::vector<FrameClass> wrong(first.frameClasses.size() + 1, FrameClass::Voiced);
    TakeAnalysis ignored;
    const std::string line = debugLine([&] { ignored = analyseTake(s.take.samples, rate, &wrong); });
    EXPECT_EQ(ignored.voiceSpectrum, first.voiceSpectrum);
    EXPECT_EQ(ignored.voicedSeconds, first.voicedSeconds);
    EXPECT_NE(line.find("voiced (given classes)"), std::string::npos) << line;
    const std::string own = debugLine([&] { analyseTake(s.take.samples, rate); });
    EXPECT_EQ(own.rfind("    analyzer: " + std::to_string(first.frameClasses.size()) + " frames, ", 0), 0u) << own;
    EXPECT_NE(own.find("voiced (own classes)"), std::string::npos) << own;
    EXPECT_NE(own.find(" vowels for the tone (used); "), std::string::npos) << own;
    EXPECT_EQ(own.back(), '\n');
}

TEST(TakeAnalyser, ValidityAndSibilanceFallbackOnGivenCounts) {
    for (const double rate : {44100.0, 16000.0}) {
        const Sung& s = rate == 44100.0 ? sung(rate) : sung(16000.0);
        const std::size_t frames = s.analysis.frameClasses.size();
        ASSERT_GT(frames, 60u);
        // Voiced frames every other frame: no frame has voiced neighbours, so no vowel frames.
        auto given = [&](int voiced, int sibilant) {
            std::vector<FrameClass> c(frames, FrameClass::Silent);
            for (int i = 0; i < voiced; ++i) c[2 * static_cast<std::size_t>(i) + 1] = FrameClass::Voiced;
            for (int i = 0; i < sibilant; ++i) c[frames - 2 - 2 * static_cast<std::size_t>(i)] = FrameClass::Sibilant;
            return c;
        };
        const float hopSeconds = static_cast<float>(s.analysis.hopSize / rate);

        const std::vector<FrameClass> nineteen = given(19, 0);
        const TakeAnalysis invalid = analyseTake(s.take.samples, rate, &nineteen);
        EXPECT_FALSE(invalid.valid) << rate;
        EXPECT_EQ(invalid.frameClasses.size(), frames) << rate;
        EXPECT_FLOAT_EQ(invalid.voicedSeconds, 19 * hopSeconds) << rate;
        EXPECT_GT(invalid.activeSeconds, 0.5f * s.analysis.activeSeconds) << rate;
        EXPECT_EQ(invalid.pitchMedian, 0.0f) << "the rest keeps its defaults";
        EXPECT_TRUE(invalid.bandCentres.empty() && invalid.breathMarks.empty()) << rate;

        const std::vector<FrameClass> twenty = given(20, 2);
        TakeAnalysis valid;
        const std::string line = debugLine([&] { valid = analyseTake(s.take.samples, rate, &twenty); });
        EXPECT_TRUE(valid.valid) << rate;
        EXPECT_FLOAT_EQ(valid.voicedSeconds, 20 * hopSeconds) << rate;
        EXPECT_NE(line.find("20 voiced (given classes), 0 vowels for the tone (too few: all voiced frames used)"),
                  std::string::npos)
            << line;
        EXPECT_EQ(valid.sibilantFrames, 2) << rate;
        EXPECT_EQ(valid.sibilanceFrequency, rate == 44100.0 ? 6500.0f : 6400.0f) << rate;
    }
}

// The tone scope is the whole record less its breath, sibilance, crest and spread fields, bit for bit,
// on the take's own classes and on a processed copy measured with them (as a design measures a render):
// the sung take has breaths and esses, so the fields left out are not all defaults in the whole record.
TEST(TakeAnalyser, ToneScopeIsTheWholeRecordsTone) {
    const double rate = 48000.0;
    const Sung& s = sung(rate);
    std::vector<float> processed(s.take.samples);
    float held = 0.0f;
    for (float& v : processed) v = held = 0.7f * v + 0.25f * held;  // quieter and darker
    struct Case {
        const char* name;
        const std::vector<float>* samples;
        const std::vector<FrameClass>* given;
    };
    for (const Case& c : {Case{"own classes", &s.take.samples, nullptr},
                          Case{"given classes", &processed, &s.analysis.frameClasses}}) {
        SCOPED_TRACE(c.name);
        const auto count = static_cast<std::int64_t>(c.samples->size());
        const TakeAnalysis whole = qm::analyze(c.samples->data(), count, c.given, rate);
        const TakeAnalysis tone = qm::analyze(c.samples->data(), count, c.given, rate, qm::AnalysisScope::Tone);
        ASSERT_TRUE(whole.valid && tone.valid);
        ASSERT_GT(whole.breathEvents, 0);
        for (const auto member : {&TakeAnalysis::durationSeconds, &TakeAnalysis::activeSeconds,
                                  &TakeAnalysis::voicedSeconds, &TakeAnalysis::voicedLoudness, &TakeAnalysis::voiceLevel,
                                  &TakeAnalysis::noiseLevel, &TakeAnalysis::pitchMedian, &TakeAnalysis::pitchP5,
                                  &TakeAnalysis::pitchP10, &TakeAnalysis::pitchP90, &TakeAnalysis::topFrequency,
                                  &TakeAnalysis::sibilanceFrequency})
            EXPECT_EQ(std::bit_cast<std::uint32_t>(tone.*member), std::bit_cast<std::uint32_t>(whole.*member));
        for (const auto member : {&TakeAnalysis::bandCentres, &TakeAnalysis::voiceSpectrum,
                                  &TakeAnalysis::harmonicSpectrum, &TakeAnalysis::toneSpectrum,
                                  &TakeAnalysis::silenceSpectrum})
            EXPECT_EQ(tone.*member, whole.*member);
        EXPECT_EQ(tone.sampleCount, whole.sampleCount);
        EXPECT_EQ(tone.sibilantFrames, whole.sibilantFrames);
        ASSERT_EQ(tone.resonances.size(), whole.resonances.size());
        for (std::size_t i = 0; i < tone.resonances.size(); ++i) {
            EXPECT_EQ(tone.resonances[i].hz, whole.resonances[i].hz);
            EXPECT_EQ(tone.resonances[i].excess, whole.resonances[i].excess);
            EXPECT_EQ(tone.resonances[i].depth, whole.resonances[i].depth);
            EXPECT_EQ(tone.resonances[i].q, whole.resonances[i].q);
        }
        // The own classes before the breath steps: a breath frame is other sound there.
        std::vector<FrameClass> unbreathed = whole.frameClasses;
        for (FrameClass& f : unbreathed) f = f == FrameClass::Breath ? FrameClass::Other : f;
        EXPECT_EQ(tone.frameClasses, unbreathed);

        const TakeAnalysis defaults;
        EXPECT_EQ(tone.breathEvents, 0);
        EXPECT_TRUE(tone.breathMarks.empty() && tone.sibilanceEnergy.empty());
        EXPECT_EQ(tone.breathLevel, defaults.breathLevel);
        EXPECT_EQ(tone.breathLevelHigh, defaults.breathLevelHigh);
        EXPECT_EQ(tone.essGap, defaults.essGap);
        EXPECT_EQ(tone.crest, defaults.crest);
        EXPECT_EQ(tone.levelSpread, defaults.levelSpread);
    }
}

TEST(TakeAnalyser, MoveAssignTakesTheVectors) {
    TakeAnalysis source = sung(48000.0).analysis;
    const TakeAnalysis copy = source;
    TakeAnalysis target;
    target.voiceSpectrum.assign(5, 1.0f);
    target.moveAssign(source);
    EXPECT_EQ(target.valid, copy.valid);
    EXPECT_EQ(target.pitchMedian, copy.pitchMedian);
    EXPECT_EQ(target.sampleCount, copy.sampleCount);
    EXPECT_EQ(target.voiceSpectrum, copy.voiceSpectrum);
    EXPECT_EQ(target.frameClasses, copy.frameClasses);
    EXPECT_EQ(target.sibilanceEnergy, copy.sibilanceEnergy);
    EXPECT_TRUE(source.voiceSpectrum.empty() && source.frameClasses.empty() && source.bandCentres.empty() &&
                source.breathMarks.empty() && source.sibilanceEnergy.empty() && source.silenceSpectrum.empty());
    EXPECT_EQ(source.pitchMedian, copy.pitchMedian) << "scalars are copied, not cleared";
}

}  // namespace
