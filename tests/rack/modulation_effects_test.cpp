// Delay pitch shifter, doubler, chorus and widener: pitch, delay, level and stereo behaviour on
// generated tones, noise and impulses, plus the shared module checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "rack/Chorus.h"
#include "rack/Doubler.h"
#include "rack/Widener.h"
#include "rack/dsp/BandLimit.h"
#include "rack/dsp/DelayPitchShifter.h"
#include "support/FusedArithmetic.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

using qm::SuiteSettings;
using qm::suite::Chorus;
using qm::suite::Doubler;
using qm::suite::Widener;

using test::kRate;

// Goertzel power of a Hann-windowed signal at one frequency, in dB relative to a full-scale sine.
struct Spectrum {
    // The windowed samples in double, so the long recurrence in db() does not pile up float
    // rounding.
    std::vector<double> x;
    explicit Spectrum(const std::vector<float>& s) : x(s.size()) {
        const double n = double(s.size());
        // The window fades both ends to zero, so a tone that does not fit a whole number of cycles
        // leaks little into distant frequencies. The 60 dB check on the shifter depends on that.
        for (std::size_t i = 0; i < s.size(); ++i) x[i] = s[i] * (0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / n));
    }
    // A two-state recurrence runs over all samples and gives the strength at one frequency, which
    // need not fall on an FFT bin. Each call costs a full pass over the signal.
    double db(double hz) const {
        const double c = 2.0 * std::cos(2.0 * M_PI * hz / kRate);
        double s1 = 0.0, s2 = 0.0;
        for (double v : x) {
            const double s0 = v + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // Squared magnitude of the Fourier sum, taken from the last two states without needing the
        // phase.
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        // A full-scale sine of N samples sums to N/2, and the window halves that to N/4. So 2 *
        // (N/4) / (N/2) = 1, which reads 0 dB. Rounding can push a near-zero power below zero, and
        // the floor keeps the square root from giving NaN.
        const double amplitude = 2.0 * std::sqrt(std::max(power, 1e-300)) / (0.5 * double(x.size()));
        return 20.0 * std::log10(amplitude + 1e-30);
    }
    // Strongest frequency in [lo, hi] on a grid of `step` Hz.
    double peak(double lo, double hi, double step) const {
        // The comparison below is strict, so equal levels keep the lower frequency, and lo comes
        // back if nothing beats the start value.
        double best = lo, bestDb = -1e9;
        // Each grid point is a full pass of db(): 5 Hz in steps of 0.01 over four seconds is about
        // 500 passes of 192000 samples, so keep the range narrow.
        for (double f = lo; f <= hi; f += step) {
            const double d = db(f);
            if (d > bestDb) bestDb = d, best = f;
        }
        return best;
    }
};

// Feeds both channels through the module in place, so callers that need the input keep a copy. r
// must be at least as long as l and block above zero. The last block is whatever remains: 600
// frames go as 256, 256 and 88.
template <class Module>
void run(Module& m, std::vector<float>& l, std::vector<float>& r, int block = 256) {
    for (std::size_t pos = 0; pos < l.size(); pos += std::size_t(block)) {
        const int n = int(std::min<std::size_t>(std::size_t(block), l.size() - pos));
        m.process(qm::StereoBlock{l.data() + pos, r.data() + pos}, n);
    }
}

// Prepared, switched on with its fade settled.
template <class Module>
void start(Module& m, const SuiteSettings& s) {
    m.prepare(kRate);
    m.applySettings(s, true);
    // Comes after prepare and applySettings so that neither can undo it. With the fade already at
    // 1 the tests can compare levels and bits from the first frame.
    m.ramp.current = 1.0f;
}

// Subtracting the input from a module's output leaves its wet part, as long as the dry path passes
// at unity gain. b must be at least as long as a.
std::vector<float> minus(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
    return d;
}

// The doubler's and widener's wet path input: the mono signal through the band limit.
std::vector<float> bandLimited(const std::vector<float>& x, float lowHz, float highHz) {
    qm::BandLimit band;
    band.prepare(kRate);
    band.setTargets(lowHz, highHz);
    band.snap();
    // Fresh filter states for each call, so the result depends on x and the two cutoffs alone.
    qm::BiquadState hp, lp;
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = band.process(hp, lp, x[i]);
    return y;
}

// Lag (samples) of the strongest cross-correlation of y against x within [lo, hi].
int strongestLag(const std::vector<float>& x, const std::vector<float>& y, int lo, int hi) {
    // lo must not be negative, since the lag is used as an unsigned index, and x must reach at
    // least as far as y.size() - lo.
    int best = lo;
    double bestValue = -1e300;
    for (int lag = lo; lag <= hi; ++lag) {
        double sum = 0.0;
        for (std::size_t i = std::size_t(lag); i < y.size(); ++i) sum += double(y[i]) * x[i - std::size_t(lag)];
        // The signed sum is compared, so an inverted copy of x does not count as a match. Equal
        // sums keep the shorter lag.
        if (sum > bestValue) bestValue = sum, best = lag;
    }
    return best;
}

// ---------------------------------------------------------------------------------------------------
// Shifter

TEST(DelayPitchShifter, RatioOneIsAPureDelayOfBasePlusHalfTheSpan) {
    qm::DelayPitchShifter shifter;
    shifter.prepare(960.0f, 2048);
    std::vector<float> y(1600);
    // A single impulse goes in at frame 0 with ratio 1 and base 100. Half of the 960-sample span
    // is 480, so it must come out at 100 + 480 = 580.
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = shifter.process(i == 0 ? 1.0f : 0.0f, 1.0f, 100.0f);
    // Exact equality at every frame: the impulse may not be smeared by interpolation, nor may a
    // second tap leave a trace.
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_EQ(y[i], i == 580 ? 1.0f : 0.0f) << i;
}

TEST(DelayPitchShifter, FiftyCentsUpIsOneCleanLineWithASteadyEnvelope) {
    qm::DelayPitchShifter shifter;
    // A 20 ms span, which is 960 samples at 48 kHz.
    shifter.prepare(float(0.02 * kRate), 4096);
    // 50 cents is 2^(50/1200) = 1.0293, so the 500 Hz tone should land at 514.65 Hz.
    const float ratio = float(std::pow(2.0, 50.0 / 1200.0));
    const auto x = test::sine(500.0, kRate, std::size_t(4 * kRate), 0.5);
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = shifter.process(x[i], ratio, 10.0f);

    const Spectrum spectrum(y);
    const double peak = spectrum.peak(512.0, 517.0, 0.01);
    EXPECT_NEAR(peak, 514.65, 0.3);
    const double peakDb = spectrum.db(peak);
    // Everything further than 20 Hz from the line must lie 60 dB below it. The input's own 500 Hz
    // is inside the skipped band, so this loop looks for wider sidebands and harmonics.
    for (double f = 20.0; f < 4000.0; f += 3.0) {
        if (std::fabs(f - peak) <= 20.0) continue;
        EXPECT_LT(spectrum.db(f), peakDb - 60.0) << f << " Hz";
    }

    // Envelope: the peak of every 5 ms window (over 2.5 cycles) after the ring has filled.
    std::vector<double> peaks;
    // Starts 100 ms in. Each window of 240 samples holds about 2.57 cycles of the shifted tone, so
    // it contains a crest, and differences between windows come from the envelope rather than from
    // the phase.
    for (std::size_t pos = 4800; pos + 240 <= y.size(); pos += 240)
        peaks.push_back(test::peakAbs(y.data() + pos, 240));
    const auto [lo, hi] = std::minmax_element(peaks.begin(), peaks.end());
    EXPECT_LT(*hi / *lo, 1.01);
}

// The float taps (the doubler's; the chorus and the room read their lines the same way) null the
// double read on speech: detuned both ways and held, at fractional delays, plus the plain ring read.
TEST(DelayPitchShifter, FloatTapsNullTheDoubleTaps) {
    std::vector<float> x = test::speech("Bob bought a big blue pot of hot soup; she says so.", int(kRate));
    // speech() can return nothing, and then seeded noise takes its place so that the comparison
    // still has a signal.
    if (x.empty()) x = test::pinkNoise(std::size_t(2 * kRate), 0.3, 5u);
    for (const float ratio : {0.97f, 1.0f, 1.03f}) {
        SCOPED_TRACE(testing::Message() << "ratio " << ratio);
        qm::DelayPitchShifter doubleTaps, floatTaps;
        // Both shifters get the same preparation and input, so they go through the same phases and
        // differ just in the arithmetic of the reads.
        doubleTaps.prepare(float(0.02 * kRate), 4096);
        floatTaps.prepare(float(0.02 * kRate), 4096);
        double diff = 0.0, ref = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The base sweeps between 31.6 and 43.0 samples, about once every 187 ms, so the taps
            // pass through many fractional positions.
            const float base = 37.3f + 5.7f * float(std::sin(double(i) * 0.0007));
            const double want = doubleTaps.process(x[i], ratio, base);
            const double got = floatTaps.processFloatTaps(x[i], ratio, base);
            diff += (got - want) * (got - want);
            ref += want * want;
        }
        // A silent reference would make the ratio below meaningless, so the test stops here in
        // that case.
        ASSERT_GT(ref, 1.0);
        const double db = 10.0 * std::log10(std::max(diff, 1e-300) / ref);
        // -120 dB means an error amplitude of one millionth of the reference.
        EXPECT_LT(db, -120.0);
        std::printf("[ residual ] float taps at ratio %.2f: %.1f dB\n", double(ratio), db);
    }
    // The ring read alone, below the one-sample floor and with NaN as well.
    qm::DelayRing ring;
    ring.resize(4096);
    // 4096 writes fill the whole ring, so the longest delay tried below still reads written
    // samples. The modulo repeats a shorter signal.
    for (std::size_t i = 0; i < 4096; ++i) ring.write(x[i % x.size()]);
    for (const float delay : {0.2f, 1.0f, 1.5f, 17.25f, 1000.875f, 4000.01f, std::numeric_limits<float>::quiet_NaN()}) {
        const float want = qm::readHermite(ring, double(delay));
        // The tolerance is 1e-6 for values up to 1 and grows in proportion above that. A NaN
        // result fails the comparison, so a NaN delay has to yield an ordinary number from both
        // reads.
        EXPECT_NEAR(qm::readCubicFloat(ring, delay), want, 1e-6f * std::max(1.0f, std::fabs(want))) << delay;
    }
}

// A run of frames gives the frame-by-frame bits: runs of every length (the vector body and its tail),
// bases that move within a run, reach into the run's own frames, fall below one sample or are NaN.
TEST(DelayPitchShifter, RunFormGivesTheFrameFormBits) {
    std::vector<float> x = test::speech("Bob bought a big blue pot of hot soup; she says so.", int(kRate));
    if (x.empty()) x = test::pinkNoise(std::size_t(2 * kRate), 0.3, 5u);
    struct Case {
        float ratio, base, swing;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The bases cover 31.6 to 43, 0.5 to 3.5, 560 to 640, a constant 0.5 and NaN. The second case
    // crosses the one-sample floor within its swing, and the third stays far behind the write
    // position.
    for (const Case c : {Case{0.97f, 37.3f, 5.7f}, Case{1.0f, 2.0f, 1.5f}, Case{1.03f, 600.0f, 40.0f}, Case{1.2f, 0.5f, 0.0f},
                         Case{0.9f, nan, 0.0f}}) {
        SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " base " << c.base);
        qm::DelayPitchShifter frames, runs;
        frames.prepare(float(0.02 * kRate), 2048);
        runs.prepare(float(0.02 * kRate), 2048);
        std::size_t mismatches = 0;
        int length = 1;
        // The length counts 1, 2, up to kMaxRun and then starts again at 1, while the body moves i
        // on by the length just used. The buffers hold 32 frames, so kMaxRun must not exceed 32,
        // and the loop stops when fewer than 32 samples remain.
        for (std::size_t i = 0; i + 32 <= x.size(); length = length % qm::DelayPitchShifter::kMaxRun + 1) {
            float base[32], want[32], got[32];
            for (int f = 0; f < length; ++f) {
                base[f] = c.base + c.swing * float(std::sin(double(i + std::size_t(f)) * 0.0007));
                // The reference takes the frames one at a time with the same base values that the
                // run gets as an array.
                want[f] = frames.processFloatTaps(x[i + std::size_t(f)], c.ratio, base[f]);
            }
            runs.processFloatTapsRun(x.data() + i, base, length, c.ratio, got);
            // Comparing bytes rather than values means that even a differing sign of zero counts,
            // and identical NaNs would match. Counting keeps a broken run from printing thousands
            // of failures.
            for (int f = 0; f < length; ++f) mismatches += std::memcmp(&want[f], &got[f], sizeof(float)) != 0;
            i += std::size_t(length);
        }
        EXPECT_EQ(mismatches, 0u);
        // Equal output could still hide a phase that has begun to part, which would show later, so
        // the end state is compared too.
        EXPECT_EQ(frames.phase(), runs.phase());
    }
}

// A run with a pitch factor per frame (the bend's glides) gives the frame-by-frame bits: glides within
// a semitone of 1 (mostly the four frames' neighbours read as one), octave sweeps both ways (every
// read gathered), and runs of every length across the ring's wrap.
TEST(DelayPitchShifter, GlideFormGivesTheFrameFormBits) {
    std::vector<float> x = test::speech("Bob bought a big blue pot of hot soup; she says so.", int(kRate));
    if (x.empty()) x = test::pinkNoise(std::size_t(2 * kRate), 0.3, 5u);
    struct Case {
        float centre, swing, base;
    };
    // The ratios span 0.95 to 1.05, then 0.5 to 2.0 (an octave either way), then 0.5 to 1.0 with
    // the base below one sample.
    for (const Case c : {Case{1.0f, 0.05f, 2.0f}, Case{1.25f, 0.75f, 2.0f}, Case{0.75f, 0.25f, 0.5f}}) {
        SCOPED_TRACE(testing::Message() << "centre " << c.centre << " swing " << c.swing);
        qm::DelayPitchShifter frames, glides;
        frames.prepare(float(0.024 * kRate), int(0.002 * kRate) + 1168);
        glides.prepare(float(0.024 * kRate), int(0.002 * kRate) + 1168);
        std::size_t mismatches = 0;
        int length = 1;
        for (std::size_t i = 0; i + 32 <= x.size(); length = length % qm::DelayPitchShifter::kMaxRun + 1) {
            float ratio[32], want[32], got[32];
            for (int f = 0; f < length; ++f) {
                // The sine is taken at the absolute frame i + f, so the glide is continuous across
                // runs, however they are cut.
                ratio[f] = c.centre + c.swing * float(std::sin(double(i + std::size_t(f)) * 0.0011));
                want[f] = frames.processFloatTaps(x[i + std::size_t(f)], ratio[f], c.base);
            }
            // Here the ratio varies per frame and the base is one value for the whole run, the
            // reverse of processFloatTapsRun.
            glides.processFloatTapsGlide(x.data() + i, ratio, c.base, length, got);
            for (int f = 0; f < length; ++f) mismatches += std::memcmp(&want[f], &got[f], sizeof(float)) != 0;
            i += std::size_t(length);
        }
        EXPECT_EQ(mismatches, 0u);
        EXPECT_EQ(frames.phase(), glides.phase());
    }
}

TEST(DriftModulator, WandersWithinRangeAndRepeatsFromItsSeed) {
    qm::DriftModulator a, b;
    a.prepare(4660, 0.7, kRate);
    b.prepare(4660, 0.7, kRate);
    // Started at the opposite ends of the range so that the first values replace them.
    float lo = 1.0f, hi = -1.0f;
    for (int tick = 0; tick < 60000; ++tick) {
        const float v = a.next();
        // Two modulators with the same seed must agree at every tick, not just in their extremes.
        // The assert stops at the first difference.
        ASSERT_EQ(v, b.next());
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // The range is closed at -1 and open at 1.
    EXPECT_GE(lo, -1.0f);
    EXPECT_LT(hi, 1.0f);
    EXPECT_LT(lo, -0.3f) << "a drift that never wanders";
    EXPECT_GT(hi, 0.3f);
}

// ---------------------------------------------------------------------------------------------------
// Doubler

SuiteSettings doublerSettings(float voices, float detune, float variation, float width = 100.0f) {
    SuiteSettings s = SuiteSettings::defaults();
    s[Doubler::kRowOn] = 1.0f;
    s[Doubler::kRowVoices] = voices;
    s[Doubler::kRowDetune] = detune;
    s[Doubler::kRowVariation] = variation;
    s[Doubler::kRowWidth] = width;
    // The widest band used here, so the filters take little from the voices. Tests that need the
    // filtered input pass the same two cutoffs to bandLimited().
    s[Doubler::kRowLowCut] = 20.0f;
    s[Doubler::kRowHighCut] = 20000.0f;
    return s;
}

TEST(Doubler, OneVoiceIsCentredAndDetunedDown) {
    Doubler d;
    start(d, doublerSettings(1, 9, 0, 100));
    const auto x = test::sine(500.0, kRate, std::size_t(4 * kRate), 0.5);
    auto l = x, r = x;
    run(d, l, r);
    // Exact equality although the width is 100: a lone voice must not be panned.
    EXPECT_EQ(l, r);
    // 500 Hz lowered by 9 cents is 500 * 2^(-9/1200) = 497.41 Hz. The search reaches up to 500, so
    // dry signal left over from the subtraction would win and fail the test.
    EXPECT_NEAR(Spectrum(minus(l, x)).peak(495.0, 500.0, 0.01), 497.4, 0.3);
}

TEST(Doubler, OneVoiceWetLevelOnPinkNoise) {
    Doubler d;
    start(d, doublerSettings(1, 9, 0));
    const auto x = test::pinkNoise(std::size_t(4 * kRate), 0.2, 3);
    auto l = x, r = x;
    run(d, l, r);
    const auto mono = bandLimited(x, 20.0f, 20000.0f);
    const auto wet = minus(l, x);
    // Leaves out the first 100 ms, where the voice is still waiting for its delay and the filters
    // are starting.
    const std::size_t skip = 4800;
    // The reference is the band-limited input, so what the filters remove cancels and the
    // difference is the voice's own gain.
    const double db = test::rmsDb(wet.data() + skip, wet.size() - skip) - test::rmsDb(mono.data() + skip, mono.size() - skip);
    EXPECT_NEAR(db, -12.3, 0.5);
}

TEST(Doubler, FourVoicesSpreadEvenlyAtTheirDelays) {
    Doubler d;
    // With detune and variation at zero each voice is a plain delay, and white noise gives such a
    // delay one sharp correlation peak.
    start(d, doublerSettings(4, 0, 0));
    const auto x = test::whiteNoise(std::size_t(kRate), 0.3, 9);
    auto l = x, r = x;
    run(d, l, r);
    const auto wl = minus(l, x), wr = minus(r, x);
    EXPECT_NEAR(test::rmsDb(wl.data(), wl.size()), test::rmsDb(wr.data(), wr.size()), 0.5);

    std::vector<float> sum(wl.size());
    // Adding the channels brings in every voice, whichever side it is panned to.
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = wl[i] + wr[i];
    const auto mono = bandLimited(x, 20.0f, 20000.0f);
    // The delays are 6.82 ms apart, about 327 samples, so the search windows of 40 samples either
    // way cannot catch a neighbour. For example 22 ms is 1056 samples and is sought from 1016 to
    // 1096.
    for (double ms : {22.0, 28.82, 35.64, 42.46}) {
        const int expected = int(std::lround(ms * kRate / 1000.0));
        EXPECT_NEAR(strongestLag(mono, sum, expected - 40, expected + 40), expected, 1) << ms << " ms";
    }
}

TEST(Doubler, TwoPreparesGiveTheSameOutput) {
    const auto x = test::pinkNoise(24000, 0.2, 4);
    std::vector<float> first;
    Doubler d;
    for (int pass = 0; pass < 2; ++pass) {
        // The same object is prepared again after a full run, with variation at 100. Audio left in
        // its rings or a drift that carried on from the first pass would change the second output.
        start(d, doublerSettings(4, 20, 100));
        auto l = x, r = x;
        run(d, l, r);
        if (pass == 0) {
            first = l;
        } else {
            EXPECT_EQ(first, l);
        }
    }
}

TEST(Doubler, EffectsLevelZeroSilencesTheVoicesWithin25ms) {
    Doubler d;
    start(d, doublerSettings(4, 9, 35));
    const auto x = test::pinkNoise(std::size_t(kRate), 0.3, 5);
    auto l = x, r = x;
    run(d, l, r);
    d.setEffectsLevel(0.0f);
    const auto y = test::pinkNoise(std::size_t(0.2 * kRate), 0.3, 6);
    auto l2 = y, r2 = y;
    // Blocks of 32 frames, so the level change is followed in short steps.
    run(d, l2, r2, 32);
    const std::size_t after = std::size_t(0.025 * kRate);
    const auto wet = minus(l2, y);
    // From frame 1200 on, the output must be the input again, with the voices under -100 dB.
    EXPECT_LT(test::rmsDb(wet.data() + after, wet.size() - after), -100.0);
    // The first 96 frames are 2 ms, in which the voices must still be heard.
    EXPECT_GT(test::rmsDb(wet.data(), 96), -40.0) << "the level glides, it does not jump";
}

TEST(Doubler, AddedVoiceFadesInFromAClearedRing) {
    Doubler d;
    start(d, doublerSettings(4, 9, 35));
    auto l = test::pinkNoise(std::size_t(kRate), 0.3, 7), r = l;
    run(d, l, r);
    d.applySettings(doublerSettings(1, 9, 35), true);  // voices 1..3 glide out and stop, rings full
    std::vector<float> sl(std::size_t(kRate), 0.0f), sr = sl;
    run(d, sl, sr);  // long enough for voice 0 to empty too
    // The gain has to be exactly zero, not just small, because the replay check below relies on
    // voice 3 having stopped.
    ASSERT_EQ(d.voiceGain(3), 0.0f);

    d.applySettings(doublerSettings(4, 9, 35), true);
    std::vector<float> ql(std::size_t(0.2 * kRate), 0.0f), qr = ql;
    // The input is silent, so anything heard would come from what the rings held before.
    run(d, ql, qr, 32);
    EXPECT_EQ(test::peakAbs(ql.data(), ql.size()) + test::peakAbs(qr.data(), qr.size()), 0.0)
        << "a new voice replayed old audio";
    const float target = 1.15f / 2.0f;
    Doubler e;
    // A second doubler starts with one voice and then goes to four, so voice 3 rises from nothing.
    start(e, doublerSettings(1, 9, 35));
    e.applySettings(doublerSettings(4, 9, 35), true);
    std::vector<float> el(std::size_t(0.03 * kRate), 0.0f), er = el;
    run(e, el, er, 32);
    // A one-pole glide covers 1 - 1/e = 0.632 of its way in one time constant. After 1440 frames
    // the gain should be near 0.63 * 0.575 = 0.36.
    EXPECT_NEAR(e.voiceGain(3) / target, 0.63, 0.05) << "30 ms glide";
}

// ---------------------------------------------------------------------------------------------------
// Chorus

SuiteSettings chorusSettings(int mode, float mix, float depth = 35.0f, float delayMs = 12.0f, float feedback = 0.0f) {
    // The modulation rate is left at its default; a test that needs another one sets the row
    // itself.
    SuiteSettings s = SuiteSettings::defaults();
    s[Chorus::kRowOn] = 1.0f;
    s[Chorus::kRowMode] = float(mode);
    s[Chorus::kRowMix] = mix;
    s[Chorus::kRowDepth] = depth;
    s[Chorus::kRowDelay] = delayMs;
    s[Chorus::kRowFeedback] = feedback;
    return s;
}

TEST(Chorus, MixAndEffectsLevelSetTheDryPath) {
    const auto x = test::pinkNoise(24000, 0.3, 8);
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        {
            Chorus c;
            start(c, chorusSettings(mode, 0));
            auto l = x, r = x;
            run(c, l, r);
            // Bit-exact: at mix 0 the dry path may not even be rescaled.
            EXPECT_EQ(l, x);
            EXPECT_EQ(r, x);
        }
        {  // mix 100: an impulse is not heard at its own frame, only delayed
            Chorus c;
            // Full depth on a 2 ms delay brings the moving taps close to the write position, the
            // hardest case for keeping the impulse out of its own frame.
            start(c, chorusSettings(mode, 100, 100, 2));
            std::vector<float> l(4800, 0.0f);
            l[2400] = 1.0f;
            auto r = l;
            run(c, l, r);
            EXPECT_LT(std::fabs(l[2400]), 1e-6f);
            EXPECT_LT(std::fabs(r[2400]), 1e-6f);
            // The 2399 frames after the impulse must contain the delayed copy; otherwise a silent
            // output would pass the two checks above.
            EXPECT_GT(test::peakAbs(l.data() + 2401, 2399), 0.01);
        }
        for (float mix : {30.0f, 100.0f}) {  // effects level 0: the input whatever the mix, once settled
            Chorus c;
            start(c, chorusSettings(mode, mix));
            c.setEffectsLevel(0.0f);
            // 0.3 s of silence lets the level finish its glide, so the comparison that follows can
            // be exact.
            std::vector<float> sl(std::size_t(0.3 * kRate), 0.0f), sr = sl;
            run(c, sl, sr);
            auto l = x, r = x;
            run(c, l, r);
            EXPECT_EQ(l, x) << mix;
        }
    }
}

// The taps formed a stretch at a time give the frame-by-frame reads' bits: every character, feedback
// both ways, the shortest delay at full depth (its deepest reads fall inside the stretch, which then
// reads frame by frame) and a gliding delay, in odd blocks.
TEST(Chorus, RunReadsGiveTheFrameReadsBits) {
    std::vector<float> voice = test::speech("Bob bought a big blue pot of hot soup; she says so.", int(kRate));
    if (voice.empty()) voice = test::pinkNoise(std::size_t(kRate), 0.3, 5u);
    struct Case {
        float mode, delayMs, depth, feedback, rate;
    };
    for (const Case c : {Case{0, 12, 35, 0, 0.6f}, Case{1, 2, 100, 60, 3}, Case{2, 5, 100, -40, 8}, Case{3, 2.5f, 100, 70, 8},
                         Case{1, 40, 100, 30, 0.05f}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " delay " << c.delayMs << " fb " << c.feedback);
        SuiteSettings s = SuiteSettings::defaults();
        s[Chorus::kRowMode] = c.mode;
        s[Chorus::kRowDelay] = c.delayMs;
        s[Chorus::kRowDepth] = c.depth;
        s[Chorus::kRowFeedback] = c.feedback;
        s[Chorus::kRowRate] = c.rate;
        s[Chorus::kRowMix] = 50.0f;
        std::vector<float> out[2];
        // The first pass uses the stretch reads and fills out[0]; the second reads frame by frame
        // and fills out[1].
        for (const bool runs : {true, false}) {
            Chorus chorus;
            start(chorus, s);
            chorus.useRunReads(runs);
            std::vector<float> l = voice, r = voice;
            // The right channel is scaled by 0.5 to about 0.93 in a seven-frame pattern, so the
            // channels differ and a mix-up between them would show.
            for (std::size_t i = 0; i < r.size(); ++i) r[i] *= 0.5f + 0.5f * float(i % 7) / 7.0f;
            for (std::size_t pos = 0, b = 0; pos < l.size(); ++b) {
                // Blocks alternate between 61 and 97 frames, so stretches are cut at uneven
                // places.
                const int n = int(std::min<std::size_t>(b % 2 ? 97 : 61, l.size() - pos));
                // Twenty blocks in, at frame 1580, the delay target moves by 9 ms, which is 432
                // samples.
                if (b == 20) {
                    s[Chorus::kRowDelay] = c.delayMs + 9.0f;  // glides over the following stretches
                    chorus.applySettings(s, true);
                }
                chorus.process(qm::StereoBlock{l.data() + pos, r.data() + pos}, n);
                pos += std::size_t(n);
            }
            // The settings are shared by both passes, so the delay is put back before the second
            // one starts.
            s[Chorus::kRowDelay] = c.delayMs;
            out[runs ? 0 : 1] = l;
            // Right is appended to left so that one byte comparison covers both channels.
            out[runs ? 0 : 1].insert(out[runs ? 0 : 1].end(), r.begin(), r.end());
        }
        ASSERT_EQ(out[0].size(), out[1].size());
        EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0);
        // Two silent outputs would match as well, so there has to be some signal.
        EXPECT_GT(test::rms(out[0].data(), out[0].size()), 0.0);
    }
}

TEST(Chorus, VintageFeedbackStaysBounded) {
    for (float feedback : {70.0f, -70.0f}) {
        Chorus c;
        start(c, chorusSettings(Chorus::kVintage, 100, 100, 20, feedback));
        test::Rng rng(3);
        std::vector<float> l(4800), r(4800);
        float peak = 0.0f;
        for (int block = 0; block < 600; ++block) {  // 60 s of full-scale noise
            // Random full-scale signs with the right channel the inverse of the left: the channels
            // are as loud as they can be, and their mono sum is zero.
            for (std::size_t i = 0; i < l.size(); ++i) l[i] = rng.uniform() < 0.5f ? -1.0f : 1.0f, r[i] = -l[i];
            run(c, l, r);
            peak = std::max({peak, float(test::peakAbs(l.data(), l.size())), float(test::peakAbs(r.data(), r.size()))});
        }
        // Checks the feedback loop at the point where it enters the ring, while the peak below
        // checks what comes out.
        EXPECT_LE(c.largestRingInput(), 1.0f) << feedback;
        EXPECT_LT(peak, 4.0f) << feedback;
    }
}

TEST(Chorus, DimensionFeedbackRingsDown) {
    Chorus c;
    start(c, chorusSettings(Chorus::kDimension, 100, 35, 12, 70));
    auto l = test::pinkNoise(std::size_t(kRate), 0.5, 2), r = l;
    run(c, l, r);
    std::vector<float> sl(std::size_t(2 * kRate), 0.0f), sr = sl;
    run(c, sl, sr);
    // Only the last 100 ms of the two silent seconds are measured, after the feedback has had time
    // to die away.
    const std::size_t tail = std::size_t(0.1 * kRate);
    // The small addend keeps the logarithm finite when the tail is exactly zero.
    EXPECT_LT(20.0 * std::log10(test::peakAbs(sl.data() + sl.size() - tail, tail) + 1e-30), -100.0);
}

TEST(Chorus, DelayJumpGlidesAtHalfASamplePerFrame) {
    Chorus c;
    // Mix 100 and depth 0 leave just the delayed signal without modulation, so any step in the
    // output comes from the delay change.
    start(c, chorusSettings(Chorus::kClassic, 100, 0, 2));
    auto x = test::sine(500.0, kRate, 4800, 0.5);
    auto l = x, r = x;
    run(c, l, r, 32);
    c.applySettings(chorusSettings(Chorus::kClassic, 100, 0, 40), true);
    float previous = c.baseDelay();
    // A 500 Hz sine at 0.5 moves by at most 0.033 per frame; read at up to 1.5 times its speed, 0.05.
    const auto tone = test::sine(500.0, kRate, 4800 + 200 * 32, 0.5);
    // Carried over from the earlier run so that the join between the two settings is checked for a
    // click too.
    float last = l.back();
    for (int block = 0; block < 200; ++block) {
        // The tone is read on from frame 4800, where the first run ended, so the input has no
        // phase jump of its own.
        std::vector<float> bl(tone.begin() + 4800 + 32 * block, tone.begin() + 4800 + 32 * (block + 1)), br = bl;
        c.process(qm::StereoBlock{bl.data(), br.data()}, 32);
        // Half a sample per frame over 32 frames is 16. The way from 2 to 40 ms is 1824 samples,
        // or 114 blocks, so the glide has room to finish within the 200.
        EXPECT_LE(c.baseDelay() - previous, 16.0f + 1e-3f);
        previous = c.baseDelay();
        for (float v : bl) {
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_LT(std::fabs(v - last), 0.06f) << "click in block " << block;
            last = v;
        }
    }
    EXPECT_GT(previous, 40.0f) << "the delay moves";
}

TEST(Chorus, CharacterChangeFadesOutAndInWhileRunningAndAppliesAtOnceWhileOff) {
    Chorus c;
    start(c, chorusSettings(Chorus::kClassic, 50));
    c.applySettings(chorusSettings(Chorus::kEnsemble, 50), true);
    std::vector<float> l(32, 0.1f), r = l;
    int framesToSwitch = 0;
    // The frame limit of 100 ms ends the loop if the switch never comes, and the timing check then
    // fails.
    while (c.character() != Chorus::kEnsemble && framesToSwitch < 4800) {
        c.process(qm::StereoBlock{l.data(), r.data()}, 32);
        framesToSwitch += 32;
    }
    // 8 ms is 384 frames, or 12 blocks. The tolerance of 48 frames allows for one block more or
    // less.
    EXPECT_NEAR(framesToSwitch / kRate, 0.008, 0.001);
    // The character must change while its gain is exactly zero, so the switch itself is not heard.
    EXPECT_EQ(c.characterGain(), 0.0f);
    int framesBack = 0;
    while (c.characterGain() < 1.0f && framesBack < 4800) {
        c.process(qm::StereoBlock{l.data(), r.data()}, 32);
        framesBack += 32;
    }
    EXPECT_NEAR(framesBack / kRate, 0.008, 0.001);

    Chorus off;
    // prepare() is called without start(), because start() would apply the settings as switched
    // on.
    off.prepare(kRate);
    off.applySettings(chorusSettings(Chorus::kVintage, 50), false);
    EXPECT_EQ(off.character(), Chorus::kVintage);
    EXPECT_EQ(off.characterGain(), 1.0f);
}

// ---------------------------------------------------------------------------------------------------
// Widener

SuiteSettings widenerSettings(float detune, float delayMs, float offsetMs, float width, bool monoSafe) {
    SuiteSettings s = SuiteSettings::defaults();
    s[Widener::kRowOn] = 1.0f;
    s[Widener::kRowDetune] = detune;
    s[Widener::kRowDelay] = delayMs;
    s[Widener::kRowOffset] = offsetMs;
    s[Widener::kRowWidth] = width;
    s[Widener::kRowMono] = monoSafe ? 1.0f : 0.0f;
    s[Widener::kRowMix] = 100.0f;
    return s;
}

TEST(Widener, MonoSafeKeepsTheMonoSum) {
    // The cases include width 0, no detune and no offset, since the sum has to hold at the ends of
    // the settings as well.
    const struct {
        float detune, delay, offset, width;
    } cases[] = {{9, 12, 6, 100}, {25, 40, 20, 0}, {0, 5, 0, 50}, {3, 20, 11, 70}};
    // Two different noises, so the channels have no relation that could make the sum come out
    // right by chance.
    const auto x = test::pinkNoise(24000, 0.3, 12), y = test::pinkNoise(24000, 0.3, 13);
    for (const auto& k : cases) {
        Widener w;
        start(w, widenerSettings(k.detune, k.delay, k.offset, k.width, true));
        auto l = x, r = y;
        run(w, l, r);
        // The sum survives only if what is added to one channel is taken from the other. It is
        // formed in double so that its own rounding does not use up the tolerance.
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_NEAR(double(l[i]) + r[i], double(x[i]) + y[i], 1e-6) << k.detune << " " << k.delay << " frame " << i;
    }
}

TEST(Widener, NoDetuneNoOffsetAddsADelayedCentre) {
    Widener w;
    start(w, widenerSettings(0, 12, 0, 60, false));
    const auto x = test::whiteNoise(24000, 0.3, 14);
    auto l = x, r = x;
    run(w, l, r);
    const auto wl = minus(l, x), wr = minus(r, x);
    EXPECT_TRUE(test::sameOrFusedClose(wl, wr));
    const int expected = int(0.012 * kRate);
    // 12 ms is 576 samples. Correlating with the band-limited input rather than x cancels the
    // filters' own delay, so the lag can be required exactly.
    EXPECT_EQ(strongestLag(bandLimited(x, 200.0f, 14000.0f), wl, expected - 40, expected + 40), expected);
}

TEST(Widener, MonoSafeFadesWhileRunningAndAppliesAtOnceWhileOff) {
    Widener w;
    start(w, widenerSettings(9, 12, 6, 100, false));
    EXPECT_EQ(w.monoSafeBlend(), 0.0f);
    w.applySettings(widenerSettings(9, 12, 6, 100, true), true);
    std::vector<float> l(32, 0.1f), r = l;
    int frames = 0;
    while (w.monoSafeBlend() < 1.0f && frames < 4800) {
        w.process(qm::StereoBlock{l.data(), r.data()}, 32);
        frames += 32;
    }
    // 10 ms is 480 frames, or 15 blocks of 32, again with room for one block either way.
    EXPECT_NEAR(frames / kRate, 0.010, 0.001);

    // With the module off there is nothing to hear, so the blend must jump to its new value
    // without a block being processed.
    w.applySettings(widenerSettings(9, 12, 6, 100, false), false);
    EXPECT_EQ(w.monoSafeBlend(), 0.0f);
}

TEST(Widener, DelayJumpGlidesAtHalfASamplePerFrame) {
    Widener w;
    start(w, widenerSettings(9, 5, 0, 100, false));
    std::vector<float> l(32), r(32);
    // One silent block runs at the 5 ms setting before the delay is changed.
    w.process(qm::StereoBlock{l.data(), r.data()}, 32);
    w.applySettings(widenerSettings(9, 40, 0, 100, false), true);
    float previous = w.leftDelay();
    for (int block = 0; block < 200; ++block) {
        // The tone restarts with each block and 32 frames are not a whole cycle of 1 kHz, so the
        // input itself jumps. That is why this test checks for finite values and not for clicks.
        auto bl = test::sine(1000.0, kRate, 32, 0.5), br = bl;
        w.process(qm::StereoBlock{bl.data(), br.data()}, 32);
        // The same limit as for the chorus: 32 frames at half a sample each.
        EXPECT_LE(w.leftDelay() - previous, 16.0f + 1e-3f);
        previous = w.leftDelay();
        for (float v : bl) ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_GT(previous, 40.0f);
}

// ---------------------------------------------------------------------------------------------------
// Shared checks: ramps settled (a fade's per-block weights differ by rounding between splits); no
// drift or depth, since drift and LFOs run on through a reset by design.

template <class Module>
void sharedChecks(const SuiteSettings& settings, int granule) {
    test::ModuleHooks<Module> hooks;
    // The settings are captured by value, so the hook keeps its own copy and starts the module
    // afresh with the fade at 1.
    hooks.prepare = [settings](Module& m) { start(m, settings); };
    hooks.process = [](Module& m, float* const* ch, int n) { m.process(qm::StereoBlock{ch[0], ch[1]}, n); };
    hooks.clear = [](Module& m) { m.reset(); };
    hooks.switchOff = [](Module& m) {
        m.applySettings(SuiteSettings::defaults(), false);
        std::vector<float> l(2048), r(2048);
        // Runs after the switch-off was applied, and its output is thrown away.
        m.process(qm::StereoBlock{l.data(), r.data()}, 2048);  // the fade ends
    };
    hooks.maxBlock = 256;
    hooks.blockGranule = granule;
    test::runModuleChecks(hooks, test::moduleInput(2, kRate, 21, 12000));
}

TEST(ModulationEffects, PassTheSharedModuleChecks) {
    {
        SCOPED_TRACE("doubler");
        // Variation is 0 here to keep the drift out, and the granule is 1, while the chorus and
        // widener below use 32.
        sharedChecks<Doubler>(doublerSettings(4, 9, 0), 1);
    }
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(testing::Message() << "chorus " << mode);
        // Depth 0 holds the taps still, but feedback of 50 stays on, so the ring's contents still
        // matter to the checks.
        sharedChecks<Chorus>(chorusSettings(mode, 60, 0, 12, 50), 32);
    }
    {
        SCOPED_TRACE("widener");
        sharedChecks<Widener>(widenerSettings(9, 12, 6, 70, false), 32);
    }
}

TEST(ModulationEffects, AliasedBlockGetsTheLeftOfTwoEqualChannels) {
    // Each pair below is two objects with equal settings, because running one object twice would
    // carry its delay lines and phases into the second run.
    const auto x = test::pinkNoise(6000, 0.3, 30);
    auto check = [&](auto& stereo, auto& mono) {
        // l and r feed the stereo object, while m is the single buffer that serves as both
        // channels of the other one.
        auto l = x, r = x, m = x;
        run(stereo, l, r);
        for (std::size_t pos = 0; pos < m.size(); pos += 256)
            mono.process(qm::StereoBlock{m.data() + pos, m.data() + pos}, int(std::min<std::size_t>(256, m.size() - pos)));
        // With both pointers on one buffer, a right result written after the left would replace
        // it. The buffer must end up equal to the left channel of the separate run, bit for bit.
        EXPECT_EQ(l, m);
    };
    Doubler d1, d2;
    start(d1, doublerSettings(3, 9, 35));
    start(d2, doublerSettings(3, 9, 35));
    check(d1, d2);
    Chorus c1, c2;
    start(c1, chorusSettings(Chorus::kEnsemble, 50));
    start(c2, chorusSettings(Chorus::kEnsemble, 50));
    check(c1, c2);
    Widener w1, w2;
    start(w1, widenerSettings(9, 12, 6, 100, false));
    start(w2, widenerSettings(9, 12, 6, 100, false));
    check(w1, w2);
}

}  // namespace
