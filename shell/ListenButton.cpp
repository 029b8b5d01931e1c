// LISTEN: the housekeeping thread arms, finishes and cancels the take recorder in answer to the
// switch, and pops the switch back up when a take has ended.
#include "shell/FenoForOxl.h"
#include "platform/Settle.h"

namespace oxl {

void FenoForOxl::startTake() {
    armPending_.store(0, std::memory_order_release);
    // A take whose capture started before a later state load is dropped by the analysis thread.
    captureCounterCopy_.store(captureCounter_.load(std::memory_order_acquire), std::memory_order_release);
    if (recorder_.currentState() != TakeRecorder::kIdle) return;
    recorder_.arm(sharedSampleRateHz_.load(std::memory_order_acquire));
    designs_.failureMs.store(0, std::memory_order_release);  // "NO VOCAL FOUND" gives way
    worker_.capturing.store(1, std::memory_order_release);
}

void FenoForOxl::serviceListenButton(std::int64_t nowMs) {
    std::atomic<std::int32_t>& counter = worker_.editCounters[qm::kEditListen];
    std::int32_t& lastSeen = worker_.handledCounters[qm::kEditListen];
    // Our own write of LISTEN must not read as the user's next change.
    auto release = [&] {
        releaseButton(kListenHost);
        lastSeen = counter.load(std::memory_order_acquire);
    };
    const bool capturing = worker_.capturing.load(std::memory_order_acquire) != 0;

    // The take has ended (returned by the analysis thread, or cancelled): the switch pops back up.
    // The analysis thread may return the take and release LISTEN at this very moment: whoever clears
    // `capturing` releases, so the host hears it once.
    if (capturing && recorder_.currentState() == TakeRecorder::kIdle) {
        std::uint8_t expected = 1;
        if (worker_.capturing.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) release();
    }
    // A press that came while the previous take was still with the analysis thread.
    if (armPending_.load(std::memory_order_acquire) != 0 && recorder_.currentState() == TakeRecorder::kIdle)
        startTake();

    const SettledChange change = takeSettledChange(counter, worker_.editStampsMs[qm::kEditListen],
                                                   worker_.editBaselines[qm::kEditListen], lastSeen, nowMs);
    if (change != SettledChange::kUser && change != SettledChange::kLoaded) return;
    const bool on = plainValue(kListenHost) >= 0.5f;
    const bool capturingNow = worker_.capturing.load(std::memory_order_acquire) != 0;

    if (change == SettledChange::kLoaded) {
        // A LISTEN restored as on is switched off instead of starting a take.
        armPending_.store(0, std::memory_order_release);
        if (on && !capturingNow) release();
        return;
    }
    if (!on) {
        armPending_.store(0, std::memory_order_release);
        if (!capturingNow || recorder_.currentState() != TakeRecorder::kRecording) return;
        // With the minimum heard the take goes to the analysis as it is; with less it is dropped.
        if (recorder_.heardSeconds.load(std::memory_order_acquire) >= recorder_.minimumHeard) {
            recorder_.finish();
        } else {
            recorder_.cancel();
            worker_.capturing.store(0, std::memory_order_release);
        }
        return;
    }
    if (capturingNow) return;  // the running take pops LISTEN up when it has been analysed
    armPending_.store(1, std::memory_order_release);
    if (recorder_.currentState() == TakeRecorder::kIdle) startTake();
}

}  // namespace oxl
