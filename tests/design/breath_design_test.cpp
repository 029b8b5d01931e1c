// The breath design: how loud the breaths stand against the voice, the trial renders through the
// designed front end and compressors, the bisection for the cut, and the stage in the pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "analysis/Loudness.h"
#include "analysis/Percentile.h"
#include "analysis/TakeAnalyser.h"
#include "design/BreathDesign.h"
#include "design/DesignJob.h"
#include "design/DesignPass.h"
#include "engine/ChainCompressor.h"
#include "engine/CutFilter.h"
#include "engine/Expander.h"
#include "engine/Rider.h"
#include "engine/EngineDriver.h"
#include "rack/dsp/StereoBlock.h"
#include "support/SungTake.h"
#include "support/Signals.h"

namespace {

namespace cs = qm::cs;
using qm::FrameClass;
using test::kRate;
constexpr int kHop = 512;
constexpr int kFft = 1024;
constexpr float kMaxCut = qm::kMaxBreathCutDb;

// ---- frame-list fixtures ----

enum class Fill { Square, Sine, Noise };

struct FrameSpec {
    FrameClass frameClass = FrameClass::Silent;
    float levelDb = -120.0f;
};

struct Frames {
    qm::TakeAnalysis analysis;
    std::vector<float> samples;
    std::vector<FrameSpec> specs;

    Frames& add(FrameClass c, int count, float levelDb) {
        for (int i = 0; i < count; ++i) specs.push_back({c, levelDb});
        return *this;
    }
    Frames& voiced(int count, float levelDb = -20.0f) { return add(FrameClass::Voiced, count, levelDb); }
    Frames& gap(int count = 1) { return add(FrameClass::Silent, count, -120.0f); }
    Frames& breath(std::initializer_list<float> levels) {
        for (float l : levels) add(FrameClass::Breath, 1, l);
        return *this;
    }

    // Frame f's level window [f H + H/2, f H + 3H/2) holds its own content: with Square, +-a so the
    // frame's level is exactly its dB; with Sine and Noise, a 220 Hz tone on voiced frames and white
    // noise elsewhere at that RMS.
    Frames& build(Fill fill = Fill::Square, int breathEvents = 1) {
        qm::TakeAnalysis& a = analysis;
        a.valid = true;
        a.sampleRate = kRate;
        a.hopSize = kHop;
        a.fftSize = kFft;
        a.breathEvents = breathEvents;
        a.frameClasses.clear();
        for (const FrameSpec& s : specs) a.frameClasses.push_back(s.frameClass);
        a.breathMarks.assign(specs.size(), 0);
        for (std::size_t f = 0; f < specs.size(); ++f)
            if (specs[f].frameClass == FrameClass::Breath) a.breathMarks[f] = 1;
        samples.assign((specs.size() + 1) * kHop, 0.0f);
        std::uint32_t seed = 12345;
        for (std::size_t f = 0; f < specs.size(); ++f) {
            const double rms = std::pow(10.0, specs[f].levelDb / 20.0);
            const std::size_t start = f * kHop + kHop / 2;
            for (std::size_t i = 0; i < kHop; ++i) {
                double v = (i % 2 == 0) ? rms : -rms;
                if (fill != Fill::Square) {
                    const double t = static_cast<double>(start + i) / kRate;
                    seed = seed * 1664525u + 1013904223u;
                    const double u = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;  // -1..1
                    v = specs[f].frameClass == FrameClass::Voiced ? rms * std::sqrt(2.0) * std::sin(2.0 * std::numbers::pi * 220.0 * t)
                                                                   : rms * std::sqrt(3.0) * u;
                }
                samples[start + i] = static_cast<float>(v);
            }
        }
        return *this;
    }

    float stats(std::vector<std::uint8_t>& marks, qm::BreathLevels& levels) const {
        return qm::breathStats(analysis, samples.data(), static_cast<std::int64_t>(samples.size()), levels, marks);
    }
    float stats() const {
        std::vector<std::uint8_t> marks;
        qm::BreathLevels levels;
        return stats(marks, levels);
    }
};

// ---- breathStats ----

TEST(BreathStats, TwentyVoicedFramesAreNeededToMeasure) {
    for (const int voicedFrames : {19, 20}) {
        Frames f;
        f.voiced(voicedFrames).gap().breath({-30, -30, -30}).gap().build();
        std::vector<std::uint8_t> marks;
        qm::BreathLevels levels;
        const float r = f.stats(marks, levels);
        if (voicedFrames == 19) {
            EXPECT_EQ(r, -99.0f);
            EXPECT_TRUE(marks.empty());
            EXPECT_EQ(levels.voiceDb, -99.0f);
            EXPECT_EQ(levels.frames, 0);
        } else {
            EXPECT_NEAR(r, -10.0f, 1e-3f);
            EXPECT_NEAR(levels.voiceDb, -20.0f, 1e-3f);
            EXPECT_NEAR(levels.louderDb, -30.0f, 1e-3f);
            EXPECT_EQ(levels.frames, 3);
            EXPECT_EQ(marks.size(), f.specs.size());
        }
    }
}

// Each level is its window's squares summed in double, in order, wherever the window lies among the
// ones read (the breaths before the voice or after it, the voice's count not a multiple of four).
TEST(BreathStats, LevelsAreTheWindowsExactPowers) {
    for (const bool breathsFirst : {true, false}) {
        Frames f;
        if (breathsFirst) f.gap().breath({-31, -27}).gap();
        f.voiced(21, -18.0f);
        if (!breathsFirst) f.gap().breath({-31, -27}).gap();
        f.build(Fill::Noise);
        auto plainLevel = [&](std::size_t frame) {
            double sum = 0.0;
            for (std::size_t i = 0; i < kHop; ++i) {
                const double v = f.samples[frame * kHop + kHop / 2 + i];
                sum += v * v;
            }
            return static_cast<float>(10.0 * std::log10(std::max(sum / kHop, 1e-30)));
        };
        std::vector<float> voiced;
        float louder = -999.0f;
        for (std::size_t k = 0; k < f.specs.size(); ++k) {
            if (f.specs[k].frameClass == FrameClass::Voiced) voiced.push_back(plainLevel(k));
            if (f.specs[k].frameClass == FrameClass::Breath) louder = std::max(louder, plainLevel(k));
        }
        std::vector<std::uint8_t> marks;
        qm::BreathLevels levels;
        f.stats(marks, levels);
        EXPECT_EQ(levels.voiceDb, qm::pct::quantile(voiced, 0.5)) << breathsFirst;
        EXPECT_EQ(levels.louderDb, louder) << breathsFirst;  // one stretch of two: its louder frame
    }
}

TEST(BreathStats, VoiceIsTheMedianOfTheVoicedFramesOnly) {
    // Eleven voiced frames at -10 and ten at -40: the median is -10; sibilant and other frames never join.
    Frames f;
    f.voiced(11, -10.0f).voiced(10, -40.0f).add(FrameClass::Sibilant, 30, -60.0f).add(FrameClass::Other, 30, -60.0f);
    f.gap().breath({-25, -25}).gap().build();
    qm::BreathLevels levels;
    std::vector<std::uint8_t> marks;
    EXPECT_NEAR(f.stats(marks, levels), -15.0f, 1e-3f);
    EXPECT_NEAR(levels.voiceDb, -10.0f, 1e-3f);
}

TEST(BreathStats, SoftStretchesAreDroppedAndNeverMarked) {
    Frames f;
    f.voiced(20).gap().breath({-51, -55}).gap().breath({-49, -60}).gap().build();
    std::vector<std::uint8_t> marks;
    qm::BreathLevels levels;
    // Only the stretch whose loudest frame reaches voice - 30 dB counts; its body is its louder half.
    EXPECT_NEAR(f.stats(marks, levels), -29.0f, 1e-3f);
    EXPECT_EQ(levels.frames, 2);
    ASSERT_EQ(marks.size(), f.specs.size());
    for (std::size_t k = 0; k < marks.size(); ++k) EXPECT_EQ(marks[k], (k == 24 || k == 25) ? 1 : 0) << k;
}

TEST(BreathStats, BodiesAreTheLouderHalfOfEachStretch) {
    struct Case {
        std::initializer_list<float> levels;
        float body;
    };
    const Case cases[] = {{{-30, -40, -34}, -32.0f},  // ceil(3 / 2) = 2 loudest
                          {{-40, -30}, -30.0f},
                          {{-30, -31, -50, -50}, -30.5f},
                          {{-20, -30, -40, -50, -60}, -30.0f}};
    for (const Case& c : cases) {
        Frames f;
        f.voiced(20, -5.0f).gap().breath(c.levels).gap().build();
        EXPECT_NEAR(f.stats(), c.body + 5.0f, 1e-3f) << c.levels.size() << " frames";
    }
}

TEST(BreathStats, LouderLevelAveragesOneTwoOrThreeLoudestBodies) {
    struct Case {
        int stretches;
        float louder;  // bodies at -10, -11, -12, ... in some order
    };
    const Case cases[] = {{1, -10.0f}, {5, -10.0f}, {6, -10.5f}, {10, -10.5f}, {11, -11.0f}, {20, -11.0f}};
    for (const Case& c : cases) {
        Frames f;
        f.voiced(20, 0.0f);
        // Interleaved so the loudest stretches are not simply the first ones.
        for (int s = 0; s < c.stretches; ++s) {
            const int rank = (s * 7) % c.stretches;
            const float level = -10.0f - static_cast<float>(rank);
            f.gap().breath({level, level});
        }
        f.gap().build();
        EXPECT_NEAR(f.stats(), c.louder, 1e-3f) << c.stretches << " stretches";
    }
}

TEST(BreathStats, WhichBreathFramesCount) {
    // Frames 21-22 and 24-25 are breaths; the analysis marked only 24-25 as an event's.
    Frames f;
    f.voiced(20).gap().breath({-26, -26}).gap().breath({-36, -36}).gap().build();
    f.analysis.breathMarks[21] = f.analysis.breathMarks[22] = 0;
    {
        SCOPED_TRACE("the analysis's marks decide");
        qm::BreathLevels levels;
        std::vector<std::uint8_t> marks;
        EXPECT_NEAR(f.stats(marks, levels), -16.0f, 1e-3f);
        EXPECT_EQ(levels.frames, 2);
        EXPECT_EQ(marks[21], 0);
        EXPECT_EQ(marks[24], 1);
    }
    {
        SCOPED_TRACE("no breath event: every breath frame counts");
        qm::TakeAnalysis noEvents = f.analysis;
        noEvents.breathEvents = 0;
        qm::BreathLevels levels;
        std::vector<std::uint8_t> marks;
        EXPECT_NEAR(qm::breathStats(noEvents, f.samples.data(), static_cast<std::int64_t>(f.samples.size()), levels,
                                    marks),
                    -6.0f, 1e-3f);
        EXPECT_EQ(levels.frames, 4);
    }
    {
        SCOPED_TRACE("given marks decide and keep even a stretch 40 dB under the voice");
        Frames soft;
        soft.voiced(20).gap().breath({-26, -26}).gap().breath({-60, -60}).gap().build();
        std::vector<std::uint8_t> given(soft.specs.size(), 0);
        given[24] = given[25] = 1;
        const std::vector<std::uint8_t> before = given;
        qm::BreathLevels levels;
        EXPECT_NEAR(soft.stats(given, levels), -40.0f, 1e-3f);
        EXPECT_EQ(levels.frames, 2);
        EXPECT_EQ(given, before);
        EXPECT_NEAR(qm::breathStatsGiven(soft.analysis, soft.samples.data(),
                                         static_cast<std::int64_t>(soft.samples.size()), levels, before),
                    -40.0f, 1e-3f);
    }
}

TEST(BreathStats, NothingToMeasureGivesMinus99) {
    const auto measure = [](Frames& f) { return f.build().stats(); };
    Frames oneFrame, noBreath, noClasses, cutShort;
    oneFrame.voiced(20).gap().breath({-30}).gap();
    noBreath.voiced(30).gap(5);
    cutShort.voiced(20).gap().breath({-30, -30});
    EXPECT_EQ(measure(oneFrame), -99.0f);
    EXPECT_EQ(measure(noBreath), -99.0f);
    noClasses.voiced(20).gap().breath({-30, -30}).gap().build();
    noClasses.analysis.frameClasses.clear();
    EXPECT_EQ(noClasses.stats(), -99.0f);
    // The walk stops at the first window that ends beyond the take: the breaths' windows are cut off.
    cutShort.build();
    cutShort.samples.resize(21 * kHop + kHop / 2 + kHop - 1);
    EXPECT_EQ(cutShort.stats(), -99.0f);
}

// ---- the trial's breath gain ----

TEST(BreathGain, FallsAtOnceAndReturnsWithSixtyMillisecondTimeConstant) {
    // Frames 0-2 breath, 3-14 voice, 15 breath, then voice to the end.
    Frames f;
    f.breath({-30, -30, -30}).voiced(12).breath({-30}).voiced(20).build();
    std::vector<float> gain(f.samples.size(), 1.0f);
    qm::applyBreathCut(gain, f.analysis, 12.0f, kRate);
    const float t = static_cast<float>(std::pow(10.0, -12.0 / 20.0));
    // Samples before the first frame centre still belong to frame 0 (truncation toward zero).
    EXPECT_EQ(gain[0], t);
    // Sample i belongs to frame trunc((i + H/2 - N/2) / H): frame 3 starts at 3 H + H/2.
    const std::size_t firstAfter = 3 * kHop + kHop / 2;
    EXPECT_EQ(gain[firstAfter - 1], t);
    EXPECT_GT(gain[firstAfter], t);
    std::size_t reached = firstAfter;
    while ((1.0f - gain[reached]) / (1.0f - t) > 1.0f - 0.632f) ++reached;
    const double ms = 1000.0 * static_cast<double>(reached - firstAfter + 1) / kRate;
    EXPECT_NEAR(ms, 60.0, 5.0);
    // Before it is back, the next breath frame takes it straight down again.
    const std::size_t next = 15 * kHop + kHop / 2;
    EXPECT_LT(gain[next - 1], 1.0f);
    EXPECT_GT(gain[next - 1], 0.8f);
    EXPECT_EQ(gain[next], t);
    EXPECT_GT(gain.back(), 0.95f);

    std::vector<float> untouched(f.samples.size(), 1.0f);
    qm::applyBreathCut(untouched, f.analysis, 0.0f, kRate);
    EXPECT_EQ(untouched, std::vector<float>(f.samples.size(), 1.0f));
}

TEST(BreathGain, FramesPastTheGridAreNotBreaths) {
    // The last frame is a breath; samples mapped past it return toward 1.
    Frames f;
    f.voiced(3).breath({-30}).build();
    std::vector<float> gain(f.samples.size() + 4 * kHop, 1.0f);
    qm::applyBreathCut(gain, f.analysis, 20.0f, kRate);
    const std::size_t pastGrid = 4 * kHop + kHop / 2;
    EXPECT_EQ(gain[pastGrid - 1], 0.1f);
    EXPECT_GT(gain[pastGrid], 0.1f);
}

TEST(BreathGain, EverySampleFollowsItsOwnFrameOnOddGrids) {
    // The gain walks runs of samples that share a frame and reads its return from steps it worked out
    // once: on grids where the frame centre is not a multiple of the hop (and samples before frame 0's
    // centre map to frame 0 by truncation), with returns cut short by a breath or run to where they
    // stop, across the pieces the cut is applied in, each sample must still follow the plain rule.
    struct Grid {
        int hop, fft;
        double rate;     // 400 Hz: a 24-sample return, so gains are still moving across runs
        int frames;
        int voicedFrom, voicedTo;  // frames always voiced: a gap long enough for the return to stop
    };
    const Grid grids[] = {{5, 16, 400.0, 40, 0, 0}, {4, 4, 400.0, 40, 0, 0},   {3, 20, 400.0, 40, 0, 0},
                          {7, 9, 400.0, 40, 0, 0},  {4, 4, 400.0, 400, 150, 300}, {512, 1024, 48000.0, 130, 30, 100}};
    for (const Grid& g : grids) {
        qm::TakeAnalysis a;
        a.hopSize = g.hop;
        a.fftSize = g.fft;
        std::uint32_t seed = 7u + static_cast<std::uint32_t>(g.hop);
        for (int f = 0; f < g.frames; ++f) {
            seed = seed * 1664525u + 1013904223u;
            const bool voicedGap = f >= g.voicedFrom && f < g.voicedTo;
            a.frameClasses.push_back(!voicedGap && (seed >> 28) < 6 ? FrameClass::Breath : FrameClass::Voiced);
        }
        std::vector<float> gain(static_cast<std::size_t>((g.frames + 5) * g.hop), 1.0f);
        qm::applyBreathCut(gain, a, 9.0f, g.rate);

        const float target = static_cast<float>(std::pow(10.0, -9.0 / 20.0));
        const float length = static_cast<float>(static_cast<std::int64_t>(0.06 * g.rate));
        float expected = 1.0f;
        bool stopped = false;
        for (std::size_t i = 0; i < gain.size(); ++i) {
            const std::int64_t k = qm::breathGainFrame(static_cast<std::int64_t>(i), g.hop, g.fft);
            const bool breath =
                k >= 0 && k < g.frames && a.frameClasses[static_cast<std::size_t>(k)] == FrameClass::Breath;
            const float wanted = breath ? target : 1.0f;
            const float before = expected;
            if (wanted < expected) expected = wanted;
            else expected += (wanted - expected) / length;
            if (!breath && before < 1.0f && expected == before) stopped = true;
            ASSERT_EQ(gain[i], expected) << "hop " << g.hop << ", fft " << g.fft << ", sample " << i;
        }
        // The long gaps let the return reach the point where its step no longer moves it.
        if (g.voicedTo > g.voicedFrom) {
            EXPECT_TRUE(stopped) << "hop " << g.hop;
        }
    }
}

// ---- the trial render ----

qm::ChainSettings actingBlock() {
    qm::ChainSettings s;
    qm::ChainSettings::setDefaults(s);
    s[cs::kInputTrimDb] = 3.0f;
    s[cs::kBandLowCut + 2] = 100.0f;
    s[cs::kBandLowCut + 5] = 12.0f;
    s[cs::kExpanderThresholdDb] = -38.0f;
    s[cs::kExpanderRatio] = 2.0f;
    s[cs::kRiderTargetDb] = -18.0f;
    s[cs::kRiderRangeDb] = 6.0f;
    s[cs::kRiderGateDb] = -45.0f;
    s[cs::kRiderSpeedMs] = 120.0f;
    const float comp1[5] = {-26.0f, 3.0f, 6.0f, 5.0f, 80.0f};
    const float comp2[6] = {-24.0f, 2.0f, 6.0f, 10.0f, 100.0f, 800.0f};
    std::copy(comp1, comp1 + 5, &s[cs::kComp1]);
    std::copy(comp2, comp2 + 6, &s[cs::kComp2]);
    return s;
}

Frames& trialTake() {
    static Frames f = [] {
        Frames t;
        for (int phrase = 0; phrase < 6; ++phrase) t.voiced(30, -18.0f - 2.0f * phrase).breath({-28, -26, -27, -30}).gap(2);
        t.build(Fill::Noise);
        return t;
    }();
    return f;
}

struct Trial {
    qm::ChainSettings block = actingBlock();
    std::vector<std::uint8_t> marks;
    qm::BreathLevels levels;
    float measured = 0.0f;
    qm::BreathTrial trial;

    explicit Trial(const Frames& f) {
        measured = qm::breathStats(f.analysis, f.samples.data(), static_cast<std::int64_t>(f.samples.size()), levels,
                                   marks);
        trial.stream = f.samples.data();
        trial.count = static_cast<std::int64_t>(f.samples.size());
        trial.analysis = &f.analysis;
        trial.settings = &block;
        trial.marks = &marks;
        trial.rate = kRate;
        trial.blockSize = 480;
        trial.expanderRangeDb = 9.0f;
    }
};

TEST(BreathTrial, AtNoCutItIsTheDesignedFrontEndAndCompressorsBitForBit) {
    const Frames& f = trialTake();
    const Trial t(f);
    ASSERT_GT(t.measured, -98.0f);

    // The same chain built here from the same floats, block by block.
    const qm::ChainSettings& s = t.block;
    std::vector<float> x = f.samples;
    const int n = static_cast<int>(x.size());
    auto blocks = [&](auto&& process) {
        for (int start = 0; start < n; start += 480) process(qm::StereoBlock{&x[start], &x[start]}, std::min(480, n - start));
    };
    const float trim = static_cast<float>(std::pow(10.0, 3.0 / 20.0));
    qm::CutFilter lowCut;
    lowCut.prepare(1, true, kRate);
    lowCut.set(true, true, 100.0f, 12.0f);
    blocks([&](qm::StereoBlock b, int frames) {
        for (int i = 0; i < frames; ++i) b.left[i] *= trim;
        lowCut.process(b, frames);
    });
    qm::Expander expander;
    expander.prepare(1, kRate, 1.5f);
    expander.thresholdDb = -38.0f;
    expander.ratio = 2.0f;
    expander.rangeDb = 9.0f;
    blocks([&](qm::StereoBlock b, int frames) { expander.process(b, frames); });
    qm::Rider rider;
    rider.prepare(1, kRate);
    rider.setSpeed(120.0f);
    rider.targetDb = -18.0f;
    rider.rangeDb = 6.0f;
    rider.gateDb = -45.0f;
    rider.setLookAhead(1200);
    blocks([&](qm::StereoBlock b, int frames) { rider.process(b, frames); });
    x.erase(x.begin(), x.begin() + 1200);
    x.resize(static_cast<std::size_t>(n), 0.0f);
    qm::ChainCompressor comp1, comp2;
    comp1.prepare(1, kRate, 0);
    comp1.configure(s[cs::kComp1], 3.0f, 6.0f, 5.0f, 80.0f, 80.0f, 0.0f, 1.0f, true);
    comp2.prepare(1, kRate, 1);
    comp2.configure(s[cs::kComp2], 2.0f, 6.0f, 10.0f, 100.0f, 800.0f, 0.0f, 1.0f, true);
    blocks([&](qm::StereoBlock b, int frames) {
        comp1.process(b, frames);
        comp2.process(b, frames);
    });

    EXPECT_EQ(t.trial.renderTake(0.0f), x);
    qm::BreathLevels levels;
    const float direct = qm::breathStatsGiven(f.analysis, x.data(), n, levels, t.marks);
    EXPECT_EQ(t.trial.render(0.0f), direct);
    // The chain changed the breaths' standing (the compressors lift them against the voice).
    EXPECT_NE(direct, t.measured);
}

TEST(BreathTrial, CutsLowerTheBreathsAndTrialsAreIndependent) {
    const Frames& f = trialTake();
    const Trial t(f);
    const float cuts[] = {0.0f, 7.0f, 3.5f, 14.0f};
    float forward[4];
    for (int i = 0; i < 4; ++i) forward[i] = t.trial.render(cuts[i]);
    for (int i = 3; i >= 0; --i) EXPECT_EQ(t.trial.render(cuts[i]), forward[i]) << cuts[i];
    // More cut, quieter breaths; the compressors give some of it back, never more than all of it.
    EXPECT_LT(forward[2], forward[0]);
    EXPECT_LT(forward[1], forward[2]);
    EXPECT_LT(forward[3], forward[1]);
    EXPECT_LT(forward[3], forward[0] - 4.0f);
}

TEST(BreathTrialRunner, RendersEveryCutAsAFreshTrialInAnyOrder) {
    // The runner keeps the chain where the first breath's block starts and resumes there: whatever
    // the first breath's place, the block size or the order of the cuts, each render must be the
    // fresh trial's, sample for sample.
    Frames late, first, none, shortTake;
    for (int phrase = 0; phrase < 3; ++phrase) late.voiced(25, -18.0f - 3.0f * phrase).breath({-28, -26, -30}).gap();
    late.build(Fill::Noise);
    first.breath({-30, -29}).voiced(25).breath({-27, -28}).voiced(25).build(Fill::Noise);
    none.voiced(30).gap(3).voiced(20).build(Fill::Noise);
    shortTake.voiced(1).breath({-26}).build(Fill::Noise);  // shorter than the rider's look-ahead
    struct Case {
        const char* name;
        const Frames* take;
        std::int64_t blockSize;
    };
    const Case cases[] = {{"late breath", &late, 480},  {"late breath, odd blocks", &late, 333},
                          {"breath first", &first, 480}, {"no breath", &none, 480},
                          {"short take", &shortTake, 480}};
    const float cuts[] = {0.0f, 14.0f, 7.0f, 3.5f, 0.5f, 14.0f, 0.0f};
    for (const Case& c : cases) {
        Trial t(*c.take);
        t.trial.blockSize = c.blockSize;
        qm::BreathTrialRunner runner(t.trial);
        for (const float cut : cuts) {
            const float measured = runner.render(cut);
            ASSERT_EQ(runner.take(), t.trial.renderTake(cut)) << c.name << ", cut " << cut;
            EXPECT_EQ(measured, t.trial.render(cut)) << c.name << ", cut " << cut;
        }
    }
    // The late breath's takes differ from the first breath on: the resumed part is really rendered.
    Trial t(late);
    EXPECT_NE(t.trial.renderTake(0.0f), t.trial.renderTake(7.0f));
}

// The loudest breath comes last, and a long voice of changing level follows it.
const Frames& decidingTake() {
    static const Frames take = [] {
        Frames t;
        for (int phrase = 0; phrase < 4; ++phrase) t.voiced(20, -18.0f - 3.0f * phrase).breath({-30, -29, -31}).gap();
        t.voiced(20, -20.0f).breath({-22, -21, -23}).gap();
        for (int phrase = 0; phrase < 3; ++phrase) t.voiced(25, -14.0f - 5.0f * phrase).gap(2);
        t.build(Fill::Noise);
        return t;
    }();
    return take;
}

TEST(BreathTrialRunner, AnswersEveryProbeAsTheWholeRenderWouldAndStopsOnceDecided) {
    // A probe may stop once the levels rendered so far decide its answer whatever the rest gives: the
    // louder breaths only from whole stretches (the loudest comes last here), the voice median from
    // every voiced frame, rendered or not (a long voice of changing level follows the last breath).
    // Each answer must be the whole render's, for limits close to the measure on either side and far
    // from it, whatever the order of the probes and the block size.
    const Frames& take = decidingTake();
    const float cuts[] = {0.0f, 14.0f, 7.0f, 3.5f, 1.75f, 5.25f, 14.0f};
    const float margins[] = {-3.0f, -0.5f, -0.05f, -0.005f, 0.005f, 0.05f, 0.5f, 3.0f};
    int stoppedLoud = 0, stoppedQuiet = 0;
    for (const std::int64_t blockSize : {480, 333}) {
        Trial t(take);
        t.trial.blockSize = blockSize;
        qm::BreathTrialRunner runner(t.trial);
        for (const float cut : cuts) {
            const float whole = t.trial.render(cut);
            const std::vector<float> wholeTake = t.trial.renderTake(cut);
            for (const float margin : margins) {
                // tooLoud(m) is m > whole + margin.
                const qm::BreathLimit limit{0.0f, 0.0f, -(whole + margin)};
                ASSERT_EQ(runner.tooLoud(cut, limit), limit.tooLoud(whole))
                    << "blocks " << blockSize << ", cut " << cut << ", margin " << margin;
                if (runner.take() != wholeTake) ++(margin < 0.0f ? stoppedLoud : stoppedQuiet);
            }
            EXPECT_EQ(runner.render(cut), whole);
            EXPECT_EQ(runner.take(), wholeTake);
        }
    }
    // Both answers were found early, more than once: the shortcut is really taken.
    EXPECT_GT(stoppedLoud, 4);
    EXPECT_GT(stoppedQuiet, 4);
}

TEST(BreathTrialRunner, ProbesRenderedAheadAnswerAsTheWholeRenderWould) {
    // A probe rendered beside the one asked keeps its answer for its own question. Every answer must be
    // the whole render's, for limits close to the measure on either side (a level off by a rounding
    // flips them), whether the kept probe is asked next, asked under another limit, or not asked next.
    const Frames& take = decidingTake();
    constexpr float none = std::numeric_limits<float>::quiet_NaN();
    for (const std::int64_t blockSize : {480, 333}) {
        SCOPED_TRACE(blockSize);
        Trial t(take);
        t.trial.blockSize = blockSize;
        std::map<float, float> whole;
        for (const float cut : {0.0f, 14.0f, 7.0f, 10.5f, 3.5f, 5.25f}) whole[cut] = t.trial.render(cut);
        const auto limitAt = [&](float cut, float margin) { return qm::BreathLimit{0.0f, 0.0f, -(whole[cut] + margin)}; };
        qm::BreathTrialRunner runner(t.trial);
        EXPECT_EQ(runner.render(0.0f), whole[0.0f]);
        const std::pair<float, float> pairs[] = {{14.0f, 7.0f}, {7.0f, 10.5f}, {3.5f, 5.25f}, {5.25f, 3.5f}};
        for (const float margin : {-3.0f, -0.05f, -0.005f, 0.005f, 0.05f, 3.0f}) {
            for (const auto& [cut, ahead] : pairs) {
                for (const float at : {cut, ahead}) {
                    SCOPED_TRACE(testing::Message() << cut << " then " << ahead << ", limit at " << at << " + " << margin);
                    const qm::BreathLimit limit = limitAt(at, margin);
                    ASSERT_EQ(runner.tooLoud(cut, limit, ahead), limit.tooLoud(whole[cut]));
                    ASSERT_EQ(runner.tooLoud(ahead, limit, none), limit.tooLoud(whole[ahead]));
                }
            }
        }
        // The kept answer is for its own limit and its own next question only.
        const qm::BreathLimit below = limitAt(10.5f, -0.005f), above = limitAt(10.5f, 0.005f);
        ASSERT_NE(below.tooLoud(whole[10.5f]), above.tooLoud(whole[10.5f]));
        runner.tooLoud(7.0f, below, 10.5f);
        EXPECT_EQ(runner.tooLoud(10.5f, above, none), above.tooLoud(whole[10.5f]));
        runner.tooLoud(7.0f, below, 10.5f);
        EXPECT_EQ(runner.tooLoud(3.5f, above, none), above.tooLoud(whole[3.5f]));
        EXPECT_EQ(runner.tooLoud(10.5f, above, none), above.tooLoud(whole[10.5f]));
        // A render in between leaves the runner rendering each cut as before.
        EXPECT_EQ(runner.render(5.25f), whole[5.25f]);
        EXPECT_EQ(runner.take(), t.trial.renderTake(5.25f));
    }
}

TEST(BreathCutChoice, ProbesAskedAheadLeaveTheCutAsItWas) {
    // The search names the probe likely next; a runner that renders it ahead must reach the same cut
    // as the plain search, for answers near every probe and far from them.
    const Frames& take = decidingTake();
    Trial t(take);
    qm::BreathTrialRunner plain(t.trial);
    for (const float louder : {-6.0f, -2.0f, 0.0f, 3.0f}) {
        for (const float wanted : {2.0f, 6.0f, 9.5f, 13.0f, 20.0f}) {
            qm::BreathTrialRunner ahead(t.trial);
            int asked = 0, aheadAsked = 0;
            const float expected = qm::searchBreathCut(
                louder, wanted, [&](float c) { return plain.render(c); },
                [&](float c, const qm::BreathLimit& l) {
                    ++asked;
                    return plain.tooLoud(c, l);
                });
            const float cut = qm::searchBreathCut(
                louder, wanted, [&](float c) { return ahead.render(c); },
                [&](float c, const qm::BreathLimit& l, float next) {
                    ++aheadAsked;
                    return ahead.tooLoud(c, l, next);
                });
            EXPECT_EQ(std::bit_cast<std::uint32_t>(cut), std::bit_cast<std::uint32_t>(expected))
                << louder << " " << wanted;
            EXPECT_EQ(aheadAsked, asked);
            // Searched from the likely cut outward, with its neighbour rendered ahead: the same cut.
            qm::BreathTrialRunner nearRunner(t.trial);
            const float near = qm::searchBreathCutNear(
                louder, wanted, [&](float c) { return nearRunner.render(c); },
                [&](float c, const qm::BreathLimit& l, float next) { return nearRunner.tooLoud(c, l, next); });
            EXPECT_EQ(std::bit_cast<std::uint32_t>(near), std::bit_cast<std::uint32_t>(expected))
                << louder << " " << wanted;
        }
    }
}

// ---- the cut ----

struct Probes {
    std::vector<float> cuts;
    float z;
    float slope;  // dB of breath level per dB of cut
    float operator()(float c) {
        cuts.push_back(c);
        return z - slope * c;
    }
};

TEST(BreathCutChoice, BisectsInAtMostNineTrials) {
    struct Case {
        float louder, wanted, slope;
        float cut;
        std::vector<float> firstProbes;
    };
    const Case cases[] = {
        // f(c) = -5 - c reaches -12 at 7: the bisection closes on 7 from below.
        {-5.0f, 12.0f, 1.0f, 7.0f, {0.0f, 14.0f, 7.0f, 3.5f}},
        // f(c) = -2 - 0.8 c reaches -16 at 17.5: too loud even at 14.
        {-2.0f, 16.0f, 0.8f, 14.0f, {0.0f, 14.0f}},
        // f(c) = -4 - 0.9 c reaches -14 at 11.11: 7 is not enough, then 10.5, then 12.25.
        {-4.0f, 14.0f, 0.9f, 11.15625f, {0.0f, 14.0f, 7.0f, 10.5f, 12.25f}},
    };
    for (const Case& c : cases) {
        Probes probes{{}, -30.0f, c.slope};
        const float cut = qm::chooseBreathCut(c.louder, c.wanted, probes);
        EXPECT_FLOAT_EQ(cut, c.cut) << c.louder;
        EXPECT_LE(probes.cuts.size(), 9u);
        ASSERT_GE(probes.cuts.size(), c.firstProbes.size());
        for (std::size_t i = 0; i < c.firstProbes.size(); ++i) EXPECT_EQ(probes.cuts[i], c.firstProbes[i]) << i;
        // Whatever cut is chosen leaves the breaths at or under the wanted depth when 14 dB can.
        if (c.cut < 14.0f) {
            EXPECT_LE(c.louder - c.slope * cut, -c.wanted);
        }
    }
}

TEST(BreathCutChoice, SearchingFromTheLikelyCutStoresWhatTheBisectionStores) {
    // Breaths that fall linearly with the cut, at slopes around and far from 1 dB a dB, with and without
    // the stop under the stored minimum: the same block, and few probes near the likely cut.
    for (const float noneUnder : {0.0f, qm::kLeastStoredBreathCutDb}) {
        for (const float louder : {-10.5f, -6.0f, -2.0f, 0.0f, 3.0f}) {
            for (const float wanted : {2.0f, 6.0f, 9.5f, 11.7f, 13.0f, 20.0f}) {
                for (const float slope : {0.3f, 0.95f, 1.0f, 1.01f, 2.5f}) {
                    SCOPED_TRACE(testing::Message() << noneUnder << " " << louder << " " << wanted << " " << slope);
                    Probes bisected{{}, -30.0f, slope};
                    Probes near{{}, -30.0f, slope};
                    const float cold = qm::chooseBreathCut(louder, wanted, bisected, noneUnder);
                    const float warm = qm::searchBreathCutNear(
                        louder, wanted, near, [&](float c, const qm::BreathLimit& l) { return l.tooLoud(near(c)); },
                        noneUnder);
                    qm::ChainSettings a, b;
                    qm::ChainSettings::setDefaults(a);
                    qm::ChainSettings::setDefaults(b);
                    qm::storeBreathCut(a, cold);
                    qm::storeBreathCut(b, warm);
                    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << cold << " vs " << warm;
                    if (noneUnder == 0.0f) {
                        EXPECT_EQ(warm, cold);
                    }
                    // Near 1 dB a dB: the render at 0 dB and at most six probes (the bisection asks eight).
                    if (slope > 0.9f && slope < 1.1f) {
                        EXPECT_LE(near.cuts.size(), 7u);
                    }
                    // Far from it the reach doubles: a few probes more than the bisection at worst.
                    EXPECT_LE(near.cuts.size(), 15u);
                }
            }
        }
    }
}

TEST(BreathCutChoice, QuietBreathsAndUnreadTrials) {
    Probes none{{}, -30.0f, 1.0f};
    EXPECT_EQ(qm::chooseBreathCut(-25.0f, 12.0f, none), 0.0f);  // already deeper than wanted
    EXPECT_EQ(qm::chooseBreathCut(-11.0f, 12.0f, none), 0.0f);  // within 1 dB of it
    EXPECT_EQ(qm::chooseBreathCut(-99.0f, 12.0f, none), 0.0f);  // nothing measured
    EXPECT_TRUE(none.cuts.empty());
    // A trial that reads no breath at 0 dB: the cut is what the direct measure asks for.
    Probes unread{{}, -99.0f, 1.0f};
    EXPECT_EQ(qm::chooseBreathCut(-4.0f, 12.0f, unread), 8.0f);
    EXPECT_EQ(unread.cuts.size(), 1u);
    Probes unreadLoud{{}, -99.0f, 1.0f};
    EXPECT_EQ(qm::chooseBreathCut(3.0f, 18.0f, unreadLoud), 14.0f);
}

// Stopping once the bisection can only end under 1 dB stores the same floats as the whole search.
TEST(BreathCutChoice, StoppingUnderTheStoredMinimumStoresTheSameBlock) {
    int shorter = 0;
    // louder + wanted = 1.5: the wanted cut 1.5 / slope runs from 1.5 down to 0.5 dB, across 1 dB.
    for (int i = 0; i <= 200; ++i) {
        const float slope = 1.0f + 0.01f * static_cast<float>(i);
        Probes whole{{}, -30.0f, slope};
        Probes stopped{{}, -30.0f, slope};
        const float wholeCut = qm::chooseBreathCut(-10.5f, 12.0f, whole);
        const float stoppedCut = qm::chooseBreathCut(-10.5f, 12.0f, stopped, qm::kLeastStoredBreathCutDb);
        qm::ChainSettings a, b;
        qm::ChainSettings::setDefaults(a);
        qm::ChainSettings::setDefaults(b);
        qm::storeBreathCut(a, wholeCut);
        qm::storeBreathCut(b, stoppedCut);
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << slope;
        // The renders it asks for are the first ones the whole search asks for.
        ASSERT_LE(stopped.cuts.size(), whole.cuts.size()) << slope;
        EXPECT_TRUE(std::equal(stopped.cuts.begin(), stopped.cuts.end(), whole.cuts.begin())) << slope;
        if (stopped.cuts.size() < whole.cuts.size()) ++shorter;
        if (wholeCut >= 1.0f) {
            EXPECT_EQ(stoppedCut, wholeCut) << slope;
        }
    }
    EXPECT_GT(shorter, 0);
}

TEST(BreathCutChoice, StoredOnlyFromOneDecibel) {
    struct Case {
        float cut, stored, spectralOn;
    };
    const Case cases[] = {{0.7f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, {9.5f, 9.5f, 1.0f}};
    for (const Case& c : cases) {
        qm::ChainSettings block;
        qm::ChainSettings::setDefaults(block);
        block[cs::kSpectralOn] = 0.0f;
        block[cs::kBreathDepthDb] = 5.0f;
        qm::storeBreathCut(block, c.cut);
        EXPECT_EQ(block[cs::kBreathDepthDb], c.stored) << c.cut;
        EXPECT_EQ(block[cs::kSpectralOn], c.spectralOn) << c.cut;
    }
}

// ---- the stage ----

struct StageRun {
    qm::DesignContext context;
    qm::PassState pass;
    qm::ChainSettings block;

    StageRun(const Frames& f, int style, bool switchOn, bool withStream)
        : pass(f.analysis, f.samples.data(), static_cast<std::int64_t>(f.samples.size()), style, nullptr, kRate,
               100.0, 0.0f, context) {
        qm::ChainSettings::setDefaults(block);
        block[cs::kSpectralOn] = 0.0f;
        block[cs::kBreathDepthDb] = 3.0f;
        pass.work = f.samples;
        if (withStream) pass.breath = f.samples;
        std::atomic<std::uint8_t>& sw = qm::spectralSwitch();
        const std::uint8_t was = sw.load();
        sw.store(switchOn ? 1 : 0);
        qm::designBreathStage(pass, block);
        sw.store(was);
    }
};

const Frames& loudBreaths() {
    // Breaths 8 dB under the voice.
    static Frames f = [] {
        Frames t;
        for (int phrase = 0; phrase < 5; ++phrase) t.voiced(24, -20.0f).gap().breath({-28, -28, -28, -28}).gap();
        t.build(Fill::Noise);
        return t;
    }();
    return f;
}

TEST(BreathStage, ActsOnlyWithTheSpectralSwitchAndItsStream) {
    const Frames& f = loudBreaths();
    for (const bool switchOn : {false, true}) {
        const StageRun run(f, 0, switchOn, false);
        EXPECT_EQ(run.block[cs::kBreathDepthDb], 3.0f) << switchOn;
        EXPECT_EQ(run.block[cs::kSpectralOn], 0.0f) << switchOn;
    }
    const StageRun off(f, 0, false, true);
    EXPECT_EQ(off.block[cs::kBreathDepthDb], 3.0f);
    EXPECT_EQ(off.block[cs::kSpectralOn], 0.0f);

    const StageRun on(f, 0, true, true);
    EXPECT_GE(on.block[cs::kBreathDepthDb], 1.0f);
    EXPECT_LE(on.block[cs::kBreathDepthDb], 14.0f);
    EXPECT_EQ(on.block[cs::kSpectralOn], 1.0f);
}

TEST(BreathStage, BreathsAlreadyDeepEnoughAreLeftAlone) {
    Frames f;
    for (int phrase = 0; phrase < 5; ++phrase) f.voiced(24, -20.0f).gap().breath({-45, -45, -45}).gap();
    f.build(Fill::Noise);
    const StageRun run(f, 0, true, true);
    EXPECT_EQ(run.block[cs::kBreathDepthDb], 0.0f);
    EXPECT_EQ(run.block[cs::kSpectralOn], 0.0f);
}

// ---- a sung take through the designed chain ----

// Eight half-second breaths 16 dB (RMS) under the voice between one-note phrases, about 10 s: their louder
// stretches read about 13 dB under the voice before the chain.
struct SungBreaths {
    test::SungTake take;
    qm::TakeAnalysis analysis;
};

const SungBreaths& sungBreaths() {
    static const SungBreaths s = [] {
        SungBreaths out;
        test::SungTakeSpec spec;
        spec.seconds = 6.0;
        spec.notesPerPhrase = 1;
        spec.noteSeconds = 0.5;
        spec.breaths = 8;
        spec.breathDb = -16.0;
        spec.breathSeconds = 0.5;
        spec.seed = 7;
        out.take = test::sungTake(spec);
        out.analysis = qm::analyze(out.take.samples.data(), static_cast<std::int64_t>(out.take.samples.size()), nullptr,
                                   kRate);
        return out;
    }();
    return s;
}

qm::ChainSettings designWithSwitchOn(const SungBreaths& s, int style) {
    std::atomic<std::uint8_t>& sw = qm::spectralSwitch();
    const std::uint8_t was = sw.load();
    sw.store(1);
    // Designed for the chain the check plays: full latency (the spectral stage's), the rider's look-ahead in.
    qm::ProbeRequest played;
    played.lowLatency = 0;
    qm::DesignContext context;
    context.probe.record = &played;
    std::vector<float> out;
    const std::vector<float>& x = s.take.samples;
    qm::ChainSettings block = qm::designPass(s.analysis, x.data(), static_cast<std::int64_t>(x.size()), style, nullptr,
                                             out, nullptr, kRate, 100.0, 0.0f, context);
    sw.store(was);
    block[cs::kValid] = 1.0f;
    return block;
}

// The take through a chain engine with the block, aligned by the engine's reported latency.
std::vector<float> throughChain(const qm::ChainSettings& block, const std::vector<float>& take) {
    int latency = 0;
    std::vector<float> out = test::renderWithFullSpectral(block, take, kRate, latency).left;
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(latency));
    return out;
}

TEST(BreathDesignInTheChain, EveryStyleLeavesTheBreathsNearItsDepthWithoutMovingTheVoice) {
    const SungBreaths& s = sungBreaths();
    ASSERT_GE(s.analysis.breathEvents, 4);
    const std::vector<float>& x = s.take.samples;
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    std::vector<std::uint8_t> marks;
    qm::BreathLevels levels;
    const float before = qm::breathStats(s.analysis, x.data(), n, levels, marks);
    ASSERT_GT(before, -15.0f);
    ASSERT_LT(before, -11.0f);
    const float wanted[5] = {12.0f, 14.0f, 14.0f, 16.0f, 18.0f};
    for (int style = 0; style < 5; ++style) {
        SCOPED_TRACE(style);
        const qm::ChainSettings block = designWithSwitchOn(s, style);
        const float cut = block[cs::kBreathDepthDb];
        // The designed compressors lift the breaths: on the landed take every style wants a cut.
        EXPECT_GE(cut, 1.0f);
        EXPECT_EQ(block[cs::kSpectralOn], 1.0f);
        const std::vector<float> rendered = throughChain(block, x);
        std::vector<std::uint8_t> renderedMarks;
        const float after = qm::breathStats(s.analysis, rendered.data(), n, levels, renderedMarks);
        ASSERT_GT(after, -98.0f);
        // 2 dB for what the trial leaves out: notches, EQ, de-esser, banks, saturation.
        if (cut < kMaxCut) {
            EXPECT_LE(after, -(wanted[style] - 2.0f)) << "cut " << cut;
        }
        if (style != 1 && cut < kMaxCut) continue;
        qm::ChainSettings uncut = block;
        uncut[cs::kBreathDepthDb] = 0.0f;
        const std::vector<float> plain = throughChain(uncut, x);
        const float plainLevel = qm::breathStats(s.analysis, plain.data(), n, levels, renderedMarks);
        // At the largest cut the breaths still come down by most of it.
        if (cut >= kMaxCut) {
            EXPECT_LT(after, plainLevel - 6.0f);
        }
        // The cut works on the breaths alone: the voice's active loudness stays where the landing put it
        // (comp 2's fast attack hears the quieter breaths before a phrase: a few hundredths of a dB).
        EXPECT_LT(std::fabs(qm::activeLoudness(s.analysis, rendered, kRate) - qm::activeLoudness(s.analysis, plain, kRate)),
                  0.35f);
    }
}

}  // namespace
