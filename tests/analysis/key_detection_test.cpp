// Key of a take: sung melodies of known key and tuning through the whole detection, and the rules of
// the key-from-track on hand-made tracks (too short, too few stable notes, glides, flat histograms).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analysis/KeyDetection.h"
#include "support/Signals.h"
#include "support/SungTake.h"

namespace {

const char* const kNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

test::SungTake melody(int tonic, bool minor, double cents = 0.0, double rate = 48000.0, std::uint32_t seed = 1) {
    test::SungTakeSpec spec;
    spec.rateHz = rate;
    spec.seconds = 10.0;
    spec.tonic = tonic;
    spec.minor = minor;
    spec.tuningCents = cents;
    spec.homeNotes = true;
    spec.seed = seed;
    return test::sungTake(spec);
}

std::string keyName(const qm::KeyResult& k) {
    return std::string(kNames[k.tonic]) + (k.mode == 2 ? " minor" : " major") + (k.found ? "" : " (not found)");
}

TEST(KeyDetection, SungMelodiesGiveTheirKey) {
    const test::SungTake am = melody(9, true);
    const qm::KeyResult a = qm::detectKey(am.samples.data(), static_cast<std::int64_t>(am.samples.size()), am.rateHz);
    EXPECT_TRUE(a.found);
    EXPECT_EQ(a.tonic, 9);
    EXPECT_EQ(a.mode, 2);
    EXPECT_GT(a.pitchedSeconds, 2.0f);

    int exact = 0;
    std::string misses;
    for (int tonic = 0; tonic < 12; ++tonic) {
        for (const bool minor : {false, true}) {
            const test::SungTake t = melody(tonic, minor, 0.0, 48000.0, static_cast<std::uint32_t>(3 + tonic));
            const qm::KeyResult k = qm::detectKey(t.samples.data(), static_cast<std::int64_t>(t.samples.size()), t.rateHz);
            if (k.found && k.tonic == tonic && k.mode == (minor ? 2 : 1)) ++exact;
            else misses += std::string(kNames[tonic]) + (minor ? " minor" : " major") + " -> " + keyName(k) + "; ";
        }
    }
    EXPECT_GE(exact, 22) << misses;
}

// The singer's tuning is taken out before the classes are counted; half a semitone off is ambiguous
// and the sign of the offset decides which neighbour the notes fall on.
TEST(KeyDetection, TuningOffsetIsRemovedBeforeTheClasses) {
    const test::SungTake sharp30 = melody(2, false, 30.0);
    const qm::PitchTrack t30 = qm::pitchTrack(sharp30.samples.data(), static_cast<std::int64_t>(sharp30.samples.size()), 48000.0);
    EXPECT_NEAR(qm::tuningOffset(t30.notes.data(), t30.notes.size()), 0.30, 0.02);
    const qm::KeyResult k30 = qm::detectKey(sharp30.samples.data(), static_cast<std::int64_t>(sharp30.samples.size()), 48000.0);
    EXPECT_TRUE(k30.found);
    EXPECT_EQ(k30.tonic, 2) << keyName(k30);
    EXPECT_EQ(k30.mode, 1) << keyName(k30);

    const test::SungTake sharp50 = melody(2, false, 50.0);
    const qm::PitchTrack t50 = qm::pitchTrack(sharp50.samples.data(), static_cast<std::int64_t>(sharp50.samples.size()), 48000.0);
    const double offset = qm::tuningOffset(t50.notes.data(), t50.notes.size());
    EXPECT_NEAR(std::fabs(offset), 0.50, 0.02);
    const qm::KeyResult k50 = qm::detectKey(sharp50.samples.data(), static_cast<std::int64_t>(sharp50.samples.size()), 48000.0);
    EXPECT_TRUE(k50.found);
    EXPECT_EQ(k50.tonic, offset > 0.0 ? 2 : 3) << keyName(k50) << " offset " << offset;
    EXPECT_EQ(k50.mode, 1) << keyName(k50);
}

// Tracks made by hand: each value stands for 256 samples at 48 kHz.
constexpr double kSecondsPerValue = 256.0 / 48000.0;

std::vector<float> run(float note, int n) { return std::vector<float>(static_cast<std::size_t>(n), note); }
std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// n values each a whole semitone above the last: none of them stable.
std::vector<float> jumps(float from, int n) {
    std::vector<float> v;
    for (int i = 0; i < n; ++i) v.push_back(from + static_cast<float>(i));
    return v;
}

TEST(KeyFromTrack, RulesOnHandMadeTracks) {
    std::vector<float> glide;
    for (int i = 0; i < 600; ++i) glide.push_back(50.0f + 0.36f * static_cast<float>(i % 80));
    // Three interior values of every class: each bin the same.
    std::vector<float> flat;
    for (int c = 0; c < 12; ++c) flat = flat + run(60.0f + static_cast<float>(c), 5);
    // The same with one class sung longer.
    std::vector<float> leaning = run(67.0f, 4) + flat;

    struct Case {
        const char* name;
        std::vector<float> track;
        bool found;
        int tonic;  // checked when found; the mode is not (a single class leaves it a near tie)
    };
    const Case cases[] = {
        {"19 stable values", run(67.0f, 19), false, 0},
        {"20 values, 9 stable", jumps(50.0f, 9) + run(67.0f, 11), false, 0},
        {"20 values, 10 stable", jumps(50.0f, 8) + run(67.0f, 12), true, 7},
        {"glide", glide, false, 0},
        {"flat histogram", flat, false, 0},
        {"one class more", leaning, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qm::KeyResult k = qm::keyFromTrack(c.track.data(), c.track.size(), kSecondsPerValue);
        EXPECT_EQ(k.found, c.found);
        EXPECT_FLOAT_EQ(k.pitchedSeconds, static_cast<float>(kSecondsPerValue * static_cast<double>(c.track.size())));
        if (c.found) {
            EXPECT_EQ(k.tonic, c.tonic);
        } else {
            EXPECT_EQ(k.tonic, 0);
            EXPECT_EQ(k.mode, 1);
        }
    }
    // The glide is long enough to count as pitched, yet nothing may be applied from it.
    const qm::KeyResult g = qm::keyFromTrack(glide.data(), glide.size(), kSecondsPerValue);
    EXPECT_GE(g.pitchedSeconds, qm::kKeyMinPitchedSeconds);
    EXPECT_FALSE(qm::keyWorthApplying(g));
}

TEST(KeyFromTrack, ProfilesPickTheirOwnKeyInEveryTransposition) {
    // Stable runs whose lengths follow a profile rotated to tonic r: that key, and no other, wins.
    for (int r = 0; r < 12; ++r) {
        for (const int mode : {1, 2}) {
            const double* profile = mode == 1 ? qm::kMajorKeyProfile : qm::kMinorKeyProfile;
            std::vector<float> track;
            for (int k = 0; k < 12; ++k) {
                const int length = 2 + static_cast<int>(std::lround(profile[k] * 10.0));
                track = track + run(static_cast<float>(60 + ((r + k) % 12)), length);
            }
            const qm::KeyResult key = qm::keyFromTrack(track.data(), track.size(), kSecondsPerValue);
            EXPECT_TRUE(key.found);
            EXPECT_EQ(key.tonic, r) << "mode " << mode;
            EXPECT_EQ(key.mode, mode) << "tonic " << r;
        }
    }
}

TEST(KeyFromTrack, OffsetIsTheCircularMeanOfTheFractions) {
    // Fractions around the wrap: 0.9 and 0.1 average to 0, not 0.5.
    const std::vector<float> wrap{60.9f, 61.1f, 62.9f, 63.1f};
    EXPECT_NEAR(qm::tuningOffset(wrap.data(), wrap.size()), 0.0, 1e-6);
    const std::vector<float> sharp{60.2f, 64.2f, 67.2f};
    EXPECT_NEAR(qm::tuningOffset(sharp.data(), sharp.size()), 0.2, 1e-5);
    const std::vector<float> flatTuned{59.75f, 63.75f};
    EXPECT_NEAR(qm::tuningOffset(flatTuned.data(), flatTuned.size()), -0.25, 1e-6);
}

TEST(KeyDetection, EmptyTakesAndRates) {
    const std::vector<float> none;
    const qm::KeyResult empty = qm::detectKey(none.data(), 0, 48000.0);
    EXPECT_EQ(empty.pitchedSeconds, 0.0f);
    EXPECT_FALSE(empty.found);
    const std::vector<float> silence(48000 * 3, 0.0f);
    EXPECT_EQ(qm::detectKey(silence.data(), static_cast<std::int64_t>(silence.size()), 48000.0).pitchedSeconds, 0.0f);

    // At 96 kHz the detector's hop is 512: one value every other chunk, each worth 512 samples.
    const std::vector<float> tone = test::sine(220.0, 96000.0, 96000 * 3, 0.3);
    const qm::PitchTrack t96 = qm::pitchTrack(tone.data(), static_cast<std::int64_t>(tone.size()), 96000.0);
    EXPECT_EQ(t96.hop, 512);
    // The ring fills at 4096 samples; then one analysis per 512.
    EXPECT_EQ(t96.notes.size(), static_cast<std::size_t>((tone.size() - 4096) / 512 + 1));
    for (float v : t96.notes) ASSERT_NEAR(v, 57.0f, 0.05f);
    const qm::KeyResult k96 = qm::detectKey(tone.data(), static_cast<std::int64_t>(tone.size()), 96000.0);
    EXPECT_FLOAT_EQ(k96.pitchedSeconds, static_cast<float>(t96.notes.size() * 512.0 / 96000.0));
    const qm::PitchTrack t48 = qm::pitchTrack(tone.data(), static_cast<std::int64_t>(tone.size()), 48000.0);
    EXPECT_EQ(t48.hop, 256);

    const test::SungTake sung = melody(4, true, 0.0, 96000.0);
    const qm::KeyResult k = qm::detectKey(sung.samples.data(), static_cast<std::int64_t>(sung.samples.size()), 96000.0);
    EXPECT_EQ(keyName(k), "E minor");
}

}  // namespace
