// The tone loop on real takes: its dump measures as the design says, and a design depends only on its
// take (twice the same, and the same next to another design on another thread).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "analysis/TakeAnalyser.h"
#include "design/ToneLoop.h"
#include "support/Signals.h"
#include "support/SungTake.h"

namespace {

namespace cs = qm::cs;

// samples, analysis and rate belong together: design() hands all three to the loop, so the
// analysis has to come from these samples at this rate. Empty samples mark a take that could not
// be made, with the analysis left at its defaults.
struct TestTake {
    std::vector<float> samples;
    qm::TakeAnalysis analysis;
    double rate = 48000.0;
};

// 15 s of espeak-ng speech (looped) over a -70 dBFS pink floor; empty without espeak-ng.
TestTake speechTestTake(int rate) {
    TestTake t;
    t.rate = rate;
    const std::vector<float> s = test::speech(
        "Sing it again, a little softer this time. The quick brown fox jumps over the lazy dog. "
        "We hold the note and let it ring before the chorus comes back around.",
        rate, "en-us");
    // Returning here also keeps the modulo below from dividing by zero.
    if (s.empty()) return t;
    const std::size_t n = static_cast<std::size_t>(15 * rate);
    t.samples.resize(n);
    const std::vector<float> floor = test::pinkNoise(n, std::pow(10.0, -70.0 / 20.0), 17);
    // The index wraps, so the phrase repeats until all n samples are filled (720000 at 48 kHz).
    for (std::size_t i = 0; i < n; ++i) t.samples[i] = s[i % s.size()] + floor[i];
    t.analysis = qm::analyze(t.samples.data(), static_cast<std::int64_t>(n), nullptr, rate);
    return t;
}

TestTake sung(double rate) {
    test::SungTakeSpec spec;
    spec.rateHz = rate;
    spec.seconds = 12.0;
    spec.sibilants = 3;
    spec.breaths = 2;
    TestTake t;
    t.rate = rate;
    t.samples = test::sungTake(spec).samples;
    t.analysis = qm::analyze(t.samples.data(), static_cast<std::int64_t>(t.samples.size()), nullptr, rate);
    return t;
}

// The context is new on each call, so a pass cache or take check cannot carry over from one design
// to the next.
qm::ChainSettings design(const TestTake& t, int style, const qm::DesignIntents* intents) {
    qm::DesignContext context;
    return qm::runToneLoop(t.analysis, t.samples.data(), static_cast<std::int64_t>(t.samples.size()), style, 0,
                           intents, t.rate, 120.0, context);
}

TEST(ToneLoopOnATake, TheDumpedRenderMeasuresTheKeptMiss) {
    const TestTake t = speechTestTake(48000);
    if (t.samples.empty()) GTEST_SKIP() << "espeak-ng missing";
    ASSERT_TRUE(t.analysis.valid);
    const std::string path = ::testing::TempDir() + "tone_loop_take.raw";
    ::setenv("QM_DUMP_MODEL", path.c_str(), 1);
    // Two intents are non-zero, so the loop works with tone offsets and the residual below has to
    // be given the same ones.
    const qm::DesignIntents intents{0.4f, 0.0f, 0.3f};
    const qm::ChainSettings d = design(t, 1, &intents);
    ::unsetenv("QM_DUMP_MODEL");
    EXPECT_GT(d[cs::kValid], 0.5f);
    EXPECT_GE(d[cs::kTonePasses], 1.0f);
    EXPECT_LE(d[cs::kTonePasses], 3.0f);

    // One element more than the take: a dump that is too long then reads as size + 1 and fails the
    // size check instead of being cut to fit.
    std::vector<float> dump(t.samples.size() + 1);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    dump.resize(std::fread(dump.data(), sizeof(float), dump.size(), f));
    std::fclose(f);
    std::remove(path.c_str());
    ASSERT_EQ(dump.size(), t.samples.size());

    float offsets[qm::kToneBandsPerCurve];
    ASSERT_TRUE(qm::intentToneOffsets(&intents, offsets));
    // toneResidual takes the design by non-const reference, so it gets a copy and d keeps the
    // values to compare with.
    qm::ChainSettings again = d;
    float misses[qm::kToneBandsPerCurve];
    EXPECT_NEAR(qm::toneResidual(t.analysis, dump, 1, again, misses, offsets, t.rate), d[cs::kToneResidualDb], 0.01f);
}

TEST(ToneLoopOnATake, ADesignDependsOnlyOnItsTakeAlsoBesideAnotherOnAnotherThread) {
    const TestTake a = speechTestTake(48000);
    if (a.samples.empty()) GTEST_SKIP() << "espeak-ng missing";
    const TestTake b = sung(44100.0);
    ASSERT_TRUE(b.analysis.valid);
    const qm::ChainSettings aloneA = design(a, 0, nullptr);
    const qm::ChainSettings aloneB = design(b, 3, nullptr);
    // Designed again after b, so anything b's design left behind would show here.
    const qm::ChainSettings againA = design(a, 0, nullptr);
    // A comparison of bytes: there is no tolerance, and even 0 and -0 would count as different.
    EXPECT_EQ(std::memcmp(aloneA.v, againA.v, sizeof aloneA.v), 0);

    qm::ChainSettings threadA, threadB;
    // The two threads write different objects, and threadB is read only after join().
    std::thread other([&] { threadB = design(b, 3, nullptr); });
    threadA = design(a, 0, nullptr);
    other.join();
    EXPECT_EQ(std::memcmp(aloneA.v, threadA.v, sizeof aloneA.v), 0);
    EXPECT_EQ(std::memcmp(aloneB.v, threadB.v, sizeof aloneB.v), 0);
}

}  // namespace
