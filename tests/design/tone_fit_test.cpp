// The tone fit: tilted speech gets the opposite tilt back, the write-out rules (gain scale, the Mud cap,
// the low shelf under a high low cut, the Air band at low rates and its minimum lift), resonance cuts
// on a sung take with a fixed peak and on hand-made peak lists, and the offline repeatability checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "analysis/TakeAnalyser.h"
#include "design/GenreProfile.h"
#include "design/StyleDesign.h"
#include "design/ToneFit.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/Signals.h"

namespace {

using namespace qm;

using test::kRate;

// A measured take without audio: the analysis grid with a tone spectrum that misses the style curve
// by need(f) dB (the correction the fit should see), a 200 Hz voice, an open top.
template <class Need>
TakeAnalysis takeMissing(int style, Need need, double rate = kRate, float topHz = 16000.0f) {
    TakeAnalysis a;
    a.valid = true;
    a.sampleRate = rate;
    a.pitchMedian = 200.0f;
    a.pitchP10 = 150.0f;
    a.topFrequency = topHz;
    a.sibilanceFrequency = 6500.0f;
    a.sibilantFrames = 10;
    const float* curve = styleProfile(style).curve();
    for (int k = 0;; ++k) {
        const float f = static_cast<float>(50.0 * std::pow(2.0, k / 12.0));
        if (f > std::min(0.46 * rate, 20000.0)) break;
        a.bandCentres.push_back(f);
        a.toneSpectrum.push_back(static_cast<float>(curveAt(curve, f) - need(f)));
    }
    return a;
}

auto noNeed = [](double) { return 0.0; };

ChainSettings blockFor(int style, float lowCutHz = 80.0f) {
    ChainSettings s;
    ChainSettings::setDefaults(s);
    s[cs::kStyleIndex] = static_cast<float>(style);
    s[cs::kBandLowCut + 2] = lowCutHz;
    return s;
}

ChainSettings fitted(const TakeAnalysis& a, int style, const TakeCheck* check = nullptr, float lowCutHz = 80.0f) {
    ChainSettings s = blockFor(style, lowCutHz);
    FitGridCache grids;
    fitTone(a, styleProfile(style), nullptr, s, check, grids);
    return s;
}

int record(int kind) { return cs::kBandLowCut + cs::kEqBandStride * kind; }

// Summed response of the written bands of the given kinds that are on, averaged in dB over log-spaced
// points of [lowHz, highHz].
double writtenResponseDb(const ChainSettings& s, std::initializer_list<int> kinds, double lowHz, double highHz,
                         double rate = kRate) {
    double sum = 0.0;
    constexpr int kPoints = 16;
    for (int p = 0; p < kPoints; ++p) {
        const double f = lowHz * std::pow(highHz / lowHz, p / double(kPoints - 1));
        for (const int kind : kinds) {
            const int r = record(kind);
            if (s[r] < 0.5f) continue;
            sum += bandResponseDb(static_cast<int>(s[r + 1]), rate, s[r + 2], s[r + 4], s[r + 3], f);
        }
    }
    return sum / kPoints;
}

// The take through sox with the given effect (fixed names in our own temp folder).
std::vector<float> throughSox(const std::vector<float>& x, const std::string& effect) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "feno-test-tonefit";
    fs::create_directories(dir);
    const fs::path in = dir / ("in-" + std::to_string(::getpid()) + ".f32");
    const fs::path out = dir / ("out-" + std::to_string(::getpid()) + ".f32");
    { std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(x.data()), x.size() * sizeof(float)); }
    const std::string raw = " -t f32 -e floating-point -c 1 -r 48000 ";
    const std::string cmd = "sox" + raw + "'" + in.string() + "'" + raw + "'" + out.string() + "' " + effect +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream f(out, std::ios::binary);
    std::vector<float> y;
    float v;
    while (f.read(reinterpret_cast<char*>(&v), sizeof v)) y.push_back(v);
    fs::remove(in);
    fs::remove(out);
    return y;
}

// Lifts the synthetic voice's lows and its top (it falls about 15 dB past 4.5 kHz) near the curves.
constexpr const char* kPlainShape =
    "vol 0.05 bass +6 150 treble +16 4000 1s equalizer 3500 1q -5 equalizer 10000 0.7q +9";

const std::vector<float>& harbourSpeech() {
    static const std::vector<float> x = test::speech(
        "She sells the morning papers by the harbour, and every day the ships come home with silver fish. "
        "The wind was cold, but the singers on the pier kept their voices warm and bright until the evening.",
        48000);
    return x;
}

// Mean level of an analysis's tone spectrum over [lowHz, highHz] minus its mean over the anchor octaves
// (500-2000 Hz), where the fit measures the take's balance.
double balanceDb(const TakeAnalysis& a, double lowHz, double highHz) {
    auto mean = [&](double lo, double hi) {
        double sum = 0.0;
        int n = 0;
        for (std::size_t i = 0; i < a.bandCentres.size(); ++i)
            if (a.bandCentres[i] >= lo && a.bandCentres[i] <= hi) {
                sum += a.toneSpectrum[i];
                ++n;
            }
        return n ? sum / n : 0.0;
    };
    return mean(lowHz, highHz) - mean(500.0, 2000.0);
}

TEST(ToneFit, TiltedSpeechGetsTheOppositeTiltWithinItsBounds) {
    // The synthetic voice is far duller and thinner than any style asks for, beyond what the fit may
    // correct (9 dB, bounded bands); a fuller and brighter copy is the plain take, so a tilt of it stays
    // in reach.
    const std::vector<float> plain = throughSox(harbourSpeech(), kPlainShape);
    if (plain.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const std::vector<float> bassy = throughSox(plain, "bass +6 250");
    const std::vector<float> dull = throughSox(plain, "treble -6 5000");
    ASSERT_EQ(bassy.size(), plain.size());
    ASSERT_EQ(dull.size(), plain.size());
    const int style = 1;
    struct Take { const char* name; const std::vector<float>* samples; TakeAnalysis a; ChainSettings fit; };
    std::vector<Take> takes{{"plain", &plain, {}, {}}, {"bass +6", &bassy, {}, {}}, {"treble -6", &dull, {}, {}}};
    for (Take& t : takes) {
        t.a = analyze(t.samples->data(), static_cast<std::int64_t>(t.samples->size()), nullptr, kRate);
        ASSERT_TRUE(t.a.valid) << t.name;
        t.fit = blockFor(style);
        FitGridCache grids;
        ToneFitPlan plan = planToneFit(t.a, styleProfile(style), nullptr, t.fit, nullptr);
        searchToneFit(plan, grids);
        for (const ToneFitBand& b : plan.bands) {
            EXPECT_GE(b.gainDb, b.lowerDb * (1 + 1e-6)) << t.name << " kind " << b.kind;
            EXPECT_LE(b.gainDb, b.upperDb * (1 + 1e-6)) << t.name << " kind " << b.kind;
        }
        fitTone(t.a, styleProfile(style), nullptr, t.fit, nullptr, grids);
    }
    // What the tilts did to the take's balance, as the fit sees it.
    const double lowsUp = balanceDb(takes[1].a, 150.0, 300.0) - balanceDb(takes[0].a, 150.0, 300.0);
    const double topDown = balanceDb(takes[0].a, 6000.0, 10000.0) - balanceDb(takes[2].a, 6000.0, 10000.0);
    const std::initializer_list<int> all = {kFitLow, kFitBody, kFitMud, kFitBox, kFitPresence, kFitAir};
    const double plainLow = writtenResponseDb(takes[0].fit, all, 150.0, 300.0);
    const double bassyLow = writtenResponseDb(takes[1].fit, all, 150.0, 300.0);
    const double plainTop = writtenResponseDb(takes[0].fit, {kFitPresence, kFitAir}, 6000.0, 10000.0);
    const double dullTop = writtenResponseDb(takes[2].fit, {kFitPresence, kFitAir}, 6000.0, 10000.0);
    // The written EQ moves against each tilt by at least half of it (the style's 0.8 gain scale and the
    // solver's damping alone leave 0.75), and never the wrong way; the top's lifts stop at 1.5 dB, so the
    // dull copy's top rises by half its tilt or to that cap.
    EXPECT_GT(lowsUp, 1.5);
    EXPECT_GT(topDown, 1.5);
    EXPECT_LE(bassyLow, plainLow - 0.5 * lowsUp) << "lows up " << lowsUp << ": " << plainLow << " -> " << bassyLow;
    const ChainSettings& dullFit = takes[2].fit;
    const bool topCapped = dullFit[cs::kBandPresence + 3] >= 1.5f || dullFit[cs::kBandAir + 3] >= 1.5f;
    EXPECT_GT(dullTop, plainTop + 0.2) << "top down " << topDown << ": " << plainTop << " -> " << dullTop;
    if (!topCapped) {
        EXPECT_GE(dullTop, plainTop + 0.5 * topDown) << "top down " << topDown << ": " << plainTop << " -> " << dullTop;
    }
}

TEST(ToneFit, WrittenGainsFollowTheStyleScale) {
    struct Case { float fitted; double scale; float written; };
    for (const Case c : {Case{0.3f, 1.0, 0.0f}, Case{-0.3f, 1.0, 0.0f}, Case{5.0f, 0.8, 4.4f}, Case{-5.0f, 0.8, -4.4f},
                         Case{3.0f, 0.8, 2.4f}, Case{0.45f, 0.85, 0.0f}, Case{-2.0f, 0.6, -1.2f}, Case{0.0f, 1.0, 0.0f}})
        EXPECT_FLOAT_EQ(scaledToneGain(c.fitted, c.scale), c.written) << c.fitted << " at " << c.scale;

    // A take on the curve: every band written off at 0 dB, the fit's top and the static gains recorded.
    const ChainSettings s = fitted(takeMissing(1, noNeed), 1);
    for (int kind = kFitLow; kind <= kFitAir; ++kind) {
        EXPECT_EQ(s[record(kind)], 0.0f) << kind;
        EXPECT_EQ(s[record(kind) + 3], 0.0f) << kind;
    }
    EXPECT_EQ(s[cs::kToneFitTopHz], 16000.0f);
    EXPECT_EQ(s[cs::kToneFitResults + 0], 0.0f);
}

TEST(ToneFit, LiftsFromTheBoxUpStayUnderTheirCapWhileCutsDoNot) {
    // A take far under the curve around 1.2 kHz, 3 kHz and over 9 kHz asks for strong Box, Presence and
    // Air lifts; the written lifts stop at 1.5 dB. The same take far over the curve is cut deeper.
    auto bumps = [](double sign) {
        return [sign](double f) {
            const double box = std::log2(f / 1200.0) / 0.3, pres = std::log2(f / 3000.0) / 0.5;
            return sign * (9.0 * std::exp(-box * box) + 9.0 * std::exp(-pres * pres) + (f > 9000.0 ? 9.0 : 0.0));
        };
    };
    for (int style = 0; style <= 4; ++style) {
        const ChainSettings lifted = fitted(takeMissing(style, bumps(1.0)), style);
        const ChainSettings cut = fitted(takeMissing(style, bumps(-1.0)), style);
        float largest = 0.0f, deepest = 0.0f;
        for (const int kind : {kFitBox, kFitPresence, kFitAir}) {
            EXPECT_LE(lifted[record(kind) + 3], 1.5f) << "style " << style << " band " << kind;
            largest = std::max(largest, lifted[record(kind) + 3]);
            deepest = std::min(deepest, cut[record(kind) + 3]);
        }
        EXPECT_FLOAT_EQ(largest, 1.5f) << "style " << style << " box " << lifted[cs::kBandBox + 3] << " presence "
                                       << lifted[cs::kBandPresence + 3] << " air " << lifted[cs::kBandAir + 3];
        EXPECT_LT(deepest, -1.5f) << "style " << style;
    }
}

TEST(ToneFit, MudCapAndLowShelfUnderAHighLowCut) {
    // A take hollow between 300 and 600 Hz asks every style for a Mud lift; a lifted body asks for a
    // mud cut beside it.
    auto hollow = [](double f) { const double x = std::log2(f / 420.0) / 0.5; return 8.0 * std::exp(-x * x); };
    auto fullBody = [](double f) { const double x = std::log2(f / 260.0) / 0.4; return 6.0 * std::exp(-x * x); };
    for (int style = 0; style <= 4; ++style) {
        for (const bool body : {false, true}) {
            const TakeAnalysis a = body ? takeMissing(style, fullBody) : takeMissing(style, hollow);
            const ChainSettings s = fitted(a, style);
            EXPECT_LE(s[cs::kBandMud + 3], style == 0 ? 0.0f : 1.0f) << "style " << style << " body " << body;
            EXPECT_EQ(s[cs::kToneFitResults + 0], s[cs::kBandBody + 3]);
            EXPECT_EQ(s[cs::kToneFitResults + 1], s[cs::kBandMud + 3]);
            EXPECT_EQ(s[cs::kToneFitResults + 2], s[cs::kBandBox + 3]);
            if (body && s[cs::kBandBody + 3] > 0.5f) {
                EXPECT_EQ(s[cs::kBandMud], 1.0f) << "style " << style;
                EXPECT_LE(s[cs::kBandMud + 3], -0.8f) << "style " << style;
            }
        }
    }

    // A very low voice (boosts allowed from 70 Hz) whose lows are thin gets a Low shelf lift; under a
    // low cut above 0.8 P10 (44 Hz) at most 1 dB.
    auto thinLows = [](double f) { return f < 150.0 ? 9.0 : 0.0; };
    TakeAnalysis low = takeMissing(1, thinLows);
    low.pitchMedian = 60.0f;
    low.pitchP10 = 55.0f;
    const ChainSettings open = fitted(low, 1, nullptr, 40.0f);
    const ChainSettings cut = fitted(low, 1, nullptr, 50.0f);
    EXPECT_GT(open[cs::kBandLow + 3], 1.0f);
    EXPECT_GT(cut[cs::kBandLow + 3], 0.0f);
    EXPECT_LE(cut[cs::kBandLow + 3], 1.0f);
}

TEST(ToneFit, AirBandByRateTopAndStyle) {
    // 22.05 kHz: five bands, Air parked at 0.4 x rate, off.
    {
        const TakeAnalysis a = takeMissing(1, [](double f) { return f > 5000.0 ? 4.0 : 0.0; }, 22050.0, 10000.0f);
        EXPECT_EQ(planToneFit(a, styleProfile(1), nullptr, blockFor(1), nullptr).bands.size(), 5u);
        const ChainSettings s = fitted(a, 1);
        EXPECT_EQ(s[cs::kBandAir + 0], 0.0f);
        EXPECT_EQ(s[cs::kBandAir + 2], 8820.0f);
        EXPECT_EQ(s[cs::kBandAir + 3], 0.0f);
    }
    // 44.1 kHz with the top at 12 kHz: six; at 10 kHz: five.
    EXPECT_EQ(planToneFit(takeMissing(1, noNeed, 44100.0, 12000.0f), styleProfile(1), nullptr, blockFor(1), nullptr)
                  .bands.size(), 6u);
    EXPECT_EQ(planToneFit(takeMissing(1, noNeed, 44100.0, 10000.0f), styleProfile(1), nullptr, blockFor(1), nullptr)
                  .bands.size(), 5u);
    // Hip-Hop with an open top and nothing fitted on Air lifts it 1.5 dB, unless the take is finished.
    {
        const ChainSettings s = fitted(takeMissing(0, noNeed), 0);
        EXPECT_EQ(s[cs::kBandAir + 0], 1.0f);
        EXPECT_EQ(s[cs::kBandAir + 1], 2.0f);
        EXPECT_EQ(s[cs::kBandAir + 2], 12000.0f);
        EXPECT_FLOAT_EQ(s[cs::kBandAir + 3], 1.5f);
        EXPECT_FLOAT_EQ(s[cs::kBandAir + 4], 0.7f);
        TakeCheck finished;
        finished.finished = 1.0f;
        finished.mixed = 1.0f;
        EXPECT_EQ(fitted(takeMissing(0, noNeed), 0, &finished)[cs::kBandAir + 0], 0.0f);
        // A top far under the curve is no place for the lift.
        const ChainSettings closed = fitted(takeMissing(0, [](double f) { return f > 9000.0 ? -8.0 : 0.0; }), 0);
        EXPECT_LE(closed[cs::kBandAir + 3], 0.0f);
    }
}

TEST(ToneFit, ResonanceCutsFromThePeakList) {
    TakeAnalysis a = takeMissing(0, noNeed);
    a.resonances = {{3000.0f, 5.0f, 6.0f, 5.0f},   // Hip-Hop keeps a presence peak that barely stands out
                    {1200.0f, 5.0f, 6.0f, 8.0f},
                    {7000.0f, 6.0f, 8.0f, 12.0f},  // and every peak above 6 kHz
                    {900.0f, 0.5f, 4.0f, 7.0f},    // a cut under 1 dB is not worth a band
                    {2000.0f, 4.0f, 5.0f, 7.0f},
                    {700.0f, 3.0f, 4.0f, 6.5f},
                    {500.0f, 4.0f, 4.0f, 9.0f}};   // never a fourth cut
    const ChainSettings hipHop = fitted(a, 0);
    EXPECT_EQ(hipHop[cs::kRingNotchCount], 3.0f);
    const float want[3] = {1200.0f, 2000.0f, 700.0f};
    for (int k = 0; k < 3; ++k) {
        const int r = cs::kToneBands + k * cs::kEqBandStride;
        EXPECT_EQ(hipHop[r], 1.0f);
        EXPECT_EQ(hipHop[r + 1], 0.0f);
        EXPECT_EQ(hipHop[r + 2], want[k]);
        EXPECT_LE(hipHop[r + 3], -1.0f);
    }
    // Scale 0.85 cuts the full depth; the 1.5 dB air shelf adds its small lift at 1.2 kHz.
    EXPECT_NEAR(hipHop[cs::kToneBands + 3], -5.0f, 0.05f);
    EXPECT_EQ(hipHop[cs::kToneBands + 4], 6.0f);
    const ChainSettings pop = fitted(a, 1);
    EXPECT_EQ(pop[cs::kRingNotchCount], 3.0f);
    EXPECT_EQ(pop[cs::kToneBands + 2], 3000.0f);
    // No peaks: the three records reset, count 0.
    const ChainSettings none = fitted(takeMissing(1, noNeed), 1);
    EXPECT_EQ(none[cs::kRingNotchCount], 0.0f);
    for (int k = 0; k < 3; ++k) {
        const int r = cs::kToneBands + k * cs::kEqBandStride;
        EXPECT_EQ(none[r], 0.0f);
        EXPECT_EQ(none[r + 2], 1000.0f);
        EXPECT_FLOAT_EQ(none[r + 4], 0.7f);
    }
}

TEST(ToneFit, FixedPeakInTheVoiceIsCut) {
    // A fixed +10 dB resonance (Q 8) at 1200 Hz under the speech. (The generated sung take's sparse,
    // gliding harmonics do not show such a peak to the analysis; speech's dense ones do.)
    std::vector<float> x = harbourSpeech();
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const BiquadCoeffs peak = designCookbookBiquad(kBiquadPeak, kRate, 1200.0, 8.0, 10.0);
    BiquadState state;
    for (float& v : x) v = 0.3f * state.process(peak, v);
    const TakeAnalysis a = analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, kRate);
    ASSERT_TRUE(a.valid);
    for (const int style : {0, 1}) {
        const ChainSettings s = fitted(a, style);
        bool found = false;
        for (int k = 0; k < static_cast<int>(s[cs::kRingNotchCount]); ++k) {
            const int r = cs::kToneBands + k * cs::kEqBandStride;
            if (std::fabs(s[r + 2] / 1200.0f - 1.0f) <= 0.03f && s[r + 3] <= -1.0f && s[r] == 1.0f) found = true;
        }
        EXPECT_TRUE(found) << "style " << style << ": cuts " << s[cs::kRingNotchCount] << ", first at "
                           << s[cs::kToneBands + 2] << " Hz " << s[cs::kToneBands + 3] << " dB";
    }
}

TEST(ToneFit, RepeatableAndFiniteOnExtremeSpectra) {
    auto sameFit = [](const TakeAnalysis& a, int style) {
        const ChainSettings x = fitted(a, style);
        const ChainSettings y = fitted(a, style);
        EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "style " << style;
        for (int i = cs::kBandLow; i < cs::kComp1; ++i) EXPECT_TRUE(std::isfinite(x[i])) << "float " << i;
        for (int i = cs::kToneFitResults; i < cs::kToneFitResults + 3; ++i) EXPECT_TRUE(std::isfinite(x[i]));
        return x;
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (const int style : {0, 1}) {  // the two distinct rows of the style tables
        sameFit(takeMissing(style, [](double f) { return 3.0 * std::sin(f / 300.0) + (f > 4000 ? -6.0 : 2.0); }), style);
        sameFit(takeMissing(style, [](double f) { return f < 1000.0 ? 200.0 : -200.0; }), style);
        TakeAnalysis hostile = takeMissing(style, [](double f) { return 1e30 * std::sin(f); });
        for (std::size_t i = 0; i < hostile.toneSpectrum.size(); i += 7)
            hostile.toneSpectrum[i] = (i % 2) ? std::nanf("") : -inf;
        sameFit(hostile, style);
        sameFit(TakeAnalysis{}, style);  // empty grid
    }
}

}  // namespace
