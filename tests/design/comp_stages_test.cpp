// The comp 1 and comp 2 stages on short speech and sung takes: their targets, the searches, how well the
// decimated model agrees with the chain's real compressor, the make-up renders and the dynamic bands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <bit>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "analysis/Loudness.h"
#include "analysis/Percentile.h"
#include "analysis/TakeAnalyser.h"
#include "design/StyleDesign.h"
#include "design/BlockRender.h"
#include "design/CompDesign.h"
#include "design/CompStages.h"
#include "design/DesignCache.h"
#include "support/Signals.h"
#include "support/SungTake.h"

namespace {

namespace cs = qm::cs;
using test::kRate;

// The analysis is measured before the gain in makeTake, so its absolute levels, such as
// voicedLoudness, describe the take as it was made, while samples holds the scaled one.
struct CompTake {
    const char* name;
    std::vector<float> samples;
    qm::TakeAnalysis analysis;
};

// Scaled so the voice sits near -20 LUFS, as the pass's trim leaves it.
CompTake makeTake(const char* name, std::vector<float> x) {
    CompTake t{name, std::move(x), {}};
    // An empty take keeps its default analysis: there is nothing to measure, and a gain worked out
    // from it would mean nothing.
    if (t.samples.empty()) return t;
    t.analysis = qm::analyze(t.samples.data(), static_cast<std::int64_t>(t.samples.size()), nullptr, kRate);
    // A take measured at -26 LUFS needs +6 dB, so every sample is multiplied by 10^(6/20), about
    // 2.0.
    const float gain = std::pow(10.0f, (-20.0f - t.analysis.voicedLoudness) / 20.0f);
    for (float& v : t.samples) v *= gain;
    return t;
}

// Built once, on the first call, and shared by the tests as const. Pass copies the samples into
// its work buffer, so a design that rewrites the buffer can't change what the next test sees.
const std::vector<CompTake>& takes() {
    static const std::vector<CompTake> all = [] {
        std::vector<CompTake> out;
        std::vector<float> speech =
            test::speech("Every morning I walk down to the river and count the boats that sail away.", 48000, "en-us");
        speech.resize(std::min<std::size_t>(speech.size(), 5 * 48000));
        // Speech is left out when the synthesiser returns nothing. The sung takes are added
        // regardless, so takes().front() exists either way but may then be the sung one.
        if (!speech.empty()) out.push_back(makeTake("speech", std::move(speech)));
        test::SungTakeSpec spec;
        spec.seconds = 5.0;
        std::vector<float> sung = test::sungTake(spec).samples;
        // Passed as a copy, because the loop below still needs these samples to build the swelling
        // take.
        out.push_back(makeTake("sung", sung));
        // The same take swelling by +-6 dB every four seconds: it moves more than any style's target.
        for (std::size_t i = 0; i < sung.size(); ++i)
            sung[i] *= static_cast<float>(std::pow(10.0, 0.3 * std::sin(2.0 * std::numbers::pi * 0.25 * i / kRate)));
        out.push_back(makeTake("swelling", std::move(sung)));
        return out;
    }();
    return all;
}

// Bundles the design context with the pass state built on it. Members are initialised in
// declaration order, so context must stay above pass, whose constructor receives it. Tests set
// context.prefix after construction and the stages still see it.
struct Pass {
    qm::DesignContext context;
    qm::PassState pass;
    Pass(const qm::TakeAnalysis& a, const std::vector<float>& x, int style, float dens = 0.0f)
        : pass(a, x.data(), static_cast<std::int64_t>(x.size()), style, nullptr, kRate, 100.0, 0.0f, context) {
        pass.dens = dens;
        // The stages compress and make up this copy in place; the caller's x stays as it was for
        // later comparison.
        pass.work = x;
        // The mask needs the block size that the PassState constructor has chosen, so it is filled
        // in last.
        pass.blockMask = qm::voicedBlockMask(a, static_cast<std::int64_t>(x.size()), pass.blockSize);
    }
};

// The chain's compressor rendering a copy of the take block by block: the mean reduction of each
// voiced block, as the engine reports it per call.
std::vector<float> engineBlockReductions(const std::vector<float>& take, const std::vector<std::uint8_t>& mask,
                                         std::int64_t blockSize, int mode, const qm::ChainSettings& s) {
    // Mode 0 reads comp 1's settings, any other mode comp 2's. Comp 1 has one release slot, passed
    // twice, where comp 2 has two of its own. The make-up slot, +5 for comp 1 and +6 for comp 2,
    // is not passed on.
    qm::ChainCompressor c;
    c.prepare(1, kRate, mode);
    if (mode == 0)
        c.configure(s[cs::kComp1], s[cs::kComp1 + 1], s[cs::kComp1 + 2], s[cs::kComp1 + 3], s[cs::kComp1 + 4],
                    s[cs::kComp1 + 4], 0.0f, 1.0f, true);
    else
        c.configure(s[cs::kComp2], s[cs::kComp2 + 1], s[cs::kComp2 + 2], s[cs::kComp2 + 3], s[cs::kComp2 + 4],
                    s[cs::kComp2 + 5], 0.0f, 1.0f, true);
    std::vector<float> copy(take), out;
    std::size_t block = 0;
    qm::forBlocks(copy, blockSize, [&](qm::StereoBlock b, int frames) {
        const float gr = c.processWithMean(b, frames);
        // Unvoiced blocks are still run through the compressor, since its state carries over from
        // block to block; only their readings are dropped. The counter advances on every block to
        // stay in step with the mask, and blocks past the mask's end are ignored.
        if (block < mask.size() && mask[block]) out.push_back(gr);
        ++block;
    });
    return out;
}

// The make-up put the take back at its loudness unless it hit a limit; the per-dB figure follows.
void expectMakeup(const Pass& p, float before, float makeup, float reduction, float perDb) {
    if (makeup > 0.0f && makeup < 18.0f) {
        EXPECT_NEAR(qm::activeLoudness(p.pass.analysis, p.pass.work, kRate), before, 0.1f);
    }
    // The floor of 0.5 dB keeps the quotient sensible when hardly anything was reduced: a make-up
    // of 3 dB over 0.2 dB of reduction gives 6 per dB, not 15.
    EXPECT_FLOAT_EQ(perDb, makeup / std::max(reduction, 0.5f));
}

// Thresholds are searched from -70 to 0 dB. Within one step of either end the search has run out
// of range, so the target may be out of reach and the callers skip their closeness check.
bool nearEnd(float threshold, float step) { return threshold < -70.0f + step || threshold > -step; }

// Recomputes the target from the style profile and the take's crest, then checks the designed
// reduction twice: against that target, and against the real compressor run over the same take.
TEST(Comp1Stage, TargetFollowsTheCrestWithinTheStylesBoundsAndTheSearchMeetsIt) {
    // Per style at dens 0: target at crest 11 dB, lower and upper bound.
    const float table[5][3] = {{4, 2, 7}, {5, 2.5f, 8}, {5.5f, 3, 9}, {3, 1.5f, 6}, {5, 2, 8}};
    for (const CompTake& t : takes()) {
        ASSERT_TRUE(t.analysis.valid) << t.name;
        if (t.name == std::string("swelling")) continue;  // the plain takes cover comp 1
        for (int style = 0; style < 5; ++style) {
            const float* gp = qm::styleProfile(style).g;
            // Pins the profile entries to the table, so a changed style fails here by name and not
            // later as an unexplained target.
            ASSERT_EQ(gp[36], table[style][0]);
            ASSERT_EQ(gp[37], table[style][1]);
            ASSERT_EQ(gp[38], table[style][2]);
            // dens 1 lifts the upper bound to 1.7 x, dens -1 lowers the lower one to 0.5 x (one style).
            for (const float dens : style == 1 ? std::vector<float>{0.0f, 1.0f, -1.0f} : std::vector<float>{0.0f}) {
                SCOPED_TRACE(std::string(t.name) + " style " + std::to_string(style) + " dens " + std::to_string(dens));
                Pass p(t.analysis, t.samples, style, dens);
                // Copied first because designComp1 overwrites work with its made-up render; the
                // loudness reference and the engine run below both need the input.
                const std::vector<float> before = p.pass.work;
                const float lufs = qm::activeLoudness(t.analysis, before, kRate);
                qm::ChainSettings block;
                qm::ChainSettings::setDefaults(block);
                qm::designComp1(p.pass, block);

                const float f = dens >= 0.0f ? 1.0f + 0.7f * dens : 1.0f + 0.5f * dens;
                // Each dB of crest above 11 adds half a dB of target. In style 0 at dens 0, a
                // crest of 13 gives 4 + 1 = 5 dB, while a crest of 19 gives 8 dB and is clamped to
                // 7.
                const float raw = f * (gp[36] + 0.5f * (t.analysis.crest - 11.0f));
                // Density widens the range on one side only. For style 1 the bounds are 2.5 to 8
                // dB at dens 0, 2.5 to 13.6 at dens 1 and 1.25 to 8 at dens -1.
                const float lower = std::min(f, 1.0f) * gp[37], upper = std::max(f, 1.0f) * gp[38];
                const float target = block[cs::kComp1GrTargetDb];
                EXPECT_FLOAT_EQ(target, std::clamp(raw, lower, upper));

                const float threshold = block[cs::kComp1], reduction = block[cs::kComp1 + 6];
                if (!nearEnd(threshold, 70.0f / 1024.0f)) {
                    EXPECT_NEAR(reduction, target, 0.5f);
                }
                EXPECT_EQ(block[cs::kComp1DesignedGrDb], reduction);
                // Slots +1 to +4 come straight from profile entries 32 to 35, except the third,
                // the attack, which is capped at kComp1PeakAttackMs.
                for (int i = 0; i < 4; ++i)
                    EXPECT_EQ(block[cs::kComp1 + 1 + i], i == 2 ? std::min(gp[34], qm::kComp1PeakAttackMs) : gp[32 + i]);
                EXPECT_EQ(block[cs::kComp1 + 7], 1.0f);

                // The chain's own compressor over the same take reduces its voiced blocks alike.
                std::vector<float> engine =
                    engineBlockReductions(before, p.pass.blockMask, p.pass.blockSize, 0, block);
                ASSERT_FALSE(engine.empty());
                // Comp 1's reduction is a near-peak figure, so the engine's blocks are compared by
                // their 95th percentile; comp 2's test uses the mean. The 1 dB tolerance allows
                // for the model running on decimated envelopes.
                EXPECT_NEAR(qm::pct::quantile(engine, 0.95), reduction, 1.0f);

                // Twice the target but at least 10 dB: a target of 4 gives 10, a target of 6 gives
                // 12.
                EXPECT_EQ(block[cs::kComp1HighGrDb], std::max(2.0f * target, 10.0f));
                EXPECT_GE(block[cs::kComp1MakeupHalf], 0.0f);
                EXPECT_LT(block[cs::kComp1MakeupHalf], block[cs::kComp1MakeupHigh]);
                EXPECT_LE(block[cs::kComp1MakeupHigh], 30.0f);
                expectMakeup(p, lufs, block[cs::kComp1 + 5], reduction, block[cs::kComp1MakeupPerDb]);
            }
        }
    }
}

// Checks what designComp1 sets besides the compressor: the two dynamic bands' frequencies, taken
// from the tone bands, the first band's measured level and distribution, and the bank switches.
TEST(Comp1Stage, DynamicBandsAndBanksAreSetFirst) {
    const CompTake& t = takes().front();
    Pass p(t.analysis, t.samples, 2);
    qm::ChainSettings block;
    qm::ChainSettings::setDefaults(block);
    // Deliberately wrong starting values, so the checks at the end pass only if the design
    // overwrites them.
    block[cs::kBanksOn] = 0.0f;
    block[cs::kHighBank] = 77.0f;
    struct Case {
        float body, mud, presence;  // Hz
        float band1, band2;
    };
    // The second band follows the presence frequency within 2500 to 4800 Hz: 2000 becomes 2500,
    // 6000 becomes 4800, and 3500 and 3000 pass unchanged. The first band depends on body and mud,
    // and its outer cases land on 200 and 650 Hz.
    for (const Case c : {Case{200, 300, 3500, 350, 3500}, Case{100, 500, 2000, 500, 2500},
                         Case{400, 300, 6000, 650, 4800}, Case{90, 150, 3000, 200, 3000}}) {
        block[cs::kBandBody + 2] = c.body;
        block[cs::kBandMud + 2] = c.mud;
        block[cs::kBandPresence + 2] = c.presence;
        qm::designComp1(p.pass, block);
        EXPECT_FLOAT_EQ(block[cs::kDynBand1], c.band1);
        EXPECT_FLOAT_EQ(block[cs::kDynBand2], c.band2);
        // designComp1 left its render in work; without this the next case would compress a take
        // that is already compressed.
        p.pass.work = t.samples;
    }
    EXPECT_EQ(block[cs::kDynBand1 + 1], 1.4f);
    EXPECT_EQ(block[cs::kDynBand2 + 1], 1.4f);
    EXPECT_EQ(block[cs::kDynBand1 + 2], block[cs::kDynBand1LevelDb]);
    EXPECT_NE(block[cs::kDynBand1 + 2], -5.0f) << "measured, not the fallback";
    EXPECT_EQ(block[cs::kDynBand1 + 3], 0.0f);
    EXPECT_EQ(block[cs::kBanksOn], 1.0f);
    EXPECT_EQ(block[cs::kHighBank], 180.0f);
    // The distribution holds shares, not counts, so its bins add up to 1 within float rounding.
    float sum = 0.0f;
    for (int i = 0; i < qm::kDetectorBins; ++i) sum += block[cs::kDynBand1Distribution + i];
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
}

// The search first looks for the threshold that brings the level spread to the style's target. If
// the reduction there falls outside the style's bounds, a second search aims at the bound that was
// crossed. The test recomputes both figures and follows whichever ending was taken.
TEST(Comp2Stage, SpreadSearchMeetsTheTargetOrTheBounds) {
    const float table[5][3] = {{4.2f, 1, 4.5f}, {4.5f, 1.5f, 5}, {4.5f, 1.5f, 5}, {6, 1, 4}, {3.5f, 2, 6}};
    int spreadMet = 0, boundMet = 0;  // both endings must be seen
    for (const CompTake& t : takes()) {
        for (int style = 0; style < 5; ++style) {
            SCOPED_TRACE(std::string(t.name) + " style " + std::to_string(style));
            const float* gp = qm::styleProfile(style).g;
            ASSERT_EQ(gp[44], table[style][0]);
            ASSERT_EQ(gp[45], table[style][1]);
            ASSERT_EQ(gp[46], table[style][2]);
            Pass p(t.analysis, t.samples, style);
            qm::ChainSettings block;
            qm::ChainSettings::setDefaults(block);
            const std::vector<float> before = p.pass.work;
            const float lufs = qm::activeLoudness(t.analysis, before, kRate);
            const qm::Comp2Search search = qm::designComp2(p.pass, block);

            EXPECT_FLOAT_EQ(search.targetSpread, gp[44]);
            EXPECT_FLOAT_EQ(search.lowBound, gp[45]);
            // Only the upper bound scales with the take's wildness; the lower one is the profile
            // value as it stands.
            EXPECT_FLOAT_EQ(search.highBound, qm::kComp2ReductionShare * p.pass.wildness * gp[46]);
            // Slots +1 to +5 come from profile entries 39 to 43, with two limits: the attack is
            // capped at kComp2OnsetAttackMs, and the first release is raised to at least
            // kComp2PauseReleaseMs.
            for (int i = 0; i < 5; ++i) {
                const float wanted = i == 2   ? std::min(gp[41], qm::kComp2OnsetAttackMs)
                                     : i == 3 ? std::max(gp[42], qm::kComp2PauseReleaseMs)
                                              : gp[39 + i];
                EXPECT_EQ(block[cs::kComp2 + 1 + i], wanted);
            }

            // Recompute the spread and reduction at the found threshold on the take comp 2 saw.
            const std::vector<float> k = qm::kWeightTake(before, kRate);
            qm::CompEnvelopes e;
            qm::decimateEnvelopes(e, before, &k, kRate);
            // Holds pointers to e, block and the mask, so all of them must outlive it. The
            // settings come from the finished block, which makes this a rerun of the design's own
            // measurement.
            const qm::SpreadSearch measure{&t.analysis, &e, &block, p.pass.blockSize, &p.pass.blockMask, kRate};
            float r = 0.0f, s = 0.0f, r100 = 0.0f, s100 = 0.0f;
            const float threshold = block[cs::kComp2], reduction = block[cs::kComp2 + 7];
            qm::spreadAtThreshold(measure, r, s, threshold);
            // A threshold of 100 dB lies far above any sample, so nothing is reduced and s100 is
            // the spread of the uncompressed take.
            qm::spreadAtThreshold(measure, r100, s100, 100.0f);
            EXPECT_EQ(block[cs::kLevelSpreadDb], s100);
            // Exact equality is intended: the same model on the same envelopes and threshold must
            // repeat the stored figure bit for bit.
            EXPECT_EQ(r, reduction);
            EXPECT_EQ(block[cs::kComp2GrTargetDb], reduction);
            EXPECT_EQ(block[cs::kComp2DesignedGrDb], reduction);

            const bool outside = search.spreadReduction < search.lowBound || search.spreadReduction > search.highBound;
            EXPECT_EQ(search.boundSearch, outside);
            // The spread search costs 11 probes, and a bound search adds 10 more.
            EXPECT_EQ(search.probes, outside ? 21 : 11);
            if (!nearEnd(threshold, 35.0f / 512.0f)) {
                if (search.boundSearch) {
                    // Too little reduction is pulled up to the lower bound, too much is brought
                    // down to the upper one.
                    const float bound = search.spreadReduction < search.lowBound ? search.lowBound : search.highBound;
                    EXPECT_NEAR(reduction, bound, 0.3f);
                    ++boundMet;
                } else {
                    EXPECT_NEAR(s, search.targetSpread, 0.3f);
                    ++spreadMet;
                }
            }

            // The chain's comp 2 over the same take: its mean voiced-block reduction.
            std::vector<float> engine = engineBlockReductions(before, p.pass.blockMask, p.pass.blockSize, 1, block);
            ASSERT_FALSE(engine.empty());
            double mean = 0.0;
            for (float v : engine) mean += v;
            // Comp 2's reduction is a mean over the voiced blocks, so the engine's readings are
            // averaged here, where comp 1's test takes a high percentile.
            EXPECT_NEAR(mean / static_cast<double>(engine.size()), reduction, 1.0);

            // Twice the reduction but at least 8 dB: 3 dB gives 8, 5 dB gives 10.
            EXPECT_EQ(block[cs::kComp2HighGrDb], std::max(2.0f * reduction, 8.0f));
            EXPECT_GE(block[cs::kComp2MakeupHalf], 0.0f);
            EXPECT_LE(block[cs::kComp2MakeupHalf], block[cs::kComp2MakeupHigh]);
            expectMakeup(p, lufs, block[cs::kComp2 + 6], reduction, block[cs::kComp2MakeupPerDb]);

            EXPECT_EQ(block[cs::kDynBand2 + 2], block[cs::kDynBand2LevelDb]);
            EXPECT_EQ(block[cs::kDynBand2 + 3], 0.0f);
        }
    }
    // Guards the test itself: if every run ended the same way, one branch above would go unchecked
    // without any failure.
    EXPECT_GE(spreadMet, 2);
    EXPECT_GE(boundMet, 2);
}

// Designs each take cold, then again with a prefix that carries the search cells, and requires
// identical output. A hint may change the number of probes, not the result.
TEST(Comp2Stage, AHintFromThePassBeforeEndsOnTheSameThresholdWithFewerProbes) {
    // The loop's next tone pass hands comp 2 the cells its searches ended in: the same block comes out,
    // from the hint as it was left, and from hints far off at either end.
    int fewer = 0, runs = 0;
    for (const CompTake& t : takes()) {
        for (int style = 0; style < 5; ++style) {
            SCOPED_TRACE(std::string(t.name) + " style " + std::to_string(style));
            Pass cold(t.analysis, t.samples, style);
            qm::ChainSettings coldBlock;
            qm::ChainSettings::setDefaults(coldBlock);
            const qm::Comp2Search coldSearch = qm::designComp2(cold.pass, coldBlock);
            // Declared outside the rounds so that each design reads the cells left in it and
            // writes back its own.
            qm::PassPrefix prefix;
            qm::Comp2Hint left;
            for (int round = 0; round < 3; ++round) {
                Pass warm(t.analysis, t.samples, style);
                warm.context.prefix = &prefix;
                // Rounds 1 and 2 plant cells near the bottom and the top of the search range;
                // round 0 starts from an empty prefix.
                if (round == 1) prefix.comp2.spreadCell = prefix.comp2.boundCell = 3;
                if (round == 2) prefix.comp2.spreadCell = prefix.comp2.boundCell = 508;
                qm::ChainSettings block;
                qm::ChainSettings::setDefaults(block);
                const qm::Comp2Search search = qm::designComp2(warm.pass, block);
                // Compared as bit patterns, since a NaN is unequal to itself as a float. Going
                // value by value also names the first setting that differs.
                for (int i = 0; i < qm::ChainSettings::kCount; ++i)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(block[i]), std::bit_cast<std::uint32_t>(coldBlock[i]))
                        << round << " float " << i;
                EXPECT_EQ(warm.pass.work, cold.pass.work);
                EXPECT_TRUE(prefix.comp2.spreadHeld);
                // The bound cell is held only when a bound search ran, so it has to agree with the
                // cold run.
                EXPECT_EQ(prefix.comp2.boundHeld, coldSearch.boundSearch);
                if (round == 0) {
                    left = prefix.comp2;
                    // With nothing held yet, the first round must cost exactly what the cold
                    // search does.
                    EXPECT_EQ(search.probes, coldSearch.probes);
                } else {
                    EXPECT_EQ(prefix.comp2.spreadCell, left.spreadCell);
                    if (coldSearch.boundSearch) {
                        EXPECT_EQ(prefix.comp2.boundCell, left.boundCell);
                    }
                    // Far off, the reach doubles: about twice the bisection's probes at worst.
                    EXPECT_LE(search.probes, 2 * coldSearch.probes) << round;
                }
                if (round == 0) prefix.comp2 = left;
            }
            // From the cells it was left at: fewer probes.
            Pass again(t.analysis, t.samples, style);
            prefix.comp2 = left;
            again.context.prefix = &prefix;
            qm::ChainSettings block;
            qm::ChainSettings::setDefaults(block);
            const qm::Comp2Search search = qm::designComp2(again.pass, block);
            EXPECT_EQ(std::memcmp(&block, &coldBlock, sizeof block), 0);
            EXPECT_LT(search.probes, coldSearch.probes);
            ++runs;
            // Counts the runs that save at least five probes: a cold search of 11 may take 6 at
            // most, one of 21 at most 16. The check after the loops requires this of every run.
            if (search.probes <= coldSearch.probes - 5) ++fewer;
        }
    }
    EXPECT_EQ(fewer, runs);
}

TEST(Comp1Stage, AHintFromThePassBeforeEndsOnTheSameThreshold) {
    // A later tone pass starts comp 1's search from the cell the pass before ended in: the same block
    // comes out from that cell and from cells far off at either end.
    for (const CompTake& t : takes()) {
        for (int style = 0; style < 5; ++style) {
            SCOPED_TRACE(std::string(t.name) + " style " + std::to_string(style));
            Pass cold(t.analysis, t.samples, style);
            qm::ChainSettings coldBlock;
            qm::ChainSettings::setDefaults(coldBlock);
            qm::designComp1(cold.pass, coldBlock);
            qm::PassPrefix prefix;
            int left = -1;
            // The order matters. -1 means no hint and must come first, because that round records
            // the cell the search ended in; 0 then stands for that recorded cell and is not itself
            // tried as a cell.
            for (const int hint : {-1, 0, 3, 508}) {
                Pass warm(t.analysis, t.samples, style);
                warm.context.prefix = &prefix;
                prefix.comp1Cell = hint == 0 ? left : hint;
                qm::ChainSettings block;
                qm::ChainSettings::setDefaults(block);
                qm::designComp1(warm.pass, block);
                EXPECT_EQ(std::memcmp(&block, &coldBlock, sizeof block), 0) << hint;
                EXPECT_EQ(warm.pass.work, cold.pass.work);
                if (hint == -1) left = prefix.comp1Cell;
                // Wherever the search started, it must write back the same final cell.
                EXPECT_EQ(prefix.comp1Cell, left);
            }
            // Shows that the first round replaced the -1; otherwise the checks above could agree
            // without a cell having been stored.
            EXPECT_GE(left, 0);
        }
    }
}

// Runs the two stages in two ways: designComp1Stage leaves prepared input for comp 2, while plain
// designComp1 leaves none and comp 2 measures the take itself. The settings must agree closely.
TEST(CompStages, Comp2MeasuresTheTakeComp1LeftFromComp1sRender) {
    // Comp 1's stage hands comp 2 its render's loudness and K-weighted energies scaled by its make-up:
    // comp 2 then designs what it designs when it weighs the made-up take itself, up to the rounding.
    int madeUp = 0;
    for (const CompTake& t : takes()) {
        for (int style = 0; style < 5; ++style) {
            SCOPED_TRACE(std::string(t.name) + " style " + std::to_string(style));
            Pass handed(t.analysis, t.samples, style), measured(t.analysis, t.samples, style);
            qm::ChainSettings a, b;
            qm::ChainSettings::setDefaults(a);
            qm::ChainSettings::setDefaults(b);
            qm::designComp1Stage(handed.pass, a);
            EXPECT_TRUE(handed.pass.comp2InputHeld);
            qm::designComp2(handed.pass, a);
            // The held input is good for one use: designComp2 consumes it and clears both flag and
            // key, so it can't be applied to a later, different take.
            EXPECT_FALSE(handed.pass.comp2InputHeld);
            EXPECT_TRUE(handed.pass.comp2Key.empty());
            qm::designComp1(measured.pass, b);
            EXPECT_FALSE(measured.pass.comp2InputHeld);
            qm::designComp2(measured.pass, b);
            madeUp += a[cs::kComp1 + 5] > 0.1f;
            for (int i = 0; i < qm::ChainSettings::kCount; ++i) {
                // EXPECT_NEAR fails on NaN, so a setting that is NaN on both sides counts as
                // equal; NaN on one side only still fails.
                if (std::isnan(a[i]) && std::isnan(b[i])) continue;
                // The tolerance is absolute up to a magnitude of 1 and relative above it: 0.001
                // for a value of 0.5, 0.2 for one of 200.
                EXPECT_NEAR(a[i], b[i], 1e-3f * std::max(1.0f, std::fabs(b[i]))) << "float " << i;
            }
            EXPECT_EQ(handed.pass.work.size(), measured.pass.work.size());
        }
    }
    EXPECT_GT(madeUp, 5) << "the make-up's scaling must be exercised";
}

TEST(Comp2Stage, AWildTakeRaisesTheUpperReductionBound) {
    // A tone swinging 30 dB at 0.4 Hz: evening it to a few LU takes more reduction than any bound, so
    // the search lands on the upper bound, raised by the take's wildness.
    const std::size_t n = 5 * 48000;
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The level runs from -35 to -5 dB and back every 2.5 seconds.
        const double db = -20.0 + 15.0 * std::sin(2.0 * std::numbers::pi * 0.4 * t);
        x[i] = static_cast<float>(std::pow(10.0, db / 20.0) * std::sin(2.0 * std::numbers::pi * 200.0 * t));
    }
    // Filled in by hand, not by analyze, so that levelSpread can be changed while the audio stays
    // the same. Every frame is marked voiced: 240000 samples at a hop of 512 give 468 + 1 = 469
    // frames.
    qm::TakeAnalysis a;
    a.fftSize = 1024;
    a.hopSize = 512;
    a.frameClasses.assign(n / 512 + 1, qm::FrameClass::Voiced);
    float reductions[2] = {};
    for (const float spread : {6.0f, 20.0f}) {
        // Must be set before the Pass is built, as wildness is checked straight after
        // construction: a spread of 6 gives 1.0 and a spread of 20 gives 1.5.
        a.levelSpread = spread;
        Pass p(a, x, 1);
        const float w = spread > 10.0f ? 1.5f : 1.0f;
        EXPECT_FLOAT_EQ(p.pass.wildness, w);
        qm::ChainSettings block;
        qm::ChainSettings::setDefaults(block);
        const qm::Comp2Search search = qm::designComp2(p.pass, block);
        EXPECT_TRUE(search.boundSearch);
        EXPECT_GT(search.spreadReduction, search.highBound);
        // The 5.0 is style 1's upper bound, the profile entry 46 that the spread test pins.
        const float bound = qm::kComp2ReductionShare * w * 5.0f;
        EXPECT_FLOAT_EQ(search.highBound, bound);
        EXPECT_NEAR(block[cs::kComp2 + 7], bound, 0.3f);
        // The comparison serves as the index: 0 for the tame take, 1 for the wild one.
        reductions[spread > 10.0f] = block[cs::kComp2 + 7];
    }
    // The wild take's bound lies half again above the tame one's.
    EXPECT_GT(reductions[1], reductions[0] + 0.4f * qm::kComp2ReductionShare * 5.0f);
}

}  // namespace
