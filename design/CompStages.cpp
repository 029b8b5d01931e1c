#include "design/DesignPass.h"

namespace qm {

// Interim: both compressors keep their default floats; nothing is rendered.
void designComp1Stage(PassState&, ChainSettings&) {}
void designComp2Stage(PassState&, ChainSettings&) {}

}  // namespace qm
