#include "design/DesignPass.h"

namespace qm {

// Interim: the breath floats keep their defaults.
void designBreathStage(PassState&, ChainSettings&) {}

}  // namespace qm
