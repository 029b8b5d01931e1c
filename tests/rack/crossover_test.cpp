#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "rack/dsp/CrossoverBank.h"
#include "support/AllocCounter.h"
#include "support/Signals.h"

namespace {

using test::kPi;

TEST(CrossoverBank, SplitFrequencies) {
    qm::CrossoverBank bank;
    bank.setSampleRate(48000.0);
    bank.design(3, 150.0f, 8000.0f);
    ASSERT_EQ(bank.bandCount(), 3);
    EXPECT_FLOAT_EQ(bank.splitHz(0), 150.0f);
    EXPECT_FLOAT_EQ(bank.splitHz(1), 8000.0f);
    bank.design(4, 150.0f, 8000.0f);
    EXPECT_FLOAT_EQ(bank.splitHz(1), float(std::sqrt(150.0 * 8000.0)));  // 1095 Hz
    EXPECT_FLOAT_EQ(bank.splitHz(2), 8000.0f);
    bank.design(16, 150.0f, 8000.0f);
    ASSERT_EQ(bank.bandCount(), 16);
    for (int i = 0; i < 15; ++i) EXPECT_FLOAT_EQ(bank.splitHz(i), float(150.0 * std::pow(8000.0 / 150.0, i / 14.0)));
    bank.design(2, 150.0f, 8000.0f);
    EXPECT_FLOAT_EQ(bank.splitHz(0), float(std::sqrt(150.0 * 8000.0)));
    bank.design(1, 150.0f, 8000.0f);
    EXPECT_EQ(bank.bandCount(), 2);
    bank.design(40, 150.0f, 8000.0f);
    EXPECT_EQ(bank.bandCount(), 16);
    bank.design(3, 20.0f, 8000.0f);
    EXPECT_FLOAT_EQ(bank.splitHz(0), 40.0f);
    bank.design(3, 1000.0f, 900.0f);
    EXPECT_FLOAT_EQ(bank.splitHz(1), 1200.0f);
    bank.setSampleRate(44100.0);
    bank.design(3, 150.0f, 20000.0f);
    EXPECT_FLOAT_EQ(bank.splitHz(1), float(0.42 * 44100.0));
}

// Impulse response of the sum of all bands (left) and its magnitude at f by a plain DFT.
struct SumResponse {
    std::vector<double> h;
    double db(double f, double rate) const {
        double re = 0, im = 0;
        for (std::size_t n = 0; n < h.size(); ++n) {
            re += h[n] * std::cos(2 * kPi * f * n / rate);
            im -= h[n] * std::sin(2 * kPi * f * n / rate);
        }
        return 10 * std::log10(re * re + im * im);
    }
};

SumResponse bandSum(int bands, bool compensate, double rate, std::size_t length, float lowHz = 150.0f,
                    float highHz = 8000.0f) {
    qm::CrossoverBank bank;
    bank.setSampleRate(rate);
    bank.design(bands, lowHz, highHz);
    bank.clearStates();
    SumResponse r{std::vector<double>(length)};
    float out[16][2];
    for (std::size_t n = 0; n < length; ++n) {
        bank.split(out, compensate, n == 0 ? 1.0f : 0.0f, 0.0f);
        double sum = 0;
        for (int b = 0; b < bank.bandCount(); ++b) sum += out[b][0];
        r.h[n] = sum;
    }
    return r;
}

TEST(CrossoverBank, CompensatedSumIsFlat) {
    const double rate = 48000.0;
    for (int bands : {2, 3, 4, 6, 8, 16}) {
        // 8192 samples: the slowest all-pass (150 Hz, Butterworth poles) has decayed by far more than
        // 200 dB, so the truncated DFT is exact to the float rounding of the sections.
        const auto r = bandSum(bands, true, rate, 8192);
        double worst = 0;
        for (double f = 10.0; f <= 20000.0; f *= 1.03) worst = std::max(worst, std::fabs(r.db(f, rate)));
        EXPECT_LE(worst, 0.01) << bands << " bands";
    }
    // Without the all-passes the bands do not add up flat from three bands on (clearly so once the
    // splits are less than a few octaves apart).
    for (int bands : {3, 8}) {
        const auto r = bandSum(bands, false, rate, 8192, bands == 3 ? 1000.0f : 150.0f, bands == 3 ? 2000.0f : 8000.0f);
        double worst = 0;
        for (double f = 10.0; f <= 20000.0; f *= 1.03) worst = std::max(worst, std::fabs(r.db(f, rate)));
        EXPECT_GT(worst, 1.0) << bands << " bands";
    }
}

double bandLevelDb(qm::CrossoverBank& bank, int band, bool compensate, double hz, double rate, int channel) {
    bank.clearStates();
    const auto x = test::sine(hz, rate, 24000, 0.5);
    std::vector<float> y(x.size());
    float out[16][2];
    for (std::size_t n = 0; n < x.size(); ++n) {
        bank.split(out, compensate, channel == 0 ? x[n] : 0.0f, channel == 1 ? x[n] : 0.0f);
        y[n] = out[band][channel];
    }
    return test::rmsDb(y.data() + 12000, 12000) - test::rmsDb(x.data() + 12000, 12000);
}

TEST(CrossoverBank, SinesLandInTheirBands) {
    const double rate = 48000.0;
    qm::CrossoverBank bank;
    bank.setSampleRate(rate);
    bank.design(4, 150.0f, 8000.0f);
    for (bool compensate : {false, true}) {
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_NEAR(bandLevelDb(bank, 0, compensate, 30.0, rate, ch), 0.0, 0.05);
            for (int b = 1; b < 4; ++b) EXPECT_LE(bandLevelDb(bank, b, compensate, 30.0, rate, ch), -40.0) << b;
            EXPECT_NEAR(bandLevelDb(bank, 3, compensate, 20000.0, rate, ch), 0.0, 0.1);
        }
    }
    // Linkwitz-Riley: both neighbours are 6 dB down at the split.
    EXPECT_NEAR(bandLevelDb(bank, 0, false, 150.0, rate, 0), -6.02, 0.05);
    EXPECT_NEAR(bandLevelDb(bank, 1, false, 150.0, rate, 0), -6.02, 0.1);  // band 1 also meets the 1095 Hz split
}

// The run form is the per-sample split bit for bit, for any band count and across a redesign between
// runs (the states carry over).
TEST(CrossoverBank, MonoRunIsThePerSampleSplit) {
    const std::vector<float> x = test::whiteNoise(600, 0.5, 3);
    for (int bands : {2, 5, 16}) {
        SCOPED_TRACE(bands);
        qm::CrossoverBank one, run;
        for (qm::CrossoverBank* b : {&one, &run}) b->design(bands, 120.0f, 9000.0f);
        float perSample[qm::CrossoverBank::kMaxBands];
        std::vector<float> out(static_cast<std::size_t>(37 * qm::CrossoverBank::kMaxBands));
        for (std::size_t from = 0; from < x.size(); from += 37) {
            const int n = static_cast<int>(std::min<std::size_t>(37, x.size() - from));
            if (from == 296)
                for (qm::CrossoverBank* b : {&one, &run}) b->design(bands, 200.0f, 6000.0f);
            run.splitMonoRun(x.data() + from, out.data(), n);
            for (int f = 0; f < n; ++f) {
                one.splitMono(perSample, x[from + static_cast<std::size_t>(f)]);
                for (int k = 0; k < one.bandCount(); ++k)
                    ASSERT_EQ(out[static_cast<std::size_t>(f * qm::CrossoverBank::kMaxBands + k)], perSample[k])
                        << "frame " << from + static_cast<std::size_t>(f) << " band " << k;
            }
        }
    }
}

// The run form of the stereo split gives split()'s bits frame by frame: every band count, with and
// without the all-pass compensation, runs of odd lengths up to the longest, a redesign between runs.
TEST(CrossoverBank, StereoRunIsThePerFrameSplit) {
    const std::vector<float> l = test::whiteNoise(700, 0.5, 5), r = test::whiteNoise(700, 0.3, 6);
    constexpr int kMax = qm::CrossoverBank::kSplitRunFrames;
    for (int bands : {2, 3, 4, 6, 8, 16}) {
        for (bool compensate : {true, false}) {
            SCOPED_TRACE(testing::Message() << bands << " bands, compensate " << compensate);
            qm::CrossoverBank one, run;
            for (qm::CrossoverBank* b : {&one, &run}) b->design(bands, 120.0f, 9000.0f);
            float perFrame[qm::CrossoverBank::kMaxBands][2];
            float out[kMax][qm::CrossoverBank::kMaxBands][2];
            const int lengths[] = {1, 7, kMax, 13, 2, 31};
            std::size_t from = 0;
            for (int piece = 0; from < l.size(); ++piece) {
                const int n = static_cast<int>(std::min<std::size_t>(lengths[piece % 6], l.size() - from));
                if (piece == 20)
                    for (qm::CrossoverBank* b : {&one, &run}) b->design(bands, 200.0f, 6000.0f);
                run.splitRun(out, compensate, l.data() + from, r.data() + from, n);
                for (int f = 0; f < n; ++f) {
                    const std::size_t i = from + static_cast<std::size_t>(f);
                    one.split(perFrame, compensate, l[i], r[i]);
                    for (int k = 0; k < one.bandCount(); ++k)
                        for (int c = 0; c < 2; ++c)
                            ASSERT_EQ(out[f][k][c], perFrame[k][c]) << "frame " << i << " band " << k << " channel " << c;
                }
                from += static_cast<std::size_t>(n);
            }
        }
    }
}

#if defined(QM_VECTOR_LANES)
// The float lanes (four bands) follow the per-sample split within float rounding, with pieces of the
// two forms taking turns (each continues the other's states), down to a 40 Hz split where float
// sections are weakest; after a redesign the per-sample form runs 0.2 s before the lanes take over
// again, as the multiband analysis does. Other band counts are left to the run form.
TEST(CrossoverBank, LanesFollowThePerSampleSplit) {
    const std::size_t length = 48000;
    const std::vector<float> noise = test::whiteNoise(length, 0.3, 5);
    std::vector<float> x(length);
    for (std::size_t i = 0; i < length; ++i)
        x[i] = noise[i] + 0.5f * static_cast<float>(std::sin(2.0 * kPi * 55.0 * double(i) / 48000.0));
    qm::CrossoverBank one, lanes;
    for (qm::CrossoverBank* b : {&one, &lanes}) b->design(4, 40.0f, 3000.0f);
    constexpr int kBands = 4, kStride = qm::CrossoverBank::kMaxBands;
    float perSample[kStride];
    std::vector<float> out(static_cast<std::size_t>(qm::CrossoverBank::kLanesRun * kStride));
    double error[kBands] = {}, power[kBands] = {};
    int piece = 0;
    std::size_t redesignedAt = length;
    for (std::size_t from = 0; from < length; ++piece) {
        const int n = piece % 3 == 2 ? 7 : qm::CrossoverBank::kLanesRun - piece % 5;
        const int m = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), length - from));
        if (redesignedAt == length && from >= length / 2) {
            for (qm::CrossoverBank* b : {&one, &lanes}) b->design(4, 150.0f, 5000.0f);
            redesignedAt = from;
        }
        const bool viaLanes = piece % 4 != 3 && (from < redesignedAt || from >= redesignedAt + 9600);
        if (viaLanes) {
            ASSERT_TRUE(lanes.splitMonoLanes(x.data() + from, out.data(), m));
        }
        for (int f = 0; f < m; ++f) {
            const float v = x[from + static_cast<std::size_t>(f)];
            if (!viaLanes) lanes.splitMono(out.data() + f * kStride, v);
            one.splitMono(perSample, v);
            for (int k = 0; k < kBands; ++k) {
                const double d = double(out[static_cast<std::size_t>(f * kStride + k)]) - perSample[k];
                error[k] += d * d;
                power[k] += double(perSample[k]) * perSample[k];
            }
        }
        from += static_cast<std::size_t>(m);
    }
    for (int k = 0; k < kBands; ++k) EXPECT_LT(10.0 * std::log10(error[k] / power[k]), -100.0) << "band " << k;

    qm::CrossoverBank five;
    five.design(5, 120.0f, 9000.0f);
    EXPECT_FALSE(five.splitMonoLanes(x.data(), out.data(), 16));
}
#endif

// The stereo split as cascaded double sections (cookbook Butterworth low- and high-passes, the
// all-pass of the same poles), the reference the float lanes must follow.
struct DoubleSections {
    std::vector<qm::BiquadCoeffs> lp, hp, ap;
    std::vector<std::array<qm::BiquadState, 4>> low, high;       // [split][section A, B per channel]
    std::vector<std::vector<std::array<qm::BiquadState, 2>>> all;  // [split][band][channel]

    DoubleSections(const qm::CrossoverBank& bank)
        : low(static_cast<std::size_t>(bank.bandCount() - 1)), high(low.size()),
          all(low.size(), std::vector<std::array<qm::BiquadState, 2>>(16)) {
        for (int i = 0; i < bank.bandCount() - 1; ++i) {
            const double w = 2.0 * kPi * bank.splitHz(i) / bank.sampleRate();
            const double alpha = std::sin(w) / std::sqrt(2.0), c = std::cos(w), a0 = 1.0 + alpha;
            const double a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
            lp.push_back({0.5 * (1.0 - c) / a0, (1.0 - c) / a0, 0.5 * (1.0 - c) / a0, a1, a2});
            hp.push_back({0.5 * (1.0 + c) / a0, -(1.0 + c) / a0, 0.5 * (1.0 + c) / a0, a1, a2});
            ap.push_back({a2, a1, 1.0, a1, a2});
        }
    }
    void split(double out[][2], bool compensate, float left, float right) {
        double x[2] = {left, right};
        const std::size_t splits = lp.size();
        for (std::size_t i = 0; i < splits; ++i)
            for (int ch = 0; ch < 2; ++ch) {
                out[i][ch] = low[i][2 + ch].step(lp[i], low[i][ch].step(lp[i], x[ch]));
                x[ch] = high[i][2 + ch].step(hp[i], high[i][ch].step(hp[i], x[ch]));
            }
        out[splits][0] = x[0], out[splits][1] = x[1];
        for (std::size_t i = 1; compensate && i < splits; ++i)
            for (std::size_t g = 0; g < i; ++g)
                for (int ch = 0; ch < 2; ++ch) out[g][ch] = all[i][g][static_cast<std::size_t>(ch)].step(ap[i], out[g][ch]);
    }
};

// The stereo split follows the double sections within float rounding on speech, sung tones and
// noise, for every band count the multiband module offers and a 40 Hz split where float sections are
// weakest; each band on its own, compensated or not. Half way the mono path takes over the left
// channel's states and goes on as the double sections do.
TEST(CrossoverBank, StereoSplitFollowsDoubleSections) {
    const std::size_t length = 24000;
    std::vector<float> left = test::speech("Five quick voices sing over the rough hum.", 48000);
    left.resize(length, 0.0f);
    const std::vector<float> noise = test::pinkNoise(length, 0.2, 9);
    std::vector<float> right(length);
    for (std::size_t i = 0; i < length; ++i) {
        double tone = 0.0;
        for (int h = 1; h <= 12; ++h) tone += 0.3 / h * std::sin(2.0 * kPi * 196.0 * h * double(i) / 48000.0);
        right[i] = static_cast<float>(tone) + 0.2f * noise[i];
        if (left[i] == 0.0f) left[i] = noise[i];
    }
    struct Case {
        int bands;
        float lowHz, highHz;
    };
    for (const Case c : {Case{3, 150.0f, 8000.0f}, Case{8, 40.0f, 12000.0f}, Case{16, 60.0f, 16000.0f}}) {
        for (bool compensate : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.bands << " bands, compensate " << compensate);
            qm::CrossoverBank bank;
            bank.design(c.bands, c.lowHz, c.highHz);
            DoubleSections reference(bank);
            double error[16][2] = {}, power[16][2] = {}, monoError[16] = {}, monoPower[16] = {};
            float out[16][2], mono[16];
            double want[16][2];
            for (std::size_t n = 0; n < length; ++n) {
                reference.split(want, compensate, left[n], right[n]);
                if (n < length / 2) {
                    bank.split(out, compensate, left[n], right[n]);
                    for (int b = 0; b < c.bands; ++b)
                        for (int ch = 0; ch < 2; ++ch) {
                            error[b][ch] += (out[b][ch] - want[b][ch]) * (out[b][ch] - want[b][ch]);
                            power[b][ch] += want[b][ch] * want[b][ch];
                        }
                    continue;
                }
                if (n == length / 2) bank.continueMonoFromStereo();
                bank.splitMono(mono, left[n]);
                if (compensate) continue;  // the mono path is the uncompensated split
                for (int b = 0; b < c.bands; ++b) {
                    monoError[b] += (mono[b] - want[b][0]) * (mono[b] - want[b][0]);
                    monoPower[b] += want[b][0] * want[b][0];
                }
            }
            for (int b = 0; b < c.bands; ++b) {
                for (int ch = 0; ch < 2; ++ch) {
                    EXPECT_LT(10.0 * std::log10(error[b][ch] / power[b][ch]), -100.0) << "band " << b << " ch " << ch;
                }
                if (!compensate) {
                    EXPECT_LT(10.0 * std::log10(monoError[b] / monoPower[b]), -100.0) << "mono band " << b;
                }
            }
        }
    }
}

TEST(CrossoverBank, NoAllocationAndFiniteOnHostileInput) {
    qm::CrossoverBank bank;
    bank.setSampleRate(96000.0);
    float out[16][2];
    test::AllocCounter counter;
    bank.design(16, 60.0f, 12000.0f);
    int notFinite = 0;
    for (int n = 0; n < 4096; ++n) {
        bank.split(out, true, n % 2 ? 1e30f : -1e30f, 0.0f);
        for (int b = 0; b < bank.bandCount(); ++b) notFinite += !std::isfinite(out[b][0]) + !std::isfinite(out[b][1]);
    }
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(notFinite, 0);
}

}  // namespace
