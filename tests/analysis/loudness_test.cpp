// Loudness: the K-weighting against the published BS.1770 table, integrated loudness against
// libebur128 and closed forms, the gating table and the active-window measures on synthetic classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/FusedArithmetic.h"
#include "support/Signals.h"
#include "analysis/Loudness.h"
#include "rack/dsp/KWeighting.h"

#ifdef FENO_HAVE_EBUR128
#include <ebur128.h>
#endif

namespace {

using qm::FrameClass;

TEST(KWeighting, ReproducesThePublished48kHzCoefficients) {
    // ITU-R BS.1770-4, tables 1 and 2.
    const qm::KWeightingCoeffs c = qm::designKWeighting(48000.0);
    EXPECT_NEAR(c.b0, 1.53512485958697, 1e-12);
    EXPECT_NEAR(c.b1, -2.69169618940638, 1e-12);
    EXPECT_NEAR(c.b2, 1.19839281085285, 1e-12);
    EXPECT_NEAR(c.a1, -1.69065929318241, 1e-12);
    EXPECT_NEAR(c.a2, 0.73248077421585, 1e-12);
    EXPECT_NEAR(c.hpA1, -1.99004745483398, 1e-12);
    EXPECT_NEAR(c.hpA2, 0.99007225036621, 1e-12);
}

TEST(KWeighting, MeasuredGainMatchesItsResponse) {
    // A sine's K-weighted power over its unweighted power is the filter's own response at that frequency.
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        qm::KWeighting k;
        k.prepare(rate);
        for (const double f : {60.0, 500.0, 997.0, 3000.0, 10000.0}) {
            const std::vector<float> s = test::sine(f, rate, static_cast<std::size_t>(rate));
            std::vector<float> y(s.size());
            k.reset();
            k.process(s.data(), y.data(), s.size());
            const std::size_t skip = static_cast<std::size_t>(rate / 4);  // past the 38 Hz high-pass settling
            const double gainDb = test::rmsDb(y.data() + skip, y.size() - skip) - test::rmsDb(s.data() + skip, s.size() - skip);
            EXPECT_NEAR(gainDb, k.magnitudeDb(f), 0.01) << "rate " << rate << " f " << f;
        }
    }
}

TEST(KWeighting, BufferRunMatchesSampleBySampleBitForBit) {
    // The buffer form runs its two sections a sample apart: pieces of 0, 1 and odd lengths, in place
    // or not, must continue the states exactly as the per-sample form does.
    const std::vector<float> x = test::pinkNoise(3000, 0.3, 5);
    qm::KWeighting one, buffered, inPlace;
    one.prepare(48000.0);
    buffered.prepare(48000.0);
    inPlace.prepare(48000.0);
    std::vector<float> ref(x.size()), out(x.size()), same = x;
    for (std::size_t i = 0; i < x.size(); ++i) ref[i] = one.process(x[i]);
    const std::size_t pieces[] = {0, 1, 2, 7, 1, 333, 64};
    for (std::size_t pos = 0, p = 0; pos < x.size(); ++p) {
        const std::size_t n = std::min(pieces[p % 7], x.size() - pos);
        buffered.process(x.data() + pos, out.data() + pos, n);
        inPlace.process(same.data() + pos, same.data() + pos, n);
        pos += n;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(ref[i]), std::bit_cast<std::uint32_t>(out[i])) << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(ref[i]), std::bit_cast<std::uint32_t>(same[i])) << i;
    }
}

#if defined(QM_VECTOR_LANES)
TEST(KWeighting, SkewedLanesMatchSampleBySampleBitForBit) {
    // Runs of 1, 2 and odd lengths, each from the states the run before stored: a lane that took the
    // other section's coefficients or state, or a run's ends that skipped a section, part at once.
    const std::vector<float> x = test::pinkNoise(3000, 0.5, 9);
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        qm::KWeighting one, lanes;
        one.prepare(rate);
        lanes.prepare(rate);
        const std::size_t runs[] = {1, 2, 7, 64, 1, 333};
        for (std::size_t pos = 0, p = 0; pos < x.size(); ++p) {
            const std::size_t n = std::min(runs[p % 6], x.size() - pos);
            qm::KWeightingSkewed skewed(lanes);
            skewed.start(x[pos]);
            for (std::size_t k = 0; k < n; ++k) {
                const float got = k + 1 < n ? skewed.step(x[pos + k + 1]) : skewed.finish();
                const float want = one.process(x[pos + k]);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(want), std::bit_cast<std::uint32_t>(got)) << rate << " Hz, " << pos + k;
            }
            skewed.store(lanes);
            pos += n;
        }
    }
}
#endif

TEST(IntegratedLoudness, SineClosedForms) {
    // 997 Hz at full scale: mean square 0.5 (-3.01 dB) and the K-weighting is within 0.01 dB of the
    // 0.691 dB it is offset by.
    const std::vector<float> full = test::sine(997.0, 48000.0, 5 * 48000);
    EXPECT_NEAR(qm::integratedLoudness(full.data(), nullptr, 5 * 48000, 48000.0), -3.01f, 0.02f);
    const std::vector<float> quiet = test::sine(1000.0, 48000.0, 20 * 48000, 0.1);
    EXPECT_NEAR(qm::integratedLoudness(quiet.data(), nullptr, 20 * 48000, 48000.0), -23.0f, 0.05f);
    // 0.35 s: three 100 ms blocks, too few for one 400 ms gating block.
    EXPECT_EQ(qm::integratedLoudness(full.data(), nullptr, 16800, 48000.0), -100.0f);
}

// Fed in uneven pieces, the meter must carry its filters, the block being filled and its sum across
// them: the same value as the whole buffer at once, mono and stereo; and the value of each channel
// weighed by its own filter, one sample at a time.
TEST(IntegratedLoudness, PiecesGiveTheWholeBufferBitForBit) {
    const std::vector<float> l = test::pinkNoise(48000 * 3 + 777, 0.2, 3);
    std::vector<float> r = test::sine(220.0, 48000.0, l.size(), 0.3);
    for (std::size_t i = 0; i < r.size(); i += 2) r[i] *= i < r.size() / 2 ? 0.1f : 1.0f;
    for (const bool stereo : {false, true}) {
        const float* right = stereo ? r.data() : nullptr;
        qm::IntegratedLoudness meter(48000.0);
        const std::size_t pieces[] = {1, 4799, 4800, 512, 1023, 9601};
        for (std::size_t at = 0, k = 0; at < l.size(); ++k) {
            const std::size_t n = std::min(pieces[k % 6], l.size() - at);
            meter.add(l.data() + at, stereo ? right + at : nullptr, static_cast<std::int64_t>(n));
            at += n;
        }
        const float whole = qm::integratedLoudness(l.data(), right, static_cast<std::int64_t>(l.size()), 48000.0);
        EXPECT_GT(whole, -40.0f);
        EXPECT_EQ(meter.value(), whole) << (stereo ? "stereo" : "mono");
        qm::KWeighting kl, kr;
        kl.prepare(48000.0);
        kr.prepare(48000.0);
        std::vector<double> powers;
        double sum = 0.0;
        for (std::size_t i = 0; i < l.size(); ++i) {
            const double yl = kl.process(l[i]);
            if (stereo) {
                const double yr = kr.process(r[i]);
                sum += (yl * yl + yr * yr) * 0.5;
            } else {
                sum += yl * yl;
            }
            if ((i + 1) % 4800 == 0) powers.push_back(sum / 4800.0), sum = 0.0;
        }
        EXPECT_EQ(std::bit_cast<std::uint32_t>(whole), std::bit_cast<std::uint32_t>(qm::gatedLoudness(powers)))
            << (stereo ? "stereo" : "mono");
    }
}

#ifdef FENO_HAVE_EBUR128
double ebur128Integrated(const std::vector<float>& mono, unsigned channels, unsigned rate) {
    ebur128_state* st = ebur128_init(channels, rate, EBUR128_MODE_I);
    std::vector<float> interleaved;
    for (const float v : mono)
        for (unsigned c = 0; c < channels; ++c) interleaved.push_back(v);
    ebur128_add_frames_float(st, interleaved.data(), mono.size());
    double lufs = 0.0;
    ebur128_loudness_global(st, &lufs);
    ebur128_destroy(&st);
    return lufs;
}

std::vector<float> logSweep(double rate, double seconds) {
    const double f0 = 40.0, f1 = 16000.0, k = std::log(f1 / f0);
    const std::size_t n = static_cast<std::size_t>(rate * seconds);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        out[i] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * f0 * seconds / k * (std::exp(t / seconds * k) - 1.0)));
    }
    return out;
}

std::vector<float> speechWithPauses(int rate) {
    const std::vector<float> a = test::speech("The quick brown fox jumps over the lazy dog.", rate);
    const std::vector<float> b = test::speech("Sing it again, a little softer this time.", rate);
    if (a.empty() || b.empty()) return {};
    std::vector<float> out(static_cast<std::size_t>(rate / 2), 0.0f);
    out.insert(out.end(), a.begin(), a.end());
    out.resize(out.size() + static_cast<std::size_t>(rate * 1.5), 0.0f);
    for (const float v : b) out.push_back(0.3f * v);  // a quieter second phrase
    out.resize(out.size() + static_cast<std::size_t>(rate), 0.0f);
    return out;
}

TEST(IntegratedLoudness, AgreesWithLibebur128) {
    for (const int rate : {44100, 48000}) {
        struct Material {
            const char* name;
            std::vector<float> x;
        };
        const std::vector<Material> materials{
            {"speech with pauses", speechWithPauses(rate)},
            {"pink noise", test::pinkNoise(static_cast<std::size_t>(rate) * 6, 0.1, 42)},
            {"log sine sweep", logSweep(rate, 8.0)},
        };
        for (const Material& m : materials) {
            if (m.x.empty()) {
                std::printf("skipped %s at %d: espeak-ng or sox missing\n", m.name, rate);
                continue;
            }
            const std::int64_t n = static_cast<std::int64_t>(m.x.size());
            const float mono = qm::integratedLoudness(m.x.data(), nullptr, n, rate);
            const float stereo = qm::integratedLoudness(m.x.data(), m.x.data(), n, rate);
            EXPECT_NEAR(mono, ebur128Integrated(m.x, 1, rate), 0.05) << m.name << " at " << rate;
            EXPECT_EQ(stereo, mono) << m.name << " at " << rate;
            // Channel mean versus the BS.1770 channel sum: 10 log10(2) below.
            EXPECT_NEAR(stereo, ebur128Integrated(m.x, 2, rate) - 3.0103, 0.02) << m.name << " at " << rate;
        }
    }
}
#endif

double powerOfLufs(double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); }

TEST(GatedLoudness, Table) {
    // The power whose block loudness reads exactly -70: the absolute gate needs strictly more.
    double atGate = powerOfLufs(-70.0);
    for (int i = 0; i < 64 && 10.0 * std::log10(atGate) - 0.691 != -70.0; ++i)
        atGate = std::nextafter(atGate, 10.0 * std::log10(atGate) - 0.691 < -70.0 ? 1.0 : 0.0);
    ASSERT_EQ(10.0 * std::log10(atGate) - 0.691, -70.0);

    struct Case {
        const char* name;
        std::vector<double> powers;
        float expected;
        float tolerance;
    };
    const std::vector<Case> cases{
        {"three powers", {1.0, 1.0, 1.0}, -100.0f, 0.0f},
        {"four powers of 0.01", {0.01, 0.01, 0.01, 0.01}, -20.691f, 1e-4f},
        {"blocks at exactly -70", std::vector<double>(8, atGate), -100.0f, 0.0f},
        {"blocks just above -70", std::vector<double>(8, atGate * 1.0001), -70.0f, 1e-3f},
        {"silence", std::vector<double>(10, 0.0), -100.0f, 0.0f},
        // Ten blocks at -20 then ten at -40: of the 17 gating blocks the seven at -40 fall below the
        // relative gate (about -23 - 10); the seven at -20 and the three mixed ones stay.
        {"relative gate", [] {
             std::vector<double> p(10, powerOfLufs(-20.0));
             p.resize(20, powerOfLufs(-40.0));
             return p;
         }(), static_cast<float>(10.0 * std::log10((8.5 * powerOfLufs(-20.0) + 1.5 * powerOfLufs(-40.0)) / 10.0) - 0.691),
         1e-4f},
    };
    for (const Case& c : cases) EXPECT_NEAR(qm::gatedLoudness(c.powers), c.expected, c.tolerance) << c.name;
}

// ---- Active windows on synthetic class lists ----

qm::TakeAnalysis uniformClasses(std::int64_t count, std::int32_t fftSize, std::int32_t hop, FrameClass c) {
    qm::TakeAnalysis a;
    a.fftSize = fftSize;
    a.hopSize = hop;
    a.frameClasses.assign(static_cast<std::size_t>((count - fftSize) / hop + 1), c);
    return a;
}

// White noise standing in for K-weighted samples at a given loudness: uniform noise of amplitude a has
// mean square a^2 / 3.
void appendNoiseAt(std::vector<float>& x, double lufs, std::size_t n, std::uint32_t seed) {
    const std::vector<float> w = test::whiteNoise(n, std::sqrt(3.0 * powerOfLufs(lufs)), seed);
    x.insert(x.end(), w.begin(), w.end());
}

// The windows of a take already K-weighted (or standing in for one).
qm::ActiveWindows windowsOf(std::vector<float>& kWeighted, std::int64_t n, const qm::TakeAnalysis& a, double rate) {
    qm::ActiveWindows w(a, n, rate, kWeighted.data());
    w.addWeighted(n);
    return w;
}

TEST(ActiveWindows, AlternatingLevelsSpreadTenLu) {
    std::vector<float> x;
    for (int seg = 0; seg < 10; ++seg) appendNoiseAt(x, seg % 2 ? -30.0 : -20.0, 96000, 100u + seg);
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    const qm::TakeAnalysis a = uniformClasses(n, 4096, 2048, FrameClass::Voiced);
    EXPECT_NEAR(windowsOf(x, n, a, 48000.0).spread(), 10.0f, 0.5f);
}

TEST(ActiveWindows, WindowCountsAndTheSevenWindowFallback) {
    std::vector<float> x;
    for (int seg = 0; seg < 11; ++seg) appendNoiseAt(x, -40.0 + 2.0 * seg, 4800, 7u + seg);  // rising level
    for (const std::int64_t n : {std::int64_t{19199}, std::int64_t{48000}, std::int64_t{52800}}) {
        const qm::TakeAnalysis a = uniformClasses(std::max<std::int64_t>(n, 4096), 4096, 2048, FrameClass::Voiced);
        const qm::ActiveWindows w = windowsOf(x, n, a, 48000.0);
        const std::size_t windows = n < 19200 ? 0 : static_cast<std::size_t>((n - 19200) / 4800 + 1);
        EXPECT_EQ(w.strict().size(), windows) << "count " << n;
        if (windows < 8) {
            EXPECT_EQ(w.spread(), 6.0f) << "count " << n;
        } else {
            EXPECT_GT(w.spread(), 7.0f) << "count " << n;  // 8 windows rising 2 dB per step
        }
    }
    // Too short for one window: activeLoudness falls back.
    const qm::TakeAnalysis a = uniformClasses(4096, 4096, 2048, FrameClass::Voiced);
    EXPECT_EQ(qm::activeLoudness(a, std::vector<float>(x.begin(), x.begin() + 19199), 48000.0), -30.0f);
}

TEST(ActiveWindows, VoiceShareDecidesWhichWindowsCount) {
    // At 45 kHz with hop 2000 a 400 ms window spans 10 frames (9 for the first, clamped at frame 0), so a
    // class pattern of period 10 gives every window the same shares. The class list runs one frame past
    // the audio so the last window is not clamped either.
    constexpr double kRate = 45000.0;
    constexpr std::int64_t kCount = 450000;
    const std::size_t windows = (kCount - 18000) / 4500 + 1;
    std::vector<float> x;
    appendNoiseAt(x, -23.0, kCount, 5);
    struct Case {
        const char* pattern;  // one class digit per frame, repeated
        std::size_t loose;
        std::size_t strict;
    };
    const Case cases[] = {
        {"4444444000", windows, 0},        // 70 % other active: voice, but not voiced enough for strict
        {"4444440000", 0, 0},              // 60 %: never
        {"1111144000", windows, windows},  // 70 % voice, half voiced
        {"2222133333", 0, 0},              // 50 % voice (breath is not voice)
    };
    for (const Case& c : cases) {
        qm::TakeAnalysis a = uniformClasses(kCount + 4000, 4000, 2000, FrameClass::Silent);
        for (std::size_t f = 0; f < a.frameClasses.size(); ++f)
            a.frameClasses[f] = static_cast<FrameClass>(c.pattern[f % 10] - '0');
        const qm::ActiveWindows w = windowsOf(x, kCount, a, kRate);
        EXPECT_EQ(w.loose().size(), c.loose) << c.pattern;
        EXPECT_EQ(w.strict().size(), c.strict) << c.pattern;
    }
}

// However the take is fed (K-weighted before, weighed here into the caller's buffer, in place or not, or
// through the ring, alone or beside one, two or three other takes) and cut into pieces (whole, the trial renders' blocks, single samples, uneven
// runs), the windows and the weighted take are the same bits (within the last bits where multiply-adds
// fuse): at rates whose step is even, odd or not a
// quarter window, on takes that end anywhere in a step, hold one window or none, with and without
// classes. On a take whose windows all count, the loudnesses are the running sum's in its order: the
// first window's squares added, then each step's leaving squares dropped and entering ones added.
TEST(ActiveWindows, EveryFeedGivesTheSameWindows) {
    std::vector<float> x;
    for (int seg = 0; seg < 9; ++seg) appendNoiseAt(x, seg % 3 ? -24.0 : -34.0, 48000, 80u + seg);
    // Two routes to one K-weighted signal, or to the windows' levels read from it: the same bits, or
    // (where multiply-adds fuse) a residual far below anything audible and levels within 1e-5.
    const auto sameSignal = [](const std::vector<float>& got, const std::vector<float>& want) {
        return test::sameOrFusedClose(got, want);
    };
    const auto sameLevels = [](const std::vector<float>& got, const std::vector<float>& want) {
        if (got.size() != want.size())
            return testing::AssertionFailure() << got.size() << " windows against " << want.size();
        for (std::size_t i = 0; i < got.size(); ++i) {
            testing::AssertionResult same = test::sameOrFusedClose(got[i], want[i]);
            if (!same) return same << " (window " << i << ")";
        }
        return testing::AssertionSuccess();
    };
    for (const double rate : {48000.0, 44100.0, 22050.0, 8003.0}) {
        const auto window = static_cast<std::size_t>(0.4 * rate), step = static_cast<std::size_t>(0.1 * rate);
        const std::int64_t all = static_cast<std::int64_t>(x.size());
        qm::TakeAnalysis mixed = uniformClasses(all, 4096, 2048, FrameClass::Silent);
        const char* patterns[] = {"1111144000", "4444444000"};  // voiced enough for strict, or active only
        for (std::size_t f = 0; f < mixed.frameClasses.size(); ++f)
            mixed.frameClasses[f] = static_cast<FrameClass>(patterns[(f / 60) % 2][f % 10] - '0');
        const qm::TakeAnalysis voiced = uniformClasses(all, 4096, 2048, FrameClass::Voiced);
        for (const std::size_t n : {x.size(), x.size() - 1, window - 1, window, window + step / 2, window + step + 3}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << n << " samples");
            const std::vector<float> take(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
            const auto count = static_cast<std::int64_t>(n);
            std::vector<float> k(n);
            qm::kWeightInto(take.data(), k.data(), n, rate);
            // Takes beside it: reversed, turned a third of a step on, and quieter.
            std::vector<std::vector<float>> others(3, take), othersK(3, std::vector<float>(n));
            std::reverse(others[0].begin(), others[0].end());
            std::rotate(others[1].begin(), others[1].begin() + static_cast<std::ptrdiff_t>(std::min(n, step / 3)),
                        others[1].end());
            for (float& v : others[2]) v *= 0.3f;
            for (int o = 0; o < 3; ++o) qm::kWeightInto(others[o].data(), othersK[o].data(), n, rate);
            const qm::TakeAnalysis none;
            const qm::TakeAnalysis* const kinds[] = {&mixed, &voiced, &none};
            for (const qm::TakeAnalysis* kind : kinds) {
                const qm::TakeAnalysis& classes = *kind;
                const qm::ActiveWindows plain = windowsOf(k, count, classes, rate);
                std::vector<qm::ActiveWindows> othersPlain;
                for (int o = 0; o < 3; ++o) othersPlain.push_back(windowsOf(othersK[o], count, classes, rate));
                if (kind == &mixed && n == x.size()) {
                    ASSERT_GE(plain.strict().size(), 8u);
                    ASSERT_LT(plain.strict().size(), plain.loose().size());
                }
                if (kind == &voiced) {
                    ASSERT_FALSE(plain.loose().empty() && n >= window);
                    std::vector<float> expected;
                    double sum = 0.0;
                    const auto sq = [&](std::size_t i) { return static_cast<double>(k[i]) * k[i]; };
                    for (std::size_t m = 0; m + window <= n; m += step) {
                        if (m == 0) {
                            for (std::size_t i = 0; i < window; ++i) sum += sq(i);
                        } else {
                            for (std::size_t i = m - step; i < m; ++i) sum -= sq(i);
                            for (std::size_t i = m + window - step; i < m + window; ++i) sum += sq(i);
                            sum = std::max(sum, 0.0);
                        }
                        expected.push_back(static_cast<float>(
                            10.0 * std::log10(std::max(sum / static_cast<double>(window), 1e-30)) - 0.691));
                    }
                    EXPECT_TRUE(sameLevels(plain.loose(), expected));
                }
                if (kind == &voiced) continue;
                for (const std::int64_t piece : {count, std::int64_t{480}, std::int64_t{1}, std::int64_t{-1}}) {
                    if (piece == 1 && count > static_cast<std::int64_t>(window + step + 3)) continue;  // short takes only: slow
                    // K-weighted before, into a buffer, in place, a ring, a ring beside one, two or three others'
                    for (const int feed : {0, 1, 2, 3, 4, 5, 6}) {
                        std::vector<float> weighted = feed == 0 ? k : feed == 2 ? take : std::vector<float>(n);
                        qm::ActiveWindows w(classes, count, rate, feed >= 3 ? nullptr : weighted.data());
                        const int besides = std::max(feed - 3, 0);
                        std::vector<qm::ActiveWindows> beside(3, qm::ActiveWindows(classes, count, rate));
                        qm::ActiveWindows* const all[4] = {&w, &beside[0], &beside[1], &beside[2]};
                        const float* in = feed == 2 ? weighted.data() : take.data();
                        std::int64_t uneven = 1;
                        for (std::int64_t i = 0; i < count;) {
                            // Uneven runs: 1, 4, 9 ... samples, rising past a step.
                            const std::int64_t run = piece > 0 ? piece : uneven * uneven;
                            ++uneven;
                            const std::int64_t m = std::min(run, count - i);
                            if (feed == 0) w.addWeighted(m);
                            else if (feed == 4) qm::ActiveWindows::addTogether(w, in + i, beside[0], others[0].data() + i, m);
                            else if (feed > 4) {
                                const float* const from[4] = {in + i, others[0].data() + i, others[1].data() + i,
                                                              others[2].data() + i};
                                qm::ActiveWindows::addSideBySide(all, from, besides + 1, m);
                            }
                            else w.add(in + i, m);
                            i += m;
                            // The run just fed (its last 4096 at most) reads back weighted, windows or none.
                            const std::int64_t kept = std::min<std::int64_t>(m, 4096);
                            std::vector<float> back(static_cast<std::size_t>(kept));
                            w.copyWeighted(i - kept, kept, back.data());
                            ASSERT_TRUE(sameSignal(back, std::vector<float>(k.begin() + (i - kept), k.begin() + i)))
                                << "feed " << feed << ", pieces " << piece << ", at " << i;
                            for (int o = 0; o < besides; ++o) {
                                beside[o].copyWeighted(i - kept, kept, back.data());
                                const std::vector<float>& ok = othersK[o];
                                ASSERT_TRUE(sameSignal(back, std::vector<float>(ok.begin() + (i - kept), ok.begin() + i)))
                                    << "feed " << feed << ", beside " << o;
                            }
                        }
                        for (int o = 0; o < besides; ++o) {
                            EXPECT_TRUE(sameLevels(beside[o].loose(), othersPlain[o].loose())) << "pieces " << piece;
                            EXPECT_TRUE(sameLevels(beside[o].strict(), othersPlain[o].strict())) << "pieces " << piece;
                        }
                        if (feed < 3) {
                            ASSERT_EQ(weighted, k) << "feed " << feed << ", pieces " << piece;
                        }
                        EXPECT_TRUE(sameLevels(w.loose(), plain.loose())) << "feed " << feed << ", pieces " << piece;
                        EXPECT_TRUE(sameLevels(w.strict(), plain.strict())) << "feed " << feed << ", pieces " << piece;
                        EXPECT_TRUE(test::sameOrFusedClose(w.loudness(), plain.loudness()));
                        EXPECT_TRUE(test::sameOrFusedClose(w.spread(), plain.spread()));
                    }
                }
            }
        }
    }
}

TEST(ActiveLoudness, SteadyVoicedTakeAndNoClasses) {
    const std::vector<float> s = test::sine(1000.0, 48000.0, 10 * 48000, 0.1);
    const std::int64_t n = static_cast<std::int64_t>(s.size());
    const qm::TakeAnalysis voiced = uniformClasses(n, 4096, 2048, FrameClass::Voiced);
    EXPECT_NEAR(qm::activeLoudness(voiced, s, 48000.0), -23.0f, 0.05f);

    // The frame mapping clamps into the class list, which must not be read when it is empty.
    qm::TakeAnalysis none;
    std::vector<float> k = qm::kWeightTake(s, 48000.0);
    EXPECT_EQ(qm::activeLoudness(none, s, 48000.0), -30.0f);
    EXPECT_EQ(windowsOf(k, n, none, 48000.0).spread(), 6.0f);
    EXPECT_TRUE(qm::kWeightTake({}, 48000.0).empty());
}

}  // namespace
