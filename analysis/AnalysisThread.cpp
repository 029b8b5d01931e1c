#include "analysis/AnalysisThread.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>

#include "platform/FloatMode.h"
#include "platform/MonotonicClock.h"
#include "platform/Settle.h"

namespace qm {

namespace {

constexpr auto kPollPeriod = std::chrono::milliseconds(60);

std::atomic<AnalysisTestJob> testJob{nullptr};
std::atomic<bool> startFailure{false};

// Start record: the thread's own reference to Life travels with it.
struct AnalysisStart {
    AnalysisHost* owner;
    std::shared_ptr<oxl::Life> life;
};

void* analysisEntry(void* arg) {
    AnalysisStart* start = static_cast<AnalysisStart*>(arg);
    AnalysisHost& owner = *start->owner;
    std::shared_ptr<oxl::Life> life = std::move(start->life);
    delete start;
    analysisLoop(owner, std::move(life));
    return nullptr;
}

// "find_key": once a press has settled for 150 ms it is served and released. Key detection runs
// only on a held take; until a take exists the button is released at once. Called with Life's
// mutex held, so the object is alive throughout.
void serviceFindKey(AnalysisHost& owner, AnalysisWorkerState& w) {
    const oxl::SettledChange change = oxl::takeSettledChange(w.editCounters[kEditFindKey], w.editStampsMs[kEditFindKey],
                                                        w.editBaselines[kEditFindKey],
                                                        w.handledCounters[kEditFindKey], oxl::monotonicMs());
    if (change != oxl::SettledChange::kUser && change != oxl::SettledChange::kLoaded) return;
    if (owner.parameterPlain(kFindKeyHostIndex) < 0.5f) return;
    owner.releaseButton(kFindKeyHostIndex);
    // The release itself counted as an edit: do not take it for a new press.
    w.handledCounters[kEditFindKey] = w.editCounters[kEditFindKey].load(std::memory_order_acquire);
}

}  // namespace

void setAnalysisTestJob(AnalysisTestJob job) noexcept { testJob.store(job, std::memory_order_release); }

void setAnalysisStartFailure(bool fail) noexcept { startFailure.store(fail, std::memory_order_release); }

int startAnalysisThread(AnalysisHost& owner, const std::shared_ptr<oxl::Life>& life, pthread_t& thread) noexcept {
    if (startFailure.load(std::memory_order_acquire)) return EAGAIN;
    auto* start = new (std::nothrow) AnalysisStart{&owner, life};
    if (!start) return ENOMEM;
    const int error = pthread_create(&thread, nullptr, analysisEntry, start);
    if (error != 0) delete start;  // and with it the thread's reference to Life
    return error;
}

void analysisLoop(AnalysisHost& owner, std::shared_ptr<oxl::Life> life) noexcept {
    // Idle policy: analysis and design never take time from the audio or housekeeping threads.
    // Without it (a system that refuses it) the thread runs at normal priority.
    sched_param idle{};
    idle.sched_priority = 0;
    (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    oxl::ScopedFlushToZero ftz;

    std::unique_lock<std::mutex> lock(life->mutex);
    while (life->isAlive()) {
        // A 60 ms poll: only the destructor broadcasts.
        const auto deadline = std::chrono::steady_clock::now() + kPollPeriod;
        life->wake.wait_until(lock, deadline, [&] { return !life->isAlive(); });
        if (!life->isAlive()) break;

        AnalysisWorkerState& w = owner.worker();
        // A state load asked to forget the held take.
        if (w.dropTakeRequest.exchange(0, std::memory_order_acq_rel) != 0) {
            w.take.reset();
            w.fullDesign = owner.designModeWanted() ? 1 : 0;
            w.modeChangeMs = 0;
        }
        // Take-over and analysis of a captured take, the style designs, the intent redesign and the
        // loudness match join here with the take recorder and the designer.
        owner.invalidateDesignsOnModeChange();

        if (AnalysisTestJob job = testJob.load(std::memory_order_acquire)) {
            lock.unlock();
            job();
            lock.lock();
            if (!life->isAlive()) break;
        }
        serviceFindKey(owner, w);
    }
    // From here on the object may be gone: only Life is touched.
    life->finished = 1;
    lock.unlock();
    life->wake.notify_all();
}

}  // namespace qm
