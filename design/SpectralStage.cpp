#include <algorithm>
#include <memory>

#include "design/DesignJob.h"
#include "design/DesignPass.h"
#include "design/SpectralDesign.h"
#include "engine/SpectralCleanup.h"

namespace qm {

namespace {

// A fresh one-channel cleanup set up as the engine sets its own from the block (the designer's on
// switch and all four amounts at 1), rendered over the working take.
std::unique_ptr<SpectralCleanup> renderCleanup(PassState& pass, const ChainSettings& block) {
    auto cleanup = std::make_unique<SpectralCleanup>();
    cleanup->prepare(1, pass.rate);
    cleanup->settings = block;
    cleanup->onSwitch = 1;
    cleanup->resonanceAmount = cleanup->noiseAmount = cleanup->roomAmount = cleanup->breathAmount = 1.0f;
    cleanup->enabled = block.valid() && block[cs::kSpectralOn] > 0.5f ? 1 : 0;
    if (cleanup->enabled) cleanup->reset();  // switched on: start clean, as the engine does
    cleanup->update();
    renderSpectral(*cleanup, pass.work);
    return cleanup;
}

void storeReadouts(const SpectralCleanup& cleanup, ChainSettings& block) {
    for (int i = 0; i < 3; ++i) block[cs::kSpectralRenderStats + i] = cleanup.readouts[i];
}

}  // namespace

void designSpectralStage(PassState& pass, ChainSettings& block) {
    pass.spectralChanged = false;
    if (spectralSwitch().load(std::memory_order_acquire) == 0) return;
    designSpectral(pass.analysis, pass.samples, pass.count, pass.style, block, pass.rate);
    if (block[cs::kSpectralOn] > 0.5f) {
        float* makeup = &block[cs::kResonanceMakeup];
        std::fill(makeup, makeup + SpectralCleanup::kPoints, 0.0f);
        const std::vector<float> before = pass.work;
        const std::unique_ptr<SpectralCleanup> first = renderCleanup(pass, block);
        storeReadouts(*first, block);
        // The re-analysis follows only when the first render cut resonances or noise noticeably.
        pass.spectralChanged = std::max(first->readouts[0], first->readouts[1]) > 0.3f;
        if (block[cs::kResonanceDepthDb] > 0.0f && first->resonanceFrames() >= 20) {
            resonanceMakeup(first->resonanceSums(), first->resonanceFrames(), makeup);
            if (*std::max_element(makeup, makeup + SpectralCleanup::kPoints) > 0.0f) {
                // Again from the take before the cleanup, now with the make-up in the copy.
                pass.work = before;
                storeReadouts(*renderCleanup(pass, block), block);
            }
        }
    }
    pass.breath = pass.work;
}

}  // namespace qm
