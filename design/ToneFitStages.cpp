#include "design/DesignPass.h"

namespace qm {

// Interim: the designed EQ keeps its default bands and nothing is rendered.
void designToneFitStage(PassState&, ChainSettings&) {}
void designCorrectiveEq(PassState&, ChainSettings&) {}
void designToneEq(PassState&, ChainSettings&) {}

}  // namespace qm
