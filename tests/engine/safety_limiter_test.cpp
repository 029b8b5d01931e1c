// The chain's safety limiter: look-ahead per rate, pure delay under the ceiling, lone spikes in a
// signal repaired and nothing else, every sample and the
// BS.1770 true peak under the ceiling on clicks, bursts and steady overs (full path), the light
// path's sliding maximum against a brute-force window, the reduction meter, and structural checks.
// Also the saturation stage's tone clamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/SafetyLimiter.h"
#include "rack/dsp/Saturator.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"
#include "support/TruePeakMeter.h"

namespace {

using qm::SafetyLimiter;
using qm::StereoBlock;
using test::Stereo;

void run(SafetyLimiter& lim, Stereo& x) {
    for (std::size_t pos = 0; pos < x.left.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, x.left.size() - pos));
        lim.process(StereoBlock{x.left.data() + pos, x.right.data() + pos}, n);
    }
}

TEST(SafetyLimiter, LookAheadIsOneMillisecondAndCoversTheDetector) {
    const std::pair<double, int> cases[] = {{44100.0, 44}, {48000.0, 48}, {96000.0, 96}, {192000.0, 192},
                                            {16000.0, 16}, {14000.0, 15}, {8000.0, 15}};
    for (auto [rate, want] : cases) {
        SafetyLimiter lim;
        lim.prepare(2, false, rate, -1.0f);
        EXPECT_EQ(lim.lookAhead(), want) << rate;
    }
}

TEST(SafetyLimiter, UnderTheCeilingIsAPureDelay) {
    for (bool light : {false, true}) {
        SafetyLimiter lim;
        lim.prepare(2, light, 48000.0, -1.0f);
        Stereo x{test::sine(440.0, 48000.0, 20000, 0.85), test::pinkNoise(20000, 0.1, 5)};
        const Stereo in = x;
        run(lim, x);
        for (std::size_t n = 0; n < x.left.size(); ++n) {
            ASSERT_EQ(x.left[n], n < 48 ? 0.0f : in.left[n - 48]) << "light " << light << " frame " << n;
            ASSERT_EQ(x.right[n], n < 48 ? 0.0f : in.right[n - 48]) << "light " << light << " frame " << n;
        }
        EXPECT_EQ(lim.takePeakReductionDb(), 0.0f);
    }
}

// One-sample clicks 22 dB over a voice-like signal (a 150 Hz tone and pink noise at -30 dBFS) go out as
// the mean of their neighbours; the same clicks in silence, and noise that starts out of silence (an
// 's' after a pause: every first sample stands over what went before), go out untouched.
TEST(SafetyLimiter, RepairsLoneSpikesInASignalAndNothingElse) {
    constexpr std::size_t kFrames = 24000, kPeriod = 1103;
    std::vector<float> voice = test::sine(150.0, 48000.0, kFrames, 0.02);
    const std::vector<float> pink = test::pinkNoise(kFrames, 0.02, 7);
    for (std::size_t i = 0; i < kFrames; ++i) voice[i] += pink[i];
    std::vector<float> bursts = test::whiteNoise(kFrames, 0.3, 11);
    for (std::size_t i = 0; i < kFrames; ++i)
        if ((i / 3000) % 2 == 0) bursts[i] = 0.0f;
    const std::vector<float> clicks = test::clicks(kFrames, kPeriod, 0.3f);
    for (bool light : {false, true}) {
        SafetyLimiter lim;
        lim.prepare(2, light, 48000.0, -1.0f);
        Stereo x{voice, clicks};
        for (std::size_t i = 0; i < kFrames; ++i) x.left[i] += clicks[i];
        const Stereo in = x;
        run(lim, x);
        for (std::size_t n = 48; n < kFrames; ++n) {
            const std::size_t at = n - 48;
            const float want = clicks[at] != 0.0f ? 0.5f * (in.left[at - 1] + in.left[at + 1]) : in.left[at];
            ASSERT_NEAR(x.left[n], want, 1e-6f) << "light " << light << ", frame " << at;
            ASSERT_EQ(x.right[n], in.right[at]) << "light " << light << ", clicks in silence, frame " << at;
        }
        Stereo noise{bursts, bursts};
        run(lim, noise);
        for (std::size_t n = 48; n < kFrames; ++n) ASSERT_EQ(noise.left[n], bursts[n - 48]) << "light " << light;
    }
}

// Clicks of 1.0 and 3.0, +6 dB bursts at 3 kHz, +12 dB bursts at 11025 Hz (sampled off its crests:
// true peaks between samples), steady overs, at 48 kHz; and a tone at fs/4 45 degrees off its crests at
// 8 kHz, where the look-ahead floor keeps the detector inside the look-ahead.
std::vector<std::tuple<std::string, double, Stereo>> overs() {
    std::vector<std::tuple<std::string, double, Stereo>> m;
    const double ceiling = std::pow(10.0, -1.0 / 20.0);
    auto bursts = [](double f, double rate, double amp, double phase) {
        std::vector<float> x = test::sine(f, rate, 24000, amp, phase);
        for (std::size_t i = 0; i < x.size(); ++i)
            if ((i / 2000) % 2 == 0) x[i] = 0.0f;
        return x;
    };
    m.emplace_back("clicks 1.0", 48000.0, Stereo{test::clicks(24000, 997, 1.0f), test::silence(24000)});
    m.emplace_back("clicks 3.0", 48000.0, Stereo{test::clicks(24000, 1499, 3.0f), test::clicks(24000, 1201, -3.0f)});
    m.emplace_back("+6 dB bursts 3 kHz", 48000.0,
                   Stereo{bursts(3000.0, 48000.0, 2.0 * ceiling, 0.0), bursts(3000.0, 48000.0, 1.5 * ceiling, 1.0)});
    m.emplace_back("+12 dB bursts 11025 Hz", 48000.0,
                   Stereo{bursts(11025.0, 48000.0, 4.0 * ceiling, 0.7), bursts(11025.0, 48000.0, 4.0 * ceiling, 2.0)});
    m.emplace_back("steady +6 dB 1 kHz", 48000.0,
                   Stereo{test::sine(1000.0, 48000.0, 24000, 2.0 * ceiling), test::sine(1000.0, 48000.0, 24000, 2.0 * ceiling)});
    m.emplace_back("fs/4 off crests at 8 kHz", 8000.0,
                   Stereo{bursts(2000.0, 8000.0, 2.0, std::numbers::pi / 4), bursts(2000.0, 8000.0, 2.0, std::numbers::pi / 4)});
    return m;
}

TEST(SafetyLimiter, HoldsTheCeilingOnSamplesAndTruePeaks) {
    for (bool light : {false, true}) {
        for (auto [what, rate, x] : overs()) {
            SafetyLimiter lim;
            lim.prepare(2, light, rate, -1.0f);
            run(lim, x);
            // -1 dB = 0.89125 plus the 1.2 % last-guard margin is 0.90195: the full path stays under
            // 0.9017 by itself. The light path's attack spreads over the whole look-ahead (5 time
            // constants), so on a 3.0 click (9.6 dB of reduction) the guard takes the last 0.05 dB.
            const float limit = light ? SafetyLimiter::kClipMargin * lim.ceiling() : 0.9017f;
            for (std::size_t n = 0; n < x.left.size(); ++n) {
                ASSERT_LE(std::max(std::fabs(x.left[n]), std::fabs(x.right[n])), limit)
                    << what << ", light " << light << ", frame " << n;
            }
#ifdef FENO_HAVE_EBUR128
            if (!light) {
                EXPECT_LE(test::ebur128TruePeakDb(x.left, x.right, unsigned(rate)), -0.9) << what;
            }
#endif
        }
    }
}

TEST(SafetyLimiter, MeterReadsTheReduction) {
    for (bool light : {false, true}) {
        SafetyLimiter lim;
        lim.prepare(2, light, 48000.0, -1.0f);
        const double over = 2.0 * std::pow(10.0, -1.0 / 20.0);  // +6.02 dB over the ceiling
        Stereo x{test::sine(1000.0, 48000.0, 48000, over), test::sine(1000.0, 48000.0, 48000, over)};
        run(lim, x);
        (void)lim.takePeakReductionDb();  // the onset
        run(lim, x);                      // steady
        EXPECT_NEAR(lim.takePeakReductionDb(), 6.0f, 0.2f) << "light " << light;
        EXPECT_EQ(lim.takePeakReductionDb(), 0.0f);  // reading clears it
    }
}

// The light path's sliding maximum: one stored maximum rescanned when it ages out, against the
// plain maximum of the last N + 1 values on 10^6 samples (random, and decaying runs that make the
// maximum age out often).
TEST(SafetyLimiter, LightSlidingMaximumEqualsBruteForce) {
    const std::uint32_t seed = 4711;
    test::Rng rng(seed);
    for (int window : {49, 16}) {
        qm::RescanMaximum m;
        m.prepare(window);
        std::vector<float> x(1000000);
        float decay = 1.0f;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (i % 3000 == 0) decay = 1.0f;
            decay *= 0.999f;
            x[i] = i < 500000 ? static_cast<float>(rng.uniform()) : decay * static_cast<float>(0.9 + 0.1 * rng.uniform());
            if (i % 7919 == 0) x[i] = x[i - (i ? 1 : 0)];  // equal neighbours now and then
        }
        for (std::size_t n = 0; n < x.size(); ++n) {
            float want = 0.0f;
            for (std::size_t k = n + 1 >= std::size_t(window) ? n + 1 - std::size_t(window) : 0; k <= n; ++k)
                want = std::max(want, x[k]);
            ASSERT_EQ(m.push(x[n]), want) << "window " << window << " frame " << n << " seed " << seed;
        }
    }
}

// The full path's running maxima by pieces: every value's result has the bits the queue gives it,
// through ties (the newest of equal values), silence after a reset, and NaN in, before and after
// a piece (where the queue's result is no plain maximum), for windows shorter and longer than a piece.
TEST(SafetyLimiter, PieceMaximaAreTheQueuesValues) {
    test::Rng rng(99);
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    for (int window : {1, 2, 16, 37, 49, 64, 65, 193}) {
        qm::WindowMaximum pieces;
        qm::RunningMaximum queue;
        pieces.prepare(window);
        queue.prepare(window);
        std::vector<float> x(20000);
        for (std::size_t i = 0; i < x.size(); ++i) {
            // Coarse steps make equal values common; -0 against 0 tells which of two equals came out.
            x[i] = static_cast<float>(std::floor(8.0 * rng.uniform()) / 8.0);
            if (x[i] == 0.0f && rng.uniform() < 0.5) x[i] = -0.0f;
        }
        for (std::size_t at : {3000u, 3063u, 3064u, 7000u, 7001u, 7002u, 12345u}) x[at] = nan;
        for (std::size_t at = 9000; at < 9200; at += 40) x[at] = nan;
        x[15000] = inf;
        x[15001] = nan;
        std::size_t i = 0;
        float out[qm::WindowMaximum::kPieceFrames];
        while (i < x.size()) {
            if (i >= 17000 && i < 17064) {  // a reset in the middle: the windows start again
                pieces.reset();
                queue.reset();
            }
            const int n = static_cast<int>(std::min<std::size_t>(1 + rng.uniform() * qm::WindowMaximum::kPieceFrames,
                                                                 x.size() - i));
            pieces.pushPiece(x.data() + i, n, out);
            for (int k = 0; k < n; ++k) {
                const float want = queue.push(x[i + k]);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[k]), std::bit_cast<std::uint32_t>(want))
                    << "window " << window << " value " << i + k;
            }
            i += static_cast<std::size_t>(n);
        }
    }
}

// Both paths against the limiter's formula worked frame by frame (plain windows over the sample and
// true peaks, the glide, the spike repair, the clip), bit for bit: through long quiet stretches, where
// the pieces skip their maxima and gains, overs that end inside a piece, release tails into quiet,
// clicks in silence and on a fade into the mean squares' floor, and block sizes that do not line up
// with the pieces.
TEST(SafetyLimiter, EveryPieceGivesTheFramewiseFormulaBitForBit) {
    const double rate = 48000.0;
    const std::size_t frames = 96000;
    const float ceiling = static_cast<float>(std::pow(10.0, -1.0 * 0.05));
    Stereo x{test::pinkNoise(frames, 0.15, 3), test::pinkNoise(frames, 0.12, 4)};
    const std::vector<float> over = test::sine(3000.0, rate, frames, 2.0 * ceiling, 0.3);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t phase = i % 9000;
        if (phase >= 4000 && phase < 4000 + 37 * (1 + i / 9000)) x.left[i] = over[i];  // overs of 37..407 frames
        if (i % 15013 == 0) x.right[i] = -1.5f;                                           // lone clicks
    }
    // Clicks in digital silence, and a fade far under the mean squares' floor with clicks riding on it.
    for (std::size_t i = 60000; i < 72000; ++i) {
        x.left[i] = i % 3001 == 0 ? 0.5f : 0.0f;
        x.right[i] *= static_cast<float>(std::pow(10.0, -0.001 * double(i - 60000)));
        if (i % 2003 == 0) x.right[i] += 1e-4f;
    }
    for (bool light : {false, true}) {
        SafetyLimiter lim;
        lim.prepare(2, light, rate, -1.0f);
        const int N = lim.lookAhead();
        const float attack = light ? 1.0f - std::exp(-5.0f / static_cast<float>(N))
                                   : 1.0f - std::exp(-5.0f / static_cast<float>(N - 12));
        const float release = 1.0f - std::exp(-1.0f / static_cast<float>(0.08 * rate));
        // The delayed samples with lone spikes repaired (a spike riding on the pink noise: the lone
        // clicks below) before any gain.
        const float pastCoeff = 1.0f - std::exp(-1.0f / static_cast<float>(0.005 * rate));
        const float aheadCoeff = 1.0f - std::exp(-1.0f / static_cast<float>(0.001 * rate));
        auto kept = [](float m) { return m < 1e-20f || !(m <= 3.0e38f) ? 0.0f : m; };
        Stereo delayed{std::vector<float>(frames), std::vector<float>(frames)};
        for (int c = 0; c < 2; ++c) {
            const std::vector<float>& in = c == 0 ? x.left : x.right;
            std::vector<float>& out = c == 0 ? delayed.left : delayed.right;
            float previous = 0.0f, past = 0.0f, ahead = 0.0f;
            for (std::size_t i = 0; i < frames; ++i) {
                ahead = kept(ahead + (in[i] * in[i] - ahead) * aheadCoeff);
                float d = i < std::size_t(N) ? 0.0f : in[i - N];
                const float after = i + 1 < std::size_t(N) ? 0.0f : in[i + 1 - N];
                const float between = 0.5f * (previous + after);
                const float off = d - between;
                const float over = 25.1189f * std::max(past, ahead);
                const bool spike = off * off > over && d * d > over;
                if (spike && past > 1e-7f) d = between;
                const float counted = spike ? between : d;
                past = kept(past + (counted * counted - past) * pastCoeff);
                previous = d;
                out[i] = d;
            }
        }
        qm::TruePeakState tp;
        std::vector<float> samplePeak(frames), truePeak(frames);
        float reduction = 0.0f;
        Stereo want{std::vector<float>(frames), std::vector<float>(frames)};
        for (std::size_t i = 0; i < frames; ++i) {
            samplePeak[i] = std::max(std::fabs(x.left[i]), std::fabs(x.right[i]));
            truePeak[i] = qm::truePeak8x(tp, x.left[i], x.right[i], 0.0f);
            float m = 0.0f;
            for (std::size_t k = i >= std::size_t(N) ? i - N : 0; k <= i; ++k) m = std::max(m, samplePeak[k]);
            if (!light)
                for (std::size_t k = i >= std::size_t(N - 12) ? i - (N - 12) : 0; k <= i; ++k) m = std::max(m, truePeak[k]);
            const float target = m > ceiling ? 1.0f - ceiling / m : 0.0f;
            reduction += (target - reduction) * (target > reduction ? attack : release);
            if (reduction < 1e-9f) reduction = 0.0f;
            const float limit = SafetyLimiter::kClipMargin * ceiling;
            want.left[i] = std::clamp(delayed.left[i] * (1.0f - reduction), -limit, limit);
            want.right[i] = std::clamp(delayed.right[i] * (1.0f - reduction), -limit, limit);
        }
        Stereo got = x;
        test::Rng rng(7);
        for (std::size_t pos = 0; pos < frames;) {
            const int n = static_cast<int>(std::min<std::size_t>(1 + rng.uniform() * 300, frames - pos));
            lim.process(StereoBlock{got.left.data() + pos, got.right.data() + pos}, n);
            pos += static_cast<std::size_t>(n);
        }
        for (std::size_t i = 0; i < frames; ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got.left[i]), std::bit_cast<std::uint32_t>(want.left[i]))
                << "light " << light << " frame " << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got.right[i]), std::bit_cast<std::uint32_t>(want.right[i]))
                << "light " << light << " frame " << i;
        }
    }
}

TEST(SafetyLimiter, StructuralChecks) {
    for (bool light : {false, true}) {
        test::ModuleHooks<SafetyLimiter> hooks;
        hooks.prepare = [light](SafetyLimiter& m) { m.prepare(2, light, 48000.0, -1.0f); };
        hooks.process = [](SafetyLimiter& m, float* const* ch, int n) { m.process(StereoBlock{ch[0], ch[1]}, n); };
        hooks.clear = [](SafetyLimiter& m) { m.clear(); };
        hooks.maxBlock = 256;
        test::runModuleChecks(hooks, test::moduleInput(2, 48000.0, 23));
    }
}

// Tone corner clamped to 1500 Hz .. 0.35 fs, the harmonic filter at min(0.45 fs, 1.7 x tone); below
// about 4.3 kHz sample rate the bounds cross and the upper one wins.
TEST(SaturationStage, ToneFollowsItsClamps) {
    struct Case {
        double rate;
        float hz, tone, harmonic;
    };
    const Case cases[] = {{44100.0, 3200.0f, 3200.0f, 5440.0f},
                          {44100.0, 500.0f, 1500.0f, 2550.0f},
                          {44100.0, 20000.0f, 15435.0f, 19845.0f},
                          {44100.0, 10000.0f, 10000.0f, 17000.0f},
                          {4000.0, 3200.0f, 1400.0f, 1800.0f}};
    for (bool light : {false, true}) {
        for (const Case& c : cases) {
            qm::Saturator s;
            s.prepare(2, light, c.rate);
            s.setTone(c.hz);
            EXPECT_FLOAT_EQ(s.toneHz(), c.tone) << c.rate << " " << c.hz;
            EXPECT_FLOAT_EQ(s.airHarmonicHz(), c.harmonic) << c.rate << " " << c.hz;
        }
    }
    qm::Saturator s;
    s.prepare(2, false, 48000.0);  // prepare sets 3200 Hz
    EXPECT_FLOAT_EQ(s.toneHz(), 3200.0f);
}

}  // namespace
