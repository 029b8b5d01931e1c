// The tonal balance: its automatic gains against an independent computation of the same band
// energies (cookbook band-passes), the start after 51 accepted blocks, the limits, the targets,
// manual mode and offsets, what is learned from (and what not), the restore and the profile round
// trip, and the shared checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "rack/LearnedProfile.h"
#include "rack/Rack.h"
#include "rack/TonalBalance.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/BandGain.h"
#include "support/DesignTakes.h"
#include "support/ModuleChecks.h"
#include "support/RackModuleRun.h"
#include "support/Signals.h"

namespace {

namespace idx = qm::suite_index;
using qm::suite::TonalBalance;
using Bands = std::array<double, TonalBalance::kBands>;

using test::kRate;
constexpr std::size_t kBlock = 960;  // 20 ms
constexpr std::size_t kFourSeconds = 200 * kBlock;

qm::SuiteSettings balance(std::initializer_list<std::pair<int, float>> rows) {
    qm::SuiteSettings s = test::suiteSettings(rows);
    s[idx::kBalOn] = 1.0f;
    return s;
}

std::unique_ptr<TonalBalance> startedBalance(const qm::SuiteSettings& s) {
    auto m = std::make_unique<TonalBalance>();
    m->prepare(kRate);
    test::switchOnSettled(*m, s);
    return m;
}

// Pink noise at -20 dBFS RMS through the given peaks and shelves (type, Hz, Q, dB).
struct Shape {
    int type;
    double hz, q, db;
};
std::vector<float> shapedPink(std::size_t frames, std::initializer_list<Shape> shapes, std::uint32_t seed = 9) {
    auto x = test::pinkNoise(frames, 0.1, seed);
    for (const Shape& s : shapes) {
        qm::BiquadState state;
        qm::processBiquad(qm::designBiquad(s.type, kRate, s.hz, s.q, s.db), state, x.data(), static_cast<int>(x.size()));
    }
    return x;
}

// The automatic gains that the balance's rule gives for a steady signal, from band energies measured
// here with the cookbook band-pass (0 dB peak, Q 1.4) in double: every block is accepted, the
// short-term average is a mean over the last min(150, count) blocks' relative levels, and from 51
// blocks on each gain moves 8 % per block toward -weight x amount x short-term level (style target 0).
struct Reference {
    Bands autoGainDb{}, shortTermDb{};
};
Reference referenceGains(const std::vector<float>& x, double amount, double maxDb) {
    qm::BiquadCoeffs bp[TonalBalance::kBands];
    qm::BiquadState st[TonalBalance::kBands];
    for (int k = 0; k < TonalBalance::kBands; ++k)
        bp[k] = qm::designCookbookBiquad(qm::kBiquadBandPass, kRate, 80.0 * std::exp2(k / 2.0), 1.4, 0.0);
    Reference r;
    double count = 0.0;
    for (std::size_t pos = 0; pos + kBlock <= x.size(); pos += kBlock) {
        Bands sums{};
        for (std::size_t i = pos; i < pos + kBlock; ++i)
            for (int k = 0; k < TonalBalance::kBands; ++k) sums[k] += std::pow(st[k].step(bp[k], x[i]), 2.0);
        count += 1.0;
        Bands level{};
        double mean = 0.0;
        for (int k = 0; k < TonalBalance::kBands; ++k) mean += (level[k] = 10.0 * std::log10(sums[k] / kBlock)) / 16.0;
        for (int k = 0; k < TonalBalance::kBands; ++k)
            r.shortTermDb[k] += (level[k] - mean - r.shortTermDb[k]) / std::min(150.0, count);
        if (count < 51.0) continue;
        for (int k = 0; k < TonalBalance::kBands; ++k) {
            const double weight = k == 0 || k >= 14 ? 0.5 : 1.0;
            const double goal = std::clamp(-weight * amount * r.shortTermDb[k], -maxDb, maxDb);
            r.autoGainDb[k] += (goal - r.autoGainDb[k]) * 0.08;
        }
    }
    return r;
}

double balanceChangeAtDb(const std::vector<float>& in, const std::vector<float>& out, double hz) {
    const std::size_t n = 24000, from = in.size() - n;  // the last 0.5 s, 2 Hz bins
    const double twelfth = std::exp2(1.0 / 12.0);
    return test::bandGainDb(in.data() + from, out.data() + from, n, hz / twelfth, hz * twelfth, kRate);
}

TEST(TonalBalanceGains, FollowTheBandLevelsOnceEnoughVoiceWasHeard) {
    const auto x = shapedPink(kFourSeconds, {{qm::kBiquadPeak, 226.0, 1.4, 6.0}});
    auto m = startedBalance(balance({}));  // "Style", target 0, amount 50 %, max 4 dB
    auto y = x;

    // 50 accepted blocks: nothing moves, the sound passes bit for bit.
    test::runPieces(*m, y, y, 0, 50 * kBlock);
    EXPECT_EQ(m->acceptedBlocks, 50);
    for (int k = 0; k < TonalBalance::kBands; ++k) ASSERT_EQ(m->autoGainDb(k), 0.0f) << "band " << k;
    EXPECT_TRUE(std::equal(y.begin(), y.begin() + 50 * kBlock, x.begin()));
    test::runPieces(*m, y, y, 50 * kBlock, 51 * kBlock);
    EXPECT_LT(m->autoGainDb(3), 0.0f) << "the 51st block moves the gains";

    test::runPieces(*m, y, y, 51 * kBlock, x.size());
    ASSERT_EQ(m->acceptedBlocks, 200) << "the reference takes every block";
    const Reference ref = referenceGains(x, 0.5, 4.0);
    EXPECT_GT(ref.shortTermDb[3], 2.0);  // the Q 1.4 band averages the +6 dB bell
    EXPECT_LT(ref.shortTermDb[3], 3.5);
    for (int k = 0; k < TonalBalance::kBands; ++k) EXPECT_NEAR(m->autoGainDb(k), ref.autoGainDb[k], 0.3) << "band " << k;
    for (int k = 2; k <= 4; ++k) EXPECT_LT(m->autoGainDb(k), 0.0f) << "band " << k;
    const double change = balanceChangeAtDb(x, y, 226.0);
    EXPECT_LT(change, -2.0);
    EXPECT_GT(change, -3.5);
    EXPECT_NEAR(change, m->responseDb(226.0), 0.3) << "the sound follows the sections' own response";
}

TEST(TonalBalanceGains, EdgeBandsCorrectHalfAsMuch) {
    // Bells on bands 0, 14 and 15 make them stand well above the mean.
    const auto x = shapedPink(kFourSeconds, {{qm::kBiquadPeak, 80.0, 1.4, 12.0},
                                             {qm::kBiquadPeak, 10000.0, 1.4, 6.0},
                                             {qm::kBiquadPeak, 14000.0, 1.4, 6.0}});
    auto m = startedBalance(balance({{idx::kBalMax, 12.0f}}));
    auto y = x;
    test::runPieces(*m, y, y);
    ASSERT_EQ(m->acceptedBlocks, 200) << "the reference takes every block";
    const Reference ref = referenceGains(x, 0.5, 12.0);
    // Cut by enough that a full-weight cut (twice as deep) would miss by more than the tolerance.
    for (int k : {0, 14, 15}) ASSERT_LT(ref.autoGainDb[k], -0.6) << "band " << k;
    for (int k = 0; k < TonalBalance::kBands; ++k) EXPECT_NEAR(m->autoGainDb(k), ref.autoGainDb[k], 0.3) << "band " << k;
}

TEST(TonalBalanceGains, AutomaticGainsStayWithinTheMaximum) {
    const auto x = shapedPink(kFourSeconds, {{qm::kBiquadPeak, 226.0, 1.4, 6.0}});
    auto m = startedBalance(balance({{idx::kBalMax, 1.0f}}));
    auto y = x;
    float band3 = 0.0f;
    for (std::size_t pos = 0; pos < x.size(); pos += kBlock) {
        test::runPieces(*m, y, y, pos, pos + kBlock);
        for (int k = 0; k < TonalBalance::kBands; ++k) ASSERT_LE(std::fabs(m->autoGainDb(k)), 1.0f) << "band " << k;
        band3 = m->autoGainDb(3);
    }
    EXPECT_LT(band3, -0.9f) << "band 3 wants more and sits near the limit";
}

TEST(TonalBalanceTargets, ReferenceSoundsLikeStyleAndEvenFollowsTheVoice) {
    const auto x = shapedPink(kFourSeconds, {{qm::kBiquadPeak, 226.0, 1.4, 6.0}});
    const float tilt[TonalBalance::kBands] = {3, 2.5f, 2, 1.5f, 1, 0.5f, 0, 0, 0, 0, -0.5f, -1, -1.5f, -2, -2.5f, -3};
    std::vector<float> out[3];
    for (int choice = 0; choice < 3; ++choice) {
        auto m = startedBalance(balance({{idx::kBalTarget, static_cast<float>(choice)}}));
        std::copy(std::begin(tilt), std::end(tilt), m->styleTargetDb);
        out[choice] = x;
        test::runPieces(*m, out[choice], out[choice]);
        if (choice == 1) {
            // The voice's own long-term spectrum: the short-term one meets it, nothing to correct.
            for (int k = 0; k < TonalBalance::kBands; ++k) EXPECT_NEAR(m->autoGainDb(k), 0.0f, 0.3f) << "band " << k;
        }
    }
    EXPECT_EQ(out[2], out[0]);
    EXPECT_NE(out[1], out[0]);
}

TEST(TonalBalanceManual, FreezesTheAutomaticGainsAndAddsTheOffsets) {
    const auto x = shapedPink(kFourSeconds + 50 * kBlock, {{qm::kBiquadPeak, 226.0, 1.4, 6.0}});
    auto m = startedBalance(balance({}));
    auto y = x;
    test::runPieces(*m, y, y, 0, kFourSeconds);
    float frozen[TonalBalance::kBands];
    for (int k = 0; k < TonalBalance::kBands; ++k) frozen[k] = m->autoGainDb(k);
    m->applySettings(balance({{idx::kBalManual, 1.0f}, {idx::kBalOff1 + 3, 2.0f}, {idx::kBalOff1 + 9, 12.0f},
                              {idx::kBalOff1 + 10, -12.0f}}),
                     true);
    m->styleTargetDb[3] = 6.0f;  // a new target changes nothing either
    test::runPieces(*m, y, y, kFourSeconds, y.size());
    for (int k = 0; k < TonalBalance::kBands; ++k) EXPECT_EQ(m->autoGainDb(k), frozen[k]) << "band " << k;
    EXPECT_EQ(m->finalGainDb(3), frozen[3] + 2.0f);
    EXPECT_EQ(m->finalGainDb(0), frozen[0]);
    EXPECT_EQ(m->finalGainDb(9), std::min(frozen[9] + 12.0f, 18.0f));
    EXPECT_EQ(m->finalGainDb(10), std::max(frozen[10] - 12.0f, -18.0f));
}

// An offset alone (amount 0) on a 226 Hz sine: +6 dB, reached by 0.25 dB steps one design interval
// apart, with no click on the way.
TEST(TonalBalanceManual, OffsetGlidesToItsGainWithoutAClick) {
    const std::size_t frames = 30 * kBlock;
    const auto x = test::sine(226.0, kRate, frames, 0.1);
    auto m = startedBalance(balance({{idx::kBalAmount, 0.0f}}));
    auto y = x;
    test::runPieces(*m, y, y, 0, 5 * kBlock);
    m->applySettings(balance({{idx::kBalAmount, 0.0f}, {idx::kBalOff1 + 3, 6.0f}}), true);
    // Every design interval (and every 20 ms block) moves the design 0.25 dB: 24 steps to +6 dB.
    int steps = 0;
    long firstMove = -1, arrived = -1;
    for (std::size_t i = 5 * kBlock; i < frames; ++i) {
        const float before = m->designedGainDb(3);
        m->process({&y[i], &y[i]}, 1);
        const float after = m->designedGainDb(3);
        if (after == before) continue;
        ++steps;
        EXPECT_FLOAT_EQ(after - before, 0.25f) << "frame " << i;
        if (firstMove < 0) firstMove = static_cast<long>(i);
        if (after == 6.0f) arrived = static_cast<long>(i);
    }
    EXPECT_EQ(steps, 24);
    ASSERT_GE(arrived, 0);
    EXPECT_LE(arrived - firstMove, 23L * m->designInterval());
    EXPECT_NEAR(test::rmsDb(y.data() + frames - 4800, 4800) - test::rmsDb(x.data() + frames - 4800, 4800), 6.0, 0.3);

    // A sine's second difference is at most amplitude x w^2; a step in the output would stand far out.
    const double w = 2.0 * M_PI * 226.0 / kRate;
    double worst = 0.0;
    for (std::size_t i = 5 * kBlock; i + 1 < frames; ++i) worst = std::max(worst, std::fabs(double(y[i + 1]) - 2.0 * y[i] + y[i - 1]));
    EXPECT_LT(worst, 1.5 * 0.2 * w * w) << "amplitude 0.2 (+6 dB) x w^2, with half again for the glide";
}

TEST(TonalBalanceManual, WhileFullyOffTheDesignsJumpToTheirGains) {
    TonalBalance m;
    m.prepare(kRate);
    m.applySettings(balance({{idx::kBalAmount, 0.0f}, {idx::kBalOff1 + 3, 6.0f}}), false);
    auto x = test::sine(226.0, kRate, kBlock, 0.1);
    const auto before = x;
    m.process({x.data(), x.data()}, static_cast<int>(x.size()));
    EXPECT_EQ(x, before) << "off: analysis only";
    EXPECT_EQ(m.designedGainDb(3), 6.0f);
}

TEST(TonalBalanceLearning, OnlyVoicedUnsibilantBlocksAreLearnedFrom) {
    const auto voice = shapedPink(100 * kBlock, {});
    auto hiss = test::periodicBandNoise(5000.0, 16000.0, kRate, 4800, 50 * kBlock, 0.1, 3);
    const auto quiet = shapedPink(50 * kBlock, {}, 4);
    struct Case {
        const char* what;
        std::vector<float> x;
        float gainDb;
        bool hold;
        std::int64_t learned;
    };
    const Case cases[] = {
        {"voice", voice, 0.0f, false, 50},
        {"sibilance", hiss, 0.0f, false, 0},
        {"under -60 dB", quiet, -45.0f, false, 0},
        {"learning hold", voice, 0.0f, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = startedBalance(balance({}));
        auto warm = voice;
        test::runPieces(*m, warm, warm, 0, 50 * kBlock);  // learn first: the later level is judged against it
        ASSERT_EQ(m->acceptedBlocks, 50);
        float longTerm[TonalBalance::kBands];
        std::copy(std::begin(m->longTermDb), std::end(m->longTermDb), longTerm);
        m->learningHold = c.hold;
        auto y = c.x;
        const float g = std::pow(10.0f, c.gainDb / 20.0f);
        for (float& v : y) v *= g;
        test::runPieces(*m, y, y, 0, 50 * kBlock);
        EXPECT_EQ(m->acceptedBlocks, 50 + c.learned);
        if (c.learned == 0) {
            EXPECT_TRUE(std::equal(longTerm, longTerm + 16, m->longTermDb));
        }
    }
}

TEST(TonalBalanceLearning, NonFiniteSamplesCountAsSilence) {
    auto x = shapedPink(60 * kBlock, {{qm::kBiquadPeak, 226.0, 1.4, 6.0}});
    auto a = startedBalance(balance({})), b = startedBalance(balance({}));
    test::expectNaNCountsAsSilence(*a, *b, x, x, 30 * kBlock + 17, 0);
    for (int k = 0; k < TonalBalance::kBands; ++k) EXPECT_EQ(a->longTermDb[k], b->longTermDb[k]);
}

// The analysis reads the input alone, so a module that learns while off (the rack's detector pass,
// process while off) must end a take where one that learned while on stands: the same accepted
// blocks and the learned levels within 0.05 dB (the rack's learned-profile tolerance), on speech,
// singing, noisy speech and shaped noise. With "Even" at 100 % every learned average acts on the gains.
TEST(TonalBalanceLearning, LearningWhileOffMatchesLearningWhileOn) {
    constexpr float kLearnedDb = 0.05f;
    struct Case {
        const char* name;
        std::vector<float> x;
    };
    std::vector<Case> cases;
    cases.push_back({"speech", test::designTakeSamples(test::DesignTakeKind::kSpeech, 16.0, kRate)});
    if (cases[0].x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    cases.push_back({"sung", test::designTakeSamples(test::DesignTakeKind::kSung, 16.0, kRate)});
    {
        auto noisy = cases[0].x;
        const auto hiss = test::whiteNoise(noisy.size(), 0.003, 5);
        for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] += hiss[i];
        cases.push_back({"noisy speech", std::move(noisy)});
    }
    cases.push_back({"shaped noise", shapedPink(16 * 50 * kBlock, {{qm::kBiquadPeak, 640.0, 1.4, 6.0},
                                                                    {qm::kBiquadHighShelf, 6000.0, 0.7, -9.0}})});
    const auto s = balance({{idx::kBalTarget, 1.0f}, {idx::kBalAmount, 100.0f}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto off = std::make_unique<TonalBalance>(), on = std::make_unique<TonalBalance>();
        off->prepare(kRate);
        test::switchOffSettled(*off, s);
        on->prepare(kRate);
        test::switchOnSettled(*on, s);
        auto offL = c.x, offR = c.x, onL = c.x, onR = c.x;
        test::runPieces(*off, offL, offR, 192);
        test::runPieces(*on, onL, onR, 192);
        ASSERT_TRUE(std::equal(offL.begin(), offL.end(), c.x.begin())) << "off, the sound passes";
        ASSERT_GT(on->acceptedBlocks, 100);
        EXPECT_EQ(off->acceptedBlocks, on->acceptedBlocks);
        for (int k = 0; k < TonalBalance::kBands; ++k) {
            EXPECT_NEAR(off->longTermDb[k], on->longTermDb[k], kLearnedDb) << "band " << k;
            EXPECT_NEAR(off->shortTermDb(k), on->shortTermDb(k), kLearnedDb) << "band " << k;
            EXPECT_NEAR(off->autoGainDb(k), on->autoGainDb(k), kLearnedDb) << "band " << k;
        }
    }
}

TEST(TonalBalanceRestore, ClearsOnCountZeroSkipsWildLevelsAndCapsTheCount) {
    TonalBalance m;
    m.prepare(kRate);
    float levels[TonalBalance::kBands];
    for (int k = 0; k < TonalBalance::kBands; ++k) levels[k] = 0.5f * k - 4.0f;
    levels[7] = 40.0f;
    m.restoreGains(levels, 900.0f);
    EXPECT_EQ(m.acceptedBlocks, 900);
    EXPECT_EQ(m.longTermDb[2], -3.0f);
    EXPECT_EQ(m.shortTermDb(2), -3.0f);
    EXPECT_EQ(m.longTermDb[7], 0.0f) << "40 dB or more is skipped";

    m.restoreGains(levels, 0.0f);
    EXPECT_EQ(m.acceptedBlocks, 0);
    for (int k = 0; k < TonalBalance::kBands; ++k) {
        EXPECT_EQ(m.longTermDb[k], 0.0f);
        EXPECT_EQ(m.shortTermDb(k), 0.0f);
    }

    // The count stops at its cap, in a restore and in learning (a stored count above 1e7 would be
    // dropped as corrupt with the whole spectrum).
    m.restoreGains(levels, 5e6f);
    EXPECT_EQ(m.acceptedBlocks, TonalBalance::kMaxAcceptedBlocks);
    m.restoreGains(levels, static_cast<float>(TonalBalance::kMaxAcceptedBlocks - 2));
    test::switchOnSettled(m, balance({}));
    auto x = shapedPink(5 * kBlock, {});
    test::runPieces(m, x, x);
    EXPECT_EQ(m.acceptedBlocks, TonalBalance::kMaxAcceptedBlocks);
}

TEST(TonalBalanceRestore, LearnedSpectrumRoundTripsThroughTheRacksProfile) {
    using P = qm::LearnedProfile;
    auto rack = std::make_unique<qm::suite::Rack>();
    rack->prepare(0, 0, kRate);
    rack->applySettings(balance({}));
    auto x = shapedPink(150 * kBlock, {{qm::kBiquadPeak, 226.0, 1.4, 6.0}});
    for (std::size_t pos = 0; pos < x.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, x.size() - pos));
        rack->processBeforeRoom({x.data() + pos, x.data() + pos}, n);
    }
    P first;
    rack->captureProfile(first);
    EXPECT_EQ(first[P::kBalanceCount], 150.0f);
    EXPECT_GT(first[P::kBalance + 3], 1.0f);

    auto fresh = std::make_unique<qm::suite::Rack>();
    fresh->prepare(0, 0, kRate);
    fresh->restoreProfile(first);
    P second;
    fresh->captureProfile(second);
    for (int i = P::kBalance; i <= P::kBalanceCount; ++i) EXPECT_EQ(second[i], first[i]) << "float " << i;

    // A count at its cap stays there.
    first[P::kBalanceCount] = static_cast<float>(TonalBalance::kMaxAcceptedBlocks);
    fresh->restoreProfile(first);
    fresh->captureProfile(second);
    EXPECT_EQ(second[P::kBalanceCount], first[P::kBalanceCount]);
}

TEST(TonalBalanceStructure, PassesTheSharedChecksAndTreatsAnAliasedBlockAsTwinChannels) {
    // Amount 0 keeps the learned averages (which survive a reset) out of the sound; the offsets make
    // the equaliser act, and the prepare lets their designs arrive.
    const qm::SuiteSettings s = balance({{idx::kBalAmount, 0.0f}, {idx::kBalOff1 + 3, 5.0f}, {idx::kBalOff1 + 11, -4.0f}});
    test::ModuleHooks<TonalBalance> hooks;
    hooks.prepare = [s](TonalBalance& m) {
        m.prepare(kRate);
        test::switchOnSettled(m, s);
        std::vector<float> silence(3 * kBlock, 0.0f);
        test::runPieces(m, silence, silence);
    };
    hooks.process = [](TonalBalance& m, float* const* ch, int n) { m.process({ch[0], ch[1]}, n); };
    hooks.clear = [](TonalBalance& m) { m.reset(); };
    hooks.switchOff = [s](TonalBalance& m) { test::switchOffSettled(m, s); };
    hooks.maxBlock = 256;
    test::runModuleChecks(hooks, test::moduleInput(2, kRate, 8));

    // With the automatic gains moving.
    const auto x = shapedPink(80 * kBlock, {{qm::kBiquadPeak, 226.0, 1.4, 6.0}});
    auto stereo = startedBalance(balance({})), mono = startedBalance(balance({}));
    auto l = x, r = x, m = x;
    test::runPieces(*stereo, l, r, 100);
    test::runPieces(*mono, m, m, 100);
    EXPECT_EQ(m, l);
    EXPECT_NE(m, x);
}

}  // namespace
