// The sibilance bank fitted to generated takes: which bands get a tonal or a sibilant cut and how far
// the render brings them, what leaves ordinary vowels alone, the rates that push bands out, the
// correction rule, the 10 ms windows, and the memory the design holds at its peak.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "analysis/Percentile.h"
#include "analysis/TakeAnalyser.h"
#include "design/BankDesign.h"
#include "design/DeEsserCalibration.h"
#include "design/DesignPass.h"
#include "engine/EngineDriver.h"
#include "platform/CancelPoint.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "support/AllocCounter.h"
#include "support/DesignedTake.h"
#include "support/FusedArithmetic.h"
#include "support/Signals.h"
#include "support/SungTake.h"

namespace {

using qm::FrameClass;
namespace cs = qm::cs;
constexpr int kBands = cs::kSibilanceBankBands;

std::vector<qm::BankBandSpec> defaultBands(double rate) {
    qm::ChainSettings s;
    qm::ChainSettings::setDefaults(s);
    qm::ChainSettings::resetBanks(s, rate);
    std::vector<qm::BankBandSpec> bands(kBands);
    for (int j = 0; j < kBands; ++j) bands[j] = s.bankBand(cs::kSibilanceBank + cs::kBankBandStride * j);
    return bands;
}

// A narrow peak of gainDb at hz over the given spans of the take (each span filtered from rest).
void flare(std::vector<float>& x, double rate, double hz, double gainDb, const std::vector<test::EventSpan>& spans,
           double q = 6.0) {
    const qm::BiquadCoeffs peak = qm::designCookbookBiquad(qm::kBiquadPeak, rate, hz, q, gainDb);
    for (const test::EventSpan& s : spans) {
        qm::BiquadState state;
        for (std::int64_t i = s.start; i < s.end && i < static_cast<std::int64_t>(x.size()); ++i)
            x[static_cast<std::size_t>(i)] = state.process(peak, x[static_cast<std::size_t>(i)]);
    }
}

struct Take {
    std::vector<float> x;
    qm::TakeAnalysis analysis;
    double rate = 48000.0;
};

Take analysed(std::vector<float> x, double rate) {
    Take t;
    t.x = std::move(x);
    t.rate = rate;
    t.analysis = qm::analyze(t.x.data(), static_cast<std::int64_t>(t.x.size()), nullptr, rate);
    return t;
}

test::SungTakeSpec sungSpec(double rate, int sibilants) {
    test::SungTakeSpec spec;
    spec.rateHz = rate;
    spec.seconds = 6.0;
    spec.sibilants = sibilants;
    spec.sibilantHz = 6300.0;
    spec.sibilantDb = -10.0;
    return spec;
}

// Esses flared +10 dB at 6.3 kHz.
Take flaredEsses(double rate = 48000.0) {
    test::SungTake sung = test::sungTake(sungSpec(rate, 8));
    flare(sung.samples, rate, 6300.0, 10.0, sung.sibilants);
    return analysed(std::move(sung.samples), rate);
}

// A steady vowel (a 196 Hz tone whose harmonics fall 6 dB per octave) on a grid of voiced frames of
// `hop` samples; every fourth run of eight frames, from frame `firstFlared`, is flared +8 dB at
// 3.15 kHz. Frames from `voiced` on are silent in the classes (the tone goes on).
Take steadyVowels(double rate, int frames, int voiced, int hop, int firstFlared = 24) {
    Take t;
    t.rate = rate;
    t.x.assign(static_cast<std::size_t>(frames + 1) * static_cast<std::size_t>(hop), 0.0f);
    for (std::size_t i = 0; i < t.x.size(); ++i) {
        double v = 0.0;
        for (int k = 1; 196.0 * k < 0.45 * rate; ++k) v += std::sin(2.0 * M_PI * 196.0 * k * double(i) / rate) / k;
        t.x[i] = static_cast<float>(0.05 * v);
    }
    std::vector<test::EventSpan> loud;
    for (int f = firstFlared; f < frames; f += 32) loud.push_back({std::int64_t(f) * hop, std::int64_t(f + 8) * hop, 0.0});
    flare(t.x, rate, 3150.0, 8.0, loud, 2.0);
    qm::TakeAnalysis& a = t.analysis;
    a.valid = true;
    a.sampleRate = rate;
    a.hopSize = hop;
    a.fftSize = 2 * hop;
    a.sampleCount = static_cast<std::int64_t>(t.x.size());
    a.frameClasses.assign(static_cast<std::size_t>(frames), FrameClass::Silent);
    std::fill_n(a.frameClasses.begin(), voiced, FrameClass::Voiced);
    return t;
}

// The steady vowel in runs of six 1024-sample frames, each run followed by three sibilant frames of
// bright noise (white noise over 4 kHz) flared +10 dB at 6.3 kHz: a cheap take with known esses.
Take vowelsAndBrightEsses(double rate = 48000.0) {
    constexpr int kHop = 1024, kRuns = 12;
    Take t = steadyVowels(rate, 9 * kRuns, 9 * kRuns, kHop, 1 << 30);
    const std::vector<float> noise = test::whiteNoise(t.x.size(), 0.2, 7u);
    const qm::BiquadCoeffs highPass = qm::designCookbookBiquad(qm::kBiquadHighPass, rate, 4000.0, 0.7071, 0.0);
    std::vector<test::EventSpan> esses;
    for (int r = 0; r < kRuns; ++r) {
        const std::int64_t first = std::int64_t(9 * r + 6) * kHop, last = first + 3 * kHop;
        esses.push_back({first, last, 0.0});
        qm::BiquadState a, b;
        for (std::int64_t i = first; i < last; ++i) {
            const auto k = static_cast<std::size_t>(i);
            t.x[k] = b.process(highPass, a.process(highPass, noise[k]));
        }
        for (int f = 9 * r + 6; f < 9 * r + 9; ++f) t.analysis.frameClasses[static_cast<std::size_t>(f)] = FrameClass::Sibilant;
    }
    flare(t.x, rate, 6300.0, 10.0, esses);
    return t;
}

struct Designed {
    std::vector<qm::BankBandSpec> bands;
    std::vector<float> take;
    qm::BankWindows windows;
    qm::BankDesignStats stats;
    float vowelCutDb = -1.0f, essCutDb = -1.0f;
};

Designed design(const Take& t, const qm::GenreBankTargets& targets = qm::bankTargetsRow(1)) {
    Designed d;
    d.bands = defaultBands(t.rate);
    d.take = t.x;
    d.windows = qm::traceVoiceBand(t.analysis, t.x.data(), static_cast<std::int64_t>(t.x.size()), t.rate);
    const std::int64_t blockSize = std::max<std::int64_t>(64, static_cast<std::int64_t>(0.01 * t.rate));
    qm::designBank(t.analysis, d.take, blockSize, d.bands.data(), kBands, qm::kSibilanceBankDetector, targets, t.rate,
                   d.vowelCutDb, d.essCutDb, d.windows, &d.stats);
    return d;
}

// What the design measures on a take: a levels-off trace and the vowel level of its own windows.
struct Measured {
    qm::BankTrace trace;
    qm::BankWindows windows;
};
Measured measure(const Designed& d, double rate) {
    Measured m{qm::bankTrace(d.take.data(), static_cast<std::int64_t>(d.take.size()), d.bands.data(), kBands,
                             qm::kSibilanceBankDetector, true, rate),
               d.windows};
    m.windows.vowelLevel = qm::vowelWindowLevel(m.trace, m.windows);
    return m;
}

class FlaredEsses : public ::testing::Test {
protected:
    static void SetUpTestSuite() { take_ = new Take(flaredEsses()); }
    static void TearDownTestSuite() {
        delete take_;
        take_ = nullptr;
    }
    static Take* take_;
};
Take* FlaredEsses::take_ = nullptr;

TEST_F(FlaredEsses, GetASibilantCutThatMeetsTheTarget) {
    const Take& t = *take_;
    const Designed d = design(t);
    const qm::GenreBankTargets& row = qm::bankTargetsRow(1);
    ASSERT_GE(d.windows.essWindows.size(), 20u);
    EXPECT_EQ(d.bands[4].depth2Db, row.sibilantDepthDb[4]);
    for (int j : {0, 1}) EXPECT_EQ(d.bands[j].depth2Db, 0.0f) << j;

    const Measured m = measure(d, t.rate);
    EXPECT_LE(qm::bandEssLevel(m.trace, m.windows, 4, nullptr), d.stats.essTargetDb[4] + 0.5f);
    EXPECT_GE(d.stats.renders, 1);
    EXPECT_LE(d.stats.renders, 2);
    EXPECT_GT(d.essCutDb, 0.0f);
}

TEST_F(FlaredEsses, TheSearchesVowelLevelIsThatOfTheVoiceBandTraced) {
    // The design sums the voice band over the vowel windows as its first trace runs, piece by piece,
    // keeping no voice energy: it must give, to the bit, what the vowel level of a trace that keeps
    // the voice energy gives.
    const Take& t = *take_;
    const Designed d = design(t);
    ASSERT_GE(d.windows.vowelWindows.size(), 21u);
    const qm::BankTrace voice =
        qm::bankTrace(t.x.data(), static_cast<std::int64_t>(t.x.size()), nullptr, 0, qm::kSibilanceBankDetector,
                      true, t.rate);
    const float expected = qm::vowelWindowLevel(voice, d.windows);
    EXPECT_NE(expected, 0.0f);
    EXPECT_EQ(std::memcmp(&d.stats.vowelLevelDb, &expected, sizeof(float)), 0)
        << d.stats.vowelLevelDb << " vs " << expected;
}

TEST_F(FlaredEsses, EachBandsSibilantSearchIsTheOneItGetsWithOtherBandsSearching) {
    // Every band asked to lower its esses by 3 dB: all eight bands search their sibilant threshold,
    // several at a time. The same band must land on the same threshold, to the bit, when only every
    // second band searches (other neighbours, other groupings).
    const Take& t = *take_;
    qm::GenreBankTargets all = qm::bankTargetsRow(1);
    for (int j = 0; j < kBands; ++j) {
        all.essTargetDb[j] = -80.0f;
        all.essLoweringDb[j] = 3.0f;
        all.sibilantDepthDb[j] = 6.0f + 0.5f * j;
    }
    const Designed together = design(t, all);
    int searched = 0;
    for (int j = 0; j < kBands; ++j) searched += together.stats.afterSearch[j].depth2Db > 0.0f;
    ASSERT_GE(searched, 5);
    for (int parity : {0, 1}) {
        qm::GenreBankTargets half = all;
        for (int j = 1 - parity; j < kBands; j += 2) half.sibilantDepthDb[j] = 0.0f;
        const Designed apart = design(t, half);
        for (int j = parity; j < kBands; j += 2) {
            const qm::BankBandSpec& a = together.stats.afterSearch[j];
            const qm::BankBandSpec& b = apart.stats.afterSearch[j];
            EXPECT_EQ(a.depth2Db, b.depth2Db) << j;
            EXPECT_EQ(std::memcmp(&a.threshold2Db, &b.threshold2Db, sizeof(float)), 0)
                << j << ": " << a.threshold2Db << " vs " << b.threshold2Db;
        }
    }
}

TEST_F(FlaredEsses, EachBandsTraceIsTheOneItGetsWithOtherBandsTraced) {
    // The trace filters several bands side by side: a band's energies, and the voice band's, must not
    // depend on which other bands are traced beside it, nor on whether the detector runs. A length
    // that is no multiple of the trace's pieces or of four leaves a short last piece.
    const Take& t = *take_;
    const std::vector<qm::BankBandSpec> bands = defaultBands(t.rate);
    const auto n = static_cast<std::int64_t>(t.x.size()) - 4 * 45 - 3;
    const qm::BankTrace all =
        qm::bankTrace(t.x.data(), n, bands.data(), kBands, qm::kSibilanceBankDetector, false, t.rate);
    const auto count = static_cast<std::size_t>(all.count);
    ASSERT_EQ(all.count, n / 4);
    // Each energy is that of its sections run sample by sample, in order, in float (coefficients
    // rounded once): two band-passes for a band, two high-passes then two low-passes for the voice band.
    const auto plainEnergy = [&](const std::vector<qm::BiquadCoeffs>& sections) {
        struct Section {
            float b0, b1, b2, a1, a2, s1 = 0.0f, s2 = 0.0f;
        };
        std::vector<Section> states;
        for (const qm::BiquadCoeffs& c : sections)
            states.push_back({static_cast<float>(c.b0), static_cast<float>(c.b1), static_cast<float>(c.b2),
                              static_cast<float>(c.a1), static_cast<float>(c.a2)});
        std::vector<float> e(count, 0.0f);
        for (std::size_t k = 0; k < count; ++k)
            for (std::size_t f = 0; f < 4; ++f) {
                float y = t.x[4 * k + f];
                for (Section& s : states) {
                    const float in = y;
                    y = s.b0 * in + s.s1;
                    s.s1 = s.b1 * in - s.a1 * y + s.s2;
                    s.s2 = s.b2 * in - s.a2 * y;
                }
                e[k] += y * y;
            }
        return e;
    };
    const qm::BiquadCoeffs high = qm::designCookbookBiquad(qm::kBiquadHighPass, t.rate, 200.0, 0.7071, 0.0);
    const qm::BiquadCoeffs low = qm::designCookbookBiquad(qm::kBiquadLowPass, t.rate, 5000.0, 0.7071, 0.0);
    EXPECT_EQ(all.voiceEnergy, plainEnergy({high, high, low, low}));
    for (int j : {0, 5, kBands - 1}) {
        const qm::BiquadCoeffs pass = qm::designCookbookBiquad(
            qm::kBiquadBandPass, t.rate, bands[j].frequencyHz, qm::kSibilanceBankDetector.traceQ, 0.0);
        const std::vector<float> got(all.bandEnergy.begin() + static_cast<std::ptrdiff_t>(j * count),
                                     all.bandEnergy.begin() + static_cast<std::ptrdiff_t>((j + 1) * count));
        EXPECT_EQ(got, plainEnergy({pass, pass})) << "band " << j;
    }
    // A trace filled again in place (its buffers already sized, holding the last bands' energies) must
    // give what a fresh one gives.
    qm::BankTrace reused = all;
    for (const std::uint32_t picked : {0x01u, 0x80u, 0x06u, 0x2Du, 0xF4u, 0x7Fu, 0x00u}) {
        const qm::BankTrace some =
            qm::bankTrace(t.x.data(), n, bands.data(), kBands, qm::kSibilanceBankDetector, true, t.rate, picked);
        ASSERT_EQ(some.bandEnergy.size(), all.bandEnergy.size());
        qm::bankTrace(reused, t.x.data(), n, bands.data(), kBands, qm::kSibilanceBankDetector, true, t.rate, picked);
        EXPECT_EQ(reused.bandEnergy, some.bandEnergy) << picked;
        EXPECT_EQ(reused.voiceEnergy, some.voiceEnergy) << picked;
        EXPECT_FALSE(reused.hasLevels());
        EXPECT_EQ(std::memcmp(some.voiceEnergy.data(), all.voiceEnergy.data(), count * sizeof(float)), 0) << picked;
        for (int j = 0; j < kBands; ++j) {
            const float* got = some.bandEnergy.data() + static_cast<std::size_t>(j) * count;
            const float* full = all.bandEnergy.data() + static_cast<std::size_t>(j) * count;
            if ((picked >> j) & 1u)
                EXPECT_EQ(std::memcmp(got, full, count * sizeof(float)), 0) << picked << " band " << j;
            else
                EXPECT_TRUE(std::all_of(got, got + count, [](float e) { return e == 0.0f; })) << picked << " band " << j;
        }
    }
}

TEST(DesignBank, VowelsFlaredOnAQuarterOfTheFramesGetATonalCutThatMeetsTheSpread) {
    const Take t = steadyVowels(48000.0, 256, 256, 1024);
    const Designed d = design(t);
    const qm::GenreBankTargets& row = qm::bankTargetsRow(1);
    EXPECT_EQ(d.bands[1].depth1Db, row.tonalDepthDb[1]);
    for (int j : {5, 6, 7}) EXPECT_EQ(d.bands[j].depth1Db, 0.0f) << j;
    EXPECT_LT(d.vowelCutDb, 1.0f);  // three vowels in four are not flared

    const Measured m = measure(d, t.rate);
    EXPECT_LE(qm::vowelSpread(t.analysis, qm::frameBandLevels(t.analysis, m.trace, 1, nullptr)),
              row.vowelSpreadDb[1] + 0.5f);
    EXPECT_LE(d.stats.renders, 2);
}

TEST(TonalSearch, ThresholdsTriedSideBySideAnswerAsEachReplayedAlone) {
    // The cut search tries several tonal thresholds in one sweep and finds whether the median cut lies
    // over the limit by counting. Each answer must be the one a plain replay gives: the gains of that
    // threshold alone, the median of their cuts on voiced positions, compared. Limits at the median
    // itself and just under it test the counting where it turns; soft and hard knees, a sibilant set
    // beside the tonal one, and lane counts that leave spare lanes.
    const Take t = steadyVowels(48000.0, 256, 200, 1024);
    const std::vector<qm::BankBandSpec> bands = defaultBands(t.rate);
    for (const float kneeDb : {6.0f, 0.0f}) {
        qm::BankDetectorSettings record = qm::kSibilanceBankDetector;
        record.kneeDb = kneeDb;
        const qm::BankTrace tr = qm::bankTrace(t.x.data(), static_cast<std::int64_t>(t.x.size()), bands.data(),
                                               kBands, record, false, t.rate);
        const std::vector<std::uint32_t> voiced = qm::voicedTracePositions(t.analysis, tr);
        ASSERT_GT(voiced.size(), 200u);
        ASSERT_LT(voiced.back() + 1, tr.count);
        for (const float sibilantDepthDb : {0.0f, 6.0f}) {
            qm::BankBandSpec band = bands[1];
            band.depth1Db = 6.0f;
            band.slope1 = 0.6f;
            band.depth2Db = sibilantDepthDb;
            band.threshold2Db = -20.0f;
            std::vector<float> gain;
            const auto medianCut = [&](float thresholdDb) {
                qm::BankBandSpec b = band;
                b.threshold1Db = thresholdDb;
                qm::bankGains(tr, 1, b, record, gain);
                std::vector<float> cuts;
                for (std::uint32_t k : voiced) cuts.push_back(-6.0206f * qm::fastLog2(gain[k] + 1e-15f));
                return qm::pct::selectInPlace(cuts, qm::pct::quantileIndex(cuts.size(), 0.5));
            };
            // Thresholds from well under the flared vowels' levels to over them.
            float thresholds[qm::TonalSearch::kSideBySide];
            for (int i = 0; i < qm::TonalSearch::kSideBySide; ++i) thresholds[i] = -30.0f + 4.3f * static_cast<float>(i);
            qm::TonalSearch search{t.analysis, tr, 1, band, record, voiced};
            for (const int lanes : {8, 5, 1}) {
                bool over[qm::TonalSearch::kSideBySide] = {};
                search.vowelCutsOver(thresholds, lanes, 0.15f, over);
                for (int i = 0; i < lanes; ++i)
                    EXPECT_EQ(over[i], medianCut(thresholds[i]) > 0.15f)
                        << "knee " << kneeDb << " sibilant " << sibilantDepthDb << " lanes " << lanes << " at " << i;
                // A sweep asked to keep its first threshold's gains at every trace position (also past
                // the last voiced one) must leave those of the plain replay, to the bit, and the same answers.
                std::vector<float> kept(3, 7.0f);
                bool keptOver[qm::TonalSearch::kSideBySide] = {};
                ASSERT_TRUE(search.vowelCutsOver(thresholds, lanes, 0.15f, keptOver, &kept));
                EXPECT_TRUE(std::equal(over, over + lanes, keptOver)) << lanes;
                qm::BankBandSpec b = band;
                b.threshold1Db = thresholds[0];
                qm::bankGains(tr, 1, b, record, gain);
                ASSERT_EQ(kept.size(), gain.size());
                EXPECT_TRUE(test::sameOrFusedClose(kept, gain))
                    << "knee " << kneeDb << " sibilant " << sibilantDepthDb << " lanes " << lanes;
            }
            {
                // A design abandoned during a search unwinds to its caller: a cancel point inside a
                // function that may not throw would end the host's process.
                const oxl::CancelPointScope stopNow(+[](const void*) { return true; }, nullptr);
                for (const int lanes : {8, 5, 1}) {
                    bool over[qm::TonalSearch::kSideBySide] = {};
                    EXPECT_THROW(search.vowelCutsOver(thresholds, lanes, 0.15f, over), oxl::JobCancelled) << lanes;
                }
            }
            int cutting = 0;
            for (const float threshold : thresholds) {
                const float median = medianCut(threshold);
                cutting += median > 0.15f;
                // Where multiply-adds fuse, the sweep's cuts and the replay's part in the last bits:
                // the turn is checked a hair either side of the median there.
                const float hair = test::kFusedMultiplyAdd ? 1e-4f * std::max(std::fabs(median), 1e-3f) : 0.0f;
                bool over = true;
                search.vowelCutsOver(&threshold, 1, median + hair, &over);
                EXPECT_FALSE(over) << threshold;
                search.vowelCutsOver(&threshold, 1, std::nextafter(median - hair, -1e9f), &over);
                EXPECT_TRUE(over) << threshold;
            }
            EXPECT_GT(cutting, 0);
            EXPECT_LT(cutting, qm::TonalSearch::kSideBySide);
        }
    }
}

TEST(TonalSearch, CutsMeasuredBackInDbStayWithinAHundredthOfADecibel) {
    // The cut search counts a cut clear of its limit by more than 0.01 dB without measuring its gain
    // back in dB: that holds only while the round trip through the fast exponent and logarithm stays
    // that close to the cut, over the cuts from 0 to 128 dB (a spread of float patterns, both ends).
    const std::uint32_t last = std::bit_cast<std::uint32_t>(128.0f);
    std::vector<float> cut;
    for (std::uint32_t b = 0; b <= last; b += 997) cut.push_back(std::bit_cast<float>(b));
    cut.push_back(128.0f);
    std::vector<float> gain = cut;
    qm::cutDbToGainInPlace(gain.data(), gain.size());
    float worst = 0.0f;
    for (std::size_t k = 0; k < cut.size(); ++k)
        worst = std::max(worst, std::fabs(-6.0206f * qm::fastLog2(gain[k] + 1e-15f) - cut[k]));
    EXPECT_LT(worst, 0.005f);
}

TEST(TonalSearch, FrameLevelsAndSpreadAreThoseOfEachFrameSummedInOrder) {
    // Frame levels are summed several frames side by side, and the spread sums voiced frames only, each
    // from gains formed only where a voiced frame reads them. Each must equal, to the bit, the plain sum
    // of each frame's trace values in order with bankGains's gains. The trace ends before the take, so
    // the last frames are cut short (frames of unequal length); a second pass breaks the voiced frames
    // into runs of two with one or two sibilant frames between them.
    const Take t = steadyVowels(48000.0, 256, 200, 1024);
    const std::vector<qm::BankBandSpec> bands = defaultBands(t.rate);
    const auto n = static_cast<std::int64_t>(t.x.size()) - 4 * 301 - 1;
    const qm::BankTrace tr =
        qm::bankTrace(t.x.data(), n, bands.data(), kBands, qm::kSibilanceBankDetector, false, t.rate);
    qm::TakeAnalysis a = t.analysis;
    const auto plain = [&](const std::vector<float>* gain) {
        const float* e = tr.bandEnergy.data() + static_cast<std::size_t>(tr.count);  // band 1
        std::vector<float> out(a.frameClasses.size());
        for (std::size_t f = 0; f < out.size(); ++f) {
            const std::int64_t first = static_cast<std::int64_t>(f) * a.hopSize;
            double s = 0.0;
            for (std::int64_t k = first / 4; k < std::min((first + a.fftSize) / 4, tr.count); ++k) {
                const double g = gain != nullptr ? (*gain)[static_cast<std::size_t>(k)] : 1.0;
                s += gain != nullptr ? e[k] * g * g : e[k];
            }
            out[f] = static_cast<float>(10.0 * std::log10(s + 1e-30));
        }
        return out;
    };
    EXPECT_EQ(qm::frameBandLevels(a, tr, 1, nullptr), plain(nullptr));
    qm::BankBandSpec band = bands[1];
    band.depth1Db = 6.0f;
    for (const bool broken : {false, true}) {
        if (broken)
            for (std::size_t f = 0; f < a.frameClasses.size(); ++f)
                if (f % 7 == 1 || f % 7 == 4 || f % 7 == 5) a.frameClasses[f] = FrameClass::Sibilant;
        const std::vector<std::uint32_t> voiced = qm::voicedTracePositions(a, tr);
        qm::TonalSearch search{a, tr, 1, band, qm::kSibilanceBankDetector, voiced};
        for (const float thresholdDb : {-30.0f, -12.0f, 6.0f}) {
            const float spread = search.vowelSpreadAt(thresholdDb);
            qm::BankBandSpec b = band;
            b.threshold1Db = thresholdDb;
            std::vector<float> gain;
            qm::bankGains(tr, 1, b, qm::kSibilanceBankDetector, gain);
            EXPECT_EQ(qm::frameBandLevels(a, tr, 1, &gain), plain(&gain)) << thresholdDb;
            const float expected = qm::vowelSpread(a, plain(&gain));
            EXPECT_EQ(std::memcmp(&spread, &expected, sizeof(float)), 0)
                << (broken ? "broken runs, " : "") << thresholdDb << ": " << spread << " vs " << expected;
        }
    }
}

TEST_F(FlaredEsses, WhenEvenTheLowestThresholdMissesTheTargetItStaysThere) {
    // A sibilant depth of 0.5 dB cannot bring +10 dB esses down to the target.
    const Take& t = *take_;
    qm::GenreBankTargets targets = qm::bankTargetsRow(1);
    targets.sibilantDepthDb[4] = 0.5f;
    const Designed d = design(t, targets);
    ASSERT_EQ(d.stats.afterSearch[4].depth2Db, 0.5f);

    // The band's ess list: every second trace position on a sibilant frame with a bright blend.
    const std::vector<qm::BankBandSpec> bands = defaultBands(t.rate);
    const qm::BankTrace tr = qm::bankTrace(t.x.data(), static_cast<std::int64_t>(t.x.size()), bands.data(), kBands,
                                           qm::kSibilanceBankDetector, false, t.rate);
    std::vector<float> ess;
    for (std::int64_t k = 0; k < tr.count; k += 2) {
        const std::int64_t f = qm::frameOf(t.analysis, 4 * k);
        if (t.analysis.frameClasses[static_cast<std::size_t>(f)] == FrameClass::Sibilant &&
            tr.blend[static_cast<std::size_t>(k)] > 0.7f)
            ess.push_back(tr.levels[static_cast<std::size_t>(4 * tr.count + k)]);
    }
    // The design's traces after the first replay its reference level, recorded at 1/256 dB.
    EXPECT_NEAR(d.stats.afterSearch[4].threshold2Db, qm::pct::quantile(ess, 0.05) - 6.0f, 1.0f / 256.0f);
}

TEST_F(FlaredEsses, TheEnginesBankLowersTheFlaredBandOnTheEsses) {
    // The designed bank in an otherwise transparent chain at full de-ess amount, against the same
    // render with the bank's depths at 0: the 6.3 kHz band's loud esses come down at least 3 dB.
    const Take& t = *take_;
    const Designed d = design(t);
    ASSERT_GT(d.bands[4].depth2Db, 0.0f);
    const auto essP95 = [&](const std::vector<qm::BankBandSpec>& bands) {
        qm::ChainEngine engine;
        qm::ChainSettings chain = test::transparentBlock();
        chain[cs::kBanksOn] = 1.0f;
        for (int j = 0; j < kBands; ++j) chain.setBankBand(cs::kSibilanceBank + cs::kBankBandStride * j, bands[j]);
        engine.designRequest.deessAmount = 1.0f;
        engine.designRequest.designFactor = 1.0f;
        test::prepareEnabled(engine, t.rate, chain);
        const test::Stereo out = test::render(engine, test::stereoOf(t.x));
        const std::vector<float> aligned(out.left.begin() + engine.latency(), out.left.end());
        const qm::BankTrace tr = qm::bankTrace(aligned.data(), static_cast<std::int64_t>(aligned.size()), bands.data(),
                                               kBands, qm::kSibilanceBankDetector, true, t.rate);
        return qm::classPercentile(t.analysis, qm::frameBandLevels(t.analysis, tr, 4, nullptr), FrameClass::Sibilant,
                                   95.0f);
    };
    std::vector<qm::BankBandSpec> flat = d.bands;
    for (qm::BankBandSpec& b : flat) b.depth1Db = b.depth2Db = 0.0f;
    const float with = essP95(d.bands), without = essP95(flat);
    ASSERT_GT(without, -90.0f);
    EXPECT_LE(with, without - 3.0f);
}

TEST_F(FlaredEsses, TheRenderedTakeNullsAgainstTheEnginesBankRunOnItsOwn) {
    // The renders replay the reference level and blend the searches' trace kept at a quarter of the
    // rate; the take that leaves must still be the bank's own render of the designed bands over the
    // take (each block its own detector), its residual at least 90 dB under the signal (a replay four
    // frames late leaves about -77 dB).
    const Take& t = *take_;
    const Designed d = design(t);
    ASSERT_GT(d.stats.renders, 1);
    ASSERT_GT(d.bands[4].depth2Db, 0.0f);
    qm::DynamicEqBank bank;
    bank.prepare(1, qm::kSibilanceBankDetector, t.rate);
    bank.setBands(d.bands.data(), kBands, 1.0f, 1.0f, 0.0f);
    bank.setFixedBands(true);
    std::vector<float> own = t.x;
    const std::size_t block = 480;
    for (std::size_t at = 0; at < own.size(); at += block) {
        const int n = static_cast<int>(std::min(block, own.size() - at));
        bank.process(qm::StereoBlock{own.data() + at, own.data() + at}, n);
    }
    ASSERT_EQ(d.take.size(), own.size());
    double signal = 0.0, residual = 0.0;
    for (std::size_t k = 0; k < own.size(); ++k) {
        signal += static_cast<double>(own[k]) * own[k];
        residual += (static_cast<double>(d.take[k]) - own[k]) * (static_cast<double>(d.take[k]) - own[k]);
    }
    ASSERT_NE(own, t.x);
    EXPECT_LE(10.0 * std::log10(residual / signal + 1e-30), -90.0);
}

TEST(DesignBank, BrightEssesOnAClassedGridGetASibilantCutThatMeetsTheTarget) {
    const Take t = vowelsAndBrightEsses();
    const Designed d = design(t);
    ASSERT_GE(d.windows.essWindows.size(), 20u);
    EXPECT_EQ(d.bands[4].depth2Db, qm::bankTargetsRow(1).sibilantDepthDb[4]);
    for (int j : {0, 1}) EXPECT_EQ(d.bands[j].depth2Db, 0.0f) << j;
    const Measured m = measure(d, t.rate);
    EXPECT_LE(qm::bandEssLevel(m.trace, m.windows, 4, nullptr), d.stats.essTargetDb[4] + 0.5f);
    EXPECT_GT(d.essCutDb, 0.0f);
    EXPECT_LE(d.stats.renders, 2);
}

TEST(DesignBank, OrdinaryVowelsAreNotCut) {
    const std::vector<float> speech = test::speech(
        "Sweet summer evenings pass so slowly, so softly, she says as the sea sighs.", 48000, "en-us");
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    for (const Take& t : {analysed(speech, 48000.0), analysed(test::sungTake(sungSpec(48000.0, 6)).samples, 48000.0)}) {
        const Designed d = design(t);
        EXPECT_LT(d.vowelCutDb, 1.0f);
        EXPECT_LE(d.stats.renders, 2);
    }
}

TEST(DesignBank, TonalCutNeedsTwoHundredAndOneVowelValues) {
    // 64-sample frames, 8 of the voiced ones flared: 24 voiced frames give 196 values, 26 give 212.
    for (const auto& [voiced, depth] : {std::pair{24, 0.0f}, std::pair{26, 2.0f}}) {
        const Take t = steadyVowels(48000.0, 400, voiced, 64, 14);
        EXPECT_EQ(design(t).bands[1].depth1Db, depth) << voiced;
    }
}

TEST(DesignBank, BandsAboveFourTenthsOfTheRateKeepTheirResetValues) {
    for (double rate : {44100.0, 48000.0}) {
        const std::vector<qm::BankBandSpec> bands = defaultBands(rate);
        const float nominal[kBands] = {2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500};
        for (int j = 0; j < kBands; ++j) EXPECT_EQ(bands[j].frequencyHz, nominal[j]) << rate << " " << j;
    }
    // At 22.05 kHz the top two bands sit at 0.42 x the rate; what they held before is reset.
    Take t = steadyVowels(22050.0, 96, 96, 512);
    Designed d;
    d.bands = defaultBands(t.rate);
    for (qm::BankBandSpec& b : d.bands) {
        b.threshold1Db = b.threshold2Db = -10.0f;
        b.depth1Db = b.depth2Db = 5.0f;
        b.slope1 = b.slope2 = 0.9f;
    }
    d.take = t.x;
    float vowelCut = 0.0f, essCut = 0.0f;
    qm::designBank(t.analysis, d.take, 220, d.bands.data(), kBands, qm::kSibilanceBankDetector, qm::bankTargetsRow(0),
                   t.rate, vowelCut, essCut, qm::traceVoiceBand(t.analysis, t.x.data(), (std::int64_t)t.x.size(), t.rate));
    for (int j : {6, 7}) {
        const qm::BankBandSpec& b = d.bands[j];
        EXPECT_EQ(b.frequencyHz, 9261.0f);
        EXPECT_EQ(b.threshold1Db, 40.0f);
        EXPECT_EQ(b.threshold2Db, 40.0f);
        EXPECT_EQ(b.depth1Db + b.depth2Db, 0.0f);
        EXPECT_EQ(b.slope1, 0.6f);
        EXPECT_EQ(b.slope2, 0.6f);
    }
}

TEST(SibilanceStage, WritesTheDesignedBankItsMedianCutsAndTheRenderedTake) {
    const Take t = steadyVowels(48000.0, 256, 256, 1024);
    qm::DesignContext context;
    qm::PassState pass(t.analysis, t.x.data(), static_cast<std::int64_t>(t.x.size()), 1, nullptr, t.rate, 100.0, 0.0f,
                       context);
    pass.work = t.x;
    qm::ChainSettings block;
    qm::ChainSettings::setDefaults(block);
    qm::ChainSettings::resetBanks(block, t.rate);
    qm::designSibilanceStage(pass, block);

    const Designed d = design(t);
    ASSERT_GT(d.vowelCutDb, 0.0f);
    for (int j = 0; j < kBands; ++j) {
        const qm::BankBandSpec b = block.bankBand(cs::kSibilanceBank + cs::kBankBandStride * j);
        EXPECT_EQ(std::memcmp(&b, &d.bands[static_cast<std::size_t>(j)], sizeof b), 0) << j;
    }
    EXPECT_EQ(block[cs::kBankWorking + 1], d.essCutDb);
    EXPECT_EQ(block[cs::kBankWorking + 2], d.vowelCutDb);
    EXPECT_EQ(pass.work, d.take);
    EXPECT_NE(pass.work, t.x);
}

TEST(BankCorrection, ThresholdMovesByTheRuleWithinItsBounds) {
    struct Case {
        float t, err, lower, upper, expected;
    } cases[] = {
        {-20.0f, 1.0f, -30.0f, 0.0f, -21.2f},   // missed by 1 dB: 1.2 dB lower
        {-20.0f, 5.0f, -24.0f, 0.0f, -24.0f},   // never below the lower bound
        {-20.0f, 0.25f, -30.0f, 0.0f, -20.0f},  // within the dead band
        {-20.0f, -1.0f, -30.0f, 0.0f, -20.0f},
        {-20.0f, -2.0f, -30.0f, 0.0f, -18.8f},  // beaten by 2 dB: 0.6 dB per dB higher
        {-20.0f, -10.0f, -30.0f, -16.0f, -16.0f},  // never above the upper bound
    };
    for (const Case& c : cases)
        EXPECT_NEAR(qm::correctedThreshold(c.t, c.err, c.lower, c.upper), c.expected, 1e-5f) << c.t << " " << c.err;
}

// A hand-made trace: one analysis frame per 10 ms window at 48 kHz (hop 480 samples = 120 trace values).
struct WindowFixture {
    qm::TakeAnalysis analysis;
    qm::BankTrace trace;
};
WindowFixture windowFixture(const std::vector<std::pair<FrameClass, float>>& windows) {
    WindowFixture w;
    w.analysis.hopSize = 480;
    w.analysis.fftSize = 960;
    w.trace.traceRate = 12000.0;
    w.trace.count = static_cast<std::int64_t>(windows.size()) * 120;
    w.trace.voiceEnergy.assign(static_cast<std::size_t>(w.trace.count), 1e-4f);
    w.trace.blend.assign(static_cast<std::size_t>(w.trace.count), 0.0f);
    w.trace.bands = 1;
    w.trace.bandEnergy.assign(static_cast<std::size_t>(w.trace.count), 1e-6f);
    // The frame of window i's centre sample 480 i + 240 is frame i (frames start half a hop early).
    for (std::size_t i = 0; i < windows.size(); ++i) {
        w.analysis.frameClasses.push_back(windows[i].first);
        std::fill_n(w.trace.blend.begin() + static_cast<std::ptrdiff_t>(120 * i), 120, windows[i].second);
    }
    return w;
}

TEST(BankWindows, LengthFollowsTheRate) {
    for (const auto& [rate, length] : {std::pair{48000.0, 120u}, std::pair{44100.0, 110u}, std::pair{22050.0, 55u},
                                       std::pair{200.0, 1u}}) {
        qm::BankTrace trace;
        trace.traceRate = rate / 4;
        EXPECT_EQ(qm::classifyBankWindows({}, trace).windowLength, length) << rate;
    }
}

TEST(BankWindows, ClassAndBlendDecideEssAndVowelWindows) {
    const WindowFixture w = windowFixture({{FrameClass::Sibilant, 0.9f},
                                           {FrameClass::Voiced, 0.9f},   // bright voice is an ess too
                                           {FrameClass::Breath, 0.95f},  // never on a breath
                                           {FrameClass::Silent, 0.95f},  // nor in silence
                                           {FrameClass::Sibilant, 0.8f},  // not bright enough
                                           {FrameClass::Voiced, 0.2f},
                                           {FrameClass::Other, 0.2f},  // only voiced frames hold vowels
                                           {FrameClass::Voiced, 0.3f}});
    const qm::BankWindows b = qm::classifyBankWindows(w.analysis, w.trace);
    EXPECT_EQ(b.essWindows, (std::vector<std::uint64_t>{0, 120}));
    EXPECT_EQ(b.vowelWindows, (std::vector<std::uint64_t>{600}));
    // Without classes nothing is classified.
    const qm::BankWindows none = qm::classifyBankWindows({}, w.trace);
    EXPECT_TRUE(none.essWindows.empty() && none.vowelWindows.empty());
}

TEST(BankWindows, TooFewWindowsGiveTheFallbackLevels) {
    for (int count : {19, 20, 21}) {
        std::vector<std::pair<FrameClass, float>> spec(static_cast<std::size_t>(count), {FrameClass::Voiced, 0.1f});
        spec.resize(2 * static_cast<std::size_t>(count), {FrameClass::Sibilant, 0.95f});
        const WindowFixture w = windowFixture(spec);
        const qm::BankWindows b = qm::classifyBankWindows(w.analysis, w.trace);
        ASSERT_EQ(b.vowelWindows.size(), static_cast<std::size_t>(count));
        // Voice energy 1e-4 per trace value over four samples each: -46.02 dB.
        EXPECT_NEAR(b.vowelLevel, count >= 21 ? -46.0206f : 0.0f, 1e-3f) << count;
        const float ess = qm::bandEssLevel(w.trace, b, 0, nullptr);
        if (count < 20) EXPECT_EQ(ess, -99.0f);
        else EXPECT_NEAR(ess, -66.0206f - b.vowelLevel, 1e-3f) << count;
    }
}

TEST(BankGains, ReplaysTheSoftKneeOfTheSetTheBlendPicks) {
    qm::BankTrace tr;
    tr.bands = 1;
    tr.count = 4000;
    tr.traceRate = 12000.0;
    tr.levels.assign(4000, 0.0f);
    tr.blend.assign(4000, 0.0f);
    std::fill(tr.blend.begin() + 2000, tr.blend.end(), 1.0f);
    qm::BankBandSpec band;
    band.threshold1Db = -6.0f;  // tonal: 6 dB over, knee 6, slope 0.6
    band.depth1Db = 2.0f;
    band.threshold2Db = -12.0f;
    band.depth2Db = 10.0f;
    band.slope2 = 0.5f;
    std::vector<float> g;
    qm::bankGains(tr, 0, band, qm::kSibilanceBankDetector, g);
    ASSERT_EQ(g.size(), 4000u);
    const float tonal = qm::DynamicEqBank::setCutDb(0.0f, -6.0f, 2.0f, 0.6f, 6.0f);
    const float sibilant = qm::DynamicEqBank::setCutDb(0.0f, -12.0f, 10.0f, 0.5f, 6.0f);
    ASSERT_GT(tonal, 0.5f);
    ASSERT_GT(sibilant, tonal);
    EXPECT_NEAR(-20.0f * std::log10(g[1999]), tonal, 0.02f);
    EXPECT_NEAR(-20.0f * std::log10(g[3999]), sibilant, 0.02f);
    // The cut attacks in 1.5 ms (18 trace values): 60 values in it is most of the way.
    EXPECT_GT(-20.0f * std::log10(g[60]), 0.9f * tonal);
    EXPECT_LT(-20.0f * std::log10(g[0]), 0.2f * tonal);
}

TEST(DesignBank, PeakMemoryHoldsTwoBandsOfTraceAtATime) {
    // A trace with levels holds 18 bytes a sample (levels and energies of eight bands, blend, voice);
    // one without levels 9.
    const Take t = steadyVowels(48000.0, 256, 256, 1024);
    const std::size_t n = t.x.size();
    const std::vector<qm::BankBandSpec> defaults = defaultBands(t.rate);
    for (bool levelsOff : {false, true}) {
        test::AllocCounter counter;
        const qm::BankTrace tr = qm::bankTrace(t.x.data(), static_cast<std::int64_t>(n), defaults.data(), kBands,
                                               qm::kSibilanceBankDetector, levelsOff, t.rate);
        EXPECT_EQ(tr.hasLevels(), !levelsOff);
        EXPECT_NEAR(static_cast<double>(counter.peakBytes()) / static_cast<double>(n), levelsOff ? 9.0 : 18.0, 0.1);
    }

    // The design traces two bands at a time for its searches (levels and energies of two bands and the
    // blend: 5 bytes a sample) and keeps no take-long gain; the renders keep no copy of the take and
    // trace the bands as they go. With one band's level lists and the voiced
    // positions beside the searches' trace (up to 1 byte a sample on this all-voiced take) the peak
    // stays under 6.5 bytes a sample, where a full trace alone holds 18.
    Designed d;
    d.bands = defaults;
    d.take = t.x;
    d.windows = qm::traceVoiceBand(t.analysis, t.x.data(), static_cast<std::int64_t>(n), t.rate);
    std::size_t peak = 0;
    {
        test::AllocCounter counter;
        qm::designBank(t.analysis, d.take, 480, d.bands.data(), kBands, qm::kSibilanceBankDetector,
                       qm::bankTargetsRow(1), t.rate, d.vowelCutDb, d.essCutDb, d.windows, &d.stats);
        peak = counter.peakBytes();
    }
    ASSERT_GT(d.bands[1].depth1Db, 0.0f);
    ASSERT_GE(d.stats.renders, 1);
    EXPECT_GT(peak, 5 * n);
    EXPECT_LT(peak, 6.5 * static_cast<double>(n));
}

}  // namespace
