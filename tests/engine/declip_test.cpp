#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/DeClip.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

struct Result {
    std::vector<float> out;  // aligned: out[n] is the output for input n (W samples later)
    int repairs = 0;
};

// Runs a mono signal through a prepared de-clip in blocks of 64, with W + 1 zeros appended so that
// every input sample comes out, and drops the first W output samples.
Result runMono(const std::vector<float>& x, float clip, double rate = 48000.0) {
    qm::DeClip d;
    d.prepare(1, rate);
    d.clipLevel = clip;
    const int w = d.window();
    std::vector<float> buf = x;
    buf.resize(x.size() + static_cast<std::size_t>(w) + 1, 0.0f);
    for (std::size_t pos = 0; pos < buf.size(); pos += 64) {
        float* ch[1] = {buf.data() + pos};
        d.process(ch, static_cast<int>(std::min<std::size_t>(64, buf.size() - pos)));
    }
    Result r;
    r.out.assign(buf.begin() + w, buf.begin() + w + static_cast<std::ptrdiff_t>(x.size()));
    r.repairs = d.takeRepairCount();
    EXPECT_EQ(d.takeRepairCount(), 0) << "reading restarts the count";
    return r;
}

double errorDb(const std::vector<float>& got, const std::vector<float>& ref) {
    double e = 0.0, s = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        e += (double(got[i]) - ref[i]) * (double(got[i]) - ref[i]);
        s += double(ref[i]) * ref[i];
    }
    return 10.0 * std::log10(e / s);
}

TEST(DeClip, WindowLatencyAndOff) {
    struct Case {
        double rate;
        int window;
    };
    for (const Case c : {Case{44100.0, 132}, Case{48000.0, 144}, Case{5000.0, 16}, Case{96000.0, 288}}) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate);
        qm::DeClip d;
        d.prepare(2, c.rate);
        EXPECT_EQ(d.window(), c.window);

        // Off (0, negative, NaN): untouched and undelayed, bit for bit.
        const auto x = test::whiteNoise(1000, 0.9, 3u);
        for (float off : {0.0f, -0.5f, std::nanf("")}) {
            d.clipLevel = off;
            auto l = x, r = x;
            float* ch[2] = {l.data(), r.data()};
            d.process(ch, 1000);
            EXPECT_EQ(l, x) << "level " << off;
            EXPECT_EQ(r, x) << "level " << off;
        }

        // On with nothing to repair: an impulse comes out exactly W samples later, unchanged.
        d.clipLevel = 0.9f;
        std::vector<float> l(400, 0.0f), r(400, 0.0f);
        l[5] = 0.5f;
        r[9] = -0.5f;
        float* ch[2] = {l.data(), r.data()};
        d.process(ch, 400);
        const auto at = [](const std::vector<float>& v) {
            return std::find_if(v.begin(), v.end(), [](float s) { return s != 0.0f; }) - v.begin();
        };
        EXPECT_EQ(at(l), 5 + c.window);
        EXPECT_EQ(at(r), 9 + c.window);
        EXPECT_EQ(l[static_cast<std::size_t>(5 + c.window)], 0.5f);
        EXPECT_EQ(d.takeRepairCount(), 0);
    }
}

// Hard-clipped full-scale sines with the level at the clip: two repairs per period, the error
// against the original falls by more than 12 dB, and every repaired sample stays on the run's
// side of the clip level and at most 3 T.
TEST(DeClip, RepairsClippedSines) {
    struct Case {
        double freqHz;
        float clip;
        double clippedDb;  // error of the clipped sine, for the fixture
        double repairedDb;  // required after repair
    };
    const double rate = 48000.0;
    for (const Case c : {Case{1000.0, 0.8f, -17.6, -30.0}, Case{200.0, 0.7f, -13.2, -25.0}}) {
        SCOPED_TRACE(testing::Message() << c.freqHz << " Hz clipped at " << c.clip);
        const auto x = test::sine(c.freqHz, rate, 48000, 1.0);
        const auto clipped = test::hardClip(x, c.clip);
        EXPECT_NEAR(errorDb(clipped, x), c.clippedDb, 0.1);

        const Result r = runMono(clipped, c.clip, rate);
        EXPECT_EQ(r.repairs, static_cast<int>(2 * c.freqHz)) << "two per period over one second";
        EXPECT_LE(errorDb(r.out, x), c.repairedDb);

        int badSide = 0, tooHigh = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (std::fabs(clipped[i]) < c.clip) continue;  // not part of a run
            const float sideValue = clipped[i] > 0 ? r.out[i] : -r.out[i];
            badSide += sideValue < c.clip;
            tooHigh += sideValue > 3.0f * c.clip;
        }
        EXPECT_EQ(badSide, 0);
        EXPECT_EQ(tooHigh, 0);
    }
}

// Brute-force count of the runs the de-clip must repair: maximal runs of one sign at or above the
// level, 2 to W - 10 long, ending at least 4 samples after the previous repaired run ended (a run
// ending sooner finds that repair still pending).
int eligibleRuns(const std::vector<float>& x, float clip, int window) {
    int count = 0, lastEnd = -1000, length = 0;
    bool positive = false;
    for (int i = 0; i <= static_cast<int>(x.size()); ++i) {
        const float v = i < static_cast<int>(x.size()) ? x[static_cast<std::size_t>(i)] : 0.0f;
        const bool above = std::fabs(v) >= clip;
        if (length > 0 && (!above || (v >= 0.0f) != positive)) {
            if (length >= 2 && length <= window - 10 && i >= lastEnd + 4) {
                ++count;
                lastEnd = i;
            }
            length = 0;
        }
        if (above) {
            if (length == 0) positive = v >= 0.0f;
            ++length;
        }
    }
    return count;
}

// A spoken sentence driven into clipping: every eligible flat top is repaired, and the repaired
// take is closer to the original than the clipped one.
TEST(DeClip, RepairsClippedSpeech) {
    auto voice = test::speech("Clipping makes flat tops on every loud vowel of this sentence.", 48000);
    if (voice.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const double peak = test::peakAbs(voice.data(), voice.size());
    for (auto& v : voice) v = static_cast<float>(v / peak);
    for (float clip : {0.5f, 0.25f}) {
        SCOPED_TRACE(testing::Message() << "clip " << clip);
        const auto clipped = test::hardClip(voice, clip);
        const Result r = runMono(clipped, clip);
        EXPECT_EQ(r.repairs, eligibleRuns(clipped, clip, 144));
        const double before = errorDb(clipped, voice), after = errorDb(r.out, voice);
        EXPECT_LT(after, before);
    }
}

// A flat run of the given lengths and signs at the clip level T, between ramps of slope 0.3 T per
// sample, with silence around it.
constexpr float kT = 0.5f;
std::vector<float> runs(std::initializer_list<int> signedLengths, std::size_t lead = 40) {
    std::vector<float> x(lead, 0.0f);
    const int first = *signedLengths.begin() > 0 ? 1 : -1;
    for (int i = 1; i <= 3; ++i) x.push_back(first * kT * 0.3f * static_cast<float>(i));
    int last = first;
    for (int l : signedLengths) {
        last = l > 0 ? 1 : -1;
        for (int i = 0; i < std::abs(l); ++i) x.push_back(last * kT);
    }
    for (int i = 3; i >= 1; --i) x.push_back(last * kT * 0.3f * static_cast<float>(i));
    x.resize(x.size() + 200, 0.0f);
    return x;
}

TEST(DeClip, RunTable) {
    struct Case {
        const char* name;
        std::vector<float> x;
        int repairs;
        bool unchanged;  // output equals the input exactly
    };
    const Case cases[] = {
        {"single clipped sample", runs({1}), 0, true},
        {"two samples", runs({2}), 1, false},
        {"negative run", runs({-5}), 1, false},
        {"alternating sign: two runs", runs({4, -4}), 2, false},
        {"W - 10 = 134 samples", runs({134}), 1, false},
        {"135 samples", runs({135}), 0, true},
        {"second run ends while the first is pending", runs({3, -2}), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = runMono(c.x, kT);
        EXPECT_EQ(r.repairs, c.repairs);
        if (c.unchanged) {
            EXPECT_EQ(r.out, c.x);
        }
        // Outside any repair nothing moves; inside, the hump never falls back inside the level and
        // never exceeds 3 T.
        for (std::size_t i = 0; i < c.x.size(); ++i) {
            if (std::fabs(c.x[i]) < kT) {
                EXPECT_EQ(r.out[i], c.x[i]) << "frame " << i;
            } else {
                const float side = c.x[i] > 0 ? r.out[i] : -r.out[i];
                EXPECT_GE(side, kT) << "frame " << i;
                EXPECT_LE(side, 3.0f * kT) << "frame " << i;
            }
        }
    }
    // The pending case: the second run (-2) is left as it was.
    const auto x = runs({3, -2});
    const Result r = runMono(x, kT);
    EXPECT_EQ(r.out[46], -kT);
    EXPECT_EQ(r.out[47], -kT);
}

// A short run between slopes grows a hump above T; its height is the slope estimate, at most 3 T.
TEST(DeClip, HumpHeightFollowsSlopes) {
    const auto x = runs({2});
    const Result r = runMono(x, kT);
    const float top = std::max(r.out[43], r.out[44]);
    // Slopes 0.15 and 0.15 per sample: P = T + 0.15 * 0.85 * 2 * 0.25 = 0.56375.
    EXPECT_NEAR(top, 0.56375f, 1e-6f);
    const auto steep = runs({40});
    const Result s = runMono(steep, kT);
    EXPECT_NEAR(*std::max_element(s.out.begin(), s.out.end()), 3.0f * kT, 1e-6f) << "capped at 3 T";
}

// Slopes near the float limit around a long run would draw a hump beyond the float range; the
// repair must still give finite samples on the run's side, at most 3 T.
TEST(DeClip, HugeSlopesGiveAFiniteHump) {
    std::vector<float> x(40, 0.0f);
    x.insert(x.end(), {-3e38f, 0.0f, 0.0f, 0.0f});
    x.insert(x.end(), 40, kT);
    x.insert(x.end(), {0.0f, 0.0f, 0.0f, -3e38f});
    x.resize(x.size() + 200, 0.0f);
    const Result r = runMono(x, kT);
    EXPECT_EQ(r.repairs, 1);
    for (std::size_t i = 44; i < 84; ++i) {
        EXPECT_GE(r.out[i], kT) << "frame " << i;
        EXPECT_LE(r.out[i], 3.0f * kT) << "frame " << i;
    }
}

// The ring is W + 8 long; runs placed at every start over two ring lengths read back across the
// wrap (write - 8 - L below 0) and must repair exactly as the same run placed away from it.
TEST(DeClip, RepairIsTheSameAtEveryRingPosition) {
    const int ring = 144 + 8;
    for (int length : {2, 9, 60, 134}) {
        SCOPED_TRACE(testing::Message() << "run length " << length);
        const auto pattern = runs({length}, 0);
        std::vector<float> far(1000, 0.0f);
        far.insert(far.end(), pattern.begin(), pattern.end());
        const Result ref = runMono(far, kT);
        ASSERT_EQ(ref.repairs, 1);
        for (int start = 0; start < 2 * ring; ++start) {
            std::vector<float> x(static_cast<std::size_t>(start), 0.0f);
            x.insert(x.end(), pattern.begin(), pattern.end());
            const Result r = runMono(x, kT);
            ASSERT_EQ(r.repairs, 1) << "start " << start;
            ASSERT_TRUE(std::equal(r.out.begin() + start, r.out.end(), ref.out.begin() + 1000))
                << "start " << start;
        }
    }
}

TEST(DeClip, StructuralChecks) {
    test::ModuleHooks<qm::DeClip> hooks;
    hooks.prepare = [](qm::DeClip& d) {
        d.prepare(2, 48000.0);
        d.clipLevel = 0.7f;
    };
    hooks.process = [](qm::DeClip& d, float* const* ch, int n) { d.process(ch, n); };
    hooks.clear = [](qm::DeClip& d) { d.clear(); };
    hooks.switchOff = [](qm::DeClip& d) { d.clipLevel = 0.0f; };
    const auto input = test::moduleInput(2, 48000.0, 11u);

    // The material must exercise the repair, or the checks prove little.
    qm::DeClip d;
    hooks.prepare(d);
    auto copy = input;
    float* ch[2] = {copy[0].data(), copy[1].data()};
    d.process(ch, static_cast<int>(copy[0].size()));
    EXPECT_GT(d.takeRepairCount(), 100);

    test::runModuleChecks(hooks, input);
}

}  // namespace
