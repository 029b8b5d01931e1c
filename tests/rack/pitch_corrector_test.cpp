// The pitch corrector: note masks and the note choice, latency, pass-through at amount 0, the snap of
// a sharp tone onto its note, transposition with level compensation, the target's hysteresis,
// sustain against vibrato, switching off and on, tracking mode's reads, and the structural checks.
// Output pitch is measured in the test from the fundamental's phase, not with the module's own
// detector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "rack/PitchCorrector.h"
#include "rack/Rack.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

using qm::StereoBlock;
using qm::SuiteSettings;
using qm::suite::PitchCorrector;
namespace idx = qm::suite_index;

constexpr double kCorrectorRate = 44100.0;

double cents(double f, double reference) { return 1200.0 * std::log2(f / reference); }
double midiToHz(double note) { return 440.0 * std::exp2((note - 69.0) / 12.0); }

// Defaults with tune on and the given rows.
SuiteSettings tune(std::initializer_list<std::pair<int, float>> rows) {
    SuiteSettings s = SuiteSettings::defaults();
    s[idx::kSuiteOn] = 1.0f;
    s[idx::kTuneOn] = 1.0f;
    for (const auto& [row, value] : rows) s[row] = value;
    return s;
}

// Prepared, configured and faded in already (fades are per block).
std::unique_ptr<PitchCorrector> makeCorrector(const SuiteSettings& s, double rate = kCorrectorRate) {
    auto pc = std::make_unique<PitchCorrector>();
    pc->prepare(rate);
    pc->applySettings(s, true);
    pc->ramp.current = 1.0f;
    return pc;
}

// In place, in blocks; `after` runs after each block with the frame count so far.
void run(PitchCorrector& pc, std::vector<float>& left, std::vector<float>& right, int block = 256,
         const std::function<void(std::size_t)>& after = {}) {
    for (std::size_t pos = 0; pos < left.size();) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), left.size() - pos));
        pc.analyze(left.data() + pos, right.data() + pos, n);
        pc.process(StereoBlock{left.data() + pos, right.data() + pos}, n);
        pos += static_cast<std::size_t>(n);
        if (after) after(pos);
    }
}

// Phase-accumulated tone with a frequency law f(t): a band-limited saw (harmonics below 0.45 fs) or a
// sine when `harmonics` is 1.
std::vector<float> tone(const std::function<double(double)>& freqAt, double rate, std::size_t n, double amplitude,
                        int harmonics = 1000) {
    std::vector<float> x(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double f = freqAt(static_cast<double>(i) / rate);
        double v = 0.0;
        if (f > 0.0) {
            for (int h = 1; h <= harmonics && h * f < 0.45 * rate; ++h) v += std::sin(h * phase) / h;
            if (harmonics > 1) v *= 2.0 / std::numbers::pi;
        }
        x[i] = static_cast<float>(amplitude * v);
        phase = std::fmod(phase + 2.0 * std::numbers::pi * f / rate, 2.0 * std::numbers::pi);
    }
    return x;
}
std::vector<float> steadySaw(double f, double rate, std::size_t n, double amplitude) {
    return tone([f](double) { return f; }, rate, n, amplitude);
}

// Frequency of the fundamental near refHz: the phase advance, over `gap` samples, of the signal
// demodulated at refHz under a Hann window of `length` samples (a plain DFT bin). Grain placement on
// whole samples makes single periods jitter by a sample; the fundamental's phase averages that out.
// Unambiguous within rate / (2 gap) of refHz.
std::complex<double> demodulate(const std::vector<float>& x, std::size_t start, int length, double refHz, double rate) {
    std::complex<double> sum = 0.0;
    for (int j = 0; j < length; ++j) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (j + 0.5) / length);
        sum += w * double(x[start + static_cast<std::size_t>(j)]) * std::polar(1.0, -2.0 * std::numbers::pi * refHz * j / rate);
    }
    return sum;
}
double fundamentalHz(const std::vector<float>& x, std::size_t start, double refHz, double rate, int length = 1024,
                     int gap = 256) {
    const auto a = demodulate(x, start, length, refHz, rate);
    const auto b = demodulate(x, start + static_cast<std::size_t>(gap), length, refHz, rate);
    const double deviation = std::remainder(std::arg(b / a) - 2.0 * std::numbers::pi * refHz * gap / rate, 2.0 * std::numbers::pi);
    return refHz + deviation * rate / (2.0 * std::numbers::pi * gap);
}

// ---------------------------------------------------------------------------------------------

TEST(PitchCorrectorSettings, NoteMaskFollowsKeyScaleAndCustomNotes) {
    struct Case {
        float key, scale, notes;
        int want;
    };
    const Case cases[] = {
        {2.0f, 1.0f, 0.0f, 0xAD6},     // D major: D E F# G A B C#
        {0.0f, 0.0f, 0.0f, 0xFFF},     // chromatic
        {9.0f, 2.0f, 0.0f, 0xAB5},     // A minor has C major's notes
        {2.4f, 1.0f, 0.0f, 0xAD6},     // choices round
        {0.0f, 9.0f, 0.0f, 0xFFF},     // Custom without notes: all twelve
        {0.0f, 9.0f, 4095.0f, 0xFFF},  // Custom with all notes
        {5.0f, 9.0f, 145.0f, 145},     // Custom notes are absolute (the key does not rotate them)
        {0.0f, 6.0f, 0.0f, 0x4E9},     // blues
        {11.0f, 8.0f, 0.0f, ((0x6B5 << 11) | (0x6B5 >> 1)) & 0xFFF},
    };
    for (const Case& c : cases) {
        auto pc = makeCorrector(tune({{PitchCorrector::kRowKey, c.key}, {PitchCorrector::kRowScale, c.scale},
                                      {PitchCorrector::kRowNotes, c.notes}}));
        EXPECT_EQ(pc->noteMask(), c.want) << "key " << c.key << " scale " << c.scale << " notes " << c.notes;
    }
}

TEST(PitchCorrectorSettings, RetuneCoefficientPerHop) {
    const double hop = 256.0 / kCorrectorRate;
    EXPECT_NEAR(makeCorrector(tune({}))->retuneCoefficient(), 1.0 - std::exp(-hop / 0.040), 1e-12);
    EXPECT_NEAR(makeCorrector(tune({{PitchCorrector::kRowSpeed, 400.0f}}))->retuneCoefficient(),
                1.0 - std::exp(-hop / 0.4), 1e-12);
    EXPECT_EQ(makeCorrector(tune({{PitchCorrector::kRowSpeed, 0.5f}}))->retuneCoefficient(), 1.0);
    // A value that is not finite takes the row's default (40 ms).
    EXPECT_NEAR(makeCorrector(tune({{PitchCorrector::kRowSpeed, std::numeric_limits<float>::quiet_NaN()}}))->retuneCoefficient(),
                1.0 - std::exp(-hop / 0.040), 1e-12);
}

TEST(PitchCorrectorSettings, NoteChoiceTakesTheNearestAllowedNoteAndTiesGoUp) {
    const int cMajor = PitchCorrector::noteMask(0, 1, 0);
    struct Case {
        double note;
        int mask, want;
    };
    const Case cases[] = {
        {61.0, cMajor, 62},   // C# between C and D
        {64.5, cMajor, 65},   // between E and F
        {66.0, cMajor, 67},   // F# between F and G
        {62.9, cMajor, 62},   // nearer D than E
        {69.4, 0xFFF, 69},
        {69.5, 0xFFF, 70},
        {60.0, 0x200, 57},    // only A: the nearest A within six semitones
        {-3.0, 0x200, -3},    // negative notes keep their pitch class (A)
    };
    for (const Case& c : cases) EXPECT_EQ(PitchCorrector::chooseNote(c.note, c.mask), c.want) << c.note;
}

TEST(PitchCorrectorLatency, LookAheadFollowsTheRateAndTracking) {
    for (const auto& [rate, want] : {std::pair{44100.0, 1764}, std::pair{48000.0, 1920}, std::pair{96000.0, 3840}}) {
        auto pc = makeCorrector(tune({}), rate);
        EXPECT_EQ(pc->lookAhead(), want) << rate;
        pc->applySettings(tune({{PitchCorrector::kRowTracking, 1.0f}}), true);
        EXPECT_TRUE(pc->tracking());
        EXPECT_EQ(pc->lookAhead(), 0) << rate;
        pc->applySettings(tune({}), true);
        EXPECT_EQ(pc->lookAhead(), want) << rate;
    }
    qm::suite::Rack rack;
    rack.prepare(0, 44, kCorrectorRate);
    rack.applySettings(tune({}));
    EXPECT_EQ(rack.latency(), 1764);
    rack.applySettings(tune({{PitchCorrector::kRowTracking, 1.0f}}));
    EXPECT_EQ(rack.latency(), 0);
    SuiteSettings off = tune({});
    off[idx::kTuneOn] = 0.0f;
    rack.applySettings(off);
    EXPECT_EQ(rack.latency(), 0);
}

TEST(PitchCorrectorPassThrough, AmountZeroIsTheInputDelayedByTheLookAhead) {
    std::vector<float> voice = test::speech("Seven bright fish swam under the old wooden bridge.", int(kCorrectorRate));
    if (voice.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    voice.resize(std::min<std::size_t>(voice.size(), 3 * 44100));
    const auto saw = steadySaw(220.0, kCorrectorRate, voice.size(), 0.25);
    for (double rate : {kCorrectorRate, 48000.0}) {
        auto pc = makeCorrector(tune({{PitchCorrector::kRowAmount, 0.0f}}), rate);
        const std::size_t w = static_cast<std::size_t>(pc->lookAhead());
        std::vector<float> l = voice, r = saw;
        run(*pc, l, r, 200);
        double worst = 0.0;
        for (std::size_t i = 0; i < l.size(); ++i) {
            const float wantL = i < w ? 0.0f : voice[i - w], wantR = i < w ? 0.0f : saw[i - w];
            worst = std::max({worst, std::fabs(double(l[i]) - wantL), std::fabs(double(r[i]) - wantR)});
        }
        EXPECT_LT(worst, 1e-5) << rate;
        EXPECT_EQ(pc->levelGain(), 1.0f);
        EXPECT_EQ(pc->shifter().futureReads(), 0);
    }
}

// A steady 450 Hz saw (A4 + 39 cents) in A chromatic lands on 440 Hz. Times are in the output delayed
// back by the look-ahead, from the tone's onset after 0.1 s of silence.
TEST(PitchCorrectorSnap, SharpToneLandsOnItsNote) {
    const double amplitude = std::pow(10.0, -12.0 / 20.0);
    const std::size_t onset = 4410;
    const std::size_t total = onset + 44100;
    std::vector<float> in = steadySaw(450.0, kCorrectorRate, total, amplitude);
    std::fill(in.begin(), in.begin() + onset, 0.0f);

    // Measured over the 29 ms (or, for the 2 cents checks, 46 ms) from the given time on.
    const auto pitchAt = [&](const std::vector<float>& out, int latency, double seconds, int gap = 256) {
        const std::size_t start = onset + static_cast<std::size_t>(latency) + static_cast<std::size_t>(seconds * kCorrectorRate);
        return fundamentalHz(out, start, 440.0, kCorrectorRate, 1024, gap);
    };
    {
        auto pc = makeCorrector(tune({{PitchCorrector::kRowKey, 9.0f}, {PitchCorrector::kRowSpeed, 40.0f}}));
        std::vector<float> l = in, r = in;
        run(*pc, l, r);
        EXPECT_LT(pitchAt(l, pc->lookAhead(), 0.100), 445.0);
        for (double t = 0.25; t < 0.9; t += 0.05) EXPECT_NEAR(cents(pitchAt(l, pc->lookAhead(), t, 1024), 440.0), 0.0, 2.0) << t;
        EXPECT_EQ(pc->targetNote(), 69);
    }
    {
        auto pc = makeCorrector(tune({{PitchCorrector::kRowKey, 9.0f}, {PitchCorrector::kRowSpeed, 0.0f}}));
        std::vector<float> l = in, r = in;
        run(*pc, l, r);
        for (double t = 0.06; t < 0.9; t += 0.02) EXPECT_NEAR(cents(pitchAt(l, pc->lookAhead(), t, 1024), 440.0), 0.0, 2.0) << t;
    }
}

TEST(PitchCorrectorTransposition, OctavesUpAndDownKeepTheLevel) {
    const double amplitude = std::pow(10.0, -12.0 / 20.0);
    const auto in = steadySaw(220.0, kCorrectorRate, 66150, amplitude);
    const std::size_t from = 44100, length = 8192;
    const double inRmsDb = test::rmsDb(in.data() + from, length);
    for (const auto& [semitones, ratio] : {std::pair{12.0f, 2.0}, std::pair{-12.0f, 0.5}}) {
        auto pc = makeCorrector(tune({{PitchCorrector::kRowAmount, 0.0f}, {PitchCorrector::kRowShift, semitones}}));
        std::vector<float> l = in, r = in;
        run(*pc, l, r);
        EXPECT_NEAR(pc->ratio(), ratio, 1e-9);
        const double f = fundamentalHz(l, from, 220.0 * ratio, kCorrectorRate, 4096, 4096);
        EXPECT_NEAR(f / (220.0 * ratio), 1.0, 0.003) << semitones;
        EXPECT_NEAR(test::rmsDb(l.data() + from, length), inRmsDb, 1.5) << semitones;
        EXPECT_NEAR(test::rmsDb(r.data() + from, length), inRmsDb, 1.5) << semitones;
    }
}

// A formant shift reads the grains stretched: on a 220 Hz tone whose harmonics peak at 1 kHz (a
// vowel-like resonance), the fundamental stays, the resonance moves by the formant ratio
// (+-6 semitones: to about 1414 or 707 Hz) and the level follows the input's.
TEST(PitchCorrectorTransposition, FormantShiftKeepsThePitchAndMovesTheEnvelope) {
    const double f0 = 220.0;
    std::vector<float> in(66150);
    for (std::size_t i = 0; i < in.size(); ++i) {
        double v = 0.0;
        for (int h = 1; h * f0 < 8000.0; ++h) {
            const double detune = (h * f0 - 1000.0) / 200.0;
            v += std::sin(2.0 * std::numbers::pi * h * f0 * double(i) / kCorrectorRate) / std::sqrt(1.0 + detune * detune);
        }
        in[i] = static_cast<float>(0.1 * v);
    }
    const std::size_t from = 44100;
    // Power-weighted mean frequency of the first 20 harmonics.
    const auto resonanceHz = [&](const std::vector<float>& x) {
        double sum = 0.0, weighted = 0.0;
        for (int h = 1; h <= 20; ++h) {
            const double p = std::norm(demodulate(x, from, 4096, f0 * h, kCorrectorRate));
            sum += p;
            weighted += h * f0 * p;
        }
        return weighted / sum;
    };
    const double inHz = resonanceHz(in);
    for (float formant : {6.0f, -6.0f}) {
        auto pc = makeCorrector(tune({{PitchCorrector::kRowAmount, 0.0f}, {PitchCorrector::kRowFormant, formant}}));
        std::vector<float> l = in, r = in;
        run(*pc, l, r);
        EXPECT_NEAR(fundamentalHz(l, from, f0, kCorrectorRate, 4096, 4096) / f0, 1.0, 0.003) << formant;
        EXPECT_NEAR(std::log2(resonanceHz(l) / inHz) * 12.0, formant, 2.0) << formant;
        EXPECT_NEAR(test::rmsDb(l.data() + from, 8192), test::rmsDb(in.data() + from, 8192), 1.5) << formant;
    }
}

// A chromatic target holds through a slow glide past the half-way point and moves once the sung note
// is 0.2 semitone nearer the next one; a jump of 0.75 semitone or more re-chooses at once.
TEST(PitchCorrectorTarget, HysteresisHoldsAndJumpsReChoose) {
    const auto at = [](double note) { return midiToHz(note); };
    {
        // 0.5 s on A + 0.45, a 2 s glide to A + 0.55, then A + 0.65 held for 1.5 s.
        const auto law = [&](double t) {
            if (t < 0.5) return at(69.45);
            if (t < 2.5) return at(69.45 + 0.1 * (t - 0.5) / 2.0);
            return at(69.65);
        };
        const auto in = tone(law, kCorrectorRate, static_cast<std::size_t>(4.0 * kCorrectorRate), 0.3, 1);
        auto pc = makeCorrector(tune({}));
        std::vector<float> l = in, r = in;
        std::vector<int> targets;
        run(*pc, l, r, 256, [&](std::size_t) { targets.push_back(pc->targetNote()); });
        const std::size_t glideEnd = static_cast<std::size_t>(2.5 * kCorrectorRate / 256);
        for (std::size_t b = 16; b < glideEnd; ++b) ASSERT_EQ(targets[b], 69) << "block " << b;
        EXPECT_EQ(targets.back(), 70);
    }
    for (const auto& [jump, want] : {std::pair{69.8, 70}, std::pair{69.7, 69}}) {
        // Held on A, then a jump: 0.75 semitone or more re-chooses as soon as the frames hear it.
        const auto law = [&, jump = jump](double t) { return t < 0.5 ? at(69.0) : at(jump); };
        const auto in = tone(law, kCorrectorRate, static_cast<std::size_t>(0.62 * kCorrectorRate), 0.3, 1);
        auto pc = makeCorrector(tune({}));
        std::vector<float> l = in, r = in;
        run(*pc, l, r);  // 0.12 s after the jump: the frame and the median have moved, the smoothed note not
        EXPECT_EQ(pc->targetNote(), want) << jump;
    }
}

TEST(PitchCorrectorTarget, UnvoicedInputReleasesTheTargetAndTheShiftReturns) {
    // A sharp tone corrected slowly, then silence: no target, and the shift towards the transposition
    // loses at least 30 % per hop whatever the speed.
    auto in = steadySaw(450.0, kCorrectorRate, 44100, 0.25);
    in.resize(256 * 220, 0.0f);  // whole blocks: one analysis in each
    auto pc = makeCorrector(tune({{PitchCorrector::kRowKey, 9.0f}, {PitchCorrector::kRowSpeed, 400.0f},
                                  {PitchCorrector::kRowShift, 2.0f}}));
    std::vector<float> l = in, r = in;
    std::vector<double> shifts;
    std::vector<int> targets;
    run(*pc, l, r, 256, [&](std::size_t) {
        shifts.push_back(pc->shiftOctaves() - 2.0 / 12.0);
        targets.push_back(pc->targetNote());
    });
    const std::size_t toneEnd = 44100 / 256;
    ASSERT_LT(shifts[toneEnd], -0.025);  // most of the -39 cents reached
    const std::size_t unvoiced = toneEnd + 12;  // the frame and the median have let the tone go
    ASSERT_GT(std::fabs(shifts[unvoiced]), 1e-4);
    for (std::size_t b = unvoiced + 1; b < shifts.size(); ++b) {
        EXPECT_EQ(targets[b], PitchCorrector::kNoNote) << b;
        EXPECT_LE(std::fabs(shifts[b]), 0.7 * std::fabs(shifts[b - 1]) + 1e-12) << b;
    }
    EXPECT_EQ(shifts.back(), 0.0);  // within 1e-6 octave it snaps onto the transposition
}

// Vibrato depth in cents (half the peak-to-peak of the measured pitch over whole cycles) of an A4 tone
// with +-40 cents of vibrato at 5.5 Hz, at the input and at the output corrected at speed 0.
std::pair<double, double> vibratoDepthCents(float sustainPercent) {
    const double depth = 40.0, rateHz = 5.5;
    const auto law = [&](double t) { return 440.0 * std::exp2(depth / 1200.0 * std::sin(2.0 * std::numbers::pi * rateHz * t)); };
    const auto in = tone(law, kCorrectorRate, static_cast<std::size_t>(2.5 * kCorrectorRate), 0.25);
    auto pc = makeCorrector(tune({{PitchCorrector::kRowKey, 9.0f}, {PitchCorrector::kRowSpeed, 0.0f},
                                  {PitchCorrector::kRowSustain, sustainPercent}}));
    std::vector<float> l = in, r = in;
    run(*pc, l, r);
    const auto depthOf = [](const std::vector<float>& x, std::size_t from) {
        double low = 1e9, high = -1e9;
        for (std::size_t start = from; start < from + 2 * 8018; start += 64) {  // two cycles
            const double c = cents(fundamentalHz(x, start, 440.0, kCorrectorRate), 440.0);
            low = std::min(low, c);
            high = std::max(high, c);
        }
        return 0.5 * (high - low);
    };
    return {depthOf(in, 44100), depthOf(l, 44100 + static_cast<std::size_t>(pc->lookAhead()))};
}

TEST(PitchCorrectorVibrato, SustainKeepsOrRemovesTheVibrato) {
    const auto [inKept, outKept] = vibratoDepthCents(100.0f);
    EXPECT_NEAR(inKept, 40.0, 4.0);  // the measurement itself
    EXPECT_GE(outKept, 0.7 * inKept);
    const auto [inRemoved, outRemoved] = vibratoDepthCents(0.0f);
    EXPECT_LE(outRemoved, 0.3 * inRemoved);
}

TEST(PitchCorrectorSwitching, OffFadesToTheUntouchedBlockWithin20ms) {
    auto pc = makeCorrector(tune({{PitchCorrector::kRowShift, 3.0f}}));
    auto l = steadySaw(300.0, kCorrectorRate, 44100, 0.25), r = test::pinkNoise(44100, 0.1, 4);
    run(*pc, l, r);
    SuiteSettings off = tune({});
    off[idx::kTuneOn] = 0.0f;
    pc->applySettings(off, false);
    const auto l0 = steadySaw(300.0, kCorrectorRate, 8192, 0.25), r0 = test::pinkNoise(8192, 0.1, 5);
    auto l1 = l0, r1 = r0;
    run(*pc, l1, r1);
    const std::size_t fade = 882;  // 20 ms
    for (std::size_t i = (fade / 256 + 1) * 256; i < l0.size(); ++i) {
        ASSERT_EQ(l1[i], l0[i]) << i;
        ASSERT_EQ(r1[i], r0[i]) << i;
    }
    EXPECT_FALSE(pc->ramp.live());
}

// After 10 s off, switching on mid-phrase starts from fresh input. The resting detector's ring still
// holds the note sung before (F#3, half-way between F and G of C major): analysed again it would pull
// the new note by the whole range (100 cents).
TEST(PitchCorrectorSwitching, OnAfterALongRestStartsFromFreshInput) {
    const std::size_t before = 44100, rest = 441000, after = 13230;
    const double sung = midiToHz(67.3);  // G4 + 30 cents
    const auto law = [&](double t) { return t < 1.5 ? midiToHz(54.0) : sung; };
    const auto in = tone(law, kCorrectorRate, before + rest + after, 0.25);
    const SuiteSettings on = tune({{PitchCorrector::kRowSpeed, 0.0f}, {PitchCorrector::kRowScale, 1.0f}});
    auto pc = makeCorrector(on);
    SuiteSettings off = on;
    off[idx::kTuneOn] = 0.0f;
    std::vector<float> l = in, r = in;
    std::size_t done = 0;
    const auto runUntil = [&](std::size_t end) {
        while (done < end) {
            const int n = static_cast<int>(std::min<std::size_t>(256, end - done));
            pc->analyze(l.data() + done, r.data() + done, n);
            pc->process(StereoBlock{l.data() + done, r.data() + done}, n);
            done += static_cast<std::size_t>(n);
        }
    };
    runUntil(before);
    pc->applySettings(off, false);
    runUntil(before + rest);
    pc->applySettings(on, true);
    runUntil(before + rest + after);

    // From the end of the 20 ms fade (which crosses from the undelayed to the delayed signal, a phase
    // sweep of its own) to 100 ms after switching on.
    for (std::size_t start = before + rest + 896; start < before + rest + 4410; start += 128) {
        const double c = cents(fundamentalHz(l, start, sung, kCorrectorRate), sung);
        EXPECT_LT(std::fabs(c), 50.0) << "at " << (start - before - rest) << " frames after switching on";
    }
}

// Tracking mode reads grains from the past: the analysis centre must never reach input not yet
// written, through voiced and unvoiced stretches, pitch steps, transpositions and a formant shift,
// and right after tracking is switched on.
TEST(PitchCorrectorTracking, NoReadAtOrBeyondTheWriteCount) {
    const auto law = [](double t) {
        const int segment = static_cast<int>(t / 0.15);
        if (segment % 3 == 2) return 0.0;  // unvoiced
        return segment % 2 ? 400.0 : 100.0;
    };
    const auto voiced = tone(law, kCorrectorRate, static_cast<std::size_t>(3.0 * kCorrectorRate), 0.3);
    auto noise = test::whiteNoise(voiced.size(), 0.05, 9);
    std::vector<float> in(voiced.size());
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = voiced[i] + (law(double(i) / kCorrectorRate) > 0.0 ? 0.0f : noise[i]);

    for (float formant : {0.0f, 5.0f, -7.0f}) {
        for (float shift : {12.0f, -12.0f, 5.0f}) {
            auto pc = makeCorrector(tune({{PitchCorrector::kRowShift, shift}, {PitchCorrector::kRowFormant, formant}}));
            std::vector<float> l = in, r = in;
            // Half the take with look-ahead, then tracking switched on mid-take.
            std::vector<float> lh(l.begin(), l.begin() + 66150), rh(r.begin(), r.begin() + 66150);
            run(*pc, lh, rh);
            pc->applySettings(tune({{PitchCorrector::kRowShift, shift}, {PitchCorrector::kRowFormant, formant},
                                    {PitchCorrector::kRowTracking, 1.0f}}),
                              true);
            std::vector<float> lt(l.begin() + 66150, l.end()), rt(r.begin() + 66150, r.end());
            run(*pc, lt, rt, 100);
            EXPECT_EQ(pc->shifter().futureReads(), 0) << "shift " << shift << " formant " << formant;
            EXPECT_EQ(pc->lookAhead(), 0);
            double peak = test::peakAbs(lt.data(), lt.size());
            EXPECT_GT(peak, 0.05) << "tracking output is silent";
            EXPECT_LT(peak, 2.0);
        }
    }
}

TEST(PitchCorrectorStructure, AliasedBlocksRunAsOneChannel) {
    const auto in = steadySaw(233.0, kCorrectorRate, 22050, 0.25);
    auto stereo = makeCorrector(tune({{PitchCorrector::kRowShift, 3.0f}}));
    auto mono = makeCorrector(tune({{PitchCorrector::kRowShift, 3.0f}}));
    std::vector<float> l = in, r = in, m = in;
    run(*stereo, l, r);
    run(*mono, m, m);
    double worst = 0.0;
    for (std::size_t i = 0; i < m.size(); ++i) worst = std::max(worst, std::fabs(double(m[i]) - l[i]));
    EXPECT_LT(worst, 1e-6);
}

TEST(PitchCorrectorStructure, PassesTheSharedModuleChecks) {
    // A steady pitch corrected by less than half a semitone, no shift and no formant: the level
    // compensation (per block) stays out, so random splits must be bit-exact.
    test::ModuleHooks<PitchCorrector> hooks;
    hooks.prepare = [](PitchCorrector& m) {
        m.prepare(48000.0);
        m.applySettings(tune({}), true);
        m.ramp.current = 1.0f;
    };
    hooks.process = [](PitchCorrector& m, float* const* ch, int n) {
        m.analyze(ch[0], ch[1], n);
        m.process(StereoBlock{ch[0], ch[1]}, n);
    };
    hooks.clear = [](PitchCorrector& m) { m.reset(); };
    hooks.switchOff = [](PitchCorrector& m) {
        SuiteSettings off = tune({});
        off[idx::kTuneOn] = 0.0f;
        m.applySettings(off, false);
        m.ramp.current = 0.0f;
    };
    hooks.maxBlock = 256;
    test::runModuleChecks(hooks, test::moduleInput(2, 48000.0, 23));

    // Non-finite input without a clear: the rings and the detector take it as silence, so the output
    // stays finite.
    PitchCorrector pc;
    hooks.prepare(pc);
    std::vector<float> x(256, std::numeric_limits<float>::quiet_NaN()), y(256, std::numeric_limits<float>::infinity());
    pc.analyze(x.data(), y.data(), 256);
    pc.process(StereoBlock{x.data(), y.data()}, 256);
    for (int b = 0; b < 40; ++b) {
        auto l = test::sine(200.0, 48000.0, 256, 0.5), r = l;
        pc.analyze(l.data(), r.data(), 256);
        pc.process(StereoBlock{l.data(), r.data()}, 256);
        for (int i = 0; i < 256; ++i) ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << "block " << b;
    }
}

}  // namespace
