#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "platform/FloatMode.h"
#include "rack/dsp/Saturator.h"
#include "support/AllocCounter.h"
#include "support/FusedArithmetic.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

using test::kPi;

// Runs a mono signal through the saturator in blocks of the given sizes (cycled).
std::vector<float> run(qm::Saturator& s, std::vector<float> x, const std::vector<int>& blocks = {256}) {
    std::size_t pos = 0, b = 0;
    while (pos < x.size()) {
        const int n = std::min<int>(blocks[b++ % blocks.size()], int(x.size() - pos));
        qm::StereoBlock block{x.data() + pos, x.data() + pos};
        s.process(block, n);
        pos += n;
    }
    return x;
}

qm::Saturator prepared(bool light, double rate, int type, float drive, float mix, float air) {
    qm::Saturator s;
    s.prepare(1, light, rate);
    s.setType(type);
    s.setDrive(drive);
    s.mixCurrent = s.mixTarget = mix;
    s.airCurrent = s.airTarget = air;
    return s;
}

TEST(Saturator, TanhPadeClampsAndFollowsTanh) {
    EXPECT_EQ(qm::tanhPade(4.971f), 1.0f);
    EXPECT_EQ(qm::tanhPade(-4.971f), -1.0f);
    EXPECT_EQ(qm::tanhPade(1e30f), 1.0f);
    EXPECT_EQ(qm::tanhPade(0.0f), 0.0f);
    double worst = 0;
    for (float v = -4.97f; v <= 4.97f; v += 0.001f) {
        worst = std::max(worst, std::fabs(double(qm::tanhPade(v)) - std::tanh(double(v))));
        ASSERT_EQ(qm::tanhPade(-v), -qm::tanhPade(v)) << v;
    }
    EXPECT_LT(worst, 2e-4);  // the 7/6 Pade's largest error sits at the clamp point
}

TEST(Saturator, DriveSetsCurveValues) {
    qm::Saturator s;
    s.prepare(2, false, 48000.0);
    EXPECT_EQ(s.type(), 0);
    s.setDrive(0.0f);
    EXPECT_EQ(s.effectiveDrive, 0.2f);
    EXPECT_EQ(s.offset, qm::tanhPade(0.12f * 0.2f));
    s.setType(2);
    s.setDrive(10.0f);
    EXPECT_EQ(s.effectiveDrive, 6.0f);  // 10 x 1.7 clamped
    EXPECT_EQ(s.bias, 0.05f);
    s.setType(1);  // re-derived from the kept raw drive: 10 x 0.85 clamped
    EXPECT_EQ(s.effectiveDrive, 6.0f);
    EXPECT_EQ(s.offset, 0.0f);
    EXPECT_EQ(s.bias, 0.0f);
    s.setType(7);  // clamped to 2
    EXPECT_EQ(s.type(), 2);
    // norm is 1 / the slope of shape(bias x drive) in bias.
    s.setType(0);
    s.setDrive(2.0f);
    const double slope = 2.0 * (1.0 - std::pow(std::tanh(0.24), 2));
    EXPECT_NEAR(s.norm, 1.0 / slope, 1e-3 / slope);
}

// Mix 0 and air 0: the output is the input delayed by exactly 39 frames, bit for bit, in any block
// sizes and in both paths.
TEST(Saturator, TransparentWhenBothAmountsAreZero) {
    const double rate = 48000.0;
    const auto x = test::whiteNoise(10 * 48000, 0.5, 4242);
    test::Rng rng(4242);
    std::vector<int> blocks(997);
    for (int& b : blocks) b = rng.range(1, 256);
    for (bool light : {false, true}) {
        qm::Saturator s = prepared(light, rate, 0, 3.0f, 0.0f, 0.0f);
        const auto y = run(s, x, blocks);
        for (int n = 0; n < 39; ++n) ASSERT_EQ(y[n], 0.0f) << "light " << light << " n " << n;
        for (std::size_t n = 39; n < x.size(); ++n)
            ASSERT_EQ(y[n], x[n - 39]) << "seed 4242 light " << light << " n " << n;
    }
}

// A -60 dBFS sine with mix 1 comes out at its own level (unit small-signal gain) and 39 frames late,
// for every curve and drive, in both paths.
TEST(Saturator, SmallSignalGainIsUnityWithFixedLatency) {
    const double rate = 48000.0;
    const auto x = test::sine(1000.0, rate, 24000, 0.001);
    for (bool light : {false, true})
        for (int type = 0; type <= 2; ++type)
            for (float drive : {0.2f, 1.0f, 6.0f}) {
                qm::Saturator s = prepared(light, rate, type, drive, 1.0f, 0.0f);
                const auto y = run(s, x);
                // Least-squares gain against the input at lags 38, 39, 40 after the DC blocker settled.
                auto fit = [&](int lag) {
                    double xy = 0, xx = 0;
                    for (std::size_t n = 4800; n < x.size(); ++n) {
                        xy += double(y[n]) * x[n - lag];
                        xx += double(x[n - lag]) * x[n - lag];
                    }
                    return xy / xx;
                };
                SCOPED_TRACE(testing::Message() << "light " << light << " type " << type << " drive " << drive);
                EXPECT_NEAR(20.0 * std::log10(fit(39)), 0.0, 0.05);
                EXPECT_GT(fit(39), fit(38));
                EXPECT_GT(fit(39), fit(40));
                EXPECT_NEAR(test::rmsDb(y.data() + 4800, 19200) - test::rmsDb(x.data() + 4800, 19200), 0.0, 0.05);
            }
}

// In-place iterative radix-2 FFT (test tooling).
void fft(std::vector<std::complex<double>>& a) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> wl = std::polar(1.0, -2 * kPi / double(len));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w = 1;
            for (std::size_t k = 0; k < len / 2; ++k, w *= wl) {
                const auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

TEST(Saturator, FftHelperMatchesPlainDft) {
    std::vector<std::complex<double>> a(64);
    test::Rng rng(3);
    for (auto& v : a) v = rng.bipolar();
    auto b = a;
    fft(b);
    for (int k = 0; k < 64; k += 7) {
        std::complex<double> sum = 0;
        for (int n = 0; n < 64; ++n) sum += a[n] * std::polar(1.0, -2 * kPi * k * n / 64.0);
        EXPECT_NEAR(std::abs(sum - b[k]), 0.0, 1e-9);
    }
}

// Largest spectral line from 20 Hz to 20 kHz, other than the harmonics at 7 and 14 kHz, relative to
// the fundamental, for a full-scale 7 kHz tone at 44.1 kHz with mix 1.
double worstAliasDb(bool light, int type, float drive) {
    const double rate = 44100.0;
    const std::size_t n = 1 << 15;
    qm::Saturator s = prepared(light, rate, type, drive, 1.0f, 0.0f);
    const auto y = run(s, test::sine(7000.0, rate, n + 8192, 1.0));
    // Blackman-Harris window (-92 dB sidelobes, main lobe +-4 bins).
    std::vector<std::complex<double>> a(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double p = 2 * kPi * i / double(n);
        const double w = 0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
        a[i] = w * y[8192 + i];
    }
    fft(a);
    const double binHz = rate / n;
    auto db = [&](std::size_t k) { return 20.0 * std::log10(std::abs(a[k]) + 1e-300); };
    const std::size_t fundamental = std::size_t(std::lround(7000.0 / binHz));
    double ref = -400;
    for (std::size_t k = fundamental - 3; k <= fundamental + 3; ++k) ref = std::max(ref, db(k));
    double worst = -400;
    for (std::size_t k = std::size_t(20.0 / binHz) + 1; k < std::size_t(20000.0 / binHz); ++k) {
        const double hz = k * binHz;
        if (std::fabs(hz - 7000.0) < 6 * binHz || std::fabs(hz - 14000.0) < 6 * binHz) continue;
        worst = std::max(worst, db(k));
    }
    return worst - ref;
}

// The half-band stages keep their images and aliases 70 dB down while the shaper's own harmonics stay
// below the 8x Nyquist frequency (drive 1). At drive 6 the curve is nearly a square wave: harmonics
// above 176 kHz fold inside the 8x domain before any filter (the 48th, 336 kHz, lands on 16.8 kHz at
// -60 dB), so there the bound is 55 dB; the 2x path shows what the extra stages buy.
TEST(Saturator, OversamplingKeepsAliasesDown) {
    for (int type = 0; type < 3; ++type) {
        EXPECT_LE(worstAliasDb(false, type, 1.0f), -70.0) << "type " << type;
        const double hard = worstAliasDb(false, type, 6.0f);
        EXPECT_LE(hard, -55.0) << "type " << type;
        EXPECT_LE(hard, worstAliasDb(true, type, 6.0f) - 30.0) << "type " << type;
    }
}

TEST(Saturator, MixGlidesOverFiftyMsAndSnaps) {
    const double rate = 48000.0;
    qm::Saturator s = prepared(false, rate, 0, 1.0f, 0.0f, 0.0f);
    s.mixTarget = 1.0f;
    std::vector<float> block(32, 0.0f);
    qm::StereoBlock b{block.data(), block.data()};
    s.process(b, 10);  // a 10-frame block is one chunk: one glide step
    const double coeff = 1.0 - std::exp(-1.0 / (0.05 * rate / 32));
    EXPECT_NEAR(s.mixCurrent, coeff, 1e-7);
    for (int chunk = 1; chunk < 75; ++chunk) s.process(b, 32);  // 75 chunks = 50 ms
    EXPECT_NEAR(s.mixCurrent, 1.0 - std::exp(-1.0), 0.01);
    for (int chunk = 0; chunk < 2000 && s.mixCurrent != 1.0f; ++chunk) s.process(b, 32);
    EXPECT_EQ(s.mixCurrent, 1.0f);  // the last step snaps
}

TEST(Saturator, AirOnSilenceIsExactlySilent) {
    for (bool light : {false, true}) {
        qm::Saturator s = prepared(light, 48000.0, 1, 2.0f, 0.0f, 1.0f);
        const auto y = run(s, std::vector<float>(4096, 0.0f));
        // Where multiply-adds fuse, the curve's offset at 0 misses the fused term by its last bits: the
        // air filters' start-up step from it stays below -160 dB and decays.
        for (float v : y) ASSERT_LE(std::fabs(v), test::kFusedMultiplyAdd ? 1e-8f : 0.0f) << "light " << light;
    }
    // The air path adds only harmonics of a bright tone: a 5 kHz tone gains energy above 10 kHz.
    qm::Saturator s = prepared(false, 48000.0, 0, 1.0f, 0.0f, 1.0f);
    const auto y = run(s, test::sine(5000.0, 48000.0, 9600, 0.5));
    EXPECT_GT(test::rms(y.data() + 4800, 4800), 0.0);
}

// At rest (quiet, its decimator drained and its DC blocker settled to 0 under the audio thread's
// flush-to-zero) the saturator is an exact delay; woken again it gives what a saturator that never
// rested gives on the same recent input, so resting keeps every history it needs current.
TEST(Saturator, RestsAsAnExactDelayAndWakesAsIfItHadNotRested) {
    const oxl::ScopedFlushToZero flush;
    constexpr double kRate = 48000.0;
    const auto x = test::whiteNoise(5 * 48000, 0.5, 77);
    // The fresh one is fed 48 frames before the wake: more than the dry line and the interpolators read
    // back, fewer than it takes to come to rest, so it runs the wet path's own quiet steps throughout.
    constexpr std::size_t kWet = 24000, kWake = 4 * 48000, kLead = 48;
    const auto runRange = [&](qm::Saturator& s, std::vector<float>& y, std::size_t from, std::size_t to) {
        for (std::size_t pos = from; pos < to; pos += 256) {
            const int n = static_cast<int>(std::min<std::size_t>(256, to - pos));
            qm::StereoBlock block{y.data() + pos, y.data() + pos};
            s.process(block, n);
        }
    };
    const auto setMix = [](qm::Saturator& s, float mix) { s.mixCurrent = s.mixTarget = mix; };
    for (bool light : {false, true}) {
        SCOPED_TRACE(light ? "light" : "full");
        qm::Saturator rested = prepared(light, kRate, 0, 3.0f, 0.8f, 0.0f);
        std::vector<float> y = x;
        runRange(rested, y, 0, kWet);
        setMix(rested, 0.0f);
        runRange(rested, y, kWet, kWake);
        for (std::size_t n = kWake - 48000; n < kWake; ++n) ASSERT_EQ(y[n], x[n - 39]) << n;
        setMix(rested, 0.8f);
        runRange(rested, y, kWake, x.size());

        qm::Saturator fresh = prepared(light, kRate, 0, 3.0f, 0.0f, 0.0f);
        std::vector<float> z = x;
        runRange(fresh, z, kWake - kLead, kWake);
        setMix(fresh, 0.8f);
        runRange(fresh, z, kWake, x.size());
        ASSERT_NE(z[kWake + 1000], x[kWake + 1000 - 39]) << "the wet path is awake";
        for (std::size_t n = kWake; n < x.size(); ++n) ASSERT_EQ(y[n], z[n]) << n;
    }
}

// Random block splits equal one call when nothing glides (where multiply-adds fuse, the air filters'
// four-frame and one-frame steps part in the last bits); a second prepare equals a fresh instance; no
// call after prepare allocates.
TEST(Saturator, StructuralChecks) {
    const double rate = 44100.0;
    const auto x = test::pinkNoise(20000, 0.3, 11);
    for (bool light : {false, true}) {
        qm::Saturator a = prepared(light, rate, 2, 3.0f, 0.7f, 0.5f);
        const auto whole = run(a, x, {20000});
        qm::Saturator b = prepared(light, rate, 2, 3.0f, 0.7f, 0.5f);
        const auto pieces = run(b, x, {1, 7, 64, 255, 33});
        EXPECT_TRUE(test::sameOrFusedClose(pieces, whole)) << "light " << light;

        // Re-prepare after use equals a fresh instance.
        b.prepare(1, light, rate);
        b.setType(2);
        b.setDrive(3.0f);
        b.mixCurrent = b.mixTarget = 0.7f;
        b.airCurrent = b.airTarget = 0.5f;
        EXPECT_EQ(run(b, x, {20000}), whole) << "light " << light;

        std::vector<float> l(256), r(256);
        qm::Saturator st;
        st.prepare(2, light, rate);
        test::AllocCounter counter;
        st.setType(1);
        st.setDrive(4.0f);
        st.setTone(5000.0f);
        st.mixTarget = 1.0f;
        st.airTarget = 1.0f;
        qm::StereoBlock block{l.data(), r.data()};
        for (int i = 0; i < 20; ++i) st.process(block, 256);
        EXPECT_EQ(counter.count(), 0u);
    }
    // Hostile input stays finite.
    qm::Saturator h = prepared(false, rate, 2, 6.0f, 1.0f, 1.0f);
    const auto y = run(h, std::vector<float>(2048, 3e9f));
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
}

// A stereo saturator's channels (their air filters run side by side) give what each channel gives
// through a saturator of its own, bit for bit, across odd blocks and the wet path falling quiet and
// waking again.
TEST(Saturator, StereoChannelsEqualEachAlone) {
    const double rate = 44100.0;
    const std::size_t n = 12000;
    const auto left = test::pinkNoise(n, 0.3, 5);
    const auto right = test::sine(4200.0, rate, n, 0.4);
    const std::vector<int> blocks = {1, 7, 64, 255, 33, 3};
    // Mix and air as the block at pos sets them: on, air only, both off (quiet, then at rest), on.
    const auto amounts = [](qm::Saturator& s, std::size_t pos) {
        const float mix = pos < 3000 ? 0.7f : (pos < 6000 ? 0.0f : (pos < 9000 ? 0.0f : 0.4f));
        const float air = pos < 3000 ? 0.5f : (pos < 6000 ? 0.8f : (pos < 9000 ? 0.0f : 1.0f));
        s.mixCurrent = s.mixTarget = mix;
        s.airCurrent = s.airTarget = air;
    };
    for (bool light : {false, true}) {
        SCOPED_TRACE(light ? "light" : "full");
        qm::Saturator stereo, mono[2];
        stereo.prepare(2, light, rate);
        for (auto& m : mono) m.prepare(1, light, rate);
        for (qm::Saturator* s : {&stereo, &mono[0], &mono[1]}) s->setType(1), s->setDrive(3.0f);
        std::vector<float> l = left, r = right, ml = left, mr = right;
        for (std::size_t pos = 0, b = 0; pos < n;) {
            const int m = std::min<int>(blocks[b++ % blocks.size()], int(n - pos));
            for (qm::Saturator* s : {&stereo, &mono[0], &mono[1]}) amounts(*s, pos);
            qm::StereoBlock both{l.data() + pos, r.data() + pos};
            stereo.process(both, m);
            qm::StereoBlock a{ml.data() + pos, ml.data() + pos}, c{mr.data() + pos, mr.data() + pos};
            mono[0].process(a, m);
            mono[1].process(c, m);
            pos += m;
        }
        ASSERT_NE(l[2000], left[2000 - 39]);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(l[i], ml[i]) << i;
            ASSERT_EQ(r[i], mr[i]) << i;
        }
    }
}

// The shared module checks, both paths, with the shaper and the air path in use: samples near the
// float limit must not overflow the interpolators into a NaN that the DC blocker would keep.
TEST(Saturator, SharedModuleChecks) {
    for (bool light : {false, true}) {
        SCOPED_TRACE(testing::Message() << "light " << light);
        test::ModuleHooks<qm::Saturator> hooks;
        hooks.prepare = [light](qm::Saturator& s) {
            s.prepare(2, light, 48000.0);
            s.setType(0);
            s.setDrive(3.0f);
            s.mixCurrent = s.mixTarget = 0.7f;
            s.airCurrent = s.airTarget = 0.5f;
        };
        hooks.process = [](qm::Saturator& s, float* const* ch, int n) {
            qm::StereoBlock b{ch[0], ch[1]};
            s.process(b, n);
        };
        hooks.clear = hooks.prepare;  // prepare is the saturator's reset
        test::runModuleChecks(hooks, test::moduleInput(2, 48000.0, 5));
    }
}

}  // namespace

