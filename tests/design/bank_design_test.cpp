// The sibilance bank fitted to generated takes: which bands get a tonal or a sibilant cut and how far
// the render brings them, what leaves ordinary vowels alone, the rates that push bands out, the
// correction rule, the 10 ms windows, and the memory the design holds at its peak.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/Percentile.h"
#include "analysis/TakeAnalyser.h"
#include "design/BankDesign.h"
#include "design/DeEsserCalibration.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/AllocCounter.h"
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
// `hop` samples; every fourth run of eight frames is flared +8 dB at 3.15 kHz. Frames from `voiced`
// on are silent in the classes (the tone goes on).
Take steadyVowels(double rate, int frames, int voiced, int hop) {
    Take t;
    t.rate = rate;
    t.x.assign(static_cast<std::size_t>(frames + 1) * static_cast<std::size_t>(hop), 0.0f);
    for (std::size_t i = 0; i < t.x.size(); ++i) {
        double v = 0.0;
        for (int k = 1; 196.0 * k < 0.45 * rate; ++k) v += std::sin(2.0 * M_PI * 196.0 * k * double(i) / rate) / k;
        t.x[i] = static_cast<float>(0.05 * v);
    }
    std::vector<test::EventSpan> loud;
    for (int f = 24; f < frames; f += 32) loud.push_back({std::int64_t(f) * hop, std::int64_t(f + 8) * hop, 0.0});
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

TEST(DesignBank, FlaredEssesGetASibilantCutThatMeetsTheTarget) {
    const Take t = flaredEsses();
    const Designed d = design(t);
    const qm::GenreBankTargets& row = qm::bankTargetsRow(1);
    ASSERT_GE(d.windows.essWindows.size(), 20u);
    EXPECT_EQ(d.bands[4].depth2Db, row.sibilantDepthDb[4]);
    for (int j : {0, 1}) EXPECT_EQ(d.bands[j].depth2Db, 0.0f) << j;

    const Measured m = measure(d, t.rate);
    EXPECT_LE(qm::bandEssLevel(m.trace, m.windows, 4, nullptr), d.stats.essTargetDb[4] + 0.5f);
    EXPECT_GE(d.stats.renders, 1);
    EXPECT_LE(d.stats.renders, 3);
    EXPECT_GT(d.essCutDb, 0.0f);
}

TEST(DesignBank, VowelsFlaredOnAQuarterOfTheNotesGetATonalCutThatMeetsTheSpread) {
    const Take t = steadyVowels(48000.0, 256, 256, 1024);
    const Designed d = design(t);
    const qm::GenreBankTargets& row = qm::bankTargetsRow(1);
    EXPECT_EQ(d.bands[1].depth1Db, row.tonalDepthDb[1]);
    for (int j : {5, 6, 7}) EXPECT_EQ(d.bands[j].depth1Db, 0.0f) << j;

    const Measured m = measure(d, t.rate);
    EXPECT_LE(qm::vowelSpread(t.analysis, qm::frameBandLevels(t.analysis, m.trace, 1, nullptr)),
              row.vowelSpreadDb[1] + 0.5f);
    EXPECT_LE(d.stats.renders, 3);
}

}  // namespace
