// The sung-take generator is ground truth for the analysis tests, so it is checked on its own: the same
// seed gives the same take, its notes keep the key and tuning asked for, and its pitch track agrees
// with the aubiopitch tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/Signals.h"
#include "support/SungTake.h"

namespace {

TEST(SungTake, SameSeedSameTake) {
    test::SungTakeSpec spec;
    spec.seconds = 6.0;
    spec.sibilants = 2;
    spec.breaths = 2;
    spec.plosives = 1;
    const test::SungTake a = test::sungTake(spec);
    const test::SungTake b = test::sungTake(spec);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_EQ(a.f0Hz, b.f0Hz);
    spec.seed = 2;
    EXPECT_NE(test::sungTake(spec).samples, a.samples);
}

TEST(SungTake, NotesKeepTheKeyTuningAndEvents) {
    test::SungTakeSpec spec;
    spec.rateHz = 44100.0;
    spec.seconds = 12.0;
    spec.tonic = 4;  // E major
    spec.minor = false;
    spec.tuningCents = 20.0;
    spec.lowHz = 150.0;
    spec.highHz = 500.0;
    spec.sibilants = 3;
    spec.breaths = 4;
    spec.plosives = 2;
    const test::SungTake t = test::sungTake(spec);
    EXPECT_GE(t.samples.size(), 12u * 44100u);
    EXPECT_EQ(t.sibilants.size(), 3u);
    EXPECT_EQ(t.breaths.size(), 4u);
    EXPECT_EQ(t.plosives.size(), 2u);
    const int scale[7] = {0, 2, 4, 5, 7, 9, 11};
    double squares = 0.0;
    std::size_t count = 0;
    for (const test::NoteSpan& n : t.notes) {
        const int degree = ((n.midi - spec.tonic) % 12 + 12) % 12;
        EXPECT_NE(std::find(scale, scale + 7, degree), scale + 7) << n.midi;
        EXPECT_NEAR(n.hz, 440.0 * std::pow(2.0, (n.midi - 69 + 0.2) / 12.0), 1e-9);
        EXPECT_GE(n.hz, spec.lowHz);
        EXPECT_LE(n.hz, spec.highHz);
        // Breaths lie in the gaps, apart from every note.
        EXPECT_FALSE(test::SungTake::overlaps(t.breaths, n.start, n.end));
        for (std::int64_t s = n.start; s < n.end; ++s) squares += double(t.samples[s]) * t.samples[s];
        count += static_cast<std::size_t>(n.end - n.start);
    }
    // Vibrato stays within its depth of the note's centre.
    for (std::size_t k = 0; k < t.f0Hz.size(); ++k) {
        if (t.f0Hz[k] == 0.0f) continue;
        const std::int64_t s = std::llround(k * 0.01 * spec.rateHz);
        for (const test::NoteSpan& n : t.notes) {
            if (n.start <= s && s < n.end) {
                EXPECT_LE(std::fabs(1200.0 * std::log2(t.f0Hz[k] / n.hz)), 30.01) << k;
            }
        }
    }
    EXPECT_NEAR(10.0 * std::log10(squares / count), spec.voiceRmsDb, 0.2);
}

TEST(SungTake, PitchTrackAgreesWithAubioPitch) {
    for (const double rate : {44100.0, 48000.0}) {
        test::SungTakeSpec spec;
        spec.rateHz = rate;
        spec.seconds = 15.0;
        const test::SungTake t = test::sungTake(spec);
        const std::vector<test::PitchPoint> ref = test::aubioPitch(t.samples, rate);
        if (ref.empty()) GTEST_SKIP() << "aubiopitch missing";
        int noteFrames = 0, agree = 0;
        for (const test::PitchPoint& p : ref) {
            // Points whose 2048-sample analysis lies inside one note.
            const std::int64_t centre = std::llround(p.seconds * rate);
            if (!t.insideNote(centre - 1200, centre + 1200)) continue;
            const std::size_t k = static_cast<std::size_t>(std::lround(p.seconds / 0.01));
            if (k >= t.f0Hz.size() || t.f0Hz[k] <= 0.0f) continue;
            // Ground truth at the reference time, interpolated between its 10 ms points.
            const double pos = p.seconds / 0.01;
            const std::size_t k0 = static_cast<std::size_t>(pos);
            double truth = t.f0Hz[k];
            if (k0 + 1 < t.f0Hz.size() && t.f0Hz[k0] > 0.0f && t.f0Hz[k0 + 1] > 0.0f)
                truth = t.f0Hz[k0] + (pos - static_cast<double>(k0)) * (t.f0Hz[k0 + 1] - t.f0Hz[k0]);
            ++noteFrames;
            agree += p.hz > 0.0f && std::fabs(1200.0 * std::log2(p.hz / truth)) <= 10.0;
        }
        ASSERT_GT(noteFrames, 500) << rate;
        EXPECT_GE(agree, 0.95 * noteFrames) << rate << ": " << agree << " of " << noteFrames;
    }
}

}  // namespace
