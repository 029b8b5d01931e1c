#include <algorithm>

#include "design/BreathDesign.h"
#include "design/DesignCache.h"
#include "design/DesignJob.h"
#include "design/DesignPass.h"

namespace qm {

// The cleanup's breath reduction: enough that the louder breaths, as the designed chain leaves them,
// sit the style's wanted depth under the voice. Only where the spectral stage ran and left its stream.
void designBreathStage(PassState& pass, ChainSettings& block) {
    const std::vector<float>& stream = breathStream(pass);
    if (spectralSwitch().load(std::memory_order_acquire) == 0 || stream.empty()) return;
    const float wanted = genreCleanupRow(pass.style)[3];
    BreathLevels levels;
    std::vector<std::uint8_t> marks;
    const float louder = breathStats(pass.analysis, pass.work.data(), static_cast<std::int64_t>(pass.work.size()),
                                     levels, marks);

    // The compressors' make-up lifts the floor; the expander takes most of it back.
    const float makeup = std::max(block[cs::kComp1 + 5] + block[cs::kComp2 + 6], 0.0f);
    const float range = block[cs::kExpanderRangeDb] + 0.85f * makeup;
    BreathTrial trial;
    trial.stream = stream.data();
    trial.count = static_cast<std::int64_t>(stream.size());
    trial.analysis = &pass.analysis;
    trial.settings = &block;
    trial.marks = &marks;
    trial.rate = pass.rate;
    trial.blockSize = pass.blockSize;
    trial.expanderRangeDb = range > 0.0f ? std::min(range, 24.0f) : 0.0f;
    const ProbeRequest* record = pass.context.probe.record;
    trial.lowLatency = (record ? record->lowLatency : ProbeRequest{}.lowLatency) != 0;  // as the front end rides

    BreathTrialRunner runner(trial);
    // A search that can only end under the stored minimum need not finish, and a probe need not render
    // past the point its answer is known: the block comes out the same.
    const bool shortcuts = designCachesOn();
    const float noneUnder = shortcuts ? kLeastStoredBreathCutDb : 0.0f;
    const auto render = [&](float c) { return runner.render(c); };
    const float cut = shortcuts ? searchBreathCutNear(
                                      louder, wanted, render,
                                      [&](float c, const BreathLimit& limit, float ahead) { return runner.tooLoud(c, limit, ahead); },
                                      noneUnder)
                                : chooseBreathCut(louder, wanted, render, noneUnder);
    storeBreathCut(block, cut);
}

}  // namespace qm
