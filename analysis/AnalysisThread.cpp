#include "analysis/AnalysisThread.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <new>

#include "analysis/KeyDetection.h"
#include "analysis/SpectralStats.h"
#include "analysis/TakeAnalyser.h"
#include "design/DesignJob.h"
#include "design/DesignStore.h"
#include "data/ParameterDescriptors.h"
#include "design/LoudnessMatch.h"
#include "platform/FloatMode.h"
#include "platform/MonotonicClock.h"
#include "platform/Settle.h"
#include "rack/dsp/Rounding.h"

namespace qm {

namespace {

constexpr auto kPollPeriod = std::chrono::milliseconds(60);
constexpr double kDesignExcerptSeconds = 6.0;
constexpr std::int64_t kExcerptStepHops = 4;
constexpr float kLongerTakeActiveSeconds = 12.0f;
constexpr double kLongerTakeRoomSeconds = 10.0;
constexpr float kIntentGivenMagnitude = 0.005f;  // below this on all three: no intents
constexpr float kIntentRedesignDistance = 0.015f;
constexpr std::uint32_t kAllSlots = (1u << DesignSlots::kStyles) - 1u;

std::atomic<AnalysisTestJob> testJob{nullptr};
std::atomic<AnalysisSeam> analysisSeam{nullptr};
std::atomic<AnalysisSeam> keySeam{nullptr};
std::atomic<bool> startFailure{false};
std::atomic<bool> idlePolicy{true};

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

int styleChosen(const AnalysisHost& owner) noexcept {
    return nearestIntClamped(owner.parameterPlain(kStyleHostIndex), 0, DesignSlots::kStyles - 1);
}

bool anyIntentGiven(const DesignIntents& i) noexcept {
    return std::fabs(i.tone) > kIntentGivenMagnitude || std::fabs(i.dens) > kIntentGivenMagnitude ||
           std::fabs(i.dist) > kIntentGivenMagnitude;
}

// The take has left the recorder (returned, abandoned or failed): LISTEN pops up. The housekeeping
// thread may notice the idle recorder at the same moment; only whoever clears `capturing` releases.
void endCapture(AnalysisHost& owner, AnalysisWorkerState& w) {
    owner.returnCapture();
    std::uint8_t expected = 1;
    if (w.capturing.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) owner.releaseButton(kListenHostIndex);
}

// A failed redesign is not retried while its slot, intents and generation stay.
struct FailedRedesign {
    std::int32_t slot = -1;
    std::int32_t intentsKey = 0;
    std::int32_t generation = 0;
};

// Steps of one cycle. Each is called with Life's mutex held; false: the plug-in is closing, leave.

// Take-over, analysis, the longer-take rule and publication of a captured take.
bool serviceCapturedTake(AnalysisHost& owner, oxl::Life& life, std::unique_lock<std::mutex>& lock) {
    AnalysisWorkerState& w = owner.worker();
    if (!owner.takeOverCapture()) return true;
    w.analysing.store(1, std::memory_order_seq_cst);
    DesignSlots& designs = owner.designs();
    const std::int32_t generation = designs.generation.load(std::memory_order_acquire);
    if (owner.captureOutdated()) {
        // A state was loaded while this take was recording: it belongs to the old state.
        endCapture(owner, w);
        w.analysing.store(0, std::memory_order_seq_cst);
        return true;
    }

    const CapturedTake captured = owner.capturedTake();
    std::shared_ptr<Take> fresh;
    ToneProfile tone;
    bool analysed = false;  // an analysis exists (valid or not)
    try {
        // Copied while Life's mutex is held: the recorder belongs to the object.
        fresh = std::make_shared<Take>();
        fresh->samples.assign(captured.samples, captured.samples + std::max<std::int64_t>(captured.count, 0));
        fresh->sampleRate = captured.rate;
        lock.unlock();
        try {
            if (AnalysisSeam seam = analysisSeam.load(std::memory_order_acquire)) seam();
            const std::int64_t count = static_cast<std::int64_t>(fresh->samples.size());
            TakeAnalysis a = analyze(fresh->samples.data(), count, nullptr, fresh->sampleRate);
            fresh->analysis.moveAssign(a);
            if (fresh->analysis.valid) {
                tone = toneProfile(fresh->analysis);
                const Excerpt e = chooseExcerpt(fresh->analysis, count, fresh->sampleRate);
                fresh->excerptStart = e.start;
                fresh->excerptLength = e.length;
            }
            analysed = true;
        } catch (const std::exception&) {
            analysed = false;
        }
        lock.lock();
    } catch (const std::exception&) {
        // The copy itself failed (a long take needs a large buffer); the lock was never released.
        analysed = false;
    }
    if (!life.isAlive()) {
        fresh.reset();
        return false;
    }
    if (!analysed) fresh.reset();

    if (analysed && wantsLongerTake(captured.stopReason, fresh->analysis.activeSeconds) &&
        owner.resumeCapture(longerTakeRoom(captured.rate))) {
        // Recording goes on from where it stopped; LISTEN stays pressed and `capturing` set.
        w.analysing.store(0, std::memory_order_seq_cst);
        return true;
    }

    endCapture(owner, w);
    if (!analysed || !fresh->analysis.valid) {
        // No usable voice: "NO VOCAL FOUND"; the held take and its designs stay.
        designs.failureMs.store(oxl::monotonicMs(), std::memory_order_seq_cst);
        w.analysing.store(0, std::memory_order_seq_cst);
        return true;
    }
    {
        std::lock_guard<std::mutex> settings(owner.settingsMutex());
        if (designs.generation.load(std::memory_order_acquire) != generation) {
            // A state load or a design-mode change while analysing: this take belongs to the old state.
            w.analysing.store(0, std::memory_order_seq_cst);
            return true;
        }
        for (ChainSettings& s : designs.slots) s[cs::kValid] = 0.0f;
        owner.toneProfileBlock() = tone;
        ++designs.slotEpoch;
        designs.generation.fetch_add(1, std::memory_order_acq_rel);
        designs.failedMask.store(0, std::memory_order_seq_cst);
        owner.publishReadySlots();
        w.takeReady.store(1, std::memory_order_seq_cst);
    }
    w.take = std::move(fresh);
    w.matchKey = -1;
    w.fullDesign = owner.designModeWanted() ? 1 : 0;
    w.modeChangeMs = 0;
    w.analysing.store(0, std::memory_order_seq_cst);
    return true;
}

bool holdsReadyTake(const AnalysisWorkerState& w) noexcept {
    return w.capturing.load(std::memory_order_acquire) == 0 && w.takeReady.load(std::memory_order_acquire) != 0 &&
           w.take != nullptr;
}

// One design per cycle: the chosen style's slot first, then the lowest free slot.
bool serviceDesign(AnalysisHost& owner, oxl::Life& life, std::unique_lock<std::mutex>& lock) {
    AnalysisWorkerState& w = owner.worker();
    if (!holdsReadyTake(w)) return true;
    DesignSlots& designs = owner.designs();
    const std::uint32_t free = ~(designs.readyMask.load(std::memory_order_acquire) |
                                 designs.failedMask.load(std::memory_order_acquire)) & kAllSlots;
    if (free == 0) return true;
    const int style = styleChosen(owner);
    const bool preferred = (free & (1u << style)) != 0;
    const int slot = preferred ? style : std::countr_zero(free);
    const std::int32_t generation = designs.generation.load(std::memory_order_acquire);
    const DesignIntents intents = owner.intents();
    const DesignIntents* given = nullptr;
    if (preferred) {
        w.slotInDesign.store(slot, std::memory_order_seq_cst);
        if (anyIntentGiven(intents)) given = &intents;
    }
    ChainSettings out;
    if (!runDesignJob(owner, life, lock, slot, preferred, given, out)) return false;
    storeDesign(owner, slot, out, generation);
    w.slotInDesign.store(-1, std::memory_order_seq_cst);
    return true;
}

// A slot designed with other intents than the ones that have now rested for 600 ms is redesigned.
bool serviceIntentRedesign(AnalysisHost& owner, oxl::Life& life, std::unique_lock<std::mutex>& lock,
                           FailedRedesign& failed) {
    AnalysisWorkerState& w = owner.worker();
    if (w.takeReady.load(std::memory_order_acquire) == 0 || w.capturing.load(std::memory_order_acquire) != 0 ||
        !w.take)
        return true;
    const DesignIntents intents = owner.intents();
    const std::int32_t key = intentsKey(intents);
    if (!w.intentsRest.rested(key, oxl::monotonicMs(), oxl::kIntentSettleMs)) return true;
    const int slot = styleChosen(owner);
    DesignSlots& designs = owner.designs();
    bool stale = false;
    {
        std::lock_guard<std::mutex> settings(owner.settingsMutex());
        const ChainSettings& s = designs.slots[slot];
        stale = s[cs::kValid] >= 0.5f &&
                (std::fabs(s[cs::kIntents] - intents.tone) > kIntentRedesignDistance ||
                 std::fabs(s[cs::kIntents + 1] - intents.dens) > kIntentRedesignDistance ||
                 std::fabs(s[cs::kIntents + 2] - intents.dist) > kIntentRedesignDistance ||
                 s[cs::kComposerIntents] >= 0.5f);
    }
    if (!stale) return true;
    const std::int32_t generation = designs.generation.load(std::memory_order_acquire);
    if (failed.slot == slot && failed.intentsKey == key && failed.generation == generation) return true;
    w.slotInDesign.store(slot, std::memory_order_seq_cst);
    ChainSettings out;
    if (!runDesignJob(owner, life, lock, slot, true, &intents, out)) return false;
    if (out.valid()) {
        storeDesign(owner, slot, out, generation);
        failed = FailedRedesign{};
    } else {
        // The old design stays and nothing is marked; try again only when something changed.
        failed = FailedRedesign{slot, key, generation};
    }
    w.slotInDesign.store(-1, std::memory_order_seq_cst);
    return true;
}

// The live block asked for a loudness match against the designed slot it was composed from.
bool serviceLoudnessMatch(AnalysisHost& owner, oxl::Life& life, std::unique_lock<std::mutex>& lock) {
    AnalysisWorkerState& w = owner.worker();
    if (w.matchRequest.exchange(0, std::memory_order_acq_rel) == 0) return true;
    const std::shared_ptr<const Take> take = w.take;
    if (w.takeReady.load(std::memory_order_acquire) == 0 || !take) return true;
    const std::int64_t samples = static_cast<std::int64_t>(take->samples.size());
    if (take->excerptLength < 1 || take->excerptStart < 0 || take->excerptStart + take->excerptLength > samples)
        return true;

    LoudnessMatchJob job;
    LiveBlock keys;
    DesignSlots& designs = owner.designs();
    std::int32_t epoch = 0;
    {
        std::lock_guard<std::mutex> settings(owner.settingsMutex());
        const LiveBlock& live = owner.liveBlockShared();
        keys.styleSlot = live.styleSlot;
        keys.eqPreset = live.eqPreset;
        keys.fxPreset = live.fxPreset;
        keys.intentCode = live.intentCode;
        keys.takeGeneration = live.takeGeneration;
        epoch = designs.slotEpoch;
        if (keys.styleSlot < 0 || keys.styleSlot >= DesignSlots::kStyles || keys.takeGeneration != epoch) return true;
        job.live = live.block;
        job.tone = owner.toneProfileBlock();
        job.slot = designs.slots[keys.styleSlot];
    }
    if (job.live[cs::kValid] < 0.5f || job.slot[cs::kValid] < 0.5f || job.slot[cs::kStyleDefault] > 0.5f)
        return true;

    const std::int32_t newKey = keys.styleSlot | (epoch << 4);
    job.take = take;
    job.referenceLufs = w.matchReferenceLufs;
    job.recompute = newKey != w.matchKey;
    job.design = owner.readDesignRequest();
    job.eq = owner.readEqRequest();
    job.hostRateHz = owner.hostSampleRate();
    job.designStateFlag = designs.designStateFlag.load(std::memory_order_acquire);
    job.spectral = w.fullDesign != 0;
    job.lowLatency = owner.parameterPlain(kLowLatencyHostIndex) >= 0.5f;
    bool matched = false;
    try {
        if (!matchLoudness(life, lock, job)) return false;
        matched = true;
    } catch (const std::exception&) {
        // Nothing is written; a later request tries again.
        if (!lock.owns_lock()) lock.lock();
        if (!life.isAlive()) return false;
    }
    if (!matched) return true;
    w.matchKey = newKey;
    w.matchReferenceLufs = job.referenceLufs;
    std::lock_guard<std::mutex> settings(owner.settingsMutex());
    LiveBlock& live = owner.liveBlockShared();
    // Inputs that moved while the match ran make its result stale.
    if (live.styleSlot != keys.styleSlot || live.eqPreset != keys.eqPreset || live.fxPreset != keys.fxPreset ||
        live.intentCode != keys.intentCode || live.takeGeneration != keys.takeGeneration ||
        designs.slotEpoch != epoch)
        return true;
    live.block = job.live;
    owner.liveBlockChanged();
    return true;
}

// "find_key": once a press has settled for 150 ms it is served and released. A user's press with a
// held take runs the key detection without Life's mutex and sets the pitch correction's key and scale
// from a found key over at least 2 s of pitched audio; a press restored by a state load, or one without
// a take, is only released.
bool serviceFindKey(AnalysisHost& owner, oxl::Life& life, std::unique_lock<std::mutex>& lock) {
    AnalysisWorkerState& w = owner.worker();
    const oxl::SettledChange change = oxl::takeSettledChange(w.editCounters[kEditFindKey], w.editStampsMs[kEditFindKey],
                                                        w.editBaselines[kEditFindKey],
                                                        w.handledCounters[kEditFindKey], oxl::monotonicMs());
    if (change != oxl::SettledChange::kUser && change != oxl::SettledChange::kLoaded) return true;
    if (owner.parameterPlain(kFindKeyHostIndex) < 0.5f) return true;
    const std::shared_ptr<const Take> take = w.take;
    if (change == oxl::SettledChange::kUser && w.takeReady.load(std::memory_order_acquire) != 0 && take &&
        !take->samples.empty()) {
        KeyResult key;
        lock.unlock();
        try {
            if (AnalysisSeam seam = keySeam.load(std::memory_order_acquire)) seam();
            key = detectKey(take->samples.data(), static_cast<std::int64_t>(take->samples.size()), take->sampleRate);
        } catch (const std::exception&) {
            // An allocation failure finds no key.
            key = KeyResult{};
        }
        lock.lock();
        if (!life.isAlive()) return false;
        if (keyWorthApplying(key)) {
            static const std::int32_t keyRow = findDescriptor("tune_key");
            static const std::int32_t scaleRow = findDescriptor("tune_scale");
            owner.setParameterAndNotify(owner.hostIndexOfDescriptor(keyRow), static_cast<float>(key.tonic));
            owner.setParameterAndNotify(owner.hostIndexOfDescriptor(scaleRow), static_cast<float>(key.mode));
        }
    }
    owner.releaseButton(kFindKeyHostIndex);
    // The release itself counted as an edit: do not take it for a new press.
    w.handledCounters[kEditFindKey] = w.editCounters[kEditFindKey].load(std::memory_order_acquire);
    return true;
}

}  // namespace

Excerpt chooseExcerpt(const TakeAnalysis& analysis, std::int64_t count, double rateHz) noexcept {
    Excerpt e;
    const double window = std::clamp(rateHz * kDesignExcerptSeconds, 0.0, 9.0e15);
    e.length = std::min(std::max<std::int64_t>(count, 0), static_cast<std::int64_t>(window));
    if (count <= e.length || analysis.frameClasses.empty() || analysis.hopSize <= 0) return e;
    const std::int64_t hop = analysis.hopSize;
    const std::int64_t frames = static_cast<std::int64_t>(analysis.frameClasses.size());
    std::int64_t best = -1;
    for (std::int64_t start = 0; start + e.length <= count; start += kExcerptStepHops * hop) {
        const std::int64_t first = std::min(start / hop, frames);
        const std::int64_t end = std::min((start + e.length) / hop, frames);
        std::int64_t voice = 0;
        for (std::int64_t f = first; f < end; ++f)
            voice += isVoiceClass(analysis.frameClasses[static_cast<std::size_t>(f)]) ? 1 : 0;
        if (voice > best) {
            best = voice;
            e.start = start;
        }
    }
    return e;
}

bool wantsLongerTake(std::int32_t stopReason, float activeSeconds) noexcept {
    return stopReason == 1 && activeSeconds < kLongerTakeActiveSeconds;
}

std::int64_t longerTakeRoom(double rateHz) noexcept {
    return static_cast<std::int64_t>(std::clamp(rateHz * kLongerTakeRoomSeconds, 0.0, 9.0e15));
}

std::int32_t intentsKey(const DesignIntents& intents) noexcept {
    const std::int32_t t = nearestIntClamped(static_cast<double>(intents.tone) * 100.0, -100, 100);
    const std::int32_t d = nearestIntClamped(static_cast<double>(intents.dens) * 100.0, -100, 100);
    const std::int32_t s = nearestIntClamped(static_cast<double>(intents.dist) * 100.0, -100, 100);
    return 40000 * t + 200 * d + s + 4060301;
}

void setAnalysisTestJob(AnalysisTestJob job) noexcept { testJob.store(job, std::memory_order_release); }

void setAnalysisSeam(AnalysisSeam seam) noexcept { analysisSeam.store(seam, std::memory_order_release); }

void setKeyDetectionSeam(AnalysisSeam seam) noexcept { keySeam.store(seam, std::memory_order_release); }

void setAnalysisStartFailure(bool fail) noexcept { startFailure.store(fail, std::memory_order_release); }
void setAnalysisIdlePolicy(bool idle) noexcept { idlePolicy.store(idle, std::memory_order_release); }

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
    if (idlePolicy.load(std::memory_order_acquire)) (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    oxl::ScopedFlushToZero ftz;

    FailedRedesign failedRedesign;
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
        if (!serviceCapturedTake(owner, *life, lock)) break;
        owner.invalidateDesignsOnModeChange();

        if (AnalysisTestJob job = testJob.load(std::memory_order_acquire)) {
            lock.unlock();
            job();
            lock.lock();
            if (!life->isAlive()) break;
        }
        if (!serviceDesign(owner, *life, lock)) break;
        if (!serviceIntentRedesign(owner, *life, lock, failedRedesign)) break;
        if (!serviceLoudnessMatch(owner, *life, lock)) break;
        if (!serviceFindKey(owner, *life, lock)) break;
    }
    // From here on the object may be gone: only Life is touched.
    life->finished = 1;
    lock.unlock();
    life->wake.notify_all();
}

}  // namespace qm
