// TakeRecorder: decimation against a brute-force FIR, the heard and silence rules on real signals,
// the stop reasons, finish and cancel, the spin flag, and no allocation while recording.
#include "shell/TakeRecorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "support/AllocCounter.h"
#include "support/Signals.h"
#include "rack/dsp/HalfbandFir.h"

namespace {

using oxl::TakeRecorder;

// Peak amplitude of a sine whose peak sits at `dbfs`.
double amp(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

// Feeds `x` in blocks of `block` frames (left only), stopping when the take ends. Returns the number
// of frames fed.
std::size_t feed(TakeRecorder& r, const std::vector<float>& x, std::size_t block, const float* right = nullptr) {
    std::size_t i = 0;
    while (i < x.size()) {
        const auto n = static_cast<std::int32_t>(std::min(block, x.size() - i));
        const bool ended = r.recordIfRunning(x.data() + i, right ? right + i : nullptr, n);
        i += static_cast<std::size_t>(n);
        if (ended) break;
    }
    return i;
}

std::vector<float> taken(const TakeRecorder& r) {
    return std::vector<float>(r.samples(), r.samples() + r.sampleCount());
}

// The full 63-tap half-band filter of the shared table: even taps c[j] at 2j, the centre 0.5 at 31.
std::vector<double> fullHalfband() {
    double c[32];
    qm::designHalfbandFir(c);
    std::vector<double> h(63, 0.0);
    for (int j = 0; j < 32; ++j) h[static_cast<std::size_t>(2 * j)] = c[j];
    h[31] = 0.5;
    return h;
}

// Brute-force 2:1 decimation: y[m] = sum_i h[i] x[2m - i] (zero history), one output per input pair.
std::vector<float> decimateOracle(const std::vector<float>& x) {
    static const std::vector<double> h = fullHalfband();
    std::vector<float> y;
    for (std::size_t t = 0; t + 1 < x.size(); t += 2) {
        double acc = 0.0;
        for (std::size_t i = 0; i < h.size() && i <= t; ++i) acc += h[i] * x[t - i];
        y.push_back(static_cast<float>(acc));
    }
    return y;
}

TEST(TakeRecorder, ArmChoosesDecimationCaptureRateAndCapacity) {
    struct Case {
        double rate;
        std::int32_t decimation;
    };
    const Case cases[] = {{8000, 1},  {44100, 1},  {48000, 1},  {50000, 1},      {50001, 2},
                          {96000, 2}, {100000, 2}, {176400, 4}, {192000, 4}, {384000, 4}};
    TakeRecorder r;
    EXPECT_EQ(r.currentState(), TakeRecorder::kIdle);
    EXPECT_EQ(r.capacity(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        r.state.store(TakeRecorder::kIdle);
        r.arm(c.rate);
        EXPECT_EQ(r.currentState(), TakeRecorder::kRecording);
        EXPECT_EQ(r.decimation, c.decimation);
        EXPECT_DOUBLE_EQ(r.captureRate, c.rate / c.decimation);
        EXPECT_EQ(r.capacity(), static_cast<std::int64_t>(c.rate / c.decimation * 90.0) + 1024);
        EXPECT_EQ(r.sampleCount(), 0);
        EXPECT_EQ(r.heardLimit, 30.0f);
        EXPECT_EQ(r.minimumHeard, 5.0f);
    }
}

TEST(TakeRecorder, DecimatorMatchesBruteForceHalfbandCascade) {
    // White noise through the recorder at 96 and 192 kHz against the plain convolution of the full
    // 63-tap filter, once or twice. Both sum in double from the same float inputs; the tolerance
    // covers the float narrowing of each output (and of the intermediate stage at 4:1).
    const std::vector<float> x = test::whiteNoise(9600, 0.5, 0x5EED6u);
    for (const double rate : {96000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        TakeRecorder r;
        r.arm(rate);
        std::vector<float> got;
        for (float v : x) {
            float y;
            if (r.decimate(v, y)) got.push_back(y);
        }
        std::vector<float> want = decimateOracle(x);
        if (rate > 100000.0) want = decimateOracle(want);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-6) << "sample " << i;
    }
}

TEST(TakeRecorder, DecimatorPassesDcAndRemovesNyquist) {
    for (const double rate : {96000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        TakeRecorder r;
        r.arm(rate);
        float y = 0.0f, last = 0.0f;
        for (int i = 0; i < 400; ++i)
            if (r.decimate(1.0f, y)) last = y;
        EXPECT_NEAR(last, 1.0f, 1e-5f);  // unit DC gain, the table is normalised
        r.stages[0].clear();
        r.stages[1].clear();
        for (int i = 0; i < 400; ++i)
            if (r.decimate(i % 2 ? -1.0f : 1.0f, y)) last = y;
        EXPECT_NEAR(last, 0.0f, 1e-4f);  // an exact zero of a half-band filter
    }
}

TEST(TakeRecorder, DecimatedTonesKeepThePassbandAndRejectAliases) {
    // At 96 kHz: 1 kHz at -20 dBFS keeps its level; 30 kHz, which would fold to 18 kHz, is at least
    // 70 dB down (Kaiser beta 8, about -80 dB stopband from 0.29 of the input rate).
    const double rate = 96000.0;
    for (const auto& [freq, wantDb, tolDb] : {std::tuple{1000.0, 0.0, 0.01}, std::tuple{30000.0, -70.0, 0.0}}) {
        SCOPED_TRACE(freq);
        TakeRecorder r;
        r.arm(rate);
        const std::vector<float> x = test::sine(freq, rate, 48000, amp(-20.0));
        feed(r, x, 480);
        const std::vector<float> y = taken(r);
        ASSERT_EQ(y.size(), 24000u);
        const double gainDb = test::rmsDb(y.data() + 1000, y.size() - 1000) - test::rmsDb(x.data(), x.size());
        if (tolDb > 0.0)
            EXPECT_NEAR(gainDb, wantDb, tolDb);
        else
            EXPECT_LT(gainDb, wantDb);
    }
}

TEST(TakeRecorder, HeardAndSilentRulesByBlockLevel) {
    // Sines by peak level: mean squares -23, -73 and -83 dB: heard, neither, silent. A pause of 1000
    // samples is running when the second of input starts: a -70 dB block ends it, a -80 dB block
    // extends it, and its last block falls beyond one second of pause and is not stored.
    const double rate = 48000.0;
    struct Case {
        const char* name;
        double dbfs;
        float heard;  // seconds after one second of input
        std::int64_t silentRun;
        std::int64_t stored;
    };
    const Case cases[] = {{"-20 dBFS", -20.0, 1.0f, 0, 48000},
                          {"-70 dBFS", -70.0, 0.0f, 0, 48000},
                          {"-80 dBFS", -80.0, 0.0f, 49000, 45000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakeRecorder r;
        r.arm(rate);
        r.silentRun = 1000;
        const std::vector<float> x = test::sine(440.0, rate, 48000, amp(c.dbfs));
        feed(r, x, 3000);
        EXPECT_NEAR(r.heardSeconds.load(), c.heard, 1e-6f);
        EXPECT_EQ(r.silentRun, c.silentRun);
        EXPECT_EQ(r.sampleCount(), c.stored);
    }
}

TEST(TakeRecorder, PausesLongerThanASecondAreNotStored) {
    // Tone, 3 s of digital silence, tone, in blocks of 512: of the silence only the blocks while the
    // pause is at most one second long are kept (93 x 512 <= 48000 < 94 x 512); the tone's first
    // block restarts storing.
    const std::size_t block = 512;
    const std::vector<float> tone = test::sine(220.0, 48000.0, 100 * block, amp(-20.0));
    TakeRecorder r;
    r.arm(48000.0);
    feed(r, tone, block);
    const float heard = r.heardSeconds.load();
    feed(r, test::silence(3 * 48000), block);
    EXPECT_EQ(r.sampleCount(), static_cast<std::int64_t>(tone.size() + 93 * block));
    EXPECT_EQ(r.heardSeconds.load(), heard);
    feed(r, tone, block);
    EXPECT_EQ(r.sampleCount(), static_cast<std::int64_t>(2 * tone.size() + 93 * block));
    EXPECT_EQ(r.samples()[tone.size() + 93 * block + 5], tone[5]);
}

TEST(TakeRecorder, MonoIsTheChannelMean) {
    // Opposite channels cancel to digital silence; the left channel alone is heard.
    const std::vector<float> l = test::sine(440.0, 48000.0, 4800, amp(-20.0));
    std::vector<float> rr(l.size());
    std::transform(l.begin(), l.end(), rr.begin(), [](float v) { return -v; });
    TakeRecorder r;
    r.arm(48000.0);
    feed(r, l, 480, rr.data());
    EXPECT_EQ(r.heardSeconds.load(), 0.0f);
    EXPECT_EQ(r.silentRun, 4800);
    EXPECT_EQ(test::peakAbs(r.samples(), 4800), 0.0);
    feed(r, l, 480);
    EXPECT_NEAR(r.heardSeconds.load(), 0.1f, 1e-6f);
    EXPECT_EQ(r.samples()[4800 + 7], l[7]);
}

TEST(TakeRecorder, SpeechTakeHoldsTheVoiceAndItsHeardTime) {
    // Two spoken phrases with a 2 s pause, in blocks of 512 at 48 kHz, against an oracle that judges
    // each block by the test suite's own RMS: the take is exactly the blocks outside pauses longer
    // than a second, and the heard time the duration of the blocks above -60 dB.
    const std::vector<float> phrase = test::speech("Press listen and sing the first verse of the song.", 48000);
    if (phrase.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    std::vector<float> voice = phrase;
    voice.resize(voice.size() + 2 * 48000, 0.0f);
    voice.insert(voice.end(), phrase.begin(), phrase.end());
    const std::size_t block = 512;

    std::vector<float> want;
    double wantHeard = 0.0;
    std::int64_t run = 0;
    for (std::size_t i = 0; i < voice.size(); i += block) {
        const std::size_t n = std::min(block, voice.size() - i);
        const double db = 20.0 * std::log10(std::max(test::rms(voice.data() + i, n), 1e-15));
        if (db > -60.0) wantHeard += n / 48000.0;
        run = db < -75.0 ? run + static_cast<std::int64_t>(n) : 0;
        if (run <= 48000) want.insert(want.end(), voice.begin() + static_cast<std::ptrdiff_t>(i), voice.begin() + static_cast<std::ptrdiff_t>(i + n));
    }
    ASSERT_LT(want.size(), voice.size());  // the pause was cut
    ASSERT_GT(wantHeard, 1.0);

    TakeRecorder r;
    r.arm(48000.0);
    feed(r, voice, block);
    EXPECT_EQ(r.currentState(), TakeRecorder::kRecording);
    EXPECT_NEAR(r.heardSeconds.load(), wantHeard, 1e-4);
    ASSERT_EQ(r.sampleCount(), static_cast<std::int64_t>(want.size()));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), r.samples()));
}

TEST(TakeRecorder, ThirtySecondsHeardEndsTheTake) {
    TakeRecorder r;
    r.arm(48000.0);
    const std::vector<float> tone = test::sine(220.0, 48000.0, 48000 * 31, amp(-20.0));
    const std::size_t fed = feed(r, tone, 4800);
    EXPECT_EQ(r.currentState(), TakeRecorder::kCaptured);
    EXPECT_EQ(r.stopReason, TakeRecorder::kHeardLimit);
    EXPECT_GE(r.heardSeconds.load(), 30.0f);
    EXPECT_LE(r.heardSeconds.load(), 30.1f);
    EXPECT_EQ(r.sampleCount(), static_cast<std::int64_t>(fed));
    // Captured: further blocks change nothing.
    EXPECT_FALSE(r.recordIfRunning(tone.data(), nullptr, 4800));
    EXPECT_EQ(r.sampleCount(), static_cast<std::int64_t>(fed));

    // The analysis thread takes it, then resumes for 30 s more.
    EXPECT_TRUE(r.take());
    EXPECT_FALSE(r.take());
    r.resume();
    EXPECT_EQ(r.currentState(), TakeRecorder::kRecording);
    EXPECT_FLOAT_EQ(r.heardLimit, r.heardSeconds.load() + 30.0f);
}

TEST(TakeRecorder, FullBufferEndsTheTakeAndNothingIsWrittenPastIt) {
    // -70 dBFS is neither heard nor silent, so it is stored without end: 90 s at 8 kHz fill it.
    TakeRecorder r;
    r.arm(8000.0);
    const std::int64_t cap = r.capacity();
    const std::vector<float> quiet = test::sine(300.0, 8000.0, 8000 * 95, amp(-70.0));
    feed(r, quiet, 1000);
    EXPECT_EQ(r.currentState(), TakeRecorder::kCaptured);
    EXPECT_EQ(r.stopReason, TakeRecorder::kBufferFull);
    EXPECT_GE(r.sampleCount(), cap - 8);
    EXPECT_LE(r.sampleCount(), cap);
    EXPECT_EQ(r.heardSeconds.load(), 0.0f);
}

TEST(TakeRecorder, FinishKeepsOnlyTakesWithTheMinimumHeard) {
    // Blocks of 0.0625 s add exactly in binary: 78 blocks are 4.875 s, 80 are 5 s.
    struct Case {
        int blocks;
        bool finished;
    };
    for (const Case c : {Case{78, false}, Case{80, true}}) {
        SCOPED_TRACE(c.blocks);
        TakeRecorder r;
        r.arm(48000.0);
        const std::vector<float> tone = test::sine(220.0, 48000.0, static_cast<std::size_t>(3000 * c.blocks), amp(-20.0));
        feed(r, tone, 3000);
        EXPECT_EQ(r.finish(), c.finished);
        EXPECT_EQ(r.currentState(), c.finished ? TakeRecorder::kCaptured : TakeRecorder::kRecording);
        EXPECT_EQ(r.stopReason, c.finished ? TakeRecorder::kReleased : TakeRecorder::kNoStop);
    }
}

TEST(TakeRecorder, CancelEndsOnlyARecordingTake) {
    const std::vector<float> tone = test::sine(220.0, 48000.0, 48000 * 6, amp(-20.0));
    TakeRecorder r;
    r.arm(48000.0);
    feed(r, tone, 4800);
    r.cancel();
    EXPECT_EQ(r.currentState(), TakeRecorder::kIdle);
    EXPECT_FALSE(r.finish());

    // A captured take survives a cancel; arming again clears the raised flag.
    r.arm(48000.0);
    feed(r, tone, 4800);
    ASSERT_TRUE(r.finish());
    r.cancel();
    EXPECT_EQ(r.currentState(), TakeRecorder::kCaptured);
    r.state.store(TakeRecorder::kIdle);
    r.arm(48000.0);
    EXPECT_EQ(r.cancelRequested.load(), 0);

    // Shutdown only raises the flag; the next block ends the take without recording it.
    r.requestCancel();
    EXPECT_FALSE(r.recordIfRunning(tone.data(), nullptr, 4800));
    EXPECT_EQ(r.currentState(), TakeRecorder::kIdle);
    EXPECT_EQ(r.sampleCount(), 0);
}

TEST(TakeRecorder, BusySpinFlagDropsTheBlockAndStopsWait) {
    const std::vector<float> tone = test::sine(220.0, 48000.0, 48000 * 6, amp(-20.0));
    TakeRecorder r;
    r.arm(48000.0);
    feed(r, tone, 4800);  // 6 s heard

    // The audio thread never waits: a held flag leaves the block out, heard time included.
    ASSERT_TRUE(r.tryLockSpin());
    const float heard = r.heardSeconds.load();
    EXPECT_FALSE(r.recordIfRunning(tone.data(), nullptr, 4800));
    EXPECT_EQ(r.heardSeconds.load(), heard);
    EXPECT_EQ(r.sampleCount(), 6 * 48000);

    // finish waits for the flag.
    std::atomic<int> result{-1};
    std::thread stopper([&] { result.store(r.finish() ? 1 : 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), -1);
    r.unlockSpin();
    stopper.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(r.currentState(), TakeRecorder::kCaptured);
}

TEST(TakeRecorder, RecordingAllocatesNothing) {
    const std::vector<float> tone = test::sine(220.0, 192000.0, 192000, amp(-20.0));
    TakeRecorder r;
    r.arm(192000.0);
    std::size_t allocations = 0;
    {
        test::AllocCounter counter;
        for (std::size_t i = 0; i + 1024 <= tone.size(); i += 1024)
            r.recordIfRunning(tone.data() + i, tone.data() + i, 1024);
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(r.sampleCount(), 187 * 256);
}

TEST(TakeRecorder, StopAndCancelRacingTheAudioThreadKeepTheTakeConsistent) {
    // One thread records blocks as an audio thread would; another arms, finishes and cancels as the
    // housekeeping thread would. Every take ends in a consistent state and nothing is written past
    // the buffer (the sanitizer build checks the memory).
    const std::vector<float> tone = test::sine(220.0, 8000.0, 8000, amp(-20.0));
    TakeRecorder r;
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::size_t i = 0;
        while (!stop.load()) {
            r.recordIfRunning(tone.data() + i, nullptr, 400);
            i = (i + 400) % tone.size();
        }
    });
    test::Rng rng(0xACE5u);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        r.arm(8000.0);
        std::this_thread::sleep_for(std::chrono::microseconds(rng.range(0, 300)));
        if (rng.range(0, 1) == 0) {
            const bool finished = r.finish();
            const std::int32_t s = r.currentState();
            if (finished) {
                EXPECT_EQ(r.stopReason, TakeRecorder::kReleased);
            }
            EXPECT_TRUE(s == TakeRecorder::kCaptured || s == TakeRecorder::kRecording) << s;
        } else {
            r.cancel();
            const std::int32_t s = r.currentState();
            EXPECT_TRUE(s == TakeRecorder::kIdle || s == TakeRecorder::kCaptured) << s;
        }
        // Hold the take while the audio thread keeps calling: it must not move.
        if (r.take()) {
            const std::int64_t n = r.sampleCount();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            EXPECT_EQ(r.sampleCount(), n);
            EXPECT_LE(n, r.capacity());
            r.release();
        }
        r.lockSpin();  // no record call in flight while the next round re-arms
        r.state.store(TakeRecorder::kIdle);
        r.unlockSpin();
    }
    stop.store(true);
    audio.join();
}

}  // namespace
