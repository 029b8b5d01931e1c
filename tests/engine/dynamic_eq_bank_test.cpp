// The dynamic EQ bank: the cut each band settles at against the level its detector reports, the
// tonal/sibilant blend, the band design and when it is redone, and how the bank stops: by depth 0
// (its cuts run out with their release) or by band count 0 (at once).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <tuple>
#include <vector>

#include "engine/DynamicEqBank.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/BrightnessDetector.h"
#include "rack/dsp/Envelope.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

using test::kRate;

qm::BankBandSpec bandAt(float hz, float q, float threshold1Db, float depth1Db, float slope1, float threshold2Db = 40.0f,
                        float depth2Db = 0.0f, float slope2 = 0.8f) {
    return {hz, q, threshold1Db, depth1Db, slope1, threshold2Db, depth2Db, slope2};
}

void runMono(qm::DynamicEqBank& b, std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX,
             int block = 256) {
    to = std::min(to, x.size());
    for (std::size_t pos = from; pos < to; pos += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), to - pos));
        b.process({x.data() + pos, x.data() + pos}, n);
    }
}

// A 3 kHz band tone over a 1 kHz reference tone, both repeating every 4800 frames (10 Hz bins).
std::vector<float> twoTone(std::size_t frames, double bandAmplitude) {
    auto x = test::sine(1000.0, kRate, frames, 0.3);
    const auto b = test::sine(3000.0, kRate, frames, bandAmplitude);
    for (std::size_t i = 0; i < frames; ++i) x[i] += b[i];
    return x;
}

TEST(DynamicEqBank, BandCountIsHeldToEightAndZeroPassesBitExact) {
    qm::DynamicEqBank b;
    b.prepare(2, qm::kSibilanceBankDetector, kRate);
    qm::BankBandSpec bands[12];
    for (auto& band : bands) band = bandAt(3000.0f, 2.0f, -60.0f, 6.0f, 1.0f);
    b.setBands(bands, 12, 1.0f, 1.0f, 0.0f);
    EXPECT_EQ(b.bandCount(), 8);
    EXPECT_TRUE(b.active());

    b.setBands(bands, -1, 1.0f, 1.0f, 0.0f);
    EXPECT_EQ(b.bandCount(), 0);
    auto l = twoTone(4800, 0.3), r = test::pinkNoise(4800, 0.2, 4);
    const auto inL = l, inR = r;
    b.process({l.data(), r.data()}, 4800);
    EXPECT_EQ(l, inL);
    EXPECT_EQ(r, inR);
    EXPECT_EQ(b.meanReductionDb(), 0.0f);
    EXPECT_EQ(b.takePeakReductionDb(), 0.0f);
}

// On a steady two-tone signal the cut of a 3 kHz band settles at the static curve of the level its
// detector reports, and the 3 kHz tone comes down by that cut (the cut band-pass is 1 at its
// centre, so y = (1 + u) x there); across the knee, on the line and at the depth.
TEST(DynamicEqBank, SettledCutFollowsTheStaticCurveAtTheDetectedLevel) {
    const std::size_t frames = 96000, window = 4800, from = frames - 2 * window;
    const auto x = twoTone(frames, 0.2);

    // The band's level as the detector reports it, averaged over the measured stretch.
    const qm::BankBandSpec probe = bandAt(3000.0f, 2.0f, 40.0f, 0.0f, 0.5f);
    qm::DynamicEqBank detector;
    detector.prepare(1, qm::kHighBankDetector, kRate);
    detector.setBands(&probe, 1, 1.0f, 1.0f, 0.0f);
    double sum = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        float level, blend;
        detector.detect(&level, blend, nullptr, x[i]);
        if (i >= from) sum += level;
        ASSERT_EQ(blend, 0.0f) << "the high bank never blends";
    }
    const float levelDb = static_cast<float>(sum / double(frames - from));

    constexpr float kSlope = 0.5f, kKnee = 6.0f;
    for (const float overDb : {-3.0f, -1.0f, 0.0f, 3.0f, 10.0f, 40.0f}) {
        SCOPED_TRACE(testing::Message() << "level " << overDb << " dB over the threshold");
        const float thresholdDb = levelDb - overDb, depthDb = 8.0f;
        const qm::BankBandSpec band = bandAt(3000.0f, 2.0f, thresholdDb, depthDb, kSlope);
        qm::DynamicEqBank b;
        b.prepare(1, qm::kHighBankDetector, kRate);
        b.setBands(&band, 1, 1.0f, 1.0f, 0.0f);
        auto y = x;
        runMono(b, y);
        const float want = qm::DynamicEqBank::setCutDb(levelDb, thresholdDb, depthDb, kSlope, kKnee);
        EXPECT_NEAR(b.cutDb(0), want, 0.2f);
        const double dropDb = 20.0 * std::log10(std::abs(test::dftAt(y.data() + from, 2 * window, 3000.0, kRate)) /
                                                std::abs(test::dftAt(x.data() + from, 2 * window, 3000.0, kRate)));
        EXPECT_NEAR(dropDb, -b.cutDb(0), 0.1);
    }
}

// With the crossfade on (sibilance record) an ess uses the sibilant set and a vowel the tonal set;
// with it off (high record) only the tonal set ever acts. Both sets are far over their thresholds,
// so each cuts its full depth: 3 dB tonal, 9 dB sibilant.
TEST(DynamicEqBank, BlendPicksTheSetByBrightness) {
    struct Case {
        const char* name;
        const qm::BankDetectorSettings* record;
        bool ess;
        float blend, cutDb;
    };
    const Case cases[] = {
        {"sibilance bank, ess", &qm::kSibilanceBankDetector, true, 1.0f, 9.0f},
        {"sibilance bank, vowel", &qm::kSibilanceBankDetector, false, 0.0f, 3.0f},
        {"high bank, ess", &qm::kHighBankDetector, true, 0.0f, 3.0f},
        {"high bank, vowel", &qm::kHighBankDetector, false, 0.0f, 3.0f},
    };
    const std::size_t frames = 24000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qm::BankBandSpec band = bandAt(7000.0f, 2.0f, -100.0f, 3.0f, 1.0f, -100.0f, 9.0f, 1.0f);
        qm::DynamicEqBank b;
        b.prepare(1, *c.record, kRate);
        b.setBands(&band, 1, 1.0f, 1.0f, 0.0f);
        auto x = c.ess ? test::periodicBandNoise(5000.0, 9000.0, kRate, 2400, frames, 0.2, 8)
                       : test::sine(300.0, kRate, frames, 0.5);
        runMono(b, x);
        EXPECT_NEAR(b.cutDb(0), c.cutDb, 1e-3f);
        float level, blend;
        b.detect(&level, blend, nullptr, x.back());
        EXPECT_EQ(blend, c.blend);
    }
}

// Scales, offset and the active flag: a scale of 0 or a negative product gives depth 0, and a bank
// whose depths are all 0 is inactive.
TEST(DynamicEqBank, SetBandsScalesDepthsAndOffsetsTheSibilantThreshold) {
    qm::DynamicEqBank b;
    b.prepare(1, qm::kSibilanceBankDetector, kRate);
    const qm::BankBandSpec in = bandAt(5000.0f, 3.0f, -10.0f, 4.0f, 0.6f, -12.0f, 6.0f, 0.8f);
    b.setBands(&in, 1, 0.5f, 1.5f, 2.5f);
    EXPECT_EQ(b.band(0).depth1Db, 2.0f);
    EXPECT_EQ(b.band(0).depth2Db, 9.0f);
    EXPECT_EQ(b.band(0).threshold2Db, -9.5f);
    EXPECT_EQ(b.band(0).threshold1Db, -10.0f);
    EXPECT_TRUE(b.active());
    b.setBands(&in, 1, 0.0f, -1.0f, 0.0f);
    EXPECT_EQ(b.band(0).depth1Db, 0.0f);
    EXPECT_EQ(b.band(0).depth2Db, 0.0f);
    EXPECT_FALSE(b.active());
}

// f is held to 20 Hz .. 0.45 rate and Q to at least 0.3; the detector band-pass has twice the Q.
TEST(DynamicEqBank, BandsAreDesignedWithinTheirLimits) {
    struct Case {
        float hz, q;
        double rate, wantHz;
        float wantQ;
    };
    for (const Case c : {Case{10.0f, 2.0f, 48000.0, 20.0, 2.0}, Case{30000.0f, 2.0f, 48000.0, 21600.0, 2.0},
                         Case{12000.0f, 1.4f, 22050.0, 9922.5, 1.4}, Case{1000.0f, 0.1f, 48000.0, 1000.0, 0.3f},
                         Case{1000.0f, 3.0f, 44100.0, 1000.0, 3.0}}) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, Q " << c.q << " at " << c.rate);
        qm::DynamicEqBank b;
        b.prepare(1, qm::kSibilanceBankDetector, c.rate);
        const qm::BankBandSpec band = bandAt(c.hz, c.q, 0.0f, 3.0f, 1.0f);
        b.setBands(&band, 1, 1.0f, 1.0f, 0.0f);
        const auto cut = qm::designCookbookBiquad(qm::kBiquadBandPass, c.rate, c.wantHz, c.wantQ, 0.0);
        const auto det = qm::designCookbookBiquad(qm::kBiquadBandPass, c.rate, c.wantHz, 2.0 * c.wantQ, 0.0);
        for (const auto& [got, want] : {std::pair{b.cutFilter(0), cut}, {b.detectorFilter(0), det}}) {
            EXPECT_DOUBLE_EQ(got.b0, want.b0);
            EXPECT_DOUBLE_EQ(got.b2, want.b2);
            EXPECT_DOUBLE_EQ(got.a1, want.a1);
            EXPECT_DOUBLE_EQ(got.a2, want.a2);
        }
    }
}

// A repeated setBands costs no design unless a band really moves (0.01 Hz, 1e-4 in Q); a prepare at
// another rate redesigns every band at the next setBands even with the same frequency and Q.
TEST(DynamicEqBank, RedesignsOnlyWhenABandMovesOrAfterAPrepare) {
    qm::DynamicEqBank b;
    b.prepare(1, qm::kSibilanceBankDetector, kRate);
    qm::BankBandSpec band = bandAt(3000.0f, 2.0f, 0.0f, 3.0f, 1.0f);
    b.setBands(&band, 1, 1.0f, 1.0f, 0.0f);
    const qm::BiquadCoeffs first = b.cutFilter(0);
    auto designedAt = [&](float hz, float q) {
        band.frequencyHz = hz;
        band.q = q;
        b.setBands(&band, 1, 1.0f, 1.0f, 0.0f);
        return b.cutFilter(0).a1 != first.a1 || b.cutFilter(0).b0 != first.b0;
    };
    EXPECT_FALSE(designedAt(3000.005f, 2.0f));
    EXPECT_FALSE(designedAt(3000.0f, 2.00005f));
    EXPECT_TRUE(designedAt(3000.02f, 2.0f));
    EXPECT_TRUE(designedAt(3000.0f, 2.0003f));

    b.setBands(&band, 1, 1.0f, 1.0f, 0.0f);
    const qm::BiquadCoeffs at48k = b.cutFilter(0);
    b.prepare(1, qm::kSibilanceBankDetector, 44100.0);
    b.setBands(&band, 1, 1.0f, 1.0f, 0.0f);
    const auto want = qm::designCookbookBiquad(qm::kBiquadBandPass, 44100.0, band.frequencyHz, band.q, 0.0);
    EXPECT_NE(b.cutFilter(0).a1, at48k.a1);
    EXPECT_DOUBLE_EQ(b.cutFilter(0).a1, want.a1);
}

// Depth 0 does not cut a cut short: the inactive bank keeps filtering while its cut runs out with
// the release, and once every cut is at most 1e-4 dB it passes bit-exact without filtering.
TEST(DynamicEqBank, DepthZeroLetsTheCutRunOutThenPassesBitExact) {
    qm::DynamicEqBank b;
    b.prepare(1, qm::kHighBankDetector, kRate);
    qm::BankBandSpec band = bandAt(3000.0f, 2.0f, -40.0f, 6.0f, 1.0f);
    b.setBands(&band, 1, 1.0f, 1.0f, 0.0f);
    auto x = twoTone(144000, 0.2);
    runMono(b, x, 0, 24000);
    const float cut = b.cutDb(0);
    ASSERT_NEAR(cut, 6.0f, 1e-3f);

    band.depth1Db = 0.0f;
    b.setBands(&band, 1, 1.0f, 1.0f, 0.0f);
    ASSERT_FALSE(b.active());
    const auto before = x;
    runMono(b, x, 24000, 24256);
    EXPECT_NE(std::vector<float>(x.begin() + 24000, x.begin() + 24256),
              std::vector<float>(before.begin() + 24000, before.begin() + 24256));
    // 256 steps of the 90 ms release.
    const double release = 1.0 - std::exp(-1.0 / (kRate * 0.090));
    EXPECT_NEAR(b.cutDb(0), cut * std::pow(1.0 - release, 256.0), 1e-3);
    EXPECT_GT(b.meanReductionDb(), 0.0f);

    std::size_t pos = 24256;
    while (b.cutDb(0) > 1e-4f && pos < x.size()) {
        runMono(b, x, pos, pos + 256);
        pos += 256;
    }
    ASSERT_LT(pos, std::size_t{96000}) << "6 dB run out to 1e-4 dB in about 1 s";
    const auto resting = x;
    runMono(b, x, pos);
    EXPECT_EQ(x, resting);
    EXPECT_EQ(b.meanReductionDb(), 0.0f);
}

// Count 0 stops the bank at once and freezes its cuts; a count that comes back resumes from them.
TEST(DynamicEqBank, CountZeroStopsAtOnceAndACountBackResumes) {
    qm::DynamicEqBank b;
    b.prepare(1, qm::kHighBankDetector, kRate);
    const qm::BankBandSpec band = bandAt(3000.0f, 2.0f, -40.0f, 6.0f, 1.0f);
    b.setBands(&band, 1, 1.0f, 1.0f, 0.0f);
    auto x = twoTone(48000, 0.2);
    runMono(b, x, 0, 24000);
    const float cut = b.cutDb(0);
    ASSERT_GT(cut, 5.9f);

    b.setBands(&band, 0, 1.0f, 1.0f, 0.0f);
    const auto before = x;
    runMono(b, x, 24000, 36000);
    EXPECT_EQ(x, before);
    EXPECT_EQ(b.cutDb(0), cut);

    b.setBands(&band, 1, 1.0f, 1.0f, 0.0f);
    runMono(b, x, 36000, 36001);
    EXPECT_NEAR(b.cutDb(0), cut, 0.05f) << "resumed from the frozen cut, not from 0";
}

// Offline renders: fixed bands leave the idle bands' detectors unrun, and a render that records its
// reference level and blend lets a later render of the same input replay them. Neither may change
// the render, its cuts or its read-outs by a bit, with idle bands before, between and after cutting ones.
TEST(DynamicEqBank, FixedAndReplayedRendersAreTheSameBitForBit) {
    const qm::BankBandSpec bands[5] = {bandAt(700.0f, 1.0f, 40.0f, 0.0f, 0.6f),
                                       bandAt(1500.0f, 2.0f, -12.0f, 4.0f, 0.6f, -8.0f, 6.0f, 0.8f),
                                       bandAt(3000.0f, 2.0f, 40.0f, 0.0f, 0.6f),
                                       bandAt(6000.0f, 2.0f, 40.0f, 0.0f, 0.6f, -10.0f, 8.0f, 0.9f),
                                       bandAt(9000.0f, 2.0f, 40.0f, 0.0f, 0.6f)};
    auto input = test::pinkNoise(24000, 0.1, 5);
    const auto burst = test::periodicBandNoise(4000.0, 9000.0, kRate, 4800, input.size(), 0.3, 6);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] += (i / 3000) % 2 ? burst[i] : 0.0f;
    const auto frames = static_cast<std::int64_t>(input.size());
    std::vector<float> referenceDb(input.size()), blend(input.size());

    struct Render {
        std::vector<float> out;
        std::vector<float> trace;  // mean cut and every band's cut after each block
    };
    const auto render = [&](int mode) {  // 0 plain, 1 fixed and recording, 2 fixed and replaying
        qm::DynamicEqBank b;
        b.prepare(1, qm::kSibilanceBankDetector, kRate);
        b.setBands(bands, 5, 1.0f, 1.0f, 0.0f);
        if (mode > 0) {
            b.setFixedBands(true);
            b.shareDetector(referenceDb.data(), blend.data(), frames, mode == 2);
        }
        Render r{input, {}};
        for (std::size_t pos = 0; pos < r.out.size(); pos += 240) {
            b.process({r.out.data() + pos, r.out.data() + pos}, 240);
            r.trace.push_back(b.meanReductionDb());
            for (int j = 0; j < 5; ++j) r.trace.push_back(b.cutDb(j));
        }
        r.trace.push_back(b.takePeakReductionDb());
        return r;
    };
    const Render plain = render(0), recording = render(1), replaying = render(2);
    EXPECT_GT(plain.trace.back(), 1.0f) << "the cutting bands cut";
    for (const Render* r : {&recording, &replaying}) {
        ASSERT_EQ(r->trace, plain.trace);
        for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(r->out[i], plain.out[i]) << i;
    }
}

// A muted render moves the detectors and cut states on as the plain render (the same cuts, bit for
// bit) but leaves its blocks as they came; unmuted again, its cut filters start from rest and the output
// meets the plain render's within 10 ms. Five bands (the vector wavefront) and one (the plain steps).
TEST(DynamicEqBank, AMutedStretchKeepsTheCutsAndLeavesTheTakeAsItCame) {
    const qm::BankBandSpec bands[5] = {bandAt(2500.0f, 3.0f, -14.0f, 2.0f, 0.6f),
                                       bandAt(4000.0f, 3.0f, 40.0f, 0.0f, 0.6f, -12.0f, 4.0f, 0.6f),
                                       bandAt(5000.0f, 3.0f, -12.0f, 2.0f, 0.6f, -10.0f, 6.0f, 0.6f),
                                       bandAt(8000.0f, 3.0f, 40.0f, 0.0f, 0.6f, -10.0f, 8.0f, 0.6f),
                                       bandAt(12500.0f, 1.4f, 40.0f, 0.0f, 0.6f, -14.0f, 10.0f, 0.6f)};
    auto input = test::pinkNoise(48000, 0.1, 7);
    const auto burst = test::periodicBandNoise(4000.0, 12000.0, kRate, 4800, input.size(), 0.3, 8);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] += (i / 2400) % 2 ? burst[i] : 0.0f;
    constexpr int kBlock = 480;
    constexpr std::size_t kMutedFrom = 10, kMutedTo = 60;  // blocks
    for (const int count : {5, 1}) {
        SCOPED_TRACE(count);
        const auto render = [&](bool muting, std::vector<float>& trace) {
            qm::DynamicEqBank b;
            b.prepare(1, qm::kSibilanceBankDetector, kRate);
            b.setBands(count == 5 ? bands : bands + 2, count, 1.0f, 1.0f, 0.0f);
            b.setFixedBands(true);
            std::vector<float> out = input;
            for (std::size_t k = 0; k * kBlock < out.size(); ++k) {
                if (muting) b.setAudioMuted(k >= kMutedFrom && k < kMutedTo);
                b.process({out.data() + k * kBlock, out.data() + k * kBlock}, kBlock);
                trace.push_back(b.meanReductionDb());
                for (int j = 0; j < count; ++j) trace.push_back(b.cutDb(j));
            }
            trace.push_back(b.takePeakReductionDb());
            return out;
        };
        std::vector<float> plainTrace, mutedTrace;
        const std::vector<float> plain = render(false, plainTrace), muted = render(true, mutedTrace);
        EXPECT_GT(plainTrace.back(), 1.0f) << "the bands cut";
        ASSERT_EQ(mutedTrace, plainTrace);
        double diff = 0.0, energy = 0.0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            const std::size_t k = i / kBlock;
            if (k < kMutedFrom) ASSERT_EQ(muted[i], plain[i]) << i;
            else if (k < kMutedTo) ASSERT_EQ(muted[i], input[i]) << i;
            else if (i >= kMutedTo * kBlock + kBlock) {
                diff += (muted[i] - plain[i]) * static_cast<double>(muted[i] - plain[i]);
                energy += plain[i] * static_cast<double>(plain[i]);
            }
        }
        EXPECT_LT(10.0 * std::log10(diff / energy + 1e-30), -100.0) << "settled after unmuting";
        EXPECT_NE(muted[kMutedTo * kBlock + 1], plain[kMutedTo * kBlock + 1]) << "the filters started from rest";
    }
}

// A band without depth whose cut is at rest skips its cut steps and takes the gain of no cut; it must
// filter as a band whose depth never reaches: one whose wanted cut is always 0. In blocks of odd
// lengths, and also once a cut that was switched off has run out to rest in the middle of a render.
TEST(DynamicEqBank, AnIdleBandAtRestFiltersAsABandThatNeverCuts) {
    const qm::BankBandSpec cutting = bandAt(3000.0f, 2.0f, -40.0f, 6.0f, 1.0f);
    const qm::BankBandSpec idle = bandAt(1500.0f, 2.0f, 40.0f, 0.0f, 0.6f);
    qm::BankBandSpec unreached = idle;
    unreached.threshold1Db = 300.0f;
    unreached.depth1Db = 3.0f;
    const auto input = twoTone(96000, 0.2);
    // Bands: idle or unreached, cutting, idle or unreached, and one unreached band that keeps the
    // bank active; from frame 12000 on the cutting band becomes idle (or unreached) too and its cut
    // runs out, to rest about a second later.
    const auto render = [&](const qm::BankBandSpec& quiet, bool fixed) {
        qm::DynamicEqBank b;
        b.prepare(1, qm::kSibilanceBankDetector, kRate);
        qm::BankBandSpec bands[4] = {quiet, cutting, quiet, unreached};
        bands[3].frequencyHz = 6000.0f;
        b.setBands(bands, 4, 1.0f, 1.0f, 0.0f);
        b.setFixedBands(fixed);
        std::vector<float> x = input, trace;
        std::size_t pos = 0;
        bool switched = false;
        for (int block : {1, 7, 63, 64, 65, 480}) {
            for (int i = 0; i < 20 && pos < x.size(); ++i) {
                if (pos >= 12000 && !switched) {
                    switched = true;
                    bands[1] = quiet;
                    bands[1].frequencyHz = cutting.frequencyHz;
                    bands[1].q = cutting.q;
                    b.setBands(bands, 4, 1.0f, 1.0f, 0.0f);
                }
                const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), x.size() - pos));
                b.process({x.data() + pos, x.data() + pos}, n);
                pos += static_cast<std::size_t>(n);
                trace.push_back(b.meanReductionDb());
                for (int j = 0; j < 4; ++j) trace.push_back(b.cutDb(j));
            }
        }
        runMono(b, x, pos);
        trace.push_back(b.cutDb(1));
        return std::pair{x, trace};
    };
    for (bool fixed : {false, true}) {
        const auto [idleOut, idleTrace] = render(idle, fixed);
        const auto [unreachedOut, unreachedTrace] = render(unreached, fixed);
        ASSERT_EQ(idleTrace, unreachedTrace) << fixed;
        EXPECT_EQ(idleTrace.back(), 0.0f) << "the switched-off cut ran out to rest";
        for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(idleOut[i], unreachedOut[i]) << fixed << " " << i;
        EXPECT_NE(idleOut, input) << "the bands filter";
    }
}

// The designer's trace detects a piece of the take at a time; every level and blend must be the one
// the detector gives sample by sample, whatever the piece length, also where the reference levels are
// recorded and replayed for other bands.
TEST(DynamicEqBank, DetectingFramesInPiecesGivesWhatEachSampleGives) {
    std::vector<float> input = test::speech("Six sharp scissors sliced the silk sheets.", 48000);
    if (input.empty()) input = test::moduleInput(1, kRate, 3)[0];
    input.resize(std::min<std::size_t>(input.size(), 40000));
    qm::BankBandSpec bands[qm::DynamicEqBank::kMaxBands];
    for (int j = 0; j < qm::DynamicEqBank::kMaxBands; ++j)
        bands[j] = bandAt(2000.0f * std::pow(1.3f, float(j)), 1.5f + 0.2f * float(j), -20.0f, 0.0f, 0.6f);
    for (const auto* record : {&qm::kSibilanceBankDetector, &qm::kHighBankDetector}) {
        for (const int count : {8, 5, 3, 2}) {
            SCOPED_TRACE(testing::Message() << count << " bands, crossfade " << record->crossfade);
            // `quarters` forms only the levels after every fourth sample of each call; `recording` does the
            // same and records the reference levels it used, which `replaying` (other bands) and `others`
            // (the same other bands, detecting all) must turn into the same levels.
            qm::DynamicEqBank pieces, samples, quarters, recording, replaying, others;
            for (qm::DynamicEqBank* b : {&pieces, &samples, &quarters, &recording}) {
                b->prepare(1, *record, kRate);
                b->setBands(bands, count, 1.0f, 1.0f, 0.0f);
            }
            for (qm::DynamicEqBank* b : {&replaying, &others}) {
                b->prepare(1, *record, kRate);
                b->setBands(bands + (8 - count), count, 1.0f, 1.0f, 0.0f);
            }
            constexpr std::size_t kPieces[] = {1, 37, 64, 300, 4};
            constexpr std::size_t kMost = 300;
            std::vector<float> levels(qm::DynamicEqBank::kMaxBands * kMost), blend(kMost);
            std::vector<float> quarterLevels(levels.size()), quarterBlend(kMost);
            std::vector<float> recordedLevels(levels.size()), replayedLevels(levels.size()), otherLevels(levels.size());
            std::vector<float> recordedBlend(kMost), unused(kMost);
            std::vector<float> reference(input.size());
            std::size_t pos = 0, kept = 0;
            for (std::size_t p = 0; pos < input.size(); ++p) {
                const std::size_t n = std::min(kPieces[p % 5], input.size() - pos);
                pieces.detectFrames(input.data() + pos, static_cast<int>(n), levels.data(), kMost, blend.data());
                quarters.detectFrames(input.data() + pos, static_cast<int>(n), quarterLevels.data(), kMost,
                                      quarterBlend.data(), 4);
                recording.detectFramesSharing(input.data() + pos, static_cast<int>(n), recordedLevels.data(), kMost,
                                              recordedBlend.data(), 4, reference.data() + kept, false);
                replaying.detectFramesSharing(input.data() + pos, static_cast<int>(n), replayedLevels.data(), kMost,
                                              unused.data(), 4, reference.data() + kept, true);
                others.detectFrames(input.data() + pos, static_cast<int>(n), otherLevels.data(), kMost, unused.data(), 4);
                kept += n / 4;
                for (int j = 0; j < count; ++j)
                    for (std::size_t i = 0; i < n / 4; ++i) {
                        const std::size_t at = static_cast<std::size_t>(j) * kMost + i;
                        ASSERT_EQ(recordedLevels[at], quarterLevels[at]) << "band " << j << ", frame " << pos + 4 * i + 3;
                        ASSERT_EQ(replayedLevels[at], otherLevels[at]) << "band " << j << ", frame " << pos + 4 * i + 3;
                    }
                for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(recordedBlend[k], quarterBlend[k]);
                for (std::size_t k = 0; k < n; ++k) {
                    float want[qm::DynamicEqBank::kMaxBands], wantBlend = 0.0f;
                    samples.detect(want, wantBlend, nullptr, input[pos + k]);
                    ASSERT_EQ(blend[k], wantBlend) << "frame " << pos + k;
                    ASSERT_EQ(quarterBlend[k], wantBlend) << "frame " << pos + k;
                    for (int j = 0; j < count; ++j) {
                        const auto at = static_cast<std::size_t>(j) * kMost;
                        ASSERT_EQ(levels[at + k], want[j]) << "band " << j << ", frame " << pos + k;
                        if (k % 4 == 3) {
                            ASSERT_EQ(quarterLevels[at + k / 4], want[j]) << "band " << j << ", frame " << pos + k;
                        }
                    }
                }
                pos += n;
            }
        }
    }
}

// Long calls run the cut filters of all bands together and short ones band after band; the output and
// the cut read-outs must be the same bits either way, for any band
// count, one or two channels, and with near-limit, infinite and NaN samples among speech.
TEST(DynamicEqBank, LongAndShortCallsFilterAlikeBitForBit) {
    std::vector<float> speech = test::speech("Six sharp scissors sliced the silk sheets.", 48000);
    if (speech.empty()) speech = test::moduleInput(1, kRate, 3)[0];
    speech.resize(std::min<std::size_t>(speech.size(), 30000));
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] *= 2.0f;  // loud enough to cut hard
    speech[9001] = 3e38f;
    speech[9002] = -3e38f;
    speech[15000] = std::numeric_limits<float>::infinity();
    speech[21000] = std::numeric_limits<float>::quiet_NaN();
    qm::BankBandSpec bands[qm::DynamicEqBank::kMaxBands];
    for (int j = 0; j < qm::DynamicEqBank::kMaxBands; ++j)
        bands[j] = bandAt(2000.0f * std::pow(1.25f, float(j)), 1.5f + 0.3f * float(j), -24.0f + float(j), 6.0f, 0.7f,
                          -20.0f, 9.0f, 0.9f);
    bands[2].depth1Db = bands[2].depth2Db = 0.0f;  // one idle band among cutting ones
    const std::vector<int> oneAtATime = {1};
    const std::vector<int> mixed = {480, 31, 33, 1000, 64, 7, 8192, 97};
    for (const int count : {2, 3, 4, 5, 8}) {
        for (const int channels : {1, 2}) {
            SCOPED_TRACE(testing::Message() << count << " bands, " << channels << " channel(s)");
            const auto render = [&](const std::vector<int>& blocks) {
                qm::DynamicEqBank b;
                b.prepare(channels, qm::kSibilanceBankDetector, kRate);
                b.setBands(bands, count, 1.0f, 1.0f, 0.0f);
                std::vector<float> left = speech, right = speech, trace;
                // After each frame every band's cut state (one frame per call), or each call's mean cut.
                std::vector<float> states, means;
                for (std::size_t i = 0; i < right.size(); ++i) right[i] *= i % 3 == 0 ? 0.5f : -0.7f;
                std::size_t pos = 0;
                for (std::size_t c = 0; pos < left.size(); ++c) {
                    const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(blocks[c % blocks.size()]),
                                                                         left.size() - pos));
                    b.process({left.data() + pos, channels == 2 ? right.data() + pos : left.data() + pos}, n);
                    pos += static_cast<std::size_t>(n);
                    means.push_back(b.meanReductionDb());
                    for (int j = 0; j < count && n == 1; ++j) states.push_back(b.cutDb(j));
                }
                for (int j = 0; j < count; ++j) trace.push_back(b.cutDb(j));
                trace.push_back(b.takePeakReductionDb());
                left.insert(left.end(), right.begin(), right.end());
                return std::tuple{left, trace, states, means};
            };
            const auto [plain, plainTrace, plainStates, plainMeans] = render(oneAtATime);
            const auto [long_, longTrace, longStates, longMeans] = render(mixed);
            // Each long call's mean: the states summed in double frame after frame, band after band,
            // over calls whose sums stay small and ones that grow large.
            std::size_t frame = 0;
            double largest = 0.0;
            for (std::size_t c = 0; c < longMeans.size(); ++c) {
                const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(mixed[c % mixed.size()]),
                                                            speech.size() - frame);
                double sum = 0.0;
                for (std::size_t k = frame; k < frame + n; ++k)
                    for (int j = 0; j < count; ++j) sum += plainStates[k * static_cast<std::size_t>(count) + static_cast<std::size_t>(j)];
                largest = std::max(largest, sum);
                const float mean = static_cast<float>(sum / (double(count) * double(n)));
                ASSERT_EQ(std::memcmp(&mean, &longMeans[c], sizeof mean), 0) << "call " << c << ": " << mean << " against "
                                                                             << longMeans[c];
                frame += n;
            }
            EXPECT_GT(largest, 1e4) << "a call's sum grows past where any order adds exactly";
            EXPECT_GT(plainTrace.back(), 3.0f) << "the bands cut";
            EXPECT_EQ(plainTrace, longTrace);
            for (std::size_t i = 0; i < plain.size(); ++i)
                ASSERT_EQ(std::memcmp(&plain[i], &long_[i], sizeof(float)), 0) << "frame " << i << ": " << plain[i]
                                                                                << " against " << long_[i];
        }
    }
}

// The cut states of long calls against the formula on the bank's own detector, frame by frame, bit for
// bit: bands whose thresholds lie far above the levels, near them, and under them, hard and soft knees,
// both sets blended, so that frames the bank judges to want no cut without their levels are checked
// against the levels themselves. Each call's mean and largest state come out as the frame-by-frame
// sums and maxima give them, however many bands follow a cut side by side.
TEST(DynamicEqBank, CutStatesFollowTheCurveOfTheDetectedLevelsBitForBit) {
    std::vector<float> speech = test::speech("Six sharp scissors sliced the silk sheets.", 48000);
    if (speech.empty()) speech = test::moduleInput(1, kRate, 3)[0];
    speech.resize(std::min<std::size_t>(speech.size(), 24000));
    qm::BankBandSpec bands[qm::DynamicEqBank::kMaxBands];
    const float thresholds[qm::DynamicEqBank::kMaxBands] = {40.0f, -3.0f, -8.0f, -12.0f, 0.5f, -20.0f, 15.0f, -6.0f};
    for (int j = 0; j < qm::DynamicEqBank::kMaxBands; ++j)
        bands[j] = bandAt(1500.0f * std::pow(1.3f, float(j)), 2.0f, thresholds[j], 6.0f, 0.7f, thresholds[j] - 4.0f,
                          9.0f, j == 3 ? 0.0f : 0.9f);
    for (const float knee : {6.0f, 0.0f}) {
        SCOPED_TRACE(testing::Message() << "knee " << knee);
        qm::BankDetectorSettings detector = qm::kSibilanceBankDetector;
        detector.kneeDb = knee;
        qm::DynamicEqBank bank, reference;
        for (qm::DynamicEqBank* b : {&bank, &reference}) {
            b->prepare(1, detector, kRate);
            b->setBands(bands, qm::DynamicEqBank::kMaxBands, 1.0f, 1.0f, 0.0f);
        }
        float cut[qm::DynamicEqBank::kMaxBands] = {};
        const float attack = qm::onePoleCoeff(detector.cutAttackMs * 0.001, kRate);
        const float release = qm::onePoleCoeff(detector.cutReleaseMs * 0.001, kRate);
        std::vector<float> y = speech;
        int cutting = 0, resting = 0;
        // Calls of whole and partial passes and groups of four frames.
        constexpr std::size_t kCalls[] = {200, 37, 64, 3, 131};
        for (std::size_t pos = 0, call = 0; pos < y.size(); pos += kCalls[call++ % 5]) {
            const int n = static_cast<int>(std::min<std::size_t>(kCalls[call % 5], y.size() - pos));
            // The call's mean (frame after frame, band after band) and its largest state.
            double sum = 0.0;
            float peak = 0.0f;
            for (int k = 0; k < n; ++k) {
                float levels[qm::DynamicEqBank::kMaxBands], blend = 0.0f;
                reference.detect(levels, blend, nullptr, qm::boundedSample(y[pos + static_cast<std::size_t>(k)]));
                for (int j = 0; j < qm::DynamicEqBank::kMaxBands; ++j) {
                    const qm::BankBandSpec& p = bands[j];
                    const float tonal = blend < 1.0f ? qm::DynamicEqBank::setCutDb(levels[j], p.threshold1Db, p.depth1Db, p.slope1, knee) : 0.0f;
                    const float sibilant = blend > 0.0f ? qm::DynamicEqBank::setCutDb(levels[j], p.threshold2Db, p.depth2Db, p.slope2, knee) : 0.0f;
                    const float wanted = (1.0f - blend) * tonal + blend * sibilant;
                    cut[j] += (wanted - cut[j]) * (wanted > cut[j] ? attack : release);
                    if (cut[j] < 1e-5f) cut[j] = 0.0f;
                    sum += cut[j];
                    peak = std::max(peak, cut[j]);
                }
            }
            bank.process({y.data() + pos, y.data() + pos}, n);
            const float mean = static_cast<float>(sum / (double(qm::DynamicEqBank::kMaxBands) * n));
            const float meanGot = bank.meanReductionDb(), peakGot = bank.takePeakReductionDb();
            ASSERT_EQ(std::memcmp(&mean, &meanGot, sizeof(float)), 0) << "mean at " << pos << ": " << meanGot << " against " << mean;
            ASSERT_EQ(std::memcmp(&peak, &peakGot, sizeof(float)), 0) << "peak at " << pos << ": " << peakGot << " against " << peak;
            for (int j = 0; j < qm::DynamicEqBank::kMaxBands; ++j) {
                const float state = bank.cutDb(j);
                ASSERT_EQ(std::memcmp(&cut[j], &state, sizeof(float)), 0)
                    << "band " << j << " at " << pos + static_cast<std::size_t>(n) << ": " << bank.cutDb(j) << " against " << cut[j];
                (cut[j] > 0.0f ? cutting : resting)++;
            }
        }
        EXPECT_GT(cutting, 100);
        EXPECT_GT(resting, 100);
    }
}

// The bank as its formula reads, one frame at a time, every filter in double with float samples in
// and out: the float sections side by side in vectors must stay within -90 dB of it.
class DoubleBank {
public:
    DoubleBank(const qm::BankDetectorSettings& d, const qm::BankBandSpec* bands, int count, int channels)
        : d_(d), count_(count), channels_(channels) {
        const auto poles = [](float attackMs, float releaseMs) {
            return qm::AttackReleasePoles{qm::onePolePole(std::max(attackMs, 0.01f) * 0.001, kRate),
                                          qm::onePolePole(std::max(releaseMs, 0.01f) * 0.001, kRate)};
        };
        bandPoles_ = poles(d.bandAttackMs, d.bandReleaseMs);
        referencePoles_ = poles(d.referenceAttackMs, d.referenceReleaseMs);
        attack_ = qm::onePoleCoeff(d.cutAttackMs * 0.001, kRate);
        release_ = qm::onePoleCoeff(d.cutReleaseMs * 0.001, kRate);
        high_ = qm::designCookbookBiquad(qm::kBiquadHighPass, kRate, 150.0, 0.7071, 0.0);
        low_ = qm::designCookbookBiquad(qm::kBiquadLowPass, kRate, 2500.0, 0.7071, 0.0);
        brightness_.prepare(kRate);
        for (int j = 0; j < count; ++j) {
            Band& b = bands_[j];
            b.spec = bands[j];
            const double f = std::clamp(double(b.spec.frequencyHz), 20.0, 0.45 * kRate);
            const double q = std::max(double(b.spec.q), 0.3);
            b.cut = qm::designCookbookBiquad(qm::kBiquadBandPass, kRate, f, q, 0.0);
            b.detector = qm::designCookbookBiquad(qm::kBiquadBandPass, kRate, f, 2.0 * q, 0.0);
        }
    }

    // One frame in place; returns the largest cut state.
    float step(float& left, float& right) {
        const float s = qm::boundedSample(channels_ == 2 ? (left + right) * 0.5f : left);
        qm::followEnvelope(referenceEnv_, std::fabs(lowState_.process(low_, highState_.process(high_, s))), referencePoles_);
        const float referenceDb = 6.0206f * qm::fastLog2(referenceEnv_ + 1e-7f + 1e-15f);
        const float blend = d_.crossfade != 0 ? brightness_.weight(s) : 0.0f;
        float gainLess1[qm::DynamicEqBank::kMaxBands], top = 0.0f;
        for (int j = 0; j < count_; ++j) {
            Band& b = bands_[j];
            qm::followEnvelope(b.envelope, std::fabs(b.detectorState.process(b.detector, s)), bandPoles_);
            const float level = 6.0206f * qm::fastLog2(b.envelope + 1e-8f + 1e-15f) - referenceDb;
            const qm::BankBandSpec& p = b.spec;
            const float tonal = blend < 1.0f ? qm::DynamicEqBank::setCutDb(level, p.threshold1Db, p.depth1Db, p.slope1, d_.kneeDb) : 0.0f;
            const float sibilant = blend > 0.0f ? qm::DynamicEqBank::setCutDb(level, p.threshold2Db, p.depth2Db, p.slope2, d_.kneeDb) : 0.0f;
            const float wanted = (1.0f - blend) * tonal + blend * sibilant;
            b.cutDb += (wanted - b.cutDb) * (wanted > b.cutDb ? attack_ : release_);
            if (b.cutDb < 1e-5f) b.cutDb = 0.0f;
            gainLess1[j] = qm::fastExp2(-b.cutDb * 0.1660964f) - 1.0f;
            top = std::max(top, b.cutDb);
        }
        float* y[2] = {&left, &right};
        for (int c = 0; c < channels_; ++c)
            for (int j = 0; j < count_; ++j)
                *y[c] += gainLess1[j] * bands_[j].cutState[c].process(bands_[j].cut, qm::boundedSample(*y[c]));
        return top;
    }

private:
    struct Band {
        qm::BankBandSpec spec;
        qm::BiquadCoeffs detector, cut;
        qm::BiquadState detectorState, cutState[2];
        float envelope = 0.0f, cutDb = 0.0f;
    };
    qm::BankDetectorSettings d_;
    int count_, channels_;
    Band bands_[qm::DynamicEqBank::kMaxBands];
    qm::AttackReleasePoles bandPoles_, referencePoles_;
    float attack_ = 1.0f, release_ = 1.0f, referenceEnv_ = 0.0f;
    qm::BiquadCoeffs high_, low_;
    qm::BiquadState highState_, lowState_;
    qm::BrightnessDetector brightness_;
};

// Both engine banks cutting hard on loud speech, the low one with a band down at 90 Hz: the float
// sections (vector lanes in long calls, one band after another in short ones) null the double bank.
TEST(DynamicEqBank, FloatSectionsNullTheBankInDouble) {
    std::vector<float> speech = test::speech("Bob bought a big blue pot of hot soup; she says so.", 48000);
    if (speech.empty()) speech = test::moduleInput(1, kRate, 5)[0];
    for (float& v : speech) v *= 2.0f;
    struct Case {
        const char* name;
        qm::BankDetectorSettings detector;
        float lowestHz, ratio;
        int count;
    };
    const Case cases[] = {{"high bank", qm::kHighBankDetector, 90.0f, 1.45f, 6},
                          {"sibilance bank", qm::kSibilanceBankDetector, 2500.0f, 1.26f, 8},
                          {"three bands", qm::kSibilanceBankDetector, 180.0f, 3.0f, 3}};
    for (const Case& c : cases) {
        qm::BankBandSpec bands[qm::DynamicEqBank::kMaxBands];
        for (int j = 0; j < c.count; ++j)
            bands[j] = bandAt(c.lowestHz * std::pow(c.ratio, float(j)), 1.0f + 0.5f * float(j % 3), -30.0f + 2.0f * float(j),
                              12.0f, 1.0f, -26.0f, 10.0f, 0.9f);
        for (const int channels : {1, 2})
            for (const int block : {256, 16}) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << channels << " channel(s), blocks of " << block);
                std::vector<float> left = speech, right = speech;
                for (std::size_t i = 0; i < right.size(); ++i) right[i] *= i % 2 == 0 ? 0.6f : -0.8f;
                std::vector<float> wantLeft = left, wantRight = channels == 2 ? right : left;
                DoubleBank want(c.detector, bands, c.count, channels);
                float deepest = 0.0f;
                for (std::size_t i = 0; i < left.size(); ++i) deepest = std::max(deepest, want.step(wantLeft[i], wantRight[i]));
                qm::DynamicEqBank b;
                b.prepare(channels, c.detector, kRate);
                b.setBands(bands, c.count, 1.0f, 1.0f, 0.0f);
                for (std::size_t pos = 0; pos < left.size(); pos += static_cast<std::size_t>(block)) {
                    const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), left.size() - pos));
                    b.process({left.data() + pos, (channels == 2 ? right.data() : left.data()) + pos}, n);
                }
                EXPECT_GT(deepest, 6.0f) << "the bands cut";
                double diff = 0.0, ref = 0.0;
                for (std::size_t i = 0; i < left.size(); ++i) {
                    diff += std::pow(double(left[i]) - wantLeft[i], 2) + (channels == 2 ? std::pow(double(right[i]) - wantRight[i], 2) : 0.0);
                    ref += std::pow(double(wantLeft[i]), 2) + (channels == 2 ? std::pow(double(wantRight[i]), 2) : 0.0);
                }
                const double db = 10.0 * std::log10(std::max(diff, 1e-300) / ref);
                EXPECT_LT(db, -90.0);
                if (channels == 2 && block == 256) std::printf("[ residual ] %s: %.1f dB\n", c.name, db);
            }
    }
}

TEST(DynamicEqBank, PassesTheSharedModuleChecks) {
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channel(s)");
        test::ModuleHooks<qm::DynamicEqBank> hooks;
        hooks.prepare = [channels](qm::DynamicEqBank& m) {
            m.prepare(channels, qm::kSibilanceBankDetector, kRate);
            qm::BankBandSpec bands[qm::DynamicEqBank::kMaxBands];
            for (int j = 0; j < qm::DynamicEqBank::kMaxBands; ++j)
                bands[j] = bandAt(150.0f * float(j + 1) * float(j + 1), 2.0f, -30.0f, 6.0f, 0.6f, -25.0f, 8.0f, 0.8f);
            m.setBands(bands, qm::DynamicEqBank::kMaxBands, 1.0f, 1.0f, 0.0f);
        };
        hooks.process = [channels](qm::DynamicEqBank& m, float* const* ch, int n) {
            m.process({ch[0], channels == 2 ? ch[1] : ch[0]}, n);
        };
        hooks.clear = [](qm::DynamicEqBank& m) { m.clear(); };
        hooks.switchOff = [](qm::DynamicEqBank& m) { m.setBands(nullptr, 0, 1.0f, 1.0f, 0.0f); };
        test::runModuleChecks(hooks, test::moduleInput(channels, kRate, 7));
    }
}

}  // namespace
