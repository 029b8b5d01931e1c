/*
 * Captures a mono take from successive audio blocks, decimating high host rates before storing.
 * Arming starts the recording; it ends as captured when enough has been heard, the buffer is
 * nearly full or finish is called, while cancel returns it to idle. The audio side only tries for
 * the spin flag and drops the block if it is taken, whereas finish, cancel and resumeWithRoom wait
 * for it. Plain fields such as the stop reason are written before the release store of the state,
 * so a thread that reads the new state also sees them.
 */
#include "shell/TakeRecorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace oxl {

TakeRecorder::TakeRecorder() noexcept = default;

std::int32_t TakeRecorder::decimationFor(double inputRateHz) noexcept {
    // Keeps the capture rate at 44.1..50 kHz for every host rate up to 200 kHz; 50 and 100 kHz
    // themselves take the lower factor.
    if (inputRateHz > 100000.0) return 4;
    // 96 kHz is halved and 192 kHz quartered, so both are captured at 48 kHz like a 48 kHz host.
    if (inputRateHz > 50000.0) return 2;
    return 1;
}

// Does not take the spin flag, so no block may be recording during the call. It may also allocate.
void TakeRecorder::arm(double inputRateHz) {
    inputRate = inputRateHz;
    decimation = decimationFor(inputRateHz);
    captureRate = inputRateHz / decimation;
    const auto size = static_cast<std::size_t>(static_cast<std::int64_t>(captureRate * kBufferSeconds) + kBufferSlack);
    // Arming again at the same rate keeps the memory. Old samples remain in it, but the reset
    // write index marks them as not part of the take.
    if (buffer.size() != size) buffer.resize(size, 0.0f);

    writeIndex.store(0, std::memory_order_relaxed);
    heardSeconds.store(0.0f, std::memory_order_relaxed);
    heardLimit = kDefaultHeardLimitSeconds;
    minimumHeard = kMinimumHeardSeconds;
    silentRun = 0;
    cancelRequested.store(0, std::memory_order_relaxed);
    stopReason = kNoStop;
    stages[0].clear();
    stages[1].clear();
    // Must come last: a recorder that sees this state relies on the buffer size and the reset
    // counters above.
    state.store(kRecording, std::memory_order_release);
}

// Returns true only if this call ended the take. The first checks avoid the lock; they are
// repeated under it because a block or a cancel may have changed the state in between.
bool TakeRecorder::finish() noexcept {
    if (state.load(std::memory_order_acquire) != kRecording) return false;
    if (heardSeconds.load(std::memory_order_acquire) < minimumHeard) return false;
    bool stopped = false;
    lockSpin();
    if (state.load(std::memory_order_acquire) == kRecording && cancelRequested.load(std::memory_order_acquire) == 0 &&
        heardSeconds.load(std::memory_order_acquire) >= minimumHeard) {
        stopReason = kReleased;
        state.store(kCaptured, std::memory_order_release);
        stopped = true;
    }
    unlockSpin();
    return stopped;
}

void TakeRecorder::cancel() noexcept {
    // Set before waiting for the flag, so a block that starts meanwhile goes idle by itself. It
    // stays set until the next arm and so also blocks a resume.
    cancelRequested.store(1, std::memory_order_release);
    lockSpin();
    std::int32_t expected = kRecording;
    // Only a running recording goes idle; a take already captured keeps its state.
    state.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel);
    unlockSpin();
}

void TakeRecorder::lockSpin() noexcept {
    // A record call holds the flag for one block at most, so a few yields nearly always do; the
    // sleep only covers a descheduled audio thread.
    for (int attempt = 0; spinFlag.exchange(1, std::memory_order_acquire) != 0; ++attempt) {
        // This can sleep, which is why recordIfRunning uses tryLockSpin instead.
        if (attempt < 200)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

bool TakeRecorder::recordIfRunning(const float* left, const float* right, std::int32_t frames) noexcept {
    if (state.load(std::memory_order_acquire) != kRecording) return false;
    if (!tryLockSpin()) return false;  // a stop or cancel is running: this block stays out of the take
    const bool ended = record(left, right, frames);
    unlockSpin();
    return ended;
}

// Returns true only for the block that ends the take. A null right channel means mono input.
bool TakeRecorder::record(const float* left, const float* right, std::int32_t frames) noexcept {
    if (state.load(std::memory_order_acquire) != kRecording) return false;
    if (cancelRequested.load(std::memory_order_acquire) != 0) {
        state.store(kIdle, std::memory_order_release);
        return false;
    }
    if (!left || frames < 0) return false;
    const std::int32_t n = frames;

    // Mean square of the mono block, summed in double so a long quiet block keeps its level.
    double sum = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
        const float m = right ? (left[i] + right[i]) * 0.5f : left[i];
        sum += static_cast<double>(m) * m;
    }
    // The floor equals -300 dB and keeps the logarithm away from zero; an empty block divides by
    // 1.
    const double meanSquare = std::max(sum / (n < 2 ? 1.0 : static_cast<double>(n)), 1e-30);
    const double levelDb = 10.0 * std::log10(meanSquare);

    float heard = heardSeconds.load(std::memory_order_relaxed);
    // Heard time counts input frames: 480 at 48 kHz add 0.01 s. Blocks between the two level
    // limits add none, yet they end a silent run and are stored.
    if (levelDb > kHeardDb) {
        heard = static_cast<float>(heard + n / inputRate);
        heardSeconds.store(heard, std::memory_order_release);
    }
    if (levelDb < kSilentDb)
        silentRun += n;
    else
        silentRun = 0;

    const std::int64_t cap = capacity();
    std::int64_t index = writeIndex.load(std::memory_order_relaxed);
    // Only about the first second of a silence is stored; later silent blocks bypass the decimator
    // too.
    if (static_cast<double>(silentRun) <= inputRate) {
        float* out = buffer.data();
        for (std::int32_t i = 0; i < n; ++i) {
            const float m = right ? (left[i] + right[i]) * 0.5f : left[i];
            float y;
            // decimate stands first so that its stages advance even when the buffer has no space
            // left.
            if (decimate(m, y) && index < cap) out[index++] = y;
        }
        // Publishes the samples together with their count.
        writeIndex.store(index, std::memory_order_release);
    }

    std::int32_t reason = kNoStop;
    if (heard >= heardLimit)
        reason = kHeardLimit;
    else if (index >= cap - kFullMargin)
        reason = kBufferFull;
    if (reason == kNoStop) return false;
    stopReason = reason;
    state.store(kCaptured, std::memory_order_release);
    return true;
}

bool TakeRecorder::decimate(float x, float& out) noexcept {
    if (decimation == 1) {
        out = x;
        return true;
    }
    float y;
    // An input that completes no output sample ends here. Factor 4 passes the result on to a
    // second stage.
    if (!stages[0].push(x, y)) return false;
    if (decimation == 2) {
        out = y;
        return true;
    }
    return stages[1].push(y, out);
}

// Continues a kTaken take behind its existing samples, as neither the write index nor the heard
// time is reset here.
bool TakeRecorder::resumeWithRoom(std::int64_t minRoomSamples) noexcept {
    lockSpin();
    const bool resumed = state.load(std::memory_order_acquire) == kTaken &&
                         cancelRequested.load(std::memory_order_acquire) == 0 &&
                         capacity() - writeIndex.load(std::memory_order_acquire) >= minRoomSamples;
    if (resumed) {
        // Cleared before resuming so the next silence gets its full second again.
        silentRun = 0;
        stopReason = kNoStop;
        resume();
    }
    unlockSpin();
    return resumed;
}

}  // namespace oxl
