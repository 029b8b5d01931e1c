#include "design/DesignJob.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include "design/DesignCache.h"
#include "design/ToneLoop.h"

namespace qm {

namespace {

// At most one design at a time in the whole process, across every plug-in object. Constant-initialised
// and trivially destructible, so it outlives every object, also in a pinned library at exit.
constinit std::timed_mutex designMutex;
// A closing object waits at most this long between two looks at its alive flag.
constexpr auto kDesignWaitStep = std::chrono::milliseconds(20);

#if defined(__SANITIZE_THREAD__)
#define QM_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_TSAN_BUILD 1
#endif
#endif

// One step of the wait for the design mutex: true once it is held. try_lock_for waits in
// pthread_mutex_clocklock, which GCC 12's TSan runtime does not intercept: it never sees the lock
// taken and reports its unlock. TSan builds try the lock (which it sees) every millisecond instead.
bool lockWithinAStep(std::unique_lock<std::timed_mutex>& design) {
#if defined(QM_TSAN_BUILD)
    const auto end = std::chrono::steady_clock::now() + kDesignWaitStep;
    do {
        if (design.try_lock()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
    return false;
#else
    return design.try_lock_for(kDesignWaitStep);
#endif
}
constinit std::atomic<std::uint8_t> spectralAllowed{1};
std::atomic<DesignTestSeam> designSeam{nullptr};

}  // namespace

std::atomic<std::uint8_t>& spectralSwitch() noexcept { return spectralAllowed; }

void setDesignTestSeam(DesignTestSeam seam) noexcept { designSeam.store(seam, std::memory_order_release); }

ProbeRequest probeRequestFrom(const AnalysisHost& owner) noexcept {
    ProbeRequest p;
    p.design = owner.readDesignRequest();
    p.design.outputDb = 0.0f;
    p.design.eqOn = 1;
    p.design.fxOn = 1;
    p.design.designFactor = 0.5f;
    p.eq = owner.readEqRequest();
    p.lowLatency = owner.parameterPlain(kLowLatencyHostIndex) >= 0.5f ? 1 : 0;
    return p;
}

ChainSettings designTakeSlot(const Take& take, int slot, bool preferred, const DesignIntents* intents,
                             double tempoBpm, const ProbeRequest& probe, DesignClock* clock,
                             const DesignCancel* cancel) {
    // The context lives for this design only: its probe asks the real chain with the front panel as
    // it was when the job started.
    const auto context = std::make_unique<DesignContext>();
    if (cancel) context->cancel = *cancel;
    context->probe = ChainProbe{&probeDryPeak, &probe};
    context->clock = clock;
    context->takeCache = takeDesignCache(take);
    // The renders and analyses inside the stages ask through the cancel points.
    const oxl::CancelPointScope points(&DesignCancel::poll, &context->cancel);
    return runToneLoop(take.analysis, take.samples.data(), static_cast<std::int64_t>(take.samples.size()), slot,
                       preferred ? 0 : 2, intents, take.sampleRate, tempoBpm, *context);
}

bool runDesignJob(AnalysisHost& owner, oxl::Life& life, std::unique_lock<std::mutex>& lock, int slot, bool preferred,
                  const DesignIntents* intents, ChainSettings& out) {
    ChainSettings::setDefaults(out);
    // Everything the design needs is copied while Life's mutex is held: afterwards the object may go.
    const std::shared_ptr<const Take> take = owner.worker().take;
    if (!take) return true;
    const std::uint8_t full = owner.worker().fullDesign;
    const double tempoBpm = owner.tempoBpm();
    DesignIntents intentsCopy{};
    if (intents) intentsCopy = *intents;
    const DesignIntents* given = intents ? &intentsCopy : nullptr;
    const ProbeRequest probe = probeRequestFrom(owner);
    const int passLimit = preferred ? 0 : 2;

    // What cancels the design: this object closing, or its designs invalidated meanwhile.
    DesignCancel cancel;
    cancel.guard = &life.mutex;
    cancel.alive = &life.alive;
    cancel.generation = &owner.designs().generation;
    cancel.startGeneration = cancel.generation->load(std::memory_order_acquire);

    // Lock order: the design mutex before Life's. Waiting here for another object's design leaves
    // this object free to close: the wait goes in short steps, each followed by a look at the flag.
    lock.unlock();
    std::unique_lock<std::timed_mutex> design(designMutex, std::defer_lock);
    while (!lockWithinAStep(design))
        if (!life.isAlive()) break;
    if (design.owns_lock()) {
        bool alive = false;
        {
            std::lock_guard<std::mutex> check(life.mutex);
            alive = life.isAlive();
        }
        if (alive) {
            spectralAllowed.store(full, std::memory_order_release);
            ChainSettings result;
            try {
                result = designTakeSlot(*take, slot, preferred, given, tempoBpm, probe, nullptr, &cancel);
                if (DesignTestSeam seam = designSeam.load(std::memory_order_acquire)) {
                    DesignSeamContext context{slot, preferred, passLimit, given, &probe,
                                              spectralAllowed.load(std::memory_order_acquire), &result};
                    seam(context);
                }
            } catch (const DesignCancelled&) {
                // Abandoned: the invalid block is dropped as stale, or never stored by a closing object.
                ChainSettings::setDefaults(result);
            } catch (const std::exception&) {
                // An allocation failure inside the design: the slot fails, the host lives on.
                ChainSettings::setDefaults(result);
            }
            out = result;
        }
        design.unlock();
    }
    lock.lock();
    return life.isAlive();
}

}  // namespace qm
