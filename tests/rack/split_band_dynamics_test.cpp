// The split-band detector against a plain recomputation of its formulas, and the split-band stage
// as the chain's de-esser: what it takes out of an ess, what it leaves of the voice, and that
// switched off it is an exact delay whose detector stays current.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "rack/dsp/BrightnessDetector.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/SplitBandDynamics.h"
#include "support/FusedArithmetic.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

using test::kPi;

// The detector written out plainly: textbook cookbook biquads in double, envelope poles
// exp(-1 / (T rate)), levels from the shared fast logarithm (so only the filters and the envelope
// arithmetic are checked, not the logarithm's own error).
class PlainDetector {
public:
    PlainDetector(double rate, double bandHz) : rate_(rate) {
        band_ = design(std::min(0.45 * rate, bandHz), 1.1, Kind::BandPass);
        high_ = design(std::min(0.4 * rate, 4200.0), 0.7071, Kind::HighPass);
        low_ = design(std::min(0.4995 * rate, 2500.0), 0.7071, Kind::LowPass);
        const double times[4][2] = {{0.1, 12}, {2, 150}, {0.3, 12}, {0.3, 12}};
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 2; ++j) pole_[k][j] = static_cast<float>(std::exp(-1.0 / (rate * times[k][j] * 1e-3)));
    }

    void step(float x, float& levelDb, float& weight) {
        const float v[4] = {std::fabs(band_.run(x)), std::fabs(x), std::fabs(high_.run(x)), std::fabs(low_.run(x))};
        for (int k = 0; k < 4; ++k) {
            const float c = v[k] > env_[k] ? pole_[k][0] : pole_[k][1];
            env_[k] = v[k] * (1.0f - c) + env_[k] * c;
        }
        levelDb = 6.0206f * (qm::fastLog2(env_[0] + 1e-8f + 1e-15f) - qm::fastLog2(env_[1] + 1e-7f + 1e-15f));
        const float bright = 6.0206f * (qm::fastLog2(env_[2] + 1e-8f + 1e-15f) - qm::fastLog2(env_[3] + 1e-8f + 1e-15f));
        weight = std::clamp((bright + 9.0f) * 0.11111111f, 0.0f, 1.0f);
    }

private:
    enum class Kind { BandPass, HighPass, LowPass };
    struct Section {
        double b0, b1, b2, a1, a2, s1 = 0.0, s2 = 0.0;
        float run(float x) {
            const double y = b0 * x + s1;
            s1 = b1 * x - a1 * y + s2;
            s2 = b2 * x - a2 * y;
            return static_cast<float>(y);
        }
    };
    Section design(double f, double q, Kind kind) const {
        const double w = 2.0 * kPi * f / rate_, alpha = std::sin(w) / (2.0 * q), c = std::cos(w), a0 = 1.0 + alpha;
        double b0, b1, b2;
        if (kind == Kind::BandPass) {
            b0 = alpha, b1 = 0.0, b2 = -alpha;
        } else if (kind == Kind::HighPass) {
            b0 = (1.0 + c) / 2.0, b1 = -(1.0 + c), b2 = (1.0 + c) / 2.0;
        } else {
            b0 = (1.0 - c) / 2.0, b1 = 1.0 - c, b2 = (1.0 - c) / 2.0;
        }
        return {b0 / a0, b1 / a0, b2 / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
    }

    double rate_;
    Section band_, high_, low_;
    float pole_[4][2];
    float env_[4] = {0, 0, 0, 0};
};

// A voice-like take: pink noise phrases with a hum of vowel partials, sibilant bursts, silences.
std::vector<float> voiceLike(double rate, std::size_t frames, std::uint32_t seed) {
    auto x = test::pinkNoise(frames, 0.05, seed);
    const auto vowel = test::sine(220.0, rate, frames, 0.3);
    const auto ess = test::periodicBandNoise(5000.0, 9000.0, rate, 2400, frames, 0.15, seed + 1);
    const std::size_t phrase = static_cast<std::size_t>(0.25 * rate);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t part = (i / phrase) % 4;  // vowel, ess, vowel + ess, silence
        x[i] = part == 3 ? 0.0f : x[i] + (part != 1 ? vowel[i] : 0.0f) + (part != 0 ? ess[i] : 0.0f);
    }
    return x;
}

TEST(SplitBandDetector, MatchesItsFormulasForEveryRateAndBand) {
    struct Case {
        double rate;
        float bandHz;  // 0: as prepared (6.5 kHz)
    };
    for (const Case c : {Case{48000.0, 0.0f}, Case{44100.0, 0.0f}, Case{48000.0, 8000.0f}, Case{32000.0, 30000.0f},
                         Case{96000.0, 11000.0f}}) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " band " << c.bandHz);
        qm::SplitBandDynamics d;
        d.prepare(1, c.rate, 0.8f);
        if (c.bandHz > 0.0f) d.configure(c.bandHz, 4500.0f, -20.0f, 4.0f, 10.0f, true);
        PlainDetector plain(c.rate, c.bandHz > 0.0f ? c.bandHz : 6500.0);
        const auto x = voiceLike(c.rate, static_cast<std::size_t>(c.rate), 11);
        double worstLevel = 0.0, worstWeight = 0.0;
        for (float v : x) {
            float level, weight, wantLevel, wantWeight;
            d.detect(level, weight, v);
            plain.step(v, wantLevel, wantWeight);
            worstLevel = std::max(worstLevel, double(std::fabs(level - wantLevel)));
            worstWeight = std::max(worstWeight, double(std::fabs(weight - wantWeight)));
        }
        // The detector's sections run in float against the plain double ones (about 1e-4 dB apart);
        // fused multiply-adds round the filters' and the envelopes' steps otherwise on both sides.
        const double fused = test::kFusedMultiplyAdd ? 2.0 : 1.0;
        EXPECT_LE(worstLevel, 1e-4 * fused);   // dB
        EXPECT_LE(worstWeight, 2e-5 * fused);  // the weight is the bright difference in dB / 9
    }
}

// The run forms (the detector's envelopes in vector lanes, the levels and weights after them) against
// the per-sample steps, bit for bit (where multiply-adds fuse, within 1e-4 dB and 1e-5), in runs
// shorter than, equal to and across their 64-sample pieces, with a sample beyond the bounds and a NaN
// among real ones.
TEST(SplitBandDetector, RunsGiveWhatTheStepsGive) {
    constexpr double kRate = 44100.0;
    auto x = voiceLike(kRate, 22050, 5);
    x[5000] = 3e16f;
    x[9000] = std::numeric_limits<float>::quiet_NaN();
    for (const int run : {1, 7, 64, 65, 333}) {
        SCOPED_TRACE(testing::Message() << "runs of " << run);
        qm::SplitBandDynamics stepped, ran;
        stepped.prepare(1, kRate, 0.8f);
        ran.prepare(1, kRate, 0.8f);
        qm::BrightnessDetector brightStepped, brightRan;
        brightStepped.prepare(kRate);
        brightRan.prepare(kRate);
        std::vector<float> level(x.size()), weight(x.size()), bright(x.size());
        for (std::size_t i = 0; i < x.size(); i += run) {
            const int n = static_cast<int>(std::min<std::size_t>(run, x.size() - i));
            ran.detect(x.data() + i, level.data() + i, weight.data() + i, n);
            // The brightness detector takes bounded samples: NaN is the caller's to keep out.
            std::vector<float> bounded(x.begin() + i, x.begin() + i + n);
            for (float& v : bounded) v = qm::boundedSample(v);
            brightRan.weights(bounded.data(), bright.data() + i, n);
        }
        for (std::size_t i = 0; i < x.size(); ++i) {
            float wantLevel, wantWeight;
            stepped.detect(wantLevel, wantWeight, x[i]);
            ASSERT_TRUE(test::sameOrFusedWithin(level[i], wantLevel, 1e-4f)) << i;
            ASSERT_TRUE(test::sameOrFusedWithin(weight[i], wantWeight, 1e-5f)) << i;
            ASSERT_TRUE(test::sameOrFusedWithin(bright[i], brightStepped.weight(qm::boundedSample(x[i])), 1e-5f)) << i;
        }
    }
}

// A de-esser's reductions as runs (the detector, the static curve in vectors, the serial follower)
// against the per-sample detect, curve and follow, in runs of a statistics tick's length and odd ones:
// thresholds that the esses cross deep and barely, hard and gentle ratios, a ceiling, and switched off.
TEST(SplitBandDynamics, ReductionRunsGiveWhatTheStepsGive) {
    constexpr double kRate = 48000.0;
    const auto x = voiceLike(kRate, 24000, 11);
    struct Case {
        float thresholdDb, ratio, maxDb;
        bool on;
    };
    for (const Case c : {Case{-30.0f, 4.0f, 12.0f, true}, Case{-12.0f, 1.5f, 3.0f, true}, Case{-45.0f, 20.0f, 6.0f, true},
                         Case{-30.0f, 4.0f, 12.0f, false}}) {
        for (const int run : {1, 31, 64, 127}) {
            SCOPED_TRACE(testing::Message() << "threshold " << c.thresholdDb << " ratio " << c.ratio << " runs of " << run);
            qm::SplitBandDynamics stepped, ran;
            for (qm::SplitBandDynamics* d : {&stepped, &ran}) {
                d->prepare(1, kRate, 0.0f);
                d->configure(6500.0f, 4500.0f, c.thresholdDb, c.ratio, c.maxDb, c.on);
            }
            std::vector<float> want(x.size()), got(x.size()), weight(static_cast<std::size_t>(run));
            float deepest = 0.0f;
            for (std::size_t i = 0; i < x.size(); ++i) {
                float level, w;
                stepped.detect(level, w, x[i]);
                want[i] = stepped.followReductionDb(stepped.wantedReductionDb(level, w));
                deepest = std::max(deepest, want[i]);
            }
            for (std::size_t i = 0; i < x.size(); i += std::size_t(run)) {
                const int n = static_cast<int>(std::min<std::size_t>(std::size_t(run), x.size() - i));
                ran.detect(x.data() + i, got.data() + i, weight.data(), n);
                ran.wantedReductionsDb(got.data() + i, weight.data(), got.data() + i, n);
                ran.followReductionsDb(got.data() + i, n);
            }
            if (c.on) {
                EXPECT_GT(deepest, 0.5f) << "the esses never reach the threshold";
            }
            EXPECT_TRUE(test::sameOrFusedClose(got.data(), want.data(), x.size()));
        }
    }
}

#if defined(QM_FLOAT4_LANES)
TEST(SplitBandDynamics, FollowersAsLanesGiveEachFollowerItsOwnBits) {
    // Wanted reductions that rest at 0, jump, hold, fall and go below 0 (so the shortcut of the single
    // follower is taken in some lanes but not in others), for two, three and four followers of their
    // own rates, against each follower stepping alone.
    constexpr int kSteps = 3000;
    std::vector<float> wanted[4];
    for (int l = 0; l < 4; ++l)
        for (int k = 0; k < kSteps; ++k) {
            const int phase = (k / (97 + 31 * l)) % 5;
            wanted[l].push_back(phase == 0 ? 0.0f : phase == 1 ? 9.0f + l : phase == 2 ? -3.0f : phase == 3 ? 0.0f
                                                                                                       : 0.5f * (k % 7));
        }
    auto check = [&]<std::size_t L>() {
        qm::SplitBandDynamics laws[L], alone[L];
        qm::SplitBandDynamics* lanes[L];
        const float* runs[L];
        for (std::size_t l = 0; l < L; ++l) {
            laws[l].prepare(1, 32000.0 + 8000.0 * l, 0.8f);
            alone[l].prepare(1, 32000.0 + 8000.0 * l, 0.8f);
            lanes[l] = &laws[l];
            runs[l] = wanted[l].data();
        }
        std::vector<float> out(4 * kSteps);
        int besides = 0;
        // In two calls, so the state carries over.
        qm::SplitBandDynamics::followReductionsDbPacked(lanes, runs, out.data(), 1000, [&](int) { ++besides; });
        for (std::size_t l = 0; l < L; ++l) runs[l] += 1000;
        qm::SplitBandDynamics::followReductionsDbPacked(lanes, runs, out.data() + 4000, kSteps - 1000, [](int) {});
        EXPECT_EQ(besides, 1000);
        for (std::size_t l = 0; l < L; ++l) {
            for (int k = 0; k < kSteps; ++k)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[4 * k + l]),
                          std::bit_cast<std::uint32_t>(alone[l].followReductionDb(wanted[l][k])))
                    << L << " lanes, lane " << l << ", step " << k;
            EXPECT_EQ(laws[l].reductionDb(), alone[l].reductionDb());
        }
    };
    check.operator()<2>();
    check.operator()<3>();
    check.operator()<4>();
}
#endif

TEST(SplitBandDynamics, ReleasingAloneGivesTheFollowersBitsOrMovesNothing) {
    // Followers of their own rates holding a large reduction, a small one and none, released over
    // enough steps to reach subnormal reductions, kept and then not kept, against each follower
    // stepping alone toward nothing; and followers the shortcut does not cover (a negative or
    // not-a-number reduction among them), which must be left as they were.
    constexpr std::size_t L = 3;
    constexpr int kKept = 150000, kDropped = 4000;
    struct Case {
        const char* name;
        float held[L];
        bool covered;
    };
    const Case cases[] = {
        {"held and resting", {9.0f, 0.5f, 0.0f}, true},
        {"one negative", {9.0f, -3.0f, 0.0f}, false},
        {"one not a number", {9.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f}, false},
    };
    for (const Case& c : cases) {
        for (const bool packed : {false, true}) {
#if !defined(QM_FLOAT4_LANES)
            if (packed) continue;
#endif
            // 32-bit ARM's NEON lanes flush subnormal products and results: there the steps under 1e-30
            // (whose gains are 1) need only stay that small and not negative.
#if defined(__ARM_NEON) && !defined(__aarch64__)
            const bool flushes = packed;
#else
            const bool flushes = false;
#endif
            qm::SplitBandDynamics laws[L], alone[L];
            qm::SplitBandDynamics* lanes[L];
            std::vector<float> out[L];
            float* runs[L];
            for (std::size_t l = 0; l < L; ++l) {
                for (qm::SplitBandDynamics* d : {&laws[l], &alone[l]}) {
                    d->prepare(1, 32000.0 + 8000.0 * l, 0.8f);
                    for (int k = 0; k < 400; ++k) d->followReductionDb(c.held[l]);
                }
                lanes[l] = &laws[l];
                out[l].assign(4 * static_cast<std::size_t>(kKept), -1.0f);
                runs[l] = out[l].data();
            }
            const auto release = [&](int n, bool keep) {
#if defined(QM_FLOAT4_LANES)
                if (packed) return qm::SplitBandDynamics::releaseReductionsDbPacked(lanes, out[0].data(), n, keep);
#endif
                return qm::SplitBandDynamics::releaseReductionsDbTogether(lanes, runs, n, keep);
            };
            const std::string name = std::string(c.name) + (packed ? ", packed" : ", together");
            if (!c.covered) {
                EXPECT_FALSE(release(kKept, true)) << name;
                for (std::size_t l = 0; l < L; ++l)
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(laws[l].reductionDb()),
                              std::bit_cast<std::uint32_t>(alone[l].reductionDb()))
                        << name << ", follower " << l;
                EXPECT_EQ(out[0][0], -1.0f) << name;
                continue;
            }
            ASSERT_TRUE(release(kKept, true)) << name;
            ASSERT_TRUE(release(kDropped, false)) << name;
            for (std::size_t l = 0; l < L; ++l) {
                const auto same = [&](float got, float want) {
                    return flushes && want < 1e-30f ? got >= 0.0f && got < 1e-30f
                                                    : std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want);
                };
                for (int k = 0; k < kKept; ++k) {
                    const float got = packed ? out[0][4 * static_cast<std::size_t>(k) + l] : out[l][static_cast<std::size_t>(k)];
                    const float want = alone[l].followReductionDb(0.0f);
                    ASSERT_TRUE(same(got, want)) << name << ", follower " << l << ", step " << k << ": " << got << " vs " << want;
                }
                for (int k = 0; k < kDropped; ++k) alone[l].followReductionDb(0.0f);
                EXPECT_TRUE(same(laws[l].reductionDb(), alone[l].reductionDb())) << name << ", follower " << l;
            }
            // The large reduction has run out to where its release steps are subnormal (flushed or not,
            // as the thread has it): those steps are covered too.
            EXPECT_LT(laws[0].reductionDb(), 1e-30f) << name;
        }
    }
}

// What the detector reads on the three kinds of sound it must tell apart, after 0.3 s.
TEST(SplitBandDetector, ReadsSilenceVowelsAndEsses) {
    constexpr double kRate = 48000.0;
    const std::size_t n = 14400;
    struct Case {
        const char* name;
        std::vector<float> x;
        float levelLo, levelHi, weightLo, weightHi;
    };
    const Case cases[] = {
        // Both floors: the band floor 1e-8 against the whole floor 1e-7, and level bands.
        {"silence", test::silence(n), -20.01f, -19.99f, 1.0f, 1.0f},
        // 300 Hz lies far below the band and the bright high-pass: dull.
        {"vowel", test::sine(300.0, kRate, n, 1.0), -60.0f, -20.0f, 0.0f, 0.0f},
        // 5-9 kHz noise fills the band and the bright side.
        {"ess", test::periodicBandNoise(5000.0, 9000.0, kRate, 2400, n, 0.3, 3), -4.0f, 0.0f, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        qm::SplitBandDynamics d;
        d.prepare(1, kRate, 0.0f);
        float level = 0.0f, weight = 0.0f;
        for (float v : c.x) d.detect(level, weight, v);
        EXPECT_GE(level, c.levelLo) << c.name;
        EXPECT_LE(level, c.levelHi) << c.name;
        EXPECT_GE(weight, c.weightLo) << c.name;
        EXPECT_LE(weight, c.weightHi) << c.name;
    }
}

// The chain's de-esser at 48 kHz: detector 6.5 kHz, split 4.5 kHz, threshold -20 dB, ratio 5,
// at most 10 dB, 0.8 ms look-ahead.
qm::SplitBandDynamics deEsser(int channels = 1) {
    qm::SplitBandDynamics d;
    d.prepare(channels, 48000.0, 0.8f);
    d.configure(6500.0f, 4500.0f, -20.0f, 5.0f, 10.0f, true);
    return d;
}

void runMono(qm::SplitBandDynamics& d, std::vector<float>& x, int block = 256) {
    for (std::size_t pos = 0; pos < x.size(); pos += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), x.size() - pos));
        d.process({x.data() + pos, x.data() + pos}, n);
    }
}

// During an ess the part above the split loses 10 dB: in the steady middle of a burst the output
// spectrum is the input's times H + g (1 - H), H the split low-pass's own response, g = -10 dB; the
// 300 Hz voice under it keeps its level.
TEST(SplitBandDynamics, DeEssesTheBandAboveTheSplitAndLeavesTheVoice) {
    constexpr double kRate = 48000.0;
    constexpr std::size_t kPeriod = 2400;  // 20 Hz bins; both signals repeat in it
    const std::size_t frames = 24000;
    const std::size_t burstStart = 4800, burstEnd = 19200;  // 0.1 .. 0.4 s
    const auto tone = test::sine(300.0, kRate, frames, 0.1);  // -20 dBFS
    const auto ess = test::periodicBandNoise(5000.0, 9000.0, kRate, kPeriod, frames, 0.316 / std::sqrt(2.0), 5);
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i) x[i] = tone[i] + (i >= burstStart && i < burstEnd ? ess[i] : 0.0f);

    qm::SplitBandDynamics d = deEsser();
    std::vector<float> y = x;
    runMono(d, y);
    const int delay = d.lookAhead();
    ASSERT_EQ(delay, 38);

    // Two periods from 0.3 s, well inside the burst: the reduction has settled at its maximum.
    const std::size_t at = 14400;
    const float* in = x.data() + at;
    const float* out = y.data() + at + static_cast<std::size_t>(delay);
    const std::complex<double> g = std::pow(10.0, -10.0 / 20.0);
    const qm::BiquadCoeffs& lp = d.splitFilter();
    auto response = [&](double hz) {
        const std::complex<double> z = std::polar(1.0, -2.0 * kPi * hz / kRate);
        return (lp.b0 + lp.b1 * z + lp.b2 * z * z) / (1.0 + lp.a1 * z + lp.a2 * z * z);
    };
    double sumErrDb = 0.0, worstErrDb = 0.0;
    int bins = 0;
    for (double hz = 5000.0; hz <= 9000.0; hz += kRate / kPeriod) {
        const std::complex<double> h = response(hz);
        const double wantDb = 20.0 * std::log10(std::abs(h + g * (1.0 - h)));
        const double gotDb = 20.0 * std::log10(std::abs(test::dftAt(out, 2 * kPeriod, hz, kRate)) /
                                               std::abs(test::dftAt(in, 2 * kPeriod, hz, kRate)));
        sumErrDb += gotDb - wantDb;
        worstErrDb = std::max(worstErrDb, std::fabs(gotDb - wantDb));
        ++bins;
    }
    // Held at its maximum the stage is a fixed filter: what is left is the float rounding.
    EXPECT_LE(std::fabs(sumErrDb / bins), 0.05) << "mean over the band";
    EXPECT_LE(worstErrDb, 0.1) << "worst bin";
    const double toneDb = 20.0 * std::log10(std::abs(test::dftAt(out, 2 * kPeriod, 300.0, kRate)) /
                                            std::abs(test::dftAt(in, 2 * kPeriod, 300.0, kRate)));
    EXPECT_LT(std::fabs(toneDb), 0.2) << "the voice under the ess";
}

TEST(SplitBandDynamics, ReadOutsOfABlockInsideAnEss) {
    constexpr double kRate = 48000.0;
    qm::SplitBandDynamics d = deEsser();
    auto x = test::periodicBandNoise(5000.0, 9000.0, kRate, 2400, 9600, 0.3, 9);
    runMono(d, x);
    d.takePeakReductionDb();
    std::vector<float> block(x.begin(), x.begin() + 256);
    d.process({block.data(), block.data()}, 256);
    EXPECT_NEAR(d.meanReductionDb(), 10.0f, 1e-3f);
    EXPECT_NEAR(d.takePeakReductionDb(), 10.0f, 1e-3f);
    EXPECT_EQ(d.takePeakReductionDb(), 0.0f) << "taking the peak clears it";
}

// A loud dull sound never reduces, however far its band level lies above the threshold: its
// weight is 0. The detector warmed up while the stage was off, so switching on needs no warm-up.
TEST(SplitBandDynamics, DullSoundNeverReducesAndSwitchingOnNeedsNoWarmUp) {
    constexpr double kRate = 48000.0;
    qm::SplitBandDynamics d;
    d.prepare(1, kRate, 0.8f);
    d.configure(6500.0f, 4500.0f, -60.0f, 5.0f, 10.0f, false);
    auto x = test::sine(300.0, kRate, 48000, 1.0);  // 0 dBFS
    std::vector<float> warm(x.begin(), x.begin() + 4800);
    runMono(d, warm);
    float level, weight;
    qm::SplitBandDynamics probe = d;
    probe.detect(level, weight, x[4800]);
    ASSERT_GT(level, -50.0f) << "the band level lies above the threshold";
    ASSERT_EQ(weight, 0.0f);

    d.configure(6500.0f, 4500.0f, -60.0f, 5.0f, 10.0f, true);
    std::vector<float> rest(x.begin() + 4800, x.end());
    runMono(d, rest);
    EXPECT_EQ(d.takePeakReductionDb(), 0.0f);
    EXPECT_EQ(d.reductionDb(), 0.0f);
}

// Switched off, once its reduction has run out, the stage is an exact delay of its look-ahead and
// reports nothing; its detector has seen every sample, as a detector fed the same input all along.
TEST(SplitBandDynamics, SwitchedOffIsAnExactDelayWithACurrentDetector) {
    constexpr double kRate = 48000.0;
    qm::SplitBandDynamics d = deEsser(2);
    qm::SplitBandDynamics twin = deEsser(2);  // only its detector runs
    const std::size_t frames = 76800;
    auto left = voiceLike(kRate, frames, 21), right = voiceLike(kRate, frames, 22);
    const auto inLeft = left, inRight = right;
    const std::size_t off = 36000;  // after an ess phrase
    for (std::size_t pos = 0; pos < frames; pos += 200) {
        if (pos == off) {
            ASSERT_GT(d.takePeakReductionDb(), 5.0f) << "the esses were reduced while on";
            d.configure(6500.0f, 4500.0f, -20.0f, 5.0f, 10.0f, false);
        }
        const int n = static_cast<int>(std::min<std::size_t>(200, frames - pos));
        d.process({left.data() + pos, right.data() + pos}, n);
        float level, weight;
        for (int i = 0; i < n; ++i) twin.detect(level, weight, (inLeft[pos + i] + inRight[pos + i]) * 0.5f);
    }
    // 10 dB decays to 1e-4 dB with its 45 ms release in 0.52 s.
    const std::size_t quiet = off + 28800;
    for (std::size_t i = quiet; i < frames; ++i) {
        ASSERT_EQ(left[i], inLeft[i - 38]) << i;
        ASSERT_EQ(right[i], inRight[i - 38]) << i;
    }
    EXPECT_EQ(d.reductionDb(), 0.0f);
    EXPECT_EQ(d.meanReductionDb(), 0.0f);

    float level, weight, twinLevel, twinWeight;
    d.detect(level, weight, 0.25f);
    twin.detect(twinLevel, twinWeight, 0.25f);
    EXPECT_EQ(level, twinLevel);
    EXPECT_EQ(weight, twinWeight);
}

// An offline render driven by a detector pass made beforehand over the same input must be the
// render itself, bit for bit, across blocks and through the switch to off and back: one channel and
// two (the detector on their mean), with samples past the bound, infinities and NaN in the input,
// which the detector takes as the scalar bound gives them.
TEST(SplitBandDynamics, RenderFromAPriorDetectorPassIsTheRenderItself) {
    constexpr double kRate = 48000.0;
    const std::size_t frames = 48000;
    auto left = voiceLike(kRate, frames, 31), right = left;
    for (std::size_t i = 0; i < frames; ++i) right[i] = 0.6f * left[(i + 7) % frames];
    const float wild[] = {std::numeric_limits<float>::quiet_NaN(), 3e15f, -std::numeric_limits<float>::infinity(),
                          -2e15f, 1e-40f};
    for (std::size_t i = 12000; i < 12040; ++i) left[i] = wild[i % std::size(wild)];
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(channels == 2 ? "two channels" : "one channel");
        std::vector<float> levels(frames), weights(frames);
        qm::SplitBandDynamics detector = deEsser();
        for (std::size_t i = 0; i < frames; ++i)
            detector.detect(levels[i], weights[i], channels == 2 ? (left[i] + right[i]) * 0.5f : left[i]);

        qm::SplitBandDynamics plain = deEsser(channels), given = deEsser(channels);
        auto a = left, ar = right, b = left, br = right;
        for (std::size_t pos = 0; pos < frames; pos += 300) {
            if (pos == 24000 || pos == 36000) {
                const bool on = pos == 36000;
                plain.configure(6500.0f, 4500.0f, -20.0f, 5.0f, 10.0f, on);
                given.configure(6500.0f, 4500.0f, -20.0f, 5.0f, 10.0f, on);
            }
            const int n = static_cast<int>(std::min<std::size_t>(300, frames - pos));
            plain.process({a.data() + pos, (channels == 2 ? ar : a).data() + pos}, n);
            given.processDetected({b.data() + pos, (channels == 2 ? br : b).data() + pos}, n, levels.data() + pos,
                                  weights.data() + pos);
            ASSERT_EQ(plain.meanReductionDb(), given.meanReductionDb()) << pos;
        }
        ASSERT_GT(plain.takePeakReductionDb(), 5.0f) << "the esses were reduced";
        for (std::size_t i = 0; i < frames; ++i) {
            ASSERT_EQ(bits(a[i]), bits(b[i])) << i;
            ASSERT_EQ(bits(ar[i]), bits(br[i])) << i;
        }
    }
}

// Frames whose band lies far enough under the whole skip their logarithms in process: at thresholds
// that put the bound among the take's levels (frames grazing it on both sides), in the voice and in
// the esses, the render stays that of the levels every frame formed, bit for bit.
TEST(SplitBandDynamics, QuietFramesChangeNothingTheCurveReads) {
    constexpr double kRate = 48000.0;
    const std::size_t frames = 48000;
    const auto input = voiceLike(kRate, frames, 37);
    std::vector<float> levels(frames), weights(frames);
    qm::SplitBandDynamics detector = deEsser();
    detector.detect(input.data(), levels.data(), weights.data(), static_cast<int>(frames));
    std::vector<float> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    // The knee's excess ends 2 dB under the threshold: thresholds 2 dB over levels of the take.
    struct Case {
        float threshold;
        bool amongLevels;
    };
    for (const Case c : {Case{sorted[frames / 10] + 2.0f, true}, Case{sorted[frames / 2] + 2.0f, true},
                         Case{sorted[frames * 9 / 10] + 2.0f, true}, Case{-20.0f, false}, Case{-45.0f, false}}) {
        const float threshold = c.threshold;
        std::size_t grazing = 0;
        for (float level : levels) grazing += std::fabs(level - (threshold - 2.0f)) < 0.05f;
        qm::SplitBandDynamics plain = deEsser(), given = deEsser();
        plain.configure(6500.0f, 4500.0f, threshold, 5.0f, 10.0f, true);
        given.configure(6500.0f, 4500.0f, threshold, 5.0f, 10.0f, true);
        auto a = input, b = input;
        for (std::size_t pos = 0; pos < frames; pos += 301) {
            const int n = static_cast<int>(std::min<std::size_t>(301, frames - pos));
            plain.process({a.data() + pos, a.data() + pos}, n);
            given.processDetected({b.data() + pos, b.data() + pos}, n, levels.data() + pos, weights.data() + pos);
            ASSERT_EQ(plain.meanReductionDb(), given.meanReductionDb()) << threshold << " " << pos;
        }
        if (c.amongLevels) {
            EXPECT_GE(grazing, 5u) << threshold;
        }
        if (threshold == -20.0f) {
            EXPECT_GT(plain.takePeakReductionDb(), 5.0f) << "the esses were reduced";
        }
        for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(a[i], b[i]) << threshold << " " << i;
    }
}

// The detector's sections run in float: the stage's render against the same stage driven by the plain
// double detector's levels and weights stays far under anything audible, with the esses reduced.
TEST(SplitBandDynamics, RenderNullsAgainstADoubleDetector) {
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        const std::size_t frames = static_cast<std::size_t>(rate);
        const auto input = voiceLike(rate, frames, 41);
        qm::SplitBandDynamics ran, fed;
        for (qm::SplitBandDynamics* d : {&ran, &fed}) {
            d->prepare(1, rate, 0.8f);
            d->configure(6500.0f, 4500.0f, -30.0f, 5.0f, 12.0f, true);
        }
        PlainDetector plain(rate, 6500.0);
        std::vector<float> levels(frames), weights(frames);
        for (std::size_t i = 0; i < frames; ++i) plain.step(input[i], levels[i], weights[i]);
        auto a = input, b = input;
        ran.process({a.data(), a.data()}, static_cast<int>(frames));
        fed.processDetected({b.data(), b.data()}, static_cast<int>(frames), levels.data(), weights.data());
        EXPECT_GT(fed.takePeakReductionDb(), 5.0f) << "the esses were reduced";
        double diff = 0.0, ref = 0.0;
        for (std::size_t i = 0; i < frames; ++i) {
            diff += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
            ref += double(b[i]) * b[i];
        }
        EXPECT_LT(10.0 * std::log10(diff / ref + 1e-300), -90.0);
    }
}

// Two channels split side by side give each channel what a one-channel stage gives it from the same
// detector levels, bit for bit.
TEST(SplitBandDynamics, StereoSplitGivesEachChannelItsOwnRenderBitForBit) {
    constexpr double kRate = 48000.0;
    const std::size_t frames = 24000;
    const auto left = voiceLike(kRate, frames, 41), right = voiceLike(kRate, frames, 42);
    std::vector<float> levels(frames), weights(frames);
    qm::SplitBandDynamics detector = deEsser();
    for (std::size_t i = 0; i < frames; ++i) detector.detect(levels[i], weights[i], 0.5f * (left[i] + right[i]));
    const auto render = [&](int channels, std::vector<float>& a, std::vector<float>& b) {
        qm::SplitBandDynamics d = deEsser(channels);
        for (std::size_t pos = 0; pos < frames; pos += 300) {
            const int n = static_cast<int>(std::min<std::size_t>(300, frames - pos));
            d.processDetected({a.data() + pos, (channels == 2 ? b : a).data() + pos}, n, levels.data() + pos,
                              weights.data() + pos);
        }
        return d.takePeakReductionDb();
    };
    auto l = left, r = right, monoLeft = left, monoRight = right, unused = left;
    ASSERT_GT(render(2, l, r), 5.0f) << "the esses were reduced";
    render(1, monoLeft, unused);
    render(1, monoRight, unused);
    for (std::size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(l[i]), std::bit_cast<std::uint32_t>(monoLeft[i])) << "left " << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(r[i]), std::bit_cast<std::uint32_t>(monoRight[i])) << "right " << i;
    }
}

// A stage that passes its resting pieces gives the delayed input there bit for bit, and after each
// rest its split meets the signal where the always-mixing stage's is: stereo, odd block lengths, the
// rates the engine runs at.
TEST(SplitBandDynamics, PassingWhileRestingNullsAgainstMixingAndPassesRestsExactly) {
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        // Vowels over breath noise with a 0.2 s ess burst every 1.2 s: long rests between reductions.
        const std::size_t frames = static_cast<std::size_t>(3.6 * rate);
        const auto vowel = test::sine(220.0, rate, frames, 0.3);
        std::vector<float> left = test::pinkNoise(frames, 0.02, 51), right = test::pinkNoise(frames, 0.02, 52);
        const auto ess = test::periodicBandNoise(5000.0, 9000.0, rate, 2400, frames, 0.3, 53);
        for (std::size_t i = 0; i < frames; ++i) {
            const bool burst = std::fmod(static_cast<double>(i) / rate, 1.2) >= 1.0;
            left[i] += vowel[i] + (burst ? ess[i] : 0.0f);
            right[i] += vowel[i] + (burst ? 0.8f * ess[i] : 0.0f);
        }
        qm::SplitBandDynamics mixing, passing;
        for (qm::SplitBandDynamics* d : {&mixing, &passing}) {
            d->prepare(2, rate, 0.8f);
            d->configure(6500.0f, 3000.0f, -30.0f, 5.0f, 12.0f, true);
        }
        passing.setPassWhileResting(true);
        auto ml = left, mr = right, pl = left, pr = right;
        int passedPieces = 0;
        for (std::size_t pos = 0, block = 37; pos < frames; pos += block, block = block * 7 % 251 + 1) {
            const int n = static_cast<int>(std::min(block, frames - pos));
            mixing.process({ml.data() + pos, mr.data() + pos}, n);
            const bool resting = passing.reductionDb() == 0.0f;
            passing.process({pl.data() + pos, pr.data() + pos}, n);
            // A block that starts and ends at rest, with nothing reduced in it, passed the delayed input.
            if (resting && passing.reductionDb() == 0.0f && passing.meanReductionDb() == 0.0f &&
                pos >= static_cast<std::size_t>(passing.lookAhead())) {
                ++passedPieces;
                for (int k = 0; k < n; ++k) {
                    const std::size_t at = pos + static_cast<std::size_t>(k);
                    ASSERT_EQ(pl[at], left[at - static_cast<std::size_t>(passing.lookAhead())]) << at;
                    ASSERT_EQ(pr[at], right[at - static_cast<std::size_t>(passing.lookAhead())]) << at;
                }
            }
        }
        EXPECT_GT(passedPieces, 20);
        EXPECT_GT(passing.takePeakReductionDb(), 5.0f) << "the esses were reduced";
        double diff = 0.0, ref = 0.0;
        for (std::size_t i = 0; i < frames; ++i) {
            diff += (double(ml[i]) - pl[i]) * (double(ml[i]) - pl[i]) + (double(mr[i]) - pr[i]) * (double(mr[i]) - pr[i]);
            ref += double(ml[i]) * ml[i] + double(mr[i]) * mr[i];
        }
        EXPECT_LT(10.0 * std::log10(diff / ref + 1e-300), -100.0);
    }
}

TEST(SplitBandDynamics, PassesTheSharedModuleChecks) {
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channel(s)");
        test::ModuleHooks<qm::SplitBandDynamics> hooks;
        hooks.prepare = [channels](qm::SplitBandDynamics& m) {
            m.prepare(channels, 48000.0, 0.8f);
            m.configure(6000.0f, 4000.0f, -30.0f, 4.0f, 12.0f, true);
        };
        hooks.process = [channels](qm::SplitBandDynamics& m, float* const* ch, int n) {
            m.process({ch[0], channels == 2 ? ch[1] : ch[0]}, n);
        };
        hooks.clear = [](qm::SplitBandDynamics& m) { m.clear(); };
        test::runModuleChecks(hooks, test::moduleInput(channels, 48000.0, 7));
    }
}

}  // namespace
