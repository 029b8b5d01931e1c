#include "design/DesignPass.h"

namespace qm {

// Interim: plosive guard, tone hold and saturation keep their default floats; nothing is rendered.
void designPlosiveStage(PassState&, ChainSettings&) {}
void designToneHoldStage(PassState&, ChainSettings&) {}
void designSaturation(PassState&, ChainSettings&) {}

}  // namespace qm
