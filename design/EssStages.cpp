#include "design/DeEsserCalibration.h"
#include "design/DesignPass.h"
#include "design/TopBand.h"

namespace qm {

// The de-esser fitted to the take as the chain so far leaves it, with the style's ess gap target and
// range; the take leaves de-essed (and delayed by the look-ahead, as in the engine).
void designDeEsserStage(PassState& pass, ChainSettings& block) {
    calibrateDeEsser(pass.analysis, pass.work, pass.blockSize, block, pass.rate, pass.row.g[47] /* ess gap target */,
                     pass.row.g[48] /* de-esser range */,
                     pass.context.takeCheck, nullptr, &pass.compScratch);
    std::vector<float>().swap(pass.compScratch);
}

void designTopBand(PassState& pass, ChainSettings& block) {
    designTopBand(pass.analysis, pass.work.data(), static_cast<std::int64_t>(pass.work.size()), block, pass.rate);
}

}  // namespace qm
