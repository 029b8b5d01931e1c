#pragma once
// TakeRecorder: the take that LISTEN records, shared by three threads.
//  - The housekeeping thread arms it (buffer sized there, never on the audio thread), finishes it or
//    cancels it in answer to the LISTEN switch.
//  - The audio thread appends each block as mono at a reduced rate (record), judging heard sound and
//    silence, and ends the take when enough was heard or the buffer is full.
//  - The analysis thread takes the captured samples (state 2 -> 3), then returns the recorder to idle
//    or resumes the take with a raised heard-time limit.
// A spin flag keeps a stop or cancel from another thread out of a running record call; the audio
// thread only ever tries it once and skips the block when it is taken, so it never waits.
//
// Levels: a block's mean square in dB; above -60 dB it is heard, below -75 dB it is silent, between
// the two it is neither. Pauses longer than one second are not stored.
#include <atomic>
#include <cstdint>
#include <vector>

#include "rack/dsp/Oversampling.h"

namespace oxl {

// One 2:1 half-band decimating stage: the 63-tap shared half-band low-pass run on its 32 side taps
// plus the 0.5 centre tap, one output per input pair (the filter's output at the pair's first sample).
struct HalfbandStage {
    qm::Downsampler2x filter;  // both histories and their ring position
    float held = 0.0f;         // first sample of the current pair
    std::uint8_t holding = 0;  // 1 while `held` waits for its partner

    void clear() noexcept {
        filter.clear();
        held = 0.0f;
        holding = 0;
    }
    // True when the pair completed and `out` holds the stage's output.
    bool push(float x, float& out) noexcept {
        if (!holding) {
            held = x;
            holding = 1;
            return false;
        }
        holding = 0;
        out = filter.process(held, x);
        return true;
    }
};

class TakeRecorder {
public:
    enum State : std::int32_t { kIdle = 0, kRecording = 1, kCaptured = 2, kTaken = 3 };
    enum StopReason : std::int32_t { kNoStop = 0, kHeardLimit = 1, kBufferFull = 2, kReleased = 3 };

    static constexpr float kDefaultHeardLimitSeconds = 30.0f;
    static constexpr float kMinimumHeardSeconds = 5.0f;
    static constexpr double kBufferSeconds = 90.0;
    static constexpr std::int64_t kBufferSlack = 1024;  // samples beyond 90 s at the capture rate
    static constexpr std::int64_t kFullMargin = 8;      // stop this many samples before the end
    static constexpr double kHeardDb = -60.0;           // block mean square above: heard
    static constexpr double kSilentDb = -75.0;          // below: silent

    // Idle, 48 kHz, no decimation, empty buffer. Building the stages builds the half-band table, so
    // the audio thread never does.
    TakeRecorder() noexcept;

    // ---- housekeeping thread ----
    // Decimation for an input rate: 4 above 100 kHz, 2 above 50 kHz, else 1.
    static std::int32_t decimationFor(double inputRateHz) noexcept;
    // Sizes the buffer for 90 s at the capture rate (+1024), resets the take and publishes state 1.
    // The caller has checked that the recorder is idle. Allocates only when the size changes.
    void arm(double inputRateHz);
    // Stops a take that has heard at least the minimum (reason 3, state 2). False when not stopped.
    bool finish() noexcept;
    // Discards a take in progress (state 1 -> 0). Captured or taken takes are not affected.
    void cancel() noexcept;
    // Shutdown and state loads: the next record call ends the take.
    void requestCancel() noexcept { cancelRequested.store(1, std::memory_order_release); }

    // ---- audio thread ----
    // One try of the spin flag; records the block when it was free. True when this call ended the take.
    bool recordIfRunning(const float* left, const float* right, std::int32_t frames) noexcept;
    // Appends a block (mono = (L + R) / 2, or L when right is null). Caller holds the spin flag.
    bool record(const float* left, const float* right, std::int32_t frames) noexcept;
    // The decimator: true when x completed an output sample, then in `out`.
    bool decimate(float x, float& out) noexcept;

    // ---- analysis thread ----
    // State 2 -> 3; true when a captured take is now held by the caller.
    bool take() noexcept {
        std::int32_t expected = kCaptured;
        return state.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel);
    }
    // The captured samples: `writeIndex` floats at `captureRate` (read in state 3 only).
    const float* samples() const noexcept { return buffer.data(); }
    std::int64_t sampleCount() const noexcept { return writeIndex.load(std::memory_order_acquire); }
    // State 3 -> 0.
    void release() noexcept { state.store(kIdle, std::memory_order_release); }
    // State 3 -> 1 with 30 s more to hear.
    void resume() noexcept {
        heardLimit = heardSeconds.load(std::memory_order_acquire) + kDefaultHeardLimitSeconds;
        state.store(kRecording, std::memory_order_release);
    }

    // State 3 -> 1 under the spin flag, only while the take is still held, not cancelled and at least
    // `minRoomSamples` of buffer are left: the heard-time limit rises by 30 s, the silent run and the
    // stop reason start over. Recording resumes at the current write position.
    bool resumeWithRoom(std::int64_t minRoomSamples) noexcept;

    // ---- spin flag ----
    bool tryLockSpin() noexcept { return spinFlag.exchange(1, std::memory_order_acquire) == 0; }
    // Yields for the first 200 attempts, then sleeps 50 us per attempt. Never on the audio thread.
    void lockSpin() noexcept;
    void unlockSpin() noexcept { spinFlag.store(0, std::memory_order_release); }

    std::int32_t currentState() const noexcept { return state.load(std::memory_order_acquire); }
    std::int64_t capacity() const noexcept { return static_cast<std::int64_t>(buffer.size()); }

    // Fields in the shared record's order. The audio thread alone touches the decimator and writes
    // `buffer` while the state is 1; every change out of state 1 by another thread happens under the
    // spin flag or by compare-and-swap.
    std::atomic<std::int32_t> state{kIdle};
    std::atomic<float> heardSeconds{0.0f};
    std::atomic<std::uint8_t> cancelRequested{0};
    std::vector<float> buffer;
    std::atomic<std::uint8_t> spinFlag{0};
    std::atomic<std::int64_t> writeIndex{0};
    std::int32_t stopReason = kNoStop;
    double captureRate = 48000.0;  // Hz
    double inputRate = 48000.0;    // Hz
    std::int32_t decimation = 1;
    float heardLimit = kDefaultHeardLimitSeconds;  // seconds
    float minimumHeard = kMinimumHeardSeconds;     // seconds
    std::int64_t silentRun = 0;                    // samples at the input rate
    HalfbandStage stages[2];
};

}  // namespace oxl
