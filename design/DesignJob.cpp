#include "design/DesignJob.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "design/StyleDesign.h"

namespace qm {

namespace {

// At most one design at a time in the whole process, across every plug-in object. Constant-initialised
// and trivially destructible, so it outlives every object, also in a pinned library at exit.
constinit std::mutex designMutex;
constinit std::atomic<std::uint8_t> spectralAllowed{1};
std::atomic<DesignTestSeam> designSeam{nullptr};

// Voice type the interim design assumes: the neutral corner (160 Hz).
constexpr int kInterimVoiceType = 2;

// Interim until the tone loop exists: the style's default chain, marked with the intents it was
// made for (clamped to -1..1, 0 without) and with the composer's redesign mark cleared, so the intent
// redesign sees it as current. Float 1 stays 1 (a default design), so no loudness match runs on it.
ChainSettings interimToneLoop(int style, const DesignIntents* intents, double tempoBpm, float designStateFlag) {
    ChainSettings d;
    defaultDesign(style, kInterimVoiceType, tempoBpm, designStateFlag, d);
    const float given[3] = {intents ? intents->tone : 0.0f, intents ? intents->dens : 0.0f,
                            intents ? intents->dist : 0.0f};
    for (int i = 0; i < 3; ++i) d[cs::kIntents + i] = std::clamp(given[i], -1.0f, 1.0f);
    d[cs::kComposerIntents] = 0.0f;
    return d;
}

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
    return p;
}

bool runDesignJob(AnalysisHost& owner, oxl::Life& life, std::unique_lock<std::mutex>& lock, int slot, bool preferred,
                  const DesignIntents* intents, ChainSettings& out) {
    ChainSettings::setDefaults(out);
    // Everything the design needs is copied while Life's mutex is held: afterwards the object may go.
    const std::shared_ptr<const Take> take = owner.worker().take;
    if (!take) return true;
    const std::uint8_t full = owner.worker().fullDesign;
    const double tempoBpm = owner.tempoBpm();
    const float designStateFlag = owner.designs().designStateFlag.load(std::memory_order_acquire);
    DesignIntents intentsCopy{};
    if (intents) intentsCopy = *intents;
    const DesignIntents* given = intents ? &intentsCopy : nullptr;
    const ProbeRequest probe = probeRequestFrom(owner);
    const int passLimit = preferred ? 0 : 2;

    // Lock order: the design mutex before Life's. Waiting here for another object's design leaves
    // this object free to close.
    lock.unlock();
    {
        std::lock_guard<std::mutex> design(designMutex);
        bool alive = false;
        {
            std::lock_guard<std::mutex> check(life.mutex);
            alive = life.isAlive();
        }
        if (alive) {
            spectralAllowed.store(full, std::memory_order_release);
            ChainSettings result;
            try {
                // Interim: the style default design stands in for the tone loop (its passes get
                // `probe` and `passLimit`).
                result = interimToneLoop(slot, given, tempoBpm, designStateFlag);
                if (DesignTestSeam seam = designSeam.load(std::memory_order_acquire)) {
                    DesignSeamContext context{slot, preferred, passLimit, given, &probe,
                                              spectralAllowed.load(std::memory_order_acquire), &result};
                    seam(context);
                }
            } catch (const std::exception&) {
                // An allocation failure inside the design: the slot fails, the host lives on.
                ChainSettings::setDefaults(result);
            }
            out = result;
        }
    }
    lock.lock();
    return life.isAlive();
}

}  // namespace qm
