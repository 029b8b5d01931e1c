#include <algorithm>
#include <memory>

#include "design/DesignJob.h"
#include "design/DesignPass.h"
#include "design/SpectralDesign.h"
#include "engine/SpectralCleanup.h"

namespace qm {

namespace {

// A designer's cleanup of the block, rendered over the working take.
std::unique_ptr<SpectralCleanup> renderCleanup(PassState& pass, const ChainSettings& block) {
    std::unique_ptr<SpectralCleanup> cleanup = designerCleanup(block, pass.rate);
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
    designSpectral(pass.analysis, pass.samples, pass.count, pass.style, block, pass.rate, pass.context.takeCache);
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
