#include "design/DesignJob.h"
#include "design/DesignPass.h"

namespace qm {

// Interim: no cleanup is designed or rendered; the breath trials still get their stream.
void designSpectralStage(PassState& pass, ChainSettings&) {
    pass.spectralChanged = false;
    if (spectralSwitch().load(std::memory_order_acquire) != 0) pass.breath = pass.work;
}

}  // namespace qm
