// The low-end control: automatic and manual frequencies, switch-on snap and glides, the low cut and
// its fade, the bell bank against its analog prototype, the coefficient ramps, the warmth harmonics,
// the mix, one-channel blocks and the blow-up guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "rack/BottomControl.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/SvfSection.h"
#include "support/RackModuleRun.h"
#include "support/Signals.h"

namespace {

namespace idx = qm::suite_index;
using qm::suite::BottomControl;

using test::kRate;

std::unique_ptr<BottomControl> prepared(double rate = kRate) {
    auto m = std::make_unique<BottomControl>();
    m->prepare(rate);
    return m;
}

// "bot_on" on, the rest at the descriptor defaults but for the given rows.
qm::SuiteSettings settings(std::initializer_list<std::pair<int, float>> rows) {
    qm::SuiteSettings s = test::suiteSettings({{idx::kBotOn, 1.0f}});
    for (const auto& [row, value] : rows) s[row] = value;
    return s;
}

// A static setting: no warmth (the harmonics are the only non-linear part), no dynamic cuts or
// back-offs (mud and even 0), full mix.
qm::SuiteSettings linear(std::initializer_list<std::pair<int, float>> rows) {
    qm::SuiteSettings s = settings(
        {{idx::kBotWarmth, 0.0f}, {idx::kBotMix, 100.0f}, {idx::kBotMud, 0.0f}, {idx::kBotEven, 0.0f}});
    for (const auto& [row, value] : rows) s[row] = value;
    return s;
}

// The boosts follow the voice's presence: 0.3 s of noise (a voice, and no floor yet) brings it to 1.
void hearVoice(BottomControl& m) {
    auto x = test::whiteNoise(kRate * 3 / 10, 0.1, 12);
    test::runPieces(m, x, x);
    ASSERT_GT(m.voicePresence(), 0.9999f);
}

// Frequency of the largest response of one bank filter between lo and hi, on a 0.1 % grid.
double peakOf(const qm::RampedSvf& f, double lo, double hi) {
    double best = lo, bestDb = -1e9;
    for (double hz = lo; hz <= hi; hz *= 1.001)
        if (f.magnitudeDb(kRate, hz) > bestDb) bestDb = f.magnitudeDb(kRate, hz), best = hz;
    return best;
}

// ---------------------------------------------------------------------------------------------
// Frequencies

// With "bot_auto" the frequencies come from the typical pitch handed over as the rack does it. The
// boom is read off the boom bell's response, its peak.
TEST(BottomFrequencies, AutomaticFrequenciesFollowTheVoicePitch) {
    struct Case {
        float pitchHz, lowCutHz, boomHz, mudHz;
    };
    for (const Case c : {Case{0.0f, 84.0f, 140.0f, 340.9f}, Case{100.0f, 60.0f, 100.0f, 340.9f},
                         Case{200.0f, 120.0f, 200.0f, 474.3f}, Case{400.0f, 120.0f, 260.0f, 830.0f}}) {
        SCOPED_TRACE(testing::Message() << "pitch " << c.pitchHz);
        auto m = prepared();
        m->setVoicePitch(c.pitchHz);
        m->retune();
        test::switchOnSettled(*m, linear({{idx::kBotAuto, 1.0f}, {idx::kBotBoom, 9.0f}, {idx::kBotBody, 0.0f}}));
        hearVoice(*m);
        EXPECT_NEAR(m->lowCutHz(), c.lowCutHz, 1e-3f * c.lowCutHz);
        EXPECT_NEAR(m->mudCentreHz(), c.mudHz, 0.05f);
        EXPECT_NEAR(peakOf(m->bankFilter(0), 0.8 * c.boomHz, 1.25 * c.boomHz), c.boomHz, 0.01 * c.boomHz);

        auto manual = prepared();
        manual->setVoicePitch(c.pitchHz);
        manual->retune();
        test::switchOnSettled(*manual, linear({{idx::kBotAuto, 0.0f}, {idx::kBotCut, 95.0f},
                                               {idx::kBotBoomHz, 150.0f}, {idx::kBotMudHz, 500.0f}}));
        EXPECT_NEAR(manual->lowCutHz(), 95.0f, 0.01f);
        EXPECT_NEAR(manual->boomHz(), 150.0f, 0.01f);
        EXPECT_NEAR(manual->mudCentreHz(), 500.0f, 0.05f);
    }
}

// Switching on from fully off starts at the targets; a change while on glides on a 120 ms time
// constant of the log frequency, at the 16-frame tick.
TEST(BottomFrequencies, SwitchOnSnapsAndChangesGlide) {
    auto m = prepared();
    m->applySettings(settings({{idx::kBotAuto, 0.0f}, {idx::kBotBoomHz, 80.0f}}), false);
    std::vector<float> quiet(4800, 0.0f);
    test::runPieces(*m, quiet, quiet);  // off: the frequencies glide toward 80 Hz meanwhile
    m->applySettings(settings({{idx::kBotAuto, 0.0f}, {idx::kBotBoomHz, 200.0f}}), true);
    EXPECT_EQ(m->boomHz(), m->targetBoomHz());
    EXPECT_NEAR(m->boomHz(), 200.0f, 0.01f);

    m->applySettings(settings({{idx::kBotAuto, 0.0f}, {idx::kBotBoomHz, 100.0f}}), true);
    const double from = std::log(200.0), to = std::log(100.0);
    const auto movedAfterMs = [&](double ms) {
        std::vector<float> x(static_cast<std::size_t>(ms * 48.0), 0.0f);
        test::runPieces(*m, x, x);
        return (std::log(double(m->boomHz())) - from) / (to - from);
    };
    EXPECT_LT(movedAfterMs(110.0), 1.0 - std::exp(-1.0));
    EXPECT_GT(movedAfterMs(20.0), 1.0 - std::exp(-1.0)) << "by 130 ms";
}

// "bot_cut" at its minimum switches the low cut off with a 30 ms fade; while it is faded out a new
// corner takes effect at once, while it sounds a new corner glides.
TEST(BottomFrequencies, LowCutFadesOutAndMovesWithoutAGlideWhileOut) {
    auto m = prepared();
    test::switchOnSettled(*m, linear({{idx::kBotAuto, 0.0f}, {idx::kBotCut, 100.0f}}));
    m->applySettings(linear({{idx::kBotAuto, 0.0f}, {idx::kBotCut, 20.0f}}), true);
    std::vector<float> x(1400, 0.0f);
    test::runPieces(*m, x, x);
    EXPECT_GT(m->lowCutFade(), 0.0f) << "still fading after 29 ms";
    x.assign(50, 0.0f);
    test::runPieces(*m, x, x);
    EXPECT_EQ(m->lowCutFade(), 0.0f) << "faded out after 30 ms";

    m->applySettings(linear({{idx::kBotAuto, 0.0f}, {idx::kBotCut, 150.0f}}), true);
    EXPECT_NEAR(m->lowCutHz(), 150.0f, 0.01f) << "a faded-out low cut moves at once";
    const qm::BiquadCoeffs want = qm::designCookbookBiquad(qm::kBiquadHighPass, kRate, m->lowCutHz(), 0.75, 0.0);
    const qm::BiquadCoeffs& got = m->lowCut();
    EXPECT_NEAR(got.b0, want.b0, 1e-12);
    EXPECT_NEAR(got.b1, want.b1, 1e-12);
    EXPECT_NEAR(got.b2, want.b2, 1e-12);
    EXPECT_NEAR(got.a1, want.a1, 1e-12);
    EXPECT_NEAR(got.a2, want.a2, 1e-12);

    x.assign(2000, 0.0f);
    test::runPieces(*m, x, x);
    EXPECT_EQ(m->lowCutFade(), 1.0f);
    m->applySettings(linear({{idx::kBotAuto, 0.0f}, {idx::kBotCut, 60.0f}}), true);
    EXPECT_NEAR(m->lowCutHz(), 150.0f, 0.01f) << "a sounding low cut glides";
}

// ---------------------------------------------------------------------------------------------
// The bell bank

// With every gain at 0, the low cut off and no warmth, the module passes its input bit for bit.
TEST(BottomBank, AllGainsZeroPassTheInputUntouched) {
    auto m = prepared();
    test::switchOnSettled(*m, linear({{idx::kBotAuto, 0.0f}, {idx::kBotCut, 20.0f}, {idx::kBotBoom, 0.0f},
                                      {idx::kBotBody, 0.0f}}));
    const auto input = test::pinkNoise(24000, 0.3, 3);
    auto left = input, right = test::whiteNoise(24000, 0.3, 4);
    const auto rightInput = right;
    test::runPieces(*m, left, right);
    EXPECT_EQ(left, input);
    EXPECT_EQ(right, rightInput);
}

// A 9 dB boom alone is the prewarped bilinear transform of the analog bell
// (s^2 + k A^2 s + 1) / (s^2 + k s + 1), A = 10^(9/40) by the fast exponent, k = 1 / (0.9 A). Measured
// with noise that repeats every 2400 frames (lines every 20 Hz), over the last repetition, while the
// noise is heard as a voice.
TEST(BottomBank, BoomBellIsTheBilinearAnalogBell) {
    constexpr double f0 = 120.0;
    constexpr std::size_t kPeriod = 2400;
    auto m = prepared();
    test::switchOnSettled(*m, linear({{idx::kBotAuto, 0.0f}, {idx::kBotCut, 20.0f}, {idx::kBotBoom, 9.0f},
                                      {idx::kBotBoomHz, float(f0)}, {idx::kBotBody, 0.0f}}));
    const auto input = test::periodicBandNoise(20.0, 20000.0, kRate, kPeriod, 8 * kPeriod, 0.1, 21);
    auto y = input;
    test::runPieces(*m, y, y);
    ASSERT_GT(m->voicePresence(), 0.9999f);
    const std::size_t last = y.size() - kPeriod;
    const auto responseDb = [&](double f) {
        return 20.0 * std::log10(std::abs(test::dftAt(y.data() + last, kPeriod, f, kRate) /
                                          test::dftAt(input.data() + last, kPeriod, f, kRate)));
    };
    EXPECT_NEAR(responseDb(f0), 9.0, 0.01);

    const double a = qm::fastExp2(9.0f * 0.5f * 0.1660964f);
    const double k = 1.0 / (0.9 * a);
    for (double f : {20.0, 60.0, 100.0, 120.0, 160.0, 300.0, 1000.0, 8000.0, 20000.0}) {
        const double w = std::tan(std::numbers::pi * f / kRate) / std::tan(std::numbers::pi * f0 / kRate);
        const std::complex<double> s(0.0, w);
        const double want = 20.0 * std::log10(std::abs((s * s + k * a * a * s + 1.0) / (s * s + k * s + 1.0)));
        EXPECT_NEAR(responseDb(f), want, 0.01) << f << " Hz";
        EXPECT_NEAR(m->magnitudeDb(f), want, 0.01) << "own response at " << f << " Hz";
    }
}

// A boom at 250 Hz would put the body bell at 500 Hz and the shelf at 425 Hz: both stop at 420 Hz.
TEST(BottomBank, BodyBellAndShelfStopAt420Hz) {
    auto m = prepared();
    test::switchOnSettled(*m, linear({{idx::kBotAuto, 0.0f}, {idx::kBotBoomHz, 250.0f}, {idx::kBotBody, 6.0f}}));
    hearVoice(*m);
    const float g420 = qm::svfTangent(420.0, kRate);
    EXPECT_EQ(m->bankFilter(1).current[0], g420);
    EXPECT_EQ(m->bankFilter(6).current[0], g420) << "no even cut: the shelf's g is its tangent";
    double bestF = 0.0, best = -1e9;
    for (double f = 300.0; f < 600.0; f += 1.0)
        if (m->bankFilter(1).magnitudeDb(kRate, f) > best) best = m->bankFilter(1).magnitudeDb(kRate, f), bestF = f;
    EXPECT_NEAR(bestF, 420.0, 1.0);
    EXPECT_NEAR(best, 6.0, 0.01);
}

// A gain change reaches the filter 16 frames after the tick that set it, on a straight line in g, k,
// m1 and m2; the next ramp starts where the last one ended.
TEST(BottomBank, GainChangesRampLinearlyOverSixteenFrames) {
    auto m = prepared();
    test::switchOnSettled(*m, linear({{idx::kBotAuto, 0.0f}, {idx::kBotBoom, 0.0f}}));
    m->applySettings(linear({{idx::kBotAuto, 0.0f}, {idx::kBotBoom, 9.0f}}), true);  // glides at 120 ms
    std::vector<float> x = test::whiteNoise(4096, 0.1, 8);
    std::vector<std::array<float, 4>> boom, boomTarget;
    for (std::size_t i = 0; i < x.size(); ++i) {
        m->process(qm::StereoBlock{&x[i], &x[i]}, 1);
        const auto& f = m->bankFilter(0);
        boom.push_back({f.current[0], f.current[1], f.current[2], f.current[3]});
        boomTarget.push_back({f.target[0], f.target[1], f.target[2], f.target[3]});
    }
    // Ticks: the frames whose target changed. Between two ticks the values step by one increment a
    // frame and land on the target on the 16th frame.
    int ticks = 0;
    for (std::size_t t = 1; t + 16 < boom.size(); ++t) {
        if (boomTarget[t] == boomTarget[t - 1]) continue;
        ++ticks;
        for (int v = 0; v < 4; ++v) {
            const double step = (double(boomTarget[t][v]) - boomTarget[t - 1][v]) / 16.0;
            for (int i = 0; i < 16; ++i) {
                const double want = boomTarget[t - 1][v] + (i + 1) * step;
                ASSERT_NEAR(boom[t + i][v], want, 4e-6 * std::max(1.0, std::fabs(want)))
                    << "value " << v << ", frame " << i << " after the tick at " << t;
            }
        }
    }
    EXPECT_GT(ticks, 200) << "the boom glided the whole time";
}

// ---------------------------------------------------------------------------------------------
// Warmth

// The harmonics follow the band's envelope: relative to a 100 Hz fundamental, the second and third
// harmonics keep their level from -40 to -10 dBFS.
TEST(BottomWarmth, HarmonicsStayLevelIndependent) {
    double h2Min = 1e9, h2Max = -1e9, h3Min = 1e9, h3Max = -1e9;
    for (double levelDb : {-40.0, -30.0, -20.0, -10.0}) {
        auto m = prepared();
        test::switchOnSettled(*m, linear({{idx::kBotAuto, 0.0f}, {idx::kBotCut, 20.0f}, {idx::kBotBoom, 0.0f},
                                          {idx::kBotBody, 0.0f}, {idx::kBotWarmth, 100.0f}}));
        auto x = test::sine(100.0, kRate, 48000, std::pow(10.0, levelDb / 20.0));
        test::runPieces(*m, x, x);
        const float* tail = x.data() + 24000;  // 50 whole cycles
        const double h1 = std::abs(test::dftAt(tail, 24000, 100.0, kRate));
        const double h2 = 20.0 * std::log10(std::abs(test::dftAt(tail, 24000, 200.0, kRate)) / h1);
        const double h3 = 20.0 * std::log10(std::abs(test::dftAt(tail, 24000, 300.0, kRate)) / h1);
        SCOPED_TRACE(testing::Message() << levelDb << " dBFS: H2 " << h2 << " dB, H3 " << h3 << " dB");
        EXPECT_GT(m->voicePresence(), 0.9999f);
        EXPECT_GT(h2, -40.0);
        EXPECT_GT(h3, -50.0);
        h2Min = std::min(h2Min, h2), h2Max = std::max(h2Max, h2);
        h3Min = std::min(h3Min, h3), h3Max = std::max(h3Max, h3);
    }
    EXPECT_LT(h2Max - h2Min, 1.0);
    EXPECT_LT(h3Max - h3Min, 1.0);
}

// The post low-pass keeps the harmonics below 2500 Hz, or below 0.4 fs at low rates.
TEST(BottomWarmth, PostLowPassFollowsTheRate) {
    for (const auto& [rate, hz] : {std::pair{44100.0, 2500.0f}, std::pair{48000.0, 2500.0f}, std::pair{6000.0, 2400.0f}})
        EXPECT_EQ(prepared(rate)->harmonicsPostLowPassHz(), hz) << rate;
}

// ---------------------------------------------------------------------------------------------
// Switches, mix and the guard

// Off, the output is the input bit for bit while the control rate still runs (the frequencies glide);
// a mix of 0 leaves the input as it is; 0-frame calls change nothing, even during a fade.
TEST(BottomSignal, OffAndZeroMixPassTheInputAndEmptyBlocksChangeNothing) {
    const auto input = test::pinkNoise(12000, 0.3, 5);

    auto off = prepared();
    test::switchOnSettled(*off, settings({{idx::kBotAuto, 0.0f}, {idx::kBotBoomHz, 100.0f}}));
    test::switchOffSettled(*off, settings({{idx::kBotOn, 0.0f}, {idx::kBotAuto, 0.0f}, {idx::kBotBoomHz, 200.0f}}));
    auto x = input;
    test::runPieces(*off, x, x);
    EXPECT_EQ(x, input);
    EXPECT_GT(off->boomHz(), 150.0f) << "the glide ran while off";

    auto dry = prepared();
    test::switchOnSettled(*dry, settings({{idx::kBotMix, 0.0f}, {idx::kBotBoom, 9.0f}, {idx::kBotWarmth, 100.0f}}));
    x = input;
    test::runPieces(*dry, x, x);
    EXPECT_EQ(x, input);

    auto a = prepared(), b = prepared();
    for (auto* m : {a.get(), b.get()}) m->applySettings(settings({{idx::kBotWarmth, 100.0f}}), true);  // fading in
    auto xa = input, xb = input;
    for (std::size_t pos = 0; pos < input.size(); pos += 100) {
        a->process(qm::StereoBlock{&xa[pos], &xa[pos]}, 0);
        a->process(qm::StereoBlock{&xa[pos], &xa[pos]}, 100);
        b->process(qm::StereoBlock{&xb[pos], &xb[pos]}, 100);
    }
    EXPECT_EQ(xa, xb);
}

// A block holding a 1e20 sample trips the blow-up check at its end: the next block equals that of a
// module reset there, finite and no louder than the input plus the 9 dB boost.
TEST(BottomSignal, BlowUpResetsThePathAtTheEndOfTheBlock) {
    const auto s = linear({{idx::kBotAuto, 0.0f}, {idx::kBotBoom, 9.0f}, {idx::kBotBody, 0.0f}});
    auto m = prepared();
    test::switchOnSettled(*m, s);
    auto warm = test::whiteNoise(4800, 0.3, 6);
    test::runPieces(*m, warm, warm);
    BottomControl reference = *m;

    auto hit = test::whiteNoise(256, 0.3, 7);
    auto clean = hit;
    hit[100] = 1e20f;
    clean[100] = 0.0f;
    m->process(qm::StereoBlock{hit.data(), hit.data()}, 256);
    reference.process(qm::StereoBlock{clean.data(), clean.data()}, 256);
    reference.reset();

    const auto next = test::whiteNoise(2048, 0.3, 8);
    auto y = next, want = next;
    test::runPieces(*m, y, y);
    test::runPieces(reference, want, want);
    EXPECT_EQ(y, want);
    EXPECT_LE(test::rms(y.data(), y.size()), test::rms(next.data(), next.size()) * std::pow(10.0, 9.0 / 20.0));
}

// One channel passed twice gets what the left channel of two identical channels gets.
TEST(BottomSignal, AliasedBlockIsTheLeftOfTwoIdenticalChannels) {
    const auto s = settings({{idx::kBotWarmth, 100.0f}, {idx::kBotBoom, 9.0f}});
    auto one = prepared(), two = prepared();
    test::switchOnSettled(*one, s);
    test::switchOnSettled(*two, s);
    const auto input = test::pinkNoise(12000, 0.3, 9);
    auto x = input, left = input, right = input;
    test::runPieces(*one, x, x);
    test::runPieces(*two, left, right);
    EXPECT_EQ(x, left);
    EXPECT_NE(x, input);
}

// The signal path runs stage by stage over runs between ticks: any block size gives the bits of
// frame-by-frame blocks. A voice-like take (a low hum under pink noise, pulsed) with the cuts and
// warmth on, the low cut faded out and in between blocks. (The on/off fade's shape follows the
// block size, so the module is on from the start.)
TEST(BottomSignal, EveryBlockSizeGivesTheFrameByFrameBits) {
    constexpr std::size_t kFrames = 24000;
    const auto hum = test::hum(110.0, kRate, kFrames, 0.2, 6), noise = test::pinkNoise(kFrames, 0.1, 21);
    std::vector<float> left(kFrames), right(kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
        const float pulse = (i / 2400) % 3 == 2 ? 0.05f : 1.0f;
        left[i] = pulse * (hum[i] + noise[i]);
        right[i] = pulse * (0.7f * hum[i] - noise[i]);
    }
    const auto render = [&](int block) {
        auto m = prepared();
        m->setVoicePitch(140.0f);
        m->retune();
        auto l = left, r = right;
        const auto on = settings({{idx::kBotWarmth, 100.0f}, {idx::kBotMud, 9.0f}, {idx::kBotEven, 100.0f},
                                  {idx::kBotMix, 80.0f}});
        auto noCut = on;
        noCut[idx::kBotCut] = 20.0f;
        test::switchOnSettled(*m, on);
        for (std::size_t part = 0; part < kFrames / 3000; ++part) {
            m->applySettings(part == 3 ? noCut : on, true);
            test::runPieces(*m, l, r, part * 3000, part * 3000 + 3000, block);
        }
        return std::pair{l, r};
    };
    const auto want = render(1);
    EXPECT_NE(want.first, left);
    for (int block : {5, 16, 37, 256}) {
        SCOPED_TRACE(block);
        const auto got = render(block);
        EXPECT_EQ(got.first, want.first);
        EXPECT_EQ(got.second, want.second);
    }
}

}  // namespace
