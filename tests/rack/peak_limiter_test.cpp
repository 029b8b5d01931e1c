// The rack's peak limiter: pure delay below its threshold, peaks held at the threshold on hostile
// material (never reaching the ceiling clamp), true peaks by libebur128, limiting without clipping
// (THD of a limited sine), the automatic threshold against a model of its rule, baseline restore,
// and the shared structural checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>


#include "rack/PeakLimiter.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/Rounding.h"
#include "support/KeepSubnormals.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"
#include "support/TruePeakMeter.h"

namespace {

using qm::StereoBlock;
using qm::suite::PeakLimiter;

double toDb(double a) { return 20.0 * std::log10(std::max(a, 1e-15)); }

using test::Stereo;

// Look-ahead the rack passes: the safety limiter's, nearest(rate / 1000).
std::unique_ptr<PeakLimiter> makeLimiter(double rate, const PeakLimiter::Settings& s) {
    auto lim = std::make_unique<PeakLimiter>();
    lim->prepare(qm::nearestInt(rate / 1000.0), rate);
    lim->configure(s, true);
    return lim;
}

// In place, in the rack's pieces of 256 frames.
void run(PeakLimiter& lim, Stereo& x) {
    for (std::size_t pos = 0; pos < x.left.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, x.left.size() - pos));
        lim.process(StereoBlock{x.left.data() + pos, x.right.data() + pos}, n);
    }
}

// Same frames on both sides of a pure delay: out[n] == in[n - L], the first L frames silent.
TEST(PeakLimiter, BelowThresholdIsAPureDelay) {
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        auto lim = makeLimiter(rate, PeakLimiter::defaultSettings());
        const int want = qm::nearestInt(rate / 1000.0);
        EXPECT_EQ(lim->latency(), want) << rate;
        EXPECT_EQ(lim->averageFrames(), want - 13);
        EXPECT_EQ(lim->holdFrames(), want - 9);
        Stereo x{test::pinkNoise(30000, 0.05, 3), test::sine(220.0, rate, 30000, 0.25)};
        for (std::size_t i = 0; i < 200; ++i) x.left[i] = x.right[i] = 0.0f;  // silence first
        const Stereo in = x;
        EXPECT_LT(test::peakAbs(in.left.data(), in.left.size()), 0.7);  // below -1 dB and the knee
        run(*lim, x);
        for (std::size_t n = 0; n < x.left.size(); ++n) {
            const float wl = n < std::size_t(want) ? 0.0f : in.left[n - std::size_t(want)];
            const float wr = n < std::size_t(want) ? 0.0f : in.right[n - std::size_t(want)];
            ASSERT_EQ(x.left[n], wl) << "rate " << rate << " frame " << n;
            ASSERT_EQ(x.right[n], wr) << "rate " << rate << " frame " << n;
        }
        EXPECT_NEAR(lim->grMaxDb.value, 0.0f, 1e-3f);  // the fast logarithm reads 1 as 1.4e-5 dB
    }
}

// Hostile material: loud speech (or speech-like noise) at +12 dB, full-scale steps, 0 dBFS sines.
std::vector<std::pair<std::string, Stereo>> hostileMaterial(double rate) {
    std::vector<std::pair<std::string, Stereo>> m;
    std::vector<float> voice = test::speech("Low and slow, the old boat rolls home over the water.", int(rate));
    if (voice.empty()) voice = test::pinkNoise(std::size_t(rate), 0.2, 9);
    const double gain = 4.0 / test::peakAbs(voice.data(), voice.size());  // peaks at +12 dBFS
    for (float& v : voice) v = static_cast<float>(v * gain);
    Stereo speech{voice, voice};
    for (float& v : speech.right) v *= 0.7f;
    m.emplace_back("speech +12 dB", speech);

    Stereo steps{std::vector<float>(24000, 0.0f), std::vector<float>(24000, 0.0f)};
    for (std::size_t i = 0; i < steps.left.size(); ++i) {
        const std::size_t phase = i % 6000;
        steps.left[i] = phase >= 1000 && phase < 3000 ? 1.0f : (phase >= 4000 && phase < 4500 ? -1.0f : 0.0f);
        steps.right[i] = phase >= 2000 && phase < 5000 ? -1.0f : 0.0f;
    }
    m.emplace_back("full-scale steps", steps);

    for (double f : {50.0, 200.0, 1000.0, 3000.0, 7000.0, 11025.0, 15000.0})
        m.emplace_back("0 dBFS sine " + std::to_string(int(f)) + " Hz",
                       Stereo{test::sine(f, rate, 12000, 1.0, 0.3), test::sine(f * 1.01, rate, 12000, 0.9, 1.1)});
    return m;
}

// Peaks sit at the threshold: the clamp at the ceiling (3 dB higher) is never reached. A running
// minimum that loses a queue slot lets long release slopes through to the clamp and fails here.
TEST(PeakLimiter, HoldsPeaksAtTheThresholdOnHostileMaterial) {
    const double rate = 48000.0;
    for (bool truePeak : {false, true}) {
        PeakLimiter::Settings s = PeakLimiter::defaultSettings();
        s.autoThreshold = false;
        s.thresholdDb = -4.0f;
        s.ceilingDb = -1.0f;
        s.truePeak = truePeak;
        for (auto [what, x] : hostileMaterial(rate)) {
            auto lim = makeLimiter(rate, s);
            run(*lim, x);
            const double peak = std::max(test::peakAbs(x.left.data(), x.left.size()),
                                         test::peakAbs(x.right.data(), x.right.size()));
            EXPECT_LE(toDb(peak), -4.0 + 0.01) << what << ", true peak " << truePeak;
            EXPECT_GT(lim->grMaxDb.value, 3.0f) << what;
        }
    }
}

// With the defaults (automatic threshold, no baseline yet: the ceiling is the threshold) the output
// never exceeds the ceiling, and with true-peak detection the BS.1770 true peak stays within 0.3 dB.
TEST(PeakLimiter, CeilingHoldsOnSamplesAndTruePeaks) {
    const double rate = 48000.0;
    PeakLimiter::Settings s = PeakLimiter::defaultSettings();
    const float ceiling = static_cast<float>(std::pow(10.0, -1.0 / 20.0));
    for (auto [what, x] : hostileMaterial(rate)) {
        auto lim = makeLimiter(rate, s);
        run(*lim, x);
        for (std::size_t n = 0; n < x.left.size(); ++n)
            ASSERT_LE(std::max(std::fabs(x.left[n]), std::fabs(x.right[n])), ceiling) << what << " frame " << n;
#ifdef FENO_HAVE_EBUR128
        EXPECT_LE(test::ebur128TruePeakDb(x.left, x.right, unsigned(rate)), -1.0 + 0.3) << what;
#endif
    }
}

// The reduction is complete before the first loud frame leaves the delay line: a step from silence
// to full scale comes out at the threshold from its very first frame.
TEST(PeakLimiter, StepIsPulledDownBeforeItLeavesTheDelay) {
    const double rate = 48000.0;
    PeakLimiter::Settings s = PeakLimiter::defaultSettings();
    s.autoThreshold = false;
    s.thresholdDb = -6.0f;
    s.truePeak = false;
    auto lim = makeLimiter(rate, s);
    Stereo x{std::vector<float>(4000, 0.0f), std::vector<float>(4000, 0.0f)};
    std::fill(x.left.begin() + 1000, x.left.end(), 1.0f);
    std::fill(x.right.begin() + 1000, x.right.end(), 1.0f);
    run(*lim, x);
    const int L = lim->latency();
    const float threshold = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
    EXPECT_EQ(x.left[std::size_t(1000 + L - 1)], 0.0f);
    EXPECT_GT(x.left[std::size_t(1000 + L)], 0.0f);
    for (std::size_t n = 0; n < x.left.size(); ++n) ASSERT_LE(x.left[n], threshold * 1.0001f) << n;
    EXPECT_NEAR(x.left[std::size_t(1000 + L)], threshold, threshold * 1e-3f);
}

// Amplitude of the k-th harmonic of f over a whole number of periods (plain DFT bin).
double harmonic(const float* x, std::size_t n, double f, double rate, int k) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 2.0 * std::numbers::pi * f * k * double(i) / rate;
        re += x[i] * std::cos(w);
        im += x[i] * std::sin(w);
    }
    return 2.0 * std::hypot(re, im) / double(n);
}

// Limiting is not clipping: a sine 6 dB over a manual threshold (release 1 s, hard knee) comes out
// with its crests at the threshold and its harmonics 40 dB under the fundamental.
TEST(PeakLimiter, LimitsWithoutClipping) {
    const double rate = 48000.0;
    for (double f : {100.0, 1000.0}) {
        PeakLimiter::Settings s = PeakLimiter::defaultSettings();
        s.autoThreshold = false;
        s.autoRelease = false;
        s.releaseMs = 1000.0f;
        s.kneeDb = 0.0f;
        s.thresholdDb = -12.0f;
        auto lim = makeLimiter(rate, s);
        const double amp = std::pow(10.0, (-12.0 + 6.0) / 20.0);
        Stereo x{test::sine(f, rate, 96000, amp), test::sine(f, rate, 96000, amp)};
        run(*lim, x);
        const std::size_t from = 48000, n = 48000;  // steady second: 100 and 1000 whole periods
        const float* y = x.left.data() + from;
        EXPECT_NEAR(toDb(test::peakAbs(y, n)), -12.0, 0.1) << f << " Hz";
        const double h1 = harmonic(y, n, f, rate, 1);
        double distortion = 0.0;
        for (int k = 2; k * f < rate / 2 && k <= 20; ++k) distortion += std::pow(harmonic(y, n, f, rate, k), 2);
        EXPECT_LE(toDb(std::sqrt(distortion) / h1), -40.0) << f << " Hz";
    }
}

TEST(PeakLimiter, MakeupBringsTheThresholdToTheCeiling) {
    const double rate = 48000.0;
    PeakLimiter::Settings s = PeakLimiter::defaultSettings();
    s.autoThreshold = false;
    s.thresholdDb = -10.0f;
    s.ceilingDb = -1.0f;
    s.makeupPercent = 100.0f;
    auto lim = makeLimiter(rate, s);
    EXPECT_NEAR(lim->makeupDb(), 9.0f, 1e-5f);  // reset takes the make-up at once
    Stereo x{test::sine(500.0, rate, 48000, 0.8), test::sine(500.0, rate, 48000, 0.8)};
    run(*lim, x);
    EXPECT_NEAR(toDb(test::peakAbs(x.left.data() + 24000, 24000)), -1.0, 0.1);
}

// Blocks of a constant level, alternating sign so the peak is exact.
void feedBlocks(PeakLimiter& lim, int blockFrames, const std::vector<double>& levelsDb) {
    std::vector<float> l(static_cast<std::size_t>(blockFrames)), r(static_cast<std::size_t>(blockFrames));
    for (double db : levelsDb) {
        const float a = static_cast<float>(std::pow(10.0, db / 20.0));
        for (std::size_t i = 0; i < l.size(); ++i) l[i] = r[i] = i % 2 ? -a : a;
        for (std::size_t pos = 0; pos < l.size(); pos += 256) {
            const int n = static_cast<int>(std::min<std::size_t>(256, l.size() - pos));
            lim.process(StereoBlock{l.data() + pos, r.data() + pos}, n);
        }
    }
}

// The automatic threshold's rule, written plainly: a ring of the last 48 accepted block levels, the
// 90th percentile of the filled slots from the third on, first value taken, later moves limited.
struct BaselineModel {
    std::vector<float> ring = std::vector<float>(48, 0.0f);
    int fill = 0, write = 0;
    bool valid = false;
    float baseline = -100.0f;
    void add(float level) {
        if (level < -60.0f || (valid && level < baseline - 30.0f)) return;
        ring[std::size_t(write)] = level;
        write = (write + 1) % 48;
        if (fill < 48 && ++fill <= 2) return;
        std::vector<float> sorted(ring.begin(), ring.begin() + fill);
        std::sort(sorted.begin(), sorted.end());
        const float v = sorted[std::size_t(fill * 9 / 10)];
        if (!valid) {
            baseline = v;
            valid = true;
        } else {
            const float d = v - baseline;
            baseline += d > 9.0f ? d / 2 : std::clamp(d, -1.2f, 3.0f);
        }
    }
};

TEST(PeakLimiter, AutomaticThresholdLearnsTheBaseline) {
    const double rate = 48000.0;
    const int block = int(0.4 * rate);
    auto lim = makeLimiter(rate, PeakLimiter::defaultSettings());
    EXPECT_EQ(lim->thresholdDb(), 0.0f);  // no baseline: threshold 0, the ceiling limits

    // A steady tone peaking at -20 dBFS: the baseline appears with the third 0.4 s block.
    Stereo tone{test::sine(997.0, rate, std::size_t(block) * 3, 0.1), test::sine(997.0, rate, std::size_t(block) * 3, 0.1)};
    for (std::size_t b = 0; b < 3; ++b) {
        EXPECT_FALSE(lim->baselineValid) << "before block " << b;
        for (std::size_t pos = 0; pos < std::size_t(block); pos += 256) {
            const int n = static_cast<int>(std::min<std::size_t>(256, std::size_t(block) - pos));
            const std::size_t at = b * std::size_t(block) + pos;
            lim->process(StereoBlock{tone.left.data() + at, tone.right.data() + at}, n);
        }
    }
    ASSERT_TRUE(lim->baselineValid);
    EXPECT_NEAR(lim->baselineDb, -20.0f, 0.5f);
    feedBlocks(*lim, 24000, {-20.0});  // 0.5 s: the threshold glides (50 ms) to baseline - 3
    EXPECT_NEAR(lim->thresholdDb(), lim->baselineDb - 3.0f, 0.02f);

    // Quiet blocks and blocks under the learning hold leave it alone.
    const float learned = lim->baselineDb;
    feedBlocks(*lim, block, {-70.0, -65.0, -55.0 - 30.0});
    EXPECT_EQ(lim->baselineDb, learned);
    lim->learningHold = true;
    feedBlocks(*lim, block, {-5.0, -5.0, -5.0});
    EXPECT_EQ(lim->baselineDb, learned);
}

// Random block levels against the model, over more than one turn of the 48-slot ring: catches an
// in-place sort (which scrambles the ring's order) and every rule of the update.
TEST(PeakLimiter, BaselineFollowsItsRuleBlockByBlock) {
    const double rate = 8000.0;  // 3200-frame blocks keep the run short
    const int block = int(0.4 * rate);
    const std::uint32_t seed = 99;
    test::Rng rng(seed);
    auto lim = makeLimiter(rate, PeakLimiter::defaultSettings());
    BaselineModel model;
    for (int b = 0; b < 140; ++b) {
        // Mostly a drifting voice level, sometimes silence or a loud shout.
        const double db = b % 17 == 5 ? -80.0 : (b % 23 == 7 ? -2.0 : -35.0 + 20.0 * rng.uniform() + (b > 70 ? 10.0 : 0.0));
        feedBlocks(*lim, block, {db});
        model.add(static_cast<float>(20.0 * std::log10(double(static_cast<float>(std::pow(10.0, db / 20.0))))));
        ASSERT_EQ(lim->baselineValid, model.valid) << "seed " << seed << " block " << b;
        if (model.valid) {
            ASSERT_NEAR(lim->baselineDb, model.baseline, 1e-3f) << "seed " << seed << " block " << b;
        }
    }
}

TEST(PeakLimiter, RestoredBaseline) {
    const double rate = 8000.0;
    const int block = int(0.4 * rate);
    auto lim = makeLimiter(rate, PeakLimiter::defaultSettings());
    for (float bad : {-95.0f, -90.0f, 12.0f, 40.0f}) {
        lim->restoreBaseline(bad);
        EXPECT_FALSE(lim->baselineValid) << bad;
        EXPECT_EQ(lim->capturedBaselineDb(), -100.0f);
    }
    // Restored at -40 (24 slots): loud blocks at -20 need three turns to reach the 90th percentile,
    // then move it by half the distance above 9 dB, then by at most 3 dB.
    lim->restoreBaseline(-40.0f);
    ASSERT_TRUE(lim->baselineValid);
    EXPECT_EQ(lim->capturedBaselineDb(), -40.0f);
    const float expected[] = {-40.0f, -40.0f, -30.0f, -25.0f, -22.0f, -20.0f};
    for (float want : expected) {
        feedBlocks(*lim, block, {-20.0});
        EXPECT_NEAR(lim->baselineDb, want, 1e-3f);
    }
    // Survives prepare and reset.
    lim->prepare(15, rate);
    lim->reset();
    EXPECT_NEAR(lim->baselineDb, -20.0f, 1e-3f);
}

// Switching on from fully off resets: the warm-up counts the look-ahead plus one.
TEST(PeakLimiter, EnableEdgeStartsTheWarmup) {
    auto lim = std::make_unique<PeakLimiter>();
    lim->prepare(48, 48000.0);
    EXPECT_EQ(lim->ramp.target, 0.0f);
    Stereo x{test::sine(300.0, 48000.0, 100, 0.5), test::sine(300.0, 48000.0, 100, 0.5)};
    run(*lim, x);
    EXPECT_EQ(lim->warmupFrames, 0);
    lim->configure(PeakLimiter::defaultSettings(), true);
    EXPECT_EQ(lim->ramp.target, 1.0f);
    EXPECT_EQ(lim->warmupFrames, 49);
    EXPECT_NEAR(lim->ramp.step, 1.0f / 960.0f, 1e-9f);  // 20 ms
}

// A look-ahead below the true-peak detector's delay would turn the limiter into a clipper at low
// rates; it is raised to 15 frames so that peaks are still pulled down before the clamp.
TEST(PeakLimiter, ShortLookAheadIsRaisedAboveTheDetectorDelay) {
    PeakLimiter::Settings s = PeakLimiter::defaultSettings();
    s.autoThreshold = false;
    s.thresholdDb = -6.0f;
    auto lim = makeLimiter(8000.0, s);
    EXPECT_EQ(lim->latency(), 15);
    EXPECT_EQ(lim->averageFrames(), 2);
    EXPECT_EQ(lim->holdFrames(), 6);
    Stereo x{test::sine(2000.0, 8000.0, 8000, 1.0, std::numbers::pi / 4), test::sine(1900.0, 8000.0, 8000, 1.0)};
    run(*lim, x);
    EXPECT_LE(toDb(test::peakAbs(x.left.data(), x.left.size())), -6.0 + 0.01);
}

// The detector runs a piece at a time and may skip the interpolation where the estimate stays well
// under the knee; judged against the piece's lowest knee while the threshold glides down and up, the
// skips never change a gain: pieces of 1..7 frames give the rack's 256-frame output bit for bit.
TEST(PeakLimiter, GlidingThresholdGivesTheSameOutputInAnyPieces) {
    const double rate = 48000.0;
    // Speech over a steady tone at -10 dBFS, so that the falling knee passes the level in mid-piece.
    std::vector<float> voice = test::speech("Six thick thistles stuck together.", int(rate));
    const float peak = test::peakAbs(voice.data(), voice.size());
    ASSERT_GT(peak, 0.0f);
    const std::vector<float> tone = test::sine(997.0, rate, voice.size(), 0.316);
    for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = 0.6f * voice[i] / peak + tone[i];
    PeakLimiter::Settings s = PeakLimiter::defaultSettings();
    s.autoThreshold = false;
    const float thresholdsDb[] = {-3.0f, -18.0f, -6.0f};  // a fall, then a rise, each gliding
    const std::size_t third = voice.size() / 3;

    // The thread's float mode picks 32-bit ARM's NEON forms of the release (flushed, as on the audio
    // thread) or its scalar loops: the same bits either way.
    const auto render = [&](bool rackPieces, bool keepSubnormals) {
        std::optional<test::KeepSubnormals> mode;
        if (keepSubnormals) mode.emplace();
        PeakLimiter lim;
        lim.prepare(48, rate);
        Stereo x{voice, voice};
        for (float& v : x.right) v *= -0.7f;
        std::size_t pos = 0;
        for (int part = 0; part < 3; ++part) {
            s.thresholdDb = thresholdsDb[part];
            lim.configure(s, true);
            const std::size_t end = part == 2 ? voice.size() : pos + third;
            for (int k = 0; pos < end; ++k) {
                const int n = static_cast<int>(std::min<std::size_t>(rackPieces ? 256 : 1 + k % 7, end - pos));
                lim.process(StereoBlock{x.left.data() + pos, x.right.data() + pos}, n);
                pos += static_cast<std::size_t>(n);
            }
        }
        return x;
    };
    for (const bool autoRelease : {true, false}) {
        s.autoRelease = autoRelease;
        const Stereo whole = render(true, false);
        // The fall limits: 100 ms into the middle third the glide has come most of the way down.
        EXPECT_LT(toDb(test::peakAbs(whole.left.data() + third + 4800, third - 4800)), -14.0);
        for (const bool keepSubnormals : {false, true}) {
            const Stereo pieces = render(false, keepSubnormals);
            for (std::size_t i = 0; i < voice.size(); ++i) {
                ASSERT_EQ(whole.left[i], pieces.left[i]) << "frame " << i << ", auto release " << autoRelease << ", subnormals kept " << keepSubnormals;
                ASSERT_EQ(whole.right[i], pieces.right[i]) << "frame " << i << ", auto release " << autoRelease << ", subnormals kept " << keepSubnormals;
            }
        }
    }
}

// The limiter written plainly, one frame at a time: every step of the frame in its order with the
// full true-peak estimate (no early exits), a running minimum by brute force, a manual threshold.
class PlainLimiter {
public:
    PlainLimiter(int lookAhead, double rate, const PeakLimiter::Settings& s)
        : s_(s), l_(lookAhead), w1_(lookAhead - 13), w2_(lookAhead - 9), delayL_(std::size_t(lookAhead) + 1),
          delayR_(std::size_t(lookAhead) + 1), ring_(std::size_t(w1_), 1.0f), sum_(w1_) {
        const auto decay = [rate](double seconds) { return float(std::exp(-1.0 / (seconds * rate))); };
        release_ = decay(std::max(double(s.releaseMs), 1.0) * 0.001);
        fast_ = decay(0.03);
        rise_ = float(1.0 - std::exp(-1.0 / (0.25 * rate)));
        fall_ = float(1.0 - std::exp(-1.0 / (0.8 * rate)));
        glide_ = float(1.0 - std::exp(-1.0 / (0.05 * rate)));
        ceilingAmp_ = float(std::pow(10.0, double(s.ceilingDb) / 20.0));
        thresholdDb_ = s.thresholdDb;
        makeupDb_ = 0.01f * s.makeupPercent * std::max(0.0f, s.ceilingDb - std::min(s.ceilingDb, thresholdDb_));
    }
    void setThreshold(float db) { s_.thresholdDb = db; }

    void frame(float& l, float& r) {
        const float p = s_.truePeak ? qm::truePeak8x(tp_, l, r, 0.0f) : samplePeak(l, r);
        const auto glide = [this](float& state, float target) {
            state += (target - state) * glide_;
            if (std::fabs(target - state) < 0.0001f) state = target;
        };
        glide(thresholdDb_, s_.thresholdDb);
        const float t = std::min(s_.ceilingDb, thresholdDb_);
        glide(makeupDb_, 0.01f * s_.makeupPercent * std::max(0.0f, s_.ceilingDb - t));
        const float k = s_.kneeDb, amp = std::exp2(t * 0.166096404f);
        float g0 = 1.0f;
        if (k > 0.01f) {
            const float d = 6.02059991f * std::log2(std::max(p, 1e-15f)) - t;
            if (p > std::exp2((t - 0.5f * k) * 0.166096404f)) {
                const float x = d + 0.5f * k;
                g0 = 2.0f * d >= k ? amp / p : std::exp2(-(x * x) / (2.0f * k) * 0.166096404f);
            }
        } else if (p > amp) {
            g0 = amp / p;
        }
        gains_.push_back(g0);
        float held = 1.0f;
        for (std::size_t j = gains_.size() > std::size_t(w2_) ? gains_.size() - std::size_t(w2_) : 0; j < gains_.size(); ++j)
            held = std::min(held, gains_[j]);
        float& slot = ring_[std::size_t(index_)];
        sum_ += double(held) - double(slot);
        slot = held;
        index_ = (index_ + 1) % w1_;
        if (++resum_ >= 8192) {
            resum_ = 0;
            sum_ = 0.0;
            for (float v : ring_) sum_ += v;
        }
        float g = std::min(1.0f, float(sum_ / w1_));
        const float gr0 = -6.0206f * qm::fastLog2(g + 1e-15f);
        float gr;
        if (s_.autoRelease) {
            fastDb_ = std::max(gr0, fast_ * fastDb_ + (1.0f - fast_) * gr0);
            slowDb_ += (fastDb_ - slowDb_) * (fastDb_ > slowDb_ ? rise_ : fall_);
            gr = std::max(fastDb_, 0.75f * slowDb_);
        } else {
            fastDb_ = std::max(gr0, release_ * fastDb_ + (1.0f - release_) * gr0);
            gr = fastDb_;
        }
        if (gr > 0.00001f) g = std::min(g, qm::fastExp2(-gr * 0.1660964f));
        const float makeup = makeupDb_ <= 0.00001f ? 1.0f : qm::fastExp2(std::min(makeupDb_ * 0.1660964f, 126.0f));
        const std::size_t at = std::size_t(n_ % (l_ + 1)), from = std::size_t((n_ + 1) % (l_ + 1));
        delayL_[at] = l;
        delayR_[at] = r;
        ++n_;
        l = std::clamp(makeup * g * delayL_[from], -ceilingAmp_, ceilingAmp_);
        r = std::clamp(makeup * g * delayR_[from], -ceilingAmp_, ceilingAmp_);
    }

private:
    float samplePeak(float l, float r) {
        history_.push_back(std::max(std::fabs(l), std::fabs(r)));
        return history_.size() > std::size_t(qm::kTruePeakDelayFrames) ? history_[history_.size() - 13] : 0.0f;
    }

    PeakLimiter::Settings s_;
    int l_, w1_, w2_;
    std::vector<float> delayL_, delayR_, ring_, gains_, history_;
    double sum_;
    int index_ = 0, resum_ = 0;
    long n_ = 0;
    qm::TruePeakState tp_;
    float release_, fast_, rise_, fall_, glide_, ceilingAmp_, thresholdDb_, makeupDb_;
    float fastDb_ = 0.0f, slowDb_ = 0.0f;
};

// The module's pieces, skipped work and vector lanes against the plain limiter: speech with pauses
// (resting chunks between peaks), a threshold that glides down and back up, make-up, both releases,
// hard and soft knees, true and sample peaks, at odd block sizes. The render nulls.
TEST(PeakLimiter, NullsAgainstThePlainFrameByFrameLimiter) {
    const double rate = 48000.0;
    std::vector<float> voice = test::speech("Peter packed six pickled peppers, then paused.", int(rate));
    if (voice.empty()) voice = test::pinkNoise(std::size_t(rate), 0.2, 5);
    const float top = test::peakAbs(voice.data(), voice.size());
    for (float& v : voice) v *= 1.4f / top;
    voice.resize(voice.size() + 9000, 0.0f);  // a long rest: the release settles and chunks rest
    struct Case {
        float kneeDb, makeupPercent;
        bool autoRelease, truePeak;
        int block;
    };
    for (const Case c : {Case{1.5f, 0.0f, true, true, 37}, Case{0.0f, 50.0f, false, true, 100},
                         Case{6.0f, 100.0f, true, false, 256}, Case{1.5f, 25.0f, false, false, 61}}) {
        PeakLimiter::Settings s = PeakLimiter::defaultSettings();
        s.autoThreshold = false;
        s.thresholdDb = -9.0f;
        s.kneeDb = c.kneeDb;
        s.makeupPercent = c.makeupPercent;
        s.autoRelease = c.autoRelease;
        s.truePeak = c.truePeak;
        PeakLimiter lim;
        lim.prepare(48, rate);
        lim.configure(s, true);
        PlainLimiter plain(48, rate, s);
        Stereo x{voice, voice};
        for (float& v : x.right) v *= -0.6f;
        Stereo want = x;
        const std::size_t third = voice.size() / 3;
        double residual = 0.0, energy = 0.0;
        for (std::size_t pos = 0; pos < voice.size();) {
            const float thresholdDb = pos < third ? -9.0f : (pos < 2 * third ? -16.0f : -4.0f);
            if (thresholdDb != s.thresholdDb) {
                s.thresholdDb = thresholdDb;
                lim.configure(s, true);
                plain.setThreshold(thresholdDb);
            }
            const int n = static_cast<int>(std::min<std::size_t>(std::size_t(c.block), voice.size() - pos));
            lim.process(StereoBlock{x.left.data() + pos, x.right.data() + pos}, n);
            for (int i = 0; i < n; ++i) plain.frame(want.left[pos + std::size_t(i)], want.right[pos + std::size_t(i)]);
            pos += std::size_t(n);
        }
        for (std::size_t i = 0; i < voice.size(); ++i) {
            for (double d : {double(x.left[i]) - want.left[i], double(x.right[i]) - want.right[i]}) residual += d * d;
            energy += double(want.left[i]) * want.left[i] + double(want.right[i]) * want.right[i];
        }
        const std::string what = "knee " + std::to_string(c.kneeDb) + ", true peak " + std::to_string(c.truePeak);
        EXPECT_GT(lim.grMaxDb.value, 3.0f) << what << ": the case never limits";
        EXPECT_LT(10.0 * std::log10(std::max(residual, 1e-300) / energy), -120.0) << what;
    }
}

TEST(PeakLimiter, StructuralChecks) {
    for (bool truePeak : {true, false}) {
        test::ModuleHooks<PeakLimiter> hooks;
        hooks.prepare = [truePeak](PeakLimiter& m) {
            m.prepare(48, 48000.0);
            PeakLimiter::Settings s = PeakLimiter::defaultSettings();
            s.truePeak = truePeak;
            s.autoThreshold = false;
            s.thresholdDb = -9.0f;
            m.configure(s, true);
        };
        hooks.process = [](PeakLimiter& m, float* const* ch, int n) { m.process(StereoBlock{ch[0], ch[1]}, n); };
        hooks.clear = [](PeakLimiter& m) { m.reset(); };
        hooks.maxBlock = 256;
        test::runModuleChecks(hooks, test::moduleInput(2, 48000.0, 17));
    }
}

}  // namespace
