// The spectral stage: its frame geometry and one-frame delay, noise learning and reduction on noisy
// speech, room-tail reduction on reverberant speech, the breath dip with its hold and release,
// resonance smoothing on harmonic series, the de-click on clicks in quiet noise, the listen signals,
// hostile settings and input, and the stage inside the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#ifdef FENO_HAVE_EBUR128
#include <ebur128.h>
#endif

#include "engine/ChainEngine.h"
#include "EngineDriver.h"
#include "engine/RealFft.h"
#include "engine/SpectralCleanup.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/AllocCounter.h"
#include "support/ModuleChecks.h"
#include "support/Signals.h"

namespace {

namespace cs = qm::cs;
using qm::ChainSettings;
using qm::SpectralCleanup;
using Audio = test::Audio;

using test::kRate;
constexpr int kN = 2048;
constexpr int kHop = 512;

ChainSettings stageBlock() {
    ChainSettings s;
    ChainSettings::setDefaults(s);
    s[cs::kValid] = 1.0f;
    s[cs::kSpectralOn] = 1.0f;
    return s;
}

struct Amounts {
    float noise = 0.0f, room = 0.0f, breath = 0.0f, resonance = 0.0f;
};

// A stage as its owner sets it up: the copy and the amounts first, then prepare (which resets and
// updates).
std::unique_ptr<SpectralCleanup> makeStage(int channels, const ChainSettings& s, Amounts a, double rate = kRate) {
    auto st = std::make_unique<SpectralCleanup>();
    st->settings = s;
    st->enabled = 1;
    st->onSwitch = 1;
    st->noiseAmount = a.noise;
    st->roomAmount = a.room;
    st->breathAmount = a.breath;
    st->resonanceAmount = a.resonance;
    st->prepare(channels, rate);
    return st;
}

Audio run(SpectralCleanup& st, Audio a, int block = 256) {
    const std::size_t frames = a[0].size();
    std::vector<float*> ptr(a.size());
    for (std::size_t pos = 0; pos < frames; pos += static_cast<std::size_t>(block)) {
        for (std::size_t c = 0; c < a.size(); ++c) ptr[c] = a[c].data() + pos;
        st.process(ptr.data(), static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), frames - pos)));
    }
    return a;
}

// Mono through the stage with N zeros appended; returns the output aligned with the input.
std::vector<float> runAligned(SpectralCleanup& st, std::vector<float> x, int block = 256) {
    const std::size_t frames = x.size();
    x.resize(frames + kN, 0.0f);
    Audio out = run(st, {std::move(x)}, block);
    return std::vector<float>(out[0].begin() + kN, out[0].end());
}

double rmsDb(const std::vector<float>& x, std::size_t from, std::size_t to) {
    return 20.0 * std::log10(std::max(test::rms(x.data() + from, to - from), 1e-30));
}

void append(std::vector<float>& to, const std::vector<float>& what) { to.insert(to.end(), what.begin(), what.end()); }

std::vector<float> scaledToDb(std::vector<float> x, double rmsDbWanted) {
    const double g = std::pow(10.0, rmsDbWanted / 20.0) / test::rms(x.data(), x.size());
    for (float& v : x) v = static_cast<float>(v * g);
    return x;
}

// Pink noise above 100 Hz (two high-pass sections): breath-like, without the generator's sub-sonic
// drift, which would sit in bin 0 (never cut) and make frame levels wander.
std::vector<float> breathNoise(std::size_t frames, double rmsDbWanted, std::uint32_t seed) {
    auto x = test::pinkNoise(frames, 1.0, seed);
    const qm::BiquadCoeffs hp = qm::designCookbookBiquad(4, kRate, 100.0, 0.7071, 0.0);
    qm::BiquadState a, b;
    for (float& v : x) v = b.process(hp, a.process(hp, v));
    return scaledToDb(std::move(x), rmsDbWanted);
}

// A voiced-like tone: 200 Hz with ten harmonics falling 3 dB each.
std::vector<float> harmonicTone(std::size_t frames, double rmsDbWanted) {
    std::vector<float> x(frames, 0.0f);
    for (int h = 1; h <= 10; ++h) {
        const auto s = test::sine(200.0 * h, kRate, frames, std::pow(10.0, -3.0 * (h - 1) / 20.0), 0.3 * h);
        for (std::size_t i = 0; i < frames; ++i) x[i] += s[i];
    }
    return scaledToDb(std::move(x), rmsDbWanted);
}

// Two spoken phrases with pauses (0.6 s before, 0.8 s between, 0.6 s after); the phrases' sample
// ranges, trimmed to where the voice is above -50 dB of its peak.
struct Speech {
    std::vector<float> x;
    std::vector<std::pair<std::size_t, std::size_t>> phrases;
};

Speech speechWithPauses() {
    Speech s;
    const auto a = test::speech("The river runs quietly past the old mill at night.", 48000);
    const auto b = test::speech("Every morning she sings a little song for the birds.", 48000);
    if (a.empty() || b.empty()) return s;
    auto addPhrase = [&s](const std::vector<float>& p) {
        const double peak = test::peakAbs(p.data(), p.size());
        std::size_t first = 0, last = p.size();
        while (first < p.size() && std::fabs(p[first]) < peak * 3.2e-3) ++first;
        while (last > first && std::fabs(p[last - 1]) < peak * 3.2e-3) --last;
        s.phrases.emplace_back(s.x.size() + first, s.x.size() + last);
        append(s.x, p);
    };
    append(s.x, test::silence(28800));
    addPhrase(a);
    append(s.x, test::silence(38400));
    addPhrase(b);
    append(s.x, test::silence(28800));
    return s;
}

#ifdef FENO_HAVE_EBUR128
// The largest short-term loudness (3 s window, read every 100 ms) among windows ending in [from, to).
double maxShortTermLufs(const std::vector<float>& x, std::size_t from, std::size_t to) {
    ebur128_state* st = ebur128_init(1, 48000, EBUR128_MODE_S);
    double best = -1000.0;
    constexpr std::size_t kStep = 4800;
    for (std::size_t pos = 0; pos + kStep <= x.size(); pos += kStep) {
        ebur128_add_frames_float(st, x.data() + pos, kStep);
        double lufs = 0.0;
        if (pos + kStep > from && pos + kStep <= to + kStep && ebur128_loudness_shortterm(st, &lufs) == EBUR128_SUCCESS)
            best = std::max(best, lufs);
    }
    ebur128_destroy(&st);
    return best;
}
#endif

// --- geometry and delay ---------------------------------------------------------------------------

TEST(SpectralCleanupFrame, SizeFollowsTheRate) {
    struct Case {
        double rate;
        int n;
    };
    for (const Case c : {Case{44100.0, 2048}, Case{48000.0, 2048}, Case{50000.0, 2048}, Case{50001.0, 4096},
                         Case{96000.0, 4096}, Case{100000.0, 4096}, Case{192000.0, 8192}}) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate);
        SpectralCleanup st;
        st.prepare(1, c.rate);
        EXPECT_EQ(st.fftSize(), c.n);
        EXPECT_EQ(st.latency(), c.n);
        EXPECT_EQ(st.hop(), c.n / 4);
        EXPECT_EQ(st.bins(), c.n / 2 + 1);
        EXPECT_EQ(st.fft().size(), c.n);
        EXPECT_NEAR(st.windowEnergy(), c.n / 2.0, 1e-9 * c.n);
        // Every point band lies inside the spectrum, bin 0 excluded; the 1 kHz point holds 1 kHz.
        for (int i = 0; i < SpectralCleanup::kPoints; ++i) {
            EXPECT_GE(st.pointLowBin(i), 1);
            EXPECT_LE(st.pointLowBin(i), st.pointHighBin(i));
            EXPECT_LT(st.pointHighBin(i), st.bins());
        }
        const int k1000 = static_cast<int>(std::lround(1000.0 / st.binWidthHz()));
        const int p1000 = 26;  // 50 * 2^(26/6) = 1008 Hz
        EXPECT_LE(st.pointLowBin(p1000), k1000);
        EXPECT_GE(st.pointHighBin(p1000), k1000);
    }
}

// Every depth 0 (the stage runs although it has nothing to do): the input comes out N samples later,
// within the transform's rounding, for one and two channels and any block split; after a reset the
// first N samples are silence.
TEST(SpectralCleanupFrame, EveryDepthZeroIsADelayOfOneFrame) {
    for (const int channels : {1, 2}) {
        for (const int block : {1, 64, 256, 700}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, blocks of " << block);
            auto st = makeStage(channels, stageBlock(), {1.0f, 1.0f, 1.0f});
            EXPECT_FALSE(st->active());
            Audio in;
            for (int c = 0; c < channels; ++c) {
                auto x = test::whiteNoise(12000, 0.4, 5u + static_cast<std::uint32_t>(c));
                x[static_cast<std::size_t>(3000 + 7 * c)] = c == 0 ? 1.0f : -1.0f;
                in.push_back(std::move(x));
            }
            run(*st, in, block);  // state from before the reset
            st->reset();
            const Audio out = run(*st, in, block);
            for (int c = 0; c < channels; ++c) {
                double worst = 0.0;
                for (std::size_t i = 0; i < in[c].size(); ++i) {
                    const double want = i >= kN ? in[c][i - kN] : 0.0;
                    worst = std::max(worst, std::fabs(out[c][i] - want));
                }
                EXPECT_LE(worst, 1e-6) << "channel " << c;
            }
        }
    }
}

// --- noise ----------------------------------------------------------------------------------------

// Speech with pauses over white noise at -60 dBFS, silence floor -55 dB, depth 12 dB: once the
// first 20 silent frames have taught the profile, the pauses drop by the depth and the phrases keep
// their loudness.
TEST(SpectralCleanupNoise, PausesDropByTheDepthAndSpeechKeepsItsLoudness) {
    const Speech sp = speechWithPauses();
    if (sp.x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    // The noise runs on for one more frame, so every input sample comes out and the last frames
    // learn noise, not the silence after it.
    const auto noise = scaledToDb(test::whiteNoise(sp.x.size() + kN, 1.0, 77u), -60.0);
    std::vector<float> in = sp.x;
    in.resize(noise.size(), 0.0f);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] += noise[i];

    ChainSettings s = stageBlock();
    s[cs::kQuietLevelDb] = -55.0f;
    s[cs::kNoiseDepthDb] = 12.0f;
    auto st = makeStage(1, s, {1.0f, 0.0f, 0.0f});
    std::vector<float> out = run(*st, {in})[0];
    out.erase(out.begin(), out.begin() + kN);
    in.resize(out.size());

    // Pauses: a frame's width clear of the voice, and after the 20 fast-learning frames.
    std::vector<std::pair<std::size_t, std::size_t>> pauses;
    std::size_t from = 21 * kHop;
    for (const auto& [a, b] : sp.phrases) {
        pauses.emplace_back(from, a - kN - kHop);
        from = b + kN + kHop;
    }
    pauses.emplace_back(from, in.size());
    for (const auto& [a, b] : pauses) {
        ASSERT_GT(b, a + 4 * kHop);
        EXPECT_NEAR(rmsDb(out, a, b) - rmsDb(in, a, b), -12.0, 0.5) << "pause " << a << ".." << b;
    }
#ifdef FENO_HAVE_EBUR128
    for (const auto& [a, b] : sp.phrases)
        EXPECT_NEAR(maxShortTermLufs(out, a, b), maxShortTermLufs(in, a, b), 1.0) << "phrase " << a << ".." << b;
#endif
    EXPECT_GE(st->readouts[1], 11.9f);

    // An update once learning has started keeps the learned profile, even with a stored curve now.
    const std::vector<float> learned(st->noiseProfile(), st->noiseProfile() + st->bins());
    st->settings[cs::kNoiseCurveOn] = 1.0f;
    for (int i = 0; i < SpectralCleanup::kPoints; ++i) st->settings[cs::kNoiseCurve + i] = 0.0f;
    st->update();
    EXPECT_TRUE(std::equal(learned.begin(), learned.end(), st->noiseProfile()));
    // The profile learned is the noise's: on average white noise at -60 dBFS through the window.
    double sum = 0.0;
    for (int k = 50; k < st->bins() - 50; ++k) sum += learned[static_cast<std::size_t>(k)];
    EXPECT_NEAR(10.0 * std::log10(sum / (st->bins() - 100) / (1e-6 * st->windowEnergy())), 0.0, 0.5);
}

// A stored profile (float 482) is the starting point, reloaded by an update until the first frame has
// been learned; learning moves it by 0.3 per silent frame for 20 frames, then by 0.08.
TEST(SpectralCleanupNoise, ProfileStartsFromTheStoredCurveAndLearnsFastThenSlowly) {
    ChainSettings s = stageBlock();
    s[cs::kQuietLevelDb] = -40.0f;
    s[cs::kNoiseDepthDb] = 10.0f;
    s[cs::kNoiseCurveOn] = 1.0f;
    for (int i = 0; i < SpectralCleanup::kPoints; ++i) s[cs::kNoiseCurve + i] = -40.0f;
    auto st = makeStage(1, s, {1.0f, 0.0f, 0.0f});
    const double E = st->windowEnergy();
    for (int k = 0; k < st->bins(); ++k) ASSERT_NEAR(st->noiseProfile()[k], E * 1e-4, E * 1e-10) << k;

    // Before any frame is learned an update follows the curve (here a slope from -50 to -30 dB).
    for (int i = 0; i < SpectralCleanup::kPoints; ++i) st->settings[cs::kNoiseCurve + i] = -50.0f + 20.0f * i / 51.0f;
    st->update();
    const int k1000 = 43;  // 1008 Hz at 23.4375 Hz per bin: point 26 exactly (6 log2(1007.8 / 50) = 26.0)
    const double p = 6.0 * std::log2(k1000 * st->binWidthHz() / 50.0);
    EXPECT_NEAR(10.0 * std::log10(st->noiseProfile()[k1000] / E), -50.0 + 20.0 * p / 51.0, 1e-3);
    EXPECT_NEAR(10.0 * std::log10(st->noiseProfile()[1] / E), -50.0, 1e-3);      // below 50 Hz: point 0
    EXPECT_NEAR(10.0 * std::log10(st->noiseProfile()[1024] / E), -30.0, 1e-3);   // above: point 51

    // A steady quiet tone (1500 Hz, 16 cycles per hop: every full frame alike) in silent frames. The
    // profile's steps at its bin shrink by 1 - c per frame: 0.7 while fast, then 0.92; the step into
    // the slow phase is 0.08 / 0.3 x 0.7.
    const auto tone = test::sine(1500.0, kRate, 40 * kHop, 1e-3);
    const int k = 64;  // 1500 Hz
    std::vector<double> profile;
    for (int f = 0; f < 40; ++f) {
        std::vector<float> hop(tone.begin() + f * kHop, tone.begin() + (f + 1) * kHop);
        run(*st, {hop}, kHop);
        profile.push_back(st->noiseProfile()[k]);
    }
    auto step = [&profile](int frame) { return profile[static_cast<std::size_t>(frame - 1)] - profile[static_cast<std::size_t>(frame - 2)]; };
    EXPECT_NEAR(step(12) / step(11), 0.7, 0.01);
    EXPECT_NEAR(step(20) / step(19), 0.7, 0.01);
    EXPECT_NEAR(step(21) / step(20), 0.08 / 0.3 * 0.7, 0.01);
    EXPECT_NEAR(step(30) / step(29), 0.92, 0.01);

    // Learned now: a changed curve no longer reloads it.
    const float before = st->noiseProfile()[k];
    for (int i = 0; i < SpectralCleanup::kPoints; ++i) st->settings[cs::kNoiseCurve + i] = 0.0f;
    st->update();
    EXPECT_EQ(st->noiseProfile()[k], before);
    st->reset();  // and a reset starts from the curve again
    EXPECT_NEAR(st->noiseProfile()[k], E, E * 1e-6);
}

// A frame at the silence floor - 3 dB or lower gets the floor gain in every bin but 0; one at the
// floor + 3 dB or above is not pulled. The noise's frame levels wander a little, so the cases keep
// 1 dB clear of those edges.
TEST(SpectralCleanupNoise, QuietFramesArePulledToTheFloorGain) {
    struct Case {
        double levelDb;
        bool pulled;
    };
    for (const Case c : {Case{-54.0, true}, Case{-60.0, true}, Case{-46.0, false}, Case{-40.0, false}}) {
        SCOPED_TRACE(testing::Message() << "level " << c.levelDb);
        ChainSettings s = stageBlock();
        s[cs::kQuietLevelDb] = -50.0f;
        s[cs::kNoiseDepthDb] = 15.0f;
        s[cs::kNoiseCurveOn] = 1.0f;
        for (int i = 0; i < SpectralCleanup::kPoints; ++i) s[cs::kNoiseCurve + i] = -120.0f;  // far below: gains 1
        auto st = makeStage(1, s, {1.0f, 0.0f, 0.0f});
        // A loud first frame: the half-empty frames at the start must not teach the profile.
        std::vector<float> x = breathNoise(4 * kHop, -30.0, 8u);
        append(x, breathNoise(36 * kHop, c.levelDb, 9u));
        const auto out = runAligned(*st, x);
        // Output that only full frames of the quiet noise made (the zeros after it would pull).
        const double dropDb = rmsDb(out, 8 * kHop, 34 * kHop) - rmsDb(x, 8 * kHop, 34 * kHop);
        if (c.pulled) {
            EXPECT_NEAR(dropDb, -15.0, 0.3);
        } else {
            EXPECT_NEAR(dropDb, 0.0, 0.05);
        }
    }
}

// --- room -----------------------------------------------------------------------------------------

// y = x convolved with h, by one large transform.
std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
    int n = 2;
    while (static_cast<std::size_t>(n) < x.size() + h.size()) n *= 2;
    qm::RealFft fft;
    fft.setup(n);
    const std::size_t bins = static_cast<std::size_t>(n / 2 + 1);
    std::vector<float> a(static_cast<std::size_t>(n), 0.0f), b = a, are(bins), aim(bins), bre(bins), bim(bins);
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(h.begin(), h.end(), b.begin());
    fft.forward(a.data(), are.data(), aim.data());
    fft.forward(b.data(), bre.data(), bim.data());
    for (std::size_t k = 0; k < bins; ++k) {
        const double re = double(are[k]) * bre[k] - double(aim[k]) * bim[k];
        const double im = double(are[k]) * bim[k] + double(aim[k]) * bre[k];
        are[k] = static_cast<float>(re);
        aim[k] = static_cast<float>(im);
    }
    fft.inverse(are.data(), aim.data(), a.data());
    a.resize(x.size() + h.size() - 1);
    return a;
}

// Speech in a room of T60 0.5 s (direct sound plus an exponentially decaying noise tail 6 dB under
// it): room depth 10 dB, weight 0.3, decay 0.5 s cuts the tail 100-300 ms after each phrase by 3 dB
// or more against room depth 0 (about 8 dB here), and the phrases keep their loudness within 1.5 dB.
// The estimator counts 0.3 of a steady partial's own power 50 ms back as room, so the long, steady
// vowels of synthetic speech lose about 1.1-1.3 dB even without any room (the reverb itself is 1 dB
// of the phrases' energy).
TEST(SpectralCleanupRoom, TailAfterEachPhraseDropsAndPhrasesKeepTheirLoudness) {
    const Speech sp = speechWithPauses();
    if (sp.x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    auto h = test::whiteNoise(36000, 1.0, 31u);
    double tailEnergy = 0.0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        h[i] *= static_cast<float>(std::exp(-6.9078 * double(i) / (0.5 * kRate)));
        tailEnergy += double(h[i]) * h[i];
    }
    for (float& v : h) v = static_cast<float>(v * 0.5 / std::sqrt(tailEnergy));  // tail 6 dB under the direct sound
    h[0] = 1.0f;
    std::vector<float> in = convolve(sp.x, h);
    in.resize(sp.x.size());

    ChainSettings s = stageBlock();
    s[cs::kRoomDepthDb] = 10.0f;
    s[cs::kRoomRatio] = 0.3f;
    s[cs::kRoomDecayS] = 0.5f;
    auto st = makeStage(1, s, {0.0f, 1.0f, 0.0f});
    ASSERT_TRUE(st->active());
    const auto out = runAligned(*st, in);
    s[cs::kRoomDepthDb] = 0.0f;
    auto plain = makeStage(1, s, {0.0f, 1.0f, 0.0f});
    const auto ref = runAligned(*plain, in);

    for (const auto& [a, b] : sp.phrases) {
        const std::size_t t0 = b + 4800, t1 = b + 14400;
        EXPECT_LE(rmsDb(out, t0, t1) - rmsDb(ref, t0, t1), -3.0) << "tail after " << b;
#ifdef FENO_HAVE_EBUR128
        EXPECT_NEAR(maxShortTermLufs(out, a, b), maxShortTermLufs(ref, a, b), 1.5) << "phrase " << a << ".." << b;
#endif
    }
    EXPECT_GT(st->readouts[1], 9.9f);
}

// --- breath ---------------------------------------------------------------------------------------

// A voiced tone (0.5 s), a pause, a 150 ms burst at hop boundaries, and a long pause. Frame j (from
// 1) covers input [j hop - N, j hop).
struct BreathScene {
    std::vector<float> x;
    std::size_t burstStart = 0, burstEnd = 0;
    int firstBurstFrame() const { return static_cast<int>(burstStart) / kHop + 1; }
    int lastBurstFrame() const { return static_cast<int>(burstEnd + kN) / kHop - 1; }
};

BreathScene breathScene(bool pink, double burstDb, std::uint32_t seed = 3u) {
    BreathScene b;
    b.x = harmonicTone(47 * kHop, -20.0);
    append(b.x, test::silence(29 * kHop));
    b.burstStart = b.x.size();
    const std::size_t len = 14 * kHop;  // 149 ms
    append(b.x, pink ? breathNoise(len, burstDb, seed) : scaledToDb(test::whiteNoise(len, 1.0, seed), burstDb));
    b.burstEnd = b.x.size();
    append(b.x, test::silence(60 * kHop));
    return b;
}

ChainSettings breathBlock() {
    ChainSettings s = stageBlock();
    s[cs::kBreathDepthDb] = 10.0f;  // silence floor -70, voice level -40, flatness 0.2: the defaults
    return s;
}

// Noise (12 dB), room (10 dB, weight 0.3, 0.5 s) and breath (10 dB) reduction together; with
// allReductionsBlock (defined with the resonance fixtures) also resonance and de-click.
ChainSettings everyReductionBlock(float quietLevelDb) {
    ChainSettings s = breathBlock();
    s[cs::kNoiseDepthDb] = 12.0f;
    s[cs::kQuietLevelDb] = quietLevelDb;
    s[cs::kRoomDepthDb] = 10.0f;
    s[cs::kRoomRatio] = 0.3f;
    s[cs::kRoomDecayS] = 0.5f;
    return s;
}

struct FrameTrace {
    std::vector<float> cutDb;   // read-out 3 after each frame
    std::vector<int> flag;
    std::vector<float> out;     // aligned
};

// Runs hop by hop, so each block ends with exactly one frame: its read-outs are that frame's.
FrameTrace traceFrames(SpectralCleanup& st, std::vector<float> x) {
    FrameTrace t;
    const std::size_t frames = x.size();
    x.resize(frames + kN, 0.0f);
    for (std::size_t pos = 0; pos + kHop <= x.size(); pos += kHop) {
        float* ch[1] = {x.data() + pos};
        st.process(ch, kHop);
        t.cutDb.push_back(st.readouts[2]);
        t.flag.push_back(st.flag);
        st.clearReadouts();
    }
    t.out.assign(x.begin() + kN, x.begin() + kN + static_cast<std::ptrdiff_t>(frames));
    return t;
}

// A pink burst in a pause, between the silence floor + 3 dB and the voice level, flatter than the
// threshold: cut by the depth, held one more frame after it, released with 60 ms. The pause follows a
// voiced tone, so its frames count up from a voice frame before the burst may count as a breath.
TEST(SpectralCleanupBreath, BurstInAPauseIsCutHeldOneFrameAndReleasedWith60Ms) {
    const BreathScene b = breathScene(true, -50.0);
    auto st = makeStage(1, breathBlock(), {0.0f, 0.0f, 1.0f});
    const FrameTrace t = traceFrames(*st, b.x);
    const int j0 = b.firstBurstFrame(), j1 = b.lastBurstFrame();
    auto cut = [&t](int frame) { return t.cutDb[static_cast<std::size_t>(frame - 1)]; };
    auto flagOf = [&t](int frame) { return t.flag[static_cast<std::size_t>(frame - 1)]; };

    for (int j = 1; j < j0; ++j) {
        ASSERT_EQ(cut(j), 0.0f) << "frame " << j;
        ASSERT_EQ(flagOf(j), 0) << "frame " << j;
    }
    for (int j = j0; j <= j1 + 1; ++j) {  // the burst's frames and one held frame
        EXPECT_NEAR(cut(j), 10.0f, 1e-3f) << "frame " << j;
        EXPECT_EQ(flagOf(j), 1) << "frame " << j;
    }
    const double hopS = kHop / kRate;
    for (int j = j1 + 2; j <= j1 + 8; ++j) {
        EXPECT_EQ(flagOf(j), 0) << "frame " << j;
        const double before = 1.0 - std::pow(10.0, -cut(j - 1) / 20.0), now = 1.0 - std::pow(10.0, -cut(j) / 20.0);
        EXPECT_NEAR(-hopS / std::log(now / before), 0.060, 0.006) << "release time constant at frame " << j;
    }
    EXPECT_NEAR(rmsDb(t.out, b.burstStart, b.burstEnd) - rmsDb(b.x, b.burstStart, b.burstEnd), -10.0, 0.5);
    EXPECT_NEAR(rmsDb(t.out, 0, 47 * kHop) - rmsDb(b.x, 0, 47 * kHop), 0.0, 0.01) << "the voice is not touched";
}

// Not breaths: a burst at voice level (voice), white noise (sibilant), or below the floor + 3 dB.
TEST(SpectralCleanupBreath, VoiceSibilantOrTooQuietBurstsAreNotCut) {
    struct Case {
        const char* name;
        bool pink;
        double levelDb;
    };
    for (const Case c : {Case{"voice level", true, -33.0}, Case{"white", false, -50.0}, Case{"too quiet", true, -68.5}}) {
        SCOPED_TRACE(c.name);
        const BreathScene b = breathScene(c.pink, c.levelDb);
        auto st = makeStage(1, breathBlock(), {0.0f, 0.0f, 1.0f});
        const FrameTrace t = traceFrames(*st, b.x);
        EXPECT_EQ(*std::max_element(t.cutDb.begin(), t.cutDb.end()), 0.0f);
        EXPECT_EQ(*std::max_element(t.flag.begin(), t.flag.end()), 0);
        EXPECT_NEAR(rmsDb(t.out, b.burstStart, b.burstEnd) - rmsDb(b.x, b.burstStart, b.burstEnd), 0.0, 0.01);
    }
}


// --- resonance ------------------------------------------------------------------------------------

constexpr double kF0 = 250.0;
constexpr int kHarmonics = 16;  // up to 4 kHz: no sibilant share

// A steady 250 Hz series, every harmonic at 0.02 but the loud ones (+loudDb each).
std::vector<float> harmonicSeries(std::size_t frames, std::vector<int> loud, double loudDb = 10.0) {
    std::vector<float> x(frames, 0.0f);
    for (int h = 1; h <= kHarmonics; ++h) {
        const bool isLoud = std::find(loud.begin(), loud.end(), h) != loud.end();
        const auto s = test::sine(kF0 * h, kRate, frames, 0.02 * (isLoud ? std::pow(10.0, loudDb / 20.0) : 1.0), 0.7 * h);
        for (std::size_t i = 0; i < frames; ++i) x[i] += s[i];
    }
    return x;
}

// Point i of the 52-point curves lies at 50 * 2^(i/6) Hz: point 34 is 2520 Hz, 37 is 3592 Hz.
ChainSettings resonanceBlock(std::vector<int> mapPoints) {
    ChainSettings s = stageBlock();
    s[cs::kSpectralPitchHz] = static_cast<float>(kF0);
    s[cs::kResonanceDepthDb] = 6.0f;
    s[cs::kSpectralStyleValue] = 2.0f;  // the peak's excess at which cutting starts
    s[cs::kSpectralLowEdgeHz] = 1000.0f;
    s[cs::kSpectralHighEdgeHz] = 5000.0f;
    s[cs::kResonanceMapOn] = 1.0f;
    s[cs::kResonanceThresholdDb] = 3.0f;
    for (int i : mapPoints) s[cs::kResonanceMap + i] = 12.0f;
    return s;
}

// Level change (dB) of harmonic h between the input and the aligned output, over 50 whole periods
// of the fundamental once the stage has settled.
double harmonicChangeDb(const std::vector<float>& in, const std::vector<float>& out, int h) {
    constexpr std::size_t kFrom = 16 * kHop, kLength = 9600;
    return 20.0 * std::log10(std::abs(test::dftAt(out.data() + kFrom, kLength, kF0 * h, kRate)) /
                             std::abs(test::dftAt(in.data() + kFrom, kLength, kF0 * h, kRate)));
}

// A harmonic 10 dB above its neighbours is pulled down by about the depth where the map allows it;
// the harmonics beside it stay. No map at the peak, or the peak below 1.5 F0, means no cut; without
// a valid map the make-up still applies.
TEST(SpectralCleanupResonance, NarrowPeakIsCutOnlyWhereTheMapAllows) {
    struct Case {
        const char* name;
        int loud;
        std::vector<int> mapPoints;
        bool mapOn;
        float makeupDb;
        double loudMinDb, loudMaxDb;  // change of the loud harmonic
        double othersTolDb;           // every other harmonic: the make-up within this
    };
    const Case cases[] = {
        {"map over the peak", 10, {34}, true, 0.0f, -6.01, -4.0, 1.0},  // the depth, to the fast exponent's error
        {"map elsewhere", 10, {40}, true, 0.0f, -0.2, 0.2, 0.2},
        {"peak at the fundamental", 1, {13, 14}, true, 0.0f, -0.1, 0.1, 1.0},
        {"map flag off, 2 dB make-up", 10, {34}, false, 2.0f, 1.9, 2.1, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainSettings s = resonanceBlock(c.mapPoints);
        s[cs::kResonanceMapOn] = c.mapOn ? 1.0f : 0.0f;
        if (c.loud == 1) s[cs::kSpectralLowEdgeHz] = 100.0f;
        for (int i = 0; i < SpectralCleanup::kPoints; ++i) s[cs::kResonanceMakeup + i] = c.makeupDb;
        auto st = makeStage(1, s, {0.0f, 0.0f, 0.0f, 1.0f});
        const auto in = harmonicSeries(40 * kHop, {c.loud});
        const auto out = runAligned(*st, in);
        const double loud = harmonicChangeDb(in, out, c.loud);
        EXPECT_GE(loud, c.loudMinDb);
        EXPECT_LE(loud, c.loudMaxDb);
        for (int h = 1; h <= kHarmonics; ++h) {
            if (h == c.loud) continue;
            EXPECT_NEAR(harmonicChangeDb(in, out, h), c.makeupDb, c.othersTolDb) << "harmonic " << h;
        }
    }
}

// The accumulators hold, per point, the sum of the frames' mean smoothed cut over the point's bins:
// on the steady fixture their mean is the cut near 2.5 kHz and 0 an octave away.
TEST(SpectralCleanupResonance, AccumulatorsHoldTheMeanCutOfVoiceFrames) {
    auto st = makeStage(1, resonanceBlock({34}), {0.0f, 0.0f, 0.0f, 1.0f});
    run(*st, {harmonicSeries(40 * kHop, {10})});
    ASSERT_EQ(st->resonanceFrames(), 40);
    const float* cut = st->resonanceCutDb();
    double meanCut = 0.0;
    for (int k = st->pointLowBin(34); k <= st->pointHighBin(34); ++k) meanCut += cut[k];
    meanCut /= st->pointHighBin(34) - st->pointLowBin(34) + 1;
    EXPECT_GT(meanCut, 1.0);
    // Steady from the third frame (the first two see the tone's onset): the mean is the steady cut.
    EXPECT_NEAR(st->resonanceSums()[34] / st->resonanceFrames(), meanCut, 0.1 * meanCut);
    EXPECT_EQ(st->resonanceSums()[28], 0.0f);
    EXPECT_EQ(st->resonanceSums()[40], 0.0f);
    st->reset();
    EXPECT_EQ(st->resonanceFrames(), 0);
    EXPECT_EQ(st->resonanceSums()[34], 0.0f);
}

// Silent, sibilant and breath frames add nothing to the accumulators and are not counted.
TEST(SpectralCleanupResonance, SilentSibilantAndBreathFramesAreNotAccumulated) {
    ChainSettings s = resonanceBlock({30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42});
    s[cs::kBreathDepthDb] = 10.0f;
    for (const auto& [name, x] : {std::pair{"silence", test::silence(30 * kHop)},
                                   std::pair{"sibilant", scaledToDb(test::whiteNoise(30 * kHop, 1.0, 3u), -30.0)}}) {
        auto st = makeStage(1, s, {0.0f, 0.0f, 1.0f, 1.0f});
        run(*st, {x});
        EXPECT_EQ(st->resonanceFrames(), 0) << name;
        for (int i = 0; i < SpectralCleanup::kPoints; ++i) ASSERT_EQ(st->resonanceSums()[i], 0.0f) << name << " point " << i;
    }
    // Frame by frame through a tone and a breath: a frame that raises the breath flag (all but the
    // held frame after each burst) counts nothing; the tone's frames count.
    auto st = makeStage(1, s, {0.0f, 0.0f, 1.0f, 1.0f});
    const BreathScene b = breathScene(true, -50.0);
    std::vector<int> counted, flagged;
    for (std::size_t pos = 0; pos + kHop <= b.x.size(); pos += kHop) {
        std::vector<float> hop(b.x.begin() + static_cast<std::ptrdiff_t>(pos), b.x.begin() + static_cast<std::ptrdiff_t>(pos + kHop));
        const int before = st->resonanceFrames();
        run(*st, {hop}, kHop);
        counted.push_back(st->resonanceFrames() - before);
        flagged.push_back(st->flag);
    }
    int breathFrames = 0;
    for (std::size_t j = 0; j + 1 < flagged.size(); ++j) {
        if (flagged[j] && flagged[j + 1]) {
            ++breathFrames;
            EXPECT_EQ(counted[j], 0) << "frame " << j + 1;
        }
    }
    EXPECT_GE(breathFrames, 10);
    EXPECT_EQ(std::accumulate(counted.begin(), counted.begin() + 40, 0), 40) << "the tone's frames";
}

// Every reduction at once: noise, room, breath, resonance (a map of 12 dB from 700 Hz to 12 kHz,
// 1 dB make-up) and the de-click.
ChainSettings allReductionsBlock(float quietLevelDb) {
    ChainSettings s = everyReductionBlock(quietLevelDb);
    const ChainSettings r = resonanceBlock({});
    for (int i = cs::kSpectralPitchHz; i <= cs::kResonanceThresholdDb; ++i) s[i] = r[i];
    for (int i = 22; i <= 50; ++i) s[cs::kResonanceMap + i] = 12.0f;
    for (int i = 0; i < SpectralCleanup::kPoints; ++i) s[cs::kResonanceMakeup + i] = 1.0f;
    s[cs::kDeClickDepthDb] = 20.0f;
    return s;
}

// --- de-click -------------------------------------------------------------------------------------

// White noise at floorDb with a click of four alternating samples (+-0.05, 12 kHz: through the 3 kHz
// high-pass whole) at the start of a slice of the 21st hop, its slice 33 dB above the noise's.
constexpr std::size_t kClickAt = 20 * kHop + 3 * 51;

std::vector<float> clickInNoise(double floorDb, std::size_t frames = 40 * kHop) {
    auto x = scaledToDb(test::whiteNoise(frames, 1.0, 21u), floorDb);
    for (std::size_t i = 0; i < 4; ++i) x[kClickAt + i] = i % 2 ? -0.05f : 0.05f;
    return x;
}

ChainSettings deClickBlock() {
    ChainSettings s = stageBlock();
    s[cs::kDeClickDepthDb] = 20.0f;  // voice level -40 dB: the de-click works below -49 dB
    return s;
}

// The same input through a stage with the de-click at depth 20 and one at depth 0 (aligned).
struct DeClickRun {
    std::vector<float> want, got;
    int clicks = 0;
    float cutDb = 0.0f;
};

DeClickRun againstDepthZero(const std::vector<float>& in) {
    ChainSettings off = deClickBlock();
    off[cs::kDeClickDepthDb] = 0.0f;
    auto reference = makeStage(1, off, {0.0f, 0.0f, 1.0f});
    auto st = makeStage(1, deClickBlock(), {0.0f, 0.0f, 1.0f});
    DeClickRun r;
    r.want = runAligned(*reference, in);
    r.got = runAligned(*st, in);
    r.clicks = st->clickCount;
    r.cutDb = st->readouts[3];
    return r;
}

// The click is cut by the depth, deepest on its own output samples, nothing more than two slices
// from it is touched, and it is counted once; everything else is the depth-0 output bit for bit.
TEST(SpectralCleanupDeClick, ClickInQuietNoiseIsCutOnItsOwnSamples) {
    const auto in = clickInNoise(-70.0);
    const DeClickRun r = againstDepthZero(in);
    const auto& want = r.want;
    const auto& got = r.got;
    EXPECT_EQ(r.clicks, 1);
    EXPECT_GE(r.cutDb, 10.0f);

    std::size_t deepestAt = 0;
    double deepest = 1.0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (got[i] == want[i]) continue;
        ASSERT_GE(i + 2 * 51, kClickAt) << "gain before the click's neighbours";
        ASSERT_LT(i, kClickAt + 2 * 51) << "gain after the click's neighbours";
        if (std::fabs(want[i]) > 1e-6f && got[i] / want[i] < deepest) {
            deepest = got[i] / want[i];
            deepestAt = i;
        }
    }
    EXPECT_EQ(deepestAt, kClickAt);
    EXPECT_LE(20.0 * std::log10(deepest), -10.0);
    EXPECT_LE(20.0 * std::log10(test::peakAbs(got.data() + kClickAt, 4) / test::peakAbs(in.data() + kClickAt, 4)), -10.0);
}

// Where the context's quiet level or the level of the two hops after it reaches the voice level - 9
// dB the de-click leaves the output exactly as at depth 0.
TEST(SpectralCleanupDeClick, LoudPassagesComeOutAsWithoutDeClick) {
    struct Case {
        const char* name;
        double floorDb;
        bool toneAfter;
    };
    for (const Case c : {Case{"quiet level at -45 dB", -45.0, false}, Case{"loud tone in the next hop", -70.0, true}}) {
        SCOPED_TRACE(c.name);
        auto in = clickInNoise(c.floorDb);
        if (c.toneAfter) {
            const auto tone = harmonicTone(in.size() - 21 * kHop, -20.0);
            std::copy(tone.begin(), tone.end(), in.begin() + 21 * kHop);
        }
        const DeClickRun r = againstDepthZero(in);
        EXPECT_TRUE(r.got == r.want);
        EXPECT_EQ(r.clicks, 0);
    }
}

// --- listen ---------------------------------------------------------------------------------------

// What a reduction removes (its listen signal) plus the normal output is the input, delayed: two runs
// that differ only in the listen mode add up within -90 dB, and the listen signal is not trivial.
TEST(SpectralCleanupListen, RemovedPartAndOutputAddUpToTheDelayedInput) {
    struct Case {
        const char* name;
        int mode;
        Amounts amounts;
        ChainSettings settings;
        Audio in;
    };
    const BreathScene b = breathScene(true, -45.0);
    auto breathOverNoise = [&b](int channels) {
        Audio in;
        for (int ch = 0; ch < channels; ++ch) {
            auto x = b.x;
            const auto floor = scaledToDb(test::whiteNoise(x.size(), 1.0, 50u + static_cast<std::uint32_t>(ch)), -62.0);
            for (std::size_t i = 0; i < x.size(); ++i) x[i] += floor[i];
            in.push_back(std::move(x));
        }
        return in;
    };
    auto series = harmonicSeries(40 * kHop, {10});
    auto quieter = series;
    for (float& v : quieter) v *= 0.5f;
    const Case cases[] = {
        {"noise and room", 2, {1.0f, 1.0f, 0.0f}, everyReductionBlock(-55.0f), breathOverNoise(2)},
        {"breath", 3, {0.0f, 0.0f, 1.0f}, everyReductionBlock(-55.0f), breathOverNoise(1)},
        {"resonance", 1, {0.0f, 0.0f, 0.0f, 1.0f}, resonanceBlock({34}), {series, quieter}},
        {"clicks", 4, {0.0f, 0.0f, 1.0f}, deClickBlock(), {clickInNoise(-70.0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Audio& in = c.in;
        const int channels = static_cast<int>(in.size());
        auto normal = makeStage(channels, c.settings, c.amounts);
        auto listen = makeStage(channels, c.settings, c.amounts);
        listen->listenMode = c.mode;
        const Audio out = run(*normal, in, 300);
        const Audio removed = run(*listen, in, 300);
        for (int ch = 0; ch < channels; ++ch) {
            const auto& x = in[static_cast<std::size_t>(ch)];
            std::vector<float> err(x.size() - kN), part(x.size() - kN);
            for (std::size_t i = kN; i < x.size(); ++i) {
                err[i - kN] = out[static_cast<std::size_t>(ch)][i] + removed[static_cast<std::size_t>(ch)][i] - x[i - kN];
                part[i - kN] = removed[static_cast<std::size_t>(ch)][i];
            }
            const double inDb = rmsDb(x, 0, x.size() - kN);
            EXPECT_LT(rmsDb(err, 0, err.size()) - inDb, -90.0) << "channel " << ch;
            EXPECT_GT(rmsDb(part, 0, part.size()) - inDb, -45.0) << "channel " << ch;
        }
    }
}

// --- hostile settings and input -----------------------------------------------------------------

// Extreme stored values in any one of the stage's floats (as a designer's copy may hold them, without
// the engine's caps) keep the output finite; digital silence stays exact silence in every mode.
TEST(SpectralCleanupRobustness, ExtremeStoredValuesGiveFiniteOutputAndSilenceStaysSilent) {
    const ChainSettings base = allReductionsBlock(-55.0f);
    std::vector<float> x = clickInNoise(-70.0, 23 * kHop);
    append(x, scaledToDb(test::pinkNoise(8 * kHop, 1.0, 61u), -50.0));
    append(x, harmonicSeries(6 * kHop, {10}));
    append(x, test::silence(4 * kHop));
    std::vector<int> indices;
    for (int i = cs::kSpectralPitchHz; i < cs::kResonanceMap + SpectralCleanup::kPoints; ++i) indices.push_back(i);
    for (int i = cs::kResonanceMakeup; i <= cs::kDeClickDepthDb; ++i) indices.push_back(i);
    for (const int index : indices) {
        for (const float value : {1e12f, -1e12f}) {
            ChainSettings s = base;
            s[index] = value;
            if (index >= cs::kNoiseCurve) s[cs::kNoiseCurveOn] = 1.0f;
            auto st = makeStage(1, s, {1.0f, 1.0f, 1.0f, 1.0f});
            const Audio out = run(*st, {x});
            const auto bad = std::find_if(out[0].begin(), out[0].end(), [](float v) { return !std::isfinite(v); });
            ASSERT_TRUE(bad == out[0].end()) << "float " << index << " = " << value << ": sample " << (bad - out[0].begin());
            for (float r : st->readouts) ASSERT_TRUE(std::isfinite(r)) << "float " << index << " = " << value;
        }
    }

    for (const int channels : {1, 2}) {
        for (int mode = 0; mode <= 4; ++mode) {
            auto st = makeStage(channels, base, {1.0f, 1.0f, 1.0f, 1.0f});
            st->listenMode = mode;
            const Audio out = run(*st, Audio(static_cast<std::size_t>(channels), test::silence(20 * kHop)), 100);
            for (const auto& ch : out)
                ASSERT_EQ(test::peakAbs(ch.data(), ch.size()), 0.0) << channels << " channels, mode " << mode;
        }
    }
}

// A frame level never reads below -300 dB: with the silence floor at -306 dB, pink noise at -400
// dBFS in a pause is a breath (level above the floor + 3 dB), as digital silence would be.
TEST(SpectralCleanupRobustness, FrameLevelsAreHeldAtMinus300Db) {
    ChainSettings s = breathBlock();
    s[cs::kQuietLevelDb] = -306.0f;
    auto st = makeStage(1, s, {0.0f, 0.0f, 1.0f});
    const FrameTrace t = traceFrames(*st, scaledToDb(test::pinkNoise(12 * kHop, 1.0, 4u), -400.0));
    EXPECT_NEAR(t.cutDb.back(), 10.0f, 1e-3f);
    s[cs::kQuietLevelDb] = -299.0f;  // now the same frames are silent, so no breath
    auto quiet = makeStage(1, s, {0.0f, 0.0f, 1.0f});
    const FrameTrace u = traceFrames(*quiet, scaledToDb(test::pinkNoise(12 * kHop, 1.0, 4u), -400.0));
    EXPECT_EQ(*std::max_element(u.cutDb.begin(), u.cutDb.end()), 0.0f);
}

// Block splits, reset against a fresh stage, no allocation, hostile input, for one and two channels
// with noise, room and breath all at work (quiet noisy stretches, a pause, a breath-level burst).
TEST(SpectralCleanupRobustness, PassesTheModuleChecks) {
    const ChainSettings s = allReductionsBlock(-60.0f);
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        test::ModuleHooks<SpectralCleanup> hooks;
        hooks.prepare = [s, channels](SpectralCleanup& m) {
            m.settings = s;
            m.enabled = 1;
            m.onSwitch = 1;
            m.noiseAmount = m.roomAmount = m.breathAmount = m.resonanceAmount = 1.0f;
            m.prepare(channels, kRate);
        };
        hooks.process = [](SpectralCleanup& m, float* const* ch, int n) { m.process(ch, n); };
        hooks.clear = [](SpectralCleanup& m) { m.reset(); };
        Audio input = test::moduleInput(channels, kRate, 19u, 30000);
        for (auto& ch : input) {
            const auto hiss = test::whiteNoise(ch.size(), 1e-3, 7u);
            for (std::size_t i = 0; i < ch.size(); ++i) {
                const double g = i < 8000 ? 0.0 : (i < 16000 ? 0.01 : 1.0);  // hiss, breath level, voice
                ch[i] = static_cast<float>(ch[i] * g) + hiss[i];
            }
            for (const std::size_t at : {4100u, 6150u})  // mouth clicks in the hiss
                for (std::size_t i = 0; i < 4; ++i) ch[at + i] = i % 2 ? -0.05f : 0.05f;
        }
        // The material must reach the reductions, or the checks prove little.
        auto probe = std::make_unique<SpectralCleanup>();
        hooks.prepare(*probe);
        float maxCut[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        Audio copy = input;
        std::vector<float*> ptr(copy.size());
        for (std::size_t pos = 0; pos < copy[0].size(); pos += kHop) {
            for (std::size_t c = 0; c < copy.size(); ++c) ptr[c] = copy[c].data() + pos;
            probe->process(ptr.data(), static_cast<int>(std::min<std::size_t>(kHop, copy[0].size() - pos)));
            for (int r = 0; r < 4; ++r) maxCut[r] = std::max(maxCut[r], probe->readouts[r]);
            probe->clearReadouts();
        }
        EXPECT_GT(maxCut[0], 1.0f);
        EXPECT_GT(maxCut[1], 11.0f);
        EXPECT_GT(maxCut[2], 5.0f);
        EXPECT_GT(maxCut[3], 10.0f);
        test::runModuleChecks(hooks, input);
    }
}

// A render that replays the gain log of an analysis is the full render of its own settings, bit for
// bit, when they differ only in the make-up (none, flat, or shaped); the analysis gives the full
// render's read-outs and resonance sums. Every reduction at work, one and two channels, pieces of
// other sizes than the full render's.
TEST(SpectralCleanupGainLog, AReplayIsTheFullRenderWithItsMakeup) {
    const ChainSettings analysed = [] {
        ChainSettings s = allReductionsBlock(-60.0f);
        for (int i = 0; i < SpectralCleanup::kPoints; ++i) s[cs::kResonanceMakeup + i] = 0.0f;
        return s;
    }();
    for (const int channels : {1, 2}) {
        Audio input = test::moduleInput(channels, kRate, 23u, 30000);
        for (auto& ch : input) {
            const auto hiss = test::whiteNoise(ch.size(), 1e-3, 9u);
            for (std::size_t i = 0; i < ch.size(); ++i) {
                const double g = i < 8000 ? 0.0 : (i < 16000 ? 0.01 : 1.0);
                ch[i] = static_cast<float>(ch[i] * g) + hiss[i];
            }
            for (std::size_t i = 0; i < 4; ++i) ch[6150 + i] = i % 2 ? -0.05f : 0.05f;
        }
        auto analysis = makeStage(channels, analysed, {1.0f, 1.0f, 1.0f, 1.0f});
        SpectralCleanup::GainLog log;
        const std::int64_t frames = static_cast<std::int64_t>(input[0].size()) / kHop;
        analysis->prepareLog(log, frames);
        ASSERT_TRUE(log.resonance && log.noise && log.breath);
        std::vector<const float*> at(input.size());
        for (std::size_t pos = 0; pos < input[0].size(); pos += 100) {
            for (std::size_t c = 0; c < input.size(); ++c) at[c] = input[c].data() + pos;
            analysis->analyse(at.data(), static_cast<int>(std::min<std::size_t>(100, input[0].size() - pos)), log);
        }
        ASSERT_EQ(log.frames, frames);

        const float shaped[] = {0.0f, 1.0f, 2.5f, 0.4f};
        for (int makeup = 0; makeup < 3; ++makeup) {
            SCOPED_TRACE(testing::Message() << channels << " channels, make-up " << makeup);
            ChainSettings s = analysed;
            for (int i = 0; i < SpectralCleanup::kPoints; ++i)
                s[cs::kResonanceMakeup + i] = makeup == 0 ? 0.0f : (makeup == 1 ? 1.0f : shaped[i % 4]);
            auto full = makeStage(channels, s, {1.0f, 1.0f, 1.0f, 1.0f});
            const Audio want = run(*full, input);
            auto replay = makeStage(channels, s, {1.0f, 1.0f, 1.0f, 1.0f});
            replay->replayFrom(&log);
            const Audio got = run(*replay, input, 333);
            for (std::size_t c = 0; c < want.size(); ++c)
                ASSERT_EQ(std::memcmp(want[c].data(), got[c].data(), want[c].size() * sizeof(float)), 0) << "channel " << c;
            for (int r = 0; r < 3; ++r) EXPECT_EQ(analysis->readouts[r], full->readouts[r]) << "read-out " << r;
            EXPECT_EQ(analysis->resonanceFrames(), full->resonanceFrames());
            EXPECT_EQ(std::memcmp(analysis->resonanceSums(), full->resonanceSums(), sizeof(float) * SpectralCleanup::kPoints), 0);
            EXPECT_GT(full->readouts[0], 1.0f);
        }
    }
}

// --- in the engine --------------------------------------------------------------------------------

using test::render;
using test::Stereo;

ChainSettings engineBlock() {
    ChainSettings s = test::transparentBlock();
    s[cs::kSpectralOn] = 1.0f;
    s[cs::kNoiseDepthDb] = 12.0f;
    s[cs::kQuietLevelDb] = -55.0f;
    s[cs::kBreathDepthDb] = 10.0f;
    return s;
}

void switchStage(qm::ChainEngine& e, int on) {
    e.spectral().onSwitch = on;
    e.spectral().update();
    e.updateLatency();
}

// Meters: spectral 2 shows the noise cut of a noisy pause, spectral 3 and the flag the breath; the
// engine takes the stage's read-outs with every piece and clears them.
TEST(SpectralCleanupInEngine, MetersReportNoiseAndBreathAndClearAfterReading) {
    qm::ChainEngine e;
    e.spectral().noiseAmount = 1.0f;
    e.spectral().breathAmount = 1.0f;
    test::prepareEnabled(e, kRate, engineBlock());
    switchStage(e, 1);
    ASSERT_EQ(e.spectralLatencyInUse(), kN);

    const BreathScene b = breathScene(true, -45.0);
    std::vector<float> x = b.x;
    const auto hiss = scaledToDb(test::whiteNoise(x.size(), 1.0, 12u), -60.0);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += hiss[i];
    Stereo io = test::stereoOf(x);
    // A piece of 256 frames runs a frame every other time: the meters hold what the frames of the
    // piece reported.
    float pauseNoise = 0.0f, beforeBreath = 0.0f, burstBreath = 0.0f, tailBreath = 0.0f;
    std::uint8_t burstFlag = 0, beforeFlag = 0, tailFlag = 0;
    for (std::size_t pos = 0; pos < x.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, x.size() - pos));
        qm::ChainMeters m;
        e.frameCounter += n;
        e.process({io.left.data() + pos, io.right.data() + pos}, n, m);
        ASSERT_EQ(m.spectralRan, 1);
        ASSERT_EQ(e.spectral().readouts[1], 0.0f);
        ASSERT_EQ(e.spectral().readouts[2], 0.0f);
        ASSERT_EQ(e.spectral().flag, 0);
        if (pos >= 20000 + 30 * 512 && pos + 256 <= b.burstStart) {  // the pause before the burst
            pauseNoise = std::max(pauseNoise, m.spectral2);
            beforeBreath = std::max(beforeBreath, m.spectral3);
            beforeFlag |= m.spectralFlag;
        } else if (pos >= b.burstStart + kN && pos + 256 <= b.burstEnd) {  // frames that hold the burst only
            burstBreath = std::max(burstBreath, m.spectral3);
            burstFlag |= m.spectralFlag;
        } else if (pos >= b.burstEnd + kN + 24000) {  // 0.5 s after the burst
            tailBreath = std::max(tailBreath, m.spectral3);
            tailFlag |= m.spectralFlag;
        }
    }
    EXPECT_NEAR(pauseNoise, 12.0f, 0.1f);
    EXPECT_EQ(beforeBreath, 0.0f);
    EXPECT_EQ(beforeFlag, 0);
    EXPECT_NEAR(burstBreath, 10.0f, 1e-3f);
    EXPECT_EQ(burstFlag, 1);
    EXPECT_LT(tailBreath, 0.01f);
    EXPECT_EQ(tailFlag, 0);
}

// Switched out the stage keeps its state; switched back in it starts clean: the profile it learned
// and the audio it held are gone.
TEST(SpectralCleanupInEngine, SwitchInStartsFromAResetStage) {
    qm::ChainEngine e;
    e.spectral().noiseAmount = 1.0f;
    test::prepareEnabled(e, kRate, engineBlock());
    switchStage(e, 1);
    const std::vector<float> fresh(e.spectral().noiseProfile(), e.spectral().noiseProfile() + e.spectral().bins());

    render(e, test::stereoOf(scaledToDb(test::whiteNoise(48000, 1.0, 8u), -60.0)));
    EXPECT_FALSE(std::equal(fresh.begin(), fresh.end(), e.spectral().noiseProfile())) << "nothing learned";
    switchStage(e, 0);
    ASSERT_EQ(e.spectralLatencyInUse(), 0);
    render(e, test::stereoOf(test::silence(48000)));  // the chain behind the stage runs dry

    switchStage(e, 1);
    ASSERT_EQ(e.spectralLatencyInUse(), kN);
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), e.spectral().noiseProfile()));
    const Stereo out = render(e, test::stereoOf(test::silence(4 * kN)));
    EXPECT_EQ(test::peakAbs(out.left.data(), out.left.size()), 0.0);
    EXPECT_EQ(test::peakAbs(out.right.data(), out.right.size()), 0.0);
}

// A new design reaching the running engine (no reset: the stage stays in) brings its resonance map:
// the next frame cuts by it.
TEST(SpectralCleanupInEngine, NewMapActsFromTheNextFrameWithoutAReset) {
    auto block = [](int mapPoint) {
        ChainSettings s = test::transparentBlock();
        const ChainSettings r = resonanceBlock({mapPoint});
        for (int i = cs::kSpectralOn; i <= cs::kResonanceThresholdDb; ++i) s[i] = r[i];
        std::copy_n(r.v + cs::kResonanceMap, SpectralCleanup::kPoints, s.v + cs::kResonanceMap);
        return s;
    };
    qm::ChainEngine e;
    e.spectral().resonanceAmount = 1.0f;
    test::prepareEnabled(e, kRate, block(34));
    switchStage(e, 1);
    e.spectral().resonanceAmount = 0.9f;  // an amount moved: the map stays loaded
    e.spectral().update();
    const auto x = harmonicSeries(30 * kHop, {10, 14});  // 2.5 and 3.5 kHz stand out
    const int at2500 = 107, at3500 = 149;
    render(e, test::stereoOf(std::vector<float>(x.begin(), x.begin() + 20 * kHop)));
    const float* cut = e.spectral().resonanceCutDb();
    EXPECT_GT(cut[at2500], 4.0f);
    EXPECT_LT(cut[at3500], 0.5f);
    const int frames = e.spectral().resonanceFrames();

    e.setSettings(block(37), false);
    render(e, test::stereoOf(std::vector<float>(x.begin() + 20 * kHop, x.begin() + 21 * kHop)));
    EXPECT_EQ(e.spectral().resonanceFrames(), frames + 1) << "the stage was reset";
    EXPECT_GT(cut[at3500], 4.0f);
    EXPECT_LT(cut[at2500], 6.0f);  // releasing with 100 ms
}

}  // namespace
