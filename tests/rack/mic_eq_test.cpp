// Mic EQ and voice pitch tracker: the stage's measured response against the mic curve the detector
// offset uses, the automatic low cut from the voice's pitch, the control-rate glides, the tracker's
// frames against known pitches, and the detector offset's refresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "rack/LearnedProfile.h"
#include "rack/MicEq.h"
#include "rack/Rack.h"
#include "rack/VoicePitchTracker.h"
#include "support/ModuleChecks.h"
#include "support/ReferencePitch.h"
#include "support/Signals.h"
#include "support/SungTake.h"

namespace {

using qm::SuiteSettings;
using qm::suite::MicEq;
using qm::suite::VoicePitchTracker;
namespace idx = qm::suite_index;

using test::kPi;

SuiteSettings micSettings(float gain, float hpf, float prox, float mud, float pres, float air, bool autoCut = false) {
    SuiteSettings s = SuiteSettings::defaults();
    s[idx::kSuiteOn] = 1.0f;
    s[idx::kMicOn] = 1.0f;
    s[idx::kMicGain] = gain;
    s[idx::kMicHpf] = hpf;
    s[idx::kMicProx] = prox;
    s[idx::kMicMud] = mud;
    s[idx::kMicPres] = pres;
    s[idx::kMicAir] = air;
    s[idx::kMicAutocut] = autoCut ? 1.0f : 0.0f;
    return s;
}

// Gain of a steady sine through the module: the fundamental's amplitude over the last whole periods
// of two seconds, against the input's.
double measuredGainDb(MicEq& eq, double rate, double freq) {
    const auto n = static_cast<std::size_t>(2.0 * rate);
    const double amplitude = 0.01;
    std::vector<float> x = test::sine(freq, rate, n, amplitude);
    for (std::size_t pos = 0; pos < n; pos += 256) {
        const int m = static_cast<int>(std::min<std::size_t>(256, n - pos));
        eq.process({x.data() + pos, x.data() + pos}, m);
    }
    const auto periods = static_cast<std::size_t>(std::floor(0.5 * freq));  // half a second of whole periods
    const auto span = static_cast<std::size_t>(std::lround(periods * rate / freq));
    double a = 0.0, b = 0.0;
    for (std::size_t i = n - span; i < n; ++i) {
        const double ph = 2.0 * kPi * freq * static_cast<double>(i) / rate;
        a += x[i] * std::sin(ph);
        b += x[i] * std::cos(ph);
    }
    return 20.0 * std::log10(2.0 * std::hypot(a, b) / static_cast<double>(span) / amplitude);
}

TEST(MicEq, MeasuredResponseFollowsTheMicCurve) {
    struct Case {
        const char* what;
        SuiteSettings s;
    };
    const Case cases[] = {
        {"all bands at their extremes", micSettings(-12, 80, -12, -9, 9, 12)},
        {"a steep corner only", micSettings(0, 250, 0, 0, 0, 0)},
        {"high gain, no low cut", micSettings(36, 20, -12, -9, 9, 12)},
    };
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        for (const Case& c : cases) {
            for (int k = 0; k < 40; ++k) {
                const double f = 30.0 * std::pow(0.4 * rate / 30.0, k / 39.0);
                MicEq eq;
                eq.prepare(rate);
                eq.applySettings(c.s, true);
                const double want = c.s.micCurveDb(rate, f, 0.0);
                ASSERT_NEAR(measuredGainDb(eq, rate, f), want, 0.05)
                    << c.what << " at " << f << " Hz, rate " << rate;
                // The module's values are floats (gain, corner as log2): its own report is within 1e-3 dB.
                ASSERT_NEAR(eq.magnitudeDb(f), want, 1e-3) << "the module reports the curve it runs";
            }
        }
    }
}

TEST(MicEq, NeutralSettingsPassBitExactWithoutAHighPass) {
    MicEq eq;
    eq.prepare(48000.0);
    eq.applySettings(micSettings(0, 20, 0, 0, 0, 0), true);
    const auto in = test::pinkNoise(48000, 0.3, 3);
    std::vector<float> out = in;
    for (std::size_t pos = 0; pos < out.size(); pos += 100)
        eq.process({out.data() + pos, out.data() + pos}, static_cast<int>(std::min<std::size_t>(100, out.size() - pos)));
    EXPECT_EQ(eq.ramp.current, 1.0f);
    EXPECT_EQ(out, in);
    EXPECT_NEAR(eq.magnitudeDb(25.0), 0.0, 1e-9) << "20 Hz is not above 20.5: no low cut at all";
}

TEST(MicEq, AutomaticLowCutFollowsTheStoredPitch) {
    struct Case {
        float pitchHz, cornerHz;
    };
    const Case cases[] = {{0, 80}, {180, 135}, {200, 150}, {300, 180}, {60, 60}, {1600, 180}, {-5, 80}};
    for (const Case c : cases) {
        MicEq eq;
        eq.prepare(48000.0);
        eq.setVoicePitch(c.pitchHz);
        eq.applySettings(micSettings(0, 20, 0, 0, 0, 0, true), true);  // snaps from fully off
        EXPECT_FLOAT_EQ(eq.lowCutInUseHz(), c.cornerHz) << "pitch " << c.pitchHz;
        EXPECT_NEAR(eq.magnitudeDb(c.cornerHz), -3.01, 0.1) << "pitch " << c.pitchHz;
    }
}

// A 210 Hz sawtooth: its typical pitch is the middle of its quarter-octave bin, 50 x 2^(8.5/4) Hz, and the
// automatic low cut glides to three quarters of it, by either of the rack's two tracker paths.
TEST(MicEq, RackTracksASawtoothIntoTheLowCut) {
    const double rate = 48000.0;
    for (bool processingPath : {true, false}) {
        SCOPED_TRACE(processingPath ? "runModule(12)" : "observe");
        qm::suite::Rack rack;
        rack.prepare(0, 0, rate);
        rack.applySettings(micSettings(0, 20, 0, 0, 0, 0, true));
        std::vector<float> saw(static_cast<std::size_t>(2 * rate));
        for (std::size_t i = 0; i < saw.size(); ++i) {
            const double ph = std::fmod(210.0 * static_cast<double>(i) / rate, 1.0);
            saw[i] = static_cast<float>(0.5 * (2.0 * ph - 1.0));
        }
        std::vector<float> l(256), r(256);
        for (std::size_t pos = 0; pos + 256 <= saw.size(); pos += 256) {
            std::copy_n(saw.begin() + static_cast<std::ptrdiff_t>(pos), 256, l.begin());
            std::copy_n(saw.begin() + static_cast<std::ptrdiff_t>(pos), 256, r.begin());
            if (processingPath) rack.runModule(qm::suite::kPitchCorrectorId, {l.data(), r.data()}, 256);
            else rack.observe(l.data(), r.data(), 256);
            rack.runModule(qm::suite::kMicEqId, {l.data(), r.data()}, 256);
        }
        const float typical = rack.pitchHistogram().typicalPitchHz();
        EXPECT_NEAR(typical, 218.1f, 0.1f);
        EXPECT_NEAR(rack.micEq().lowCutInUseHz(), 163.6f, 0.1f);
        // The corner glides there: at most a few control-rate time constants behind.
        std::vector<float> quiet(256, 0.0f);
        for (int i = 0; i < 200; ++i) rack.runModule(qm::suite::kMicEqId, {quiet.data(), quiet.data()}, 256);
        EXPECT_NEAR(rack.micEq().magnitudeDb(163.6), -3.01, 0.1);
    }
}

// The gain moves linearly inside each control block toward a one-pole target of 25 ms.
TEST(MicEq, GainStepGlidesWithTheControlRateConstant) {
    const double rate = 48000.0;
    MicEq eq;
    eq.prepare(rate);
    eq.applySettings(micSettings(0, 20, 0, 0, 0, 0), true);
    std::vector<float> ones(256, 1.0f);
    for (int i = 0; i < 10; ++i) {
        std::fill(ones.begin(), ones.end(), 1.0f);
        eq.process({ones.data(), ones.data()}, 256);  // ramp fully on
    }
    eq.applySettings(micSettings(12, 20, 0, 0, 0, 0), true);
    const double target = std::pow(10.0, 12.0 / 20.0);
    std::vector<float> trace;
    for (int i = 0; i < 30; ++i) {
        std::fill(ones.begin(), ones.end(), 1.0f);
        eq.process({ones.data(), ones.data()}, 256);
        trace.insert(trace.end(), ones.begin(), ones.end());
    }
    // First frame at which 63 % of the linear move is done.
    const auto it = std::find_if(trace.begin(), trace.end(), [&](float g) { return g >= 1.0 + 0.632 * (target - 1.0); });
    ASSERT_NE(it, trace.end());
    EXPECT_NEAR(static_cast<double>(it - trace.begin()) / rate * 1000.0, 25.0, 3.0);
    EXPECT_NEAR(20.0 * std::log10(trace[static_cast<std::size_t>(0.105 * rate)]), 12.0, 0.1);
    // No step inside the glide larger than its linear per-frame move.
    for (std::size_t i = 1; i < trace.size(); ++i) ASSERT_LE(std::fabs(trace[i] - trace[i - 1]), 0.01f) << i;
}

TEST(MicEq, SwitchingOnSnapsAndAPrepareGlidesFromNeutral) {
    const double rate = 48000.0;
    MicEq eq;
    eq.prepare(rate);
    const SuiteSettings s = micSettings(6, 150, 3, 0, 4, 0);
    eq.applySettings(s, true);
    EXPECT_NEAR(eq.magnitudeDb(1000.0), s.micCurveDb(rate, 1000.0, 0.0), 1e-4) << "from fully off: no glide";
    eq.prepare(rate);  // a rebuild with the module on: values start neutral and glide
    eq.applySettings(s, true);
    EXPECT_NEAR(eq.magnitudeDb(1000.0), 0.0, 1e-9);
    std::vector<float> x(256, 0.0f);
    for (int i = 0; i < 100; ++i) eq.process({x.data(), x.data()}, 256);
    EXPECT_NEAR(eq.magnitudeDb(1000.0), s.micCurveDb(rate, 1000.0, 0.0), 0.01);
}

TEST(MicEq, PassesTheSharedModuleChecks) {
    test::ModuleHooks<MicEq> hooks;
    hooks.prepare = [](MicEq& m) {
        m.prepare(48000.0);
        m.setVoicePitch(220.0f);  // automatic low cut at 165 Hz, snapped with the rest
        m.applySettings(micSettings(0, 120, -6, -3, 0, -4, true), true);
        m.ramp.current = 1.0f;  // fades depend on piece lengths: start fully on
    };
    hooks.process = [](MicEq& m, float* const* ch, int n) { m.process({ch[0], ch[1]}, n); };
    hooks.clear = [](MicEq& m) { m.reset(); };
    hooks.switchOff = [](MicEq& m) {
        m.ramp.target = 0.0f;
        m.ramp.current = 0.0f;
    };
    hooks.maxBlock = 256;
    hooks.blockGranule = 32;  // control blocks restart at each call
    test::runModuleChecks(hooks, test::moduleInput(2, 48000, 21));
    hooks.process = [](MicEq& m, float* const* ch, int n) { m.process({ch[0], ch[0]}, n); };  // aliased
    test::runModuleChecks(hooks, test::moduleInput(1, 48000, 22));
}

// --- Tracker

std::vector<float> sawtooth(double f, double rate, std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(0.4 * (2.0 * std::fmod(f * static_cast<double>(i) / rate, 1.0) - 1.0));
    return x;
}

std::vector<float> pulseTrain(double f, double rate, std::size_t n) {
    std::vector<float> x(n, 0.0f);
    for (double t = 0.0; t < static_cast<double>(n); t += rate / f) x[static_cast<std::size_t>(t)] = 0.8f;
    return x;
}

// Frame pitches of a mono signal fed in pieces of 100 frames.
std::vector<float> framePitches(VoicePitchTracker& t, const std::vector<float>& x) {
    std::vector<float> found;
    for (std::size_t pos = 0; pos < x.size(); pos += 100) {
        const int m = static_cast<int>(std::min<std::size_t>(100, x.size() - pos));
        if (t.process(x.data() + pos, x.data() + pos, m)) found.push_back(t.lastPitchHz());
    }
    return found;
}

TEST(VoicePitchTracker, FramesOfPeriodicSignalsReadTheirPitch) {
    for (double rate : {44100.0, 48000.0}) {
        for (double f : {80.0, 150.0, 300.0, 450.0}) {
            for (bool pulses : {false, true}) {
                VoicePitchTracker t;
                t.prepare(rate);
                const auto x = pulses ? pulseTrain(f, rate, static_cast<std::size_t>(rate))
                                      : sawtooth(f, rate, static_cast<std::size_t>(rate));
                const auto found = framePitches(t, x);
                ASSERT_GE(found.size(), 10u) << f << " Hz at " << rate;
                const double tol = f > 300.0 ? 0.02 : 0.01;
                for (float p : found) EXPECT_NEAR(p, f, tol * f) << (pulses ? "pulses " : "saw ") << f << " at " << rate;
            }
        }
    }
    VoicePitchTracker t;
    t.prepare(48000.0);
    EXPECT_EQ(t.decimation(), 12);
    EXPECT_EQ(t.shortestLag(), 8);
    EXPECT_EQ(t.longestLag(), 66);
}

TEST(VoicePitchTracker, QuietFramesAndLowTonesGiveNoPitch) {
    VoicePitchTracker t;
    t.prepare(48000.0);
    EXPECT_TRUE(framePitches(t, test::sine(200.0, 48000.0, 48000, 0.0005)).empty()) << "mean square under 1e-6";
    t.prepare(48000.0);
    EXPECT_TRUE(framePitches(t, test::sine(55.0, 48000.0, 96000, 0.5)).empty()) << "55 Hz is below the valid range";
}

// The first typical pitch comes with the 16th valid frame at the earliest.
TEST(VoicePitchTracker, FirstTypicalPitchAtTheSixteenthValidFrame) {
    VoicePitchTracker t;
    t.prepare(48000.0);
    qm::suite::PitchHistogram h;
    const auto x = sawtooth(150.0, 48000.0, 96000);
    int valid = 0;
    for (std::size_t pos = 0; pos < x.size(); pos += 64) {
        if (!t.process(x.data() + pos, x.data() + pos, 64)) continue;
        ++valid;
        h.add(t.lastPitchHz(), 1.0f);
        EXPECT_EQ(h.typicalPitchHz() > 0.0f, valid >= 16) << "valid frame " << valid;
    }
    EXPECT_GE(valid, 16);
}

// Calls of any length track what calls of one frame track, bit for bit: after each call the last
// pitch and whether the call found one, on a sawtooth gliding from 110 to 330 Hz with fades, a silent
// stretch and samples that are not finite (silence to the filters).
TEST(VoicePitchTracker, CallsOfAnyLengthTrackWhatSingleFramesTrack) {
    constexpr std::size_t kFrames = 96000;
    std::vector<float> left(kFrames), right(kFrames);
    double phase = 0.0;
    for (std::size_t i = 0; i < kFrames; ++i) {
        const double f = 110.0 * std::pow(3.0, static_cast<double>(i) / kFrames);
        phase += f / 48000.0;
        const float gain = static_cast<float>(0.2 + 0.15 * std::sin(static_cast<double>(i) / 3000.0));
        left[i] = gain * static_cast<float>(2.0 * (phase - std::floor(phase)) - 1.0);
        right[i] = 0.9f * left[i];
    }
    std::fill(left.begin() + 40000, left.begin() + 44000, 0.0f);
    std::fill(right.begin() + 40000, right.begin() + 44000, 0.0f);
    left[50001] = std::numeric_limits<float>::quiet_NaN();
    right[50002] = std::numeric_limits<float>::infinity();
    left[50003] = 3e38f, right[50003] = 3e38f;  // a finite pair whose mid overflows
    for (const std::size_t length : {std::size_t{3}, std::size_t{64}, std::size_t{129}, std::size_t{1000}}) {
        SCOPED_TRACE(length);
        VoicePitchTracker one, run;
        one.prepare(48000.0);
        run.prepare(48000.0);
        ASSERT_EQ(run.groupFrames(), 4);
        int found = 0;
        for (std::size_t from = 0; from < kFrames; from += length) {
            const int n = static_cast<int>(std::min(length, kFrames - from));
            bool oneFound = false;
            for (int i = 0; i < n; ++i) oneFound = one.process(&left[from + i], &right[from + i], 1) || oneFound;
            ASSERT_EQ(run.process(&left[from], &right[from], n), oneFound) << from;
            ASSERT_EQ(run.lastPitchHz(), one.lastPitchHz()) << from;
            found += oneFound ? 1 : 0;
        }
        EXPECT_GT(found, 20);
    }
}

TEST(VoicePitchTracker, RefinementMovesAtMostOneLag) {
    // A concave shape around the shortest lag: unclamped, the parabola's vertex lies 57.5 lags away.
    EXPECT_DOUBLE_EQ(VoicePitchTracker::refineLag(8, 0.05f, 0.10f, 0.149f), 9.0);
    EXPECT_NEAR(VoicePitchTracker::refineLag(20, 0.2f, 0.05f, 0.1f), 20.0 + 0.1 / (2 * 0.2), 1e-6);
    EXPECT_EQ(VoicePitchTracker::refineLag(20, 0.1f, 0.1f, 0.1f), 20.0) << "flat: no move";
}

TEST(VoicePitchTracker, RecoversFromNonFiniteInput) {
    VoicePitchTracker t;
    t.prepare(48000.0);
    std::vector<float> bad(4800, std::nanf(""));
    for (std::size_t i = 0; i < bad.size(); i += 2) bad[i] = INFINITY;
    framePitches(t, bad);
    const auto found = framePitches(t, sawtooth(150.0, 48000.0, 48000));
    ASSERT_FALSE(found.empty());
    EXPECT_NEAR(found.back(), 150.0f, 1.5f);
}

// The low-pass on group means reads the frames of real voices as the full-rate low-pass does: the same
// frames hold a pitch, each within a fraction of a semitone, and the typical pitch (quarter-octave
// bins) lands within a few cents. Speech by espeak-ng at two rates and a sung take with vibrato.
TEST(VoicePitchTracker, GroupMeansReadVoicesAsTheFullRateLowPass) {
    test::SungTakeSpec sung;
    sung.seconds = 12.0;
    sung.sibilants = 3;
    sung.breaths = 3;
    sung.floorDb = -60.0;
    struct Take {
        const char* what;
        std::vector<float> samples;
        double rate;
    };
    const char* text = "Seven silver swans swam south, and nobody knew why the river ran so slowly that year. "
                       "My mother always said that a warm evening by the lake was worth more than any letter.";
    const Take takes[] = {{"speech 48k", test::speech(text, 48000), 48000.0},
                          {"speech 96k", test::speech(text, 96000), 96000.0},
                          {"sung 48k", test::sungTake(sung).samples, 48000.0}};
    for (const Take& take : takes) {
        if (take.samples.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
        VoicePitchTracker grouped, full;
        grouped.prepare(take.rate);
        full.prepare(take.rate, false);
        EXPECT_EQ(grouped.groupFrames(), 4) << take.what;
        EXPECT_EQ(full.groupFrames(), 1);
        qm::suite::PitchHistogram groupedTypical, fullTypical;
        int both = 0, onlyOne = 0, far = 0;
        for (std::size_t pos = 0; pos < take.samples.size(); pos += 100) {
            const int m = static_cast<int>(std::min<std::size_t>(100, take.samples.size() - pos));
            const float* x = take.samples.data() + pos;
            const bool a = grouped.process(x, x, m), b = full.process(x, x, m);
            if (a) groupedTypical.add(grouped.lastPitchHz(), 1.0f);
            if (b) fullTypical.add(full.lastPitchHz(), 1.0f);
            if (a != b) ++onlyOne;
            if (!(a && b)) continue;
            ++both;
            if (std::fabs(std::log2(grouped.lastPitchHz() / full.lastPitchHz())) > 0.02) ++far;  // a quarter semitone
        }
        ASSERT_GE(both, 40) << take.what;
        EXPECT_LE(onlyOne, std::max(2, both / 50)) << take.what;
        EXPECT_LE(far, std::max(1, both / 100)) << take.what;
        ASSERT_GT(fullTypical.typicalPitchHz(), 0.0f) << take.what;
        EXPECT_NEAR(std::log2(groupedTypical.typicalPitchHz() / fullTypical.typicalPitchHz()), 0.0, 0.005)
            << take.what << ": " << groupedTypical.typicalPitchHz() << " vs " << fullTypical.typicalPitchHz();
    }
    VoicePitchTracker t;
    t.prepare(44100.0);
    EXPECT_EQ(t.groupFrames(), 1) << "a decimation of 11 has no group";
}

// On real speech the median frame pitch agrees with aubio's YIN within one quarter-octave bin.
TEST(VoicePitchTracker, SpeechMedianAgreesWithAubio) {
    const int rate = 48000;
    const auto voice = test::speech("The quick brown fox jumps over the lazy dog, and then it runs away home.", rate);
    if (voice.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    if (!test::haveAubio()) GTEST_SKIP() << "aubiopitch missing";
    VoicePitchTracker t;
    t.prepare(rate);
    auto ours = framePitches(t, voice);
    ASSERT_GE(ours.size(), 5u);
    std::nth_element(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(ours.size() / 2), ours.end());
    const double ourMedian = ours[ours.size() / 2];

    std::vector<double> theirs;
    for (double hz : test::aubioYinTrack(voice, rate))
        if (hz > 55.0 && hz < 550.0) theirs.push_back(hz);
    ASSERT_GE(theirs.size(), 5u);
    std::nth_element(theirs.begin(), theirs.begin() + static_cast<std::ptrdiff_t>(theirs.size() / 2), theirs.end());
    EXPECT_NEAR(std::log2(ourMedian / theirs[theirs.size() / 2]), 0.0, 0.25) << ourMedian << " vs " << theirs[theirs.size() / 2];
}

// --- Detector offset

// Every kind of input change reaches the compressor's detector offset, which then equals a fresh
// computation; unchanged inputs skip the work but give the same value.
TEST(RackDetectorOffset, EqualsAFreshComputationAfterEveryKindOfChange) {
    struct Case {
        const char* what;
        int row;
        float value;
    };
    const Case cases[] = {
        {"mic gain", idx::kMicGain, 9.0f},     {"low cut", idx::kMicHpf, 200.0f},
        {"proximity", idx::kMicProx, -8.0f},   {"low-mid", idx::kMicMud, 4.0f},
        {"presence", idx::kMicPres, 7.0f},     {"air", idx::kMicAir, 10.0f},
        {"auto cut", idx::kMicAutocut, 1.0f},  {"side-chain high pass", idx::kCompSchp, 300.0f},
        {"emphasis", idx::kCompScemph, 6.0f},  {"mic off", idx::kMicOn, 0.0f},
        {"suite off", idx::kSuiteOn, 0.0f},    {"unrelated", idx::kGateOn, 1.0f},
    };
    for (const Case& c : cases) {
        qm::suite::Rack rack;
        rack.prepare(0, 0, 48000.0);
        SuiteSettings s = micSettings(3, 100, 2, 0, 1, 0);
        s[idx::kCompOn] = 1.0f;
        rack.applySettings(s);
        s[c.row] = c.value;
        rack.applySettings(s);
        const float fresh = s.detectorOffsetDb(rack.inputStats(), 48000.0, rack.micEq().lowCutInUseHz());
        EXPECT_EQ(rack.compressor().detectorOffsetDb, fresh) << c.what;
    }
    // A restored pitch with the automatic cut on reaches the offset through the restore.
    qm::suite::Rack rack;
    rack.prepare(0, 0, 48000.0);
    SuiteSettings s = micSettings(0, 20, 6, 0, 0, 0, true);
    rack.applySettings(s);
    qm::LearnedProfile p = qm::LearnedProfile::empty();
    p.values[qm::LearnedProfile::kPitch] = 240.0f;
    rack.restoreProfile(p);
    EXPECT_FLOAT_EQ(rack.micEq().lowCutInUseHz(), 180.0f);
    EXPECT_EQ(rack.compressor().detectorOffsetDb, s.detectorOffsetDb(rack.inputStats(), 48000.0, 180.0));
}

}  // namespace
