#include "design/DesignPass.h"

namespace qm {

// Interim: the effect returns keep their default floats.
void calibrateReturnsStage(PassState&, ChainSettings&) {}

}  // namespace qm
